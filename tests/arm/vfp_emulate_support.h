// Test support for the floating-point emulator: instruction encodings, the
// hosted register file, and one-call wrappers that run an operation on fixed
// registers and return the result and the flags.
#pragma once
#include <cstdint>
#include <cstring>

#include "../../arch/arm/vfp/vfp.h"

namespace vfptest {

using kernel::u32;
using kernel::u64;
using kernel::s32;

// The operation index of the main table (bits 23, 6, 21, 20).
enum fop : unsigned { FMAC, FMSC, FMUL, FADD, FNMAC, FNMSC, FNMUL, FSUB, FDIV };
// The extension index ((bits 19:16 << 1) | bit 7).
enum fext : unsigned {
	FCPY = 0, FABS = 1, FNEG = 2, FSQRT = 3, FCMP = 8, FCMPE = 9, FCMPZ = 10, FCMPEZ = 11,
	FCVT = 15, FUITO = 16, FSITO = 17, FTOUI = 24, FTOUIZ = 25, FTOSI = 26, FTOSIZ = 27,
};

constexpr u32 CP10 = 0x0e000a00; // single precision
constexpr u32 CP11 = 0x0e000b00; // double precision

inline u32 fop_bits(unsigned op)
{
	return ((op & 8u) << 20) | ((op & 4u) << 4) | ((op & 3u) << 20);
}
inline u32 ext_bits(unsigned idx) { return fop_bits(15) | ((idx >> 1) << 16) | ((idx & 1u) << 7); }

inline u32 sd_field(unsigned r) { return ((r >> 1) << 12) | ((r & 1u) << 22); }
inline u32 sn_field(unsigned r) { return ((r >> 1) << 16) | ((r & 1u) << 7); }
inline u32 sm_field(unsigned r) { return (r >> 1) | ((r & 1u) << 5); }
inline u32 dd_field(unsigned r) { return ((r & 15u) << 12) | ((r >> 4) << 22); }
inline u32 dn_field(unsigned r) { return ((r & 15u) << 16) | ((r >> 4) << 7); }
inline u32 dm_field(unsigned r) { return (r & 15u) | ((r >> 4) << 5); }

inline u32 rmode(unsigned mode) { return mode << FPSCR_RMODE_BIT; }

inline void clear_regs() { std::memset(kernel::hosted_vfp_this_cpu()->d, 0, sizeof(kernel::hosted_vfp_unit::d)); }
inline u32 sreg(unsigned r) { return kernel::vfp_get_float(r); }
inline void set_sreg(unsigned r, u32 v) { kernel::vfp_put_float(v, r); }
inline u64 dreg(unsigned r) { return kernel::vfp_get_double(r); }
inline void set_dreg(unsigned r, u64 v) { kernel::vfp_put_double(v, r); }

struct result32 {
	u32 bits;
	u32 flags;
};
struct result64 {
	u64 bits;
	u32 flags;
};

// S2 = S4 op S6 (S2 first holds acc, for the multiply-accumulate forms).
inline result32 single_op(unsigned op, u32 n, u32 m, u32 fpscr, u32 acc = 0)
{
	set_sreg(2, acc);
	set_sreg(4, n);
	set_sreg(6, m);
	u32 flags = kernel::vfp_single_cpdo(CP10 | fop_bits(op) | sd_field(2) | sn_field(4) | sm_field(6), fpscr);
	return {sreg(2), flags};
}

// S2 = op S6 (a comparison compares S2, preset to acc, with S6).
inline result32 single_ext(unsigned idx, u32 m, u32 fpscr, u32 acc = 0)
{
	set_sreg(2, acc);
	set_sreg(6, m);
	u32 flags = kernel::vfp_single_cpdo(CP10 | ext_bits(idx) | sd_field(2) | sm_field(6), fpscr);
	return {sreg(2), flags};
}

// D2 = D4 op D6.
inline result64 double_op(unsigned op, u64 n, u64 m, u32 fpscr, u64 acc = 0)
{
	set_dreg(2, acc);
	set_dreg(4, n);
	set_dreg(6, m);
	u32 flags = kernel::vfp_double_cpdo(CP11 | fop_bits(op) | dd_field(2) | dn_field(4) | dm_field(6), fpscr);
	return {dreg(2), flags};
}

// D2 = op D6.
inline result64 double_ext(unsigned idx, u64 m, u32 fpscr, u64 acc = 0)
{
	set_dreg(2, acc);
	set_dreg(6, m);
	u32 flags = kernel::vfp_double_cpdo(CP11 | ext_bits(idx) | dd_field(2) | dm_field(6), fpscr);
	return {dreg(2), flags};
}

// S2 = op D6 (double to single or to integer).
inline result32 double_to_single(unsigned idx, u64 m, u32 fpscr)
{
	set_sreg(2, 0);
	set_dreg(6, m);
	u32 flags = kernel::vfp_double_cpdo(CP11 | ext_bits(idx) | sd_field(2) | dm_field(6), fpscr);
	return {sreg(2), flags};
}

// D2 = op S13 (integer to double).
inline result64 int_to_double(unsigned idx, u32 m, u32 fpscr)
{
	set_dreg(2, 0);
	set_sreg(13, m);
	u32 flags = kernel::vfp_double_cpdo(CP11 | ext_bits(idx) | dd_field(2) | sm_field(13), fpscr);
	return {dreg(2), flags};
}

// D2 = S6 converted to double.
inline result64 single_to_double(u32 m, u32 fpscr)
{
	set_dreg(2, 0);
	set_sreg(6, m);
	u32 flags = kernel::vfp_single_cpdo(CP10 | ext_bits(FCVT) | dd_field(2) | sm_field(6), fpscr);
	return {dreg(2), flags};
}

inline u32 f2u(float f)
{
	u32 u;
	std::memcpy(&u, &f, 4);
	return u;
}
inline float u2f(u32 u)
{
	float f;
	std::memcpy(&f, &u, 4);
	return f;
}
inline u64 d2u(double d)
{
	u64 u;
	std::memcpy(&u, &d, 8);
	return u;
}
inline double u2d(u64 u)
{
	double d;
	std::memcpy(&d, &u, 8);
	return d;
}

} // namespace vfptest
