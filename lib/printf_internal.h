// The printf engine's conversion record and shared conversion
// routines, used by the formatted output, binary printf and pointer formats.
// All routines write into the window [buf, end): the cursor advances past
// every character produced, a character is stored only while it is below end.
#pragma once
#include "morva/types.h"
#include "morva/string.h"

KERNEL_BEGIN

enum printf_kind : u8 {
	FMT_LITERAL = 0,
	FMT_STAR_WIDTH,
	FMT_STAR_PRECISION,
	FMT_CHAR,
	FMT_STRING,
	FMT_POINTER,
	FMT_PERCENT,
	FMT_BAD,
	FMT_LLONG,
	FMT_ULONG,
	FMT_LONG,
	FMT_UCHAR,
	FMT_SCHAR,
	FMT_USHORT,
	FMT_SHORT,
	FMT_UINT,
	FMT_INT,
	FMT_SIZE,
	FMT_PTRDIFF,
};

constexpr u8 FMTF_SIGNED = 0x01;
constexpr u8 FMTF_LEFT = 0x02;
constexpr u8 FMTF_PLUS = 0x04;
constexpr u8 FMTF_SPACE = 0x08;
constexpr u8 FMTF_ZERO = 0x10;
constexpr u8 FMTF_LOWER = 0x20;
constexpr u8 FMTF_ALT = 0x40;

constexpr int FIELD_WIDTH_MAX = (1 << 23) - 1;
constexpr int PRECISION_MAX = (1 << 15) - 1;

// Packed into two words so that it travels in registers.
struct printf_spec {
	unsigned int kind : 8;
	signed int field_width : 24;
	unsigned int flags : 8;
	unsigned int base : 8;
	signed int precision : 16;
};
static_assert(sizeof(printf_spec) == 8, "printf_spec is two words");

constexpr printf_spec make_spec(int width, u8 flags, u8 base, int precision)
{
	printf_spec s{};
	s.field_width = width;
	s.flags = flags;
	s.base = base;
	s.precision = precision;
	return s;
}

constexpr printf_spec default_dec_spec = make_spec(0, 0, 10, -1);
constexpr printf_spec default_dec02_spec = make_spec(2, FMTF_ZERO, 10, -1);
constexpr printf_spec default_dec04_spec = make_spec(4, FMTF_ZERO, 10, -1);
constexpr printf_spec default_str_spec = make_spec(-1, 0, 0, -1);
constexpr printf_spec default_flag_spec = make_spec(0, FMTF_LOWER | FMTF_ALT, 16, -1);

// The cursor may run far past end (measurement), even past the top of the
// address space. It is moved with integer arithmetic, and a position counts
// as inside the window only when it lies within INT_MAX bytes below end, so
// a cursor that wrapped around never stores again.
inline char *cursor_adv(char *buf, long n) { return (char *)((uintptr_t)buf + (uintptr_t)n); }
inline bool in_window(const char *buf, const char *end)
{
	return (uintptr_t)end - (uintptr_t)buf - 1 < 0x7fffffffu;
}
// Room left at a cursor inside the window.
inline size_t window_room(const char *buf, const char *end) { return (uintptr_t)end - (uintptr_t)buf; }

inline char *put_char(char *buf, char *end, char c)
{
	if (in_window(buf, end))
		*buf = c;
	return cursor_adv(buf, 1);
}

// Ends formatting: terminates inside the buffer (truncating at its last
// byte when the text overran it) and returns the full length produced.
inline int finish_output(char *buf, size_t size, char *str, char *end)
{
	if (size > 0) {
		if (in_window(str, end))
			*str = '\0';
		else
			end[-1] = '\0';
	}
	return (int)((uintptr_t)str - (uintptr_t)buf);
}

// n copies of c; only the part inside the window is stored.
inline char *put_chars(char *buf, char *end, char c, int n)
{
	if (n <= 0)
		return buf;
	if (in_window(buf, end)) {
		size_t room = window_room(buf, end);
		memset(buf, c, room < (size_t)n ? room : (size_t)n);
	}
	return cursor_adv(buf, n);
}

// Two ASCII digits of 0..99, units digit first.
extern const u16 decpair[100];

int format_decode(const char *fmt, printf_spec *fspec);
int skip_atoi(const char **s);
void set_field_width(printf_spec *fspec, int width);
void set_precision(printf_spec *fspec, int prec);
char *number(char *buf, char *end, unsigned long long num, printf_spec fspec);
char *special_hex_number(char *buf, char *end, unsigned long long num, int size);
char *string(char *buf, char *end, const char *s, printf_spec fspec);
char *emit_text(char *buf, char *end, const char *s, printf_spec fspec);
char *emit_error_text(char *buf, char *end, const char *msg, printf_spec fspec);
int check_pointer(char **buf, char *end, const void *ptr, printf_spec fspec);
char *widen_string(char *buf, int n, char *end, printf_spec fspec);
char *emit_raw_pointer(char *buf, char *end, unsigned long value, printf_spec fspec);
char *pointer(const char *fmt, char *buf, char *end, void *ptr, printf_spec fspec);
char *put_dec(char *buf, unsigned long long n);

KERNEL_END
