// Process identifiers: allocation of pid handles with one number per
// namespace level (cyclic, or requested ids for checkpoint/restore), the
// attachment of tasks to them by id type, and the lookups and translations
// between handles, numbers and tasks.
#include "morva/pid.h"
#include "morva/sched.h"
#include "morva/sched/signal.h"
#include "morva/sched/task.h"
#include "morva/nsproxy.h"
#include "morva/cred.h"
#include "morva/slab.h"
#include "morva/spinlock.h"
#include "morva/guard.h"
#include "morva/printk.h"
#include "morva/bug.h"
#include "morva/cpumask.h"
#include "morva/errno.h"
#include "morva/err.h"
#include "morva/wait.h"


// Hands out pid handles and keeps the links between handles, numbers and tasks. alloc_pid takes
// one number per namespace level, from the given namespace up to the root, and only then makes the
// handle visible in the idr of each level. Tasks hang on a handle through one list per id type;
// when __change_pid empties the last of those lists, free_pid removes the numbers and drops a
// reference after an RCU grace period. alloc_pid and free_pid change the idrs and counts under
// pidmap_lock, while lookups go without it and rely on RCU.
KERNEL_BEGIN

int pid_max = PID_MAX_DEFAULT;
int pid_max_min = RESERVED_PIDS + 1;
int pid_max_max = PID_MAX_DEFAULT;

struct pid init_struct_pid = {
	.count = REFCOUNT_INIT(1),
	.level = 0,
	.lock = __SPIN_LOCK_UNLOCKED(init_struct_pid.lock),
	.fs_state = nullptr,
	.inode_number = 0,
	.tasks = {{&init_task.pid_links[PIDTYPE_PID]}, {&init_task.pid_links[PIDTYPE_TGID]},
		  {&init_task.pid_links[PIDTYPE_PGID]}, {&init_task.pid_links[PIDTYPE_SID]}},
	.inode_list = {nullptr},
	.wait_pidfd = __WAIT_QUEUE_HEAD_INITIALIZER(init_struct_pid.wait_pidfd),
	.rcu = {nullptr, nullptr},
	.numbers = {{0, &init_pid_ns}},
};

// pid_allocated starts with the PIDNS_ADDING flag alone, a count of zero with allocation enabled.
// pid_cachep stays null until pid_idr_init creates the cache, so alloc_pid must not run before
// that.
struct pid_namespace init_pid_ns = {
	.idr = IDR_INIT(init_pid_ns.idr),
	.rcu = {nullptr, nullptr},
	.pid_allocated = PIDNS_ADDING,
	.child_reaper = &init_task,
	.pid_cachep = nullptr,
	.level = 0,
	.parent = nullptr,
	.user_ns = &init_user_ns,
	.ucounts = nullptr,
	.reboot = 0,
	.ns_count = REFCOUNT_INIT(2),
};

static DEFINE_SPINLOCK(pidmap_lock);
static u64 pidfs_ino = RESERVED_PIDS;

// RCU forms of the handle's task lists: readers walk them without the
// task-list lock.
static void pid_list_add(struct hlist_node *n, struct hlist_head *h)
{
	struct hlist_node *first = h->first;
	n->next = first;
	n->pprev = &h->first;
	if (first)
		first->pprev = &n->next;
	__atomic_store_n(&h->first, n, __ATOMIC_RELEASE);
}

static void pid_list_del(struct hlist_node *n)
{
	struct hlist_node *next = n->next;
	struct hlist_node **pprev = n->pprev;
	__atomic_store_n(pprev, next, __ATOMIC_RELEASE);
	if (next)
		next->pprev = pprev;
	n->pprev = nullptr;
}

static struct hlist_node *pid_list_first(struct hlist_head *h)
{
	return __atomic_load_n(&h->first, __ATOMIC_ACQUIRE);
}

// Namespaces other than the initial one are counted by their handles.
static void get_pid_ns_ref(struct pid_namespace *ns)
{
	if (ns != &init_pid_ns)
		refcount_inc(&ns->ns_count);
}

static void put_pid_ns_ref(struct pid_namespace *ns)
{
	if (ns != &init_pid_ns)
		refcount_dec(&ns->ns_count);
}

static struct kmem_cache *pid_cache_of(struct pid_namespace *ns) { return ns->pid_cachep; }

