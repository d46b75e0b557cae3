// High-resolution timers: per-CPU clock bases, arming and cancelling with
// the move between CPUs, expiry from the tick (low resolution) or from the
// clock-event interrupt and the HRTIMER softirq (high resolution), the
// switch between the two, clock-offset changes and the hang guard.
#include "morva/hrtimer.h"
#include "morva/clockchips.h"
#include "morva/init.h"
#include "morva/bug.h"
#include "morva/cpumask.h"
#include "morva/guard.h"
#include "morva/interrupt.h"
#include "morva/kstrtox.h"
#include "morva/panic.h"
#include "morva/percpu.h"
#include "morva/printk.h"
#include "morva/sched.h"
#include "morva/smp.h"
#include "morva/spinlock.h"
#include "morva/tick.h"
#include "morva/time64.h"
#include "morva/timekeeping.h"
#include "morva/timer.h"
#include "morva/workqueue.h"
#include "time_services.h"

// Each CPU owns a set of clock bases, one half for hard-interrupt timers and one for softirq
// timers, guarded by one lock per CPU. Arming takes the lock of the timer's base, may move the
// timer to another CPU, queues it by expiry and reprograms the local device if it became the
// earliest. Expiry reads the time once per pass, drops the lock around each callback and then
// computes the next event. Expiries are kept in each base's own clock and converted to monotonic
// time through the base offset for comparison. hrtimers_init must run before timers are
// initialised or armed.
KERNEL_BEGIN

namespace {

constexpr ktime_t HANG_DELAY_MAX_NS = 100 * NSEC_PER_MSEC;
constexpr int MAX_INTERRUPT_PASSES = 3;

ktime_t ktime_get_real_base(void) { return ktime_get_with_offset(TK_OFFS_REAL); }
ktime_t ktime_get_boot_base(void) { return ktime_get_with_offset(TK_OFFS_BOOT); }
ktime_t ktime_get_tai_base(void) { return ktime_get_with_offset(TK_OFFS_TAI); }

struct base_clock {
	int clockid;
	ktime_t (*get_time)(void);
};
// The order must match the HRTIMER_BASE_ indexes that hrtimer_clockid_to_base returns, because
// setup_clock_bases fills both halves from this table. Base 5, for example, takes entry 5 % 4 = 1,
// real time.
constexpr base_clock base_clocks[HRTIMER_MAX_CLOCK_BASES / 2] = {
	{CLOCK_MONOTONIC, ktime_get},
	{CLOCK_REALTIME, ktime_get_real_base},
	{CLOCK_BOOTTIME, ktime_get_boot_base},
	{CLOCK_TAI, ktime_get_tai_base},
};

// Spinning on another CPU's progress: the lock code's wait for an event.
inline void cpu_relax() { __lock_wfe(); }

} // namespace

// The lock inside each instance guards its queues, active_bases, the cached next events and the
// running pointers. hrtimer_active reads some of them without it.
DEFINE_PER_CPU(struct hrtimer_cpu_base, hrtimer_bases);

// One tick until the first CPU enters high-resolution mode, then 1 ns. hrtimer_forward uses it as
// the shortest interval.
unsigned int hrtimer_resolution = (unsigned int)TICK_NSEC;
bool hrtimer_hres_enabled = true;

