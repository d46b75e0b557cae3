// What the tick files share: the per-CPU tick device, the do-timer duty,
// the jiffies bookkeeping of the tick and the broadcast layer's hooks.
#pragma once
#include "morva/clockchips.h"
#include "morva/jiffies.h"
#include "morva/ktime.h"
#include "morva/percpu-defs.h"
#include "morva/tick.h"

// Declares the state and calls through which the tick code and the broadcast layer cooperate. Each
// CPU owns one tick_device, whose mode decides whether set-up and resume take the periodic or the
// one-shot path. The do-timer variable and the two period times are shared by all CPUs.
KERNEL_BEGIN

enum tick_device_mode {
	TICKDEV_PERIODIC = 0,
	TICKDEV_ONESHOT = 1,
};

// The mode belongs to the CPU and not to the hardware, so it survives an exchange of evtdev. A
// null evtdev means that no device has been installed yet.
struct tick_device {
	struct clock_event_device *evtdev;
	enum tick_device_mode mode;
};

DECLARE_PER_CPU(struct tick_device, tick_cpu_device);

// Nobody holds the duty, and the next CPU whose sched tick runs claims it. Both markers are
// negative, so they never equal a CPU number.
constexpr int DO_TIMER_NONE = -1;
constexpr int DO_TIMER_BOOT = -2;
constexpr ktime_t TICK_PERIOD_NS = (ktime_t)TICK_NSEC;

extern int tick_do_timer_cpu;
extern ktime_t tick_next_period;
extern ktime_t last_jiffies_update;

struct tick_device *tick_get_device(int cpu);
void tick_setup_periodic(struct clock_event_device *dev, int broadcast);
void tick_handle_periodic(struct clock_event_device *dev);
void tick_set_periodic_handler(struct clock_event_device *dev, int broadcast);
int tick_is_oneshot_available(void);
// Returns 0, or -EINVAL with mode and handler unchanged when the device cannot do one-shot.
int tick_switch_to_oneshot(void (*handler)(struct clock_event_device *));
void tick_setup_oneshot(struct clock_event_device *newdev, void (*handler)(struct clock_event_device *),
			ktime_t nextevt);
void tick_resume_oneshot(void);
void tick_suspend_local(void);
void tick_resume_local(void);
void tick_init(void);
void tick_do_update_jiffies64(ktime_t now);
// Fills basej with the jiffies value that belongs to the returned time.
ktime_t get_jiffies_update(unsigned long *basej);
ktime_t tick_init_jiffy_update(void);

// Broadcast.
struct tick_device *tick_get_broadcast_device(void);
void tick_install_broadcast_device(struct clock_event_device *dev, int cpu);
int tick_device_uses_broadcast(struct clock_event_device *dev, int cpu);
int tick_is_broadcast_device(struct clock_event_device *dev);
void tick_handle_periodic_broadcast(struct clock_event_device *dev);
void tick_broadcast_switch_to_oneshot(void);
int tick_broadcast_oneshot_active(void);
bool tick_broadcast_oneshot_available(void);
bool tick_resume_check_broadcast(void);
void tick_suspend_broadcast(void);
void tick_resume_broadcast(void);
void tick_broadcast_init(void);
void tick_handle_oneshot_broadcast(struct clock_event_device *dev);
void tick_oneshot_wakeup_handler(struct clock_event_device *wd);
int __tick_broadcast_oneshot_control(enum tick_broadcast_state state);
struct cpumask *tick_get_broadcast_mask(void);
struct cpumask *tick_get_broadcast_oneshot_mask(void);
struct clock_event_device *tick_get_wakeup_device(int cpu);

KERNEL_END
