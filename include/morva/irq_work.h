// Interrupt-context work: a caller-owned item that is claimed and queued
// from any context without locks or allocation, and run a moment later in
// hard-interrupt context on the CPU it was queued for (through the
// architecture's self-interrupt, the next tick for lazy items, or the
// cross-CPU call queue for another CPU).
#pragma once
#include "morva/types.h"
#include "morva/llist.h"
#include "morva/smp_types.h"

KERNEL_BEGIN

constexpr unsigned int IRQ_WORK_PENDING = 1u << 0; // queued, not yet started
constexpr unsigned int IRQ_WORK_BUSY = 1u << 1;    // queued or running
constexpr unsigned int IRQ_WORK_LAZY = 1u << 2;    // may wait for the next tick
constexpr unsigned int IRQ_WORK_HARD_IRQ = 1u << 3;
constexpr unsigned int IRQ_WORK_CLAIMED = IRQ_WORK_PENDING | IRQ_WORK_BUSY;
constexpr unsigned int IRQ_WORK_FLAGS = IRQ_WORK_CLAIMED | CSD_TYPE_IRQ_WORK;
static_assert(IRQ_WORK_CLAIMED == 3 && IRQ_WORK_FLAGS == 0x23);

struct task_struct;

struct irq_work {
	struct __call_single_node node; // llist link and flags, as a cross-CPU record
	void (*func)(struct irq_work *);
	struct task_struct *irqwait;    // the task waiting in irq_work_sync, if any
};
static_assert(sizeof(struct irq_work) == 16);

inline void init_irq_work(struct irq_work *work, void (*func)(struct irq_work *))
{
	*work = {};
	work->func = func;
}
#define IRQ_WORK_INIT(_func) {{nullptr, 0}, (_func), nullptr}
#define IRQ_WORK_INIT_LAZY(_func) {{nullptr, ::kernel::IRQ_WORK_LAZY}, (_func), nullptr}
#define IRQ_WORK_INIT_HARD(_func) {{nullptr, ::kernel::IRQ_WORK_HARD_IRQ}, (_func), nullptr}
#define DEFINE_IRQ_WORK(name, _func) ::kernel::irq_work name = IRQ_WORK_INIT(_func)

inline unsigned int irq_work_flags(const struct irq_work *work)
{
	return __atomic_load_n(&work->node.u_flags, __ATOMIC_ACQUIRE);
}
inline bool irq_work_is_pending(const struct irq_work *work) { return irq_work_flags(work) & IRQ_WORK_PENDING; }
inline bool irq_work_is_busy(const struct irq_work *work) { return irq_work_flags(work) & IRQ_WORK_BUSY; }
inline bool irq_work_is_hard(const struct irq_work *work) { return irq_work_flags(work) & IRQ_WORK_HARD_IRQ; }

bool irq_work_queue(struct irq_work *work);
bool irq_work_queue_on(struct irq_work *work, int cpu);
void irq_work_run(void);
void irq_work_tick(void);
bool irq_work_needs_cpu(void);
void irq_work_sync(struct irq_work *work);
void irq_work_single(void *arg);
int irq_work_init_threads(void);

// The architecture's self-interrupt (ARM layer); and whether it has one.
void arch_irq_work_raise(void);
bool arch_irq_work_has_interrupt(void);

KERNEL_END
