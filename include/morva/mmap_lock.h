// The mmap lock of an address space and the per-area write locks that ride
// on its sequence counter: mm_lock_seq is odd exactly while a writer holds
// the lock, and an area is write-locked while its vm_lock_seq equals it.
// All area write locks of a writer end together at its unlock.
#pragma once
#include "morva/types.h"
#include "morva/compiler.h"
#include "morva/guard.h"
#include "morva/sched.h"
#include "morva/rwsem.h"
#include "morva/mm_types.h"
#include "morva/container_of.h"

KERNEL_BEGIN

void mmap_read_lock(struct mm_struct *mm) __acquires_shared(&mm->mmap_lock);
int mmap_read_lock_killable(struct mm_struct *mm) __cond_acquires_shared(0, &mm->mmap_lock);
bool mmap_read_trylock(struct mm_struct *mm) __cond_acquires_shared(true, &mm->mmap_lock);
void mmap_read_unlock(struct mm_struct *mm) __releases_shared(&mm->mmap_lock);
void mmap_write_lock(struct mm_struct *mm) __acquires(&mm->mmap_lock);
void mmap_write_lock_nested(struct mm_struct *mm, int subclass) __acquires(&mm->mmap_lock);
int mmap_write_lock_killable(struct mm_struct *mm) __cond_acquires(0, &mm->mmap_lock);
void mmap_write_unlock(struct mm_struct *mm) __releases(&mm->mmap_lock);
// Write hold to read hold (not followed by the lock analysis).
void mmap_write_downgrade(struct mm_struct *mm);
void mmap_init_lock(struct mm_struct *mm);

// Warn ("include/morva/rwsem") unless the lock is held (in any mode / for writing).
void mmap_assert_locked(struct mm_struct *mm);
void mmap_assert_write_locked(struct mm_struct *mm);
inline bool mmap_lock_is_write_held(struct mm_struct *mm)
{
	return __atomic_load_n(&mm->mmap_lock.count, __ATOMIC_RELAXED) & RWSEM_WRITER_LOCKED;
}

// Per-area locks.
void vma_start_write(struct vm_area_struct *vma);
// The lockless reader's side: true with the area's lock record held for reading.
bool vma_start_read(struct vm_area_struct *vma);
void vma_end_read(struct vm_area_struct *vma);
inline bool vma_is_write_locked(struct vm_area_struct *vma)
{
	return __atomic_load_n(&vma->vm_lock_seq, __ATOMIC_ACQUIRE) ==
	       (int)__atomic_load_n(&vma->vm_mm->mm_lock_seq, __ATOMIC_ACQUIRE);
}
void vma_assert_write_locked(struct vm_area_struct *vma);
void __mm_reset_vma_seqcounts(struct mm_struct *mm);

// Lock-traffic events ("mmap_lock" group): registrations and emitters.
int trace_mmap_lock_reg(void);
void trace_mmap_lock_unreg(void);
void __mmap_lock_do_trace_start_locking(struct mm_struct *mm, bool write);
void __mmap_lock_do_trace_acquire_returned(struct mm_struct *mm, bool write, bool success);
void __mmap_lock_do_trace_released(struct mm_struct *mm, bool write);
enum class mmap_lock_event { start_locking, acquire_returned, released };
typedef void (*mmap_lock_probe_t)(struct mm_struct *mm, const char *memcg_path, mmap_lock_event event, bool write,
				  bool success);
// Attaches one probe to all three events (success is true for the two without it); null detaches.
void mmap_lock_set_probe(mmap_lock_probe_t probe);

CXX_BEGIN
// Guards over an address space's lock: mmap_write_guard g(&mm->mmap_lock).
inline struct mm_struct *mmap_lock_owner(struct rw_semaphore *sem)
{
	return container_of(sem, struct mm_struct, mmap_lock);
}
struct mmap_write_policy {
	using lock_type = struct rw_semaphore;
	using state = no_state;
	static state lock(struct rw_semaphore *sem) __acquires(sem) __no_thread_safety_analysis
	{
		mmap_write_lock(mmap_lock_owner(sem));
		return {};
	}
	static void unlock(struct rw_semaphore *sem, state) __releases(sem) __no_thread_safety_analysis
	{
		mmap_write_unlock(mmap_lock_owner(sem));
	}
};
struct mmap_read_policy {
	using lock_type = struct rw_semaphore;
	using state = no_state;
	static state lock(struct rw_semaphore *sem) __acquires_shared(sem) __no_thread_safety_analysis
	{
		mmap_read_lock(mmap_lock_owner(sem));
		return {};
	}
	static void unlock(struct rw_semaphore *sem, state) __releases_shared(sem) __no_thread_safety_analysis
	{
		mmap_read_unlock(mmap_lock_owner(sem));
	}
};
using mmap_write_guard = guard<mmap_write_policy>;
using mmap_read_guard = guard<mmap_read_policy>;
CXX_END

KERNEL_END
