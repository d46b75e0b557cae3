// Seconds and nanoseconds: timespec64 and the unit constants.
#pragma once
#include "morva/types.h"

#define MSEC_PER_SEC 1000L
#define USEC_PER_MSEC 1000L
#define NSEC_PER_USEC 1000L
#define NSEC_PER_MSEC 1000000L
#define USEC_PER_SEC 1000000L
#define NSEC_PER_SEC 1000000000L

// The largest seconds value whose nanoseconds still fit a ktime_t.
#define KTIME_SEC_MAX (0x7fffffffffffffffLL / NSEC_PER_SEC)
// Settable wall-clock seconds stop 30 years of 365 days short of it.
#define TIME_SETTOD_SEC_MAX (KTIME_SEC_MAX - 30LL * 365 * 24 * 3600)
static_assert(KTIME_SEC_MAX == 9223372036LL);
static_assert(TIME_SETTOD_SEC_MAX == 8277292036LL);

// Clock ids (also the vDSO base-time index).
#define CLOCK_REALTIME 0
#define CLOCK_MONOTONIC 1
#define CLOCK_PROCESS_CPUTIME_ID 2
#define CLOCK_THREAD_CPUTIME_ID 3
#define CLOCK_MONOTONIC_RAW 4
#define CLOCK_REALTIME_COARSE 5
#define CLOCK_MONOTONIC_COARSE 6
#define CLOCK_BOOTTIME 7
#define CLOCK_REALTIME_ALARM 8
#define CLOCK_BOOTTIME_ALARM 9
#define CLOCK_TAI 11

KERNEL_BEGIN

struct timespec64 {
	time64_t tv_sec;
	long tv_nsec;
};
static_assert(sizeof(struct timespec64) == 16, "timespec64 is 16 bytes in both builds");

CXX_BEGIN

inline bool timespec64_equal(const struct timespec64 *a, const struct timespec64 *b)
{
	return a->tv_sec == b->tv_sec && a->tv_nsec == b->tv_nsec;
}

// Negative, 0 or positive as lhs is before, at or after rhs.
inline int timespec64_compare(const struct timespec64 *lhs, const struct timespec64 *rhs)
{
	if (lhs->tv_sec != rhs->tv_sec)
		return lhs->tv_sec < rhs->tv_sec ? -1 : 1;
	return lhs->tv_nsec < rhs->tv_nsec ? -1 : lhs->tv_nsec > rhs->tv_nsec;
}

// Brings nsec into [0, 10^9) by moving whole seconds into sec.
inline void set_normalized_timespec64(struct timespec64 *ts, time64_t sec, s64 nsec)
{
	while (nsec >= NSEC_PER_SEC) {
		nsec -= NSEC_PER_SEC;
		++sec;
	}
	while (nsec < 0) {
		nsec += NSEC_PER_SEC;
		--sec;
	}
	ts->tv_sec = sec;
	ts->tv_nsec = (long)nsec;
}

inline struct timespec64 timespec64_add(struct timespec64 lhs, struct timespec64 rhs)
{
	struct timespec64 r;
	set_normalized_timespec64(&r, lhs.tv_sec + rhs.tv_sec, (s64)lhs.tv_nsec + rhs.tv_nsec);
	return r;
}

inline struct timespec64 timespec64_sub(struct timespec64 lhs, struct timespec64 rhs)
{
	struct timespec64 r;
	set_normalized_timespec64(&r, lhs.tv_sec - rhs.tv_sec, (s64)lhs.tv_nsec - rhs.tv_nsec);
	return r;
}

inline bool timespec64_valid(const struct timespec64 *ts)
{
	return ts->tv_sec >= 0 && (unsigned long)ts->tv_nsec < (unsigned long)NSEC_PER_SEC;
}

inline bool timespec64_valid_strict(const struct timespec64 *ts)
{
	return timespec64_valid(ts) && ts->tv_sec < KTIME_SEC_MAX;
}

// Valid as a wall-clock time to set: far enough below the ktime_t limit.
inline bool timespec64_valid_settod(const struct timespec64 *ts)
{
	return timespec64_valid(ts) && ts->tv_sec < TIME_SETTOD_SEC_MAX;
}

inline s64 timespec64_to_ns(const struct timespec64 *ts)
{
	if (ts->tv_sec >= KTIME_SEC_MAX)
		return 0x7fffffffffffffffLL;
	if (ts->tv_sec <= -KTIME_SEC_MAX)
		return -0x7fffffffffffffffLL - 1;
	return ts->tv_sec * NSEC_PER_SEC + ts->tv_nsec;
}

CXX_END

// The timespec64 of a nanosecond count (nanoseconds always non-negative).
struct timespec64 ns_to_timespec64(s64 nsec);

KERNEL_END
