// Access to the VFP unit's system registers and the coprocessor access
// control, and the instruction classes the support code tells apart.
#pragma once
#include "morva/types.h"
#include "asm/vfp.h"

#ifdef MORVA_HOSTED
KERNEL_BEGIN
u32 hosted_fmrx(int reg);
void hosted_fmxr(int reg, u32 val);
u32 hosted_get_copro_access(void);
void hosted_set_copro_access(u32 val);
KERNEL_END
#define fmrx(reg) ::kernel::hosted_fmrx(reg)
#define fmxr(reg, val) ::kernel::hosted_fmxr(reg, val)
#else
// The register name is pasted into the instruction (vmrs r0, FPEXC).
#define fmrx(reg)                                                       \
	({                                                              \
		u32 __v;                                                \
		asm volatile("vmrs %0, " #reg : "=r"(__v) : : "cc");    \
		__v;                                                    \
	})
#define fmxr(reg, val) asm volatile("vmsr " #reg ", %0" : : "r"((u32)(val)) : "cc")
#endif

KERNEL_BEGIN

// CPACR: full access to coprocessors 10 and 11 (bits 23:20).
constexpr u32 CPACC_FULL_CP10_CP11 = 0xfu << 20;

#ifdef MORVA_HOSTED
inline u32 get_copro_access(void) { return hosted_get_copro_access(); }
inline void set_copro_access(u32 val) { hosted_set_copro_access(val); }
#else
inline u32 get_copro_access(void)
{
	u32 val;
	asm volatile("mrc p15, 0, %0, c1, c0, 2" : "=r"(val) : : "cc");
	return val;
}
inline void set_copro_access(u32 val)
{
	asm volatile("mcr p15, 0, %0, c1, c0, 2\n\tisb" : : "r"(val) : "cc", "memory");
}
#endif

// Coprocessor data processing: bits 27:24 = 0xE with bit 4 clear.
inline bool inst_cpdo(u32 inst) { return (inst & 0x0f000010) == 0x0e000000; }
// Coprocessor 10 is single precision, 11 double.
inline bool inst_cp10(u32 inst) { return (inst & 0x00000f00) == 0x00000a00; }

KERNEL_END
