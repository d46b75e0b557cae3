// Memory and string routines.
#include "morva/string.h"
#include "morva/ctype.h"
#include "morva/errno.h"
#include "morva/slab.h"
#include "morva/text_warn.h"

// The byte primitives must not be turned back into calls to themselves
// (only the image's compiler does that; the hosted ones have their own C
// library underneath).
#if defined(__clang__)
#define NO_LIBCALL
#else
#define NO_LIBCALL __attribute__((optimize("no-tree-loop-distribute-patterns")))
#endif

namespace {

constexpr unsigned long TEXT_PAGE_SIZE = 4096;

// Packed lowers the required alignment to 1 and may_alias exempts the access from strict aliasing,
// so the helpers below can read or write four bytes at any address, inside an object of any type.
// A plain u32 pointer would allow neither.
struct __attribute__((packed, may_alias)) una_u32 {
	kernel::u32 v;
};

inline kernel::u32 load_u32(const void *p) { return static_cast<const una_u32 *>(p)->v; }
inline void store_u32(void *p, kernel::u32 v) { static_cast<una_u32 *>(p)->v = v; }

// Word read that may run up to 3 bytes past a terminator, never past the
// page that holds the word's first byte (the caller checks that).
__attribute__((no_sanitize_address)) inline kernel::u32 load_u32_past_end(const void *p)
{
	return static_cast<const una_u32 *>(p)->v;
}

// True when all four bytes starting at p lie in one page. Offset 4092 passes, as it covers 4092 to
// 4095; offset 4093 would need a byte of the next page and fails.
inline bool word_in_page(const void *p)
{
	return ((unsigned long)p & (TEXT_PAGE_SIZE - 1)) <= TEXT_PAGE_SIZE - 4;
}

constexpr kernel::u32 ONES = 0x01010101u;
constexpr kernel::u32 HIGHS = 0x80808080u;

// Non-zero when w holds a zero byte. For 0x00414243 the subtraction gives 0xff404142, and masking
// leaves 0x80000000, the flag of the top byte. The borrow out of a zero byte can also flag a 0x01
// byte just above it, so only the lowest flag is exact; sized_strscpy uses no other.
inline kernel::u32 has_zero(kernel::u32 w) { return (w - ONES) & ~w & HIGHS; }

constinit bool strscpy_warned = false;

} // namespace

KERNEL_BEGIN

const char hex_asc[] = "0123456789abcdef";
const char hex_asc_upper[] = "0123456789ABCDEF";

NO_LIBCALL void *memcpy(void *dest, const void *src, size_t count)
{
	u8 *d = static_cast<u8 *>(dest);
	const u8 *s = static_cast<const u8 *>(src);
	// OR-ing the addresses tests the low two bits of both at once. If either pointer is unaligned,
	// the final byte loop copies everything; otherwise it takes just the 0 to 3 bytes left over.
	if ((((uintptr_t)d | (uintptr_t)s) & 3) == 0) {
		for (; count >= 16; count -= 16, d += 16, s += 16) {
			u32 a = load_u32(s), b = load_u32(s + 4), c = load_u32(s + 8), e = load_u32(s + 12);
			store_u32(d, a);
			store_u32(d + 4, b);
			store_u32(d + 8, c);
			store_u32(d + 12, e);
		}
		for (; count >= 4; count -= 4, d += 4, s += 4)
			store_u32(d, load_u32(s));
	}
	while (count--)
		*d++ = *s++;
	return dest;
}

NO_LIBCALL void *memmove(void *dest, const void *src, size_t count)
{
	u8 *d = static_cast<u8 *>(dest);
	const u8 *s = static_cast<const u8 *>(src);
	// The difference is unsigned, so one test covers two cases: dest below src wraps to a huge
	// value, and dest at or beyond src + count gives at least count. With dest = src + 4 and count
	// = 16 the test fails and the copy runs backwards, since a forward one would overwrite source
	// bytes not yet read. The first case relies on memcpy above working in ascending order.
	if ((uintptr_t)d - (uintptr_t)s >= count)
		return memcpy(dest, src, count); // no forward overlap
	d += count;
	s += count;
	while (count--)
		*--d = *--s;
	return dest;
}

NO_LIBCALL void *memset(void *s, int c, size_t count)
{
	u8 *p = static_cast<u8 *>(s);
	u8 b = (u8)c;
	while (count && ((uintptr_t)p & 3)) {
		*p++ = b;
		count--;
	}
	// The multiplication repeats the byte in all four positions: 0xab becomes 0xabababab.
	u32 w = b * ONES;
	for (; count >= 4; count -= 4, p += 4)
		store_u32(p, w);
	while (count--)
		*p++ = b;
	return s;
}

