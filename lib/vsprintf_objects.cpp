// The "%p" extensions that describe kernel objects: resources, path names,
// block devices, clocks, flags words by name, dates, FourCC codes and
// firmware and device-tree nodes.
#include "morva/ctype.h"
#include "morva/gfp.h"
#include "morva/mm_flags.h"
#include "morva/page-flags.h"
#include "morva/string.h"
#include "printf_internal.h"
#include "vsprintf_objects.h"

// Prints kernel objects for pointer formats. Each printer gets the output cursor, the window's end
// and the format text starting at its suffix letter, and returns the advanced cursor, which may
// lie beyond the window. Arguments pass check_pointer before they are read, so a null or error
// pointer prints as text. Accessors owned by other subsystems are tested for presence before they
// are called, with a fallback in their place. Composite output is written first and padded as a
// whole by widen_string.
KERNEL_BEGIN

// Names come from the same lists as the flag definitions themselves.
const struct trace_print_flags pageflag_names[] = {
#define MORVA_PG_NAME(name, bit, text) {1UL << PG_##name, text},
	MORVA_PAGEFLAGS(MORVA_PG_NAME)
#undef MORVA_PG_NAME
	{0, nullptr},
};

// The printed name is the macro's own spelling, taken before expansion.
#define GFP_NAME(f) {(unsigned long)(f), #f}
// Composite masks first, widest first, so that they win.
const struct trace_print_flags gfpflag_names[] = {
	GFP_NAME(GFP_TRANSHUGE),
	GFP_NAME(GFP_TRANSHUGE_LIGHT),
	GFP_NAME(GFP_HIGHUSER_MOVABLE),
	GFP_NAME(GFP_HIGHUSER),
	GFP_NAME(GFP_USER),
	GFP_NAME(GFP_KERNEL_ACCOUNT),
	GFP_NAME(GFP_KERNEL),
	GFP_NAME(GFP_NOFS),
	GFP_NAME(GFP_ATOMIC),
	GFP_NAME(GFP_NOIO),
	GFP_NAME(GFP_NOWAIT),
	GFP_NAME(GFP_DMA),
	GFP_NAME(__GFP_HIGHMEM),
	GFP_NAME(GFP_DMA32),
	GFP_NAME(__GFP_HIGH),
	GFP_NAME(__GFP_IO),
	GFP_NAME(__GFP_FS),
	GFP_NAME(__GFP_NOWARN),
	GFP_NAME(__GFP_RETRY_MAYFAIL),
	GFP_NAME(__GFP_NOFAIL),
	GFP_NAME(__GFP_NORETRY),
	GFP_NAME(__GFP_COMP),
	GFP_NAME(__GFP_ZERO),
	GFP_NAME(__GFP_NOMEMALLOC),
	GFP_NAME(__GFP_MEMALLOC),
	GFP_NAME(__GFP_HARDWALL),
	GFP_NAME(__GFP_THISNODE),
	GFP_NAME(__GFP_RECLAIMABLE),
	GFP_NAME(__GFP_MOVABLE),
	GFP_NAME(__GFP_ACCOUNT),
	GFP_NAME(__GFP_WRITE),
	GFP_NAME(__GFP_RECLAIM),
	GFP_NAME(__GFP_DIRECT_RECLAIM),
	GFP_NAME(__GFP_KSWAPD_RECLAIM),
	GFP_NAME(__GFP_ZEROTAGS),
	{0, nullptr},
};
#undef GFP_NAME

// The entry with a null name ends the table; format_flags has no other bound.
const struct trace_print_flags vmaflag_names[] = {
#define MORVA_VM_NAME(name, value, text) {name, text},
	MORVA_VMA_FLAGS(MORVA_VM_NAME)
#undef MORVA_VM_NAME
	{0, nullptr},
};

KERNEL_END

