// Process exit and waiting for children: do_exit and its fixed order of
// releases, the group exit, reparenting to the nearest reaper, orphaned
// process groups, release_task, the oops end of a task (make_task_dead);
// wait4 and waitid over one engine, do_wait.
//
// Locks: tasklist_lock (written with IRQs off) > sighand->siglock. The
// dead list lets the exit notification release tasks after dropping
// tasklist_lock.
#include "morva/signal.h"
#include "morva/sched.h"
#include "morva/sched/signal.h"
#include "morva/sched/task.h"
#include "morva/pid.h"
#include "morva/cred.h"
#include "morva/nsproxy.h"
#include "morva/completion.h"
#include "morva/errno.h"
#include "morva/bug.h"
#include "morva/panic.h"
#include "morva/printk.h"
#include "morva/preempt.h"
#include "asm/irqflags.h"
#include "morva/guard.h"
#include "morva/string.h"
#include "morva/smp.h"
#include "morva/task_work.h"
#include "morva/fork_hooks.h"
#include "morva/uaccess.h"
#include "morva/wait.h"
#include "morva/atomic.h"

// A task ends in do_exit, which gives up its resources and then, in exit_notify, hands its
// children to a new parent and becomes a zombie or, when no parent needs its status, is released
// at once. A zombie keeps its exit code and times until a waiter moves it from EXIT_ZOMBIE to
// EXIT_DEAD and calls release_task, which folds it into its group's totals and unhashes it.
// Waiters scan their children under tasklist_lock and sleep on their group's wait_chldexit queue,
// where __wake_up_parent passes the changed task as the key. Whoever sets EXIT_DEAD on a task owns
// its release.
KERNEL_BEGIN

// Exit hooks of subsystems not in every build yet (weak references).
void exit_files(struct task_struct *tsk) __weak;
void exit_fs(struct task_struct *tsk) __weak;
void mmput(struct mm_struct *mm) __weak;

// Oops count at which make_task_dead panics; 0 turns the limit off. With 10000, the 10000th oops
// is the one that panics.
unsigned int oops_limit = 10000;
static atomic_t oops_count_v;
unsigned int oops_count(void) { return (unsigned int)atomic_read(&oops_count_v); }

// Tests the thread group id, so every thread of init counts, not just its leader.
static inline bool is_global_init(const struct task_struct *t) { return t->tgid == 1; }
static inline bool same_thread_group_of(const struct task_struct *a, const struct task_struct *b)
{
	return a->signal == b->signal;
}

// ---- release_task ----

static void __unhash_process(struct task_struct *p, bool group_dead)
{
	nr_threads--;
	detach_pid(p, PIDTYPE_PID);
	// The group, session and process links belong to the leader and stay until it is released, so
	// a zombie leader can still be found by its process group while other threads run.
	if (group_dead) {
		detach_pid(p, PIDTYPE_TGID);
		detach_pid(p, PIDTYPE_PGID);
		detach_pid(p, PIDTYPE_SID);
		list_del_rcu(&p->tasks);
		list_del_init(&p->sibling);
		process_counts[raw_smp_processor_id()]--;
	}
	list_del_rcu(&p->thread_node);
}

// Called from release_task with tasklist_lock held for writing and IRQs off, which is why a plain
// spin_lock is enough for siglock here.
static void __exit_signal(struct task_struct *tsk) __no_thread_safety_analysis
{
	struct signal_struct *sig = tsk->signal;
	bool group_dead = thread_group_leader(tsk);
	struct sighand_struct *sighand = tsk->sighand;
	spin_lock(&sighand->siglock);
	if (!group_dead) {
		// A positive notify_count is counted down by each released thread that is not the leader,
		// and the exec task is woken when it reaches zero.
		if (sig->notify_count > 0 && !--sig->notify_count && sig->group_exec_task)
			wake_up_process(sig->group_exec_task);
		// curr_target must move off this thread before __unhash_process unlinks it. The ring
		// includes the list head, which is not a task, so a next pointer that lands on the head
		// steps once more.
		if (tsk == sig->curr_target) {
			struct list_head *n = tsk->thread_node.next;
			if (n == &sig->thread_head)
				n = n->next;
			sig->curr_target = list_entry(n, struct task_struct, thread_node);
		}
	}
	// The totals of released threads collect in the signal struct. wait_task_zombie reads them
	// together with the leader's own counters before it releases the leader, so the leader's share
	// is not counted twice.
	sig->utime += tsk->utime;
	sig->stime += tsk->stime;
	sig->gtime += tsk->gtime;
	sig->min_flt += tsk->min_flt;
	sig->maj_flt += tsk->maj_flt;
	sig->nvcsw += tsk->nvcsw;
	sig->nivcsw += tsk->nivcsw;
	// Whole 512-byte units: 1000 bytes read add 1, and the remainder is dropped for each thread.
	sig->inblock += (unsigned long)(tsk->ioac.read_bytes / 512);
	sig->oublock += (unsigned long)(tsk->ioac.write_bytes / 512);
	sig->nr_threads--;
	__unhash_process(tsk, group_dead);

	flush_sigqueue(&tsk->pending);
	// Cleared under siglock; from here on nothing may lock through tsk->sighand. The local pointer
	// is still needed for the unlock and for dropping the reference.
	tsk->sighand = nullptr;
	spin_unlock(&sighand->siglock);
	__cleanup_sighand(sighand);
	clear_tsk_thread_flag(tsk, TIF_SIGPENDING);
	// The shared queue serves the whole group, so it is emptied just once, when the leader goes.
	if (group_dead)
		flush_sigqueue(&sig->shared_pending);
}

