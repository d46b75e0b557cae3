// Softirqs on one CPU: where raised vectors run (interrupt exit, the
// outermost bottom-half enable, the softirq thread), their order, the
// restart limits and the hand-over to "ksoftirqd", nesting, forced
// threading, the count check after each action, and interrupt entry and
// exit's calls into the tick.
#include <gtest/gtest.h>
#include <mutex>
#include <string>
#include <vector>
#include "fakes/fakes.h"
#include "board/board.h"
#include "morva/interrupt.h"
#include "morva/irq_context.h"
#include "morva/jiffies.h"
#include "morva/kernel_stat.h"
#include "morva/percpu.h"
#include "morva/preempt.h"
#include "morva/sched.h"
#include "morva/timekeeping.h"
#include "support/hotplug.h"
#include "support/log_console.h"
#include "support/tasks.h"
#include "asm/irqflags.h"
#include "../../kernel/rcu/tree.h"
#include "../../kernel/time/tick-sched.h"

namespace k = kernel;

namespace {

// What one run of an action saw.
struct run_record {
	unsigned vec;
	int count;       // preemption count inside the action
	bool irqs_off;   // local interrupts masked inside the action
	unsigned flags;  // task flags inside the action
};
std::vector<run_record> runs;

// Per vector: how many more times an action raises its own vector again,
// and what else it does.
int reraise[k::NR_SOFTIRQS];
bool leak_bh[k::NR_SOFTIRQS];
unsigned long jiffies_step[k::NR_SOFTIRQS];
bool set_resched[k::NR_SOFTIRQS];

template <unsigned V> void action()
{
	runs.push_back({V, k::preempt_count(), irqs_disabled(), k::get_current()->flags});
	if (reraise[V] > 0) {
		reraise[V]--;
		k::raise_softirq(V);
	}
	if (leak_bh[V])
		k::local_bh_disable();
	kernel::jiffies = kernel::jiffies + jiffies_step[V];
	if (set_resched[V])
		morva_test::set_need_resched(k::get_current(), true);
}

template <unsigned... V> void install(std::integer_sequence<unsigned, V...>)
{
	((V == k::IRQ_POLL_SOFTIRQ ? void() : k::open_softirq(V, action<V>)), ...);
}

std::vector<unsigned> vectors_run()
{
	std::vector<unsigned> v;
	for (const run_record &r : runs)
		v.push_back(r.vec);
	return v;
}

constexpr unsigned PF_MEMALLOC = 0x800;

struct Softirq : ::testing::Test {
	k::task_struct *thread = morva_test::detached_task(k::TASK_INTERRUPTIBLE);
	k::softirq_action saved[k::NR_SOFTIRQS];

	void SetUp() override
	{
		for (int i = 0; i < k::NR_SOFTIRQS; i++)
			saved[i] = k::softirq_vec[i];
		install(std::make_integer_sequence<unsigned, k::NR_SOFTIRQS>());
		k::softirq_vec[k::IRQ_POLL_SOFTIRQ].action = nullptr;
		runs.clear();
		for (int i = 0; i < k::NR_SOFTIRQS; i++) {
			reraise[i] = 0;
			leak_bh[i] = false;
			jiffies_step[i] = 0;
			set_resched[i] = false;
		}
		fakes::reset_warnings();
		k::ksoftirqd[k::smp_processor_id()] = thread;
		ASSERT_EQ(k::preempt_count(), 0);
	}
	void TearDown() override
	{
		k::ksoftirqd[k::smp_processor_id()] = nullptr;
		// Whatever a test left pending must not reach the next one.
		local_irq_disable();
		__this_cpu_write(k::irq_stat.__softirq_pending, 0u);
		local_irq_enable();
		k::force_irqthreads_key = false;
		morva_test::set_need_resched(k::get_current(), false);
		for (int i = 0; i < k::NR_SOFTIRQS; i++)
			k::softirq_vec[i] = saved[i];
		EXPECT_EQ(k::preempt_count(), 0);
	}
	bool thread_woken() const { return __atomic_load_n(&thread->__state, __ATOMIC_ACQUIRE) == k::TASK_RUNNING; }

