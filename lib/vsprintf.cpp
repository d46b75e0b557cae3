// The printf engine: format decoding, number, character and string
// conversions, and the bounded-buffer entry points.
#include "morva/sprintf.h"
#include "morva/ctype.h"
#include "morva/siphash.h"
#include "morva/err.h"
#include "morva/errno.h"
#include "morva/slab.h"
#include "morva/string.h"
#include "morva/text_warn.h"
#include "printf_internal.h"

namespace {

// One byte per warning site, set before the warning is issued.
constinit bool warned_size = false;
constinit bool warned_conversion = false;
constinit bool warned_width = false;
constinit bool warned_precision = false;
constinit bool warned_kvasprintf = false;

using kernel::cursor_adv;
using kernel::in_window;
using kernel::put_char;
using kernel::put_chars;
using kernel::window_room;

// The units digit goes in the low byte and the tens digit in the high one, so pair(42) holds '2'
// then '4', matching the reversed digit order used below.
constexpr kernel::u16 pair(int n) { return (kernel::u16)(('0' + n % 10) | (('0' + n / 10) << 8)); }

// Stores one decpair entry: units digit first.
inline void store_pair(char *buf, unsigned int n)
{
	buf[0] = (char)(kernel::decpair[n] & 0xff);
	buf[1] = (char)(kernel::decpair[n] >> 8);
}

// Digits of r (below 100,000,000), least significant first, no leading zeros.
char *put_dec_trunc8(char *buf, unsigned int r)
{
	unsigned int q;
	if (r < 100)
		goto out_r;
	// The constant is 2^32 / 100 rounded up, so the high word of the product is r / 100 across
	// this range: 1234567 gives 12345 and leaves 67 for the pair.
	q = (unsigned int)(((unsigned long long)r * 0x28f5c29) >> 32);
	store_pair(buf, r - 100 * q);
	buf += 2;
	r = q;
	if (r < 100)
		goto out_r;
	q = (unsigned int)(((unsigned long long)r * 0x28f5c29) >> 32);
	store_pair(buf, r - 100 * q);
	buf += 2;
	r = q;
	if (r < 100)
		goto out_r;
	// r is below 10,000 by now, so a 32-bit product with 2^19 / 100 rounded up is enough.
	q = (r * 0x147b) >> 19;
	store_pair(buf, r - 100 * q);
	buf += 2;
	r = q;
out_r:
	// Two bytes are written even for one digit; the returned end then leaves out the surplus '0',
	// but the buffer must have room for it.
	store_pair(buf, r);
	return buf + (r < 10 ? 1 : 2);
}

// Exactly four digits of r (below 10,000), least significant first.
void put_dec_full4(char *buf, unsigned int r)
{
	unsigned int q = (r * 0x147b) >> 19;
	store_pair(buf, r - 100 * q);
	store_pair(buf + 2, q);
}

// Four digits of q mod 10000; returns q / 10000 (exact for q < 1,128,869,999).
unsigned int put_dec_helper4(char *buf, unsigned int x)
{
	unsigned int q = (unsigned int)(((unsigned long long)x * 0x346dc5d7) >> 43);
	put_dec_full4(buf, x - q * 10000);
	return q;
}

// Moves the len characters at buf right by spaces and fills the gap, all
// clipped to the window.
void move_right(char *buf, char *end, unsigned int len, unsigned int spaces)
{
	if (!in_window(buf, end))
		return;
	size_t size = window_room(buf, end);
	// The gap alone fills the remaining room, so the text is pushed out of the window entirely.
	if (size <= spaces) {
		kernel::memset(buf, ' ', size);
		return;
	}
	if (len) {
		if (len > size - spaces)
			len = (unsigned int)(size - spaces);
		// The text must move before the gap is blanked, because the gap covers the place where it
		// stood.
		kernel::memmove(buf + spaces, buf, len);
	}
	kernel::memset(buf, ' ', spaces);
}


} // namespace

KERNEL_BEGIN

const u16 decpair[100] = {
#define P10(t) pair(t * 10 + 0), pair(t * 10 + 1), pair(t * 10 + 2), pair(t * 10 + 3), pair(t * 10 + 4), \
	pair(t * 10 + 5), pair(t * 10 + 6), pair(t * 10 + 7), pair(t * 10 + 8), pair(t * 10 + 9)
	P10(0), P10(1), P10(2), P10(3), P10(4), P10(5), P10(6), P10(7), P10(8), P10(9)
#undef P10
};

