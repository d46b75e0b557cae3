// High-resolution timers: nanosecond expiries on one of four clocks, kept per
// CPU in eight time-ordered queues (four clocks, each with hard-interrupt and
// softirq expiry). Low-resolution mode runs them from the tick; after the
// switch the CPU's clock-event device is programmed for the earliest expiry.
#pragma once
#include "morva/types.h"
#include "morva/ktime.h"
#include "morva/percpu-defs.h"
#include "morva/spinlock_types.h"
#include "morva/timerqueue.h"

KERNEL_BEGIN

struct hrtimer_clock_base;
struct hrtimer_cpu_base;
struct clock_event_device;
struct task_struct;

enum hrtimer_restart {
	HRTIMER_NORESTART = 0,
	HRTIMER_RESTART = 1,
};

enum hrtimer_mode {
	HRTIMER_MODE_ABS = 0x00,
	HRTIMER_MODE_REL = 0x01,
	HRTIMER_MODE_PINNED = 0x02,
	HRTIMER_MODE_SOFT = 0x04,
	HRTIMER_MODE_HARD = 0x08,
	HRTIMER_MODE_ABS_PINNED = HRTIMER_MODE_ABS | HRTIMER_MODE_PINNED,
	HRTIMER_MODE_REL_PINNED = HRTIMER_MODE_REL | HRTIMER_MODE_PINNED,
	HRTIMER_MODE_ABS_SOFT = HRTIMER_MODE_ABS | HRTIMER_MODE_SOFT,
	HRTIMER_MODE_REL_SOFT = HRTIMER_MODE_REL | HRTIMER_MODE_SOFT,
	HRTIMER_MODE_ABS_HARD = HRTIMER_MODE_ABS | HRTIMER_MODE_HARD,
	HRTIMER_MODE_REL_HARD = HRTIMER_MODE_REL | HRTIMER_MODE_HARD,
	HRTIMER_MODE_ABS_PINNED_HARD = HRTIMER_MODE_ABS_PINNED | HRTIMER_MODE_HARD,
	HRTIMER_MODE_REL_PINNED_HARD = HRTIMER_MODE_REL_PINNED | HRTIMER_MODE_HARD,
};

#define HRTIMER_STATE_INACTIVE 0x00
#define HRTIMER_STATE_ENQUEUED 0x01

struct hrtimer {
	// node.expires is the hard expiry, the latest the callback may run.
	struct timerqueue_node node;
	ktime_t _softexpires;
	enum hrtimer_restart (*function)(struct hrtimer *);
	struct hrtimer_clock_base *base;
	u8 state;
	u8 is_rel;
	u8 is_soft;
	u8 is_hard;
};

enum hrtimer_base_type {
	HRTIMER_BASE_MONOTONIC,
	HRTIMER_BASE_REALTIME,
	HRTIMER_BASE_BOOTTIME,
	HRTIMER_BASE_TAI,
	HRTIMER_BASE_MONOTONIC_SOFT,
	HRTIMER_BASE_REALTIME_SOFT,
	HRTIMER_BASE_BOOTTIME_SOFT,
	HRTIMER_BASE_TAI_SOFT,
	HRTIMER_MAX_CLOCK_BASES,
};

constexpr unsigned int HRTIMER_ACTIVE_HARD = 0x0F;
constexpr unsigned int HRTIMER_ACTIVE_SOFT = 0xF0;
constexpr unsigned int HRTIMER_ACTIVE_ALL = HRTIMER_ACTIVE_HARD | HRTIMER_ACTIVE_SOFT;
static_assert(HRTIMER_ACTIVE_SOFT == HRTIMER_ACTIVE_HARD << HRTIMER_BASE_MONOTONIC_SOFT);

struct hrtimer_clock_base {
	struct hrtimer_cpu_base *cpu_base;
	unsigned int index;
	int clockid;
	// Odd while running changes, so hrtimer_active reads without the lock.
	unsigned int seq;
	struct hrtimer *running;
	struct timerqueue_head active;
	ktime_t (*get_time)(void);
	ktime_t offset;
} __aligned(8);

struct hrtimer_cpu_base {
	raw_spinlock_t lock; // guards the record, its queues and their timers
	unsigned int cpu;
	unsigned int active_bases;
	unsigned int clock_was_set_seq;
	unsigned int hres_active : 1, in_hrtirq : 1, hang_detected : 1, softirq_activated : 1, online : 1;
	unsigned int nr_events;
	unsigned short nr_retries;
	unsigned short nr_hangs;
	unsigned int max_hang_time;
	ktime_t expires_next;
	struct hrtimer *next_timer;
	ktime_t softirq_expires_next;
	struct hrtimer *softirq_next_timer;
	struct hrtimer_clock_base clock_base[HRTIMER_MAX_CLOCK_BASES];
	// The task whose context runs a callback now (a callback cancelling its
	// own timer is caught instead of spinning).
	struct task_struct *running_task;
};