namespace {

// The in-transit marker a timer's base points at while it moves.
constinit struct hrtimer_cpu_base migration_cpu_base = {};
// A real clock base rather than null, so that hrtimer_active can read seq and running through it
// without a check. lock_hrtimer_base waits while it sees this address and does not take its lock.
struct hrtimer_clock_base *migration_base() { return &migration_cpu_base.clock_base[0]; }

struct work_struct hrtimer_work;
// How the clock-set work is queued, set with the work item by hrtimers_init:
// before it there are no timers to re-arm (and the image reaches the
// request from the tick before it links workqueues).
bool (*queue_clock_was_set)(struct work_struct *work);

struct hrtimer_cpu_base *this_cpu_base() { return this_cpu_ptr(&hrtimer_bases); }

// Must run before a timer is queued on this CPU: it empties the queues and zeroes the offsets,
// which hrtimer_update_base fills in later.
void setup_clock_bases(struct hrtimer_cpu_base *cpu_base)
{
	for (unsigned int i = 0; i < HRTIMER_MAX_CLOCK_BASES; i++) {
		struct hrtimer_clock_base *b = &cpu_base->clock_base[i];
		b->cpu_base = cpu_base;
		b->index = i;
		b->clockid = base_clocks[i % 4].clockid;
		b->get_time = base_clocks[i % 4].get_time;
		b->seq = 0;
		b->running = nullptr;
		b->offset = 0;
		timerqueue_init_head(&b->active);
	}
}

// Returns the index in the hard half; hrtimer_init adds half the number of bases for soft timers.
// An unknown clock warns and falls back to monotonic, so the result is usable as an index.
unsigned int hrtimer_clockid_to_base(int clock_id)
{
	switch (clock_id) {
	case CLOCK_MONOTONIC:
		return HRTIMER_BASE_MONOTONIC;
	case CLOCK_REALTIME:
		return HRTIMER_BASE_REALTIME;
	case CLOCK_BOOTTIME:
		return HRTIMER_BASE_BOOTTIME;
	case CLOCK_TAI:
		return HRTIMER_BASE_TAI;
	default:
		WARN(1, "Invalid clockid %d. Using MONOTONIC\n", clock_id);
		return HRTIMER_BASE_MONOTONIC;
	}
}

// Returns with the lock of the timer's current base held and interrupts off. The base can change
// between reading it and getting the lock, so it is read again under the lock; a mismatch means
// the timer moved and the loop starts over.
struct hrtimer_clock_base *lock_hrtimer_base(const struct hrtimer *timer, unsigned long *flags)
	__no_thread_safety_analysis
{
	for (;;) {
		struct hrtimer_clock_base *base = READ_ONCE(timer->base);
		if (base != migration_base()) {
			*flags = _raw_spin_lock_irqsave(&base->cpu_base->lock);
			if (base == READ_ONCE(timer->base))
				return base;
			raw_spin_unlock_irqrestore(&base->cpu_base->lock, *flags);
		}
		cpu_relax();
	}
}

// ---------------------------------------------------------------------------
// Next event.

ktime_t __hrtimer_next_event_base(struct hrtimer_cpu_base *cpu_base, const struct hrtimer *exclude,
				  unsigned int active, ktime_t expires_next, struct hrtimer **next_timer)
{
	for (unsigned int i = 0; i < HRTIMER_MAX_CLOCK_BASES; i++) {
		if (!(active & (1u << i)))
			continue;
		struct hrtimer_clock_base *base = &cpu_base->clock_base[i];
		// A bit in active_bases is set exactly while that queue holds a timer, which is why the
		// first node is used without a null check.
		struct timerqueue_node *next = timerqueue_getnext(&base->active);
		struct hrtimer *timer = container_of(next, struct hrtimer, node);
		if (timer == exclude) {
			// Only the first node needs testing against exclude: if the excluded timer is further
			// back, the first one already gives the base's earliest expiry.
			next = timerqueue_iterate_next(next);
			if (!next)
				continue;
			timer = container_of(next, struct hrtimer, node);
		}
		// Brings clocks with different origins onto the monotonic scale. A real-time expiry of
		// 1000 with an offset of 900 is due at monotonic 100.
		ktime_t expires = ktime_sub(timer->node.expires, base->offset);
		if (expires < expires_next) {
			expires_next = expires;
			if (!exclude && next_timer)
				*next_timer = timer;
		}
	}
	// A wall-clock expiry smaller than the offset comes out negative; it is reported as 0, which
	// means due at once.
	return expires_next < 0 ? 0 : expires_next;
}

// Besides returning the earliest expiry it refreshes the cached next_timer and softirq_next_timer,
// so the lock must be held. While the softirq is pending, soft timers are left out: they are about
// to run anyway, and counting them would program the device for a time already past. KTIME_MAX
// means nothing is queued.
ktime_t __hrtimer_get_next_event(struct hrtimer_cpu_base *cpu_base, unsigned int active_mask)
{
	ktime_t expires_next, soft = KTIME_MAX;
	if (!cpu_base->softirq_activated && (active_mask & HRTIMER_ACTIVE_SOFT)) {
		cpu_base->softirq_next_timer = nullptr;
		soft = __hrtimer_next_event_base(cpu_base, nullptr, cpu_base->active_bases & HRTIMER_ACTIVE_SOFT,
						 KTIME_MAX, &cpu_base->softirq_next_timer);
		cpu_base->softirq_expires_next = soft;
	}
	if (active_mask & HRTIMER_ACTIVE_HARD) {
		cpu_base->next_timer = nullptr;
		expires_next = __hrtimer_next_event_base(cpu_base, nullptr, cpu_base->active_bases & HRTIMER_ACTIVE_HARD,
							 KTIME_MAX, &cpu_base->next_timer);
		// The device must also fire for a soft timer that comes first, since the interrupt is what
		// raises the softirq. On a tie the hard timer stays next_timer.
		if (soft < expires_next) {
			cpu_base->next_timer = cpu_base->softirq_next_timer;
			expires_next = soft;
		}
		return expires_next;
	}
	return soft;
}

// Reads the monotonic time and refreshes the offsets, both under the base lock. The timekeeping
// call writes only the hard bases, so the values are copied to the soft ones; otherwise the two
// halves would disagree after a clock step.
ktime_t hrtimer_update_base(struct hrtimer_cpu_base *base)
{
	ktime_t *offs_real = &base->clock_base[HRTIMER_BASE_REALTIME].offset;
	ktime_t *offs_boot = &base->clock_base[HRTIMER_BASE_BOOTTIME].offset;
	ktime_t *offs_tai = &base->clock_base[HRTIMER_BASE_TAI].offset;
	ktime_t now = ktime_get_update_offsets_now(&base->clock_was_set_seq, offs_real, offs_boot, offs_tai);
	base->clock_base[HRTIMER_BASE_REALTIME_SOFT].offset = *offs_real;
	base->clock_base[HRTIMER_BASE_BOOTTIME_SOFT].offset = *offs_boot;
	base->clock_base[HRTIMER_BASE_TAI_SOFT].offset = *offs_tai;
	return now;
}

// ---------------------------------------------------------------------------
// Programming the device.

void __hrtimer_reprogram(struct hrtimer_cpu_base *cpu_base, struct hrtimer *next_timer, ktime_t expires_next)
{
	// Recorded even when the device is left alone, because hrtimer_check_target and later calls to
	// hrtimer_reprogram compare against it.
	cpu_base->expires_next = expires_next;
	// After a hang the longer delay stays in the device until it fires.
	if (!cpu_base->hres_active || cpu_base->hang_detected)
		return;
	tick_program_event(expires_next, 1);
}

// Recomputes the next event from the queues instead of trusting the cache. With skip_equal the
// device write is saved when the time did not change; a caller that altered the offsets or just
// switched mode passes false.
void hrtimer_force_reprogram(struct hrtimer_cpu_base *cpu_base, bool skip_equal)
{
	ktime_t expires_next = __hrtimer_get_next_event(cpu_base, HRTIMER_ACTIVE_ALL);
	if (skip_equal && expires_next == cpu_base->expires_next)
		return;
	__hrtimer_reprogram(cpu_base, cpu_base->next_timer, expires_next);
}

// Called with the lock of the timer's base held, after the timer became the first in its queue. It
// can only move the next event earlier; moving it later is the job of hrtimer_force_reprogram.
void hrtimer_reprogram(struct hrtimer *timer, bool reprogram)
{
	struct hrtimer_cpu_base *cpu_base = this_cpu_base();
	struct hrtimer_clock_base *base = timer->base;
	ktime_t expires = ktime_sub(timer->node.expires, base->offset);

	WARN_ON_ONCE(timer->node.expires < 0);
	if (expires < 0)
		expires = 0;

	// The soft bookkeeping belongs to the CPU the timer is queued on, which may be a remote one,
	// so it is updated before the test for the local CPU. A pending softirq recomputes these
	// values when it finishes.
	if (timer->is_soft) {
		struct hrtimer_cpu_base *timer_cpu_base = base->cpu_base;
		if (timer_cpu_base->softirq_activated)
			return;
		if (!(expires < timer_cpu_base->softirq_expires_next))
			return;
		timer_cpu_base->softirq_next_timer = timer;
		timer_cpu_base->softirq_expires_next = expires;
		if (!(expires < timer_cpu_base->expires_next) || !reprogram)
			return;
	}
	if (base->cpu_base != cpu_base)
		return;
	if (expires >= cpu_base->expires_next)
		return;
	// hrtimer_interrupt works out the next event after its callbacks, so programming the device
	// here would be wasted.
	if (cpu_base->in_hrtirq)
		return;
	cpu_base->next_timer = timer;
	__hrtimer_reprogram(cpu_base, timer, expires);
}

// ---------------------------------------------------------------------------
// Queueing.

bool enqueue_hrtimer(struct hrtimer *timer, struct hrtimer_clock_base *base, enum hrtimer_mode mode)
{
	WARN_ON_ONCE(!base->cpu_base->online);
	// __remove_hrtimer clears this bit when the queue runs empty. The scans rely on it, so queue
	// and bit change together under the lock.
	base->cpu_base->active_bases |= 1u << base->index;
	WRITE_ONCE(timer->state, HRTIMER_STATE_ENQUEUED);
	return timerqueue_add(&base->active, &timer->node);
}

void __remove_hrtimer(struct hrtimer *timer, struct hrtimer_clock_base *base, u8 newstate, bool reprogram)
{
	struct hrtimer_cpu_base *cpu_base = base->cpu_base;
	u8 state = timer->state;
	WRITE_ONCE(timer->state, newstate);
	if (!(state & HRTIMER_STATE_ENQUEUED))
		return;
	if (!timerqueue_del(&base->active, &timer->node))
		cpu_base->active_bases &= ~(1u << base->index);
	// Removing the first timer of another CPU leaves that CPU one spare
	// interrupt instead of a cross-CPU reprogram.
	if (reprogram && timer == cpu_base->next_timer)
		hrtimer_force_reprogram(cpu_base, true);
}

// With restart set the state stays ENQUEUED although the timer leaves the queue for a moment. A
// lockless hrtimer_active would otherwise report a timer that is being re-armed as inactive.
// Returns whether the timer was queued.
bool remove_hrtimer(struct hrtimer *timer, struct hrtimer_clock_base *base, bool restart, bool keep_local)
{
	u8 state = timer->state;
	if (!(state & HRTIMER_STATE_ENQUEUED))
		return false;
	bool reprogram = base->cpu_base == this_cpu_base();
	reprogram &= !keep_local;
	if (!restart)
		state = HRTIMER_STATE_INACTIVE;
	__remove_hrtimer(timer, base, state, reprogram);
	return true;
}

// Whether a timer queued on new_base would be the first one its CPU's
// device has to fire for (only the local device can be reprogrammed).
bool hrtimer_check_target(struct hrtimer *timer, struct hrtimer_clock_base *new_base)
{
	ktime_t expires = ktime_sub(timer->node.expires, new_base->offset);
	return expires < new_base->cpu_base->expires_next;
}

// Chooses among CPUs only for unpinned timers with migration enabled. The choice is provisional:
// switch_hrtimer_base goes back to the local CPU if the remote device would fire too late.
struct hrtimer_cpu_base *get_target_base(struct hrtimer_cpu_base *base, bool pinned)
{
	if (!pinned && READ_ONCE(timers_migration_enabled))
		return per_cpu_ptr(&hrtimer_bases, get_nohz_timer_target());
	return base;
}

// Entered with the lock of base held, and returns with the lock of the returned base held;
// interrupts stay off throughout. The old lock is dropped before the new one is taken, so two CPUs
// moving timers in opposite directions cannot deadlock. The migration marker keeps others off the
// timer in between.
struct hrtimer_clock_base *switch_hrtimer_base(struct hrtimer *timer, struct hrtimer_clock_base *base, bool pinned)
	__no_thread_safety_analysis
{
	struct hrtimer_cpu_base *this_cpu = this_cpu_base();
	unsigned int index = base->index;
	struct hrtimer_cpu_base *new_cpu_base = get_target_base(this_cpu, pinned);

again:
	struct hrtimer_clock_base *new_base = &new_cpu_base->clock_base[index];
	if (base != new_base) {
		// A timer whose callback runs stays where it is.
		if (unlikely(base->running == timer))
			return base;
		WRITE_ONCE(timer->base, migration_base());
		raw_spin_unlock(&base->cpu_base->lock);
		raw_spin_lock(&new_base->cpu_base->lock);
		// If the target's device is set for 500 and the timer is due at 300, it would be served
		// late, and this CPU cannot program that device. The old base is locked and restored, and
		// the second round aims at the local CPU. A timer due at 500 or later stays on the target.
		if (new_cpu_base != this_cpu && hrtimer_check_target(timer, new_base)) {
			raw_spin_unlock(&new_base->cpu_base->lock);
			raw_spin_lock(&base->cpu_base->lock);
			new_cpu_base = this_cpu;
			WRITE_ONCE(timer->base, base);
			goto again;
		}
		WRITE_ONCE(timer->base, new_base);
	} else if (new_cpu_base != this_cpu && hrtimer_check_target(timer, new_base)) {
		// The timer already sits on the chosen remote CPU but would now be its earliest event, so
		// it is pulled to the local one.
		new_cpu_base = this_cpu;
		goto again;
	}
	return new_base;
}

bool __hrtimer_start_range_ns(struct hrtimer *timer, ktime_t tim, u64 delta_ns, enum hrtimer_mode mode,
			      struct hrtimer_clock_base *base)
{
	struct hrtimer_cpu_base *this_cpu = this_cpu_base();
	// Re-arming the timer the local device is programmed for keeps it here
	// and saves the reprogram its removal would cost.
	bool force_local = base->cpu_base == this_cpu && this_cpu->online && this_cpu->next_timer == timer;

