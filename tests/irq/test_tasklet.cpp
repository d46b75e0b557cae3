// Tasklets: scheduling collapses into one run, both entry-point styles,
// disabled tasklets stay queued, a tasklet rescheduling itself, the two
// vectors' order; on board CPUs, a tasklet scheduled on CPU 1 while it runs
// on CPU 0 runs on CPU 1 afterwards, and tasklet_kill waits for a queued
// tasklet to run (and refuses to wait in interrupt context).
#include <gtest/gtest.h>
#include <atomic>
#include <mutex>
#include <thread>
#include <vector>
#include "board/board.h"
#include "morva/interrupt.h"
#include "morva/irq_context.h"
#include "morva/percpu.h"
#include "morva/preempt.h"
#include "morva/sched.h"
#include "morva/wait_bit.h"
#include "support/log_console.h"
#include "support/tasks.h"
#include "asm/irqflags.h"

namespace k = kernel;

namespace {

struct run_record {
	const char *who;
	unsigned long data;
	int cpu;
	bool serving; // in softirq context
};
std::vector<run_record> runs;
std::mutex runs_lock;

void record(const char *who, unsigned long data)
{
	std::lock_guard<std::mutex> g(runs_lock);
	runs.push_back({who, data, k::smp_processor_id(), k::in_serving_softirq()});
}

void func_a(unsigned long data) { record("a", data); }
void func_b(unsigned long data) { record("b", data); }

struct Tasklet : ::testing::Test {
	k::tasklet_struct a{}, b{};
	void SetUp() override
	{
		k::wait_bit_init();
		k::softirq_init();
		k::tasklet_init(&a, func_a, 11);
		k::tasklet_init(&b, func_b, 22);
		runs.clear();
	}
	void TearDown() override
	{
		EXPECT_EQ(k::preempt_count(), 0);
		EXPECT_EQ(k::local_softirq_pending(), 0u);
	}
	template <typename Fn> static void hard_irq(Fn fn)
	{
		local_irq_disable();
		k::irq_enter();
		fn();
		k::irq_exit();
		local_irq_enable();
	}
	// The loop's hand-over leaves work pending without a thread: run it.
	static void run_pending()
	{
		k::local_bh_disable();
		k::local_bh_enable();
	}
};

TEST_F(Tasklet, ScheduledTwiceFromAHandlerRunsOnce)
{
	hard_irq([&] {
		k::tasklet_schedule(&a);
		k::tasklet_schedule(&a);
		k::tasklet_schedule(&b);
		EXPECT_TRUE(test_bit(k::TASKLET_STATE_SCHED, &a.state));
	});
	ASSERT_EQ(runs.size(), 2u);
	EXPECT_STREQ(runs[0].who, "a");
	EXPECT_EQ(runs[0].data, 11u);
	EXPECT_TRUE(runs[0].serving);
	EXPECT_STREQ(runs[1].who, "b");
	EXPECT_EQ(a.state, 0u);
}

k::tasklet_struct *callback_saw;
void callback(k::tasklet_struct *t) { callback_saw = t; }

TEST_F(Tasklet, CallbackStyleGetsTheTasklet)
{
	k::tasklet_struct t;
	k::tasklet_setup(&t, callback);
	EXPECT_TRUE(t.use_callback);
	EXPECT_EQ(t.data, 0u);
	callback_saw = nullptr;
	hard_irq([&] { k::tasklet_hi_schedule(&t); });
	EXPECT_EQ(callback_saw, &t);
}

TEST_F(Tasklet, HighPriorityListRunsFirst)
{
	hard_irq([&] {
		k::tasklet_schedule(&a);
		k::tasklet_hi_schedule(&b);
	});
	ASSERT_EQ(runs.size(), 2u);
	EXPECT_STREQ(runs[0].who, "b");
	EXPECT_STREQ(runs[1].who, "a");
}

TEST_F(Tasklet, DisabledTaskletStaysQueuedAndRunsOnceAfterEnable)
{
	k::tasklet_disable(&a);
	hard_irq([&] {
		k::tasklet_schedule(&a);
		k::tasklet_schedule(&b);
	});
	// b ran; a went round the loop until its limits and is still queued.
	ASSERT_EQ(runs.size(), 1u);
	EXPECT_STREQ(runs[0].who, "b");
	EXPECT_TRUE(test_bit(k::TASKLET_STATE_SCHED, &a.state));
	EXPECT_FALSE(test_bit(k::TASKLET_STATE_RUN, &a.state));
	EXPECT_EQ(k::local_softirq_pending(), 1u << k::TASKLET_SOFTIRQ);
	// Scheduling it again while it waits adds nothing.
	k::tasklet_schedule(&a);

	k::tasklet_enable(&a);
	run_pending();
	ASSERT_EQ(runs.size(), 2u);
	EXPECT_STREQ(runs[1].who, "a");
	EXPECT_EQ(a.state, 0u);
}

int self_runs;
void self_rescheduling(k::tasklet_struct *t)
{
	if (++self_runs < 3)
		k::tasklet_schedule(t);
}

TEST_F(Tasklet, SchedulingItselfRunsAgainLater)
{
	k::tasklet_struct t;
	k::tasklet_setup(&t, self_rescheduling);
	self_runs = 0;
	hard_irq([&] { k::tasklet_schedule(&t); });
	// Within the same loop: each run queues the next pass.
	EXPECT_EQ(self_runs, 3);
	EXPECT_EQ(t.state, 0u);
}

TEST_F(Tasklet, KillOfAnIdleTaskletReturnsAtOnce)
{
	unsigned long before = morva_test::sleeps(k::get_current());
	k::tasklet_kill(&a);
	EXPECT_EQ(morva_test::sleeps(k::get_current()), before);
	EXPECT_EQ(a.state, 0u);
	// It can be scheduled again afterwards.
	hard_irq([&] { k::tasklet_schedule(&a); });
	EXPECT_EQ(runs.size(), 1u);
}

TEST_F(Tasklet, KillInInterruptContextRefusesToWait)
{
	morva_test::LogConsole log;
	k::local_bh_disable();
	k::tasklet_schedule(&a);
	hard_irq([&] { k::tasklet_kill(&a); });
	EXPECT_TRUE(log.has("softirq: Attempt to kill tasklet from interrupt\n")) << log.out;
	// Left as it was: still queued, and it runs.
	EXPECT_TRUE(test_bit(k::TASKLET_STATE_SCHED, &a.state));
	k::local_bh_enable();
	EXPECT_EQ(runs.size(), 1u);
}

// Board CPUs from here on.
struct TaskletBoard : Tasklet {
	board::machine machine{[] {
		board::config c;
		c.ncpus = 2;
		return c;
	}()};
};

std::atomic<bool> running_on_0, cpu1_done, kill_returned;
std::atomic<int> runs_seen_by_kill;

// On CPU 0 it holds the CPU (softirq context) until CPU 1 is done.
void blocking_func(unsigned long data)
{
	record("blocking", data);
	if (k::smp_processor_id() == 0) {
		running_on_0 = true;
		board::notify();
		while (!cpu1_done)
			std::this_thread::yield();
	}
}

TEST_F(TaskletBoard, QueuedOnCpu1WhileRunningOnCpu0RunsOnCpu1Afterwards)
{
	k::tasklet_struct t;
	k::tasklet_init(&t, blocking_func, 0);
	running_on_0 = cpu1_done = false;
	unsigned long pending_on_1 = 0, state_on_1 = 0;
	board::task *t1 = board::task_start(1, [&] {
		board::wait_until([] { return running_on_0.load(); });
		k::local_bh_disable();
		k::tasklet_schedule(&t);
		k::local_bh_enable();
		// Still running on CPU 0: requeued here, not run.
		pending_on_1 = k::local_softirq_pending();
		state_on_1 = t.state;
		cpu1_done = true;
	});
	// The main thread is CPU 0.
	k::local_bh_disable();
	k::tasklet_schedule(&t);
	k::local_bh_enable();
	board::task_join(t1);
	EXPECT_EQ(pending_on_1, 1u << k::TASKLET_SOFTIRQ);
	// Scheduled here, still locked by the run on CPU 0.
	EXPECT_EQ(state_on_1, (1u << k::TASKLET_STATE_SCHED) | (1u << k::TASKLET_STATE_RUN));
	EXPECT_EQ(runs.size(), 1u);

	board::run_on(1, [] { run_pending(); });
	ASSERT_EQ(runs.size(), 2u);
	EXPECT_EQ(runs[0].cpu, 0);
	EXPECT_EQ(runs[1].cpu, 1);
	EXPECT_EQ(t.state, 0u);
}

void noting_func(unsigned long data)
{
	record("noted", data);
	runs_seen_by_kill = kill_returned ? 1 : 0;
}

TEST_F(TaskletBoard, KillOfAQueuedTaskletWaitsUntilItHasRun)
{
	// A softirq thread for CPU 0, in the shape of the per-CPU thread loop.
	std::atomic<bool> stop{false};
	board::task *thread = board::task_start(0, [&] {
		for (;;) {
			k::set_current_state(k::TASK_INTERRUPTIBLE);
			if (stop) {
				k::__set_current_state(k::TASK_RUNNING);
				return;
			}
			if (!k::ksoftirqd_should_run(0)) {
				k::schedule();
				continue;
			}
			k::__set_current_state(k::TASK_RUNNING);
			k::run_ksoftirqd(0);
		}
	}, "ksoftirqd/0");
	k::task_struct *ts = board::task_record(thread);
	morva_test::wait_asleep(ts);
	k::ksoftirqd[k::smp_processor_id()] = ts;

	k::tasklet_struct t;
	k::tasklet_init(&t, noting_func, 5);
	kill_returned = false;
	runs_seen_by_kill = -1;
	// From task context: queued, the thread woken, nothing run yet.
	k::tasklet_schedule(&t);
	EXPECT_TRUE(runs.empty());
	k::tasklet_kill(&t);
	kill_returned = true;
	ASSERT_EQ(runs.size(), 1u);
	EXPECT_EQ(runs_seen_by_kill.load(), 0);
	EXPECT_EQ(runs[0].cpu, 0);
	EXPECT_EQ(t.state, 0u);

	k::ksoftirqd[k::smp_processor_id()] = nullptr;
	stop = true;
	k::wake_up_process(ts);
	board::task_join(thread);
}

} // namespace