// Takes tasklist_lock itself, so callers must have dropped it. A task must come here once, after
// its exit_state became EXIT_DEAD.
void release_task(struct task_struct *p)
{
	struct task_struct *leader;
	bool zap_leader;
repeat:
	dec_rlimit_ucounts(p->real_cred->ucounts, UCOUNT_RLIMIT_NPROC, 1);
	write_lock_irq(&tasklist_lock);
	BUG_ON(!list_empty(&p->ptraced));
	__exit_signal(p);

	// The last thread of a zombie leader's group gone: the leader's parent
	// hears of it now.
	zap_leader = false;
	// Example: leader 100 exited first and stays a zombie while thread 101 runs. Releasing 101
	// leaves the group empty, so the parent is notified here; if do_notify_parent returns true,
	// nobody will wait for 100 and the loop releases it too. On that second pass leader equals p,
	// so the loop ends.
	leader = p->group_leader;
	if (leader != p && thread_group_empty(leader) && leader->exit_state == EXIT_ZOMBIE) {
		zap_leader = do_notify_parent(leader, leader->exit_signal);
		if (zap_leader)
			leader->exit_state = EXIT_DEAD;
	}
	write_unlock_irq(&tasklist_lock);
	put_task_struct_rcu_user(p);

	p = leader;
	if (unlikely(zap_leader))
		goto repeat;
}

// ---- Orphaned process groups ----

static int will_become_orphaned_pgrp(struct pid *pgrp, struct task_struct *ignored_task)
{
	struct task_struct *p;
	// A group counts as orphaned unless some member has a parent outside the group but in the same
	// session, since such a parent could continue a stopped job. A missing group counts as
	// orphaned.
	if (!pgrp)
		return 1;
	hlist_for_each_entry(p, &pgrp->tasks[PIDTYPE_PGID], pid_links[PIDTYPE_PGID]) {
		// Three kinds of member cannot keep the group attached: the one the caller says is
		// leaving, a process whose threads are all gone, and a child of init.
		if ((p == ignored_task) || (p->exit_state && thread_group_empty(p)) || is_global_init(p->real_parent))
			continue;
		if (p->real_parent->signal->pids[PIDTYPE_PGID] != pgrp &&
		    p->real_parent->signal->pids[PIDTYPE_SID] == p->signal->pids[PIDTYPE_SID])
			return 0;
	}
	return 1;
}

bool is_current_pgrp_orphaned(void)
{
	read_lock_guard g(&tasklist_lock);
	return will_become_orphaned_pgrp(current->signal->pids[PIDTYPE_PGID], nullptr);
}

// One stopped process is enough. The caller holds tasklist_lock, which keeps the group's member
// list stable.
static bool has_stopped_jobs(struct pid *pgrp)
{
	struct task_struct *p;
	if (!pgrp)
		return false;
	hlist_for_each_entry(p, &pgrp->tasks[PIDTYPE_PGID], pid_links[PIDTYPE_PGID])
		if (p->signal->flags & SIGNAL_STOP_STOPPED)
			return true;
	return false;
}

// A group about to be orphaned with a stopped member gets SIGHUP, then
// SIGCONT, so it does not stay stopped with nobody to continue it.
static void kill_orphaned_pgrp(struct task_struct *tsk, struct task_struct *parent)
{
	struct pid *pgrp = tsk->signal->pids[PIDTYPE_PGID];
	struct task_struct *ignored_task = tsk;
	// Two callers. exit_notify passes no parent: tsk itself is dying, so its link to its parent
	// must be ignored. reparent_leader passes the dying father: tsk lives on and its real_parent
	// is already the new reaper, so it is judged with that new parent and nobody is ignored.
	if (!parent) {
		parent = tsk->real_parent;
	} else {
		ignored_task = nullptr;
	}
	// The signals are sent just when this very link was one that held the group, that is, the
	// parent was in another group of the same session. Otherwise this exit did not change whether
	// the group is orphaned.
	if (parent->signal->pids[PIDTYPE_PGID] != pgrp &&
	    parent->signal->pids[PIDTYPE_SID] == tsk->signal->pids[PIDTYPE_SID] &&
	    will_become_orphaned_pgrp(pgrp, ignored_task) && has_stopped_jobs(pgrp)) {
		__kill_pgrp_info(SIGHUP, INFO_FROM_KERNEL, pgrp);
		__kill_pgrp_info(SIGCONT, INFO_FROM_KERNEL, pgrp);
	}
}