	remove_hrtimer(timer, base, true, force_local);

	// The base clock is read after the lock is held, so waiting for the lock does not shorten a
	// relative timeout. The addition saturates instead of wrapping.
	if (mode & HRTIMER_MODE_REL)
		tim = ktime_add_safe(tim, base->get_time());
	hrtimer_set_expires_range_ns(timer, tim, delta_ns);
	if ((s64)delta_ns < 0)
		timer->node.expires = KTIME_MAX;

	struct hrtimer_clock_base *new_base = base;
	if (!force_local)
		new_base = switch_hrtimer_base(timer, base, mode & HRTIMER_MODE_PINNED);

	bool first = enqueue_hrtimer(timer, new_base, mode);
	if (!force_local)
		return first;

	// The timer was removed without touching the device, so one recomputation covers both removal
	// and insertion. Inside the timer interrupt it is left to the end of the pass. The caller then
	// gets false because nothing remains to be programmed.
	if (!this_cpu->in_hrtirq)
		hrtimer_force_reprogram(new_base->cpu_base, true);
	return false;
}

// ---------------------------------------------------------------------------
// Expiry.

void __run_hrtimer(struct hrtimer_cpu_base *cpu_base, struct hrtimer_clock_base *base, struct hrtimer *timer,
		   ktime_t *now, unsigned long flags) __no_thread_safety_analysis
{
	// running is set before the state becomes INACTIVE, and the two steps of seq lie between them.
	// A lockless reader therefore finds the timer queued, finds it running, or sees seq change and
	// tries again.
	base->running = timer;
	cpu_base->running_task = get_current();
	// seq is odd while running changes, for hrtimer_active.
	WRITE_ONCE(base->seq, base->seq + 1);
	smp_wmb();
	WRITE_ONCE(base->seq, base->seq + 1);
	__remove_hrtimer(timer, base, HRTIMER_STATE_INACTIVE, false);
	// Read while the lock is still held; once it is dropped, other CPUs may work on the timer.
	auto fn = timer->function;

	raw_spin_unlock_irqrestore(&cpu_base->lock, flags);
	enum hrtimer_restart restart = fn(timer);
	raw_spin_lock_irq(&cpu_base->lock);

	// While the lock was dropped, the callback or another CPU may have armed the timer already,
	// and inserting the same node twice would corrupt the queue. The base is still the right one
	// because switch_hrtimer_base does not move a running timer.
	if (restart != HRTIMER_NORESTART && !(timer->state & HRTIMER_STATE_ENQUEUED))
		enqueue_hrtimer(timer, base, HRTIMER_MODE_ABS);

	// The mirror of the entry sequence: a restarted timer is queued again before running is
	// cleared, so it does not look inactive in between.
	WRITE_ONCE(base->seq, base->seq + 1);
	smp_wmb();
	WRITE_ONCE(base->seq, base->seq + 1);
	WARN_ON_ONCE(base->running != timer);
	base->running = nullptr;
	cpu_base->running_task = nullptr;
}

void __hrtimer_run_queues(struct hrtimer_cpu_base *cpu_base, ktime_t now, unsigned long flags, unsigned int active_mask)
{
	unsigned int active = cpu_base->active_bases & active_mask;
	for (unsigned int i = 0; i < HRTIMER_MAX_CLOCK_BASES; i++) {
		if (!(active & (1u << i)))
			continue;
		struct hrtimer_clock_base *base = &cpu_base->clock_base[i];
		ktime_t basenow = ktime_add(now, base->offset);
		struct timerqueue_node *node;
		// The first node is fetched anew each round because callbacks run unlocked and can change
		// the queue. A callback that asks for a restart without moving its expiry past basenow is
		// run again at once.
		while ((node = timerqueue_getnext(&base->active))) {
			struct hrtimer *timer = container_of(node, struct hrtimer, node);
			// The queue is sorted by the hard expiry, but the soft one decides. A timer with range
			// 100 to 150 runs at 120 if something else caused the interrupt, which saves a later
			// one. The first timer that is not yet due ends the scan.
			if (basenow < hrtimer_get_softexpires(timer))
				break;
			__run_hrtimer(cpu_base, base, timer, &basenow, flags);
		}
	}
}

// Setting softirq_expires_next to KTIME_MAX keeps later passes from raising the softirq again
// before hrtimer_run_softirq has run. Needs the base lock and interrupts off.
void raise_soft_if_due(struct hrtimer_cpu_base *cpu_base, ktime_t now)
{
	if (!(now < cpu_base->softirq_expires_next)) {
		cpu_base->softirq_expires_next = KTIME_MAX;
		cpu_base->softirq_activated = 1;
		raise_softirq_irqoff(HRTIMER_SOFTIRQ);
	}
}

// Runs on the CPU whose device is concerned, with interrupts already off, since it takes the lock
// without disabling them. Without high resolution it only refreshes the cached next events, as
// there is no device to program.
void retrigger_next_event(void *arg) __no_thread_safety_analysis
{
	struct hrtimer_cpu_base *base = this_cpu_base();
	raw_spin_lock(&base->lock);
	hrtimer_update_base(base);
	if (base->hres_active)
		hrtimer_force_reprogram(base, false);
	else
		__hrtimer_get_next_event(base, HRTIMER_ACTIVE_ALL);
	raw_spin_unlock(&base->lock);
}

void hrtimer_switch_to_hres(void)
{
	struct hrtimer_cpu_base *base = this_cpu_base();
	if (tick_init_highres()) {
		pr_warn("Could not switch to high resolution mode on CPU %u\n", base->cpu);
		return;
	}
	base->hres_active = 1;
	hrtimer_resolution = 1;
	// The tick has to become a timer of its own, because in this mode the device fires for queued
	// timers and no longer periodically. Then the device is programmed for the earliest of them.
	tick_setup_sched_timer(true);
	retrigger_next_event(nullptr);
}

// Called with that CPU's lock held, possibly from another CPU. It already stores the new offsets,
// so an interrupt is needed only if some timer now falls before the programmed event. An unchanged
// sequence means the CPU has picked up the change itself, and one inside hrtimer_interrupt will
// recompute anyway.
bool update_needs_ipi(struct hrtimer_cpu_base *cpu_base, unsigned int active)
{
	unsigned int seq = cpu_base->clock_was_set_seq;
	hrtimer_update_base(cpu_base);
	if (seq == cpu_base->clock_was_set_seq || cpu_base->in_hrtirq)
		return false;
	active &= cpu_base->active_bases;
	for (unsigned int i = 0; i < HRTIMER_MAX_CLOCK_BASES; i++) {
		if (!(active & (1u << i)))
			continue;
		struct hrtimer_clock_base *base = &cpu_base->clock_base[i];
		struct timerqueue_node *next = timerqueue_getnext(&base->active);
		ktime_t expires = ktime_sub(next->expires, base->offset);
		if (expires < cpu_base->expires_next)
			return true;
		if (i >= HRTIMER_BASE_MONOTONIC_SOFT && !cpu_base->softirq_activated &&
		    expires < cpu_base->softirq_expires_next)
			return true;
	}
	return false;
}

void clock_was_set_work(struct work_struct *work) { clock_was_set(CLOCK_SET_WALL); }

void hrtimer_cpu_base_start(struct hrtimer_cpu_base *cpu_base)
{
	cpu_base->active_bases = 0;
	cpu_base->hres_active = 0;
	cpu_base->hang_detected = 0;
	cpu_base->next_timer = nullptr;
	cpu_base->softirq_next_timer = nullptr;
	cpu_base->expires_next = KTIME_MAX;
	cpu_base->softirq_expires_next = KTIME_MAX;
	cpu_base->online = 1;
}

} // namespace

