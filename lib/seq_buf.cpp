// Sequence buffer appends and output. Every append either fits whole or
// marks the buffer overflowed; overflowed is final until the owner resets.
#include "morva/seq_buf.h"
#include "morva/err.h"
#include "morva/errno.h"
#include "morva/hexdump.h"
#include "morva/panic.h"
#include "morva/printk.h"
#include "morva/sprintf.h"
#include "morva/string.h"
#include "morva/uaccess.h"

// Appends text, raw bytes, hex and path names to a fixed buffer and then hands the result to user
// space, a seq_file or the kernel log. Appends write at len and move it on only on success, while
// a failed one goes through overflow(), which marks the buffer and returns -1. Callers may thus
// chain appends and check for overflow once at the end. Nothing here takes a lock, so callers must
// serialise use of a buffer.
KERNEL_BEGIN

// Path names and seq_file output belong to the file-system core.
char *d_path(const struct path *path, char *buf, int buflen) __weak;
// Weak, like its two neighbours: the symbol is null when nothing defines it, so each use tests it
// first.
char *mangle_path(char *s, const char *p, const char *esc) __weak;
int seq_write(struct seq_file *m, const void *data, size_t len) __weak;

KERNEL_END

namespace kernel {
namespace {

constinit bool warned_negative = false;

// Every append to a buffer without storage is a caller bug.
inline void warn_empty(const seq_buf *s, int line)
{
	if (s->size == 0)
		warn_slowpath_fmt("lib/seq_buf", line, TAINT_WARN, nullptr);
}

// Summed in 64 bits because a 32-bit sum could wrap: len 16 plus 0xfffffff0 would come out as 0
// and seem to fit.
inline bool can_fit(const seq_buf *s, size_t len) { return (unsigned long long)s->len + len <= s->size; }

int overflow(seq_buf *s)
{
	seq_buf_set_overflow(s);
	return -1;
}

// Raw bytes may fill the buffer to its last byte, as no terminator is added.
int put_bytes(seq_buf *s, const void *mem, unsigned int len)
{
	if (!can_fit(s, len))
		return overflow(s);
	memcpy(s->buffer + s->len, mem, len);
	s->len += len;
	return 0;
}

} // namespace
} // namespace kernel

KERNEL_BEGIN

int seq_buf_vprintf(struct seq_buf *s, const char *fmt, va_list args)
{
	warn_empty(s, __LINE__);
	if (s->len < s->size) {
		// vsnprintf returns the length the full text would have had, even when it was cut, so the
		// test below detects truncation. With size 8 and len 3, four characters fit and five do
		// not.
		int n = vsnprintf(s->buffer + s->len, s->size - s->len, fmt, args);
		// The text and its terminator must fit; a partial text is left
		// behind uncounted.
		if (n >= 0 && (unsigned long long)s->len + (unsigned int)n < s->size) {
			s->len += (u32)n;
			return 0;
		}
	}
	return overflow(s);
}

int seq_buf_printf(struct seq_buf *s, const char *fmt, ...)
{
	va_list ap;
	va_start(ap, fmt);
	int ret = seq_buf_vprintf(s, fmt, ap);
	va_end(ap);
	return ret;
}

int seq_buf_bprintf(struct seq_buf *s, const char *fmt, const u32 *binary)
{
	warn_empty(s, __LINE__);
	if (s->len < s->size) {
		int n = bstr_printf(s->buffer + s->len, s->size - s->len, fmt, binary);
		if (n >= 0 && (unsigned long long)s->len + (unsigned int)n < s->size) {
			s->len += (u32)n;
			return 0;
		}
	}
	return overflow(s);
}

int seq_buf_puts(struct seq_buf *s, const char *str)
{
	warn_empty(s, __LINE__);
	size_t len = strlen(str);
	// Room is required for the terminator, but len does not count it, so the next append
	// overwrites it.
	if (!can_fit(s, len + 1))
		return overflow(s);
	memcpy(s->buffer + s->len, str, len + 1);
	s->len += (u32)len;
	return 0;
}

int seq_buf_putc(struct seq_buf *s, unsigned char c)
{
	warn_empty(s, __LINE__);
	return put_bytes(s, &c, 1);
}

int seq_buf_putmem(struct seq_buf *s, const void *mem, unsigned int len)
{
	warn_empty(s, __LINE__);
	return put_bytes(s, mem, len);
}

