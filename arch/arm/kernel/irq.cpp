// Interrupt stacks and the fast interrupt taken as a non-maskable event.
#include "asm/thread_info.h"
#include "asm/ptrace.h"
#include "asm/traps.h"
#include "morva/sched.h"
#include "morva/percpu.h"
#include "morva/printk.h"
#include "morva/panic.h"
#include "morva/bug.h"
#include "morva/mm.h"
#include "morva/errno.h"
#include "morva/interrupt.h"

KERNEL_BEGIN

// Top of each CPU's 8 KiB interrupt stack (0 until init_IRQ).
DEFINE_PER_CPU(unsigned long, irq_stack_ptr);
// This CPU's interrupted register frame.
DEFINE_PER_CPU(struct pt_regs *, __irq_regs);
unsigned long irq_err_count;

inline struct pt_regs *set_irq_regs(struct pt_regs *new_regs)
{
	struct pt_regs *old = __this_cpu_read(__irq_regs);
	__this_cpu_write(__irq_regs, new_regs);
	return old;
}

// The interrupt-controller probe from the device tree, not yet in the image.
void irqchip_init(void) __weak;

// 8 KiB stacks on 16 KiB boundaries (two pages of an order-2 block: the
// overflow check of the entry code relies on bit 13 of the address).
int init_irq_stacks(void)
{
	unsigned int cpu;
	for_each_possible_cpu(cpu) {
		unsigned long stack = __get_free_pages(GFP_KERNEL | __GFP_ZERO, 2);
		if (!stack) {
			WARN_ON(1);
			return -ENOMEM;
		}
		per_cpu(irq_stack_ptr, cpu) = stack + THREAD_SIZE;
	}
	return 0;
}

void init_IRQ(void)
{
	if (init_irq_stacks())
		return;
	if (irqchip_init)
		irqchip_init();
}

#ifndef MORVA_HOSTED
static int run_softirqs_on_stack(void *) { __do_softirq(); return 0; }
#endif

// Only reached from task context (do_softirq returns at once in an
// interrupt), so the interrupt stack is free; before init_IRQ there is none.
void do_softirq_own_stack(void)
{
#ifndef MORVA_HOSTED
	unsigned long sp = __this_cpu_read(irq_stack_ptr);
	if (sp) {
		call_with_stack(run_softirqs_on_stack, nullptr, (void *)sp);
		return;
	}
#endif
	__do_softirq();
}

// An FIQ that reaches the kernel's own vector: counted as NMI context and
// otherwise ignored.
void handle_fiq_as_nmi(struct pt_regs *regs)
{
	struct pt_regs *old_regs = set_irq_regs(regs);
	struct thread_info *ti = current_thread_info();
	BUG_ON((ti->preempt_count & NMI_MASK) == NMI_MASK);
	ti->preempt_count += NMI_OFFSET + HARDIRQ_OFFSET;
	BUG_ON(!(ti->preempt_count & NMI_MASK));
	ti->preempt_count -= NMI_OFFSET + HARDIRQ_OFFSET;
	set_irq_regs(old_regs);
}

KERNEL_END
