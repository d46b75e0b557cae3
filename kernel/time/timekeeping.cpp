// Timekeeping core: the five clocks kept from the current clock source, the
// tick's accumulation with NTP steering, the setters, suspend and resume,
// and the three kinds of readers (sequence count, latched fast copies and
// the vDSO page).
#include "morva/timekeeping.h"
#include "morva/clocksource.h"
#include "morva/atomic.h"
#include "morva/errno.h"
#include "morva/hrtimer.h"
#include "morva/jiffies.h"
#include "morva/math64.h"
#include "morva/module.h"
#include "morva/panic.h"
#include "morva/printk.h"
#include "morva/sched_clock.h"
#include "morva/spinlock.h"
#include "morva/string.h"
#include "morva/tick.h"
#include "morva/timex.h"
#include "morva/clockchips.h"
#include "asm/irqflags.h"
#include "timekeeping_internal.h"
#include "morva/notifier.h"
#include "time_services.h"

// Keeps real, monotonic, boot, TAI and raw time as a base plus counter cycles scaled by mult and
// shift. Writers hold timekeeper_lock and open tk_core.seq to publish. The tick accumulates into
// shadow_timekeeper and copies it to the live timekeeper, while setters, clock switches, suspend
// and resume edit the live one and mirror it back. A change ends in timekeeping_update, which
// derives the bases and hands them to update_vsyscall, the notifier chain and the latched fast
// copies. Ordinary readers retry on the sequence count; fast readers use whichever latched copy is
// not being written.
KERNEL_BEGIN

DEFINE_RAW_SPINLOCK(timekeeper_lock);

// Nonzero from timekeeping_suspend until timekeeping_resume. It is written under timekeeper_lock,
// but dummy_clock_read and the readers' warnings look at it without the lock.
int timekeeping_suspended;
int persistent_clock_is_local;
unsigned long timekeeping_accumulation_steps;

