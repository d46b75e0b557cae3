// irq_work on the board: claiming, the self-interrupt, lazy items and the
// tick, items for another CPU through its call queue, and the sync wait.
#include <gtest/gtest.h>
#include <atomic>
#include <vector>
#include "board/board.h"
#include "morva/irq_work.h"
#include "morva/smp.h"
#include "asm/irqflags.h"
#include "../../kernel/time/tick-sched.h"

namespace k = kernel;

namespace {

// The tick-stopped answer lazy items consult, set on the tick's own record.
void set_tick_stopped(int cpu, bool on)
{
	kernel::tick_sched *ts = kernel::tick_get_tick_sched(cpu);
	// Changes only TS_STOPPED and keeps the record's other flags.
	ts->flags = on ? ts->flags | kernel::TS_STOPPED : ts->flags & ~kernel::TS_STOPPED;
}

struct item {
	// Must stay the first member, as item_fn casts the irq_work pointer back to the item.
	k::irq_work work;
	int id;
	std::vector<int> *log;
	std::atomic<int> runs{0};
	int cpu = -1;
	bool in_irq_masked = false;
	int requeue = 0; // times it queues itself again
};

void item_fn(k::irq_work *w)
{
	item *it = reinterpret_cast<item *>(w);
	it->runs++;
	it->cpu = k::smp_processor_id();
	it->in_irq_masked = board::irqs_masked() && board::in_irq();
	if (it->log)
		it->log->push_back(it->id);
	// The item is no longer pending while its function runs, so it can claim itself again here.
	// IRQs are masked, so the new run waits for the next interrupt.
	if (it->requeue > 0) {
		it->requeue--;
		k::irq_work_queue(w);
	}
}

void init_item(item *it, int id, std::vector<int> *log, unsigned int flags = 0)
{
	k::init_irq_work(&it->work, item_fn);
	it->work.node.u_flags = flags;
	it->id = id;
	it->log = log;
}

struct IrqWork : ::testing::Test {
	board::machine m;
};

TEST_F(IrqWork, TwoItemsRunInReverseOrderAndAClaimTwiceRunsOnce)
{
	std::vector<int> log;
	item a, b;
	init_item(&a, 1, &log);
	init_item(&b, 2, &log);
	// With IRQs masked, both items are queued before either can run. Otherwise a would run inside
	// its own queue call and the second claim would succeed.
	unsigned long flags = k::arch_local_irq_save();
	EXPECT_TRUE(k::irq_work_queue(&a.work));
	EXPECT_TRUE(k::irq_work_queue(&b.work));
	EXPECT_FALSE(k::irq_work_queue(&a.work)) << "already pending";
	EXPECT_TRUE(k::irq_work_is_pending(&a.work));
	EXPECT_TRUE(k::irq_work_needs_cpu() == false) << "the self-interrupt covers raised items";
	EXPECT_TRUE(log.empty()) << "masked: the self-interrupt waits";
	k::arch_local_irq_restore(flags);
	// One interrupt handled both, the last one queued first, and the refused second claim of a
	// added no third entry.
	EXPECT_EQ(log, (std::vector<int>{2, 1}));
	EXPECT_EQ(a.runs, 1);
	EXPECT_TRUE(a.in_irq_masked) << "run in the interrupt with IRQs disabled";
	EXPECT_FALSE(k::irq_work_is_busy(&a.work));
	// Free again: a new claim queues it.
	EXPECT_TRUE(k::irq_work_queue(&a.work));
	// IRQs are enabled here, so the interrupt is taken before the queue call's result is checked
	// and no wait is needed.
	EXPECT_EQ(a.runs, 2);
}

TEST_F(IrqWork, AnItemThatQueuesItselfRunsAgainOnTheNextInterrupt)
{
	item a;
	init_item(&a, 1, nullptr);
	a.requeue = 2;
	EXPECT_TRUE(k::irq_work_queue(&a.work));
	// The first run plus two repeats: requeue is 2, 1 and 0 at the start of the three runs, and
	// the third one does not queue again.
	EXPECT_EQ(a.runs, 3);
	EXPECT_FALSE(k::irq_work_is_busy(&a.work));
	k::irq_work_sync(&a.work); // idle: returns at once
}

TEST_F(IrqWork, LazyItemsWaitForTheTickUnlessItIsStopped)
{
	item lazy;
	init_item(&lazy, 1, nullptr, k::IRQ_WORK_LAZY);
	set_tick_stopped(0, false);
	EXPECT_TRUE(k::irq_work_queue(&lazy.work));
	// Gives a pending interrupt the chance to be taken, so that a count of 0 means none was
	// raised.
	board::poll();
	EXPECT_EQ(lazy.runs, 0) << "no self-interrupt while the tick runs";
	EXPECT_TRUE(k::irq_work_needs_cpu());
	{
		// The tick's work is run with IRQs masked, as it would be from the timer interrupt.
		unsigned long flags = k::arch_local_irq_save();
		k::irq_work_tick();
		k::arch_local_irq_restore(flags);
	}
	EXPECT_EQ(lazy.runs, 1);
	EXPECT_FALSE(k::irq_work_needs_cpu());

	set_tick_stopped(0, true);
	EXPECT_TRUE(k::irq_work_queue(&lazy.work));
	EXPECT_EQ(lazy.runs, 2) << "the tick is stopped: raised at once";
	set_tick_stopped(0, false);
}

TEST_F(IrqWork, AnItemForAnotherCpuRunsThereFromItsCallQueue)
{
	// Sets up the call queues that an item for another CPU travels through, so it comes before the
	// first irq_work_queue_on().
	k::call_function_init();
	item a;
	init_item(&a, 1, nullptr);
	EXPECT_TRUE(k::irq_work_queue_on(&a.work, 2));
	board::wait_until([&] { return a.runs.load() == 1; });
	EXPECT_EQ(a.cpu, 2);
	// The item may still be finishing on CPU 2; this waits for its end, so that the busy check has
	// a settled answer.
	k::irq_work_sync(&a.work);
	EXPECT_FALSE(k::irq_work_is_busy(&a.work));
	// The local form of queue_on.
	EXPECT_TRUE(k::irq_work_queue_on(&a.work, 0));
	// CPU 0 is this CPU, so the item has run by the time the call is checked, with no wait.
	EXPECT_EQ(a.runs, 2);
	EXPECT_EQ(a.cpu, 0);
}

} // namespace
