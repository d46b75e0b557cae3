// Backtraces of several CPUs at once: the requester names the CPUs in a
// mask and interrupts them; each prints its own stack and leaves the mask.
#define MODULE_PARAM_PREFIX "nmi_backtrace."
#include "morva/bug.h"
#include "morva/smp.h"
#include "morva/cpumask.h"
#include "morva/delay.h"
#include "morva/moduleparam.h"
#include "morva/printk.h"
#include "asm/irqflags.h"
#include "asm/ptrace.h"

// Serves one request at a time through a shared mask and a busy flag. The requester copies the
// wanted CPUs into the mask, prints its own stack directly, has the raise callback interrupt the
// rest, and waits for the mask to drain. Each target runs nmi_cpu_backtrace, which prints and then
// clears its own bit. The trigger functions only choose the CPUs and report whether a raising hook
// exists.
KERNEL_BEGIN

namespace {

// 10000 rounds of 1 ms: CPUs that have not answered in 10 s never will.
constexpr int backtrace_wait_rounds = 10000;

} // namespace

constinit struct cpumask backtrace_mask = {};
constinit unsigned long backtrace_flag = 0;
constinit bool backtrace_idle = false;
module_param(backtrace_idle, bool, 0644);

void nmi_trigger_cpumask_backtrace(const struct cpumask *mask, int exclude_cpu,
				   void (*raise)(const struct cpumask *mask))
{
	int this_cpu = raw_smp_processor_id();

	// One request at a time; a second one is dropped.
	if (test_and_set_bit(0, &backtrace_flag))
		return;

	__atomic_store_n(&backtrace_mask.bits[0], mask->bits[0], __ATOMIC_SEQ_CST);
	if (exclude_cpu != -1)
		clear_bit((unsigned int)exclude_cpu, cpumask_bits(&backtrace_mask));

	// Handled before raise, so this CPU's bit is already clear and it is not asked to interrupt
	// itself.
	if (cpumask_test_cpu((unsigned int)this_cpu, &backtrace_mask))
		nmi_cpu_backtrace(nullptr);

	if (!cpumask_empty(&backtrace_mask)) {
		_printk(KERN_INFO "Sending NMI from CPU %d to CPUs %*pbl:\n", this_cpu, nr_cpu_ids,
			cpumask_bits(&backtrace_mask));
		raise(&backtrace_mask);
	}

	for (int i = 0; i < backtrace_wait_rounds; i++) {
		if (cpumask_empty(&backtrace_mask))
			break;
		mdelay(1);
	}

	printk_trigger_flush();
	// clear_bit gives no ordering of its own, so the fence keeps this request's work ahead of the
	// flag's release.
	__atomic_thread_fence(__ATOMIC_SEQ_CST);
	clear_bit(0, &backtrace_flag);
	__atomic_thread_fence(__ATOMIC_SEQ_CST);
}

bool trigger_cpumask_backtrace(const struct cpumask *mask)
{
	if (!arch_trigger_cpumask_backtrace)
		return false;
	// -1 excludes no CPU. The true below says only that the request was handed over, not that any
	// stack was printed.
	arch_trigger_cpumask_backtrace(mask, -1);
	return true;
}

bool trigger_all_cpu_backtrace(void) { return trigger_cpumask_backtrace(cpu_online_mask); }

bool trigger_allbutcpu_cpu_backtrace(int exclude_cpu)
{
	if (!arch_trigger_cpumask_backtrace)
		return false;
	arch_trigger_cpumask_backtrace(cpu_online_mask, exclude_cpu);
	return true;
}

bool trigger_single_cpu_backtrace(int cpu)
{
	struct cpumask one;
	cpumask_clear(&one);
	cpumask_set_cpu((unsigned int)cpu, &one);
	return trigger_cpumask_backtrace(&one);
}

// Returns false when this CPU was not asked, so a caller can tell that an interrupt had another
// cause.
bool nmi_cpu_backtrace(struct pt_regs *regs)
{
	int cpu = raw_smp_processor_id();
	if (!cpumask_test_cpu((unsigned int)cpu, &backtrace_mask))
		return false;

	unsigned long flags;
	// Interrupts are on again while waiting for the print lock, and off from the moment it is won.
	for (;;) {
		local_irq_save(flags);
		if (__printk_cpu_sync_try_get())
			break;
		local_irq_restore(flags);
		__printk_cpu_sync_wait();
	}
	if (regs && !backtrace_idle && cpu_in_idle && cpu_in_idle(instruction_pointer(regs))) {
		_printk(KERN_WARNING "NMI backtrace for cpu %d skipped: idling at %pS\n", cpu,
			(void *)instruction_pointer(regs));
	} else {
		_printk("NMI backtrace for cpu %d\n", cpu);
		if (regs && show_regs)
			show_regs(regs);
		else
			dump_stack();
	}
	__printk_cpu_sync_put();
	local_irq_restore(flags);
	// Cleared last, because the requester takes an empty mask to mean that the printing is over.
	clear_bit((unsigned int)cpu, cpumask_bits(&backtrace_mask));
	return true;
}

KERNEL_END
