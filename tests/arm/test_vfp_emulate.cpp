// The floating-point emulator on fixed cases: decoding of real instruction
// words, rounding, overflow and underflow, NaN rules, conversions, short
// vectors, and the places where its rules differ from IEEE 754 on purpose.
#include <gtest/gtest.h>

#include "vfp_emulate_support.h"

using namespace vfptest;
using kernel::VFP_NAN_FLAG;
using kernel::VFP_UNDEFINED;

namespace {

constexpr u32 RN = 0, RP = 1, RM = 2, RZ = 3;
constexpr u32 ONE = 0x3f800000, TWO = 0x40000000, FLT_MAX_BITS = 0x7f7fffff;
constexpr u32 PINF = 0x7f800000, NINF = 0xff800000, DNAN = 0x7fc00000;
constexpr u32 IOC = FPSCR_IOC, DZC = FPSCR_DZC, OFC = FPSCR_OFC, UFC = FPSCR_UFC, IXC = FPSCR_IXC, IDC = FPSCR_IDC;

class VfpEmulate : public ::testing::Test {
protected:
	void SetUp() override { clear_regs(); }
};

// Instruction words as the assembler encodes them reach the right operation
// and registers.
TEST_F(VfpEmulate, DecodesAssembledInstructions)
{
	// vadd.f32 s0, s1, s2
	set_sreg(1, ONE);
	set_sreg(2, TWO);
	EXPECT_EQ(kernel::vfp_single_cpdo(0xee300a81, 0), 0u);
	EXPECT_EQ(sreg(0), f2u(3.0f));

	// vmul.f64 d0, d1, d2
	set_dreg(1, d2u(1.5));
	set_dreg(2, d2u(-4.0));
	EXPECT_EQ(kernel::vfp_double_cpdo(0xee210b02, 0), 0u);
	EXPECT_EQ(dreg(0), d2u(-6.0));

	// vcvt.f64.f32 d0, s1 (s1 is the upper half of d0: read before written)
	set_sreg(1, f2u(0.25f));
	EXPECT_EQ(kernel::vfp_single_cpdo(0xeeb70ae0, 0), 0u);
	EXPECT_EQ(dreg(0), d2u(0.25));

	// vcvt.s32.f64 s0, d1 (towards zero)
	set_dreg(1, d2u(-7.9));
	EXPECT_EQ(kernel::vfp_double_cpdo(0xeebd0bc1, 0), IXC);
	EXPECT_EQ(sreg(0), (u32)-7);

	// vsqrt.f32 s3, s5
	set_sreg(5, f2u(2.25f));
	EXPECT_EQ(kernel::vfp_single_cpdo(0xeef11ae2, 0), 0u);
	EXPECT_EQ(sreg(3), f2u(1.5f));

	// vmla.f64 d4, d5, d6
	set_dreg(4, d2u(1.0));
	set_dreg(5, d2u(2.0));
	set_dreg(6, d2u(3.0));
	EXPECT_EQ(kernel::vfp_double_cpdo(0xee054b06, 0), 0u);
	EXPECT_EQ(dreg(4), d2u(7.0));

	// vcmpe.f32 s1, #0
	set_sreg(1, f2u(-1.0f));
	EXPECT_EQ(kernel::vfp_single_cpdo(0xeef50ac0, 0), FPSCR_N);

	// vcvt.f32.u32 s7, s9
	set_sreg(9, 0xffffffffu);
	EXPECT_EQ(kernel::vfp_single_cpdo(0xeef83a64, 0), IXC);
	EXPECT_EQ(sreg(7), f2u(4294967296.0f));

	// vdiv.f64 d16, d17, d18
	set_dreg(17, d2u(1.0));
	set_dreg(18, d2u(8.0));
	EXPECT_EQ(kernel::vfp_double_cpdo(0xeec10ba2, 0), 0u);
	EXPECT_EQ(dreg(16), d2u(0.125));

	// vnmul.f32 s8, s9, s10
	set_sreg(9, f2u(3.0f));
	set_sreg(10, f2u(5.0f));
	EXPECT_EQ(kernel::vfp_single_cpdo(0xee244ac5, 0), 0u);
	EXPECT_EQ(sreg(8), f2u(-15.0f));

	// vcvtr.u32.f32 s2, s3 (the FPSCR rounding mode)
	set_sreg(3, f2u(2.5f));
	EXPECT_EQ(kernel::vfp_single_cpdo(0xeebc1a61, rmode(RN)), IXC);
	EXPECT_EQ(sreg(2), 2u);
	EXPECT_EQ(kernel::vfp_single_cpdo(0xeebc1a61, rmode(RP)), IXC);
	EXPECT_EQ(sreg(2), 3u);
}

TEST_F(VfpEmulate, EmptyRowsAreUndefined)
{
	for (unsigned op = 9; op < 15; op++) {
		EXPECT_EQ(kernel::vfp_single_cpdo(CP10 | fop_bits(op), 0), VFP_UNDEFINED) << op;
		EXPECT_EQ(kernel::vfp_double_cpdo(CP11 | fop_bits(op), 0), VFP_UNDEFINED) << op;
	}
	for (unsigned idx : {4u, 7u, 12u, 14u, 18u, 23u, 28u, 31u}) {
		EXPECT_EQ(kernel::vfp_single_cpdo(CP10 | ext_bits(idx), 0), VFP_UNDEFINED) << idx;
		EXPECT_EQ(kernel::vfp_double_cpdo(CP11 | ext_bits(idx), 0), VFP_UNDEFINED) << idx;
	}
}

struct single_case {
	const char *what;
	unsigned op;
	u32 n, m, mode, fpscr_extra;
	u32 bits, flags;
};

TEST_F(VfpEmulate, SinglePrecisionArithmetic)
{
	const single_case cases[] = {
		{"1 + 2^-24 ties to even", FADD, ONE, 0x33800000, RN, 0, ONE, IXC},
		{"1 + 3*2^-24 rounds up", FADD, ONE, 0x34400000, RN, 0, 0x3f800002, IXC},
		{"x - x is +0 to nearest", FSUB, 0x40490fdb, 0x40490fdb, RN, 0, 0, 0},
		{"x - x is +0 towards +inf", FSUB, 0x40490fdb, 0x40490fdb, RP, 0, 0, 0},
		{"x - x is +0 towards zero", FSUB, 0x40490fdb, 0x40490fdb, RZ, 0, 0, 0},
		{"x - x is -0 towards -inf", FSUB, 0x40490fdb, 0x40490fdb, RM, 0, 0x80000000, 0},
		{"max * 2 overflows to inf", FMUL, FLT_MAX_BITS, TWO, RN, 0, PINF, OFC | IXC},
		{"max * 2 towards zero stays max", FMUL, FLT_MAX_BITS, TWO, RZ, 0, FLT_MAX_BITS, OFC | IXC},
		{"-max * 2 towards +inf stays -max", FMUL, 0xff7fffff, TWO, RP, 0, 0xff7fffff, OFC | IXC},
		{"exact smallest denormal", FMUL, 0x1a000000 /* 2^-75 */, 0x1a800000 /* 2^-74 */, RN, 0, 1, 0},
		{"product rounded into denormals", FMUL, 0x1a400000 /* 1.5*2^-75 */, 0x1a800000, RN, 0, 2, UFC | IXC},
		{"0/0", FDIV, 0, 0, RN, 0, DNAN, IOC},
		{"inf/inf", FDIV, PINF, NINF, RN, 0, DNAN, IOC},
		{"1/0", FDIV, ONE, 0, RN, 0, PINF, DZC},
		{"-1/+0", FDIV, 0xbf800000, 0, RN, 0, NINF, DZC},
		{"1/inf", FDIV, ONE, PINF, RN, 0, 0, 0},
		{"1/3", FDIV, ONE, 0x40400000, RN, 0, 0x3eaaaaab, IXC},
		{"inf - inf", FSUB, PINF, PINF, RN, 0, DNAN, IOC},
		{"inf * 0", FMUL, PINF, 0, RN, 0, DNAN, IOC},
		{"sNaN + 1 is quieted", FADD, 0x7f800001, ONE, RN, 0, 0x7fc00001, IOC},
		{"1 + sNaN is quieted", FADD, ONE, 0xff800005, RN, 0, 0xffc00005, IOC},
		{"sNaN + 1, default NaN", FADD, 0x7f800001, ONE, RN, FPSCR_DEFAULT_NAN, DNAN, IOC},
		{"qNaN + 1 keeps its payload", FADD, 0x7fc00123, ONE, RN, 0, 0x7fc00123, VFP_NAN_FLAG},
		{"qNaN + sNaN takes the signalling one", FADD, 0x7fc00123, 0x7f800456, RN, 0, 0x7fc00456, IOC},
		{"sNaN * qNaN takes the signalling one", FMUL, 0x7f800456, 0x7fc00123, RN, 0, 0x7fc00456, IOC},
		{"qNaN / qNaN takes n", FDIV, 0x7fc00001, 0x7fc00002, RN, 0, 0x7fc00001, VFP_NAN_FLAG},
		{"fsub flips a NaN m's sign", FSUB, ONE, 0x7fc00001, RN, 0, 0xffc00001, VFP_NAN_FLAG},
		{"denormal + denormal", FADD, 0x00400000, 0x00400000, RN, 0, 0x00800000, 0},
	};
	for (const auto &c : cases) {
		result32 r = single_op(c.op, c.n, c.m, rmode(c.mode) | c.fpscr_extra);
		EXPECT_EQ(r.bits, c.bits) << c.what;
		EXPECT_EQ(r.flags, c.flags) << c.what;
	}
}

struct single_ext_case {
	const char *what;
	unsigned idx;
	u32 m, mode, acc;
	u32 bits, flags;
};

TEST_F(VfpEmulate, SinglePrecisionUnaryAndConversions)
{
	const single_ext_case cases[] = {
		{"sqrt(-0) is -0", FSQRT, 0x80000000, RN, 0, 0x80000000, 0},
		{"sqrt(-1) is invalid", FSQRT, 0xbf800000, RN, 0, DNAN, IOC},
		{"sqrt(-inf) is invalid", FSQRT, NINF, RN, 0, DNAN, IOC},
		{"sqrt(+inf)", FSQRT, PINF, RN, 0, PINF, 0},
		{"sqrt(2)", FSQRT, TWO, RN, 0, 0x3fb504f3, IXC},
		{"sqrt(smallest denormal)", FSQRT, 1, RN, 0, 0x1a3504f3, IXC},
		{"abs of a NaN touches only the sign", FABS, 0xff800001, RN, 0, 0x7f800001, 0},
		{"neg", FNEG, ONE, RN, 0, 0xbf800000, 0},
		{"2^32 to unsigned saturates", FTOUI, 0x4f800000, RN, 0, 0xffffffff, IOC},
		{"-0.75 to unsigned towards zero", FTOUIZ, 0xbf400000, RN, 0, 0, IXC},
		{"-1.5 to unsigned to nearest", FTOUI, 0xbfc00000, RN, 0, 0, IOC},
		{"-0.25 to unsigned towards -inf", FTOUI, 0xbe800000, RM, 0, 0, IOC | IXC},
		{"0.25 to signed towards +inf", FTOSI, 0x3e800000, RP, 0, 1, IXC},
		{"-0.25 to signed towards -inf", FTOSI, 0xbe800000, RM, 0, 0xffffffff, IXC},
		{"-2^31 to signed is exact", FTOSI, 0xcf000000, RN, 0, 0x80000000, 0},
		{"-2^31 - 256 saturates", FTOSI, 0xcf000001, RN, 0, 0x80000000, IOC},
		{"2^31 saturates signed", FTOSIZ, 0x4f000000, RN, 0, 0x7fffffff, IOC},
		{"NaN to unsigned", FTOUI, DNAN, RN, 0, 0xffffffff, IOC},
		{"NaN to signed", FTOSI, DNAN, RN, 0, 0, IOC},
		{"-inf to unsigned", FTOUI, NINF, RN, 0, 0, IOC},
		{"2.5 to signed ties to even", FTOSI, 0x40200000, RN, 0, 2, IXC},
		{"3.5 to signed ties to even", FTOSI, 0x40600000, RN, 0, 4, IXC},
		{"signed -1 to single", FSITO, 0xffffffff, RN, 0, 0xbf800000, 0},
		{"signed minimum to single", FSITO, 0x80000000, RN, 0, 0xcf000000, 0},
		{"unsigned 2^24 + 1 to single", FUITO, 0x01000001, RN, 0, 0x4b800000, IXC},
		{"unsigned 2^24 + 1 towards +inf", FUITO, 0x01000001, RP, 0, 0x4b800001, IXC},
		{"fcmp equal zeros", FCMP, 0x80000000, RN, 0, 0, FPSCR_Z | FPSCR_C},
		{"fcmp less", FCMP, ONE, RN, 0xbf800000, 0xbf800000, FPSCR_N},
		{"fcmp greater, both negative", FCMP, 0xc0000000, RN, 0xbf800000, 0xbf800000, FPSCR_C},
		{"fcmp qNaN is unordered and quiet", FCMP, DNAN, RN, ONE, ONE, FPSCR_C | FPSCR_V},
		{"fcmp sNaN signals", FCMP, 0x7f800001, RN, ONE, ONE, FPSCR_C | FPSCR_V | IOC},
		{"fcmpe qNaN signals", FCMPE, DNAN, RN, ONE, ONE, FPSCR_C | FPSCR_V | IOC},
		{"fcmpz infinity compares as a value", FCMPZ, ONE, RN, NINF, NINF, FPSCR_N},
		{"fcmpez NaN signals", FCMPEZ, ONE, RN, DNAN, DNAN, FPSCR_C | FPSCR_V | IOC},
	};
	for (const auto &c : cases) {
		result32 r = single_ext(c.idx, c.m, rmode(c.mode), c.acc);
		EXPECT_EQ(r.bits, c.bits) << c.what;
		EXPECT_EQ(r.flags, c.flags) << c.what;
	}
}

TEST_F(VfpEmulate, MultiplyAccumulateForms)
{
	// d = 10, n = 3, m = 2.
	const struct {
		unsigned op;
		float expect;
	} cases[] = {
		{FMAC, 16.0f}, {FNMAC, 4.0f}, {FMSC, -4.0f}, {FNMSC, -16.0f},
	};
	for (const auto &c : cases) {
		result32 r = single_op(c.op, f2u(3.0f), f2u(2.0f), 0, f2u(10.0f));
		EXPECT_EQ(r.bits, f2u(c.expect)) << c.op;
		EXPECT_EQ(r.flags, 0u) << c.op;
		result64 d = double_op(c.op, d2u(3.0), d2u(2.0), 0, d2u(10.0));
		EXPECT_EQ(d.bits, d2u((double)c.expect)) << c.op;
	}
	// The product is not rounded on its own: one rounding at the end.
	// (1 + 2^-12)^2 - 1 = 2^-11 + 2^-24; rounding the product first would
	// drop the 2^-24 (a tie to even).
	result32 r = single_op(FMAC, f2u(1.0f + 0x1p-12f), f2u(1.0f + 0x1p-12f), 0, f2u(-1.0f));
	EXPECT_EQ(r.bits, f2u(0x1p-11f + 0x1p-24f));
	EXPECT_EQ(r.flags, 0u);
}

// Short vectors: with LEN = 3 (four iterations) destinations step through
// their bank of eight and wrap inside it; an m in S0-S7 is a scalar.
TEST_F(VfpEmulate, SingleShortVectors)
{
	const u32 len4 = 3u << FPSCR_LENGTH_BIT;
	for (unsigned r = 0; r < 32; r++)
		set_sreg(r, f2u((float)r));

	// S10..S13 = S18..S21 + S3
	u32 inst = CP10 | fop_bits(FADD) | sd_field(10) | sn_field(18) | sm_field(3);
	EXPECT_EQ(kernel::vfp_single_cpdo(inst, len4), 0u);
	for (unsigned i = 0; i < 4; i++)
		EXPECT_EQ(sreg(10 + i), f2u((float)(18 + i + 3))) << i;
	EXPECT_EQ(sreg(14), f2u(14.0f));

	// S14, S15, S8, S9 = S22, S23, S16, S17 * S26, S27, S28, S29
	for (unsigned r = 0; r < 32; r++)
		set_sreg(r, f2u((float)r));
	inst = CP10 | fop_bits(FMUL) | sd_field(14) | sn_field(22) | sm_field(26);
	EXPECT_EQ(kernel::vfp_single_cpdo(inst, len4), 0u);
	const unsigned d[] = {14, 15, 8, 9}, n[] = {22, 23, 16, 17}, m[] = {26, 27, 28, 29};
	for (unsigned i = 0; i < 4; i++)
		EXPECT_EQ(sreg(d[i]), f2u((float)(n[i] * m[i]))) << i;
	EXPECT_EQ(sreg(10), f2u(10.0f));

	// Stride 2: S16, S18, S20, S22.
	for (unsigned r = 0; r < 32; r++)
		set_sreg(r, f2u((float)r));
	inst = CP10 | ext_bits(FNEG) | sd_field(16) | sm_field(24);
	EXPECT_EQ(kernel::vfp_single_cpdo(inst, len4 | FPSCR_STRIDE_MASK), 0u);
	for (unsigned i = 0; i < 4; i++)
		EXPECT_EQ(sreg(16 + 2 * i), f2u(-(float)(24 + 2 * i))) << i;
	EXPECT_EQ(sreg(17), f2u(17.0f));

	// A destination in bank 0 makes the whole instruction scalar.
	for (unsigned r = 0; r < 32; r++)
		set_sreg(r, f2u((float)r));
	inst = CP10 | fop_bits(FADD) | sd_field(4) | sn_field(12) | sm_field(20);
	EXPECT_EQ(kernel::vfp_single_cpdo(inst, len4), 0u);
	EXPECT_EQ(sreg(4), f2u(32.0f));
	EXPECT_EQ(sreg(5), f2u(5.0f));

	// Comparisons are scalar whatever LEN says.
	set_sreg(12, f2u(1.0f));
	set_sreg(13, f2u(-1.0f));
	inst = CP10 | ext_bits(FCMPZ) | sd_field(12);
	EXPECT_EQ(kernel::vfp_single_cpdo(inst, len4), FPSCR_C);
}

struct double_case {
	const char *what;
	unsigned op;
	u64 n, m;
	u32 mode;
	u64 bits;
	u32 flags;
};

TEST_F(VfpEmulate, DoublePrecisionArithmetic)
{
	const u64 one = d2u(1.0), dmax = 0x7fefffffffffffffull, dinf = 0x7ff0000000000000ull;
	const u64 dnan = 0x7ff8000000000000ull;
	const double_case cases[] = {
		{"1/3 to nearest", FDIV, one, d2u(3.0), RN, 0x3fd5555555555555ull, IXC},
		{"1/3 towards +inf", FDIV, one, d2u(3.0), RP, 0x3fd5555555555556ull, IXC},
		{"1 + 2^-53 ties to even", FADD, one, d2u(0x1p-53), RN, one, IXC},
		{"1 + 3*2^-53 rounds up", FADD, one, d2u(0x1.8p-52), RN, 0x3ff0000000000002ull, IXC},
		{"x - x towards -inf", FSUB, d2u(5.5), d2u(5.5), RM, 0x8000000000000000ull, 0},
		{"max * 2 to nearest", FMUL, dmax, d2u(2.0), RN, dinf, OFC | IXC},
		{"max * 2 towards zero", FMUL, dmax, d2u(2.0), RZ, dmax, OFC | IXC},
		{"exact smallest denormal", FMUL, d2u(0x1p-537), d2u(0x1p-537), RN, 1, 0},
		{"product rounded into denormals", FMUL, d2u(0x1.8p-537), d2u(0x1p-537), RN, 2, UFC | IXC},
		{"0/0", FDIV, 0, 0, RN, dnan, IOC},
		{"-1/+0", FDIV, d2u(-1.0), 0, RN, 0xfff0000000000000ull, DZC},
		{"sNaN + 1 is quieted", FADD, 0x7ff0000000000001ull, one, RN, 0x7ff8000000000001ull, IOC},
		{"qNaN * 1 keeps its payload", FMUL, 0x7ff8000000000abcull, one, RN, 0x7ff8000000000abcull, VFP_NAN_FLAG},
		{"9/7", FDIV, d2u(9.0), d2u(7.0), RN, d2u(9.0 / 7.0), IXC},
	};
	for (const auto &c : cases) {
		result64 r = double_op(c.op, c.n, c.m, rmode(c.mode));
		EXPECT_EQ(r.bits, c.bits) << c.what;
		EXPECT_EQ(r.flags, c.flags) << c.what;
	}
	// Square roots.
	result64 r = double_ext(FSQRT, d2u(2.0), 0);
	EXPECT_EQ(r.bits, 0x3ff6a09e667f3bcdull);
	EXPECT_EQ(r.flags, IXC);
	r = double_ext(FSQRT, d2u(0x1p-1074 * 4), 0);
	EXPECT_EQ(r.bits, d2u(0x1p-536));
	EXPECT_EQ(r.flags, 0u);
	r = double_ext(FSQRT, 0x8000000000000000ull, 0);
	EXPECT_EQ(r.bits, 0x8000000000000000ull);
	EXPECT_EQ(r.flags, 0u);
	r = double_ext(FSQRT, d2u(-4.0), 0);
	EXPECT_EQ(r.bits, dnan);
	EXPECT_EQ(r.flags, IOC);
}

TEST_F(VfpEmulate, DoubleConversions)
{
	const struct {
		const char *what;
		unsigned idx;
		double m;
		u32 mode;
		u32 bits, flags;
	} to_int[] = {
		{"4294967295.5 to unsigned to nearest", FTOUI, 4294967295.5, RN, 0xffffffff, IOC | IXC},
		{"4294967295.5 to unsigned towards zero", FTOUIZ, 4294967295.5, RN, 0xffffffff, IXC},
		{"4294967295.25 to unsigned towards +inf", FTOUI, 4294967295.25, RP, 0xffffffff, IOC | IXC},
		{"2^31 - 0.5 to signed ties up and saturates", FTOSI, 2147483647.5, RN, 0x7fffffff, IOC},
		{"-2^31 - 0.5 to signed ties to even", FTOSI, -2147483648.5, RN, 0x80000000, IXC},
		{"-2^31 - 1 saturates", FTOSI, -2147483649.0, RN, 0x80000000, IOC},
		{"-0.5 to unsigned to nearest", FTOUI, -0.5, RN, 0, IXC},
		{"-1 to unsigned", FTOUIZ, -1.0, RN, 0, IOC},
		{"2^32 to unsigned", FTOUI, 4294967296.0, RN, 0xffffffff, IOC},
		{"-7.5 to signed to nearest", FTOSI, -7.5, RN, (u32)-8, IXC},
	};
	for (const auto &c : to_int) {
		result32 r = double_to_single(c.idx, d2u(c.m), rmode(c.mode));
		EXPECT_EQ(r.bits, c.bits) << c.what;
		EXPECT_EQ(r.flags, c.flags) << c.what;
	}

	// Double to single keeps discarded bits as a sticky bit (here the last
	// fraction bit of the double).
	result32 s = double_to_single(FCVT, d2u(1.0 + 0x1p-24 + 0x1p-52), 0);
	EXPECT_EQ(s.bits, 0x3f800001u);
	EXPECT_EQ(s.flags, IXC);
	s = double_to_single(FCVT, d2u(1.0 + 0x1p-24), 0);
	EXPECT_EQ(s.bits, 0x3f800000u);
	s = double_to_single(FCVT, d2u(0x1p-140), 0);
	EXPECT_EQ(s.bits, 0x00000200u);
	EXPECT_EQ(s.flags, 0u);
	s = double_to_single(FCVT, d2u(1e300), 0);
	EXPECT_EQ(s.bits, PINF);
	EXPECT_EQ(s.flags, OFC | IXC);
	s = double_to_single(FCVT, 0x8000000000000000ull, 0);
	EXPECT_EQ(s.bits, 0x80000000u);

	// Integers to double are exact.
	result64 d = int_to_double(FSITO, 0x80000000u, 0);
	EXPECT_EQ(d.bits, d2u(-2147483648.0));
	d = int_to_double(FUITO, 0xffffffffu, 0);
	EXPECT_EQ(d.bits, d2u(4294967295.0));
	EXPECT_EQ(d.flags, 0u);

	// Single to double is exact, denormals included.
	d = single_to_double(1, 0);
	EXPECT_EQ(d.bits, d2u(0x1p-149));
	EXPECT_EQ(d.flags, 0u);
	d = single_to_double(0x80000000u, 0);
	EXPECT_EQ(d.bits, 0x8000000000000000ull);
	d = single_to_double(NINF, 0);
	EXPECT_EQ(d.bits, 0xfff0000000000000ull);
}

// Comparing with zero uses register number 32, which reads as +0: no other
// register is read.
TEST_F(VfpEmulate, DoubleCompareWithZeroReadsNoRegister)
{
	for (unsigned r = 0; r < 32; r++)
		set_dreg(r, 0x7ff0000000000001ull); // every register a signalling NaN
	set_dreg(5, d2u(1.0));
	EXPECT_EQ(kernel::vfp_double_cpdo(CP11 | ext_bits(FCMPZ) | dd_field(5), 0), FPSCR_C);
	set_dreg(5, 0x8000000000000000ull);
	EXPECT_EQ(kernel::vfp_double_cpdo(CP11 | ext_bits(FCMPEZ) | dd_field(5), 0), FPSCR_Z | FPSCR_C);
	set_dreg(5, d2u(-3.0));
	set_dreg(9, d2u(-2.0));
	EXPECT_EQ(kernel::vfp_double_cpdo(CP11 | ext_bits(FCMP) | dd_field(5) | dm_field(9), 0), FPSCR_N);
}

// Double vectors step through banks of four: D6, D7 from D6; D7, D4 from D7.
// Over D16-D31 the banks continue: a vector from D17 stays in D16-D19, and an
// m there is a vector operand, not a scalar.
TEST_F(VfpEmulate, DoubleShortVectors)
{
	const u32 len2 = 1u << FPSCR_LENGTH_BIT;
	auto fill = [] {
		for (unsigned r = 0; r < 32; r++)
			set_dreg(r, d2u((double)r));
	};

	fill();
	u32 inst = CP11 | ext_bits(FNEG) | dd_field(6) | dm_field(10);
	EXPECT_EQ(kernel::vfp_double_cpdo(inst, len2), 0u);
	EXPECT_EQ(dreg(6), d2u(-10.0));
	EXPECT_EQ(dreg(7), d2u(-11.0));
	EXPECT_EQ(dreg(4), d2u(4.0));

	fill();
	inst = CP11 | ext_bits(FNEG) | dd_field(7) | dm_field(11);
	EXPECT_EQ(kernel::vfp_double_cpdo(inst, len2), 0u);
	EXPECT_EQ(dreg(7), d2u(-11.0));
	EXPECT_EQ(dreg(4), d2u(-8.0));
	EXPECT_EQ(dreg(5), d2u(5.0));

	// m in the first bank is reused by every element.
	fill();
	inst = CP11 | fop_bits(FADD) | dd_field(8) | dn_field(12) | dm_field(1);
	EXPECT_EQ(kernel::vfp_double_cpdo(inst, len2), 0u);
	EXPECT_EQ(dreg(8), d2u(13.0));
	EXPECT_EQ(dreg(9), d2u(14.0));

	fill();
	inst = CP11 | fop_bits(FADD) | dd_field(17) | dn_field(20) | dm_field(19);
	EXPECT_EQ(kernel::vfp_double_cpdo(inst, len2), 0u);
	EXPECT_EQ(dreg(17), d2u(20.0 + 19.0));
	EXPECT_EQ(dreg(18), d2u(21.0 + 16.0));
	EXPECT_EQ(dreg(1), d2u(1.0));
	EXPECT_EQ(dreg(2), d2u(2.0));
}

// Where the emulator's rules depart from IEEE 754 on purpose.
TEST_F(VfpEmulate, NamedDeparturesFromIeee)
{
	// Converting a signalling NaN keeps it signalling (IEEE quiets it).
	result64 d = single_to_double(0x7f800001u, 0);
	EXPECT_EQ(d.bits, 0x7ff0000020000000ull);
	EXPECT_EQ(d.flags, IOC);
	result32 s = double_to_single(FCVT, 0x7ff0000020000000ull, 0);
	EXPECT_EQ(s.bits, 0x7f800001u);
	EXPECT_EQ(s.flags, IOC);
	// One whose payload lies only in the bits that do not fit stays a
	// (signalling) NaN instead of becoming an infinity.
	s = double_to_single(FCVT, 0xfff0000000000001ull, 0);
	EXPECT_EQ(s.bits, 0xff800001u);
	EXPECT_EQ(s.flags, IOC);
	// A quiet NaN converts with no flag and the top of its payload.
	d = single_to_double(0xffc00003u, FPSCR_DEFAULT_NAN);
	EXPECT_EQ(d.bits, 0xfff8000060000000ull);
	EXPECT_EQ(d.flags, 0u);

	// Underflow is detected before rounding, except that a result rounded up
	// into the normal range drops it unless it lands exactly on the smallest
	// normal from a tie.
	// (2^-126 - 2^-150) rounds up to 2^-126 from exactly halfway: UFC kept.
	result32 r = single_op(FMUL, 0x3f7fffff /* 1 - 2^-24 */, 0x00800000 /* 2^-126 */, rmode(RN));
	EXPECT_EQ(r.bits, 0x00800000u);
	EXPECT_EQ(r.flags, UFC | IXC);
	// Just above the tie, 2^-126 - 2^-152 (one rounding of 2^-126 plus a
	// tiny product): rounded up to a normal result, UFC is dropped.
	r = single_op(FMAC, 0x19800000 /* 2^-76 */, 0x99800000 /* -2^-76 */, rmode(RN), 0x00800000);
	EXPECT_EQ(r.bits, 0x00800000u);
	EXPECT_EQ(r.flags, IXC);
	// Towards zero the same sum stays tiny and inexact: UFC.
	r = single_op(FMAC, 0x19800000, 0x99800000, rmode(RZ), 0x00800000);
	EXPECT_EQ(r.bits, 0x007fffffu);
	EXPECT_EQ(r.flags, UFC | IXC);

	// A double rounding up past 2^32 - 1 keeps 0xffffffff, with both flags.
	s = double_to_single(FTOUI, d2u(4294967295.75), rmode(RN));
	EXPECT_EQ(s.bits, 0xffffffffu);
	EXPECT_EQ(s.flags, IOC | IXC);

	// A negative value above -0.5 rounded towards -inf to unsigned raises
	// IXC with IOC.
	s = single_ext(FTOUI, 0xbe800000 /* -0.25 */, rmode(RM));
	EXPECT_EQ(s.bits, 0u);
	EXPECT_EQ(s.flags, IOC | IXC);

	// Denormal operands of an integer conversion raise input-denormal.
	s = single_ext(FTOSIZ, 0x00000010, 0);
	EXPECT_EQ(s.bits, 0u);
	EXPECT_EQ(s.flags, IDC | IXC);
	s = double_to_single(FTOUI, 1, rmode(RP));
	EXPECT_EQ(s.bits, 1u);
	EXPECT_EQ(s.flags, IDC | IXC);
}

} // namespace
