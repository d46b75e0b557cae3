// The shared sysctl value handlers: strings, bools, int, unsigned and byte
// values, unsigned-long vectors, the jiffies conversions, large bitmaps,
// the taint mask and the administrator-only integers.
#include "morva/sysctl.h"
#include "morva/bitmap.h"
#include "morva/capability.h"
#include "morva/cred.h"
#include "morva/ctype.h"
#include "morva/errno.h"
#include "morva/find.h"
#include "morva/jiffies.h"
#include "morva/kernel.h"
#include "morva/kstrtox.h"
#include "morva/panic.h"
#include "morva/printk.h"
#include "morva/sched.h"
#include "morva/slab.h"
#include "morva/sprintf.h"
#include "morva/string.h"

// Turns the text of a sysctl read or write into kernel variables and back. The public handlers
// pick a conversion callback and, where needed, a limits struct, then hand over to a shared loop
// that parses with proc_get_long() or prints with proc_put_long() and proc_put_char(). Handlers
// for other widths, such as bool, byte and taint, run on a local copy of the table that points at
// a temporary, and store the result only on success. *lenp comes in as the buffer size and goes
// out as the bytes handled, while *ppos is the file position; sysctl_writes_strict decides what a
// write at a non-zero position does.
KERNEL_BEGIN

const int sysctl_vals[] = {0, 1, 2, 3, 4, 100, 200, 1000, 3000, 2147483647, 65535, -1};
// Held as unsigned long because __do_proc_doulongvec_minmax() reads its limits at that width; an
// int constant would be read past its end on 64-bit.
const unsigned long sysctl_long_vals[] = {0, 1, 2147483647};

// Starts out strict: number handlers built on the shared loops ignore a write that does not begin
// at position 0.
int sysctl_writes_strict = 1;

