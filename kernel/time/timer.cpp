// The timer wheel: per-CPU bases of 512 buckets (8 levels of 64, level n
// with a granularity of 8^n jiffies), placement without cascading, expiry
// from the TIMER softirq, the next-event computation for tickless idle, the
// rounding helpers and the per-tick hook.
#include "morva/timer.h"
#include "morva/bitmap.h"
#include "morva/bitops.h"
#include "morva/bug.h"
#include "morva/cpumask.h"
#include "morva/find.h"
#include "morva/guard.h"
#include "morva/hrtimer.h"
#include "morva/interrupt.h"
#include "morva/irq_work.h"
#include "morva/mutex.h"
#include "morva/panic.h"
#include "morva/percpu.h"
#include "morva/preempt.h"
#include "morva/printk.h"
#include "morva/rcupdate.h"
#include "morva/sched.h"
#include "morva/smp.h"
#include "morva/spinlock.h"
#include "morva/workqueue.h"
#include "morva/tick.h"
#include "time_services.h"
#include "timer_hooks.h"

// Each timer is hashed by its distance from its base's clk into one bucket, and it stays there
// until it expires, is deleted or is re-armed. Arming goes through __mod_timer or add_timer_on.
// Both lock the base named by the timer's flags, bring clk forward, enqueue the timer and lower
// next_expiry if needed. The tick compares jiffies with next_expiry and raises the softirq, which
// collects the due buckets and runs callbacks with the base lock dropped. The idle path reads the
// same next_expiry to decide how long a CPU may sleep. A timer's flags hold its CPU, base choice
// and bucket index, so they must agree with the base whose lock is held.
KERNEL_BEGIN

namespace {

// Each level's clock is the one below divided by 8, while a level has 64 buckets, so neighbouring
// levels overlap in range.
constexpr unsigned LVL_CLK_SHIFT = 3;
constexpr unsigned long LVL_CLK_DIV = 1ul << LVL_CLK_SHIFT;
constexpr unsigned long LVL_CLK_MASK = LVL_CLK_DIV - 1;
constexpr unsigned LVL_BITS = 6;
constexpr unsigned LVL_SIZE = 1u << LVL_BITS;
constexpr unsigned long LVL_MASK = LVL_SIZE - 1;
constexpr unsigned LVL_DEPTH = 8;
constexpr unsigned WHEEL_SIZE = LVL_SIZE * LVL_DEPTH;

// Level 2 has shift 6, so one of its buckets spans 64 jiffies, and its buckets start at index 128.
constexpr unsigned lvl_shift(unsigned n) { return n * LVL_CLK_SHIFT; }
constexpr unsigned lvl_offs(unsigned n) { return n * LVL_SIZE; }
// First distance that no longer fits level n - 1.
constexpr unsigned long lvl_start(unsigned n) { return (LVL_SIZE - 1) << ((n - 1) * LVL_CLK_SHIFT); }
static_assert(lvl_start(1) == 63 && lvl_start(2) == 504 && lvl_start(7) == 16515072);
static_assert(lvl_start(LVL_DEPTH) == WHEEL_TIMEOUT_CUTOFF);
// The bucket index is kept inside timer->flags, so the index field must be wide enough for 511.
static_assert(WHEEL_SIZE == 512 && (TIMER_ARRAYMASK >> TIMER_ARRAYSHIFT) >= WHEEL_SIZE - 1);

constexpr u32 MOD_TIMER_PENDING_ONLY = 0x1;
constexpr u32 MOD_TIMER_REDUCE = 0x2;
constexpr u32 MOD_TIMER_NOTPENDING = 0x4;
// Marks that __mod_timer has not computed a bucket yet.
constexpr unsigned int NO_INDEX = ~0u;

// What a removed timer's next pointer holds.
inline hlist_node *entry_poison() { return (hlist_node *)HLIST_POISON2; }

} // namespace

// Pinned timers go to the local base and others to the global one, which another CPU may expire
// through timer_expire_remote. Deferrable timers have their own base, which the next-event search
// for idle does not look at.
enum { BASE_LOCAL = 0, BASE_GLOBAL = 1, BASE_DEF = 2, NR_BASES = 3 };

struct timer_base {
	spinlock_t lock; // guards everything below
	// Set while a callback runs with the lock dropped. Synchronous deletion and __run_timers both
	// rely on it to see that the base is busy.
	struct timer_list *running_timer;
	// The task whose context runs running_timer's callback, so that a
	// callback waiting for its own timer is caught instead of spinning.
	struct task_struct *running_task;
	// The next jiffy the wheel has to process. Bucket placement is relative to it, so it must not
	// pass a bucket that still holds due timers.
	unsigned long clk;
	// Expiry of the earliest pending bucket, or a far-off time when there is none. It is also read
	// without the lock, hence the WRITE_ONCE stores.
	unsigned long next_expiry;
	unsigned int cpu;
	// Set when a bucket was emptied by a deletion, since next_expiry may then name a bucket with
	// nothing in it.
	bool next_expiry_recalc;
	// Set on the local base alone, where it stands for the whole CPU.
	bool is_idle;
	bool timers_pending;
	// One bit per bucket, set while the bucket's list has entries, so searches need not touch the
	// 512 list heads.
	DECLARE_BITMAP(pending_map, WHEEL_SIZE);
	struct hlist_head vectors[WHEEL_SIZE];
} __aligned(64);

