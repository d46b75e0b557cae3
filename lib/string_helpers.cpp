// Text helpers on caller buffers: sizes for humans, escaping, quoted copies.
// Only the kstrdup_*, array and user-parsing helpers allocate.
#include "morva/string_helpers.h"
#include "morva/cmdline.h"
#include "morva/ctype.h"
#include "morva/err.h"
#include "morva/errno.h"
#include "morva/hexdump.h"
#include "morva/slab.h"
#include "morva/sprintf.h"
#include "morva/string.h"
#include "morva/text_warn.h"

namespace {

using kernel::u8;

constinit bool warned_quotable = false;

constexpr int QUOTABLE_CMDLINE_SIZE = 4096;
constexpr int QUOTABLE_PATH_SIZE = 4096 + 11;

// The unescape helpers share one contract: *src points just after the backslash. On success they
// store one byte and advance both pointers; on failure they move neither, so string_unescape can
// try the next one.
bool unescape_space(char **src, char **dst)
{
	char c;
	switch (**src) {
	case 'n': c = '\n'; break;
	case 'r': c = '\r'; break;
	case 't': c = '\t'; break;
	case 'v': c = '\v'; break;
	case 'f': c = '\f'; break;
	default: return false;
	}
	*(*dst)++ = c;
	++*src;
	return true;
}

// The limit of 32 keeps num * 8 + 7 within a byte. "377" goes 3, 31, 255; "777" stops at 63 and
// leaves its last 7 as ordinary text.
bool unescape_octal(char **src, char **dst)
{
	char *p = *src;
	if (!kernel::isodigit(*p))
		return false;
	u8 num = (u8)(*p++ - '0');
	// At most three digits, and never past 255.
	while (p - *src < 3 && num < 32 && kernel::isodigit(*p))
		num = (u8)((num << 3) + (*p++ - '0'));
	*(*dst)++ = (char)num;
	*src = p;
	return true;
}

// Takes one or two hex digits after the x. With no digit at all it fails and the sequence stays as
// text.
bool unescape_hex(char **src, char **dst)
{
	char *p = *src;
	if (*p != 'x')
		return false;
	int num = kernel::hex_to_bin((u8)*++p);
	if (num < 0)
		return false;
	int digit = kernel::hex_to_bin((u8)*++p);
	if (digit >= 0) {
		num = (num << 4) | digit;
		p++;
	}
	*(*dst)++ = (char)num;
	*src = p;
	return true;
}

bool unescape_special(char **src, char **dst)
{
	char c;
	switch (**src) {
	case '"': c = '"'; break;
	case '\\': c = '\\'; break;
	case 'a': c = '\a'; break;
	case 'e': c = '\x1b'; break;
	default: return false;
	}
	*(*dst)++ = c;
	++*src;
	return true;
}

// Output of string_escape_mem: stores only inside [0, osz), counts all.
struct escape_out {
	char *dst;
	size_t osz;
	size_t n = 0;
	void put(char c)
	{
		if (n < osz)
			dst[n] = c;
		n++;
	}
};

// Payload of the device resource: what devm_kfree_strarray needs to free the array and its
// strings.
struct strarray {
	char **array;
	size_t n;
};

} // namespace

KERNEL_BEGIN

