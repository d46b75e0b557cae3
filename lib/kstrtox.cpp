// Integer and boolean parsing. The strict forms take the whole string (one
// trailing newline allowed) and report range and syntax errors; the lenient
// forms read a number at the start of a string and wrap on overflow.
#include "morva/kstrtox.h"
#include "morva/ctype.h"
#include "morva/errno.h"

// Converts text to integers and booleans, with _parse_integer_limit as the single digit loop.
// _parse_integer_fixup_radix first settles the base and skips a hex prefix; the loop then returns
// the number of digits together with an overflow flag. The strict family checks that flag and what
// follows the digits, then narrows the 64-bit result to the wanted type. The simple_ family masks
// the flag off and uses the count to place the end pointer, while the _from_user forms copy the
// text into a stack buffer and call their strict twins.
KERNEL_BEGIN

const char *_parse_integer_fixup_radix(const char *s, unsigned int *base)
{
	// Base 0 means detect: "0x1f" becomes base 16 at "1f", "017" base 8, "17" base 10. "0xg" has
	// no hex digit, so it becomes base 8 and parsing stops after the "0". With an explicit base 16
	// the prefix is skipped whatever follows.
	if (*base == 0) {
		if (s[0] == '0') {
			if (_tolower(s[1]) == 'x' && isxdigit((u8)s[2])) {
				s += 2;
				*base = 16;
			} else {
				*base = 8;
			}
		} else {
			*base = 10;
		}
	} else if (*base == 16 && s[0] == '0' && _tolower(s[1]) == 'x') {
		s += 2;
	}
	return s;
}

// Returns the number of digits read, with KSTRTOX_OVERFLOW or-ed in if the value passed 64 bits.
// Reading goes on after an overflow, so the count still covers the whole number and *p holds the
// wrapped value.
unsigned int _parse_integer_limit(const char *s, unsigned int base, unsigned long long *p, size_t max_chars)
{
	unsigned long long res = 0;
	unsigned int rv = 0;
	for (; max_chars; max_chars--, s++) {
		unsigned int c = (u8)*s, val;
		if (c >= '0' && c <= '9')
			val = c - '0';
		else if (_tolower((char)c) >= 'a' && _tolower((char)c) <= 'f')
			val = (u8)_tolower((char)c) - 'a' + 10;
		else
			break;
		// A digit too large for the base ends the number: "19" in base 8 gives 1 with one digit
		// read.
		if (val >= base)
			break;
		// Only values near the limit pay for the exact test (equivalent to
		// res > (2^64 - 1 - val) / base, without a 64-bit division).
		if (res & (~0ULL << 60)) {
			// Below 2^60 no test is needed for bases up to 16, as (2^60 - 1) * 16 + 15 is exactly
			// 2^64 - 1.
			unsigned long long t;
			if (__builtin_mul_overflow(res, (unsigned long long)base, &t) ||
			    __builtin_add_overflow(t, (unsigned long long)val, &t))
				rv |= KSTRTOX_OVERFLOW;
		}
		res = res * base + val;
		rv++;
	}
	*p = res;
	return rv;
}

unsigned int _parse_integer(const char *s, unsigned int base, unsigned long long *p)
{
	return _parse_integer_limit(s, base, p, 0x7fffffff);
}

static int _kstrtoull(const char *s, unsigned int base, unsigned long long *res)
{
	unsigned long long v;
	s = _parse_integer_fixup_radix(s, &base);
	unsigned int rv = _parse_integer(s, base, &v);
	// Tested before rv is used as a length, because the flag would spoil the pointer step below.
	if (rv & KSTRTOX_OVERFLOW)
		return -ERANGE;
	if (rv == 0)
		return -EINVAL;
	s += rv;
	// One newline is allowed: "12\n" passes, "12\n\n" does not.
	if (*s == '\n')
		s++;
	if (*s)
		return -EINVAL;
	*res = v;
	return 0;
}

// Accepts one leading '+'. A '-' is no digit, so it ends in -EINVAL.
int kstrtoull(const char *s, unsigned int base, unsigned long long *res)
{
	if (s[0] == '+')
		s++;
	return _kstrtoull(s, base, res);
}

