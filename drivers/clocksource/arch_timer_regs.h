// The architected timer's coprocessor registers: the counters, the per-CPU
// compare timers and the kernel control register. The hosted build reaches
// the board's timer model through the same encodings.
#pragma once
#include "morva/types.h"
#include "asm/barrier.h"

// Reads and writes the timer's cp15 registers through one set of inline accessors with two bodies:
// calls into a register model when hosted, coprocessor instructions otherwise. The virt flag
// selects 3 for the virtual timer and 2 for the physical one, as CRm in control accesses and as
// opc1 in compare accesses. None of the accessors issues a barrier, so callers add isb where order
// matters. A change to one body has to be mirrored in the other.
#define ARCH_TIMER_CTRL_ENABLE (1u << 0)
// Set means masked: an expiry still shows in IT_STAT but raises no interrupt.
#define ARCH_TIMER_CTRL_IT_MASK (1u << 1)
#define ARCH_TIMER_CTRL_IT_STAT (1u << 2)

#define ARCH_TIMER_USR_PCT_ACCESS_EN (1u << 0)
#define ARCH_TIMER_USR_VCT_ACCESS_EN (1u << 1)
#define ARCH_TIMER_VIRT_EVT_EN (1u << 2)
#define ARCH_TIMER_EVT_TRIGGER_SHIFT 4
#define ARCH_TIMER_EVT_TRIGGER_MASK (0xfu << ARCH_TIMER_EVT_TRIGGER_SHIFT)
#define ARCH_TIMER_USR_VT_ACCESS_EN (1u << 8)
#define ARCH_TIMER_USR_PT_ACCESS_EN (1u << 9)

KERNEL_BEGIN

enum arch_timer_reg {
	ARCH_TIMER_REG_CTRL,
	ARCH_TIMER_REG_CVAL,
};

#ifdef MORVA_HOSTED
unsigned long hosted_cp15_read(unsigned int reg);
void hosted_cp15_write(unsigned int reg, unsigned long val);
u64 hosted_cp15_read64(unsigned int reg);
void hosted_cp15_write64(unsigned int reg, u64 val);

CXX_BEGIN
namespace arch_timer_cp15 {
// Packs an mrc/mcr register name into one number, a nibble per field: the virtual timer control,
// enc(0, 14, 3, 1), becomes 0xe31.
constexpr unsigned int enc(unsigned int opc1, unsigned int crn, unsigned int crm, unsigned int opc2)
{
	return opc1 << 12 | crn << 8 | crm << 4 | opc2;
}
// The 64-bit accesses have no CRn or opc2: the virtual compare value, enc64(3, 14), is 0x3e.
constexpr unsigned int enc64(unsigned int opc1, unsigned int crm) { return opc1 << 4 | crm; }
} // namespace arch_timer_cp15
inline u32 arch_timer_get_cntfrq(void) { return (u32)hosted_cp15_read(arch_timer_cp15::enc(0, 14, 0, 0)); }
inline u32 arch_timer_get_cntkctl(void) { return (u32)hosted_cp15_read(arch_timer_cp15::enc(0, 14, 1, 0)); }
inline void arch_timer_set_cntkctl(u32 v) { hosted_cp15_write(arch_timer_cp15::enc(0, 14, 1, 0), v); }
inline u32 arch_timer_read_ctrl(bool virt) { return (u32)hosted_cp15_read(arch_timer_cp15::enc(0, 14, virt ? 3 : 2, 1)); }
inline void arch_timer_write_ctrl(bool virt, u32 v) { hosted_cp15_write(arch_timer_cp15::enc(0, 14, virt ? 3 : 2, 1), v); }
inline void arch_timer_write_cval(bool virt, u64 v) { hosted_cp15_write64(arch_timer_cp15::enc64(virt ? 3 : 2, 14), v); }
inline u64 __arch_counter_get_cntpct(void) { return hosted_cp15_read64(arch_timer_cp15::enc64(0, 14)); }
inline u64 __arch_counter_get_cntvct(void) { return hosted_cp15_read64(arch_timer_cp15::enc64(1, 14)); }
CXX_END
#else
CXX_BEGIN
inline u32 arch_timer_get_cntfrq(void)
{
	u32 v;
	asm volatile("mrc p15, 0, %0, c14, c0, 0" : "=r"(v));
	return v;
}
inline u32 arch_timer_get_cntkctl(void)
{
	u32 v;
	asm volatile("mrc p15, 0, %0, c14, c1, 0" : "=r"(v));
	return v;
}
inline void arch_timer_set_cntkctl(u32 v) { asm volatile("mcr p15, 0, %0, c14, c1, 0" : : "r"(v)); }
inline u32 arch_timer_read_ctrl(bool virt)
{
	u32 v;
	if (virt)
		asm volatile("mrc p15, 0, %0, c14, c3, 1" : "=r"(v));
	else
		asm volatile("mrc p15, 0, %0, c14, c2, 1" : "=r"(v));
	return v;
}
inline void arch_timer_write_ctrl(bool virt, u32 v)
{
	if (virt)
		asm volatile("mcr p15, 0, %0, c14, c3, 1" : : "r"(v));
	else
		asm volatile("mcr p15, 0, %0, c14, c2, 1" : : "r"(v));
}
inline void arch_timer_write_cval(bool virt, u64 v)
{
	// %Q0 and %R0 name the low and high words of the operand, and one mcrr writes both, so no
	// half-updated compare value is ever in force.
	if (virt)
		asm volatile("mcrr p15, 3, %Q0, %R0, c14" : : "r"(v));
	else
		asm volatile("mcrr p15, 2, %Q0, %R0, c14" : : "r"(v));
}
inline u64 __arch_counter_get_cntpct(void)
{
	u64 v;
	// volatile stops the compiler from reusing an earlier reading, but not the CPU from reading
	// the counter early; that takes an isb in the caller.
	asm volatile("mrrc p15, 0, %Q0, %R0, c14" : "=r"(v));
	return v;
}
inline u64 __arch_counter_get_cntvct(void)
{
	u64 v;
	asm volatile("mrrc p15, 1, %Q0, %R0, c14" : "=r"(v));
	return v;
}
CXX_END
#endif

KERNEL_END
