// Concurrency identifiers: while it runs, every thread of a user address
// space holds a small number, unique among that space's running threads
// and as close to 0 as possible. Each CPU's slot keeps its identifier
// between runs; remote CPUs release one only through the lazy-put mark, so
// that whichever side sees the other's thread running leaves the last step
// to that thread.
#include "sched.h"
#include "morva/bitops.h"
#include "asm/barrier.h"

// Hands out identifiers from a per-address-space bitmap and caches them in per-CPU slots. A
// context switch goes through switch_mm_cid, which settles the outgoing thread's slot and then
// reuses or allocates one for the incoming thread. The tick queues task_mm_cid_work, which
// periodically reclaims slots that are stale or hold needlessly high numbers, and migration tries
// to carry an identifier to the new CPU. A set bit belongs to whoever holds its number, and the
// side that swaps a slot to unset must clear the bit or pass the number on.
KERNEL_BEGIN

constinit int use_cid_lock = 0;
// Shared by all address spaces, as is use_cid_lock, which is written only with this lock held.
constinit raw_spinlock_t cid_lock = __RAW_SPIN_LOCK_UNLOCKED(cid_lock);

namespace {

constexpr unsigned long MM_CID_SCAN_DELAY = 10;       // jiffies: 100 ms
constexpr u64 SCHED_MM_CID_PERIOD_NS = 100000000;     // 100 ms of run-queue clock

inline bool mm_cid_is_unset(int cid) { return cid == MM_CID_UNSET; }
// Unset is excluded explicitly, so an empty slot never counts as a pending put.
inline bool mm_cid_is_lazy_put(int cid) { return !mm_cid_is_unset(cid) && ((unsigned int)cid & MM_CID_LAZY_PUT); }
inline bool mm_cid_is_valid(int cid) { return !((unsigned int)cid & MM_CID_LAZY_PUT); }
inline int mm_cid_set_lazy_put(int cid) { return (int)((unsigned int)cid | MM_CID_LAZY_PUT); }
inline int mm_cid_clear_lazy_put(int cid) { return (int)((unsigned int)cid & ~MM_CID_LAZY_PUT); }

inline struct mm_cid *mm_cid_slot(struct mm_struct *mm, int cpu) { return &mm->pcpu_cid[cpu]; }
inline int slot_read(const struct mm_cid *s) { return __atomic_load_n(&s->cid, __ATOMIC_RELAXED); }
inline bool slot_cmpxchg(struct mm_cid *s, int *old, int val)
{
	return __atomic_compare_exchange_n(&s->cid, old, val, false, __ATOMIC_SEQ_CST, __ATOMIC_RELAXED);
}

void __mm_cid_put(struct mm_struct *mm, int cid)
{
	if (cid < 0)
		return;
	clear_bit((unsigned long)cid, &mm->cid_bitmap);
}

// Releases this CPU's slot: exit, exec and the lazy case of a switch.
void mm_cid_put(struct mm_struct *mm, int cpu)
{
	struct mm_cid *s = mm_cid_slot(mm, cpu);
	int cid = slot_read(s);
	if (mm_cid_is_unset(cid))
		return;
	// The slot may have been emptied remotely since the read above. The exchange tells which side
	// took the identifier, so its bit is cleared only once.
	cid = __atomic_exchange_n(&s->cid, MM_CID_UNSET, __ATOMIC_SEQ_CST);
	if (mm_cid_is_unset(cid))
		return;
	__mm_cid_put(mm, mm_cid_clear_lazy_put(cid));
}

// Resolves a lazy put of the slot.
void mm_cid_put_lazy(struct task_struct *t, int cpu)
{
	struct mm_struct *mm = t->mm;
	struct mm_cid *s = mm_cid_slot(mm, cpu);
	int cid = slot_read(s);
	// Failure means the slot changed after it was read, and the bit is then left to whoever
	// changed it.
	if (!mm_cid_is_lazy_put(cid) || !slot_cmpxchg(s, &cid, MM_CID_UNSET))
		return;
	__mm_cid_put(mm, mm_cid_clear_lazy_put(cid));
}

// Picks the lowest clear bit: with bits 0, 1 and 3 set, ~w has bit 2 as its lowest, so 2 is tried.
// Returns -1 when another CPU sets that bit between the load and the test; callers retry.
int __mm_cid_try_get(struct mm_struct *mm)
{
	unsigned int max = nr_cpu_ids;
	for (;;) {
		unsigned long w = __atomic_load_n(&mm->cid_bitmap, __ATOMIC_RELAXED);
		unsigned int cid = w == ~0ul ? 32 : (unsigned int)__builtin_ctzl(~w);
		if (cid >= max)
			continue; // a remote reclaim owns one for a moment
		if (test_and_set_bit(cid, &mm->cid_bitmap))
			return -1;
		return (int)cid;
	}
}

int __mm_cid_get(struct rq *rq, struct mm_struct *mm)
{
	int cid;
	// The common case takes no lock. Once an attempt has lost a race, use_cid_lock steers later
	// callers to the lock, so the loser is not overtaken indefinitely.
	if (!READ_ONCE(use_cid_lock)) {
		cid = __mm_cid_try_get(mm);
		if (cid >= 0)
			goto end;
		raw_spin_lock(&cid_lock);
	} else {
		raw_spin_lock(&cid_lock);
		cid = __mm_cid_try_get(mm);
		if (cid >= 0)
			goto unlock;
	}
	// Keep new lock-free attempts out while this one retries.
	WRITE_ONCE(use_cid_lock, 1);
	smp_mb();
	do {
		cid = __mm_cid_try_get(mm);
	} while (cid < 0);
	smp_mb();
	WRITE_ONCE(use_cid_lock, 0);
unlock:
	raw_spin_unlock(&cid_lock);
end:
	return cid;
}

// The active flag matters as well as the mm: a thread that has given up its identifier in exit or
// exec will not resolve a lazy put.
bool task_active_for(struct task_struct *t, struct mm_struct *mm)
{
	return t && READ_ONCE(t->mm_cid_active) && t->mm == mm;
}

} // namespace

