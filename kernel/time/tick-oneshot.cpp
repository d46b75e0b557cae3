// One-shot mode of a CPU's tick device: the switch from periodic, set-up and
// resume, and programming the next event (stopping the device for none).
#include "tick-internal.h"
#include "morva/errno.h"
#include "morva/hrtimer.h"
#include "asm/irqflags.h"
#include "morva/percpu.h"
#include "morva/printk.h"
#include "morva/timekeeping.h"

// Runs a CPU's tick device by single events, each programmed explicitly. The switch installs the
// caller's handler and changes the mode, after which tick_program_event sets each expiry or parks
// the device. Apart from tick_setup_oneshot, which is handed its device, the functions act on the
// current CPU's device.
KERNEL_BEGIN

int tick_program_event(ktime_t expires, int force)
{
	struct clock_event_device *dev = this_cpu_ptr(&tick_cpu_device)->evtdev;
	if (expires == KTIME_MAX) {
		// Nothing to fire for: stop the device where it can be stopped.
		clockevents_switch_state(dev, CE_ONESHOT_STOPPED);
		dev->next_event = KTIME_MAX;
		return 0;
	}
	// A parked device has to return to one-shot state before it can take an expiry.
	if (clockevent_state_oneshot_stopped(dev))
		clockevents_switch_state(dev, CE_ONESHOT);
	return clockevents_program_event(dev, expires, force);
}

void tick_resume_oneshot(void)
{
	struct clock_event_device *dev = this_cpu_ptr(&tick_cpu_device)->evtdev;
	clockevents_switch_state(dev, CE_ONESHOT);
	// Expire at once, so that the handler runs and can work out the next real event.
	clockevents_program_event(dev, ktime_get(), true);
}

void tick_setup_oneshot(struct clock_event_device *newdev, void (*handler)(struct clock_event_device *),
			ktime_t next_event)
{
	newdev->event_handler = handler;
	clockevents_switch_state(newdev, CE_ONESHOT);
	clockevents_program_event(newdev, next_event, true);
}

int tick_switch_to_oneshot(void (*handler)(struct clock_event_device *))
{
	struct tick_device *td = this_cpu_ptr(&tick_cpu_device);
	struct clock_event_device *dev = td->evtdev;

	// A dummy device is refused even if it claims one-shot support.
	if (!dev || !(dev->features & CE_FEAT_ONESHOT) || (dev->features & CE_FEAT_DUMMY)) {
		pr_info("Clockevents: could not switch to one-shot mode:");
		if (!dev)
			pr_cont(" no tick device\n");
		else if (dev->features & CE_FEAT_DUMMY)
			pr_cont(" %s is not functional.\n", dev->name);
		else
			pr_cont(" %s does not support one-shot mode.\n", dev->name);
		return -EINVAL;
	}
	td->mode = TICKDEV_ONESHOT;
	dev->event_handler = handler;
	clockevents_switch_state(dev, CE_ONESHOT);
	tick_broadcast_switch_to_oneshot();
	return 0;
}

int tick_oneshot_mode_active(void)
{
	// With interrupts off the task cannot move to another CPU between finding the per-CPU data and
	// reading it.
	irq_guard g;
	return this_cpu_ptr(&tick_cpu_device)->mode == TICKDEV_ONESHOT;
}

int tick_init_highres(void) { return tick_switch_to_oneshot(hrtimer_interrupt); }

KERNEL_END
