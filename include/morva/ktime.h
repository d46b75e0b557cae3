// ktime_t: signed 64-bit nanoseconds.
#pragma once
#include "morva/types.h"
#include "morva/time64.h"

// Does signed nanosecond arithmetic and unit conversion. ktime_set, which timespec64_to_ktime goes
// through, and ktime_add_safe clamp to KTIME_MAX; ktime_add, ktime_sub and ktime_add_ns do not, so
// their callers must keep results in range.
#define KTIME_MAX ((long long)0x7fffffffffffffffLL)
#define KTIME_MIN (-KTIME_MAX - 1)

KERNEL_BEGIN
CXX_BEGIN

inline constexpr ktime_t ktime_set(s64 secs, unsigned long nsecs)
{
	// The limit is tested first so that a large positive secs never reaches the multiplication.
	return secs >= KTIME_SEC_MAX ? KTIME_MAX : secs * NSEC_PER_SEC + (s64)nsecs;
}
inline constexpr ktime_t ns_to_ktime(u64 ns) { return (ktime_t)ns; }
inline constexpr s64 ktime_to_ns(ktime_t kt) { return kt; }
inline constexpr ktime_t ktime_add(ktime_t a, ktime_t b) { return a + b; }
inline constexpr ktime_t ktime_sub(ktime_t a, ktime_t b) { return a - b; }
inline constexpr ktime_t ktime_add_ns(ktime_t kt, u64 ns) { return kt + (s64)ns; }
inline constexpr int ktime_compare(ktime_t a, ktime_t b) { return a < b ? -1 : a > b; }
inline constexpr bool ktime_after(ktime_t a, ktime_t b) { return a > b; }
inline constexpr bool ktime_before(ktime_t a, ktime_t b) { return a < b; }
inline constexpr s64 ktime_to_us(ktime_t kt) { return kt / NSEC_PER_USEC; }
inline constexpr s64 ktime_to_ms(ktime_t kt) { return kt / NSEC_PER_MSEC; }

inline ktime_t timespec64_to_ktime(struct timespec64 ts) { return ktime_set(ts.tv_sec, (unsigned long)ts.tv_nsec); }
inline struct timespec64 ktime_to_timespec64(ktime_t kt) { return ns_to_timespec64(kt); }

// a + b, saturated to KTIME_MAX on overflow.
inline ktime_t ktime_add_safe(ktime_t a, ktime_t b)
{
	ktime_t r;
	// A negative sum is replaced too: -5 + 3 does not overflow but still returns KTIME_MAX.
	if (__builtin_add_overflow(a, b, &r) || r < 0)
		return KTIME_MAX;
	return r;
}

CXX_END
KERNEL_END
