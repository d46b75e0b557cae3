// Single-precision half of the floating-point emulator: the instructions the
// VFP unit bounced, executed with IEEE 754 rounding, flags and NaN rules on
// the live registers.
#include "vfp.h"
#include "morva/printk.h"

// Executes one bounced single-precision instruction. vfp_single_cpdo decodes it, picks a handler
// from one of two tables and runs it once per element of a short vector, collecting the flags each
// run returns. The arithmetic handlers split their operands into sign, exponent and a significand
// with its leading one at bit 30, settle NaNs, infinities and zeros first, and leave rounding,
// packing and the register write to __vfp_single_normaliseround. Handlers get FPSCR as a value and
// never write it; the caller folds the returned flags in. The only state is the live register
// file, so the unit must stay enabled throughout.
KERNEL_BEGIN

namespace {

const struct vfp_single vfp_single_default_qnan = {
	.exponent = 255,
	.sign = 0,
	.significand = VFP_SINGLE_SIGNIFICAND_QNAN,
};

// Moves the leading one up to bit 30, where normal numbers have it, and lowers the exponent to
// match, below zero if need be. A significand of 0x80 has 24 leading zeros, so it is shifted by 23
// and gets exponent -22. The significand must not be zero, because __builtin_clz(0) is undefined.
static inline void vfp_single_normalise_denormal(struct vfp_single *vs)
{
	int bits = __builtin_clz(vs->significand);
	vs->exponent = (s16)(2 - bits);
	vs->significand <<= bits - 1;
}

// Afterwards a nonzero value may have exponent 0 or less, so later code can recognise zero only by
// testing exponent and significand together.
static inline void unpack_normalised(struct vfp_single *vs, s32 val)
{
	vfp_single_unpack(vs, val);
	if (vs->exponent == 0 && vs->significand)
		vfp_single_normalise_denormal(vs);
}

// A directed mode increases the magnitude only when its direction agrees with the sign; in the
// opposite case it truncates, as rounding toward zero does.
static inline bool round_away(u32 rmode, u16 sign)
{
	return (rmode == FPSCR_ROUND_PLUSINF && !sign) || (rmode == FPSCR_ROUND_MINUSINF && sign);
}

} // namespace

// Classifies by the raw exponent field, so a denormal must be classified before it is normalised.
// Callers test the result with masks, where VFP_NAN matches both kinds of NaN.
int vfp_single_type(const struct vfp_single *s)
{
	int type = VFP_NUMBER;
	if (s->exponent == 255) {
		if (s->significand == 0)
			type = VFP_INFINITY;
		else if (s->significand & VFP_SINGLE_SIGNIFICAND_QNAN)
			type = VFP_QNAN;
		else
			type = VFP_SNAN;
	} else if (s->exponent == 0) {
		type = s->significand == 0 ? VFP_ZERO : VFP_DENORMAL;
	}
	return type;
}