namespace {

constexpr int SYSCTL_WRITES_LEGACY = -1;
constexpr int SYSCTL_WRITES_WARN = 0;
constexpr int SYSCTL_WRITES_STRICT = 1;

// One number is parsed from a copy of at most 21 bytes; a write from at
// most a page less one.
constexpr size_t TMPBUFLEN = 22;
constexpr unsigned long INT_MAX_UL = __INT_MAX__;
constexpr int INT_MAX = __INT_MAX__;
constexpr unsigned long UINT_MAX_UL = ~0u;
constexpr u64 ULONG_MAX_U64 = ~0ul;
constexpr size_t MAX_WRITE = 4095;

static void warn_sysctl_write(const struct ctl_table *table)
{
	// Printed once in total, not once per table, so only the first offender is named.
	pr_warn_once("%s wrote to %s when file position was not 0!\n"
		     "This will not be supported in the future. To silence this\n"
		     "warning, set kernel.sysctl_writes_strict = -1\n",
		     current->comm, table->procname);
}

// Whether a write at a non-zero position is to be ignored.
static bool proc_first_pos_non_zero_ignore(loff_t *ppos, const struct ctl_table *table)
{
	if (!*ppos)
		return false;
	// Any value other than strict or warn acts like legacy: the write goes through as if it had
	// started at position 0.
	switch (sysctl_writes_strict) {
	case SYSCTL_WRITES_STRICT:
		return true;
	case SYSCTL_WRITES_WARN:
		warn_sysctl_write(table);
		return false;
	case SYSCTL_WRITES_LEGACY:
	default:
		return false;
	}
}

// Pointer and remaining size move together, so the caller's count of consumed bytes stays right. A
// buffer of nothing but spaces ends with a size of 0.
static void proc_skip_spaces(char **buf, size_t *size)
{
	while (*size) {
		if (!isspace(**buf))
			break;
		(*size)--;
		(*buf)++;
	}
}

static void proc_skip_char(char **buf, size_t *size, const char v)
{
	while (*size) {
		if (**buf != v)
			break;
		(*size)--;
		(*buf)++;
	}
}

// An unsigned number with automatic base that must fit in an unsigned long.
static int strtoul_lenient(const char *cp, char **endp, unsigned int base, unsigned long *res)
{
	unsigned long long result;
	// Base 0 is settled by the prefix: "0x10" gives 16, "010" gives 8 and "10" gives 10. "08"
	// parses as octal 0 and stops at the 8, which proc_get_long() then refuses as a terminator.
	cp = _parse_integer_fixup_radix(cp, &base);
	// rv is the number of digits used, with KSTRTOX_OVERFLOW mixed in as a flag; it must be tested
	// before rv is added to the pointer.
	unsigned int rv = _parse_integer(cp, base, &result);
	// The second test matters where unsigned long is narrower than unsigned long long.
	if ((rv & KSTRTOX_OVERFLOW) || result != (unsigned long)result)
		return -ERANGE;
	cp += rv;
	if (endp)
		*endp = (char *)cp;
	*res = (unsigned long)result;
	return 0;
}

// One number from the text: a sign only when more follows, then digits;
// trailing bytes must be one of perm_tr (the terminator found is reported
// in tr).
static int proc_get_long(char **buf, size_t *size, unsigned long *val, bool *neg, const char *perm_tr,
			 unsigned perm_tr_len, char *tr)
{
	char *p, tmp[TMPBUFLEN];
	ssize_t len = (ssize_t)*size;

	if (len <= 0)
		return -EINVAL;
	if ((size_t)len > TMPBUFLEN - 1)
		len = TMPBUFLEN - 1;
	// The input has no terminating zero of its own, so the parser works on a terminated copy.
	memcpy(tmp, *buf, len);
	tmp[len] = 0;
	p = tmp;
	if (*p == '-' && *size > 1) {
		*neg = true;
		p++;
	} else {
		*neg = false;
	}
	// Refuses a lone "-", "- 5" and "+5", as a digit must follow directly.
	if (!isdigit(*p))
		return -EINVAL;
	if (strtoul_lenient(p, &p, 0, val))
		return -EINVAL;
	// Counts the sign too. For "-12 7" with 5 bytes left, len is 3, the blank is an allowed
	// terminator, and the caller is left with " 7" and 2 bytes.
	len = p - tmp;

	// We don't know if the next char is whitespace thus we may accept
	// invalid integers (e.g. 1234...a) or two integers instead of one
	// (e.g. 123...1). So lets not allow such large numbers.
	if ((size_t)len == TMPBUFLEN - 1)
		return -EINVAL;
	// A number that runs to the very end of the input needs no terminator.
	if ((size_t)len < *size && perm_tr_len && !memchr(perm_tr, *p, perm_tr_len))
		return -EINVAL;
	// The terminator is reported but not consumed; stepping over it is left to the caller.
	if (tr && (size_t)len < *size)
		*tr = *p;
	*buf += len;
	*size -= len;
	return 0;
}

// Append "-"?digits to the output, cut to the room left.
static void proc_put_long(void **buf, size_t *size, u64 val, bool neg)
{
	// Just large enough: a sign, the 20 digits of the largest 64-bit value and the terminating
	// zero make 22.
	char tmp[TMPBUFLEN], *p = tmp;
	snprintf(p, sizeof(tmp), "%s%llu", neg ? "-" : "", (unsigned long long)val);
	size_t len = strlen(tmp);
	// Output that does not fit is cut without an error; a size of 0 then makes the later puts do
	// nothing.
	if (len > *size)
		len = *size;
	memcpy(*buf, tmp, len);
	*size -= len;
	*buf = (char *)*buf + len;
}

static void proc_put_char(void **buf, size_t *size, char c)
{
	if (*size) {
		char **buffer = (char **)buf;
		**buffer = c;
		(*size)--;
		(*buffer)++;
		*buf = *buffer;
	}
}

// Converts one element: from *negp and *lvalp into *valp on a write, the other way on a read. Any
// non-zero return makes the loop fail with -EINVAL.
typedef int (*int_conv_t)(bool *negp, unsigned long *lvalp, int *valp, int write, void *data);

static int do_proc_dointvec_conv(bool *negp, unsigned long *lvalp, int *valp, int write, void *data)
{
	if (write) {
		if (*negp) {
			// The negative side reaches one further: "-2147483648" is accepted, while "2147483648"
			// is refused below.
			if (*lvalp > INT_MAX_UL + 1)
				return -EINVAL;
			// -2147483648 included: negate in unsigned arithmetic.
			WRITE_ONCE(*valp, (int)(0u - (unsigned int)*lvalp));
		} else {
			if (*lvalp > INT_MAX_UL)
				return -EINVAL;
			WRITE_ONCE(*valp, (int)*lvalp);
		}
	} else {
		// Loaded once, so that the sign and the magnitude come from the same value even if the
		// variable changes meanwhile.
		int val = READ_ONCE(*valp);
		if (val < 0) {
			*negp = true;
			*lvalp = -(unsigned long)val;
		} else {
			*negp = false;
			*lvalp = (unsigned long)val;
		}
	}
	return 0;
}

// Has no terminating zero, so its length is passed along with sizeof.
static const char proc_wspace_sep[] = {' ', '\t', '\n'};

// Handles a vector of ints. Elements are stored as they are parsed: writing "1 2 x" to three ints
// changes the first two and then returns -EINVAL.
static int __do_proc_dointvec(void *tbl_data, const struct ctl_table *table, int write, void *buffer, size_t *lenp,
			      loff_t *ppos, int_conv_t conv, void *data)
{
	int *i, vleft, first = 1, err = 0;
	size_t left;
	char *p;

	// A read at a non-zero position returns 0 bytes, which is the end of file for a reader that
	// comes back after the first chunk.
	if (!tbl_data || !table->maxlen || !*lenp || (*ppos && !write)) {
		*lenp = 0;
		return 0;
	}

	i = (int *)tbl_data;
	// The element count comes from the byte size: a maxlen of 12 gives three ints.
	vleft = table->maxlen / (int)sizeof(*i);
	left = *lenp;

	if (!conv)
		conv = do_proc_dointvec_conv;

	if (write) {
		// An ignored write still succeeds: *lenp is left alone and the position moves on, so the
		// writer sees all bytes taken.
		if (proc_first_pos_non_zero_ignore(ppos, table))
			goto out;
		if (left > MAX_WRITE)
			left = MAX_WRITE;
		p = (char *)buffer;
	}

	// first drops to 0 once one element has gone through; the code after the loop uses it to tell
	// an empty pass from a partial one.
	for (; left && vleft--; i++, first = 0) {
		unsigned long lval;
		bool neg;

		if (write) {
			proc_skip_spaces(&p, &left);
			if (!left)
				break;
			err = proc_get_long(&p, &left, &lval, &neg, proc_wspace_sep, sizeof(proc_wspace_sep), nullptr);
			if (err)
				break;
			if (conv(&neg, &lval, i, 1, data)) {
				err = -EINVAL;
				break;
			}
		} else {
			if (conv(&neg, &lval, i, 0, data)) {
				err = -EINVAL;
				break;
			}
			if (!first)
				proc_put_char(&buffer, &left, '\t');
			proc_put_long(&buffer, &left, lval, neg);
		}
	}

	// The newline is left out when the values already filled the buffer.
	if (!write && !first && left && !err)
		proc_put_char(&buffer, &left, '\n');
	// Trailing blanks count as consumed, or the writer would see a short write and send them
	// again. Writing "1 2 3" to two ints leaves the "3" over and reports 4 bytes.
	if (write && !err && left)
		proc_skip_spaces(&p, &left);
	// Nothing was stored, as with a write of blanks only, so this is an error and not a success.
	if (write && first)
		return err ? err : -EINVAL;
	*lenp -= left;
out:
	*ppos += *lenp;
	return err;
}

static int do_proc_dointvec(const struct ctl_table *table, int write, void *buffer, size_t *lenp, loff_t *ppos,
			    int_conv_t conv, void *data)
{
	return __do_proc_dointvec(table->data, table, write, buffer, lenp, ppos, conv, data);
}

// Has no sign argument, unlike int_conv_t: do_proc_douintvec_w() turns negative numbers away
// before converting.
typedef int (*uint_conv_t)(unsigned long *lvalp, unsigned int *valp, int write, void *data);

static int do_proc_douintvec_conv(unsigned long *lvalp, unsigned int *valp, int write, void *data)
{
	if (write) {
		if (*lvalp > UINT_MAX_UL)
			return -EINVAL;
		WRITE_ONCE(*valp, (unsigned int)*lvalp);
	} else {
		*lvalp = READ_ONCE(*valp);
	}
	return 0;
}

// Stores a single unsigned value. *lenp and *ppos are not changed here, so a successful write
// counts as taken in full.
static int do_proc_douintvec_w(unsigned int *tbl_data, const struct ctl_table *table, void *buffer, size_t *lenp,
			       loff_t *ppos, uint_conv_t conv, void *data)
{
	unsigned long lval;
	int err = 0;
	size_t left = *lenp;
	bool neg;
	char *p = (char *)buffer;

	if (proc_first_pos_non_zero_ignore(ppos, table))
		goto out_free;
	if (left > MAX_WRITE)
		left = MAX_WRITE;

	proc_skip_spaces(&p, &left);
	if (!left) {
		err = -EINVAL;
		goto out_free;
	}
	err = proc_get_long(&p, &left, &lval, &neg, proc_wspace_sep, sizeof(proc_wspace_sep), nullptr);
	if (err || neg) {
		err = -EINVAL;
		goto out_free;
	}
	if (conv(&lval, tbl_data, 1, data)) {
		err = -EINVAL;
		goto out_free;
	}
	if (!err && left)
		proc_skip_spaces(&p, &left);
out_free:
	// Every failure leaves as -EINVAL, including the -ERANGE of do_proc_douintvec_minmax_conv().
	if (err)
		return -EINVAL;
	return 0;
}

static int do_proc_douintvec_r(unsigned int *tbl_data, void *buffer, size_t *lenp, loff_t *ppos, uint_conv_t conv,
			       void *data)
{
	unsigned long lval;
	size_t left = *lenp;
	// On a read the converter fills lval from the variable; there is no sign to print.
	if (conv(&lval, tbl_data, 0, data))
		return -EINVAL;
	proc_put_long(&buffer, &left, lval, false);
	if (left)
		proc_put_char(&buffer, &left, '\n');
	*lenp -= left;
	*ppos += *lenp;
	return 0;
}

static int __do_proc_douintvec(void *tbl_data, const struct ctl_table *table, int write, void *buffer,
			       size_t *lenp, loff_t *ppos, uint_conv_t conv, void *data)
{
	if (!tbl_data || !table->maxlen || !*lenp || (*ppos && !write)) {
		*lenp = 0;
		return 0;
	}
	// Only single values.
	unsigned int vleft = table->maxlen / sizeof(unsigned int);
	// A table with a maxlen of 8 would mean two values and is refused, for reads as well as
	// writes.
	if (vleft != 1) {
		*lenp = 0;
		return -EINVAL;
	}
	if (!conv)
		conv = do_proc_douintvec_conv;
	unsigned int *i = (unsigned int *)tbl_data;
	if (write)
		return do_proc_douintvec_w(i, table, buffer, lenp, ppos, conv, data);
	return do_proc_douintvec_r(i, buffer, lenp, ppos, conv, data);
}

// A null pointer means no limit on that side. Both limits are inclusive.
struct do_proc_dointvec_minmax_conv_param {
	int *min;
	int *max;
};

static int do_proc_dointvec_minmax_conv(bool *negp, unsigned long *lvalp, int *valp, int write, void *data)
{
	struct do_proc_dointvec_minmax_conv_param *param = (struct do_proc_dointvec_minmax_conv_param *)data;
	// Convert into a temporary so that nothing out of bounds is stored.
	int tmp;
	int ret = do_proc_dointvec_conv(negp, lvalp, write ? &tmp : valp, write, data);
	if (ret)
		return ret;
	if (write) {
		// With limits 0 and 100, writing 101 returns -EINVAL and the variable keeps its old value.
		if ((param->min && *param->min > tmp) || (param->max && *param->max < tmp))
			return -EINVAL;
		WRITE_ONCE(*valp, tmp);
	}
	return 0;
}

struct do_proc_douintvec_minmax_conv_param {
	unsigned int *min;
	unsigned int *max;
};

static int do_proc_douintvec_minmax_conv(unsigned long *lvalp, unsigned int *valp, int write, void *data)
{
	struct do_proc_douintvec_minmax_conv_param *param = (struct do_proc_douintvec_minmax_conv_param *)data;
	if (write) {
		unsigned int tmp;
		// Range-checks against unsigned int first, so the limits are compared with a value that
		// was not cut.
		int ret = do_proc_douintvec_conv(lvalp, &tmp, write, data);
		if (ret)
			return ret;
		if ((param->min && *param->min > tmp) || (param->max && *param->max < tmp))
			return -ERANGE;
		WRITE_ONCE(*valp, tmp);
		return 0;
	}
	return do_proc_douintvec_conv(lvalp, valp, write, data);
}

// The text is in seconds, the variable in jiffies.
static int do_proc_dointvec_jiffies_conv(bool *negp, unsigned long *lvalp, int *valp, int write, void *data)
{
	if (write) {
		// Keeps the product within an int: with HZ at 1000 the largest accepted value is 2147483
		// seconds.
		if (*lvalp > INT_MAX_UL / HZ)
			return 1;
		if (*negp)
			WRITE_ONCE(*valp, -(int)(*lvalp * HZ));
		else
			WRITE_ONCE(*valp, (int)(*lvalp * HZ));
	} else {
		// The division works on the magnitude, so part-seconds are dropped towards zero: 1500
		// jiffies at HZ 1000 read as 1, and -1500 as -1.
		int val = READ_ONCE(*valp);
		unsigned long lval;
		if (val < 0) {
			*negp = true;
			lval = -(unsigned long)val;
		} else {
			*negp = false;
			lval = (unsigned long)val;
		}
		*lvalp = lval / HZ;
	}
	return 0;
}

// The text is in clock_t ticks, the unit user space counts time in, and the variable in jiffies.
static int do_proc_dointvec_userhz_jiffies_conv(bool *negp, unsigned long *lvalp, int *valp, int write, void *data)
{
	if (write) {
		*valp = (int)clock_t_to_jiffies(*negp ? -(long)*lvalp : (long)*lvalp);
	} else {
		int val = *valp;
		unsigned long lval;
		if (val < 0) {
			*negp = true;
			lval = -(unsigned long)val;
		} else {
			*negp = false;
			lval = (unsigned long)val;
		}
		*lvalp = (unsigned long)jiffies_to_clock_t(lval);
	}
	return 0;
}

// The text is in milliseconds, the variable in jiffies. Writes round up: at HZ 100, 15 ms become 2
// jiffies, which read back as 20.
static int do_proc_dointvec_ms_jiffies_conv(bool *negp, unsigned long *lvalp, int *valp, int write, void *data)
{
	if (write) {
		unsigned long jif = __msecs_to_jiffies((unsigned int)*lvalp);
		// The result has to fit the int variable, with room for the sign put on below.
		if (jif > INT_MAX)
			return 1;
		WRITE_ONCE(*valp, *negp ? -(int)jif : (int)jif);
	} else {
		int val = READ_ONCE(*valp);
		unsigned long lval;
		if (val < 0) {
			*negp = true;
			lval = -(unsigned long)val;
		} else {
			*negp = false;
			lval = (unsigned long)val;
		}
		*lvalp = jiffies_to_msecs(lval);
	}
	return 0;
}

static int do_proc_dointvec_ms_jiffies_minmax_conv(bool *negp, unsigned long *lvalp, int *valp, int write,
						   void *data)
{
	struct do_proc_dointvec_minmax_conv_param *param = (struct do_proc_dointvec_minmax_conv_param *)data;
	int tmp;
	int ret = do_proc_dointvec_ms_jiffies_conv(negp, lvalp, write ? &tmp : valp, write, data);
	if (ret)
		return ret;
	if (write) {
		// tmp is already converted, so the limits are in jiffies, not milliseconds: at HZ 100 a
		// minimum of 10 means 100 ms.
		if ((param->min && *param->min > tmp) || (param->max && *param->max < tmp))
			return -EINVAL;
		*valp = tmp;
	}
	return 0;
}

// Unsigned longs, written as multiplier x number / divisor (in 64 bits: a
// value that does not fit is refused) and read as divisor x value /
// multiplier.
static int __do_proc_doulongvec_minmax(void *data, const struct ctl_table *table, int write, void *buffer,
				       size_t *lenp, loff_t *ppos, unsigned long convmul, unsigned long convdiv)
{
	unsigned long *i, *min, *max;
	int vleft, first = 1, err = 0;
	size_t left;
	char *p;

	if (!data || !table->maxlen || !*lenp || (*ppos && !write)) {
		*lenp = 0;
		return 0;
	}

	i = (unsigned long *)data;
	// One pair of limits applies to every element of the vector; a null pointer leaves that side
	// open.
	min = (unsigned long *)table->extra1;
	max = (unsigned long *)table->extra2;
	vleft = table->maxlen / (int)sizeof(unsigned long);
	left = *lenp;

	if (write) {
		if (proc_first_pos_non_zero_ignore(ppos, table))
			goto out;
		if (left > MAX_WRITE)
			left = MAX_WRITE;
		p = (char *)buffer;
	}

	for (; left && vleft--; i++, first = 0) {
		unsigned long val;
		if (write) {
			bool neg;
			proc_skip_spaces(&p, &left);
			if (!left)
				break;
			err = proc_get_long(&p, &left, &val, &neg, proc_wspace_sep, sizeof(proc_wspace_sep), nullptr);
			// The values are unsigned, so even "-0" is refused.
			if (err || neg) {
				err = -EINVAL;
				break;
			}
			// With convmul 100 and convdiv 1000, as for milliseconds at HZ 100, 1500 is stored as
			// 150. The division rounds down, so 15 becomes 1, where the int handler for
			// milliseconds rounds up. The limits are compared after scaling, in the stored unit.
			u64 scaled = (u64)val * convmul / convdiv;
			if (scaled > ULONG_MAX_U64 || (min && scaled < *min) || (max && scaled > *max)) {
				err = -EINVAL;
				break;
			}
			WRITE_ONCE(*i, (unsigned long)scaled);
		} else {
			// The inverse of the scaling on write: a stored 150 shows as 150 * 1000 / 100 = 1500.
			u64 shown = (u64)READ_ONCE(*i) * convdiv / convmul;
			if (!first)
				proc_put_char(&buffer, &left, '\t');
			proc_put_long(&buffer, &left, shown, false);
		}
	}

	if (!write && !first && left && !err)
		proc_put_char(&buffer, &left, '\n');
	if (write && !err)
		proc_skip_spaces(&p, &left);
	// As in the int loop, a write that stored no element is an error.
	if (write && first)
		return err ? err : -EINVAL;
	*lenp -= left;
out:
	*ppos += *lenp;
	return err;
}

static int do_proc_doulongvec_minmax(const struct ctl_table *table, int write, void *buffer, size_t *lenp,
				     loff_t *ppos, unsigned long convmul, unsigned long convdiv)
{
	return __do_proc_doulongvec_minmax(table->data, table, write, buffer, lenp, ppos, convmul, convdiv);
}

// The first bit number of a run.
static int bitmap_next_number(char **p, size_t *left, unsigned long *val, bool *neg, const char *tr_set,
			      unsigned int tr_len, char *c)
{
	return proc_get_long(p, left, val, neg, tr_set, tr_len, c);
}

} // namespace

