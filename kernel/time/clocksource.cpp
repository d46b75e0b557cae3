// Clock sources: conversion factors and limits, the rating-ordered list,
// selection (with the administrator's override), the suspend clock source,
// and the text of the clocksource0 control files.
#include "morva/clocksource.h"
#include "morva/errno.h"
#include "morva/init.h"
#include "morva/jiffies.h"
#include "morva/math64.h"
#include "morva/mutex.h"
#include "morva/panic.h"
#include "morva/printk.h"
#include "morva/sprintf.h"
#include "morva/string.h"
#include "morva/tick.h"
#include "morva/timekeeping.h"
#include "asm/page.h"
#include "entry_range.h"

// Keeps the registered counters on a list sorted by falling rating, derives their
// cycle-to-nanosecond factors, and hands the best usable one to the timekeeper. Registration
// computes factors and limits first, then links the source and selects again under
// clocksource_mutex; rating changes, unbinding and the control-file writes run the same selection.
// That selection does nothing until clocksource_done_booting has run. A separately chosen counter
// that keeps running in suspend measures the time slept, and jiffies serves as the low-rated
// default.
KERNEL_BEGIN

#define CS_NAME_LEN 32

CXX_BEGIN
namespace {

LIST_HEAD(clocksource_list);
DEFINE_MUTEX(clocksource_mutex);
struct clocksource *curr_clocksource;
// An empty string means no override; the boot options and current_clocksource_store fill it.
char override_name[CS_NAME_LEN];
int finished_booting;
struct clocksource *suspend_clocksource;
u64 suspend_start;

using cs_range = entry_range<struct clocksource, __builtin_offsetof(struct clocksource, list)>;
inline cs_range clocksources(bool reverse = false) { return {&clocksource_list, reverse}; }

constexpr u64 WATCHDOG_MAX_SKEW = 125 * NSEC_PER_USEC;          // smallest margin from a frequency
constexpr u32 DEFAULT_UNCERTAINTY = 2 * 125 * 125 * 1000;        // margin when none can be derived
constexpr u32 MAXADJ_PERCENT = 11;
static_assert(DEFAULT_UNCERTAINTY == 31250000);

u32 clocksource_max_adjustment(struct clocksource *cs)
{
	// Widened to 64 bits because mult * 11 can exceed 32; a mult of 1000 gives 110.
	return (u32)div_u64((u64)cs->mult * MAXADJ_PERCENT, 100);
}

// Nanoseconds of a masked delta; 0 past the maximum raw delta (the
// counter went backwards), the 96-bit-safe product past max_cycles.
u64 cycles_to_nsec_safe(struct clocksource *cs, u64 start, u64 end)
{
	// The mask makes a wrapped counter come out right: with an 8-bit mask, from 0xF0 to 0x10 is
	// 0x20 cycles.
	u64 delta = (end - start) & cs->mask;
	if (delta > cs->max_raw_delta)
		return 0;
	if (likely(delta < cs->max_cycles))
		return (u64)clocksource_cyc2ns(delta, cs->mult, cs->shift);
	return mul_u64_u64_div_u64(delta, cs->mult, 1ULL << cs->shift);
}

// Inserts behind the last entry rated at least as high, so equals keep their arrival order. Adding
// 300 to 400, 300, 1 puts it just before the 1; a new highest goes right after the list head.
void clocksource_enqueue(struct clocksource *cs)
{
	struct list_head *entry = &clocksource_list;
	for (struct clocksource *tmp : clocksources()) {
		if (tmp->rating < cs->rating)
			break;
		entry = &tmp->list;
	}
	list_add(&cs->list, entry);
}

void clocksource_suspend_select_one(struct clocksource *cs)
{
	if (!(cs->flags & CLOCK_SOURCE_SUSPEND_NONSTOP))
		return;
	if (cs->suspend || cs->resume)
		pr_warn("clocksource: Nonstop clocksource %s should not supply suspend/resume interfaces\n", cs->name);
	// On equal ratings the present choice stays.
	if (!suspend_clocksource || cs->rating > suspend_clocksource->rating)
		suspend_clocksource = cs;
}

void clocksource_suspend_select(bool fallback, struct clocksource *old)
{
	// Forgets the choice and elects again. old has to be skipped because clocksource_unbind calls
	// this while it is still linked; with no other candidate the result is null.
	if (fallback)
		suspend_clocksource = nullptr;
	for (struct clocksource *cs : clocksources()) {
		if (fallback && cs == old)
			continue;
		clocksource_suspend_select_one(cs);
	}
}

// Since the list is sorted, the first eligible entry is the best rated. skipcur leaves out the
// current source, for when it is about to be removed.
void __clocksource_select(bool skipcur)
{
	bool oneshot = tick_oneshot_mode_active();
	struct clocksource *best = nullptr;

	if (!finished_booting || list_empty(&clocksource_list))
		return;

	for (struct clocksource *cs : clocksources()) {
		if (skipcur && cs == curr_clocksource)
			continue;
		if (oneshot && !(cs->flags & CLOCK_SOURCE_VALID_FOR_HRES))
			continue;
		best = cs;
		break;
	}
	if (!best)
		return;

	// An override wins over rating, but only if it is listed and usable in the present tick mode;
	// otherwise the best-rated source stands.
	if (override_name[0]) {
		for (struct clocksource *cs : clocksources()) {
			if (skipcur && cs == curr_clocksource)
				continue;
			if (strcmp(cs->name, override_name) != 0)
				continue;
			if (!(cs->flags & CLOCK_SOURCE_VALID_FOR_HRES) && oneshot) {
				if (cs->flags & CLOCK_SOURCE_UNSTABLE) {
					pr_warn("clocksource: Override clocksource %s is unstable and not HRT compatible - cannot switch while in HRT/NOHZ mode\n",
						cs->name);
					// An unstable source loses the override for good, whereas the deferred case
					// below keeps the name so that a later selection can still honour it.
					override_name[0] = 0;
				} else {
					pr_info("clocksource: Override clocksource %s is not currently HRT compatible - deferring\n",
						cs->name);
				}
			} else {
				best = cs;
			}
			break;
		}
	}

	// curr_clocksource changes only when timekeeping_notify returns 0, so it keeps naming the
	// source really in use; clocksource_unbind relies on that.
	if (curr_clocksource != best && !timekeeping_notify(best)) {
		pr_info("clocksource: Switched to clocksource %s\n", best->name);
		curr_clocksource = best;
	}
}

// Compares addresses only, so a source that was never registered can be passed in without its
// fields being read.
bool clocksource_listed(struct clocksource *cs)
{
	for (struct clocksource *tmp : clocksources())
		if (tmp == cs)
			return true;
	return false;
}

int clocksource_unbind(struct clocksource *cs)
{
	// The current source must first be replaced; if selection found no other or the switch failed,
	// it stays linked and the caller gets -EBUSY.
	if (cs == curr_clocksource) {
		__clocksource_select(true);
		if (curr_clocksource == cs)
			return -EBUSY;
	}
	if (cs == suspend_clocksource)
		clocksource_suspend_select(true, cs);
	list_del_init(&cs->list);
	return 0;
}

} // namespace
CXX_END

