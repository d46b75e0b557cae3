// Process creation: copy_process builds a fully linked child from a
// kernel_clone_args, undoing exactly the steps done when one fails;
// kernel_clone and the creators on top of it (fork, vfork, clone, kernel
// and user-mode threads, I/O workers, idle tasks); task descriptor and
// kernel stack memory; the system-wide thread limit.
//
// Lock order: tasklist_lock (written with IRQs off) > the creator's
// sighand->siglock.
#include "morva/cpuhotplug.h"
#include "morva/sched.h"
#include "morva/sched/task.h"
#include "morva/sched/signal.h"
#include "morva/signal.h"
#include "morva/pid.h"
#include "morva/cred.h"
#include "morva/user_namespace.h"
#include "morva/capability.h"
#include "morva/nsproxy.h"
#include "morva/security.h"
#include "morva/fork_hooks.h"
#include "morva/slab.h"
#include "morva/vmalloc.h"
#include "morva/gfp.h"
#include "morva/mm.h"
#include "morva/string.h"
#include "morva/spinlock.h"
#include "morva/guard.h"
#include "morva/completion.h"
#include "morva/rcupdate.h"
#include "morva/bug.h"
#include "morva/err.h"
#include "morva/errno.h"
#include "morva/init_task.h"
#include "morva/smp.h"
#include "morva/timekeeping.h"
#include "morva/memblock.h"
#include "asm/irqflags.h"
#include "morva/uaccess.h"
#include "morva/mutex.h"
#include "morva/rwsem.h"
#include "morva/wait.h"
#include "morva/mmap_lock.h"
#include "morva/kstrtox.h"
#include "morva/init.h"
#include "morva/maple_tree.h"
#include "morva/printk.h"
#include "morva/percpu_counter.h"
#include "morva/percpu.h"
#include "asm/mmu_context.h"
#include "asm/cacheflush.h"
#include "asm/tlbflush.h"
#include "../mm/vma.h"


KERNEL_BEGIN

// Services of subsystems that come later (the kernel-thread records, the
// file tables, the file-system contexts, address-space duplication, pid
// files): weak references, absent until their code lands. A creator never
// reaches them before then (no task has a file table, a file-system
// context or an address space to copy yet).
bool set_kthread_struct(struct task_struct *p) __weak;
int tsk_fork_get_node(struct task_struct *tsk) __weak;
void free_kthread_struct(struct task_struct *k) __weak;
struct files_struct *dup_fd(struct files_struct *oldf, void *fd_range) __weak;
void exit_files(struct task_struct *tsk) __weak;
void get_files_struct_ref(struct files_struct *files) __weak;
struct fs_struct *copy_fs_struct(struct fs_struct *old) __weak;
int share_fs_struct(struct fs_struct *fs) __weak;
void exit_fs(struct task_struct *tsk) __weak;
u32 get_random_u32(void) __weak;

static void sigemptyset_words(sigset_t *set) { set->sig[0] = set->sig[1] = 0; }

// Held for writing while copy_process links a child, so the parent's list of children, init_task's
// task list, the pid links and the counters below change together for a reader such as
// walk_process_tree.
rwlock_t tasklist_lock = {{0}};
int nr_threads;
unsigned long total_forks;
int max_threads;
int process_counts[NR_CPUS];

// fork_init creates this cache and proc_caches_init the next two, so both must have run before the
// first copy_process. SLAB_PANIC stops the boot when a creation fails, so the pointers are used
// without a check.
static struct kmem_cache *task_struct_cachep;
static struct kmem_cache *sighand_cachep;
static struct kmem_cache *signal_cachep;

constexpr u32 STACK_CANARY_SEED = 0x5f3759df;
constexpr int NR_CACHED_STACKS = 2;
// Up to two freed stacks per CPU, null where a slot is empty. Slots change hands by an atomic
// exchange, because free_vm_stack_cache may empty the slots of a CPU other than the one it runs
// on.
static void *cached_stacks[NR_CPUS][NR_CACHED_STACKS];

int nr_processes(void)
{
	int total = 0;
	for (int cpu = 0; cpu < (int)nr_cpu_ids; cpu++)
		total += READ_ONCE(process_counts[cpu]);
	return total;
}

// --- descriptors and stacks -------------------------------------------------

static struct task_struct *alloc_task_struct_node(int node)
{
	return static_cast<struct task_struct *>(kmem_cache_alloc(task_struct_cachep, GFP_KERNEL));
}

static void free_task_struct(struct task_struct *tsk) { kmem_cache_free(task_struct_cachep, tsk); }

// Copies the descriptor byte for byte, pointers and locks included. What must not be shared with
// src has to be reset afterwards, in dup_task_struct or copy_process; a new field that owns
// something needs the same treatment.
int arch_dup_task_struct(struct task_struct *dst, struct task_struct *src)
{
	memcpy(dst, src, sizeof(*dst));
	return 0;
}

// A kernel stack: THREAD_SIZE bytes, zeroed; from this CPU's cache when
// one is kept there.
static int alloc_thread_stack_node(struct task_struct *tsk, int node)
{
	void *stack = nullptr;
	{
		irq_guard g;
		void **slots = cached_stacks[raw_smp_processor_id()];
		for (int i = 0; i < NR_CACHED_STACKS && !stack; i++)
			stack = __atomic_exchange_n(&slots[i], nullptr, __ATOMIC_RELAXED);
	}
	// A cached stack still holds what its last task left, so it is cleared here, while a fresh one
	// comes zeroed from vzalloc. The clearing can wait until IRQs are back on, since the stack has
	// left its slot and belongs to this caller alone.
	if (stack)
		memset(stack, 0, THREAD_SIZE);
	else
		stack = vzalloc_node_noprof(THREAD_SIZE, node);
	if (!stack)
		return -ENOMEM;
	tsk->stack = stack;
	tsk->stack_vm_area = nullptr;
	return 0;
}

// Keeps a stack in this CPU's cache when a slot is free.
static bool try_release_thread_stack_to_cache(void *stack)
{
	irq_guard g;
	void **slots = cached_stacks[raw_smp_processor_id()];
	for (int i = 0; i < NR_CACHED_STACKS; i++) {
		void *expected = nullptr;
		if (__atomic_compare_exchange_n(&slots[i], &expected, stack, false, __ATOMIC_RELAXED, __ATOMIC_RELAXED))
			return true;
	}
	return false;
}

// A CPU going away gives back the stacks it keeps.
int free_vm_stack_cache(unsigned int cpu)
{
	for (void *&slot : cached_stacks[cpu]) {
		void *stack = __atomic_exchange_n(&slot, nullptr, __ATOMIC_RELAXED);
		if (stack)
			vfree(stack);
	}
	return 0;
}

struct vm_stack {
	struct callback_head rcu;
	void *stack;
};

static void thread_stack_free_rcu(struct callback_head *rh)
{
	struct vm_stack *vm_stack = container_of(rh, struct vm_stack, rcu);
	// Read before the stack is given away: the record lies inside the stack itself, and a new
	// owner may overwrite it as soon as a cache slot holds it.
	void *stack = vm_stack->stack;
	if (!try_release_thread_stack_to_cache(stack))
		vfree(stack);
}

static void free_thread_stack(struct task_struct *tsk)
{
	void *stack = tsk->stack;
	if (!try_release_thread_stack_to_cache(stack)) {
		// The stack's own base carries the record of its deferred free.
		struct vm_stack *vm_stack = static_cast<struct vm_stack *>(stack);
		vm_stack->stack = stack;
		call_rcu(&vm_stack->rcu, thread_stack_free_rcu);
	}
	tsk->stack = nullptr;
	tsk->stack_vm_area = nullptr;
}

void account_kernel_stack(struct task_struct *tsk, int account) {}

void exit_task_stack_account(struct task_struct *tsk) { account_kernel_stack(tsk, -1); }

// The caller must set TASK_DEAD first, as the failure path of copy_process does; in another state
// the task might still be running on the stack.
static void release_task_stack(struct task_struct *tsk)
{
	if (WARN_ON(READ_ONCE(tsk->__state) != TASK_DEAD))
		return; // better to leak the stack than to free prematurely
	free_thread_stack(tsk);
}

void put_task_stack(struct task_struct *tsk)
{
	if (refcount_dec_and_test(&tsk->stack_refcount))
		release_task_stack(tsk);
}

bool try_get_task_stack(struct task_struct *tsk) { return refcount_inc_not_zero(&tsk->stack_refcount); }

void free_task(struct task_struct *tsk)
{
	WARN_ON_ONCE(tsk->seccomp.filter);
	WARN_ON_ONCE(refcount_read(&tsk->stack_refcount) != 0);
	if (tsk->flags & PF_KTHREAD && free_kthread_struct)
		free_kthread_struct(tsk);
	bpf_task_storage_free(tsk);
	free_task_struct(tsk);
}

static void __delayed_free_task(struct callback_head *rhp)
{
	free_task(container_of(rhp, struct task_struct, rcu));
}

static void free_signal_struct(struct signal_struct *sig) { kmem_cache_free(signal_cachep, sig); }

