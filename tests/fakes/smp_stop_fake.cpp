// Fake CPU stop on the hosted board: the stop request as an interrupt, the
// stopped CPU offline and idle with interrupts masked for good.
#include <atomic>
#include <chrono>
#include <thread>
#include "board/board.h"
#include "fakes/smp_stop_fake.h"
#include "morva/cpumask.h"
#include "morva/panic.h"
#include "morva/printk.h"
#include "morva/smp.h"
#include "asm/irqflags.h"

namespace {

std::atomic<unsigned> stop_requested{0};
std::atomic<unsigned> stopped{0};
std::atomic<unsigned> self_stopped{0};

[[noreturn]] void stop_this_cpu()
{
	kernel::arch_local_irq_disable();
	int cpu = board::this_cpu();
	if (kernel::cpumask_test_cpu(cpu, cpu_online_mask)) {
		__atomic_fetch_and(&kernel::__cpu_online_mask.bits[0], ~(1ul << cpu), __ATOMIC_SEQ_CST);
		kernel::atomic_dec(&kernel::__num_online_cpus);
	}
	stopped.fetch_or(1u << cpu);
	board::cpu_set_irq_line(cpu, false);
	board::notify();
	for (;;)
		board::wfi();
}

} // namespace

namespace kernel {

void smp_send_stop(void)
{
	int self = raw_smp_processor_id();
	unsigned targets = 0;
	for (int cpu = 0; cpu < board::ncpus(); cpu++)
		if (cpu != self && cpumask_test_cpu(cpu, cpu_online_mask))
			targets |= 1u << cpu;
	if (!targets)
		return;
	board::set_root_dispatch([](board::regs *) {
		if (stop_requested.load() & (1u << board::this_cpu()))
			stop_this_cpu();
	});
	stop_requested.fetch_or(targets);
	for (int cpu = 0; cpu < board::ncpus(); cpu++)
		if (targets & (1u << cpu))
			board::cpu_set_irq_line(cpu, true);
	// About a second for them to go, as the interrupt would take.
	for (int i = 0; i < 1000 && (stopped.load() & targets) != targets; i++)
		std::this_thread::sleep_for(std::chrono::milliseconds(1));
	if ((stopped.load() & targets) != targets)
		pr_warn("SMP: failed to stop secondary CPUs\n");
}

void panic_smp_self_stop(void)
{
	self_stopped.fetch_or(1u << board::this_cpu());
	stop_this_cpu();
}

} // namespace kernel

namespace fakes {
unsigned stopped_cpus() { return stopped.load(); }
unsigned self_stopped_cpus() { return self_stopped.load(); }
} // namespace fakes
