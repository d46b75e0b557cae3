// Processor status register bits and modes.
#pragma once

#define USR_MODE 0x00000010
#define FIQ_MODE 0x00000011
#define IRQ_MODE 0x00000012
#define SVC_MODE 0x00000013
#define MON_MODE 0x00000016
#define ABT_MODE 0x00000017
#define HYP_MODE 0x0000001a
#define UND_MODE 0x0000001b
#define SYSTEM_MODE 0x0000001f
#define MODE_MASK 0x0000001f
#define PSR_T_BIT 0x00000020
#define PSR_F_BIT 0x00000040
#define PSR_I_BIT 0x00000080
#define PSR_A_BIT 0x00000100
#define PSR_E_BIT 0x00000200

#ifndef __ASSEMBLY__
#include "morva/linkage.h"

KERNEL_BEGIN

// The register frame saved on exception entry: r0-r15, cpsr, and r0 as it
// was at system-call entry (r0 itself then holds the result).
struct pt_regs {
	unsigned long uregs[18];
};
static_assert(sizeof(struct pt_regs) == 72, "exception frames are 18 words");

#define ARM_sp uregs[13]
#define ARM_lr uregs[14]
#define ARM_pc uregs[15]
#define ARM_cpsr uregs[16]
#define ARM_ORIG_r0 uregs[17]

inline unsigned long instruction_pointer(const struct pt_regs *regs) { return regs->ARM_pc; }
inline unsigned long user_stack_pointer(const struct pt_regs *regs) { return regs->ARM_sp; }

KERNEL_END
#endif