int kstrtoll(const char *s, unsigned int base, long long *res)
{
	unsigned long long tmp;
	int rv;
	if (s[0] == '-') {
		// Skips kstrtoull so that "-+5" is refused.
		rv = _kstrtoull(s + 1, base, &tmp);
		if (rv < 0)
			return rv;
		// The negation is done unsigned. 2^63 maps to the smallest long long and passes; 2^63 + 1
		// comes out as the positive 2^63 - 1 and is out of range.
		if ((long long)(0 - tmp) > 0)
			return -ERANGE;
		*res = (long long)(0 - tmp);
	} else {
		rv = kstrtoull(s, base, &tmp);
		if (rv < 0)
			return rv;
		// Values from 2^63 up turn negative in the cast.
		if ((long long)tmp < 0)
			return -ERANGE;
		*res = (long long)tmp;
	}
	return 0;
}

CXX_BEGIN
namespace {
template <typename T> int kstrtou_narrow(const char *s, unsigned int base, T *res)
{
	unsigned long long tmp;
	int rv = kernel::kstrtoull(s, base, &tmp);
	if (rv < 0)
		return rv;
	// A value that changes in the cast does not fit: 300 as u8 becomes 44, so the result is
	// -ERANGE and *res stays untouched.
	if (tmp != (T)tmp)
		return -ERANGE;
	*res = (T)tmp;
	return 0;
}

template <typename T> int kstrtos_narrow(const char *s, unsigned int base, T *res)
{
	long long tmp;
	int rv = kernel::kstrtoll(s, base, &tmp);
	if (rv < 0)
		return rv;
	// Also catches a sign change: 200 as s8 becomes -56.
	if (tmp != (T)tmp)
		return -ERANGE;
	*res = (T)tmp;
	return 0;
}
} // namespace
CXX_END

int _kstrtoul(const char *s, unsigned int base, unsigned long *res) { return kstrtou_narrow(s, base, res); }
int _kstrtol(const char *s, unsigned int base, long *res) { return kstrtos_narrow(s, base, res); }
int kstrtouint(const char *s, unsigned int base, unsigned int *res) { return kstrtou_narrow(s, base, res); }
int kstrtoint(const char *s, unsigned int base, int *res) { return kstrtos_narrow(s, base, res); }
int kstrtou16(const char *s, unsigned int base, u16 *res) { return kstrtou_narrow(s, base, res); }
int kstrtos16(const char *s, unsigned int base, s16 *res) { return kstrtos_narrow(s, base, res); }
int kstrtou8(const char *s, unsigned int base, u8 *res) { return kstrtou_narrow(s, base, res); }
int kstrtos8(const char *s, unsigned int base, s8 *res) { return kstrtos_narrow(s, base, res); }

// Looks at the first character, and at the second after 'o', so "yes" and "y" are equal and "on"
// differs from "off". *res is written only on success.
int kstrtobool(const char *s, bool *res)
{
	if (!s)
		return -EINVAL;
	switch (s[0]) {
	case 'y': case 'Y': case 't': case 'T': case '1':
		*res = true;
		return 0;
	case 'n': case 'N': case 'f': case 'F': case '0':
		*res = false;
		return 0;
	case 'o': case 'O':
		switch (s[1]) {
		case 'n': case 'N':
			*res = true;
			return 0;
		case 'f': case 'F':
			*res = false;
			return 0;
		default:
			break;
		}
		break;
	default:
		break;
	}
	return -EINVAL;
}

// Copies at most limit - 1 bytes of user text into buf and terminates it.
static int copy_user_text(char *buf, size_t limit, const char __user *s, size_t count)
{
	// Longer text is cut, not refused; the parser then sees just the first limit - 1 bytes.
	if (count > limit - 1)
		count = limit - 1;
	if (copy_from_user(buf, s, count))
		return -EFAULT;
	buf[count] = '\0';
	return 0;
}

// copied: the most bytes taken from user memory (the longest useful text
// of the type in base 2, with sign and newline); the buffer adds the
// terminator.
#define KSTRTOX_FROM_USER(name, type, twin, copied)                                                      \
	int name(const char __user *s, size_t count, unsigned int base, type *res)                       \
	{                                                                                                \
		char buf[(copied) + 1];                                                                  \
		if (copy_user_text(buf, sizeof(buf), s, count))                                          \
			return -EFAULT;                                                                  \
		return twin(buf, base, res);                                                             \
	}