// Unlike the number handlers, this one honours the position: reads can go on in pieces, and in
// strict mode writes can too.
int proc_dostring(const struct ctl_table *table, int write, void *buffer, size_t *lenp, loff_t *ppos)
{
	// Called for its warning only; the result is not used, since the strict case is handled below.
	if (write)
		proc_first_pos_non_zero_ignore(ppos, table);

	char *data = (char *)table->data;
	size_t maxlen = (size_t)table->maxlen;
	if (!data || !maxlen || !*lenp) {
		*lenp = 0;
		return 0;
	}

	if (write) {
		size_t index;
		if (sysctl_writes_strict == SYSCTL_WRITES_STRICT) {
			// Only continue writes not past the end of the text.
			size_t len = strnlen(data, maxlen - 1);
			// With "abc" stored, writing "de" at position 3 gives "abcde". At position 4 it would
			// leave a gap, so nothing is stored and the write still returns 0.
			if ((size_t)*ppos > len)
				return 0;
			index = (size_t)*ppos;
		} else {
			// Outside strict mode each write replaces the text from the start, whatever the
			// position.
			index = 0;
		}
		*ppos += *lenp;
		const char *p = (const char *)buffer;
		size_t left = *lenp;
		// Leaves one byte for the terminating zero: a maxlen of 8 holds 7 characters, and the rest
		// of the input is dropped.
		while (index < maxlen - 1 && left) {
			char c = *p++;
			left--;
			// A newline or zero byte ends the text; whatever follows it in the buffer is ignored.
			if (c == 0 || c == '\n')
				break;
			data[index++] = c;
		}
		data[index] = 0;
	} else {
		size_t len = strnlen(data, maxlen);
		// Reading "abc" hands out 4 bytes with the newline, so the next read starts at 4, is past
		// the length of 3 and returns end of file.
		if ((size_t)*ppos > len) {
			*lenp = 0;
			return 0;
		}
		data += *ppos;
		len -= (size_t)*ppos;
		if (len > *lenp)
			len = *lenp;
		if (len)
			memcpy(buffer, data, len);
		// The newline is added only if there is room. A 3-byte read of "abc" returns just the
		// text, and the next read returns the newline alone.
		if (len < *lenp) {
			((char *)buffer)[len] = '\n';
			len++;
		}
		*lenp = len;
		*ppos += len;
	}
	return 0;
}

