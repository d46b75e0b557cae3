// The tick layer's entry points that clock sources, clock-event devices and
// timekeeping call. The tick code (per-CPU tick devices, broadcast, one-shot
// switching) extends this header.
#pragma once
#include "morva/types.h"
#include "morva/ktime.h"

KERNEL_BEGIN

struct clock_event_device;

// Offers a newly registered device to the tick layer (clockevents_lock held).
void tick_check_new_device(struct clock_event_device *dev);
// Whether newdev would be a better tick device than curdev on this CPU.
bool tick_check_replacement(struct clock_event_device *curdev, struct clock_event_device *newdev);
void tick_install_replacement(struct clock_event_device *dev);
// The broadcast device's frequency update; -ENODEV when dev is not it.
int tick_broadcast_update_freq(struct clock_event_device *dev, u32 freq);
// Called after a new clock source was installed.
void tick_clock_notify(void);
// True while the tick runs in one-shot mode on this CPU.
int tick_oneshot_mode_active(void);
void tick_suspend(void);
void tick_resume(void);
// The tick device of a CPU (null when none).
struct clock_event_device *tick_get_cpu_device(int cpu);

// Programs this CPU's tick device in one-shot mode (KTIME_MAX: stops it).
int tick_program_event(ktime_t expires, int force);
// Consumes this CPU's check-clocks mark: 1 when it may switch to high
// resolution now (with allow_nohz it switches to low-resolution tickless
// mode itself and answers 0).
int tick_check_oneshot_change(int allow_nohz);
int tick_init_highres(void);
// Sets up this CPU's tick timer (high-resolution or low-resolution mode).
void tick_setup_sched_timer(bool hrtimer);

// Deep-idle announcements of CPUs whose tick device stops there.
enum tick_broadcast_mode {
	BROADCAST_OFF = 0,
	BROADCAST_ON = 1,
	BROADCAST_FORCE = 2,
};
enum tick_broadcast_state {
	BROADCAST_EXIT = 0,
	BROADCAST_ENTER = 1,
};
void tick_broadcast_control(enum tick_broadcast_mode mode);
// -EBUSY: the caller must not enter the deep state.
int tick_broadcast_oneshot_control(enum tick_broadcast_state state);
// Runs this CPU's tick handler for a broadcast that arrived.
int tick_receive_broadcast(void);
int tick_check_broadcast_expired(void);
void tick_check_oneshot_broadcast_this_cpu(void);
// Registers the software broadcast device "bc_hrtimer".
void tick_setup_hrtimer_broadcast(void);
extern struct clock_event_device ce_broadcast_hrtimer;

// Bit 0 set once a CPU went tickless.
extern unsigned long tick_nohz_active;
void tick_oneshot_notify(void);

// Tickless idle: the idle loop's calls around each idle period and wait.
void tick_nohz_idle_enter(void);
void tick_nohz_idle_stop_tick(void);
void tick_nohz_idle_retain_tick(void);
void tick_nohz_idle_restart_tick(void);
bool tick_nohz_idle_got_tick(void);
void tick_nohz_idle_exit(void);
// Interrupt entry and exit of an idle CPU.
void tick_irq_enter(void);
void tick_nohz_irq_exit(void);
// Expected idle length; delta_next gets the time to the device's next event.
ktime_t tick_nohz_get_sleep_length(ktime_t *delta_next);
ktime_t tick_nohz_get_next_hrtimer(void);
bool tick_nohz_tick_stopped(void);
bool tick_nohz_tick_stopped_cpu(int cpu);
unsigned long tick_nohz_get_idle_calls_cpu(int cpu);
// Accumulated idle and I/O-wait time in microseconds; all ones while no
// CPU is tickless. last_update_time (may be null) gets now in microseconds.
u64 get_cpu_idle_time_us(int cpu, u64 *last_update_time);
u64 get_cpu_iowait_time_us(int cpu, u64 *last_update_time);

KERNEL_END
