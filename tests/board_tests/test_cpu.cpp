// Simulated CPUs: interrupt masking, delivery points, identity, board tasks.
#include <gtest/gtest.h>
#include <atomic>
#include <vector>

#include "board/board.h"
#include "asm/irqflags.h"
#include "morva/smp.h"
#include "morva/sched.h"

namespace {

using board::psr_i_bit;

// A minimal interrupt source: the "controller" is a per-CPU flag that the
// dispatcher clears, recording who took the interrupt and in what state.
struct taken {
	int cpu;
	bool masked;
	unsigned long interrupted_cpsr;
};
std::vector<taken> log;
std::atomic<int> count[board::max_cpus];

void simple_dispatch(board::regs *r)
{
	int cpu = board::this_cpu();
	log.push_back({kernel::smp_processor_id(), board::irqs_masked(), r->uregs[board::reg_cpsr]});
	count[cpu]++;
	board::cpu_set_irq_line(cpu, false);
}

class BoardCpu : public ::testing::Test {
protected:
	board::machine m;
	void SetUp() override
	{
		log.clear();
		for (auto &c : count)
			c = 0;
		board::set_root_dispatch(simple_dispatch);
	}
};

TEST_F(BoardCpu, SaveRestoreNest)
{
	unsigned long outer = kernel::arch_local_irq_save();
	EXPECT_FALSE(outer & psr_i_bit);
	EXPECT_TRUE(kernel::arch_local_save_flags() & psr_i_bit);
	unsigned long inner = kernel::arch_local_irq_save();
	EXPECT_TRUE(inner & psr_i_bit);
	kernel::arch_local_irq_restore(inner);
	EXPECT_TRUE(board::irqs_masked());  // inner restore keeps them masked
	kernel::arch_local_irq_restore(outer);
	EXPECT_FALSE(board::irqs_masked());
	kernel::arch_local_irq_disable();
	EXPECT_TRUE(board::irqs_masked());
	kernel::arch_local_irq_enable();
	EXPECT_FALSE(board::irqs_masked());
}

TEST_F(BoardCpu, MaskedCpuTakesInterruptOnlyWhenUnmasking)
{
	// Each way of unmasking is a delivery point; masked polls and inner
	// restores are not.
	for (int way = 0; way < 2; way++) {
		log.clear();
		unsigned long f = kernel::arch_local_irq_save();
		board::cpu_set_irq_line(0, true);
		board::poll();
		unsigned long g = kernel::arch_local_irq_save();
		kernel::arch_local_irq_restore(g);
		EXPECT_TRUE(log.empty());
		if (way == 0)
			kernel::arch_local_irq_restore(f);
		else
			kernel::arch_local_irq_enable();
		ASSERT_EQ(log.size(), 1u) << way;
		EXPECT_EQ(log[0].cpu, 0);
		EXPECT_TRUE(log[0].masked);  // the handler runs with IRQs masked
		EXPECT_FALSE(log[0].interrupted_cpsr & psr_i_bit);
		EXPECT_FALSE(board::irqs_masked());  // and the exception return unmasks
	}
}

TEST_F(BoardCpu, PollIsADeliveryPoint)
{
	board::cpu_set_irq_line(0, true);  // raised "between instructions"
	EXPECT_EQ(count[0], 0);
	board::poll();
	EXPECT_EQ(count[0], 1);
}

TEST_F(BoardCpu, TaskRunsWithItsCpuIdentity)
{
	int seen[4] = {-1, -1, -1, -1};
	for (int cpu = 0; cpu < 4; cpu++)
		board::run_on(cpu, [&, cpu] {
			seen[cpu] = kernel::raw_smp_processor_id();
			EXPECT_EQ(board::sysreg_read(board::MPIDR) & 0xff, unsigned(cpu));
		});
	for (int cpu = 0; cpu < 4; cpu++)
		EXPECT_EQ(seen[cpu], cpu);
	EXPECT_EQ(board::this_cpu(), 0);
}

TEST_F(BoardCpu, IdleCpuTakesInterruptAtOnce)
{
	board::cpu_set_irq_line(3, true);
	board::settle();
	EXPECT_EQ(count[3], 1);
	EXPECT_EQ(count[0], 0);
	EXPECT_EQ(board::irq_entries(3), 1u);
}

TEST_F(BoardCpu, BusyMaskedCpuDefersInterrupt)
{
	board::barrier masked(2), raised(2);
	bool before = true;
	board::task *t = board::task_start(2, [&] {
		kernel::arch_local_irq_disable();
		masked.wait();
		raised.wait();
		board::poll();
		before = count[2] == 0;
		kernel::arch_local_irq_enable();
	});
	masked.wait();
	board::cpu_set_irq_line(2, true);
	board::settle();  // CPU 2 is running a masked task: nothing happens
	EXPECT_EQ(count[2], 0);
	raised.wait();
	board::task_join(t);
	EXPECT_TRUE(before);
	EXPECT_EQ(count[2], 1);
}

TEST_F(BoardCpu, PerCpuRegisterIsPerCpu)
{
	for (int cpu = 0; cpu < 4; cpu++)
		board::run_on(cpu, [cpu] { kernel::hosted_cp15_write(board::TPIDRPRW, 0x1000u * (cpu + 1)); });
	for (int cpu = 0; cpu < 4; cpu++)
		board::run_on(cpu, [cpu] {
			EXPECT_EQ(kernel::hosted_cp15_read(board::TPIDRPRW), 0x1000u * (cpu + 1));
		});
}

TEST_F(BoardCpu, TasksOfOneCpuRunOneAtATime)
{
	// Two tasks on CPU 1: the CPU runs one at a time; the first sleeps in
	// the scheduler and the second, running meanwhile, wakes it.
	std::atomic<int> running{0};
	std::atomic<bool> overlap{false};
	std::atomic<kernel::task_struct *> a_ts{nullptr};
	std::atomic<int> woke_on{-1};
	board::task *a = board::task_start(1, [&] {
		running++;
		a_ts = kernel::get_current();
		kernel::set_current_state(kernel::TASK_UNINTERRUPTIBLE);
		running--;
		kernel::schedule();
		if (running.load())
			overlap = true;
		woke_on = kernel::raw_smp_processor_id();
	});
	board::wait_until([&] {
		kernel::task_struct *p = a_ts.load();
		return p && !__atomic_load_n(&p->on_cpu, __ATOMIC_ACQUIRE);
	});
	board::task *b = board::task_start(1, [&] {
		running++;
		EXPECT_EQ(kernel::wake_up_process(a_ts.load()), 1);
		running--;
	});
	board::task_join(b);
	board::task_join(a);
	EXPECT_FALSE(overlap);
	EXPECT_EQ(woke_on.load(), 1);
}

TEST_F(BoardCpu, BarrierHoldsAllCpus)
{
	board::barrier b(4);
	std::atomic<int> before{0}, after_min{99};
	std::vector<board::task *> ts;
	for (int cpu = 0; cpu < 4; cpu++)
		ts.push_back(board::task_start(cpu, [&] {
			before++;
			b.wait();
			int v = before.load();
			int cur = after_min.load();
			while (v < cur && !after_min.compare_exchange_weak(cur, v)) {
			}
		}));
	for (auto *t : ts)
		board::task_join(t);
	EXPECT_EQ(after_min, 4);  // nobody passed before all four arrived
}

board::regs *entry_frame;
int entry_cpu = -1;
unsigned long entry_cpsr;

void kernel_style_entry(board::regs *r)
{
	entry_frame = r;
	entry_cpu = board::this_cpu();
	entry_cpsr = r->uregs[board::reg_cpsr];
	board::cpu_set_irq_line(entry_cpu, false);
}

TEST_F(BoardCpu, InstalledEntryReplacesTheDispatcher)
{
	// What the interrupt core installs as its root entry gets every IRQ.
	board::set_irq_entry(kernel_style_entry);
	board::run_on(1, [] {
		board::cpu_set_irq_line(1, true);
		board::poll();
	});
	EXPECT_EQ(entry_cpu, 1);
	EXPECT_NE(entry_frame, nullptr);
	EXPECT_EQ(entry_cpsr & 0x1f, board::svc_mode);  // interrupted in SVC mode
	EXPECT_FALSE(entry_cpsr & psr_i_bit);
	EXPECT_TRUE(log.empty());
	board::set_irq_entry(nullptr);
}

TEST_F(BoardCpu, WfiWakesOnAMaskedInterrupt)
{
	// The idle pattern: mask, wait for an interrupt, unmask to take it.
	board::barrier ready(2);
	int taken_in_wfi = -1;
	board::task *t = board::task_start(1, [&] {
		kernel::arch_local_irq_disable();
		ready.wait();
		kernel::hosted_wfi();
		taken_in_wfi = count[1];
		kernel::arch_local_irq_enable();
	});
	ready.wait();
	board::cpu_set_irq_line(1, true);
	board::task_join(t);
	EXPECT_EQ(taken_in_wfi, 0);
	EXPECT_EQ(count[1], 1);
}

TEST(BoardCpuDeathTest, InterruptStormAborts)
{
	EXPECT_DEATH(
		{
			board::machine m;
			board::set_root_dispatch([](board::regs *) {});
			board::cpu_set_irq_line(0, true);
			board::poll();
		},
		"interrupt storm");
}

TEST(BoardCpuNoMachine, IrqflagsWorkWithoutInit)
{
	unsigned long f = kernel::arch_local_irq_save();
	EXPECT_TRUE(board::irqs_masked());
	kernel::arch_local_irq_restore(f);
	EXPECT_FALSE(board::irqs_masked());
	EXPECT_EQ(kernel::smp_processor_id(), 0);
}

} // namespace
