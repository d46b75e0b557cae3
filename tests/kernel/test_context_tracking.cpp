// Context tracking on the board: real interrupts (the irq-work IPI) taken
// on a CPU that entered idle and on a busy one, a nested FIQ, and the
// process-level nesting.
#include <gtest/gtest.h>
#include "board/board.h"
#include "fakes/fakes.h"
#include "morva/context_tracking.h"
#include "morva/irq_work.h"
#include "morva/smp.h"
#include "asm/irqflags.h"

namespace k = kernel;

namespace {

struct seen {
	k::irq_work work;
	int state;
	long interrupt_nesting;
	bool watching;
	bool nested_fiq;
	long fiq_nesting;
	bool fiq_watching;
};

void record(k::irq_work *w)
{
	seen *s = reinterpret_cast<seen *>(w);
	s->state = k::ct_rcu_watching_cpu_acquire(k::smp_processor_id());
	s->interrupt_nesting = k::ct_interrupt_nesting();
	s->watching = k::rcu_is_watching_curr_cpu();
	if (s->nested_fiq) {
		k::ct_nmi_enter();
		s->fiq_nesting = k::ct_interrupt_nesting();
		s->fiq_watching = k::rcu_is_watching_curr_cpu();
		k::ct_nmi_exit();
	}
}

// Takes one interrupt on this CPU (from idle when asked), returns the state
// word before and after it.
void interrupt(seen *s, bool from_idle, int *before, int *after)
{
	k::init_irq_work(&s->work, record);
	unsigned long flags = k::arch_local_irq_save();
	if (from_idle)
		k::ct_idle_enter();
	*before = k::ct_rcu_watching_cpu_acquire(k::smp_processor_id());
	k::irq_work_queue(&s->work);
	k::arch_local_irq_restore(flags); // taken here
	*after = k::ct_rcu_watching_cpu_acquire(k::smp_processor_id());
	if (from_idle)
		k::ct_idle_exit();
}

TEST(ContextTracking, InterruptsFromIdleAndFromABusyCpu)
{
	board::machine m;
	fakes::reset_warnings();
	board::run_on(1, [] {
		seen s = {};
		int before, after;
		int start = k::ct_rcu_watching_cpu_acquire(1);
		EXPECT_TRUE(start & k::CT_RCU_WATCHING);

		interrupt(&s, true, &before, &after);
		EXPECT_FALSE(before & k::CT_RCU_WATCHING) << "idle: not watched";
		EXPECT_EQ(before & k::CT_STATE_MASK, k::CT_STATE_IDLE);
		EXPECT_EQ(s.interrupt_nesting, 1);
		EXPECT_TRUE(s.watching);
		EXPECT_EQ(s.state, before + 4);
		EXPECT_EQ(after, before + 8) << "on and off again";
		EXPECT_FALSE(after & k::CT_RCU_WATCHING);
		int back = k::ct_rcu_watching_cpu_acquire(1);
		EXPECT_EQ(back, start + 16) << "idle in, interrupt, idle out";
		EXPECT_EQ(k::ct_interrupt_nesting(), k::CT_NESTING_IRQ_NONIDLE);

		// Busy: the nesting goes up by 2, the word stays.
		interrupt(&s, false, &before, &after);
		EXPECT_EQ(s.interrupt_nesting, k::CT_NESTING_IRQ_NONIDLE + 2);
		EXPECT_EQ(after, before);
		EXPECT_EQ(s.state, before);

		// A FIQ inside an interrupt from idle: 1, 3, back to 1.
		s.nested_fiq = true;
		interrupt(&s, true, &before, &after);
		EXPECT_EQ(s.interrupt_nesting, 1);
		EXPECT_EQ(s.fiq_nesting, 3);
		EXPECT_TRUE(s.fiq_watching);
		EXPECT_EQ(after, before + 8);
	});
	EXPECT_EQ(fakes::warn_count(), 0);
}

TEST(ContextTracking, NestedProcessLevelEntries)
{
	board::machine m;
	fakes::reset_warnings();
	board::run_on(2, [] {
		unsigned long flags = k::arch_local_irq_save();
		int start = k::ct_rcu_watching_cpu_acquire(2);
		// Not idle: an exit only nests, an enter unnests.
		k::ct_idle_exit();
		EXPECT_EQ(k::ct_process_nesting(), 2);
		EXPECT_EQ(k::ct_rcu_watching_cpu_acquire(2), start);
		k::ct_idle_enter();
		EXPECT_EQ(k::ct_process_nesting(), 1);
		EXPECT_TRUE(k::rcu_is_watching_curr_cpu());
		EXPECT_EQ(k::ct_interrupt_nesting(), 0);
		k::ct_idle_enter();
		EXPECT_EQ(k::ct_process_nesting(), 0);
		EXPECT_FALSE(k::rcu_is_watching_curr_cpu());
		EXPECT_EQ(k::ct_rcu_watching_cpu_acquire(2), start + 5);
		k::ct_idle_exit();
		EXPECT_EQ(k::ct_rcu_watching_cpu_acquire(2), start + 8);
		EXPECT_EQ(k::ct_process_nesting(), 1);
		EXPECT_EQ(k::ct_interrupt_nesting(), k::CT_NESTING_IRQ_NONIDLE);
		k::arch_local_irq_restore(flags);
	});
	// The first enter found interrupt_nesting 0x40000000 and the second 0:
	// that one is warned about.
	EXPECT_EQ(fakes::warn_count(), 1);
}

} // namespace