CXX_BEGIN
namespace {


// Two copies of one read base. The low bit of seq picks the copy to read, so a reader that
// interrupts the writer still finds a whole one.
struct tk_fast {
	seqcount_latch_t seq;
	struct tk_read_base base[2];
};

u64 cycles_at_suspend;
bool persistent_clock_exists;
// Persistent-clock reading taken at suspend, possibly nudged by the drift compensation there;
// resume subtracts it from the new reading to get the sleep length.
struct timespec64 timekeeping_suspend_time;
// Gap between wall time and persistent clock that timekeeping_suspend tries to keep from one
// suspend to the next.
struct timespec64 old_delta;
struct tk_read_base tkr_dummy;

u64 dummy_clock_read(struct clocksource *cs)
{
	if (timekeeping_suspended)
		return cycles_at_suspend;
	return sched_clock_noinstr();
}

constinit struct clocksource dummy_clock = {.read = dummy_clock_read};

// Until a clock source is installed the fast readers return scheduler-clock
// nanoseconds: mask all ones, mult 1, shift 0.
#define FAST_TK_INIT {.clock = &dummy_clock, .mask = ~0ULL, .mult = 1, .shift = 0}
constinit struct tk_fast tk_fast_mono = {SEQCNT_LATCH_ZERO(x), {FAST_TK_INIT, FAST_TK_INIT}};
constinit struct tk_fast tk_fast_raw = {SEQCNT_LATCH_ZERO(x), {FAST_TK_INIT, FAST_TK_INIT}};

struct tk_core_rec {
	seqcount_t seq;
	struct timekeeper timekeeper;
};
// Before timekeeping_init the clocks read scheduler-clock nanoseconds as
// the fast readers do (the idle loop's accounting may read them that early).
constinit struct tk_core_rec tk_core __aligned(64) = {{}, {.tkr_mono = FAST_TK_INIT, .tkr_raw = FAST_TK_INIT}};
// The tick's working copy. After timekeeping_init it matches the live timekeeper whenever
// timekeeper_lock is free; a writer of the live one that left out TK_MIRROR would have its change
// undone by the next tick.
constinit struct timekeeper shadow_timekeeper = {};

// Offsets read without the sequence count are single-copy atomic on both
// sides: a 64-bit plain access is two word accesses on this CPU.
inline void tk_store_offs(ktime_t *p, ktime_t v) { write_u64_once(p, v); }
inline ktime_t tk_load_offs(const ktime_t *p) { return read_u64_once(p); }

// Indexed by enum tk_offsets, so the order here must follow the enum.
ktime_t *const offsets[TK_OFFS_MAX] = {
	&tk_core.timekeeper.offs_real,
	&tk_core.timekeeper.offs_boot,
	&tk_core.timekeeper.offs_tai,
};

inline u64 tk_clock_read(const struct tk_read_base *tkr)
{
	// Loaded once, so that the read function and its argument belong to the same clock even if the
	// pointer changes meanwhile.
	struct clocksource *clock = READ_ONCE(tkr->clock);
	return clock->read(clock);
}

// (delta * mult + base) >> shift for a delta that may overflow 64 bits in
// the product.
u64 mul_u64_u32_add_u64_shr(u64 delta, u32 mult, u64 base, u32 shift)
{
	u32 lo = (u32)delta, hi = (u32)(delta >> 32);
	u64 r = (u64)lo * mult;
	bool carry = __builtin_add_overflow(r, base, &r);
	r >>= shift;
	// The bit lost from the 64-bit sum is worth 2^(64 - shift) after the shift. With shift 0,
	// which the start-up clock uses, restoring it would mean an undefined shift by 64.
	if (carry && shift)
		r += 1ULL << (64 - shift);
	// The upper half stands for hi * 2^32 cycles, so its product moves left by 32 - shift and
	// loses nothing at the bottom. This needs a shift of at most 32.
	if (hi)
		r += ((u64)hi * mult) << (32 - shift);
	return r;
}

u64 timekeeping_cycles_to_ns(const struct tk_read_base *tkr, u64 cycles)
{
	// The mask makes a counter wrap harmless: with mask 255, going from 250 to 4 gives 10 cycles.
	u64 delta = (cycles - tkr->cycle_last) & tkr->mask;
	// Up to max_cycles the plain product at the end fits in 64 bits. Beyond it, a delta in the
	// upper half of the mask counts as negative: with a 32-bit mask, 10 cycles behind shows as
	// 0xfffffff6.
	if (unlikely(delta > tkr->clock->max_cycles)) {
		// Behind cycle_last (another CPU's counter): time stands still.
		if (delta & ~(tkr->mask >> 1))
			return tkr->xtime_nsec >> tkr->shift;
		return mul_u64_u32_add_u64_shr(delta, tkr->mult, tkr->xtime_nsec, tkr->shift);
	}
	return (delta * tkr->mult + tkr->xtime_nsec) >> tkr->shift;
}

inline u64 timekeeping_get_ns(const struct tk_read_base *tkr) { return timekeeping_cycles_to_ns(tkr, tk_clock_read(tkr)); }

// Realtime seconds and nanoseconds of now, read-only.
struct timespec64 tk_now_real(const struct timekeeper *tk)
{
	struct timespec64 ts;
	// The result already contains xtime_nsec, so it passes a second when accumulation is late; the
	// loop carries those seconds out.
	u64 nsecs = timekeeping_get_ns(&tk->tkr_mono);
	ts.tv_sec = (time64_t)tk->xtime_sec;
	while (nsecs >= (u64)NSEC_PER_SEC) {
		nsecs -= NSEC_PER_SEC;
		ts.tv_sec++;
	}
	ts.tv_nsec = (long)nsecs;
	return ts;
}

// Realtime as of the last accumulation: the counter is not read, and the sub-nanosecond fraction
// is cut off.
inline struct timespec64 tk_xtime(const struct timekeeper *tk)
{
	struct timespec64 ts;
	ts.tv_sec = (time64_t)tk->xtime_sec;
	ts.tv_nsec = (long)(tk->tkr_mono.xtime_nsec >> tk->tkr_mono.shift);
	return ts;
}

void tk_set_xtime(struct timekeeper *tk, const struct timespec64 *ts)
{
	tk->xtime_sec = (u64)ts->tv_sec;
	// Scaled by the shift in force now, so the clock must be set up before this is called.
	tk->tkr_mono.xtime_nsec = (u64)ts->tv_nsec << tk->tkr_mono.shift;
}

void tk_xtime_add(struct timekeeper *tk, const struct timespec64 *ts)
{
	tk->xtime_sec += (u64)ts->tv_sec;
	// The sum may come close to two seconds, so callers normalize right after. A step back carries
	// its sign in tv_sec alone, with tv_nsec in [0, 10^9), and the unsigned addition of a negative
	// tv_sec wraps to the right value.
	tk->tkr_mono.xtime_nsec += (u64)ts->tv_nsec << tk->tkr_mono.shift;
}

// Copies src into dst; the offsets that lock-free readers load go in
// single-copy atomic stores.
void tk_copy(struct timekeeper *dst, const struct timekeeper *src)
{
	constexpr size_t a = __builtin_offsetof(struct timekeeper, offs_real);
	constexpr size_t b = __builtin_offsetof(struct timekeeper, tai_offset);
	// A member placed between the offsets and tai_offset would be missed by both memcpy calls; the
	// assertion stops the build instead.
	static_assert(b - a == 3 * sizeof(ktime_t), "the lock-free offsets sit together");
	memcpy(dst, src, a);
	tk_store_offs(&dst->offs_real, src->offs_real);
	tk_store_offs(&dst->offs_boot, src->offs_boot);
	tk_store_offs(&dst->offs_tai, src->offs_tai);
	memcpy((char *)dst + b, (const char *)src + b, sizeof(*dst) - b);
}

void tk_set_wall_to_mono(struct timekeeper *tk, struct timespec64 wtm)
{
	struct timespec64 tmp;
	set_normalized_timespec64(&tmp, -tk->wall_to_monotonic.tv_sec, -tk->wall_to_monotonic.tv_nsec);
	// offs_real is wall_to_monotonic negated, as a single 64-bit value: -997 s there means 997 s
	// here. The two must change together, and this catches a caller that moved only one.
	WARN_ON_ONCE(tk->offs_real != timespec64_to_ktime(tmp));
	tk->wall_to_monotonic = wtm;
	set_normalized_timespec64(&tmp, -wtm.tv_sec, -wtm.tv_nsec);
	tk_store_offs(&tk->offs_real, timespec64_to_ktime(tmp));
	// TAI is real time plus tai_offset seconds, so it has to be rebuilt when offs_real moves.
	tk_store_offs(&tk->offs_tai, ktime_add(tk->offs_real, ktime_set(tk->tai_offset, 0)));
}

void tk_update_sleep_time(struct timekeeper *tk, ktime_t delta)
{
	// monotonic_to_boot holds the same value as offs_boot in timespec form, so both are renewed
	// together.
	tk_store_offs(&tk->offs_boot, ktime_add(tk->offs_boot, delta));
	tk->monotonic_to_boot = ktime_to_timespec64(tk->offs_boot);
}

void __timekeeping_set_tai_offset(struct timekeeper *tk, s32 tai_offset)
{
	tk->tai_offset = tai_offset;
	tk_store_offs(&tk->offs_tai, ktime_add(tk->offs_real, ktime_set(tai_offset, 0)));
}

void tk_setup_internals(struct timekeeper *tk, struct clocksource *clock)
{
	struct clocksource *old_clock = tk->tkr_mono.clock;

	++tk->cs_was_changed_seq;
	tk->tkr_mono.clock = clock;
	tk->tkr_mono.mask = clock->mask;
	tk->tkr_mono.cycle_last = tk_clock_read(&tk->tkr_mono);
	tk->tkr_raw.clock = clock;
	tk->tkr_raw.mask = clock->mask;
	tk->tkr_raw.cycle_last = tk->tkr_mono.cycle_last;

	u64 ntpinterval = (u64)NTP_INTERVAL_LENGTH << clock->shift;
	// Rounds to the nearest whole number of cycles and keeps the signed miss in xtime_remainder.
	// With ntpinterval 1000 and mult 350, interval is 3, xtime_interval 1050 and the remainder
	// -50.
	u64 interval = div_u64(ntpinterval + clock->mult / 2, clock->mult);
	// Zero would break later steps: timekeeping_adjust divides by cycle_interval, and the loop in
	// timekeeping_advance would not end.
	if (!interval)
		interval = 1;
	tk->cycle_interval = interval;
	tk->xtime_interval = interval * clock->mult;
	tk->xtime_remainder = (s64)(ntpinterval - tk->xtime_interval);
	tk->raw_interval = interval * clock->mult;

	// The stored nanoseconds are scaled by the old shift and must be rescaled, or time would jump.
	// Going from shift 8 to 10, 1 ns changes from 256 to 1024.
	if (old_clock) {
		int shift_change = (int)clock->shift - (int)old_clock->shift;
		if (shift_change < 0) {
			tk->tkr_mono.xtime_nsec >>= -shift_change;
			tk->tkr_raw.xtime_nsec >>= -shift_change;
		} else {
			tk->tkr_mono.xtime_nsec <<= shift_change;
			tk->tkr_raw.xtime_nsec <<= shift_change;
		}
	}
	tk->tkr_mono.shift = clock->shift;
	tk->tkr_raw.shift = clock->shift;
	tk->ntp_error = 0;
	tk->ntp_error_shift = NTP_SCALE_SHIFT - clock->shift;
	// Starts from the nominal length; if NTP asks for another one, the next timekeeping_adjust
	// sees the difference and recomputes mult.
	tk->ntp_tick = ntpinterval << tk->ntp_error_shift;
	tk->tkr_mono.mult = clock->mult;
	tk->tkr_raw.mult = clock->mult;
	tk->ntp_err_mult = 0;
	tk->skip_second_overflow = 0;
}

void tk_update_leap_state(struct timekeeper *tk)
{
	tk->next_leap_ktime = ntp_get_next_leap();
	// Turns the leap edge from real into monotonic time, which is what
	// ktime_get_update_offsets_now compares it with. KTIME_MAX means no leap is due and is left as
	// it is.
	if (tk->next_leap_ktime != KTIME_MAX)
		tk->next_leap_ktime = ktime_sub(tk->next_leap_ktime, tk->offs_real);
}

void tk_update_ktime_data(struct timekeeper *tk)
{
	u64 seconds = tk->xtime_sec + (u64)tk->wall_to_monotonic.tv_sec;
	u32 nsec = (u32)tk->wall_to_monotonic.tv_nsec;
	// The base leaves out xtime_nsec because readers add it along with the counter delta, whereas
	// ktime_sec includes it. With xtime_sec 100, wall_to_monotonic {-90, 600000000} and half a
	// second in xtime_nsec, the base is 10.6 s and ktime_sec is 11.
	tk->tkr_mono.base = (ktime_t)(seconds * NSEC_PER_SEC + nsec);
	nsec += (u32)(tk->tkr_mono.xtime_nsec >> tk->tkr_mono.shift);
	if (nsec >= (u32)NSEC_PER_SEC)
		seconds++;
	tk->ktime_sec = (unsigned long)seconds;
	tk->tkr_raw.base = (ktime_t)(tk->raw_sec * NSEC_PER_SEC);
}

void update_fast_timekeeper(const struct tk_read_base *tkr, struct tk_fast *tkf)
{
	struct tk_read_base *base = tkf->base;
	// The first step makes the count odd and sends readers to base[1] while base[0] is rewritten;
	// the second sends them to the new base[0] while base[1] catches up. Writing a copy before its
	// step would expose it half changed.
	raw_write_seqcount_latch(&tkf->seq);
	memcpy(base, tkr, sizeof(*base));
	raw_write_seqcount_latch(&tkf->seq);
	memcpy(base + 1, base, sizeof(*base));
}

// Told of every timekeeper update (paravirtual clocks): raw, under
// timekeeper_lock.
RAW_NOTIFIER_HEAD(pvclock_gtod_chain);

void update_pvclock_gtod(struct timekeeper *tk, bool was_set)
{
	raw_notifier_call_chain(&pvclock_gtod_chain, was_set, tk);
}

// Runs with timekeeper_lock held and the sequence section open. The order matters: the leap edge
// and the bases are computed from the offsets the caller has just set, base_real needs the new
// monotonic base, and the fast copies need base_real.
void timekeeping_update(struct timekeeper *tk, unsigned int action)
{
	if (action & TK_CLEAR_NTP) {
		tk->ntp_error = 0;
		ntp_clear();
	}
	tk_update_leap_state(tk);
	tk_update_ktime_data(tk);
	update_vsyscall(tk);
	update_pvclock_gtod(tk, action & TK_CLOCK_WAS_SET);
	tk->tkr_mono.base_real = tk->tkr_mono.base + tk->offs_real;
	update_fast_timekeeper(&tk->tkr_mono, &tk_fast_mono);
	update_fast_timekeeper(&tk->tkr_raw, &tk_fast_raw);
	if (action & TK_CLOCK_WAS_SET)
		tk->clock_was_set_seq++;
	// Comes last so that the mirror holds the derived fields and the new clock_was_set_seq. It
	// copies the live timekeeper whatever tk is, so only callers that edit the live one pass
	// TK_MIRROR.
	if (action & TK_MIRROR)
		tk_copy(&shadow_timekeeper, &tk_core.timekeeper);
}

// Accumulates the time since cycle_last into both bases (every writer but
// the tick).
void timekeeping_forward_now(struct timekeeper *tk)
{
	u64 cycle_now = tk_clock_read(&tk->tkr_mono);
	u64 delta = (cycle_now - tk->tkr_mono.cycle_last) & tk->tkr_mono.mask;
	// A delta past max_raw_delta counts as no time passed, yet cycle_last still moves to the new
	// reading.
	if (delta > tk->tkr_mono.clock->max_raw_delta)
		delta = 0;
	tk->tkr_mono.cycle_last = cycle_now;
	tk->tkr_raw.cycle_last = cycle_now;

	// Pieces of at most max_cycles keep each product within 64 bits, and carrying out seconds
	// after each piece leaves room for the next.
	while (delta > 0) {
		u64 max = tk->tkr_mono.clock->max_cycles;
		u64 incr = delta < max ? delta : max;
		tk->tkr_mono.xtime_nsec += incr * tk->tkr_mono.mult;
		tk->tkr_raw.xtime_nsec += incr * tk->tkr_raw.mult;
		u64 mono_sec = (u64)NSEC_PER_SEC << tk->tkr_mono.shift;
		while (tk->tkr_mono.xtime_nsec >= mono_sec) {
			tk->tkr_mono.xtime_nsec -= mono_sec;
			tk->xtime_sec++;
		}
		u64 raw_sec = (u64)NSEC_PER_SEC << tk->tkr_raw.shift;
		while (tk->tkr_raw.xtime_nsec >= raw_sec) {
			tk->tkr_raw.xtime_nsec -= raw_sec;
			tk->raw_sec++;
		}
		delta -= incr;
	}
}

// Whole seconds out of xtime_nsec, with the NTP second-boundary work and a
// leap second applied at once.
unsigned int accumulate_nsecs_to_secs(struct timekeeper *tk)
{
	u64 nsecps = (u64)NSEC_PER_SEC << tk->tkr_mono.shift;
	unsigned int clock_set = 0;

	while (tk->tkr_mono.xtime_nsec >= nsecps) {
		tk->tkr_mono.xtime_nsec -= nsecps;
		tk->xtime_sec++;
		// timekeeping_adjust borrowed this second after it had been counted once, so its NTP work
		// must not run again.
		if (unlikely(tk->skip_second_overflow)) {
			tk->skip_second_overflow = 0;
			continue;
		}
		int leap = second_overflow((time64_t)tk->xtime_sec);
		if (unlikely(leap)) {
			// For an inserted second leap is -1: xtime_sec falls by 1 while wall_to_monotonic and
			// tai_offset rise by 1. Real time repeats a second, and monotonic and TAI time run on
			// unbroken.
			tk->xtime_sec += (u64)(s64)leap;
			struct timespec64 ts = {leap, 0};
			tk_set_wall_to_mono(tk, timespec64_sub(tk->wall_to_monotonic, ts));
			__timekeeping_set_tai_offset(tk, tk->tai_offset - leap);
			clock_set = TK_CLOCK_WAS_SET;
		}
	}
	return clock_set;
}

// Takes cycle_interval * 2^shift cycles in one step and returns what is left. If offset is smaller
// than that step it comes back unchanged, and the caller lowers shift.
u64 logarithmic_accumulation(struct timekeeper *tk, u64 offset, u32 shift, unsigned int *clock_set)
{
	u64 interval = tk->cycle_interval << shift;
	if (offset < interval)
		return offset;

	timekeeping_accumulation_steps++;
	offset -= interval;
	// Moves by exactly the cycles accumulated, so that the remaining offset still counts as
	// elapsed for readers.
	tk->tkr_mono.cycle_last += interval;
	tk->tkr_raw.cycle_last += interval;

	tk->tkr_mono.xtime_nsec += tk->xtime_interval << shift;
	*clock_set |= accumulate_nsecs_to_secs(tk);

	u64 snsec_per_sec = (u64)NSEC_PER_SEC << tk->tkr_raw.shift;
	tk->tkr_raw.xtime_nsec += tk->raw_interval << shift;
	while (tk->tkr_raw.xtime_nsec >= snsec_per_sec) {
		tk->tkr_raw.xtime_nsec -= snsec_per_sec;
		tk->raw_sec++;
	}

	// Adds the length NTP wants and takes off the length counted, both at NTP scale, so a positive
	// error means the clock is behind. Including xtime_remainder keeps the rounding of
	// cycle_interval from showing up as an error.
	tk->ntp_error += (s64)(tk->ntp_tick << shift);
	tk->ntp_error -= (s64)((tk->xtime_interval + (u64)tk->xtime_remainder) << (tk->ntp_error_shift + shift));
	return offset;
}

void timekeeping_apply_adjustment(struct timekeeper *tk, s64 offset, s32 mult_adj)
{
	s64 interval = (s64)tk->cycle_interval;

	if (mult_adj == 0)
		return;
	if (mult_adj == -1) {
		interval = -interval;
		offset = -offset;
	} else if (mult_adj != 1) {
		interval *= mult_adj;
		offset *= mult_adj;
	}
	// A raise that would wrap the 32-bit multiplier is refused before any field changes.
	if (mult_adj > 0 && tk->tkr_mono.mult + (u32)mult_adj < (u32)mult_adj) {
		WARN_ON_ONCE(1);
		return;
	}
	tk->tkr_mono.mult += (u32)mult_adj;
	tk->xtime_interval += (u64)interval;
	// The cycles left in offset will be scaled by the new mult, so the surplus is taken out now to
	// keep the present time unchanged. With 500 cycles left and mult going from 1000 to 1001,
	// 500500 - 500 is the old 500000.
	tk->tkr_mono.xtime_nsec -= (u64)offset;
	tk->ntp_error += (s64)((u64)offset << tk->ntp_error_shift);
}

// Steers the monotonic multiplier towards the NTP tick length.
void timekeeping_adjust(struct timekeeper *tk, s64 offset)
{
	u32 mult;
	u64 ntp_tl = ntp_tick_length();

	// With the NTP length unchanged, taking off the extra 1 added last time gives the base
	// multiplier back without a division.
	if (likely(tk->ntp_tick == ntp_tl)) {
		mult = tk->tkr_mono.mult - tk->ntp_err_mult;
	} else {
		tk->ntp_tick = ntp_tl;
		mult = (u32)div64_u64((tk->ntp_tick >> tk->ntp_error_shift) - (u64)tk->xtime_remainder,
				      tk->cycle_interval);
	}
	// A clock that is behind runs one mult unit faster until the error is gone, so the rate
	// alternates between two neighbouring values around the wanted one.
	tk->ntp_err_mult = tk->ntp_error > 0 ? 1 : 0;
	mult += tk->ntp_err_mult;

	timekeeping_apply_adjustment(tk, offset, (s32)(mult - tk->tkr_mono.mult));

	struct clocksource *clock = tk->tkr_mono.clock;
	// This only reports; the multiplier stays as adjusted.
	if (unlikely(clock->maxadj && (s64)(tk->tkr_mono.mult > clock->mult ? tk->tkr_mono.mult - clock->mult
									       : clock->mult - tk->tkr_mono.mult) >
					      (s64)clock->maxadj)) {
		printk_once(KERN_WARNING "Adjusting %s more than 11%% (%ld vs %ld)\n", clock->name,
			    (long)tk->tkr_mono.mult, (long)(clock->mult + clock->maxadj));
	}

	// Taking out offset can pull xtime_nsec below zero, so a second is borrowed.
	// accumulate_nsecs_to_secs will count that second a second time, and the flag keeps
	// second_overflow from running twice for it.
	if (unlikely((s64)tk->tkr_mono.xtime_nsec < 0)) {
		tk->tkr_mono.xtime_nsec += (u64)NSEC_PER_SEC << tk->tkr_mono.shift;
		tk->xtime_sec--;
		tk->skip_second_overflow = 1;
	}
}

// Brings the shadow up to date and publishes it. Returns true when a leap second moved real time,
// which the caller then has to announce.
bool timekeeping_advance(enum timekeeping_adv_mode mode)
{
	struct timekeeper *real_tk = &tk_core.timekeeper;
	struct timekeeper *tk = &shadow_timekeeper;
	unsigned int clock_set = 0;

	raw_spin_guard_irqsave g(&timekeeper_lock);
	if (unlikely(timekeeping_suspended))
		return false;

	u64 offset = (tk_clock_read(&tk->tkr_mono) - tk->tkr_mono.cycle_last) & tk->tkr_mono.mask;
	if (offset > real_tk->tkr_mono.clock->max_raw_delta)
		offset = 0;
	// The tick waits for a full interval; other modes go on to the NTP adjustment with less.
	if (offset < real_tk->cycle_interval && mode == TK_ADV_TICK)
		return false;

	// Starts with the largest power-of-two step. For cycle_interval 100 and offset 1050, shift
	// starts at 4, where 1600 is too much; 800 is taken at shift 3 and 200 at shift 1, leaving 50.
	// Ten intervals cost two accumulations.
	int shift = fls64(offset) - fls64(tk->cycle_interval);
	if (shift < 0)
		shift = 0;
	// Keeps the NTP tick length below 2^63 when shifted, as ntp_error is signed.
	int maxshift = 63 - fls64(ntp_tick_length());
	if (shift > maxshift)
		shift = maxshift;
	while (offset >= tk->cycle_interval) {
		offset = logarithmic_accumulation(tk, offset, (u32)shift, &clock_set);
		if (offset < tk->cycle_interval << shift)
			shift--;
	}

	timekeeping_adjust(tk, (s64)offset);
	// Lowering mult adds to xtime_nsec, which can push it past a full second once more.
	clock_set |= accumulate_nsecs_to_secs(tk);

	// Readers have to retry only for this short section, since the accumulation ran on the shadow.
	// The update precedes the copy so that the derived fields go live as well.
	write_seqcount_begin(&tk_core.seq);
	timekeeping_update(tk, clock_set);
	tk_copy(real_tk, tk);
	write_seqcount_end(&tk_core.seq);
	return clock_set & TK_CLOCK_WAS_SET;
}

u64 __ktime_get_fast_ns(struct tk_fast *tkf)
{
	unsigned int seq;
	u64 now;
	do {
		// Takes no lock, so it works even in an interrupt that stopped a writer midway. If the
		// count has moved on, the copy in use may have been rewritten, and the read starts over.
		seq = raw_read_seqcount_latch(&tkf->seq);
		const struct tk_read_base *tkr = tkf->base + (seq & 1);
		now = (u64)tkr->base + timekeeping_get_ns(tkr);
	} while (raw_read_seqcount_latch_retry(&tkf->seq, seq));
	return now;
}

u64 __ktime_get_real_fast(struct tk_fast *tkf, u64 *mono)
{
	unsigned int seq;
	u64 basem, baser, delta;
	do {
		seq = raw_read_seqcount_latch(&tkf->seq);
		const struct tk_read_base *tkr = tkf->base + (seq & 1);
		basem = (u64)tkr->base;
		baser = (u64)tkr->base_real;
		// One counter read serves both results, so real and monotonic time describe the same
		// instant.
		delta = timekeeping_get_ns(tkr);
	} while (raw_read_seqcount_latch_retry(&tkf->seq, seq));
	if (mono)
		*mono = basem + delta;
	return baser + delta;
}

// Fast readers see frozen time while suspended: their copies read the dummy
// clock, which then returns cycles_at_suspend.
void halt_fast_timekeeper(const struct timekeeper *tk)
{
	const struct tk_read_base *tkr = &tk->tkr_mono;
	memcpy(&tkr_dummy, tkr, sizeof(tkr_dummy));
	// Read from the real counter before the dummy takes over. Halted readers then compute the same
	// delta from cycle_last each time, which is what freezes their time.
	cycles_at_suspend = tk_clock_read(tkr);
	tkr_dummy.clock = &dummy_clock;
	tkr_dummy.base_real = tkr->base + tk->offs_real;
	update_fast_timekeeper(&tkr_dummy, &tk_fast_mono);

	tkr = &tk->tkr_raw;
	memcpy(&tkr_dummy, tkr, sizeof(tkr_dummy));
	tkr_dummy.clock = &dummy_clock;
	update_fast_timekeeper(&tkr_dummy, &tk_fast_raw);
}

// The clock's counter no longer moves against cycle_last across a switch:
// called with every other CPU quiet (see timekeeping_notify).
int change_clocksource(struct clocksource *n)
{
	struct timekeeper *tk = &tk_core.timekeeper;
	struct clocksource *old = nullptr;
	// When the module reference or enable fails, the old clock stays installed and time is still
	// brought forward below.
	bool usable = try_module_get(n->owner);
	if (usable && n->enable && n->enable(n)) {
		module_put(n->owner);
		usable = false;
	}
	{
		raw_spin_guard_irqsave g(&timekeeper_lock);
		write_seqcount_begin(&tk_core.seq);
		// The pending cycles belong to the old counter, and tk_setup_internals restarts cycle_last
		// from the new one, so they must be accumulated first.
		timekeeping_forward_now(tk);
		if (usable) {
			old = tk->tkr_mono.clock;
			tk_setup_internals(tk, n);
		}
		timekeeping_update(tk, TK_CLEAR_NTP | TK_MIRROR | TK_CLOCK_WAS_SET);
		write_seqcount_end(&tk_core.seq);
	}
	// Neither the timekeepers nor the fast copies point at the old clock after the update, so it
	// can now be stopped and its module released.
	if (old) {
		if (old->disable)
			old->disable(old);
		module_put(old->owner);
	}
	return 0;
}

// Adds a sleep to real and boot time while monotonic time stays put. For 10 s, xtime_sec gains 10,
// wall_to_monotonic loses 10 and offs_boot gains 10.
void __timekeeping_inject_sleeptime(struct timekeeper *tk, const struct timespec64 *delta)
{
	if (!timespec64_valid_strict(delta)) {
		// Printed later, because printing may ask for the time while this CPU holds the sequence
		// section open.
		_printk_deferred(KERN_WARNING "__timekeeping_inject_sleeptime: Invalid sleep delta value!\n");
		return;
	}
	tk_xtime_add(tk, delta);
	struct timespec64 xt = tk_xtime(tk);
	set_normalized_timespec64(&xt, xt.tv_sec, xt.tv_nsec);
	tk_set_xtime(tk, &xt);
	tk_set_wall_to_mono(tk, timespec64_sub(tk->wall_to_monotonic, *delta));
	tk_update_sleep_time(tk, timespec64_to_ktime(*delta));
	tk_debug_account_sleep_time(delta);
}

// Moves realtime by delta, monotonic time staying: the common part of
// setting and of offset injection (timekeeper_lock held, checks done).
void tk_step_realtime(struct timekeeper *tk, const struct timespec64 *delta)
{
	write_seqcount_begin(&tk_core.seq);
	timekeeping_forward_now(tk);
	tk_xtime_add(tk, delta);
	// Carries an overfull sum into the seconds: 0.7 s plus 0.6 s becomes one second more and 0.3
	// s. The sub-nanosecond fraction is dropped on the way.
	struct timespec64 xt = tk_xtime(tk);
	set_normalized_timespec64(&xt, xt.tv_sec, xt.tv_nsec);
	tk_set_xtime(tk, &xt);
	// Falls by what real time gained, so their sum, which is monotonic time, does not move.
	tk_set_wall_to_mono(tk, timespec64_sub(tk->wall_to_monotonic, *delta));
	timekeeping_update(tk, TK_CLEAR_NTP | TK_MIRROR | TK_CLOCK_WAS_SET);
	write_seqcount_end(&tk_core.seq);
}

// Repeats fn until no writer interfered. fn may run several times and see half-written state, so
// it should only compute a value or overwrite its captures. Calling this inside the write section
// would spin forever.
template <typename T, typename Fn> T tk_read(Fn fn)
{
	unsigned int seq;
	T v;
	do {
		seq = read_seqcount_begin(&tk_core.seq);
		v = fn(&tk_core.timekeeper);
	} while (read_seqcount_retry(&tk_core.seq, seq));
	return v;
}

} // namespace
CXX_END

