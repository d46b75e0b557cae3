// Hosted stand-in for the VFP unit: each board CPU has its own register file
// (a Cortex-A7's VFPv4 with 32 double registers unless a test changes it).
// The register accessors, the fmrx/fmxr stand-ins and the state transfers
// read and write the current CPU's. A unit marked absent traps on access
// like the hardware: the read goes through the undefined-instruction hooks.
#include "vfp.h"
#include "vfpinstr.h"
#include "asm/fpstate.h"
#include "asm/ptrace.h"
#include "asm/traps.h"
#include "morva/nr_cpus.h"
#include "morva/smp.h"
#include "morva/string.h"

KERNEL_BEGIN

namespace {

constexpr struct hosted_vfp_unit cortex_a7_vfp = {
	.present = true,
	.fpsid = 0x41023075,
	.fpexc = 0,
	.fpscr = 0,
	.mvfr0 = 0x10110222,
	.mvfr1 = 0x11111111,
	.fpinst = 0,
	.fpinst2 = 0,
	.cpacr = 0,
	.loads = 0,
	.saves = 0,
	.d = {},
};

struct hosted_vfp_unit units[NR_CPUS] = {cortex_a7_vfp, cortex_a7_vfp, cortex_a7_vfp, cortex_a7_vfp};

// An access to an absent unit: the undefined-instruction path sees a
// "vmrs r0, fpsid" in supervisor mode.
u32 absent_unit_access(void)
{
	static const u32 vmrs_fpsid = 0xeef00a10;
	struct pt_regs regs = {};
	regs.ARM_pc = (u32)(unsigned long)&vmrs_fpsid;
	regs.ARM_cpsr = SVC_MODE;
	do_undefinstr(&regs);
	return 0;
}

u32 *reg_of(struct hosted_vfp_unit *u, int reg)
{
	switch (reg) {
	case FPSID: return &u->fpsid;
	case FPSCR: return &u->fpscr;
	case MVFR1: return &u->mvfr1;
	case MVFR0: return &u->mvfr0;
	case FPEXC: return &u->fpexc;
	case FPINST: return &u->fpinst;
	case FPINST2: return &u->fpinst2;
	}
	return nullptr;
}

} // namespace

struct hosted_vfp_unit *hosted_vfp_this_cpu(void) { return &units[raw_smp_processor_id()]; }

void hosted_vfp_reset(void)
{
	for (auto &u : units)
		u = cortex_a7_vfp;
}

u32 hosted_fmrx(int reg)
{
	struct hosted_vfp_unit *u = hosted_vfp_this_cpu();
	if (!u->present)
		return absent_unit_access();
	u32 *r = reg_of(u, reg);
	return r ? *r : 0;
}

void hosted_fmxr(int reg, u32 val)
{
	struct hosted_vfp_unit *u = hosted_vfp_this_cpu();
	if (!u->present) {
		absent_unit_access();
		return;
	}
	u32 *r = reg_of(u, reg);
	if (r && reg != FPSID && reg != MVFR0 && reg != MVFR1)
		*r = val;
}

u32 hosted_get_copro_access(void) { return hosted_vfp_this_cpu()->cpacr; }
void hosted_set_copro_access(u32 val) { hosted_vfp_this_cpu()->cpacr = val; }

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

// D16-D31 move only when the unit has 32 registers.
void vfp_save_state(struct vfp_hw_state *state, u32 fpexc)
{
	struct hosted_vfp_unit *u = hosted_vfp_this_cpu();
	unsigned int n = (u->mvfr0 & MVFR0_A_SIMD_MASK) == 2 ? 32 : 16;
	memcpy(state->fpregs, u->d, n * sizeof(u64));
	state->fpexc = fpexc;
	state->fpscr = u->fpscr;
	if (fpexc & FPEXC_EX) {
		state->fpinst = u->fpinst;
		if (fpexc & FPEXC_FP2V)
			state->fpinst2 = u->fpinst2;
	}
	u->saves++;
}

u32 vfp_load_state(struct vfp_hw_state *state)
{
	struct hosted_vfp_unit *u = hosted_vfp_this_cpu();
	unsigned int n = (u->mvfr0 & MVFR0_A_SIMD_MASK) == 2 ? 32 : 16;
	memcpy(u->d, state->fpregs, n * sizeof(u64));
	if (state->fpexc & FPEXC_EX) {
		u->fpinst = state->fpinst;
		if (state->fpexc & FPEXC_FP2V)
			u->fpinst2 = state->fpinst2;
	}
	u->fpscr = state->fpscr;
	u->loads++;
	return state->fpexc;
}

KERNEL_END
