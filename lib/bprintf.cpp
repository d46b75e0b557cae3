// Binary printf: vbin_printf packs a format's arguments into a record of
// 32-bit words; bstr_printf renders format plus record later. Items carry no
// tags: both sides re-derive each item from the format.
#include "morva/ctype.h"
#include "morva/err.h"
#include "morva/sprintf.h"
#include "morva/string.h"
#include "morva/text_warn.h"
#include "printf_internal.h"

namespace {

constinit bool warned_bstr_size = false;

// Pointer conversions whose raw value is stored and rendered at unpacking;
// every other letter is rendered at packing (it reads an object now).
bool pointer_is_raw(char c)
{
	if (!kernel::isalnum((kernel::u8)c))
		return true;
	return c == 'S' || c == 's' || c == 'x' || c == 'K' || c == 'e';
}

constexpr size_t align_up(size_t v, size_t a) { return (v + a - 1) & ~(a - 1); }

// Record writer: an offset into a record of cap bytes; items that do not fit
// completely are skipped but still counted.
struct packer {
	char *base;
	size_t cap;
	size_t off = 0;

	template <typename T> void put(T v)
	{
		// Small items are aligned to their own size and larger ones to a word: after one u8, a u16
		// goes to offset 2 and a u32 to offset 4. unpacker::get must round the same way.
		off = align_up(off, sizeof(T) < 4 ? sizeof(T) : 4);
		if (off <= cap && cap - off >= sizeof(T))
			kernel::memcpy(base + off, &v, sizeof(T));
		// Counted even if nothing was stored, so off ends as the size the record would need.
		off += sizeof(T);
	}

	// 64-bit items: low word first, aligned to a word only.
	void put64(unsigned long long v)
	{
		// No 8-byte alignment, because bstr_printf reads the value back as two u32 items, low half
		// first.
		off = align_up(off, 4);
		if (off <= cap && cap - off >= 8) {
			kernel::u32 w[2] = {(kernel::u32)v, (kernel::u32)(v >> 32)};
			kernel::memcpy(base + off, w, 8);
		}
		off += 8;
	}
};

// Reads items back in order without knowing the record's length, so it depends on a fully stored
// record and on the format that packed it.
struct unpacker {
	const char *base;
	size_t off = 0;

	template <typename T> T get()
	{
		off = align_up(off, sizeof(T) < 4 ? sizeof(T) : 4);
		T v;
		kernel::memcpy(&v, base + off, sizeof(T));
		off += sizeof(T);
		return v;
	}
};

} // namespace

KERNEL_BEGIN

int vbin_printf(u32 *bin_buf, size_t size, const char *fmt, va_list args)
{
	packer rec{reinterpret_cast<char *>(bin_buf), size * 4};
	// Lives across iterations: a star width or precision set in one turn applies to the conversion
	// decoded in a later one.
	printf_spec fspec{};

	while (*fmt) {
		int read = format_decode(fmt, &fspec);
		fmt += read;

		switch (fspec.kind) {
		case FMT_LITERAL:
		case FMT_PERCENT:
			break;
		case FMT_BAD:
			goto out;
		case FMT_STAR_WIDTH: {
			int w = va_arg(args, int);
			rec.put<int>(w);
			// Kept in the conversion: a pointer extension rendered
			// below uses it.
			set_field_width(&fspec, w);
			break;
		}
		case FMT_STAR_PRECISION: {
			int p = va_arg(args, int);
			rec.put<int>(p);
			set_precision(&fspec, p);
			break;
		}
		case FMT_CHAR:
			rec.put<u8>((u8)va_arg(args, int));
			break;
		case FMT_STRING: {
			const char *s = va_arg(args, const char *);
			// Pointers below 4096 and error pointers are not read; a marker text is packed in
			// their place.
			if (!s)
				s = "(null)";
			else if ((unsigned long)s < 4096 || IS_ERR(s))
				s = "(efault)";
			// The full string is packed; bstr_printf applies precision and width when it renders.
			size_t len = strlen(s);
			// The string must leave at least one byte of the record free.
			if (rec.off + len + 1 < rec.cap)
				memcpy(rec.base + rec.off, s, len + 1);
			rec.off += len + 1;
			break;
		}
		case FMT_POINTER: {
			void *p = va_arg(args, void *);
			// fmt already points just past the conversion, so *fmt is the extension letter, if
			// there is one.
			if (pointer_is_raw(*fmt)) {
				rec.put<u32>((u32)(uintptr_t)p);
			} else {
				// The text is rendered straight into the record, and stop may lie beyond end. The
				// offset then still grows by the full length, while the terminator goes on the
				// record's last byte.
				char *start = cursor_adv(rec.base, (long)rec.off);
				char *end = rec.base + rec.cap;
				char *stop = pointer(fmt, start, end, p, fspec);
				rec.off += (uintptr_t)stop - (uintptr_t)start;
				if (rec.off < rec.cap)
					rec.base[rec.off] = '\0';
				else if (rec.cap)
					rec.base[rec.cap - 1] = '\0';
				rec.off++;
			}
			// Extension letters must not be taken for literal text in the next turn.
			while (isalnum((u8)*fmt))
				fmt++;
			break;
		}
		case FMT_LLONG:
			rec.put64(va_arg(args, unsigned long long));
			break;
		case FMT_USHORT:
		case FMT_SHORT:
			rec.put<u16>((u16)va_arg(args, int));
			break;
		case FMT_UCHAR:
		case FMT_SCHAR:
			rec.put<u8>((u8)va_arg(args, int));
			break;
		default: // long, size, ptrdiff and int kinds: one word
			rec.put<u32>((u32)va_arg(args, unsigned int));
			break;
		}
	}
out:
	// Rounded up to words: an int and a char use 5 bytes and give 2. A result above size means
	// that items did not fit.
	return (int)(align_up(rec.off, 4) / 4);
}