// Decimal digits of n, least significant first; no 64-bit division.
char *put_dec(char *buf, unsigned long long n)
{
	if (n < 100000000)
		return put_dec_trunc8(buf, (unsigned int)n);
	// Sums the 16-bit parts by their decimal weights, four digits at a time: 2^48 is 281 4749 7671
	// 0656, 2^32 is 42 9496 7296 and 2^16 is 6 5536. Each helper call emits four digits and
	// returns the carry for the next group. The largest sum, the second, peaks near 1,125,521,000,
	// just under the helper's exact range.
	unsigned int d3 = (unsigned int)(n >> 48);
	unsigned int d2 = (unsigned int)(n >> 32) & 0xffff;
	unsigned int d1 = (unsigned int)(n >> 16) & 0xffff;
	unsigned int d0 = (unsigned int)n & 0xffff;
	unsigned int q = 656 * d3 + 7296 * d2 + 5536 * d1 + d0;
	q = put_dec_helper4(buf, q);
	q += 7671 * d3 + 9496 * d2 + 6 * d1;
	q = put_dec_helper4(buf + 4, q);
	q += 4749 * d3 + 42 * d2;
	q = put_dec_helper4(buf + 8, q);
	q += 281 * d3;
	buf += 12;
	if (q)
		return put_dec_trunc8(buf, q);
	// Whole groups can end in leading zeros: 123456789 fills 12 places, three of them zeros to
	// drop. As n is at least 100,000,000 here, a non-zero digit stops the loop.
	while (buf[-1] == '0')
		--buf;
	return buf;
}

int num_to_str(char *buf, int size, unsigned long long num, unsigned int width)
{
	char tmp[sizeof(num) * 3];
	int len;
	if (num <= 9) {
		tmp[0] = (char)('0' + num);
		len = 1;
	} else {
		len = (int)(put_dec(tmp, num) - tmp);
	}
	// Nothing is written when the digits or the width do not fit, and a negative size fails too.
	// No terminator is added: 42 with width 5 stores three blanks and two digits and returns 5.
	if (len > size || width > (unsigned int)(size < 0 ? 0 : size))
		return 0;
	unsigned int pad = width > (unsigned int)len ? width - (unsigned int)len : 0;
	for (unsigned int i = 0; i < pad; i++)
		buf[i] = ' ';
	for (int i = 0; i < len; i++)
		buf[pad + i] = tmp[len - i - 1];
	return (int)pad + len;
}

// The first character is consumed unchecked, so callers must have seen a digit. Long digit runs
// wrap as unsigned and may come back negative, which format_decode turns into 0 for a precision.
int skip_atoi(const char **s)
{
	unsigned int i = 0;
	do {
		i = i * 10 + (unsigned int)(*((*s)++) - '0');
	} while (isdigit(**s));
	return (int)i;
}