// Here count is a number of u16 elements, not of bytes.
NO_LIBCALL void *memset16(u16 *s, u16 v, size_t count)
{
	u16 *p = s;
	while (count--)
		*p++ = v;
	return s;
}

// Words are tested for equality only. On a little-endian machine the larger word need not hold the
// larger first differing byte, so the sign of the result comes from the unsigned bytes.
int memcmp(const void *a, const void *b, size_t count)
{
	const u8 *p = static_cast<const u8 *>(a);
	const u8 *q = static_cast<const u8 *>(b);
	// Skip equal words; the byte loop then finds the first difference.
	while (count >= 4 && load_u32(p) == load_u32(q)) {
		p += 4;
		q += 4;
		count -= 4;
	}
	for (; count; count--, p++, q++)
		if (*p != *q)
			return (int)*p - (int)*q;
	return 0;
}

int bcmp(const void *a, const void *b, size_t count) { return memcmp(a, b, count); }

void *memchr(const void *s, int c, size_t n)
{
	const u8 *p = static_cast<const u8 *>(s);
	for (; n; n--, p++)
		if (*p == (u8)c)
			return const_cast<u8 *>(p);
	return nullptr;
}

// A miss returns addr + size rather than null, so callers compare the result with the end of the
// area.
void *memscan(void *addr, int c, size_t size)
{
	u8 *p = static_cast<u8 *>(addr);
	for (; size; size--, p++)
		if (*p == (u8)c)
			break;
	return p;
}

static void *check_bytes8(const u8 *start, u8 value, unsigned int bytes)
{
	for (; bytes; bytes--, start++)
		if (*start != value)
			return const_cast<u8 *>(start);
	return nullptr;
}

// Returns the first byte that differs from c, or null if the whole area holds c.
void *memchr_inv(const void *start, int c, size_t bytes)
{
	const u8 *p = static_cast<const u8 *>(start);
	u8 value = (u8)c;
	if (bytes <= 16)
		return check_bytes8(p, value, bytes);

	// Distance to the next 8-byte boundary: an address ending in 5 gives 3. It is at most 7, and
	// more than 16 bytes remain here, so the subtraction below cannot wrap.
	unsigned int prefix = (unsigned int)(-(uintptr_t)p & 7);
	if (prefix) {
		if (void *r = check_bytes8(p, value, prefix))
			return r;
		p += prefix;
		bytes -= prefix;
	}
	u32 w = value * ONES;
	// A mismatch only says that the block holds a wrong byte; the block is scanned again by bytes
	// to find which one comes first.
	for (size_t words = bytes / 8; words; words--, p += 8)
		if (load_u32(p) != w || load_u32(p + 4) != w)
			return check_bytes8(p, value, 8);
	return check_bytes8(p, value, bytes % 8);
}

// Exactly dest_len bytes are written: a longer source is cut, a shorter one is followed by pad
// bytes.
void memcpy_and_pad(void *dest, size_t dest_len, const void *src, size_t count, int pad)
{
	if (dest_len > count) {
		memcpy(dest, src, count);
		memset(static_cast<u8 *>(dest) + count, pad, dest_len - count);
	} else {
		memcpy(dest, src, dest_len);
	}
}

char *strcpy(char *dest, const char *src)
{
	char *d = dest;
	while ((*d++ = *src++) != '\0')
		;
	return dest;
}

// The result points at the terminator written, so another piece can be appended there without
// measuring the string again.
char *stpcpy(char *dest, const char *src)
{
	while ((*dest = *src++) != '\0')
		dest++;
	return dest;
}

char *strcat(char *dest, const char *src)
{
	strcpy(dest + strlen(dest), src);
	return dest;
}

char *strncpy(char *dest, const char *src, size_t count)
{
	char *d = dest;
	// src stops at its terminator, so the rest of dest is filled with zeros: count 4 turns "ab"
	// into 'a', 'b', 0, 0. A source of count or more characters leaves dest without a terminator.
	for (; count; count--, d++) {
		*d = *src;
		if (*src)
			src++;
	}
	return dest;
}

// Up to count characters plus a terminator are added, so dest needs room for count + 1 bytes after
// its old text.
char *strncat(char *dest, const char *src, size_t count)
{
	if (count) {
		char *d = dest + strlen(dest);
		while (count-- && (*d = *src++) != '\0')
			d++;
		*d = '\0';
	}
	return dest;
}