DEFINE_PER_CPU(struct timer_base, timer_bases[NR_BASES]);

int sysctl_timer_migration = 1;
bool timers_nohz_active;
bool timers_migration_enabled;

namespace {

DEFINE_MUTEX(timer_keys_mutex);
struct work_struct timer_update_work;

// Spinning on another CPU's progress: the lock code's wait for an event.
inline void cpu_relax() { __lock_wfe(); }

bool cpu_online(unsigned int cpu) { return cpumask_test_cpu(cpu, cpu_online_mask); }

struct timer_base *base_of(unsigned int cpu, unsigned int idx) { return per_cpu_ptr(&timer_bases[idx], cpu); }

unsigned int base_index(u32 tflags)
{
	// Deferrable is tested first, so it wins over pinned.
	if (tflags & TIMER_DEFERRABLE)
		return BASE_DEF;
	return (tflags & TIMER_PINNED) ? BASE_LOCAL : BASE_GLOBAL;
}

struct timer_base *get_timer_base(u32 tflags) { return base_of(tflags & TIMER_CPUMASK, base_index(tflags)); }

struct timer_base *get_timer_this_cpu_base(u32 tflags)
{
	return base_of((unsigned int)smp_processor_id(), base_index(tflags));
}

u32 timer_get_idx(const struct timer_list *timer) { return (timer->flags & TIMER_ARRAYMASK) >> TIMER_ARRAYSHIFT; }

void timer_set_idx(struct timer_list *timer, unsigned int idx)
{
	timer->flags = (timer->flags & ~TIMER_ARRAYMASK) | (idx << TIMER_ARRAYSHIFT);
}

// The bucket of level lvl whose boundary lies strictly after expires.
unsigned int calc_index(unsigned long expires, unsigned int lvl, unsigned long *bucket_expiry)
{
	// Adding one rounds up to the next boundary, so the timer does not fire early. With expires
	// 1100 at level 1, 1100 >> 3 is 137, which becomes 138: the bucket expires at 1104 and has
	// index 64 + (138 & 63) = 74.
	expires = (expires >> lvl_shift(lvl)) + 1;
	*bucket_expiry = expires << lvl_shift(lvl);
	return lvl_offs(lvl) + (unsigned int)(expires & LVL_MASK);
}

unsigned int calc_wheel_index(unsigned long expires, unsigned long clk, unsigned long *bucket_expiry)
{
	// The subtraction is unsigned, so an expiry in the past gives a huge delta that fails every
	// level test below and reaches the signed check. For expires 1100 and clk 1000, delta 100 is
	// not below 63 but is below 504, so level 1 is chosen.
	unsigned long delta = expires - clk;
	for (unsigned int lvl = 0; lvl < LVL_DEPTH - 1; lvl++)
		if (delta < lvl_start(lvl + 1))
			return calc_index(expires, lvl, bucket_expiry);
	if ((long)delta < 0) {
		// Already past: the level-0 bucket being processed now.
		*bucket_expiry = clk;
		return (unsigned int)(clk & LVL_MASK);
	}
	// Timeouts beyond the wheel's reach are cut to its maximum, so such a timer fires earlier than
	// asked.
	if (delta >= WHEEL_TIMEOUT_CUTOFF)
		expires = clk + WHEEL_TIMEOUT_MAX;
	return calc_index(expires, LVL_DEPTH - 1, bucket_expiry);
}

void enqueue_timer(struct timer_base *base, struct timer_list *timer, unsigned int idx, unsigned long bucket_expiry)
{
	hlist_add_head(&timer->entry, &base->vectors[idx]);
	__set_bit(idx, base->pending_map);
	timer_set_idx(timer, idx);

	// The bucket's expiry is compared, not the timer's own, because the bucket decides when the
	// timer really fires. The new bucket is now the earliest, so any recalculation that was due is
	// no longer needed.
	if (time_before(bucket_expiry, base->next_expiry)) {
		WRITE_ONCE(base->next_expiry, bucket_expiry);
		base->timers_pending = true;
		base->next_expiry_recalc = false;
		// An idle CPU has programmed its wakeup from the old next_expiry and would sleep past this
		// timer unless it is woken. As is_idle is set on local bases alone, a timer arriving here
		// should be pinned.
		if (READ_ONCE(timers_nohz_active) && !(timer->flags & TIMER_DEFERRABLE) && base->is_idle) {
			WARN_ON_ONCE(!(timer->flags & TIMER_PINNED));
			wake_up_nohz_cpu((int)base->cpu);
		}
	}
}

void internal_add_timer(struct timer_base *base, struct timer_list *timer)
{
	unsigned long bucket_expiry;
	unsigned int idx = calc_wheel_index(timer->expires, base->clk, &bucket_expiry);
	enqueue_timer(base, timer, idx, bucket_expiry);
}

// Moves a lagging clk up to jiffies, or to next_expiry if that is already due, so that no pending
// bucket is skipped. With clk left at 1000 while jiffies is 1500, a timer for 1510 would have
// delta 510, land on level 2 and fire at 1536; after forwarding, it lands on level 0 and fires at
// 1511.
void forward_timer_base(struct timer_base *base)
{
	unsigned long basej = jiffies;
	if (time_before_eq(basej, base->clk))
		return;
	if (time_after(base->next_expiry, basej)) {
		base->clk = basej;
	} else {
		if (WARN_ON_ONCE(time_before(base->next_expiry, base->clk)))
			return;
		base->clk = base->next_expiry;
	}
}

// Finds and locks the base a timer belongs to, though the timer may move meanwhile. The caller
// must release the returned base's lock, which may not be the same base if it has switched in
// between.
struct timer_base *lock_timer_base(struct timer_list *timer, unsigned long *flags) __no_thread_safety_analysis
{
	for (;;) {
		u32 tf = READ_ONCE(timer->flags);
		if (!(tf & TIMER_MIGRATING)) {
			struct timer_base *base = get_timer_base(tf);
			*flags = __spin_lock_irqsave(&base->lock);
			// The flags were read without the lock, so the timer may have changed base before the
			// lock was taken. If they differ, the lock may be the wrong one and the search starts
			// again.
			if (READ_ONCE(timer->flags) == tf)
				return base;
			spin_unlock_irqrestore(&base->lock, *flags);
		}
		cpu_relax();
	}
}

// Unlinks a pending timer under its base's lock and returns 1, or returns 0 if it was not queued.
// With clear_pending false, pprev stays set because the caller is about to queue the timer again.
int detach_if_pending(struct timer_list *timer, struct timer_base *base, bool clear_pending)
{
	if (!timer_pending(timer))
		return 0;
	unsigned int idx = timer_get_idx(timer);
	// True when the timer is the only entry of its wheel bucket. A timer already moved to an
	// expiry list has a pprev pointing at that list's head, so the bucket's bit is left alone; the
	// bucket may have new entries by then.
	if (!timer->entry.next && timer->entry.pprev == &base->vectors[idx].first) {
		__clear_bit(idx, base->pending_map);
		base->next_expiry_recalc = true;
	}
	__hlist_del(&timer->entry);
	if (clear_pending)
		timer->entry.pprev = nullptr;
	timer->entry.next = entry_poison();
	return 1;
}

// Hands a timer from its base (locked) to another (returned locked), with
// TIMER_MIGRATING keeping other lockers spinning in between.
struct timer_base *switch_timer_base(struct timer_list *timer, struct timer_base *from, struct timer_base *to,
				     unsigned long flags) __no_thread_safety_analysis
{
	// The timer must already be off the old base's lists. The old lock is dropped before the new
	// one is taken, so two base locks are never nested here and opposite moves cannot deadlock.
	// Interrupts stay off throughout.
	timer->flags |= TIMER_MIGRATING;
	spin_unlock(&from->lock);
	spin_lock(&to->lock);
	// One store sets the new CPU and clears the migrating mark, so a waiting locker sees both or
	// neither.
	WRITE_ONCE(timer->flags, (timer->flags & ~(TIMER_MIGRATING | TIMER_CPUMASK)) | to->cpu);
	return to;
}

// Common path for arming and re-arming. It returns 1 if the timer was pending and 0 if it was not,
// or if it has been shut down.
int __mod_timer(struct timer_list *timer, unsigned long expires, u32 options) __no_thread_safety_analysis
{
	unsigned long clk = 0, flags, bucket_expiry = 0;
	unsigned int idx = NO_INDEX;
	int ret = 0;
	struct timer_base *base;

	if (!(options & MOD_TIMER_NOTPENDING) && timer_pending(timer)) {
		long diff = (long)(timer->expires - expires);
		// Re-arming to the same time is common and needs no lock.
		if (!diff)
			return 1;
		// A reduce request may only bring the expiry forward: a timer due at 1000 stays there when
		// asked for 1200.
		if ((options & MOD_TIMER_REDUCE) && diff <= 0)
			return 1;

		base = lock_timer_base(timer, &flags);
		// A null function marks a timer that was shut down; it must not be queued again.
		if (!timer->function)
			goto out_unlock;
		forward_timer_base(base);

		// The test is repeated because the timer could have fired or been changed before the lock
		// was obtained.
		if (timer_pending(timer) && (options & MOD_TIMER_REDUCE) && time_before_eq(timer->expires, expires)) {
			ret = 1;
			goto out_unlock;
		}
		// Remembered so that the bucket computed here is reused below only if the final base has
		// the same clk.
		clk = base->clk;
		idx = calc_wheel_index(expires, clk, &bucket_expiry);
		// Same bucket: only the stored expiry changes.
		if (idx == timer_get_idx(timer)) {
			if (!(options & MOD_TIMER_REDUCE))
				timer->expires = expires;
			else if (time_after(timer->expires, expires))
				timer->expires = expires;
			ret = 1;
			goto out_unlock;
		}
	} else {
		base = lock_timer_base(timer, &flags);
		if (!timer->function)
			goto out_unlock;
		forward_timer_base(base);
	}

	ret = detach_if_pending(timer, base, false);
	if (!ret && (options & MOD_TIMER_PENDING_ONLY))
		goto out_unlock;

	{
		struct timer_base *new_base = get_timer_this_cpu_base(timer->flags);
		// Timers follow the CPU that arms them, except while their callback runs. Deletion looks
		// for running_timer on the timer's current base, so moving it now would hide the running
		// callback from timer_delete_sync.
		if (base != new_base && base->running_timer != timer) {
			base = switch_timer_base(timer, base, new_base, flags);
			forward_timer_base(base);
		}
	}

	timer->expires = expires;
	// A bucket index depends only on the expiry and clk, so it holds even on another base as long
	// as the clocks match.
	if (idx != NO_INDEX && clk == base->clk)
		enqueue_timer(base, timer, idx, bucket_expiry);
	else
		internal_add_timer(base, timer);

out_unlock:
	spin_unlock_irqrestore(&base->lock, flags);
	return ret;
}

// Returns -1 when the callback is running, otherwise whether the timer was pending.
int __try_to_del_timer_sync(struct timer_list *timer, bool shutdown) __no_thread_safety_analysis
{
	unsigned long flags;
	struct timer_base *base = lock_timer_base(timer, &flags);
	int ret = -1;
	if (base->running_timer != timer)
		ret = detach_if_pending(timer, base, true);
	// Cleared even while the callback runs, so the callback cannot re-arm its timer. The running
	// call is not affected, as expire_timers took its own copy of the pointer.
	if (shutdown)
		timer->function = nullptr;
	spin_unlock_irqrestore(&base->lock, flags);
	return ret;
}

// Whether the calling context is the one running timer's callback.
bool running_own_callback(struct timer_list *timer) __no_thread_safety_analysis
{
	unsigned long flags;
	struct timer_base *base = lock_timer_base(timer, &flags);
	bool own = base->running_timer == timer && base->running_task == get_current();
	spin_unlock_irqrestore(&base->lock, flags);
	return own;
}

// Retries until the callback has finished. The caller must not hold a lock that the callback
// takes, or neither side can go on.
int __timer_delete_sync(struct timer_list *timer, bool shutdown)
{
	// Callbacks without TIMER_IRQSAFE run with interrupts enabled, so a hard interrupt could wait
	// for the very callback it has interrupted.
	WARN_ON(in_hardirq() && !(timer->flags & TIMER_IRQSAFE));
	for (;;) {
		int ret = __try_to_del_timer_sync(timer, shutdown);
		if (ret >= 0)
			return ret;
		// A callback waiting for itself would spin forever: report it and
		// treat the timer as deleted (it is no longer pending).
		if (running_own_callback(timer)) {
			WARN_ONCE(1, "timer: %ps waits for its own callback\n", timer->function);
			return 0;
		}
		cpu_relax();
	}
}

// ---------------------------------------------------------------------------
// Expiry.

void call_timer_fn(struct timer_list *timer, void (*fn)(struct timer_list *), unsigned long baseclk)
{
	int count = preempt_count();
	fn(timer);
	// A callback that leaves the preempt count unbalanced is reported and the count restored, so
	// the timers after it still run in the right context.
	if (count != preempt_count()) {
		WARN_ONCE(1, "timer: %pS preempt leak: %08x -> %08x\n", fn, count, preempt_count());
		preempt_count_set(count);
	}
}

// Runs the callbacks of one collected list. It is entered and left with the base lock held and
// interrupts off, but drops the lock around each call.
void expire_timers(struct timer_base *base, struct hlist_head *head) __no_thread_safety_analysis
{
	unsigned long baseclk = base->clk - 1;
	while (!hlist_empty(head)) {
		// The head is read afresh each round because other contexts may delete or re-arm timers of
		// this list while the lock is dropped.
		struct timer_list *timer = hlist_entry(head->first, struct timer_list, entry);
		base->running_timer = timer;
		base->running_task = get_current();
		// The timer is unlinked before its callback, which may therefore arm it again. It is not
		// dereferenced after the call, so the callback may also free it.
		__hlist_del(&timer->entry);
		timer->entry.pprev = nullptr;
		timer->entry.next = entry_poison();
		auto fn = timer->function;
		if (WARN_ON_ONCE(!fn)) {
			base->running_timer = nullptr;
			base->running_task = nullptr;
			continue;
		}
		if (timer->flags & TIMER_IRQSAFE) {
			spin_unlock(&base->lock);
			call_timer_fn(timer, fn, baseclk);
			spin_lock(&base->lock);
		} else {
			spin_unlock_irq(&base->lock);
			call_timer_fn(timer, fn, baseclk);
			spin_lock_irq(&base->lock);
		}
		base->running_timer = nullptr;
		base->running_task = nullptr;
	}
}

int collect_expired_timers(struct timer_base *base, struct hlist_head *heads)
{
	// Jumps straight to the earliest pending bucket, passing over empty jiffies.
	unsigned long clk = base->clk = base->next_expiry;
	int levels = 0;
	for (unsigned int i = 0; i < LVL_DEPTH; i++) {
		unsigned int idx = (unsigned int)(clk & LVL_MASK) + i * LVL_SIZE;
		if (__test_and_clear_bit(idx, base->pending_map)) {
			struct hlist_head *vec = base->vectors + idx;
			// Move the whole list: its first entry's pprev follows.
			heads[levels].first = vec->first;
			if (vec->first)
				vec->first->pprev = &heads[levels].first;
			vec->first = nullptr;
			levels++;
		}
		// A higher level has a bucket due only when the lower clock is a multiple of 8. At clk
		// 1104 level 0 checks bucket 16; 1104 & 7 is 0, so level 1 checks 64 + (138 & 63) = 74;
		// 138 & 7 is 2, so the walk ends.
		if (clk & LVL_CLK_MASK)
			break;
		clk >>= LVL_CLK_SHIFT;
	}
	return levels;
}

// Distance in buckets from offset clk of level lvl's 64 to its next set bit,
// searching forward and wrapping; -1 when the level is empty.
int next_pending_bucket(struct timer_base *base, unsigned int offset, unsigned int clk)
{
	unsigned int start = offset + clk, end = offset + LVL_SIZE;
	unsigned int pos = (unsigned int)find_next_bit(base->pending_map, end, start);
	if (pos < end)
		return (int)(pos - start);
	// Nothing up to the end of the level, so search from its start. With offset 64 and clk 60, a
	// bit at 74 gives 74 + 64 - 124 = 14 buckets ahead.
	pos = (unsigned int)find_next_bit(base->pending_map, start, offset);
	return pos < start ? (int)(pos + LVL_SIZE - start) : -1;
}

// Finds the earliest pending bucket across the levels, with the base lock held. From clk 1001 with
// only bucket 74 set, level 0 is empty, the level-1 clock becomes 125 + 1 = 126, the bucket lies
// 12 ahead, and 138 << 3 gives 1104.
void timer_recalc_next_expiry(struct timer_base *base)
{
	unsigned long clk = base->clk;
	unsigned long next = clk + TIMER_NEXT_MAX_DELTA;
	for (unsigned int lvl = 0, offset = 0; lvl < LVL_DEPTH; lvl++, offset += LVL_SIZE) {
		int pos = next_pending_bucket(base, offset, (unsigned int)(clk & LVL_MASK));
		unsigned long lvl_clk = clk & LVL_CLK_MASK;
		if (pos >= 0) {
			unsigned long tmp = clk + (unsigned long)pos;
			tmp <<= lvl_shift(lvl);
			if (time_before(tmp, next))
				next = tmp;
			// Nothing on a higher level can come before this one.
			if ((unsigned long)pos <= ((LVL_CLK_DIV - lvl_clk) & LVL_CLK_MASK))
				break;
		}
		clk >>= LVL_CLK_SHIFT;
		// If the lower clock is past a boundary, the higher level's current bucket has already had
		// its turn, so the search there begins one later.
		clk += lvl_clk ? 1 : 0;
	}
	WRITE_ONCE(base->next_expiry, next);
	base->next_expiry_recalc = false;
	// If next still has its starting value, no bucket was found.
	base->timers_pending = next != base->clk + TIMER_NEXT_MAX_DELTA;
}

void __run_timers(struct timer_base *base) __no_thread_safety_analysis
{
	struct hlist_head heads[LVL_DEPTH];
	// The lock is dropped during callbacks, so the owning CPU and a remote one can meet here. The
	// one already running will finish the work.
	if (base->running_timer)
		return;
	while (time_after_eq(jiffies, base->clk) && time_after_eq(jiffies, base->next_expiry)) {
		int levels = collect_expired_timers(base, heads);
		// Finding nothing is normal if a deletion emptied the bucket or the base has no timers;
		// otherwise next_expiry was wrong.
		WARN_ON_ONCE(!levels && !base->next_expiry_recalc && base->timers_pending);
		// clk moves on before any callback runs, so a timer armed by a callback goes into a bucket
		// still to come. next_expiry is refreshed for the same reason: enqueue_timer compares
		// against it while the lock is dropped.
		base->clk++;
		timer_recalc_next_expiry(base);
		// Lists from higher levels run first, as those timers were generally armed longest ago.
		while (levels--)
			expire_timers(base, heads + levels);
	}
}

void run_timer_base(unsigned int idx)
{
	struct timer_base *base = base_of((unsigned int)smp_processor_id(), idx);
	// A check without the lock, to skip bases with nothing due.
	if (time_before(jiffies, READ_ONCE(base->next_expiry)))
		return;
	spin_guard_irq g(&base->lock);
	__run_timers(base);
}

// ---------------------------------------------------------------------------
// Next events, for tickless idle.

unsigned long next_timer_interrupt(struct timer_base *base, unsigned long basej)
{
	if (base->next_expiry_recalc)
		timer_recalc_next_expiry(base);
	// An empty base has its far-off expiry pushed ahead of the present, so that a timer added
	// later counts as earlier and sets timers_pending.
	if (!base->timers_pending)
		WRITE_ONCE(base->next_expiry, basej + TIMER_NEXT_MAX_DELTA);
	return base->next_expiry;
}

// Returns the earliest event in jiffies and fills tevt in nanoseconds. Both base locks must be
// held, and tevt must start at KTIME_MAX because only the events found are written.
unsigned long fetch_next_timer_interrupt(unsigned long basej, u64 basem, struct timer_base *base_local,
					 struct timer_base *base_global, struct timer_events *tevt)
{
	unsigned long nextevt_local = next_timer_interrupt(base_local, basej);
	unsigned long nextevt_global = next_timer_interrupt(base_global, basej);
	bool local_first = time_before_eq(nextevt_local, nextevt_global);
	unsigned long nextevt = local_first ? nextevt_local : nextevt_global;

