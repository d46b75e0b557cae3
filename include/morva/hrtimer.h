// High-resolution timers: the record and the calls the time-keeping code
// makes. The timer core (per-CPU clock bases, expiry, high-resolution mode)
// extends this header.
#pragma once
#include "morva/types.h"
#include "morva/ktime.h"
#include "morva/timerqueue.h"

KERNEL_BEGIN

struct hrtimer_clock_base;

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
	HRTIMER_MODE_REL_HARD = HRTIMER_MODE_REL | HRTIMER_MODE_HARD,
};

#define HRTIMER_STATE_INACTIVE 0x00
#define HRTIMER_STATE_ENQUEUED 0x01

struct hrtimer {
	struct timerqueue_node node;
	ktime_t _softexpires;
	enum hrtimer_restart (*function)(struct hrtimer *);
	struct hrtimer_clock_base *base;
	u8 state;
	u8 is_rel;
	u8 is_soft;
	u8 is_hard;
};

// Clock-set masks for clock_was_set: the bases whose offsets moved.
#define CLOCK_SET_WALL 0xAAu
#define CLOCK_SET_BOOT 0x44u

extern unsigned int hrtimer_resolution;

void hrtimer_init(struct hrtimer *timer, int clock_id, enum hrtimer_mode mode);
void hrtimer_start_range_ns(struct hrtimer *timer, ktime_t tim, u64 range_ns, enum hrtimer_mode mode);
int hrtimer_cancel(struct hrtimer *timer);
u64 hrtimer_forward_now(struct hrtimer *timer, ktime_t interval);
void clock_was_set(unsigned int bases);
void clock_was_set_delayed(void);

CXX_BEGIN
inline void hrtimer_start(struct hrtimer *timer, ktime_t tim, enum hrtimer_mode mode)
{
	hrtimer_start_range_ns(timer, tim, 0, mode);
}
CXX_END

KERNEL_END
