// Process exit and waiting on the hosted board: exit statuses, the wait
// option table, reparenting to the nearest subreaper, the orphaned-group
// SIGHUP and SIGCONT, automatic reaping, and an oops inside exit.
#include <gtest/gtest.h>
#include <atomic>
#include <cstdint>
#include "process/process_run.h"
#include "support/log_console.h"
#include "morva/signal.h"
#include "morva/sched.h"
#include "morva/sched/signal.h"
#include "morva/sched/task.h"
#include "morva/pid.h"
#include "morva/errno.h"
#include "morva/guard.h"

namespace {

using namespace kernel;
using morva_test::parked_state;

constexpr u32 STAT = 0x10000; // the user word wait4 stores the status in

class Exit : public ::testing::Test {
protected:
	board::machine machine;
	void SetUp() override
	{
		morva_test::ensure_init_process();
		board::user_reset();
		board::user_map(STAT, PAGE_SIZE, board::uprot::read_write);
	}
};

int user_stat()
{
	int v = 0;
	board::user_peek(STAT, &v, sizeof v);
	return v;
}

int __user *stat_addr() { return reinterpret_cast<int __user *>((std::uintptr_t)STAT); }

// A child that runs fn and then returns (ending with status 0).
template <typename F> pid_t child(F *fn, unsigned long exit_signal = SIGCHLD)
{
	return user_mode_thread([](void *a) { (*static_cast<F *>(a))(); return 0; }, fn, exit_signal);
}

// The parent side of each test: a process whose children stay zombies
// until it waits for them.
template <typename F> void as_parent(F fn)
{
	morva_test::in_process([&] {
		EXPECT_EQ(morva_test::set_handler(SIGCHLD, 0), 0);
		fn();
	});
}

TEST_F(Exit, StatusOfEachEnd)
{
	as_parent([] {
		struct {
			int how; // 0 exit, 1 exit_group, 2 killed
			int code;
			int status;
		} cases[] = {{0, 0x1ff, 0xff00}, {0, 0, 0}, {1, 3, 0x300}, {2, SIGKILL, SIGKILL}, {2, SIGTERM, SIGTERM}};
		for (auto &c : cases) {
			parked_state st;
			auto body = [&] {
				if (c.how == 0)
					sys_exit(c.code);
				if (c.how == 1)
					sys_exit_group(c.code);
				st.take = true;
				morva_test::park(&st);
			};
			pid_t nr = child(&body);
			ASSERT_GT(nr, 0);
			if (c.how == 2) {
				board::wait_until([&] { return st.self.load() != nullptr; });
				EXPECT_EQ(kill_pid_info(c.code, INFO_FROM_KERNEL, find_vpid(nr)), 0);
			}
			EXPECT_EQ(kernel_wait4(nr, stat_addr(), 0, nullptr), nr);
			EXPECT_EQ(user_stat(), c.status) << c.how << " " << c.code;
			EXPECT_EQ(find_vpid(nr), nullptr) << "reaped";
		}
	});
}

TEST_F(Exit, WaitOptionTable)
{
	as_parent([] {
		wait_report r = {};
		// Bad options and selectors, and no children at all.
		EXPECT_EQ(kernel_wait4(-1, nullptr, WEXITED, nullptr), -EINVAL);
		EXPECT_EQ(kernel_wait4(-2147483647 - 1, nullptr, 0, nullptr), -ESRCH);
		EXPECT_EQ(kernel_waitid(0, 0, &r, WNOHANG, nullptr), -EINVAL) << "no event asked";
		EXPECT_EQ(kernel_waitid(1, 0, &r, WEXITED, nullptr), -EINVAL);
		EXPECT_EQ(kernel_waitid(7, 1, &r, WEXITED, nullptr), -EINVAL);
		EXPECT_EQ(kernel_wait4(-1, nullptr, 0, nullptr), -ECHILD) << "at once, without WNOHANG";
		EXPECT_EQ(kernel_waitid(0, 0, &r, WEXITED, nullptr), -ECHILD);

		// A running child: nothing with WNOHANG.
		parked_state st;
		task_struct *t = morva_test::start_parked(&st);
		ASSERT_NE(t, nullptr);
		pid_t nr = t->pid;
		EXPECT_EQ(kernel_wait4(nr, nullptr, WNOHANG, nullptr), 0);
		EXPECT_EQ(kernel_waitid(0, 0, &r, WEXITED | WNOHANG, nullptr), 0);
		st.go.store(1);
		wake_up_process(t);

		// WNOWAIT reports the zombie twice; wait4 then reaps it.
		r = {};
		EXPECT_EQ(kernel_waitid(1, nr, &r, WEXITED | WNOWAIT, nullptr), nr);
		EXPECT_EQ(r.pid, nr);
		EXPECT_EQ(r.cause, CLD_EXITED_CODE);
		EXPECT_EQ(kernel_waitid(1, nr, &r, WEXITED | WNOWAIT, nullptr), nr);
		EXPECT_EQ(kernel_wait4(nr, stat_addr(), 0, nullptr), nr);
		EXPECT_EQ(kernel_wait4(nr, nullptr, WNOHANG, nullptr), -ECHILD);

		// Exit signal 0: only __WCLONE or __WALL find it.
		auto quick = [] {};
		struct {
			int options;
			bool found;
		} clone_cases[] = {{0, false}, {WAIT_CLONE, true}, {WAIT_ALL, true}};
		for (auto &c : clone_cases) {
			pid_t q = child(&quick, 0);
			ASSERT_GT(q, 0);
			if (c.found) {
				EXPECT_EQ(kernel_wait4(q, nullptr, c.options, nullptr), q) << c.options;
			} else {
				EXPECT_EQ(kernel_wait4(q, nullptr, c.options, nullptr), -ECHILD) << "invisible to a plain wait";
				EXPECT_EQ(kernel_wait4(q, nullptr, WAIT_ALL, nullptr), q);
			}
		}
	});
}

// A stop is reported once as (sig << 8) | 0x7f; a continue as 0xffff, or
// SIGCONT with cause 6 through waitid.
TEST_F(Exit, StoppedAndContinuedReports)
{
	as_parent([] {
		parked_state st;
		st.take = true;
		task_struct *t = morva_test::start_parked(&st);
		ASSERT_NE(t, nullptr);
		pid_t nr = t->pid;
		write_lock_irq(&tasklist_lock); // a group of its own: stops are not dropped
		change_pid(t, PIDTYPE_PGID, t->thread_pid);
		write_unlock_irq(&tasklist_lock);
		kernel::sigset_t chld = {{sig_bit(SIGCHLD), 0}};
		sigprocmask(SIG_BLOCK, &chld, nullptr);

		EXPECT_EQ(send_sig_info(SIGTSTP, INFO_FROM_KERNEL, t), 0);
		EXPECT_EQ(kernel_wait4(nr, stat_addr(), WUNTRACED, nullptr), nr);
		EXPECT_EQ(user_stat(), (SIGTSTP << 8) | 0x7f);
		EXPECT_EQ(kernel_wait4(nr, stat_addr(), WUNTRACED | WNOHANG, nullptr), 0) << "reported once";

		EXPECT_EQ(send_sig_info(SIGCONT, INFO_FROM_KERNEL, t), 0);
		wait_report r = {};
		EXPECT_EQ(kernel_waitid(1, nr, &r, WCONTINUED | WNOWAIT, nullptr), nr);
		EXPECT_EQ(r.status, SIGCONT);
		EXPECT_EQ(r.cause, CLD_CONTINUED_CODE);
		EXPECT_EQ(kernel_wait4(nr, stat_addr(), WCONTINUED, nullptr), nr);
		EXPECT_EQ(user_stat(), 0xffff);
		EXPECT_EQ(kernel_wait4(nr, stat_addr(), WCONTINUED | WNOHANG, nullptr), 0);

		st.go.store(1);
		wake_up_process(t);
		EXPECT_EQ(kernel_wait4(nr, nullptr, 0, nullptr), nr);
		flush_signals(get_current());
		sigprocmask(SIG_UNBLOCK, &chld, nullptr);
	});
}

// Orphans go to the nearest subreaper ancestor, else to the namespace's init.
TEST_F(Exit, OrphansGoToTheNearestSubreaper)
{
	for (bool subreaper : {true, false}) {
		as_parent([subreaper] {
			task_struct *me = get_current();
			me->signal->is_child_subreaper = subreaper;
			parked_state grandchild;
			auto middle = [&] { morva_test::start_parked(&grandchild); };
			pid_t m = child(&middle);
			ASSERT_GT(m, 0);
			EXPECT_EQ(kernel_wait4(m, nullptr, 0, nullptr), m);
			task_struct *g = grandchild.self.load();
			ASSERT_NE(g, nullptr);
			task_struct *want = subreaper ? me : find_task_by_vpid(1);
			EXPECT_EQ(READ_ONCE(g->real_parent), want) << subreaper;
			morva_test::unpark(&grandchild);
			if (subreaper)
				EXPECT_GT(kernel_wait4(-1, nullptr, 0, nullptr), 0);
			me->signal->is_child_subreaper = 0;
		});
	}
}

// A process group that becomes orphaned while a member is stopped gets
// SIGHUP and then SIGCONT.
TEST_F(Exit, NewlyOrphanedStoppedGroupIsHungUpAndContinued)
{
	as_parent([] {
		parked_state g;
		g.take = true;
		std::atomic<int> stopped{0};
		auto middle = [&] {
			// The middle process leads a group of its own that its child joins.
			write_lock_irq(&tasklist_lock);
			change_pid(get_current(), PIDTYPE_PGID, get_current()->thread_pid);
			write_unlock_irq(&tasklist_lock);
			auto leaf = [&] {
				morva_test::set_handler(SIGHUP, 0x1000);
				morva_test::set_handler(SIGCONT, 0x1000);
				morva_test::park(&g);
			};
			child(&leaf);
			board::wait_until([&] { return g.self.load() != nullptr; });
			send_sig_info(SIGSTOP, INFO_FROM_KERNEL, g.self.load());
			board::wait_until([&] { return READ_ONCE(g.self.load()->signal->flags) & SIGNAL_STOP_STOPPED; });
			stopped.store(1);
		};
		pid_t m = child(&middle);
		ASSERT_GT(m, 0);
		EXPECT_EQ(kernel_wait4(m, nullptr, 0, nullptr), m);
		ASSERT_EQ(stopped.load(), 1);
		board::wait_until([&] { return g.delivered[SIGHUP].load() && g.delivered[SIGCONT].load(); });
		EXPECT_EQ(g.delivered[SIGHUP].load(), 1);
		EXPECT_EQ(g.delivered[SIGCONT].load(), 1);
		EXPECT_FALSE(task_is_stopped(g.self.load()));
		morva_test::unpark(&g);
	});
}

// A parent that ignores SIGCHLD has its children reaped as they end; with
// SA_NOCLDWAIT it still gets the SIGCHLD.
TEST_F(Exit, IgnoringParentReapsAtOnce)
{
	struct {
		unsigned long handler, flags;
		bool sigchld;
	} cases[] = {{1, 0, false}, {0x1000, SA_NOCLDWAIT, true}};
	for (auto &c : cases) {
		morva_test::in_process([&] {
			task_struct *me = get_current();
			EXPECT_EQ(morva_test::set_handler(SIGCHLD, c.handler, c.flags), 0);
			kernel::sigset_t chld = {{sig_bit(SIGCHLD), 0}};
			sigprocmask(SIG_BLOCK, &chld, nullptr);
			std::atomic<int> ran{0};
			auto quick = [&] { ran.store(1); };
			pid_t nr = child(&quick);
			ASSERT_GT(nr, 0);
			board::wait_until([&] { return ran.load() == 1; });
			board::wait_until([&] { return find_vpid(nr) == nullptr; });
			EXPECT_EQ(kernel_wait4(-1, nullptr, 0, nullptr), -ECHILD);
			EXPECT_EQ(sigismember(&me->signal->shared_pending.signal, SIGCHLD), c.sigchld);
			flush_signals(me);
			sigprocmask(SIG_UNBLOCK, &chld, nullptr);
		});
	}
}

// An oops in a task already exiting does not recurse: it says a reboot is
// needed and leaves the task dead, its descriptor never freed.
TEST_F(Exit, OopsInsideExitLeavesTheTaskDead)
{
	morva_test::LogConsole log;
	std::atomic<task_struct *> victim{nullptr};
	auto body = [&] {
		task_struct *me = get_current();
		get_task_struct(me);
		victim.store(me);
		me->flags |= PF_EXITING;
		make_task_dead(SIGSEGV);
	};
	pid_t nr = kernel_thread([](void *a) { (*static_cast<decltype(body) *>(a))(); return 0; }, &body, "victim", SIGCHLD);
	ASSERT_GT(nr, 0);
	board::wait_until([&] {
		task_struct *t = victim.load();
		return t && READ_ONCE(t->exit_state) == EXIT_DEAD && !READ_ONCE(t->on_cpu);
	});
	task_struct *t = victim.load();
	EXPECT_TRUE(log.has("Fixing recursive fault but reboot is needed!"));
	// Its last switch drops the scheduler's reference; the reaper's and the
	// extra one stay.
	for (int i = 0; i < 2000 && refcount_read(&t->rcu_users) != 2; i++)
		board::poll();
	EXPECT_EQ(refcount_read(&t->rcu_users), 2) << "an extra reference: never freed";
	EXPECT_NE(find_vpid(nr), nullptr) << "never released either";
}

} // namespace