int seq_buf_putmem_hex(struct seq_buf *s, const void *mem, unsigned int len)
{
	warn_empty(s, __LINE__);
	const u8 *data = static_cast<const u8 *>(mem);
	// Two digits for each of up to 8 bytes, plus the trailing space. The bytes 01 02 03 come out
	// as "030201 ".
	char hex[2 * 8 + 1];
	while (len) {
		unsigned int chunk = len < 8 ? len : 8;
		unsigned int j = 0;
		// Last byte first: the chunk reads as a little-endian number.
		for (unsigned int i = chunk; i-- > 0;) {
			hex[j++] = hex_asc_hi(data[i]);
			hex[j++] = hex_asc_lo(data[i]);
		}
		hex[j++] = ' ';
		put_bytes(s, hex, j);
		if (seq_buf_has_overflowed(s))
			return -1;
		data += chunk;
		len -= chunk;
	}
	return 0;
}

// Returns the number of bytes added, not 0, on success. No room, a missing helper, a d_path error
// and an escaped name that does not fit all end as overflow.
int seq_buf_path(struct seq_buf *s, const struct path *path, const char *esc)
{
	warn_empty(s, __LINE__);
	int res = -1;
	unsigned int room = seq_buf_buffer_left(s);
	if (room && d_path && mangle_path) {
		char *buf = s->buffer + s->len;
		// The name is built at the end of the free space and copied,
		// escaped, to its start.
		char *p = d_path(path, buf, (int)room);
		if (!IS_ERR(p)) {
			char *end = mangle_path(buf, p, esc);
			if (end)
				res = (int)(end - buf);
		}
	}
	if (res < 0)
		return overflow(s);
	s->len += (u32)res;
	return res;
}

int seq_buf_hex_dump(struct seq_buf *s, const char *prefix_str, int prefix_type, int rowsize, int groupsize,
		     const void *buf, size_t len, bool ascii)
{
	const u8 *ptr = static_cast<const u8 *>(buf);
	// 32 bytes as hex groups, two separators, 32 characters, terminator.
	char linebuf[32 * 3 + 2 + 32 + 1];
	if (rowsize != 16 && rowsize != 32)
		rowsize = 16;
	size_t remaining = len;
	// Each row is appended separately, so rows written before an overflow stay in the buffer.
	// Twenty bytes at rowsize 16 give rows of 16 and 4.
	for (size_t i = 0; i < len; i += (size_t)rowsize) {
		size_t linelen = remaining < (size_t)rowsize ? remaining : (size_t)rowsize;
		remaining -= linelen;
		hex_dump_to_buffer(ptr + i, linelen, rowsize, groupsize, linebuf, sizeof(linebuf), ascii);
		int ret;
		switch (prefix_type) {
		case 1:
			ret = seq_buf_printf(s, "%s%p: %s\n", prefix_str, ptr + i, linebuf);
			break;
		case 2:
			ret = seq_buf_printf(s, "%s%.8x: %s\n", prefix_str, (unsigned int)i, linebuf);
			break;
		default:
			ret = seq_buf_printf(s, "%s%s\n", prefix_str, linebuf);
			break;
		}
		if (ret)
			return ret;
	}
	return 0;
}

int seq_buf_to_user(struct seq_buf *s, char __user *ubuf, size_t start, int cnt)
{
	if (!cnt)
		return 0;
	unsigned int used = seq_buf_used(s);
	// Also keeps the subtraction below from wrapping, and ensures that start fits the narrowing
	// cast.
	if (used <= start)
		return -EBUSY;
	if (cnt < 0) {
		if (!warned_negative) {
			warned_negative = true;
			warn_slowpath_fmt("lib/seq_buf", __LINE__, TAINT_WARN, nullptr);
		}
		return -EFAULT;
	}
	unsigned int len = used - (unsigned int)start;
	if ((unsigned int)cnt > len)
		cnt = (int)len;
	// A partial copy reports the bytes that got through; only a copy that moved nothing is an
	// error. start is not advanced, so the caller adds the result itself.
	unsigned long left = copy_to_user(ubuf, s->buffer + start, (unsigned long)cnt);
	if (left == (unsigned long)cnt)
		return -EFAULT;
	return cnt - (int)left;
}

int seq_buf_print_seq(struct seq_file *m, struct seq_buf *s)
{
	if (!seq_write)
		return -ENODEV;
	return seq_write(m, s->buffer, seq_buf_used(s));
}

void seq_buf_do_printk(struct seq_buf *s, const char *lvl)
{
	if (s->size == 0 || s->len == 0)
		return;
	// strchr and %s below need a terminator. In a full or overflowed buffer it replaces the last
	// byte.
	if (s->len < s->size)
		s->buffer[s->len] = '\0';
	else
		s->buffer[s->size - 1] = '\0';
	const char *start = s->buffer;
	// One _printk for each line puts the level in front of every line. The precision counts the
	// newline, so the line brings its own; a last line without one gets it below.
	for (const char *lf; (lf = strchr(start, '\n'));) {
		int len = (int)(lf - start + 1);
		_printk("%s%.*s", lvl, len, start);
		start = lf + 1;
	}
	if (*start)
		_printk("%s%s\n", lvl, start);
}

KERNEL_END
