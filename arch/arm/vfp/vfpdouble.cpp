// Double-precision half of the floating-point emulator: the same rules as
// the single-precision half on the 64-bit forms, with 128-bit division and
// square-root steps and the conversions between the precisions.
#include "vfp.h"
#include "morva/printk.h"

// Decodes a double-precision data-processing instruction, picks its handler from one of two tables
// and runs that handler once per vector element. An arithmetic handler reads its operands from the
// register file, unpacks them, works with spare low bits that record lost precision, and ends in
// vfp_double_normaliseround, which rounds, packs and writes the result. Special cases such as
// NaNs, infinities and comparisons can skip that last step. The FPSCR comes in by value and is not
// changed here: each handler returns its exception or condition flags, and the dispatcher ORs them
// together for its caller.
KERNEL_BEGIN

namespace {

const struct vfp_double vfp_double_default_qnan = {
	.exponent = 2047,
	.sign = 0,
	.significand = VFP_DOUBLE_SIGNIFICAND_QNAN,
};

// Shifts a denormal up until its leading one is the integer bit at bit 62, lowering the exponent
// to match. The result may be zero or negative: the smallest denormal has only bit 10 set, so bits
// is 53, the shift is 52 and the exponent becomes -51. The significand must not be zero, for which
// the leading-zero count is undefined.
static inline void vfp_double_normalise_denormal(struct vfp_double *vd)
{
	int bits = __builtin_clzll(vd->significand);
	vd->exponent = (s16)(2 - bits);
	vd->significand <<= bits - 1;
}

// Zero is left with exponent 0 and significand 0, the pattern vfp_double_multiply tests for. A
// normalised denormal may also have exponent 0, but its significand is then nonzero.
static inline void unpack_normalised(struct vfp_double *vd, u64 val)
{
	vfp_double_unpack(vd, (s64)val);
	if (vd->exponent == 0 && vd->significand)
		vfp_double_normalise_denormal(vd);
}

// True when a directed rounding mode moves a value of this sign away from zero, so that discarded
// bits must increase the magnitude.
static inline bool round_away(u32 rmode, u16 sign)
{
	return (rmode == FPSCR_ROUND_PLUSINF && !sign) || (rmode == FPSCR_ROUND_MINUSINF && sign);
}

static inline void put_double(const struct vfp_double *vd, int dd) { vfp_put_double((u64)vfp_double_pack(vd), dd); }

} // namespace

// Classifies by the biased exponent, so it must run on a freshly unpacked value. Once normalised,
// a denormal with a negative exponent would be reported as an ordinary number.
int vfp_double_type(const struct vfp_double *s)
{
	int type = VFP_NUMBER;
	if (s->exponent == 2047) {
		if (s->significand == 0)
			type = VFP_INFINITY;
		else if (s->significand & VFP_DOUBLE_SIGNIFICAND_QNAN)
			type = VFP_QNAN;
		else
			type = VFP_SNAN;
	} else if (s->exponent == 0) {
		type = s->significand == 0 ? VFP_ZERO : VFP_DENORMAL;
	}
	return type;
}