	// An event due by the next jiffy is too close to hand over, so even a global timer is reported
	// as local and this CPU handles it.
	if (time_before_eq(nextevt, basej + 1)) {
		if (time_before(nextevt, basej))
			nextevt = basej;
		tevt->local = basem + (u64)(nextevt - basej) * TICK_NSEC;
		if (!local_first)
			tevt->global = tevt->local;
		return nextevt;
	}
	// A global timer is reported only if it comes before the local one; otherwise the CPU is awake
	// in time anyway. With basej 1000, local 1010 and global 1005, tevt gets 10 and 5 ticks after
	// basem.
	if (!local_first && base_global->timers_pending)
		tevt->global = basem + (u64)(nextevt_global - basej) * TICK_NSEC;
	if (base_local->timers_pending)
		tevt->local = basem + (u64)(nextevt_local - basej) * TICK_NSEC;
	return nextevt;
}

// With idle null this is a query that leaves the idle state alone. Otherwise it also tries to mark
// the CPU idle and reports the outcome through idle.
u64 __get_next_timer_interrupt(unsigned long basej, u64 basem, bool *idle) __no_thread_safety_analysis
{
	unsigned int cpu = (unsigned int)smp_processor_id();
	if (WARN_ON_ONCE(!cpu_online(cpu))) {
		if (idle)
			*idle = true;
		return (u64)KTIME_MAX;
	}
	struct timer_base *base_local = base_of(cpu, BASE_LOCAL);
	struct timer_base *base_global = base_of(cpu, BASE_GLOBAL);
	struct timer_events tevt = {(u64)KTIME_MAX, (u64)KTIME_MAX};

	// Local before global, the same order as in timer_lock_remote_bases, so the two cannot
	// deadlock.
	spin_lock(&base_local->lock);
	spin_lock(&base_global->lock);
	unsigned long nextevt = fetch_next_timer_interrupt(basej, basem, base_local, base_global, &tevt);

	bool idle_possible = time_after(nextevt, basej + 1);
	if (idle_possible) {
		u64 m;
		if (base_local->is_idle)
			m = tmigr_cpu_new_timer(tevt.global);
		else if (idle)
			m = tmigr_cpu_deactivate(tevt.global);
		else
			// A busy CPU asks whether its first global timer is its own
			// duty (passing basem would make every answer "now").
			m = tmigr_quick_check(tevt.global);
		if (m < tevt.local) {
			// Without this, an event already past would wrap the unsigned subtraction below.
			if (m < basem)
				m = basem;
			nextevt = basej + (unsigned long)((m - basem) / TICK_NSEC);
			tevt.local = m;
		}
	}

	// Done before the CPU may go idle, so that timers queued while it sleeps are placed from an
	// up-to-date clk.
	forward_timer_base(base_local);
	forward_timer_base(base_global);

	if (idle) {
		// Set under the base lock that enqueue_timer also needs, so a timer queued afterwards sees
		// the idle mark and wakes the CPU.
		if (!base_local->is_idle && time_after(nextevt, basej + 1))
			base_local->is_idle = true;
		*idle = base_local->is_idle;
		// The CPU was already signed off above, but the event that came back is too close to sleep
		// for, so it is signed on again.
		if (!base_local->is_idle && idle_possible)
			tmigr_cpu_activate();
	}
	spin_unlock(&base_global->lock);
	spin_unlock(&base_local->lock);

	u64 h = hrtimer_get_next_event();
	if (tevt.local <= h)
		return tevt.local;
	if (h <= basem)
		return basem;
	// Rounds up to a whole tick: with a tick of 1000000 ns, 2500001 becomes 3000000.
	return (h + TICK_NSEC - 1) / TICK_NSEC * TICK_NSEC;
}

unsigned long round_jiffies_common(unsigned long j, int cpu, bool force_up)
{
	unsigned long original = j;
	// Shifts each CPU by three jiffies so that they do not all wake on the same one. With HZ 1000
	// and cpu 2, j 5300 becomes 5306, rounds to 6000 and returns 5994.
	unsigned long skew = (unsigned long)cpu * 3;
	j += skew;
	unsigned long rem = j % HZ;
	// Less than a quarter second past the boundary rounds down, anything else up, unless force_up
	// is set.
	if (rem < HZ / 4 && !force_up)
		j = j - rem;
	else
		j = j - rem + HZ;
	j -= skew;
	// Rounding down can land in the past; the unrounded value is returned then.
	return time_is_after_jiffies(j) ? j : original;
}

void timer_update_keys(struct work_struct *work)
{
	mutex_guard g(&timer_keys_mutex);
	WRITE_ONCE(timers_migration_enabled, sysctl_timer_migration && tick_nohz_active);
	WRITE_ONCE(timers_nohz_active, true);
}

} // namespace

