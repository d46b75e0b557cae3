// Jiffies: the tick count at HZ 100. jiffies_64 starts five minutes before
// the 32-bit wrap, so anything that runs longer sees jiffies wrap: compare
// jiffies only through the wrap-safe helpers below.
#pragma once
#include "morva/types.h"
#include "morva/seqlock.h"
#include "morva/spinlock_types.h"

#define HZ 100
#define TICK_NSEC 10000000UL
#define INITIAL_JIFFIES ((unsigned long)(unsigned int)(-300 * HZ))
static_assert(INITIAL_JIFFIES == 4294937296UL);

KERNEL_BEGIN

// The 64-bit count; jiffies is its low word in the same storage.
extern u64 jiffies_64;
extern volatile unsigned long jiffies;
// Held (with jiffies_seq written) by the tick code while jiffies_64 moves.
extern raw_spinlock_t jiffies_lock;
extern seqcount_t jiffies_seq;

// The 64-bit count, read consistently on a 32-bit CPU.
u64 get_jiffies_64(void);

// The largest timeout a conversion gives (about 124 days at HZ 100).
constexpr unsigned long MAX_JIFFY_OFFSET = 0x3FFFFFFE;

struct timespec64;

// Conversions at HZ 100 (one jiffy is 10 ms); the millisecond and
// microsecond forms round up.
unsigned int jiffies_to_msecs(const unsigned long j);
unsigned int jiffies_to_usecs(const unsigned long j);
unsigned long __msecs_to_jiffies(const unsigned int m);
unsigned long __usecs_to_jiffies(const unsigned int u);
u64 jiffies64_to_nsecs(u64 j);
u64 jiffies64_to_msecs(u64 j);
u64 nsecs_to_jiffies64(u64 n);
unsigned long nsecs_to_jiffies(u64 n);
unsigned long timespec64_to_jiffies(const struct timespec64 *value);
void jiffies_to_timespec64(const unsigned long jiffies, struct timespec64 *value);

CXX_BEGIN

// a is after b, with jiffies' wrap-around.
inline constexpr bool time_after(unsigned long a, unsigned long b) { return (long)(b - a) < 0; }
inline constexpr bool time_before(unsigned long a, unsigned long b) { return time_after(b, a); }
inline constexpr bool time_after_eq(unsigned long a, unsigned long b) { return (long)(a - b) >= 0; }
inline constexpr bool time_before_eq(unsigned long a, unsigned long b) { return time_after_eq(b, a); }
inline constexpr bool time_in_range(unsigned long a, unsigned long b, unsigned long c)
{
	return time_after_eq(a, b) && time_before_eq(a, c);
}
inline constexpr bool time_after64(u64 a, u64 b) { return (s64)(b - a) < 0; }
inline constexpr bool time_before64(u64 a, u64 b) { return time_after64(b, a); }
inline constexpr bool time_after_eq64(u64 a, u64 b) { return (s64)(a - b) >= 0; }
inline constexpr bool time_before_eq64(u64 a, u64 b) { return time_after_eq64(b, a); }

inline unsigned long msecs_to_jiffies(const unsigned int m) { return __msecs_to_jiffies(m); }

// User clock ticks (times(), /proc): USER_HZ equals HZ, so they are jiffies.
#define USER_HZ 100
static_assert(USER_HZ == HZ);
inline long jiffies_to_clock_t(unsigned long x) { return (long)x; }
inline unsigned long clock_t_to_jiffies(unsigned long x) { return x; }
inline u64 jiffies_64_to_clock_t(u64 x) { return x; }
inline unsigned long usecs_to_jiffies(const unsigned int u) { return __usecs_to_jiffies(u); }

inline bool time_is_before_jiffies(unsigned long a) { return time_after(jiffies, a); }
inline bool time_is_after_jiffies(unsigned long a) { return time_before(jiffies, a); }
inline bool time_is_before_eq_jiffies(unsigned long a) { return time_after_eq(jiffies, a); }
inline bool time_is_after_eq_jiffies(unsigned long a) { return time_before_eq(jiffies, a); }

CXX_END

KERNEL_END
