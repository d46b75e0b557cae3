// Address-space identifiers: 8-bit ASIDs tagged with a generation count in
// the upper bits of each address space's context id. When the 255 usable
// ASIDs of a generation run out they are recycled all at once: the
// generation moves on, the ASIDs running on some CPU are kept (reserved),
// and every CPU flushes its TLB before it next runs user code.
//
// Lock: cpu_asid_lock (IRQs off) guards asid_map, cur_idx, reserved_asids,
// tlb_flush_pending and context ids; the fast path takes no lock.
#include "asm/mmu_context.h"
#include "asm/proc-fns.h"
#include "asm/procinfo.h"
#include "asm/tlbflush.h"
#include "asm/cacheflush.h"
#include "asm/setup.h"
#include "morva/percpu.h"
#include "morva/bitmap.h"
#include "morva/spinlock.h"
#include "morva/smp.h"

KERNEL_BEGIN

static DEFINE_RAW_SPINLOCK(cpu_asid_lock);
static atomic64_t asid_generation = ATOMIC64_INIT(ASID_FIRST_VERSION);
static unsigned long asid_map[BITS_TO_LONGS(NUM_USER_ASIDS)] __guarded_by(cpu_asid_lock);
static unsigned int cur_idx __guarded_by(cpu_asid_lock) = 1;
static struct cpumask tlb_flush_pending __guarded_by(cpu_asid_lock);

static DEFINE_PER_CPU(atomic64_t, active_asids);
static DEFINE_PER_CPU(u64, reserved_asids);

static_assert(__builtin_offsetof(struct mm_struct, context.id) == MM_CONTEXT_ID, "cpu_v7_switch_mm reads it there");

static void flush_context(void) __must_hold(cpu_asid_lock)
{
	bitmap_zero(asid_map, NUM_USER_ASIDS);
	unsigned int i;
	for_each_possible_cpu(i) {
		u64 asid = (u64)atomic64_xchg(&per_cpu(active_asids, i), 0);
		// A CPU that has not switched since the last rollover still runs
		// the address space it kept then.
		if (asid == 0)
			asid = per_cpu(reserved_asids, i);
		__set_bit((unsigned int)(asid & ~ASID_MASK), asid_map);
		per_cpu(reserved_asids, i) = asid;
	}
	cpumask_setall(&tlb_flush_pending);
	if (cacheid & CACHEID_ASID_TAGGED)
		__flush_icache_all();
}

// An address space running on some CPU at the last rollover keeps its ASID.
static bool check_update_reserved_asid(u64 asid, u64 newasid) __must_hold(cpu_asid_lock)
{
	bool hit = false;
	unsigned int cpu;
	for_each_possible_cpu(cpu) {
		if (per_cpu(reserved_asids, cpu) == asid) {
			hit = true;
			per_cpu(reserved_asids, cpu) = newasid;
		}
	}
	return hit;
}

static u64 new_context(struct mm_struct *mm) __must_hold(cpu_asid_lock)
{
	u64 asid = (u64)atomic64_read(&mm->context.id);
	u64 generation = (u64)atomic64_read(&asid_generation);

	if (asid != 0) {
		u64 newasid = generation | (asid & ~ASID_MASK);
		if (check_update_reserved_asid(asid, newasid))
			return newasid;
		if (!__test_and_set_bit((unsigned int)(asid & ~ASID_MASK), asid_map))
			return newasid;
	}

	asid = find_next_zero_bit(asid_map, NUM_USER_ASIDS, cur_idx);
	if (asid == NUM_USER_ASIDS) {
		generation = (u64)atomic64_add_return((s64)ASID_FIRST_VERSION, &asid_generation);
		flush_context();
		asid = find_next_zero_bit(asid_map, NUM_USER_ASIDS, 1);
	}
	__set_bit((unsigned int)asid, asid_map);
	cur_idx = (unsigned int)asid;
	cpumask_clear(mm_cpumask(mm));
	return asid | generation;
}

void check_and_switch_context(struct mm_struct *mm, struct task_struct *tsk)
{
	const unsigned int cpu = (unsigned int)smp_processor_id();
	u64 asid = (u64)atomic64_read(&mm->context.id);

	// Same generation and no rollover since this CPU last took the lock: a
	// rollover elsewhere zeroes active_asids, which sends us the slow way.
	if (!((asid ^ (u64)atomic64_read(&asid_generation)) >> ASID_BITS) &&
	    atomic64_xchg(&per_cpu(active_asids, cpu), (s64)asid))
		goto switch_mm_fastpath;

	{
		raw_spin_guard_irqsave g(&cpu_asid_lock);
		asid = (u64)atomic64_read(&mm->context.id);
		if ((asid ^ (u64)atomic64_read(&asid_generation)) >> ASID_BITS) {
			asid = new_context(mm);
			atomic64_set(&mm->context.id, (s64)asid);
		}
		if (cpumask_test_cpu(cpu, &tlb_flush_pending)) {
			cpumask_clear_cpu(cpu, &tlb_flush_pending);
			local_flush_bp_all();
			local_flush_tlb_all();
		}
		atomic64_set(&per_cpu(active_asids, cpu), (s64)asid);
		cpumask_set_cpu(cpu, mm_cpumask(mm));
	}

switch_mm_fastpath:
	cpu_switch_mm(mm->pgd, mm);
}

void cpu_switch_mm(pgd_t *pgd, struct mm_struct *mm)
{
	processor.switch_mm(__pa(pgd), mm);
}

KERNEL_END