// ---------------------------------------------------------------------------
// Arming.

void init_timer_key(struct timer_list *timer, void (*func)(struct timer_list *), unsigned int flags,
		    const char *name, struct lock_class_key *key)
{
	// A null pprev means not pending.
	timer->entry.pprev = nullptr;
	timer->function = func;
	if (WARN_ON_ONCE(flags & ~TIMER_INIT_FLAGS))
		flags &= TIMER_INIT_FLAGS;
	// The current CPU is only a starting point: it gives lock_timer_base a valid base to lock
	// until the timer is armed.
	timer->flags = flags | (u32)raw_smp_processor_id();
}

int mod_timer(struct timer_list *timer, unsigned long expires) { return __mod_timer(timer, expires, 0); }
int mod_timer_pending(struct timer_list *timer, unsigned long expires)
{
	return __mod_timer(timer, expires, MOD_TIMER_PENDING_ONLY);
}
int timer_reduce(struct timer_list *timer, unsigned long expires)
{
	return __mod_timer(timer, expires, MOD_TIMER_REDUCE);
}

void add_timer(struct timer_list *timer)
{
	if (WARN_ON_ONCE(timer_pending(timer)))
		return;
	__mod_timer(timer, timer->expires, MOD_TIMER_NOTPENDING);
}