// ---- Reparenting ----

static struct task_struct *find_alive_thread(struct task_struct *p)
{
	struct task_struct *t;
	for_each_thread(p, t)
		if (!(t->flags & PF_EXITING))
			return t;
	return nullptr;
}

// Picks the fallback parent for the namespace of father. When father is itself the namespace's
// reaper, the role moves to another live thread of its group if there is one.
static struct task_struct *find_child_reaper(struct task_struct *father)
{
	struct pid_namespace *pid_ns = task_active_pid_ns(father);
	struct task_struct *reaper = pid_ns->child_reaper;
	if (likely(reaper != father))
		return reaper;
	reaper = find_alive_thread(father);
	if (reaper) {
		pid_ns->child_reaper = reaper;
		return reaper;
	}
	// The namespace's last init thread: it takes no new processes.
	disable_pid_allocation(pid_ns);
	return father;
}

// Order of choice: a live sibling thread, then the nearest ancestor marked as subreaper, then
// child_reaper. The ancestor walk stops when the PID namespace level changes, so children are not
// handed to a process outside their namespace.
static struct task_struct *find_new_reaper(struct task_struct *father, struct task_struct *child_reaper)
{
	struct task_struct *thread = find_alive_thread(father);
	if (thread)
		return thread;
	if (father->signal->has_child_subreaper) {
		unsigned int ns_level = father->thread_pid->level;
		for (struct task_struct *reaper = father->real_parent;
		     reaper != &init_task && reaper->thread_pid && reaper->thread_pid->level == ns_level;
		     reaper = reaper->real_parent) {
			if (reaper == child_reaper)
				break;
			if (!reaper->signal->is_child_subreaper)
				continue;
			thread = find_alive_thread(reaper);
			if (thread)
				return thread;
		}
	}
	return child_reaper;
}

static void reparent_leader(struct task_struct *father, struct task_struct *p, struct list_head *dead)
{
	if (unlikely(p->exit_state == EXIT_DEAD))
		return;
	// Whatever signal the child was cloned with, the new parent hears of its death through
	// SIGCHLD.
	p->exit_signal = SIGCHLD;
	if (!p->ptrace && p->exit_state == EXIT_ZOMBIE && thread_group_empty(p)) {
		if (do_notify_parent(p, p->exit_signal)) {
			p->exit_state = EXIT_DEAD;
			// Linked through ptrace_entry, not sibling, so the walk over father's children is not
			// disturbed. exit_notify releases the list once the lock is gone.
			list_add(&p->ptrace_entry, dead);
		}
	}
	kill_orphaned_pgrp(p, father);
}

static void forget_original_parent(struct task_struct *father, struct list_head *dead)
{
	if (list_empty(&father->children))
		return;
	struct task_struct *reaper = find_child_reaper(father);
	reaper = find_new_reaper(father, reaper);
	struct task_struct *p, *t;
	list_for_each_entry(p, &father->children, sibling) {
		// Parent pointers are kept per thread, so each thread of the child is updated. A traced
		// thread keeps its tracer as parent and changes just real_parent.
		for_each_thread(p, t) {
			t->real_parent = reaper;
			if (likely(!t->ptrace))
				t->parent = t->real_parent;
			if (t->pdeath_signal)
				group_send_sig_info(t->pdeath_signal, INFO_FROM_USER, t, PIDTYPE_TGID);
		}
		// If a sibling thread took over, the children stay in the same process: no parent died, so
		// nothing is notified and no process group can become orphaned.
		if (reaper->signal != father->signal)
			reparent_leader(father, p, dead);
	}
	list_splice_tail_init(&father->children, &reaper->children);
}

static void exit_notify(struct task_struct *tsk, bool group_dead)
{
	bool autoreap;
	LIST_HEAD(dead);

	// Reparenting, the zombie state and the notification form one step for waiters, which scan
	// under the same lock.
	write_lock_irq(&tasklist_lock);
	forget_original_parent(tsk, &dead);
	if (group_dead)
		kill_orphaned_pgrp(tsk->group_leader, nullptr);

	tsk->exit_state = EXIT_ZOMBIE;
	if (!thread_group_leader(tsk) || thread_group_empty(tsk))
		do_notify_pidfd(tsk);

	if (unlikely(tsk->ptrace)) {
		int sig = thread_group_leader(tsk) && thread_group_empty(tsk) &&
				  tsk->parent->signal == tsk->real_parent->signal
			  ? tsk->exit_signal
			  : SIGCHLD;
		autoreap = do_notify_parent(tsk, sig);
	} else if (thread_group_leader(tsk)) {
		autoreap = thread_group_empty(tsk) && do_notify_parent(tsk, tsk->exit_signal);
	} else {
		// No parent waits for a plain thread, so it is released straight away.
		autoreap = true;
	}
	if (autoreap) {
		tsk->exit_state = EXIT_DEAD;
		list_add(&tsk->ptrace_entry, &dead);
	}
	if (unlikely(tsk->signal->notify_count < 0) && tsk->signal->group_exec_task)
		wake_up_process(tsk->signal->group_exec_task);
	write_unlock_irq(&tasklist_lock);

	// release_task takes tasklist_lock, hence the loop after the unlock. The list may hold tsk
	// itself as well as adopted zombies.
	while (!list_empty(&dead)) {
		struct task_struct *p = list_first_entry(&dead, struct task_struct, ptrace_entry);
		list_del_init(&p->ptrace_entry);
		release_task(p);
	}
}