const struct timekeeper *timekeeper_live(void) { return &tk_core.timekeeper; }

ktime_t ktime_get(void)
{
	WARN_ON(timekeeping_suspended);
	return tk_read<ktime_t>(
		[](const struct timekeeper *tk) { return ktime_add_ns(tk->tkr_mono.base, timekeeping_get_ns(&tk->tkr_mono)); });
}

ktime_t ktime_get_raw(void)
{
	return tk_read<ktime_t>(
		[](const struct timekeeper *tk) { return ktime_add_ns(tk->tkr_raw.base, timekeeping_get_ns(&tk->tkr_raw)); });
}

ktime_t ktime_get_with_offset(enum tk_offsets offs)
{
	WARN_ON(timekeeping_suspended);
	return tk_read<ktime_t>([offs](const struct timekeeper *tk) {
		return ktime_add_ns(ktime_add(tk->tkr_mono.base, *offsets[offs]), timekeeping_get_ns(&tk->tkr_mono));
	});
}

ktime_t ktime_mono_to_any(ktime_t tmono, enum tk_offsets offs)
{
	// The offset takes two loads on this CPU, so it is read under the sequence count to keep the
	// halves together.
	return tk_read<ktime_t>([tmono, offs](const struct timekeeper *) { return ktime_add(tmono, *offsets[offs]); });
}