int string_get_size(u64 size, u64 blk_size, enum string_size_units units, char *buf, int len)
{
	static const char *const units_10[] = {"", "k", "M", "G", "T", "P", "E", "Z", "Y"};
	static const char *const units_2[] = {"", "Ki", "Mi", "Gi", "Ti", "Pi", "Ei", "Zi", "Yi"};
	// Half a unit of the last digit shown, in thousandths, indexed by the number of decimals: 500
	// for none, 50 for one, 5 for two.
	static const unsigned int rounding[] = {500, 50, 5};
	const bool binary = units & STRING_UNITS_2;
	const unsigned int divisor = binary ? 1024 : 1000;
	unsigned int i = 0;
	u32 remainder = 0;
	char tmp[12];
	tmp[0] = '\0';

	if (blk_size == 0)
		size = 0;
	if (size == 0)
		goto out;

	// Both factors are brought below 2^32 first, so that their product fits in 64 bits. Each
	// division moves up one unit, counted in i.
	while (blk_size >> 32) {
		blk_size /= divisor;
		i++;
	}
	while (size >> 32) {
		size /= divisor;
		i++;
	}
	size *= blk_size;
	while (size >= divisor) {
		remainder = (u32)(size % divisor);
		size /= divisor;
		i++;
	}
	{
		// Decimal places: two below 10, one below 100, none from 100 on.
		unsigned int j = 0;
		for (u32 sf_cap = (u32)size; sf_cap * 10 < 1000 && j < 2; j++)
			sf_cap *= 10;
		// Turns 1024ths into thousandths. For 1536 bytes in binary units, size is 1 and the
		// remainder 512, which becomes 500; with 5 added, ".505" is cut to ".50" and the result
		// reads "1.50 KiB".
		if (binary)
			remainder = (remainder * 1000) >> 10;
		remainder += rounding[j];
		// Rounding can carry into the whole part: 9.999 becomes 10.004. The number of decimals was
		// fixed before, so this prints as 10.00.
		if (remainder >= 1000) {
			remainder -= 1000;
			size += 1;
		}
		if (j) {
			snprintf(tmp, sizeof(tmp), ".%03u", (unsigned int)remainder);
			// Cuts the three digits down to j, counting the point at index 0.
			tmp[j + 1] = '\0';
		}
	}
out:
	const char *unit;
	if (i >= sizeof(units_2) / sizeof(units_2[0]))
		unit = "UNK";
	else
		unit = binary ? units_2[i] : units_10[i];
	// A negative len is treated as 0, so nothing is stored and only the length is computed. The
	// result is the full length even when buf is too short.
	return snprintf(buf, (size_t)(len < 0 ? 0 : len), "%u%s%s%s%s", (unsigned int)size, tmp,
			(units & STRING_UNITS_NO_SPACE) ? "" : " ", unit,
			(units & STRING_UNITS_NO_BYTES) ? "" : "B");
}

// Output never gets ahead of input, so dst may be the same buffer as src. A size of 0 means no
// limit; any other size includes the terminator.
int string_unescape(char *src, char *dst, size_t size, unsigned int flags)
{
	char *out = dst;
	if (!size)
		size = ~(size_t)0;
	while (*src && --size) {
		// An escape counts as two bytes of room, because an unknown one is copied whole, backslash
		// included. With room for only one byte, or at the end of the string, the backslash is
		// copied as an ordinary character.
		if (src[0] == '\\' && src[1] != '\0' && size > 1) {
			src++;
			size--;
			if ((flags & UNESCAPE_SPACE) && unescape_space(&src, &out))
				continue;
			if ((flags & UNESCAPE_OCTAL) && unescape_octal(&src, &out))
				continue;
			if ((flags & UNESCAPE_HEX) && unescape_hex(&src, &out))
				continue;
			if ((flags & UNESCAPE_SPECIAL) && unescape_special(&src, &out))
				continue;
			*out++ = '\\';
		}
		*out++ = *src++;
	}
	*out = '\0';
	return (int)(out - dst);
}

