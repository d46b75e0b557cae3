// Hosted stand-in for the VFP register file: each board CPU has its own
// unit, and the register accessors read and write the current CPU's.
#include "vfp.h"
#include "morva/nr_cpus.h"
#include "morva/smp.h"

KERNEL_BEGIN

namespace {
struct hosted_vfp_unit units[NR_CPUS];
}

struct hosted_vfp_unit *hosted_vfp_this_cpu(void) { return &units[raw_smp_processor_id()]; }

u32 vfp_get_float(unsigned int reg)
{
	u64 d = hosted_vfp_this_cpu()->d[reg >> 1];
	return (reg & 1) ? (u32)(d >> 32) : (u32)d;
}

void vfp_put_float(u32 val, unsigned int reg)
{
	u64 *d = &hosted_vfp_this_cpu()->d[reg >> 1];
	if (reg & 1)
		*d = (*d & 0xffffffffull) | ((u64)val << 32);
	else
		*d = (*d & ~0xffffffffull) | val;
}

u64 vfp_get_double(unsigned int reg)
{
	return reg == VFP_REG_ZERO ? 0 : hosted_vfp_this_cpu()->d[reg];
}

void vfp_put_double(u64 val, unsigned int reg) { hosted_vfp_this_cpu()->d[reg] = val; }

KERNEL_END
