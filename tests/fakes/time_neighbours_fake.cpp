// See time_neighbours_fake.h.
#include "fakes/time_neighbours_fake.h"
#include <mutex>
#include "board/board.h"
#include "morva/clockchips.h"
#include "morva/errno.h"
#include "morva/hrtimer.h"
#include "morva/interrupt.h"
#include "morva/irq.h"
#include "morva/irqdesc.h"
#include "morva/numa.h"
#include "support/irq_core.h"
#include "morva/percpu.h"
#include "morva/smp.h"
#include "morva/tick.h"

namespace {


// Counts calls the time code makes and builds test interrupt lines on the interrupt core itself.
// ensure_line creates a missing descriptor, gives it a chip and flow handler and notes it in
// lines_made; irq_raise then delivers it, and reset_irqs strips the actions and frees the noted
// lines. The call counters are left alone by that reset.
int cws_calls;

std::vector<unsigned int> lines_made;

// Lines the interrupt core's own request path and flow handlers serve: a
// per-CPU device-identifier line or a level line.
void ensure_line(unsigned int irq, bool percpu)
{
	morva_test::boot_irq_core();
	if (!kernel::irq_to_desc(irq)) {
		// Asks for exactly this number; a negative error or other result leaves the line unmade
		// and out of lines_made.
		if (kernel::__irq_alloc_descs((int)irq, irq, 1, NUMA_NO_NODE, nullptr, nullptr) != (int)irq)
			return;
		// A controller that takes any trigger type, as the GIC does for these lines.
		static kernel::irq_chip chip = [] {
			kernel::irq_chip c = kernel::dummy_irq_chip;
			c.name = "test-line";
			c.irq_set_type = [](kernel::irq_data *, unsigned int) { return (int)kernel::IRQ_SET_MASK_OK; };
			return c;
		}();
		kernel::irq_set_chip_and_handler(irq, &chip,
						 percpu ? kernel::handle_percpu_devid_irq : kernel::handle_level_irq);
		// The core refuses requests for a line still marked IRQ_NOREQUEST.
		kernel::irq_clear_status_flags(irq, kernel::IRQ_NOREQUEST);
		lines_made.push_back(irq);
	}
	// Outside the creation block, so it also covers a line that already existed; the null check
	// skips one whose per-CPU enable mask is set up.
	if (percpu && !kernel::irq_to_desc(irq)->percpu_enabled)
		kernel::irq_set_percpu_devid(irq);
}

int timerfd, loads;
} // namespace

namespace kernel {

void timerfd_clock_was_set(void) { cws_calls++; }

void timerfd_resume(void) { timerfd++; }
void calc_global_load(void) { loads++; }


struct vdso_data *vdso_data;

} // namespace kernel

namespace fakes {
int clock_was_set_calls() { return cws_calls; }

void irq_line(unsigned int irq, bool percpu) { ensure_line(irq, percpu); }
const kernel::irqaction *irq_action(unsigned int irq)
{
	kernel::irq_desc *desc = kernel::irq_to_desc(irq);
	return desc ? desc->action : nullptr;
}
void irq_set_trigger(unsigned int irq, unsigned int type)
{
	ensure_line(irq, true);
	if (kernel::irq_data *d = kernel::irq_get_irq_data(irq))
		kernel::irqd_set_trigger_type(d, type);
}
int irq_percpu_enabled_type(unsigned int irq, int cpu)
{
	kernel::irq_desc *desc = kernel::irq_to_desc(irq);
	if (!desc || !desc->percpu_enabled || !kernel::cpumask_test_cpu((unsigned int)cpu, desc->percpu_enabled))
		return -1;
	return (int)kernel::irq_get_trigger_type(irq);
}
int irq_raise(unsigned int irq)
{
	// Flow handlers expect to run with interrupts off, as on a real interrupt entry. Restoring the
	// saved flags keeps them off for a caller that had them off already.
	unsigned long flags = kernel::arch_local_irq_save();
	int ret = kernel::generic_handle_irq(irq);
	kernel::arch_local_irq_restore(flags);
	return ret;
}
void reset_irqs()
{
	for (unsigned int irq : lines_made) {
		kernel::irq_desc *desc = kernel::irq_to_desc(irq);
		// Drivers under test do not free their lines: take the actions
		// off before the descriptor goes.
		while (desc && desc->action) {
			kernel::irqaction *a = desc->action;
			if (desc->percpu_enabled) {
				// free_percpu_irq expects no CPU to have the line enabled; if it refused, the
				// action would stay in place and this loop would not end.
				kernel::cpumask_clear(desc->percpu_enabled);
				kernel::free_percpu_irq(irq, a->percpu_dev_id);
			} else {
				kernel::free_irq(irq, a->dev_id);
			}
		}
		kernel::irq_free_descs(irq, 1);
	}
	lines_made.clear();
}

int timerfd_resumes() { return timerfd; }
int global_load_updates() { return loads; }
} // namespace fakes