namespace kernel {
namespace {

// The width includes the prefix: 6 leaves four digits, as in 0x03f8, and the 10 of mem_spec leaves
// eight.
constexpr printf_spec io_spec = make_spec(6, FMTF_ALT | FMTF_LOWER | FMTF_ZERO, 16, -1);
constexpr printf_spec mem_spec = make_spec(10, FMTF_ALT | FMTF_LOWER | FMTF_ZERO, 16, -1);
constexpr printf_spec bus_spec = make_spec(2, FMTF_LOWER | FMTF_ZERO, 16, -1);
constexpr printf_spec str_spec = make_spec(-1, FMTF_LEFT, 0, 10);

// The conversion record for a number printed inside a field.
printf_spec decimal(printf_spec fspec)
{
	fspec.base = 10;
	fspec.flags &= (u8)~(FMTF_SIGNED | FMTF_ALT);
	return fspec;
}

// Days since 1970-01-01 to a proleptic Gregorian date.
void civil_from_days(long long z, long long *y, int *m, int *d)
{
	// Rebases the count to 1 March of year 0, which puts the leap day at the end of each counted
	// year.
	z += 719468;
	// An era is 400 years, or 146097 days. The adjustment for negative z makes the division round
	// down, so doe stays within 0 to 146096.
	long long era = (z >= 0 ? z : z - 146096) / 146097;
	unsigned int doe = (unsigned int)(z - era * 146097);
	unsigned int yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
	unsigned int doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
	// Months count from March as 0. Day 0 gives z 719468, era 4, doe 135080, yoe 369, doy 306 and
	// mp 10, which is 1 January; January and February add one to the March-based year, giving
	// 1970.
	unsigned int mp = (5 * doy + 2) / 153;
	*d = (int)(doy - (153 * mp + 2) / 5 + 1);
	*m = (int)(mp < 10 ? mp + 3 : mp - 9);
	*y = (long long)yoe + era * 400 + (*m <= 2);
}

void time64_to_rtc(long long t, rtc_time *tm)
{
	long long days = t / 86400;
	long long rem = t % 86400;
	// Division truncates toward zero, so times before 1970 need a borrow: -1 becomes day -1 with
	// 86399 seconds, or 23:59:59 on 1969-12-31.
	if (rem < 0) {
		rem += 86400;
		days--;
	}
	long long y;
	int m, d;
	civil_from_days(days, &y, &m, &d);
	*tm = {};
	tm->tm_sec = (int)(rem % 60);
	tm->tm_min = (int)(rem / 60 % 60);
	tm->tm_hour = (int)(rem / 3600);
	tm->tm_mday = d;
	tm->tm_mon = m - 1;
	tm->tm_year = (int)(y - 1900);
}

// fmt starts after the type letter: an optional 'd' or 't' keeps just the date or the time, then
// 'r' and 's' may follow in either order. 'r' prints year and month as stored, 70 and 0 instead of
// 1970 and 1, and 's' puts a blank in place of the 'T'.
char *rtc_str(char *buf, char *end, const rtc_time *tm, const char *fmt)
{
	bool have_t = true, have_d = true, raw = false, iso = true;
	if (*fmt == 'd') {
		have_t = false;
		fmt++;
	} else if (*fmt == 't') {
		have_d = false;
		fmt++;
	}
	for (; *fmt == 'r' || *fmt == 's'; fmt++) {
		if (*fmt == 'r')
			raw = true;
		else
			iso = false;
	}
	if (have_d) {
		long long year = (long long)tm->tm_year + (raw ? 0 : 1900);
		printf_spec ys = default_dec04_spec;
		// number treats its argument as unsigned unless this flag is set.
		if (year < 0) {
			ys.flags |= FMTF_SIGNED;
		}
		buf = number(buf, end, (unsigned long long)year, ys);
		buf = put_char(buf, end, '-');
		buf = number(buf, end, (unsigned long long)(tm->tm_mon + (raw ? 0 : 1)), default_dec02_spec);
		buf = put_char(buf, end, '-');
		buf = number(buf, end, (unsigned long long)tm->tm_mday, default_dec02_spec);
	}
	if (have_d && have_t)
		buf = put_char(buf, end, iso ? 'T' : ' ');
	if (have_t) {
		buf = number(buf, end, (unsigned long long)tm->tm_hour, default_dec02_spec);
		buf = put_char(buf, end, ':');
		buf = number(buf, end, (unsigned long long)tm->tm_min, default_dec02_spec);
		buf = put_char(buf, end, ':');
		buf = number(buf, end, (unsigned long long)tm->tm_sec, default_dec02_spec);
	}
	return buf;
}

const char *fw_name(const fwnode_handle *n)
{
	return fwnode_get_name ? fwnode_get_name(n) : nullptr;
}

// Each node from the root down: its name prefix and its name.
char *fwnode_full_name_string(char *buf, char *end, fwnode_handle *fwnode)
{
	if (!fwnode_count_parents || !fwnode_get_nth_parent || !fwnode_get_name)
		return string(buf, end, nullptr, default_str_spec);
	// Depth counts parents upward, so running it down to 0 prints the root first and the node
	// itself last.
	for (int depth = (int)fwnode_count_parents(fwnode); depth >= 0; depth--) {
		fwnode_handle *n = fwnode_get_nth_parent(fwnode, (unsigned int)depth);
		const char *prefix = fwnode_get_name_prefix ? fwnode_get_name_prefix(n) : "";
		buf = string(buf, end, prefix ? prefix : "", default_str_spec);
		buf = string(buf, end, fwnode_get_name(n), default_str_spec);
		// Each level's lookup hands over a reference, which is released before the next one.
		if (fwnode_handle_put)
			fwnode_handle_put(n);
	}
	return buf;
}

char *emit_len(char *buf, char *end, const char *s, size_t len, printf_spec fspec)
{
	if (fspec.precision >= 0 && (size_t)fspec.precision < len)
		len = (size_t)fspec.precision;
	for (size_t i = 0; i < len && s[i]; i++)
		buf = put_char(buf, end, s[i]);
	return buf;
}

} // namespace
} // namespace kernel

