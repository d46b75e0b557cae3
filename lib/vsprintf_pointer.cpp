// The "%p" conversions: pointer hashing and restricted pointers, and the
// extensions that print the object behind a pointer instead of its address.
#include "morva/sprintf.h"
#include "morva/bitmap.h"
#include "morva/ctype.h"
#include "morva/err.h"
#include "morva/errname.h"
#include "morva/errno.h"
#include "morva/gfp.h"
#include "morva/hexdump.h"
#include "morva/init.h"
#include "morva/mm_flags.h"
#include "morva/preempt.h"
#include "morva/page-flags.h"
#include "morva/printk.h"
#include "morva/siphash.h"
#include "morva/string.h"
#include "morva/string_helpers.h"
#include "morva/text_warn.h"
#include "morva/uaccess.h"
#include "morva/uuid.h"
#include "printf_internal.h"
#include "vsprintf_objects.h"

// Renders the argument of a "%p" conversion as text. pointer() switches on the letter after the
// 'p' and passes the cursor, the window end and the spec to one formatter, which returns the
// advanced cursor. Formatters either write straight into the window or build a short local text
// first and hand it to string() for padding. Plain pointers depend on shared state: fill_ptr_key()
// stores the key and then raises a flag, and ptr_to_hashval() tests that flag before it reads the
// key. The boot options and kptr_restrict decide how much of an address is shown.
KERNEL_BEGIN

bool no_hash_pointers = false;
// Read by ptr_to_id() only after no_hash_pointers, so with both options given the raw address
// wins.
int debug_boot_weak_hash = 0;
// Policy for "%pK": 0 treats it like plain "%p", 1 shows the address to a privileged reader, and
// every other value, negative ones included, prints a null pointer.
int kptr_restrict = 0;
// Filled with random bytes once the generator is ready; plain "%p" prints
// "(ptrval)" until then.
siphash_key_t ptr_key = {};
// Publishes ptr_key. It only goes from false to true, and the key must be completely written
// before it does.
bool filled_random_ptr_key = false;

KERNEL_END

