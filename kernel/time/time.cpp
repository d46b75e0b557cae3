// Time conversions: nanoseconds to timespec, jiffies to and from the
// other units; the system time zone.
#include "morva/jiffies.h"
#include "morva/time64.h"
#include "morva/timekeeping.h"
#include "morva/math64.h"

// Converts between jiffies and seconds, milliseconds, microseconds and nanoseconds. Waits given in
// milliseconds, microseconds or a timespec round up, so a short nonzero wait still takes a whole
// jiffy, while nanosecond counts round down. Values too large to convert are cut to a ceiling on
// the way into jiffies.
KERNEL_BEGIN

struct timezone sys_tz;

struct timespec64 ns_to_timespec64(s64 nsec)
{
	struct timespec64 ts = {0, 0};
	s32 rem;
	if (likely(nsec > 0)) {
		ts.tv_sec = (time64_t)div_u64_rem((u64)nsec, NSEC_PER_SEC, (u32 *)&rem);
		ts.tv_nsec = rem;
	} else if (nsec < 0) {
		// Negative: seconds round down, nanoseconds stay in [0, 10^9).
		ts.tv_sec = -(time64_t)div_u64_rem(-(u64)nsec - 1, NSEC_PER_SEC, (u32 *)&rem) - 1;
		// For -1 the division sees 0, giving -1 s and 999999999 ns; for -1000000000 it sees
		// 999999999, giving -1 s and 0 ns.
		ts.tv_nsec = (long)(NSEC_PER_SEC - rem - 1);
	}
	return ts;
}

namespace {
constexpr unsigned int MSEC_PER_JIFFY = 1000 / HZ;
constexpr unsigned int USEC_PER_JIFFY = 1000000 / HZ;
static_assert(MSEC_PER_JIFFY * HZ == 1000 && TICK_NSEC * HZ == NSEC_PER_SEC);
// Seconds past which timespec64_to_jiffies saturates.
constexpr s64 TIMESPEC_SEC_MAX_JIFFIES = 10737418;
} // namespace

unsigned int jiffies_to_msecs(const unsigned long j) { return (unsigned int)(j * MSEC_PER_JIFFY); }
unsigned int jiffies_to_usecs(const unsigned long j) { return (unsigned int)(j * USEC_PER_JIFFY); }

unsigned long __msecs_to_jiffies(const unsigned int m)
{
	// A negative value as int means "as long as possible".
	if ((int)m < 0)
		return MAX_JIFFY_OFFSET;
	// Rounds up: with a 10 ms jiffy, 11 ms becomes 2 jiffies.
	return (m + MSEC_PER_JIFFY - 1) / MSEC_PER_JIFFY;
}

unsigned long __usecs_to_jiffies(const unsigned int u)
{
	// The bound is 20000 below 2^32, so the rounding sum cannot wrap while a jiffy is at most
	// 20000 us.
	if (u > 4294947296u)
		return MAX_JIFFY_OFFSET;
	return (u + USEC_PER_JIFFY - 1) / USEC_PER_JIFFY;
}

u64 jiffies64_to_nsecs(u64 j) { return j * TICK_NSEC; }
u64 jiffies64_to_msecs(u64 j) { return j * MSEC_PER_JIFFY; }
u64 nsecs_to_jiffies64(u64 n) { return n / TICK_NSEC; }
unsigned long nsecs_to_jiffies(u64 n) { return (unsigned long)nsecs_to_jiffies64(n); }

unsigned long timespec64_to_jiffies(const struct timespec64 *value)
{
	if (value->tv_sec >= TIMESPEC_SEC_MAX_JIFFIES)
		return (unsigned long)TIMESPEC_SEC_MAX_JIFFIES * HZ;
	return (unsigned long)value->tv_sec * HZ + ((unsigned long)value->tv_nsec + TICK_NSEC - 1) / TICK_NSEC;
}

void jiffies_to_timespec64(const unsigned long jiffies, struct timespec64 *value)
{
	u32 rem;
	// Widened before multiplying, because the product soon outgrows 32 bits.
	value->tv_sec = (time64_t)div_u64_rem((u64)jiffies * TICK_NSEC, NSEC_PER_SEC, &rem);
	value->tv_nsec = rem;
}

KERNEL_END
