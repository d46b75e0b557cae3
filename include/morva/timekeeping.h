// Timekeeping: monotonic, raw, real, boot and TAI time from the current
// clock source, advanced on each tick and stepped by the setters.
#pragma once
#include "morva/types.h"
#include "morva/ktime.h"
#include "morva/time64.h"

KERNEL_BEGIN

struct clocksource;

enum tk_offsets {
	TK_OFFS_REAL = 0,
	TK_OFFS_BOOT = 1,
	TK_OFFS_TAI = 2,
	TK_OFFS_MAX,
};

struct ktime_timestamps {
	u64 mono;
	u64 boot;
	u64 real;
};

struct system_time_snapshot {
	u64 cycles;
	ktime_t real;
	ktime_t raw;
	int cs_id;
	unsigned int clock_was_set_seq;
	u8 cs_was_changed_seq;
};

// The system time zone (settimeofday).
struct timezone {
	int tz_minuteswest;
	int tz_dsttime;
};
extern struct timezone sys_tz;

extern int timekeeping_suspended;
extern int persistent_clock_is_local;

ktime_t ktime_get(void);
ktime_t ktime_get_raw(void);
ktime_t ktime_get_with_offset(enum tk_offsets offs);
ktime_t ktime_mono_to_any(ktime_t tmono, enum tk_offsets offs);
ktime_t ktime_get_coarse_with_offset(enum tk_offsets offs);
ktime_t ktime_get_resolution_ns(void);
time64_t ktime_get_seconds(void);
time64_t ktime_get_real_seconds(void);
time64_t __ktime_get_real_seconds(void);
void ktime_get_ts64(struct timespec64 *ts);
void ktime_get_real_ts64(struct timespec64 *ts);
void ktime_get_raw_ts64(struct timespec64 *ts);
void ktime_get_coarse_real_ts64(struct timespec64 *ts);
void ktime_get_coarse_ts64(struct timespec64 *ts);
void getboottime64(struct timespec64 *ts);
u64 ktime_get_mono_fast_ns(void);
u64 ktime_get_raw_fast_ns(void);
u64 ktime_get_real_fast_ns(void);
u64 ktime_get_boot_fast_ns(void);
u64 ktime_get_tai_fast_ns(void);
void ktime_get_fast_timestamps(struct ktime_timestamps *snap);
void ktime_get_snapshot(struct system_time_snapshot *systime_snapshot);
ktime_t ktime_get_update_offsets_now(unsigned int *cwsseq, ktime_t *offs_real, ktime_t *offs_boot,
				     ktime_t *offs_tai);
bool timekeeping_valid_for_hres(void);
u64 timekeeping_max_deferment(void);
struct notifier_block;
// Paravirtual clocks: told of every timekeeper update (the value is 1 when
// the clock was set, the data the timekeeper); registration calls the new
// block once at once with 1.
int pvclock_gtod_register_notifier(struct notifier_block *nb);
int pvclock_gtod_unregister_notifier(struct notifier_block *nb);
unsigned long random_get_entropy_fallback(void);

void update_wall_time(void);
void do_timer(unsigned long ticks);
int do_settimeofday64(const struct timespec64 *ts);
int timekeeping_inject_offset(const struct timespec64 *ts);
void timekeeping_warp_clock(void);
int timekeeping_notify(struct clocksource *clock);
int timekeeping_suspend(void);
void timekeeping_resume(void);
int timekeeping_syscore_suspend(void);
void timekeeping_syscore_resume(void);
void timekeeping_init(void);
void read_persistent_clock64(struct timespec64 *ts);
void read_persistent_wall_and_boot_offset(struct timespec64 *wall_clock, struct timespec64 *boot_offset);

// Sleep-time statistics (debugfs "sleep_time").
void tk_debug_account_sleep_time(const struct timespec64 *t);
// The "sleep_time" text into buf (at most size bytes); its length.
size_t tk_debug_sleep_time_show(char *buf, size_t size);

CXX_BEGIN
inline ktime_t ktime_get_real(void) { return ktime_get_with_offset(TK_OFFS_REAL); }
inline ktime_t ktime_get_boottime(void) { return ktime_get_with_offset(TK_OFFS_BOOT); }
inline ktime_t ktime_get_clocktai(void) { return ktime_get_with_offset(TK_OFFS_TAI); }
inline ktime_t ktime_get_coarse_real(void) { return ktime_get_coarse_with_offset(TK_OFFS_REAL); }
inline u64 ktime_get_ns(void) { return (u64)ktime_get(); }
inline u64 ktime_get_real_ns(void) { return (u64)ktime_get_real(); }
inline u64 ktime_get_boottime_ns(void) { return (u64)ktime_get_boottime(); }
inline u64 ktime_get_raw_ns(void) { return (u64)ktime_get_raw(); }
CXX_END

KERNEL_END
