// Signals: generation (permission, the ignore decision, job-control side
// effects at send time, queueing and the pending limit, the choice of the
// thread to wake, group-fatal kills), dequeueing, flushing and the forced
// signals of faults and traps; delivery (get_signal, group stops, parent
// notification, blocked masks, the alternate stack); the system calls.
//
// Locks: every pending set, handler entry and job-control word of a group is
// under the group's sighand->siglock, taken with IRQs off. tasklist_lock is
// always taken before, never inside, siglock.
#include "morva/signal.h"
#include "morva/sched.h"
#include "morva/sched/signal.h"
#include "morva/sched/task.h"
#include "morva/pid.h"
#include "morva/cred.h"
#include "morva/slab.h"
#include "morva/errno.h"
#include "morva/bug.h"
#include "morva/printk.h"
#include "morva/ratelimit.h"
#include "morva/rcupdate.h"
#include "morva/guard.h"
#include "morva/string.h"
#include "morva/task_work.h"
#include "morva/uaccess.h"
#include "morva/hrtimer.h"
#include "morva/time64.h"
#include "morva/init.h"
#include "morva/capability.h"
#include "morva/wait_bit.h"
#include "morva/jiffies.h"
#include "morva/kstrtox.h"
#include "asm/ptrace.h"

// Turns a signal number and an optional information record into a bit in a pending set plus,
// usually, a queue entry, then picks a thread to act on it. Senders pass through prepare_signal,
// which may drop the signal, and __send_signal_locked, which queues it; complete_signal then sets
// TIF_SIGPENDING and wakes the chosen thread. That thread loops in get_signal, dequeueing its own
// set before the shared one, until it has a handler to run, nothing left, or must stop or die.
// Code that changes a blocked mask or exits first passes shared signals on to other threads, and
// the system calls are thin layers over these paths.
KERNEL_BEGIN

// Services owned by subsystems that are not linked into every build yet:
// weak references, each call guarded.
int security_task_kill(struct task_struct *p, struct kernel_siginfo *info, int sig, const struct cred *cred) __weak;
// A weak function that nothing defines has a null address, which is why the callers test the name
// itself before calling it. A new call needs the same test, or it would jump to address zero.
int audit_signal_info(int sig, struct task_struct *t) __weak;
void posixtimer_rearm(struct kernel_siginfo *info) __weak;
void do_coredump(const kernel_siginfo_t *siginfo) __weak;

// Nonzero makes get_signal log signals of the core-dumping class before the task dies, and makes
// __sigqueue_alloc log signals dropped at the pending limit.
int print_fatal_signals;

static int __init setup_print_fatal_signals(char *str)
{
	// Base 0 lets the prefix choose the base, so both 1 and 0x1 are accepted. Text that does not
	// parse leaves the variable at its initial 0.
	kstrtoint(str, 0, &print_fatal_signals);
	return 1;
}
__setup("print-fatal-signals=", setup_print_fatal_signals);

static struct kmem_cache *sigqueue_cachep;
// Lets through at most 10 messages in any 5 seconds, so that a sender stuck at its limit cannot
// flood the log.
static constinit DEFINE_RATELIMIT_STATE(sigpending_dropped, 5 * HZ, 10);

static inline bool task_work_pending(struct task_struct *t) { return READ_ONCE(t->task_works) != nullptr; }

// Sets a sleeping state that the task does not recheck in a loop. try_to_wake_up tests and
// rewrites the state under pi_lock, so taking that lock here keeps a wake-up aimed at an earlier
// state from overwriting the new one with TASK_RUNNING afterwards.
void set_special_state(unsigned int state)
{
	raw_spin_guard_irqsave g(&current->pi_lock);
	__set_current_state(state);
}

// Signal numbers start at 1 and the action array at 0, so sig must be from 1 to SIGNAL_COUNT; 0,
// the permission probe, must not get here.
static inline void *handler_of(const struct task_struct *t, int sig) { return t->sighand->action[sig - 1].handler; }
static inline bool handler_is(const void *h, unsigned long word) { return (unsigned long)h == word; }
static inline bool is_global_init(const struct task_struct *t) { return t->tgid == 1; }
static inline bool same_thread_group(const struct task_struct *a, const struct task_struct *b)
{
	// The threads of a group share one signal_struct, so comparing the pointers is enough.
	return a->signal == b->signal;
}

// User ids seen from a user namespace: only the initial namespace exists, so
// every id maps to itself.
static inline u32 uid_seen_from(struct user_namespace *, kuid_t uid) { return uid.val; }

static inline pid_t tgid_in(struct task_struct *t, struct pid_namespace *ns)
{
	return __task_pid_nr_ns(t, PIDTYPE_TGID, ns);
}

// ---- Signal information layouts ----

struct specific_codes {
	// The highest si_code, counted from 1, that has a meaning particular to this signal.
	int sig, limit;
	enum siginfo_layout layout;
};
static constexpr specific_codes specific[] = {
	{SIGILL, 11, SIL_FAULT}, {SIGTRAP, 6, SIL_FAULT}, {SIGBUS, 5, SIL_FAULT}, {SIGFPE, 15, SIL_FAULT},
	{SIGSEGV, 10, SIL_FAULT}, {SIGCHLD, 6, SIL_CHLD}, {SIGPOLL, 6, SIL_POLL}, {SIGSYS, 2, SIL_SYS},
};

static const specific_codes *specific_of(unsigned int sig)
{
	for (const specific_codes &s : specific)
		if ((unsigned int)s.sig == sig)
			return &s;
	return nullptr;
}

// Tells which member of the information union a record uses, from its number and code. A code
// above the signal's limit falls back to the general rule: SIGSEGV with code 11 is past its limit
// of 10 and, being above 6 too, gives SIL_KILL, while SIGTERM with code 3 gives SIL_POLL.
// send_signal_locked relies on the answer before it writes to the pid field.
enum siginfo_layout siginfo_layout(unsigned int sig, int si_code)
{
	if (si_code > SI_USER_CODE && si_code < SI_FROM_KERNEL) {
		const specific_codes *s = sig < (unsigned int)SIGRT_FIRST ? specific_of(sig) : nullptr;
		if (s && si_code <= s->limit) {
			if (sig == SIGBUS && (si_code == BUS_MCE_REQUIRED || si_code == BUS_MCE_OPTIONAL))
				return SIL_FAULT_MCEERR;
			if (sig == SIGSEGV && si_code == SEGV_BOUNDS)
				return SIL_FAULT_BNDERR;
			if (sig == SIGSEGV && si_code == SEGV_PROT_KEY)
				return SIL_FAULT_PKUERR;
			if (sig == SIGTRAP && si_code == TRAP_PERF_EVENT)
				return SIL_FAULT_PERF_EVENT;
			return s->layout;
		}
		return si_code <= 6 ? SIL_POLL : SIL_KILL;
	}
	// The timer and I/O codes are tested ahead of the general test for negative codes, which would
	// otherwise claim any negative one of them as SIL_RT.
	if (si_code == SI_TIMER_CODE)
		return SIL_TIMER;
	if (si_code == SI_IO_EVENT)
		return SIL_POLL;
	if (si_code < 0)
		return SIL_RT;
	return SIL_KILL;
}

// Says whether the meaning of a record supplied by a user is understood here.
// post_copy_siginfo_from_user accepts the bytes beyond the kernel's record unseen when this is
// true, and insists that they are zero when it is false.
bool known_siginfo_layout(unsigned int sig, int si_code)
{
	if (si_code == SI_FROM_KERNEL)
		return true;
	if (si_code > SI_USER_CODE && si_code < SI_FROM_KERNEL) {
		const specific_codes *s = specific_of(sig);
		return s ? si_code <= s->limit : si_code <= 6;
	}
	return (si_code <= SI_USER_CODE && si_code >= SI_EXEC_ZAP) || si_code == SI_ASYNC_NAME;
}

// ---- Pending flag and wake-ups ----

static inline bool has_pending_signals(const sigset_t *signal, const sigset_t *blocked)
{
	return (signal->sig[0] & ~blocked->sig[0]) | (signal->sig[1] & ~blocked->sig[1]);
}

// Sets the flag when there is something to do but does not clear it otherwise; the false result
// leaves that to recalc_sigpending, which clears it for the current task. Job-control work counts
// as pending too, since it is get_signal that carries it out. The caller holds siglock.
bool recalc_sigpending_tsk(struct task_struct *t)
{
	if ((t->jobctl & (JOBCTL_PENDING_MASK | JOBCTL_TRAP_FREEZE)) ||
	    has_pending_signals(&t->pending.signal, &t->blocked) ||
	    has_pending_signals(&t->signal->shared_pending.signal, &t->blocked)) {
		set_tsk_thread_flag(t, TIF_SIGPENDING);
		return true;
	}
	return false;
}

void recalc_sigpending(void)
{
	if (!recalc_sigpending_tsk(current))
		clear_tsk_thread_flag(current, TIF_SIGPENDING);
}

void calculate_sigpending(void)
{
	spin_guard_irq g(&current->sighand->siglock);
	set_tsk_thread_flag(current, TIF_SIGPENDING);
	recalc_sigpending();
}

// The flag is set before the wake-up so that the task finds it once it runs. When wake_up_state
// returns 0 the task was not asleep in a matching state and may be running in user mode on another
// CPU; kick_process then interrupts that CPU so that the task enters the kernel and sees the flag.
void signal_wake_up_state(struct task_struct *t, unsigned int state)
{
	set_tsk_thread_flag(t, TIF_SIGPENDING);
	if (!wake_up_state(t, state | TASK_INTERRUPTIBLE))
		kick_process(t);
}

// A fatal signal must also reach a stopped or traced task, so the job-control bits that mirror
// those sleeps are cleared together with the wake-up. A task frozen by its tracer is left in its
// trap: state stays 0 and only an interruptible sleep is ended.
void wake_for_signal(struct task_struct *t, bool fatal)
{
	unsigned int state = 0;
	if (fatal && !(t->jobctl & JOBCTL_PTRACE_FROZEN)) {
		t->jobctl &= ~(JOBCTL_STOPPED | JOBCTL_TRACED);
		state = TASK_WAKEKILL | __TASK_TRACED;
	}
	signal_wake_up_state(t, state);
}

// Locks the task's sighand, or returns null with no lock held and flags unwritten if the task no
// longer has one. The pointer can change between reading and locking, so it is compared again
// under the lock and the loop retries on a mismatch; RCU keeps the structure readable until then.
// After success the held siglock keeps the pointer stable, which unlock_task_sighand depends on.
struct sighand_struct *__lock_task_sighand(struct task_struct *tsk, unsigned long *flags)
	__no_thread_safety_analysis
{
	struct sighand_struct *sighand;
	rcu_read_guard g;
	for (;;) {
		sighand = rcu_dereference(tsk->sighand);
		if (unlikely(!sighand))
			break;
		spin_lock_irqsave(&sighand->siglock, *flags);
		if (likely(sighand == READ_ONCE(tsk->sighand)))
			break;
		spin_unlock_irqrestore(&sighand->siglock, *flags);
	}
	return sighand;
}

void unlock_task_sighand(struct task_struct *task, unsigned long *flags) __no_thread_safety_analysis
{
	spin_unlock_irqrestore(&task->sighand->siglock, *flags);
}

// ---- Job-control bits ----

static void signal_set_stop_flags(struct signal_struct *sig, unsigned int flags)
{
	// Replaces the whole set of stop bits, so a caller passes every stop flag that is to remain. A
	// group that is already exiting must not get here.
	WARN_ON(sig->flags & SIGNAL_GROUP_EXIT);
	sig->flags = (sig->flags & ~SIGNAL_STOP_MASK) | flags;
}

// Adds pending job-control bits under siglock and returns false, changing nothing, for a task that
// is being killed or is exiting. Callers that count threads for a group stop must add only those
// for which this returned true, or the count would not reach zero.
bool task_set_jobctl_pending(struct task_struct *task, unsigned long mask)
{
	BUG_ON(mask & ~(JOBCTL_PENDING_MASK | JOBCTL_STOP_CONSUME | JOBCTL_STOP_SIGMASK | JOBCTL_TRAPPING));
	BUG_ON((mask & JOBCTL_TRAPPING) && !(mask & JOBCTL_PENDING_MASK));
	if (unlikely(fatal_signal_pending(task) || (task->flags & PF_EXITING)))
		return false;
	// The signal number is stored in the low bits, so the old one must be cleared first: SIGSTOP
	// (19) ORed with SIGTSTP (20) would read back as 23.
	if (mask & JOBCTL_STOP_SIGMASK)
		task->jobctl &= ~JOBCTL_STOP_SIGMASK;
	task->jobctl |= mask;
	return true;
}

