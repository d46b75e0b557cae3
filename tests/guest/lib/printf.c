/*
 * Formats text without a C library and sends it to descriptor 1. One formatter handles the
 * conversions and passes each character to a bounded sink, which goes on counting after the buffer
 * is full, so the result is the length the whole text needs. printf formats into a fixed stack
 * buffer and writes that out, while puts skips the formatting; both use the same loop for short
 * writes.
 */
#include <morva/user.h>

struct out {
	char *buf;
	size_t size;
	size_t len;
};

static void put(struct out *o, char c)
{
	/* One byte stays reserved for the terminator: with size 4, three characters are stored and
	   later ones are only counted. Adding to len instead of subtracting from size keeps size 0
	   from wrapping. */
	if (o->len + 1 < o->size)
		o->buf[o->len] = c;
	o->len++;
}

static void put_num(struct out *o, uint64_t v, unsigned base, int neg, int width, char pad)
{
	char tmp[24];
	int n = 0;
	/* Digits come out lowest first and are emitted in reverse below. The body runs once even for
	   zero, which gives "0". */
	do {
		unsigned d = (unsigned)(v % base);
		tmp[n++] = (char)(d < 10 ? '0' + d : 'a' + d - 10);
		v /= base;
	} while (v);
	if (neg)
		tmp[n++] = '-';
	for (int i = n; i < width; i++)
		put(o, pad);
	while (n)
		put(o, tmp[--n]);
}

int vsnprintf(char *buf, size_t size, const char *fmt, va_list ap)
{
	struct out o = { buf, size, 0 };
	for (; *fmt; fmt++) {
		if (*fmt != '%') {
			put(&o, *fmt);
			continue;
		}
		fmt++;
		char pad = ' ';
		int width = 0, lng = 0;
		if (*fmt == '0')
			pad = '0', fmt++;
		while (*fmt >= '0' && *fmt <= '9')
			width = width * 10 + (*fmt++ - '0');
		while (*fmt == 'l')
			lng++, fmt++;
		switch (*fmt) {
		case 'd':
		case 'i': {
			int64_t v = lng > 1 ? va_arg(ap, long long) : lng ? va_arg(ap, long) : va_arg(ap, int);
			/* Negating as unsigned keeps the most negative 64-bit value well defined. */
			put_num(&o, v < 0 ? -(uint64_t)v : (uint64_t)v, 10, v < 0, width, pad);
			break;
		}
		case 'u':
		case 'x': {
			uint64_t v = lng > 1 ? va_arg(ap, unsigned long long)
				     : lng ? va_arg(ap, unsigned long) : va_arg(ap, unsigned int);
			put_num(&o, v, *fmt == 'x' ? 16 : 10, 0, width, pad);
			break;
		}
		case 'p':
			put(&o, '0');
			put(&o, 'x');
			put_num(&o, (uintptr_t)va_arg(ap, void *), 16, 0, width, pad);
			break;
		case 'c':
			put(&o, (char)va_arg(ap, int));
			break;
		case 's': {
			const char *s = va_arg(ap, const char *);
			if (!s)
				s = "(null)";
			size_t n = strlen(s);
			for (size_t i = n; i < (size_t)width; i++)
				put(&o, ' ');
			while (*s)
				put(&o, *s++);
			break;
		}
		case '%':
			put(&o, '%');
			break;
		case '\0':
			/* The format ended after '%'. Stepping back lets the loop's increment land on the
			   terminator again instead of running past it. */
			fmt--;
			break;
		default:
			put(&o, '%');
			put(&o, *fmt);
		}
	}
	if (size)
		buf[o.len < size ? o.len : size - 1] = '\0';
	return (int)o.len;
}

int snprintf(char *buf, size_t size, const char *fmt, ...)
{
	va_list ap;
	va_start(ap, fmt);
	int n = vsnprintf(buf, size, fmt, ap);
	va_end(ap);
	return n;
}

static int write_all(int fd, const char *s, size_t n)
{
	while (n) {
		ssize_t w = write(fd, s, n);
		/* A write that accepts nothing counts as failure, otherwise this loop could spin forever. */
		if (w <= 0)
			return w < 0 ? w : -1;
		s += w;
		n -= w;
	}
	return 0;
}

int printf(const char *fmt, ...)
{
	char buf[512];
	va_list ap;
	va_start(ap, fmt);
	int n = vsnprintf(buf, sizeof(buf), fmt, ap);
	va_end(ap);
	/* The formatter may report more than was stored; only the 511 characters kept may be written. */
	if (n >= (int)sizeof(buf))
		n = sizeof(buf) - 1;
	int r = write_all(1, buf, n);
	return r < 0 ? r : n;
}

int puts(const char *s)
{
	int r = write_all(1, s, strlen(s));
	if (r == 0)
		r = write_all(1, "\n", 1);
	return r;
}