void add_timer_local(struct timer_list *timer)
{
	if (WARN_ON_ONCE(timer_pending(timer)))
		return;
	// The flag can be changed without the base lock because the timer is not queued, and it must
	// be set first since __mod_timer picks the base from it.
	timer->flags |= TIMER_PINNED;
	__mod_timer(timer, timer->expires, MOD_TIMER_NOTPENDING);
}

void add_timer_global(struct timer_list *timer)
{
	if (WARN_ON_ONCE(timer_pending(timer)))
		return;
	timer->flags &= ~TIMER_PINNED;
	__mod_timer(timer, timer->expires, MOD_TIMER_NOTPENDING);
}

void add_timer_on(struct timer_list *timer, int cpu) __no_thread_safety_analysis
{
	if (WARN_ON_ONCE(timer_pending(timer)))
		return;
	// Pinned so that base_index does not choose the global base, from which another CPU could run
	// it.
	timer->flags |= TIMER_PINNED;
	struct timer_base *new_base = base_of((unsigned int)cpu, base_index(timer->flags));
	unsigned long flags;
	struct timer_base *base = lock_timer_base(timer, &flags);
	if (!timer->function) {
		spin_unlock_irqrestore(&base->lock, flags);
		return;
	}
	if (base != new_base)
		base = switch_timer_base(timer, base, new_base, flags);
	forward_timer_base(base);
	internal_add_timer(base, timer);
	spin_unlock_irqrestore(&base->lock, flags);
}