void task_clear_jobctl_trapping(struct task_struct *task)
{
	if (unlikely(task->jobctl & JOBCTL_TRAPPING)) {
		task->jobctl &= ~JOBCTL_TRAPPING;
		// Orders the cleared bit before the look at the waiters in wake_up_bit. Without it a task
		// starting to wait could see the old bit while the waker sees no waiter, and would sleep
		// on.
		smp_mb();
		wake_up_bit(&task->jobctl, JOBCTL_TRAPPING_BIT);
	}
}

void task_clear_jobctl_pending(struct task_struct *task, unsigned long mask)
{
	BUG_ON(mask & ~JOBCTL_PENDING_MASK);
	// Consume and dequeued have meaning only along with a pending stop, so they go with it.
	// Clearing dequeued is also how a SIGCONT cancels a stop signal that a thread has taken off
	// the queue but not yet acted on.
	if (mask & JOBCTL_STOP_PENDING)
		mask |= JOBCTL_STOP_CONSUME | JOBCTL_STOP_DEQUEUED;
	task->jobctl &= ~mask;
	if (!(task->jobctl & JOBCTL_PENDING_MASK))
		task_clear_jobctl_trapping(task);
}

// Takes the thread's part in a group stop and returns true for the one that completes it, whose
// caller must then notify the parent. With three counted threads the count goes 3, 2, 1, 0 and the
// third call returns true. The consume bit is read first, because clearing the pending stop
// removes it as well.
bool task_participate_group_stop(struct task_struct *task)
{
	struct signal_struct *sig = task->signal;
	bool consume = task->jobctl & JOBCTL_STOP_CONSUME;
	WARN_ON_ONCE(!(task->jobctl & JOBCTL_STOP_PENDING));
	task_clear_jobctl_pending(task, JOBCTL_STOP_PENDING);
	if (!consume)
		return false;
	if (!WARN_ON_ONCE(sig->group_stop_count == 0))
		sig->group_stop_count--;
	if (!sig->group_stop_count && !(sig->flags & SIGNAL_STOP_STOPPED)) {
		signal_set_stop_flags(sig, SIGNAL_STOP_STOPPED);
		return true;
	}
	return false;
}

// Makes a new thread of current's group share a stop that is under way or complete. During the
// stop the thread is counted and must consume its count; once the group has stopped it gets the
// pending bit alone and stops without touching the count. With neither there is nothing to join.
void task_join_group_stop(struct task_struct *task)
{
	unsigned long mask = current->jobctl & JOBCTL_STOP_SIGMASK;
	struct signal_struct *sig = current->signal;
	if (sig->group_stop_count) {
		sig->group_stop_count++;
		mask |= JOBCTL_STOP_CONSUME;
	} else if (!(sig->flags & SIGNAL_STOP_STOPPED)) {
		return;
	}
	task_set_jobctl_pending(task, mask | JOBCTL_STOP_PENDING);
}

static void ptrace_trap_notify(struct task_struct *t)
{
	WARN_ON_ONCE(!(t->ptrace & PT_SEIZED));
	task_set_jobctl_pending(t, JOBCTL_TRAP_NOTIFY);
	// A listening tracee sits in its trap but wants to hear of changes, so it is woken out of the
	// traced sleep to trap again. Others get the plain interruptible wake-up and find the pending
	// bit by themselves.
	if (t->jobctl & JOBCTL_LISTENING) {
		t->jobctl &= ~JOBCTL_TRACED;
		signal_wake_up_state(t, __TASK_TRACED);
	} else {
		signal_wake_up_state(t, 0);
	}
}

// ---- Queue entries ----

struct sigqueue *__sigqueue_alloc(int sig, struct task_struct *t, gfp_t gfp, bool override_rlimit, u32 flags)
{
	struct ucounts *ucounts;
	long count;
	{
		rcu_read_guard g;
		// The entry keeps this pointer, so the charge is later returned to the same counter even
		// if the task has changed credentials by then.
		ucounts = t->real_cred->ucounts;
		count = inc_rlimit_get_ucounts(ucounts, UCOUNT_RLIMIT_SIGPENDING, override_rlimit);
	}
	if (!count)
		return nullptr;
	// The count already includes this signal: with a limit of 100 the hundredth entry passes and
	// the next one, counted as 101, is refused.
	if (!override_rlimit && (unsigned long)count > READ_ONCE(t->signal->rlim[RLIMIT_SIGPENDING].rlim_cur)) {
		if (print_fatal_signals && __ratelimit(&sigpending_dropped))
			pr_info("%s/%d: reached RLIMIT_SIGPENDING, dropped signal %d\n", current->comm, current->pid, sig);
		dec_rlimit_put_ucounts(ucounts, UCOUNT_RLIMIT_SIGPENDING);
		return nullptr;
	}
	// Before signals_init has created the cache this takes the same path as running out of memory.
	struct sigqueue *q = sigqueue_cachep ? static_cast<struct sigqueue *>(kmem_cache_alloc(sigqueue_cachep, gfp))
					     : nullptr;
	if (!q) {
		dec_rlimit_put_ucounts(ucounts, UCOUNT_RLIMIT_SIGPENDING);
		return nullptr;
	}
	INIT_LIST_HEAD(&q->list);
	q->flags = flags;
	q->ucounts = ucounts;
	return q;
}

// Returns the charge and the memory of an ordinary entry. Preallocated ones are left alone,
// because their owner reuses them from one expiry to the next and ends them with sigqueue_free;
// the dequeue and flush code can therefore call this for any entry.
void __sigqueue_free(struct sigqueue *q)
{
	if (q->flags & SIGQUEUE_PREALLOC)
		return;
	if (q->ucounts) {
		dec_rlimit_put_ucounts(q->ucounts, UCOUNT_RLIMIT_SIGPENDING);
		q->ucounts = nullptr;
	}
	kmem_cache_free(sigqueue_cachep, q);
}

struct sigqueue *sigqueue_alloc(void) { return __sigqueue_alloc(-1, current, GFP_KERNEL, false, SIGQUEUE_PREALLOC); }

// Ends the owner's claim on a preallocated entry. If it is still on a pending list it is not freed
// here: with the flag gone, whoever takes it off the list frees it through __sigqueue_free. The
// flag and the list are handled in one siglock section so that the entry is freed by one side and
// not both.
void sigqueue_free(struct sigqueue *q)
{
	if (WARN_ON_ONCE(!(q->flags & SIGQUEUE_PREALLOC)))
		return;
	bool queued;
	{
		spin_guard_irqsave g(&current->sighand->siglock);
		q->flags &= ~SIGQUEUE_PREALLOC;
		queued = !list_empty(&q->list);
	}
	if (!queued)
		__sigqueue_free(q);
}

void flush_sigqueue(struct sigpending *queue)
{
	sigemptyset(&queue->signal);
	while (!list_empty(&queue->list)) {
		struct sigqueue *q = list_first_entry(&queue->list, struct sigqueue, list);
		list_del_init(&q->list);
		__sigqueue_free(q);
	}
}

void flush_signals(struct task_struct *t)
{
	spin_guard_irqsave g(&t->sighand->siglock);
	clear_tsk_thread_flag(t, TIF_SIGPENDING);
	flush_sigqueue(&t->pending);
	flush_sigqueue(&t->signal->shared_pending);
}

// Drops the given signals from one pending set, both bits and entries. TIF_SIGPENDING is not
// touched; a flag left set costs a pass through get_signal, whose dequeue recalculates it.
void flush_sigqueue_mask(sigset_t *mask, struct sigpending *s)
{
	sigset_t m;
	sigandsets(&m, mask, &s->signal);
	if (sigisemptyset(&m))
		return;
	sigandnsets(&s->signal, &s->signal, mask);
	struct sigqueue *q, *n;
	list_for_each_entry_safe(q, n, &s->list, list) {
		if (sigismember(mask, q->info.si_signo)) {
			list_del_init(&q->list);
			__sigqueue_free(q);
		}
	}
}

// Removes timer entries while keeping signals that were also sent in another way. If SIGALRM has
// one timer entry and one from kill, the timer entry goes and the bit is cleared with signal, then
// set again from retain. Bits of signals without timer entries stay as they were.
static void flush_itimer_signals_queue(struct sigpending *pending)
{
	sigset_t signal, retain;
	sigemptyset(&signal);
	sigemptyset(&retain);
	struct sigqueue *q, *n;
	list_for_each_entry_safe(q, n, &pending->list, list) {
		int sig = q->info.si_signo;
		if (likely(q->info.si_code != SI_TIMER_CODE)) {
			sigaddset(&retain, sig);
		} else {
			sigaddset(&signal, sig);
			list_del_init(&q->list);
			__sigqueue_free(q);
		}
	}
	sigandnsets(&pending->signal, &pending->signal, &signal);
	sigorsets(&pending->signal, &pending->signal, &retain);
}

void flush_itimer_signals(void)
{
	spin_guard_irqsave g(&current->sighand->siglock);
	flush_itimer_signals_queue(&current->pending);
	flush_itimer_signals_queue(&current->signal->shared_pending);
}

void ignore_signals(struct task_struct *t)
{
	for (int i = 0; i < SIGNAL_COUNT; i++)
		t->sighand->action[i].handler = reinterpret_cast<void *>(SIG_IGN_WORD);
	flush_signals(t);
}

// Resets the actions to default. With force_default zero, signals set to ignore stay ignored, but
// their flags, restorer and mask are cleared like the others. Clearing the flags also removes
// SA_FIXED, so the actions can be changed again.
void flush_signal_handlers(struct task_struct *t, int force_default)
{
	for (struct k_sigaction &ka : t->sighand->action) {
		if (force_default || !handler_is(ka.handler, SIG_IGN_WORD))
			ka.handler = SIG_DFL_HANDLER;
		ka.flags = 0;
		ka.restorer = nullptr;
		sigemptyset(&ka.mask);
	}
}

// True when the signal would meet no handler: the action is default or ignore, no kill is already
// pending and no tracer will see it. For the init process the answer is true whatever its handler.
bool unhandled_signal(struct task_struct *tsk, int sig)
{
	void *handler = handler_of(tsk, sig);
	if (is_global_init(tsk))
		return true;
	if (!handler_is(handler, SIG_IGN_WORD) && handler != SIG_DFL_HANDLER)
		return false;
	if (fatal_signal_pending(tsk))
		return false;
	return !tsk->ptrace;
}

// ---- Generation ----

static bool sig_task_ignored(struct task_struct *t, int sig, bool force)
{
	void *handler = handler_of(t, sig);
	if (unlikely(is_global_init(t) && sig_kernel_only(sig)))
		return true;
	if (unlikely(t->signal->flags & SIGNAL_UNKILLABLE) && handler == SIG_DFL_HANDLER && !(force && sig_kernel_only(sig)))
		return true;
	if (unlikely((t->flags & PF_KTHREAD) && handler_is(handler, SIG_KTHREAD_KERNEL_WORD) && !force))
		return true;
	return handler_is(handler, SIG_IGN_WORD) || (handler == SIG_DFL_HANDLER && sig_kernel_ignore(sig));
}

static bool sig_ignored(struct task_struct *t, int sig, bool force)
{
	// A blocked signal has to be kept, since the action may have changed by the time it is
	// unblocked. real_blocked covers signals that do_sigtimedwait has unblocked for the length of
	// its wait.
	if (sigismember(&t->blocked, sig) || sigismember(&t->real_blocked, sig))
		return false;
	// The tracer is to see signals that the task itself would ignore.
	if (t->ptrace && sig != SIGKILL)
		return false;
	return sig_task_ignored(t, sig, force);
}

// Carries out the effects a signal has at the moment it is sent and returns whether to queue it.
// They take place even if the signal is blocked, ignored or caught: a stop signal cancels pending
// SIGCONTs, and SIGCONT cancels pending stops and restarts stopped threads. An exiting group takes
// nothing more, except SIGKILL during a core dump. The caller holds siglock.
bool prepare_signal(int sig, struct task_struct *p, bool force)
{
	struct signal_struct *signal = p->signal;
	struct task_struct *t;
	sigset_t flush;

	if (signal->flags & SIGNAL_GROUP_EXIT) {
		if (signal->core_state)
			return sig == SIGKILL;
		return false;
	} else if (sig_kernel_stop(sig)) {
		siginitset(&flush, sig_bit(SIGCONT));
		flush_sigqueue_mask(&flush, &signal->shared_pending);
		for_each_thread(p, t)
			flush_sigqueue_mask(&flush, &t->pending);
	} else if (sig == SIGCONT) {
		siginitset(&flush, SIG_KERNEL_STOP_MASK);
		flush_sigqueue_mask(&flush, &signal->shared_pending);
		for_each_thread(p, t) {
			flush_sigqueue_mask(&flush, &t->pending);
			task_clear_jobctl_pending(t, JOBCTL_STOP_PENDING);
			// The job-control bit is cleared before the wake-up, as it must agree with the task's
			// state. Seized tracees get a notification trap in place of being continued here.
			if (likely(!(t->ptrace & PT_SEIZED))) {
				t->jobctl &= ~JOBCTL_STOPPED;
				wake_up_state(t, __TASK_STOPPED);
			} else {
				ptrace_trap_notify(t);
			}
		}
		// Telling the parent needs tasklist_lock, which may not be taken inside siglock, so the
		// event is recorded in the flags and get_signal reports it later. A completed stop is
		// reported as continued; a SIGCONT that cuts short a stop in progress is reported as that
		// stop.
		unsigned int why = 0;
		if (signal->flags & SIGNAL_STOP_STOPPED)
			why = SIGNAL_CLD_CONTINUED;
		else if (signal->group_stop_count)
			why = SIGNAL_CLD_STOPPED;
		if (why) {
			signal_set_stop_flags(signal, why | SIGNAL_STOP_CONTINUED);
			signal->group_stop_count = 0;
			signal->group_exit_code = 0;
		}
	}
	return !sig_ignored(p, sig, force);
}