	// A hard interrupt whose handler does fn.
	template <typename Fn> void hard_irq(Fn fn)
	{
		local_irq_disable();
		k::irq_enter();
		fn();
		k::irq_exit();
		EXPECT_TRUE(irqs_disabled());
		local_irq_enable();
	}
};

TEST_F(Softirq, RaisedInHardInterruptRunsAtItsExit)
{
	unsigned before = __this_cpu_read(k::kstat.softirqs[k::TIMER_SOFTIRQ]);
	k::rcu_rdp(0)->need_qs = true;
	hard_irq([] {
		k::raise_softirq_irqoff(k::TIMER_SOFTIRQ);
		EXPECT_TRUE(runs.empty());
	});
	ASSERT_EQ(runs.size(), 1u);
	EXPECT_EQ(runs[0].vec, (unsigned)k::TIMER_SOFTIRQ);
	// Serving softirqs, the hard-interrupt level gone, interrupts on.
	EXPECT_EQ(runs[0].count, k::SOFTIRQ_OFFSET);
	EXPECT_FALSE(runs[0].irqs_off);
	EXPECT_FALSE(thread_woken());
	EXPECT_EQ(k::local_softirq_pending(), 0u);
	EXPECT_EQ(__this_cpu_read(k::kstat.softirqs[k::TIMER_SOFTIRQ]), before + 1);
	// Interrupt exit is no quiescent state for RCU.
	EXPECT_TRUE(k::rcu_rdp(0)->need_qs);
	k::rcu_rdp(0)->need_qs = false;
}

TEST_F(Softirq, PendingVectorsRunLowestFirst)
{
	hard_irq([] {
		for (unsigned v : {k::HRTIMER_SOFTIRQ, k::NET_RX_SOFTIRQ, k::TIMER_SOFTIRQ})
			k::raise_softirq_irqoff(v);
	});
	EXPECT_EQ(vectors_run(), (std::vector<unsigned>{1, 3, 8}));
}

TEST_F(Softirq, RaisedFromTaskContextWakesTheThread)
{
	k::raise_softirq(k::NET_TX_SOFTIRQ);
	EXPECT_TRUE(runs.empty());
	EXPECT_TRUE(thread_woken());
	EXPECT_EQ(k::ksoftirqd_should_run(0), 1 << k::NET_TX_SOFTIRQ);

	// The thread's pass runs it and reports a quiescent state to RCU.
	k::rcu_rdp(0)->need_qs = true;
	k::run_ksoftirqd(0);
	EXPECT_EQ(vectors_run(), (std::vector<unsigned>{k::NET_TX_SOFTIRQ}));
	EXPECT_FALSE(k::rcu_rdp(0)->need_qs);
	EXPECT_EQ(k::ksoftirqd_should_run(0), 0);
	EXPECT_FALSE(irqs_disabled());
}

TEST_F(Softirq, BottomHalfDisabledSectionRunsAtTheOutermostEnable)
{
	k::local_bh_disable();
	k::local_bh_disable();
	EXPECT_EQ(k::preempt_count(), 2 * k::SOFTIRQ_DISABLE_OFFSET);
	k::raise_softirq(k::BLOCK_SOFTIRQ);
	// A raise in an interrupt from here waits for the enable too.
	hard_irq([] { k::raise_softirq_irqoff(k::TIMER_SOFTIRQ); });
	EXPECT_FALSE(thread_woken());
	k::local_bh_enable();
	EXPECT_TRUE(runs.empty());
	k::local_bh_enable();
	EXPECT_EQ(vectors_run(), (std::vector<unsigned>{k::TIMER_SOFTIRQ, k::BLOCK_SOFTIRQ}));
	// Serving, with the enable's last unit still held as a preemption disable.
	EXPECT_EQ(runs[0].count, k::SOFTIRQ_OFFSET + 1);
	EXPECT_EQ(k::preempt_count(), 0);

	// _local_bh_enable never runs anything.
	k::local_bh_disable();
	k::raise_softirq(k::BLOCK_SOFTIRQ);
	k::_local_bh_enable();
	EXPECT_EQ(runs.size(), 2u);
	EXPECT_EQ(k::local_softirq_pending(), 1u << k::BLOCK_SOFTIRQ);
}

TEST_F(Softirq, NestedInterruptExitRunsNone)
{
	local_irq_disable();
	k::irq_enter();
	k::irq_enter();
	EXPECT_EQ(k::preempt_count(), 2 * k::HARDIRQ_OFFSET);
	k::raise_softirq_irqoff(k::SCHED_SOFTIRQ);
	k::irq_exit();
	EXPECT_TRUE(runs.empty());
	k::irq_exit();
	local_irq_enable();
	EXPECT_EQ(vectors_run(), (std::vector<unsigned>{k::SCHED_SOFTIRQ}));
}

// A vector that raises itself again on every run: the loop's limits, then
// the thread.
struct restart_case {
	const char *name;
	unsigned long jiffies_per_run;
	bool resched;
	unsigned expect_runs;
};

TEST_F(Softirq, SelfRaisingVectorStopsAtTheLoopLimits)
{
	const restart_case cases[] = {
		{"ten passes", 0, false, 10},
		{"a tick passes", 1, false, 1},
		{"reschedule asked", 0, true, 1},
	};
	for (const restart_case &c : cases) {
		SCOPED_TRACE(c.name);
		runs.clear();
		thread->__state = k::TASK_INTERRUPTIBLE;
		reraise[k::RCU_SOFTIRQ] = 1000;
		jiffies_step[k::RCU_SOFTIRQ] = c.jiffies_per_run;
		set_resched[k::RCU_SOFTIRQ] = c.resched;
		hard_irq([] { k::raise_softirq_irqoff(k::RCU_SOFTIRQ); });
		EXPECT_EQ(runs.size(), c.expect_runs);
		EXPECT_TRUE(thread_woken());
		EXPECT_EQ(k::local_softirq_pending(), 1u << k::RCU_SOFTIRQ);

		// The thread carries on with the same limits per pass.
		morva_test::set_need_resched(k::get_current(), false);
		runs.clear();
		k::run_ksoftirqd(0);
		EXPECT_EQ(runs.size(), c.expect_runs);
		local_irq_disable();
		__this_cpu_write(k::irq_stat.__softirq_pending, 0u);
		local_irq_enable();
	}
}

TEST_F(Softirq, ThreadedInterruptsHandSoftirqsToTheThread)
{
	k::force_irqthreads_key = true;
	hard_irq([] { k::raise_softirq_irqoff(k::NET_RX_SOFTIRQ); });
	EXPECT_TRUE(runs.empty());
	EXPECT_TRUE(thread_woken());
	k::run_ksoftirqd(0);
	EXPECT_EQ(vectors_run(), (std::vector<unsigned>{k::NET_RX_SOFTIRQ}));

	// Before the thread exists, interrupt exit still runs them.
	k::ksoftirqd[k::smp_processor_id()] = nullptr;
	runs.clear();
	hard_irq([] { k::raise_softirq_irqoff(k::NET_RX_SOFTIRQ); });
	EXPECT_EQ(vectors_run(), (std::vector<unsigned>{k::NET_RX_SOFTIRQ}));
}

TEST_F(Softirq, ActionLeakingABottomHalfDisableIsReportedAndRepaired)
{
	morva_test::LogConsole log;
	leak_bh[k::TASKLET_SOFTIRQ] = true;
	hard_irq([] { k::raise_softirq_irqoff(k::TASKLET_SOFTIRQ); });
	// The action's address is printed hashed.
	EXPECT_TRUE(log.has("softirq: huh, entered softirq 6 TASKLET ")) << log.out;
	EXPECT_TRUE(log.has(" with preempt_count 00000100, exited with 00000300?\n")) << log.out;
	EXPECT_EQ(k::preempt_count(), 0);
	EXPECT_EQ(fakes::warn_count(), 0);
}

TEST_F(Softirq, VectorWithoutActionIsSkippedWithOneWarning)
{
	hard_irq([] {
		k::raise_softirq_irqoff(k::IRQ_POLL_SOFTIRQ);
		k::raise_softirq_irqoff(k::TASKLET_SOFTIRQ);
	});
	EXPECT_EQ(vectors_run(), (std::vector<unsigned>{k::TASKLET_SOFTIRQ}));
	EXPECT_EQ(fakes::warn_count(), 1);
	hard_irq([] { k::raise_softirq_irqoff(k::IRQ_POLL_SOFTIRQ); });
	EXPECT_EQ(k::local_softirq_pending(), 0u);
	EXPECT_EQ(fakes::warn_count(), 1);
}

TEST_F(Softirq, ActionsRunWithoutReservesWhichComeBackAfterwards)
{
	k::task_struct *me = k::get_current();
	unsigned old = me->flags;
	for (bool memalloc : {true, false}) {
		SCOPED_TRACE(memalloc);
		runs.clear();
		me->flags = memalloc ? (old | PF_MEMALLOC) : (old & ~PF_MEMALLOC);
		hard_irq([] { k::raise_softirq_irqoff(k::HI_SOFTIRQ); });
		ASSERT_EQ(runs.size(), 1u);
		EXPECT_EQ(runs[0].flags & PF_MEMALLOC, 0u);
		EXPECT_EQ(me->flags & PF_MEMALLOC, memalloc ? PF_MEMALLOC : 0u);
	}
	me->flags = old;
}

TEST_F(Softirq, FirstInterruptOutOfIdleUpdatesTheTick)
{
	// The tick's entry hook closes the idle CPU's open idle interval.
	k::tick_sched *ts = k::tick_get_tick_sched(0);
	auto open_interval = [ts] {
		ts->idle_entrytime = k::ktime_get();
		ts->flags |= k::TS_IDLE_ACTIVE;
	};
	k::task_struct *me = k::get_current();
	unsigned old = me->flags;
	me->flags |= k::PF_IDLE;
	open_interval();
	local_irq_disable();
	k::irq_enter();
	EXPECT_FALSE(ts->flags & k::TS_IDLE_ACTIVE);
	open_interval();
	k::irq_enter(); // nested: no second update
	EXPECT_TRUE(ts->flags & k::TS_IDLE_ACTIVE);
	k::irq_exit();
	k::irq_exit();
	local_irq_enable();
	me->flags = old;

	hard_irq([] {});
	EXPECT_TRUE(ts->flags & k::TS_IDLE_ACTIVE) << "not the idle task";
	ts->flags &= ~k::TS_IDLE_ACTIVE;
}

} // namespace