// Emits blanks, sign, radix prefix, zeros, digits and trailing blanks in that order. Each part is
// first subtracted from field_width, and what remains is padding. For "%#08x" with 255, 8 less the
// prefix is 6, less two digits is 4, giving 0x0000ff.
char *number(char *buf, char *end, unsigned long long num, printf_spec fspec)
{
	// Octal needs the most room, 22 digits for 64 bits.
	char tmp[3 * sizeof(num)];
	char sign = 0;
	// FMTF_LOWER doubles as the ASCII case bit: or-ing it in turns 'A' into 'a' and leaves '0' to
	// '9' unchanged, so its value is not free to change.
	const char locase = (char)(fspec.flags & FMTF_LOWER);
	const bool need_pfx = (fspec.flags & FMTF_ALT) && fspec.base != 10;
	const bool is_zero = num == 0;
	int field_width = fspec.field_width;
	int precision = fspec.precision;

	if (fspec.flags & FMTF_LEFT)
		fspec.flags &= ~FMTF_ZERO;
	if (fspec.flags & FMTF_SIGNED) {
		if ((long long)num < 0) {
			sign = '-';
			// Unsigned negation also handles the most negative value, which has no positive
			// counterpart in long long.
			num = 0 - num;
			field_width--;
		} else if (fspec.flags & FMTF_PLUS) {
			sign = '+';
			field_width--;
		} else if (fspec.flags & FMTF_SPACE) {
			sign = ' ';
			field_width--;
		}
	}
	if (need_pfx) {
		// Octal zero takes no prefix, since its digit is already 0, while hex zero still prints as
		// 0x0.
		if (fspec.base == 16)
			field_width -= 2;
		else if (!is_zero)
			field_width--;
	}

	int i = 0;
	if (num < fspec.base) {
		tmp[i++] = (char)(hex_asc_upper[num] | locase);
	} else if (fspec.base != 10) {
		const int mask = fspec.base - 1;
		const int shift = fspec.base == 16 ? 4 : 3;
		do {
			tmp[i++] = (char)(hex_asc_upper[num & mask] | locase);
			num >>= shift;
		} while (num);
	} else {
		i = (int)(put_dec(tmp, num) - tmp);
	}

	if (i > precision)
		precision = i;
	field_width -= precision;
	if (!(fspec.flags & (FMTF_ZERO | FMTF_LEFT))) {
		buf = put_chars(buf, end, ' ', field_width);
		field_width = 0;
	}
	if (sign)
		buf = put_char(buf, end, sign);
	if (need_pfx) {
		if (fspec.base == 16 || !is_zero)
			buf = put_char(buf, end, '0');
		if (fspec.base == 16)
			buf = put_char(buf, end, (char)('X' | locase));
	}
	if (!(fspec.flags & FMTF_LEFT)) {
		buf = put_chars(buf, end, (fspec.flags & FMTF_ZERO) ? '0' : ' ', field_width);
		field_width = 0;
	}
	buf = put_chars(buf, end, '0', precision - i);
	while (--i >= 0)
		buf = put_char(buf, end, tmp[i]);
	return put_chars(buf, end, ' ', field_width);
}

char *special_hex_number(char *buf, char *end, unsigned long long num, int size)
{
	printf_spec fspec = make_spec(2 + 2 * size, FMTF_ALT | FMTF_ZERO | FMTF_LOWER, 16, -1);
	return number(buf, end, num, fspec);
}

// Expects the text to be written already, ending at buf. Right alignment shifts it afterwards and
// left alignment appends blanks. n is the full length, even where the window clipped the text, so
// the cursor still counts everything.
char *widen_string(char *buf, int n, char *end, printf_spec fspec)
{
	if (n >= fspec.field_width)
		return buf;
	unsigned int spaces = (unsigned int)(fspec.field_width - n);
	if (!(fspec.flags & FMTF_LEFT)) {
		move_right(cursor_adv(buf, -n), end, (unsigned int)n, spaces);
		return cursor_adv(buf, spaces);
	}
	return put_chars(buf, end, ' ', (int)spaces);
}

char *emit_text(char *buf, char *end, const char *s, printf_spec fspec)
{
	int len = 0;
	// A negative precision means no limit. Otherwise the limit is tested before each read, so
	// "%.4s" reads at most four bytes and its argument needs no terminator.
	size_t lim = fspec.precision < 0 ? (size_t)-1 : (size_t)fspec.precision;
	for (; lim; lim--) {
		char c = *s++;
		if (!c)
			break;
		buf = put_char(buf, end, c);
		len++;
	}
	return widen_string(buf, len, end, fspec);
}

char *emit_error_text(char *buf, char *end, const char *msg, printf_spec fspec)
{
	// The default limit is the digit count of a pointer; at 8, with 32-bit pointers, "(efault)"
	// just fits.
	if (fspec.precision == -1)
		fspec.precision = 2 * sizeof(void *);
	return emit_text(buf, end, msg, fspec);
}

// On failure the error text is already written and *buf advanced, so the caller just returns its
// cursor. Small addresses and encoded error codes are refused before they are read through.
int check_pointer(char **buf, char *end, const void *ptr, printf_spec fspec)
{
	if (!ptr) {
		*buf = emit_error_text(*buf, end, "(null)", fspec);
		return -EFAULT;
	}
	if ((unsigned long)ptr < 4096 || IS_ERR(ptr)) {
		*buf = emit_error_text(*buf, end, "(efault)", fspec);
		return -EFAULT;
	}
	return 0;
}

char *string(char *buf, char *end, const char *s, printf_spec fspec)
{
	if (check_pointer(&buf, end, s, fspec))
		return buf;
	return emit_text(buf, end, s, fspec);
}