// Whether p is a good thread to take the signal now. Blocked and exiting threads are refused even
// for SIGKILL, which then overrides a stop or trap. For other signals a thread not on a CPU
// qualifies when its pending flag is clear, as one with the flag set already has work waiting.
static inline bool wants_signal(int sig, struct task_struct *p)
{
	if (sigismember(&p->blocked, sig))
		return false;
	if (p->flags & PF_EXITING)
		return false;
	if (sig == SIGKILL)
		return true;
	if (p->jobctl & (JOBCTL_STOPPED | JOBCTL_TRACED))
		return false;
	return task_curr(p) || !test_tsk_thread_flag(p, TIF_SIGPENDING);
}

// Steps round the thread list as a ring, skipping the list head, which is not a thread. A lone
// thread is its own successor.
static inline struct task_struct *next_thread_of(struct task_struct *t)
{
	struct list_head *n = t->thread_node.next;
	if (n == &t->signal->thread_head)
		n = n->next;
	return list_entry(n, struct task_struct, thread_node);
}

static bool sig_fatal(struct task_struct *t, int sig)
{
	return sig_fatal_class(sig) && handler_of(t, sig) == SIG_DFL_HANDLER;
}

// Picks the thread to wake once the signal is in its pending set. The main candidate is tried
// first; for a group signal the search continues from curr_target, so that successive signals
// spread over the threads. If no thread wants it, the signal just stays pending, to be found when
// a mask changes or a thread next looks.
void complete_signal(int sig, struct task_struct *p, int type)
{
	struct signal_struct *signal = p->signal;
	struct task_struct *t;

	if (wants_signal(sig, p)) {
		t = p;
	} else if (type == PIDTYPE_PID || thread_group_empty(p)) {
		return;
	} else {
		t = signal->curr_target;
		while (!wants_signal(sig, t)) {
			t = next_thread_of(t);
			if (t == signal->curr_target)
				return;
		}
		signal->curr_target = t;
	}

	// A signal sure to kill the group takes effect at once, without waiting for one thread to
	// dequeue it: all threads get a pending SIGKILL and are woken. Those that dump core are left
	// out, because the thread that dequeues the signal has to start the dump with its details
	// intact. real_blocked is checked because do_sigtimedwait may be waiting to collect this very
	// signal.
	if (sig_fatal(p, sig) && (signal->core_state || !(signal->flags & SIGNAL_GROUP_EXIT)) &&
	    !sigismember(&t->real_blocked, sig) && (sig == SIGKILL || !p->ptrace)) {
		if (!sig_kernel_coredump(sig)) {
			signal->flags = SIGNAL_GROUP_EXIT;
			signal->group_exit_code = sig;
			signal->group_stop_count = 0;
			struct task_struct *it;
			for_each_thread(p, it) {
				task_clear_jobctl_pending(it, JOBCTL_PENDING_MASK);
				it->jobctl &= ~(JOBCTL_STOP_SIGMASK | JOBCTL_STOP_DEQUEUED | JOBCTL_STOP_CONSUME);
				sigaddset(&it->pending.signal, SIGKILL);
				wake_for_signal(it, true);
			}
			return;
		}
	}
	wake_for_signal(t, sig == SIGKILL);
}

static inline bool legacy_already_pending(struct sigpending *signals, int sig)
{
	// Standard signals do not queue: a second one sent while the first is pending in the same set
	// is merged with it. Real-time signals get an entry each.
	return legacy_queue_sig(sig) && sigismember(&signals->signal, sig);
}

static void fill_user_info(kernel_siginfo_t *info, int sig, struct task_struct *t)
{
	memset(info, 0, sizeof *info);
	info->si_signo = sig;
	info->si_code = SI_USER_CODE;
	// The sender's id is translated into the target's pid namespace, where it will be read.
	info->kill.pid = tgid_in(current, task_active_pid_ns(t));
	info->kill.uid = uid_seen_from(t->real_cred->user_ns, current->real_cred->uid);
}

// Queues the signal with siglock held. A result of 0 covers signals that were ignored or merged as
// well as those queued. When no entry can be had, the bit alone is set and collect_signal makes up
// a plain record later; the exception is a real-time signal carrying information, which fails with
// -EAGAIN.
int __send_signal_locked(int sig, struct kernel_siginfo *info, struct task_struct *t, int type, bool force)
{
	if (!prepare_signal(sig, t, force))
		return 0;
	struct sigpending *pending = type != PIDTYPE_PID ? &t->signal->shared_pending : &t->pending;
	if (legacy_already_pending(pending, sig))
		return 0;

	if (sig != SIGKILL && !(t->flags & PF_KTHREAD)) {
		// Standard signals from the kernel or from kill (code 0) get their entry even over the
		// limit. A standard signal with a negative code, and any real-time signal, must fit within
		// it.
		bool override = legacy_queue_sig(sig) && (info_is_special(info) || info->si_code >= 0);
		struct sigqueue *q = __sigqueue_alloc(sig, t, GFP_ATOMIC, override, 0);
		if (q) {
			list_add_tail(&q->list, &pending->list);
			if (info == INFO_FROM_USER) {
				fill_user_info(&q->info, sig, t);
			} else if (info == INFO_FROM_KERNEL) {
				memset(&q->info, 0, sizeof q->info);
				q->info.si_signo = sig;
				q->info.si_code = SI_FROM_KERNEL;
			} else {
				q->info = *info;
			}
		} else if (!info_is_special(info) && sig >= SIGRT_FIRST && info->si_code != SI_USER_CODE) {
			return -EAGAIN; // a real-time signal with information must not lose it
		}
	}

	wake_up(&t->sighand->signalfd_wqh);
	sigaddset(&pending->signal, sig);

	// Forks in progress collect signals meant for many processes.
	if (type > PIDTYPE_TGID) {
		// A signal for a process group or for everyone must also reach a child still being forked,
		// which is not yet on the lists the sender walks. The collecting set follows the same rule
		// as prepare_signal: stop signals and SIGCONT cancel one another.
		struct multiprocess_signals *delayed;
		hlist_for_each_entry(delayed, &t->signal->multiprocess, node) {
			sigset_t *signal = &delayed->signal;
			if (sig == SIGCONT)
				sigdelsetmask(signal, SIG_KERNEL_STOP_MASK);
			else if (sig_kernel_stop(sig))
				sigdelset(signal, SIGCONT);
			sigaddset(signal, sig);
		}
	}
	complete_signal(sig, t, type);
	return 0;
}

// Works out whether the signal may override an unkillable target, then queues it. A sender with no
// pid in the target's namespace comes from outside it: it is shown as pid 0 and gets force. The
// record is edited in a copy so the caller's stays as it was, and only for layouts that hold a
// pid, since in the others those bytes mean something else.
int send_signal_locked(int sig, struct kernel_siginfo *info, struct task_struct *t, int type)
{
	bool force = false;
	kernel_siginfo_t copy;
	if (info == INFO_FROM_USER) {
		force = !__task_pid_nr_ns(current, PIDTYPE_PID, task_active_pid_ns(t));
	} else if (info == INFO_FROM_KERNEL) {
		force = true;
	} else {
		enum siginfo_layout l = siginfo_layout(info->si_signo, info->si_code);
		if (l == SIL_KILL || l == SIL_CHLD || l == SIL_RT) {
			copy = *info;
			info = &copy;
			force = copy.si_code == SI_FROM_KERNEL;
			if (!__task_pid_nr_ns(current, PIDTYPE_PID, task_active_pid_ns(t))) {
				copy.kill.pid = 0;
				force = true;
			}
		}
	}
	return __send_signal_locked(sig, info, t, type, force);
}

int do_send_sig_info(int sig, struct kernel_siginfo *info, struct task_struct *p, int type)
{
	unsigned long flags;
	int ret = -ESRCH;
	if (__lock_task_sighand(p, &flags)) {
		ret = send_signal_locked(sig, info, p, type);
		unlock_task_sighand(p, &flags);
	}
	return ret;
}

// Codes of 0 and below can come from user space, positive ones from the kernel; the two special
// markers must be tested first because they are not real pointers.
static inline bool si_fromuser(const struct kernel_siginfo *info)
{
	return info == INFO_FROM_USER || (!info_is_special(info) && info->si_code <= 0);
}

// The sender's real or effective id must match the target's real or saved id, and the target's
// effective id does not count. A user with id 1000 can thus still signal a set-user-ID program
// they started, whose real id remains 1000. CAP_KILL in the target's user namespace overrides the
// comparison.
static bool kill_ok_by_cred(struct task_struct *t)
{
	const struct cred *cred = current->cred;
	const struct cred *tcred = t->real_cred;
	return uid_eq(cred->euid, tcred->suid) || uid_eq(cred->euid, tcred->uid) || uid_eq(cred->uid, tcred->suid) ||
	       uid_eq(cred->uid, tcred->uid) || ns_capable(tcred->user_ns, CAP_KILL);
}

// Returns 0 if the signal may be sent. Signal 0 is in range, so that callers can probe for a
// process without sending anything. Signals from the kernel skip the checks. SIGCONT is allowed
// within a session even between different users, so that a shell can continue its jobs.
int check_kill_permission(int sig, struct kernel_siginfo *info, struct task_struct *t)
{
	if (sig < 0 || sig > SIGNAL_COUNT)
		return -EINVAL;
	if (!si_fromuser(info))
		return 0;
	if (audit_signal_info) {
		int error = audit_signal_info(sig, t);
		if (error)
			return error;
	}
	if (!same_thread_group(current, t) && !kill_ok_by_cred(t)) {
		if (sig != SIGCONT)
			return -EPERM;
		struct pid *sid = t->signal->pids[PIDTYPE_SID];
		if (sid && sid != current->signal->pids[PIDTYPE_SID])
			return -EPERM;
	}
	return security_task_kill ? security_task_kill(t, info, sig, nullptr) : 0;
}

int group_send_sig_info(int sig, struct kernel_siginfo *info, struct task_struct *p, int type)
{
	int ret;
	{
		rcu_read_guard g;
		ret = check_kill_permission(sig, info, p);
	}
	if (!ret && sig)
		ret = do_send_sig_info(sig, info, p, type);
	return ret;
}

int send_sig_info(int sig, struct kernel_siginfo *info, struct task_struct *p)
{
	if (sig < 0 || sig > SIGNAL_COUNT)
		return -EINVAL;
	return do_send_sig_info(sig, info, p, PIDTYPE_PID);
}

static inline struct kernel_siginfo *priv_info(int priv) { return priv ? INFO_FROM_KERNEL : INFO_FROM_USER; }

int send_sig(int sig, struct task_struct *p, int priv) { return send_sig_info(sig, priv_info(priv), p); }

int kill_pid_info_type(int sig, struct kernel_siginfo *info, struct pid *pid, int type)
{
	// The task found may lose its sighand before it can be locked, which shows as -ESRCH with p
	// set. Looking again finds either no task, which ends the loop, or one that has since taken
	// over the pid, as when another thread of the group calls exec.
	for (;;) {
		struct task_struct *p;
		int error = -ESRCH;
		{
			rcu_read_guard g;
			p = pid_task(pid, PIDTYPE_PID);
			if (p)
				error = group_send_sig_info(sig, info, p, type);
		}
		if (likely(!p || error != -ESRCH))
			return error;
	}
}

int kill_pid_info(int sig, struct kernel_siginfo *info, struct pid *pid)
{
	return kill_pid_info_type(sig, info, pid, PIDTYPE_TGID);
}

int kill_pid(struct pid *pid, int sig, int priv) { return kill_pid_info(sig, priv_info(priv), pid); }

struct pid *cad_pid;
int kill_cad_pid(int sig, int priv) { return kill_pid(cad_pid, sig, priv); }

