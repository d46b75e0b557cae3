// Bitmap text: parsing hexadecimal masks and range lists, and printing
// either into page buffers or in pieces.
#include "morva/bitmap-str.h"
#include "morva/bitmap.h"
#include "morva/ctype.h"
#include "morva/err.h"
#include "morva/errno.h"
#include "morva/hexdump.h"
#include "morva/kstrtox.h"
#include "morva/slab.h"
#include "morva/sprintf.h"
#include "morva/string.h"
#include "morva/text_services.h"
#include "asm/page.h"

namespace kernel {
namespace {

inline bool end_of_str(char c) { return c == '\0' || c == '\n'; }
inline bool is_separator(char c) { return c == ',' || isspace((u8)c); }
inline bool end_of_region(char c) { return end_of_str(c) || is_separator(c); }

// Parses one hex group ending at index last (inclusive), reading backwards.
// Returns the index before the group, or a negative error.
long get_x32_reverse(const char *s, long last, u32 *num)
{
	u32 v = 0;
	for (int shift = 0; shift < 32; shift += 4) {
		int c = hex_to_bin((u8)s[last--]);
		if (c < 0)
			return -EINVAL;
		v |= (u32)c << shift;
		// The group ends at a separator or at the buffer's start, where last is -1. That is a
		// normal result, so callers must treat only values below -1 as errors.
		if (last < 0 || is_separator(s[last])) {
			*num = v;
			return last;
		}
	}
	// A ninth character that belongs to the group: too wide, or junk.
	return hex_to_bin((u8)s[last]) >= 0 ? -EOVERFLOW : -EINVAL;
}

// Within start to end, the first used bits of each group are set: "0-7:2/4" sets bits 0, 1, 4 and
// 5.
struct region {
	unsigned int start;
	unsigned int used;
	unsigned int group;
	unsigned int end;
	unsigned int nbits;
};

const char *getnum(const char *s, unsigned int nbits, unsigned int *num, int *err)
{
	// N stands for the last bit, so "0-N" covers the whole mask.
	if (*s == 'N') {
		*num = nbits - 1;
		return s + 1;
	}
	unsigned long long n;
	unsigned int len = _parse_integer(s, 10, &n);
	if (!len) {
		*err = -EINVAL;
		return nullptr;
	}
	if ((len & KSTRTOX_OVERFLOW) || n != (u32)n) {
		*err = -EOVERFLOW;
		return nullptr;
	}
	*num = (unsigned int)n;
	return s + len;
}

// One region at s; returns the text after it or nullptr with *err set.
const char *parse_region(const char *s, region *r, int *err)
{
	// Matches in either case and may carry a pattern: "all:1/2" sets the even bits.
	if (!strncasecmp(s, "all", 3)) {
		r->start = 0;
		r->end = r->nbits - 1;
		s += 3;
	} else {
		if (!(s = getnum(s, r->nbits, &r->start, err)))
			return nullptr;
		if (end_of_region(*s)) {
			r->end = r->start;
			// A group of end + 1 makes set_region finish in one pass. If end is the largest
			// unsigned value, the sum wraps to 0 and check_region refuses it.
			r->used = r->group = r->end + 1;
			return s;
		}
		if (*s != '-') {
			*err = -EINVAL;
			return nullptr;
		}
		if (!(s = getnum(s + 1, r->nbits, &r->end, err)))
			return nullptr;
	}
	if (end_of_region(*s)) {
		r->used = r->group = r->end + 1;
		return s;
	}
	if (*s != ':') {
		*err = -EINVAL;
		return nullptr;
	}
	if (!(s = getnum(s + 1, r->nbits, &r->used, err)))
		return nullptr;
	if (*s != '/') {
		*err = -EINVAL;
		return nullptr;
	}
	if (!(s = getnum(s + 1, r->nbits, &r->group, err)))
		return nullptr;
	if (!end_of_region(*s)) {
		*err = -EINVAL;
		return nullptr;
	}
	return s;
}

int check_region(const region *r)
{
	// A zero group would keep set_region from advancing, so it must be refused before that call.
	if (r->start > r->end || r->group == 0 || r->used > r->group)
		return -EINVAL;
	if (r->end >= r->nbits)
		return -ERANGE;
	return 0;
}

void set_region(const region *r, unsigned long *bitmap)
{
	for (unsigned int s = r->start; s <= r->end; s += r->group) {
		// Clips the last group at the region's end: "0-8:2/4" sets only bit 8 in its third group.
		unsigned int n = r->end - s + 1;
		__bitmap_set(bitmap, s, (int)(n < r->used ? n : r->used));
		// With start 5 and group 4294967295 the sum wraps to 4, and the loop would carry on from
		// there.
		if (s + r->group < s) // the next group start would wrap
			break;
	}
}

// Copies from a text with its terminator, as a binary attribute read does.
int read_from_text(char *to, size_t count, loff_t pos, const char *from, size_t available)
{
	if (pos < 0)
		return -EINVAL;
	// Reading at or past the end gives 0, which tells the reader it has everything.
	if ((unsigned long long)pos >= available)
		return 0;
	if (count > available - (size_t)pos)
		count = available - (size_t)pos;
	memcpy(to, from + pos, count);
	return (int)count;
}

int print_to_buf(bool list, char *buf, const unsigned long *maskp, int nmaskbits, loff_t off, size_t count)
{
	// The whole text is formatted again on each call and only the requested slice is copied, so
	// the mask must stay unchanged between reads for the pieces to fit together. The field width
	// passes the number of bits.
	char *data = list ? kasprintf(GFP_KERNEL, "%*pbl\n", nmaskbits, maskp)
			  : kasprintf(GFP_KERNEL, "%*pb\n", nmaskbits, maskp);
	if (!data)
		return -ENOMEM;
	// The added one counts the terminator as part of the text, so the final piece includes it.
	int ret = read_from_text(buf, count, off, data, strlen(data) + 1);
	kfree(data);
	return ret;
}

} // namespace
} // namespace kernel