void put_pid(struct pid *pid)
{
	if (!pid)
		return;
	if (refcount_dec_and_test(&pid->count)) {
		// Read before the free, because the numbers array lies inside the handle; the namespace
		// reference goes last, as its cache is still needed for the free.
		struct pid_namespace *ns = pid->numbers[pid->level].ns;
		kmem_cache_free(pid_cache_of(ns), pid);
		put_pid_ns_ref(ns);
	}
}

static void delayed_put_pid(struct callback_head *rhp) { put_pid(container_of(rhp, struct pid, rcu)); }

void free_pid(struct pid *pid)
{
	{
		spin_guard_irqsave g(&pidmap_lock);
		for (unsigned int i = 0; i <= pid->level; i++) {
			struct upid *upid = pid->numbers + i;
			struct pid_namespace *ns = upid->ns;
			// The PIDNS_ADDING flag shares this word with the count, so 1 or 2 is reached only
			// after disable_pid_allocation cleared the flag. A result equal to the bare flag means
			// the last number went while allocation was still enabled.
			unsigned int left = --ns->pid_allocated;
			if (left == 1 || left == 2) {
				if (ns->child_reaper)
					wake_up_process(ns->child_reaper);
			} else if (left == PIDNS_ADDING) {
				// The namespace's first process never started.
				WARN_ON(ns->child_reaper);
				ns->pid_allocated = 0;
			}
			idr_remove(&ns->idr, upid->nr);
		}
	}
	call_rcu(&pid->rcu, delayed_put_pid);
}

// Releases the numbers taken at levels [from, level] of a handle that
// never became visible.
static void undo_numbers(struct pid_namespace *ns, struct pid *pid, int from)
{
	spin_guard_irq g(&pidmap_lock);
	for (int i = from; i <= (int)ns->level; i++) {
		struct upid *upid = pid->numbers + i;
		idr_remove(&upid->ns->idr, upid->nr);
	}
	// A namespace that never had a process gives 1 again.
	if (ns->pid_allocated == PIDNS_ADDING)
		idr_set_cursor(&ns->idr, 0);
}

// Works in two phases: numbers are first reserved with null pointers, so lookups by number find
// nothing yet, and a second locked step puts the handle in at all levels together. Failure gives
// an ERR_PTR, not null.
struct pid *alloc_pid(struct pid_namespace *ns, pid_t *set_tid, size_t set_tid_size)
{
	if (set_tid_size > ns->level + 1)
		return ERR_PTR(-EINVAL);

	struct pid *pid = static_cast<struct pid *>(kmem_cache_alloc(pid_cache_of(ns), GFP_KERNEL));
	if (!pid)
		return ERR_PTR(-ENOMEM);
	pid->level = ns->level;

	int retval = 0;
	int i;
	struct pid_namespace *tmp = ns;
	for (i = (int)ns->level; i >= 0; i--) {
		int tid = 0;
		if (set_tid_size) {
			// set_tid[0] belongs to the innermost namespace. With level 2 and two requested ids, i
			// = 2 takes set_tid[0], i = 1 takes set_tid[1], and at i = 0 the size has counted down
			// to zero, so that level gets a cyclic number.
			tid = set_tid[ns->level - i];
			retval = -EINVAL;
			if (tid < 1 || tid >= pid_max)
				goto out_free;
			// Only a namespace with an init may get other requested ids.
			if (tid != 1 && !tmp->child_reaper)
				goto out_free;
			retval = -EPERM;
			if (!ns_capable(tmp->user_ns, 40) && !ns_capable(tmp->user_ns, 21))
				goto out_free;
			set_tid_size--;
		}

		// Memory is set aside while sleeping is still allowed; under the spinlock only GFP_ATOMIC
		// works.
		idr_preload(GFP_KERNEL);
		int nr;
		{
			spin_guard_irq g(&pidmap_lock);
			if (tid) {
				nr = idr_alloc(&tmp->idr, nullptr, tid, tid + 1, GFP_ATOMIC);
				// A no-space result means the number is taken.
				if (nr == -ENOSPC)
					nr = -EEXIST;
			} else {
				int pid_min = 1;
				// Once past the reserved range, never hand it out again.
				if (idr_get_cursor(&tmp->idr) > RESERVED_PIDS)
					pid_min = RESERVED_PIDS;
				nr = idr_alloc_cyclic(&tmp->idr, nullptr, pid_min, pid_max, GFP_ATOMIC);
			}
		}
		idr_preload_end();

		if (nr < 0) {
			retval = (nr == -ENOSPC) ? -EAGAIN : nr;
			goto out_free;
		}
		pid->numbers[i].nr = nr;
		pid->numbers[i].ns = tmp;
		tmp = tmp->parent;
	}