// Returns the length of the complete output even if it exceeds osz, so a first call with osz 0
// measures the buffer needed. No terminator is written. The classes are tried in a fixed order,
// and the first that applies decides.
int string_escape_mem(const char *src, size_t isz, char *dst, size_t osz, unsigned int flags,
		      const char *only)
{
	escape_out o{dst, osz};
	const bool is_dict = only && *only;
	const bool is_append = flags & ESCAPE_APPEND;

	while (isz--) {
		const u8 c = (u8)*src++;
		// strchr also matches the terminator of only, so a zero byte counts as listed whenever a
		// list is given.
		const bool in_dict = is_dict && strchr(only, c);

		if (is_dict && !in_dict && !is_append) {
			o.put((char)c);
			continue;
		}
		// With ESCAPE_APPEND, listed characters skip the pass-through classes and go on to be
		// escaped even if printable.
		if (!(is_append && in_dict)) {
			if (((flags & ESCAPE_NAP) && isascii(c) && isprint(c)) ||
			    ((flags & ESCAPE_NP) && isprint(c)) || ((flags & ESCAPE_NA) && isascii(c))) {
				o.put((char)c);
				continue;
			}
		}
		if (flags & ESCAPE_SPACE) {
			char e = 0;
			switch (c) {
			case '\t': e = 't'; break;
			case '\n': e = 'n'; break;
			case '\v': e = 'v'; break;
			case '\f': e = 'f'; break;
			case '\r': e = 'r'; break;
			default: break;
			}
			if (e) {
				o.put('\\');
				o.put(e);
				continue;
			}
		}
		if (flags & ESCAPE_SPECIAL) {
			char e = 0;
			switch (c) {
			case '"': e = '"'; break;
			case '\\': e = '\\'; break;
			case '\a': e = 'a'; break;
			case '\x1b': e = 'e'; break;
			default: break;
			}
			if (e) {
				o.put('\\');
				o.put(e);
				continue;
			}
		}
		if ((flags & ESCAPE_NULL) && c == '\0') {
			o.put('\\');
			o.put('0');
			continue;
		}
		// Octal accepts any byte, so hex below is reached only when ESCAPE_OCTAL is not set. Three
		// digits are always written: 10 becomes \012.
		if (flags & ESCAPE_OCTAL) {
			o.put('\\');
			o.put((char)('0' + (c >> 6)));
			o.put((char)('0' + ((c >> 3) & 7)));
			o.put((char)('0' + (c & 7)));
			continue;
		}
		if (flags & ESCAPE_HEX) {
			o.put('\\');
			o.put('x');
			o.put(hex_asc_hi(c));
			o.put(hex_asc_lo(c));
			continue;
		}
		o.put((char)c);
	}
	return (int)o.n;
}

char *kstrdup_quotable(const char *src, gfp_t gfp)
{
	static const char esc[] = "\f\n\r\t\v\a\x1b\\\"";
	const unsigned int flags = ESCAPE_HEX;
	if (!src)
		return nullptr;
	size_t slen = strlen(src);
	// The first pass measures, the second fills. Only characters in esc are changed, each growing
	// to four bytes: a"b becomes a\x22b, 6 bytes instead of 3.
	size_t dlen = (size_t)string_escape_mem(src, slen, nullptr, 0, flags, esc);
	char *dst = static_cast<char *>(kmalloc(dlen + 1, gfp));
	if (!dst)
		return nullptr;
	if ((size_t)string_escape_mem(src, slen, dst, dlen, flags, esc) != dlen)
		TEXT_WARN_ONCE(warned_quotable, "lib/string_helpers", nullptr);
	dst[dlen] = '\0';
	return dst;
}

char *kstrdup_quotable_cmdline(struct task_struct *task, gfp_t gfp)
{
	// This buffer uses GFP_KERNEL whatever gfp says, so the call may sleep; gfp applies only to
	// the returned copy.
	char *buffer = static_cast<char *>(kmalloc(QUOTABLE_CMDLINE_SIZE, GFP_KERNEL));
	if (!buffer)
		return nullptr;
	int res = get_cmdline(task, buffer, QUOTABLE_CMDLINE_SIZE - 1);
	// A failed read is treated as an empty command line and yields an empty string, not null.
	if (res < 0)
		res = 0;
	buffer[res] = '\0';
	// Arguments are separated by zero bytes: drop the trailing ones and
	// turn the rest into spaces.
	while (--res >= 0 && buffer[res] == '\0')
		;
	// res is now the index of the last non-zero byte, or -1 if there is none. For "ls\0-l\0" it
	// drops from 6 to 4, and the zero at index 2 becomes a space.
	for (int i = 0; i <= res; i++)
		if (buffer[i] == '\0')
			buffer[i] = ' ';
	char *quoted = kstrdup_quotable(buffer, gfp);
	kfree(buffer);
	return quoted;
}

