// Processor identification from ID register values: architecture level,
// capability words and the cache kind.
#include <gtest/gtest.h>
#include "asm/setup.h"
#include "asm/procinfo.h"

using namespace kernel;

TEST(CpuId, ArchitectureLevel)
{
	struct { u32 midr, mmfr0; int arch; const char *what; } cases[] = {
		{0x410fc075, 0x10101105, CPU_ARCH_ARMv7, "Cortex-A7"},
		{0x410fd083, 0x10201105, CPU_ARCH_ARMv7, "Cortex-A72"},
		{0x410fb767, 0x01130003, CPU_ARCH_ARMv7, "ARM1176: VMSA field 3"},
		{0x410fb767, 0x00000002, CPU_ARCH_ARMv6, "CPUID scheme, VMSAv6"},
		{0x410fb767, 0x00000001, CPU_ARCH_UNKNOWN, "CPUID scheme, no known memory model"},
		{0x41069265, 0, CPU_ARCH_ARMv5TEJ, "ARM926: architecture field 6"},
		{0x41807100, 0, CPU_ARCH_ARMv4T, "ARM7 with bit 23"},
		{0x41007100, 0, CPU_ARCH_ARMv3, "ARM7 without bit 23"},
		{0x41000100, 0, CPU_ARCH_UNKNOWN, "pre-ARM7 identification"},
		{0x410e0000 | 0x8000, 0, CPU_ARCH_UNKNOWN, "architecture field 0xe"},
	};
	for (auto &c : cases)
		EXPECT_EQ(__get_cpu_architecture_from(c.midr, c.mmfr0), c.arch) << c.what;
}

TEST(CpuId, CortexA7Capabilities)
{
	// Hardware divide in both states, LPAE, exclusives instead of SWP.
	cpuid_regs r = {0x410fc075, 0x02101110, 0x11112131, 0x10011142, 0, 0, 0x10101105, 0};
	unsigned int hw = 0x8097, hw2 = 0;
	cpuid_hwcaps(&r, CPU_ARCH_ARMv7, &hw, &hw2);
	EXPECT_EQ(hw, (0x8097u & ~HWCAP_SWP) | HWCAP_IDIVA | HWCAP_IDIVT | HWCAP_LPAE);
	EXPECT_EQ(hw2, 0u);
}

TEST(CpuId, FieldRulesAndAbsentFields)
{
	// Divide field 1: Thumb only; AES field 2 gives pmull and aes; a field
	// with its top bit set counts as absent.
	cpuid_regs r = {0x410fd083, 0x01101110, 0x00001131, 0x00011142, 0x00011020, 0x00001000, 0x00000004, 0x10};
	unsigned int hw = 0x8097, hw2 = 0;
	cpuid_hwcaps(&r, CPU_ARCH_ARMv7, &hw, &hw2);
	EXPECT_EQ(hw & (HWCAP_IDIVA | HWCAP_IDIVT), (unsigned)HWCAP_IDIVT);
	EXPECT_FALSE(hw & HWCAP_LPAE);   // VMSA 4
	EXPECT_TRUE(hw & HWCAP_SWP);     // sync 1, fraction 1: SWP stays
	EXPECT_EQ(hw2, (unsigned)(HWCAP2_PMULL | HWCAP2_AES | HWCAP2_SHA2 | HWCAP2_CRC32 | HWCAP2_SB | HWCAP2_SSBS));

	r.isar0 = 0x0a101110;            // divide field 0xa: absent
	r.isar4 = 0x00311142;            // sync 1 with fraction 3: SWP goes
	hw = 0x8097;
	hw2 = 0;
	cpuid_hwcaps(&r, CPU_ARCH_ARMv7, &hw, &hw2);
	EXPECT_FALSE(hw & (HWCAP_IDIVA | HWCAP_IDIVT));
	EXPECT_FALSE(hw & HWCAP_SWP);

	// Before ARMv7 the ID register capabilities are not looked at.
	hw = 0x8097;
	cpuid_hwcaps(&r, CPU_ARCH_ARMv6, &hw, &hw2);
	EXPECT_FALSE(hw & (HWCAP_IDIVA | HWCAP_IDIVT | HWCAP_LPAE));

	// ARM1136 r0 loses "tls".
	cpuid_regs arm1136 = {0x4107b364, 0, 0, 0, 0, 0, 0, 0};
	hw = 0x8097;
	cpuid_hwcaps(&arm1136, CPU_ARCH_ARMv6, &hw, &hw2);
	EXPECT_FALSE(hw & HWCAP_TLS);
}

TEST(CpuId, CacheKind)
{
	// Cortex-A7: ARMv7 register format, VIPT I-cache with 16 KiB ways.
	EXPECT_EQ(cacheid_from(CPU_ARCH_ARMv7, 0x84448003, 0x203fe009),
	          (unsigned)(CACHEID_VIPT_NONALIASING | CACHEID_VIPT_I_ALIASING));
	// A 4 KiB way does not alias.
	EXPECT_EQ(cacheid_from(CPU_ARCH_ARMv7, 0x84448003, 0x2007e009), (unsigned)CACHEID_VIPT_NONALIASING);
	// PIPT I-cache (policy 0b11) needs no alias check.
	EXPECT_EQ(cacheid_from(CPU_ARCH_ARMv7, 0x8444c003, 0x203fe009),
	          (unsigned)(CACHEID_VIPT_NONALIASING | CACHEID_PIPT));
	// ASID-tagged VIVT I-cache (policy 0b01).
	EXPECT_TRUE(cacheid_from(CPU_ARCH_ARMv7, 0x84444003, 0x2007e009) & CACHEID_ASID_TAGGED);
	// Older format: bit 23 means an aliasing D-cache; ARMv6 bit 11 an aliasing I-cache.
	EXPECT_EQ(cacheid_from(CPU_ARCH_ARMv6, 0x1d192992, 0), (unsigned)(CACHEID_VIPT_NONALIASING | CACHEID_VIPT_I_ALIASING));
	EXPECT_EQ(cacheid_from(CPU_ARCH_ARMv6, 0x1d992192, 0), (unsigned)CACHEID_VIPT_ALIASING);
	EXPECT_EQ(cacheid_from(CPU_ARCH_ARMv5TEJ, 0x1d152152, 0), (unsigned)CACHEID_VIVT);
}