// The count starts at 1 for the first thread and copy_process adds one for each further thread.
// __put_task_struct drops one per task, so the record goes with the last descriptor that points to
// it.
static void put_signal_struct(struct signal_struct *sig)
{
	if (refcount_dec_and_test(&sig->sigcnt))
		free_signal_struct(sig);
}

// Frees what the descriptor still owns once usage has reached zero. The descriptor goes last,
// because the calls before it read their pointers from tsk.
void __put_task_struct(struct task_struct *tsk)
{
	WARN_ON(!tsk->exit_state);
	WARN_ON(refcount_read(&tsk->usage));
	WARN_ON(tsk == current);
	if (tsk->io_uring)
		__io_uring_free(tsk);
	security_task_free(tsk);
	exit_creds(tsk);
	put_signal_struct(tsk->signal);
	free_task(tsk);
}

void __put_task_struct_rcu_cb(struct callback_head *rhp)
{
	__put_task_struct(container_of(rhp, struct task_struct, rcu));
}

void __cleanup_sighand(struct sighand_struct *sighand)
{
	if (refcount_dec_and_test(&sighand->count))
		kmem_cache_free(sighand_cachep, sighand);
}

static struct task_struct *dup_task_struct(struct task_struct *orig, int node)
{
	struct task_struct *tsk = alloc_task_struct_node(node);
	if (!tsk)
		return nullptr;
	if (arch_dup_task_struct(tsk, orig))
		goto free_tsk;
	// Until this call succeeds tsk->stack still points to orig's stack, copied with the
	// descriptor. The failure path therefore frees the descriptor alone and leaves the stack
	// untouched.
	if (alloc_thread_stack_node(tsk, node))
		goto free_tsk;
	refcount_set(&tsk->stack_refcount, 1);
	account_kernel_stack(tsk, 1);
	// The pointer was copied without a reference. It stays null until copy_process takes one under
	// siglock, past the last failure, so a failed fork has no filter to drop; free_task warns if
	// it finds one.
	tsk->seccomp.filter = nullptr;
	clear_tsk_thread_flag(tsk, TIF_NEED_RESCHED);
	set_task_stack_end_magic(tsk);
	if (get_random_u32)
		tsk->stack_canary = get_random_u32();
	else
		tsk->stack_canary = orig->stack_canary ^ STACK_CANARY_SEED;
	// cpus_ptr may point into the descriptor itself. Without this step the child would follow the
	// mask inside orig; a pointer to somewhere else is kept as copied.
	if (orig->cpus_ptr == &orig->cpus_mask)
		tsk->cpus_ptr = &tsk->cpus_mask;
	tsk->user_cpus_ptr = nullptr;
	refcount_set(&tsk->usage, 1);
	refcount_set(&tsk->rcu_users, 0);
	tsk->splice_pipe = nullptr;
	tsk->task_frag_page = nullptr;
	tsk->wake_q.next = nullptr;
	tsk->worker_private = nullptr;
	tsk->pi_blocked_on = nullptr;
	tsk->mm_cid = -1;
	tsk->last_mm_cid = -1;
	tsk->migrate_from_cpu = -1;
	tsk->mm_cid_active = 0;
	return tsk;
free_tsk:
	free_task_struct(tsk);
	return nullptr;
}

// --- the copies ---------------------------------------------------------------

static int copy_files(u64 clone_flags, struct task_struct *tsk, int no_files)
{
	struct files_struct *oldf = current->files;
	if (!oldf)
		return 0;
	if (no_files) {
		tsk->files = nullptr;
		return 0;
	}
	if (clone_flags & SHARE_FILES) {
		get_files_struct_ref(oldf);
		return 0;
	}
	struct files_struct *newf = dup_fd(oldf, nullptr);
	if (IS_ERR(newf))
		return (int)PTR_ERR(newf);
	tsk->files = newf;
	return 0;
}

static int copy_fs(u64 clone_flags, struct task_struct *tsk)
{
	struct fs_struct *fs = current->fs;
	if (!fs)
		return 0;
	if (clone_flags & SHARE_FS)
		return share_fs_struct(fs); // -EAGAIN while another thread execs
	tsk->fs = copy_fs_struct(fs);
	return tsk->fs ? 0 : -ENOMEM;
}

// Caught handlers back to the default (ignored ones stay ignored), with
// their flags and masks cleared.
static void flush_signal_handlers_of(struct sighand_struct *sig)
{
	void *const ignored = reinterpret_cast<void *>(1);
	for (auto &ka : sig->action) {
		if (ka.handler != ignored)
			ka.handler = nullptr;
		ka.flags = 0;
		ka.restorer = nullptr;
		ka.mask = {{0, 0}};
	}
}

// With SHARE_SIGHAND the pointer copied by dup_task_struct is already right and just needs its
// reference. Otherwise the actions are copied under the creator's siglock, so that a change made
// by another thread cannot leave half an entry in the child. The new record's own siglock is not
// set up here; that is the work of sighand_ctor.
static int copy_sighand(u64 clone_flags, struct task_struct *tsk)
{
	if (clone_flags & SHARE_SIGHAND) {
		refcount_inc(&current->sighand->count);
		return 0;
	}
	struct sighand_struct *sig = static_cast<struct sighand_struct *>(kmem_cache_alloc(sighand_cachep, GFP_KERNEL));
	tsk->sighand = sig;
	if (!sig)
		return -ENOMEM;
	refcount_set(&sig->count, 1);
	{
		spin_guard_irq g(&current->sighand->siglock);
		memcpy(sig->action, current->sighand->action, sizeof(sig->action));
	}
	if (clone_flags & CLEAR_SIGHAND)
		flush_signal_handlers_of(sig);
	return 0;
}

// A thread keeps the copied signal pointer, and its counts are raised later by copy_process, when
// no failure can follow. A new process starts from zeroed memory as the single thread of its group
// and takes over the creator's limits and OOM adjustments.
static int copy_signal(u64 clone_flags, struct task_struct *tsk)
{
	if (clone_flags & THREAD)
		return 0;
	struct signal_struct *sig = static_cast<struct signal_struct *>(kmem_cache_alloc(signal_cachep, GFP_KERNEL | __GFP_ZERO));
	tsk->signal = sig;
	if (!sig)
		return -ENOMEM;
	refcount_set(&sig->sigcnt, 1);
	atomic_set(&sig->live, 1);
	sig->nr_threads = 1;
	sig->quick_threads = 1;
	INIT_LIST_HEAD(&sig->thread_head);
	list_add_tail_rcu(&tsk->thread_node, &sig->thread_head);
	init_waitqueue_head(&sig->wait_chldexit);
	sig->curr_target = tsk;
	INIT_LIST_HEAD(&sig->shared_pending.list);
	INIT_HLIST_HEAD(&sig->multiprocess);
	{
		spin_guard g(&current->alloc_lock);
		memcpy(sig->rlim, current->signal->rlim, sizeof(sig->rlim));
	}
	tty_audit_fork(sig);
	sig->oom_score_adj = current->signal->oom_score_adj;
	sig->oom_score_adj_min = current->signal->oom_score_adj_min;
	mutex_init(&sig->cred_guard_mutex);
	init_rwsem(&sig->exec_update_lock);
	return 0;
}

// With SHARE_VM the child gets a reference on the creator's address space, otherwise a duplicate.
// dup_mm answers null for each of its failures, so a copy interrupted by a fatal signal is
// reported as -ENOMEM too.
static int copy_mm(u64 clone_flags, struct task_struct *tsk)
{
	tsk->min_flt = tsk->maj_flt = 0;
	tsk->nvcsw = tsk->nivcsw = 0;
	tsk->mm = nullptr;
	tsk->active_mm = nullptr;
	struct mm_struct *oldmm = current->mm;
	// A kernel thread borrows an address space when it is switched in.
	if (!oldmm)
		return 0;
	struct mm_struct *mm;
	if (clone_flags & SHARE_VM) {
		atomic_inc(&oldmm->mm_users);
		mm = oldmm;
	} else {
		mm = dup_mm(tsk, oldmm);
		if (!mm)
			return -ENOMEM;
	}
	tsk->mm = mm;
	tsk->active_mm = mm;
	sched_mm_cid_fork(tsk);
	return 0;
}

static void exit_mm_of_failed_fork(struct task_struct *p)
{
	if (p->mm)
		mmput(p->mm);
}

// The descriptor was copied while the creator's pi_lock could be in use, so the copy may look
// locked and is set up anew.
static void rt_mutex_init_task(struct task_struct *p)
{
	raw_spin_lock_init(&p->pi_lock);
	p->pi_top_task = nullptr;
	p->pi_blocked_on = nullptr;
}

static void init_task_pid_links(struct task_struct *task)
{
	for (auto &n : task->pid_links)
		INIT_HLIST_NODE(&n);
}

// The PIDTYPE_PID pointer lies in the descriptor, one per thread; the other types lie in the
// signal record, which threads share. That is why copy_process sets those for a new process and
// not for a thread.
static void init_task_pid(struct task_struct *task, enum pid_type type, struct pid *pid)
{
	if (type == PIDTYPE_PID)
		task->thread_pid = pid;
	else
		task->signal->pids[type] = pid;
}