size_t strlcat(char *dest, const char *src, size_t size)
{
	size_t d = strlen(dest), s = strlen(src);
	if (d >= size)
		__builtin_trap(); // destination already overfull: the caller is broken
	// The return value is the length the full result would have had, so a value of size or more
	// means truncation. With size 8, "hello" and "world", n drops from 5 to 2, dest becomes
	// "hellowo" and 10 is returned.
	size_t n = s;
	if (n >= size - d)
		n = size - d - 1;
	memcpy(dest + d, src, n);
	dest[d + n] = '\0';
	return d + s;
}

// Returns the number of characters copied without the terminator, or -E2BIG if the source did not
// fit. With a non-zero count within the limit, dest is terminated in both cases.
ssize_t sized_strscpy(char *dest, const char *src, size_t count)
{
	if (count == 0)
		return -E2BIG;
	if (count > 0x7fffffffu) {
		TEXT_WARN_ONCE(strscpy_warned, "lib/string", nullptr);
		return -E2BIG;
	}
	size_t res = 0;
	size_t max = count;
	// Whole words only while the word stays inside the source's page, so an
	// unaligned read never touches the next (possibly unmapped) page.
	while (max >= 4 && word_in_page(src + res)) {
		u32 c = load_u32_past_end(src + res);
		u32 z = has_zero(c);
		if (z) {
			// Little-endian: the lowest set high bit marks the terminator.
			unsigned int byte = __builtin_ctz(z) / 8;
			// Keeps the bytes before the terminator and clears the rest of the word: byte 2 gives
			// 0xffff. Byte 0 is handled apart because a shift by 32 is undefined. The store may
			// zero up to 3 bytes after the terminator, still within count as max is at least 4.
			u32 mask = byte ? (0xffffffffu >> (32 - 8 * byte)) : 0;
			store_u32(dest + res, c & mask);
			return (ssize_t)(res + byte);
		}
		store_u32(dest + res, c);
		res += 4;
		max -= 4;
	}
	while (max) {
		char c = src[res];
		dest[res] = c;
		if (!c)
			return (ssize_t)res;
		res++;
		max--;
	}
	// All count bytes were copied without meeting a terminator, so the last one is given up for
	// it.
	dest[count - 1] = '\0';
	return -E2BIG;
}

int strcmp(const char *a, const char *b)
{
	for (;; a++, b++) {
		u8 c1 = (u8)*a, c2 = (u8)*b;
		if (c1 != c2)
			return c1 < c2 ? -1 : 1;
		if (!c1)
			return 0;
	}
}

int strncmp(const char *a, const char *b, size_t count)
{
	for (; count; count--, a++, b++) {
		u8 c1 = (u8)*a, c2 = (u8)*b;
		if (c1 != c2)
			return c1 < c2 ? -1 : 1;
		if (!c1)
			break;
	}
	return 0;
}

int strcasecmp(const char *a, const char *b)
{
	int c1, c2;
	do {
		c1 = tolower((u8)*a++);
		c2 = tolower((u8)*b++);
	} while (c1 == c2 && c1 != 0);
	return c1 - c2;
}

int strncasecmp(const char *a, const char *b, size_t count)
{
	u8 c1, c2;
	if (!count)
		return 0;
	do {
		c1 = (u8)*a++;
		c2 = (u8)*b++;
		if (!c1 || !c2)
			break;
		// In a do-while, continue jumps to the --count test, so equal characters still use up the
		// limit.
		if (c1 == c2)
			continue;
		c1 = (u8)tolower(c1);
		c2 = (u8)tolower(c2);
		if (c1 != c2)
			break;
	} while (--count);
	return (int)c1 - (int)c2;
}

size_t strlen(const char *s)
{
	const char *p = s;
	while (*p)
		p++;
	return (size_t)(p - s);
}

size_t strnlen(const char *s, size_t count)
{
	size_t n = 0;
	while (n < count && s[n])
		n++;
	return n;
}

// The match is tested before the end, so searching for 0 returns the terminator. Callers that pass
// characters of another string, such as strspn, must therefore stop at that string's end first.
char *strchr(const char *s, int c)
{
	for (; *s != (char)c; s++)
		if (*s == '\0')
			return nullptr;
	return const_cast<char *>(s);
}

char *strrchr(const char *s, int c)
{
	const char *last = nullptr;
	do {
		if (*s == (char)c)
			last = s;
	} while (*s++);
	return const_cast<char *>(last);
}

