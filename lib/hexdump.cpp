// Hexadecimal conversion and hex dumps of memory.
#include "morva/hexdump.h"
#include "morva/ctype.h"
#include "morva/errno.h"
#include "morva/printk.h"
#include "morva/sprintf.h"
#include "morva/string.h"

namespace {
// Packed gives these an alignment of 1, and may_alias allows reading any object through them, so
// the grouped dump can load words from any address.
struct __attribute__((packed, may_alias)) una64 { kernel::u64 v; };
struct __attribute__((packed, may_alias)) una32 { kernel::u32 v; };
struct __attribute__((packed, may_alias)) una16 { kernel::u16 v; };
} // namespace

KERNEL_BEGIN

// Branch-free: masks select the digit or letter range the byte falls into.
int hex_to_bin(unsigned char ch)
{
	unsigned char cu = ch & 0xdf; // upper-cases letters
	// For 'b' the letter mask is 0xffffff, because both differences are negative, and the term is
	// 66 - 65 + 11 = 12; the digit term is 0, so the result is 11. A character in neither range
	// leaves -1.
	return -1 +
	       ((ch - '0' + 1) & (unsigned)((ch - '9' - 1) & ('0' - 1 - ch)) >> 8) +
	       ((cu - 'A' + 11) & (unsigned)((cu - 'F' - 1) & ('A' - 1 - cu)) >> 8);
}

int hex2bin(u8 *dst, const char *src, size_t count)
{
	// Reads 2 * count characters. On a bad one the bytes already converted stay in dst, and a NUL
	// in the first position of a pair keeps the second from being read.
	while (count--) {
		int hi = hex_to_bin((u8)*src++);
		if (hi < 0)
			return -EINVAL;
		int lo = hex_to_bin((u8)*src++);
		if (lo < 0)
			return -EINVAL;
		*dst++ = (u8)((hi << 4) | lo);
	}
	return 0;
}

char *bin2hex(char *dst, const void *src, size_t count)
{
	const u8 *p = static_cast<const u8 *>(src);
	while (count--)
		dst = hex_byte_pack(dst, *p++);
	// Points past the last digit; no terminator is written here.
	return dst;
}

int hex_dump_to_buffer(const void *buf, size_t len, int rowsize, int groupsize, char *linebuf,
		       size_t linebuflen, bool ascii)
{
	const u8 *ptr = static_cast<const u8 *>(buf);
	if (rowsize != 16 && rowsize != 32)
		rowsize = 16;
	if (len > (size_t)rowsize)
		len = (size_t)rowsize;
	if (groupsize < 1 || groupsize > 8 || (groupsize & (groupsize - 1)))
		groupsize = 1;
	// A row that does not divide into whole groups is dumped as single bytes.
	if (len % (size_t)groupsize)
		groupsize = 1;

	const int ngroups = (int)len / groupsize;
	// Computed from the full row, so a short last row still lines up. For 16 bytes in groups of 1
	// it is 32 + 16 + 1 = 49; in groups of 4 it is 37.
	const int ascii_column = rowsize * 2 + rowsize / groupsize + 1;
	const int needed = ascii ? ascii_column + (int)len : (groupsize * 2 + 1) * ngroups - 1;

	if (!linebuflen)
		return needed;
	if (!len) {
		linebuf[0] = '\0';
		return 0;
	}

	int lx = 0;
	if (groupsize == 8 || groupsize == 4 || groupsize == 2) {
		for (int j = 0; j < ngroups; j++) {
			const char *sep = j ? " " : "";
			int ret;
			if (groupsize == 8)
				ret = snprintf(linebuf + lx, linebuflen - lx, "%s%16.16llx", sep,
					       (unsigned long long)((const una64 *)(ptr + 8 * j))->v);
			else if (groupsize == 4)
				ret = snprintf(linebuf + lx, linebuflen - lx, "%s%8.8x", sep,
					       (unsigned int)((const una32 *)(ptr + 4 * j))->v);
			else
				ret = snprintf(linebuf + lx, linebuflen - lx, "%s%4.4x", sep,
					       (unsigned int)((const una16 *)(ptr + 2 * j))->v);
			// snprintf returns the length it wanted, so this detects a cut-off group.
			if (ret >= (int)linebuflen - lx)
				return needed;
			lx += ret;
		}
	} else {
		for (size_t j = 0; j < len; j++) {
			// Two bytes must be left: this character and the terminator.
			if (linebuflen < (size_t)lx + 2)
				goto nil;
			u8 ch = ptr[j];
			linebuf[lx++] = hex_asc_hi(ch);
			if (linebuflen < (size_t)lx + 2)
				goto nil;
			linebuf[lx++] = hex_asc_lo(ch);
			if (linebuflen < (size_t)lx + 2)
				goto nil;
			linebuf[lx++] = ' ';
		}
		// Drops the space after the last byte.
		if (lx)
			lx--;
	}
	if (!ascii)
		goto nil;

	while (lx < ascii_column) {
		if (linebuflen < (size_t)lx + 2)
			goto nil;
		linebuf[lx++] = ' ';
	}
	for (size_t j = 0; j < len; j++) {
		if (linebuflen < (size_t)lx + 2)
			goto nil;
		u8 ch = ptr[j];
		linebuf[lx++] = (isascii(ch) && isprint(ch)) ? (char)ch : '.';
	}
nil:
	linebuf[lx] = '\0';
	return lx;
}

void print_hex_dump(const char *level, const char *prefix_str, int prefix_type, int rowsize,
		    int groupsize, const void *buf, size_t len, bool ascii)
{
	const u8 *ptr = static_cast<const u8 *>(buf);
	// The longest line is 32 bytes in groups of 1: column 97 plus 32 characters plus the
	// terminator, 130 in all.
	char linebuf[32 * 3 + 2 + 32 + 1];
	if (rowsize != 16 && rowsize != 32)
		rowsize = 16;
	size_t remaining = len;
	for (size_t i = 0; i < len; i += (size_t)rowsize) {
		size_t linelen = remaining < (size_t)rowsize ? remaining : (size_t)rowsize;
		remaining -= (size_t)rowsize < remaining ? (size_t)rowsize : remaining;
		hex_dump_to_buffer(ptr + i, linelen, rowsize, groupsize, linebuf, sizeof(linebuf), ascii);
		switch (prefix_type) {
		case DUMP_PREFIX_ADDRESS:
			_printk("%s%s%p: %s\n", level, prefix_str, ptr + i, linebuf);
			break;
		case DUMP_PREFIX_OFFSET:
			_printk("%s%s%.8x: %s\n", level, prefix_str, (unsigned int)i, linebuf);
			break;
		default:
			_printk("%s%s%s\n", level, prefix_str, linebuf);
			break;
		}
	}
}

bool mac_pton(const char *s, u8 *mac)
{
	// Exactly "xx:xx:xx:xx:xx:xx" in the first 17 characters.
	if (strnlen(s, 17) < 17)
		return false;
	// All 17 characters are checked before the first write, so mac is unchanged on failure. Text
	// after them is accepted.
	for (int i = 0; i < 6; i++) {
		if (!isxdigit((u8)s[i * 3]) || !isxdigit((u8)s[i * 3 + 1]))
			return false;
		if (i != 5 && s[i * 3 + 2] != ':')
			return false;
	}
	for (int i = 0; i < 6; i++)
		mac[i] = (u8)((hex_to_bin((u8)s[i * 3]) << 4) | hex_to_bin((u8)s[i * 3 + 1]));
	return true;
}

KERNEL_END