static void posix_cputimers_init(struct task_struct *p)
{
	for (auto &b : p->posix_cputimers) {
		b.nextevt = ~0ull;
		INIT_LIST_HEAD(&b.tqhead);
	}
}

// The caller's group has a fatal signal pending (SIGKILL in its own set).
static bool fatal_signal_pending_now(struct task_struct *t) { return fatal_signal_pending(t); }

// Returns a task that is set up but not started, which is left to the caller, or an ERR_PTR. A
// step that acquires something has a label at the end that undoes it and falls through to the
// labels of earlier steps. A new step therefore needs its label at the mirrored place, and the
// steps after it must jump there.
struct task_struct *copy_process(struct pid *pid, int trace, int node, struct kernel_clone_args *args)
{
	int pidfd = -1, retval;
	struct task_struct *p;
	struct multiprocess_signals delayed;
	u64 clone_flags = args->flags;
	struct nsproxy *nsp = current->nsproxy;

	if ((clone_flags & (NEW_MNT_NS | SHARE_FS)) == (NEW_MNT_NS | SHARE_FS))
		return ERR_PTR(-EINVAL);
	if ((clone_flags & (NEW_USER_NS | SHARE_FS)) == (NEW_USER_NS | SHARE_FS))
		return ERR_PTR(-EINVAL);
	// Threads share signal handlers; handlers are shared only with the VM.
	if ((clone_flags & THREAD) && !(clone_flags & SHARE_SIGHAND))
		return ERR_PTR(-EINVAL);
	if ((clone_flags & SHARE_SIGHAND) && !(clone_flags & SHARE_VM))
		return ERR_PTR(-EINVAL);
	// A global or namespace init must not create siblings.
	if ((clone_flags & SAME_PARENT) && (current->signal->flags & SIGNAL_UNKILLABLE))
		return ERR_PTR(-EINVAL);
	if (clone_flags & THREAD) {
		if (clone_flags & (NEW_USER_NS | NEW_PID_NS))
			return ERR_PTR(-EINVAL);
		// A thread must live in the pid namespace of its group. Once the creator has chosen
		// another namespace for its children, a new thread would get its pid from there, so it is
		// refused.
		if (nsp->pid_ns_for_children != task_active_pid_ns(current))
			return ERR_PTR(-EINVAL);
	}
	if ((clone_flags & WANT_PIDFD) && (clone_flags & DETACHED))
		return ERR_PTR(-EINVAL);

	// Group signals sent from here on either abort the fork or reach the
	// new process as well.
	sigemptyset_words(&delayed.signal);
	INIT_HLIST_NODE(&delayed.node);
	{
		spin_guard_irq g(&current->sighand->siglock);
		if (!(clone_flags & THREAD))
			hlist_add_head(&delayed.node, &current->signal->multiprocess);
		recalc_sigpending();
	}
	// -ERESTARTNOINTR makes the system call start over once the pending signal has been handled,
	// so user space does not see the interruption.
	retval = -ERESTARTNOINTR;
	if (test_tsk_thread_flag(current, TIF_SIGPENDING))
		goto fork_out;

	retval = -ENOMEM;
	if (node == NUMA_NO_NODE && tsk_fork_get_node)
		node = tsk_fork_get_node(current);
	p = dup_task_struct(current, node);
	if (!p)
		goto fork_out;
	p->flags &= ~PF_KTHREAD;
	if (args->kthread)
		p->flags |= PF_KTHREAD;
	if (args->user_worker) {
		p->flags |= PF_USER_WORKER;
		// Every signal blocked but SIGKILL and SIGSTOP.
		p->blocked.sig[0] = 0xfffbfeff;
		p->blocked.sig[1] = 0xffffffff;
	}
	if (args->io_thread)
		p->flags |= PF_IO_WORKER;
	if (args->name)
		strscpy_pad(p->comm, args->name, sizeof(p->comm));

	p->set_child_tid = (clone_flags & CHILD_SETTID) ? args->child_tid : nullptr;
	p->clear_child_tid = (clone_flags & CHILD_CLEARTID) ? args->child_tid : nullptr;
	rt_mutex_init_task(p);

	retval = copy_creds(p, clone_flags);
	if (retval < 0)
		goto bad_fork_free;

	// The result for both limits below. The per-user limit is waived for root_user and for holders
	// of either capability; max_threads is not waived.
	retval = -EAGAIN;
	if (is_rlimit_overlimit(p->real_cred->ucounts, UCOUNT_RLIMIT_NPROC,
				current->signal->rlim[RLIMIT_NPROC].rlim_cur)) {
		if (p->real_cred->user != &root_user && !capable(CAP_SYS_RESOURCE) && !capable(CAP_SYS_ADMIN))
			goto bad_fork_cleanup_count;
	}
	current->flags &= ~PF_NPROC_EXCEEDED;
	// Checked without the lock: it only stops runaway forking.
	if (READ_ONCE(nr_threads) >= max_threads)
		goto bad_fork_cleanup_count;

	p->delays = nullptr;
	p->flags &= ~(PF_SUPERPRIV | PF_WQ_WORKER | PF_IDLE | PF_NO_SETAFFINITY);
	p->flags |= PF_FORKNOEXEC;
	INIT_LIST_HEAD(&p->children);
	INIT_LIST_HEAD(&p->sibling);
	p->vfork_done = nullptr;
	spin_lock_init(&p->alloc_lock);
	INIT_LIST_HEAD(&p->pending.list);
	sigemptyset_words(&p->pending.signal);
	p->utime = p->stime = p->gtime = 0;
	p->default_timer_slack_ns = current->timer_slack_ns;
	memset(&p->ioac, 0, sizeof(p->ioac));
	posix_cputimers_init(p);
	p->io_context = nullptr;
	p->audit_context = nullptr;
	p->files = nullptr;
	p->fs = nullptr;
	p->plug = nullptr;
	p->task_works = nullptr;

	if (args->kthread && set_kthread_struct && !set_kthread_struct(p)) {
		retval = -ENOMEM;
		goto bad_fork_cleanup_delayacct;
	}

	retval = sched_fork(clone_flags, p);
	if (retval)
		goto bad_fork_cleanup_delayacct;

	retval = audit_alloc(p);
	if (retval)
		goto bad_fork_cleanup_perf;
	INIT_LIST_HEAD(&p->sysvshm_shm_clist);
	retval = security_task_alloc(p, clone_flags);
	if (retval)
		goto bad_fork_cleanup_audit;
	retval = copy_semundo(clone_flags, p);
	if (retval)
		goto bad_fork_cleanup_security;

	retval = copy_files(clone_flags, p, args->no_files);
	if (retval)
		goto bad_fork_cleanup_semundo;
	retval = copy_fs(clone_flags, p);
	if (retval)
		goto bad_fork_cleanup_semundo;
	retval = copy_sighand(clone_flags, p);
	if (retval)
		goto bad_fork_cleanup_fs;
	retval = copy_signal(clone_flags, p);
	if (retval)
		goto bad_fork_cleanup_sighand;
	retval = copy_mm(clone_flags, p);
	if (retval)
		goto bad_fork_cleanup_signal;
	retval = copy_namespaces(clone_flags, p);
	if (retval)
		goto bad_fork_cleanup_mm;
	if (current->io_context) {
		retval = __copy_io(clone_flags, p);
		if (retval)
			goto bad_fork_cleanup_namespaces;
	}
	retval = copy_thread(p, args);
	if (retval)
		goto bad_fork_cleanup_io;

	if (pid != &init_struct_pid) {
		pid = alloc_pid(p->nsproxy->pid_ns_for_children, args->set_tid, args->set_tid_size);
		if (IS_ERR(pid)) {
			retval = (int)PTR_ERR(pid);
			goto bad_fork_cleanup_thread;
		}
	}

	if (clone_flags & WANT_PIDFD) {
		// Pid files come with the pid file system.
		retval = -EINVAL;
		goto bad_fork_free_pid;
	}

	INIT_LIST_HEAD(&p->pi_state_list);
	p->robust_list = nullptr;
	p->pi_state_cache = nullptr;
	p->futex_state = 0;
	mutex_init(&p->futex_exit_mutex);
	p->flags &= ~PF_BLOCK_TS;

	// A child on the same memory would run its handlers on the creator's alternate signal stack at
	// the same time, so the setting is reset. With VFORK the creator waits meanwhile, and the
	// child may keep it.
	if ((clone_flags & (SHARE_VM | VFORK)) == SHARE_VM) {
		p->sas_ss_sp = 0;
		p->sas_ss_size = 0;
		p->sas_ss_flags = 2;
	}
	clear_tsk_thread_flag(p, TIF_SYSCALL_TRACE);

	p->pid = pid_nr(pid);
	// Example: when process 100 creates task 101, a thread gets pid 101 and tgid 100, while a new
	// process gets pid 101 and tgid 101.
	if (clone_flags & THREAD) {
		p->group_leader = current->group_leader;
		p->tgid = current->tgid;
	} else {
		p->group_leader = p;
		p->tgid = p->pid;
	}
	p->nr_dirtied = 0;
	p->nr_dirtied_pause = 32;
	p->dirty_paused_when = 0;
	p->pdeath_signal = 0;

	sched_cgroup_fork(p, args);