namespace kernel {
namespace {

constinit bool warned_pA = false;

// A bounded text buffer with the window rules: stores stop at the end, the
// text is always terminated.
template <size_t N> struct textbuf {
	// The last byte is kept for the terminator, so textbuf<96> holds 95 characters. p points into
	// the object's own data, so a plain copy of a textbuf would still write into the original.
	char data[N];
	char *p = data;
	char *end() { return data + N - 1; }
	void putc(char c) { p = put_char(p, end(), c); }
	void puts(const char *s)
	{
		while (*s)
			putc(*s++);
	}
	void num(unsigned long long v, printf_spec fspec) { p = number(p, end(), v, fspec); }
	void text(const char *s, printf_spec fspec) { p = emit_text(p, end(), s, fspec); }
	const char *str()
	{
		// The cursor may have moved past the end while stores were being dropped, or wrapped
		// around below data. Both cases are pulled back to the last byte, so the terminator stays
		// inside the array.
		if ((uintptr_t)p > (uintptr_t)end() || p < data)
			p = end();
		*p = '\0';
		return data;
	}
};

char *error_text(char *buf, char *end, const char *msg, printf_spec fspec)
{
	return emit_error_text(buf, end, msg, fspec);
}

// Plain "%p": never the raw address unless hashing is switched off.
char *ptr_to_id(char *buf, char *end, const void *ptr, printf_spec fspec)
{
	unsigned long v = (unsigned long)ptr;
	// Null and error values are shown as they are: they are not addresses, and hashing them would
	// only hide the useful value.
	if (no_hash_pointers || !ptr || IS_ERR(ptr))
		return emit_raw_pointer(buf, end, v, fspec);
	// A fixed multiplier needs no random key, so this works before the generator is ready, and
	// equal pointers print equal values on each boot.
	if (debug_boot_weak_hash)
		return emit_raw_pointer(buf, end, (unsigned long)(v * 0x61c88647u), fspec);
	unsigned long hash;
	if (ptr_to_hashval(ptr, &hash) < 0) {
		// No key yet: there is no hashed value to show.
		fspec.field_width = 8;
		// "(ptrval)" is eight characters long, so the width of 8 replaces the caller's width and
		// adds no padding.
		return emit_error_text(buf, end, "(ptrval)", fspec);
	}
	return emit_raw_pointer(buf, end, hash, fspec);
}

bool in_restricted_context() { return in_hardirq() || in_nmi() || in_serving_softirq(); }

char *restricted_pointer(char *buf, char *end, const void *ptr, printf_spec fspec)
{
	switch (kptr_restrict) {
	case 0:
		return ptr_to_id(buf, end, ptr, fspec);
	case 1: {
		// In interrupt context the current task is just whichever one was interrupted, so its
		// credentials say nothing about who will read the text. An error text is printed instead
		// of making the check.
		if (in_restricted_context()) {
			if (fspec.field_width == -1)
				fspec.field_width = 2 * sizeof(ptr);
			return emit_error_text(buf, end, "pK-error", fspec);
		}
		// Only a reader that has the syslog capability and did not gain
		// it by a set-id change sees the address.
		bool show = kptr_reader_privileged && kptr_reader_privileged();
		if (!show)
			ptr = nullptr;
		break;
	}
	default:
		ptr = nullptr;
		break;
	}
	return emit_raw_pointer(buf, end, (unsigned long)ptr, fspec);
}

// Prints an error pointer by its symbolic name, or as a signed decimal if errname() knows none. A
// pointer outside the error range is hashed like plain "%p", so the caller need not test it first.
char *err_ptr(char *buf, char *end, void *ptr, printf_spec fspec)
{
	if (!IS_ERR(ptr))
		return ptr_to_id(buf, end, ptr, fspec);
	int err = (int)PTR_ERR(ptr);
	const char *name = errname(err);
	if (name)
		return string(buf, end, name, fspec);
	fspec.flags |= FMTF_SIGNED;
	fspec.base = 10;
	// Widening through a signed type keeps the minus sign: the error is sign-extended to 64 bits,
	// which number() needs together with FMTF_SIGNED.
	return number(buf, end, (unsigned long long)(long long)err, fspec);
}

char *symbol_string(char *buf, char *end, void *ptr, printf_spec fspec, const char *fmt)
{
	unsigned long addr = (unsigned long)ptr;
	char sym[KSYM_SYMBOL_LEN];
	int (*fn)(char *, unsigned long) = nullptr;
	if (fmt[0] == 's') {
		fn = sprint_symbol_no_offset;
	} else {
		const char *f = fmt + 1;
		// An optional 'R' may stand between the main letter and 'b', so "SRb" and "Sb" select the
		// same function. The 'R' itself changes nothing here.
		if (*f == 'R')
			f++;
		bool build_id = *f == 'b';
		if (fmt[0] == 'B')
			fn = build_id ? sprint_backtrace_build_id : sprint_backtrace;
		else
			fn = build_id ? sprint_symbol_build_id : sprint_symbol;
	}
	// A weak function that was not linked in has a null address, so this test must come before the
	// call.
	if (fn) {
		fn(sym, addr);
	} else {
		// No symbol table linked in: nothing covers the address.
		textbuf<16> t;
		t.puts("0x");
		t.num(addr, make_spec(0, FMTF_LOWER, 16, -1));
		memcpy(sym, t.str(), 16);
	}
	return string(buf, end, sym, fspec);
}


char *mac_address_string(char *buf, char *end, const u8 *addr, printf_spec fspec, const char *fmt)
{
	if (check_pointer(&buf, end, addr, fspec))
		return buf;
	char sep = ':';
	bool reversed = false;
	// 'F' and 'R' may come in either order: "MRF" and "MFR" both give reversed bytes joined by
	// dashes. The first other character ends the scan, as it already belongs to the text after the
	// conversion.
	for (const char *f = fmt + 1; *f == 'F' || *f == 'R'; f++) {
		if (*f == 'F')
			sep = '-';
		else
			reversed = true;
	}
	textbuf<sizeof("xx:xx:xx:xx:xx:xx")> t;
	for (int i = 0; i < 6; i++) {
		u8 b = reversed ? addr[5 - i] : addr[i];
		t.p = hex_byte_pack(t.p, b);
		// Only 'M' gets separators; 'm' prints twelve bare digits, so 'F' has no visible effect
		// there.
		if (fmt[0] == 'M' && i != 5)
			t.putc(sep);
	}
	return string(buf, end, t.str(), fspec);
}

// Decimal digits of a byte, most significant first.
char *put_byte_dec(char *p, u8 v, bool three)
{
	// put_dec() leaves the lowest digit first, so zero padding is appended at the end and the copy
	// runs backwards. For 7 with three digits, tmp becomes "700" and "007" is written.
	char tmp[4];
	int n = (int)(put_dec(tmp, v) - tmp);
	if (three)
		for (; n < 3; n++)
			tmp[n] = '0';
	while (n)
		*p++ = tmp[--n];
	return p;
}

// Dotted decimal; order 'h' or 'l' reads the bytes as a little-endian number.
char *ip4_string(char *p, const u8 *addr, bool leading_zeros, char order)
{
	bool rev = order == 'h' || order == 'l';
	for (int i = 0; i < 4; i++) {
		p = put_byte_dec(p, addr[rev ? 3 - i : i], leading_zeros);
		if (i != 3)
			*p++ = '.';
	}
	*p = '\0';
	return p;
}

inline unsigned int ip6_word(const u8 *addr, int i) { return (unsigned int)addr[2 * i] << 8 | addr[2 * i + 1]; }

char *ip6_string(char *p, const u8 *addr, bool colons)
{
	for (int i = 0; i < 8; i++) {
		p = hex_byte_pack(p, addr[2 * i]);
		p = hex_byte_pack(p, addr[2 * i + 1]);
		if (colons && i != 7)
			*p++ = ':';
	}
	*p = '\0';
	return p;
}

char *ip6_compressed_string(char *p, const u8 *addr)
{
	bool mapped = true;
	for (int i = 0; i < 10; i++)
		mapped = mapped && addr[i] == 0;
	mapped = mapped && addr[10] == 0xff && addr[11] == 0xff;
	bool isatap = (addr[8] | 0x02) == 0x02 && addr[9] == 0 && addr[10] == 0x5e && addr[11] == 0xfe;
	bool v4 = mapped || isatap;
	// With an IPv4 tail only the first six groups are hexadecimal, so a zero run must not reach
	// into the last four bytes.
	int range = v4 ? 6 : 8;

	// The longest run of two or more zero groups; the first of equal runs.
	int longest = 1, colonpos = -1;
	for (int i = 0; i < range; i++) {
		int n = 0;
		while (i + n < range && ip6_word(addr, i + n) == 0)
			n++;
		if (n > longest) {
			longest = n;
			colonpos = i;
		}
	}
	bool needcolon = false;
	for (int i = 0; i < range; i++) {
		// The run becomes "::". If a group came before it, the first colon is the separator still
		// owed; at the start both are written here. For 2001:db8:0:0:0:0:0:1, the run starts at
		// group 2 with length 5, giving "2001:db8::1".
		if (i == colonpos) {
			if (needcolon || i == 0)
				*p++ = ':';
			*p++ = ':';
			needcolon = false;
			i += longest - 1;
			continue;
		}
		if (needcolon)
			*p++ = ':';
		unsigned int w = ip6_word(addr, i);
		bool started = false;
		// Leading zero digits are skipped, but the last digit is printed regardless: 0x0db8 gives
		// "db8" and 0 gives "0".
		for (int s = 12; s >= 0; s -= 4) {
			unsigned int d = (w >> s) & 0xf;
			if (d || started || s == 0) {
				*p++ = hex_asc[d];
				started = true;
			}
		}
		needcolon = true;
	}
	if (v4) {
		if (needcolon)
			*p++ = ':';
		p = ip4_string(p, addr + 12, false, 'n');
	}
	*p = '\0';
	return p;
}

// These views mirror the start of the socket address layouts. Ports, flow information and
// addresses are byte arrays because they are in network order; family and scope_id are in host
// order.
struct sockaddr_in_view {
	u16 family;
	u8 port[2];
	u8 addr[4];
};
struct sockaddr_in6_view {
	u16 family;
	u8 port[2];
	u8 flowinfo[4];
	u8 addr[16];
	u32 scope_id;
};
constexpr u16 AF_INET_ = 2;
constexpr u16 AF_INET6_ = 10;

// Keeps the caller's width and precision, but makes the number plain unsigned decimal.
printf_spec dec_of(printf_spec fspec)
{
	fspec.base = 10;
	fspec.flags &= (u8)~(FMTF_SIGNED | FMTF_ALT);
	return fspec;
}

char *ip4_addr_string(char *buf, char *end, const u8 *addr, printf_spec fspec, const char *fmt)
{
	char t[sizeof("255.255.255.255")];
	ip4_string(t, addr, fmt[0] == 'i', fmt[2]);
	return string(buf, end, t, fspec);
}

char *ip6_addr_string(char *buf, char *end, const u8 *addr, printf_spec fspec, const char *fmt)
{
	char t[sizeof("xxxx:xxxx:xxxx:xxxx:xxxx:xxxx:255.255.255.255")];
	// Compression needs 'I' with 'c' directly after the 6. "i6c" still prints 32 digits without
	// colons.
	if (fmt[0] == 'I' && fmt[2] == 'c')
		ip6_compressed_string(t, addr);
	else
		ip6_string(t, addr, fmt[0] == 'I');
	return string(buf, end, t, fspec);
}

char *ip_sockaddr_string(char *buf, char *end, const void *ptr, printf_spec fspec, const char *fmt)
{
	u16 family;
	// The family decides how much more is read: 8 bytes for IPv4, 28 for IPv6. Copying with memcpy
	// lets the caller's pointer be unaligned.
	memcpy(&family, ptr, sizeof(family));
	bool have_p = false, have_f = false, have_s = false, have_c = false;
	char order = 'n';
	// Option letters may come in any order, and the last of h, l, n and b wins. The byte order
	// affects IPv4 addresses only.
	for (const char *f = fmt + 2; isalpha((u8)*f); f++) {
		switch (*f) {
		case 'p': have_p = true; break;
		case 'f': have_f = true; break;
		case 's': have_s = true; break;
		case 'c': have_c = true; break;
		case 'h': case 'l': case 'n': case 'b': order = *f; break;
		}
	}
	textbuf<96> t;
	if (family == AF_INET_) {
		sockaddr_in_view sa;
		memcpy(&sa, ptr, sizeof(sa));
		char a[sizeof("255.255.255.255")];
		ip4_string(a, sa.addr, fmt[0] == 'i', order);
		t.puts(a);
		if (have_p) {
			t.putc(':');
			t.num((unsigned)sa.port[0] << 8 | sa.port[1], dec_of(fspec));
		}
	} else if (family == AF_INET6_) {
		sockaddr_in6_view sa;
		memcpy(&sa, ptr, sizeof(sa));
		char a[sizeof("xxxx:xxxx:xxxx:xxxx:xxxx:xxxx:255.255.255.255")];
		if (fmt[0] == 'I' && have_c)
			ip6_compressed_string(a, sa.addr);
		else
			ip6_string(a, sa.addr, fmt[0] == 'I');
		// Brackets keep the colons of the address apart from the suffixes that follow, as in
		// "[::1]:80".
		bool bracket = have_p || have_f || have_s;
		if (bracket)
			t.putc('[');
		t.puts(a);
		if (bracket)
			t.putc(']');
		if (have_p) {
			t.putc(':');
			t.num((unsigned)sa.port[0] << 8 | sa.port[1], dec_of(fspec));
		}
		if (have_f) {
			u32 flow = (u32)sa.flowinfo[0] << 24 | (u32)sa.flowinfo[1] << 16 | (u32)sa.flowinfo[2] << 8 |
				   sa.flowinfo[3];
			t.putc('/');
			// The top four bits of the word are masked off, so only the low 28 are printed.
			t.num(flow & 0x0fffffffu, dec_of(fspec));
		}
		if (have_s) {
			t.putc('%');
			t.num(sa.scope_id, dec_of(fspec));
		}
	} else {
		return error_text(buf, end, "(einval)", fspec);
	}
	return string(buf, end, t.str(), fspec);
}

char *ip_addr_string(char *buf, char *end, const void *ptr, printf_spec fspec, const char *fmt)
{
	if (check_pointer(&buf, end, ptr, fspec))
		return buf;
	switch (fmt[1]) {
	case '6':
		return ip6_addr_string(buf, end, static_cast<const u8 *>(ptr), fspec, fmt);
	case '4':
		return ip4_addr_string(buf, end, static_cast<const u8 *>(ptr), fspec, fmt);
	case 'S':
		return ip_sockaddr_string(buf, end, ptr, fspec, fmt);
	default:
		return error_text(buf, end, fmt[0] == 'i' ? "(%pi?)" : "(%pI?)", fspec);
	}
}

// The field width is the number of input bytes here, not padding. Zero prints nothing, without
// looking at the pointer, and a missing width means one byte.
char *escaped_string(char *buf, char *end, const u8 *addr, printf_spec fspec, const char *fmt)
{
	int len = fspec.field_width;
	if (len == 0)
		return buf;
	if (len < 0)
		len = 1;
	if (check_pointer(&buf, end, addr, fspec))
		return buf;
	unsigned int flags = 0;
	for (const char *f = fmt + 1; *f && isalnum((u8)*f); f++) {
		switch (*f) {
		case 'a': flags |= ESCAPE_ANY; break;
		case 'c': flags |= ESCAPE_SPECIAL; break;
		case 'h': flags |= ESCAPE_HEX; break;
		case 'n': flags |= ESCAPE_NULL; break;
		case 'o': flags |= ESCAPE_OCTAL; break;
		case 'p': flags |= ESCAPE_NP; break;
		case 's': flags |= ESCAPE_SPACE; break;
		default: break;
		}
	}
	if (!flags)
		flags = ESCAPE_ANY_NP;
	// Once the window is full the call gets no buffer and zero room, but it still returns the
	// length the escaped text would need. The cursor advances by that length, so the total stays
	// right when output is cut off.
	size_t room = in_window(buf, end) ? window_room(buf, end) : 0;
	int n = string_escape_mem((const char *)addr, (size_t)len, room ? buf : nullptr, room, flags, nullptr);
	return cursor_adv(buf, n);
}

char *hex_string(char *buf, char *end, const u8 *addr, printf_spec fspec, const char *fmt)
{
	int len = fspec.field_width;
	if (len == 0)
		return buf;
	if (len < 0)
		len = 1;
	if (check_pointer(&buf, end, addr, fspec))
		return buf;
	char sep = ' ';
	switch (fmt[1]) {
	case 'C': sep = ':'; break;
	case 'D': sep = '-'; break;
	case 'N': sep = 0; break;
	}
	// At most 64 bytes are dumped, whatever width was asked for. As in escaped_string(), the width
	// is a byte count: width 3 with 'C' turns bytes 0a, 0b, 0c into "0a:0b:0c".
	if (len > 64)
		len = 64;
	for (int i = 0; i < len; i++) {
		buf = put_char(buf, end, hex_asc_hi(addr[i]));
		buf = put_char(buf, end, hex_asc_lo(addr[i]));
		if (sep && i != len - 1)
			buf = put_char(buf, end, sep);
	}
	return buf;
}

char *bitmap_string(char *buf, char *end, const unsigned long *bitmap, printf_spec fspec)
{
	int nbits = fspec.field_width < 0 ? 0 : fspec.field_width;
	if (!nbits)
		return buf;
	if (check_pointer(&buf, end, bitmap, fspec))
		return buf;
	// The width is the number of bits. The highest chunk is printed first and takes the remainder:
	// 40 bits give a chunk of 8 bits as two digits, a comma, then 32 bits as eight digits.
	int chunksz = nbits % 32 ? nbits % 32 : 32;
	bool first = true;
	for (int i = ((nbits + 31) / 32 - 1) * 32; i >= 0; i -= 32) {
		u32 v = (u32)bitmap[i / 32];
		if (chunksz < 32)
			v &= (1u << chunksz) - 1;
		if (!first)
			buf = put_char(buf, end, ',');
		first = false;
		buf = number(buf, end, v, make_spec((chunksz + 3) / 4, FMTF_ZERO | FMTF_LOWER, 16, -1));
		chunksz = 32;
	}
	return buf;
}

char *bitmap_list_string(char *buf, char *end, const unsigned long *bitmap, printf_spec fspec)
{
	int nbits = fspec.field_width < 0 ? 0 : fspec.field_width;
	if (!nbits)
		return buf;
	if (check_pointer(&buf, end, bitmap, fspec))
		return buf;
	bool first = true;
	unsigned long n = (unsigned long)nbits;
	for (unsigned long rs = find_first_bit(bitmap, n); rs < n; ) {
		// Each round handles one run of set bits, with re just past its end. For bits 0 to 3 and
		// 5: rs=0 and re=4 print "0-3", then rs=5 and re=6 print ",5". A run of one bit gets no
		// dash.
		unsigned long re = find_next_zero_bit(bitmap, n, rs + 1);
		if (!first)
			buf = put_char(buf, end, ',');
		first = false;
		buf = number(buf, end, rs, default_dec_spec);
		if (re - 1 > rs) {
			buf = put_char(buf, end, '-');
			buf = number(buf, end, re - 1, default_dec_spec);
		}
		rs = find_next_bit(bitmap, n, re);
	}
	return buf;
}

char *uuid_string(char *buf, char *end, const u8 *addr, printf_spec fspec, const char *fmt)
{
	if (check_pointer(&buf, end, addr, fspec))
		return buf;
	const u8 *index = uuid_index;
	bool upper = false;
	// 'l' and 'L' read the bytes in GUID order, other letters in UUID order; 'L' and 'B' select
	// capitals. The index table maps each output position to the byte to read, so the dashes stay
	// in place for both orders.
	if (fmt[1] == 'l' || fmt[1] == 'L')
		index = guid_index;
	upper = fmt[1] == 'L' || fmt[1] == 'B';
	char t[UUID_STRING_LEN + 1];
	char *p = t;
	for (int i = 0; i < 16; i++) {
		u8 b = addr[index[i]];
		if (upper) {
			*p++ = hex_asc_upper_hi(b);
			*p++ = hex_asc_upper_lo(b);
		} else {
			p = hex_byte_pack(p, b);
		}
		if (i == 3 || i == 5 || i == 7 || i == 9)
			*p++ = '-';
	}
	*p = '\0';
	return string(buf, end, t, fspec);
}

char *address_val(char *buf, char *end, const void *addr, printf_spec fspec, const char *fmt)
{
	if (check_pointer(&buf, end, addr, fspec))
		return buf;
	// Eight bytes are read whatever letter follows, so the pointer must refer to a full 64-bit
	// value. The value itself is printed unhashed.
	u64 v;
	memcpy(&v, addr, sizeof(v));
	return special_hex_number(buf, end, v, sizeof(u64));
}

char *netdev_bits(char *buf, char *end, const void *addr, printf_spec fspec, const char *fmt)
{
	if (fmt[1] != 'F')
		return error_text(buf, end, "(%pN?)", fspec);
	if (check_pointer(&buf, end, addr, fspec))
		return buf;
	u64 v;
	memcpy(&v, addr, sizeof(v));
	return special_hex_number(buf, end, v, sizeof(u64));
}

// "%pus": the string lives in user memory. It is read through the
// fault-tolerant user copy a chunk at a time, never dereferenced here.
char *user_string(char *buf, char *end, const char __user *s, printf_spec fspec)
{
	if (check_pointer(&buf, end, s, fspec))
		return buf;
	int len = 0;
	// The precision limits the bytes read from user memory; a negative one means no limit.
	size_t lim = fspec.precision < 0 ? (size_t)-1 : (size_t)fspec.precision;
	char chunk[32];
	while (lim) {
		long want = (long)(lim < sizeof(chunk) ? lim : sizeof(chunk));
		long got = strncpy_from_user(chunk, s, want);
		// A fault on the first chunk prints an error text. A later fault keeps the chunks already
		// written and ends the string there.
		if (got < 0) {
			if (!len)
				return error_text(buf, end, "(efault)", fspec);
			break;
		}
		for (long i = 0; i < got; i++)
			buf = put_char(buf, end, chunk[i]);
		len += (int)got;
		// A short count means the terminator was reached. A string of exactly 32 bytes fills the
		// first chunk, so a second round runs, gets 0 and stops.
		if (got < want)
			break;
		s += want;
		lim -= (size_t)want;
	}
	return widen_string(buf, len, end, fspec);
}

char *va_format_string(char *buf, char *end, va_format *va_fmt, printf_spec fspec)
{
	if (check_pointer(&buf, end, va_fmt, fspec))
		return buf;
	va_list va;
	// Formatting consumes the argument list, so it works on a copy and the caller's list can be
	// used again.
	va_copy(va, *va_fmt->va);
	// The nested format writes into the rest of the same window. Its return value is the full
	// length even when cut off, so the cursor keeps counting the text that did not fit.
	int n = vsnprintf(buf, in_window(buf, end) ? window_room(buf, end) : 0, va_fmt->fmt, va);
	buf = cursor_adv(buf, n);
	va_end(va);
	return buf;
}

} // namespace
} // namespace kernel