char *strchrnul(const char *s, int c)
{
	while (*s && *s != (char)c)
		s++;
	return const_cast<char *>(s);
}

char *strnchr(const char *s, size_t count, int c)
{
	for (; count; count--, s++) {
		if (*s == (char)c)
			return const_cast<char *>(s);
		if (*s == '\0')
			break;
	}
	return nullptr;
}

// A miss returns the terminator or s + count, whichever comes first, never null.
char *strnchrnul(const char *s, size_t count, int c)
{
	while (count-- && *s && *s != (char)c)
		s++;
	return const_cast<char *>(s);
}

char *strstr(const char *s1, const char *s2)
{
	size_t l2 = strlen(s2);
	if (!l2)
		return const_cast<char *>(s1);
	// l1 is the length still left in s1; stopping once it falls below l2 keeps memcmp from reading
	// beyond the terminator.
	for (size_t l1 = strlen(s1); l1 >= l2; l1--, s1++)
		if (!memcmp(s1, s2, l2))
			return const_cast<char *>(s1);
	return nullptr;
}

char *strnstr(const char *s1, const char *s2, size_t len)
{
	size_t l2 = strlen(s2);
	if (!l2)
		return const_cast<char *>(s1);
	for (; len >= l2; len--, s1++)
		if (!memcmp(s1, s2, l2))
			return const_cast<char *>(s1);
	return nullptr;
}

size_t strspn(const char *s, const char *accept)
{
	const char *p = s;
	while (*p && strchr(accept, *p))
		p++;
	return (size_t)(p - s);
}

size_t strcspn(const char *s, const char *reject)
{
	const char *p = s;
	while (*p && !strchr(reject, *p))
		p++;
	return (size_t)(p - s);
}

char *strpbrk(const char *cs, const char *ct)
{
	for (; *cs; cs++)
		if (strchr(ct, *cs))
			return const_cast<char *>(cs);
	return nullptr;
}

// Cuts the string in place and moves *s past the delimiter. Adjacent delimiters yield empty
// tokens: "a,,b" gives "a", "", "b", and after that null, because the last token sets *s to null.
char *strsep(char **s, const char *ct)
{
	char *sbegin = *s;
	if (!sbegin)
		return nullptr;
	char *end = strpbrk(sbegin, ct);
	if (end)
		*end++ = '\0';
	*s = end;
	return sbegin;
}

char *skip_spaces(const char *str)
{
	while (isspace((u8)*str))
		++str;
	return const_cast<char *>(str);
}

char *strim(char *s)
{
	size_t size = strlen(s);
	if (!size)
		return s;
	char *end = s + size - 1;
	while (end >= s && isspace((u8)*end))
		end--;
	// For a string of spaces only, end has moved to s - 1, so this writes s[0] and the result is
	// empty. The returned pointer may lie inside the buffer, so it is not the one to free.
	end[1] = '\0';
	return skip_spaces(s);
}

char *strreplace(char *str, char old, char repl)
{
	// The step past a character comes after its replacement, so even a repl of 0 does not end the
	// scan early.
	for (char *s = str; *s; s++)
		if (*s == old)
			*s = repl;
	return str;
}

// Equality that ignores one trailing newline on either side: "on" matches "on\n", but not
// "on\n\n".
bool sysfs_streq(const char *s1, const char *s2)
{
	while (*s1 && *s1 == *s2) {
		s1++;
		s2++;
	}
	if (*s1 == *s2)
		return true;
	if (!*s1 && *s2 == '\n' && !s2[1])
		return true;
	if (*s1 == '\n' && !s1[1] && !*s2)
		return true;
	return false;
}

// The search ends at n or at the first null entry, so a null-terminated table may be passed with
// an n larger than its length.
int __sysfs_match_string(const char *const *array, size_t n, const char *str)
{
	for (size_t i = 0; i < n; i++) {
		const char *item = array[i];
		if (!item)
			break;
		if (sysfs_streq(item, str))
			return (int)i;
	}
	return -EINVAL;
}

int match_string(const char *const *array, size_t n, const char *string)
{
	for (size_t i = 0; i < n; i++) {
		const char *item = array[i];
		if (!item)
			break;
		if (!strcmp(item, string))
			return (int)i;
	}
	return -EINVAL;
}

char *kstrdup_and_replace(const char *src, char old, char repl, gfp_t gfp)
{
	char *s = kstrdup(src, gfp);
	if (s)
		strreplace(s, old, repl);
	return s;
}

KERNEL_END