s64 __ktime_divns(const ktime_t kt, s64 div)
{
	// An exact 64-by-64 division: shifting both operands until the divisor
	// fits 32 bits can leave the quotient one too large, and hrtimer_forward
	// would then overshoot by a period.
	bool neg = kt < 0;
	u64 dclc = neg ? -(u64)kt : (u64)kt;
	u64 d = div < 0 ? -(u64)div : (u64)div;
	u64 q = dclc / d;
	return neg ? -(s64)q : (s64)q;
}

// Clears the whole timer, including the callback, so function must be set afterwards and before
// arming. Must not be used on a queued timer, whose queue links would be lost.
void hrtimer_init(struct hrtimer *timer, int clock_id, enum hrtimer_mode mode)
{
	*timer = {};
	bool softtimer = mode & HRTIMER_MODE_SOFT;
	unsigned int base = softtimer ? HRTIMER_MAX_CLOCK_BASES / 2 : 0;
	// A relative real-time timer does not follow clock steps.
	if (clock_id == CLOCK_REALTIME && (mode & HRTIMER_MODE_REL))
		clock_id = CLOCK_MONOTONIC;
	base += hrtimer_clockid_to_base(clock_id);
	timer->is_soft = softtimer;
	timer->is_hard = !!(mode & HRTIMER_MODE_HARD);
	timer->base = &this_cpu_base()->clock_base[base];
	timerqueue_init(&timer->node);
}

