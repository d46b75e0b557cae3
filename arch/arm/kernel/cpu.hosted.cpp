// Hosted stand-in for the CPU's identification registers: a Cortex-A7
// (MPCore, LPAE, hardware divide) unless a test changes them.
#include "asm/cputype.h"

KERNEL_BEGIN

static constexpr hosted_cpu_regs cortex_a7 = {
	.midr = 0x410fc075,
	.ctr = 0x84448003,
	.mpidr = 0x80000f00,
	.id_pfr0 = 0x00001131,
	.id_pfr1 = 0x00011011,
	.id_pfr2 = 0,
	.id_mmfr0 = 0x10101105,
	.id_mmfr3 = 0x02102211,
	.id_isar0 = 0x02101110,
	.id_isar3 = 0x11112131,
	.id_isar4 = 0x10011142,
	.id_isar5 = 0,
	.id_isar6 = 0,
	.ccsidr_l1i = 0x203fe009,
	.sctlr = 0x10c5387d,
	.tpidrprw = 0,
};

hosted_cpu_regs hosted_cpu = cortex_a7;

void hosted_cpu_reset(void)
{
	hosted_cpu = cortex_a7;
}

KERNEL_END