// Rounds the value to 24 bits in the mode fpscr selects, writes it to sd and returns the incoming
// exceptions plus any raised here. A NaN must arrive with exceptions nonzero, or it would be
// rounded as a number.
u32 __vfp_single_normaliseround(int sd, struct vfp_single *vs, u32 fpscr, u32 exceptions)
{
	// Exponent 255 alone does not mean infinity or NaN: an unrounded product may hold 255 and
	// still drop to a finite exponent once normalised. Only a zero significand or an exception
	// flag marks a finished special value.
	if (!(vs->exponent == 255 && (vs->significand == 0 || exceptions))) {
		if (vs->significand == 0) {
			vs->exponent = 0;
		} else {
			int exponent = vs->exponent;
			u32 significand = vs->significand;

			// The leading one goes to bit 31, leaving eight bits to round away below the 24 that
			// are kept. The exponent ends one below the packed field, since the leading one adds
			// the missing 1 when packed: integer 1 from vfp_single_fuito starts at 157, shifts by
			// 31 to 126 and packs as 127.
			int shift = __builtin_clz(significand);
			exponent -= shift;
			significand <<= shift;

			bool underflow = false;
			// Too small for a normal number: shift down to a denormal with exponent 0. Underflow
			// is noted only if bits will be lost, so an exact denormal raises nothing.
			if (exponent < 0) {
				significand = vfp_shiftright32jamming(significand, -exponent);
				exponent = 0;
				underflow = (significand & 0xff) != 0;
			}

			u32 rmode = fpscr & FPSCR_RMODE_MASK;
			u32 incr = 0;
			// Bit 8 is the lowest kept bit. For a tie, low bits 0x80, adding 0x7f to an even value
			// does not reach bit 8, while adding 0x80 to an odd one carries and makes it even.
			if (rmode == FPSCR_ROUND_NEAREST)
				incr = (significand & (1u << 8)) ? 0x80 : 0x7f;
			else if (round_away(rmode, vs->sign))
				incr = 0xff;

			// The addition would wrap, so halve first, keeping the lost bit as a sticky bit.
			// 0xffffffff becomes 0x7fffffff with incr 0x40, and the sum 0x8000003f has its leading
			// one back at bit 31.
			if (significand + incr < significand) {
				exponent += 1;
				significand = (significand >> 1) | (significand & 1);
				incr >>= 1;
			}

			if (significand & 0xff)
				exceptions |= FPSCR_IXC;

			significand += incr;

			if (exponent >= 254) {
				exceptions |= FPSCR_OFC | FPSCR_IXC;
				// Without an increment the mode truncates for this sign, so overflow stops at the
				// largest finite number; exponent 253 gains 1 from the leading one and packs as
				// 254. Other cases give infinity.
				if (incr == 0) {
					vs->exponent = 253;
					vs->significand = 0x7fffffff;
				} else {
					vs->exponent = 255;
					vs->significand = 0;
				}
			} else {
				if (significand >> 8 == 0)
					exponent = 0;
				if (exponent || significand > 0x80000000u)
					underflow = false;
				if (underflow)
					exceptions |= FPSCR_UFC;
				vs->exponent = (s16)exponent;
				vs->significand = significand >> 1;
			}
		}
	}
	vfp_put_float((u32)vfp_single_pack(vs), sd);
	return exceptions;
}

namespace {

static inline u32 vfp_single_normaliseround(int sd, struct vfp_single *vs, u32 fpscr, u32 exceptions)
{
	return __vfp_single_normaliseround(sd, vs, fpscr, exceptions);
}

// The NaN result of an operation on n and (when given) m.
static u32 vfp_propagate_nan(struct vfp_single *vsd, struct vfp_single *vsn, struct vfp_single *vsm, u32 fpscr)
{
	int tn = vfp_single_type(vsn);
	int tm = vsm ? vfp_single_type(vsm) : 0;
	const struct vfp_single *nan;

	if (fpscr & FPSCR_DEFAULT_NAN) {
		nan = &vfp_single_default_qnan;
	} else {
		// A signalling NaN beats a quiet one, and n beats m among equals. With no m, tm is 0 and n
		// is chosen. The quiet bit is then set in the operand itself before it is copied.
		struct vfp_single *chosen = (tn == VFP_SNAN || (tm != VFP_SNAN && tn == VFP_QNAN)) ? vsn : vsm;
		chosen->significand |= VFP_SINGLE_SIGNIFICAND_QNAN;
		nan = chosen;
	}
	*vsd = *nan;
	// Even a quiet NaN returns a nonzero value, which keeps __vfp_single_normaliseround from
	// rounding it. vfp_emulate_instruction strips VFP_NAN_FLAG before the flags reach FPSCR.
	return (tn == VFP_SNAN || tm == VFP_SNAN) ? FPSCR_IOC : VFP_NAN_FLAG;
}

// Copies, absolute value and negation move bits only.
static u32 vfp_single_fcpy(int sd, int, s32 m, u32) { vfp_put_float((u32)m, sd); return 0; }
static u32 vfp_single_fabs(int sd, int, s32 m, u32) { vfp_put_float(vfp_single_packed_abs((u32)m), sd); return 0; }
static u32 vfp_single_fneg(int sd, int, s32 m, u32) { vfp_put_float((u32)m ^ 0x80000000u, sd); return 0; }

} // namespace