int mm_cid_get(struct rq *rq, struct mm_struct *mm)
{
	struct mm_cid *s = mm_cid_slot(mm, cpu_of(rq));
	int cid = slot_read(s);
	// Reuse leaves the bitmap alone, so threads of one address space switching on the same CPU
	// keep the same number.
	if (mm_cid_is_valid(cid)) {
		s->time = rq->clock;
		return cid;
	}
	// A marked identifier is not revived. It is given back and a fresh one allocated; if the swap
	// fails, a remote side has already taken it over.
	if (mm_cid_is_lazy_put(cid) && slot_cmpxchg(s, &cid, MM_CID_UNSET))
		__mm_cid_put(mm, mm_cid_clear_lazy_put(cid));
	cid = __mm_cid_get(rq, mm);
	s->time = rq->clock;
	__atomic_store_n(&s->cid, cid, __ATOMIC_RELAXED);
	return cid;
}

void switch_mm_cid(struct rq *rq, struct task_struct *prev, struct task_struct *next)
{
	// Order the store of curr before the slot reads (remote reclaimers
	// read curr and the slot the other way round).
	if (prev->mm_cid_active || next->mm_cid_active)
		smp_mb();
	if (prev->mm_cid_active) {
		// Stamped at switch-out so the scan measures how long the slot has been idle since its
		// last use.
		mm_cid_slot(prev->mm, cpu_of(rq))->time = rq->clock;
		mm_cid_put_lazy(prev, cpu_of(rq));
		prev->mm_cid = -1;
	}
	if (next->mm_cid_active)
		next->last_mm_cid = next->mm_cid = mm_cid_get(rq, next->mm);
}

// Reclaims another CPU's slot in two steps. A slot holding 3 is first marked, then rq->curr is
// checked: if a thread of this mm runs there, it frees 3 when it switches out, otherwise the slot
// goes to unset here and bit 3 is cleared. Giving up at any failed swap is harmless, since the
// slot has changed hands.
void sched_mm_cid_remote_clear(struct mm_struct *mm, struct mm_cid *pcpu_cid, int cpu)
{
	int cid = slot_read(pcpu_cid);
	if (!mm_cid_is_valid(cid))
		return;
	int lazy = mm_cid_set_lazy_put(cid);
	if (!slot_cmpxchg(pcpu_cid, &cid, lazy))
		return;
	// Pairs with the barrier in switch_mm_cid: either this side sees the new curr, or the incoming
	// thread sees the mark.
	smp_mb();
	// The task running there resolves the lazy put at its switch-out.
	if (task_active_for(READ_ONCE(cpu_rq(cpu)->curr), mm))
		return;
	unsigned long flags;
	// Between emptying the slot and clearing the bit the number belongs to no slot, and
	// __mm_cid_try_get may be spinning for it. Disabling interrupts keeps that window short.
	local_irq_save(flags);
	if (slot_cmpxchg(pcpu_cid, &lazy, MM_CID_UNSET))
		__mm_cid_put(mm, cid);
	local_irq_restore(flags);
}

