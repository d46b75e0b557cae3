// The mmap lock, the per-area write locks on its sequence counter, and the
// lock-traffic events.
#include "morva/mmap_lock.h"
#include "morva/maple_tree.h"
#include "morva/panic.h"
#include "morva/smp.h"
#include "morva/cpumask.h"
#include "morva/string.h"
#include "asm/barrier.h"

KERNEL_BEGIN

// ---------------------------------------------------------------------------
// Events. Registrations count users of the memcg path; the probe is the
// one consumer (there is no tracing core yet).

static atomic_t reg_refcount;
static mmap_lock_probe_t mmap_lock_probe;

int trace_mmap_lock_reg(void)
{
	atomic_inc(&reg_refcount);
	return 0;
}

void trace_mmap_lock_unreg(void) { atomic_dec(&reg_refcount); }

void mmap_lock_set_probe(mmap_lock_probe_t probe) { WRITE_ONCE(mmap_lock_probe, probe); }

constexpr size_t MEMCG_PATH_BUF_SIZE = 256;

static void mmap_lock_emit(struct mm_struct *mm, mmap_lock_event event, bool write, bool success)
{
	char path[MEMCG_PATH_BUF_SIZE];
	path[0] = '\0';
	// With registrations the path would name the mm's memory control group;
	// there are no control groups, so every mm is in none.
	mmap_lock_probe_t probe = READ_ONCE(mmap_lock_probe);
	if (probe && cpumask_test_cpu((unsigned int)raw_smp_processor_id(), cpu_online_mask))
		probe(mm, path, event, write, success);
}

void __mmap_lock_do_trace_start_locking(struct mm_struct *mm, bool write)
{
	mmap_lock_emit(mm, mmap_lock_event::start_locking, write, true);
}
void __mmap_lock_do_trace_acquire_returned(struct mm_struct *mm, bool write, bool success)
{
	mmap_lock_emit(mm, mmap_lock_event::acquire_returned, write, success);
}
void __mmap_lock_do_trace_released(struct mm_struct *mm, bool write)
{
	mmap_lock_emit(mm, mmap_lock_event::released, write, true);
}

static inline bool mmap_lock_traced(void) { return READ_ONCE(mmap_lock_probe) != nullptr; }
#define MMAP_TRACE(call) do { if (unlikely(mmap_lock_traced())) call; } while (0)

// ---------------------------------------------------------------------------
// The sequence counter.

static inline void mm_lock_seqcount_begin(struct mm_struct *mm)
{
	__atomic_store_n(&mm->mm_lock_seq, mm->mm_lock_seq + 1, __ATOMIC_RELAXED);
	smp_wmb();
}

static inline void mm_lock_seqcount_end(struct mm_struct *mm)
{
	smp_wmb();
	unsigned int seq = mm->mm_lock_seq + 1;
	__atomic_store_n(&mm->mm_lock_seq, seq, __ATOMIC_RELEASE);
	if (unlikely(seq == 0))
		__mm_reset_vma_seqcounts(mm);
}

void mmap_init_lock(struct mm_struct *mm)
{
	init_rwsem(&mm->mmap_lock);
	mm->mm_lock_seq = 0;
}

void mmap_assert_locked(struct mm_struct *mm)
{
	WARN_ON_ONCE(!rwsem_is_locked(&mm->mmap_lock));
}

void mmap_assert_write_locked(struct mm_struct *mm)
{
	WARN_ON_ONCE(!mmap_lock_is_write_held(mm));
}

void mmap_read_lock(struct mm_struct *mm)
{
	MMAP_TRACE(__mmap_lock_do_trace_start_locking(mm, false));
	down_read(&mm->mmap_lock);
	MMAP_TRACE(__mmap_lock_do_trace_acquire_returned(mm, false, true));
}

int mmap_read_lock_killable(struct mm_struct *mm)
{
	MMAP_TRACE(__mmap_lock_do_trace_start_locking(mm, false));
	int ret = down_read_killable(&mm->mmap_lock);
	MMAP_TRACE(__mmap_lock_do_trace_acquire_returned(mm, false, ret == 0));
	return ret;
}