void hrtimer_start_range_ns(struct hrtimer *timer, ktime_t tim, u64 delta_ns, enum hrtimer_mode mode)
	__no_thread_safety_analysis
{
	if (WARN_ON_ONCE(!timer->function))
		return;
	WARN_ON_ONCE(!(mode & HRTIMER_MODE_SOFT) ^ !timer->is_soft);

	unsigned long flags;
	struct hrtimer_clock_base *base = lock_hrtimer_base(timer, &flags);
	if (__hrtimer_start_range_ns(timer, tim, delta_ns, mode, base))
		hrtimer_reprogram(timer, true);
	// Goes through timer->base and not the local base: the timer may have moved, and then the lock
	// held is the one of the new base.
	raw_spin_unlock_irqrestore(&timer->base->cpu_base->lock, flags);
}

// Returns 1 if the timer was dequeued, 0 if it was not active and -1 if its callback is running.
// The first check is lockless, so cancelling an idle timer takes no lock.
int hrtimer_try_to_cancel(struct hrtimer *timer) __no_thread_safety_analysis
{
	if (!hrtimer_active(timer))
		return 0;
	unsigned long flags;
	struct hrtimer_clock_base *base = lock_hrtimer_base(timer, &flags);
	int ret = -1;
	if (base->running != timer)
		ret = remove_hrtimer(timer, base, false, false);
	raw_spin_unlock_irqrestore(&base->cpu_base->lock, flags);
	return ret;
}