void clocks_calc_mult_shift(u32 *mult, u32 *shift, u32 from, u32 to, u32 maxsec)
{
	u64 tmp;
	u32 sft, sftacc = 32;

	// The bits the largest input (maxsec seconds of cycles) takes above 32
	// are the bits the multiplier must leave free.
	tmp = ((u64)maxsec * from) >> 32;
	// For 600 s at 1 GHz, 6e11 >> 32 is 139, which takes 8 bits, so sftacc drops to 24 and the
	// multiplier must stay below 2^24.
	while (tmp) {
		tmp >>= 1;
		sftacc--;
	}
	// Tries the largest shift first, for the finest precision. From 1 MHz to nanoseconds with
	// sftacc 32, shift 22 is the first to fit, with mult 1000 << 22 = 4194304000.
	for (sft = 32; sft > 0; sft--) {
		tmp = (u64)to << sft;
		// Half the divisor is added so that the division rounds to nearest.
		tmp += from / 2;
		tmp = div_u64(tmp, from);
		if ((tmp >> sftacc) == 0)
			break;
	}
	*mult = (u32)tmp;
	*shift = sft;
}

// Uses the worst case on both sides: the largest adjusted multiplier bounds the cycles that
// multiply without overflowing 64 bits, the smallest one gives the nanoseconds those cycles are
// sure to cover. max_cyc may be null.
u64 clocks_calc_max_nsecs(u32 mult, u32 shift, u32 maxadj, u64 mask, u64 *max_cyc)
{
	u64 max_cycles = div64_u64(~0ULL, (u64)(u32)(mult + maxadj));
	if (max_cycles > mask)
		max_cycles = mask;
	u64 max_nsecs = (u64)clocksource_cyc2ns(max_cycles, mult - maxadj, shift);
	if (max_cyc)
		*max_cyc = max_cycles;
	// Half the real limit, so that a late read is noticed before it wraps.
	return max_nsecs >> 1;
}