int bprintf(u32 *bin_buf, size_t size, const char *fmt, ...)
{
	va_list args;
	va_start(args, fmt);
	int ret = vbin_printf(bin_buf, size, fmt, args);
	va_end(args);
	return ret;
}

int bstr_printf(char *buf, size_t size, const char *fmt, const u32 *bin_buf)
{
	if ((int)size < 0) {
		TEXT_WARN_ONCE(warned_bstr_size, "lib/vsprintf", nullptr);
		return 0;
	}
	uintptr_t ebase = (uintptr_t)buf;
	// Limits size so that the end of the buffer does not wrap around the address space.
	if (ebase + size < ebase)
		size = ~(uintptr_t)0 - ebase;
	char *str = buf;
	char *end = cursor_adv(buf, (long)size);
	unpacker rec{reinterpret_cast<const char *>(bin_buf)};
	printf_spec fspec{};

	while (*fmt) {
		const char *old_fmt = fmt;
		int read = format_decode(fmt, &fspec);
		fmt += read;

		switch (fspec.kind) {
		case FMT_LITERAL:
			// The copy is cut to the room left, but the cursor advances by the full length, so the
			// text that did not fit is still counted.
			if (in_window(str, end)) {
				size_t room = window_room(str, end);
				memcpy(str, old_fmt, room < (size_t)read ? room : (size_t)read);
			}
			str = cursor_adv(str, read);
			break;
		case FMT_STAR_WIDTH:
			set_field_width(&fspec, rec.get<int>());
			break;
		case FMT_STAR_PRECISION:
			set_precision(&fspec, rec.get<int>());
			break;
		case FMT_CHAR: {
			char c = (char)rec.get<u8>();
			// The character takes one column itself, so width 4 pads with 3 spaces.
			if (!(fspec.flags & FMTF_LEFT))
				str = put_chars(str, end, ' ', fspec.field_width - 1);
			str = put_char(str, end, c);
			if (fspec.flags & FMTF_LEFT)
				str = put_chars(str, end, ' ', fspec.field_width - 1);
			break;
		}
		case FMT_STRING: {
			const char *s = rec.base + rec.off;
			// Skips the stored length, not the printed one, which a precision may shorten.
			rec.off += strlen(s) + 1;
			str = string(str, end, s, fspec);
			break;
		}
		case FMT_POINTER:
			if (pointer_is_raw(*fmt)) {
				void *p = (void *)(uintptr_t)rec.get<u32>();
				str = pointer(fmt, str, end, p, fspec);
			} else {
				const char *text = rec.base + rec.off;
				size_t len = strlen(text);
				if (in_window(str, end)) {
					size_t room = window_room(str, end);
					memcpy(str, text, room < len ? room : len);
				}
				str = cursor_adv(str, (long)len);
				rec.off += len + 1;
			}
			while (isalnum((u8)*fmt))
				fmt++;
			break;
		case FMT_PERCENT:
			str = put_char(str, end, '%');
			break;
		case FMT_BAD:
			goto out;
		default: {
			unsigned long long num;
			switch (fspec.kind) {
			case FMT_LLONG: {
				u32 lo = rec.get<u32>();
				u32 hi = rec.get<u32>();
				num = (unsigned long long)hi << 32 | lo;
				break;
			}
			case FMT_USHORT: num = rec.get<u16>(); break;
			// The record holds bare bits, so the cast restores the sign: 0xFFFF becomes -1 here
			// but 65535 for FMT_USHORT.
			case FMT_SHORT: num = (unsigned long long)(long long)(s16)rec.get<u16>(); break;
			case FMT_UCHAR: num = rec.get<u8>(); break;
			case FMT_SCHAR: num = (unsigned long long)(long long)(s8)rec.get<u8>(); break;
			case FMT_LONG:
			case FMT_INT:
			case FMT_PTRDIFF:
				num = (unsigned long long)(long long)(s32)rec.get<u32>();
				break;
			case FMT_SIZE:
				if (fspec.flags & FMTF_SIGNED)
					num = (unsigned long long)(long long)(s32)rec.get<u32>();
				else
					num = rec.get<u32>();
				break;
			default:
				num = rec.get<u32>();
				break;
			}
			str = number(str, end, num, fspec);
			break;
		}
		}
	}
out:
	return finish_output(buf, size, str, end);
}

KERNEL_END