// Rounds and writes a result whose exponent is relative to an integer bit at bit 62, although the
// leading one may be anywhere. It returns the incoming flags plus those raised by rounding.
u32 vfp_double_normaliseround(int dd, struct vfp_double *vd, u32 fpscr, u32 exceptions)
{
	// Infinities and NaNs are written as they stand. A NaN is recognised by its nonzero flags,
	// which is why vfp_propagate_nan returns VFP_NAN_FLAG even for a quiet one. Exponent 2047 with
	// a nonzero significand and no flags is a finite result that is too large, and goes on to the
	// overflow check.
	if (!(vd->exponent == 2047 && (vd->significand == 0 || exceptions))) {
		if (vd->significand == 0) {
			vd->exponent = 0;
		} else {
			int exponent = vd->exponent;
			u64 significand = vd->significand;

			// The leading one moves to bit 63, one above the integer bit, so the exponent ends one
			// below the field it stands for, as packing requires. For 1.0 the shift is 1 and the
			// exponent becomes 1022; packing carries it back to 1023.
			int shift = __builtin_clzll(significand);
			exponent -= shift;
			significand <<= shift;

			bool underflow = false;
			// Too small for a normal number: the significand is shifted down to the fixed denormal
			// scale, keeping a sticky bit. Underflow is noted only if bits below the result's last
			// place remain.
			if (exponent < 0) {
				significand = vfp_shiftright64jamming(significand, -exponent);
				exponent = 0;
				underflow = (significand & 0x7ff) != 0;
			}

			u32 rmode = fpscr & FPSCR_RMODE_MASK;
			// Bit 11 is the last bit kept, and the 11 bits below it are rounded off. In nearest
			// mode an exact tie of 0x400 plus 0x3ff gives 0x7ff and stays put when bit 11 is even,
			// while 0x400 plus 0x400 carries when it is odd, so ties go to even.
			u64 incr = 0;
			if (rmode == FPSCR_ROUND_NEAREST)
				incr = (significand & (1ull << 11)) ? 0x400 : 0x3ff;
			else if (round_away(rmode, vd->sign))
				incr = 0x7ff;

			// Rounding would carry out of 64 bits, so the value is halved first, with the lost bit
			// kept sticky and the increment halved to match.
			if (significand + incr < significand) {
				exponent += 1;
				significand = (significand >> 1) | (significand & 1);
				incr >>= 1;
			}

			// This has to look at the discarded bits before the increment is added, since the
			// addition changes them.
			if (significand & 0x7ff)
				exceptions |= FPSCR_IXC;

			significand += incr;

			// Exponent 2046 here would pack as field 2047. A mode that rounds this sign toward
			// zero has incr 0 and gets the largest finite number: 2045 plus the carry from the
			// integer bit gives field 2046 with an all-ones fraction. Otherwise the result is
			// infinity.
			if (exponent >= 2046) {
				exceptions |= FPSCR_OFC | FPSCR_IXC;
				if (incr == 0) {
					vd->exponent = 2045;
					vd->significand = 0x7fffffffffffffffull;
				} else {
					vd->exponent = 2047;
					vd->significand = 0;
				}
			} else {
				if (significand >> 11 == 0)
					exponent = 0;
				// A tiny value that rounding has lifted above the smallest normal number no longer
				// counts as an underflow.
				if (exponent || significand > 0x8000000000000000ull)
					underflow = false;
				if (underflow)
					exceptions |= FPSCR_UFC;
				vd->exponent = (s16)exponent;
				vd->significand = significand >> 1;
			}
		}
	}
	put_double(vd, dd);
	return exceptions;
}

// Estimates the 64-bit quotient of n * 2^64 by m, for an m with bit 63 set. The quotient is built
// from two 32-bit digits; the high one is corrected but the low one is not, so the result can be
// slightly too large and callers must fix it where that matters. With n = 2^62 and m = 2^63 it
// returns 2^63.
u64 vfp_estimate_div128to64(u64 n, u64 m)
{
	// The quotient would not fit in 64 bits, so it saturates.
	if (n >= m)
		return ~0ull;

	u64 mh = m >> 32, ml = m << 32;
	u64 z;
	if (mh << 32 <= n)
		z = 0xffffffff00000000ull;
	else
		z = (n / mh) << 32;

	u64 termh, terml, remh, reml;
	mul64to128(&termh, &terml, m, z);
	sub128(&remh, &reml, n, 0, termh, terml);
	// Dividing by only the top half of m can make the high digit too large. Each step takes one
	// off that digit and adds m * 2^32 back, until the remainder is no longer negative.
	while ((s64)remh < 0) {
		z -= 0x100000000ull;
		add128(&remh, &reml, remh, reml, mh, ml);
	}
	remh = (remh << 32) | (reml >> 32);
	if (mh << 32 <= remh)
		z |= 0xffffffffull;
	else
		z |= remh / mh;
	return z;
}