// Waits until a running callback has returned, so the caller must not hold a lock that the
// callback takes.
int hrtimer_cancel(struct hrtimer *timer) __no_thread_safety_analysis
{
	for (;;) {
		int ret = hrtimer_try_to_cancel(timer);
		if (ret >= 0)
			return ret;
		// A callback cancelling its own timer would wait for itself.
		unsigned long flags;
		struct hrtimer_clock_base *base = lock_hrtimer_base(timer, &flags);
		bool own = base->running == timer && base->cpu_base->running_task == get_current();
		raw_spin_unlock_irqrestore(&base->cpu_base->lock, flags);
		if (own) {
			WARN_ONCE(1, "hrtimer: %ps cancels its own timer synchronously\n", timer->function);
			return 0;
		}
		cpu_relax();
	}
}

// True while the timer is queued or its callback runs, decided without a lock. A false answer
// counts only if seq and the base were the same before and after the reads; otherwise the timer
// may have gone from queued to running, or to another base, between the two checks.
bool hrtimer_active(const struct hrtimer *timer)
{
	for (;;) {
		struct hrtimer_clock_base *base = READ_ONCE(timer->base);
		unsigned int seq;
		while ((seq = READ_ONCE(base->seq)) & 1)
			cpu_relax();
		smp_rmb();
		if (READ_ONCE(timer->state) != HRTIMER_STATE_INACTIVE || READ_ONCE(base->running) == timer)
			return true;
		smp_rmb();
		if (seq == READ_ONCE(base->seq) && base == READ_ONCE(timer->base))
			return false;
	}
}

// Moves the expiry past now in whole intervals and returns how many were added. With expiry 100,
// interval 30 and now 175, delta is 75: two intervals give 160, one more gives 190, and 3 is
// returned. Meant for callbacks or idle timers, since changing the key of a queued timer would
// break the queue order.
u64 hrtimer_forward(struct hrtimer *timer, ktime_t now, ktime_t interval)
{
	ktime_t delta = ktime_sub(now, hrtimer_get_expires(timer));
	if (delta < 0)
		return 0;
	if (WARN_ON(timer->state & HRTIMER_STATE_ENQUEUED))
		return 0;
	if (interval < (ktime_t)hrtimer_resolution)
		interval = hrtimer_resolution;

	u64 orun = 1;
	if (delta >= interval) {
		s64 incr = interval;
		orun = (u64)__ktime_divns(delta, incr);
		timer->node.expires += incr * (s64)orun;
		timer->_softexpires += incr * (s64)orun;
		if (hrtimer_get_expires(timer) > now)
			return orun;
		orun++;
	}
	timer->node.expires = ktime_add_safe(timer->node.expires, interval);
	timer->_softexpires = ktime_add_safe(timer->_softexpires, interval);
	return orun;
}