KERNEL_BEGIN

int ptr_to_hashval(const void *ptr, unsigned long *hashval_out)
{
	// Until the key exists the call fails and leaves *hashval_out untouched, so callers must check
	// the result before using it.
	if (!__atomic_load_n(&filled_random_ptr_key, __ATOMIC_RELAXED))
		return -EBUSY;
	// Pairs with the barrier of the key fill: the key is read after the flag.
	__atomic_thread_fence(__ATOMIC_ACQUIRE);
	*hashval_out = (unsigned long)siphash_1u32((u32)(unsigned long)ptr, &ptr_key);
	return 0;
}

char *pointer(const char *fmt, char *buf, char *end, void *ptr, printf_spec fspec)
{
	// Only the first letter is matched here; formatters read any further letters from fmt
	// themselves. A character that is no known extension, or the end of the format, falls to the
	// default and prints a hashed pointer.
	switch (*fmt) {
	case 'x':
		return emit_raw_pointer(buf, end, (unsigned long)ptr, fspec);
	case 'K':
		return restricted_pointer(buf, end, ptr, fspec);
	case 'e':
		return err_ptr(buf, end, ptr, fspec);
	case 'S':
	case 's':
	case 'B':
		return symbol_string(buf, end, ptr, fspec, fmt);
	case 'R':
	case 'r':
		return resource_string(buf, end, static_cast<const resource *>(ptr), fspec, fmt);
	case 'a':
		return address_val(buf, end, ptr, fspec, fmt);
	case 'M':
	case 'm':
		return mac_address_string(buf, end, static_cast<const u8 *>(ptr), fspec, fmt);
	case 'I':
	case 'i':
		return ip_addr_string(buf, end, ptr, fspec, fmt);
	case 'E':
		return escaped_string(buf, end, static_cast<const u8 *>(ptr), fspec, fmt);
	case 'h':
		return hex_string(buf, end, static_cast<const u8 *>(ptr), fspec, fmt);
	case 'b':
		if (fmt[1] == 'l')
			return bitmap_list_string(buf, end, static_cast<const unsigned long *>(ptr), fspec);
		return bitmap_string(buf, end, static_cast<const unsigned long *>(ptr), fspec);
	case 'U':
		return uuid_string(buf, end, static_cast<const u8 *>(ptr), fspec, fmt);
	case 'd':
		return dentry_name(buf, end, static_cast<const dentry *>(ptr), fspec, fmt);
	case 'D':
		return file_dentry_name(buf, end, static_cast<const file *>(ptr), fspec, fmt);
	case 'g':
		return bdev_name(buf, end, static_cast<const block_device *>(ptr), fspec, fmt);
	case 'C':
		return clock(buf, end, static_cast<const clk *>(ptr), fspec, fmt);
	case 'N':
		return netdev_bits(buf, end, ptr, fspec, fmt);
	case 'G':
		return flags_string(buf, end, ptr, fspec, fmt);
	case 't':
		return time_and_date(buf, end, ptr, fspec, fmt);
	case '4':
		return fourcc_string(buf, end, ptr, fspec, fmt);
	case 'f':
		return fwnode_string(buf, end, static_cast<fwnode_handle *>(ptr), fspec, fmt);
	case 'O':
		return device_node_string(buf, end, static_cast<const device_node *>(ptr), fspec, fmt);
	case 'V':
		return va_format_string(buf, end, static_cast<va_format *>(ptr), fspec);
	case 'k':
		if (fmt[1] == 's')
			return string(buf, end, static_cast<const char *>(ptr), fspec);
		return error_text(buf, end, "(einval)", fspec);
	case 'u':
		if (fmt[1] == 's')
			return user_string(buf, end, static_cast<const char *>(ptr), fspec);
		return error_text(buf, end, "(einval)", fspec);
	case 'A':
		TEXT_WARN_ONCE(warned_pA, "lib/vsprintf", "Please remove %%pA from non-Rust code\n");
		return error_text(buf, end, "(%pA?)", fspec);
	default:
		return ptr_to_id(buf, end, ptr, fspec);
	}
}