u32 vfp_estimate_sqrt_significand(u32 exponent, u32 significand)
{
	static const u16 sqrt_oddadjust[] = {
		0x0004, 0x0022, 0x005d, 0x00b1, 0x011d, 0x019f, 0x0236, 0x02e0,
		0x039c, 0x0468, 0x0545, 0x0631, 0x072b, 0x0832, 0x0946, 0x0a67,
	};
	static const u16 sqrt_evenadjust[] = {
		0x0a2d, 0x08af, 0x075a, 0x0629, 0x051a, 0x0429, 0x0356, 0x029e,
		0x0200, 0x0179, 0x0109, 0x00af, 0x0068, 0x0034, 0x0012, 0x0002,
	};
	if ((significand & 0xc0000000u) != 0x40000000u)
		pr_warn("VFP: estimate_sqrt: invalid significand\n");

	u32 a = significand << 1;
	unsigned int index = (a >> 27) & 15;
	u32 z;
	if (exponent & 1) {
		z = 0x4000 + (a >> 17) - sqrt_oddadjust[index];
		z = ((a / z) << 14) + (z << 15);
		a >>= 1;
	} else {
		z = 0x8000 + (a >> 17) - sqrt_evenadjust[index];
		z = a / z + z;
		// From 0x20000 upward, z << 15 would no longer fit in 32 bits, so the guess saturates.
		z = (z >= 0x20000) ? 0xffff8000u : (z << 15);
		if (z <= a)
			return (u32)((s32)a >> 1);
	}
	// A last averaging step: half of a / z plus half of z. The 64-bit dividend keeps the full
	// precision of the quotient.
	u64 v = ((u64)a << 31) / z;
	return (u32)v + (z >> 1);
}