void __clocksource_update_freq_scale(struct clocksource *cs, u32 scale, u32 freq)
{
	// freq 0 means the source brings its own mult and shift, as the jiffies sources do.
	if (freq) {
		// Seconds until the counter wraps; a 32-bit one at 1 MHz gives 4294. Counters wider than
		// 32 bits are capped at 600, as a longer span would cost multiplier bits.
		u64 sec = div_u64(div_u64(cs->mask, freq), scale);
		if (!sec)
			sec = 1;
		else if (sec > 600 && cs->mask > UINT32_MAX)
			sec = 600;
		clocks_calc_mult_shift(&cs->mult, &cs->shift, freq, (u32)(NSEC_PER_SEC / scale), (u32)(sec * scale));
	}

	// A margin set by the source is kept. Otherwise it is one clock period with a floor: 10 MHz
	// gives 100 ns, raised to 125000.
	if (scale && freq && !cs->uncertainty_margin) {
		cs->uncertainty_margin = (u32)(NSEC_PER_SEC / (scale * freq));
		if (cs->uncertainty_margin < WATCHDOG_MAX_SKEW)
			cs->uncertainty_margin = (u32)WATCHDOG_MAX_SKEW;
	} else if (!cs->uncertainty_margin) {
		cs->uncertainty_margin = DEFAULT_UNCERTAINTY;
	}
	WARN_ON_ONCE(cs->uncertainty_margin < WATCHDOG_MAX_SKEW);

	cs->maxadj = clocksource_max_adjustment(cs);
	// mult plus or minus maxadj must not wrap in 32 bits. 4194304000 plus 11% does, so it is
	// halved to 2097152000 while shift falls from 22 to 21, which leaves the ratio unchanged.
	while (freq && ((cs->mult + cs->maxadj < cs->mult) || (cs->mult - cs->maxadj > cs->mult))) {
		cs->mult >>= 1;
		cs->shift--;
		cs->maxadj = clocksource_max_adjustment(cs);
	}
	if (!freq && cs->mult + cs->maxadj < cs->mult)
		printk_once(KERN_WARNING "timekeeping: Clocksource %s might overflow on 11%% adjustment\n", cs->name);

	// Needs the final mult, shift and maxadj, hence after the loop.
	cs->max_idle_ns = clocks_calc_max_nsecs(cs->mult, cs->shift, cs->maxadj, cs->mask, &cs->max_cycles);
	// About seven eighths of the mask. For 0xff it is 127 + 63 + 31 = 221, so a counter that
	// stepped back by 1 shows a delta of 255 and is rejected by cycles_to_nsec_safe.
	cs->max_raw_delta = (cs->mask >> 1) + (cs->mask >> 2) + (cs->mask >> 3);

	pr_info("clocksource: %s: mask: 0x%llx max_cycles: 0x%llx, max_idle_ns: %lld ns\n", cs->name, cs->mask,
		cs->max_cycles, (long long)cs->max_idle_ns);
}