ktime_t ktime_get_coarse_with_offset(enum tk_offsets offs)
{
	WARN_ON(timekeeping_suspended);
	return tk_read<ktime_t>([offs](const struct timekeeper *tk) {
		// Without a counter read, the result lags ktime_get_with_offset by the time since the last
		// accumulation.
		return ktime_add_ns(ktime_add(tk->tkr_mono.base, *offsets[offs]), tk->tkr_mono.xtime_nsec >> tk->tkr_mono.shift);
	});
}

ktime_t ktime_get_resolution_ns(void)
{
	WARN_ON(timekeeping_suspended);
	// Nanoseconds per cycle, rounded down: mult 384 with shift 8 gives 1, and a counter faster
	// than 1 GHz gives 0.
	return tk_read<ktime_t>([](const struct timekeeper *tk) { return (ktime_t)(tk->tkr_mono.mult >> tk->tkr_mono.shift); });
}

// One word: a plain load cannot tear.
time64_t ktime_get_seconds(void)
{
	WARN_ON(timekeeping_suspended);
	return (time64_t)READ_ONCE(tk_core.timekeeper.ktime_sec);
}

time64_t ktime_get_real_seconds(void)
{
	// xtime_sec is 64 bits wide, so unlike ktime_get_seconds this needs the retry loop against a
	// torn value.
	return tk_read<time64_t>([](const struct timekeeper *tk) { return (time64_t)tk->xtime_sec; });
}

