// The scheduler clock: one counter, converted with mult/shift and folded
// into a 64-bit epoch before it can wrap. Readers take no lock: the latch
// gives them the copy not being written.
#include "morva/sched_clock.h"
#include "morva/clocksource.h"
#include "morva/hrtimer.h"
#include "morva/jiffies.h"
#include "morva/moduleparam.h"
#include "morva/printk.h"
#include "morva/seqlock.h"
#include "morva/time64.h"
#include "asm/irqflags.h"

// Turns a free-running counter into nanoseconds: a read adds the scaled cycles since the last
// epoch to that epoch's nanoseconds. Registration, the repeating hrtimer and suspend each fold the
// time so far into a new epoch and publish it through a two-copy latch. sched_clock_register may
// run before generic_sched_clock_init, which falls back to jiffies if nothing else registered and
// then starts the timer. Suspend swaps in a reader that shows no progress, and resume puts the
// real one back.
KERNEL_BEGIN

int irqtime = -1;
core_param(irqtime, irqtime, int, 0400);

CXX_BEGIN
namespace {

struct clock_data {
	// The low bit of the sequence selects the entry of read_data that readers use.
	seqcount_latch_t seq;
	struct clock_read_data read_data[2];
	ktime_t wrap_kt;
	unsigned long rate;
	// Kept apart from the reader in read_data, which suspend replaces, so that resume can restore
	// it.
	u64 (*actual_read_sched_clock)(void);
};

constinit struct hrtimer sched_clock_timer = {};

// Before any counter registers the clock reads 0, not jiffies: with mask 0
// every read gives epoch_ns. (The jiffies reader is installed but only
// counts once generic_sched_clock_init registers it.)
constinit struct clock_data cd __aligned(64) = {
	.seq = SEQCNT_LATCH_ZERO(cd.seq),
	.read_data = {{.epoch_ns = 0, .epoch_cyc = 0, .sched_clock_mask = 0, .read_sched_clock = jiffy_sched_clock_read,
		       .mult = (u32)(NSEC_PER_SEC / HZ), .shift = 0},
		      {}},
	.wrap_kt = 0,
	.rate = 0,
	.actual_read_sched_clock = jiffy_sched_clock_read,
};

// The product has to fit in 64 bits, so callers pass a masked delta and not a raw count. With mult
// 1000 and shift 3, 5 cycles give 5000 >> 3 = 625 ns.
inline u64 cyc_to_ns(u64 cyc, u32 mult, u32 shift) { return (cyc * mult) >> shift; }

// Copy 1 first, then copy 0: readers always have a whole copy.
void update_clock_read_data(const struct clock_read_data *rd)
{
	cd.read_data[1] = *rd;
	// The sequence turns odd here and moves readers to copy 1 while copy 0 is rewritten; the
	// second step makes it even again.
	raw_write_seqcount_latch(&cd.seq);
	cd.read_data[0] = *rd;
	raw_write_seqcount_latch(&cd.seq);
}

void update_sched_clock(void)
{
	struct clock_read_data rd = cd.read_data[0];
	u64 cyc = cd.actual_read_sched_clock();
	// The mask makes a wrap of the raw count harmless: with 32 bits, epoch 0xfffffff0 and count
	// 0x10 give a delta of 0x20. A second pass over the same range would be lost, hence the timer.
	u64 ns = rd.epoch_ns + cyc_to_ns((cyc - rd.epoch_cyc) & rd.sched_clock_mask, rd.mult, rd.shift);
	rd.epoch_ns = ns;
	rd.epoch_cyc = cyc;
	update_clock_read_data(&rd);
}

enum hrtimer_restart sched_clock_poll(struct hrtimer *hrt)
{
	update_sched_clock();
	hrtimer_forward_now(hrt, cd.wrap_kt);
	return HRTIMER_RESTART;
}

// While suspended the clock stands at its epoch.
u64 suspended_sched_clock_read(void)
{
	unsigned int seq = READ_ONCE(cd.seq.seqcount.sequence);
	return cd.read_data[seq & 1].epoch_cyc;
}

} // namespace
CXX_END

struct clock_read_data *sched_clock_read_begin(unsigned int *seq)
{
	*seq = raw_read_seqcount_latch(&cd.seq);
	return cd.read_data + (*seq & 1);
}

bool sched_clock_read_retry(unsigned int seq) { return raw_read_seqcount_latch_retry(&cd.seq, seq); }