char *emit_raw_pointer(char *buf, char *end, unsigned long value, printf_spec fspec)
{
	fspec.base = 16;
	fspec.flags |= FMTF_LOWER;
	if (fspec.field_width == -1) {
		fspec.field_width = 2 * sizeof(void *);
		fspec.flags |= FMTF_ZERO;
	}
	return number(buf, end, value, fspec);
}

void set_field_width(printf_spec *fspec, int width)
{
	// Reading the value back shows whether the field could hold it; if not, it is clamped with its
	// sign kept.
	fspec->field_width = width;
	if (fspec->field_width != width) {
		TEXT_WARN_ONCE(warned_width, "lib/vsprintf", "field width %d too large", width);
		fspec->field_width = width < -FIELD_WIDTH_MAX ? -FIELD_WIDTH_MAX : FIELD_WIDTH_MAX;
	}
}

void set_precision(printf_spec *fspec, int prec)
{
	fspec->precision = prec;
	if (fspec->precision != prec) {
		TEXT_WARN_ONCE(warned_precision, "lib/vsprintf", "precision %d too large", prec);
		fspec->precision = prec < 0 ? 0 : PRECISION_MAX;
	}
}

// Consumes one literal run or one conversion and returns its length. A '*' ends the call early:
// the caller stores the argument in fspec and calls again with the text after it, and the kind
// left there picks the place to resume. So "%*d" takes two calls, of 2 and 1 characters, and fspec
// must survive between them.
int format_decode(const char *fmt, printf_spec *fspec)
{
	const char *start = fmt;
	char qualifier;

	if (fspec->kind == FMT_STAR_WIDTH) {
		// A negative '*' width means left alignment: -8 acts like "%-8".
		if (fspec->field_width < 0) {
			fspec->field_width = -fspec->field_width;
			fspec->flags |= FMTF_LEFT;
		}
		fspec->kind = FMT_LITERAL;
		goto precision;
	}
	if (fspec->kind == FMT_STAR_PRECISION) {
		if (fspec->precision < 0)
			fspec->precision = 0;
		fspec->kind = FMT_LITERAL;
		goto qualifier;
	}

	fspec->kind = FMT_LITERAL;
	while (*fmt && *fmt != '%')
		++fmt;
	if (fmt != start || !*fmt)
		return (int)(fmt - start);

	fspec->flags = 0;
	for (;;) {
		++fmt;
		u8 f;
		switch (*fmt) {
		case '-': f = FMTF_LEFT; break;
		case '+': f = FMTF_PLUS; break;
		case ' ': f = FMTF_SPACE; break;
		case '#': f = FMTF_ALT; break;
		case '0': f = FMTF_ZERO; break;
		default: f = 0; break;
		}
		if (!f)
			break;
		fspec->flags |= f;
	}

	fspec->field_width = -1;
	if (isdigit((u8)*fmt)) {
		fspec->field_width = skip_atoi(&fmt);
	} else if (*fmt == '*') {
		fspec->kind = FMT_STAR_WIDTH;
		return (int)(++fmt - start);
	}

precision:
	fspec->precision = -1;
	if (*fmt == '.') {
		++fmt;
		if (isdigit((u8)*fmt)) {
			fspec->precision = skip_atoi(&fmt);
			if (fspec->precision < 0)
				fspec->precision = 0;
		} else if (*fmt == '*') {
			fspec->kind = FMT_STAR_PRECISION;
			return (int)(++fmt - start);
		}
	}

qualifier:
	qualifier = 0;
	if (*fmt == 'h' || *fmt == 'l' || *fmt == 'L' || *fmt == 'z' || *fmt == 't') {
		qualifier = *fmt++;
		// Doubled letters fold into one code, hh into 'H' and ll into 'L', so a single switch
		// below handles the lengths.
		if (qualifier == *fmt && qualifier == 'h') {
			qualifier = 'H';
			++fmt;
		} else if (qualifier == *fmt && qualifier == 'l') {
			qualifier = 'L';
			++fmt;
		}
	}

	fspec->base = 10;
	switch (*fmt) {
	case 'c':
		fspec->kind = FMT_CHAR;
		return (int)(++fmt - start);
	case 's':
		fspec->kind = FMT_STRING;
		return (int)(++fmt - start);
	case 'p':
		fspec->kind = FMT_POINTER;
		return (int)(++fmt - start);
	case '%':
		fspec->kind = FMT_PERCENT;
		return (int)(++fmt - start);
	case 'o':
		fspec->base = 8;
		break;
	case 'x':
		fspec->flags |= FMTF_LOWER;
		[[fallthrough]];
	case 'X':
		fspec->base = 16;
		break;
	case 'd':
	case 'i':
		fspec->flags |= FMTF_SIGNED;
		break;
	case 'u':
		break;
	default:
		TEXT_WARN_ONCE(warned_conversion, "lib/vsprintf",
			       "Please remove unsupported %%%c in format string\n", *fmt);
		fspec->kind = FMT_BAD;
		return (int)(fmt - start);
	}

	// The flag's value is used as an offset: each signed kind must lie exactly FMTF_SIGNED after
	// its unsigned partner, so the enum and the flag have to change together.
	const unsigned int sign = fspec->flags & FMTF_SIGNED;
	switch (qualifier) {
	case 'L': fspec->kind = FMT_LLONG; break;
	case 'l': fspec->kind = FMT_ULONG + sign; break;
	case 'z': fspec->kind = FMT_SIZE; break;
	case 't': fspec->kind = FMT_PTRDIFF; break;
	case 'H': fspec->kind = FMT_UCHAR + sign; break;
	case 'h': fspec->kind = FMT_USHORT + sign; break;
	default: fspec->kind = FMT_UINT + sign; break;
	}
	return (int)(++fmt - start);
}