// For callers holding timekeeper_lock: no writer can run.
time64_t __ktime_get_real_seconds(void) { return (time64_t)tk_core.timekeeper.xtime_sec; }

void ktime_get_real_ts64(struct timespec64 *ts)
{
	WARN_ON(timekeeping_suspended);
	*ts = tk_read<struct timespec64>([](const struct timekeeper *tk) { return tk_now_real(tk); });
}

void ktime_get_ts64(struct timespec64 *ts)
{
	WARN_ON(timekeeping_suspended);
	struct timespec64 tomono;
	*ts = tk_read<struct timespec64>([&tomono](const struct timekeeper *tk) {
		// Captured in the same pass as the time, since a clock set between two separate reads
		// would give a monotonic time that never was.
		tomono = tk->wall_to_monotonic;
		return tk_now_real(tk);
	});
	set_normalized_timespec64(ts, ts->tv_sec + tomono.tv_sec, (s64)ts->tv_nsec + tomono.tv_nsec);
}

void ktime_get_raw_ts64(struct timespec64 *ts)
{
	*ts = tk_read<struct timespec64>([](const struct timekeeper *tk) {
		struct timespec64 r;
		// tkr_raw.mult changes only with the clock source, so NTP steering does not reach this
		// time.
		u64 nsecs = timekeeping_get_ns(&tk->tkr_raw);
		r.tv_sec = (time64_t)tk->raw_sec;
		while (nsecs >= (u64)NSEC_PER_SEC) {
			nsecs -= NSEC_PER_SEC;
			r.tv_sec++;
		}
		r.tv_nsec = (long)nsecs;
		return r;
	});
}

