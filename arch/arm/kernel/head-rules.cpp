// Rules of the early boot path that need no CPU instructions: processor
// record search, boot-pointer vetting, and the two instruction-patch tables.
//
// The double-underscore forms are called by head.S with the MMU off, on
// physical addresses, with a scratch stack below the image: they take every
// address as an argument and touch no global data.
#include "asm/procinfo.h"
#include "asm/patch-tables.h"

KERNEL_BEGIN

// Offset of the physical from the virtual kernel addresses. Written by the
// boot code before the zero-initialised data is cleared: keep them in .data.
unsigned long __pv_phys_pfn_offset __section(".data");
u64 __pv_offset __section(".data");

const struct proc_info_list *__lookup_processor_type(u32 midr, const struct proc_info_list *begin,
                                                     const struct proc_info_list *end)
{
	for (const struct proc_info_list *p = begin; p < end; p++)
		if ((midr & p->cpu_mask) == p->cpu_val)
			return p;
	return nullptr;
}

#ifdef MORVA_HOSTED
extern const struct proc_info_list hosted_proc_info[];
extern const unsigned int hosted_proc_info_count;
#endif

const struct proc_info_list *lookup_processor_type(u32 midr)
{
#ifdef MORVA_HOSTED
	return __lookup_processor_type(midr, hosted_proc_info, hosted_proc_info + hosted_proc_info_count);
#else
	return __lookup_processor_type(midr, __proc_info_begin, __proc_info_end);
#endif
}

unsigned long __vet_atags(unsigned long ptr)
{
	if (ptr & 3)
		return 0;
	const volatile u32 *w = (const volatile u32 *)ptr;
	if (w[0] == ATAG_DTB_MAGIC_LE)
		return ptr;
	if ((w[0] == ATAG_CORE_SIZE || w[0] == ATAG_CORE_SIZE_EMPTY) && w[1] == ATAG_CORE)
		return ptr;
	return 0;
}

u32 pv_fixup_insn(u32 insn, u32 off, u32 hi)
{
	if (!(insn & (1u << 24))) {
		// add/sub with a rotated 8-bit immediate: the first of a pair carries
		// offset bits 31:24, the second (rotation bit 3 set) bits 23:20.
		insn &= ~0xffu;
		if (!(insn & (1u << 11)))
			insn |= off >> 24;
		else
			insn |= ((off >> 20) & 0xf) << 4;
	} else if (!(insn & (3u << 22))) {
		// movw of offset >> 20
		insn &= ~0xfffu;
		insn |= (off >> 20) & 0xfff;
	} else {
		// mov of the upper word; all ones becomes mvn #0
		insn &= ~((1u << 22) | 0xfffu);
		if (hi == 0xffffffffu)
			insn |= 1u << 22;
		else
			insn |= hi & 0xfff;
	}
	return insn;
}

void __fixup_a_pv_table(const s32 *begin, const s32 *end, u32 off, u32 hi)
{
	for (const s32 *e = begin; e < end; e++) {
		volatile u32 *insn = (volatile u32 *)((uintptr_t)e + (uintptr_t)*e);
		*insn = pv_fixup_insn(*insn, off, hi);
	}
}

void fixup_pv_table(const void *start, unsigned long size)
{
	const s32 *b = (const s32 *)start;
	__fixup_a_pv_table(b, b + size / sizeof(s32), (u32)__pv_offset, (u32)(__pv_offset >> 32));
}

bool __cpu_is_smp(u32 midr, u32 mpidr, unsigned long scu_base)
{
	if ((midr & 0x000f0000) != 0x000f0000)
		return false;   // not the ARMv7 identification scheme
	u32 part = midr & 0xff00fff0;
	if (part == 0x4100b020)
		return true;    // ARM11 MPCore
	if ((mpidr & 0xc0000000) != 0x80000000)
		return false;   // no multiprocessor extensions, or flagged uniprocessor
	if (part != 0x4100c090)
		return true;
	// Cortex-A9: the SCU knows how many CPUs there are.
	if (!scu_base)
		return false;
	return (*(const volatile u32 *)(scu_base + 4) & 3) != 0;
}

void __fixup_smp_on_up(const struct smp_alt_entry *begin, const struct smp_alt_entry *end)
{
	for (const struct smp_alt_entry *e = begin; e < end; e++) {
		volatile u32 *insn = (volatile u32 *)((uintptr_t)e + (uintptr_t)e->offset);
		*insn = e->up_insn;
	}
}

void fixup_smp(const void *start, unsigned long size)
{
	const struct smp_alt_entry *b = (const struct smp_alt_entry *)start;
	__fixup_smp_on_up(b, b + size / sizeof(*b));
}

KERNEL_END