// Succeeds if at least one member was signalled; otherwise it returns the last error, or -ESRCH
// for an empty or null group. Results of -EPERM, 0, -EPERM therefore give 0. Both callers in this
// file hold tasklist_lock for the walk.
int __kill_pgrp_info(int sig, struct kernel_siginfo *info, struct pid *pgrp)
{
	if (!pgrp)
		return -ESRCH;
	bool success = false;
	int retval = -ESRCH;
	struct task_struct *p;
	hlist_for_each_entry(p, &pgrp->tasks[PIDTYPE_PGID], pid_links[PIDTYPE_PGID]) {
		int err = group_send_sig_info(sig, info, p, PIDTYPE_PGID);
		success |= !err;
		retval = err;
	}
	return success ? 0 : retval;
}

int kill_pgrp(struct pid *pid, int sig, int priv)
{
	read_lock_guard g(&tasklist_lock);
	return __kill_pgrp_info(sig, priv_info(priv), pid);
}

// Sends SIGKILL to the other threads of the group and returns how many there are. Threads already
// dead are counted but not signalled, so the result is the number still on the thread list, not
// the number killed. The caller holds siglock.
int zap_other_threads(struct task_struct *p)
{
	struct task_struct *t;
	int count = 0;
	p->signal->group_stop_count = 0;
	for_each_thread(p, t) {
		task_clear_jobctl_pending(t, JOBCTL_PENDING_MASK);
		if (t == p)
			continue;
		count++;
		if (t->exit_state)
			continue;
		sigaddset(&t->pending.signal, SIGKILL);
		wake_for_signal(t, true);
	}
	return count;
}

// Sends on behalf of a task that may no longer be current, so the check uses the credentials
// handed in, and no capability is considered. A signal of 0 stops after the checks. RCU is held to
// the end because p carries no reference of its own.
int kill_pid_usb_asyncio(int sig, int errno_, void __user *addr, struct pid *pid, const struct cred *cred)
{
	if (sig < 0 || sig > SIGNAL_COUNT)
		return -EINVAL;
	kernel_siginfo_t info = {};
	info.si_signo = sig;
	info.si_errno = errno_;
	info.si_code = SI_ASYNCIO_CODE;
	info.fault.addr = addr;
	rcu_read_guard g;
	struct task_struct *p = pid_task(pid, PIDTYPE_PID);
	if (!p)
		return -ESRCH;
	const struct cred *tcred = p->real_cred;
	if (!(uid_eq(cred->euid, tcred->suid) || uid_eq(cred->euid, tcred->uid) || uid_eq(cred->uid, tcred->suid) ||
	      uid_eq(cred->uid, tcred->uid)))
		return -EPERM;
	int ret = security_task_kill ? security_task_kill(p, &info, sig, cred) : 0;
	if (ret || !sig)
		return ret;
	unsigned long flags;
	if (!__lock_task_sighand(p, &flags))
		return -ESRCH;
	ret = __send_signal_locked(sig, &info, p, PIDTYPE_TGID, false);
	unlock_task_sighand(p, &flags);
	return ret;
}

// Sends a timer's preallocated entry: 0 means queued or counted as an overrun, 1 that the target
// ignores the signal, -1 that there is no target. The same entry is used for each expiry, so at
// most one instance is pending at a time.
int send_sigqueue(struct sigqueue *q, struct pid *pid, int type)
{
	int sig = q->info.si_signo;
	if (WARN_ON_ONCE(!(q->flags & SIGQUEUE_PREALLOC)) || WARN_ON_ONCE(q->info.si_code != SI_TIMER_CODE))
		return 0;
	rcu_read_guard g;
	struct task_struct *t = pid_task(pid, (enum pid_type)type);
	if (!t)
		return -1;
	// Prefers the running thread of the target group, which spares waking another one.
	if (type != PIDTYPE_PID && same_thread_group(t, current) && !current->exit_state)
		t = current;
	unsigned long flags;
	if (!__lock_task_sighand(t, &flags))
		return -1;
	int ret = 1;
	if (prepare_signal(sig, t, false)) {
		ret = 0;
		// The entry is still queued from an earlier expiry and cannot be linked twice, so the
		// expiry is only counted. Three expiries before the signal is taken leave one entry with
		// an overrun of 2.
		if (unlikely(!list_empty(&q->list))) {
			q->info.timer.overrun++;
		} else {
			q->info.timer.overrun = 0;
			wake_up(&t->sighand->signalfd_wqh);
			struct sigpending *pending = type != PIDTYPE_PID ? &t->signal->shared_pending : &t->pending;
			list_add_tail(&q->list, &pending->list);
			sigaddset(&pending->signal, sig);
			complete_signal(sig, t, type);
		}
	}
	unlock_task_sighand(t, &flags);
	return ret;
}

// ---- Dequeue ----

int next_signal(struct sigpending *pending, sigset_t *mask)
{
	unsigned long x = pending->signal.sig[0] & ~mask->sig[0];
	if (x) {
		if (x & SYNCHRONOUS_MASK)
			x &= SYNCHRONOUS_MASK;
		return __builtin_ctzl(x) + 1;
	}
	x = pending->signal.sig[1] & ~mask->sig[1];
	return x ? __builtin_ctzl(x) + 33 : 0;
}

// Takes the oldest entry for sig out of the set. The bit is cleared only if no second entry
// exists: with signal 40 queued twice, the first call leaves it pending and the next one clears
// it. A bit without an entry, as left by a failed allocation, gets a made-up record with pid and
// uid 0.
static void collect_signal(int sig, struct sigpending *list, kernel_siginfo_t *info, bool *resched_timer)
{
	struct sigqueue *first = nullptr;
	bool more = false;
	struct sigqueue *q;
	list_for_each_entry(q, &list->list, list) {
		if (q->info.si_signo == sig) {
			if (first) {
				more = true;
				break;
			}
			first = q;
		}
	}
	if (!more)
		sigdelset(&list->signal, sig);
	if (first) {
		list_del_init(&first->list);
		*info = first->info;
		*resched_timer = (first->flags & SIGQUEUE_PREALLOC) && info->si_code == SI_TIMER_CODE &&
				 info->timer.sys_private;
		__sigqueue_free(first);
	} else {
		memset(info, 0, sizeof *info);
		info->si_signo = sig;
		info->si_code = SI_USER_CODE;
	}
}

static int __dequeue_signal(struct sigpending *pending, sigset_t *mask, kernel_siginfo_t *info, bool *resched_timer)
{
	int sig = next_signal(pending, mask);
	if (sig)
		collect_signal(sig, pending, info, resched_timer);
	return sig;
}

// Removes the next signal not in mask, trying the thread's own set before the group's, and stores
// in type which of them it came from. Called with siglock held and IRQs off.
int dequeue_signal(sigset_t *mask, kernel_siginfo_t *info, int *type) __no_thread_safety_analysis
{
	struct task_struct *tsk = current;
	bool resched_timer = false;
	*type = PIDTYPE_PID;
	int signr = __dequeue_signal(&tsk->pending, mask, info, &resched_timer);
	if (!signr) {
		*type = PIDTYPE_TGID;
		signr = __dequeue_signal(&tsk->signal->shared_pending, mask, info, &resched_timer);
	}
	recalc_sigpending();
	if (!signr)
		return 0;
	// Records that a stop signal has been taken but not acted on. do_signal_stop refuses to start
	// a stop without this bit, and a SIGCONT clears it, so a SIGCONT arriving while siglock is
	// dropped cancels the stop.
	if (unlikely(sig_kernel_stop(signr)))
		current->jobctl |= JOBCTL_STOP_DEQUEUED;
	// siglock is released for the rearming, with IRQs still off, so callers must not rely on
	// signal state they read before this call. sys_private is the timer code's own mark and is
	// cleared before the record goes any further.
	if (resched_timer && posixtimer_rearm) {
		spin_unlock(&tsk->sighand->siglock);
		posixtimer_rearm(info);
		spin_lock(&tsk->sighand->siglock);
		info->timer.sys_private = 0;
	}
	return signr;
}

// A pending synchronous fault signal (code > 0) goes before anything else.
static int dequeue_synchronous_signal(kernel_siginfo_t *info)
{
	struct task_struct *tsk = current;
	struct sigpending *pending = &tsk->pending;
	// A cheap look at the bits first, so the list is walked only if a fault signal may be there.
	// Only the thread's own set matters, as force_sig_info_to_task sends faults with PIDTYPE_PID.
	if (!((pending->signal.sig[0] & ~tsk->blocked.sig[0]) & SYNCHRONOUS_MASK))
		return 0;
	struct sigqueue *sync = nullptr;
	struct sigqueue *q;
	list_for_each_entry(q, &pending->list, list) {
		int s = q->info.si_signo;
		if (s < SIGRT_FIRST && (sig_bit(s) & SYNCHRONOUS_MASK) && !sigismember(&tsk->blocked, s) &&
		    q->info.si_code > SI_USER_CODE) {
			sync = q;
			break;
		}
	}
	if (!sync)
		return 0;
	bool again = false;
	for (struct list_head *n = sync->list.next; n != &pending->list; n = n->next)
		if (list_entry(n, struct sigqueue, list)->info.si_signo == sync->info.si_signo) {
			again = true;
			break;
		}
	if (!again) {
		sigdelset(&pending->signal, sync->info.si_signo);
		recalc_sigpending();
	}
	list_del_init(&sync->list);
	*info = sync->info;
	__sigqueue_free(sync);
	return info->si_signo;
}

// ---- Forced signals ----

enum sig_handler_mode { HANDLER_CURRENT, HANDLER_SIG_DFL, HANDLER_EXIT };

// Sends a signal the task may not escape, such as a fault it would only run into again. If the
// signal is blocked or ignored, its action is reset to default and it is unblocked, so the task
// dies instead of repeating the fault forever. HANDLER_SIG_DFL resets the action in any case, and
// HANDLER_EXIT also fixes it against sigaction and hides it from a tracer.
int force_sig_info_to_task(struct kernel_siginfo *info, struct task_struct *t, int mode)
{
	int sig = info->si_signo;
	spin_guard_irqsave g(&t->sighand->siglock);
	struct k_sigaction *action = &t->sighand->action[sig - 1];
	bool ignored = handler_is(action->handler, SIG_IGN_WORD);
	bool blocked = sigismember(&t->blocked, sig);
	if (blocked || ignored || mode != HANDLER_CURRENT) {
		action->handler = SIG_DFL_HANDLER;
		if (mode == HANDLER_EXIT)
			action->flags |= SA_FIXED;
		if (blocked)
			sigdelset(&t->blocked, sig);
	}
	// get_signal skips default actions for an unkillable group, so the mark is removed to let the
	// forced signal kill it. Under a tracer it is kept, except for HANDLER_EXIT.
	if (action->handler == SIG_DFL_HANDLER && (!t->ptrace || mode == HANDLER_EXIT))
		t->signal->flags &= ~SIGNAL_UNKILLABLE;
	int ret = send_signal_locked(sig, info, t, PIDTYPE_PID);
	// The same signal may have been pending while blocked, in which case the send was merged and
	// woke nobody. Now that it is unblocked, the task still has to be told.
	if (!test_tsk_thread_flag(t, TIF_SIGPENDING))
		signal_wake_up_state(t, 0);
	return ret;
}

int force_sig_info(struct kernel_siginfo *info) { return force_sig_info_to_task(info, current, HANDLER_CURRENT); }

static int force_kernel_sig(int sig, int mode)
{
	kernel_siginfo_t info = {};
	info.si_signo = sig;
	info.si_code = SI_FROM_KERNEL;
	return force_sig_info_to_task(&info, current, mode);
}

void force_sig(int sig) { force_kernel_sig(sig, HANDLER_CURRENT); }
void force_fatal_sig(int sig) { force_kernel_sig(sig, HANDLER_SIG_DFL); }
void force_exit_sig(int sig) { force_kernel_sig(sig, HANDLER_EXIT); }
// Used when a handler's frame cannot be set up. If the failing signal was SIGSEGV itself, its
// handler would fail in the same way again, so the default action is forced.
void force_sigsegv(int sig) { force_kernel_sig(SIGSEGV, sig == SIGSEGV ? HANDLER_SIG_DFL : HANDLER_CURRENT); }

static kernel_siginfo_t fault_info(int sig, int code, void __user *addr)
{
	kernel_siginfo_t info = {};
	info.si_signo = sig;
	info.si_code = code;
	info.fault.addr = addr;
	return info;
}

int force_sig_fault_to_task(int sig, int code, void __user *addr, struct task_struct *t)
{
	kernel_siginfo_t info = fault_info(sig, code, addr);
	return force_sig_info_to_task(&info, t, HANDLER_CURRENT);
}