// ---- do_exit ----

static void synchronize_group_exit(struct task_struct *tsk, long code)
{
	struct signal_struct *signal = tsk->signal;
	spin_guard_irq g(&tsk->sighand->siglock);
	signal->quick_threads--;
	// The last thread to arrive, when no group exit is under way, turns its own code into the
	// group's. If threads exit one by one with codes 1, 2 and 3, the process reports the 3 of the
	// last one. The plain assignment to flags also drops any stop or continue state.
	if ((signal->quick_threads == 0) && !(signal->flags & SIGNAL_GROUP_EXIT)) {
		signal->flags = SIGNAL_GROUP_EXIT;
		signal->group_exit_code = (int)code;
		signal->group_stop_count = 0;
	}
	// No core dump is ever in progress here yet: nothing to wait for.
	tsk->flags |= PF_POSTCOREDUMP;
}

// The address space goes back (a vfork parent waits for it).
static void exit_mm(struct task_struct *tsk)
{
	{
		spin_guard g(&tsk->alloc_lock);
		if (tsk->vfork_done) {
			complete(tsk->vfork_done);
			tsk->vfork_done = nullptr;
		}
	}
	struct mm_struct *mm = tsk->mm;
	if (!mm)
		return;
	{
		// The pointer is cleared under alloc_lock before the reference is dropped, so code that
		// reads tsk->mm under that lock does not pick up an mm already given back.
		spin_guard g(&tsk->alloc_lock);
		tsk->mm = nullptr;
	}
	if (mmput)
		mmput(mm);
}

// Does not return. It must run in task context with IRQs enabled, because the releases below may
// sleep; make_task_dead restores such a context first.
void do_exit(long code)
{
	struct task_struct *tsk = current;
	WARN_ON(irqs_disabled());
	synchronize_group_exit(tsk, code);
	exit_signals(tsk); // sets PF_EXITING
	seccomp_filter_release(tsk);

	// live falls to zero for exactly one thread, the last one to get here, which need not be the
	// leader.
	bool group_dead = atomic_dec_and_test(&tsk->signal->live);
	if (group_dead && unlikely(is_global_init(tsk)))
		panic("Attempted to kill init! exitcode=0x%08x\n",
		      tsk->signal->group_exit_code ? tsk->signal->group_exit_code : (int)code);
	tsk->exit_code = (int)code;

	exit_mm(tsk);
	exit_sem(tsk);
	exit_shm(tsk);
	if (tsk->files && exit_files)
		exit_files(tsk);
	if (tsk->fs && exit_fs)
		exit_fs(tsk);
	exit_task_namespaces(tsk);
	// Comes after the releases above, so work they queued for this task still runs before it dies.
	task_work_run();
	exit_thread(tsk);

	// After this call tsk may already be released and its sighand cleared, so steps that need
	// signal locks or the task lists must come earlier.
	exit_notify(tsk, group_dead);

	if (tsk->io_context)
		exit_io_context(tsk);
	do_task_dead();
}

void make_task_dead(int signr)
{
	struct task_struct *tsk = current;
	if (unlikely(in_interrupt()))
		panic("Aiee, killing interrupt handler!");
	if (unlikely(!tsk->pid))
		panic("Attempted to kill the idle task!");
	// The fault may have struck with IRQs off or a lock held, and do_exit must be able to sleep.
	// Both states are reported, then forced back to normal.
	if (unlikely(irqs_disabled())) {
		pr_info("note: %s[%d] exited with irqs disabled\n", tsk->comm, tsk->pid);
		local_irq_enable();
	}
	if (unlikely(in_atomic())) {
		pr_info("note: %s[%d] exited with preempt_count %d\n", tsk->comm, tsk->pid, preempt_count());
		preempt_count_set(0);
	}
	unsigned int limit = READ_ONCE(oops_limit);
	if (atomic_inc_return(&oops_count_v) >= (int)limit && limit)
		panic("Oopsed too often (kernel.oops_limit is %d)", limit);

	// The task faulted again inside do_exit. Running the exit a second time would release things
	// twice, so it is parked as EXIT_DEAD, which waiters skip.
	if (unlikely(tsk->flags & PF_EXITING)) {
		pr_alert("Fixing recursive fault but reboot is needed!\n");
		tsk->exit_state = EXIT_DEAD;
		refcount_inc(&tsk->rcu_users); // never freed
		do_task_dead();
	}
	do_exit(signr);
}

