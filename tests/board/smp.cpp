// The ARM layer's SMP side in hosted form. IPIs for cross-CPU calls and
// irq_work: a raise marks the IPI on the target CPU, which takes it as an
// interrupt at its next delivery point and runs the kernel's handler
// between irq_enter and irq_exit, as the layer's IPI handler does. The
// secondary start: __cpu_up releases a CPU waiting offline (a machine with
// secondary_wait), which runs the secondary entry on itself.
#include "board/internal.h"
#include "morva/cpuhotplug.h"
#include "morva/errno.h"
#include "morva/cpumask.h"
#include "morva/irq_context.h"
#include "morva/irq_work.h"
#include "morva/smp.h"

// The handlers are linked only into programs that use the calls.
namespace kernel {
void generic_smp_call_function_single_interrupt(void) __attribute__((weak));
void irq_work_run(void) __attribute__((weak));
} // namespace kernel

namespace board {

void handle_soft_ipis(unsigned ipis)
{
	kernel::irq_enter();
	if ((ipis & soft_ipi_call) && kernel::generic_smp_call_function_single_interrupt)
		kernel::generic_smp_call_function_single_interrupt();
	if ((ipis & soft_ipi_irq_work) && kernel::irq_work_run)
		kernel::irq_work_run();
	kernel::irq_exit();
}

// On the new CPU, IRQs masked.
void secondary_start(int cpu)
{
	kernel::notify_cpu_starting(unsigned(cpu));
	kernel::set_cpu_online(unsigned(cpu), true);
	notify();
}

} // namespace board

namespace kernel {

// The board's idle tasks stand for the one handed over.
int __cpu_up(unsigned int cpu, struct task_struct *idle)
{
	if (int(cpu) >= board::ncpus() || cpumask_test_cpu(cpu, cpu_online_mask))
		return -EIO;
	board::release_cpu(int(cpu));
	board::wait_until([cpu] { return cpumask_test_cpu(cpu, cpu_online_mask); });
	return 0;
}

void smp_cpus_done(unsigned int max_cpus) {}

void arch_send_call_function_single_ipi(int cpu) { board::raise_soft_ipi(cpu, board::soft_ipi_call); }

void arch_send_call_function_ipi_mask(const struct cpumask *mask)
{
	unsigned int cpu;
	for_each_cpu(cpu, mask)
		board::raise_soft_ipi(int(cpu), board::soft_ipi_call);
}

// The board's CPUs are SMP hardware: irq_work has its self-interrupt.
bool arch_irq_work_has_interrupt(void) { return true; }

void arch_irq_work_raise(void)
{
	board::raise_soft_ipi(board::this_cpu(), board::soft_ipi_irq_work);
	board::deliver_here();
}

} // namespace kernel