// ---------------------------------------------------------------------------
// Deleting.

int timer_delete(struct timer_list *timer) __no_thread_safety_analysis
{
	if (!timer_pending(timer))
		return 0;
	unsigned long flags;
	struct timer_base *base = lock_timer_base(timer, &flags);
	int ret = detach_if_pending(timer, base, true);
	spin_unlock_irqrestore(&base->lock, flags);
	return ret;
}

int timer_shutdown(struct timer_list *timer) __no_thread_safety_analysis
{
	unsigned long flags;
	// Unlike timer_delete, this takes the lock even for an idle timer, because the function must
	// be cleared either way.
	struct timer_base *base = lock_timer_base(timer, &flags);
	int ret = detach_if_pending(timer, base, true);
	timer->function = nullptr;
	spin_unlock_irqrestore(&base->lock, flags);
	return ret;
}

int try_to_del_timer_sync(struct timer_list *timer) { return __try_to_del_timer_sync(timer, false); }
int timer_delete_sync(struct timer_list *timer) { return __timer_delete_sync(timer, false); }
int timer_shutdown_sync(struct timer_list *timer) { return __timer_delete_sync(timer, true); }

// ---------------------------------------------------------------------------
// Rounding.

unsigned long __round_jiffies(unsigned long j, int cpu) { return round_jiffies_common(j, cpu, false); }
unsigned long __round_jiffies_relative(unsigned long j, int cpu)
{
	// jiffies is read once, so the value added is exactly the value taken off again.
	unsigned long j0 = jiffies;
	return round_jiffies_common(j + j0, cpu, false) - j0;
}
unsigned long round_jiffies(unsigned long j) { return round_jiffies_common(j, raw_smp_processor_id(), false); }
unsigned long round_jiffies_relative(unsigned long j) { return __round_jiffies_relative(j, raw_smp_processor_id()); }
unsigned long __round_jiffies_up(unsigned long j, int cpu) { return round_jiffies_common(j, cpu, true); }
unsigned long __round_jiffies_up_relative(unsigned long j, int cpu)
{
	unsigned long j0 = jiffies;
	return round_jiffies_common(j + j0, cpu, true) - j0;
}
unsigned long round_jiffies_up(unsigned long j) { return round_jiffies_common(j, raw_smp_processor_id(), true); }
unsigned long round_jiffies_up_relative(unsigned long j)
{
	return __round_jiffies_up_relative(j, raw_smp_processor_id());
}

