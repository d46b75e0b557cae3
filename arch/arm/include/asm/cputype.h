// Identification registers of the running CPU.
//
// In the image these are CP15 reads; the hosted build reads them from
// hosted_cpu, a register file that tests set (Cortex-A7 by default).
#pragma once
#include "morva/types.h"

#define ARM_CPU_IMP_ARM 0x41
#define ARM_CPU_PART_CORTEX_A7 0x4100c070
#define ARM_CPU_PART_CORTEX_A9 0x4100c090
#define ARM_CPU_PART_MASK 0xff00fff0

#define MPIDR_HWID_BITMASK 0xFFFFFF
#define MPIDR_SMP_BITMASK (3u << 30)
#define MPIDR_SMP_VALUE (2u << 30)
#define MPIDR_LEVEL_BITS 8
#define MPIDR_AFFINITY_LEVEL(mpidr, level) (((mpidr) >> (MPIDR_LEVEL_BITS * (level))) & 0xff)

KERNEL_BEGIN

#ifdef MORVA_HOSTED
struct hosted_cpu_regs {
	u32 midr, ctr, mpidr, id_pfr0, id_pfr1, id_pfr2, id_mmfr0, id_mmfr3;
	u32 id_isar0, id_isar3, id_isar4, id_isar5, id_isar6, ccsidr_l1i, sctlr, tpidrprw;
};
extern hosted_cpu_regs hosted_cpu;
void hosted_cpu_reset(void);   // back to the Cortex-A7 values
#define __CPUREG(name, field, ...) \
	inline u32 name(void) { return hosted_cpu.field; }
#else
#define __CPUREG(name, field, op1, crn, crm, op2)                                               \
	inline u32 name(void)                                                                     \
	{                                                                                         \
		u32 v;                                                                                \
		asm volatile("mrc p15, " #op1 ", %0, " #crn ", " #crm ", " #op2 : "=r"(v) : : "memory"); \
		return v;                                                                             \
	}
#endif

__CPUREG(read_cpuid_id, midr, 0, c0, c0, 0)
__CPUREG(read_cpuid_cachetype, ctr, 0, c0, c0, 1)
__CPUREG(read_cpuid_mpidr, mpidr, 0, c0, c0, 5)
__CPUREG(read_cpuid_pfr0, id_pfr0, 0, c0, c1, 0)
__CPUREG(read_cpuid_pfr1, id_pfr1, 0, c0, c1, 1)
__CPUREG(read_cpuid_pfr2, id_pfr2, 0, c0, c3, 4)
__CPUREG(read_cpuid_mmfr0, id_mmfr0, 0, c0, c1, 4)
__CPUREG(read_cpuid_mmfr3, id_mmfr3, 0, c0, c1, 7)
__CPUREG(read_cpuid_isar0, id_isar0, 0, c0, c2, 0)
__CPUREG(read_cpuid_isar3, id_isar3, 0, c0, c2, 3)
__CPUREG(read_cpuid_isar4, id_isar4, 0, c0, c2, 4)
__CPUREG(read_cpuid_isar5, id_isar5, 0, c0, c2, 5)
__CPUREG(read_cpuid_isar6, id_isar6, 0, c0, c2, 7)
__CPUREG(get_cr, sctlr, 0, c1, c0, 0)
#undef __CPUREG

// Size ID of the level-1 instruction cache (selects it first).
#ifdef MORVA_HOSTED
inline u32 read_ccsidr_l1i(void) { return hosted_cpu.ccsidr_l1i; }
inline void set_my_cpu_offset(unsigned long off) { hosted_cpu.tpidrprw = (u32)off; }
#else
inline u32 read_ccsidr_l1i(void)
{
	u32 v;
	asm volatile("mcr p15, 2, %1, c0, c0, 0\n\tisb\n\tmrc p15, 1, %0, c0, c0, 0" : "=r"(v) : "r"(1) : "memory");
	return v;
}
// The per-CPU offset lives in the privileged thread register.
inline void set_my_cpu_offset(unsigned long off) { asm volatile("mcr p15, 0, %0, c13, c0, 4" : : "r"(off) : "memory"); }
#endif

inline unsigned int read_cpuid_implementor(void) { return (read_cpuid_id() & 0xFF000000) >> 24; }
inline unsigned int read_cpuid_part(void) { return read_cpuid_id() & ARM_CPU_PART_MASK; }
inline unsigned int read_cpuid_revision(void) { return read_cpuid_id() & 0xf; }

// Set by the boot code: the Main ID register of the boot CPU.
extern unsigned int processor_id;

KERNEL_END