	p->start_time = (u64)ktime_get();
	p->start_boottime = (u64)ktime_get_with_offset(TK_OFFS_BOOT);

	write_lock_irq(&tasklist_lock);
	// A thread or a SAME_PARENT child becomes a sibling of its creator rather than its child. The
	// thread gets exit_signal -1, which also keeps it out of the process branch below. The
	// SAME_PARENT child takes the signal of the creator's group leader, not the one in args.
	if (clone_flags & (SAME_PARENT | THREAD)) {
		p->real_parent = current->real_parent;
		p->parent_exec_id = current->parent_exec_id;
		p->exit_signal = (clone_flags & THREAD) ? -1 : current->group_leader->exit_signal;
	} else {
		p->real_parent = current;
		p->parent_exec_id = current->self_exec_id;
		p->exit_signal = args->exit_signal;
	}
	// Held until the child is linked, so that a fatal signal to the creator's group cannot slip in
	// between the check below and the linking.
	spin_lock(&current->sighand->siglock);
	if (clone_flags & SHARE_VM) {
		p->rseq = 0;
		p->rseq_len = 0;
		p->rseq_sig = 0;
		p->rseq_event_mask = 0;
	}

	// A namespace whose init died takes no new processes.
	retval = -ENOMEM;
	if (unlikely(!(ns_of_pid(pid)->pid_allocated & PIDNS_ADDING)))
		goto bad_fork_cancel_cgroup;
	retval = -EINTR;
	if (fatal_signal_pending_now(current))
		goto bad_fork_cancel_cgroup;

	// Past here the child is committed.
	refcount_set(&p->rcu_users, 2);
	// Taken again under siglock, because the creator's filter or bit 0 of its atomic_flags may
	// have changed since the descriptor was copied. No failure can follow, so the reference needs
	// no undoing.
	get_seccomp_filter(current);
	p->seccomp = current->seccomp;
	p->atomic_flags = (p->atomic_flags & ~1ul) | (current->atomic_flags & 1ul);

	init_task_pid_links(p);
	// A pid of 0, as an idle task has, skips the lists, the pid links and nr_threads; fork_idle
	// fills in the pid pointers itself.
	if (likely(p->pid)) {
		p->jobctl = 0;
		p->ptrace = 0;
		p->parent = p->real_parent;
		INIT_LIST_HEAD(&p->ptraced);
		INIT_LIST_HEAD(&p->ptrace_entry);
		p->ptracer_cred = nullptr;

		init_task_pid(p, PIDTYPE_PID, pid);
		if (p->exit_signal >= 0 && !(clone_flags & THREAD)) {
			init_task_pid(p, PIDTYPE_TGID, pid);
			init_task_pid(p, PIDTYPE_PGID, current->signal->pids[PIDTYPE_PGID]);
			init_task_pid(p, PIDTYPE_SID, current->signal->pids[PIDTYPE_SID]);
			if (is_child_reaper(pid)) {
				ns_of_pid(pid)->child_reaper = p;
				p->signal->flags |= SIGNAL_UNKILLABLE;
			}
			// Group signals gathered in delayed while the copy was running become pending for the
			// new process. siglock is still held, so none can arrive between this copy and the
			// unlinking of delayed.
			p->signal->shared_pending.signal = delayed.signal;
			p->signal->tty = current->signal->tty;
			p->signal->has_child_subreaper =
				p->real_parent->signal->has_child_subreaper || p->real_parent->signal->is_child_subreaper;
			list_add_tail(&p->sibling, &p->real_parent->children);
			list_add_tail_rcu(&p->tasks, &init_task.tasks);
			attach_pid(p, PIDTYPE_TGID);
			attach_pid(p, PIDTYPE_PGID);
			attach_pid(p, PIDTYPE_SID);
			process_counts[raw_smp_processor_id()]++;
		} else {
			// The references of a new thread on the shared signal record are put off until here.
			// The failure path leaves that record alone for a thread, so counts raised earlier
			// would not be taken back.
			current->signal->nr_threads++;
			current->signal->quick_threads++;
			atomic_inc(&current->signal->live);
			refcount_inc(&current->signal->sigcnt);
			list_add_tail_rcu(&p->thread_node, &p->signal->thread_head);
		}
		attach_pid(p, PIDTYPE_PID);
		nr_threads++;
	}
	total_forks++;
	// delayed lies in this stack frame, so it has to leave the creator's list before the function
	// returns, here or at fork_out.
	hlist_del_init(&delayed.node);
	spin_unlock(&current->sighand->siglock);
	write_unlock_irq(&tasklist_lock);

	sched_post_fork(p);
	return p;

bad_fork_cancel_cgroup:
	spin_unlock(&current->sighand->siglock);
	write_unlock_irq(&tasklist_lock);
bad_fork_free_pid:
	if (pid != &init_struct_pid)
		free_pid(pid);
bad_fork_cleanup_thread:
	exit_thread(p);
bad_fork_cleanup_io:
	if (p->io_context)
		exit_io_context(p);
bad_fork_cleanup_namespaces:
	exit_task_namespaces(p);
bad_fork_cleanup_mm:
	exit_mm_of_failed_fork(p);
bad_fork_cleanup_signal:
	if (!(clone_flags & THREAD))
		free_signal_struct(p->signal);
bad_fork_cleanup_sighand:
	__cleanup_sighand(p->sighand);
bad_fork_cleanup_fs:
	if (p->fs && exit_fs)
		exit_fs(p);
bad_fork_cleanup_semundo:
	exit_sem(p);
bad_fork_cleanup_security:
	security_task_free(p);
bad_fork_cleanup_audit:
	if (p->audit_context)
		__audit_free(p);
bad_fork_cleanup_perf:
	sched_cancel_fork(p);
	// files was cleared before any copy: safe from every entry point.
	if (p->files && exit_files)
		exit_files(p);
bad_fork_cleanup_delayacct:
bad_fork_cleanup_count:
	dec_rlimit_ucounts(p->real_cred->ucounts, UCOUNT_RLIMIT_NPROC, 1);
	exit_creds(p);
bad_fork_free:
	// release_task_stack refuses a task that is not dead; without this store the stack would be
	// leaked with a warning.
	WRITE_ONCE(p->__state, TASK_DEAD);
	exit_task_stack_account(p);
	put_task_stack(p);
	if (p->flags & PF_KTHREAD && free_kthread_struct)
		free_kthread_struct(p);
	// The kernel-thread record has been dealt with just above. With the flag gone, free_task does
	// not release it a second time after the grace period.
	p->flags &= ~PF_KTHREAD;
	call_rcu(&p->rcu, __delayed_free_task);
fork_out:
	{
		spin_guard_irq g(&current->sighand->siglock);
		hlist_del_init(&delayed.node);
	}
	(void)pidfd;
	return ERR_PTR(retval);
}

// --- the creators -----------------------------------------------------------

pid_t kernel_clone(struct kernel_clone_args *args)
{
	u64 clone_flags = args->flags;
	struct completion vfork;
	int trace = 0;

	// One address cannot receive both the pid file and the id.
	if ((clone_flags & WANT_PIDFD) && (clone_flags & PARENT_SETTID) && args->pidfd == args->parent_tid)
		return -EINVAL;

	if (!(clone_flags & UNTRACED)) {
		if (clone_flags & VFORK)
			trace = PTRACE_EVENT_VFORK;
		else if (args->exit_signal != SIGCHLD)
			trace = PTRACE_EVENT_CLONE;
		else
			trace = PTRACE_EVENT_FORK;
		if (!(current->ptrace & (1u << (trace + 3))))
			trace = 0;
	}

	struct task_struct *p = copy_process(nullptr, trace, NUMA_NO_NODE, args);
	if (IS_ERR(p))
		return (pid_t)PTR_ERR(p);

	// The reference and the number are taken before the child is woken: afterwards it could exit
	// and be reaped, and its pid be freed.
	struct pid *pid = get_task_pid(p, PIDTYPE_PID);
	pid_t nr = pid_vnr(pid);

	if (clone_flags & PARENT_SETTID)
		(void)copy_to_user(args->parent_tid, &nr, sizeof(nr));

	if (clone_flags & VFORK) {
		// The completion lies on this stack, so its address must not stay in the child once this
		// function returns. The extra reference keeps p valid for the lock taken below, even if
		// the child is gone by then.
		p->vfork_done = &vfork;
		init_completion(&vfork);
		get_task_struct(p);
	}

	wake_up_new_task(p);

	if (clone_flags & VFORK) {
		// A nonzero answer means that a fatal signal ended the wait. vfork_done is cleared under
		// alloc_lock, the lock under which mm_release reads it and completes, so the child cannot
		// complete an object in a stack frame that no longer exists.
		if (wait_for_completion_killable(&vfork)) {
			spin_guard g(&p->alloc_lock);
			p->vfork_done = nullptr;
		}
		put_task_struct(p);
	}
	put_pid(pid);
	return nr;
}

// The flag rewrite of the in-kernel creators: the low byte is the exit
// signal; the child shares the address space and is never traced.
static u64 kthread_flags(unsigned long flags)
{
	return ((u64)flags & ~(CSIGNAL | SHARE_VM | UNTRACED)) | SHARE_VM | UNTRACED;
}