int force_sig_fault(int sig, int code, void __user *addr) { return force_sig_fault_to_task(sig, code, addr, current); }

int force_sig_fault_trapno(int sig, int code, void __user *addr, int trapno)
{
	kernel_siginfo_t info = fault_info(sig, code, addr);
	info.fault.trapno = trapno;
	return force_sig_info(&info);
}

int force_sig_mceerr(int code, void __user *addr, short lsb)
{
	WARN_ON(code != BUS_MCE_REQUIRED && code != BUS_MCE_OPTIONAL);
	kernel_siginfo_t info = fault_info(SIGBUS, code, addr);
	info.fault.addr_lsb = lsb;
	return force_sig_info(&info);
}

int force_sig_bnderr(void __user *addr, void __user *lower, void __user *upper)
{
	kernel_siginfo_t info = fault_info(SIGSEGV, SEGV_BOUNDS, addr);
	info.fault.bnd.lower = lower;
	info.fault.bnd.upper = upper;
	return force_sig_info(&info);
}

int force_sig_pkuerr(void __user *addr, u32 pkey)
{
	kernel_siginfo_t info = fault_info(SIGSEGV, SEGV_PROT_KEY, addr);
	info.fault.pkey.pkey = pkey;
	return force_sig_info(&info);
}

int force_sig_ptrace_errno_trap(int errno_, void __user *addr)
{
	kernel_siginfo_t info = fault_info(SIGTRAP, TRAP_HW_BREAKPOINT, addr);
	info.si_errno = errno_;
	return force_sig_info(&info);
}

int force_sig_seccomp(int syscall, int reason, bool force_coredump)
{
	kernel_siginfo_t info = {};
	info.si_signo = SIGSYS;
	info.si_code = SYS_FILTERED;
	info.si_errno = reason;
	info.sys.call_addr = reinterpret_cast<void __user *>(instruction_pointer(task_pt_regs(current)));
	info.sys.syscall = syscall;
	info.sys.arch = 0x40000028;
	return force_sig_info_to_task(&info, current, force_coredump ? HANDLER_EXIT : HANDLER_CURRENT);
}

int send_sig_fault(int sig, int code, void __user *addr, struct task_struct *t)
{
	kernel_siginfo_t info = fault_info(sig, code, addr);
	return send_sig_info(info.si_signo, &info, t);
}

int send_sig_fault_trapno(int sig, int code, void __user *addr, int trapno, struct task_struct *t)
{
	kernel_siginfo_t info = fault_info(sig, code, addr);
	info.fault.trapno = trapno;
	return send_sig_info(info.si_signo, &info, t);
}

int send_sig_mceerr(int code, void __user *addr, short lsb, struct task_struct *t)
{
	WARN_ON(code != BUS_MCE_REQUIRED && code != BUS_MCE_OPTIONAL);
	kernel_siginfo_t info = fault_info(SIGBUS, code, addr);
	info.fault.addr_lsb = lsb;
	return send_sig_info(info.si_signo, &info, t);
}

// Sent rather than forced, so a blocked SIGTRAP stays blocked and is delivered later. The flag
// then tells the receiver that the signal did not arrive at the instruction that caused the event.
int send_sig_perf(void __user *addr, u32 type, u64 sig_data)
{
	kernel_siginfo_t info = fault_info(SIGTRAP, TRAP_PERF_EVENT, addr);
	info.fault.perf.data = (unsigned long)sig_data;
	info.fault.perf.type = type;
	info.fault.perf.flags = sigismember(&current->blocked, SIGTRAP) ? 1 : 0;
	return do_send_sig_info(SIGTRAP, &info, current, PIDTYPE_PID);
}

// SLAB_PANIC halts the boot if the cache cannot be made, so later code need not handle that.
void __init signals_init(void)
{
	sigqueue_cachep = kmem_cache_create("sigqueue", sizeof(struct sigqueue), alignof(struct sigqueue),
					    SLAB_PANIC | SLAB_ACCOUNT, nullptr);
}


// ---- Delivery, stops and parent notification ----

static inline u64 ticks_of(u64 ns) { return ns / (NSEC_PER_SEC / USER_HZ); }

void do_notify_pidfd(struct task_struct *task)
{
	WARN_ON(task->exit_state == 0);
	struct pid *pid = task->thread_pid;
	if (pid)
		__wake_up(&pid->wait_pidfd, TASK_NORMAL, 0, reinterpret_cast<void *>(0x41ul));
}

// Tells the parent of an exit and returns true when the parent has declared that it will not wait,
// so that the caller can let the task go at once. It takes the parent's siglock, so that must not
// be held already.
bool do_notify_parent(struct task_struct *tsk, int sig)
{
	WARN_ON_ONCE(sig == -1);
	WARN_ON_ONCE(tsk->jobctl & (JOBCTL_STOPPED | JOBCTL_TRACED));
	WARN_ON_ONCE(!tsk->ptrace && (tsk->group_leader != tsk || !thread_group_empty(tsk)));

	if (thread_group_leader(tsk) && thread_group_empty(tsk))
		do_notify_pidfd(tsk);
	// The exit signal was agreed with the program the parent was running. If the parent has called
	// exec since, the ids differ and the new program gets the ordinary SIGCHLD.
	if (sig != SIGCHLD && tsk->parent_exec_id != READ_ONCE(tsk->parent->self_exec_id))
		sig = SIGCHLD;

	kernel_siginfo_t info = {};
	info.si_signo = sig;
	{
		rcu_read_guard g;
		info.chld.pid = __task_pid_nr_ns(tsk, PIDTYPE_PID, task_active_pid_ns(tsk->parent));
		info.chld.uid = uid_seen_from(tsk->parent->real_cred->user_ns, tsk->real_cred->uid);
	}
	info.chld.utime = (int)ticks_of(tsk->utime + tsk->signal->utime);
	info.chld.stime = (int)ticks_of(tsk->stime + tsk->signal->stime);
	// The low seven bits of exit_code hold the killing signal, 0x80 marks a core dump and the bits
	// from 8 up hold the exit status. So 0x8b becomes signal 11 with a dump, and 0x300 becomes a
	// normal exit with status 3.
	info.chld.status = tsk->exit_code & 0x7f;
	if (tsk->exit_code & 0x80)
		info.si_code = CLD_DUMPED_CODE;
	else if (tsk->exit_code & 0x7f)
		info.si_code = CLD_KILLED_CODE;
	else {
		info.si_code = CLD_EXITED_CODE;
		info.chld.status = tsk->exit_code >> 8;
	}

	bool autoreap = false;
	struct sighand_struct *psig = tsk->parent->sighand;
	spin_guard_irqsave g(&psig->siglock);
	// Ignoring SIGCHLD or setting SA_NOCLDWAIT both mean no zombie is kept. The difference is the
	// signal itself, which is dropped for the first and still sent for the second. The parent is
	// woken either way, as it may be sleeping in a wait call.
	if (!tsk->ptrace && sig == SIGCHLD &&
	    (handler_is(psig->action[SIGCHLD - 1].handler, SIG_IGN_WORD) ||
	     (psig->action[SIGCHLD - 1].flags & SA_NOCLDWAIT))) {
		autoreap = true;
		if (handler_is(psig->action[SIGCHLD - 1].handler, SIG_IGN_WORD))
			sig = 0;
	}
	if (sig > 0 && sig <= SIGNAL_COUNT)
		__send_signal_locked(sig, &info, tsk->parent, PIDTYPE_TGID, false);
	__wake_up_parent(tsk, tsk->parent);
	return autoreap;
}

// Reports a stop or continue of the group. The ordinary parent is told about the group leader
// whichever thread stopped last; a tracer is told about the thread itself. Callers here hold
// tasklist_lock but not siglock. SA_NOCLDSTOP suppresses the signal but not the wake-up of a
// parent in a wait call.
void do_notify_parent_cldstop(struct task_struct *tsk, bool for_ptracer, int why)
{
	struct task_struct *parent;
	if (for_ptracer) {
		parent = tsk->parent;
	} else {
		tsk = tsk->group_leader;
		parent = tsk->real_parent;
	}
	kernel_siginfo_t info = {};
	info.si_signo = SIGCHLD;
	{
		rcu_read_guard g;
		info.chld.pid = __task_pid_nr_ns(tsk, PIDTYPE_PID, task_active_pid_ns(parent));
		info.chld.uid = uid_seen_from(parent->real_cred->user_ns, tsk->real_cred->uid);
	}
	info.chld.utime = (int)ticks_of(tsk->utime);
	info.chld.stime = (int)ticks_of(tsk->stime);
	info.si_code = why;
	switch (why) {
	case CLD_CONTINUED_CODE:
		info.chld.status = SIGCONT;
		break;
	case CLD_STOPPED_CODE:
		info.chld.status = tsk->signal->group_exit_code & 0x7f;
		break;
	default:
		info.chld.status = tsk->exit_code & 0x7f;
	}
	struct sighand_struct *sighand = parent->sighand;
	spin_guard_irqsave g(&sighand->siglock);
	if (!handler_is(sighand->action[SIGCHLD - 1].handler, SIG_IGN_WORD) &&
	    !(sighand->action[SIGCHLD - 1].flags & SA_NOCLDSTOP))
		send_signal_locked(SIGCHLD, &info, parent, PIDTYPE_TGID);
	__wake_up_parent(tsk, parent);
}

// The tracing core is not built: a task is never traced, and a ptrace stop
// hands the signal straight back.
static int ptrace_stop(int exit_code, int why, unsigned long message, kernel_siginfo_t *info)
{
	return exit_code;
}

static int ptrace_do_notify(int signr, int exit_code, int why, unsigned long message)
{
	kernel_siginfo_t info = {};
	info.si_signo = signr;
	info.si_code = exit_code;
	info.kill.pid = __task_pid_nr_ns(current, PIDTYPE_PID, task_active_pid_ns(current));
	info.kill.uid = uid_seen_from(current->real_cred->user_ns, current->real_cred->uid);
	return ptrace_stop(exit_code, why, message, &info);
}

int ptrace_notify(int exit_code, unsigned long message)
{
	// The low seven bits must be SIGTRAP and nothing may be set above bit 15; bits 7 to 15 are
	// free for the event. So 0x85 is accepted and 0x10005 is not.
	BUG_ON((exit_code & (0x7f | ~0xffff)) != SIGTRAP);
	if (unlikely(task_work_pending(current)))
		task_work_run();
	spin_guard_irq g(&current->sighand->siglock);
	return ptrace_do_notify(SIGTRAP, exit_code, CLD_TRAPPED_CODE, message);
}

// Starts or joins a group stop. Entered with siglock held, it returns true after having dropped
// the lock and slept, so the caller must take the lock again and look at everything afresh; false
// means the lock was held throughout and the thread did not stop.
bool do_signal_stop(int signr) __no_thread_safety_analysis
{
	struct signal_struct *sig = current->signal;
	if (!(current->jobctl & JOBCTL_STOP_PENDING)) {
		unsigned long gstop = JOBCTL_STOP_PENDING | JOBCTL_STOP_CONSUME;
		if (!likely(current->jobctl & JOBCTL_STOP_DEQUEUED) || unlikely(sig->flags & SIGNAL_GROUP_EXIT) ||
		    unlikely(sig->group_exec_task))
			return false;
		// A group that is already stopped keeps the signal that first stopped it, since that is
		// what the parent is told.
		if (!(sig->flags & SIGNAL_STOP_STOPPED))
			sig->group_exit_code = signr;
		// Recounts from zero, adding the threads that accepted the pending bit. Each later gives
		// up its share in task_participate_group_stop, and the one that brings the count to zero
		// completes the stop.
		sig->group_stop_count = 0;
		if (task_set_jobctl_pending(current, (unsigned long)signr | gstop))
			sig->group_stop_count++;
		struct task_struct *t;
		for_each_thread(current, t) {
			if (t == current)
				continue;
			if (!task_is_stopped(t) && task_set_jobctl_pending(t, (unsigned long)signr | gstop)) {
				sig->group_stop_count++;
				if (likely(!(t->ptrace & PT_SEIZED)))
					signal_wake_up_state(t, 0);
				else
					ptrace_trap_notify(t);
			}
		}
	}
	if (likely(!current->ptrace)) {
		int notify = 0;
		if (task_participate_group_stop(current))
			notify = CLD_STOPPED_CODE;
		// The bit and the state are both set before siglock is released. SIGCONT clears the bit
		// and wakes the thread under the same lock, so it comes either before the stop is entered
		// or after it is fully in place, and cannot be missed in between.
		current->jobctl |= JOBCTL_STOPPED;
		set_special_state(TASK_STOPPED);
		spin_unlock_irq(&current->sighand->siglock);
		// The parent is told with siglock released, because tasklist_lock has to be taken outside
		// it.
		if (notify) {
			read_lock(&tasklist_lock);
			do_notify_parent_cldstop(current, false, notify);
			read_unlock(&tasklist_lock);
		}
		schedule();
		return true;
	}
	task_set_jobctl_pending(current, JOBCTL_TRAP_STOP);
	return false;
}

