// Time conversions the core needs, and the system time zone.
#include "morva/time64.h"
#include "morva/timekeeping.h"
#include "morva/math64.h"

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
		ts.tv_nsec = (long)(NSEC_PER_SEC - rem - 1);
	}
	return ts;
}

KERNEL_END
