// The floating-point emulator against MPFR set to binary32 and binary64:
// random operands, weighted towards denormals, NaNs and the edges of the
// range, through every arithmetic operation and conversion in all four
// rounding modes. Results and cumulative flags must agree bit for bit; the
// emulator's own NaN payload and underflow rules are checked where IEEE 754
// leaves room (NaN results need only be NaNs here, their payloads are fixed
// by the case tables of test_vfp_emulate) or where it departs on purpose.
//
// MORVA_VFP_CASES sets the number of operand sets per operation and mode
// (default 1,000,000).
#include <gtest/gtest.h>
#include <mpfr.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <random>

#include "vfp_emulate_support.h"

using namespace vfptest;

namespace {

constexpr mpfr_rnd_t rnd_of[4] = {MPFR_RNDN, MPFR_RNDU, MPFR_RNDD, MPFR_RNDZ};
constexpr u32 IOC = FPSCR_IOC, DZC = FPSCR_DZC, OFC = FPSCR_OFC, UFC = FPSCR_UFC, IXC = FPSCR_IXC,
	      IDC = FPSCR_IDC;

long cases_per_run()
{
	const char *s = std::getenv("MORVA_VFP_CASES");
	long n = s ? std::strtol(s, nullptr, 10) : 0;
	return n > 0 ? n : 1000000;
}

struct binary32 {
	using bits_t = u32;
	static constexpr const char *name = "binary32";
	static constexpr int prec = 24, emin = -148, emax = 128;
	static constexpr int min_normal_exp = -125; // 2^-126 = 0.5 * 2^-125
	static constexpr bits_t sign_bit = 0x80000000u, exp_mask = 0x7f800000u, frac_mask = 0x007fffffu;
	static constexpr bits_t quiet_bit = 0x00400000u, min_normal = 0x00800000u;
	static constexpr int frac_bits = 23, exp_bias = 127;
	static constexpr unsigned cp = CP10;
	static void set(mpfr_t x, bits_t b) { mpfr_set_flt(x, u2f(b), MPFR_RNDN); }
	static bits_t get(mpfr_t x) { return f2u(mpfr_get_flt(x, MPFR_RNDN)); }
};

struct binary64 {
	using bits_t = u64;
	static constexpr const char *name = "binary64";
	static constexpr int prec = 53, emin = -1073, emax = 1024;
	static constexpr int min_normal_exp = -1021; // 2^-1022
	static constexpr bits_t sign_bit = 1ull << 63, exp_mask = 0x7ff0000000000000ull,
				frac_mask = 0x000fffffffffffffull;
	static constexpr bits_t quiet_bit = 1ull << 51, min_normal = 0x0010000000000000ull;
	static constexpr int frac_bits = 52, exp_bias = 1023;
	static constexpr unsigned cp = CP11;
	static void set(mpfr_t x, bits_t b) { mpfr_set_d(x, u2d(b), MPFR_RNDN); }
	static bits_t get(mpfr_t x) { return d2u(mpfr_get_d(x, MPFR_RNDN)); }
};

template <class F> bool is_nan(typename F::bits_t b) { return (b & F::exp_mask) == F::exp_mask && (b & F::frac_mask); }
template <class F> bool is_snan(typename F::bits_t b) { return is_nan<F>(b) && !(b & F::quiet_bit); }
template <class F> bool is_denormal(typename F::bits_t b) { return !(b & F::exp_mask) && (b & F::frac_mask); }

template <class F> typename F::bits_t make(bool neg, unsigned biased_exp, typename F::bits_t frac)
{
	using B = typename F::bits_t;
	return (neg ? F::sign_bit : 0) | ((B)biased_exp << F::frac_bits) | (frac & F::frac_mask);
}

// Operands weighted towards the interesting places.
template <class F> typename F::bits_t operand(std::mt19937_64 &g, typename F::bits_t other)
{
	using B = typename F::bits_t;
	const unsigned max_exp = (unsigned)(F::exp_mask >> F::frac_bits);
	const B specials[] = {
		0, F::sign_bit, F::exp_mask, F::exp_mask | F::sign_bit, F::exp_mask | F::quiet_bit,
		F::exp_mask | 1, F::exp_mask - 1, F::min_normal, 1, F::frac_mask, make<F>(false, F::exp_bias, 0),
	};
	bool neg = g() & 1;
	B frac = (B)g();
	switch (g() % 32) {
	case 0 ... 3:
		return specials[g() % (sizeof(specials) / sizeof(specials[0]))] ^ (neg ? F::sign_bit : 0);
	case 4 ... 9: // denormals
		return make<F>(neg, 0, frac | 1);
	case 10 ... 11: // NaNs, half of them signalling
		frac &= F::frac_mask;
		if (g() & 1)
			frac = (frac & ~F::quiet_bit) | 1;
		return make<F>(neg, max_exp, frac);
	case 12 ... 14: // the smallest normals
		return make<F>(neg, 1 + g() % 4, frac);
	case 15 ... 18: // close to the other operand: cancellation, equal exponents
		return (other ^ (frac & 0x3ff)) ^ ((g() & 1) ? F::sign_bit : 0);
	case 19 ... 21: // near one
		return make<F>(neg, F::exp_bias - 30 + g() % 60, frac);
	case 22 ... 23: // near overflow
		return make<F>(neg, max_exp - 1 - g() % 4, frac);
	default:
		return (B)g() & ~(B)0;
	}
}

// What IEEE 754 (and, where it is silent, the emulator's documented
// choice) gives for one operation.
template <class F> struct expected {
	typename F::bits_t bits;
	u32 flags;
	bool nan;
	bool ufc_before, ufc_after;
};

// The reference: the operation in MPFR twice with an unbounded exponent
// (tininess before and after rounding), then in the format's range.
template <class F, class Op> expected<F> reference(Op op, typename F::bits_t a, typename F::bits_t b, unsigned mode, bool unary)
{
	// Rounding towards zero at any precision tells whether the exact value
	// lies below the smallest normal, which every precision represents.
	static struct vars {
		mpfr_t x, y, wide, rounded, res;
		vars() { mpfr_inits2(F::prec, x, y, wide, rounded, res, (mpfr_ptr)nullptr); }
		~vars() { mpfr_clears(x, y, wide, rounded, res, (mpfr_ptr)nullptr); }
	} v;
	auto &x = v.x, &y = v.y, &wide = v.wide, &rounded = v.rounded, &res = v.res;
	const mpfr_rnd_t r = rnd_of[mode];

	bool nan_in = is_nan<F>(a) || (!unary && is_nan<F>(b));
	bool snan_in = is_snan<F>(a) || (!unary && is_snan<F>(b));

	mpfr_set_emin(mpfr_get_emin_min());
	mpfr_set_emax(mpfr_get_emax_max());
	F::set(x, a);
	F::set(y, b);
	op(wide, x, y, MPFR_RNDZ);
	op(rounded, x, y, r);
	bool finite = mpfr_regular_p(wide);
	bool tiny_before = finite && mpfr_get_exp(wide) < F::min_normal_exp;
	bool tiny_after = finite && mpfr_regular_p(rounded) && mpfr_get_exp(rounded) < F::min_normal_exp;

	mpfr_set_emin(F::emin);
	mpfr_set_emax(F::emax);
	mpfr_clear_flags();
	int t = op(res, x, y, r);
	t = mpfr_check_range(res, t, r);
	t = mpfr_subnormalize(res, t, r);
	bool inexact = mpfr_inexflag_p() || t != 0;

	expected<F> e{};
	e.nan = mpfr_nan_p(res);
	e.bits = e.nan ? 0 : F::get(res);
	if (snan_in || (mpfr_nanflag_p() && !nan_in))
		e.flags |= IOC;
	if (mpfr_divby0_p())
		e.flags |= DZC;
	if (mpfr_overflow_p())
		e.flags |= OFC;
	if (inexact && !e.nan)
		e.flags |= IXC;
	e.ufc_before = tiny_before && inexact;
	e.ufc_after = tiny_after && inexact;
	mpfr_set_emin(mpfr_get_emin_min());
	mpfr_set_emax(mpfr_get_emax_max());
	return e;
}

struct mismatch_log {
	long count = 0;
	void report(const char *fmt, ...) __attribute__((format(printf, 2, 3)))
	{
		if (++count > 10)
			return;
		char buf[512];
		va_list ap;
		va_start(ap, fmt);
		vsnprintf(buf, sizeof(buf), fmt, ap);
		va_end(ap);
		ADD_FAILURE() << buf;
	}
};

// Emulator result against the reference: bits and flags exactly, except
// that a NaN need only be a NaN, and UFC follows the emulator's tininess
// rule (before rounding), which may differ from the after-rounding answer
// only for a result of exactly the smallest normal magnitude.
template <class F>
bool agrees(const expected<F> &e, typename F::bits_t bits, u32 flags, u32 extra_ignore = 0)
{
	flags &= ~kernel::VFP_NAN_FLAG;
	flags &= ~extra_ignore;
	if (e.nan)
		return is_nan<F>(bits) && flags == (e.flags & IOC);
	u32 ufc = flags & UFC;
	if ((flags & ~UFC) != e.flags || bits != e.bits)
		return false;
	bool at_min_normal = (bits & ~F::sign_bit) == F::min_normal;
	if ((ufc != 0) != e.ufc_before && !at_min_normal)
		return false;
	if ((ufc != 0) != e.ufc_after && !at_min_normal)
		return false;
	return true;
}

struct arith_op {
	const char *name;
	unsigned fop; // index into the main table, or the extension index for sqrt
	bool unary;
	int (*mpfr)(mpfr_ptr, mpfr_srcptr, mpfr_srcptr, mpfr_rnd_t);
};

int mpfr_sqrt2(mpfr_ptr r, mpfr_srcptr a, mpfr_srcptr, mpfr_rnd_t m) { return mpfr_sqrt(r, a, m); }

const arith_op arith_ops[] = {
	{"add", FADD, false, mpfr_add},
	{"sub", FSUB, false, mpfr_sub},
	{"mul", FMUL, false, mpfr_mul},
	{"div", FDIV, false, mpfr_div},
	{"sqrt", FSQRT, true, mpfr_sqrt2},
};

template <class F> void run_arith(const arith_op &op, unsigned mode, long n, std::mt19937_64 &g)
{
	using B = typename F::bits_t;
	mismatch_log log;
	for (long i = 0; i < n; i++) {
		B a = operand<F>(g, (B)g());
		B b = operand<F>(g, a);
		// The operand of sqrt is m.
		auto e = op.unary ? reference<F>(op.mpfr, b, b, mode, true) : reference<F>(op.mpfr, a, b, mode, false);
		B bits;
		u32 flags;
		if constexpr (sizeof(B) == 4) {
			auto r = op.unary ? single_ext(op.fop, b, rmode(mode)) : single_op(op.fop, a, b, rmode(mode));
			bits = r.bits;
			flags = r.flags;
		} else {
			auto r = op.unary ? double_ext(op.fop, b, rmode(mode)) : double_op(op.fop, a, b, rmode(mode));
			bits = r.bits;
			flags = r.flags;
		}
		if (!agrees<F>(e, bits, flags))
			log.report("%s %s mode %u: %llx, %llx -> %llx flags %x; expected %llx flags %x%s (ufc %d/%d)", F::name,
				   op.name, mode, (unsigned long long)a, (unsigned long long)b, (unsigned long long)bits,
				   flags, (unsigned long long)e.bits, e.flags, e.nan ? " (NaN)" : "", e.ufc_before,
				   e.ufc_after);
	}
	EXPECT_EQ(log.count, 0) << F::name << " " << op.name << " mode " << mode;
}

TEST(VfpDifferential, SingleArithmetic)
{
	std::mt19937_64 g(0x5eed0001);
	long n = cases_per_run();
	for (const auto &op : arith_ops)
		for (unsigned mode = 0; mode < 4; mode++)
			run_arith<binary32>(op, mode, n, g);
}

TEST(VfpDifferential, DoubleArithmetic)
{
	std::mt19937_64 g(0x5eed0002);
	long n = cases_per_run();
	for (const auto &op : arith_ops)
		for (unsigned mode = 0; mode < 4; mode++)
			run_arith<binary64>(op, mode, n, g);
}

// Float to integer. Out of range and NaN saturate as the architecture
// defines (NaN: 0 signed, all ones unsigned) with IOC only; a negative value
// rounding to 0 gives 0 (IXC when inexact); input denormals raise IDC. Two
// departures add IXC to IOC: a double that rounds up past 2^32 - 1 while
// below 2^32, and a negative value above -0.5 rounded towards -inf to an
// unsigned result.
template <class F> void int_reference(typename F::bits_t a, unsigned mode, bool is_signed, u32 *bits, u32 *flags)
{
	mpfr_t x, ri;
	mpfr_init2(x, F::prec);
	mpfr_init2(ri, 128);
	F::set(x, a);
	*flags = is_denormal<F>(a) ? IDC : 0;
	if (mpfr_nan_p(x)) {
		*bits = is_signed ? 0 : 0xffffffffu;
		*flags |= IOC;
	} else {
		mpfr_rint(ri, x, rnd_of[mode]);
		bool inexact = !mpfr_equal_p(ri, x);
		bool neg = mpfr_signbit(x);
		if (is_signed) {
			if (mpfr_cmp_si(ri, 0x7fffffffL) > 0) {
				*bits = 0x7fffffffu;
				*flags |= IOC;
			} else if (mpfr_cmp_si(ri, -0x7fffffffL - 1) < 0) {
				*bits = 0x80000000u;
				*flags |= IOC;
			} else {
				*bits = (u32)mpfr_get_si(ri, MPFR_RNDN);
				*flags |= inexact ? IXC : 0;
			}
		} else {
			if (neg && mpfr_cmp_si(ri, 0) < 0) {
				*bits = 0;
				*flags |= IOC;
				// Below one half in magnitude (rounded towards -inf to -1)
				// the emulator also raises IXC.
				if (mpfr_cmp_d(x, -0.5) > 0)
					*flags |= IXC;
			} else if (mpfr_cmp_ui(ri, 0xffffffffUL) > 0) {
				*bits = 0xffffffffu;
				*flags |= IOC;
				if (sizeof(a) == 8 && mpfr_cmp_d(x, 4294967296.0) < 0)
					*flags |= IXC;
			} else {
				*bits = (u32)mpfr_get_ui(ri, MPFR_RNDN);
				*flags |= inexact ? IXC : 0;
			}
		}
	}
	mpfr_clears(x, ri, (mpfr_ptr)nullptr);
}

template <class F> void run_to_int(long n, std::mt19937_64 &g)
{
	using B = typename F::bits_t;
	const struct {
		unsigned idx;
		bool is_signed, towards_zero;
	} kinds[] = {{FTOUI, false, false}, {FTOUIZ, false, true}, {FTOSI, true, false}, {FTOSIZ, true, true}};
	for (const auto &k : kinds) {
		for (unsigned mode = 0; mode < 4; mode++) {
			mismatch_log log;
			for (long i = 0; i < n; i++) {
				B a = operand<F>(g, (B)g());
				// Also values of integer size, where the rounding matters.
				if (g() % 4 == 0)
					a = make<F>(g() & 1, F::exp_bias + g() % 34, (B)g());
				u32 want, want_flags;
				int_reference<F>(a, k.towards_zero ? 3 : mode, k.is_signed, &want, &want_flags);
				result32 r = sizeof(B) == 4 ? single_ext(k.idx, (u32)a, rmode(mode))
							    : double_to_single(k.idx, (u64)a, rmode(mode));
				if (r.bits != want || r.flags != want_flags)
					log.report("%s to int %u mode %u: %llx -> %x flags %x; expected %x flags %x", F::name,
						   k.idx, mode, (unsigned long long)a, r.bits, r.flags, want, want_flags);
			}
			EXPECT_EQ(log.count, 0) << F::name << " to integer " << k.idx << " mode " << mode;
		}
	}
}

TEST(VfpDifferential, ToInteger)
{
	std::mt19937_64 g(0x5eed0003);
	long n = cases_per_run() / 4;
	run_to_int<binary32>(n, g);
	run_to_int<binary64>(n, g);
}

// Integers to float and the conversions between the precisions.
TEST(VfpDifferential, ConversionsBetweenFormats)
{
	std::mt19937_64 g(0x5eed0004);
	long n = cases_per_run() / 4;
	for (unsigned mode = 0; mode < 4; mode++) {
		mismatch_log log;
		for (long i = 0; i < n; i++) {
			u32 v = (u32)g();
			if (g() & 1)
				v >>= g() % 32;
			for (bool is_signed : {false, true}) {
				// Single from an integer.
				mpfr_t x;
				mpfr_init2(x, 24);
				mpfr_set_emin(-148);
				mpfr_set_emax(128);
				mpfr_clear_flags();
				int t = is_signed ? mpfr_set_si(x, (s32)v, rnd_of[mode]) : mpfr_set_ui(x, v, rnd_of[mode]);
				u32 want = binary32::get(x), want_flags = t ? IXC : 0;
				mpfr_clear(x);
				mpfr_set_emin(mpfr_get_emin_min());
				mpfr_set_emax(mpfr_get_emax_max());
				result32 r = single_ext(is_signed ? FSITO : FUITO, v, rmode(mode));
				if (r.bits != want || r.flags != want_flags)
					log.report("int %x (%s) to single mode %u: %x flags %x; expected %x flags %x", v,
						   is_signed ? "signed" : "unsigned", mode, r.bits, r.flags, want, want_flags);
				// Double from an integer: always exact.
				double dv = is_signed ? (double)(s32)v : (double)v;
				result64 d = int_to_double(is_signed ? FSITO : FUITO, v, rmode(mode));
				if (d.bits != d2u(dv) || d.flags)
					log.report("int %x to double: %llx flags %x", v, (unsigned long long)d.bits, d.flags);
			}

			// Single to double: exact; NaNs stay NaNs, a signalling one raises IOC.
			u32 s = operand<binary32>(g, (u32)g());
			result64 d = single_to_double(s, rmode(mode));
			if (is_nan<binary32>(s)) {
				if (!is_nan<binary64>(d.bits) || d.flags != (is_snan<binary32>(s) ? IOC : 0u))
					log.report("single NaN %x to double: %llx flags %x", s, (unsigned long long)d.bits, d.flags);
			} else if (d.bits != d2u((double)u2f(s)) || d.flags) {
				log.report("single %x to double: %llx flags %x", s, (unsigned long long)d.bits, d.flags);
			}

			// Double to single: rounded like an arithmetic result.
			u64 dd = operand<binary64>(g, (u64)g());
			if (g() % 2)
				dd = make<binary64>(g() & 1, 1023 - 160 + g() % 320, g());
			auto set_op = [](mpfr_ptr r, mpfr_srcptr a, mpfr_srcptr, mpfr_rnd_t m) { return mpfr_set(r, a, m); };
			mpfr_t wide_in;
			// The operand is a double: compute in the single's precision from
			// an exact double input.
			mpfr_init2(wide_in, 53);
			mpfr_set_d(wide_in, u2d(dd), MPFR_RNDN);
			expected<binary32> e{};
			{
				mpfr_t w, rr, res;
				mpfr_init2(w, 512);
				mpfr_inits2(24, rr, res, (mpfr_ptr)nullptr);
				set_op(w, wide_in, wide_in, MPFR_RNDZ);
				set_op(rr, wide_in, wide_in, rnd_of[mode]);
				bool finite = mpfr_regular_p(w);
				bool tb = finite && mpfr_get_exp(w) < binary32::min_normal_exp;
				bool ta = finite && mpfr_regular_p(rr) && mpfr_get_exp(rr) < binary32::min_normal_exp;
				mpfr_set_emin(-148);
				mpfr_set_emax(128);
				mpfr_clear_flags();
				int t = mpfr_set(res, wide_in, rnd_of[mode]);
				t = mpfr_check_range(res, t, rnd_of[mode]);
				t = mpfr_subnormalize(res, t, rnd_of[mode]);
				bool inexact = mpfr_inexflag_p() || t;
				e.nan = mpfr_nan_p(res);
				e.bits = e.nan ? 0 : binary32::get(res);
				e.flags = (is_snan<binary64>(dd) ? IOC : 0) | (mpfr_overflow_p() ? OFC : 0) |
					  (inexact && !e.nan ? IXC : 0);
				e.ufc_before = tb && inexact;
				e.ufc_after = ta && inexact;
				mpfr_clears(w, rr, res, (mpfr_ptr)nullptr);
				mpfr_set_emin(mpfr_get_emin_min());
				mpfr_set_emax(mpfr_get_emax_max());
			}
			mpfr_clear(wide_in);
			result32 sr = double_to_single(FCVT, dd, rmode(mode));
			if (!agrees<binary32>(e, sr.bits, sr.flags))
				log.report("double %llx to single mode %u: %x flags %x; expected %x flags %x",
					   (unsigned long long)dd, mode, sr.bits, sr.flags, e.bits, e.flags);
		}
		EXPECT_EQ(log.count, 0) << "conversions mode " << mode;
	}
}

// Comparisons against the ordering of the values.
TEST(VfpDifferential, Comparisons)
{
	std::mt19937_64 g(0x5eed0005);
	long n = cases_per_run() / 4;
	mismatch_log log;
	for (long i = 0; i < n; i++) {
		u32 a = operand<binary32>(g, (u32)g()), b = operand<binary32>(g, a);
		u64 da = operand<binary64>(g, (u64)g()), db = operand<binary64>(g, da);
		for (bool signalling : {false, true}) {
			auto want = [&](bool unordered, bool snan, int cmp) -> u32 {
				if (unordered)
					return FPSCR_C | FPSCR_V | ((signalling || snan) ? IOC : 0);
				return cmp < 0 ? FPSCR_N : cmp == 0 ? (FPSCR_Z | FPSCR_C) : FPSCR_C;
			};
			float fa = u2f(a), fb = u2f(b);
			bool un = is_nan<binary32>(a) || is_nan<binary32>(b);
			u32 w = want(un, is_snan<binary32>(a) || is_snan<binary32>(b), fa < fb ? -1 : fa == fb ? 0 : 1);
			result32 r = single_ext(signalling ? FCMPE : FCMP, b, 0, a);
			if (r.flags != w)
				log.report("fcmp%s %x, %x: %x, expected %x", signalling ? "e" : "", a, b, r.flags, w);

			double xa = u2d(da), xb = u2d(db);
			un = is_nan<binary64>(da) || is_nan<binary64>(db);
			w = want(un, is_snan<binary64>(da) || is_snan<binary64>(db), xa < xb ? -1 : xa == xb ? 0 : 1);
			set_dreg(2, da);
			set_dreg(6, db);
			u32 f = kernel::vfp_double_cpdo(CP11 | ext_bits(signalling ? FCMPE : FCMP) | dd_field(2) | dm_field(6), 0);
			if (f != w)
				log.report("fcmp%s.f64 %llx, %llx: %x, expected %x", signalling ? "e" : "",
					   (unsigned long long)da, (unsigned long long)db, f, w);
		}
	}
	EXPECT_EQ(log.count, 0);
}

} // namespace