static void do_jobctl_trap(void)
{
	struct signal_struct *signal = current->signal;
	int signr = (int)(current->jobctl & JOBCTL_STOP_SIGMASK);
	if (current->ptrace & PT_SEIZED) {
		// A seized task can also trap for a notification with no group stop in force; SIGTRAP then
		// stands in for the stop signal.
		if (!signal->group_stop_count && !(signal->flags & SIGNAL_STOP_STOPPED))
			signr = SIGTRAP;
		WARN_ON_ONCE(!signr);
		ptrace_do_notify(signr, signr | (PTRACE_EVENT_STOP << 8), CLD_STOPPED_CODE, 0);
	} else {
		WARN_ON_ONCE(!signr);
		ptrace_stop(signr, CLD_STOPPED_CODE, 0, nullptr);
	}
	// Nothing can trap on this task's behalf: the trap is taken.
	task_clear_jobctl_pending(current, JOBCTL_TRAP_MASK);
}

static void print_fatal_signal(int signr)
{
	pr_info("%s: potentially unexpected fatal signal %d.\n", current->comm, signr);
	struct pt_regs *regs = task_pt_regs(current);
	if (regs)
		show_regs(regs);
}

// Finds the next signal that needs a handler and returns true with its action copied into ksig, or
// false if there is none. Whatever else is pending is dealt with in the loop: notices to the
// parent, stops, traps, ignored signals and death. A step that drops siglock goes back to relock,
// since a SIGCONT or a group exit may have come in meanwhile.
bool get_signal(struct ksignal *ksig) __no_thread_safety_analysis
{
	struct sighand_struct *sighand = current->sighand;
	struct signal_struct *signal = current->signal;
	int signr;

	// The flag is cleared before the work list is read, with a barrier between. Work added after
	// that read sets the flag again, so it is not lost.
	clear_tsk_thread_flag(current, TIF_NOTIFY_SIGNAL);
	smp_mb();
	if (unlikely(task_work_pending(current)))
		task_work_run();
	if (!signal_pending(current))
		return false;
	cond_resched();

relock:
	spin_lock_irq(&sighand->siglock);
	// This is the notice that prepare_signal left for SIGCONT. The bits are cleared under siglock
	// first, so that a single thread of the group reports it.
	if (unlikely(signal->flags & SIGNAL_CLD_MASK)) {
		int why = (signal->flags & SIGNAL_CLD_CONTINUED) ? CLD_CONTINUED_CODE : CLD_STOPPED_CODE;
		signal->flags &= ~SIGNAL_CLD_MASK;
		spin_unlock_irq(&sighand->siglock);
		read_lock(&tasklist_lock);
		do_notify_parent_cldstop(current, false, why);
		read_unlock(&tasklist_lock);
		goto relock;
	}

	for (;;) {
		struct k_sigaction *ka;
		int type;

		// Once the group is exiting no other signal counts, so the queue is passed over and the
		// thread dies by SIGKILL. The pending bit is removed because nothing will dequeue it.
		if ((signal->flags & SIGNAL_GROUP_EXIT) || signal->group_exec_task) {
			signr = SIGKILL;
			sigdelset(&current->pending.signal, SIGKILL);
			recalc_sigpending();
			goto fatal;
		}
		if (unlikely(current->jobctl & JOBCTL_STOP_PENDING) && do_signal_stop(0))
			goto relock;
		if (unlikely(current->jobctl & (JOBCTL_TRAP_MASK | JOBCTL_TRAP_FREEZE))) {
			if (current->jobctl & JOBCTL_TRAP_MASK) {
				do_jobctl_trap();
				spin_unlock_irq(&sighand->siglock);
			} else {
				// No group freezer: the trap has nothing to wait for.
				current->jobctl &= ~JOBCTL_TRAP_FREEZE;
				spin_unlock_irq(&sighand->siglock);
			}
			goto relock;
		}

		type = PIDTYPE_PID;
		signr = dequeue_synchronous_signal(&ksig->info);
		if (!signr)
			signr = dequeue_signal(&current->blocked, &ksig->info, &type);
		if (!signr)
			break;

		ka = &sighand->action[signr - 1];
		// The tracer may replace the signal or, by giving back 0, drop it. Marking the signal as
		// dequeued lets a stop signal still take effect afterwards, unless a SIGCONT clears the
		// mark.
		if (unlikely(current->ptrace) && signr != SIGKILL && !(ka->flags & SA_FIXED)) {
			current->jobctl |= JOBCTL_STOP_DEQUEUED;
			signr = ptrace_stop(signr, CLD_TRAPPED_CODE, 0, &ksig->info);
			if (!signr)
				continue;
		}

		if (handler_is(ka->handler, SIG_IGN_WORD))
			continue;
		if (ka->handler != SIG_DFL_HANDLER) {
			// The action is copied before SA_RESETHAND puts back the default, so the handler runs
			// this once. signal_setup_done later reads the mask and flags from the copy, without
			// the lock.
			ksig->ka = *ka;
			if (ka->flags & SA_RESETHAND)
				ka->handler = SIG_DFL_HANDLER;
			break;
		}

		if (sig_kernel_ignore(signr))
			continue;
		// An unkillable group shrugs off default actions. A kernel-only signal that got this far
		// was forced at sending time and is carried out.
		if (unlikely(signal->flags & SIGNAL_UNKILLABLE) && !sig_kernel_only(signr))
			continue;
		if (sig_kernel_stop(signr)) {
			// SIGSTOP stops unconditionally; the other stop signals do nothing in an orphaned
			// process group, where nobody could continue the task. siglock is released for that
			// check. If a SIGCONT arrives meanwhile it clears the dequeued mark and do_signal_stop
			// returns false, so the outdated stop is dropped.
			if (signr != SIGSTOP) {
				spin_unlock_irq(&sighand->siglock);
				if (is_current_pgrp_orphaned())
					goto relock;
				spin_lock_irq(&sighand->siglock);
			}
			if (likely(do_signal_stop((int)(ksig->info.si_signo))))
				goto relock;
			continue;
		}
	fatal:
		spin_unlock_irq(&sighand->siglock);
		current->flags |= PF_SIGNALED;
		if (sig_kernel_coredump(signr)) {
			if (print_fatal_signals)
				print_fatal_signal(signr);
			if (do_coredump)
				do_coredump(&ksig->info);
		}
		// These threads clean up after themselves, so the signal is returned to the caller; others
		// do not return from do_group_exit.
		if (current->flags & PF_USER_WORKER)
			goto out;
		do_group_exit(signr);
	}
	spin_unlock_irq(&sighand->siglock);
out:
	ksig->sig = signr;
	return signr > 0;
}

// Finishes a delivery after the handler's frame was written, or forces SIGSEGV if that failed.
// During the handler its own mask is blocked in addition to the present one, and the signal itself
// too unless SA_NODEFER is set.
void signal_setup_done(int failed, struct ksignal *ksig, int stepping)
{
	if (failed) {
		force_sigsegv(ksig->sig);
		return;
	}
	// The mask to go back to is now kept in the signal frame and restored on return from the
	// handler, so it must not be restored a second time here.
	clear_tsk_thread_flag(current, TIF_RESTORE_SIGMASK);
	sigset_t blocked;
	sigorsets(&blocked, &current->blocked, &ksig->ka.mask);
	if (!(ksig->ka.flags & SA_NODEFER))
		sigaddset(&blocked, ksig->sig);
	set_current_blocked(&blocked);
	// With auto-disarm the alternate stack is switched off while the handler runs, so that a
	// switch to another context cannot have a second signal overwrite it.
	if (current->sas_ss_flags & SS_AUTODISARM) {
		current->sas_ss_sp = 0;
		current->sas_ss_size = 0;
		current->sas_ss_flags = SS_DISABLE_FLAG;
	}
	if (stepping)
		ptrace_notify(SIGTRAP, 0);
}

// Finds other threads for shared signals that tsk will no longer take. Each live thread covers
// those it does not block, and the remainder goes on round the ring: with 10 and 12 to place, a
// thread blocking 12 is woken for 10 and the search goes on for 12. A thread whose flag is already
// set needs no wake-up. The caller holds siglock.
void retarget_shared_pending(struct task_struct *tsk, sigset_t *which)
{
	if (tsk->signal->flags & SIGNAL_GROUP_EXIT)
		return;
	sigset_t retarget;
	sigandsets(&retarget, &tsk->signal->shared_pending.signal, which);
	if (sigisemptyset(&retarget))
		return;
	for (struct task_struct *t = next_thread_of(tsk); t != tsk; t = next_thread_of(t)) {
		if (t->flags & PF_EXITING)
			continue;
		if (!has_pending_signals(&retarget, &t->blocked))
			continue;
		sigandsets(&retarget, &retarget, &t->blocked);
		if (!test_tsk_thread_flag(t, TIF_SIGPENDING))
			signal_wake_up_state(t, 0);
		if (sigisemptyset(&retarget))
			break;
	}
}

void exit_signals(struct task_struct *tsk)
{
	cond_resched();
	// Alone, or with the whole group dying, there is no thread to hand signals to and no stop to
	// complete, so the flag can be set without the lock.
	if (thread_group_empty(tsk) || (tsk->signal->flags & SIGNAL_GROUP_EXIT)) {
		sched_mm_cid_exit_signals(tsk);
		tsk->flags |= PF_EXITING;
		return;
	}
	int group_stop = 0;
	{
		spin_guard_irq g(&tsk->sighand->siglock);
		sched_mm_cid_exit_signals(tsk);
		// Set under siglock, so that from here wants_signal refuses this thread. Shared signals it
		// had been woken for are handed on just below, as it will not dequeue them any more.
		tsk->flags |= PF_EXITING;
		if (test_tsk_thread_flag(tsk, TIF_SIGPENDING)) {
			sigset_t all_unblocked = tsk->blocked;
			signotset(&all_unblocked);
			retarget_shared_pending(tsk, &all_unblocked);
			// The thread leaves its place in a group stop, or the others would wait for a count
			// that could not reach zero. If it was the last one outstanding, the parent is told
			// once siglock is released.
			if ((tsk->jobctl & JOBCTL_STOP_PENDING) && task_participate_group_stop(tsk))
				group_stop = CLD_STOPPED_CODE;
		}
	}
	if (unlikely(group_stop)) {
		read_lock_guard g(&tasklist_lock);
		do_notify_parent_cldstop(tsk, false, group_stop);
	}
}

void __set_task_blocked(struct task_struct *tsk, const sigset_t *newset)
{
	if (test_tsk_thread_flag(tsk, TIF_SIGPENDING) && !thread_group_empty(tsk)) {
		sigset_t newblocked;
		// Only signals that become blocked by this change need another thread: those in newset
		// that were not blocked before. Unblocking needs nothing here, as the recalculation below
		// notices them.
		sigandnsets(&newblocked, newset, &tsk->blocked);
		retarget_shared_pending(tsk, &newblocked);
	}
	tsk->blocked = *newset;
	recalc_sigpending();
}

// Does not strip the signals that may not be blocked; set_current_blocked does, and callers that
// come here directly with a user's mask have to do it first.
void __set_current_blocked(const sigset_t *newset)
{
	struct task_struct *tsk = current;
	if (sigequalsets(&tsk->blocked, newset))
		return;
	spin_guard_irq g(&tsk->sighand->siglock);
	__set_task_blocked(tsk, newset);
}

void set_current_blocked(sigset_t *newset)
{
	sigdelsetmask(newset, SIG_KERNEL_ONLY_MASK);
	__set_current_blocked(newset);
}

// ---- The alternate signal stack ----

bool on_sig_stack(unsigned long sp)
{
	if (current->sas_ss_flags & SS_AUTODISARM)
		return false;
	// The stack grows down, so its top counts as on it and its base does not: with base 0x1000 and
	// size 0x2000, 0x3000 is on the stack and 0x1000 is not. The subtraction avoids the overflow
	// that adding base and size could cause.
	return sp > current->sas_ss_sp && sp - current->sas_ss_sp <= current->sas_ss_size;
}

int sas_ss_flags(unsigned long sp)
{
	if (!current->sas_ss_size)
		return SS_DISABLE_FLAG;
	return on_sig_stack(sp) ? SS_ONSTACK_FLAG : 0;
}