pid_t kernel_thread(int (*fn)(void *), void *arg, const char *name, unsigned long flags)
{
	struct kernel_clone_args args = {};
	args.flags = kthread_flags(flags);
	args.exit_signal = (int)(flags & CSIGNAL);
	args.name = name;
	args.kthread = 1;
	args.fn = fn;
	args.fn_data = arg;
	return kernel_clone(&args);
}

pid_t user_mode_thread(int (*fn)(void *), void *arg, unsigned long flags)
{
	struct kernel_clone_args args = {};
	args.flags = kthread_flags(flags);
	args.exit_signal = (int)(flags & CSIGNAL);
	args.fn = fn;
	args.fn_data = arg;
	return kernel_clone(&args);
}

// Returns the task without starting it, so the caller can finish its own setup and then wake it. A
// creator that is already dying gets -EINTR.
struct task_struct *create_io_thread(int (*fn)(void *), void *arg, int node)
{
	if (current->flags & (PF_SIGNALED | PF_POSTCOREDUMP))
		return ERR_PTR(-EINTR);
	struct kernel_clone_args args = {};
	args.flags = IO_THREAD_FLAGS;
	args.exit_signal = 0;
	args.io_thread = 1;
	args.user_worker = 1;
	args.fn = fn;
	args.fn_data = arg;
	return copy_process(nullptr, 0, node, &args);
}

static int idle_dummy(void *dummy) { return 0; }

struct task_struct *fork_idle(int cpu)
{
	struct kernel_clone_args args = {};
	args.flags = SHARE_VM;
	args.kthread = 1;
	args.idle = 1;
	args.fn = idle_dummy;
	struct task_struct *task = copy_process(&init_struct_pid, 0, 0, &args);
	if (!IS_ERR(task)) {
		init_task_pid_links(task);
		// No THREAD flag was passed, so the task has a signal record of its own, and the loop
		// overwrites none of the creator's pid pointers.
		for (int type = PIDTYPE_PID; type < PIDTYPE_MAX; type++)
			init_task_pid(task, (enum pid_type)type, &init_struct_pid);
		init_idle(task, cpu);
	}
	return task;
}

long sys_fork(void)
{
	struct kernel_clone_args args = {};
	args.exit_signal = SIGCHLD;
	return kernel_clone(&args);
}

long sys_vfork(void)
{
	struct kernel_clone_args args = {};
	args.flags = VFORK | SHARE_VM;
	args.exit_signal = SIGCHLD;
	return kernel_clone(&args);
}

// The low byte of clone_flags is the exit signal, the rest are flags. The pid file and the
// parent's copy of the id share the one pointer parent_tidptr, so kernel_clone refuses a call that
// asks for both.
long sys_clone(unsigned long clone_flags, unsigned long newsp, int __user *parent_tidptr, unsigned long tls,
	       int __user *child_tidptr)
{
	struct kernel_clone_args args = {};
	args.flags = (u64)(clone_flags & ~CSIGNAL);
	args.pidfd = parent_tidptr;
	args.child_tid = child_tidptr;
	args.parent_tid = parent_tidptr;
	args.exit_signal = (int)(clone_flags & CSIGNAL);
	args.stack = newsp;
	args.tls = tls;
	return kernel_clone(&args);
}

long sys_set_tid_address(int __user *tidptr)
{
	current->clear_child_tid = tidptr;
	return __task_pid_nr_ns(current, PIDTYPE_PID, nullptr);
}

// --- clone3 -----------------------------------------------------------------

constexpr unsigned long CLONE3_USER_LIMIT = 0xbf000000;
constexpr size_t CLONE3_MAX_SIZE = PAGE_SIZE;

// The user record into kargs: sizes from the first version to a page, the
// bytes past the known record all zero, every field checked.
int copy_clone_args_from_user(struct kernel_clone_args *kargs, struct clone_args __user *uargs, size_t usize)
{
	struct clone_args args = {};
	// Saved because the whole of *kargs is cleared below. It is the caller's array and needs room
	// for MAX_PID_NS_LEVEL entries, the bound that set_tid_size is checked against.
	pid_t *kset_tid = kargs->set_tid;

	if (unlikely(usize > CLONE3_MAX_SIZE))
		return -E2BIG;
	if (unlikely(usize < CLONE_ARGS_SIZE_VER0))
		return -EINVAL;
	// A longer record comes from a caller built for a larger layout. It is accepted when the part
	// unknown here is zero, since it then asks for nothing unknown; otherwise -E2BIG. For a
	// shorter record the missing fields keep the zeros of the initialiser.
	if (usize > sizeof(args)) {
		int ret = check_zeroed_user(reinterpret_cast<const char __user *>(uargs) + sizeof(args), usize - sizeof(args));
		if (ret < 0)
			return -EFAULT;
		if (!ret)
			return -E2BIG;
	}
	size_t size = usize < sizeof(args) ? usize : sizeof(args);
	// Written as a subtraction so that address plus size cannot overflow. With uargs at
	// 0xbeffffc0, 64 bytes remain below the limit and a size of 80 is refused.
	if ((unsigned long)uargs >= CLONE3_USER_LIMIT || size > CLONE3_USER_LIMIT - (unsigned long)uargs ||
	    copy_from_user(&args, uargs, size))
		return -EFAULT;

	if (unlikely(args.set_tid_size > MAX_PID_NS_LEVEL))
		return -EINVAL;
	if (unlikely(!args.set_tid && args.set_tid_size > 0))
		return -EINVAL;
	if (unlikely(args.set_tid && args.set_tid_size == 0))
		return -EINVAL;
	// exit_signal is an int inside the kernel: no bits past a signal number.
	if (unlikely((args.exit_signal & ~(u64)CSIGNAL) || args.exit_signal > (u64)NR_SIGNALS))
		return -EINVAL;
	if ((args.flags & INTO_CGROUP) && (args.cgroup > 0x7fffffff || usize < CLONE_ARGS_SIZE_VER2))
		return -EINVAL;

	*kargs = {};
	kargs->flags = args.flags;
	kargs->pidfd = reinterpret_cast<int __user *>((unsigned long)(u32)args.pidfd);
	kargs->child_tid = reinterpret_cast<int __user *>((unsigned long)(u32)args.child_tid);
	kargs->parent_tid = reinterpret_cast<int __user *>((unsigned long)(u32)args.parent_tid);
	kargs->exit_signal = (int)args.exit_signal;
	kargs->stack = (unsigned long)args.stack;
	kargs->stack_size = (unsigned long)args.stack_size;
	kargs->tls = (unsigned long)(u32)args.tls;
	kargs->set_tid_size = (size_t)args.set_tid_size;
	kargs->cgroup = (int)args.cgroup;
	kargs->set_tid = kset_tid;
	if (args.set_tid_size &&
	    copy_from_user(kset_tid, reinterpret_cast<const void __user *>((unsigned long)(u32)args.set_tid),
			   (unsigned long)(args.set_tid_size * sizeof(pid_t))))
		return -EFAULT;
	return 0;
}

// Turns the lowest address and the size into the initial stack pointer: 0x10000000 with size
// 0x2000 becomes 0x10002000. Either both are given or neither. kargs->stack is changed in place,
// so a second call on the same record would move it again.
static bool clone3_stack_valid(struct kernel_clone_args *kargs)
{
	if (kargs->stack == 0)
		return kargs->stack_size == 0;
	if (kargs->stack_size == 0 || kargs->stack_size > CLONE3_USER_LIMIT ||
	    kargs->stack > CLONE3_USER_LIMIT - kargs->stack_size)
		return false;
	kargs->stack += kargs->stack_size; // the stack grows down
	return true;
}

constexpr u64 CLONE3_KNOWN_FLAGS = 0x3ffffffffull; // bits 0-33
// NEW_TIME_NS, 0x80, lies inside the signal byte of the older call, so sys_clone cannot pass it.
// clone3 has a separate field for the exit signal and can take that bit as a flag; the other seven
// bits of the byte are refused.
constexpr u64 CLONE3_LEGACY_SIGNAL_BITS = CSIGNAL & ~NEW_TIME_NS;
static_assert(CLONE3_LEGACY_SIGNAL_BITS == 0x7f);

bool clone3_args_valid(struct kernel_clone_args *kargs)
{
	if (kargs->flags & ~CLONE3_KNOWN_FLAGS)
		return false;
	if (kargs->flags & (CLONE3_LEGACY_SIGNAL_BITS | DETACHED))
		return false;
	if ((kargs->flags & (SHARE_SIGHAND | CLEAR_SIGHAND)) == (SHARE_SIGHAND | CLEAR_SIGHAND))
		return false;
	// copy_process chooses the exit signal itself for these two, so a value from the caller would
	// be dropped silently.
	if ((kargs->flags & (THREAD | SAME_PARENT)) && kargs->exit_signal)
		return false;
	return clone3_stack_valid(kargs);
}