namespace {

void sched_mm_cid_remote_clear_old(struct mm_struct *mm, int cpu)
{
	struct rq *rq = cpu_rq(cpu);
	struct mm_cid *s = mm_cid_slot(mm, cpu);
	struct task_struct *curr = READ_ONCE(rq->curr);
	if (task_active_for(curr, mm)) {
		// A thread running without a switch does not refresh the stamp itself, so the scan does
		// it.
		WRITE_ONCE(s->time, READ_ONCE(rq->clock));
		return;
	}
	u64 rq_clock_now = READ_ONCE(rq->clock);
	if (READ_ONCE(s->time) + SCHED_MM_CID_PERIOD_NS > rq_clock_now)
		return;
	sched_mm_cid_remote_clear(mm, s, cpu);
}

void sched_mm_cid_remote_clear_weight(struct mm_struct *mm, int cpu, int weight)
{
	struct mm_cid *s = mm_cid_slot(mm, cpu);
	int cid = slot_read(s);
	// With 3 identifiers in use, 0 to 2 would suffice; a slot holding 5 is released so that the
	// next allocation there can take a lower number.
	if (!mm_cid_is_valid(cid) || cid < weight)
		return;
	sched_mm_cid_remote_clear(mm, s, cpu);
}

} // namespace

void task_mm_cid_work(struct callback_head *work)
{
	struct task_struct *t = get_current();
	WARN_ONCE(t != container_of(work, struct task_struct, cid_work),
		  "t != container_of(work, struct task_struct, cid_work)");
	// Pointing to itself means not queued; task_tick_mm_cid tests this before adding the work
	// again.
	work->next = work;
	if (t->flags & PF_EXITING)
		return;
	struct mm_struct *mm = t->mm;
	if (!mm)
		return;
	unsigned long now = jiffies;
	unsigned long next_scan = now + MM_CID_SCAN_DELAY;
	unsigned long old_scan = READ_ONCE(mm->mm_cid_next_scan);
	// The first caller only sets the deadline. If another thread did so first, the failed exchange
	// loads its value into old_scan for the test below.
	if (!old_scan) {
		if (__atomic_compare_exchange_n(&mm->mm_cid_next_scan, &old_scan, next_scan, false, __ATOMIC_SEQ_CST,
						__ATOMIC_RELAXED))
			return;
	}
	// The signed difference keeps the comparison right when jiffies wraps.
	if ((long)(now - old_scan) < 0)
		return;
	// Of several threads arriving at the same deadline, only the one that advances it scans.
	if (!__atomic_compare_exchange_n(&mm->mm_cid_next_scan, &old_scan, next_scan, false, __ATOMIC_SEQ_CST,
					 __ATOMIC_RELAXED))
		return;
	unsigned int cpu;
	for_each_possible_cpu(cpu)
		sched_mm_cid_remote_clear_old(mm, (int)cpu);
	// Counted after the first pass, so identifiers just released no longer raise the limit.
	int weight = __builtin_popcountl(__atomic_load_n(&mm->cid_bitmap, __ATOMIC_RELAXED));
	for_each_possible_cpu(cpu)
		sched_mm_cid_remote_clear_weight(mm, (int)cpu, weight);
}

void init_sched_mm_cid(struct task_struct *t)
{
	struct mm_struct *mm = t->mm;
	// Only a sole user sets the deadline; a thread joining a shared address space must not push it
	// back.
	if (mm && atomic_read(&mm->mm_users) == 1)
		mm->mm_cid_next_scan = jiffies + MM_CID_SCAN_DELAY;
	t->cid_work.next = &t->cid_work;
	t->cid_work.func = task_mm_cid_work;
}

void task_tick_mm_cid(struct rq *rq, struct task_struct *curr)
{
	struct callback_head *work = &curr->cid_work;
	if (!curr->mm || (curr->flags & (PF_EXITING | PF_KTHREAD)) || work->next != work)
		return;
	if ((long)(jiffies - READ_ONCE(curr->mm->mm_cid_next_scan)) < 0)
		return;
	// The tick only queues the work; the walk over all possible CPUs runs later in the task's own
	// context.
	task_work_add(curr, work, TWA_RESUME);
}

