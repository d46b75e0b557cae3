// Interrupt handler threads on board CPUs (real kernel threads, made by
// kthreadd on a machine brought up through the hot-plug core): a oneshot level line stays masked until the thread's
// finalisation, forced threading runs the moved handler with bottom halves
// and interrupts off and wakes the secondary thread, the detector judges
// threaded results one delivery late, and free_irq waits for a thread
// still running on another CPU before it stops it.
#include "irq/irq_test.h"
#include <atomic>
#include <mutex>
#include <thread>
#include "board/board.h"
#include "morva/errno.h"
#include "morva/preempt.h"
#include "morva/sched/signal.h"
#include "support/hotplug.h"
#include "support/tasks.h"
#include "asm/irqflags.h"

using namespace irq_test;

namespace kernel {
extern bool force_irqthreads_key;
}

namespace {

struct seen {
	int cpu;
	bool masked;   // the line, while the thread function ran
	bool irqs_off;
	int bh;        // bottom-half count
	std::string comm;
};
std::vector<seen> thread_runs;
std::mutex runs_lock;
unsigned line_irq;
k::irqreturn_t thread_result = k::IRQ_HANDLED;

std::atomic<bool> block_thread, thread_running, release_thread;

k::irqreturn_t thread_fn(int irq, void *)
{
	{
		std::lock_guard<std::mutex> g(runs_lock);
		thread_runs.push_back({k::smp_processor_id(), state(line_irq, k::IRQD_IRQ_MASKED), irqs_disabled(),
				       k::preempt_count() & k::SOFTIRQ_MASK, k::get_current()->comm});
	}
	if (block_thread) {
		thread_running = true;
		board::notify();
		while (!release_thread)
			std::this_thread::yield();
	}
	return thread_result;
}

int primary_calls;
k::irqreturn_t primary_wakes(int, void *)
{
	primary_calls++;
	return k::IRQ_WAKE_THREAD;
}

// Handler threads still alive: "irq/..." kernel threads not exiting.
int irq_threads_live()
{
	int n = 0;
	k::rcu_read_guard g;
	k::task_struct *p;
	for_each_process(p)
		if (!strncmp(p->comm, "irq/", 4) && !(p->flags & k::PF_EXITING))
			n++;
	return n;
}

size_t runs_so_far()
{
	std::lock_guard<std::mutex> g(runs_lock);
	return thread_runs.size();
}

struct Thread : ::testing::Test {
	board::machine machine{morva_test::hotplug_config(3)};
	k::irq_chip chip = recording_chip();
	unsigned irq = 0;
	int dev = 0;
	void SetUp() override
	{
		ASSERT_EQ(morva_test::hotplug_boot(3), 3u);
		irq = line_irq = new_line(&chip, k::handle_level_irq);
		k::irq_clear_status_flags(irq, k::IRQ_NOREQUEST);
		thread_runs.clear();
		thread_result = k::IRQ_HANDLED;
		block_thread = thread_running = release_thread = false;
		primary_calls = 0;
		k::force_irqthreads_key = false;
		rec.take();
	}
	void TearDown() override
	{
		while (desc_of(irq)->action)
			k::free_irq(irq, desc_of(irq)->action->dev_id);
		EXPECT_EQ(irq_threads_live(), 0);
		k::force_irqthreads_key = false;
		rec = recorder();
		free_line(irq);
	}
	void wait_runs(size_t n)
	{
		board::wait_until([n] { return runs_so_far() >= n; });
	}
};

TEST_F(Thread, OneshotLevelLineStaysMaskedUntilTheThreadIsDone)
{
	ASSERT_EQ(k::request_threaded_irq(irq, nullptr, thread_fn, k::IRQF_ONESHOT, "one", &dev), 0);
	k::task_struct *t = desc_of(irq)->action->thread;
	ASSERT_NE(t, nullptr);
	EXPECT_STREQ(t->comm, ("irq/" + std::to_string(irq) + "-one").c_str());
	rec.take();

	// The thread shares CPU 0 with the test: it runs once the test sleeps.
	deliver(irq);
	EXPECT_EQ(rec.take(), "mask ack");
	EXPECT_TRUE(state(irq, k::IRQD_IRQ_MASKED));
	EXPECT_EQ(desc_of(irq)->threads_oneshot, desc_of(irq)->action->thread_mask);
	wait_runs(1);
	k::synchronize_irq(irq);
	ASSERT_EQ(thread_runs.size(), 1u);
	EXPECT_TRUE(thread_runs[0].masked);
	EXPECT_FALSE(thread_runs[0].irqs_off);
	EXPECT_EQ(thread_runs[0].bh, 0);
	// Finalisation unmasked it.
	EXPECT_EQ(rec.take(), "unmask");
	EXPECT_FALSE(state(irq, k::IRQD_IRQ_MASKED));
	EXPECT_EQ(desc_of(irq)->threads_oneshot, 0ul);
	EXPECT_EQ(k::atomic_read(&desc_of(irq)->threads_handled), 1);
}

TEST_F(Thread, DisabledLineStaysMaskedAfterTheThread)
{
	ASSERT_EQ(k::request_threaded_irq(irq, nullptr, thread_fn, k::IRQF_ONESHOT, "one", &dev), 0);
	deliver(irq);
	k::disable_irq_nosync(irq);
	wait_runs(1);
	k::synchronize_irq(irq);
	EXPECT_TRUE(state(irq, k::IRQD_IRQ_MASKED));
	k::enable_irq(irq);
	EXPECT_FALSE(state(irq, k::IRQD_IRQ_MASKED));
}

TEST_F(Thread, ForcedThreadingRunsTheHandlerInItsThread)
{
	k::force_irqthreads_key = true;
	// A plain handler moves into the thread.
	ASSERT_EQ(k::request_irq(irq, thread_fn, 0, "forced", &dev), 0);
	EXPECT_EQ(desc_of(irq)->action->handler, k::irq_default_primary_handler);
	deliver(irq);
	wait_runs(1);
	k::synchronize_irq(irq);
	ASSERT_EQ(thread_runs.size(), 1u);
	// Hard-interrupt-like exclusion in the thread.
	EXPECT_TRUE(thread_runs[0].irqs_off);
	EXPECT_EQ(thread_runs[0].bh, k::SOFTIRQ_DISABLE_OFFSET);
	EXPECT_FALSE(state(irq, k::IRQD_IRQ_MASKED));
	k::free_irq(irq, &dev);

	// With a thread function too: the moved handler's IRQ_WAKE_THREAD
	// wakes the secondary thread, which runs the thread function.
	thread_runs.clear();
	ASSERT_EQ(k::request_threaded_irq(irq, primary_wakes, thread_fn, 0, "both", &dev), 0);
	ASSERT_NE(desc_of(irq)->action->secondary, nullptr);
	EXPECT_STREQ(desc_of(irq)->action->secondary->thread->comm, ("irq/" + std::to_string(irq) + "-s-both").c_str());
	deliver(irq);
	wait_runs(1);
	k::synchronize_irq(irq);
	EXPECT_EQ(primary_calls, 1);
	ASSERT_EQ(thread_runs.size(), 1u);
	EXPECT_FALSE(thread_runs[0].irqs_off);
	EXPECT_EQ(thread_runs[0].bh, 0);
}

TEST_F(Thread, DetectorJudgesThreadedResultsOneDeliveryLate)
{
	ASSERT_EQ(k::request_threaded_irq(irq, nullptr, thread_fn, k::IRQF_ONESHOT, "late", &dev), 0);
	struct step {
		k::irqreturn_t thread_says;
		unsigned unhandled_after; // irqs_unhandled after the delivery
	} steps[] = {
		// The first delivery only defers; the next ones look at whether a
		// thread handled the one before.
		{k::IRQ_HANDLED, 0},
		{k::IRQ_HANDLED, 0},
		{k::IRQ_NONE, 0},
		{k::IRQ_NONE, 1},
		{k::IRQ_HANDLED, 2},
		{k::IRQ_HANDLED, 2},
	};
	size_t n = 0;
	for (const step &s : steps) {
		SCOPED_TRACE(n);
		thread_result = s.thread_says;
		deliver(irq);
		EXPECT_EQ(desc_of(irq)->irqs_unhandled, s.unhandled_after);
		wait_runs(++n);
		k::synchronize_irq(irq);
	}
}

TEST_F(Thread, FreeWaitsForAThreadRunningOnAnotherCpu)
{
	ASSERT_EQ(k::request_threaded_irq(irq, nullptr, thread_fn, k::IRQF_ONESHOT, "far", &dev), 0);
	// The thread waits for its first interrupt: its next wake-up puts it
	// on CPU 1.
	k::task_struct *t = desc_of(irq)->action->thread;
	ASSERT_NE(t, nullptr);
	morva_test::wait_asleep(t);
	{
		k::raw_spin_guard_irqsave g(&t->pi_lock);
		k::do_set_cpus_allowed(t, k::cpumask_of(1));
	}
	block_thread = true;
	deliver(irq);
	board::wait_until([] { return thread_running.load(); });

	std::atomic<bool> freed{false}, freed_when_released{true};
	k::task_struct *me = k::get_current();
	// CPU 2 lets the thread finish once the free sleeps waiting for it.
	board::task *releaser = board::task_start(2, [&] {
		morva_test::wait_asleep(me);
		freed_when_released = freed.load();
		release_thread = true;
	});
	EXPECT_NE(k::free_irq(irq, &dev), nullptr);
	freed = true;
	board::task_join(releaser);
	EXPECT_FALSE(freed_when_released.load());
	ASSERT_EQ(thread_runs.size(), 1u);
	EXPECT_EQ(thread_runs[0].cpu, 1);
	EXPECT_EQ(irq_threads_live(), 0);
}

} // namespace
