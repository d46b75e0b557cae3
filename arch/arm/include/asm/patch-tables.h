// Boot-time instruction patch tables and boot-pointer vetting.
#pragma once
#include "morva/types.h"

#define ATAG_DTB_MAGIC_LE 0xedfe0dd0 // 0xd00dfeed stored big-endian
#define ATAG_CORE 0x54410001
#define ATAG_CORE_SIZE 5
#define ATAG_CORE_SIZE_EMPTY 2

KERNEL_BEGIN

// SMP alternative: instruction at (entry + offset) becomes up_insn on a
// uniprocessor.
struct smp_alt_entry {
	s32 offset;
	u32 up_insn;
};
static_assert(sizeof(smp_alt_entry) == 8);

// ptr if it is 4-byte aligned and points at a device-tree header or a core
// tag (size 5 or 2); else 0.
unsigned long __vet_atags(unsigned long ptr);

// One physical/virtual stub patched for offset low word off and upper word hi.
u32 pv_fixup_insn(u32 insn, u32 off, u32 hi);
// Patch every stub of a table of entry-relative offsets.
void __fixup_a_pv_table(const s32 *begin, const s32 *end, u32 off, u32 hi);
void fixup_pv_table(const void *start, unsigned long size);

// Whether the SMP instructions stay: an ARMv7-scheme CPU that is an ARM11
// MPCore, or has the multiprocessor extensions without the uniprocessor flag;
// a Cortex-A9 additionally needs an SCU (configuration base scu_base, 0 if
// none) reporting more than one CPU.
bool __cpu_is_smp(u32 midr, u32 mpidr, unsigned long scu_base);

void __fixup_smp_on_up(const struct smp_alt_entry *begin, const struct smp_alt_entry *end);
void fixup_smp(const void *start, unsigned long size);

KERNEL_END