int proc_dobool(const struct ctl_table *table, int write, void *buffer, size_t *lenp, loff_t *ppos)
{
	bool *data = (bool *)table->data;
	if (table->maxlen != sizeof(bool))
		return -EINVAL;

	// Starts from the current value, so that when proc_dointvec() ignores a write the store below
	// puts back the same state.
	int tmp = READ_ONCE(*data);
	// The shared table is const, so the redirection to tmp is done on a local copy.
	struct ctl_table tmp_table = *table;
	tmp_table.maxlen = sizeof(tmp);
	tmp_table.data = &tmp;
	int res = proc_dointvec(&tmp_table, write, buffer, lenp, ppos);
	if (res)
		return res;
	// Any non-zero number becomes true, so 2 and -1 both read back as 1.
	if (write)
		WRITE_ONCE(*data, tmp != 0);
	return 0;
}

int proc_dointvec(const struct ctl_table *table, int write, void *buffer, size_t *lenp, loff_t *ppos)
{
	return do_proc_dointvec(table, write, buffer, lenp, ppos, nullptr, nullptr);
}

int proc_douintvec(const struct ctl_table *table, int write, void *buffer, size_t *lenp, loff_t *ppos)
{
	return do_proc_douintvec(table, write, buffer, lenp, ppos, do_proc_douintvec_conv, nullptr);
}

