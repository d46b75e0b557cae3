// The per-CPU tickless-idle record: the tick timer that emulates the
// periodic tick in one-shot mode, the stopped-tick state and the idle-time
// accounting. Changed only by its own CPU with interrupts off; other CPUs
// read the idle times under idle_sleeptime_seq and single words unlocked.
#pragma once
#include "morva/hrtimer.h"
#include "morva/ktime.h"
#include "morva/percpu-defs.h"
#include "morva/seqlock.h"

KERNEL_BEGIN

constexpr unsigned int TS_INIDLE = 0x01;        // inside the idle loop
constexpr unsigned int TS_STOPPED = 0x02;       // the tick is stopped
constexpr unsigned int TS_IDLE_ACTIVE = 0x04;   // an idle-time interval is open
constexpr unsigned int TS_DO_TIMER_LAST = 0x08; // held the do-timer duty when it was last given up
constexpr unsigned int TS_NOHZ = 0x10;          // tickless operation active
constexpr unsigned int TS_HIGHRES = 0x20;       // the tick timer is a real hrtimer

struct tick_sched {
	unsigned int flags;
	unsigned int stalled_jiffies;
	unsigned long last_tick_jiffies;
	struct hrtimer sched_timer;
	ktime_t last_tick;
	ktime_t next_tick;
	unsigned long idle_jiffies;
	ktime_t idle_waketime;
	int got_idle_tick;
	seqcount_t idle_sleeptime_seq;
	ktime_t idle_entrytime;
	unsigned long last_jiffies;
	u64 timer_expires_base;
	u64 timer_expires;
	u64 next_timer;
	ktime_t idle_expires;
	unsigned long idle_calls;
	unsigned long idle_sleeps;
	ktime_t idle_exittime;
	ktime_t idle_sleeptime;
	ktime_t iowait_sleeptime;
	unsigned long check_clocks; // bit 0: the check-clocks mark
};

DECLARE_PER_CPU(struct tick_sched, tick_cpu_sched);

struct tick_sched *tick_get_tick_sched(int cpu);
enum hrtimer_restart tick_nohz_handler(struct hrtimer *timer);
void tick_nohz_lowres_handler(struct clock_event_device *dev);
void tick_sched_timer_dying(int cpu);

extern bool tick_nohz_enabled;
extern int sched_skew_tick;

KERNEL_END
