// What the architecture's fault handlers need of the generic page-fault
// core, declared ahead of it: the fault flags and results and the calls
// (the area record is in morva/mm_types.h). Until the fault core is linked
// in, a user fault finds no area.
#pragma once
#include "morva/types.h"
#include "morva/compiler.h"
#include "morva/mm_types.h"

KERNEL_BEGIN

struct mm_struct;
struct pt_regs;

typedef unsigned int vm_fault_t;
constexpr vm_fault_t VM_FAULT_OOM = 0x000001;
constexpr vm_fault_t VM_FAULT_SIGBUS = 0x000002;
constexpr vm_fault_t VM_FAULT_MAJOR = 0x000004;
constexpr vm_fault_t VM_FAULT_HWPOISON = 0x000010;
constexpr vm_fault_t VM_FAULT_HWPOISON_LARGE = 0x000020;
constexpr vm_fault_t VM_FAULT_SIGSEGV = 0x000040;
constexpr vm_fault_t VM_FAULT_RETRY = 0x000400;
constexpr vm_fault_t VM_FAULT_FALLBACK = 0x000800;
constexpr vm_fault_t VM_FAULT_COMPLETED = 0x004000;
constexpr vm_fault_t VM_FAULT_ERROR = VM_FAULT_OOM | VM_FAULT_SIGBUS | VM_FAULT_SIGSEGV | VM_FAULT_HWPOISON |
				      VM_FAULT_HWPOISON_LARGE | VM_FAULT_FALLBACK;
static_assert(VM_FAULT_ERROR == 0x873);

constexpr unsigned int FAULT_FLAG_WRITE = 0x001;
constexpr unsigned int FAULT_FLAG_ALLOW_RETRY = 0x004;
constexpr unsigned int FAULT_FLAG_RETRY_NOWAIT = 0x008;
constexpr unsigned int FAULT_FLAG_KILLABLE = 0x010;
constexpr unsigned int FAULT_FLAG_TRIED = 0x020;
constexpr unsigned int FAULT_FLAG_USER = 0x040;
constexpr unsigned int FAULT_FLAG_INTERRUPTIBLE = 0x200;
constexpr unsigned int FAULT_FLAG_VMA_LOCK = 0x1000;
constexpr unsigned int FAULT_FLAG_DEFAULT = FAULT_FLAG_ALLOW_RETRY | FAULT_FLAG_KILLABLE | FAULT_FLAG_INTERRUPTIBLE;
static_assert(FAULT_FLAG_DEFAULT == 0x214);

// The fault core (absent calls read as null).
vm_fault_t handle_mm_fault(struct vm_area_struct *vma, unsigned long address, unsigned int flags,
			   struct pt_regs *regs) __weak;
struct vm_area_struct *lock_vma_under_rcu(struct mm_struct *mm, unsigned long address) __weak;
void vma_end_read(struct vm_area_struct *vma) __weak;
struct vm_area_struct *lock_mm_and_find_vma(struct mm_struct *mm, unsigned long address,
					    struct pt_regs *regs) __weak;
void mmap_read_unlock(struct mm_struct *mm) __weak;
void mmap_write_lock(struct mm_struct *mm) __weak;
void mmap_write_unlock(struct mm_struct *mm) __weak;
void pagefault_out_of_memory(void) __weak;

KERNEL_END