int do_proc_douintvec(const struct ctl_table *table, int write, void *buffer, size_t *lenp, loff_t *ppos,
		      int (*conv)(unsigned long *lvalp, unsigned int *valp, int write, void *data), void *data)
{
	return __do_proc_douintvec(table->data, table, write, buffer, lenp, ppos, conv, data);
}

// extra1 and extra2 must point to ints or be null. The limits struct can live on the stack because
// it is used only during this call.
int proc_dointvec_minmax(const struct ctl_table *table, int write, void *buffer, size_t *lenp, loff_t *ppos)
{
	struct do_proc_dointvec_minmax_conv_param param = {(int *)table->extra1, (int *)table->extra2};
	return do_proc_dointvec(table, write, buffer, lenp, ppos, do_proc_dointvec_minmax_conv, &param);
}

int proc_douintvec_minmax(const struct ctl_table *table, int write, void *buffer, size_t *lenp, loff_t *ppos)
{
	struct do_proc_douintvec_minmax_conv_param param = {(unsigned int *)table->extra1,
							     (unsigned int *)table->extra2};
	return do_proc_douintvec(table, write, buffer, lenp, ppos, do_proc_douintvec_minmax_conv, &param);
}

// Handles a single byte by way of an unsigned int. extra1 and extra2 point to unsigned ints, not
// bytes, and a maximum above 255 must not be given, because the final store narrows to u8.
int proc_dou8vec_minmax(const struct ctl_table *table, int write, void *buffer, size_t *lenp, loff_t *ppos)
{
	if (table->maxlen != sizeof(u8))
		return -EINVAL;

	unsigned int min = 0, max = 255U, val;
	u8 *data = (u8 *)table->data;
	struct do_proc_douintvec_minmax_conv_param param = {&min, &max};
	if (table->extra1)
		min = *(unsigned int *)table->extra1;
	if (table->extra2)
		max = *(unsigned int *)table->extra2;

	struct ctl_table tmp = *table;
	tmp.maxlen = sizeof(val);
	tmp.data = &val;
	// Supplies the value for a read, and keeps the byte as it was when a write is ignored.
	val = READ_ONCE(*data);
	int res = do_proc_douintvec(&tmp, write, buffer, lenp, ppos, do_proc_douintvec_minmax_conv, &param);
	if (res)
		return -EINVAL;
	if (write)
		WRITE_ONCE(*data, (u8)val);
	return 0;
}