int vsnprintf(char *buf, size_t size, const char *fmt, va_list args)
{
	// The result is an int, so a size with bit 31 set is refused; the 0x7fffffff passed by sprintf
	// still gets through.
	if ((int)size < 0) {
		TEXT_WARN_ONCE(warned_size, "lib/vsprintf", nullptr);
		return 0;
	}

	char *str = buf;
	// The window's end must not wrap around the address space.
	uintptr_t ebase = (uintptr_t)buf;
	uintptr_t elim = ebase + size;
	// With 32-bit addresses, sprintf's nominal size can wrap: 0xc0000000 plus 0x7fffffff passes
	// the top, so the end is pinned there.
	if (elim < ebase) {
		elim = ~(uintptr_t)0;
		size = elim - ebase;
	}
	char *end = cursor_adv(buf, (long)size);

	printf_spec fspec{};
	while (*fmt) {
		const char *old_fmt = fmt;
		int read = format_decode(fmt, &fspec);
		fmt += read;

		switch (fspec.kind) {
		case FMT_LITERAL: {
			if (in_window(str, end)) {
				size_t copy = window_room(str, end);
				memcpy(str, old_fmt, copy < (size_t)read ? copy : (size_t)read);
			}
			// The cursor moves by the full length even when less was copied, so the result can
			// report the size the whole text needs.
			str = cursor_adv(str, read);
			break;
		}
		case FMT_STAR_WIDTH:
			set_field_width(&fspec, va_arg(args, int));
			break;
		case FMT_STAR_PRECISION:
			set_precision(&fspec, va_arg(args, int));
			break;
		case FMT_CHAR: {
			char c = (char)(u8)va_arg(args, int);
			if (!(fspec.flags & FMTF_LEFT))
				str = put_chars(str, end, ' ', fspec.field_width - 1);
			str = put_char(str, end, c);
			if (fspec.flags & FMTF_LEFT)
				str = put_chars(str, end, ' ', fspec.field_width - 1);
			break;
		}
		case FMT_STRING:
			str = string(str, end, va_arg(args, char *), fspec);
			break;
		case FMT_POINTER:
			str = pointer(fmt, str, end, va_arg(args, void *), fspec);
			// The suffix letters and digits belong to the pointer conversion, used or not, so
			// literal text placed directly after them would be swallowed.
			while (isalnum((u8)*fmt))
				fmt++;
			break;
		case FMT_PERCENT:
			str = put_char(str, end, '%');
			break;
		case FMT_BAD:
			// The type of the unknown argument cannot be told, so later va_arg reads would be out
			// of step; output ends here.
			goto out;
		default: {
			unsigned long long num;
			switch (fspec.kind) {
			case FMT_LLONG: num = va_arg(args, long long); break;
			case FMT_ULONG: num = va_arg(args, unsigned long); break;
			// Signed kinds widen through long long, so -1 fills all 64 bits and number sees its
			// sign.
			case FMT_LONG: num = (long long)va_arg(args, long); break;
			case FMT_SIZE:
				if (fspec.flags & FMTF_SIGNED)
					num = (long long)va_arg(args, ssize_t);
				else
					num = va_arg(args, size_t);
				break;
			case FMT_PTRDIFF: num = (long long)va_arg(args, ptrdiff_t); break;
			case FMT_UCHAR: num = (u8)va_arg(args, int); break;
			case FMT_SCHAR: num = (long long)(s8)va_arg(args, int); break;
			case FMT_USHORT: num = (u16)va_arg(args, int); break;
			case FMT_SHORT: num = (long long)(s16)va_arg(args, int); break;
			case FMT_INT: num = (long long)va_arg(args, int); break;
			default: num = va_arg(args, unsigned int); break;
			}
			str = number(str, end, num, fspec);
			break;
		}
		}
	}
out:
	return finish_output(buf, size, str, end);
}