void ktime_get_coarse_real_ts64(struct timespec64 *ts)
{
	*ts = tk_read<struct timespec64>([](const struct timekeeper *tk) { return tk_xtime(tk); });
}

void ktime_get_coarse_ts64(struct timespec64 *ts)
{
	struct timespec64 now, mono;
	tk_read<int>([&](const struct timekeeper *tk) {
		now = tk_xtime(tk);
		mono = tk->wall_to_monotonic;
		return 0;
	});
	set_normalized_timespec64(ts, now.tv_sec + mono.tv_sec, (s64)now.tv_nsec + mono.tv_nsec);
}

void getboottime64(struct timespec64 *ts)
{
	const struct timekeeper *tk = &tk_core.timekeeper;
	// Injected sleep raises both offsets equally and leaves the boot time alone; setting the clock
	// moves offs_real only, and the boot time with it.
	ktime_t t = ktime_sub(tk_load_offs(&tk->offs_real), tk_load_offs(&tk->offs_boot));
	*ts = ktime_to_timespec64(t);
}

u64 ktime_get_mono_fast_ns(void) { return __ktime_get_fast_ns(&tk_fast_mono); }
u64 ktime_get_raw_fast_ns(void) { return __ktime_get_fast_ns(&tk_fast_raw); }
u64 ktime_get_real_fast_ns(void) { return __ktime_get_real_fast(&tk_fast_mono, nullptr); }

u64 ktime_get_boot_fast_ns(void)
{
	// offs_boot is not part of the latched copies; the single-copy atomic load gives a whole value
	// without a retry loop.
	return ktime_get_mono_fast_ns() + (u64)tk_load_offs(&tk_core.timekeeper.offs_boot);
}

u64 ktime_get_tai_fast_ns(void)
{
	return ktime_get_mono_fast_ns() + (u64)tk_load_offs(&tk_core.timekeeper.offs_tai);
}