KERNEL_BEGIN

char *resource_string(char *buf, char *end, const struct resource *res, printf_spec fspec, const char *fmt)
{
	if (check_pointer(&buf, end, res, fspec))
		return buf;
	// "[mem 0x" 16 digits "-0x" 16 digits " 64bit pref window disabled]"
	// or the raw flags: room for either with the widest numbers.
	char sym[96];
	// One byte is held back for the terminator. The cursor can still run past pend, hence the
	// clamp before the null is stored.
	char *p = sym, *pend = sym + sizeof(sym) - 1;
	bool decode = fmt[0] == 'R';
	const printf_spec *specp;
	const char *type;
	unsigned long flags = res->flags;
	if (flags & IORESOURCE_IO) {
		type = "io  ";
		specp = &io_spec;
	} else if (flags & IORESOURCE_MEM) {
		type = "mem ";
		specp = &mem_spec;
	} else if (flags & IORESOURCE_IRQ) {
		type = "irq ";
		specp = &default_dec_spec;
	} else if (flags & IORESOURCE_DMA) {
		type = "dma ";
		specp = &default_dec_spec;
	} else if (flags & IORESOURCE_BUS) {
		type = "bus ";
		specp = &bus_spec;
	} else {
		type = "??? ";
		specp = &mem_spec;
		// An unknown type has no wording for its bits, so the raw flags are shown even for 'R'.
		decode = false;
	}
	p = put_char(p, pend, '[');
	p = emit_text(p, pend, type, str_spec);
	// An unset resource has no address worth showing, so its size is printed. end is inclusive: 0
	// to 0xfff gives 0x1000.
	if (decode && (flags & IORESOURCE_UNSET)) {
		p = emit_text(p, pend, "size ", str_spec);
		p = number(p, pend, res->end - res->start + 1, *specp);
	} else {
		p = number(p, pend, res->start, *specp);
		if (res->start != res->end) {
			p = put_char(p, pend, '-');
			p = number(p, pend, res->end, *specp);
		}
	}
	if (decode) {
		if (flags & IORESOURCE_MEM_64)
			p = emit_text(p, pend, " 64bit", default_str_spec);
		if (flags & IORESOURCE_PREFETCH)
			p = emit_text(p, pend, " pref", default_str_spec);
		if (flags & IORESOURCE_WINDOW)
			p = emit_text(p, pend, " window", default_str_spec);
		if (flags & IORESOURCE_DISABLED)
			p = emit_text(p, pend, " disabled", default_str_spec);
	} else {
		p = emit_text(p, pend, " flags ", default_str_spec);
		p = number(p, pend, flags, default_flag_spec);
	}
	p = put_char(p, pend, ']');
	if ((uintptr_t)p > (uintptr_t)pend)
		p = pend;
	*p = '\0';
	// Building the text in sym first lets the caller's width and precision apply to it as a whole.
	return emit_text(buf, end, sym, fspec);
}