// The "ksoftirqd/%u" threads, spawned through the per-CPU thread framework
// on two board CPUs brought up through the hot-plug core. They stay for the
// rest of the program, as on a running system.
namespace {

struct thread_run {
	int cpu;
	std::string comm;
};
std::vector<thread_run> thread_runs;
std::mutex thread_runs_lock;

void recording_action()
{
	std::lock_guard<std::mutex> g(thread_runs_lock);
	thread_runs.push_back({k::smp_processor_id(), k::get_current()->comm});
}

size_t thread_runs_now()
{
	std::lock_guard<std::mutex> g(thread_runs_lock);
	return thread_runs.size();
}

TEST(SoftirqThreads, RaisedWorkRunsInTheThreadOfItsCpu)
{
	board::machine machine(morva_test::hotplug_config(2));
	ASSERT_EQ(morva_test::hotplug_boot(2), 2u);
	k::softirq_action saved = k::softirq_vec[k::BLOCK_SOFTIRQ];
	k::open_softirq(k::BLOCK_SOFTIRQ, recording_action);
	thread_runs.clear();

	ASSERT_EQ(k::spawn_ksoftirqd(), 0);
	for (int cpu = 0; cpu < 2; cpu++) {
		ASSERT_NE(k::ksoftirqd[cpu], nullptr);
		EXPECT_EQ(std::string(k::ksoftirqd[cpu]->comm), "ksoftirqd/" + std::to_string(cpu));
	}
	// From task context with bottom halves on: the thread runs it.
	board::run_on(1, [] { k::raise_softirq(k::BLOCK_SOFTIRQ); });
	board::wait_until([] { return thread_runs_now() >= 1; });
	k::raise_softirq(k::BLOCK_SOFTIRQ);
	EXPECT_EQ(thread_runs_now(), 1u) << "not before the test's CPU is free";
	board::wait_until([] { return thread_runs_now() >= 2; });

	k::softirq_vec[k::BLOCK_SOFTIRQ] = saved;
	ASSERT_EQ(thread_runs.size(), 2u);
	EXPECT_EQ(thread_runs[0].cpu, 1);
	EXPECT_EQ(thread_runs[0].comm, "ksoftirqd/1");
	EXPECT_EQ(thread_runs[1].cpu, 0);
	EXPECT_EQ(thread_runs[1].comm, "ksoftirqd/0");
	EXPECT_EQ(k::local_softirq_pending(), 0u);
}

} // namespace
