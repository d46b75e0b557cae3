// Replaying an interrupt that arrived while its line could not take it:
// through the controller's retrigger operation, or in software from a
// tasklet that runs the line's flow handler. And injecting one.
#include "internals.h"
#include "morva/errno.h"
#include "morva/guard.h"

KERNEL_BEGIN

static void resend_irqs(struct tasklet_struct *unused);

// Lines waiting for a software replay, linked through resend_node.
static HLIST_HEAD(irq_resend_list);
static DEFINE_RAW_SPINLOCK(irq_resend_lock);
static struct tasklet_struct resend_tasklet = {
	.next = nullptr, .state = 0, .count = {0}, .use_callback = true, .callback = resend_irqs, .data = 0,
};

static void resend_irqs(struct tasklet_struct *unused)
{
	raw_spin_guard_irq g(&irq_resend_lock);
	while (!hlist_empty(&irq_resend_list)) {
		struct irq_desc *desc = hlist_entry(irq_resend_list.first, struct irq_desc, resend_node);
		hlist_del_init(&desc->resend_node);
		// Interrupts stay off, as for a delivery.
		raw_spin_unlock(&irq_resend_lock);
		desc->handle_irq(desc);
		raw_spin_lock(&irq_resend_lock);
	}
}

void irq_resend_init(struct irq_desc *desc) { INIT_HLIST_NODE(&desc->resend_node); }

void clear_irq_resend(struct irq_desc *desc)
{
	raw_spin_guard g(&irq_resend_lock);
	hlist_del_init(&desc->resend_node);
}

static int irq_sw_resend(struct irq_desc *desc)
{
	// Such a line must only ever be handled from a hard interrupt.
	if (irqd_test(&desc->irq_data, IRQD_HANDLE_ENFORCE_IRQCTX))
		return -EINVAL;
	// A nested line is replayed through its parent.
	if (irq_settings_test(desc, IRQ_NESTED_THREAD)) {
		if (!desc->parent_irq)
			return -EINVAL;
		desc = irq_to_desc(desc->parent_irq);
		if (!desc)
			return -EINVAL;
	}
	{
		raw_spin_guard g(&irq_resend_lock);
		if (hlist_unhashed(&desc->resend_node))
			hlist_add_head(&desc->resend_node, &irq_resend_list);
	}
	tasklet_schedule(&resend_tasklet);
	return 0;
}

static bool try_retrigger(struct irq_desc *desc)
{
	struct irq_data *d = &desc->irq_data;
	if (d->chip->irq_retrigger)
		return d->chip->irq_retrigger(d);
	return irq_chip_retrigger_hierarchy(d);
}

// Descriptor lock held. A level interrupt still asserted fires again by
// itself; an edge needs the controller, or software, to raise it again.
int check_irq_resend(struct irq_desc *desc, bool inject)
{
	if (irq_settings_is_level(desc)) {
		desc->istate &= ~IRQS_PENDING;
		return -EINVAL;
	}
	if (desc->istate & IRQS_REPLAY)
		return -EBUSY;
	if (!(desc->istate & IRQS_PENDING) && !inject)
		return 0;
	desc->istate &= ~IRQS_PENDING;
	int err = try_retrigger(desc) ? 0 : irq_sw_resend(desc);
	if (!err)
		desc->istate |= IRQS_REPLAY;
	return err;
}

int irq_inject_interrupt(unsigned int irq)
{
	if (!irq_set_irqchip_state(irq, IRQCHIP_STATE_PENDING, true))
		return 0;
	desc_guard desc(irq, true, 0);
	if (!desc)
		return -EINVAL;
	if ((desc->istate & IRQS_NMI) || !irqd_is_activated(&desc->irq_data))
		return -EINVAL;
	return check_irq_resend(desc.get(), true);
}

KERNEL_END