// Collects up to four names from the entry upward, then prints them in reverse joined by '/'. For
// /usr/bin/ls a depth of 2 gives bin/ls. At depth 4 the walk reaches the root, whose name becomes
// empty, so the join produces the leading slash.
char *dentry_name(char *buf, char *end, const struct dentry *d, printf_spec fspec, const char *fmt)
{
	int depth = 1;
	if (fmt[1] >= '2' && fmt[1] <= '4')
		depth = fmt[1] - '0';
	const char *names[4];
	int n = 0;
	for (; n < depth; n++) {
		// Nothing is written until the walk ends, so a bad pointer at any level leaves the error
		// text alone in the output.
		if (check_pointer(&buf, end, d, fspec))
			return buf;
		if (!dentry_parent || !dentry_name_of)
			return emit_error_text(buf, end, "(efault)", fspec);
		const struct dentry *parent = dentry_parent(d);
		names[n] = dentry_name_of(d);
		if (parent == d) {
			// The root: below a component it adds the leading "/".
			if (n)
				names[n] = "";
			n++;
			break;
		}
		d = parent;
	}
	int len = 0;
	// The precision limits the whole path, slashes included, not each name.
	size_t lim = fspec.precision < 0 ? (size_t)-1 : (size_t)fspec.precision;
	for (int i = n - 1; i >= 0 && lim; i--) {
		for (const char *s = names[i]; *s && lim; s++, lim--, len++)
			buf = put_char(buf, end, *s);
		if (i && lim) {
			buf = put_char(buf, end, '/');
			lim--;
			len++;
		}
	}
	return widen_string(buf, len, end, fspec);
}

char *file_dentry_name(char *buf, char *end, const struct file *f, printf_spec fspec, const char *fmt)
{
	if (check_pointer(&buf, end, f, fspec))
		return buf;
	if (!file_dentry_of)
		return emit_error_text(buf, end, "(efault)", fspec);
	return dentry_name(buf, end, file_dentry_of(f), fspec, fmt);
}

char *bdev_name(char *buf, char *end, const struct block_device *bdev, printf_spec fspec, const char *fmt)
{
	if (check_pointer(&buf, end, bdev, fspec))
		return buf;
	const char *name = bdev_disk_name ? bdev_disk_name(bdev) : nullptr;
	buf = string(buf, end, name, fspec);
	u8 partno = bdev_partno ? bdev_partno(bdev) : 0;
	if (name && partno) {
		size_t len = strlen(name);
		// A name ending in a digit needs a separator: sda with partition 1 is sda1, but nvme0n1
		// becomes nvme0n1p1.
		if (len && isdigit((u8)name[len - 1]))
			buf = put_char(buf, end, 'p');
		buf = number(buf, end, partno, decimal(fspec));
	}
	return buf;
}

char *clock(char *buf, char *end, const struct clk *clk, printf_spec fspec, const char *fmt)
{
	if (check_pointer(&buf, end, clk, fspec))
		return buf;
	return string(buf, end, __clk_get_name ? __clk_get_name(clk) : nullptr, fspec);
}

// Names an entry only if all its bits are still set, then clears them, so an early composite
// absorbs its parts. With A as 3, B as 1 and C as 4, the value 7 prints A|C. The bar is written
// only while bits remain, and bits without a name end up as one number. A value of 0 prints
// nothing.
char *format_flags(char *buf, char *end, unsigned long flags, const struct trace_print_flags *names)
{
	for (; flags && names->name; names++) {
		unsigned long mask = names->mask;
		if ((flags & mask) != mask)
			continue;
		buf = string(buf, end, names->name, default_str_spec);
		flags &= ~mask;
		if (flags)
			buf = put_char(buf, end, '|');
	}
	if (flags)
		buf = number(buf, end, flags, default_flag_spec);
	return buf;
}