	get_pid_ns_ref(ns);
	refcount_set(&pid->count, 1);
	spin_lock_init(&pid->lock);
	for (auto &h : pid->tasks)
		INIT_HLIST_HEAD(&h);
	INIT_HLIST_HEAD(&pid->inode_list);
	init_waitqueue_head(&pid->wait_pidfd);

	{
		spin_guard_irq g(&pidmap_lock);
		if (!(ns->pid_allocated & PIDNS_ADDING)) {
			// Unlocked by hand because undo_numbers takes the same lock; i = -1 makes it start at
			// level 0, since all levels have their numbers by now.
			g.unlock();
			put_pid_ns_ref(ns);
			retval = -ENOMEM;
			i = -1;
			goto out_free;
		}
		pid->fs_state = nullptr;
		pid->inode_number = ++pidfs_ino;
		for (int l = (int)ns->level; l >= 0; l--) {
			struct upid *upid = pid->numbers + l;
			idr_replace(&upid->ns->idr, pid, upid->nr);
			upid->ns->pid_allocated++;
		}
	}
	return pid;

out_free:
	// A failure at level i took no number there, so the release starts one level further in:
	// failing at i = 1 of level 2 frees level 2 only.
	undo_numbers(ns, pid, i + 1);
	kmem_cache_free(pid_cache_of(ns), pid);
	return ERR_PTR(retval);
}

void disable_pid_allocation(struct pid_namespace *ns)
{
	spin_guard_irq g(&pidmap_lock);
	ns->pid_allocated &= ~PIDNS_ADDING;
}

// Takes no reference: the caller stays in an RCU read section while it uses the handle, or takes
// one there as find_get_pid does.
struct pid *find_pid_ns(int nr, struct pid_namespace *ns)
{
	return static_cast<struct pid *>(idr_find(&ns->idr, (unsigned long)nr));
}

struct pid *find_vpid(int nr) { return find_pid_ns(nr, task_active_pid_ns(current)); }

// The handle slot of a task for an id type: its own for PID, its group's
// for the others.
static struct pid **task_pid_ptr(struct task_struct *task, enum pid_type type)
{
	return (type == PIDTYPE_PID) ? &task->thread_pid : &task->signal->pids[type];
}

void attach_pid(struct task_struct *task, enum pid_type type)
{
	struct pid *pid = *task_pid_ptr(task, type);
	pid_list_add(&task->pid_links[type], &pid->tasks[type]);
}

static void __change_pid(struct task_struct *task, enum pid_type type, struct pid *new_)
{
	struct pid **pid_ptr = task_pid_ptr(task, type);
	struct pid *pid = *pid_ptr;

	pid_list_del(&task->pid_links[type]);
	*pid_ptr = new_;

	if (type == PIDTYPE_PID) {
		WARN_ON_ONCE(pid_task(pid, PIDTYPE_PID));
		wake_up_all(&pid->wait_pidfd);
	}
	// The numbers live as long as some task uses the handle for some id type: a process that has
	// exited keeps its number reserved while it still names a group or session.
	for (int tmp = PIDTYPE_MAX; --tmp >= 0;)
		if (pid_list_first(&pid->tasks[tmp]))
			return;
	free_pid(pid);
}

void detach_pid(struct task_struct *task, enum pid_type type) { __change_pid(task, type, nullptr); }

void change_pid(struct task_struct *task, enum pid_type type, struct pid *pid)
{
	__change_pid(task, type, pid);
	attach_pid(task, type);
}

void exchange_tids(struct task_struct *left, struct task_struct *right)
{
	struct pid *pid1 = left->thread_pid;
	struct pid *pid2 = right->thread_pid;
	struct hlist_head *head1 = &pid1->tasks[PIDTYPE_PID];
	struct hlist_head *head2 = &pid2->tasks[PIDTYPE_PID];

	// Each handle has exactly one PID task: swap the list heads' entries.
	pid_list_del(&left->pid_links[PIDTYPE_PID]);
	pid_list_del(&right->pid_links[PIDTYPE_PID]);
	pid_list_add(&left->pid_links[PIDTYPE_PID], head2);
	pid_list_add(&right->pid_links[PIDTYPE_PID], head1);

	left->thread_pid = pid2;
	right->thread_pid = pid1;
	left->pid = pid_nr(pid2);
	right->pid = pid_nr(pid1);
}

