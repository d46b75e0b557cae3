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

inline bool time_is_before_jiffies(unsigned long a) { return time_after(jiffies, a); }
inline bool time_is_after_jiffies(unsigned long a) { return time_before(jiffies, a); }
inline bool time_is_before_eq_jiffies(unsigned long a) { return time_after_eq(jiffies, a); }
inline bool time_is_after_eq_jiffies(unsigned long a) { return time_before_eq(jiffies, a); }

CXX_END

KERNEL_END