namespace {

// The NaN result of an operation on n and (when given) m.
static u32 vfp_propagate_nan(struct vfp_double *vdd, struct vfp_double *vdn, struct vfp_double *vdm, u32 fpscr)
{
	// At least one operand must be a NaN, and n must be one when m is null. A signalling n is
	// chosen first, then a signalling m, then a quiet n, then a quiet m.
	int tn = vfp_double_type(vdn);
	int tm = vdm ? vfp_double_type(vdm) : 0;
	const struct vfp_double *nan;

	if (fpscr & FPSCR_DEFAULT_NAN) {
		nan = &vfp_double_default_qnan;
	} else {
		struct vfp_double *chosen = (tn == VFP_SNAN || (tm != VFP_SNAN && tn == VFP_QNAN)) ? vdn : vdm;
		// Quiets the chosen NaN in the caller's operand before it is copied; the classes read
		// above still decide whether invalid operation is raised.
		chosen->significand |= VFP_DOUBLE_SIGNIFICAND_QNAN;
		nan = chosen;
	}
	*vdd = *nan;
	return (tn == VFP_SNAN || tm == VFP_SNAN) ? FPSCR_IOC : VFP_NAN_FLAG;
}

// Copy, absolute value and negate work on the raw bits, so NaNs pass through with their payload
// and no exception is raised.
static u32 vfp_double_fcpy(int dd, int, int dm, u32) { vfp_put_double(vfp_get_double(dm), dd); return 0; }
static u32 vfp_double_fabs(int dd, int, int dm, u32) { vfp_put_double(vfp_double_packed_abs(vfp_get_double(dm)), dd); return 0; }
static u32 vfp_double_fneg(int dd, int, int dm, u32) { vfp_put_double(vfp_get_double(dm) ^ (1ull << 63), dd); return 0; }

static u32 vfp_double_fsqrt(int dd, int, int dm, u32 fpscr)
{
	struct vfp_double vdm, vdd;
	vfp_double_unpack(&vdm, (s64)vfp_get_double(dm));
	int tm = vfp_double_type(&vdm);
	if (tm & (VFP_NAN | VFP_INFINITY)) {
		u32 ret = 0;
		if (tm & VFP_NAN) {
			ret = vfp_propagate_nan(&vdd, &vdm, nullptr, fpscr);
		} else if (vdm.sign == 0) {
			vdd = vdm;
		} else {
			vdd = vfp_double_default_qnan;
			ret = FPSCR_IOC;
		}
		put_double(&vdd, dd);
		return ret;
	}

	// The operand is copied unchanged, so the root of -0 is -0. Testing this before the sign keeps
	// -0 out of the invalid case.
	if (tm & VFP_ZERO) {
		vfp_put_double(vfp_get_double(dm), dd);
		return 0;
	}
	if (tm & VFP_DENORMAL)
		vfp_double_normalise_denormal(&vdm);
	if (vdm.sign) {
		put_double(&vfp_double_default_qnan, dd);
		return FPSCR_IOC;
	}

	vdd.sign = 0;
	// The true exponent is halved, rounding down. For 4.0 the field 1025 becomes 1024, and the
	// significand works out as 1.0, giving 2.0.
	vdd.exponent = (s16)(((vdm.exponent - 1023) >> 1) + 1023);
	vdd.significand = (u64)vfp_estimate_sqrt_significand((u32)(s32)vdm.exponent, (u32)(vdm.significand >> 32)) << 31;

	// An odd field means an even true exponent and shifts by 2. An even field shifts by 1 only,
	// which leaves in the significand the factor of two that halving the exponent dropped.
	vdm.significand >>= 1 + (vdm.exponent & 1);
	// One Newton step: the estimate and the quotient by it are each at half scale, so their sum is
	// the mean at full scale, with the leading one at bit 63. The added 2 pushes the result high,
	// since the correction below only steps downwards.
	vdd.significand += 2 + vfp_estimate_div128to64(vdm.significand, vdd.significand);

	// The masked bits are near zero only when the root is close to a representable value or to a
	// tie, where a small error could change the rounding. Only then is the exact remainder worked
	// out.
	if ((vdd.significand & 0x3ff) <= 5) {
		// The sum wrapped past 2^64, so the largest significand is used instead.
		if (vdd.significand < 2) {
			vdd.significand = ~0ull;
		} else {
			u64 termh, terml, remh, reml;
			vdm.significand <<= 2;
			mul64to128(&termh, &terml, vdd.significand, vdd.significand);
			sub128(&remh, &reml, vdm.significand, 0, termh, terml);
			// Lowering the root from s + 1 to s raises the remainder by 2s + 1.
			while ((s64)remh < 0) {
				vdd.significand -= 1;
				// 2s + 1 with the new s, as 128 bits.
				termh = vdd.significand >> 63;
				terml = (vdd.significand << 1) | 1;
				add128(&remh, &reml, remh, reml, termh, terml);
			}
			// A nonzero remainder sets the sticky bit, so an inexact root is not taken for an
			// exact one or a tie.
			vdd.significand |= (remh | reml) != 0;
		}
	}
	// Moves the leading one from bit 63 to bit 62, the position the exponent refers to.
	vdd.significand = vfp_shiftright64jamming(vdd.significand, 1);
	return vfp_double_normaliseround(dd, &vdd, fpscr, 0);
}

// Comparisons set only N Z C V (and IOC); they write no register.
static u32 vfp_compare(int dd, bool signal_on_qnan, int dm, u32 fpscr)
{
	// The first operand comes from the destination field. Less gives N, equal gives Z and C,
	// greater gives C, and unordered gives C and V.
	u64 d = vfp_get_double(dd), m = vfp_get_double(dm);
	u32 ret = 0;
	const u64 quiet = 1ull << (VFP_DOUBLE_MANTISSA_BITS - 1);

	if (vfp_double_packed_exponent(m) == 2047 && vfp_double_packed_mantissa(m)) {
		ret |= FPSCR_C | FPSCR_V;
		if (signal_on_qnan || !(vfp_double_packed_mantissa(m) & quiet))
			ret |= FPSCR_IOC;
	}
	if (vfp_double_packed_exponent(d) == 2047 && vfp_double_packed_mantissa(d)) {
		ret |= FPSCR_C | FPSCR_V;
		if (signal_on_qnan || !(vfp_double_packed_mantissa(d) & quiet))
			ret |= FPSCR_IOC;
	}
	if (ret == 0) {
		// ORing the operands and dropping the sign makes +0 and -0 compare equal.
		if (d == m || vfp_double_packed_abs(d | m) == 0)
			ret = FPSCR_Z | FPSCR_C;
		else if (vfp_double_packed_sign(d ^ m))
			ret = vfp_double_packed_sign(d) ? FPSCR_N : FPSCR_C;
		else if ((vfp_double_packed_sign(d) != 0) != ((s64)d < (s64)m))
			ret = FPSCR_N;
		else
			ret = FPSCR_C;
	}
	return ret;
}

static u32 vfp_double_fcmp(int dd, int, int dm, u32 fpscr) { return vfp_compare(dd, false, dm, fpscr); }
static u32 vfp_double_fcmpe(int dd, int, int dm, u32 fpscr) { return vfp_compare(dd, true, dm, fpscr); }
static u32 vfp_double_fcmpz(int dd, int, int, u32 fpscr) { return vfp_compare(dd, false, VFP_REG_ZERO, fpscr); }
static u32 vfp_double_fcmpez(int dd, int, int, u32 fpscr) { return vfp_compare(dd, true, VFP_REG_ZERO, fpscr); }

static u32 vfp_double_fcvts(int sd, int, int dm, u32 fpscr)
{
	struct vfp_double vdm;
	struct vfp_single vsd;
	u32 exceptions = 0;

	vfp_double_unpack(&vdm, (s64)vfp_get_double(dm));
	int tm = vfp_double_type(&vdm);

	// A signalling NaN raises invalid operation and stays signalling.
	if (tm == VFP_SNAN)
		exceptions = FPSCR_IOC;
	if (tm & VFP_DENORMAL)
		vfp_double_normalise_denormal(&vdm);

	vsd.sign = vdm.sign;
	// Bit 62 lands on bit 30, the single-precision integer bit, and bit 61 on its quiet bit. The
	// low 32 bits survive as a sticky bit for rounding.
	vsd.significand = vfp_hi64to32jamming(vdm.significand);

	if (tm & (VFP_INFINITY | VFP_NAN)) {
		vsd.exponent = 255;
		// A signalling NaN whose payload lies only in the fraction bits
		// that do not fit would come out as an infinity: keep it a NaN.
		if ((tm & VFP_NAN) && !(vsd.significand >> VFP_SINGLE_LOW_BITS))
			vsd.significand = 1u << VFP_SINGLE_LOW_BITS;
		vfp_put_float((u32)vfp_single_pack(&vsd), sd);
		return exceptions;
	}
	if (tm & VFP_ZERO)
		vsd.exponent = 0;
	else
		vsd.exponent = (s16)(vdm.exponent - (1023 - 127));
	return __vfp_single_normaliseround(sd, &vsd, fpscr, exceptions);
}

static u32 vfp_double_fuito(int dd, int, int dm, u32 fpscr)
{
	struct vfp_double vdm;
	vdm.sign = 0;
	// This exponent gives bit 62 the weight 2^62, so the integer itself serves as the significand.
	// For 1 the normalising shift is 63, leaving 1022, which packs as 1023. A 32-bit integer
	// always fits in the 53-bit precision, so the conversion is exact.
	vdm.exponent = 1023 + 63 - 1;
	vdm.significand = (u64)vfp_get_float(dm);
	return vfp_double_normaliseround(dd, &vdm, fpscr, 0);
}

static u32 vfp_double_fsito(int dd, int, int dm, u32 fpscr)
{
	u32 m = vfp_get_float(dm);
	struct vfp_double vdm;
	vdm.sign = (u16)((m & 0x80000000u) >> 16);
	vdm.exponent = 1023 + 63 - 1;
	// Negating as unsigned also handles 0x80000000, whose magnitude is again 0x80000000.
	vdm.significand = vdm.sign ? (u64)(-(u32)m) : (u64)m;
	return vfp_double_normaliseround(dd, &vdm, fpscr, 0);
}

// Double to integer; is_signed selects the signed result, rmode the rounding.
static u32 double_to_int(int sd, int dm, u32 rmode, bool is_signed)
{
	struct vfp_double vdm;
	u32 d, exceptions = 0;

	vfp_double_unpack(&vdm, (s64)vfp_get_double(dm));
	int tm = vfp_double_type(&vdm);
	if (tm & VFP_DENORMAL)
		exceptions |= FPSCR_IDC;

	if (tm & VFP_NAN) {
		d = is_signed ? 0 : 0xffffffffu;
		exceptions |= FPSCR_IOC;
	} else if ((tm & VFP_INFINITY) || vdm.exponent >= 1023 + 32) {
		if (is_signed)
			d = vdm.sign ? 0x80000000u : 0x7fffffffu;
		else
			d = vdm.sign ? 0 : 0xffffffffu;
		exceptions |= FPSCR_IOC;
	} else if (tm & VFP_ZERO) {
		d = 0;
	} else if (vdm.exponent <= 1023 - 2) {
		// 0 < |m| < 0.5 (denormals included).
		d = 0;
		exceptions |= FPSCR_IXC;
		if (rmode == FPSCR_ROUND_PLUSINF && vdm.sign == 0) {
			d = 1;
		} else if (rmode == FPSCR_ROUND_MINUSINF && vdm.sign) {
			if (is_signed)
				d = 0xffffffffu;
			else
				exceptions |= FPSCR_IOC;
		}
	} else {
		// The exponent is now 1022 to 1054. The integer part goes to d, and the fraction to rem
		// with one half at bit 63. For 2.5, d is 2 and rem is 0x8000000000000000. A value from 0.5
		// up to 1 needs a shift of 64, which C++ does not define, hence the test.
		int shift = 1023 + 63 - vdm.exponent;
		d = shift < 64 ? (u32)((vdm.significand << 1) >> shift) : 0;
		int rshift = vdm.exponent - (1023 - 2);
		u64 rem = rshift < 64 ? vdm.significand << rshift : 0;

		// A carry out of rem + incr means round up. In nearest mode a tie carries only when d is
		// odd, so 2.5 gives 2 and 3.5 gives 4.
		u64 incr = 0;
		if (rmode == FPSCR_ROUND_NEAREST)
			incr = (d & 1) ? 0x8000000000000000ull : 0x7fffffffffffffffull;
		else if (round_away(rmode, vdm.sign))
			incr = ~0ull;
		// Between 2^32 - 1 and 2^32 a round-up does not fit.
		if (rem + incr < rem) {
			if (d < 0xffffffffu)
				d += 1;
			else
				exceptions |= FPSCR_IOC;
		}

		if (!is_signed) {
			if (vdm.sign) {
				// The sign is judged after rounding: in nearest mode -0.5 becomes 0 and is merely
				// inexact, while -0.75 rounds to magnitude 1 and is invalid.
				if (d)
					exceptions |= FPSCR_IOC;
				else if (rem)
					exceptions |= FPSCR_IXC;
				d = 0;
			} else if (rem) {
				exceptions |= FPSCR_IXC;
			}
		} else {
			// The negative side reaches one further, so a magnitude of 0x80000000 is still valid
			// as -2^31.
			u32 limit = vdm.sign ? 0x80000000u : 0x7fffffffu;
			if (d > limit) {
				d = limit;
				exceptions |= FPSCR_IOC;
			} else {
				if (vdm.sign)
					d = -d;
				if (rem)
					exceptions |= FPSCR_IXC;
			}
		}
	}
	vfp_put_float(d, sd);
	return exceptions;
}

static u32 vfp_double_ftoui(int sd, int, int dm, u32 fpscr) { return double_to_int(sd, dm, fpscr & FPSCR_RMODE_MASK, false); }
static u32 vfp_double_ftouiz(int sd, int, int dm, u32) { return double_to_int(sd, dm, FPSCR_ROUND_TOZERO, false); }
static u32 vfp_double_ftosi(int sd, int, int dm, u32 fpscr) { return double_to_int(sd, dm, fpscr & FPSCR_RMODE_MASK, true); }
static u32 vfp_double_ftosiz(int sd, int, int dm, u32) { return double_to_int(sd, dm, FPSCR_ROUND_TOZERO, true); }

// Expects the operand with exponent 2047 in vdn, as vfp_double_add arranges. Infinities of
// opposite sign are invalid; otherwise the infinity in vdn is the result.
static u32 vfp_double_fadd_nonnumber(struct vfp_double *vdd, struct vfp_double *vdn, struct vfp_double *vdm, u32 fpscr)
{
	int tn = vfp_double_type(vdn), tm = vfp_double_type(vdm);
	if ((tn & VFP_NAN) || (tm & VFP_NAN))
		return vfp_propagate_nan(vdd, vdn, vdm, fpscr);
	if ((tn & tm & VFP_INFINITY) && (vdn->sign ^ vdm->sign)) {
		*vdd = vfp_double_default_qnan;
		return FPSCR_IOC;
	}
	*vdd = *vdn;
	return 0;
}

static u32 vfp_double_add(struct vfp_double *vdd, struct vfp_double *vdn, struct vfp_double *vdm, u32 fpscr)
{
	if ((vdn->significand | vdm->significand) & (1ull << 63))
		pr_info("VFP: bad FP values in %s\n", "vfp_double_add");

	// Puts the larger exponent in vdn. The strict comparison does not swap two NaNs, so the first
	// operand keeps its priority in vfp_propagate_nan; vfp_double_multiply relies on the same
	// thing.
	if (vdn->exponent < vdm->exponent) {
		struct vfp_double *t = vdn;
		vdn = vdm;
		vdm = t;
	}
	if (vdn->exponent == 2047)
		return vfp_double_fadd_nonnumber(vdd, vdn, vdm, fpscr);

	*vdd = *vdn;
	unsigned int exp_diff = (unsigned int)(vdn->exponent - vdm->exponent);
	// Aligns the smaller operand; bits shifted out stay as a sticky bit, so rounding still sees
	// them.
	u64 m_sig = vfp_shiftright64jamming(vdm->significand, exp_diff);

	if (vdn->sign ^ vdm->sign) {
		m_sig = vdn->significand - m_sig;
		// The subtrahend was larger, so the magnitude is negated and the sign flips.
		if ((s64)m_sig < 0) {
			vdd->sign = vfp_sign_negate(vdd->sign);
			m_sig = -m_sig;
		} else if (m_sig == 0) {
			// An exact cancellation gives +0, or -0 when rounding toward minus infinity. Two zeros
			// of the same sign take the other branch and keep their sign.
			vdd->sign = (fpscr & FPSCR_RMODE_MASK) == FPSCR_ROUND_MINUSINF ? 0x8000 : 0;
		}
	} else {
		m_sig += vdn->significand;
	}
	vdd->significand = m_sig;
	return 0;
}

static u32 vfp_double_multiply(struct vfp_double *vdd, struct vfp_double *vdn, struct vfp_double *vdm, u32 fpscr)
{
	if (vdn->exponent < vdm->exponent) {
		struct vfp_double *t = vdn;
		vdn = vdm;
		vdm = t;
	}
	vdd->sign = vdn->sign ^ vdm->sign;

	if (vdn->exponent == 2047) {
		if (vdn->significand || (vdm->exponent == 2047 && vdm->significand))
			return vfp_propagate_nan(vdd, vdn, vdm, fpscr);
		// Infinity times zero is invalid.
		if ((vdm->exponent | vdm->significand) == 0) {
			*vdd = vfp_double_default_qnan;
			return FPSCR_IOC;
		}
		vdd->exponent = vdn->exponent;
		vdd->significand = 0;
		return 0;
	}
	if ((vdm->exponent | vdm->significand) == 0) {
		vdd->exponent = 0;
		vdd->significand = 0;
		return 0;
	}
	// Two integer bits at bit 62 multiply to bit 124, which is bit 60 of the high word, so the
	// exponent is raised by 2. For 1.0 * 1.0 it is 1025 with significand 2^60, which normalises
	// back to 1.0.
	vdd->exponent = (s16)(vdn->exponent + vdm->exponent - 1023 + 2);
	vdd->significand = vfp_hi64multiply64(vdn->significand, vdm->significand);
	return 0;
}

// These flags choose what is negated: the first the product, the second the old value of dd. So
// fmac gives dd + n*m, fnmac dd - n*m, fmsc n*m - dd and fnmsc -dd - n*m.
constexpr u32 NEG_MULTIPLY = 1u << 0;
constexpr u32 NEG_SUBTRACT = 1u << 1;

static u32 vfp_double_multiply_accumulate(int dd, int dn, int dm, u32 fpscr, u32 negate)
{
	struct vfp_double vdd, vdp, vdn, vdm;

	unpack_normalised(&vdn, vfp_get_double(dn));
	unpack_normalised(&vdm, vfp_get_double(dm));
	u32 exceptions = vfp_double_multiply(&vdp, &vdn, &vdm, fpscr);
	if (negate & NEG_MULTIPLY)
		vdp.sign = vfp_sign_negate(vdp.sign);

	// vdn is reused for the accumulator, now that the product no longer needs it. The product
	// enters the sum still unpacked, and only the sum is rounded.
	unpack_normalised(&vdn, vfp_get_double(dd));
	if (negate & NEG_SUBTRACT)
		vdn.sign = vfp_sign_negate(vdn.sign);

	exceptions |= vfp_double_add(&vdd, &vdn, &vdp, fpscr);
	return vfp_double_normaliseround(dd, &vdd, fpscr, exceptions);
}

static u32 vfp_double_fmac(int dd, int dn, int dm, u32 fpscr) { return vfp_double_multiply_accumulate(dd, dn, dm, fpscr, 0); }
static u32 vfp_double_fnmac(int dd, int dn, int dm, u32 fpscr)
{
	return vfp_double_multiply_accumulate(dd, dn, dm, fpscr, NEG_MULTIPLY);
}
static u32 vfp_double_fmsc(int dd, int dn, int dm, u32 fpscr)
{
	return vfp_double_multiply_accumulate(dd, dn, dm, fpscr, NEG_SUBTRACT);
}
static u32 vfp_double_fnmsc(int dd, int dn, int dm, u32 fpscr)
{
	return vfp_double_multiply_accumulate(dd, dn, dm, fpscr, NEG_SUBTRACT | NEG_MULTIPLY);
}

static u32 vfp_double_fmul(int dd, int dn, int dm, u32 fpscr)
{
	struct vfp_double vdd, vdn, vdm;
	unpack_normalised(&vdn, vfp_get_double(dn));
	unpack_normalised(&vdm, vfp_get_double(dm));
	u32 exceptions = vfp_double_multiply(&vdd, &vdn, &vdm, fpscr);
	return vfp_double_normaliseround(dd, &vdd, fpscr, exceptions);
}

static u32 vfp_double_fnmul(int dd, int dn, int dm, u32 fpscr)
{
	struct vfp_double vdd, vdn, vdm;
	unpack_normalised(&vdn, vfp_get_double(dn));
	unpack_normalised(&vdm, vfp_get_double(dm));
	u32 exceptions = vfp_double_multiply(&vdd, &vdn, &vdm, fpscr);
	// The sign changes before rounding, so the directed modes round according to the final sign.
	vdd.sign = vfp_sign_negate(vdd.sign);
	return vfp_double_normaliseround(dd, &vdd, fpscr, exceptions);
}

static u32 double_add_values(int dd, u64 n, u64 m, u32 fpscr)
{
	struct vfp_double vdd, vdn, vdm;
	unpack_normalised(&vdn, n);
	unpack_normalised(&vdm, m);
	u32 exceptions = vfp_double_add(&vdd, &vdn, &vdm, fpscr);
	return vfp_double_normaliseround(dd, &vdd, fpscr, exceptions);
}

static u32 vfp_double_fadd(int dd, int dn, int dm, u32 fpscr)
{
	return double_add_values(dd, vfp_get_double(dn), vfp_get_double(dm), fpscr);
}

// n - m is n + (-m); a NaN m has its sign flipped too.
static u32 vfp_double_fsub(int dd, int dn, int dm, u32 fpscr)
{
	return double_add_values(dd, vfp_get_double(dn), vfp_get_double(dm) ^ (1ull << 63), fpscr);
}

static u32 vfp_double_fdiv(int dd, int dn, int dm, u32 fpscr)
{
	struct vfp_double vdd, vdn, vdm;
	u32 exceptions = 0;

	vfp_double_unpack(&vdn, (s64)vfp_get_double(dn));
	vfp_double_unpack(&vdm, (s64)vfp_get_double(dm));
	vdd.sign = vdn.sign ^ vdm.sign;
	int tn = vfp_double_type(&vdn), tm = vfp_double_type(&vdm);

	if (tn & VFP_NAN) {
		exceptions = vfp_propagate_nan(&vdd, &vdn, &vdm, fpscr);
	} else if (tm & VFP_NAN) {
		exceptions = vfp_propagate_nan(&vdd, &vdm, &vdn, fpscr);
	} else if (tm & tn & (VFP_INFINITY | VFP_ZERO)) {
		put_double(&vfp_double_default_qnan, dd);
		return FPSCR_IOC;
	} else if (tn & VFP_INFINITY) {
		vdd.exponent = 2047;
		vdd.significand = 0;
	} else if (tm & VFP_ZERO) {
		exceptions = FPSCR_DZC;
		vdd.exponent = 2047;
		vdd.significand = 0;
	} else if ((tm & VFP_INFINITY) || (tn & VFP_ZERO)) {
		vdd.exponent = 0;
		vdd.significand = 0;
	} else {
		if (tn & VFP_DENORMAL)
			vfp_double_normalise_denormal(&vdn);
		if (tm & VFP_DENORMAL)
			vfp_double_normalise_denormal(&vdm);

		vdd.exponent = (s16)(vdn.exponent - vdm.exponent + 1023 - 1);
		vdm.significand <<= 1;
		// Keeps n below m, as the estimate needs to avoid saturating, and leaves the quotient's
		// leading one at bit 62. For 1.0 / 1.0, n becomes 2^61 against m = 2^63, so the quotient
		// is 2^62 with exponent 1023.
		if (vdm.significand <= (vdn.significand << 1)) {
			vdn.significand >>= 1;
			vdd.exponent++;
		}
		vdd.significand = vfp_estimate_div128to64(vdn.significand, vdm.significand);
		// As in the square root, the exact remainder is needed only near a representable value or
		// a tie. Once corrected it is less than m, so its low word alone decides the sticky bit.
		if ((vdd.significand & 0x1ff) <= 2) {
			u64 termh, terml, remh, reml;
			mul64to128(&termh, &terml, vdm.significand, vdd.significand);
			sub128(&remh, &reml, vdn.significand, 0, termh, terml);
			while ((s64)remh < 0) {
				vdd.significand -= 1;
				add128(&remh, &reml, remh, reml, 0, vdm.significand);
			}
			vdd.significand |= (reml != 0);
		}
		return vfp_double_normaliseround(dd, &vdd, fpscr, 0);
	}
	put_double(&vdd, dd);
	return exceptions;
}

struct op {
	u32 (*fn)(int dd, int dn, int dm, u32 fpscr);
	u32 flags;
};

// Indexed by vfp_fop_index. Rows 4 to 7 are the negated or subtracting forms of rows 0 to 3; rows
// without a function are undefined instructions.
const struct op fops[16] = {
	{vfp_double_fmac, 0},  {vfp_double_fmsc, 0},  {vfp_double_fmul, 0},  {vfp_double_fadd, 0},
	{vfp_double_fnmac, 0}, {vfp_double_fnmsc, 0}, {vfp_double_fnmul, 0}, {vfp_double_fsub, 0},
	{vfp_double_fdiv, 0},
};

// Indexed by (bits 19:16 << 1) | bit 7 of the instruction.
const struct op fops_ext[32] = {
	{vfp_double_fcpy, 0},
	{vfp_double_fabs, 0},
	{vfp_double_fneg, 0},
	{vfp_double_fsqrt, 0},
	{}, {}, {}, {},
	{vfp_double_fcmp, OP_SCALAR},
	{vfp_double_fcmpe, OP_SCALAR},
	{vfp_double_fcmpz, OP_SCALAR},
	{vfp_double_fcmpez, OP_SCALAR},
	{}, {}, {},
	{vfp_double_fcvts, OP_SCALAR | OP_SD}, // 15
	{vfp_double_fuito, OP_SCALAR | OP_SM},
	{vfp_double_fsito, OP_SCALAR | OP_SM},
	{}, {}, {}, {}, {}, {},
	{vfp_double_ftoui, OP_SCALAR | OP_SD}, // 24
	{vfp_double_ftouiz, OP_SCALAR | OP_SD},
	{vfp_double_ftosi, OP_SCALAR | OP_SD},
	{vfp_double_ftosiz, OP_SCALAR | OP_SD},
};

// Double registers come in banks of four; the first bank (D0-D3) holds
// scalars. Banks continue over D16-D31, so a vector there stays within its
// own four registers.
static inline unsigned int dreg_bank(unsigned int r) { return r & 0x1c; }
// Advances within the bank and wraps: after D7 with stride 1 comes D4, and with stride 2, D5 and
// D7 alternate.
static inline unsigned int dreg_next(unsigned int r, unsigned int stride) { return dreg_bank(r) + ((r + stride) & 3); }

} // namespace