void transfer_pid(struct task_struct *old, struct task_struct *new_, enum pid_type type)
{
	WARN_ON_ONCE(type == PIDTYPE_PID);
	struct hlist_node *o = &old->pid_links[type], *n = &new_->pid_links[type];
	// new_ takes over old's exact place, so lock-less readers see one of the two at that spot and
	// no gap. No slot is changed, as the handles of the non-PID types are kept in the signal
	// struct.
	n->next = o->next;
	n->pprev = o->pprev;
	if (n->next)
		n->next->pprev = &n->next;
	__atomic_store_n(n->pprev, n, __ATOMIC_RELEASE);
	o->pprev = nullptr;
}

struct task_struct *pid_task(struct pid *pid, enum pid_type type)
{
	if (!pid)
		return nullptr;
	struct hlist_node *first = pid_list_first(&pid->tasks[type]);
	if (!first)
		return nullptr;
	// first points at pid_links[type] inside the task; stepping back type nodes reaches
	// pid_links[0], and the member offset then leads to the task itself. For type 3 that is three
	// nodes back.
	return reinterpret_cast<struct task_struct *>(reinterpret_cast<char *>(first - type) - offsetof(struct task_struct, pid_links));
}

struct task_struct *find_task_by_pid_ns(pid_t nr, struct pid_namespace *ns)
{
	return pid_task(find_pid_ns(nr, ns), PIDTYPE_PID);
}

struct task_struct *find_task_by_vpid(pid_t vnr) { return find_task_by_pid_ns(vnr, task_active_pid_ns(current)); }

struct task_struct *find_get_task_by_vpid(pid_t nr)
{
	rcu_read_guard g;
	struct task_struct *task = find_task_by_vpid(nr);
	if (task)
		get_task_struct(task);
	return task;
}

struct pid *get_task_pid(struct task_struct *task, enum pid_type type)
{
	rcu_read_guard g;
	return get_pid(rcu_dereference(*task_pid_ptr(task, type)));
}

struct task_struct *get_pid_task(struct pid *pid, enum pid_type type)
{
	rcu_read_guard g;
	struct task_struct *result = pid_task(pid, type);
	if (result)
		get_task_struct(result);
	return result;
}

struct pid *find_get_pid(pid_t nr)
{
	rcu_read_guard g;
	return get_pid(find_vpid(nr));
}

pid_t pid_nr_ns(struct pid *pid, struct pid_namespace *ns)
{
	// A level 2 handle has numbers at levels 0, 1 and 2, so it is visible from its own namespace
	// and the ancestors. Seen from a deeper namespace, or from a sibling at the same level, the
	// answer is 0.
	if (pid && ns->level <= pid->level) {
		struct upid *upid = &pid->numbers[ns->level];
		if (upid->ns == ns)
			return upid->nr;
	}
	return 0;
}

pid_t pid_vnr(struct pid *pid) { return pid_nr_ns(pid, task_active_pid_ns(current)); }

pid_t __task_pid_nr_ns(struct task_struct *task, enum pid_type type, struct pid_namespace *ns)
{
	rcu_read_guard g;
	if (!ns)
		ns = task_active_pid_ns(current);
	return pid_nr_ns(rcu_dereference(*task_pid_ptr(task, type)), ns);
}

struct pid_namespace *task_active_pid_ns(struct task_struct *tsk) { return ns_of_pid(tsk->thread_pid); }

struct pid *find_ge_pid(int nr, struct pid_namespace *ns)
{
	return static_cast<struct pid *>(idr_get_next(&ns->idr, &nr));
}

void pid_idr_init(void)
{
	int cpus = (int)cpumask_weight(cpu_possible_mask);
	// Asks for at least 1024 numbers per possible CPU, capped by pid_max_max, while the minimum is
	// raised to 8 per CPU (512 for 64 CPUs) if that exceeds it.
	int want = pid_max > 1024 * cpus ? pid_max : 1024 * cpus;
	pid_max = want < pid_max_max ? want : pid_max_max;
	if (8 * cpus > pid_max_min)
		pid_max_min = 8 * cpus;
	pr_info("pid_max: default: %u minimum: %u\n", pid_max, pid_max_min);
	idr_init(&init_pid_ns.idr);
	init_pid_ns.pid_cachep = kmem_cache_create("pid", sizeof(struct pid), 8, SLAB_PANIC | SLAB_ACCOUNT, nullptr);
}

KERNEL_END