long sys_clone3(struct clone_args __user *uargs, size_t size)
{
	pid_t set_tid[MAX_PID_NS_LEVEL];
	struct kernel_clone_args kargs = {};
	kargs.set_tid = set_tid;
	int err = copy_clone_args_from_user(&kargs, uargs, size);
	if (err)
		return err;
	if (!clone3_args_valid(&kargs))
		return -EINVAL;
	return kernel_clone(&kargs);
}

// --- unshare ----------------------------------------------------------------

// The flags unshare accepts; the sharing ones mean the caller stops sharing.
constexpr u64 UNSHARE_VALID = THREAD | SHARE_FS | NEW_MNT_NS | SHARE_SIGHAND | SHARE_VM | SHARE_FILES |
			      SHARE_SEMUNDO | NEW_UTS_NS | NEW_IPC_NS | NEW_NET_NS | NEW_USER_NS | NEW_PID_NS |
			      NEW_CGROUP_NS | NEW_TIME_NS;
static_assert((~UNSHARE_VALID & 0xffffffffull) == 0x81f8f07fu);

// What a request to stop sharing implies.
u64 unshare_implied_flags(u64 flags)
{
	// The order of the tests matters, since one may set a flag that a later one reads: SHARE_VM
	// adds SHARE_SIGHAND, which in turn adds THREAD. Testing SHARE_SIGHAND first would lose the
	// THREAD step for a plain SHARE_VM request.
	if (flags & NEW_USER_NS)
		flags |= THREAD | SHARE_FS;
	if (flags & SHARE_VM)
		flags |= SHARE_SIGHAND;
	if (flags & SHARE_SIGHAND)
		flags |= THREAD;
	if (flags & NEW_MNT_NS)
		flags |= SHARE_FS;
	return flags;
}

// Threads, handlers and the address space are never really unshared: the
// call succeeds only when there is nothing to unshare.
static int check_unshare_flags(u64 unshare_flags)
{
	if (unshare_flags & ~UNSHARE_VALID)
		return -EINVAL;
	// Expects flags widened by unshare_implied_flags: a request for SHARE_VM alone arrives with
	// these three bits set and has to pass the three tests that follow.
	if (unshare_flags & (THREAD | SHARE_SIGHAND | SHARE_VM)) {
		if (!thread_group_empty(current))
			return -EINVAL;
	}
	if (unshare_flags & (SHARE_SIGHAND | SHARE_VM)) {
		if (refcount_read(&current->sighand->count) > 1)
			return -EINVAL;
	}
	if (unshare_flags & SHARE_VM) {
		if (!current_is_single_threaded())
			return -EINVAL;
	}
	return 0;
}

int ksys_unshare(unsigned long flags)
{
	u64 unshare_flags = unshare_implied_flags((u64)flags);
	int err = check_unshare_flags(unshare_flags);
	if (err)
		return err;
	// New namespaces, file-system contexts and file tables come with their
	// subsystems: with none of them asked, nothing changes.
	if (unshare_flags & (NEW_MNT_NS | NEW_UTS_NS | NEW_IPC_NS | NEW_NET_NS | NEW_USER_NS | NEW_PID_NS |
			     NEW_CGROUP_NS | NEW_TIME_NS))
		return -EINVAL;
	if ((unshare_flags & SHARE_FS) && current->fs)
		return -EINVAL;
	if ((unshare_flags & SHARE_FILES) && current->files)
		return unshare_files();
	return 0;
}

long sys_unshare(unsigned long unshare_flags) { return ksys_unshare(unshare_flags); }

int unshare_files(void)
{
	// Private copies of a file table come with the file tables.
	return current->files ? -EINVAL : 0;
}

// Depth first, pre-order: the visitor sees each child before its
// descendants; a negative answer stops the walk, a positive one descends.
void walk_process_tree(struct task_struct *top, int (*visitor)(struct task_struct *, void *), void *data)
{
	read_lock(&tasklist_lock);
	top = top->group_leader;
	// t is the thread whose children are being listed, leader its group leader, and c the position
	// in that list. copy_process links group leaders alone as children, so a descent sets both t
	// and leader to the child. top itself is not visited. The visitor runs under tasklist_lock and
	// must not sleep.
	struct task_struct *leader = top, *t = top;
	struct list_head *c = &t->children;
	for (;;) {
		c = c->next;
		// The end of one list may lead straight to the end of another, hence a loop. With A the
		// parent of B and C, and B the parent of D, a visitor that descends sees B, D, C: after D
		// the walk climbs to B, finds that list ended as well, climbs to A and goes on at C.
		while (c == &t->children) {
			struct list_head *n = t->thread_node.next;
			if (n != &t->signal->thread_head) {
				// The next thread of the group and its children.
				t = container_of(n, struct task_struct, thread_node);
				c = t->children.next;
				continue;
			}
			if (leader == top)
				goto out;
			// Back up: after leader in its parent's list of children.
			t = leader->real_parent;
			c = leader->sibling.next;
			leader = t->group_leader;
		}
		struct task_struct *child = container_of(c, struct task_struct, sibling);
		int res = visitor(child, data);
		if (res < 0)
			break;
		if (res > 0) {
			leader = t = child;
			c = &t->children;
		}
	}
out:
	read_unlock(&tasklist_lock);
}

// --- start-up ---------------------------------------------------------------

void set_max_threads(unsigned long nr_pages)
{
	// Apart from the floor of 20, kernel stacks may fill an eighth of the given memory. With 4 KiB
	// pages and 8 KiB stacks, 262144 pages give 1 GiB / 64 KiB = 16384 threads. The product is
	// taken in 64 bits, because the byte count of a large memory does not fit in 32.
	u64 threads = ((u64)nr_pages * PAGE_SIZE) / ((u64)THREAD_SIZE * 8);
	if (threads > 0x3fffffff)
		threads = 0x3fffffff;
	max_threads = threads < 20 ? 20 : (int)threads;
}

int sysctl_max_threads_set(int value)
{
	if (value < 1 || value > 0x3fffffff)
		return -EINVAL;
	// Takes effect at the next copy_process; threads that exist already stay, even above the new
	// limit. The limits that fork_init derived from the old value are not computed again.
	max_threads = value;
	return 0;
}

void fork_init(void)
{
	task_struct_cachep = kmem_cache_create("task_struct", sizeof(struct task_struct), 64, SLAB_PANIC | SLAB_ACCOUNT, nullptr);
	set_max_threads((unsigned long)memblock_estimated_nr_free_pages());
	// Half of the thread limit for one user. copy_signal hands the creator's limits down to each
	// new process, so init_task must have its values before it forks.
	init_task.signal->rlim[RLIMIT_NPROC].rlim_cur = (unsigned long)max_threads / 2;
	init_task.signal->rlim[RLIMIT_NPROC].rlim_max = (unsigned long)max_threads / 2;
	init_task.signal->rlim[RLIMIT_SIGPENDING] = init_task.signal->rlim[RLIMIT_NPROC];
	for (auto &m : init_user_ns.ucount_max)
		m = max_threads / 2;
	for (auto &m : init_user_ns.rlimit_max)
		m = 0x7fffffff;
	cpuhp_setup_state(CPUHP_BP_PREPARE_DYN, "fork:vm_stack_cache", nullptr, free_vm_stack_cache);
}

// Runs when the cache sets up memory for a record, not at each allocation. Because of
// SLAB_TYPESAFE_BY_RCU a late reader may still take the siglock of a freed or reused record, so
// the lock must not be initialised again on reuse, and a record has to go back with its lock free.
static void sighand_ctor(void *data)
{
	struct sighand_struct *sighand = static_cast<struct sighand_struct *>(data);
	spin_lock_init(&sighand->siglock);
	init_waitqueue_head(&sighand->signalfd_wqh);
}

void proc_caches_init(void)
{
	sighand_cachep = kmem_cache_create("sighand_cache", sizeof(struct sighand_struct), 0,
					   SLAB_HWCACHE_ALIGN | SLAB_PANIC | SLAB_TYPESAFE_BY_RCU | SLAB_ACCOUNT, sighand_ctor);
	signal_cachep = kmem_cache_create("signal_cache", sizeof(struct signal_struct), 0,
					  SLAB_HWCACHE_ALIGN | SLAB_PANIC | SLAB_ACCOUNT, nullptr);
	mm_cache_init();
	mmap_init();
	nsproxy_cache_init();
}

// ---------------------------------------------------------------------------
// Address-space records: allocation, duplication at fork, the two counts
// and the release at the last reference; the area records.

static struct kmem_cache *mm_cachep;
static struct kmem_cache *vm_area_cachep;
static struct kmem_cache *vma_lock_cachep;
unsigned long default_dump_filter = 0xcc;

static int __init coredump_filter_setup(char *s)
{
	unsigned long v;
	// The given bits start at bit 2 of the mm flags: coredump_filter=0x33 gives 0x33 << 2 = 0xcc,
	// the same as the default. The mask keeps bits 2 to 10. A value that does not parse leaves the
	// default in place.
	if (!kstrtoul(s, 0, &v))
		default_dump_filter = (v << 2) & 0x7fc;
	return 1;
}
__setup("coredump_filter=", coredump_filter_setup);

const struct vm_operations_struct vma_dummy_vm_ops = {};

