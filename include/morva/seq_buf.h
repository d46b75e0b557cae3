// Sequence buffer: appends into a caller's buffer with one sticky overflow
// state (len = size + 1) instead of per-call errors.
#pragma once
#include "morva/types.h"
#include "morva/compiler.h"

KERNEL_BEGIN

struct path;
struct seq_file;

struct seq_buf {
	char *buffer;
	u32 size;
	u32 len;
};

inline void seq_buf_init(struct seq_buf *s, char *buf, unsigned int size)
{
	// The buffer stays the caller's and must outlive s. Nothing is written to it here, not even a
	// terminator.
	s->buffer = buf;
	s->size = size;
	s->len = 0;
}
// Only len is reset, which also drops the overflow mark; the old bytes stay in the buffer.
inline void seq_buf_clear(struct seq_buf *s) { s->len = 0; }
inline bool seq_buf_has_overflowed(const struct seq_buf *s) { return s->len > s->size; }
inline void seq_buf_set_overflow(struct seq_buf *s) { s->len = s->size + 1; }
// The clamp hides the overflow mark, so the result can bound a copy: with size 16 and len 17 it
// gives 16, not 17.
inline unsigned int seq_buf_used(const struct seq_buf *s) { return s->len < s->size ? s->len : s->size; }
// Zero means either exactly full or overflowed. With size 16, len 16 is full and still valid while
// len 17 is overflow; seq_buf_has_overflowed tells the two apart.
inline unsigned int seq_buf_buffer_left(const struct seq_buf *s) { return s->len < s->size ? s->size - s->len : 0; }

int seq_buf_printf(struct seq_buf *s, const char *fmt, ...) __printf(2, 3);
int seq_buf_vprintf(struct seq_buf *s, const char *fmt, va_list args) __printf(2, 0);
int seq_buf_bprintf(struct seq_buf *s, const char *fmt, const u32 *binary);
int seq_buf_puts(struct seq_buf *s, const char *str);
int seq_buf_putc(struct seq_buf *s, unsigned char c);
int seq_buf_putmem(struct seq_buf *s, const void *mem, unsigned int len);
int seq_buf_putmem_hex(struct seq_buf *s, const void *mem, unsigned int len);
int seq_buf_path(struct seq_buf *s, const struct path *path, const char *esc);
int seq_buf_hex_dump(struct seq_buf *s, const char *prefix_str, int prefix_type, int rowsize, int groupsize,
		     const void *buf, size_t len, bool ascii);
int seq_buf_to_user(struct seq_buf *s, char __user *ubuf, size_t start, int cnt);
int seq_buf_print_seq(struct seq_file *m, struct seq_buf *s);
void seq_buf_do_printk(struct seq_buf *s, const char *lvl);

KERNEL_END
