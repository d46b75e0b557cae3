// Interrupt-context work: claiming with one atomic OR, per-CPU lock-less
// lists (raised and lazy), and the run from the self-interrupt, the tick or
// the cross-CPU call queue.
#include "morva/irq_work.h"
#include "morva/bug.h"
#include "morva/panic.h"
#include "morva/preempt.h"
#include "morva/rcupdate.h"
#include "morva/smp.h"
#include "smp_internal.h"
#include "asm/irqflags.h"

KERNEL_BEGIN

namespace {

constinit struct llist_head raised_list[NR_CPUS] = {};
constinit struct llist_head lazy_list[NR_CPUS] = {};

bool self_interrupt()
{
	return service_linked(arch_irq_work_has_interrupt) && arch_irq_work_has_interrupt();
}

bool tick_stopped() { return service_linked(tick_nohz_tick_stopped) && tick_nohz_tick_stopped(); }

unsigned int *flags_of(struct irq_work *work) { return &work->node.u_flags; }

// The claimer owns the queueing; a failed claim means an earlier queueing
// will run the function and, thanks to the full ordering, see our data.
bool irq_work_claim(struct irq_work *work)
{
	unsigned int oflags = __atomic_fetch_or(flags_of(work), IRQ_WORK_FLAGS, __ATOMIC_SEQ_CST);
	return !(oflags & IRQ_WORK_PENDING);
}

void irq_work_raise(struct irq_work *work)
{
	if (self_interrupt())
		arch_irq_work_raise();
}

void __irq_work_queue_local(struct irq_work *work)
{
	int cpu = smp_processor_id();
	bool lazy = irq_work_flags(work) & IRQ_WORK_LAZY;
	struct llist_head *list = lazy ? &lazy_list[cpu] : &raised_list[cpu];
	// An item already there raised for the list.
	if (!llist_add(csd_llist(&work->node), list))
		return;
	// A lazy item waits for the tick unless the tick is stopped.
	if (!lazy || tick_stopped())
		irq_work_raise(work);
}

void irq_work_run_list(struct llist_head *list)
{
	BUG_ON(!irqs_disabled());
	if (llist_empty(list))
		return;
	// Newest first, as taken.
	struct llist_node *node = llist_del_all(list);
	while (node) {
		struct llist_node *next = node->next;
		irq_work_single(container_of(llist_csd(node), struct irq_work, node));
		node = next;
	}
}

} // namespace

bool irq_work_queue(struct irq_work *work)
{
	if (!irq_work_claim(work))
		return false;
	preempt_disable();
	__irq_work_queue_local(work);
	preempt_enable();
	return true;
}

bool irq_work_queue_on(struct irq_work *work, int cpu)
{
	WARN_ON_ONCE(cpu_is_offline((unsigned int)cpu));
	if (!irq_work_claim(work))
		return false;
	preempt_disable();
	if (cpu != smp_processor_id()) {
		WARN_ON_ONCE(in_nmi());
		__smp_call_single_queue(cpu, csd_llist(&work->node));
	} else {
		__irq_work_queue_local(work);
	}
	preempt_enable();
	return true;
}

void irq_work_single(void *arg)
{
	struct irq_work *work = static_cast<struct irq_work *>(arg);
	// The runner owns the item while PENDING is set: from the clear on it
	// can be claimed again, even by its own function.
	unsigned int flags = __atomic_load_n(flags_of(work), __ATOMIC_RELAXED) & ~IRQ_WORK_PENDING;
	__atomic_store_n(flags_of(work), flags, __ATOMIC_RELAXED);
	__atomic_thread_fence(__ATOMIC_SEQ_CST);
	work->func(work);
	// Free unless claimed meanwhile (then BUSY stays).
	unsigned int expected = flags;
	__atomic_compare_exchange_n(flags_of(work), &expected, flags & ~IRQ_WORK_BUSY, false, __ATOMIC_SEQ_CST,
				    __ATOMIC_RELAXED);
	if (!self_interrupt()) {
		struct task_struct *waiter = __atomic_load_n(&work->irqwait, __ATOMIC_ACQUIRE);
		if (waiter)
			wake_up_process(waiter);
	}
}

void irq_work_run(void)
{
	int cpu = smp_processor_id();
	irq_work_run_list(&raised_list[cpu]);
	irq_work_run_list(&lazy_list[cpu]);
}

void irq_work_tick(void)
{
	int cpu = smp_processor_id();
	if (!llist_empty(&raised_list[cpu]) && !self_interrupt())
		irq_work_run_list(&raised_list[cpu]);
	irq_work_run_list(&lazy_list[cpu]);
}

bool irq_work_needs_cpu(void)
{
	int cpu = smp_processor_id();
	if ((llist_empty(&raised_list[cpu]) || self_interrupt()) && llist_empty(&lazy_list[cpu]))
		return false;
	WARN_ON_ONCE(cpu_is_offline((unsigned int)cpu));
	return true;
}

void irq_work_sync(struct irq_work *work)
{
	cond_resched();
	if (self_interrupt()) {
		while (irq_work_is_busy(work))
			smp_spin_relax();
		return;
	}
	__atomic_store_n(&work->irqwait, get_current(), __ATOMIC_RELEASE);
	for (;;) {
		set_current_state(TASK_UNINTERRUPTIBLE);
		if (!irq_work_is_busy(work))
			break;
		schedule();
	}
	__set_current_state(TASK_RUNNING);
	__atomic_store_n(&work->irqwait, (struct task_struct *)nullptr, __ATOMIC_RELEASE);
	// The runner may still touch the item after clearing BUSY.
	synchronize_rcu();
}

int irq_work_init_threads(void) { return 0; }

KERNEL_END