// Reports the old settings before changing them. The stack cannot be changed while sp is on it,
// which gives -EPERM, because the next signal could then overwrite live frames. Setting the same
// values again succeeds before the size is checked, and disabling zeroes base and size.
int do_sigaltstack(const struct user_stack_t *ss, struct user_stack_t *oss, unsigned long sp)
{
	struct task_struct *t = current;
	if (oss) {
		oss->ss_sp = reinterpret_cast<void __user *>(t->sas_ss_sp);
		oss->ss_size = t->sas_ss_size;
		oss->ss_flags = sas_ss_flags(sp) | (int)(t->sas_ss_flags & SS_AUTODISARM);
	}
	if (ss) {
		unsigned long ss_sp = (unsigned long)ss->ss_sp;
		size_t ss_size = ss->ss_size;
		unsigned int ss_flags = (unsigned int)ss->ss_flags;
		if (unlikely(on_sig_stack(sp)))
			return -EPERM;
		unsigned int mode = ss_flags & ~SS_AUTODISARM;
		if (mode != SS_DISABLE_FLAG && mode != SS_ONSTACK_FLAG && mode != 0)
			return -EINVAL;
		if (t->sas_ss_sp == ss_sp && t->sas_ss_size == ss_size && t->sas_ss_flags == ss_flags)
			return 0;
		if (mode == SS_DISABLE_FLAG) {
			ss_size = 0;
			ss_sp = 0;
		} else if (unlikely(ss_size < MINSIGSTKSZ_BYTES)) {
			return -ENOMEM;
		}
		t->sas_ss_sp = ss_sp;
		t->sas_ss_size = ss_size;
		t->sas_ss_flags = ss_flags;
	}
	return 0;
}

int restore_altstack(const struct user_stack_t __user *uss)
{
	struct user_stack_t new_;
	if (copy_from_user(&new_, uss, sizeof new_))
		return -EFAULT;
	// The result is dropped on purpose: returning from a handler must go on even if the saved
	// settings are refused, so only an unreadable record counts as an error.
	do_sigaltstack(&new_, nullptr, user_stack_pointer(task_pt_regs(current)));
	return 0;
}

int __save_altstack(struct user_stack_t __user *uss, unsigned long sp)
{
	struct task_struct *t = current;
	struct user_stack_t s = {reinterpret_cast<void __user *>(t->sas_ss_sp), (int)t->sas_ss_flags, (u32)t->sas_ss_size};
	return copy_to_user(uss, &s, sizeof s) ? -EFAULT : 0;
}


// ---- System calls ----

static inline bool valid_signal(unsigned long sig) { return sig <= (unsigned long)SIGNAL_COUNT; }

static void prepare_kill_siginfo(int sig, kernel_siginfo_t *info, int code)
{
	memset(info, 0, sizeof *info);
	info->si_signo = sig;
	info->si_code = code;
	info->kill.pid = tgid_in(current, task_active_pid_ns(current));
	info->kill.uid = uid_seen_from(current->real_cred->user_ns, current->real_cred->uid);
}

// kill(-1, sig): every process but init and the caller's own group.
static int kill_every_process(int sig, kernel_siginfo_t *info)
{
	// A refusal with -EPERM is not reported: if every process refuses, the result is still 0.
	// -ESRCH means there was no process to try; otherwise the last result other than -EPERM is
	// returned.
	int retval = 0, count = 0;
	struct task_struct *p;
	list_for_each_entry(p, &init_task.tasks, tasks) {
		if (__task_pid_nr_ns(p, PIDTYPE_PID, nullptr) > 1 && !same_thread_group(p, current)) {
			int err = group_send_sig_info(sig, info, p, PIDTYPE_MAX_TYPE);
			++count;
			if (err != -EPERM)
				retval = err;
		}
	}
	return count ? retval : -ESRCH;
}

// A positive pid names a process, 0 the caller's process group, -1 everyone, and anything lower
// the group with the positive number, so -500 is group 500.
static int kill_something_info(int sig, kernel_siginfo_t *info, pid_t pid)
{
	if (pid > 0)
		return kill_pid_info_type(sig, info, find_vpid(pid), PIDTYPE_TGID);
	// The smallest integer has no positive counterpart, so negating it below would overflow.
	if (pid == -2147483647 - 1)
		return -ESRCH;
	read_lock_guard g(&tasklist_lock);
	if (pid != -1)
		return __kill_pgrp_info(sig, info, pid ? find_vpid(-pid) : current->signal->pids[PIDTYPE_PGID]);
	return kill_every_process(sig, info);
}

long sys_kill(pid_t pid, int sig)
{
	kernel_siginfo_t info;
	prepare_kill_siginfo(sig, &info, SI_USER_CODE);
	rcu_read_guard g;
	return kill_something_info(sig, &info, pid);
}

int do_send_specific(pid_t tgid, pid_t pid, int sig, struct kernel_siginfo *info)
{
	int error = -ESRCH;
	rcu_read_guard g;
	struct task_struct *p = find_task_by_vpid(pid);
	// A tgid of 0, as sys_tkill passes, skips the comparison. A real one guards against a thread
	// id that has been reused by another process since the caller learned it.
	if (p && (tgid <= 0 || tgid_in(p, nullptr) == tgid)) {
		error = check_kill_permission(sig, info, p);
		if (!error && sig) {
			error = do_send_sig_info(sig, info, p, PIDTYPE_PID);
			if (unlikely(error == -ESRCH))
				error = 0; // exiting: as if it died right after the signal arrived
		}
	}
	return error;
}

static int do_tkill(pid_t tgid, pid_t pid, int sig)
{
	kernel_siginfo_t info;
	prepare_kill_siginfo(sig, &info, SI_THREAD_KILL);
	return do_send_specific(tgid, pid, sig, &info);
}

long sys_tgkill(pid_t tgid, pid_t pid, int sig)
{
	if (pid <= 0 || tgid <= 0)
		return -EINVAL;
	return do_tkill(tgid, pid, sig);
}

long sys_tkill(pid_t pid, int sig)
{
	if (pid <= 0)
		return -EINVAL;
	return do_tkill(0, pid, sig);
}

int copy_siginfo_to_user(void __user *to, const kernel_siginfo_t *from)
{
	if (copy_to_user(to, from, sizeof *from))
		return -EFAULT;
	// The user's record is larger than the kernel's, and the tail is cleared so that the reader
	// does not take old bytes in its buffer for information.
	if (clear_user(static_cast<char __user *>(to) + sizeof *from, SIGINFO_USER_SIZE - sizeof *from))
		return -EFAULT;
	return 0;
}

// The extra bytes of the user's record have no place in the kernel's. For a code with a known
// layout they are ignored; for an unknown one they must be zero, since dropping information
// unnoticed would mislead the receiver, and -E2BIG says so.
static int post_copy_siginfo_from_user(kernel_siginfo_t *info, const void __user *from)
{
	if (known_siginfo_layout((unsigned int)info->si_signo, info->si_code))
		return 0;
	const unsigned char __user *expansion = static_cast<const unsigned char __user *>(from) + sizeof *info;
	unsigned char buf[SIGINFO_USER_SIZE - sizeof(kernel_siginfo_t)];
	if (copy_from_user(buf, expansion, sizeof buf))
		return -EFAULT;
	for (unsigned char b : buf)
		if (b)
			return -E2BIG;
	return 0;
}

int copy_siginfo_from_user(kernel_siginfo_t *to, const void __user *from)
{
	unsigned long left = copy_from_user(to, from, sizeof *to);
	if (left) {
		// Clears the part that was not copied, so the caller's record holds no uninitialized stack
		// bytes even on failure. If 8 bytes were left, these are the last 8.
		memset(reinterpret_cast<char *>(to) + sizeof *to - left, 0, left);
		return -EFAULT;
	}
	return post_copy_siginfo_from_user(to, from);
}

// Codes of 0 and above and the thread-kill code are how the kernel marks its own signals and those
// of kill and tgkill. A task may use them towards itself, but may not pass off such a signal to
// others.
static bool queueinfo_denied(const kernel_siginfo_t *info, pid_t pid)
{
	return (info->si_code >= 0 || info->si_code == SI_THREAD_KILL) &&
	       pid != __task_pid_nr_ns(current, PIDTYPE_PID, nullptr);
}

long sys_rt_sigqueueinfo(pid_t pid, int sig, void __user *uinfo)
{
	kernel_siginfo_t info;
	int ret = copy_siginfo_from_user(&info, uinfo);
	if (unlikely(ret))
		return ret;
	// The argument replaces the number in the user's record. collect_signal finds entries by
	// si_signo, so it has to agree with the bit that is set in the pending set.
	info.si_signo = sig;
	if (queueinfo_denied(&info, pid))
		return -EPERM;
	rcu_read_guard g;
	return kill_pid_info_type(sig, &info, find_vpid(pid), PIDTYPE_TGID);
}

long sys_rt_tgsigqueueinfo(pid_t tgid, pid_t pid, int sig, void __user *uinfo)
{
	kernel_siginfo_t info;
	int ret = copy_siginfo_from_user(&info, uinfo);
	if (unlikely(ret))
		return ret;
	info.si_signo = sig;
	if (pid <= 0 || tgid <= 0)
		return -EINVAL;
	if (queueinfo_denied(&info, pid))
		return -EPERM;
	return do_send_specific(tgid, pid, sig, &info);
}

__weak void sigaction_compat_abi(struct k_sigaction *act, struct k_sigaction *oact) {}

static bool sig_handler_ignored(void *handler, int sig)
{
	return handler_is(handler, SIG_IGN_WORD) || (handler == SIG_DFL_HANDLER && sig_kernel_ignore(sig));
}

// Reads and replaces an action under siglock. Kernel-only signals can be queried but not changed,
// and an action fixed by a forced exit gives -EINVAL. The old action is copied before the new one
// is stored.
int do_sigaction(int sig, struct k_sigaction *act, struct k_sigaction *oact)
{
	struct task_struct *p = current, *t;
	if (!valid_signal((unsigned long)sig) || sig < 1 || (act && sig_kernel_only(sig)))
		return -EINVAL;
	struct k_sigaction *k = &p->sighand->action[sig - 1];
	spin_guard_irq g(&p->sighand->siglock);
	if (k->flags & SA_FIXED)
		return -EINVAL;
	if (oact)
		*oact = *k;
	if (act)
		act->flags &= SA_UAPI_FLAGS;
	if (oact)
		oact->flags &= SA_UAPI_FLAGS;
	sigaction_compat_abi(act, oact);
	if (act) {
		sigdelsetmask(&act->mask, SIG_KERNEL_ONLY_MASK);
		*k = *act;
		// A handler set to ignore drops what is pending, blocked or not.
		if (sig_handler_ignored(k->handler, sig)) {
			sigset_t mask;
			sigemptyset(&mask);
			sigaddset(&mask, sig);
			// Dropped from the shared set and from every thread's own, so that a handler installed
			// later is not called for a signal sent while it was being ignored.
			flush_sigqueue_mask(&mask, &p->signal->shared_pending);
			for_each_thread(p, t)
				flush_sigqueue_mask(&mask, &t->pending);
		}
	}
	return 0;
}

// For kernel code, which passes the handler word directly, without the checks of do_sigaction.
// Only the shared set and the current thread's own are flushed, and the recalculation then clears
// a pending flag that has lost its cause.
void kernel_sigaction(int sig, void *handler)
{
	spin_guard_irq g(&current->sighand->siglock);
	current->sighand->action[sig - 1].handler = handler;
	if (handler_is(handler, SIG_IGN_WORD)) {
		sigset_t mask;
		sigemptyset(&mask);
		sigaddset(&mask, sig);
		flush_sigqueue_mask(&mask, &current->signal->shared_pending);
		flush_sigqueue_mask(&mask, &current->pending);
		recalc_sigpending();
	}
}

// The user records of rt_sigaction (20 bytes) and sigaction (16 bytes).
struct user_sigaction {
	void __user *handler;
	u32 flags;
	void __user *restorer;
	u32 mask[2];
};
// User programs lay this record out themselves, so its size and the place of the mask must not
// move.
static_assert(sizeof(struct user_sigaction) == 20 && offsetof(struct user_sigaction, mask) == 12);
// The older record has a one-word mask, placed before the flags, so it cannot be read through the
// newer structure.
struct old_user_sigaction {
	void __user *handler;
	u32 mask;
	u32 flags;
	void __user *restorer;
};
static_assert(sizeof(struct old_user_sigaction) == 16 && offsetof(struct old_user_sigaction, restorer) == 12);

long sys_rt_sigaction(int sig, const void __user *act, void __user *oact, size_t sigsetsize)
{
	if (sigsetsize != sizeof(sigset_t))
		return -EINVAL;
	struct k_sigaction new_ka, old_ka;
	if (act) {
		struct user_sigaction u;
		if (copy_from_user(&u, act, sizeof u))
			return -EFAULT;
		new_ka = {u.handler, u.flags, u.restorer, {{u.mask[0], u.mask[1]}}};
	}
	int ret = do_sigaction(sig, act ? &new_ka : nullptr, oact ? &old_ka : nullptr);
	// The new action is already in place here, so -EFAULT for a bad oact does not mean that
	// nothing changed.
	if (!ret && oact) {
		struct user_sigaction u = {old_ka.handler, (u32)old_ka.flags, old_ka.restorer,
					   {(u32)old_ka.mask.sig[0], (u32)old_ka.mask.sig[1]}};
		if (copy_to_user(oact, &u, sizeof u))
			return -EFAULT;
	}
	return ret;
}