int __clocksource_register_scale(struct clocksource *cs, u32 scale, u32 freq)
{
	if (WARN_ON_ONCE((unsigned int)cs->id >= CSID_MAX))
		cs->id = CSID_GENERIC;
	if ((unsigned int)cs->vdso_clock_mode >= VDSO_CLOCKMODE_MAX) {
		pr_warn("clocksource: clocksource %s registered with invalid VDSO mode %d. Disabling VDSO support.\n",
			cs->name, (int)cs->vdso_clock_mode);
		cs->vdso_clock_mode = VDSO_CLOCKMODE_NONE;
	}

	__clocksource_update_freq_scale(cs, scale, freq);

	mutex_guard g(&clocksource_mutex);
	clocksource_enqueue(cs);
	// Must precede the selection, which passes over sources without this flag in one-shot mode.
	if (cs->flags & CLOCK_SOURCE_IS_CONTINUOUS)
		cs->flags |= CLOCK_SOURCE_VALID_FOR_HRES;
	__clocksource_select(false);
	clocksource_suspend_select_one(cs);
	return 0;
}

void clocksource_change_rating(struct clocksource *cs, int rating)
{
	mutex_guard g(&clocksource_mutex);
	// The entry is unlinked and inserted again because changing the rating in place would break
	// the list order that selection depends on.
	list_del(&cs->list);
	cs->rating = rating;
	clocksource_enqueue(cs);
	__clocksource_select(false);
	clocksource_suspend_select(false, nullptr);
}

int clocksource_unregister(struct clocksource *cs)
{
	mutex_guard g(&clocksource_mutex);
	// Unregistering a source that is not on the list counts as success, so a second call is
	// harmless.
	if (!clocksource_listed(cs))
		return 0;
	return clocksource_unbind(cs);
}

// Nothing checks one clock source against another here: there is nothing
// to mark unstable and no watchdog to touch.
void clocksource_mark_unstable(struct clocksource *cs) {}
void clocksource_touch_watchdog(void) {}

void clocksource_suspend(void)
{
	// Goes from the lowest rating up, the reverse of clocksource_resume. Neither takes
	// clocksource_mutex, so the list must not change meanwhile.
	for (struct clocksource *cs : clocksources(true))
		if (cs->suspend)
			cs->suspend(cs);
}

void clocksource_resume(void)
{
	for (struct clocksource *cs : clocksources())
		if (cs->resume)
			cs->resume(cs);
}

void clocksource_start_suspend_timing(struct clocksource *cs, u64 start_cycles)
{
	if (!suspend_clocksource)
		return;
	// The timekeeper's own clock is already running and just read, so its value serves as the
	// start.
	if (cs == suspend_clocksource) {
		suspend_start = start_cycles;
		return;
	}
	if (suspend_clocksource->enable && suspend_clocksource->enable(suspend_clocksource)) {
		pr_warn_once("clocksource: Failed to enable the non-suspend-able clocksource.\n");
		return;
	}
	suspend_start = suspend_clocksource->read(suspend_clocksource);
}

u64 clocksource_stop_suspend_timing(struct clocksource *cs, u64 cycle_now)
{
	u64 nsec = 0;
	if (!suspend_clocksource)
		return 0;
	// cycle_now belongs to cs, so a different suspend clock has to be read for itself.
	if (cs != suspend_clocksource)
		cycle_now = suspend_clocksource->read(suspend_clocksource);
	if (cycle_now > suspend_start)
		nsec = cycles_to_nsec_safe(suspend_clocksource, suspend_start, cycle_now);
	// Undoes the enable made at the start; a clock the timekeeper itself uses is left running.
	if (cs != suspend_clocksource && suspend_clocksource->disable)
		suspend_clocksource->disable(suspend_clocksource);
	return nsec;
}

// The default clock must already have been registered by an earlier clocksource_default_clock
// call, as registering takes this same mutex. finished_booting has to be set before the selection,
// which otherwise returns at once.
int clocksource_done_booting(void)
{
	mutex_guard g(&clocksource_mutex);
	curr_clocksource = clocksource_default_clock();
	finished_booting = 1;
	__clocksource_select(false);
	return 0;
}
// Run at the file-system initcall level once start-up initialises time
// (it needs the tick layer and the vDSO page the image does not link yet).

