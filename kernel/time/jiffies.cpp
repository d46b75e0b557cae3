// The jiffies count and the jiffies clock source, the timekeeper's first
// clock until a real counter is selected.
#include "morva/jiffies.h"
#include "morva/clocksource.h"
#include "morva/spinlock.h"
#include "morva/string.h"
#include "morva/time64.h"

KERNEL_BEGIN

// jiffies is the low word of jiffies_64 (little-endian), one object under
// two names. The second name is given in assembly: a compiler alias would
// make the address checker of the hosted build see a 4-byte object there.
u64 jiffies_64 __aligned(8) = INITIAL_JIFFIES;
#ifdef MORVA_HOSTED
asm(".globl _ZN6kernel7jiffiesE\n.set _ZN6kernel7jiffiesE, _ZN6kernel10jiffies_64E\n");
#else
asm(".globl jiffies\n.set jiffies, jiffies_64\n");
#endif

DEFINE_RAW_SPINLOCK(jiffies_lock);
constinit seqcount_t jiffies_seq = SEQCNT_ZERO(jiffies_seq);

u64 get_jiffies_64(void)
{
	unsigned int seq;
	u64 ret;
	do {
		seq = read_seqcount_begin(&jiffies_seq);
		ret = jiffies_64;
	} while (read_seqcount_retry(&jiffies_seq, seq));
	return ret;
}

CXX_BEGIN
namespace {

u64 jiffies_read(struct clocksource *cs) { return (u64)jiffies; }

constexpr u32 JIFFIES_SHIFT = 8;
constexpr u32 NSEC_PER_JIFFY = (u32)(NSEC_PER_SEC / HZ);

// 10 ms per cycle: a counter with no rounding error at this shift.
constinit struct clocksource clocksource_jiffies = {
	.read = jiffies_read,
	.mask = CLOCKSOURCE_MASK(32),
	.mult = NSEC_PER_JIFFY << JIFFIES_SHIFT,
	.shift = JIFFIES_SHIFT,
	.uncertainty_margin = 32 * (u32)NSEC_PER_MSEC,
	.max_cycles = 10,
	.name = "jiffies",
	.rating = 1,
};
static_assert((u64)NSEC_PER_JIFFY << JIFFIES_SHIFT == 2560000000ULL);

struct clocksource refined_jiffies;
bool jiffies_registered;

} // namespace
CXX_END

struct clocksource *clocksource_default_clock(void)
{
	if (!jiffies_registered) {
		jiffies_registered = true;
		__clocksource_register_scale(&clocksource_jiffies, 1, 0);
	}
	return &clocksource_jiffies;
}

int register_refined_jiffies(long cycles_per_second)
{
	refined_jiffies = clocksource_jiffies;
	refined_jiffies.name = "refined-jiffies";
	refined_jiffies.rating++;

	u64 cycles_per_tick = ((u64)cycles_per_second + HZ / 2) / HZ;
	u64 shift_hz = ((u64)cycles_per_second << 8) + cycles_per_tick / 2;
	shift_hz /= cycles_per_tick;
	u64 nsec_per_tick = ((u64)NSEC_PER_SEC << 8) + (u32)shift_hz / 2;
	nsec_per_tick /= (u32)shift_hz;
	refined_jiffies.mult = (u32)nsec_per_tick << JIFFIES_SHIFT;

	__clocksource_register_scale(&refined_jiffies, 1, 0);
	return 0;
}

KERNEL_END