bool mmap_read_trylock(struct mm_struct *mm)
{
	MMAP_TRACE(__mmap_lock_do_trace_start_locking(mm, false));
	bool ok = down_read_trylock(&mm->mmap_lock) != 0;
	MMAP_TRACE(__mmap_lock_do_trace_acquire_returned(mm, false, ok));
	return ok;
}

void mmap_read_unlock(struct mm_struct *mm)
{
	MMAP_TRACE(__mmap_lock_do_trace_released(mm, false));
	up_read(&mm->mmap_lock);
}

void mmap_write_lock(struct mm_struct *mm)
{
	MMAP_TRACE(__mmap_lock_do_trace_start_locking(mm, true));
	down_write(&mm->mmap_lock);
	mm_lock_seqcount_begin(mm);
	MMAP_TRACE(__mmap_lock_do_trace_acquire_returned(mm, true, true));
}

void mmap_write_lock_nested(struct mm_struct *mm, int subclass) { mmap_write_lock(mm); }

int mmap_write_lock_killable(struct mm_struct *mm)
{
	MMAP_TRACE(__mmap_lock_do_trace_start_locking(mm, true));
	if (down_write_killable(&mm->mmap_lock)) {
		MMAP_TRACE(__mmap_lock_do_trace_acquire_returned(mm, true, false));
		return -EINTR;
	}
	mm_lock_seqcount_begin(mm);
	MMAP_TRACE(__mmap_lock_do_trace_acquire_returned(mm, true, true));
	return 0;
}

void mmap_write_unlock(struct mm_struct *mm)
{
	MMAP_TRACE(__mmap_lock_do_trace_released(mm, true));
	mmap_assert_write_locked(mm);
	mm_lock_seqcount_end(mm);
	up_write(&mm->mmap_lock);
}

void mmap_write_downgrade(struct mm_struct *mm)
{
	MMAP_TRACE(__mmap_lock_do_trace_acquire_returned(mm, false, true));
	mmap_assert_write_locked(mm);
	mm_lock_seqcount_end(mm);
	downgrade_write(&mm->mmap_lock);
}

// ---------------------------------------------------------------------------
// Area locks.

void vma_start_write(struct vm_area_struct *vma)
{
	struct mm_struct *mm = vma->vm_mm;
	mmap_assert_write_locked(mm);
	int seq = (int)mm->mm_lock_seq;
	if (vma->vm_lock_seq == seq)
		return;
	// Waits out readers that hold the area through the lockless path.
	down_write(&vma->vm_lock->lock);
	__atomic_store_n(&vma->vm_lock_seq, seq, __ATOMIC_RELEASE);
	up_write(&vma->vm_lock->lock);
}

void vma_assert_write_locked(struct vm_area_struct *vma)
{
	WARN_ON_ONCE(vma->vm_lock_seq != (int)vma->vm_mm->mm_lock_seq);
}

static inline bool vma_seq_write_locked(struct vm_area_struct *vma)
{
	unsigned int mm_seq = __atomic_load_n(&vma->vm_mm->mm_lock_seq, __ATOMIC_ACQUIRE);
	return (mm_seq & 1) && __atomic_load_n(&vma->vm_lock_seq, __ATOMIC_ACQUIRE) == (int)mm_seq;
}

bool vma_start_read(struct vm_area_struct *vma) __no_thread_safety_analysis
{
	if (vma_seq_write_locked(vma))
		return false;
	if (!down_read_trylock(&vma->vm_lock->lock))
		return false;
	smp_mb();
	if (unlikely(vma_seq_write_locked(vma))) {
		up_read(&vma->vm_lock->lock);
		return false;
	}
	return true;
}

void vma_end_read(struct vm_area_struct *vma) __no_thread_safety_analysis { up_read(&vma->vm_lock->lock); }

void __mm_reset_vma_seqcounts(struct mm_struct *mm)
{
	mmap_assert_write_locked(mm);
	MA_STATE(mas, &mm->mm_mt, 0, 0);
	while (void *entry = mas_find(&mas, ~0UL)) {
		if (xa_is_internal_entry(entry) || mt_is_zero(entry))
			continue;
		__atomic_store_n(&static_cast<struct vm_area_struct *>(entry)->vm_lock_seq, 0, __ATOMIC_RELAXED);
	}
}

KERNEL_END