ssize_t sysfs_get_uname(const char *buf, char *dst, size_t cnt)
{
	// Returns the full length, newline included, so the writer sees all its input consumed:
	// "tsc\n" stores "tsc" and returns 4. dst needs CS_NAME_LEN bytes; 31 characters still leave
	// room for the terminator.
	size_t ret = cnt;
	if (!cnt || cnt >= CS_NAME_LEN)
		return -EINVAL;
	if (buf[cnt - 1] == '\n')
		cnt--;
	if (cnt > 0)
		memcpy(dst, buf, cnt);
	dst[cnt] = 0;
	return (ssize_t)ret;
}

ssize_t current_clocksource_show(char *buf)
{
	mutex_guard g(&clocksource_mutex);
	return snprintf(buf, PAGE_SIZE, "%s\n", curr_clocksource ? curr_clocksource->name : "");
}

ssize_t current_clocksource_store(const char *buf, size_t count)
{
	mutex_guard g(&clocksource_mutex);
	ssize_t ret = sysfs_get_uname(buf, override_name, count);
	// A rejected length leaves the old override alone. A lone newline clears it, and a name
	// matching no source is stored and accepted while the best-rated source is used.
	if (ret >= 0)
		__clocksource_select(false);
	return ret;
}

ssize_t available_clocksource_show(char *buf)
{
	ssize_t count = 0;
	mutex_guard g(&clocksource_mutex);
	for (struct clocksource *src : clocksources()) {
		// Only those usable with one-shot ticks while they run.
		if (!tick_oneshot_mode_active() || (src->flags & CLOCK_SOURCE_VALID_FOR_HRES))
			count += scnprintf(buf + count, PAGE_SIZE - 1 - (size_t)count, "%s ", src->name);
	}
	// The loop stops a byte short of the page so that this newline and the terminator still fit.
	count += scnprintf(buf + count, PAGE_SIZE - (size_t)count, "\n");
	return count;
}

ssize_t unbind_clocksource_store(const char *buf, size_t count)
{
	char name[CS_NAME_LEN];
	ssize_t ret = sysfs_get_uname(buf, name, count);
	if (ret < 0)
		return ret;
	ret = -ENODEV;
	mutex_guard g(&clocksource_mutex);
	for (struct clocksource *cs : clocksources()) {
		if (strcmp(cs->name, name) != 0)
			continue;
		ret = clocksource_unbind(cs);
		// The walk must end here, since a successful unbind has unlinked the entry it stands on.
		break;
	}
	return ret ? ret : (ssize_t)count;
}

CXX_BEGIN
namespace {
// Boot options run in the single-threaded early pass: nothing else can
// hold clocksource_mutex yet.
int boot_override_clocksource(char *str)
{
	if (str)
		strscpy(override_name, str, sizeof(override_name));
	// 1 tells the boot-option parser that the option was handled.
	return 1;
}

int boot_override_clock(char *str)
{
	if (!strcmp(str, "pmtmr")) {
		pr_warn("clocksource: clock=pmtmr is deprecated - use clocksource=acpi_pm\n");
		return boot_override_clocksource((char *)"acpi_pm");
	}
	pr_warn("clocksource: clock= boot option is deprecated - use clocksource=xyz\n");
	return boot_override_clocksource(str);
}
} // namespace
CXX_END

__setup("clocksource=", boot_override_clocksource);
__setup("clock=", boot_override_clock);

// The jiffies clock source: the timekeeper's first clock until a real
// counter is selected.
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
// Done in 64 bits to prove that the 32-bit product above does not wrap; it also ties this file to
// HZ being 100.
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
	// Copies the plain jiffies source, then rates it one higher so that it sorts ahead of it.
	refined_jiffies = clocksource_jiffies;
	refined_jiffies.name = "refined-jiffies";
	refined_jiffies.rating++;

	// Finds the true tick length when the hardware rate does not divide evenly by HZ. 1193182
	// cycles per second gives 11932 per tick, a shift_hz of 25600 (100 Hz in 1/256 steps) and
	// 10000000 ns per tick.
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
