// Per-task architecture state kept in the task record: the record of the
// last fault signalled to the task (the signal frame and ptrace read it).
#pragma once
#include "morva/types.h"

KERNEL_BEGIN

struct thread_struct {
	unsigned long address;    // fault address
	unsigned long trap_no;    // 14 page fault, 6 undefined instruction, 0 others
	unsigned long error_code; // fault status word or call number
};

struct mm_struct;
struct vm_area_struct;

// The gate area (the vector page every process sees at 0xffff0000).
int gate_vma_init(void);
struct vm_area_struct *get_gate_vma(struct mm_struct *mm);
int in_gate_area(struct mm_struct *mm, unsigned long addr);
int in_gate_area_no_mm(unsigned long addr);
const char *arch_vma_name(struct vm_area_struct *vma);

// The machine's idle hook, if it has one (else the processor's wait).
extern void (*arm_pm_idle)(void);

KERNEL_END
