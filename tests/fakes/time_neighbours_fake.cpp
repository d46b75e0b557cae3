// See time_neighbours_fake.h.
#include "fakes/time_neighbours_fake.h"
#include <map>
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
std::mutex lock;
std::vector<kernel::clock_event_device *> offered, installed;
kernel::clock_event_device *cpu_dev[4];
bool oneshot;
int clock_notifies;

std::vector<fakes::hrtimer_start_record> starts;
std::map<kernel::hrtimer *, bool> active;
int cws_calls, cwsd_calls;
unsigned int cws_bases;

std::vector<unsigned int> lines_made;

// Lines the interrupt core's own request path and flow handlers serve: a
// per-CPU device-identifier line or a level line.
void ensure_line(unsigned int irq, bool percpu)
{
	morva_test::boot_irq_core();
	if (!kernel::irq_to_desc(irq)) {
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
		kernel::irq_clear_status_flags(irq, kernel::IRQ_NOREQUEST);
		lines_made.push_back(irq);
	}
	if (percpu && !kernel::irq_to_desc(irq)->percpu_enabled)
		kernel::irq_set_percpu_devid(irq);
}

int timerfd, loads;
} // namespace

namespace kernel {

void tick_check_new_device(struct clock_event_device *dev)
{
	std::lock_guard<std::mutex> g(lock);
	offered.push_back(dev);
}
bool tick_check_replacement(struct clock_event_device *curdev, struct clock_event_device *newdev)
{
	return !curdev || newdev->rating > curdev->rating;
}
void tick_install_replacement(struct clock_event_device *dev) { installed.push_back(dev); }
int tick_broadcast_update_freq(struct clock_event_device *dev, u32 freq) { return -ENODEV; }
void tick_clock_notify(void) { clock_notifies++; }
int tick_oneshot_mode_active(void) { return oneshot; }
void tick_suspend(void) {}
void tick_resume(void) {}
struct clock_event_device *tick_get_cpu_device(int cpu) { return cpu_dev[cpu]; }

unsigned int hrtimer_resolution = 10000000;

void hrtimer_init(struct hrtimer *timer, int clock_id, enum hrtimer_mode mode)
{
	*timer = {};
	timer->is_rel = (mode & HRTIMER_MODE_REL) != 0;
	timer->is_hard = (mode & HRTIMER_MODE_HARD) != 0;
}
void hrtimer_start_range_ns(struct hrtimer *timer, ktime_t tim, u64 range_ns, enum hrtimer_mode mode)
{
	std::lock_guard<std::mutex> g(lock);
	starts.push_back({timer, tim, (int)mode});
	active[timer] = true;
}
int hrtimer_cancel(struct hrtimer *timer)
{
	std::lock_guard<std::mutex> g(lock);
	bool was = active[timer];
	active[timer] = false;
	return was;
}
u64 hrtimer_forward_now(struct hrtimer *timer, ktime_t interval) { return 1; }
void clock_was_set(unsigned int bases)
{
	cws_calls++;
	cws_bases = bases;
}
void clock_was_set_delayed(void) { cwsd_calls++; }

void timerfd_resume(void) { timerfd++; }
void calc_global_load(void) { loads++; }

int smp_call_function_single(int cpu, void (*func)(void *info), void *info, int wait)
{
	if (cpu < 0 || cpu >= board::ncpus())
		return -ENXIO;
	if (cpu == smp_processor_id()) {
		unsigned long flags = arch_local_irq_save();
		func(info);
		arch_local_irq_restore(flags);
		return 0;
	}
	board::run_on(cpu, [func, info] {
		unsigned long flags = arch_local_irq_save();
		func(info);
		arch_local_irq_restore(flags);
	});
	return 0;
}

struct vdso_data *vdso_data;

} // namespace kernel

namespace fakes {
const std::vector<kernel::clock_event_device *> &tick_offered() { return offered; }
void tick_set_cpu_device(int cpu, kernel::clock_event_device *dev) { cpu_dev[cpu] = dev; }
void tick_set_oneshot(bool on) { oneshot = on; }
const std::vector<kernel::clock_event_device *> &tick_installed() { return installed; }
int tick_clock_notifications() { return clock_notifies; }
void reset_tick()
{
	offered.clear();
	installed.clear();
	for (auto &d : cpu_dev)
		d = nullptr;
	oneshot = false;
	clock_notifies = 0;
}

const std::vector<hrtimer_start_record> &hrtimer_starts() { return starts; }
bool hrtimer_active(kernel::hrtimer *t) { return active[t]; }
void run_hrtimer(kernel::hrtimer *t)
{
	active[t] = false;
	if (t->function(t) == kernel::HRTIMER_RESTART)
		active[t] = true;
}
int clock_was_set_calls() { return cws_calls; }
unsigned int clock_was_set_last_bases() { return cws_bases; }
int clock_was_set_delayed_calls() { return cwsd_calls; }
void reset_hrtimers()
{
	starts.clear();
	active.clear();
	cws_calls = cwsd_calls = 0;
	cws_bases = 0;
}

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