u32 vfp_double_cpdo(u32 inst, u32 fpscr)
{
	unsigned int op = vfp_fop_index(inst);
	const struct op *fop = op == VFP_FOP_EXT ? &fops_ext[vfp_fext_index(inst)] : &fops[op];
	if (!fop->fn)
		return VFP_UNDEFINED;

	unsigned int dest = (fop->flags & OP_SD) ? vfp_get_sd(inst) : vfp_get_dd(inst);
	unsigned int dn = vfp_get_dn(inst);
	unsigned int dm = (fop->flags & OP_SM) ? vfp_get_sm(inst) : vfp_get_dm(inst);
	unsigned int stride = (fpscr & FPSCR_STRIDE_MASK) == FPSCR_STRIDE_MASK ? 2 : 1;
	// Holds the element count minus one, hence the inclusive loop below. Scalar operations, and
	// any whose destination is in the first bank, run once.
	unsigned int veclen = 0;
	if (!(fop->flags & OP_SCALAR) && dreg_bank(dest) != 0)
		veclen = (fpscr & FPSCR_LENGTH_MASK) >> FPSCR_LENGTH_BIT;

	u32 exceptions = 0;
	for (unsigned int i = 0; i <= veclen; i++) {
		exceptions |= fop->fn((int)dest, (int)dn, (int)dm, fpscr);
		dest = dreg_next(dest, stride);
		dn = dreg_next(dn, stride);
		// An m operand in the first bank stays put, so a single scalar is applied to every element
		// of the vector.
		if (dreg_bank(dm) != 0)
			dm = dreg_next(dm, stride);
	}
	return exceptions;
}

KERNEL_END
