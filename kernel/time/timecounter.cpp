// Time counters: nanoseconds accumulated from a cycle counter, keeping the
// sub-nanosecond fraction between reads.
#include "morva/timecounter.h"

// Turns a wrapping cycle counter into a running nanosecond count: timecounter_init sets the
// starting point and each timecounter_read adds the cycles since the previous one, so reads must
// come more often than the counter wraps.
KERNEL_BEGIN

CXX_BEGIN
namespace {
inline u64 cyclecounter_cyc2ns(const struct cyclecounter *cc, u64 cycles, u64 mask, u64 *frac)
{
	// With shift 8 and mult 384, one cycle yields 1 ns and carries 128, so the next yields 2.
	u64 ns = cycles * cc->mult + *frac;
	*frac = ns & mask;
	return ns >> cc->shift;
}
} // namespace
CXX_END

void timecounter_init(struct timecounter *tc, const struct cyclecounter *cc, u64 start_tstamp)
{
	tc->cc = cc;
	tc->cycle_last = cc->read(cc);
	tc->nsec = start_tstamp;
	tc->mask = (1ULL << cc->shift) - 1;
	tc->frac = 0;
}

u64 timecounter_read(struct timecounter *tc)
{
	u64 now = tc->cc->read(tc->cc);
	u64 delta = (now - tc->cycle_last) & tc->cc->mask;
	tc->nsec += cyclecounter_cyc2ns(tc->cc, delta, tc->mask, &tc->frac);
	tc->cycle_last = now;
	return tc->nsec;
}

u64 timecounter_cyc2time(const struct timecounter *tc, u64 cycle_tstamp)
{
	u64 delta = (cycle_tstamp - tc->cycle_last) & tc->cc->mask;
	u64 frac = tc->frac;
	// Far "ahead" means just behind the last read.
	if (delta > tc->cc->mask / 2) {
		// With mask 255, last read 10 and stamp 5, delta 251 becomes 5 cycles back.
		delta = (tc->cycle_last - cycle_tstamp) & tc->cc->mask;
		return tc->nsec - ((delta * tc->cc->mult - frac) >> tc->cc->shift);
	}
	return tc->nsec + cyclecounter_cyc2ns(tc->cc, delta, tc->mask, &frac);
}

KERNEL_END
