// Clock-event devices: programmable timers that raise an interrupt after an
// interval (one-shot) or every tick (periodic). Timer drivers register them;
// the tick layer picks one per CPU and installs its event handler.
#pragma once
#include "morva/types.h"
#include "morva/list.h"
#include "morva/cpumask.h"

// Describes a timer as a set of driver callbacks plus the limits and conversion factors needed to
// program it. Control runs both ways: the core calls the set_state and set_next callbacks to arm
// the hardware, and the timer's interrupt comes back through event_handler. The state field holds
// the device's present mode, while features says which modes and quirks it has. Drivers enter
// through the register functions, and the inline helpers read the state without changing it.
KERNEL_BEGIN

struct module;

enum clock_event_state : u32 {
	// Zero, so a device in static or zeroed storage starts out detached.
	CE_DETACHED = 0,
	CE_SHUTDOWN,
	CE_PERIODIC,
	CE_ONESHOT,
	CE_ONESHOT_STOPPED,
};

// Each feature is a separate bit and they are combined with OR: a timer that can do both modes has
// 0x01 | 0x02 = 0x03.
#define CE_FEAT_PERIODIC 0x01u
#define CE_FEAT_ONESHOT 0x02u
#define CE_FEAT_KTIME 0x04u
#define CE_FEAT_STOPS_IN_IDLE 0x08u
#define CE_FEAT_DUMMY 0x10u
#define CE_FEAT_IRQ_FOLLOWS_CPU 0x20u
#define CE_FEAT_PERCPU 0x40u
#define CE_FEAT_HRTIMER 0x80u

struct clock_event_device {
	void (*event_handler)(struct clock_event_device *dev);
	// Takes an interval in the device's own ticks, whereas set_next_ktime below takes a ktime_t
	// and needs no conversion to ticks.
	int (*set_next_event)(unsigned long evt, struct clock_event_device *dev);
	int (*set_next_ktime)(ktime_t expires, struct clock_event_device *dev);
	ktime_t next_event;
	// The programmable range is kept twice, here in nanoseconds and below in ticks. The nanosecond
	// pair depends on the frequency, so it goes stale if the frequency changes and is not
	// recomputed.
	u64 max_delta_ns;
	u64 min_delta_ns;
	u32 mult;
	u32 shift;
	enum clock_event_state state;
	unsigned int features;
	unsigned long retries;
	// The state callbacks return int, so a driver can report that a mode change failed.
	int (*set_state_periodic)(struct clock_event_device *dev);
	int (*set_state_oneshot)(struct clock_event_device *dev);
	int (*set_state_oneshot_stopped)(struct clock_event_device *dev);
	int (*set_state_shutdown)(struct clock_event_device *dev);
	int (*tick_resume)(struct clock_event_device *dev);
	void (*broadcast)(const struct cpumask *mask);
	void (*suspend)(struct clock_event_device *dev);
	void (*resume)(struct clock_event_device *dev);
	unsigned long min_delta_ticks;
	unsigned long max_delta_ticks;
	const char *name;
	int rating;
	int irq;
	int bound_on;
	// Only a pointer is held, as with name, so the mask must outlive the device's use.
	const struct cpumask *cpumask;
	// The link is embedded: a device can be on one list at a time through it, and its memory must
	// stay valid while it is linked.
	struct list_head list;
	struct module *owner;
} __aligned(64);

CXX_BEGIN
inline enum clock_event_state clockevent_get_state(const struct clock_event_device *dev)
{
	return dev->state;
}
inline bool clockevent_state_detached(const struct clock_event_device *dev)
{
	return dev->state == CE_DETACHED;
}
inline bool clockevent_state_shutdown(const struct clock_event_device *dev)
{
	return dev->state == CE_SHUTDOWN;
}
inline bool clockevent_state_periodic(const struct clock_event_device *dev)
{
	return dev->state == CE_PERIODIC;
}
// An exact comparison: a device in CE_ONESHOT_STOPPED (4) is not reported as one-shot (3), so code
// that wants both must test both.
inline bool clockevent_state_oneshot(const struct clock_event_device *dev)
{
	return dev->state == CE_ONESHOT;
}
inline bool clockevent_state_oneshot_stopped(const struct clock_event_device *dev)
{
	return dev->state == CE_ONESHOT_STOPPED;
}
CXX_END

void clockevents_register_device(struct clock_event_device *dev);
// min_delta and max_delta are in device ticks, not nanoseconds.
void clockevents_config_and_register(struct clock_event_device *dev, u32 freq, unsigned long min_delta,
				     unsigned long max_delta);
u64 clockevent_delta2ns(unsigned long latch, struct clock_event_device *evt);
int clockevents_update_freq(struct clock_event_device *dev, u32 freq);
int __clockevents_update_freq(struct clock_event_device *dev, u32 freq);
void clockevents_switch_state(struct clock_event_device *dev, enum clock_event_state state);
void clockevents_shutdown(struct clock_event_device *dev);
int clockevents_tick_resume(struct clock_event_device *dev);
int clockevents_program_event(struct clock_event_device *dev, ktime_t expires, bool force);
void clockevents_exchange_device(struct clock_event_device *old, struct clock_event_device *n);
void __clockevents_exchange_device(struct clock_event_device *old, struct clock_event_device *n);
void clockevents_handle_noop(struct clock_event_device *dev);
int clockevents_unbind_device(struct clock_event_device *ced, int cpu);
void clockevents_suspend(void);
void clockevents_resume(void);

// The clockevents bus control files, as text: a CPU's "current_device"
// and "unbind_device".
ssize_t current_device_show(int cpu, char *buf);
ssize_t unbind_device_store(int cpu, const char *buf, size_t count);

// Timer drivers' per-CPU starting callbacks.
int dummy_timer_starting_cpu(unsigned int cpu);
int dummy_timer_register(void);

KERNEL_END