// Negative when the expiry has already passed. The lock keeps expiry and base consistent while
// both are read.
ktime_t __hrtimer_get_remaining(const struct hrtimer *timer, bool adjust) __no_thread_safety_analysis
{
	unsigned long flags;
	struct hrtimer_clock_base *base = lock_hrtimer_base(timer, &flags);
	ktime_t rem = ktime_sub(hrtimer_get_expires(timer), base->get_time());
	raw_spin_unlock_irqrestore(&base->cpu_base->lock, flags);
	return rem;
}

// Gives KTIME_MAX in high-resolution mode, where the device already covers the timers;
// hrtimer_next_event_without is the counterpart for that mode.
u64 hrtimer_get_next_event(void)
{
	struct hrtimer_cpu_base *cpu_base = this_cpu_base();
	raw_spin_guard_irqsave g(&cpu_base->lock);
	if (cpu_base->hres_active)
		return (u64)KTIME_MAX;
	return (u64)__hrtimer_get_next_event(cpu_base, HRTIMER_ACTIVE_ALL);
}

u64 hrtimer_next_event_without(const struct hrtimer *exclude)
{
	struct hrtimer_cpu_base *cpu_base = this_cpu_base();
	raw_spin_guard_irqsave g(&cpu_base->lock);
	if (!cpu_base->hres_active)
		return (u64)KTIME_MAX;
	ktime_t expires = KTIME_MAX;
	// The soft result is passed on as the upper bound for the hard scan, so the final value is the
	// minimum of both. With a null next_timer the cached pointers stay untouched.
	if (!cpu_base->softirq_activated)
		expires = __hrtimer_next_event_base(cpu_base, exclude, cpu_base->active_bases & HRTIMER_ACTIVE_SOFT,
						    expires, nullptr);
	expires = __hrtimer_next_event_base(cpu_base, exclude, cpu_base->active_bases & HRTIMER_ACTIVE_HARD, expires,
					    nullptr);
	return (u64)expires;
}

void hrtimer_interrupt(struct clock_event_device *dev) __no_thread_safety_analysis
{
	struct hrtimer_cpu_base *cpu_base = this_cpu_base();
	BUG_ON(!cpu_base->hres_active);
	cpu_base->nr_events++;
	dev->next_event = KTIME_MAX;

	unsigned long flags = _raw_spin_lock_irqsave(&cpu_base->lock);
	ktime_t entry_time = hrtimer_update_base(cpu_base), now = entry_time;
	int retries = 0;
	for (;;) {
		cpu_base->in_hrtirq = 1;
		// Other CPUs do not queue here while the callbacks run unlocked.
		cpu_base->expires_next = KTIME_MAX;
		raise_soft_if_due(cpu_base, now);
		__hrtimer_run_queues(cpu_base, now, flags, HRTIMER_ACTIVE_HARD);
		ktime_t expires_next = __hrtimer_get_next_event(cpu_base, HRTIMER_ACTIVE_ALL);
		cpu_base->expires_next = expires_next;
		cpu_base->in_hrtirq = 0;
		raw_spin_unlock_irqrestore(&cpu_base->lock, flags);

		// Without force, a nonzero result means the time is already past, so another pass with a
		// fresh clock is needed.
		if (!tick_program_event(expires_next, 0)) {
			cpu_base->hang_detected = 0;
			return;
		}
		flags = _raw_spin_lock_irqsave(&cpu_base->lock);
		now = hrtimer_update_base(cpu_base);
		cpu_base->nr_retries++;
		if (++retries >= MAX_INTERRUPT_PASSES)
			break;
	}

	// Three passes could not catch up: spread the load by delaying the
	// next event, at most 100 ms.
	cpu_base->nr_hangs++;
	cpu_base->hang_detected = 1;
	raw_spin_unlock_irqrestore(&cpu_base->lock, flags);
	// The delay equals the time spent here, up to the limit. Entered at 5 ms and still behind at
	// 12 ms, the next event is set for 19 ms; after 250 ms spent it would come 100 ms from now.
	// hang_detected keeps newly armed timers from pulling it forward.
	ktime_t delta = ktime_sub(now, entry_time);
	if ((unsigned int)delta > cpu_base->max_hang_time)
		cpu_base->max_hang_time = (unsigned int)delta;
	if (delta > HANG_DELAY_MAX_NS)
		now = ktime_add_ns(now, (u64)HANG_DELAY_MAX_NS);
	else
		now = ktime_add(now, delta);
	tick_program_event(now, 1);
	pr_warn_once("hrtimer: interrupt took %llu ns\n", (unsigned long long)delta);
}