void mm_cache_init(void)
{
	if (mm_cachep)
		return;
	mm_cachep = kmem_cache_create("mm_struct", sizeof(struct mm_struct), 0,
				      SLAB_HWCACHE_ALIGN | SLAB_PANIC | SLAB_ACCOUNT, nullptr);
	vm_area_cachep = kmem_cache_create("vm_area_struct", sizeof(struct vm_area_struct), 8,
					   SLAB_PANIC | SLAB_ACCOUNT, nullptr);
	vma_lock_cachep = kmem_cache_create("vma_lock", sizeof(struct vma_lock), 0, SLAB_PANIC | SLAB_ACCOUNT,
					    nullptr);
}

static bool vma_lock_alloc(struct vm_area_struct *vma)
{
	vma->vm_lock = static_cast<struct vma_lock *>(kmem_cache_alloc(vma_lock_cachep, GFP_KERNEL));
	if (!vma->vm_lock)
		return false;
	init_rwsem(&vma->vm_lock->lock);
	vma->vm_lock_seq = 0;
	return true;
}

struct vm_area_struct *vm_area_alloc(struct mm_struct *mm)
{
	struct vm_area_struct *vma = static_cast<struct vm_area_struct *>(kmem_cache_alloc(vm_area_cachep, GFP_KERNEL));
	if (!vma)
		return nullptr;
	memset(vma, 0, sizeof(*vma));
	vma->vm_mm = mm;
	vma->vm_ops = &vma_dummy_vm_ops;
	INIT_LIST_HEAD(&vma->anon_vma_chain);
	if (!vma_lock_alloc(vma)) {
		kmem_cache_free(vm_area_cachep, vma);
		return nullptr;
	}
	return vma;
}

struct vm_area_struct *vm_area_dup(struct vm_area_struct *orig)
{
	struct vm_area_struct *n = static_cast<struct vm_area_struct *>(kmem_cache_alloc(vm_area_cachep, GFP_KERNEL));
	if (!n)
		return nullptr;
	memcpy(n, orig, sizeof(*n));
	if (!vma_lock_alloc(n)) {
		kmem_cache_free(vm_area_cachep, n);
		return nullptr;
	}
	// The copied list head still points into orig's chain, so the copy has to start with an empty
	// one of its own.
	INIT_LIST_HEAD(&n->anon_vma_chain);
	n->detached = false;
	return n;
}

void __vm_area_free(struct vm_area_struct *vma)
{
	kmem_cache_free(vma_lock_cachep, vma->vm_lock);
	kmem_cache_free(vm_area_cachep, vma);
}

static void vm_area_free_rcu_cb(struct callback_head *head)
{
	__vm_area_free(container_of(head, struct vm_area_struct, vm_rcu));
}

// A lookup under RCU may still hold the area after it has left the tree, so the record and its
// lock go after a grace period. __vm_area_free skips that wait and suits an area that no such
// reader can reach.
void vm_area_free(struct vm_area_struct *vma) { call_rcu(&vma->vm_rcu, vm_area_free_rcu_cb); }

static const char *const resident_page_types[NR_MM_COUNTERS] = {"MM_FILEPAGES", "MM_ANONPAGES", "MM_SWAPENTS",
								 "MM_SHMEMPAGES"};

static void free_mm(struct mm_struct *mm) { kmem_cache_free(mm_cachep, mm); }

// Takes an mm that is zeroed, from mm_alloc, or a raw copy of another, from dup_mm. What the
// record owns or counts must therefore be set here and not be assumed to be zero. On failure it
// frees mm itself, so the callers must not do so again.
struct mm_struct *mm_init(struct mm_struct *mm, struct task_struct *p, struct user_namespace *user_ns)
{
	mt_init_flags(&mm->mm_mt, MM_MT_FLAGS);
	// mm_users counts the users of the address space, mm_count the references on the record. The
	// users together hold one mm_count, which __mmput drops after the areas are gone.
	atomic_set(&mm->mm_users, 1);
	atomic_set(&mm->mm_count, 1);
	mmap_init_lock(mm);
	INIT_LIST_HEAD(&mm->mmlist);
	mm->map_count = 0;
	atomic_long_set(&mm->pgtables_bytes, 0);
	atomic64_set(&mm->pinned_vm, 0);
	mm->locked_vm = 0;
	spin_lock_init(&mm->page_table_lock);
	spin_lock_init(&mm->arg_lock);
	mm->exe_file = nullptr;
	mm->owner = p;
	mm->binfmt = nullptr;
	// A fresh ASID generation of its own (a copy must not share its parent's).
	atomic64_set(&mm->context.id, 0);
	memset(mm->cpu_bitmap, 0, sizeof(mm->cpu_bitmap));
	for (auto &cid : mm->pcpu_cid)
		cid = {0, MM_CID_UNSET};
	mm->cid_bitmap = 0;
	if (current->mm) {
		unsigned long f = current->mm->flags;
		if (f & (1ul << MMF_HAS_MDWE_NO_INHERIT))
			f &= ~((1ul << MMF_HAS_MDWE) | (1ul << MMF_HAS_MDWE_NO_INHERIT));
		mm->flags = f & MMF_INIT_MASK;
		mm->def_flags = current->mm->def_flags & VM_NOHUGEPAGE;
	} else {
		mm->flags = default_dump_filter;
		mm->def_flags = 0;
	}
	mm->pgd = pgd_alloc(mm);
	if (!mm->pgd)
		goto fail_nopgd;
	if (percpu_counter_init_many(mm->rss_stat, 0, GFP_KERNEL_ACCOUNT, NR_MM_COUNTERS))
		goto fail_pcpu;
	mm->user_ns = user_ns;
	return mm;
fail_pcpu:
	pgd_free(mm, mm->pgd);
fail_nopgd:
	free_mm(mm);
	return nullptr;
}

struct mm_struct *mm_alloc(void)
{
	struct mm_struct *mm = static_cast<struct mm_struct *>(kmem_cache_alloc(mm_cachep, GFP_KERNEL));
	if (!mm)
		return nullptr;
	memset(mm, 0, sizeof(*mm));
	const struct cred *cred = current->cred;
	return mm_init(mm, current, cred ? cred->user_ns : &init_user_ns);
}

// Reports a leak and corrects nothing: once the areas are gone, the page counters and the
// page-table bytes are expected to be zero. The full sum is taken because the quick read may be
// off by what the CPUs still hold.
static void check_mm(struct mm_struct *mm)
{
	for (int i = 0; i < NR_MM_COUNTERS; i++) {
		long x = (long)__percpu_counter_sum(&mm->rss_stat[i]);
		if (unlikely(x))
			pr_alert("BUG: Bad rss-counter state mm:%p type:%s val:%ld\n", mm, resident_page_types[i], x);
	}
	long bytes = atomic_long_read(&mm->pgtables_bytes);
	if (bytes)
		pr_alert("BUG: non-zero pgtables_bytes on freeing mm: %ld\n", bytes);
}

void __mmdrop(struct mm_struct *mm)
{
	BUG_ON(mm == &init_mm);
	WARN_ON_ONCE(mm == current->mm);
	WARN_ON_ONCE(mm == current->active_mm);
	pgd_free(mm, mm->pgd);
	check_mm(mm);
	percpu_counter_destroy_many(mm->rss_stat, NR_MM_COUNTERS);
	free_mm(mm);
}

static inline void mmdrop(struct mm_struct *mm)
{
	if (atomic_dec_and_test(&mm->mm_count))
		__mmdrop(mm);
}

void exit_aio(struct mm_struct *mm) __weak;
void set_mm_exe_file_put(struct file *file) __weak;
static DEFINE_SPINLOCK(mmlist_lock);

// Runs when the last user is gone. The areas go first, while the page directory still exists.
// Others may still hold mm_count, so the record itself stays until mmdrop sees that count reach
// zero.
static void __mmput(struct mm_struct *mm)
{
	if (exit_aio)
		exit_aio(mm);
	exit_mmap(mm);
	if (mm->exe_file && fput)
		fput(mm->exe_file);
	mm->exe_file = nullptr;
	if (!list_empty(&mm->mmlist)) {
		spin_guard g(&mmlist_lock);
		list_del(&mm->mmlist);
	}
	mmdrop(mm);
}

void mmput(struct mm_struct *mm)
{
	if (atomic_dec_and_test(&mm->mm_users))
		__mmput(mm);
}

// alloc_lock keeps task->mm from being taken away between the read and the raising of mm_users. A
// kernel thread with mm set is just borrowing it, so it is treated as having none. The caller
// gives the reference back with mmput.
struct mm_struct *get_task_mm(struct task_struct *task)
{
	spin_guard g(&task->alloc_lock);
	struct mm_struct *mm = task->mm;
	if (!mm || (task->flags & PF_KTHREAD))
		return nullptr;
	atomic_inc(&mm->mm_users);
	return mm;
}

static unsigned long get_mm_rss(struct mm_struct *mm)
{
	long rss = 0;
	static const int kinds[] = {MM_FILEPAGES, MM_ANONPAGES, MM_SHMEMPAGES};
	for (int i : kinds)
		rss += (long)percpu_counter_read_positive(&mm->rss_stat[i]);
	return (unsigned long)rss;
}