DECLARE_PER_CPU(struct hrtimer_cpu_base, hrtimer_bases);

// Clock-set masks for clock_was_set: the bases whose offsets moved.
#define CLOCK_SET_WALL 0xAAu
#define CLOCK_SET_BOOT 0x44u

extern unsigned int hrtimer_resolution;
extern bool hrtimer_hres_enabled;

void hrtimer_init(struct hrtimer *timer, int clock_id, enum hrtimer_mode mode);
void hrtimer_start_range_ns(struct hrtimer *timer, ktime_t tim, u64 range_ns, enum hrtimer_mode mode);
int hrtimer_try_to_cancel(struct hrtimer *timer);
int hrtimer_cancel(struct hrtimer *timer);
bool hrtimer_active(const struct hrtimer *timer);
u64 hrtimer_forward(struct hrtimer *timer, ktime_t now, ktime_t interval);
ktime_t __hrtimer_get_remaining(const struct hrtimer *timer, bool adjust);
// Earliest expiry of this CPU in low-resolution mode; KTIME_MAX in
// high-resolution mode.
u64 hrtimer_get_next_event(void);
u64 hrtimer_next_event_without(const struct hrtimer *exclude);
void hrtimer_interrupt(struct clock_event_device *dev);
// The tick's hook in low-resolution mode.
void hrtimer_run_queues(void);
void hrtimer_run_softirq(void);
void clock_was_set(unsigned int bases);
void clock_was_set_delayed(void);
void hrtimers_resume_local(void);
int hrtimers_prepare_cpu(unsigned int cpu);
int hrtimers_cpu_starting(unsigned int cpu);
void hrtimers_init(void);
s64 __ktime_divns(const ktime_t kt, s64 div);

// Timed sleeps on an hrtimer: the sleeping task is cleared when it fires.
struct hrtimer_sleeper {
	struct hrtimer timer;
	struct task_struct *task;
};

// The sleeper's callback: clears its task and wakes it.
enum hrtimer_restart hrtimer_wakeup(struct hrtimer *timer);
void hrtimer_init_sleeper(struct hrtimer_sleeper *sl, int clock_id, enum hrtimer_mode mode);
void hrtimer_sleeper_start_expires(struct hrtimer_sleeper *sl, enum hrtimer_mode mode);
int schedule_hrtimeout_range_clock(ktime_t *expires, u64 delta, const enum hrtimer_mode mode, int clock_id);
int schedule_hrtimeout_range(ktime_t *expires, u64 delta, const enum hrtimer_mode mode);
int schedule_hrtimeout(ktime_t *expires, const enum hrtimer_mode mode);

CXX_BEGIN

inline void hrtimer_start(struct hrtimer *timer, ktime_t tim, enum hrtimer_mode mode)
{
	hrtimer_start_range_ns(timer, tim, 0, mode);
}

inline void hrtimer_set_expires_range_ns(struct hrtimer *timer, ktime_t time, u64 delta)
{
	timer->_softexpires = time;
	timer->node.expires = ktime_add_safe(time, (ktime_t)delta);
}
inline void hrtimer_set_expires(struct hrtimer *timer, ktime_t time)
{
	timer->node.expires = time;
	timer->_softexpires = time;
}
inline ktime_t hrtimer_get_expires(const struct hrtimer *timer) { return timer->node.expires; }
inline ktime_t hrtimer_get_softexpires(const struct hrtimer *timer) { return timer->_softexpires; }
inline bool hrtimer_is_queued(const struct hrtimer *timer) { return READ_ONCE(timer->state) & HRTIMER_STATE_ENQUEUED; }
inline ktime_t hrtimer_cb_get_time(const struct hrtimer *timer) { return timer->base->get_time(); }
inline ktime_t hrtimer_get_remaining(const struct hrtimer *timer) { return __hrtimer_get_remaining(timer, false); }

inline void hrtimer_start_expires(struct hrtimer *timer, enum hrtimer_mode mode)
{
	ktime_t soft = timer->_softexpires;
	hrtimer_start_range_ns(timer, soft, (u64)(timer->node.expires - soft), mode);
}

inline u64 hrtimer_forward_now(struct hrtimer *timer, ktime_t interval)
{
	return hrtimer_forward(timer, timer->base->get_time(), interval);
}

CXX_END

KERNEL_END