KERNEL_BEGIN

int bitmap_parse(const char *buf, unsigned int buflen, unsigned long *maskp, int nmaskbits)
{
	// Parsing stops at a newline, the terminator or buflen, whichever comes first. Empty text
	// leaves last at -1, so no group is read and the mask is cleared.
	long last = (long)(strnchrnul(buf, buflen, '\n') - buf) - 1;
	int total = (nmaskbits + 31) / 32;
	int chunks = total;
	u32 *words = reinterpret_cast<u32 *>(maskp);
	for (int chunk = 0;; chunk++) {
		while (last >= 0 && is_separator(buf[last]))
			last--;
		if (last < 0)
			break;
		// Counts down only when another group is present. More groups than the mask has words for
		// is an overflow, even if the extra ones are zero.
		if (!chunks--)
			return -EOVERFLOW;
		// The rightmost group fills words[0], so "1,00000000" puts 0 in the first word and 1 in
		// the second.
		last = get_x32_reverse(buf, last, &words[chunk]);
		if (last < -1)
			return (int)last;
	}
	int parsed = (total - chunks) * 32;
	// Fewer groups than needed are allowed; the upper bits they did not cover are cleared.
	if (parsed < nmaskbits) {
		__bitmap_clear(maskp, (unsigned int)parsed, nmaskbits - parsed);
		return 0;
	}
	// The top word may be wider than the mask. For 40 bits, "1ff,00000000" sets bit 40, which lies
	// outside and is reported as an overflow.
	if (find_next_bit(maskp, (unsigned long)parsed, (unsigned long)nmaskbits) != (unsigned long)parsed)
		return -EOVERFLOW;
	return 0;
}

int bitmap_parse_user(const char __user *ubuf, unsigned int ulen, unsigned long *maskp, int nmaskbits)
{
	char *buf = static_cast<char *>(memdup_user_nul(ubuf, ulen));
	if (IS_ERR(buf))
		return (int)PTR_ERR(buf);
	// The copy is terminated, so the largest length serves as no limit.
	int ret = bitmap_parse(buf, 0xffffffffu, maskp, nmaskbits);
	kfree(buf);
	return ret;
}

int bitmap_parselist(const char *buf, unsigned long *maskp, int nmaskbits)
{
	region r = {};
	r.nbits = (unsigned int)nmaskbits;
	// Regions add to a cleared mask, so overlaps are harmless and empty text gives an empty mask.
	// After an error, regions already parsed stay set.
	bitmap_zero(maskp, r.nbits);
	for (;;) {
		// A newline is also whitespace, so the end test has to come first or the scan would run
		// past it.
		while (!end_of_str(*buf) && is_separator(*buf))
			buf++;
		if (end_of_str(*buf))
			return 0;
		int err = 0;
		buf = parse_region(buf, &r, &err);
		if (!buf)
			return err;
		// Checking before setting keeps writes inside the mask.
		if ((err = check_region(&r)))
			return err;
		set_region(&r, maskp);
	}
}

int bitmap_parselist_user(const char __user *ubuf, unsigned int ulen, unsigned long *maskp, int nmaskbits)
{
	char *buf = static_cast<char *>(memdup_user_nul(ubuf, ulen));
	if (IS_ERR(buf))
		return (int)PTR_ERR(buf);
	int ret = bitmap_parselist(buf, maskp, nmaskbits);
	kfree(buf);
	return ret;
}

int bitmap_print_to_pagebuf(bool list, char *buf, const unsigned long *maskp, int nmaskbits)
{
	// Room left in the page that holds buf: 256 bytes in, this is PAGE_SIZE - 256. Longer text is
	// cut there, and the result counts the characters stored, without the terminator.
	size_t len = PAGE_SIZE - ((unsigned long)buf & (PAGE_SIZE - 1));
	return list ? scnprintf(buf, len, "%*pbl\n", nmaskbits, maskp) : scnprintf(buf, len, "%*pb\n", nmaskbits, maskp);
}

int bitmap_print_list_to_buf(char *buf, const unsigned long *maskp, int nmaskbits, loff_t off, size_t count)
{
	return print_to_buf(true, buf, maskp, nmaskbits, off, count);
}

int bitmap_print_bitmask_to_buf(char *buf, const unsigned long *maskp, int nmaskbits, loff_t off, size_t count)
{
	return print_to_buf(false, buf, maskp, nmaskbits, off, count);
}

KERNEL_END