// Futex clean-up and the ptrace access check belong to their subsystems;
// until those are linked there is nothing to release or wake, and only a
// task's own address space may be borrowed.
void futex_exit_release(struct task_struct *tsk) __weak;
void futex_exec_release(struct task_struct *tsk) __weak;
int futex_wake(u32 __user *uaddr, unsigned int flags, int nr_wake, u32 bitset) __weak;
bool ptrace_may_access(struct task_struct *task, unsigned int mode) __weak;

// The release step of a task leaving its address space: the child-id
// word is cleared (and one waiter woken) only while others still use the
// address space; a vfork parent is woken.
static void mm_release(struct task_struct *tsk, struct mm_struct *mm)
{
	if (tsk->clear_child_tid) {
		if (mm && atomic_read(&mm->mm_users) > 1) {
			(void)put_user(0, tsk->clear_child_tid);
			if (futex_wake)
				futex_wake(reinterpret_cast<u32 __user *>(tsk->clear_child_tid), 0, 1, ~0u);
		}
		tsk->clear_child_tid = nullptr;
	}
	if (tsk->vfork_done) {
		// The first test is made without the lock. The pointer is read again under it, because a
		// killed vfork parent may have cleared it meanwhile and left the stack frame that it
		// points to.
		spin_guard g(&tsk->alloc_lock);
		struct completion *vfork = tsk->vfork_done;
		if (vfork) {
			tsk->vfork_done = nullptr;
			complete(vfork);
		}
	}
}

void exit_mm_release(struct task_struct *tsk, struct mm_struct *mm)
{
	if (futex_exit_release)
		futex_exit_release(tsk);
	mm_release(tsk, mm);
}

void exec_mm_release(struct task_struct *tsk, struct mm_struct *mm)
{
	if (futex_exec_release)
		futex_exec_release(tsk);
	mm_release(tsk, mm);
}

// exec_update_lock keeps an exec from swapping the address space or the credentials between the
// lookup and the access check. The result is a referenced mm or an ERR_PTR, not null: -ESRCH for a
// task without one, -EACCES when access is refused, or the error of the interrupted wait. The
// caller's own mm needs no check.
struct mm_struct *mm_access(struct task_struct *task, unsigned int mode)
{
	int err = down_read_killable(&task->signal->exec_update_lock);
	if (err)
		return ERR_PTR(err);
	struct mm_struct *mm = get_task_mm(task);
	if (!mm) {
		mm = ERR_PTR(-ESRCH);
	} else if (mm != current->mm && !(ptrace_may_access && ptrace_may_access(task, mode))) {
		mmput(mm);
		mm = ERR_PTR(-EACCES);
	}
	up_read(&task->signal->exec_update_lock);
	return mm;
}

// Copies the areas of oldmm into mm; both mmap locks held for writing.
static int dup_mmap(struct mm_struct *mm, struct mm_struct *oldmm) __no_thread_safety_analysis
{
	struct vm_area_struct *mpnt = nullptr, *tmp;
	unsigned long charge = 0;
	int retval;
	MA_STATE(old_mas, &oldmm->mm_mt, 0, 0);
	MA_STATE(vmi, &mm->mm_mt, 0, 0);

	flush_cache_mm(oldmm);
	// dup_mm has locked oldmm already; the nested form tells the lock checker that a second lock
	// of the same kind is intended. Both locks are released at the end of this function, on
	// success and on failure alike.
	mmap_write_lock_nested(mm, 1);
	mm->total_vm = oldmm->total_vm;
	mm->data_vm = oldmm->data_vm;
	mm->exec_vm = oldmm->exec_vm;
	mm->stack_vm = oldmm->stack_vm;
	if (oldmm->exe_file && get_file)
		get_file(oldmm->exe_file);
	mm->exe_file = oldmm->exe_file;

	// Copies the shape of the tree with the parent's own area pointers still in it. The loop then
	// replaces them one by one, so until it is through the tree holds areas that mm does not own.
	retval = __mt_dup(&oldmm->mm_mt, &mm->mm_mt, GFP_KERNEL);
	if (unlikely(retval))
		goto out;
	// No reader can reach the new tree yet, so its nodes may be changed in place; RCU mode is
	// switched back on when the loop has succeeded.
	mt_clear_in_rcu(&mm->mm_mt);
	while ((mpnt = static_cast<struct vm_area_struct *>(mas_find(&old_mas, ~0UL)))) {
		vma_start_write(mpnt);
		if (mpnt->vm_flags & VM_DONTCOPY) {
			// The tree's ranges include their last address, hence vm_end - 1. Emptying a range may
			// reshape nodes and so need memory, unlike the mas_store below, which overwrites an
			// entry of the same range.
			mas_set_range(&vmi, mpnt->vm_start, mpnt->vm_end - 1);
			mas_store_gfp(&vmi, nullptr, GFP_KERNEL);
			if (unlikely(mas_is_err(&vmi))) {
				retval = -ENOMEM;
				goto loop_out;
			}
			// The totals were copied for the whole parent, so the pages of a skipped area are
			// taken off again.
			vm_stat_account(mm, mpnt->vm_flags, -(long)vma_pages(mpnt));
			continue;
		}
		// Covers the area in hand alone, which is what fail_nomem gives back. Areas already stored
		// in the tree are left to the teardown of mm.
		charge = 0;
		if (fatal_signal_pending(current)) {
			retval = -EINTR;
			goto loop_out;
		}
		if (mpnt->vm_flags & VM_ACCOUNT) {
			unsigned long len = vma_pages(mpnt);
			if (security_vm_enough_memory_mm(oldmm, (long)len)) {
				retval = -ENOMEM;
				goto loop_out;
			}
			charge = len;
		}
		tmp = vm_area_dup(mpnt);
		if (!tmp) {
			retval = -ENOMEM;
			goto fail_nomem;
		}
		tmp->vm_mm = mm;
		if (tmp->vm_flags & VM_WIPEONFORK) {
			tmp->anon_vma = nullptr;
		} else if (anon_vma_fork && anon_vma_fork(tmp, mpnt)) {
			vm_area_free(tmp);
			retval = -ENOMEM;
			goto fail_nomem;
		}
		vma_start_write(tmp);
		tmp->vm_flags &= ~VM_LOCKED_MASK;
		mas_set_range(&vmi, tmp->vm_start, tmp->vm_end - 1);
		mas_store(&vmi, tmp);
		mm->map_count++;
		if (tmp->vm_ops && tmp->vm_ops->open)
			tmp->vm_ops->open(tmp);
		if (tmp->vm_file) {
			if (get_file)
				get_file(tmp->vm_file);
		}
		if (!(tmp->vm_flags & VM_WIPEONFORK) && copy_page_range)
			retval = copy_page_range(tmp, mpnt);
		if (retval) {
			// The failing area is in the tree already and belongs to the child, so the marker has
			// to go to the next one. After the last area mas_find gives null and no marker is
			// needed.
			mpnt = static_cast<struct vm_area_struct *>(mas_find(&old_mas, ~0UL));
			goto loop_out;
		}
	}
	goto loop_out;
fail_nomem:
	if (charge)
		vm_unacct_memory((long)charge);
loop_out:
	if (!retval) {
		mt_set_in_rcu(&mm->mm_mt);
	} else {
		if (mpnt) {
			// The teardown stops at the marker: past it the tree
			// still holds the parent's areas.
			mas_set_range(&vmi, mpnt->vm_start, mpnt->vm_end - 1);
			mas_store(&vmi, MT_ZERO_ENTRY);
			set_bit(MMF_OOM_SKIP, &mm->flags);
		}
		set_bit(MMF_UNSTABLE, &mm->flags);
	}
out:
	mmap_write_unlock(mm);
	// Copying page tables makes private writable pages read-only in the parent too, for
	// copy-on-write. Stale writable translations must be gone before oldmm is unlocked, even when
	// the copy stopped half-way.
	flush_tlb_mm(oldmm);
	mmap_write_unlock(oldmm);
	return retval;
}

struct mm_struct *dup_mm(struct task_struct *tsk, struct mm_struct *oldmm) __no_thread_safety_analysis
{
	struct mm_struct *mm = static_cast<struct mm_struct *>(kmem_cache_alloc(mm_cachep, GFP_KERNEL));
	if (!mm)
		return nullptr;
	if (mmap_write_lock_killable(oldmm)) {
		free_mm(mm);
		return nullptr;
	}
	// Copied under the write lock of oldmm, so that the area totals belong together. The pointers
	// come without references: mm_init clears exe_file, for one, and dup_mmap sets it again.
	memcpy(mm, oldmm, sizeof(*mm));
	if (!mm_init(mm, tsk, mm->user_ns)) {
		mmap_write_unlock(oldmm);
		return nullptr;
	}
	if (dup_mmap(mm, oldmm)) {
		mm->binfmt = nullptr;
		mm->owner = nullptr;
		// dup_mmap has dropped both locks by now, so nothing is unlocked here. This is the last
		// user, and mmput therefore runs the full teardown on the partly filled tree.
		mmput(mm);
		return nullptr;
	}
	mm->hiwater_rss = get_mm_rss(mm);
	mm->hiwater_vm = mm->total_vm;
	return mm;
}

KERNEL_END
