// The scheduler on the hosted board: tasks switching on and across CPUs,
// wake-ups, reschedule IPIs, the idle loop, sleeping with signals pending
// and scheduling in atomic context.
#include <gtest/gtest.h>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

#include "locking/lock_helpers.h"
#include "support/tasks.h"
#include "support/log_console.h"
#include "morva/sched_clock.h"
#include "../../kernel/sched/sched.h"

namespace {

using namespace locktest;
namespace k = kernel;

// Checked at every switch, under the switching CPU's run-queue lock.
std::atomic<long> switches{0};
std::atomic<long> violations{0};
// Points to string literals, so the pointer stays valid. SetUp does not reset it: its text matters
// when violations is not 0, and by then violated() has stored a new one.
std::atomic<const char *> first_violation{nullptr};

void violated(const char *what)
{
	// The increment returns the old value atomically, so of several CPUs failing at once one sees
	// 0 and stores its text.
	if (violations++ == 0)
		first_violation = what;
}

// Runs when the run queue already names next as curr but prev has not yet let go of its CPU. It
// records what it finds and leaves the failure report to TearDown.
void check_switch(k::task_struct *prev, k::task_struct *next)
{
	switches++;
	k::rq *rq = k::this_rq();
	if (rq->curr != next)
		violated("curr is not the task switched to");
	if (int(k::task_cpu(next)) != k::cpu_of(rq))
		violated("next runs on another CPU's queue");
	if (!__atomic_load_n(&next->on_cpu, __ATOMIC_RELAXED))
		violated("next not marked on its CPU");
	// on_cpu keeps another CPU from running prev while its stack is still in use here.
	if (!__atomic_load_n(&prev->on_cpu, __ATOMIC_RELAXED))
		violated("prev left its CPU before the switch ended");
	if (next != rq->idle && __atomic_load_n(&next->on_rq, __ATOMIC_RELAXED) != k::TASK_ON_RQ_QUEUED)
		violated("next is not queued");
	unsigned int prev_state = __atomic_load_n(&prev->__state, __ATOMIC_RELAXED);
	int prev_on_rq = __atomic_load_n(&prev->on_rq, __ATOMIC_RELAXED);
	// A prev that was preempted or yielded is still running and must stay queued; one that went to
	// sleep has another state and may leave.
	if (prev != rq->idle && prev_state == k::TASK_RUNNING && prev_on_rq != k::TASK_ON_RQ_QUEUED)
		violated("a running prev left its queue");
	if (!rq->idle || __atomic_load_n(&rq->idle->on_rq, __ATOMIC_RELAXED) != k::TASK_ON_RQ_QUEUED)
		violated("the idle task is not on its queue");
}

class Schedule : public ::testing::Test {
protected:
	board::machine machine;
	void SetUp() override
	{
		switches = 0;
		violations = 0;
		board::set_switch_check(check_switch);
	}
	void TearDown() override
	{
		// Taken out first, so that later switches do not change the count while it is checked.
		board::set_switch_check(nullptr);
		EXPECT_EQ(violations.load(), 0) << first_violation.load();
	}
};

// Sleeps until `turn` names this task, then passes the turn on.
struct pingpong {
	std::atomic<int> turn{0};
	std::atomic<k::task_struct *> ts[2]{};
	std::atomic<long> rounds_done{0};
};

void play(pingpong &g, int me, long rounds)
{
	// Each side publishes itself and then waits for the other, since the wake-up below needs the
	// partner's task pointer.
	g.ts[me] = k::get_current();
	board::notify();
	while (!g.ts[1 - me].load())
		board::wait_until([&] { return g.ts[1 - me].load() != nullptr; });
	for (long r = 0; r < rounds; r++) {
		for (;;) {
			// The state is set before turn is read. If the partner passes the turn after that
			// read, its wake-up sets the state back to running and schedule() does not leave this
			// task asleep. With the order reversed that wake-up could be lost.
			k::set_current_state(k::TASK_UNINTERRUPTIBLE);
			if (g.turn.load() == me)
				break;
			k::schedule();
		}
		k::__set_current_state(k::TASK_RUNNING);
		// turn changes before the wake-up, so the woken partner finds it and leaves its loop. The
		// result of the wake-up is ignored, as the partner may not be asleep.
		g.turn = 1 - me;
		k::wake_up_process(g.ts[1 - me].load());
		g.rounds_done++;
	}
}

// Waits for `done` (sleeping, so the caller's CPU runs other tasks) while
// `progress` keeps moving; a stall is a lost wake-up.
template <typename Done, typename Progress> void watch(Done done, Progress progress)
{
	long last = -1;
	auto since = std::chrono::steady_clock::now();
	bool stalled = false;
	board::wait_until([&] {
		long now = progress();
		// Any change restarts the 20 s, so a slow run is not taken for a stalled one.
		if (now != last) {
			last = now;
			since = std::chrono::steady_clock::now();
		} else if (std::chrono::steady_clock::now() - since > std::chrono::seconds(20)) {
			stalled = true;
		}
		return stalled || done();
	});
	// Ends the whole process at once, because joining tasks that still sleep would hang.
	if (stalled) {
		std::fprintf(stderr, "no progress for 20 s at %ld: a wake-up was lost\n", last);
		std::_Exit(1);
	}
}

TEST_F(Schedule, SixteenTasksPingPongAcrossCpus)
{
	constexpr int pairs = 8;
	// 12500 rounds per side, so a game ends at 25000 and the eight together at 200000.
	constexpr long rounds = 100000 / pairs;
	pingpong games[pairs];
	std::vector<board::task *> tasks;
	for (int i = 0; i < pairs; i++)
		for (int side = 0; side < 2; side++) {
			// The two sides of a game on neighbouring CPUs of 1-3; the
			// test's own task watches from CPU 0.
			int cpu = 1 + (i + side) % 3;
			// i and side are captured by value because the loops change them. games is captured by
			// reference, which holds because the tasks are joined before it goes out of scope.
			tasks.push_back(board::task_start(cpu, [&games, i, side] { play(games[i], side, rounds); }));
		}
	auto all_done = [&] {
		for (auto &g : games)
			if (g.rounds_done.load() != 2 * rounds)
				return false;
		return true;
	};
	auto total = [&] {
		long n = 0;
		for (auto &g : games)
			n += g.rounds_done.load();
		return n;
	};
	watch(all_done, total);
	for (auto *t : tasks)
		board::task_join(t);
	EXPECT_EQ(total(), 2 * rounds * pairs);
	EXPECT_GE(switches.load(), 2 * rounds * pairs);
}

TEST_F(Schedule, TasksStayOnTheirCpuAndCountSwitches)
{
	pingpong g;
	k::task_struct *ts[2];
	board::task *a = board::task_start(2, [&] {
		ts[0] = k::get_current();
		play(g, 0, 1000);
	});
	board::task *b = board::task_start(2, [&] {
		ts[1] = k::get_current();
		play(g, 1, 1000);
		EXPECT_EQ(k::raw_smp_processor_id(), 2);
	});
	watch([&] { return g.rounds_done.load() == 2000; }, [&] { return g.rounds_done.load(); });
	// Sharing one CPU, each side sleeps once per round it waits for.
	EXPECT_GE(morva_test::sleeps(ts[0]) + morva_test::sleeps(ts[1]), 1999ul);
	board::task_join(a);
	board::task_join(b);
}

// Holds its CPU, spinning with interrupts on, until released.
struct spinner {
	std::atomic<bool> release{false};
	std::atomic<k::task_struct *> ts{nullptr};
	board::task *t = nullptr;
	void start(int cpu)
	{
		t = board::task_start(cpu, [this] {
			ts = k::get_current();
			board::notify();
			hold_cpu_until(release);
		});
		// Waits until the task has run on its CPU, so that a reschedule request made afterwards
		// finds it there.
		board::wait_until([this] { return ts.load() != nullptr; });
	}
	void stop()
	{
		release = true;
		board::task_join(t);
	}
};

void resched_remote(int cpu)
{
	k::rq *rq = k::cpu_rq(cpu);
	// resched_curr is called with the run-queue lock held and interrupts off.
	unsigned long flags = k::_raw_spin_lock_irqsave(k::rq_lockp(rq));
	k::resched_curr(rq);
	k::raw_spin_unlock_irqrestore(k::rq_lockp(rq), flags);
}

TEST_F(Schedule, RemoteReschedSendsOneIpiUntilServed)
{
	spinner s;
	s.start(1);
	// The count starts here, as starting the spinner may have sent IPIs of its own.
	board::u64 before = board::ipis_sent(1);
	resched_remote(1);
	EXPECT_EQ(board::ipis_sent(1), before + 1);
	// The spinner does not schedule while it holds the CPU, so the flag stays set and the next
	// requests find it.
	EXPECT_TRUE(k::test_tsk_need_resched(s.ts.load()));
	// Already set: no second IPI.
	resched_remote(1);
	resched_remote(1);
	EXPECT_EQ(board::ipis_sent(1), before + 1);
	// The local form sets the flag without any IPI.
	board::u64 own = board::ipis_sent(0);
	resched_remote(0);
	EXPECT_TRUE(k::test_tsk_need_resched(k::get_current()));
	EXPECT_EQ(board::ipis_sent(0), own);
	// Withdraws the request, so that this task does not give up CPU 0 because of it.
	k::clear_tsk_need_resched(k::get_current());
	s.stop();
}

TEST_F(Schedule, IdleCpuWithNothingRunnableDoesNotSwitch)
{
	k::rq *rq = k::cpu_rq(3);
	// The switch and IPI counts are compared exactly, so CPU 3 has to come to rest before they are
	// read.
	board::wait_until([&] { return k::idle_cpu(3) != 0; });
	board::u64 switches_before = rq->nr_switches;
	board::u64 ipis = board::ipis_sent(3);
	resched_remote(3);
	EXPECT_EQ(board::ipis_sent(3), ipis + 1);
	// The idle loop wakes, finds nothing runnable and clears the request.
	board::wait_until([&] { return !k::test_tsk_need_resched(rq->idle); });
	EXPECT_EQ(rq->nr_switches, switches_before);
	EXPECT_EQ(rq->curr, rq->idle);
	EXPECT_EQ(rq->last_seen_need_resched_ns, 0u);
	// Served: the next request interrupts again.
	resched_remote(3);
	EXPECT_EQ(board::ipis_sent(3), ipis + 2);
}

TEST_F(Schedule, WokenTaskRunsOnItsCpuAfterTheIdleLoop)
{
	std::atomic<int> ran_on{-1};
	spawned s;
	spawn(s, 3, [&] {
		sleep_until_woken();
		ran_on = k::raw_smp_processor_id();
	});
	// Without this wait the wake-up could come before the sleep, and the first call need not
	// return 1.
	morva_test::wait_asleep(s.ts);
	EXPECT_TRUE(k::idle_cpu(3));
	EXPECT_EQ(k::wake_up_process(s.ts), 1);
	EXPECT_EQ(k::wake_up_process(s.ts), 0) << "already running";
	join(s);
	EXPECT_EQ(ran_on.load(), 3);
}

// How a sleeping state meets a pending signal.
struct signal_case {
	const char *name;
	unsigned int state;
	int sig;
	// True where the signal does not stop the sleep: an interruptible sleep gives way to any
	// signal, a killable one to SIGKILL, the uninterruptible and idle states to none.
	bool sleeps;
};

const signal_case signal_cases[] = {
	{"interruptible, any signal", k::TASK_INTERRUPTIBLE, 10, false},
	{"interruptible, SIGKILL", k::TASK_INTERRUPTIBLE, SIGKILL, false},
	{"uninterruptible, SIGKILL", k::TASK_UNINTERRUPTIBLE, SIGKILL, true},
	{"killable, SIGKILL", k::TASK_KILLABLE, SIGKILL, false},
	{"killable, other signal", k::TASK_KILLABLE, 10, true},
	{"idle, SIGKILL", k::TASK_IDLE, SIGKILL, true},
};

TEST_F(Schedule, SleepingStateAgainstPendingSignal)
{
	for (const signal_case &c : signal_cases) {
		SCOPED_TRACE(c.name);
		std::atomic<unsigned int> state_after{~0u};
		std::atomic<unsigned long> slept{0};
		spawned s;
		spawn(s, 1, [&] {
			k::task_struct *me = k::get_current();
			// Signal n is bit n - 1, so signal 10 gives 0x200. The task marks itself before it
			// sleeps, so no wake-up comes with the signal and schedule() alone decides whether to
			// sleep.
			__atomic_fetch_or(&me->pending.signal.sig[0], 1ul << (c.sig - 1), __ATOMIC_SEQ_CST);
			k::set_tsk_thread_flag(me, TIF_SIGPENDING);
			unsigned long before = morva_test::sleeps(me);
			k::set_current_state(c.state);
			k::schedule();
			state_after = __atomic_load_n(&me->__state, __ATOMIC_SEQ_CST);
			slept = morva_test::sleeps(me) - before;
			morva_test::clear_signals(me);
		});
		// The other cases return from schedule() by themselves; waiting for them to fall asleep
		// could go on without end.
		if (c.sleeps) {
			morva_test::wait_asleep(s.ts);
			EXPECT_EQ(k::wake_up_state(s.ts, c.state), 1);
		}
		join(s);
		EXPECT_EQ(state_after.load(), k::TASK_RUNNING);
		EXPECT_EQ(slept.load(), c.sleeps ? 1ul : 0ul);
	}
}

TEST_F(Schedule, NoLoadSleepIsNotCountedUninterruptible)
{
	const struct {
		unsigned int state;
		unsigned int counted;
	} cases[] = {{k::TASK_UNINTERRUPTIBLE, 1}, {k::TASK_IDLE, 0}, {k::TASK_INTERRUPTIBLE, 0}};
	for (auto &c : cases) {
		k::rq *rq = k::cpu_rq(2);
		unsigned int before = rq->nr_uninterruptible;
		spawned s;
		spawn(s, 2, [&] {
			k::set_current_state(c.state);
			k::schedule();
		});
		morva_test::wait_asleep(s.ts);
		// TASK_IDLE ignores signals like TASK_UNINTERRUPTIBLE but is left out of this count. The
		// wake-up must undo what the sleep added, as the check after the join shows.
		EXPECT_EQ(rq->nr_uninterruptible - before, c.counted) << c.state;
		k::wake_up_state(s.ts, c.state);
		join(s);
		EXPECT_EQ(rq->nr_uninterruptible, before);
	}
}

TEST_F(Schedule, SchedulingWhileAtomicIsReported)
{
	morva_test::LogConsole log;
	std::atomic<int> count_after{-1};
	std::string expect;
	board::run_on(1, [&] {
		k::task_struct *me = k::get_current();
		char buf[96];
		std::snprintf(buf, sizeof buf, "BUG: scheduling while atomic: %s/%d/0x00000001\n", me->comm, me->pid);
		expect = buf;
		// This is the 1 in the expected message. It has no matching enable, because schedule()
		// sets the count back to 0 and an enable would then take it below.
		k::preempt_disable();
		k::schedule();
		count_after = k::preempt_count();
	});
	EXPECT_TRUE(log.has(expect)) << log.out;
	EXPECT_EQ(count_after.load(), 0) << "scheduling goes on with the count forced to 0";
}

// The scheduler's clock for the test below: moved only by the test.
std::atomic<board::u64> sched_ns{0};
board::u64 read_sched_ns() { return sched_ns.load(); }

TEST_F(Schedule, CondReschedYieldsOnlyWhenAsked)
{
	// 64 bits at 1000000000 counts per second: one count is 1 ns, so the 10000000 added below are
	// 10 ms.
	k::sched_clock_register(read_sched_ns, 64, 1000000000);
	std::atomic<int> order{0};
	std::atomic<int> second_ran_at{-1};
	std::atomic<int> result_without{-1}, result_with{-1}, result_masked{-1};
	std::atomic<bool> go{false};
	// Both on CPU 1, the second queued behind the first, which holds the CPU.
	board::task *first = board::task_start(1, [&] {
		hold_cpu_until(go);
		result_without = k::__cond_resched();
		local_irq_disable();
		k::set_tsk_need_resched(k::get_current());
		// With interrupts off the call returns 0 although the flag is set. The flag stays set and
		// is what the third call acts on.
		result_masked = k::__cond_resched();
		local_irq_enable();
		// A tick later the first has used up its slice: the fair class
		// then picks the other task, which runs in here.
		sched_ns += 10000000;
		result_with = k::__cond_resched();
		order++;
	});
	// Reads 0 if it runs inside the first task's third call, before order is raised; a 1 would
	// mean that it had to wait until the first went on.
	board::task *second = board::task_start(1, [&] { second_ran_at = order.load(); });
	// Released after the second task was started, so there is another task to yield to.
	go = true;
	board::task_join(first);
	board::task_join(second);
	EXPECT_EQ(result_without.load(), 0);
	EXPECT_EQ(result_masked.load(), 0);
	EXPECT_EQ(result_with.load(), 1);
	EXPECT_EQ(second_ran_at.load(), 0);
}

} // namespace
