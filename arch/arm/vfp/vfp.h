// The floating-point emulator's internals: the unpacked number forms, the
// operation result word, the instruction fields and the shared helpers of
// the single- and double-precision halves.
#pragma once
#include "morva/types.h"
#include "asm/vfp.h"

KERNEL_BEGIN

// The operation result word: exception flags at their FPSCR positions, the
// NaN marker, and a comparison's N Z C V.
constexpr u32 VFP_NAN_FLAG = 0x100;
// An instruction with no operation (its row of the table is empty).
constexpr u32 VFP_EXCEPTION_ERROR = 0xffffffffu & ~VFP_NAN_FLAG;
constexpr u32 VFP_UNDEFINED = 0xffffffffu;

// Number classes (the results of vfp_single_type/vfp_double_type).
constexpr int VFP_NUMBER = 1 << 0;
constexpr int VFP_ZERO = 1 << 1;
constexpr int VFP_DENORMAL = 1 << 2;
constexpr int VFP_INFINITY = 1 << 3;
constexpr int VFP_NAN = 1 << 4;
constexpr int VFP_NAN_SIGNAL = 1 << 5;
constexpr int VFP_QNAN = VFP_NAN;
constexpr int VFP_SNAN = VFP_NAN | VFP_NAN_SIGNAL;

// Single precision: the fraction at bits 29:7, the integer bit at bit 30.
struct vfp_single {
	s16 exponent;
	u16 sign;
	u32 significand;
};

constexpr int VFP_SINGLE_MANTISSA_BITS = 23;
constexpr int VFP_SINGLE_EXPONENT_BITS = 8;
constexpr int VFP_SINGLE_LOW_BITS = 32 - VFP_SINGLE_MANTISSA_BITS - 2; // 7
constexpr u32 VFP_SINGLE_LOW_BITS_MASK = (1u << VFP_SINGLE_LOW_BITS) - 1;
constexpr u32 VFP_SINGLE_SIGNIFICAND_QNAN = 1u << (VFP_SINGLE_MANTISSA_BITS - 1 + VFP_SINGLE_LOW_BITS);
constexpr u32 VFP_SINGLE_INTEGER_BIT = 1u << 30;

inline u32 vfp_single_packed_sign(u32 v) { return v & 0x80000000u; }
inline u32 vfp_single_packed_exponent(u32 v) { return (v >> VFP_SINGLE_MANTISSA_BITS) & 0xff; }
inline u32 vfp_single_packed_mantissa(u32 v) { return v & ((1u << VFP_SINGLE_MANTISSA_BITS) - 1); }
inline u32 vfp_single_packed_abs(u32 v) { return v & ~0x80000000u; }

inline void vfp_single_unpack(struct vfp_single *s, s32 val)
{
	u32 v = (u32)val;
	s->sign = (u16)((v >> 16) & 0x8000);
	s->exponent = (s16)vfp_single_packed_exponent(v);
	u32 significand = vfp_single_packed_mantissa(v) << VFP_SINGLE_LOW_BITS;
	if (s->exponent && s->exponent != 255)
		significand |= VFP_SINGLE_INTEGER_BIT;
	s->significand = significand;
}

// Packing adds the fields, so an integer bit at bit 30 carries into the
// exponent: callers hand over an exponent one below the field they mean.
inline s32 vfp_single_pack(const struct vfp_single *s)
{
	u32 val = ((u32)s->sign << 16) + ((u32)(s32)s->exponent << VFP_SINGLE_MANTISSA_BITS) +
		  (s->significand >> VFP_SINGLE_LOW_BITS);
	return (s32)val;
}

int vfp_single_type(const struct vfp_single *s);

// Double precision: the fraction at bits 61:10, the integer bit at bit 62.
struct vfp_double {
	s16 exponent;
	u16 sign;
	u64 significand;
};

constexpr int VFP_DOUBLE_MANTISSA_BITS = 52;
constexpr int VFP_DOUBLE_EXPONENT_BITS = 11;
constexpr int VFP_DOUBLE_LOW_BITS = 64 - VFP_DOUBLE_MANTISSA_BITS - 2; // 10
constexpr u64 VFP_DOUBLE_LOW_BITS_MASK = (1ull << VFP_DOUBLE_LOW_BITS) - 1;
constexpr u64 VFP_DOUBLE_SIGNIFICAND_QNAN = 1ull << (VFP_DOUBLE_MANTISSA_BITS - 1 + VFP_DOUBLE_LOW_BITS);
constexpr u64 VFP_DOUBLE_INTEGER_BIT = 1ull << 62;

inline u64 vfp_double_packed_sign(u64 v) { return v & (1ull << 63); }
inline u32 vfp_double_packed_exponent(u64 v) { return (u32)(v >> VFP_DOUBLE_MANTISSA_BITS) & 0x7ff; }
inline u64 vfp_double_packed_mantissa(u64 v) { return v & ((1ull << VFP_DOUBLE_MANTISSA_BITS) - 1); }
inline u64 vfp_double_packed_abs(u64 v) { return v & ~(1ull << 63); }

inline void vfp_double_unpack(struct vfp_double *s, s64 val)
{
	u64 v = (u64)val;
	s->sign = (u16)((v >> 48) & 0x8000);
	s->exponent = (s16)vfp_double_packed_exponent(v);
	u64 significand = vfp_double_packed_mantissa(v) << VFP_DOUBLE_LOW_BITS;
	if (s->exponent && s->exponent != 2047)
		significand |= VFP_DOUBLE_INTEGER_BIT;
	s->significand = significand;
}