void ktime_get_fast_timestamps(struct ktime_timestamps *snap)
{
	snap->real = __ktime_get_real_fast(&tk_fast_mono, &snap->mono);
	// Built from the same monotonic value as the other two, so that the three stamps belong
	// together.
	snap->boot = snap->mono + (u64)tk_load_offs(&tk_core.timekeeper.offs_boot);
}

void ktime_get_snapshot(struct system_time_snapshot *s)
{
	WARN_ON_ONCE(timekeeping_suspended);
	unsigned int seq;
	do {
		seq = read_seqcount_begin(&tk_core.seq);
		const struct timekeeper *tk = &tk_core.timekeeper;
		// One cycle value feeds both conversions, so real and raw time match s->cycles. The
		// sequence numbers let a later user tell whether the clock source or the offsets changed
		// since.
		u64 now = tk_clock_read(&tk->tkr_mono);
		s->cs_id = tk->tkr_mono.clock->id;
		s->cs_was_changed_seq = tk->cs_was_changed_seq;
		s->clock_was_set_seq = tk->clock_was_set_seq;
		s->cycles = now;
		s->real = ktime_add_ns(ktime_add(tk->tkr_mono.base, tk->offs_real), timekeeping_cycles_to_ns(&tk->tkr_mono, now));
		s->raw = ktime_add_ns(tk->tkr_raw.base, timekeeping_cycles_to_ns(&tk->tkr_raw, now));
	} while (read_seqcount_retry(&tk_core.seq, seq));
}

ktime_t ktime_get_update_offsets_now(unsigned int *cwsseq, ktime_t *offs_real, ktime_t *offs_boot, ktime_t *offs_tai)
{
	unsigned int seq;
	ktime_t base;
	u64 nsecs;
	do {
		seq = read_seqcount_begin(&tk_core.seq);
		const struct timekeeper *tk = &tk_core.timekeeper;
		base = tk->tkr_mono.base;
		nsecs = timekeeping_get_ns(&tk->tkr_mono);
		base = ktime_add_ns(base, nsecs);
		// Offsets are copied only if the caller's sequence number is out of date, so the caller
		// must keep it and the offsets together between calls.
		if (*cwsseq != tk->clock_was_set_seq) {
			*cwsseq = tk->clock_was_set_seq;
			*offs_real = tk->offs_real;
			*offs_boot = tk->offs_boot;
			*offs_tai = tk->offs_tai;
		}
		// An inserted leap second is in progress until the tick applies it.
		if (unlikely(base >= tk->next_leap_ktime))
			*offs_real = ktime_sub(tk->offs_real, ktime_set(1, 0));
	} while (read_seqcount_retry(&tk_core.seq, seq));
	return base;
}

bool timekeeping_valid_for_hres(void)
{
	return tk_read<bool>(
		[](const struct timekeeper *tk) { return (tk->tkr_mono.clock->flags & CLOCK_SOURCE_VALID_FOR_HRES) != 0; });
}

int pvclock_gtod_register_notifier(struct notifier_block *nb)
{
	// One lock hold covers registration and the first call, so no update can slip in between.
	raw_spin_guard_irqsave g(&timekeeper_lock);
	int ret = raw_notifier_chain_register(&pvclock_gtod_chain, nb);
	// The new listener learns the current state at once.
	update_pvclock_gtod(&tk_core.timekeeper, true);
	return ret;
}

int pvclock_gtod_unregister_notifier(struct notifier_block *nb)
{
	raw_spin_guard_irqsave g(&timekeeper_lock);
	return raw_notifier_chain_unregister(&pvclock_gtod_chain, nb);
}

u64 timekeeping_max_deferment(void)
{
	return tk_read<u64>([](const struct timekeeper *tk) { return tk->tkr_mono.clock->max_idle_ns; });
}

unsigned long random_get_entropy_fallback(void)
{
	const struct tk_read_base *tkr = &tk_core.timekeeper.tkr_mono;
	struct clocksource *clock = READ_ONCE(tkr->clock);
	// Gives 0 rather than read a counter that may be stopped in suspend. Otherwise the result is
	// the bare counter cut to a long, not a time.
	if (unlikely(timekeeping_suspended || !clock))
		return 0;
	return (unsigned long)clock->read(clock);
}

void update_wall_time(void)
{
	// True means a leap second moved offs_real. This is the tick's path, so the announcement takes
	// the delayed form.
	if (timekeeping_advance(TK_ADV_TICK))
		clock_was_set_delayed();
}

void do_timer(unsigned long ticks)
{
	jiffies_64 += (u64)ticks;
	calc_global_load();
}

int do_settimeofday64(const struct timespec64 *ts)
{
	struct timekeeper *tk = &tk_core.timekeeper;

	if (!timespec64_valid_settod(ts))
		return -EINVAL;
	{
		raw_spin_guard_irqsave g(&timekeeper_lock);
		// Checked before anything changes: a refused step leaves the
		// timekeeper, NTP and the clock-set notifications alone.
		struct timespec64 now = tk_now_real(tk);
		struct timespec64 delta = timespec64_sub(*ts, now);
		// Refuses a step that would put real time behind monotonic time. With wall_to_monotonic at
		// -1000 s, a step of -900 s passes and leaves -100 s, while -1100 s is refused.
		if (timespec64_compare(&tk->wall_to_monotonic, &delta) > 0)
			return -EINVAL;

		// The step measured above, applied to the forwarded clock.
		tk_step_realtime(tk, &delta);
	}
	// Runs after the scope above has released timekeeper_lock.
	clock_was_set(CLOCK_SET_WALL);
	return 0;
}

int timekeeping_inject_offset(const struct timespec64 *ts)
{
	struct timekeeper *tk = &tk_core.timekeeper;

	// The unsigned compare refuses negative nanoseconds too, so half a second back must be given
	// as {-1, 500000000}.
	if ((unsigned long)ts->tv_nsec >= (unsigned long)NSEC_PER_SEC)
		return -EINVAL;
	{
		raw_spin_guard_irqsave g(&timekeeper_lock);
		struct timespec64 now = tk_now_real(tk);
		struct timespec64 tmp = timespec64_add(now, *ts);
		// Same limits as in do_settimeofday64, checked here on the offset and on the time it would
		// lead to.
		if (timespec64_compare(&tk->wall_to_monotonic, ts) > 0 || !timespec64_valid_settod(&tmp))
			return -EINVAL;

		tk_step_realtime(tk, ts);
	}
	clock_was_set(CLOCK_SET_WALL);
	return 0;
}

void timekeeping_warp_clock(void)
{
	if (sys_tz.tz_minuteswest != 0) {
		persistent_clock_is_local = 1;
		// Minutes west are added to get from local time to UTC: 300 gives 18000 s.
		struct timespec64 adjust = {(time64_t)sys_tz.tz_minuteswest * 60, 0};
		timekeeping_inject_offset(&adjust);
	}
}