// ---------------------------------------------------------------------------
// The tick and the softirq.

void run_timer_softirq(void)
{
	run_timer_base(BASE_LOCAL);
	run_timer_base(BASE_GLOBAL);
	run_timer_base(BASE_DEF);
	if (READ_ONCE(timers_nohz_active))
		tmigr_handle_remote();
}

void update_process_times(int user_tick)
{
	struct task_struct *p = get_current();
	unsigned int cpu = (unsigned int)smp_processor_id();

	account_process_tick_hook(p, user_tick);
	hrtimer_run_queues();
	bool raised = false;
	for (unsigned int i = 0; i < NR_BASES && !raised; i++)
		if (time_after_eq(jiffies, READ_ONCE(base_of(cpu, i)->next_expiry))) {
			raise_softirq(TIMER_SOFTIRQ);
			raised = true;
		}
	// If the softirq is already raised, it calls tmigr_handle_remote itself, so this check is
	// needed only when no local base is due.
	if (!raised && tmigr_requires_handle_remote())
		raise_softirq(TIMER_SOFTIRQ);
	rcu_sched_clock_irq(user_tick);
	if (in_hardirq())
		irq_work_tick();
	sched_tick();
	run_posix_cpu_timers_hook();
}

void init_timers(void)
{
	unsigned int cpu;
	// Covers possible CPUs, not just online ones, so a CPU brought up later finds its bases ready.
	for_each_possible_cpu(cpu) {
		for (unsigned int i = 0; i < NR_BASES; i++) {
			struct timer_base *base = base_of(cpu, i);
			spin_lock_init(&base->lock);
			base->running_timer = nullptr;
			base->running_task = nullptr;
			base->cpu = cpu;
			base->clk = jiffies;
			base->next_expiry = base->clk + TIMER_NEXT_MAX_DELTA;
			base->next_expiry_recalc = false;
			base->is_idle = false;
			base->timers_pending = false;
			bitmap_zero(base->pending_map, WHEEL_SIZE);
			for (auto &v : base->vectors)
				INIT_HLIST_HEAD(&v);
		}
	}
	INIT_WORK(&timer_update_work, timer_update_keys);
	open_softirq(TIMER_SOFTIRQ, run_timer_softirq);
}

