// Fake interrupt-context work: per-CPU queues, run in hard-interrupt context
// by irq_work_run on the CPU they were queued on.
#include <mutex>
#include <vector>
#include "fakes/irq_work_fake.h"
#include "morva/irq_work.h"
#include "morva/nr_cpus.h"
#include "morva/preempt.h"
#include "morva/smp.h"
#include "asm/irqflags.h"

namespace {
// irq_work_queue claims an item through its flag bits and appends it to the current CPU's vector;
// irq_work_run takes that whole vector and calls each item's function. This lock guards the
// vectors. It and they are allocated and never freed, so they stay usable while static objects are
// destroyed at exit.
std::mutex &lock = *new std::mutex;
std::vector<kernel::irq_work *> *queues = new std::vector<kernel::irq_work *>[kernel::NR_CPUS];
} // namespace

namespace kernel {

bool irq_work_queue(struct irq_work *work)
{
	unsigned int old = __atomic_fetch_or(&work->node.u_flags, IRQ_WORK_CLAIMED | CSD_TYPE_IRQ_WORK,
					     __ATOMIC_ACQ_REL);
	// The fetch-or returns the bits as they were, so an item that is still pending is refused and
	// sits in a queue only once.
	if (old & IRQ_WORK_PENDING)
		return false;
	std::lock_guard<std::mutex> g(lock);
	queues[raw_smp_processor_id()].push_back(work);
	return true;
}

void irq_work_run(void)
{
	int cpu = raw_smp_processor_id();
	std::vector<irq_work *> run;
	{
		std::lock_guard<std::mutex> g(lock);
		// Swapping the vector out lets the functions run without the lock, so they may queue work
		// themselves; it waits for the next run.
		run.swap(queues[cpu]);
	}
	unsigned long flags = arch_local_irq_save();
	preempt_count_add(HARDIRQ_OFFSET);
	for (irq_work *w : run) {
		__atomic_fetch_and(&w->node.u_flags, ~IRQ_WORK_PENDING, __ATOMIC_ACQ_REL);
		w->func(w);
		__atomic_fetch_and(&w->node.u_flags, ~IRQ_WORK_BUSY, __ATOMIC_RELEASE);
	}
	preempt_count_sub(HARDIRQ_OFFSET);
	arch_local_irq_restore(flags);
}

} // namespace kernel

namespace fakes {
int irq_work_pending(int cpu)
{
	std::lock_guard<std::mutex> g(lock);
	return (int)queues[cpu].size();
}
void reset_irq_work()
{
	std::lock_guard<std::mutex> g(lock);
	for (int c = 0; c < kernel::NR_CPUS; c++) {
		for (kernel::irq_work *w : queues[c])
			__atomic_store_n(&w->node.u_flags, w->node.u_flags & ~kernel::IRQ_WORK_CLAIMED, __ATOMIC_RELEASE);
		queues[c].clear();
	}
}
} // namespace fakes
