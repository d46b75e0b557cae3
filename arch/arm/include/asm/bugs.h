// Processor bug checks run at boot and on each CPU as it comes up.
#pragma once
#include "morva/linkage.h"

KERNEL_BEGIN

// The write-buffer coherency test (once, at boot).
void check_writebuffer_bugs(void);
// The processor family's checks, on each secondary CPU.
void check_other_bugs(void);
// At boot: the write-buffer test, then the family's checks.
void arch_cpu_finalize_init(void);

KERNEL_END