u64 sched_clock_noinstr(void)
{
	unsigned int seq;
	u64 res;
	do {
		seq = raw_read_seqcount_latch(&cd.seq);
		const struct clock_read_data *rd = cd.read_data + (seq & 1);
		u64 cyc = (rd->read_sched_clock() - rd->epoch_cyc) & rd->sched_clock_mask;
		res = rd->epoch_ns + cyc_to_ns(cyc, rd->mult, rd->shift);
	} while (raw_read_seqcount_latch_retry(&cd.seq, seq));
	return res;
}

u64 sched_clock(void) { return sched_clock_noinstr(); }

u64 jiffy_sched_clock_read(void)
{
	// Ticks since boot: jiffies start 30,000 ticks before the 32-bit wrap.
	return (u64)(u32)(jiffies - INITIAL_JIFFIES);
}

void sched_clock_register(u64 (*read)(void), int bits, unsigned long rate)
{
	u32 new_mult, new_shift;
	char r_unit;

	// A slower counter does not replace a faster one, but one of equal rate does.
	if (cd.rate > rate)
		return;

	// Keeps this CPU's poll timer from moving the epoch between the reads below and the
	// publication.
	unsigned long flags = arch_local_irq_save();
	clocks_calc_mult_shift(&new_mult, &new_shift, (u32)rate, (u32)NSEC_PER_SEC, 3600);
	u64 new_mask = CLOCKSOURCE_MASK(bits);
	cd.rate = rate;
	u64 wrap = clocks_calc_max_nsecs(new_mult, new_shift, 0, new_mask, nullptr);
	cd.wrap_kt = ns_to_ktime(wrap);

	struct clock_read_data rd = cd.read_data[0];
	// The old counter closes the time so far and the new one starts from this reading, so the
	// clock does not jump at the switch.
	u64 new_epoch = read();
	u64 cyc = cd.actual_read_sched_clock();
	u64 ns = rd.epoch_ns + cyc_to_ns((cyc - rd.epoch_cyc) & rd.sched_clock_mask, rd.mult, rd.shift);
	cd.actual_read_sched_clock = read;

	rd.read_sched_clock = read;
	rd.sched_clock_mask = new_mask;
	rd.mult = new_mult;
	rd.shift = new_shift;
	rd.epoch_cyc = new_epoch;
	rd.epoch_ns = ns;
	update_clock_read_data(&rd);

	// The function is null until generic_sched_clock_init, which starts the timer itself.
	if (sched_clock_timer.function)
		hrtimer_start(&sched_clock_timer, cd.wrap_kt, HRTIMER_MODE_REL_HARD);
	arch_local_irq_restore(flags);

	unsigned long r = rate;
	// Rounds to the nearest unit for the message: 32768 Hz becomes 33268 / 1000 = 33 kHz.
	if (r >= 4000000) {
		r = (r + 500000) / 1000000;
		r_unit = 'M';
	} else if (r >= 4000) {
		r = (r + 500) / 1000;
		r_unit = 'k';
	} else {
		r_unit = ' ';
	}
	u64 res = cyc_to_ns(1ULL, new_mult, new_shift);
	pr_info("sched_clock: %u bits at %lu%cHz, resolution %lluns, wraps every %lluns\n", (unsigned int)bits, r,
		r_unit, res, wrap);
}

void generic_sched_clock_init(void)
{
	if (cd.actual_read_sched_clock == jiffy_sched_clock_read)
		sched_clock_register(jiffy_sched_clock_read, 32, HZ);
	update_sched_clock();
	hrtimer_init(&sched_clock_timer, CLOCK_MONOTONIC, HRTIMER_MODE_REL_HARD);
	sched_clock_timer.function = sched_clock_poll;
	hrtimer_start(&sched_clock_timer, cd.wrap_kt, HRTIMER_MODE_REL_HARD);
}

int sched_clock_suspend(void)
{
	update_sched_clock();
	hrtimer_cancel(&sched_clock_timer);
	// The update above left the sequence even, so readers are on copy 0 and changing that copy is
	// enough.
	cd.read_data[0].read_sched_clock = suspended_sched_clock_read;
	return 0;
}

void sched_clock_resume(void)
{
	struct clock_read_data *rd = &cd.read_data[0];
	// The epoch takes the current count before the real reader returns, so cycles counted during
	// suspend are not added; epoch_ns stays as suspend left it.
	rd->epoch_cyc = cd.actual_read_sched_clock();
	hrtimer_start(&sched_clock_timer, cd.wrap_kt, HRTIMER_MODE_REL_HARD);
	rd->read_sched_clock = cd.actual_read_sched_clock;
}

KERNEL_END
