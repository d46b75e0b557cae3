// Processor status register bits and modes, and the exception register frame.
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
#define PSR_J_BIT 0x01000000
#define PSR_V_BIT 0x10000000
#define PSR_C_BIT 0x20000000
#define PSR_Z_BIT 0x40000000
#define PSR_N_BIT 0x80000000
#define PSR_ISETSTATE (PSR_J_BIT | PSR_T_BIT)

// Frame offsets for the assembly: pt_regs, and the kernel-mode (SVC) frame
// that adds an unused word and the saved TTBCR.
#define S_R0 0
#define S_R1 4
#define S_R2 8
#define S_R3 12
#define S_R4 16
#define S_R5 20
#define S_R6 24
#define S_R7 28
#define S_R8 32
#define S_R9 36
#define S_R10 40
#define S_FP 44
#define S_IP 48
#define S_SP 52
#define S_LR 56
#define S_PC 60
#define S_PSR 64
#define S_OLD_R0 68
#define PT_REGS_SIZE 72
#define SVC_TTBCR 76
#define SVC_REGS_SIZE 80
// The two words the system-call entry pushes (arguments five and six).
#define S_OFF 8

// bad_mode reasons.
#define BAD_PREFETCH 0
#define BAD_DATA 1
#define BAD_ADDREXCPTN 2
#define BAD_IRQ 3
#define BAD_UNDEFINSTR 4

#ifndef __ASSEMBLY__
#include "morva/types.h"

KERNEL_BEGIN

// The register frame saved on exception entry: r0-r15, cpsr, and r0 as it
// was at system-call entry (r0 itself then holds the result).
struct pt_regs {
	unsigned long uregs[18];
};
static_assert(sizeof(struct pt_regs) == PT_REGS_SIZE, "exception frames are 18 words");

#define ARM_r0 uregs[0]
#define ARM_r1 uregs[1]
#define ARM_r2 uregs[2]
#define ARM_r3 uregs[3]
#define ARM_r4 uregs[4]
#define ARM_r5 uregs[5]
#define ARM_r6 uregs[6]
#define ARM_r7 uregs[7]
#define ARM_r8 uregs[8]
#define ARM_r9 uregs[9]
#define ARM_r10 uregs[10]
#define ARM_fp uregs[11]
#define ARM_ip uregs[12]
#define ARM_sp uregs[13]
#define ARM_lr uregs[14]
#define ARM_pc uregs[15]
#define ARM_cpsr uregs[16]
#define ARM_ORIG_r0 uregs[17]

// The frame of an exception taken in kernel mode.
struct svc_pt_regs {
	struct pt_regs regs;
	u32 pad;
	u32 ttbcr;   // user-access state of the interrupted code
};
static_assert(sizeof(struct svc_pt_regs) == SVC_REGS_SIZE);
static_assert(offsetof(struct svc_pt_regs, ttbcr) == SVC_TTBCR);
inline struct svc_pt_regs *to_svc_pt_regs(struct pt_regs *r) { return reinterpret_cast<struct svc_pt_regs *>(r); }

inline unsigned long processor_mode(const struct pt_regs *regs) { return regs->ARM_cpsr & MODE_MASK; }
inline bool user_mode(const struct pt_regs *regs) { return (regs->ARM_cpsr & 0xf) == 0; }
inline bool thumb_mode(const struct pt_regs *regs) { return regs->ARM_cpsr & PSR_T_BIT; }
inline bool interrupts_enabled(const struct pt_regs *regs) { return !(regs->ARM_cpsr & PSR_I_BIT); }
inline bool fast_interrupts_enabled(const struct pt_regs *regs) { return !(regs->ARM_cpsr & PSR_F_BIT); }

// A status a return to user mode may install: user mode, IRQs on.
inline bool valid_user_regs(const struct pt_regs *regs) { return (regs->ARM_cpsr & (0xf | PSR_I_BIT)) == 0; }

inline unsigned long instruction_pointer(const struct pt_regs *regs) { return regs->ARM_pc; }
inline unsigned long user_stack_pointer(const struct pt_regs *regs) { return regs->ARM_sp; }

KERNEL_END
#endif