char *flags_string(char *buf, char *end, const void *flags, printf_spec fspec, const char *fmt)
{
	if (check_pointer(&buf, end, flags, fspec))
		return buf;
	unsigned long v;
	// The argument is the address of the flags, and a full unsigned long is read there, so it must
	// not point at a narrower variable.
	memcpy(&v, flags, sizeof(v));
	switch (fmt[1]) {
	case 'p': {
		buf = number(buf, end, v, default_flag_spec);
		buf = put_char(buf, end, '(');
		// Bits from NR_PAGEFLAGS up hold fields rather than flags, so they are masked off before
		// the name lookup.
		unsigned long main = v & ((1UL << NR_PAGEFLAGS) - 1);
		bool append = false;
		if (main) {
			buf = format_flags(buf, end, main, pageflag_names);
			append = true;
		}
		// Of the page-flag fields only the zone is present here.
		if (append)
			buf = put_char(buf, end, '|');
		buf = string(buf, end, "zone", default_str_spec);
		buf = put_char(buf, end, '=');
		buf = number(buf, end, (v >> ZONES_PGSHIFT) & ZONES_MASK, default_dec_spec);
		return put_char(buf, end, ')');
	}
	case 'g':
		return format_flags(buf, end, v, gfpflag_names);
	case 'v':
		return format_flags(buf, end, v, vmaflag_names);
	default:
		return emit_error_text(buf, end, "(%pG?)", fspec);
	}
}

char *time_and_date(char *buf, char *end, const void *ptr, printf_spec fspec, const char *fmt)
{
	if (check_pointer(&buf, end, ptr, fspec))
		return buf;
	rtc_time tm;
	switch (fmt[1]) {
	// 'R' takes a broken-down rtc_time, while 'T' takes 64-bit seconds since 1970 and converts
	// them first.
	case 'R':
		memcpy(&tm, ptr, sizeof(tm));
		break;
	case 'T': {
		long long t;
		memcpy(&t, ptr, sizeof(t));
		time64_to_rtc(t, &tm);
		break;
	}
	default:
		return emit_error_text(buf, end, "(%pt?)", fspec);
	}
	return rtc_str(buf, end, &tm, fmt + 2);
}

char *fourcc_string(char *buf, char *end, const void *ptr, printf_spec fspec, const char *fmt)
{
	if (fmt[1] != 'c' || fmt[2] != 'c')
		return emit_error_text(buf, end, "(%p4?)", fspec);
	if (check_pointer(&buf, end, ptr, fspec))
		return buf;
	u32 orig;
	memcpy(&orig, ptr, sizeof(orig));
	// Bit 31 marks big-endian order and is no part of the characters, though the printed number
	// keeps it. 0x34325258 reads from the low byte up as XR24 and is labelled little-endian.
	u32 val = orig & ~(1u << 31);
	// Sized by the longer of the two byte-order texts, terminator included.
	char out[sizeof("0123 little-endian (0x01234567)")];
	char *p = out;
	for (int i = 0; i < 4; i++) {
		unsigned char c = (unsigned char)(val >> (i * 8));
		*p++ = (c < 0x80 && isprint(c)) ? (char)c : '.';
	}
	const char *order = (orig & (1u << 31)) ? " big-endian (" : " little-endian (";
	strcpy(p, order);
	p += strlen(order);
	p = special_hex_number(p, out + sizeof(out) - 1, orig, sizeof(u32));
	*p++ = ')';
	*p = '\0';
	return string(buf, end, out, fspec);
}