void hrtimer_run_queues(void) __no_thread_safety_analysis
{
	struct hrtimer_cpu_base *cpu_base = this_cpu_base();
	if (cpu_base->hres_active)
		return;
	// This is where a CPU leaves low resolution, once the tick code reports that the change is
	// possible. After a successful switch the device has been programmed and overdue timers are
	// left to its interrupt.
	if (tick_check_oneshot_change(!hrtimer_hres_enabled)) {
		hrtimer_switch_to_hres();
		return;
	}
	unsigned long flags = _raw_spin_lock_irqsave(&cpu_base->lock);
	ktime_t now = hrtimer_update_base(cpu_base);
	raise_soft_if_due(cpu_base, now);
	__hrtimer_run_queues(cpu_base, now, flags, HRTIMER_ACTIVE_HARD);
	raw_spin_unlock_irqrestore(&cpu_base->lock, flags);
}

void hrtimer_run_softirq(void) __no_thread_safety_analysis
{
	struct hrtimer_cpu_base *cpu_base = this_cpu_base();
	unsigned long flags = _raw_spin_lock_irqsave(&cpu_base->lock);
	ktime_t now = hrtimer_update_base(cpu_base);
	__hrtimer_run_queues(cpu_base, now, flags, HRTIMER_ACTIVE_SOFT);
	// Cleared only after the callbacks: while it is set, newly queued soft timers do not touch the
	// device, and the recomputation below picks them up.
	cpu_base->softirq_activated = 0;
	// The call also stores its result in softirq_expires_next, and the strict comparison in
	// hrtimer_reprogram would then reject this very timer.
	ktime_t next = __hrtimer_get_next_event(cpu_base, HRTIMER_ACTIVE_SOFT);
	if (next != KTIME_MAX && cpu_base->softirq_next_timer) {
		// Let the reprogram below set softirq_expires_next afresh.
		cpu_base->softirq_expires_next = KTIME_MAX;
		struct hrtimer *t = cpu_base->softirq_next_timer;
		if (t->base->cpu_base == this_cpu_base())
			hrtimer_reprogram(t, true);
	}
	raw_spin_unlock_irqrestore(&cpu_base->lock, flags);
}

void clock_was_set(unsigned int bases)
{
	struct hrtimer_cpu_base *cpu_base = raw_cpu_ptr(&hrtimer_bases);
	// With neither high resolution nor a stopped tick in use, the next tick reads the new offsets
	// in hrtimer_run_queues, so only timerfd has to be told.
	if (!cpu_base->hres_active && !READ_ONCE(tick_nohz_active)) {
		timerfd_clock_was_set();
		return;
	}
	unsigned long mask = 0;
	unsigned int cpu;
	// The locks are taken one CPU at a time and released before the interrupts are sent, since
	// retrigger_next_event takes the same lock on its own CPU and the sender waits for it.
	for_each_online_cpu(cpu) {
		struct hrtimer_cpu_base *b = per_cpu_ptr(&hrtimer_bases, cpu);
		raw_spin_guard_irqsave g(&b->lock);
		if (update_needs_ipi(b, bases))
			mask |= 1ul << cpu;
	}
	int self = raw_smp_processor_id();
	for_each_online_cpu(cpu)
		if ((mask & (1ul << cpu)) && (int)cpu != self)
			smp_call_function_single((int)cpu, retrigger_next_event, nullptr, 1);
	timerfd_clock_was_set();
}

void clock_was_set_delayed(void)
{
	if (queue_clock_was_set)
		queue_clock_was_set(&hrtimer_work);
}

void hrtimers_resume_local(void) { retrigger_next_event(nullptr); }

// Comes first for each CPU: lock and queues must exist before hrtimers_cpu_starting marks the base
// online, which enqueue_hrtimer checks.
int hrtimers_prepare_cpu(unsigned int cpu)
{
	struct hrtimer_cpu_base *cpu_base = per_cpu_ptr(&hrtimer_bases, cpu);
	raw_spin_lock_init(&cpu_base->lock);
	setup_clock_bases(cpu_base);
	cpu_base->cpu = cpu;
	cpu_base->running_task = nullptr;
	return 0;
}

// Runs on cpu itself as it comes up.
int hrtimers_cpu_starting(unsigned int cpu)
{
	hrtimer_cpu_base_start(per_cpu_ptr(&hrtimer_bases, cpu));
	return 0;
}

void hrtimers_init(void)
{
	unsigned int cpu = (unsigned int)smp_processor_id();
	setup_clock_bases(&migration_cpu_base);
	hrtimers_prepare_cpu(cpu);
	hrtimers_cpu_starting(cpu);
	// The work item is set up before the pointer is, because clock_was_set_delayed takes a
	// non-null pointer as leave to queue it.
	INIT_WORK(&hrtimer_work, clock_was_set_work);
	queue_clock_was_set = schedule_work;
	open_softirq(HRTIMER_SOFTIRQ, hrtimer_run_softirq);
}

namespace {
// Boot option "highres=": counts as handled only when the value parses.
int setup_hrtimer_hres(char *str) { return kstrtobool(str, &hrtimer_hres_enabled) == 0; }
} // namespace
__setup("highres=", setup_hrtimer_hres);

KERNEL_END