void do_group_exit(int exit_code)
{
	struct signal_struct *sig = current->signal;
	// A quick look without the lock; the same tests are repeated under siglock because another
	// thread may start a group exit in between. The first thread to set SIGNAL_GROUP_EXIT fixes
	// the code, and later callers leave with that one.
	if (sig->flags & SIGNAL_GROUP_EXIT) {
		exit_code = sig->group_exit_code;
	} else if (sig->group_exec_task) {
		exit_code = 0;
	} else {
		struct sighand_struct *const sighand = current->sighand;
		// The guard ends with its block, before do_exit, which takes siglock again in
		// synchronize_group_exit.
		spin_guard_irq g(&sighand->siglock);
		if (sig->flags & SIGNAL_GROUP_EXIT) {
			exit_code = sig->group_exit_code;
		} else if (sig->group_exec_task) {
			exit_code = 0;
		} else {
			sig->group_exit_code = exit_code;
			sig->flags = SIGNAL_GROUP_EXIT;
			zap_other_threads(current);
		}
	}
	do_exit(exit_code);
}

// The code goes into bits 8 to 15 and the low byte stays 0 to mean a normal exit. exit(3) gives
// 0x300, exit(256) gives 0 and exit(-1) gives 0xff00.
long sys_exit(int error_code) { do_exit((error_code & 0xff) << 8); }
long sys_exit_group(int error_code) { do_group_exit((error_code & 0xff) << 8); }

// ---- Waiting for children ----

constexpr int TYPE_ANY = 4;

struct wait_request {
	// A pid_type value, or TYPE_ANY, which lies above the pid types used here so that type <
	// TYPE_ANY means a pid is needed.
	int type;
	int flags;
	// Holds a reference that the function calling do_wait drops afterwards. Null for TYPE_ANY or
	// when the lookup found nothing.
	struct pid *pid;
	// Set by waitid and null for the wait4 style, which reads stat instead.
	struct wait_report *info;
	int stat;
	void *rusage;
	wait_queue_entry_t child_wait;
	// Result of a scan that found nothing to report: -ECHILD if no child could ever match, 0 if a
	// matching child exists but has nothing to report yet.
	int notask_error;
};

static inline struct pid *task_pid_type(struct task_struct *task, int type)
{
	// A thread's own pid is in the task; the process, group and session pids are shared through
	// the signal struct.
	return type == PIDTYPE_PID ? task->thread_pid : task->signal->pids[type];
}

static bool eligible_pid(struct wait_request *wo, struct task_struct *p)
{
	return wo->type == TYPE_ANY || task_pid_type(p, wo->type) == wo->pid;
}

static int eligible_child(struct wait_request *wo, bool ptrace, struct task_struct *p)
{
	if (!eligible_pid(wo, p))
		return 0;
	// Wait for all children (clone and not) with __WALL; for clone
	// children only with __WCLONE.
	if (ptrace || (wo->flags & WAIT_ALL))
		return 1;
	// A child made with SIGCHLD passes without __WCLONE (0 ^ 0) and is refused with it (0 ^ 1). A
	// child with another exit signal is the reverse: refused without the flag, accepted with it.
	if ((p->exit_signal != SIGCHLD) ^ !!(wo->flags & WAIT_CLONE))
		return 0;
	return 1;
}

static inline u32 child_uid(struct task_struct *p) { return p->real_cred->uid.val; }

static void fill_report(struct wait_request *wo, pid_t pid, u32 uid, int status, int cause)
{
	if (wo->info)
		*wo->info = {pid, uid, status, cause};
}

