// Formatted input: scanf-style conversions over a string.
#include "morva/ctype.h"
#include "morva/kstrtox.h"
#include "morva/sprintf.h"
#include "morva/string.h"
#include "printf_internal.h"

namespace {

// Membership set of "%[": one bit per byte value.
struct charset {
	// Byte c sits in word c / 32 at bit c % 32: ',' is 44, so word 1, bit 12.
	kernel::u32 bits[8] = {};
	void set(kernel::u8 c) { bits[c / 32] |= 1u << (c % 32); }
	bool has(kernel::u8 c) const { return bits[c / 32] & (1u << (c % 32)); }
	void invert()
	{
		for (auto &w : bits)
			w = ~w;
	}
};

} // namespace

KERNEL_BEGIN

int vsscanf(const char *buf, const char *fmt, va_list args)
{
	const char *str = buf;
	int num = 0;

	while (*fmt) {
		// White space in the format matches any amount, including none.
		if (isspace((u8)*fmt)) {
			fmt = skip_spaces(++fmt);
			str = skip_spaces(str);
			continue;
		}
		if (*fmt != '%') {
			if (*fmt++ != *str++)
				break;
			continue;
		}
		if (!*++fmt)
			break;

		// "%*": skip one input field without storing it.
		if (*fmt == '*') {
			// Skipping takes both sides up to white space, whatever the conversion letter: with
			// "%*d %d" and "12 34" it drops 12 and stores 34.
			if (!*str)
				break;
			while (!isspace((u8)*fmt) && *fmt != '%' && *fmt)
				if (*fmt++ == '[')
					return num;
			while (!isspace((u8)*str) && *str)
				str++;
			continue;
		}

		int field_width = -1;
		if (isdigit((u8)*fmt)) {
			// The cast limits widths to 32767; 40000 turns negative and ends the scan.
			field_width = (s16)skip_atoi(&fmt);
			if (field_width <= 0)
				break;
		}

		int qualifier = -1;
		if (*fmt == 'h' || *fmt == 'l' || *fmt == 'L' || *fmt == 'z') {
			qualifier = *fmt++;
			if (qualifier == *fmt && qualifier == 'h') {
				qualifier = 'H';
				fmt++;
			} else if (qualifier == *fmt && qualifier == 'l') {
				qualifier = 'L';
				fmt++;
			}
		}
		if (!*fmt)
			break;

		// Handled before the end-of-input test, so it still reports the offset once the input is
		// used up; it does not raise num.
		if (*fmt == 'n') {
			*va_arg(args, int *) = (int)(str - buf);
			++fmt;
			continue;
		}
		if (!*str)
			break;

		unsigned int base = 10;
		bool is_sign = false;
		switch (*fmt++) {
		case 'c': {
			char *s = va_arg(args, char *);
			if (field_width == -1)
				field_width = 1;
			do {
				*s++ = *str++;
			} while (--field_width > 0 && *str);
			num++;
			continue;
		}
		case 's': {
			char *s = va_arg(args, char *);
			if (field_width == -1)
				field_width = 32767;
			str = skip_spaces(str);
			// The width is tested last, so it drops just for a byte about to be copied. The buffer
			// needs one byte beyond the width for the terminator.
			while (*str && !isspace((u8)*str) && field_width--)
				*s++ = *str++;
			*s = '\0';
			num++;
			continue;
		}
		case '[': {
			char *s = va_arg(args, char *);
			if (field_width == -1)
				return num;
			charset set;
			const bool negate = *fmt == '^';
			if (negate)
				++fmt;
			size_t len = 0;
			// There are no ranges: '-' is a plain member, and the first ']' closes the set even
			// right after the '['.
			for (; *fmt && *fmt != ']'; ++fmt, ++len)
				set.set((u8)*fmt);
			if (!*fmt || !len)
				return num;
			++fmt;
			if (negate) {
				set.invert();
				set.bits[0] &= ~1u; // never the terminator
			}
			if (!set.has((u8)*str))
				return num;
			// The terminator is in no set, so this also stops at the end of the input. "%5[^,]" on
			// "ab,c" stores "ab" and leaves ",c".
			while (set.has((u8)*str) && field_width--)
				*s++ = *str++;
			*s = '\0';
			num++;
			continue;
		}
		case 'o':
			base = 8;
			break;
		case 'x':
		case 'X':
			base = 16;
			break;
		case 'i':
			base = 0;
			is_sign = true;
			break;
		case 'd':
			is_sign = true;
			break;
		case 'u':
			break;
		case '%':
			if (*str++ != '%')
				return num;
			continue;
		default:
			return num;
		}

		str = skip_spaces(str);
		char digit = *str;
		if (is_sign && digit == '-') {
			if (field_width == 1)
				break;
			digit = str[1];
		}
		// The first digit alone decides whether there is a match, since the conversion calls below
		// are not checked for failure. The break leaves the scan loop, as the switch is already
		// closed.
		if (!digit || (base == 16 && !isxdigit((u8)digit)) ||
		    (base == 8 && (!isdigit((u8)digit) || digit > '7')) ||
		    ((base == 10 || base == 0) && !isdigit((u8)digit)))
			break;

		char *next;
		const size_t max = field_width > 0 ? (size_t)field_width : 0x7fffffff;
		unsigned long long v;
		if (is_sign)
			v = (unsigned long long)simple_strntoll(str, &next, base, max);
		else
			v = simple_strntoull(str, &next, base, max);

		// The qualifier must match the pointer the caller passed. Larger values lose their high
		// bits: 300 read with "%hhu" stores 44.
		switch (qualifier) {
		case 'H':
			*va_arg(args, unsigned char *) = (unsigned char)v;
			break;
		case 'h':
			*va_arg(args, unsigned short *) = (unsigned short)v;
			break;
		case 'L':
			*va_arg(args, unsigned long long *) = v;
			break;
		case 'l':
			*va_arg(args, unsigned long *) = (unsigned long)v;
			break;
		case 'z':
			*va_arg(args, size_t *) = (size_t)v;
			break;
		default:
			*va_arg(args, unsigned int *) = (unsigned int)v;
			break;
		}
		num++;
		str = next;
	}
	return num;
}

int sscanf(const char *buf, const char *fmt, ...)
{
	va_list args;
	va_start(args, fmt);
	int i = vsscanf(buf, fmt, args);
	va_end(args);
	return i;
}

KERNEL_END
