// The benchmark's way into the interrupt core: built with the kernel's ABI
// flags, called from bench_irq.cpp with plain arguments only.
#include "morva/interrupt.h"
#include "morva/irq_context.h"
#include "morva/irqdesc.h"
#include "morva/maple_tree.h"
#include "asm/ptrace.h"

namespace {
namespace k = kernel;

unsigned int pending_line;   // what the root entry finds pending, as a controller register
unsigned long handled;

void eoi(k::irq_data *) {}
k::irq_chip eoi_chip = {.name = "bench", .irq_eoi = eoi};
k::irqaction action;

k::irqreturn_t handler(int, void *)
{
	handled++;
	return k::IRQ_HANDLED;
}

// A root controller entry: one pending line per exception.
void root_entry(k::pt_regs *) { k::generic_handle_irq(pending_line); }
} // namespace

namespace bench {
// Lines 16 .. 16 + n - 1 on a fasteoi chip, each with one handler; returns
// the first.
unsigned int irq_setup(unsigned int n)
{
	if (!k::maple_node_cache)
		k::maple_tree_init();
	k::early_irq_init();
	int first = k::__irq_alloc_descs(-1, 16, n, 0, nullptr, nullptr);
	action.handler = handler;
	action.name = "bench";
	for (unsigned int i = 0; i < n; i++) {
		unsigned int irq = (unsigned int)first + i;
		k::irq_set_chip_and_handler(irq, &eoi_chip, k::handle_fasteoi_irq);
		k::irq_desc *d = k::irq_to_desc(irq);
		d->action = &action;
		d->irq_common_data.state &= ~(k::IRQD_IRQ_DISABLED | k::IRQD_IRQ_MASKED);
		d->status |= k::IRQ_NO_DEBUG;
	}
	k::set_handle_irq(root_entry);
	return (unsigned int)first;
}
void *irq_lookup(unsigned int irq) { return k::irq_to_desc(irq); }
// The exception entry for one interrupt of line irq, with IRQs masked as
// the board's entry has them.
void irq_entry(unsigned int irq)
{
	static k::pt_regs regs;
	pending_line = irq;
	unsigned long flags = k::arch_local_irq_save();
	k::generic_handle_arch_irq(&regs);
	k::arch_local_irq_restore(flags);
}
unsigned long irq_handled() { return handled; }
} // namespace bench