// Like the stopped and continued variants, it is entered with tasklist_lock held for reading.
// Returning a pid means the lock was dropped; returning 0 means it is still held and the scan can
// go on.
static int wait_task_zombie(struct wait_request *wo, struct task_struct *p) __no_thread_safety_analysis
{
	pid_t pid = __task_pid_nr_ns(p, PIDTYPE_PID, task_active_pid_ns(current));
	u32 uid = child_uid(p);
	int status;
	if (!(wo->flags & WEXITED))
		return 0;
	// WNOWAIT only looks: exit_state stays EXIT_ZOMBIE, so a later wait can still collect the
	// child.
	if (unlikely(wo->flags & WNOWAIT)) {
		status = (p->signal->flags & SIGNAL_GROUP_EXIT) ? p->signal->group_exit_code : p->exit_code;
		get_task_struct(p);
		read_unlock(&tasklist_lock);
		put_task_struct(p);
		goto out_info;
	}
	{
		unsigned int state = EXIT_DEAD;
		unsigned int expected = EXIT_ZOMBIE;
		// Several waiters can hold the read lock at once. The exchange lets one of them win the
		// zombie; the others see 0 and continue their scan.
		if (!__atomic_compare_exchange_n(&p->exit_state, &expected, state, false, __ATOMIC_SEQ_CST,
						 __ATOMIC_SEQ_CST))
			return 0;
		read_unlock(&tasklist_lock);
		if (thread_group_leader(p)) {
			struct signal_struct *psig = current->signal, *sig = p->signal;
			spin_guard_irq g(&current->sighand->siglock);
			// The parent inherits the leader's own time, that of its released threads and that of
			// the children it had waited for.
			psig->cutime += p->utime + sig->utime + sig->cutime;
			psig->cstime += p->stime + sig->stime + sig->cstime;
			psig->cgtime += p->gtime + sig->gtime + sig->cgtime;
			psig->cmin_flt += p->min_flt + sig->min_flt + sig->cmin_flt;
			psig->cmaj_flt += p->maj_flt + sig->maj_flt + sig->cmaj_flt;
			psig->cnvcsw += p->nvcsw + sig->nvcsw + sig->cnvcsw;
			psig->cnivcsw += p->nivcsw + sig->nivcsw + sig->cnivcsw;
			// Peak memory is not additive, so the larger value is kept instead of a sum.
			unsigned long mx = sig->maxrss > sig->cmaxrss ? sig->maxrss : sig->cmaxrss;
			if (psig->cmaxrss < mx)
				psig->cmaxrss = mx;
		}
		status = (p->signal->flags & SIGNAL_GROUP_EXIT) ? p->signal->group_exit_code : p->exit_code;
		wo->stat = status;
		// The last use of p, which may be freed after this; pid, uid and status were copied
		// earlier for the report.
		release_task(p);
	}
out_info:
	if (wo->info) {
		// The low seven bits hold the fatal signal and 0x80 marks a core dump. 0x300 reports exit
		// code 3, 9 reports killed by signal 9, and 0x8b reports signal 11 with a dump.
		if ((status & 0x7f) == 0)
			fill_report(wo, pid, uid, status >> 8, CLD_EXITED_CODE);
		else
			fill_report(wo, pid, uid, status & 0x7f, (status & 0x80) ? CLD_DUMPED_CODE : CLD_KILLED_CODE);
	}
	return pid;
}

static int wait_task_stopped(struct wait_request *wo, bool ptrace, struct task_struct *p)
	__no_thread_safety_analysis
{
	if (!ptrace && !(wo->flags & WUNTRACED))
		return 0;
	int *p_code = nullptr;
	if (ptrace) {
		if ((p->jobctl & JOBCTL_TRACED) && !(p->jobctl & JOBCTL_LISTENING))
			p_code = &p->exit_code;
	} else if (p->signal->group_exit_code && (p->signal->flags & SIGNAL_STOP_STOPPED)) {
		p_code = &p->signal->group_exit_code;
	}
	if (!p_code)
		return 0;
	int exit_code = 0;
	u32 uid;
	{
		// The code is read again under siglock because another waiter may have taken this stop
		// already. Clearing it makes each stop reported once, unless WNOWAIT leaves it in place.
		spin_guard_irq g(&p->sighand->siglock);
		exit_code = *p_code;
		if (!exit_code)
			return 0;
		if (!(wo->flags & WNOWAIT))
			*p_code = 0;
		uid = child_uid(p);
	}
	get_task_struct(p);
	pid_t pid = __task_pid_nr_ns(p, PIDTYPE_PID, task_active_pid_ns(current));
	read_unlock(&tasklist_lock);
	put_task_struct(p);
	// A stop by signal 19 becomes 0x137f: the signal in the second byte, 0x7f as the mark of a
	// stop.
	if (!(wo->flags & WNOWAIT) || !wo->info)
		wo->stat = (exit_code << 8) | 0x7f;
	fill_report(wo, pid, uid, exit_code, ptrace ? CLD_TRAPPED_CODE : CLD_STOPPED_CODE);
	return pid;
}

static int wait_task_continued(struct wait_request *wo, struct task_struct *p) __no_thread_safety_analysis
{
	if (!(wo->flags & WCONTINUED))
		return 0;
	if (!(p->signal->flags & SIGNAL_STOP_CONTINUED))
		return 0;
	u32 uid;
	{
		// Tested again under siglock, since a second waiter may have cleared the flag after the
		// first look. Clearing it here consumes the event.
		spin_guard_irq g(&p->sighand->siglock);
		if (!(p->signal->flags & SIGNAL_STOP_CONTINUED))
			return 0;
		if (!(wo->flags & WNOWAIT))
			p->signal->flags &= ~SIGNAL_STOP_CONTINUED;
		uid = child_uid(p);
	}
	pid_t pid = __task_pid_nr_ns(p, PIDTYPE_PID, task_active_pid_ns(current));
	get_task_struct(p);
	read_unlock(&tasklist_lock);
	put_task_struct(p);
	if (wo->info)
		fill_report(wo, pid, uid, SIGCONT, CLD_CONTINUED_CODE);
	else
		wo->stat = 0xffff;
	return pid;
}