long sys_sigaction(int sig, const void __user *act, void __user *oact)
{
	struct k_sigaction new_ka, old_ka;
	if (act) {
		struct old_user_sigaction u;
		if (copy_from_user(&u, act, sizeof u))
			return -EFAULT;
		// The older call can name only the first 32 signals in its mask; signals from 33 up are
		// left unblocked by the handler.
		new_ka = {u.handler, u.flags, u.restorer, {{u.mask, 0}}};
	}
	int ret = do_sigaction(sig, act ? &new_ka : nullptr, oact ? &old_ka : nullptr);
	if (!ret && oact) {
		struct old_user_sigaction u;
		if (copy_from_user(&u, oact, sizeof u)) // only word 0 of the mask is written
			return -EFAULT;
		u.handler = old_ka.handler;
		u.mask = (u32)old_ka.mask.sig[0];
		u.flags = (u32)old_ka.flags;
		u.restorer = old_ka.restorer;
		if (copy_to_user(oact, &u, sizeof u))
			return -EFAULT;
	}
	return ret;
}

// Kernel-side form: set must not be null, and the kernel-only signals are not stripped from it,
// which sys_rt_sigprocmask does beforehand. An unknown how returns -EINVAL after oldset has been
// filled.
int sigprocmask(int how, sigset_t *set, sigset_t *oldset)
{
	struct task_struct *tsk = current;
	sigset_t newset;
	if (oldset)
		*oldset = tsk->blocked;
	switch (how) {
	case SIG_BLOCK:
		sigorsets(&newset, &tsk->blocked, set);
		break;
	case SIG_UNBLOCK:
		sigandnsets(&newset, &tsk->blocked, set);
		break;
	case SIG_SETMASK:
		newset = *set;
		break;
	default:
		return -EINVAL;
	}
	__set_current_blocked(&newset);
	return 0;
}

long sys_rt_sigprocmask(int how, const sigset_t __user *nset, sigset_t __user *oset, size_t sigsetsize)
{
	if (sigsetsize != sizeof(sigset_t))
		return -EINVAL;
	// Taken before the change, so nset and oset may point to the same buffer. A null nset is a
	// plain query, for which how is not looked at.
	sigset_t old_set = current->blocked, new_set;
	if (nset) {
		if (copy_from_user(&new_set, nset, sizeof new_set))
			return -EFAULT;
		sigdelsetmask(&new_set, SIG_KERNEL_ONLY_MASK);
		int error = sigprocmask(how, &new_set, nullptr);
		if (error)
			return error;
	}
	if (oset && copy_to_user(oset, &old_set, sizeof old_set))
		return -EFAULT;
	return 0;
}

long sys_sigprocmask(int how, const unsigned long __user *nset, unsigned long __user *oset)
{
	unsigned long old_set = current->blocked.sig[0];
	if (nset) {
		unsigned long mask;
		if (copy_from_user(&mask, nset, sizeof mask))
			return -EFAULT;
		// Starts from the full current mask, so the second word, which this call cannot express,
		// stays as it is.
		sigset_t new_blocked = current->blocked;
		switch (how) {
		case SIG_BLOCK:
			new_blocked.sig[0] |= mask;
			break;
		case SIG_UNBLOCK:
			new_blocked.sig[0] &= ~mask;
			break;
		case SIG_SETMASK:
			new_blocked.sig[0] = mask;
			break;
		default:
			return -EINVAL;
		}
		sigdelsetmask(&new_blocked, SIG_KERNEL_ONLY_MASK);
		__set_current_blocked(&new_blocked);
	}
	if (oset && copy_to_user(oset, &old_set, sizeof old_set))
		return -EFAULT;
	return 0;
}

// Swaps in a mask for the length of one system call. The old one is saved and the flag asks for it
// to be put back afterwards, or to go into the frame of a handler that runs first. A null umask
// leaves everything alone.
int set_user_sigmask(const sigset_t __user *umask, size_t sigsetsize)
{
	if (!umask)
		return 0;
	if (sigsetsize != sizeof(sigset_t))
		return -EINVAL;
	sigset_t kmask;
	if (copy_from_user(&kmask, umask, sizeof kmask))
		return -EFAULT;
	set_tsk_thread_flag(current, TIF_RESTORE_SIGMASK);
	current->saved_sigmask = current->blocked;
	set_current_blocked(&kmask);
	return 0;
}

void do_sigpending(sigset_t *set)
{
	{
		spin_guard_irq g(&current->sighand->siglock);
		sigorsets(set, &current->pending.signal, &current->signal->shared_pending.signal);
	}
	// Only blocked signals are reported, as the unblocked ones are about to be delivered anyway.
	sigandsets(set, &current->blocked, set);
}

long sys_rt_sigpending(sigset_t __user *uset, size_t sigsetsize)
{
	// Shorter sizes are allowed here and get just the first bytes of the set, unlike the calls
	// that read a set and need its full size.
	if (sigsetsize > sizeof(sigset_t))
		return -EINVAL;
	sigset_t set;
	do_sigpending(&set);
	return copy_to_user(uset, &set, sigsetsize) ? -EFAULT : 0;
}

long sys_sigpending(unsigned long __user *uset)
{
	sigset_t set;
	do_sigpending(&set);
	return copy_to_user(uset, &set.sig[0], sizeof set.sig[0]) ? -EFAULT : 0;
}

// Waits for one of the signals in which and removes it without running a handler. Returns its
// number, -EAGAIN when the time ran out, or -EINTR when something else ended the sleep.
int do_sigtimedwait(const sigset_t *which, kernel_siginfo_t *info, const struct timespec64 *ts)
	__no_thread_safety_analysis
{
	struct task_struct *tsk = current;
	ktime_t timeout = KTIME_MAX;
	if (ts) {
		if (ts->tv_sec < 0 || (unsigned long)ts->tv_nsec >= (unsigned long)NSEC_PER_SEC)
			return -EINVAL;
		// A nanosecond time in 64 bits ends a little after 9223372036 seconds, so from there on
		// the wait counts as unlimited and the multiplication cannot overflow.
		timeout = ts->tv_sec >= 9223372036LL ? KTIME_MAX : ts->tv_sec * NSEC_PER_SEC + ts->tv_nsec;
	}
	sigset_t mask = *which;
	sigdelsetmask(&mask, SIG_KERNEL_ONLY_MASK);
	// dequeue_signal takes the set to leave alone, so the wanted set is inverted.
	signotset(&mask);

	int type, sig, ret = 0;
	spin_lock_irq(&tsk->sighand->siglock);
	sig = dequeue_signal(&mask, info, &type);
	// A zero timeout only polls. For the sleep the wanted signals are unblocked, so that
	// complete_signal will choose and wake this thread; real_blocked keeps the true mask, so that
	// they are neither dropped as ignored nor turned into a group kill.
	if (!sig && timeout) {
		tsk->real_blocked = tsk->blocked;
		sigandsets(&tsk->blocked, &tsk->blocked, &mask);
		recalc_sigpending();
		spin_unlock_irq(&tsk->sighand->siglock);
		__set_current_state(TASK_INTERRUPTIBLE | TASK_FREEZABLE);
		ret = schedule_hrtimeout_range(&timeout, tsk->timer_slack_ns, HRTIMER_MODE_REL);
		spin_lock_irq(&tsk->sighand->siglock);
		// Puts the real mask back and hands shared signals now blocked again to other threads,
		// before the second try at dequeueing.
		__set_task_blocked(tsk, &tsk->real_blocked);
		sigemptyset(&tsk->real_blocked);
		sig = dequeue_signal(&mask, info, &type);
	}
	spin_unlock_irq(&tsk->sighand->siglock);
	if (sig)
		return sig;
	return ret ? -EINTR : -EAGAIN;
}

// The time limits of rt_sigtimedwait: 64-bit seconds and nanoseconds, or
// the 32-bit pair of the older call.
struct user_timespec64 {
	s64 tv_sec;
	s32 tv_nsec;
	// Copied in with the rest but not looked at.
	s32 pad;
};
static_assert(sizeof(struct user_timespec64) == 16);

CXX_BEGIN
template <typename ReadTime>
static long rt_sigtimedwait_common(const sigset_t __user *uthese, void __user *uinfo, const void __user *uts,
				   size_t sigsetsize, ReadTime read_time)
{
	if (sigsetsize != sizeof(sigset_t))
		return -EINVAL;
	sigset_t these;
	if (copy_from_user(&these, uthese, sizeof these))
		return -EFAULT;
	struct timespec64 ts;
	// read_time returns nonzero if the user's memory cannot be read. It is the one step in which
	// the two calls differ, each having its own layout of the limit.
	if (uts && read_time(&ts, uts))
		return -EFAULT;
	kernel_siginfo_t info;
	int ret = do_sigtimedwait(&these, &info, uts ? &ts : nullptr);
	// The signal has been dequeued by now; if its record cannot be written the caller gets -EFAULT
	// and the signal is not put back.
	if (ret > 0 && uinfo && copy_siginfo_to_user(uinfo, &info))
		ret = -EFAULT;
	return ret;
}
CXX_END

long sys_rt_sigtimedwait(const sigset_t __user *uthese, void __user *uinfo, const void __user *uts, size_t sigsetsize)
{
	return rt_sigtimedwait_common(uthese, uinfo, uts, sigsetsize, [](struct timespec64 *ts, const void __user *u) {
		struct user_timespec64 t;
		if (copy_from_user(&t, u, sizeof t))
			return -EFAULT;
		ts->tv_sec = t.tv_sec;
		ts->tv_nsec = t.tv_nsec;
		return 0;
	});
}

long sys_rt_sigtimedwait_time32(const sigset_t __user *uthese, void __user *uinfo, const void __user *uts,
				size_t sigsetsize)
{
	return rt_sigtimedwait_common(uthese, uinfo, uts, sigsetsize, [](struct timespec64 *ts, const void __user *u) {
		s32 t[2];
		if (copy_from_user(t, u, sizeof t))
			return -EFAULT;
		ts->tv_sec = t[0];
		ts->tv_nsec = t[1];
		return 0;
	});
}

long sigsuspend(sigset_t *set)
{
	current->saved_sigmask = current->blocked;
	sigdelsetmask(set, SIG_KERNEL_ONLY_MASK);
	__set_current_blocked(set);
	// A wake-up for any other reason must not end the call, so the test is repeated. The flag set
	// after the loop brings back the saved mask once the signal has been dealt with.
	while (!signal_pending(current)) {
		__set_current_state(TASK_INTERRUPTIBLE);
		schedule();
	}
	set_tsk_thread_flag(current, TIF_RESTORE_SIGMASK);
	return RESTART_NO_HANDLER;
}

long sys_rt_sigsuspend(const sigset_t __user *unewset, size_t sigsetsize)
{
	if (sigsetsize != sizeof(sigset_t))
		return -EINVAL;
	sigset_t newset;
	if (copy_from_user(&newset, unewset, sizeof newset))
		return -EFAULT;
	return sigsuspend(&newset);
}

long sys_sigsuspend(int unused1, int unused2, unsigned long mask)
{
	sigset_t blocked;
	siginitset(&blocked, mask);
	return sigsuspend(&blocked);
}

long sys_pause(void)
{
	while (!signal_pending(current)) {
		__set_current_state(TASK_INTERRUPTIBLE);
		schedule();
	}
	return RESTART_NO_HANDLER;
}

long do_no_restart_syscall(struct restart_block *parm) { return -EINTR; }

// Runs the function that an interrupted call left in the restart block to continue where it
// stopped. do_no_restart_syscall fits the same slot and just gives -EINTR.
long sys_restart_syscall(void)
{
	struct restart_block *restart = &current->restart_block;
	return restart->fn(restart);
}

long sys_sigaltstack(const struct user_stack_t __user *uss, struct user_stack_t __user *uoss)
{
	struct user_stack_t new_, old;
	if (uss && copy_from_user(&new_, uss, sizeof new_))
		return -EFAULT;
	int err = do_sigaltstack(uss ? &new_ : nullptr, uoss ? &old : nullptr,
				 user_stack_pointer(task_pt_regs(current)));
	// The new settings are already active at this point, so a bad uoss gives -EFAULT without
	// undoing them.
	if (!err && uoss && copy_to_user(uoss, &old, sizeof old))
		err = -EFAULT;
	return err;
}

KERNEL_END
