// Processor identification rules: architecture level, capability bits and
// cache kind from the ID register values.
#include "asm/setup.h"
#include "asm/cputype.h"
#include "asm/procinfo.h"

KERNEL_BEGIN

// A 4-bit ID register field; one whose top bit is set counts as absent.
static int cpuid_feature(u32 reg, int shift)
{
	return (int)(reg << (28 - shift)) >> 28;
}

int __get_cpu_architecture_from(u32 midr, u32 mmfr0)
{
	if ((midr & 0x0008f000) == 0)
		return CPU_ARCH_UNKNOWN;
	if ((midr & 0x0000f000) == 0x00007000)
		return (midr & (1 << 23)) ? CPU_ARCH_ARMv4T : CPU_ARCH_ARMv3;
	if ((midr & 0x00080000) == 0) {
		int a = (midr >> 16) & 7;
		return a ? a + 1 : CPU_ARCH_UNKNOWN;
	}
	if ((midr & 0x000f0000) != 0x000f0000)
		return CPU_ARCH_UNKNOWN;
	// CPUID scheme: the memory model says which architecture it is.
	u32 vmsa = mmfr0 & 0xf, pmsa = (mmfr0 >> 4) & 0xf;
	if (vmsa > 2 || pmsa > 2)
		return CPU_ARCH_ARMv7;
	if (vmsa == 2 || pmsa == 2)
		return CPU_ARCH_ARMv6;
	return CPU_ARCH_UNKNOWN;
}

void cpuid_hwcaps(const struct cpuid_regs *r, int arch, unsigned int *hwcap, unsigned int *hwcap2)
{
	if (arch >= CPU_ARCH_ARMv7) {
		int div = cpuid_feature(r->isar0, 24);
		if (div >= 2)
			*hwcap |= HWCAP_IDIVA;
		if (div >= 1)
			*hwcap |= HWCAP_IDIVT;
		int vmsa = cpuid_feature(r->mmfr0, 0);
		if (vmsa >= 5 && vmsa <= 7)
			*hwcap |= HWCAP_LPAE;
		int aes = cpuid_feature(r->isar5, 4);
		if (aes >= 2)
			*hwcap2 |= HWCAP2_PMULL;
		if (aes >= 1)
			*hwcap2 |= HWCAP2_AES;
		if (cpuid_feature(r->isar5, 8) >= 1)
			*hwcap2 |= HWCAP2_SHA1;
		if (cpuid_feature(r->isar5, 12) >= 1)
			*hwcap2 |= HWCAP2_SHA2;
		if (cpuid_feature(r->isar5, 16) >= 1)
			*hwcap2 |= HWCAP2_CRC32;
		if (cpuid_feature(r->isar6, 12) >= 1)
			*hwcap2 |= HWCAP2_SB;
		if (cpuid_feature(r->pfr2, 4) >= 1)
			*hwcap2 |= HWCAP2_SSBS;
	}

	// ARM1136 r0 has no thread register.
	if ((r->midr & ARM_CPU_PART_MASK) == 0x4100b360 && ((r->midr >> 20) & 0xf) == 0) {
		*hwcap &= ~HWCAP_TLS;
		return;
	}
	if ((r->midr & 0x000f0000) != 0x000f0000)
		return;
	// With exclusive loads and stores, SWP is not offered (it is disabled).
	u32 sync = (r->isar3 >> 12) & 0xf, frac = (r->isar4 >> 20) & 0xf;
	if (sync >= 2 || (sync == 1 && frac >= 3 && frac <= 7))
		*hwcap &= ~HWCAP_SWP;
}

unsigned int cacheid_from(int arch, u32 ctr, u32 ccsidr_l1i)
{
	unsigned int id;
	if (arch <= CPU_ARCH_ARMv5TEJ)
		return CACHEID_VIVT;
	if ((ctr >> 29) == 4) {
		id = CACHEID_VIPT_NONALIASING;
		u32 l1ip = (ctr >> 14) & 3;
		if (l1ip == 1)
			id |= CACHEID_ASID_TAGGED;
		else if (l1ip == 3)
			id |= CACHEID_PIPT;
	} else {
		id = (ctr & (1 << 23)) ? CACHEID_VIPT_ALIASING : CACHEID_VIPT_NONALIASING;
	}
	if (arch == CPU_ARCH_ARMv7 && !(id & CACHEID_PIPT)) {
		u32 line = 1u << ((ccsidr_l1i & 7) + 4);
		u32 sets = ((ccsidr_l1i >> 13) & 0x7fff) + 1;
		if (line * sets > PAGE_SIZE)
			id |= CACHEID_VIPT_I_ALIASING;
	} else if (arch == CPU_ARCH_ARMv6 && (ctr & (1 << 11))) {
		id |= CACHEID_VIPT_I_ALIASING;
	}
	return id;
}

KERNEL_END
