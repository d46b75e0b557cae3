// The timekeeper record, shared by the timekeeping core and the vDSO
// update. Everything here is written under timekeeper_lock.
#pragma once
#include "morva/types.h"
#include "morva/ktime.h"
#include "morva/time64.h"
#include "morva/seqlock.h"
#include "morva/spinlock_types.h"

KERNEL_BEGIN

struct clocksource;
struct page;

// What turns a counter reading into nanoseconds for one clock.
struct tk_read_base {
	struct clocksource *clock;
	u64 mask;
	u64 cycle_last;
	u32 mult;
	u32 shift;
	u64 xtime_nsec; // nanoseconds within the second, shifted left by shift
	ktime_t base;
	ktime_t base_real;
};

struct timekeeper {
	struct tk_read_base tkr_mono;
	struct tk_read_base tkr_raw;
	u64 xtime_sec;
	unsigned long ktime_sec;
	struct timespec64 wall_to_monotonic;
	// Read without the sequence count: stored single-copy atomic.
	ktime_t offs_real;
	ktime_t offs_boot;
	ktime_t offs_tai;
	s32 tai_offset;
	unsigned int clock_was_set_seq;
	u8 cs_was_changed_seq;
	ktime_t next_leap_ktime;
	u64 raw_sec;
	struct timespec64 monotonic_to_boot;
	u64 cycle_interval;
	u64 xtime_interval;
	s64 xtime_remainder;
	u64 raw_interval;
	u64 ntp_tick;
	s64 ntp_error;
	u32 ntp_error_shift;
	u32 ntp_err_mult;
	u32 skip_second_overflow;
};

// Update actions of timekeeping_update.
#define TK_CLEAR_NTP (1u << 0)
#define TK_MIRROR (1u << 1)
#define TK_CLOCK_WAS_SET (1u << 2)

enum timekeeping_adv_mode {
	TK_ADV_TICK = 0,
	TK_ADV_FREQ = 1,
};

extern raw_spinlock_t timekeeper_lock;

// Publishes tk to the vDSO data page (timekeeper_lock held).
void update_vsyscall(struct timekeeper *tk);
void update_vsyscall_tz(void);
// Brackets a change to the vDSO data page outside a timekeeping update.
unsigned long vdso_update_begin(void) __acquires(timekeeper_lock);
void vdso_update_end(unsigned long flags) __releases(timekeeper_lock);

// Chunks the tick accumulated so far (each a power-of-two multiple of the
// interval).
extern unsigned long timekeeping_accumulation_steps;

// The live timekeeper, for tests and the debug views.
const struct timekeeper *timekeeper_live(void);

KERNEL_END