// Returns nonzero when the child gave a result, with tasklist_lock already dropped. On 0 the lock
// is still held, and notask_error may have been set to 0 to record that waiting makes sense.
static int wait_consider_task(struct wait_request *wo, bool ptrace, struct task_struct *p)
{
	unsigned int exit_state = READ_ONCE(p->exit_state);
	if (unlikely(exit_state == EXIT_DEAD))
		return 0;
	int ret = eligible_child(wo, ptrace, p);
	if (!ret)
		return ret;
	if (unlikely(exit_state == EXIT_TRACE)) {
		if (!ptrace)
			wo->notask_error = 0;
		return 0;
	}
	if (exit_state == EXIT_ZOMBIE) {
		// A zombie leader with other threads alive is not collected yet. It falls through instead,
		// so the caller keeps waiting for the group, which can still be stopped or continued.
		if (!(thread_group_leader(p) && !thread_group_empty(p)) && (ptrace || !p->ptrace))
			return wait_task_zombie(wo, p);
		if (!ptrace || (wo->flags & (WCONTINUED | WEXITED)))
			wo->notask_error = 0;
	} else {
		wo->notask_error = 0;
	}
	ret = wait_task_stopped(wo, ptrace, p);
	if (ret)
		return ret;
	return wait_task_continued(wo, p);
}

static int do_wait_thread(struct wait_request *wo, struct task_struct *tsk)
{
	struct task_struct *p;
	list_for_each_entry(p, &tsk->children, sibling) {
		int ret = wait_consider_task(wo, false, p);
		if (ret)
			return ret;
	}
	return 0;
}

static bool is_effectively_child(struct wait_request *wo, struct task_struct *target)
{
	struct task_struct *parent = !(wo->flags & WAIT_NOTHREAD) ? target->real_parent : target->parent;
	return current == parent || (!(wo->flags & WAIT_NOTHREAD) && same_thread_group_of(current, parent));
}

static int __do_wait(struct wait_request *wo) __no_thread_safety_analysis
{
	wo->notask_error = -ECHILD;
	// An unused pid leaves at once with -ECHILD, without taking the lock.
	if (wo->type < TYPE_ANY && (!wo->pid || !pid_task(wo->pid, (enum pid_type)wo->type)))
		goto notask;

	read_lock(&tasklist_lock);
	if (wo->type == PIDTYPE_PID) {
		// Looked up as a thread group id, so the id of a thread that is not a leader matches
		// nothing. This path reaches the child directly instead of walking all children.
		struct task_struct *target = pid_task(wo->pid, PIDTYPE_TGID);
		if (target && is_effectively_child(wo, target)) {
			int retval = wait_consider_task(wo, false, target);
			if (retval)
				return retval;
		}
	} else {
		struct task_struct *tsk = current;
		// Children hang on the thread that created or adopted them, so each thread of the group is
		// visited around the ring, skipping the list head. With __WNOTHREAD the walk stops after
		// the caller's own.
		do {
			int retval = do_wait_thread(wo, tsk);
			if (retval)
				return retval;
			if (wo->flags & WAIT_NOTHREAD)
				break;
			struct list_head *n = tsk->thread_node.next;
			if (n == &tsk->signal->thread_head)
				n = n->next;
			tsk = list_entry(n, struct task_struct, thread_node);
		} while (tsk != current);
	}
	read_unlock(&tasklist_lock);
notask:
	// Children exist but none is ready: with WNOHANG the result is 0, otherwise this code tells
	// do_wait to sleep and scan again.
	if (!wo->notask_error && !(wo->flags & WNOHANG))
		return -ERESTARTSYS_CODE;
	return wo->notask_error;
}

// Filters wakeups so that a waiter for one pid does not wake for every other child.
bool pid_child_should_wake(struct wait_request *wo, struct task_struct *p)
{
	if (!eligible_pid(wo, p))
		return false;
	if ((wo->flags & WAIT_NOTHREAD) && wo->child_wait.private_ != p->parent)
		return false;
	return true;
}

static int child_wait_callback(wait_queue_entry_t *wait, unsigned int mode, int sync, void *key)
{
	struct wait_request *wo = container_of(wait, struct wait_request, child_wait);
	if (!pid_child_should_wake(wo, static_cast<struct task_struct *>(key)))
		return 0;
	return default_wake_function(wait, mode, sync, key);
}

void __wake_up_parent(struct task_struct *p, struct task_struct *parent)
{
	__wake_up_sync_key(&parent->signal->wait_chldexit, TASK_INTERRUPTIBLE, p);
}

static long do_wait(struct wait_request *wo)
{
	init_waitqueue_func_entry(&wo->child_wait, child_wait_callback);
	wo->child_wait.private_ = current;
	add_wait_queue(&current->signal->wait_chldexit, &wo->child_wait);
	int retval;
	for (;;) {
		// The state is set before the scan. A child that exits after being scanned then sets the
		// task running again, and schedule() does not sleep through the event.
		set_current_state(TASK_INTERRUPTIBLE | TASK_FREEZABLE);
		retval = __do_wait(wo);
		if (retval != -ERESTARTSYS_CODE)
			break;
		// Leaves with the restart code still in retval, so the interrupted call can be restarted.
		if (signal_pending(current))
			break;
		schedule();
	}
	__set_current_state(TASK_RUNNING);
	remove_wait_queue(&current->signal->wait_chldexit, &wo->child_wait);
	return retval;
}