int proc_dointvec_jiffies(const struct ctl_table *table, int write, void *buffer, size_t *lenp, loff_t *ppos)
{
	return do_proc_dointvec(table, write, buffer, lenp, ppos, do_proc_dointvec_jiffies_conv, nullptr);
}

int proc_dointvec_userhz_jiffies(const struct ctl_table *table, int write, void *buffer, size_t *lenp,
				 loff_t *ppos)
{
	return do_proc_dointvec(table, write, buffer, lenp, ppos, do_proc_dointvec_userhz_jiffies_conv, nullptr);
}

int proc_dointvec_ms_jiffies(const struct ctl_table *table, int write, void *buffer, size_t *lenp, loff_t *ppos)
{
	return do_proc_dointvec(table, write, buffer, lenp, ppos, do_proc_dointvec_ms_jiffies_conv, nullptr);
}

// The user writes milliseconds, but extra1 and extra2 are held against the value in jiffies.
int proc_dointvec_ms_jiffies_minmax(const struct ctl_table *table, int write, void *buffer, size_t *lenp,
				    loff_t *ppos)
{
	struct do_proc_dointvec_minmax_conv_param param = {(int *)table->extra1, (int *)table->extra2};
	return do_proc_dointvec(table, write, buffer, lenp, ppos, do_proc_dointvec_ms_jiffies_minmax_conv, &param);
}