// Key set-up: run by the random-number service once it is ready.
static int fill_ptr_key(struct notifier_block *nb, unsigned long action, void *data)
{
	// Without the random source the flag stays false, and plain "%p" goes on printing "(ptrval)".
	if (!get_random_u32)
		return 0;
	u32 words[4];
	for (u32 &w : words)
		w = get_random_u32();
	// The four words supply the 16 bytes of a SipHash key.
	memcpy(&ptr_key, words, sizeof(ptr_key));
	// Pairs with the read barrier of the hashing: the key is complete
	// before anyone sees the flag.
	__atomic_thread_fence(__ATOMIC_RELEASE);
	__atomic_store_n(&filled_random_ptr_key, true, __ATOMIC_RELAXED);
	return 0;
}

// Has static storage because the random-number service may hold on to it until the generator
// becomes ready, long after the initcall has returned.
struct notifier_block fill_ptr_key_nb = {fill_ptr_key, nullptr, 0};

int vsprintf_init_hashval(void)
{
	// Without the service the key is never filled, which is not treated as an error: the initcall
	// still succeeds.
	if (execute_with_initialized_rng)
		execute_with_initialized_rng(&fill_ptr_key_nb);
	return 0;
}

int no_hash_pointers_enable(char *str)
{
	// A repeated option returns here, so the notice is printed once.
	if (no_hash_pointers)
		return 0;
	no_hash_pointers = true;
	static const char *const notice[] = {
		"**********************************************************",
		"**   NOTICE NOTICE NOTICE NOTICE NOTICE NOTICE NOTICE   **",
		"**                                                      **",
		"** This system shows unhashed kernel memory addresses   **",
		"** via the console, logs, and other interfaces. This    **",
		"** might reduce the security of your system.            **",
		"**                                                      **",
		"** If you see this message and you are not debugging    **",
		"** the kernel, report this immediately to your system   **",
		"** administrator!                                       **",
		"**                                                      **",
		"**   NOTICE NOTICE NOTICE NOTICE NOTICE NOTICE NOTICE   **",
		"**********************************************************",
	};
	for (const char *line : notice)
		_printk(KERN_WARNING "%s\n", line);
	return 0;
}

int debug_boot_weak_hash_enable(char *str)
{
	debug_boot_weak_hash = 1;
	_printk(KERN_INFO "debug_boot_weak_hash enabled\n");
	return 0;
}

// Early parameters are parsed before initcalls run, so both hashing options are already in effect
// when the key set-up is requested.
early_param("no_hash_pointers", no_hash_pointers_enable);
early_param("debug_boot_weak_hash", debug_boot_weak_hash_enable);
subsys_initcall(vsprintf_init_hashval);

KERNEL_END