namespace {

static u32 vfp_single_fsqrt(int sd, int, s32 m, u32 fpscr)
{
	struct vfp_single vsm, vsd;
	vfp_single_unpack(&vsm, m);
	int tm = vfp_single_type(&vsm);
	if (tm & (VFP_NAN | VFP_INFINITY)) {
		u32 ret = 0;
		if (tm & VFP_NAN) {
			ret = vfp_propagate_nan(&vsd, &vsm, nullptr, fpscr);
		} else if (vsm.sign == 0) {
			vsd = vsm;
		} else {
			vsd = vfp_single_default_qnan;
			ret = FPSCR_IOC;
		}
		vfp_put_float((u32)vfp_single_pack(&vsd), sd);
		return ret;
	}

	// sqrt(+/-0) is the same zero.
	if (tm & VFP_ZERO) {
		vfp_put_float((u32)m, sd);
		return 0;
	}
	if (tm & VFP_DENORMAL)
		vfp_single_normalise_denormal(&vsm);
	if (vsm.sign) {
		vfp_put_float((u32)vfp_single_pack(&vfp_single_default_qnan), sd);
		return FPSCR_IOC;
	}

	vsd.sign = 0;
	// The arithmetic shift rounds down, so exponents below 127, including the negative ones of
	// normalised denormals, halve correctly. The dropped odd bit is made up by the significand.
	vsd.exponent = (s16)(((vsm.exponent - 127) >> 1) + 127);
	vsd.significand = vfp_estimate_sqrt_significand((u32)(s32)vsm.exponent, vsm.significand) + 2;

	// Rounding later drops eight bits, so exact results and ties have the low seven bits clear.
	// Only an estimate just above such a point needs the exact correction; elsewhere the nonzero
	// low bits already mark the result as inexact.
	if ((vsd.significand & 0x7f) <= 5) {
		// Adding 2 to the estimate wrapped past 32 bits, so take the largest significand.
		if (vsd.significand < 2) {
			vsd.significand = 0xffffffffu;
		} else {
			// An even biased exponent means an odd power of two, whose spare factor of 2 goes into
			// the radicand.
			vsm.significand <<= !(vsm.exponent & 1);
			u64 term = (u64)vsd.significand * vsd.significand;
			u64 rem = ((u64)vsm.significand << 32) - term;
			// Steps down until the square no longer exceeds the radicand. Going from s + 1 to s
			// shrinks the square by 2s + 1, which is what rem gets back. For 1.0 the start
			// 0x80000002 takes two steps to 0x80000000 with rem 0, an exact root.
			while ((s64)rem < 0) {
				vsd.significand -= 1;
				rem += ((u64)vsd.significand << 1) | 1;
			}
			vsd.significand |= rem != 0;
		}
	}
	vsd.significand = vfp_shiftright32jamming(vsd.significand, 1);
	return vfp_single_normaliseround(sd, &vsd, fpscr, 0);
}

// Comparisons set only N Z C V (and IOC); they write no register.
static u32 vfp_compare(int sd, bool signal_on_qnan, s32 m, u32 fpscr)
{
	u32 d = vfp_get_float(sd), um = (u32)m;
	u32 ret = 0;

	if (vfp_single_packed_exponent(um) == 255 && vfp_single_packed_mantissa(um)) {
		// C and V together report an unordered comparison. The top mantissa bit marks a quiet NaN,
		// which raises IOC only for the signalling compares.
		ret |= FPSCR_C | FPSCR_V;
		if (signal_on_qnan || !(vfp_single_packed_mantissa(um) & (1u << (VFP_SINGLE_MANTISSA_BITS - 1))))
			ret |= FPSCR_IOC;
	}
	if (vfp_single_packed_exponent(d) == 255 && vfp_single_packed_mantissa(d)) {
		ret |= FPSCR_C | FPSCR_V;
		if (signal_on_qnan || !(vfp_single_packed_mantissa(d) & (1u << (VFP_SINGLE_MANTISSA_BITS - 1))))
			ret |= FPSCR_IOC;
	}
	if (ret == 0) {
		// The second test makes +0 and -0 equal although their bits differ.
		if (d == um || vfp_single_packed_abs(d | um) == 0)
			ret = FPSCR_Z | FPSCR_C;
		else if (vfp_single_packed_sign(d ^ um))
			ret = vfp_single_packed_sign(d) ? FPSCR_N : FPSCR_C;
		else if ((vfp_single_packed_sign(d) != 0) != ((s32)d < m))
			ret = FPSCR_N;
		else
			ret = FPSCR_C;
	}
	return ret;
}

static u32 vfp_single_fcmp(int sd, int, s32 m, u32 fpscr) { return vfp_compare(sd, false, m, fpscr); }
static u32 vfp_single_fcmpe(int sd, int, s32 m, u32 fpscr) { return vfp_compare(sd, true, m, fpscr); }
static u32 vfp_single_fcmpz(int sd, int, s32, u32 fpscr) { return vfp_compare(sd, false, 0, fpscr); }
static u32 vfp_single_fcmpez(int sd, int, s32, u32 fpscr) { return vfp_compare(sd, true, 0, fpscr); }

static u32 vfp_single_fcvtd(int dd, int, s32 m, u32 fpscr)
{
	struct vfp_single vsm;
	struct vfp_double vdd;
	u32 exceptions = 0;

	vfp_single_unpack(&vsm, m);
	int tm = vfp_single_type(&vsm);

	// A signalling NaN raises invalid operation and stays signalling.
	if (tm == VFP_SNAN)
		exceptions = FPSCR_IOC;
	if (tm & VFP_DENORMAL)
		vfp_single_normalise_denormal(&vsm);

	// Bit 30 moves to bit 62 and the exponent is rebiased from 127 to 1023. Every single denormal
	// is a normal double, which is why it was normalised first.
	vdd.sign = vsm.sign;
	vdd.significand = (u64)vsm.significand << 32;

	if (tm & (VFP_INFINITY | VFP_NAN)) {
		vdd.exponent = 2047;
		vfp_put_double((u64)vfp_double_pack(&vdd), dd);
		return exceptions;
	}
	if (tm & VFP_ZERO)
		vdd.exponent = 0;
	else
		vdd.exponent = (s16)(vsm.exponent + (1023 - 127));
	return vfp_double_normaliseround(dd, &vdd, fpscr, exceptions);
}

static u32 vfp_single_fuito(int sd, int, s32 m, u32 fpscr)
{
	struct vfp_single vs;
	vs.sign = 0;
	// Bit 30 of the significand weighs 2^30 here, hence 157; normalising finds the true exponent
	// from the leading one.
	vs.exponent = 127 + 31 - 1;
	vs.significand = (u32)m;
	return vfp_single_normaliseround(sd, &vs, fpscr, 0);
}

static u32 vfp_single_fsito(int sd, int, s32 m, u32 fpscr)
{
	struct vfp_single vs;
	vs.sign = (u16)(((u32)m & 0x80000000u) >> 16);
	vs.exponent = 127 + 31 - 1;
	// Negating as unsigned also handles 0x80000000, which stays 0x80000000, the right magnitude
	// for -2^31.
	vs.significand = vs.sign ? -(u32)m : (u32)m;
	return vfp_single_normaliseround(sd, &vs, fpscr, 0);
}

// Single to integer; is_signed selects the signed result, rmode the rounding.
static u32 single_to_int(int sd, s32 m, u32 rmode, bool is_signed)
{
	struct vfp_single vsm;
	u32 d, exceptions = 0;

	vfp_single_unpack(&vsm, m);
	int tm = vfp_single_type(&vsm);
	if (tm & VFP_DENORMAL)
		exceptions |= FPSCR_IDC;

	if (tm & VFP_NAN) {
		d = is_signed ? 0 : 0xffffffffu;
		exceptions |= FPSCR_IOC;
	} else if ((tm & VFP_INFINITY) || vsm.exponent >= 127 + 32) {
		if (is_signed)
			d = vsm.sign ? 0x80000000u : 0x7fffffffu;
		else
			d = vsm.sign ? 0 : 0xffffffffu;
		exceptions |= FPSCR_IOC;
	} else if (tm & VFP_ZERO) {
		d = 0;
	} else if (vsm.exponent <= 127 - 2) {
		// 0 < |m| < 0.5 (denormals included).
		d = 0;
		exceptions |= FPSCR_IXC;
		if (rmode == FPSCR_ROUND_PLUSINF && vsm.sign == 0) {
			d = 1;
		} else if (rmode == FPSCR_ROUND_MINUSINF && vsm.sign) {
			if (is_signed)
				d = 0xffffffffu;
			else
				exceptions |= FPSCR_IOC;
		}
	} else {
		// d gets the integer part and rem the fraction, with one half at bit 31. For 2.5 the
		// exponent is 128 and the significand 0x50000000, so d is 2 and rem 0x80000000. The checks
		// against 32 avoid undefined shifts at exponents 126 and 158.
		int shift = 127 + 31 - vsm.exponent;
		d = shift < 32 ? (vsm.significand << 1) >> shift : 0;
		int rshift = vsm.exponent - (127 - 2);
		u32 rem = rshift < 32 ? vsm.significand << rshift : 0;

		u32 incr = 0;
		if (rmode == FPSCR_ROUND_NEAREST)
			incr = (d & 1) ? 0x80000000u : 0x7fffffffu;
		else if (round_away(rmode, vsm.sign))
			incr = ~0u;
		// A wrap of the fraction is the carry into the integer. To nearest, 2.5 adds 0x7fffffff
		// without wrapping and stays 2, while 3.5 adds 0x80000000, wraps and becomes 4.
		if (rem + incr < rem)
			d += 1;

		if (!is_signed) {
			// A negative value is invalid only if it rounds to a nonzero integer: truncated, -0.75
			// gives 0 and is merely inexact, but to nearest it becomes -1 and raises IOC.
			if (vsm.sign) {
				if (d)
					exceptions |= FPSCR_IOC;
				else if (rem)
					exceptions |= FPSCR_IXC;
				d = 0;
			} else if (rem) {
				exceptions |= FPSCR_IXC;
			}
		} else {
			// Still a magnitude here, so the negative limit is one larger and -2^31 converts
			// exactly, while +2^31 saturates.
			u32 limit = vsm.sign ? 0x80000000u : 0x7fffffffu;
			if (d > limit) {
				d = limit;
				exceptions |= FPSCR_IOC;
			} else {
				if (vsm.sign)
					d = -d;
				if (rem)
					exceptions |= FPSCR_IXC;
			}
		}
	}
	vfp_put_float(d, sd);
	return exceptions;
}

static u32 vfp_single_ftoui(int sd, int, s32 m, u32 fpscr) { return single_to_int(sd, m, fpscr & FPSCR_RMODE_MASK, false); }
static u32 vfp_single_ftouiz(int sd, int, s32 m, u32) { return single_to_int(sd, m, FPSCR_ROUND_TOZERO, false); }
static u32 vfp_single_ftosi(int sd, int, s32 m, u32 fpscr) { return single_to_int(sd, m, fpscr & FPSCR_RMODE_MASK, true); }
static u32 vfp_single_ftosiz(int sd, int, s32 m, u32) { return single_to_int(sd, m, FPSCR_ROUND_TOZERO, true); }

static u32 vfp_single_fadd_nonnumber(struct vfp_single *vsd, struct vfp_single *vsn, struct vfp_single *vsm, u32 fpscr)
{
	int tn = vfp_single_type(vsn), tm = vfp_single_type(vsm);
	if ((tn & VFP_NAN) || (tm & VFP_NAN))
		return vfp_propagate_nan(vsd, vsn, vsm, fpscr);
	// Infinity plus infinity of the other sign is invalid.
	if ((tn & tm & VFP_INFINITY) && (vsn->sign ^ vsm->sign)) {
		*vsd = vfp_single_default_qnan;
		return FPSCR_IOC;
	}
	*vsd = *vsn;
	return 0;
}

// The unrounded sum of two unpacked, normalised values.
static u32 vfp_single_add(struct vfp_single *vsd, struct vfp_single *vsn, struct vfp_single *vsm, u32 fpscr)
{
	if ((vsn->significand | vsm->significand) & 0x80000000u)
		pr_info("VFP: bad FP values in %s\n", "vfp_single_add");

	// The larger exponent goes first, so testing n alone finds infinities and NaNs. Two NaNs both
	// have 255 and keep their order, which preserves the priority in vfp_propagate_nan.
	if (vsn->exponent < vsm->exponent) {
		struct vfp_single *t = vsn;
		vsn = vsm;
		vsm = t;
	}
	if (vsn->exponent == 255)
		return vfp_single_fadd_nonnumber(vsd, vsn, vsm, fpscr);

	*vsd = *vsn;
	unsigned int exp_diff = (unsigned int)(vsn->exponent - vsm->exponent);
	u32 m_sig = vfp_shiftright32jamming(vsm->significand, exp_diff);

	if (vsn->sign ^ vsm->sign) {
		m_sig = vsn->significand - m_sig;
		// Possible only with equal exponents, when m had the larger significand; the result then
		// takes the other sign.
		if ((s32)m_sig < 0) {
			vsd->sign = vfp_sign_negate(vsd->sign);
			m_sig = -m_sig;
		} else if (m_sig == 0) {
			// An exact cancellation gives +0, or -0 when rounding toward minus infinity.
			vsd->sign = (fpscr & FPSCR_RMODE_MASK) == FPSCR_ROUND_MINUSINF ? 0x8000 : 0;
		}
	} else {
		m_sig = vsn->significand + m_sig;
	}
	vsd->significand = m_sig;
	return 0;
}

// The unrounded product of two unpacked, normalised values.
static u32 vfp_single_multiply(struct vfp_single *vsd, struct vfp_single *vsn, struct vfp_single *vsm, u32 fpscr)
{
	if (vsn->exponent < vsm->exponent) {
		struct vfp_single *t = vsn;
		vsn = vsm;
		vsm = t;
	}
	vsd->sign = vsn->sign ^ vsm->sign;

	if (vsn->exponent == 255) {
		if (vsn->significand || (vsm->exponent == 255 && vsm->significand))
			return vfp_propagate_nan(vsd, vsn, vsm, fpscr);
		// Infinity times zero is invalid. Both fields are tested because a normalised denormal can
		// have exponent 0 too.
		if ((vsm->exponent | vsm->significand) == 0) {
			*vsd = vfp_single_default_qnan;
			return FPSCR_IOC;
		}
		vsd->exponent = vsn->exponent;
		vsd->significand = 0;
		return 0;
	}
	if ((vsm->exponent | vsm->significand) == 0) {
		vsd->exponent = 0;
		vsd->significand = 0;
		return 0;
	}
	// The product of two values led by bit 30 has its leading one at bit 60 or 61, so bit 28 or 29
	// of the upper half; adding 2 to the exponent makes up for that. For 1.0 * 1.0 it is 129, and
	// normalising shifts by 3 to 126, packed as 127.
	vsd->exponent = (s16)(vsn->exponent + vsm->exponent - 127 + 2);
	vsd->significand = vfp_hi64to32jamming((u64)vsn->significand * vsm->significand);
	return 0;
}

constexpr u32 NEG_MULTIPLY = 1u << 0;
constexpr u32 NEG_SUBTRACT = 1u << 1;

// sd is both addend and destination. With p = n * m, the flags give d + p (none), d - p
// (NEG_MULTIPLY), p - d (NEG_SUBTRACT) and -d - p (both). Signs flip on the unpacked values, so
// NaN signs flip as well.
static u32 vfp_single_multiply_accumulate(int sd, int sn, s32 m, u32 fpscr, u32 negate)
{
	struct vfp_single vsd, vsp, vsn, vsm;

	unpack_normalised(&vsn, (s32)vfp_get_float(sn));
	unpack_normalised(&vsm, m);
	u32 exceptions = vfp_single_multiply(&vsp, &vsn, &vsm, fpscr);
	if (negate & NEG_MULTIPLY)
		vsp.sign = vfp_sign_negate(vsp.sign);

	unpack_normalised(&vsn, (s32)vfp_get_float(sd));
	if (negate & NEG_SUBTRACT)
		vsn.sign = vfp_sign_negate(vsn.sign);

	exceptions |= vfp_single_add(&vsd, &vsn, &vsp, fpscr);
	return vfp_single_normaliseround(sd, &vsd, fpscr, exceptions);
}

static u32 vfp_single_fmac(int sd, int sn, s32 m, u32 fpscr) { return vfp_single_multiply_accumulate(sd, sn, m, fpscr, 0); }
static u32 vfp_single_fnmac(int sd, int sn, s32 m, u32 fpscr)
{
	return vfp_single_multiply_accumulate(sd, sn, m, fpscr, NEG_MULTIPLY);
}
static u32 vfp_single_fmsc(int sd, int sn, s32 m, u32 fpscr)
{
	return vfp_single_multiply_accumulate(sd, sn, m, fpscr, NEG_SUBTRACT);
}
static u32 vfp_single_fnmsc(int sd, int sn, s32 m, u32 fpscr)
{
	return vfp_single_multiply_accumulate(sd, sn, m, fpscr, NEG_SUBTRACT | NEG_MULTIPLY);
}

static u32 vfp_single_fmul(int sd, int sn, s32 m, u32 fpscr)
{
	struct vfp_single vsd, vsn, vsm;
	unpack_normalised(&vsn, (s32)vfp_get_float(sn));
	unpack_normalised(&vsm, m);
	u32 exceptions = vfp_single_multiply(&vsd, &vsn, &vsm, fpscr);
	return vfp_single_normaliseround(sd, &vsd, fpscr, exceptions);
}

static u32 vfp_single_fnmul(int sd, int sn, s32 m, u32 fpscr)
{
	struct vfp_single vsd, vsn, vsm;
	unpack_normalised(&vsn, (s32)vfp_get_float(sn));
	unpack_normalised(&vsm, m);
	u32 exceptions = vfp_single_multiply(&vsd, &vsn, &vsm, fpscr);
	vsd.sign = vfp_sign_negate(vsd.sign);
	return vfp_single_normaliseround(sd, &vsd, fpscr, exceptions);
}

static u32 vfp_single_fadd(int sd, int sn, s32 m, u32 fpscr)
{
	struct vfp_single vsd, vsn, vsm;
	unpack_normalised(&vsn, (s32)vfp_get_float(sn));
	unpack_normalised(&vsm, m);
	u32 exceptions = vfp_single_add(&vsd, &vsn, &vsm, fpscr);
	return vfp_single_normaliseround(sd, &vsd, fpscr, exceptions);
}

// n - m is n + (-m); a NaN m has its sign flipped too.
static u32 vfp_single_fsub(int sd, int sn, s32 m, u32 fpscr)
{
	return vfp_single_fadd(sd, sn, (s32)((u32)m ^ 0x80000000u), fpscr);
}

// Operands are unpacked without normalising, so that they can be classified first. Special results
// are packed directly and only a finite quotient is rounded.
static u32 vfp_single_fdiv(int sd, int sn, s32 m, u32 fpscr)
{
	struct vfp_single vsd, vsn, vsm;
	u32 exceptions = 0;

	vfp_single_unpack(&vsn, (s32)vfp_get_float(sn));
	vfp_single_unpack(&vsm, m);
	vsd.sign = vsn.sign ^ vsm.sign;
	int tn = vfp_single_type(&vsn), tm = vfp_single_type(&vsm);

	if (tn & VFP_NAN) {
		exceptions = vfp_propagate_nan(&vsd, &vsn, &vsm, fpscr);
	} else if (tm & VFP_NAN) {
		exceptions = vfp_propagate_nan(&vsd, &vsm, &vsn, fpscr);
	} else if (tm & tn & (VFP_INFINITY | VFP_ZERO)) {
		// inf/inf and 0/0 are invalid.
		vfp_put_float((u32)vfp_single_pack(&vfp_single_default_qnan), sd);
		return FPSCR_IOC;
	} else if (tn & VFP_INFINITY) {
		vsd.exponent = 255;
		vsd.significand = 0;
	} else if (tm & VFP_ZERO) {
		exceptions = FPSCR_DZC;
		vsd.exponent = 255;
		vsd.significand = 0;
	} else if ((tm & VFP_INFINITY) || (tn & VFP_ZERO)) {
		vsd.exponent = 0;
		vsd.significand = 0;
	} else {
		if (tn & VFP_DENORMAL)
			vfp_single_normalise_denormal(&vsn);
		if (tm & VFP_DENORMAL)
			vfp_single_normalise_denormal(&vsm);

		// The numerator is halved when needed so that the quotient has its leading one at bit 30.
		// For 1.0 / 1.0 the halving raises the exponent from 126 to 127 and the quotient is 2^61 /
		// 2^31 = 2^30.
		vsd.exponent = (s16)(vsn.exponent - vsm.exponent + 127 - 1);
		vsm.significand <<= 1;
		if (vsm.significand <= 2 * vsn.significand) {
			vsn.significand >>= 1;
			vsd.exponent++;
		}
		u64 dividend = (u64)vsn.significand << 32;
		vsd.significand = (u32)(dividend / vsm.significand);
		// Rounding drops seven bits, and only an exact value (0x00) or a tie (0x40) has the low
		// six clear. Just then must a remainder be recorded as a sticky bit.
		if ((vsd.significand & 0x3f) == 0)
			vsd.significand |= ((u64)vsm.significand * vsd.significand != dividend);
		return vfp_single_normaliseround(sd, &vsd, fpscr, 0);
	}
	vfp_put_float((u32)vfp_single_pack(&vsd), sd);
	return exceptions;
}

// A null fn marks an undefined encoding. OP_SCALAR stops a handler from iterating over a vector,
// and OP_DD makes the destination a double register number.
struct op {
	u32 (*fn)(int dd, int dn, s32 m, u32 fpscr);
	u32 flags;
};

const struct op fops[16] = {
	{vfp_single_fmac, 0},  {vfp_single_fmsc, 0},  {vfp_single_fmul, 0},  {vfp_single_fadd, 0},
	{vfp_single_fnmac, 0}, {vfp_single_fnmsc, 0}, {vfp_single_fnmul, 0}, {vfp_single_fsub, 0},
	{vfp_single_fdiv, 0},
};

// Indexed by (bits 19:16 << 1) | bit 7 of the instruction.
const struct op fops_ext[32] = {
	{vfp_single_fcpy, 0},
	{vfp_single_fabs, 0},
	{vfp_single_fneg, 0},
	{vfp_single_fsqrt, 0},
	{}, {}, {}, {},
	{vfp_single_fcmp, OP_SCALAR},
	{vfp_single_fcmpe, OP_SCALAR},
	{vfp_single_fcmpz, OP_SCALAR},
	{vfp_single_fcmpez, OP_SCALAR},
	{}, {}, {},
	{vfp_single_fcvtd, OP_SCALAR | OP_DD}, // 15
	{vfp_single_fuito, OP_SCALAR},
	{vfp_single_fsito, OP_SCALAR},
	{}, {}, {}, {}, {}, {},
	{vfp_single_ftoui, OP_SCALAR}, // 24
	{vfp_single_ftouiz, OP_SCALAR},
	{vfp_single_ftosi, OP_SCALAR},
	{vfp_single_ftosiz, OP_SCALAR},
};

// Single registers come in banks of eight; bank 0 holds scalars.
static inline unsigned int sreg_bank(unsigned int r) { return r & 0x18; }
// Wraps within the bank: s15 with stride 1 and s14 with stride 2 are both followed by s8.
static inline unsigned int sreg_next(unsigned int r, unsigned int stride) { return sreg_bank(r) + ((r + stride) & 7); }

} // namespace