// 64 binary digits, a sign and a newline make 66. The 34 for long means 32 digits, as for int.
KSTRTOX_FROM_USER(kstrtoull_from_user, unsigned long long, kstrtoull, 66)
KSTRTOX_FROM_USER(kstrtoll_from_user, long long, kstrtoll, 66)
KSTRTOX_FROM_USER(kstrtoul_from_user, unsigned long, _kstrtoul, 34)
KSTRTOX_FROM_USER(kstrtol_from_user, long, _kstrtol, 34)
KSTRTOX_FROM_USER(kstrtouint_from_user, unsigned int, kstrtouint, 34)
KSTRTOX_FROM_USER(kstrtoint_from_user, int, kstrtoint, 34)
KSTRTOX_FROM_USER(kstrtou16_from_user, u16, kstrtou16, 18)
KSTRTOX_FROM_USER(kstrtos16_from_user, s16, kstrtos16, 18)
KSTRTOX_FROM_USER(kstrtou8_from_user, u8, kstrtou8, 10)
KSTRTOX_FROM_USER(kstrtos8_from_user, s8, kstrtos8, 10)
#undef KSTRTOX_FROM_USER

int kstrtobool_from_user(const char __user *s, size_t count, bool *res)
{
	// Three bytes and the terminator are enough, since kstrtobool reads at most two characters.
	char buf[4];
	if (copy_user_text(buf, sizeof(buf), s, count))
		return -EFAULT;
	return kstrtobool(buf, res);
}

// Reads at most max_chars characters, prefix included. Without any digit the result is 0.
unsigned long long simple_strntoull(const char *startp, char **endp, unsigned int base, size_t max_chars)
{
	const char *cp = _parse_integer_fixup_radix(startp, &base);
	size_t prefix = (size_t)(cp - startp);
	unsigned long long result = 0;
	// The prefix alone uses up the limit: "0x1f" with max_chars 2 gives 0 and an end pointer
	// behind the "0x".
	if (prefix >= max_chars) {
		cp = startp + max_chars;
	} else {
		unsigned int rv = _parse_integer_limit(cp, base, &result, max_chars - prefix);
		cp += rv & ~KSTRTOX_OVERFLOW; // overflow wraps silently
	}
	if (endp)
		*endp = const_cast<char *>(cp);
	return result;
}

unsigned long long simple_strtoull(const char *cp, char **endp, unsigned int base)
{
	return simple_strntoull(cp, endp, base, 0x7fffffff);
}

unsigned long simple_strtoul(const char *cp, char **endp, unsigned int base)
{
	return (unsigned long)simple_strtoull(cp, endp, base);
}

long long simple_strntoll(const char *cp, char **endp, unsigned int base, size_t max_chars)
{
	// The sign counts as one character. Testing max_chars for zero keeps the subtraction from
	// wrapping.
	if (*cp == '-' && max_chars > 0)
		return (long long)(0 - simple_strntoull(cp + 1, endp, base, max_chars - 1));
	return (long long)simple_strntoull(cp, endp, base, max_chars);
}

long long simple_strtoll(const char *cp, char **endp, unsigned int base)
{
	return simple_strntoll(cp, endp, base, 0x7fffffff);
}

long simple_strtol(const char *cp, char **endp, unsigned int base)
{
	if (*cp == '-')
		return (long)(0 - simple_strtoul(cp + 1, endp, base));
	return (long)simple_strtoul(cp, endp, base);
}

// Skips white space, takes one sign and returns ~0UL when the number does not fit in 32 bits, even
// after a minus. Without digits *endptr is nptr, so the caller can tell that nothing was read.
unsigned long strtoul(const char *nptr, char **endptr, int base)
{
	const char *s = nptr;
	while (isspace((u8)*s))
		s++;
	bool neg = false;
	if (*s == '-' || *s == '+')
		neg = *s++ == '-';
	if (base < 0 || base == 1 || base > 16) {
		// Bases above 16 are not used by any caller here.
		if (endptr)
			*endptr = const_cast<char *>(nptr);
		return 0;
	}
	unsigned int b = (unsigned int)base;
	const char *digits = _parse_integer_fixup_radix(s, &b);
	unsigned long long v;
	unsigned int rv = _parse_integer(digits, b, &v);
	unsigned int n = rv & ~KSTRTOX_OVERFLOW;
	if (n == 0) {
		// "0x" without a hex digit still parses the "0".
		if (endptr)
			*endptr = const_cast<char *>(digits != s ? s + 1 : nptr);
		return 0;
	}
	if (endptr)
		*endptr = const_cast<char *>(digits + n);
	if ((rv & KSTRTOX_OVERFLOW) || v > 0xffffffffULL)
		return ~0UL;
	// A minus wraps in unsigned arithmetic, so "-1" gives ~0UL.
	return neg ? 0 - (unsigned long)v : (unsigned long)v;
}

KERNEL_END