int proc_doulongvec_minmax(const struct ctl_table *table, int write, void *buffer, size_t *lenp, loff_t *ppos)
{
	return do_proc_doulongvec_minmax(table, write, buffer, lenp, ppos, 1l, 1l);
}

int proc_doulongvec_ms_jiffies_minmax(const struct ctl_table *table, int write, void *buffer, size_t *lenp,
				      loff_t *ppos)
{
	// Multiplier HZ and divisor 1000 turn milliseconds into jiffies on a write; the read swaps
	// them.
	return do_proc_doulongvec_minmax(table, write, buffer, lenp, ppos, HZ, 1000l);
}

// Lists bits as numbers and ranges. table->data points to the pointer to the bitmap, and maxlen is
// its length in bits, not bytes. Writing "1,3-5" sets bits 1, 3, 4 and 5.
int proc_do_large_bitmap(const struct ctl_table *table, int write, void *buffer, size_t *lenp, loff_t *ppos)
{
	int err = 0;
	size_t left = *lenp;
	unsigned long bitmap_len = (unsigned long)table->maxlen;
	unsigned long *bitmap = *(unsigned long **)table->data;
	unsigned long *tmp_bitmap = nullptr;
	// The first number of a run may be followed by a dash, the second may not, so "1-2-3" is
	// refused.
	char tr_a[] = {'-', ',', '\n'}, tr_b[] = {',', '\n', 0}, c;

	if (!bitmap || !bitmap_len || !left || (*ppos && !write)) {
		*lenp = 0;
		return 0;
	}

	if (write) {
		char *p = (char *)buffer;
		size_t skipped = 0;
		if (left > MAX_WRITE) {
			// Remembers how much was cut off, so that a number broken at the cut can be told from
			// one that really ends there.
			skipped = left - MAX_WRITE;
			left = MAX_WRITE;
		}

		// Parsing fills a scratch bitmap, so an error half-way leaves the real one untouched.
		tmp_bitmap = bitmap_zalloc((unsigned int)bitmap_len, GFP_KERNEL);
		if (!tmp_bitmap)
			return -ENOMEM;
		proc_skip_char(&p, &left, '\n');
		while (!err && left) {
			unsigned long val_a, val_b;
			bool neg;
			size_t saved_left;

			// In case we stop parsing mid-number, we can reset.
			saved_left = left;
			err = bitmap_next_number(&p, &left, &val_a, &neg, tr_a, sizeof(tr_a), &c);
			// If we consumed the entirety of a truncated buffer or
			// only one char is left (may be a "-"), then stop here,
			// reset, & come back for more.
			if ((left <= 1) && skipped) {
				// Gives the bytes of the unfinished number back, so that they are reported as not
				// written and the caller can send them again.
				left = saved_left;
				break;
			}
			if (err)
				break;
			if (val_a >= bitmap_len || neg) {
				err = -EINVAL;
				break;
			}

			// A number without a dash is a run of length one.
			val_b = val_a;
			if (left) {
				p++;
				left--;
			}

			if (c == '-') {
				err = bitmap_next_number(&p, &left, &val_b, &neg, tr_b, sizeof(tr_b), &c);
				// If we consumed all of a truncated buffer or
				// then stop here, reset, & come back for more.
				if (!left && skipped) {
					left = saved_left;
					break;
				}
				if (err)
					break;
				// Refuses bits beyond the end and reversed ranges such as "5-3".
				if (val_b >= bitmap_len || neg || val_a > val_b) {
					err = -EINVAL;
					break;
				}
				if (left) {
					p++;
					left--;
				}
			}

			bitmap_set(tmp_bitmap, (unsigned int)val_a, (unsigned int)(val_b - val_a + 1));
			proc_skip_char(&p, &left, '\n');
		}
		// The part that was never looked at counts as unconsumed too, so *lenp reports only what
		// was parsed.
		left += skipped;
	} else {
		unsigned long bit_a, bit_b = 0;
		bool first = true;
		while (left) {
			bit_a = find_next_bit(bitmap, bitmap_len, bit_b);
			if (bit_a >= bitmap_len)
				break;
			// With bits 1, 3, 4 and 5 set, the first run starts and ends at 1. The next search
			// begins at 2, finds 3, and the zero at 6 puts the end at 5. A run up to the last bit
			// ends at bitmap_len - 1.
			bit_b = find_next_zero_bit(bitmap, bitmap_len, bit_a + 1) - 1;

			if (!first)
				proc_put_char(&buffer, &left, ',');
			proc_put_long(&buffer, &left, bit_a, false);
			if (bit_a != bit_b) {
				proc_put_char(&buffer, &left, '-');
				proc_put_long(&buffer, &left, bit_b, false);
			}
			first = false;
			bit_b++;
		}
		// An empty bitmap reads as a bare newline.
		proc_put_char(&buffer, &left, '\n');
	}

	if (!err) {
		if (write) {
			// A write at position 0 replaces the whole bitmap; a later chunk of the same write
			// adds its bits to those already set.
			if (*ppos)
				bitmap_or(bitmap, bitmap, tmp_bitmap, (unsigned int)bitmap_len);
			else
				bitmap_copy(bitmap, tmp_bitmap, (unsigned int)bitmap_len);
		}
		*lenp -= left;
		*ppos += *lenp;
	}
	bitmap_free(tmp_bitmap);
	return err;
}

