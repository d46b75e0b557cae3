// The BCM2835 system timer: its counter as clock source and scheduler clock
// candidate, compare channel 3 as a one-shot clock-event device.
#include "morva/bcm2835_timer.h"
#include "morva/of_address.h"
#include "morva/of_irq.h"
#include "morva/timer_probe.h"
#include "morva/clockchips.h"
#include "morva/clocksource.h"
#include "morva/container_of.h"
#include "morva/errno.h"
#include "morva/interrupt.h"
#include "morva/io.h"
#include "morva/printk.h"
#include "morva/sched_clock.h"
#include "morva/slab.h"
#include "asm/io.h"

// Drives the system timer through memory-mapped registers: the low counter word gives the time and
// one compare channel raises one-shot events. Probing gathers the mapping, frequency and interrupt
// into a descriptor; setup then registers the counter, the interrupt and the event device, in that
// order. Arming writes a compare value ahead of the counter, and the interrupt handler
// acknowledges the match before passing it on.
#define REG_CONTROL 0x00
#define REG_COUNTER_LO 0x04
#define REG_COUNTER_HI 0x08
// Channel 3 is at 0x0c + 3 * 4 = 0x18.
#define REG_COMPARE(n) (0x0c + (n) * 4)
#define MAX_TIMER 3
#define DEFAULT_TIMER 3

KERNEL_BEGIN

CXX_BEGIN
namespace {

struct bcm2835_timer {
	void __iomem *control;
	void __iomem *compare;
	int match_mask;
	struct clock_event_device evt;
};

void __iomem *system_clock;

u64 bcm2835_sched_read(void) { return (u64)readl_relaxed(system_clock); }

int bcm2835_time_set_next_event(unsigned long event, struct clock_event_device *evt_dev)
{
	struct bcm2835_timer *timer = container_of(evt_dev, struct bcm2835_timer, evt);
	// The sum wraps with the 32-bit counter: 0xfffffff0 plus 0x20 gives 0x10. If the counter then
	// reads 0xfffffff8, the signed difference is -0x18 and the event is still ahead; at 0x12 it is
	// 2, a miss.
	u32 next = readl_relaxed(system_clock) + (u32)event;
	writel_relaxed(next, timer->compare);
	// A compare value the counter already passed never matches again
	// until the counter wraps: report the miss.
	if ((s32)(readl_relaxed(system_clock) - next) >= 0)
		return -ETIME;
	return 0;
}

// The line is shared: only channel 3's match is ours.
irqreturn_t bcm2835_time_interrupt(int irq, void *dev_id)
{
	struct bcm2835_timer *timer = (struct bcm2835_timer *)dev_id;
	if (!(readl_relaxed(timer->control) & (u32)timer->match_mask))
		return IRQ_NONE;
	// Writing the bit back clears the match. It comes before the handler, which may arm the next
	// event, whose match must not be wiped.
	writel_relaxed((u32)timer->match_mask, timer->control);
	void (*handler)(struct clock_event_device *) = READ_ONCE(timer->evt.event_handler);
	// The interrupt is requested before the event device is registered, so one may arrive while
	// this is still the null left by kzalloc().
	if (handler)
		handler(&timer->evt);
	return IRQ_HANDLED;
}

} // namespace
CXX_END

int bcm2835_timer_setup(const struct bcm2835_timer_desc *desc)
{
	void __iomem *base = desc->base;
	if (!base) {
		pr_err("Can't remap registers\n");
		return -ENXIO;
	}
	if (desc->freq_err) {
		pr_err("Can't read clock-frequency\n");
		iounmap(base);
		return desc->freq_err;
	}
	u32 freq = desc->freq;

	// From here the counter is in use: the mapping stays, whatever fails.
	system_clock = (char __iomem *)base + REG_COUNTER_LO;
	sched_clock_register(bcm2835_sched_read, 32, freq);
	clocksource_mmio_init((char __iomem *)base + REG_COUNTER_LO, desc->name, freq, 300, 32,
			      clocksource_mmio_readl_up);

	int irq = desc->irq;
	if (irq <= 0) {
		pr_err("Can't parse IRQ\n");
		return -EINVAL;
	}
	struct bcm2835_timer *timer = (struct bcm2835_timer *)kzalloc(sizeof(*timer), GFP_KERNEL);
	if (!timer)
		return -ENOMEM;
	timer->control = (char __iomem *)base + REG_CONTROL;
	timer->compare = (char __iomem *)base + REG_COMPARE(DEFAULT_TIMER);
	timer->match_mask = 1 << DEFAULT_TIMER;
	timer->evt.name = desc->name;
	timer->evt.rating = 300;
	timer->evt.features = CE_FEAT_ONESHOT;
	timer->evt.set_next_event = bcm2835_time_set_next_event;
	timer->evt.cpumask = cpumask_of(0);

	int ret = request_irq((unsigned int)irq, bcm2835_time_interrupt, IRQF_TIMER | IRQF_SHARED, desc->name, timer);
	if (ret) {
		pr_err("Can't set up timer IRQ\n");
		kfree(timer);
		return ret;
	}
	// A largest delta of 2^31 - 1 keeps the signed comparison in bcm2835_time_set_next_event()
	// meaningful.
	clockevents_config_and_register(&timer->evt, freq, 0xf, 0x7fffffff);
	pr_info("bcm2835: system timer (irq = %d)\n", irq);
	return 0;
}

int __init bcm2835_timer_init(struct device_node *node)
{
	struct bcm2835_timer_desc desc = {};
	desc.base = of_iomap(node, 0);
	desc.name = node->name;
	if (desc.base)
		desc.freq_err = of_property_read_u32(node, "clock-frequency", &desc.freq);
	// Skipped after an earlier failure, which leaves irq at 0; setup checks mapping, frequency and
	// interrupt in that order and so reports the first cause.
	if (desc.base && !desc.freq_err)
		desc.irq = (int)irq_of_parse_and_map(node, DEFAULT_TIMER);
	return bcm2835_timer_setup(&desc);
}

TIMER_OF_DECLARE(bcm2835, "brcm,bcm2835-system-timer", bcm2835_timer_init);

KERNEL_END
