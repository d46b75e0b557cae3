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

KERNEL_END