inline s64 vfp_double_pack(const struct vfp_double *s)
{
	u64 val = ((u64)s->sign << 48) + ((u64)(s64)s->exponent << VFP_DOUBLE_MANTISSA_BITS) +
		  (s->significand >> VFP_DOUBLE_LOW_BITS);
	return (s64)val;
}

int vfp_double_type(const struct vfp_double *s);

inline u16 vfp_sign_negate(u16 sign) { return sign ^ 0x8000; }

// Shifts that fold every bit shifted out into bit 0.
inline u32 vfp_shiftright32jamming(u32 val, unsigned int shift)
{
	if (shift) {
		if (shift < 32)
			val = val >> shift | ((val << (32 - shift)) != 0);
		else
			val = val != 0;
	}
	return val;
}

inline u64 vfp_shiftright64jamming(u64 val, unsigned int shift)
{
	if (shift) {
		if (shift < 64)
			val = val >> shift | ((val << (64 - shift)) != 0);
		else
			val = val != 0;
	}
	return val;
}

inline u32 vfp_hi64to32jamming(u64 val)
{
	return (u32)(val >> 32) | ((u32)val != 0);
}

// 128-bit arithmetic on (high, low) pairs.
inline void add128(u64 *resh, u64 *resl, u64 nh, u64 nl, u64 mh, u64 ml)
{
	u64 l = nl + ml;
	*resh = nh + mh + (l < nl);
	*resl = l;
}

inline void sub128(u64 *resh, u64 *resl, u64 nh, u64 nl, u64 mh, u64 ml)
{
	*resh = nh - mh - (nl < ml);
	*resl = nl - ml;
}

inline void mul64to128(u64 *resh, u64 *resl, u64 n, u64 m)
{
	u64 nl = (u32)n, nh = n >> 32, ml = (u32)m, mh = m >> 32;
	u64 ll = nl * ml, lh = nl * mh, hl = nh * ml, hh = nh * mh;
	u64 mid = (ll >> 32) + (u32)lh + (u32)hl;
	*resl = (mid << 32) | (u32)ll;
	*resh = hh + (lh >> 32) + (hl >> 32) + (mid >> 32);
}

inline u64 vfp_hi64multiply64(u64 n, u64 m)
{
	u64 rh, rl;
	mul64to128(&rh, &rl, n, m);
	return rh | (rl != 0);
}

// Instruction fields.
inline unsigned int vfp_get_sd(u32 inst) { return ((inst >> 11) & 0x1e) | ((inst >> 22) & 1); }
inline unsigned int vfp_get_sn(u32 inst) { return ((inst >> 15) & 0x1e) | ((inst >> 7) & 1); }
inline unsigned int vfp_get_sm(u32 inst) { return ((inst << 1) & 0x1e) | ((inst >> 5) & 1); }
inline unsigned int vfp_get_dd(u32 inst) { return ((inst >> 18) & 0x10) | ((inst >> 12) & 0xf); }
inline unsigned int vfp_get_dn(u32 inst) { return ((inst >> 3) & 0x10) | ((inst >> 16) & 0xf); }
inline unsigned int vfp_get_dm(u32 inst) { return ((inst >> 1) & 0x10) | (inst & 0xf); }

// The operation index (bits 23, 6, 21, 20); 15 selects the extension table,
// indexed by (bits 19:16 << 1) | bit 7.
inline unsigned int vfp_fop_index(u32 inst)
{
	return ((inst >> 20) & 8) | ((inst >> 4) & 4) | ((inst >> 20) & 3);
}
constexpr unsigned int VFP_FOP_EXT = 15;
inline unsigned int vfp_fext_index(u32 inst) { return ((inst >> 15) & 0x1e) | ((inst >> 7) & 1); }

// Row flags of the operation tables.
constexpr u32 OP_SCALAR = 1u << 0;
constexpr u32 OP_SD = 1u << 1; // double table: destination is a single register
constexpr u32 OP_DD = 1u << 1; // single table: destination is a double register
constexpr u32 OP_SM = 1u << 2; // double table: m is a single register

// Register access, one routine per register.
u32 vfp_get_float(unsigned int reg);
void vfp_put_float(u32 val, unsigned int reg);
u64 vfp_get_double(unsigned int reg);
void vfp_put_double(u64 val, unsigned int reg);
// The register number that reads as +0 in vfp_get_double.
constexpr unsigned int VFP_REG_ZERO = 32;

// The capability bits of a unit with these feature registers.
unsigned int vfp_hwcaps(u32 mvfr0, u32 mvfr1, u32 isar6);

u32 vfp_single_cpdo(u32 inst, u32 fpscr);
u32 vfp_double_cpdo(u32 inst, u32 fpscr);

u32 __vfp_single_normaliseround(int sd, struct vfp_single *vs, u32 fpscr, u32 exceptions);
u32 vfp_double_normaliseround(int dd, struct vfp_double *vd, u32 fpscr, u32 exceptions);
u32 vfp_estimate_sqrt_significand(u32 exponent, u32 significand);
u64 vfp_estimate_div128to64(u64 n, u64 m);

KERNEL_END
