// Processor bug checks: at boot the write-buffer test, then on every CPU
// the processor family's own checks (branch-predictor hardening).
#include "asm/bugs.h"
#include "asm/proc-fns.h"
#include "morva/init.h"

KERNEL_BEGIN

void check_other_bugs(void)
{
	if (processor.check_bugs)
		processor.check_bugs();
}

__init void arch_cpu_finalize_init(void)
{
	check_writebuffer_bugs();
	check_other_bugs();
}

KERNEL_END