long kernel_wait4(pid_t upid, int __user *stat_addr, int options, void *ru)
{
	if (options & ~(WNOHANG | WUNTRACED | WCONTINUED | WAIT_NOTHREAD | WAIT_CLONE | WAIT_ALL))
		return -EINVAL;
	// The smallest int has no positive counterpart, so -upid below would overflow.
	if (upid == -2147483647 - 1)
		return -ESRCH;
	struct wait_request wo = {};
	struct pid *pid = nullptr;
	int type;
	// Meaning of upid: -1 any child, -5 process group 5, 0 the caller's own group, 5 the process
	// 5.
	if (upid == -1) {
		type = TYPE_ANY;
	} else if (upid < 0) {
		type = PIDTYPE_PGID;
		pid = find_get_pid(-upid);
	} else if (upid == 0) {
		type = PIDTYPE_PGID;
		pid = get_task_pid(current, PIDTYPE_PGID);
	} else {
		type = PIDTYPE_PID;
		pid = find_get_pid(upid);
	}
	wo.type = type;
	wo.pid = pid;
	wo.flags = options | WEXITED;
	wo.rusage = ru;
	long ret = do_wait(&wo);
	put_pid(pid);
	// The child is already consumed at this point, so a bad address loses its status.
	if (ret > 0 && stat_addr && put_user(wo.stat, stat_addr))
		ret = -EFAULT;
	return ret;
}

int kernel_wait(pid_t pid, int *stat)
{
	struct wait_request wo = {};
	wo.type = PIDTYPE_PID;
	wo.pid = find_get_pid(pid);
	wo.flags = WEXITED;
	int ret = (int)do_wait(&wo);
	put_pid(wo.pid);
	// *stat is left untouched when the status is 0, so the caller must set it beforehand.
	if (ret > 0 && wo.stat)
		*stat = wo.stat;
	return ret;
}

// waitid's selectors.
constexpr int P_ALL_ID = 0, P_PID_ID = 1, P_PGID_ID = 2, P_PIDFD_ID = 3;

// Every error returns before a pid reference is taken, so kernel_waitid may leave on failure
// without put_pid.
static int kernel_waitid_prepare(struct wait_request *wo, int which, pid_t upid, struct wait_report *info, int options,
				 void *ru)
{
	if (options & ~(WNOHANG | WNOWAIT | WEXITED | WSTOPPED | WCONTINUED | WAIT_NOTHREAD | WAIT_CLONE | WAIT_ALL))
		return -EINVAL;
	// waitid does not imply WEXITED as wait4 does; at least one kind of event must be asked for.
	if (!(options & (WEXITED | WSTOPPED | WCONTINUED)))
		return -EINVAL;
	struct pid *pid = nullptr;
	int type;
	switch (which) {
	case P_ALL_ID:
		type = TYPE_ANY;
		break;
	case P_PID_ID:
		type = PIDTYPE_PID;
		if (upid <= 0)
			return -EINVAL;
		pid = find_get_pid(upid);
		break;
	case P_PGID_ID:
		type = PIDTYPE_PGID;
		if (upid < 0)
			return -EINVAL;
		pid = upid ? find_get_pid(upid) : get_task_pid(current, PIDTYPE_PGID);
		break;
	case P_PIDFD_ID:
		return -EINVAL; // no pid file descriptors yet
	default:
		return -EINVAL;
	}
	*wo = {};
	wo->type = type;
	wo->pid = pid;
	wo->flags = options;
	wo->info = info;
	wo->rusage = ru;
	return 0;
}

long kernel_waitid(int which, pid_t upid, struct wait_report *info, int options, void *ru)
{
	struct wait_request wo;
	int ret = kernel_waitid_prepare(&wo, which, upid, info, options, ru);
	if (ret)
		return ret;
	ret = (int)do_wait(&wo);
	put_pid(wo.pid);
	return ret;
}

long sys_wait4(pid_t upid, int __user *stat_addr, int options, void __user *ru)
{
	unsigned char r[72] = {};
	long err = kernel_wait4(upid, stat_addr, options, ru ? r : nullptr);
	if (err > 0 && ru && copy_to_user(ru, r, sizeof r))
		return -EFAULT;
	return err;
}

long sys_waitid(int which, pid_t upid, void __user *infop, int options, void __user *ru)
{
	unsigned char r[72] = {};
	struct wait_report info = {};
	long err = kernel_waitid(which, upid, &info, options, ru ? r : nullptr);
	int signo = 0;
	// The pid from kernel_waitid becomes 0 for the caller, who finds the child in the record
	// instead. With WNOHANG and nothing ready, signo and the other words are all 0, which tells
	// the two cases apart.
	if (err > 0) {
		signo = SIGCHLD;
		err = 0;
		if (ru && copy_to_user(ru, r, sizeof r))
			return -EFAULT;
	}
	if (!infop)
		return err;
	s32 words[6] = {signo, 0, info.cause, info.pid, (s32)info.uid, info.status};
	if (copy_to_user(infop, words, sizeof words))
		return -EFAULT;
	return err;
}

KERNEL_END
