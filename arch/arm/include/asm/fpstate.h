// A thread's VFP state as the kernel keeps it (inside thread_info), and the
// user-visible copies of it that signal frames carry.
#pragma once
#include "morva/types.h"

KERNEL_BEGIN

// Saved register file and control registers of one thread. cpu is the CPU
// whose registers last held this state; NR_CPUS (4) means none does.
struct vfp_hw_state {
	u64 fpregs[32]; // D0-D31; S(2n) is the low half of Dn
	u32 fpexc;
	u32 fpscr;
	u32 fpinst;     // meaningful only when fpexc has EX
	u32 fpinst2;    // ... and FP2V
	u32 cpu;
};
static_assert(offsetof(struct vfp_hw_state, fpexc) == 256);
static_assert(offsetof(struct vfp_hw_state, cpu) == 272);

// The register part of a signal frame's VFP record, and its exception part.
struct user_vfp {
	u64 fpregs[32];
	u32 fpscr;
};
static_assert(sizeof(struct user_vfp) == 264);

struct user_vfp_exc {
	u32 fpexc;
	u32 fpinst;
	u32 fpinst2;
};
static_assert(sizeof(struct user_vfp_exc) == 12);

KERNEL_END
