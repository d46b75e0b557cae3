// Boot-path rules that run before the MMU is on: physical/virtual stub
// patching, SMP-alternative patching, boot-pointer vetting and the
// processor-record search.
#include <gtest/gtest.h>
#include <cstdint>
#include "asm/patch-tables.h"
#include "asm/procinfo.h"
#include "asm/proc-fns.h"
#include "asm/cacheflush.h"

using kernel::u32;

// Placeholder stubs as the image emits them (immediate 0x81).
static constexpr u32 SUB_HI8 = 0xe2410481;   // sub r0, r1, #0x81000000
static constexpr u32 SUB_LO4 = 0xe2400881;   // sub r0, r0, #0x00810000
static constexpr u32 MOVW = 0xe3000081;      // movw r0, #0x81
static constexpr u32 MOV_HI = 0xe3a01081;    // mov r1, #0x81

TEST(PvPatch, OffsetBelowPageOffset)
{
	// RAM at 0: offset 0x40000000, upper word all ones.
	u32 off = 0x40000000, hi = 0xffffffff;
	EXPECT_EQ(kernel::pv_fixup_insn(SUB_HI8, off, hi), 0xe2410440u);   // sub r0, r1, #0x40000000
	EXPECT_EQ(kernel::pv_fixup_insn(SUB_LO4, off, hi), 0xe2400800u);   // sub r0, r0, #0
	EXPECT_EQ(kernel::pv_fixup_insn(MOVW, off, hi), 0xe3000400u);      // movw r0, #0x400
	EXPECT_EQ(kernel::pv_fixup_insn(MOV_HI, off, hi), 0xe3e01000u);    // mvn r1, #0
}

TEST(PvPatch, OffsetAbovePageOffset)
{
	// RAM at 0xd0200000: offset 0x10200000, upper word 0.
	u32 off = 0x10200000, hi = 0;
	EXPECT_EQ(kernel::pv_fixup_insn(SUB_HI8, off, hi), 0xe2410410u);   // sub r0, r1, #0x10000000
	EXPECT_EQ(kernel::pv_fixup_insn(SUB_LO4, off, hi), 0xe2400820u);   // sub r0, r0, #0x00200000
	EXPECT_EQ(kernel::pv_fixup_insn(MOVW, off, hi), 0xe3000102u);      // movw r0, #0x102
	EXPECT_EQ(kernel::pv_fixup_insn(MOV_HI, off, hi), 0xe3a01000u);    // mov r1, #0
}

TEST(PvPatch, RepatchingReplacesTheOldValue)
{
	// Modules are patched from already-patched-looking code: the old
	// immediate must not leak into the new one.
	u32 once = kernel::pv_fixup_insn(MOV_HI, 0x40000000, 0xffffffff);
	EXPECT_EQ(kernel::pv_fixup_insn(once, 0x10200000, 0), 0xe3a01000u);
	u32 movw = kernel::pv_fixup_insn(MOVW, 0x40000000, 0xffffffff);
	EXPECT_EQ(kernel::pv_fixup_insn(movw, 0x10200000, 0), 0xe3000102u);
}

TEST(PvPatch, TableEntriesAreRelativeToThemselves)
{
	struct {
		u32 code[4];
		kernel::s32 table[4];
	} img = {{SUB_HI8, SUB_LO4, MOVW, MOV_HI}, {}};
	for (int i = 0; i < 4; i++)
		img.table[i] = (kernel::s32)((intptr_t)&img.code[i] - (intptr_t)&img.table[i]);
	kernel::__fixup_a_pv_table(img.table, img.table + 4, 0x40000000, 0xffffffff);
	EXPECT_EQ(img.code[0], 0xe2410440u);
	EXPECT_EQ(img.code[1], 0xe2400800u);
	EXPECT_EQ(img.code[2], 0xe3000400u);
	EXPECT_EQ(img.code[3], 0xe3e01000u);
}

TEST(SmpAlt, UniprocessorReplacements)
{
	struct {
		u32 code[3];
		kernel::smp_alt_entry alt[2];
	} img = {{0xe320f004, 0xe12fff1e, 0xf590f000}, {}};   // sev; bx lr; pldw [r0]
	img.alt[0] = {(kernel::s32)((intptr_t)&img.code[0] - (intptr_t)&img.alt[0]), 0xe320f000};   // nop
	img.alt[1] = {(kernel::s32)((intptr_t)&img.code[2] - (intptr_t)&img.alt[1]), 0xf5d0f000};   // pld [r0]
	kernel::fixup_smp(img.alt, sizeof(img.alt));
	EXPECT_EQ(img.code[0], 0xe320f000u);
	EXPECT_EQ(img.code[1], 0xe12fff1eu);   // not in the table: untouched
	EXPECT_EQ(img.code[2], 0xf5d0f000u);
}

TEST(SmpAlt, MultiprocessorDecision)
{
	alignas(8) u32 scu[2] = {0, 3};   // configuration register: 4 CPUs
	unsigned long scu4 = (unsigned long)(uintptr_t)scu;
	alignas(8) u32 scu_one[2] = {0, 0};
	unsigned long scu1 = (unsigned long)(uintptr_t)scu_one;
	struct { u32 midr, mpidr; unsigned long scu; bool smp; const char *what; } cases[] = {
		{0x410fc075, 0x80000f00, 0, true, "Cortex-A7 with MP extensions"},
		{0x410fc075, 0xc0000000, 0, false, "Cortex-A7 flagged uniprocessor"},
		{0x410fc075, 0x00000000, 0, false, "no MP extensions"},
		{0x410fb024, 0x00000000, 0, true, "ARM11 MPCore"},
		{0x41069265, 0x80000000, 0, false, "ARM926: not the ARMv7 scheme"},
		{0x413fc090, 0x80000000, scu4, true, "Cortex-A9, SCU with 4 CPUs"},
		{0x413fc090, 0x80000000, scu1, false, "Cortex-A9, SCU with 1 CPU"},
		{0x413fc090, 0x80000000, 0, false, "Cortex-A9 without a configuration base"},
	};
	for (auto &c : cases)
		EXPECT_EQ(kernel::__cpu_is_smp(c.midr, c.mpidr, c.scu), c.smp) << c.what;
}