int proc_taint(const struct ctl_table *table, int write, void *buffer, size_t *lenp, loff_t *ppos)
{
	if (write && !capable(CAP_SYS_ADMIN))
		return -EPERM;

	// Serves reads directly. If a write is ignored because of its position, the mask still holds
	// the current flags, and adding those again changes nothing.
	unsigned long tmptaint = get_taint();
	struct ctl_table t = *table;
	t.data = &tmptaint;
	t.maxlen = sizeof(tmptaint);
	int err = proc_doulongvec_minmax(&t, write, buffer, lenp, ppos);
	if (err < 0)
		return err;

	// tmptaint now holds the requested mask: 5 adds flags 0 and 2. Writing 0 clears nothing, and
	// bits from TAINT_FLAGS_COUNT up are passed over.
	if (write) {
		// User-set taints that the panic-on-taint option forbids.
		if (panic_on_taint_nousertaint && (tmptaint & panic_on_taint))
			return -EINVAL;
		// Taints can only be added, one flag at a time.
		for (int i = 0; i < TAINT_FLAGS_COUNT; i++)
			if ((1UL << i) & tmptaint)
				add_taint(i, LOCKDEP_STILL_OK);
	}
	return err;
}

int proc_dointvec_minmax_sysadmin(const struct ctl_table *table, int write, void *buffer, size_t *lenp,
				  loff_t *ppos)
{
	// Only writing needs the capability. It is checked before any parsing, so a refused write
	// changes nothing.
	if (write && !capable(CAP_SYS_ADMIN))
		return -EPERM;
	return proc_dointvec_minmax(table, write, buffer, lenp, ppos);
}

KERNEL_END