// ---------------------------------------------------------------------------
// Tickless idle and remote expiry.

u64 get_next_timer_interrupt(unsigned long basej, u64 basem) { return __get_next_timer_interrupt(basej, basem, nullptr); }

u64 timer_base_try_to_set_idle(unsigned long basej, u64 basem, bool *idle)
{
	// Already idle: the bases are left untouched and no new event is given.
	if (*idle)
		return (u64)KTIME_MAX;
	return __get_next_timer_interrupt(basej, basem, idle);
}

void timer_clear_idle(void)
{
	// Written without the base lock. An enqueuer that still sees the old value merely sends a
	// needless wakeup.
	WRITE_ONCE(base_of((unsigned int)smp_processor_id(), BASE_LOCAL)->is_idle, false);
	tmigr_cpu_activate();
}

bool timer_base_is_idle(void) { return READ_ONCE(base_of((unsigned int)smp_processor_id(), BASE_LOCAL)->is_idle); }

// The caller must hold both of that CPU's base locks, since next_timer_interrupt may update the
// bases.
void fetch_next_timer_interrupt_remote(unsigned long basej, u64 basem, struct timer_events *tevt, unsigned int cpu)
{
	tevt->local = tevt->global = (u64)KTIME_MAX;
	fetch_next_timer_interrupt(basej, basem, base_of(cpu, BASE_LOCAL), base_of(cpu, BASE_GLOBAL), tevt);
}

void timer_lock_remote_bases(unsigned int cpu) __no_thread_safety_analysis
{
	// Interrupts are not disabled here, so the caller must have them off, as these locks are also
	// taken in interrupt context.
	spin_lock(&base_of(cpu, BASE_LOCAL)->lock);
	spin_lock(&base_of(cpu, BASE_GLOBAL)->lock);
}

void timer_unlock_remote_bases(unsigned int cpu) __no_thread_safety_analysis
{
	spin_unlock(&base_of(cpu, BASE_GLOBAL)->lock);
	spin_unlock(&base_of(cpu, BASE_LOCAL)->lock);
}

void timer_expire_remote(unsigned int cpu)
{
	// Only the global base is run for another CPU; pinned and deferrable timers stay with their
	// owner. The callbacks execute on the calling CPU.
	struct timer_base *base = base_of(cpu, BASE_GLOBAL);
	if (time_before(jiffies, READ_ONCE(base->next_expiry)))
		return;
	spin_guard_irq g(&base->lock);
	__run_timers(base);
}

// Deferred to a work item because timer_update_keys takes a mutex and may sleep. init_timers must
// have set up the work first.
void timers_update_nohz(void) { schedule_work(&timer_update_work); }

KERNEL_END