// The one-CPU form of the switch: until other CPUs run, nothing can read
// the old clock while it is replaced, so no machine stop is needed.
int timekeeping_notify(struct clocksource *clock)
{
	struct timekeeper *tk = &tk_core.timekeeper;
	if (tk->tkr_mono.clock == clock)
		return 0;
	change_clocksource(clock);
	tick_clock_notify();
	// change_clocksource returns 0 even if it kept the old clock, so success is judged by what is
	// installed.
	return tk->tkr_mono.clock == clock ? 0 : -1;
}

// Replaceable: the board's battery-backed clock, none by default.
__weak void read_persistent_clock64(struct timespec64 *ts)
{
	ts->tv_sec = 0;
	ts->tv_nsec = 0;
}

__weak void read_persistent_wall_and_boot_offset(struct timespec64 *wall_time, struct timespec64 *boot_offset)
{
	read_persistent_clock64(wall_time);
	*boot_offset = ns_to_timespec64((s64)sched_clock());
}

void timekeeping_init(void)
{
	struct timekeeper *tk = &tk_core.timekeeper;
	struct timespec64 wall_time, boot_offset, wall_to_mono;

	read_persistent_wall_and_boot_offset(&wall_time, &boot_offset);
	// All zero stands for no persistent clock, as the default reader returns, and draws no
	// warning.
	bool nonzero = wall_time.tv_sec || wall_time.tv_nsec;
	if (timespec64_valid_settod(&wall_time) && nonzero) {
		persistent_clock_exists = true;
	} else if (nonzero) {
		pr_warn("Persistent clock returned invalid value");
		wall_time = {0, 0};
	}
	// Real time must not start behind monotonic time, so without a usable wall time both start
	// from 0.
	if (timespec64_compare(&wall_time, &boot_offset) < 0)
		boot_offset = {0, 0};
	// With a wall time of 1000 s and 3 s since boot this is -997 s, and monotonic time starts at 3
	// s.
	wall_to_mono = timespec64_sub(boot_offset, wall_time);

	struct clocksource *clock = clocksource_default_clock();
	if (clock->enable)
		clock->enable(clock);

	raw_spin_guard_irqsave g(&timekeeper_lock);
	write_seqcount_begin(&tk_core.seq);
	ntp_init();
	// Must precede tk_set_xtime, which scales by the shift of the installed clock.
	tk_setup_internals(tk, clock);
	tk_set_xtime(tk, &wall_time);
	tk->raw_sec = 0;
	tk_set_wall_to_mono(tk, wall_to_mono);
	timekeeping_update(tk, TK_MIRROR | TK_CLOCK_WAS_SET);
	write_seqcount_end(&tk_core.seq);
}

int timekeeping_suspend(void)
{
	struct timekeeper *tk = &tk_core.timekeeper;

	read_persistent_clock64(&timekeeping_suspend_time);
	if (timekeeping_suspend_time.tv_sec || timekeeping_suspend_time.tv_nsec)
		persistent_clock_exists = true;

	{
		raw_spin_guard_irqsave g(&timekeeper_lock);
		write_seqcount_begin(&tk_core.seq);
		// Brings in the cycles up to this point, which resume would otherwise drop when it rebases
		// cycle_last.
		timekeeping_forward_now(tk);
		timekeeping_suspended = 1;
		clocksource_start_suspend_timing(tk->tkr_mono.clock, tk->tkr_mono.cycle_last);

		if (persistent_clock_exists) {
			// Repeated short suspends: keep the persistent clock's
			// rounding from drifting the wall clock.
			struct timespec64 delta = timespec64_sub(tk_xtime(tk), timekeeping_suspend_time);
			// If the gap was 0.3 s and is now 0.9 s, the 0.6 s is added to the suspend time, which
			// restores the 0.3 s. A change of two seconds or more is taken as a clock set, and the
			// new gap is kept.
			struct timespec64 delta_delta = timespec64_sub(delta, old_delta);
			if (delta_delta.tv_sec >= 2 || delta_delta.tv_sec <= -2)
				old_delta = delta;
			else
				timekeeping_suspend_time = timespec64_add(timekeeping_suspend_time, delta_delta);
		}
		timekeeping_update(tk, TK_MIRROR);
		// Must follow the update, which would otherwise put the real clock back into the fast
		// copies.
		halt_fast_timekeeper(tk);
		write_seqcount_end(&tk_core.seq);
	}
	tick_suspend();
	clocksource_suspend();
	clockevents_suspend();
	return 0;
}

void timekeeping_resume(void)
{
	struct timekeeper *tk = &tk_core.timekeeper;
	struct timespec64 ts_new, ts_delta;
	bool inject_sleeptime = false;

	read_persistent_clock64(&ts_new);
	clockevents_resume();
	// Before the counter read below, since a clock source may need its resume work to count again.
	clocksource_resume();

	{
		raw_spin_guard_irqsave g(&timekeeper_lock);
		write_seqcount_begin(&tk_core.seq);
		struct clocksource *clock = tk->tkr_mono.clock;
		u64 cycle_now = tk_clock_read(&tk->tkr_mono);
		u64 nsec = clocksource_stop_suspend_timing(clock, cycle_now);
		// Time measured by clocksource_stop_suspend_timing is preferred, with the persistent clock
		// as the fallback. If neither advanced, as when both persistent readings are zero, no
		// sleep is added.
		if (nsec > 0) {
			ts_delta = ns_to_timespec64((s64)nsec);
			inject_sleeptime = true;
		} else if (timespec64_compare(&ts_new, &timekeeping_suspend_time) > 0) {
			ts_delta = timespec64_sub(ts_new, timekeeping_suspend_time);
			inject_sleeptime = true;
		}
		if (inject_sleeptime)
			__timekeeping_inject_sleeptime(tk, &ts_delta);

		// The injected sleep already stands for the time away, so cycles counted across the
		// suspend are dropped here rather than counted twice.
		tk->tkr_mono.cycle_last = cycle_now;
		tk->tkr_raw.cycle_last = cycle_now;
		tk->ntp_error = 0;
		timekeeping_suspended = 0;
		// Also puts the real clock back into the fast copies, which ends their frozen time.
		timekeeping_update(tk, TK_MIRROR | TK_CLOCK_WAS_SET);
		write_seqcount_end(&tk_core.seq);
	}
	// Comes after timekeeping_suspended is cleared and the sequence section is closed, so that
	// restarting the tick can read the time.
	tick_resume();
	timerfd_resume();
}

int timekeeping_syscore_suspend(void) { return timekeeping_suspend(); }
void timekeeping_syscore_resume(void) { timekeeping_resume(); }

KERNEL_END