int snprintf(char *buf, size_t size, const char *fmt, ...)
{
	va_list args;
	va_start(args, fmt);
	int i = vsnprintf(buf, size, fmt, args);
	va_end(args);
	return i;
}

// Returns what was stored rather than what was needed: a 20-character result in a buffer of 8
// returns 7. Size 0 is handled first, since size - 1 would give -1.
int vscnprintf(char *buf, size_t size, const char *fmt, va_list args)
{
	if (size == 0)
		return 0;
	int i = vsnprintf(buf, size, fmt, args);
	if (i < (int)size)
		return i;
	return (int)size - 1;
}

int scnprintf(char *buf, size_t size, const char *fmt, ...)
{
	va_list args;
	va_start(args, fmt);
	int i = vscnprintf(buf, size, fmt, args);
	va_end(args);
	return i;
}

int vsprintf(char *buf, const char *fmt, va_list args)
{
	return vsnprintf(buf, 0x7fffffff, fmt, args);
}

int sprintf(char *buf, const char *fmt, ...)
{
	va_list args;
	va_start(args, fmt);
	int i = vsnprintf(buf, 0x7fffffff, fmt, args);
	va_end(args);
	return i;
}

// Formats twice: a pass with no buffer measures, then a second fills an allocation of that length
// plus the terminator. The first pass runs on a copy because it uses up its argument list. A null
// return means the allocation failed; otherwise the caller owns the string.
static char *kvasprintf_caller(gfp_t gfp, const char *fmt, va_list ap, unsigned long caller)
{
	va_list aq;
	va_copy(aq, ap);
	unsigned int first = (unsigned int)vsnprintf(nullptr, 0, fmt, aq);
	va_end(aq);

	char *p = static_cast<char *>(__kmalloc_node_track_caller_noprof(first + 1, gfp, NUMA_NO_NODE, caller));
	if (!p)
		return nullptr;
	// Bounded by the measured size, so an argument that grew between the passes is cut off and
	// reported instead of overrunning the allocation.
	unsigned int second = (unsigned int)vsnprintf(p, first + 1, fmt, ap);
	if (first != second)
		TEXT_WARN_ONCE(warned_kvasprintf, "lib/kasprintf",
			       "different return values (%u and %u) from vsnprintf(\"%s\", ...)", first,
			       second, fmt);
	return p;
}

char *kvasprintf(gfp_t gfp, const char *fmt, va_list ap)
{
	// The address is taken here, not in the helper, so that the allocation is attributed to this
	// function's caller.
	return kvasprintf_caller(gfp, fmt, ap, (unsigned long)__builtin_return_address(0));
}

char *kasprintf(gfp_t gfp, const char *fmt, ...)
{
	va_list ap;
	va_start(ap, fmt);
	char *p = kvasprintf_caller(gfp, fmt, ap, (unsigned long)__builtin_return_address(0));
	va_end(ap);
	return p;
}

const char *kvasprintf_const(gfp_t gfp, const char *fmt, va_list ap)
{
	// Without a '%' the result equals the format, and for a bare "%s" it equals the argument, so
	// both skip the two formatting passes.
	if (!strchr(fmt, '%'))
		return kstrdup_const(fmt, gfp);
	if (!strcmp(fmt, "%s")) {
		va_list aq;
		va_copy(aq, ap);
		const char *s = va_arg(aq, const char *);
		va_end(aq);
		return kstrdup_const(s, gfp);
	}
	return kvasprintf_caller(gfp, fmt, ap, (unsigned long)__builtin_return_address(0));
}

KERNEL_END