TEST(VetAtags, AcceptsDeviceTreeAndCoreTags)
{
	alignas(8) u32 buf[8] = {};
	unsigned long p = (unsigned long)(uintptr_t)buf;

	buf[0] = 0xedfe0dd0;   // d0 0d fe ed in memory
	EXPECT_EQ(kernel::__vet_atags(p), p);

	buf[0] = 5;
	buf[1] = 0x54410001;
	EXPECT_EQ(kernel::__vet_atags(p), p);
	buf[0] = 2;
	EXPECT_EQ(kernel::__vet_atags(p), p);
}

TEST(VetAtags, RejectsEverythingElse)
{
	alignas(8) u32 buf[8] = {};
	unsigned long p = (unsigned long)(uintptr_t)buf;

	struct { u32 w0, w1; } bad[] = {
		{0xd00dfeed, 0},            // magic in the wrong byte order
		{3, 0x54410001},            // core tag of another size
		{5, 0x54410002},            // not a core tag
		{0, 0},
	};
	for (auto &b : bad) {
		buf[0] = b.w0;
		buf[1] = b.w1;
		EXPECT_EQ(kernel::__vet_atags(p), 0u) << std::hex << b.w0 << " " << b.w1;
	}

	// A misaligned pointer is refused whatever it points at.
	unsigned char *c = (unsigned char *)buf;
	const unsigned char dtb[4] = {0xd0, 0x0d, 0xfe, 0xed};
	for (int i = 0; i < 4; i++)
		c[2 + i] = dtb[i];
	EXPECT_EQ(kernel::__vet_atags(p + 2), 0u);
	EXPECT_EQ(kernel::__vet_atags(0x8002), 0u);
}

TEST(ProcInfo, SearchOrderAndMasks)
{
	struct {
		u32 midr, val;
		unsigned int hwcap;
		const char *what;
	} cases[] = {
		{0x410fc075, 0x410fc070, 0x8097, "Cortex-A7 r0p5"},
		{0x410fd083, 0x000f0000, 0x8097, "Cortex-A72: generic ARMv7 record"},
		{0x410fc0f2, 0x410fc0f0, 0x8097, "Cortex-A15"},
		{0x420f00f2, 0x420f00f0, 0x8097, "Brahma-B15"},
		{0x510f04d0, 0x510f0400, 0x78097, "Krait: low part bits masked"},
		{0x511f06f0, 0x510f0400, 0x78097, "Krait: variant masked"},
		{0x412fc0d1, 0x410fc0d0, 0x8097, "Cortex-A12 r2: variant masked"},
	};
	for (auto &c : cases) {
		const kernel::proc_info_list *p = kernel::lookup_processor_type(c.midr);
		ASSERT_NE(p, nullptr) << c.what;
		EXPECT_EQ(p->cpu_val, c.val) << c.what;
		EXPECT_EQ(p->elf_hwcap, c.hwcap) << c.what;
		EXPECT_EQ(p->__cpu_mm_mmu_flags, 0x71du);
		EXPECT_EQ(p->__cpu_io_mmu_flags, 0x401u);
	}
	EXPECT_EQ(kernel::lookup_processor_type(0x410fc0f2)->proc, &kernel::ca15_processor_functions);
	EXPECT_EQ(kernel::lookup_processor_type(0x420f00f2)->cache, &kernel::b15_cache_fns);
	EXPECT_EQ(kernel::lookup_processor_type(0x410fc075)->proc, &kernel::v7_processor_functions);
	// A CPU without the ARMv7 identification scheme (ARM926) has no record.
	EXPECT_EQ(kernel::lookup_processor_type(0x41069265), nullptr);
}

TEST(ProcFns, SetPteExtHardwareBits)
{
	using kernel::u64;
	const u64 V = 3, D = 1ull << 55, NONE = 1ull << 57, RO = 1ull << 58, AP2 = 1ull << 7;
	EXPECT_EQ(kernel::cpu_v7_pte_hw_value(V | D), V | D);                 // dirty: writable
	EXPECT_EQ(kernel::cpu_v7_pte_hw_value(V | D | AP2), V | D);           // AP[2] cleared
	EXPECT_EQ(kernel::cpu_v7_pte_hw_value(V), V | AP2);                   // clean: read-only
	EXPECT_EQ(kernel::cpu_v7_pte_hw_value(V | D | RO), V | D | RO | AP2); // software read-only
	EXPECT_EQ(kernel::cpu_v7_pte_hw_value(V | NONE | D), 2 | NONE | D);   // no access: invalid
	EXPECT_EQ(kernel::cpu_v7_pte_hw_value(D | RO), D | RO);               // invalid: as is

	u64 e = 0;
	kernel::cpu_v7_set_pte_ext(&e, 0x12345000ull | V);
	EXPECT_EQ(e, 0x12345000ull | V | AP2);
}
