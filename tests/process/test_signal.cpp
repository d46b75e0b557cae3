// Signal generation, queues, delivery and group stops on real processes on
// the hosted board: coalescing and queueing, the pending limit, the stop and
// continue side effects at send time, group-fatal kills, one CLD_STOPPED per
// group stop, orphaned process groups, ignore discarding what is pending,
// forced signals, and the signal layouts.
#include <gtest/gtest.h>
#include <atomic>
#include "process/process_run.h"
#include "morva/signal.h"
#include "morva/sched.h"
#include "morva/sched/signal.h"
#include "morva/sched/task.h"
#include "morva/cred.h"
#include "morva/pid.h"
#include "morva/errno.h"
#include "morva/guard.h"

namespace {

using namespace kernel;
using morva_test::parked_state;
using morva_test::queued;

// gtest constructs a new fixture for each test, so the machine member is built before SetUp runs
// and is torn down after the test body.
class Signals : public ::testing::Test {
protected:
	board::machine machine;
	void SetUp() override { morva_test::ensure_init_process(); }
};

// The value 0x77 is a marker that a test can read back from the queued record; fields not set here
// stay zero.
kernel_siginfo_t queue_info(int sig, int code = SI_QUEUE_CODE)
{
	kernel_siginfo_t i = {};
	i.si_signo = sig;
	i.si_code = code;
	i.rt.value = reinterpret_cast<void *>(0x77);
	return i;
}

// Stores into the table of another process directly. Entry sig - 1 belongs to sig because signals
// count from 1. In these tests 0 means default, 1 means ignore, and larger values such as 0x1000
// stand for a caught signal and are not called here. Unlike a change through set_handler, this
// plain store discards nothing that is pending.
void set_handler_of(task_struct *t, int sig, unsigned long handler)
{
	spin_guard_irq g(&t->sighand->siglock);
	t->sighand->action[sig - 1].handler = reinterpret_cast<void *>(handler);
}

TEST_F(Signals, LegacyCoalesceRealtimeQueueInOrder)
{
	parked_state st;
	task_struct *t = morva_test::start_parked(&st);
	ASSERT_NE(t, nullptr);
	set_handler_of(t, SIGUSR1, 0x1000); // caught: not fatal at send time
	set_handler_of(t, 40, 0x1000);
	EXPECT_EQ(send_sig_info(SIGUSR1, INFO_FROM_USER, t), 0);
	EXPECT_EQ(send_sig_info(SIGUSR1, INFO_FROM_KERNEL, t), 0);
	kernel_siginfo_t a = queue_info(40), b = queue_info(40);
	// The two records for signal 40 differ in their value alone, which is how the order check
	// below tells them apart.
	b.rt.value = reinterpret_cast<void *>(0x88);
	EXPECT_EQ(send_sig_info(40, &a, t), 0);
	EXPECT_EQ(send_sig_info(40, &b, t), 0);
	{
		// The lock keeps the list still while it is walked, and the block releases it before
		// unpark.
		spin_guard_irq g(&t->sighand->siglock);
		EXPECT_EQ(queued(&t->pending, SIGUSR1), 1) << "one record for a legacy signal";
		EXPECT_EQ(queued(&t->pending, 40), 2);
		kernel::sigqueue *first = list_first_entry(&t->pending.list, kernel::sigqueue, list);
		EXPECT_EQ(first->info.si_code, SI_USER_CODE) << "the first SIGUSR1 kept, as sent by kill";
		// The list should read SIGUSR1, 40 with 0x77, 40 with 0x88, so the second entry shows
		// whether the records were appended in order.
		kernel::sigqueue *second = list_next_entry(first, list);
		EXPECT_EQ(second->info.rt.value, reinterpret_cast<void *>(0x77)) << "arrival order";
		EXPECT_TRUE(sigismember(&t->pending.signal, 40));
	}
	morva_test::unpark(&st);
}

TEST_F(Signals, NextSignalTakesSynchronousFirstThenLowest)
{
	// Bit b of w1 stands for signal 33 + b: 1ul << (40 - 33) is signal 40 and 1ul << 1 is 34. The
	// first and third rows differ only in the mask: SIGSEGV beats the lower SIGHUP until it is
	// blocked. With SIGTERM masked the search must go on to the second word, and with nothing
	// pending the answer is 0.
	struct {
		unsigned long w0, w1, mask0;
		int want;
	} cases[] = {
		{sig_bit(SIGHUP) | sig_bit(SIGSEGV), 0, 0, SIGSEGV},
		{sig_bit(SIGHUP) | sig_bit(SIGUSR1), 0, 0, SIGHUP},
		{sig_bit(SIGHUP) | sig_bit(SIGSEGV), 0, sig_bit(SIGSEGV), SIGHUP},
		{0, 1ul << (40 - 33), 0, 40},
		{sig_bit(SIGTERM), 1ul << 1, sig_bit(SIGTERM), 34},
		{0, 0, 0, 0},
	};
	for (auto &c : cases) {
		kernel::sigpending p;
		// The list stays empty: the choice has to come from the bits alone, without any queued
		// record.
		INIT_LIST_HEAD(&p.list);
		p.signal.sig[0] = c.w0;
		p.signal.sig[1] = c.w1;
		kernel::sigset_t mask = {{c.mask0, 0}};
		EXPECT_EQ(next_signal(&p, &mask), c.want) << std::hex << c.w0;
	}
}

// At the pending limit a real-time signal with information fails; one
// from kill and every legacy one still set their bit.
TEST_F(Signals, PendingLimit)
{
	parked_state st;
	task_struct *t = morva_test::start_parked(&st);
	ASSERT_NE(t, nullptr);
	unsigned long saved = t->signal->rlim[RLIMIT_SIGPENDING].rlim_cur;
	// The limit becomes the count already charged to the user, so there is no room left whatever
	// was pending before, and the first record that obeys the limit is refused.
	t->signal->rlim[RLIMIT_SIGPENDING].rlim_cur =
		(unsigned long)get_rlimit_value(t->real_cred->ucounts, UCOUNT_RLIMIT_SIGPENDING);
	// The bit and the record are separate results. Signal 40 gets neither and reports -EAGAIN;
	// SIGUSR2 returns 0 with its bit set but no record, so its information is lost; the last two
	// rows get both.
	struct {
		int sig;
		int code; // -100: INFO_FROM_USER, -101: INFO_FROM_KERNEL
		int ret;
		bool bit;
		int entries;
	} cases[] = {
		{40, SI_QUEUE_CODE, -EAGAIN, false, 0},
		{41, -100, 0, true, 0},             // kill: delivered without information
		{42, SI_USER_CODE, 0, true, 0},
		{SIGUSR2, SI_QUEUE_CODE, 0, true, 0}, // legacy, limit applies, bit only
		{SIGUSR1, -101, 0, true, 1},        // from the kernel: the limit is overridden
		{SIGTERM, SI_FROM_KERNEL, 0, true, 1},
	};
	for (auto &c : cases) {
		kernel_siginfo_t info = queue_info(c.sig, c.code);
		// The codes -100 and -101 are markers of this table that select the special pointer
		// arguments; for those rows the filled info is not used.
		kernel_siginfo_t *ip = c.code == -100 ? INFO_FROM_USER : c.code == -101 ? INFO_FROM_KERNEL : &info;
		// SIGTERM must not kill the group at send time: give it a handler.
		set_handler_of(t, c.sig, 0x1000);
		EXPECT_EQ(send_sig_info(c.sig, ip, t), c.ret) << c.sig;
		// This guard ends with the loop body, which matters because set_handler_of takes the same
		// lock at the start of the next row.
		spin_guard_irq g(&t->sighand->siglock);
		EXPECT_EQ(sigismember(&t->pending.signal, c.sig), c.bit) << c.sig;
		EXPECT_EQ(queued(&t->pending, c.sig), c.entries) << c.sig;
	}
	t->signal->rlim[RLIMIT_SIGPENDING].rlim_cur = saved;
	morva_test::unpark(&st);
}

TEST_F(Signals, StopAndContinueFlushEachOther)
{
	parked_state st;
	task_struct *t = morva_test::start_parked(&st);
	ASSERT_NE(t, nullptr);
	set_handler_of(t, SIGCONT, 0x1000); // queued, not ignored
	// SIGSTOP goes back to its default action.
	set_handler_of(t, SIGSTOP, 0);
	EXPECT_EQ(send_sig_info(SIGCONT, INFO_FROM_KERNEL, t), 0);
	// SIGCONT is now pending both in the thread's own set and in the group's shared set, so the
	// stop signal has to clear two places.
	EXPECT_EQ(do_send_sig_info(SIGCONT, INFO_FROM_KERNEL, t, PIDTYPE_TGID), 0);
	{
		spin_guard_irq g(&t->sighand->siglock);
		ASSERT_TRUE(sigismember(&t->pending.signal, SIGCONT));
		ASSERT_TRUE(sigismember(&t->signal->shared_pending.signal, SIGCONT));
	}
	EXPECT_EQ(do_send_sig_info(SIGSTOP, INFO_FROM_KERNEL, t, PIDTYPE_TGID), 0);
	// The stops are split the same way, SIGSTOP in the shared set and SIGTSTP in the thread's own,
	// so that the next SIGCONT must search both.
	EXPECT_EQ(send_sig_info(SIGTSTP, INFO_FROM_KERNEL, t), 0);
	{
		spin_guard_irq g(&t->sighand->siglock);
		EXPECT_FALSE(sigismember(&t->pending.signal, SIGCONT));
		EXPECT_FALSE(sigismember(&t->signal->shared_pending.signal, SIGCONT));
		// Checked apart from the bits: a record left in a list after its bit was cleared would
		// show up here.
		EXPECT_EQ(queued(&t->pending, SIGCONT) + queued(&t->signal->shared_pending, SIGCONT), 0);
		EXPECT_TRUE(sigismember(&t->signal->shared_pending.signal, SIGSTOP));
	}
	EXPECT_EQ(send_sig_info(SIGCONT, INFO_FROM_KERNEL, t), 0);
	{
		spin_guard_irq g(&t->sighand->siglock);
		EXPECT_FALSE(sigismember(&t->signal->shared_pending.signal, SIGSTOP));
		EXPECT_FALSE(sigismember(&t->pending.signal, SIGTSTP));
		EXPECT_EQ(queued(&t->signal->shared_pending, SIGSTOP) + queued(&t->pending, SIGTSTP), 0);
	}
	morva_test::unpark(&st);
}

// SIGCONT owes the parent a report: continued after a completed stop,
// stopped after one still in progress.
TEST_F(Signals, ContinueOwesTheRightReport)
{
	struct {
		unsigned int flags;
		int stop_count;
		unsigned int want;
	} cases[] = {
		{SIGNAL_STOP_STOPPED, 0, SIGNAL_CLD_CONTINUED | SIGNAL_STOP_CONTINUED},
		{0, 2, SIGNAL_CLD_STOPPED | SIGNAL_STOP_CONTINUED},
		{0, 0, 0},
	};
	for (auto &c : cases) {
		parked_state st;
		task_struct *t = morva_test::start_parked(&st);
		ASSERT_NE(t, nullptr);
		{
			// The stop state is written by hand, so no thread has to stop. A count of 2 without
			// the stopped flag looks like a group stop that two threads have yet to join.
			spin_guard_irq g(&t->sighand->siglock);
			t->signal->flags = c.flags;
			t->signal->group_stop_count = c.stop_count;
			// Set to a nonzero value so that the later check for 0 proves that SIGCONT cleared it.
			t->signal->group_exit_code = SIGSTOP;
		}
		EXPECT_EQ(send_sig_info(SIGCONT, INFO_FROM_KERNEL, t), 0);
		{
			spin_guard_irq g(&t->sighand->siglock);
			EXPECT_EQ(t->signal->flags & SIGNAL_STOP_MASK, c.want);
			EXPECT_EQ(t->signal->group_stop_count, 0);
			if (c.want)
				EXPECT_EQ(t->signal->group_exit_code, 0);
			// Drops the made-up state and the report it owes before the thread is let go.
			t->signal->flags = 0;
		}
		morva_test::unpark(&st);
	}
}

// A process of three threads, all parked on the same state.
struct group3 {
	parked_state st;
	// Counts the two extra threads, not the leader, so the waits look for 2.
	std::atomic<int> threads{0};
	// Written by the leader itself before it creates the other threads.
	task_struct *leader = nullptr;
};

int group_thread(void *a)
{
	group3 *g = static_cast<group3 *>(a);
	// Counted before parking: a count of 2 says that both threads are running, not that they have
	// parked.
	g->threads++;
	morva_test::park(&g->st);
	return 0;
}

int group_leader(void *a)
{
	group3 *g = static_cast<group3 *>(a);
	g->leader = get_current();
	for (int i = 0; i < 2; i++) {
		kernel_clone_args args = {};
		// With THREAD the new task joins the leader's group, and SHARE_SIGHAND gives all three one
		// handler table, so a single siglock covers the group in the tests.
		args.flags = THREAD | SHARE_SIGHAND | SHARE_VM | SHARE_FS | SHARE_FILES;
		args.fn = group_thread;
		args.fn_data = g;
		kernel_clone(&args);
	}
	board::wait_until([&] { return g->threads.load() == 2; });
	morva_test::park(&g->st);
	return 0;
}

// Returns the leader, or null if the process could not be created. All three threads keep using g,
// so it must outlive them: unpark them, or kill and reap the group, before it goes out of scope.
task_struct *start_group(group3 *g, unsigned long flags = SIGCHLD)
{
	if (user_mode_thread(group_leader, g, flags) <= 0)
		return nullptr;
	// The separate null test keeps two pointers that are both still unset from passing as a match.
	board::wait_until([&] { return g->st.self.load() == g->leader && g->leader && g->threads.load() == 2; });
	return g->leader;
}

// A signal whose default kills the group does it at send time; one that
// dumps core is left to delivery.
TEST_F(Signals, GroupFatalDecidedAtSendTime)
{
	struct {
		int sig;
		bool group_exit;
	} cases[] = {{SIGTERM, true}, {SIGUSR1, true}, {40, true}, {SIGQUIT, false}, {SIGSEGV, false}};
	for (auto &c : cases) {
		// A new group for each row, since one that has begun to exit cannot serve the next.
		group3 g;
		task_struct *t = start_group(&g);
		ASSERT_NE(t, nullptr);
		EXPECT_EQ(do_send_sig_info(c.sig, INFO_FROM_KERNEL, t, PIDTYPE_TGID), 0);
		{
			spin_guard_irq gd(&t->sighand->siglock);
			EXPECT_EQ(!!(t->signal->flags & SIGNAL_GROUP_EXIT), c.group_exit) << c.sig;
			// A group kill leaves SIGKILL pending in each thread, so the sum is 3; for the signals
			// left to delivery it is 0.
			int killed = 0;
			task_struct *it;
			for_each_thread(t, it)
				killed += sigismember(&it->pending.signal, SIGKILL);
			EXPECT_EQ(killed, c.group_exit ? 3 : 0) << c.sig;
			if (c.group_exit)
				EXPECT_EQ(t->signal->group_exit_code, c.sig);
		}
		morva_test::unpark(&g.st);
	}
}

// The last of three threads to stop sends the one CLD_STOPPED; SIGCONT
// brings one CLD_CONTINUED.
TEST_F(Signals, ThreeThreadGroupStopReportsOnce)
{
	// Running inside a process makes the current task the parent of the group, so the reports
	// arrive in a queue the test can inspect.
	morva_test::in_process([] {
		task_struct *parent = get_current();
		// SIGCHLD must be caught: its default action ignores it, and the report would not stay
		// queued.
		EXPECT_EQ(morva_test::set_handler(SIGCHLD, 0x2000), 0);
		group3 g;
		// Lets the parked threads act on their signals, without which they would not stop.
		g.st.take = true;
		task_struct *t = start_group(&g);
		ASSERT_NE(t, nullptr);
		// Copied now because t may be gone once the group has been reaped.
		pid_t nr = t->pid;
		EXPECT_EQ(kill_pid_info(SIGSTOP, INFO_FROM_KERNEL, t->thread_pid), 0);
		// Threads stop one by one, so this waits for all three and for the flag that marks the
		// group stop complete.
		board::wait_until([&] {
			int stopped = 0;
			task_struct *it;
			for_each_thread(t, it)
				stopped += !!(READ_ONCE(it->jobctl) & JOBCTL_STOPPED) && task_is_stopped(it);
			return stopped == 3 && (READ_ONCE(t->signal->flags) & SIGNAL_STOP_STOPPED);
		});
		{
			spin_guard_irq gd(&parent->sighand->siglock);
			kernel::sigpending *sp = &parent->signal->shared_pending;
			EXPECT_EQ(queued(sp, SIGCHLD), 1);
			// A failed EXPECT does not end the test, so this keeps an empty list from being read
			// as a record.
			if (queued(sp, SIGCHLD) == 1) {
				kernel::sigqueue *q = list_first_entry(&sp->list, kernel::sigqueue, list);
				EXPECT_EQ(q->info.si_code, CLD_STOPPED_CODE);
				EXPECT_EQ(q->info.chld.status, SIGSTOP);
				EXPECT_EQ(q->info.chld.pid, nr);
			}
			// SIGCHLD coalesces: with the stop report still pending, the continue report would be
			// dropped and the wait below would end at once on the old bit.
			flush_sigqueue(sp);
		}
		EXPECT_EQ(kill_pid_info(SIGCONT, INFO_FROM_KERNEL, t->thread_pid), 0);
		board::wait_until([&] { return sigismember(&parent->signal->shared_pending.signal, SIGCHLD); });
		{
			spin_guard_irq gd(&parent->sighand->siglock);
			kernel::sigqueue *q = list_first_entry(&parent->signal->shared_pending.list, kernel::sigqueue, list);
			EXPECT_EQ(q->info.si_code, CLD_CONTINUED_CODE);
			EXPECT_EQ(q->info.chld.status, SIGCONT);
			flush_sigqueue(&parent->signal->shared_pending);
		}
		// The wait is not to be ended by the child's SIGCHLD.
		kernel::sigset_t chld = {{sig_bit(SIGCHLD), 0}};
		sigprocmask(SIG_BLOCK, &chld, nullptr);
		EXPECT_EQ(kill_pid_info(SIGKILL, INFO_FROM_KERNEL, t->thread_pid), 0);
		// There is no unpark here. SIGKILL ends the threads, and the wait reaps the process before
		// g leaves the stack.
		EXPECT_EQ(kernel_wait4(nr, nullptr, 0, nullptr), nr);
	});
}

// A job-control stop (other than SIGSTOP) to an orphaned process group is
// dropped.
TEST_F(Signals, OrphanedGroupDropsTerminalStops)
{
	struct {
		bool own_group; // a group of its own under a parent in another: not orphaned
		int sig;
		bool stops;
	} cases[] = {{false, SIGTSTP, false}, {false, SIGTTIN, false}, {false, SIGSTOP, true}, {true, SIGTSTP, true}};
	for (auto &c : cases) {
		parked_state st;
		st.take = true;
		task_struct *t = morva_test::start_parked(&st);
		ASSERT_NE(t, nullptr);
		if (c.own_group) {
			// change_pid relinks the task among the process groups, so the task list is locked for
			// writing.
			write_lock_irq(&tasklist_lock);
			change_pid(t, PIDTYPE_PGID, t->thread_pid);
			write_unlock_irq(&tasklist_lock);
		}
		EXPECT_EQ(send_sig_info(c.sig, INFO_FROM_KERNEL, t), 0);
		if (c.stops) {
			board::wait_until([&] { return task_is_stopped(t); });
			EXPECT_EQ(t->signal->group_exit_code, c.sig);
		} else {
			// No longer pending and not stopped means that the thread has taken the signal and
			// dropped it; checking the stop flag alone could pass before delivery.
			board::wait_until([&] { return !signal_pending(t) && !task_is_stopped(t); });
			EXPECT_FALSE(READ_ONCE(t->signal->flags) & SIGNAL_STOP_STOPPED) << c.sig;
		}
		// Sent in all rows, needed where the thread did stop: it has to run again before it can
		// leave its parking loop.
		EXPECT_EQ(send_sig_info(SIGCONT, INFO_FROM_KERNEL, t), 0);
		morva_test::unpark(&st);
	}
}

// Setting a handler to ignore (or to a default that ignores) discards what
// is pending, blocked or not, in the group and every thread.
TEST_F(Signals, IgnoreDiscardsPending)
{
	morva_test::in_process([] {
		task_struct *me = get_current();
		struct {
			int sig;
			unsigned long handler; // the new one
			bool blocked;
			bool discarded;
		} cases[] = {
			{SIGUSR1, 1, true, true},
			{SIGUSR1, 1, false, true},
			{SIGCHLD, 0, true, true},
			{SIGUSR2, 0x3000, true, false},
			{SIGTERM, 0, true, false}, // the default kills: kept
		};
		for (auto &c : cases) {
			kernel::sigset_t block = {{0, 0}};
			sigaddset(&block, c.sig);
			EXPECT_EQ(sigprocmask(c.blocked ? SIG_BLOCK : SIG_UNBLOCK, &block, nullptr), 0);
			// Caught first, so that both sends below are queued; SIGCHLD under its default would
			// be ignored at once.
			EXPECT_EQ(morva_test::set_handler(c.sig, 0x1000), 0);
			EXPECT_EQ(send_sig_info(c.sig, INFO_FROM_KERNEL, me), 0);
			// One copy goes to the thread and one to the group, since the handler change has to
			// clear both sets.
			EXPECT_EQ(do_send_sig_info(c.sig, INFO_FROM_KERNEL, me, PIDTYPE_TGID), 0);
			EXPECT_EQ(morva_test::set_handler(c.sig, c.handler), 0);
			{
				spin_guard_irq g(&me->sighand->siglock);
				EXPECT_EQ(!sigismember(&me->pending.signal, c.sig), c.discarded) << c.sig;
				EXPECT_EQ(!sigismember(&me->signal->shared_pending.signal, c.sig), c.discarded) << c.sig;
				EXPECT_EQ(queued(&me->pending, c.sig) == 0, c.discarded) << c.sig;
			}
			// Flushed before the unblock below: the kept SIGTERM now has its default action, and
			// would be deliverable and fatal.
			flush_signals(me);
			EXPECT_EQ(sigprocmask(SIG_UNBLOCK, &block, nullptr), 0);
		}
	});
}

// A forced signal that is blocked or ignored is unblocked with the default
// handler; in exit mode the entry becomes fixed.
TEST_F(Signals, ForcedSignalsResetTheirHandler)
{
	morva_test::in_process([] {
		task_struct *me = get_current();
		kernel::sigset_t block = {{0, 0}};
		sigaddset(&block, SIGSEGV);
		sigprocmask(SIG_BLOCK, &block, nullptr);
		// Now SIGSEGV is both blocked and ignored, so the forced send has to undo both.
		EXPECT_EQ(morva_test::set_handler(SIGSEGV, 1), 0);
		force_sig_fault(SIGSEGV, 1, reinterpret_cast<void __user *>(0x1234));
		EXPECT_EQ(me->sighand->action[SIGSEGV - 1].handler, nullptr);
		EXPECT_FALSE(sigismember(&me->blocked, SIGSEGV));
		{
			spin_guard_irq g(&me->sighand->siglock);
			ASSERT_EQ(queued(&me->pending, SIGSEGV), 1);
			kernel::sigqueue *q = list_first_entry(&me->pending.list, kernel::sigqueue, list);
			EXPECT_EQ(q->info.si_code, 1);
			EXPECT_EQ(q->info.fault.addr, reinterpret_cast<void __user *>(0x1234));
		}
		// Taken first even though SIGUSR1 arrived earlier.
		flush_signals(me);
		EXPECT_EQ(morva_test::set_handler(SIGUSR1, 0x1000), 0);
		// The first forced signal reset this entry to the default, under which get_signal would
		// end the process instead of returning a handler.
		EXPECT_EQ(morva_test::set_handler(SIGSEGV, 0x1000), 0);
		send_sig_info(SIGUSR1, INFO_FROM_KERNEL, me);
		force_sig_fault(SIGSEGV, 1, nullptr);
		ksignal ks = {};
		EXPECT_TRUE(get_signal(&ks));
		EXPECT_EQ(ks.sig, SIGSEGV);
		// SIGSEGV was neither blocked nor ignored this time, so the forced send left the handler
		// in place.
		EXPECT_EQ(ks.ka.handler, reinterpret_cast<void *>(0x1000));
		flush_signals(me);

		EXPECT_EQ(morva_test::set_handler(SIGXCPU, 0x1000), 0);
		force_exit_sig(SIGXCPU);
		EXPECT_TRUE(me->sighand->action[SIGXCPU - 1].flags & SA_FIXED);
		EXPECT_EQ(morva_test::set_handler(SIGXCPU, 0x1000), -EINVAL) << "fixed by the forced exit";
		k_sigaction old;
		// A fixed entry refuses even a query, while SIGKILL below refuses only a change.
		EXPECT_EQ(do_sigaction(SIGXCPU, nullptr, &old), -EINVAL);
		EXPECT_EQ(do_sigaction(SIGKILL, nullptr, &old), 0) << "a query of SIGKILL is fine";
		k_sigaction act = {};
		EXPECT_EQ(do_sigaction(SIGKILL, &act, nullptr), -EINVAL);
		// Removes the forced SIGXCPU, which would otherwise still be pending when the function
		// returns.
		flush_signals(me);
	});
}

// A handler reset after one delivery is the default for the next; the mask
// of a handler blocks the signal unless it asks not to be.
TEST_F(Signals, DeliveryMasksAndReset)
{
	morva_test::in_process([] {
		task_struct *me = get_current();
		struct {
			unsigned long flags;
			bool blocked_during;
			bool default_after;
		} cases[] = {{0, true, false}, {SA_NODEFER, false, false}, {SA_RESETHAND, true, true}};
		for (auto &c : cases) {
			EXPECT_EQ(morva_test::set_handler(SIGUSR2, 0x4000, c.flags), 0);
			kernel::sigset_t none = {{0, 0}};
			// The previous row may have left SIGUSR2 blocked, since no handler returns here to
			// restore the mask; get_signal would then find nothing.
			set_current_blocked(&none);
			EXPECT_EQ(send_sig_info(SIGUSR2, INFO_FROM_KERNEL, me), 0);
			ksignal ks = {};
			ASSERT_TRUE(get_signal(&ks));
			EXPECT_EQ(ks.sig, SIGUSR2);
			// No handler frame is built; the first argument reports success, and this call then
			// applies the handler's mask to the current task.
			signal_setup_done(0, &ks, 0);
			EXPECT_EQ(sigismember(&me->blocked, SIGUSR2), c.blocked_during);
			// Reads the table, not the copy in ks.ka, which still holds the handler to run for
			// this delivery.
			EXPECT_EQ(me->sighand->action[SIGUSR2 - 1].handler == nullptr, c.default_after);
		}
		kernel::sigset_t none = {{0, 0}};
		set_current_blocked(&none);
	});
}

// A plain TEST without the fixture: both functions work from the signal number and code alone, so
// no machine is needed.
TEST(SignalLayouts, ClassesAndKnownCodes)
{
	// Layout and known are separate answers, because an unknown code still gets a layout: SIGUSR1
	// with -8 is SIL_RT but not known. For SIGUSR1, code 3 is a poll code, while 7 falls back to
	// SIL_KILL.
	struct {
		int sig, code;
		enum siginfo_layout layout;
		bool known;
	} cases[] = {
		{SIGSEGV, 1, SIL_FAULT, true},       {SIGSEGV, 3, SIL_FAULT_BNDERR, true},
		{SIGSEGV, 4, SIL_FAULT_PKUERR, true}, {SIGSEGV, 11, SIL_KILL, false},
		{SIGBUS, 4, SIL_FAULT_MCEERR, true},  {SIGTRAP, 6, SIL_FAULT_PERF_EVENT, true},
		{SIGCHLD, 5, SIL_CHLD, true},         {SIGSYS, 1, SIL_SYS, true},
		{SIGUSR1, 3, SIL_POLL, true},         {SIGUSR1, 7, SIL_KILL, false},
		{40, 1, SIL_POLL, true},              {SIGUSR1, SI_TIMER_CODE, SIL_TIMER, true},
		{SIGUSR1, SI_IO_EVENT, SIL_POLL, true}, {SIGUSR1, SI_QUEUE_CODE, SIL_RT, true},
		{SIGUSR1, -8, SIL_RT, false},         {SIGUSR1, SI_ASYNC_NAME, SIL_RT, true},
		{SIGUSR1, 0, SIL_KILL, true},         {SIGUSR1, SI_FROM_KERNEL, SIL_KILL, true},
		{SIGUSR1, 0x81, SIL_KILL, false},
	};
	for (auto &c : cases) {
		EXPECT_EQ(siginfo_layout((unsigned)c.sig, c.code), c.layout) << c.sig << " " << c.code;
		EXPECT_EQ(known_siginfo_layout((unsigned)c.sig, c.code), c.known) << c.sig << " " << c.code;
	}
}

} // namespace