// Only marks the thread as taking part; its identifier is allocated when switch_mm_cid first
// switches to it.
void sched_mm_cid_fork(struct task_struct *t)
{
	WARN_ON_ONCE(!t->mm || t->mm_cid != -1);
	t->mm_cid_active = 1;
}

namespace {

void release_this_cpu_cid(struct task_struct *t)
{
	struct rq_flags rf;
	struct rq *rq = this_rq();
	rq_lock_irqsave(rq, &rf);
	// The flag must drop before the slot is emptied. A remote reclaimer that still sees it set
	// leaves its lazy put to this thread, and mm_cid_put below then resolves it.
	WRITE_ONCE(t->mm_cid_active, 0);
	smp_mb();
	mm_cid_put(t->mm, cpu_of(rq));
	t->last_mm_cid = t->mm_cid = -1;
	rq_unlock_irqrestore(rq, &rf);
}

} // namespace

void sched_mm_cid_exit_signals(struct task_struct *t)
{
	if (t->mm)
		release_this_cpu_cid(t);
}

void sched_mm_cid_before_execve(struct task_struct *t)
{
	if (t->mm)
		release_this_cpu_cid(t);
}

void sched_mm_cid_after_execve(struct task_struct *t)
{
	if (!t->mm)
		return;
	struct rq_flags rf;
	struct rq *rq = this_rq();
	rq_lock_irqsave(rq, &rf);
	// Set before the slot is used, so that a remote reclaimer sees an active thread here and
	// leaves the final step to it.
	WRITE_ONCE(t->mm_cid_active, 1);
	smp_mb();
	t->last_mm_cid = t->mm_cid = mm_cid_get(rq, t->mm);
	rq_unlock_irqrestore(rq, &rf);
}

void sched_mm_cid_migrate_from(struct task_struct *t) { t->migrate_from_cpu = (int)task_cpu(t); }

// Tries to move the identifier the task last used from the source CPU's slot to the destination's,
// which keeps numbers compact. It uses the same mark, barrier and check sequence as
// sched_mm_cid_remote_clear, and relies on sched_mm_cid_migrate_from having recorded the source
// CPU.
void sched_mm_cid_migrate_to(struct rq *dst_rq, struct task_struct *t)
{
	struct mm_struct *mm = t->mm;
	if (!mm)
		return;
	int src_cpu = t->migrate_from_cpu;
	if (src_cpu == -1) {
		t->last_mm_cid = -1;
		return;
	}
	struct mm_cid *dst = mm_cid_slot(mm, cpu_of(dst_rq));
	int dst_cid = slot_read(dst);
	// With as many threads as allowed CPUs, moving identifiers gains nothing.
	if (!mm_cid_is_unset(dst_cid) && atomic_read(&mm->mm_users) >= t->nr_cpus_allowed)
		return;
	struct mm_cid *src = mm_cid_slot(mm, src_cpu);
	int src_cid = t->last_mm_cid;
	if (src_cid == -1)
		return;
	int seen = slot_read(src);
	// The slot must still hold the very number this task used; otherwise it is now another
	// thread's or already being released.
	if (!mm_cid_is_valid(seen) || seen != src_cid)
		return;
	// Another thread of this address space is using the source slot, so the task forgets the
	// number and a later migration will not try to take it.
	if (task_active_for(READ_ONCE(cpu_rq(src_cpu)->curr), mm)) {
		t->last_mm_cid = -1;
		return;
	}
	int lazy = mm_cid_set_lazy_put(src_cid);
	if (!slot_cmpxchg(src, &seen, lazy))
		return;
	smp_mb();
	if (task_active_for(READ_ONCE(cpu_rq(src_cpu)->curr), mm)) {
		t->last_mm_cid = -1;
		return;
	}
	if (!slot_cmpxchg(src, &lazy, MM_CID_UNSET))
		return;
	// The destination already has an identifier of its own, so the one taken from the source is
	// surplus and goes back to the bitmap.
	if (!mm_cid_is_unset(dst_cid)) {
		__mm_cid_put(mm, src_cid);
		return;
	}
	dst->time = dst_rq->clock;
	// The number changes slots while its bit stays set, so no other CPU can allocate it in
	// between.
	__atomic_store_n(&dst->cid, src_cid, __ATOMIC_RELAXED);
}

KERNEL_END