// Failures are reported as placeholder text, which is allocated too, so the caller frees the
// result in the same way. Null is still returned if that final allocation fails.
char *kstrdup_quotable_file(struct file *file, gfp_t gfp)
{
	if (!file)
		return kstrdup("<unknown>", gfp);
	char *temp = static_cast<char *>(kmalloc(QUOTABLE_PATH_SIZE, GFP_KERNEL));
	if (!temp)
		return kstrdup("<no_memory>", gfp);
	char *pathname = file_path(file, temp, QUOTABLE_PATH_SIZE);
	char *quoted = IS_ERR(pathname) ? kstrdup("<too_long>", gfp) : kstrdup_quotable(pathname, gfp);
	// pathname points into temp, so temp can be released only after the quoted copy has been made.
	kfree(temp);
	return quoted;
}

void kfree_strarray(char **array, size_t n)
{
	if (!array)
		return;
	for (size_t i = 0; i < n; i++)
		kfree(array[i]);
	kfree(array);
}

char **kasprintf_strarray(gfp_t gfp, const char *prefix, size_t n)
{
	// n + 1 would wrap to 0 for this value and the loop would write into an array without room.
	if (n == ~(size_t)0)
		return nullptr;
	// The extra zeroed entry ends the array with a null pointer. The names run from prefix-0 to
	// prefix-(n-1).
	char **names = static_cast<char **>(kcalloc(n + 1, sizeof(char *), gfp));
	if (!names)
		return nullptr;
	for (size_t i = 0; i < n; i++) {
		names[i] = kasprintf(gfp, "%s-%zu", prefix, i);
		if (!names[i]) {
			// Only the first i entries were filled, so just those are freed along with the array.
			kfree_strarray(names, i);
			return nullptr;
		}
	}
	return names;
}

// Release callback for the device resource. It frees what the node points to, not the node itself,
// which belongs to devres.
void devm_kfree_strarray(struct device *dev, void *res)
{
	struct strarray *array = static_cast<struct strarray *>(res);
	kfree_strarray(array->array, array->n);
}

// Errors come back as ERR_PTR, not as null as in kasprintf_strarray. On success the array belongs
// to the device and must not be freed by the caller.
char **devm_kasprintf_strarray(struct device *dev, const char *prefix, size_t n)
{
	struct strarray *ptr = static_cast<struct strarray *>(
		__devres_alloc_node(devm_kfree_strarray, sizeof(*ptr), GFP_KERNEL, NUMA_NO_NODE, "devm_kfree_strarray"));
	if (!ptr)
		return static_cast<char **>(ERR_PTR(-ENOMEM));
	ptr->array = kasprintf_strarray(GFP_KERNEL, prefix, n);
	if (!ptr->array) {
		// The node is not yet attached to the device, so it has to be freed by hand here.
		devres_free(ptr);
		return static_cast<char **>(ERR_PTR(-ENOMEM));
	}
	ptr->n = n;
	// Attached only once array and n are both set, since the release callback reads them.
	devres_add(dev, ptr);
	return ptr->array;
}

// On success *array receives a new array that the caller must kfree; on failure it is left
// untouched.
int parse_int_array_user(const char __user *from, size_t count, int **array)
{
	char *buf = static_cast<char *>(memdup_user_nul(from, count));
	if (IS_ERR(buf))
		return (int)PTR_ERR(buf);
	int ret = 0;
	int nints;
	// With a size of 0, get_options only counts the integers. The second call stores them after
	// element 0, which holds the count, hence nints + 1 elements: "4,7" gives {2, 4, 7}.
	get_options(buf, 0, &nints);
	if (!nints) {
		ret = -ENOENT;
	} else {
		int *ints = static_cast<int *>(kcalloc((size_t)nints + 1, sizeof(*ints), GFP_KERNEL));
		if (!ints) {
			ret = -ENOMEM;
		} else {
			get_options(buf, nints + 1, ints);
			*array = ints;
		}
	}
	kfree(buf);
	return ret;
}

KERNEL_END