// Runs the handler veclen + 1 times, since the FPSCR length field holds the count less one, and
// returns all flags ORed together. A destination in bank 0 makes the operation scalar whatever the
// length.
u32 vfp_single_cpdo(u32 inst, u32 fpscr)
{
	unsigned int op = vfp_fop_index(inst);
	const struct op *fop = op == VFP_FOP_EXT ? &fops_ext[vfp_fext_index(inst)] : &fops[op];
	if (!fop->fn)
		return VFP_UNDEFINED;

	unsigned int sn = vfp_get_sn(inst), sm = vfp_get_sm(inst);
	unsigned int dest = (fop->flags & OP_DD) ? vfp_get_dd(inst) : vfp_get_sd(inst);
	unsigned int stride = (fpscr & FPSCR_STRIDE_MASK) == FPSCR_STRIDE_MASK ? 2 : 1;
	unsigned int veclen = 0;
	if (!(fop->flags & OP_SCALAR) && sreg_bank(dest) != 0)
		veclen = (fpscr & FPSCR_LENGTH_MASK) >> FPSCR_LENGTH_BIT;

	u32 exceptions = 0;
	for (unsigned int i = 0; i <= veclen; i++) {
		// Read again in each round, because sm may advance or may be a register an earlier round
		// wrote.
		s32 m = (s32)vfp_get_float(sm);
		exceptions |= fop->fn((int)dest, (int)sn, m, fpscr);
		dest = sreg_next(dest, stride);
		sn = sreg_next(sn, stride);
		// An sm in bank 0 stays put, so one scalar is applied to every element of the vector.
		if (sreg_bank(sm) != 0)
			sm = sreg_next(sm, stride);
	}
	return exceptions;
}

KERNEL_END
