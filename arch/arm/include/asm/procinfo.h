// Processor records: one per supported CPU family, laid out consecutively in
// .init.proc.info and searched in order by Main ID value and mask.
#pragma once
#ifndef __ASSEMBLY__
#include "morva/types.h"
#endif

// Offsets used by the assembly.
#define PROCINFO_CPU_VAL 0
#define PROCINFO_CPU_MASK 4
#define PROCINFO_MM_MMUFLAGS 8
#define PROCINFO_IO_MMUFLAGS 12
#define PROCINFO_INITFUNC 16
#define PROCINFO_SIZE 52
// Offset of the context id in an address space record (cpu_v7_switch_mm).
#define MM_CONTEXT_ID 16

// Hardware-capability bits (user-visible).
#define HWCAP_SWP (1 << 0)
#define HWCAP_HALF (1 << 1)
#define HWCAP_THUMB (1 << 2)
#define HWCAP_26BIT (1 << 3)
#define HWCAP_FAST_MULT (1 << 4)
#define HWCAP_FPA (1 << 5)
#define HWCAP_VFP (1 << 6)
#define HWCAP_EDSP (1 << 7)
#define HWCAP_JAVA (1 << 8)
#define HWCAP_IWMMXT (1 << 9)
#define HWCAP_CRUNCH (1 << 10)
#define HWCAP_THUMBEE (1 << 11)
#define HWCAP_NEON (1 << 12)
#define HWCAP_VFPv3 (1 << 13)
#define HWCAP_VFPv3D16 (1 << 14)
#define HWCAP_TLS (1 << 15)
#define HWCAP_VFPv4 (1 << 16)
#define HWCAP_IDIVA (1 << 17)
#define HWCAP_IDIVT (1 << 18)
#define HWCAP_VFPD32 (1 << 19)
#define HWCAP_LPAE (1 << 20)
#define HWCAP_EVTSTRM (1 << 21)
#define HWCAP_FPHP (1 << 22)
#define HWCAP_ASIMDHP (1 << 23)
#define HWCAP_ASIMDDP (1 << 24)
#define HWCAP_ASIMDFHM (1 << 25)
#define HWCAP_ASIMDBF16 (1 << 26)
#define HWCAP_I8MM (1 << 27)
#define HWCAP2_AES (1 << 0)
#define HWCAP2_PMULL (1 << 1)
#define HWCAP2_SHA1 (1 << 2)
#define HWCAP2_SHA2 (1 << 3)
#define HWCAP2_CRC32 (1 << 4)
#define HWCAP2_SB (1 << 5)
#define HWCAP2_SSBS (1 << 6)

#ifndef __ASSEMBLY__
KERNEL_BEGIN

struct processor;
struct cpu_tlb_fns;
struct cpu_user_fns;
struct cpu_cache_fns;

struct proc_info_list {
	u32 cpu_val;
	u32 cpu_mask;
	u32 __cpu_mm_mmu_flags;
	u32 __cpu_io_mmu_flags;
	s32 __cpu_flush;             // set-up routine, relative to this record
	const char *arch_name;
	const char *elf_name;
	u32 elf_hwcap;
	const char *cpu_name;
	struct processor *proc;
	struct cpu_tlb_fns *tlb;
	struct cpu_user_fns *user;
	struct cpu_cache_fns *cache;
};
static_assert(sizeof(proc_info_list) == PROCINFO_SIZE);

// First record in [begin, end) whose value equals midr under its mask, or null.
// Pure: also runs with the MMU off on physical addresses of the table.
const struct proc_info_list *__lookup_processor_type(u32 midr, const struct proc_info_list *begin,
                                                     const struct proc_info_list *end);
// The same over the image's table.
const struct proc_info_list *lookup_processor_type(u32 midr);

extern const struct proc_info_list __proc_info_begin[], __proc_info_end[];

KERNEL_END
#endif
