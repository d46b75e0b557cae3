// The abort handlers: fault-status bits, the status table and its hooks,
// and the calls of the fault path.
#pragma once
#include "morva/types.h"
#include "asm/memory.h"

// Long-descriptor fault status word as the decoders deliver it.
constexpr unsigned int FSR_FS_MASK = 0x3f;
constexpr unsigned int FSR_WRITE = 1u << 11;
constexpr unsigned int FSR_CM = 1u << 13;
constexpr unsigned int FSR_LNX_PF = 1u << 31;   // the kernel's own: an instruction fetch
constexpr unsigned int FSR_FS_AEA = 17;          // asynchronous external abort

// Rights a data fault needs when it is neither a write nor a fetch.
constexpr unsigned long VM_ACCESS_FLAGS = 0x1 | 0x2 | 0x4;

KERNEL_BEGIN

constexpr u64 PHYS_MASK = (1ull << 40) - 1;

struct pt_regs;
struct mm_struct;

struct fsr_info {
	int (*fn)(unsigned long addr, unsigned int fsr, struct pt_regs *regs);   // 0: handled
	int sig;
	int code;
	const char *name;
};
extern struct fsr_info fsr_info[64];

void do_DataAbort(unsigned long addr, unsigned int fsr, struct pt_regs *regs);
void do_PrefetchAbort(unsigned long addr, unsigned int ifsr, struct pt_regs *regs);
int do_page_fault(unsigned long addr, unsigned int fsr, struct pt_regs *regs);
int do_translation_fault(unsigned long addr, unsigned int fsr, struct pt_regs *regs);
int do_bad(unsigned long addr, unsigned int fsr, struct pt_regs *regs);
void do_bad_area(unsigned long addr, unsigned int fsr, struct pt_regs *regs);
void die_kernel_fault(const char *msg, struct mm_struct *mm, unsigned long addr, unsigned int fsr,
		      struct pt_regs *regs);
void hook_fault_code(int nr, int (*fn)(unsigned long, unsigned int, struct pt_regs *), int sig, int code,
		     const char *name);
void hook_ifault_code(int nr, int (*fn)(unsigned long, unsigned int, struct pt_regs *), int sig, int code,
		      const char *name);
void early_abt_enable(void);
int fixup_exception(struct pt_regs *regs);
void show_pte(const char *lvl, struct mm_struct *mm, unsigned long addr);
bool copy_from_kernel_nofault_allowed(const void *unsafe_src, size_t size);

// The decoders (assembly).
void v7_early_abort(void);
void v7_pabort(void);

#ifdef MORVA_HOSTED
u64 hosted_cp15_read64(unsigned int reg);
inline u64 read_ttbr0(void) { return hosted_cp15_read64(0x02); }   // opc1 0, c2
inline void local_abt_enable(void) {}
inline void copy_kernel_entry(u64 *live, u64 ref) { __atomic_store_n(live, ref, __ATOMIC_RELAXED); }
#else
inline u64 read_ttbr0(void)
{
	u32 lo, hi;
	asm volatile("mrrc p15, 0, %0, %1, c2" : "=r"(lo), "=r"(hi));
	return (u64)hi << 32 | lo;
}
inline void local_abt_enable(void) { asm volatile("cpsie a" : : : "memory"); }
// Table walks are coherent (inner-shareable): a store barrier orders the
// entry before the retried access.
inline void copy_kernel_entry(u64 *live, u64 ref)
{
	__atomic_store_n(live, ref, __ATOMIC_RELAXED);
	asm volatile("dsb ishst" : : : "memory");
}
#endif

KERNEL_END