char *fwnode_string(char *buf, char *end, struct fwnode_handle *fwnode, printf_spec fspec, const char *fmt)
{
	if (fmt[1] != 'w')
		return emit_error_text(buf, end, "(%pf?)", fspec);
	if (check_pointer(&buf, end, fwnode, fspec))
		return buf;
	char *start = buf;
	if (fmt[2] == 'P')
		buf = string(buf, end, fw_name(fwnode), default_str_spec);
	else
		buf = fwnode_full_name_string(buf, end, fwnode);
	// The pieces were printed without padding. The cursor advances even past the window, so the
	// difference is the full length.
	return widen_string(buf, (int)(buf - start), end, fspec);
}

// Prints the fields named by the letters after "OF", in the order given and joined by ':', and
// stops at the first letter that is no field. With no field letter it prints the full path.
char *device_node_string(char *buf, char *end, const struct device_node *dn, printf_spec fspec,
			 const char *fmt)
{
	static const char fields[] = "fnpPFcC";
	if (fmt[1] != 'F')
		return emit_error_text(buf, end, "(%pO?)", fspec);
	if (check_pointer(&buf, end, dn, fspec))
		return buf;
	fmt += 2;
	// strchr also matches the terminating null, so the end of the format needs its own test.
	if (!*fmt || !strchr(fields, *fmt))
		fmt = "f";
	fwnode_handle *fw = of_fwnode_handle ? of_fwnode_handle(dn) : nullptr;
	// Fields drop the width, which applies to the joined result at the end, but keep the
	// precision, which limits string fields one by one.
	printf_spec fs = fspec;
	fs.field_width = -1;
	fs.flags = 0;
	char *start = buf;
	for (bool first = true; *fmt && strchr(fields, *fmt); fmt++, first = false) {
		if (!first)
			buf = put_char(buf, end, ':');
		switch (*fmt) {
		case 'f':
			buf = fw ? fwnode_full_name_string(buf, end, fw) : string(buf, end, nullptr, fs);
			break;
		case 'n': {
			const char *name = fw_name(fw);
			if (!name) {
				buf = string(buf, end, nullptr, fs);
				break;
			}
			// The name ends before the unit address: serial@1000 prints as serial.
			const char *at = strchr(name, '@');
			buf = emit_len(buf, end, name, at ? (size_t)(at - name) : strlen(name), fs);
			break;
		}
		case 'p':
			buf = number(buf, end, of_node_phandle ? of_node_phandle(dn) : 0, default_dec_spec);
			break;
		case 'P': {
			const char *name = fw_name(fw);
			// The root node's name is empty and is shown as a slash.
			buf = string(buf, end, name && !*name ? "/" : name, fs);
			break;
		}
		case 'F': {
			unsigned long fl = of_node_flags ? of_node_flags(dn) : 0;
			// Each flag keeps its own place, so a dynamic, populated node prints D-P-.
			buf = put_char(buf, end, (fl >> OF_DYNAMIC) & 1 ? 'D' : '-');
			buf = put_char(buf, end, (fl >> OF_DETACHED) & 1 ? 'd' : '-');
			buf = put_char(buf, end, (fl >> OF_POPULATED) & 1 ? 'P' : '-');
			buf = put_char(buf, end, (fl >> OF_POPULATED_BUS) & 1 ? 'B' : '-');
			break;
		}
		case 'c':
		case 'C': {
			int len = 0;
			const char *p = of_get_property ? static_cast<const char *>(of_get_property(dn, "compatible", &len))
							: nullptr;
			// A missing property leaves the field empty, but its ':' separator has already been
			// written.
			if (!p || len <= 0)
				break;
			if (*fmt == 'c') {
				buf = emit_len(buf, end, p, strnlen(p, (size_t)len), fs);
				break;
			}
			// The property packs null-terminated strings back to back. For a and b in 4 bytes, s
			// steps from 0 to 2 to 4 and the output is "a","b". strnlen keeps a last string
			// without a terminator inside len.
			for (const char *s = p; s < p + len;) {
				size_t n = strnlen(s, (size_t)(p + len - s));
				if (s != p)
					buf = put_char(buf, end, ',');
				buf = put_char(buf, end, '"');
				buf = emit_len(buf, end, s, n, fs);
				buf = put_char(buf, end, '"');
				s += n + 1;
			}
			break;
		}
		}
	}
	return widen_string(buf, (int)(buf - start), end, fspec);
}

KERNEL_END
