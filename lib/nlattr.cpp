// Netlink attributes: validation against policy tables, lookup, copying and
// construction in packet buffers.
#include "net/netlink.h"
#include "morva/skbuff_min.h"
#include "morva/sched.h"
#include "morva/slab.h"
#include "morva/string.h"
#include "morva/minmax.h"
#include "morva/panic.h"
#include "morva/printk.h"
#include "morva/ratelimit.h"
#include "morva/bug.h"
#include "morva/errno.h"
#include "morva/compiler.h"

// Walks, checks, reads and writes length-prefixed attributes in packet data. __nla_validate_parse
// is the core: it steps through a stream, hands each attribute of known type to validate_nla when
// there is a policy, and can record it in a table for the caller. validate_nla checks the
// payload's form, then its value, and goes back into the walker one level deeper for nested
// policies. set_err puts the message and the place of a problem into the extended ack. On the
// writing side the double-underscore functions take buffer space unchecked, and the plain ones
// test the tailroom first.
#define NLA_WARN_ONCE(cond)                                                                      \
	({                                                                                       \
		static bool __warned;                                                            \
		bool __c = !!(cond);                                                             \
		if (unlikely(__c && !__warned)) {                                                \
			__warned = true;                                                         \
			::kernel::warn_slowpath_fmt("lib/nlattr", __LINE__, TAINT_WARN, nullptr); \
		}                                                                                \
		__c;                                                                             \
	})
#define NLA_WARN(cond) \
	({ bool __c = !!(cond); if (unlikely(__c)) ::kernel::warn_slowpath_fmt("lib/nlattr", __LINE__, TAINT_WARN, nullptr); __c; })

KERNEL_BEGIN

namespace {

// Out of line: a bug-table record keeps its whole function in the image.
[[noreturn]] __attribute__((noinline)) void nla_bug(void)
{
	BUG();
}

// Exact payload size, indexed by kind, so the order must follow the kind numbering. Zero means
// that no exact size is demanded.
constexpr u8 nla_attr_len[NLA_KIND_MAX + 1] = {
	0,  1,	 2,   4,  8,
	0, 0, 0, 0,
	0, 0, 0, 1,
	2, 4, 8, 0,
	0, 2, 4, 0, 0,
};
// Smallest payload by kind, used by validate_nla's default case and by nla_policy_len when the
// policy entry has no len.
constexpr u8 nla_attr_minlen[NLA_KIND_MAX + 1] = {
	0,  1,	 2,   4,  8,
	0, 0, 8, 4,
	0, 0, 0, 1,
	2, 4, 8, 0,
	0, 2, 4, 0, 0,
};

// Separate states, so a flood of one warning does not use up the allowance of the others.
constinit ratelimit_state rs_parse = RATELIMIT_STATE_INIT(rs_parse, DEFAULT_RATELIMIT_INTERVAL, DEFAULT_RATELIMIT_BURST);
constinit ratelimit_state rs_validate = RATELIMIT_STATE_INIT(rs_validate, DEFAULT_RATELIMIT_INTERVAL, DEFAULT_RATELIMIT_BURST);
constinit ratelimit_state rs_range = RATELIMIT_STATE_INIT(rs_range, DEFAULT_RATELIMIT_INTERVAL, DEFAULT_RATELIMIT_BURST);

struct comm_buf {
	char s[16];
};
// Returned by value so that a printk argument can use current_comm().s: the temporary lives until
// the full expression ends.
comm_buf current_comm()
{
	comm_buf b = {};
	__get_task_comm(b.s, sizeof(b.s), current);
	return b;
}

// Keeps the pointer msg and not a copy, so the string must outlive the ack; callers here pass
// literals. The trace call runs even when there is no ack.
void set_err(struct netlink_ext_ack *extack, const char *msg, const struct nlattr *attr, const struct nla_policy *pt)
{
	do_trace_netlink_extack(msg);
	if (extack) {
		extack->_msg = msg;
		extack->bad_attr = attr;
		extack->policy = pt;
	}
}

// Clamp an index that selects a table entry, also under speculation.
inline unsigned int index_nospec(unsigned int idx, unsigned int size)
{
	unsigned long mask = ~(long)(idx | (size - 1 - idx)) >> (sizeof(long) * 8 - 1);
	__asm__("" : "+r"(mask));
	return idx & mask;
}

// Binary counts as unsigned because its range check applies to the payload length.
bool is_unsigned_kind(u8 t)
{
	switch (t) {
	case NLA_KIND_U8: case NLA_KIND_U16: case NLA_KIND_U32: case NLA_KIND_U64: case NLA_KIND_U64_LOOSE:
	case NLA_KIND_BINARY: case NLA_KIND_BE16: case NLA_KIND_BE32: case NLA_KIND_UINT:
		return true;
	}
	return false;
}
bool is_signed_kind(u8 t)
{
	switch (t) {
	case NLA_KIND_S8: case NLA_KIND_S16: case NLA_KIND_S32: case NLA_KIND_S64: case NLA_KIND_SINT:
		return true;
	}
	return false;
}

// memcpy avoids a 64-bit load from a payload that is only four-byte aligned. At most eight bytes
// are taken, and a shorter payload leaves the rest of v zero.
u64 get_u64_bytes(const struct nlattr *nla)
{
	u64 v = 0;
	memcpy(&v, nla_data(nla), min_t<size_t>((size_t)nla_len(nla), sizeof(v)));
	return v;
}

int validate_range_unsigned(const struct nla_policy *pt, const struct nlattr *nla, struct netlink_ext_ack *extack,
			    unsigned int validate)
{
	struct nla_range_u64 range;
	u64 value;
	const void *d = nla_data(nla);
	switch (pt->type) {
	case NLA_KIND_U8: value = *(const u8 *)d; break;
	case NLA_KIND_U16: value = *(const u16 *)d; break;
	case NLA_KIND_U32: value = *(const u32 *)d; break;
	// Limits are in host order, so big-endian values are swapped first: the bytes 01 00 load as
	// 0x0001 on a little-endian machine and become 256.
	case NLA_KIND_BE16: value = __builtin_bswap16(*(const u16 *)d); break;
	case NLA_KIND_BE32: value = __builtin_bswap32(*(const u32 *)d); break;
	case NLA_KIND_U64:
	case NLA_KIND_U64_LOOSE: value = get_u64_bytes(nla); break;
	case NLA_KIND_UINT:
		if (nla_len(nla) == 4)
			value = *(const u32 *)d;
		else
			value = get_u64_bytes(nla);
		break;
	case NLA_KIND_BINARY: value = (u64)nla_len(nla); break;
	default: return -EINVAL;
	}
	nla_get_range_unsigned(pt, &range);
	// This check type forgives only excess length. With a range of 8 to 32, 40 bytes are logged
	// and accepted unless NLA_STRICT_LENGTHS is set, while 4 bytes go on to the range test and
	// fail.
	if (pt->validation_type == NLA_CHECK_RANGE_WARN_LONG && pt->type == NLA_KIND_BINARY && value > range.max) {
		if (__ratelimit(&rs_range))
			printk(KERN_WARNING "netlink: '%s': attribute type %d has an invalid length.\n",
			       current_comm().s, nla_type(nla));
		if (validate & NLA_STRICT_LENGTHS) {
			set_err(extack, "invalid attribute length", nla, pt);
			return -EINVAL;
		}
		return 0;
	}
	if (value < range.min || value > range.max) {
		bool binary = pt->type == NLA_KIND_BINARY;
		set_err(extack, binary ? "binary attribute size out of range" : "integer out of range", nla, pt);
		return -ERANGE;
	}
	return 0;
}

int validate_range_signed(const struct nla_policy *pt, const struct nlattr *nla, struct netlink_ext_ack *extack)
{
	struct nla_range_s64 range;
	s64 value;
	const void *d = nla_data(nla);
	switch (pt->type) {
	case NLA_KIND_S8: value = *(const s8 *)d; break;
	case NLA_KIND_S16: value = *(const s16 *)d; break;
	case NLA_KIND_S32: value = *(const s32 *)d; break;
	case NLA_KIND_S64: value = (s64)get_u64_bytes(nla); break;
	case NLA_KIND_SINT:
		// Reading four bytes as s32 extends the sign, so ff ff ff ff is -1 and not 4294967295.
		if (nla_len(nla) == 4)
			value = *(const s32 *)d;
		else
			value = (s64)get_u64_bytes(nla);
		break;
	default: return -EINVAL;
	}
	nla_get_range_signed(pt, &range);
	if (value < range.min || value > range.max) {
		set_err(extack, "integer out of range", nla, pt);
		return -ERANGE;
	}
	return 0;
}

int validate_int_range(const struct nla_policy *pt, const struct nlattr *nla, struct netlink_ext_ack *extack,
		       unsigned int validate)
{
	if (is_unsigned_kind(pt->type))
		return validate_range_unsigned(pt, nla, extack, validate);
	if (is_signed_kind(pt->type))
		return validate_range_signed(pt, nla, extack);
	// A range check on a kind that is neither signed nor unsigned is a mistake in the policy, not
	// in the message, hence the warning.
	NLA_WARN(true);
	return -EINVAL;
}

int validate_mask(const struct nla_policy *pt, const struct nlattr *nla, struct netlink_ext_ack *extack)
{
	u64 value;
	const void *d = nla_data(nla);
	switch (pt->type) {
	case NLA_KIND_U8: value = *(const u8 *)d; break;
	case NLA_KIND_U16: value = *(const u16 *)d; break;
	case NLA_KIND_U32: value = *(const u32 *)d; break;
	case NLA_KIND_U64: value = get_u64_bytes(nla); break;
	case NLA_KIND_UINT: value = nla_len(nla) == 4 ? *(const u32 *)d : get_u64_bytes(nla); break;
	case NLA_KIND_BE16: value = __builtin_bswap16(*(const u16 *)d); break;
	case NLA_KIND_BE32: value = __builtin_bswap32(*(const u32 *)d); break;
	default: return -EINVAL;
	}
	// The mask lists the permitted bits: value 0x5 under mask 0x3 leaves 0x4 and is refused.
	if (value & ~(u64)pt->mask) {
		set_err(extack, "reserved bit set", nla, nullptr);
		return -EINVAL;
	}
	return 0;
}

int validate_nla_bitfield32(const struct nlattr *nla, u32 valid_flags_mask)
{
	struct nla_bits32 bf;
	memcpy(&bf, nla_data(nla), sizeof(bf));
	if (!valid_flags_mask)
		return -EINVAL;
	if (bf.selector & ~valid_flags_mask)
		return -EINVAL;
	// A value bit must be both valid and selected: with valid flags 0x7 and selector 0x3, value
	// 0x4 is refused.
	if (bf.value & ~(valid_flags_mask & bf.selector))
		return -EINVAL;
	return 0;
}

// Each entry is a container whose payload is a stream checked against the same policy. The entry's
// own type is not looked at, and empty entries are skipped. The depth grows here, so the caller
// passes its own depth unchanged.
int nla_validate_array(const struct nlattr *head, int len, int maxtype, const struct nla_policy *policy,
		       struct netlink_ext_ack *extack, unsigned int validate, unsigned int depth)
{
	const struct nlattr *entry = head;
	int rem = len;
	for (; nla_ok(entry, rem); entry = nla_next(entry, &rem)) {
		if (nla_len(entry) == 0)
			continue;
		if (nla_len(entry) < NLA_HDRLEN) {
			set_err(extack, "Array element too short", entry, policy);
			return -ERANGE;
		}
		int ret = __nla_validate_parse((const struct nlattr *)nla_data(entry), nla_len(entry), maxtype, policy,
					       validate, extack, nullptr, depth + 1);
		if (ret < 0)
			return ret;
	}
	return 0;
}

int validate_nla(const struct nlattr *nla, int maxtype, const struct nla_policy *policy, unsigned int validate,
		 struct netlink_ext_ack *extack, unsigned int depth)
{
	// Type 0 never reaches this function, so entry 0 is free to carry a setting for the whole
	// table. With strict_start_type 10, type 9 keeps the caller's flags, while type 12 and what is
	// nested in it get NLA_STRICT_ALL.
	u16 strict_start_type = policy[0].strict_start_type;
	int type = nla_type(nla);
	int attrlen = nla_len(nla);
	int err = -ERANGE;
	const struct nla_policy *pt = &policy[index_nospec((unsigned)type, (unsigned)maxtype + 1)];

	if (strict_start_type && type >= strict_start_type)
		validate |= NLA_STRICT_ALL;
	// Must come before the size tables are indexed, since a larger kind would read past their end.
	if (unlikely(pt->type > NLA_KIND_MAX))
		nla_bug();

	// A wrong size is always a candidate for the log but is fatal only under NLA_STRICT_LENGTHS.
	// Otherwise the switch below still applies the kind's lower bound.
	if (nla_attr_len[pt->type] && attrlen != nla_attr_len[pt->type]) {
		if (__ratelimit(&rs_validate))
			printk(KERN_WARNING "netlink: '%s': attribute type %d has an invalid length.\n",
			       current_comm().s, type);
		if (validate & NLA_STRICT_LENGTHS) {
			set_err(extack, "invalid attribute length", nla, pt);
			return -EINVAL;
		}
	}

	// The flag and the kind must agree in both directions. NLA_KIND_ANY is exempt from the second
	// test because its policy says nothing about structure.
	if (validate & NLA_STRICT_NESTED) {
		bool nested_kind = pt->type == NLA_KIND_NESTED || pt->type == NLA_KIND_NESTED_ARRAY;
		if (nested_kind && !(nla->nla_type & NLA_F_NESTED)) {
			set_err(extack, "NLA_F_NESTED is missing", nla, pt);
			return -EINVAL;
		}
		if (!nested_kind && pt->type != NLA_KIND_ANY && (nla->nla_type & NLA_F_NESTED)) {
			set_err(extack, "NLA_F_NESTED not expected", nla, pt);
			return -EINVAL;
		}
	}

	switch (pt->type) {
	case NLA_KIND_REJECT:
		// The policy's own message takes precedence over the generic text set at out_err.
		if (extack && pt->reject_message) {
			extack->bad_attr = nla;
			extack->_msg = pt->reject_message;
			extack->policy = nullptr;
			return -EINVAL;
		}
		err = -EINVAL;
		goto out_err;

	case NLA_KIND_FLAG:
		if (attrlen > 0)
			goto out_err;
		break;

	case NLA_KIND_BITFIELD32:
		// The helper copies a whole struct nla_bits32, so the size has to match first.
		if (attrlen != sizeof(struct nla_bits32))
			goto out_err;
		err = validate_nla_bitfield32(nla, pt->bitfield32_valid);
		if (err)
			goto out_err;
		break;

	case NLA_KIND_NUL_STRING: {
		// The terminator must lie within the first len + 1 bytes: with len 15 and a 40-byte
		// payload, 16 bytes are searched. The string case then applies its own limit as well.
		int search = pt->len ? min(pt->len + 1, attrlen) : attrlen;
		if (search <= 0 || !memchr(nla_data(nla), 0, (size_t)search)) {
			err = -EINVAL;
			goto out_err;
		}
	}
		fallthrough;
	case NLA_KIND_STRING:
		if (attrlen < 1)
			goto out_err;
		if (pt->len) {
			const char *buf = (const char *)nla_data(nla);
			// One trailing NUL is not counted, so len 16 admits 16 characters plus a terminator.
			if (buf[attrlen - 1] == '\0')
				attrlen--;
			if (attrlen > pt->len)
				goto out_err;
		}
		break;

	case NLA_KIND_BINARY:
		// Here len is an upper limit, with zero for none; in the ANY and default cases it is a
		// lower one.
		if (pt->len && attrlen > pt->len)
			goto out_err;
		break;

	case NLA_KIND_NESTED:
		if (attrlen == 0)
			break;
		if (attrlen < NLA_HDRLEN)
			goto out_err;
		if (pt->nested_policy) {
			// For nested kinds len holds the highest type of the nested policy. The null table
			// makes this a check only.
			err = __nla_validate_parse((const struct nlattr *)nla_data(nla), nla_len(nla), pt->len,
						   pt->nested_policy, validate, extack, nullptr, depth + 1);
			if (err < 0)
				return err;
		}
		break;

	case NLA_KIND_NESTED_ARRAY:
		if (attrlen == 0)
			break;
		if (attrlen < NLA_HDRLEN)
			goto out_err;
		if (pt->nested_policy) {
			err = nla_validate_array((const struct nlattr *)nla_data(nla), nla_len(nla), pt->len,
						 pt->nested_policy, extack, validate, depth);
			if (err < 0)
				return err;
		}
		break;

	case NLA_KIND_UINT:
	case NLA_KIND_SINT:
		// These kinds have two legal widths, and the value readers choose between them by nla_len.
		if (attrlen != 4 && attrlen != 8) {
			set_err(extack, "invalid attribute length", nla, pt);
			return -EINVAL;
		}
		break;

	case NLA_KIND_ANY:
		if (validate & NLA_STRICT_UNSPEC) {
			set_err(extack, "Unsupported attribute", nla, nullptr);
			return -EINVAL;
		}
		if (attrlen < pt->len)
			goto out_err;
		break;

	default:
		if (pt->len) {
			if (attrlen < pt->len)
				goto out_err;
		} else if (attrlen < nla_attr_minlen[pt->type]) {
			goto out_err;
		}
	}

	// The form has passed; what remains is the check on the value, if the policy has one.
	switch (pt->validation_type) {
	case NLA_CHECK_NONE:
		break;
	case NLA_CHECK_RANGE_PTR:
	case NLA_CHECK_RANGE:
	case NLA_CHECK_RANGE_WARN_LONG:
	case NLA_CHECK_MIN:
	case NLA_CHECK_MAX:
		err = validate_int_range(pt, nla, extack, validate);
		if (err)
			return err;
		break;
	case NLA_CHECK_MASK:
		err = validate_mask(pt, nla, extack);
		if (err)
			return err;
		break;
	case NLA_CHECK_FUNCTION:
		if (pt->validate) {
			err = pt->validate(nla, extack);
			// Only a negative result rejects; a positive one counts as success.
			if (err < 0)
				return err;
		}
		break;
	}
	return 0;

out_err:
	set_err(extack, "Attribute failed policy validation", nla, pt);
	return err;
}

} // namespace

// Starts from the full range of the kind and lets the policy narrow it, so a u8 with only a
// minimum of 5 gets 5 to 255. A range pointer replaces both ends. The kind must be an unsigned
// one.
void nla_get_range_unsigned(const struct nla_policy *pt, struct nla_range_u64 *range)
{
	// Inline limits are widened through s64, so -1 would turn into the largest u64.
	NLA_WARN_ONCE(pt->validation_type != NLA_CHECK_RANGE_PTR && (pt->min < 0 || pt->max < 0));
	range->min = 0;
	switch (pt->type) {
	case NLA_KIND_U8: range->max = 0xff; break;
	case NLA_KIND_U16:
	case NLA_KIND_BE16:
	case NLA_KIND_BINARY: range->max = 0xffff; break;
	case NLA_KIND_U32:
	case NLA_KIND_BE32: range->max = 0xffffffffu; break;
	case NLA_KIND_U64:
	case NLA_KIND_U64_LOOSE:
	case NLA_KIND_UINT: range->max = ~0ull; break;
	default: NLA_WARN_ONCE(true); return;
	}
	switch (pt->validation_type) {
	case NLA_CHECK_RANGE:
	case NLA_CHECK_RANGE_WARN_LONG:
		range->min = (u64)(s64)pt->min;
		range->max = (u64)(s64)pt->max;
		break;
	case NLA_CHECK_RANGE_PTR: *range = *pt->range; break;
	case NLA_CHECK_MIN: range->min = (u64)(s64)pt->min; break;
	case NLA_CHECK_MAX: range->max = (u64)(s64)pt->max; break;
	default: break;
	}
}

void nla_get_range_signed(const struct nla_policy *pt, struct nla_range_s64 *range)
{
	switch (pt->type) {
	case NLA_KIND_S8: range->min = -128; range->max = 127; break;
	case NLA_KIND_S16: range->min = -32768; range->max = 32767; break;
	case NLA_KIND_S32: range->min = -2147483647ll - 1; range->max = 2147483647; break;
	case NLA_KIND_S64:
	// The minimum is written as a subtraction because 9223372036854775808 does not fit in a signed
	// literal.
	case NLA_KIND_SINT: range->min = -9223372036854775807ll - 1; range->max = 9223372036854775807ll; break;
	default: NLA_WARN_ONCE(true); return;
	}
	switch (pt->validation_type) {
	case NLA_CHECK_RANGE: range->min = pt->min; range->max = pt->max; break;
	case NLA_CHECK_RANGE_PTR: *range = *pt->range_signed; break;
	case NLA_CHECK_MIN: range->min = pt->min; break;
	case NLA_CHECK_MAX: range->max = pt->max; break;
	default: break;
	}
}

// Returns 0 or a negative errno. tb, if given, needs maxtype + 1 slots; it is cleared first, so a
// null slot means the type was absent. Slots point into the message, which must therefore outlive
// them. When a type repeats, the last one wins. After an error tb may be partly filled.
int __nla_validate_parse(const struct nlattr *head, int len, int maxtype, const struct nla_policy *policy,
			 unsigned int validate, struct netlink_ext_ack *extack, struct nlattr **tb, unsigned int depth)
{
	// Bounds the recursion, since the message decides how deeply attributes are nested.
	if (depth >= NLA_MAX_DEPTH) {
		set_err(extack, "allowed policy recursion depth exceeded", nullptr, nullptr);
		return -EINVAL;
	}
	if (tb)
		memset(tb, 0, sizeof(struct nlattr *) * (size_t)(maxtype + 1));

	const struct nlattr *nla = head;
	int rem = len;
	for (; nla_ok(nla, rem); nla = nla_next(nla, &rem)) {
		unsigned int type = (unsigned int)nla_type(nla);
		// The type comes from the message, so it is bounded before it selects a policy entry or a
		// slot. Types out of range are skipped unless NLA_STRICT_MAXTYPE is set.
		if (type == 0 || type > (unsigned int)maxtype) {
			if (validate & NLA_STRICT_MAXTYPE) {
				set_err(extack, "Unknown attribute type", nla, nullptr);
				return -EINVAL;
			}
			continue;
		}
		type = index_nospec(type, (unsigned int)maxtype + 1);
		if (policy) {
			int err = validate_nla(nla, maxtype, policy, validate, extack, depth);
			if (err < 0)
				return err;
		}
		if (tb)
			tb[type] = (struct nlattr *)nla;
	}

	// nla_ok stopped at a tail that does not hold a full attribute. The ack gets the message in
	// either mode, so it can be filled although the call returns 0.
	if (unlikely(rem > 0)) {
		if (__ratelimit(&rs_parse))
			printk(KERN_WARNING "netlink: %d bytes leftover after parsing attributes in process `%s'.\n",
			       rem, current_comm().s);
		set_err(extack, "bytes leftover after parsing attributes", nullptr, nullptr);
		if (validate & NLA_STRICT_TRAILING)
			return -EINVAL;
	}
	return 0;
}

int __nla_parse(struct nlattr **tb, int maxtype, const struct nlattr *head, int len, const struct nla_policy *policy,
		unsigned int validate, struct netlink_ext_ack *extack)
{
	return __nla_validate_parse(head, len, maxtype, policy, validate, extack, tb, 0);
}

int __nla_validate(const struct nlattr *head, int len, int maxtype, const struct nla_policy *policy,
		   unsigned int validate, struct netlink_ext_ack *extack)
{
	return __nla_validate_parse(head, len, maxtype, policy, validate, extack, nullptr, 0);
}

// Adds up one attribute per entry, with header and padding, taking len first, then the exact size,
// then the minimum. A len of 5 adds 12 bytes; an entry with none of the three adds nothing.
int nla_policy_len(const struct nla_policy *p, int n)
{
	int len = 0;
	for (int i = 0; i < n; i++, p++) {
		if (p->len)
			len += nla_total_size(p->len);
		else if (nla_attr_len[p->type])
			len += nla_total_size(nla_attr_len[p->type]);
		else if (nla_attr_minlen[p->type])
			len += nla_total_size(nla_attr_minlen[p->type]);
	}
	return len;
}

// Returns the first match, whereas the parse table keeps the last, and applies no policy.
struct nlattr *nla_find(const struct nlattr *head, int len, int attrtype)
{
	const struct nlattr *nla = head;
	int rem = len;
	for (; nla_ok(nla, rem); nla = nla_next(nla, &rem))
		if (nla_type(nla) == attrtype)
			return (struct nlattr *)nla;
	return nullptr;
}

ssize_t nla_strscpy(char *dst, const struct nlattr *nla, size_t dstsize)
{
	size_t srclen = (size_t)nla_len(nla);
	const char *src = (const char *)nla_data(nla);
	ssize_t ret;
	size_t len;

	// Nothing is written to dst on this path, unlike the -E2BIG for truncation below.
	if (dstsize == 0 || NLA_WARN_ONCE(dstsize > 0xffff))
		return -E2BIG;
	if (srclen > 0 && src[srclen - 1] == '\0')
		srclen--;
	// Leaves room for the terminator: "abcd" into 4 bytes stores "abc" and returns -E2BIG.
	if (srclen >= dstsize) {
		len = dstsize - 1;
		ret = -E2BIG;
	} else {
		len = srclen;
		ret = (ssize_t)len;
	}
	memcpy(dst, src, len);
	// Terminates the string and clears the rest, so no stale bytes of dst remain.
	memset(dst + len, 0, dstsize - len);
	return ret;
}

// Fills all count bytes: with count 8 and a 6-byte payload it copies 6, clears 2 and returns 6.
int nla_memcpy(void *dest, const struct nlattr *src, int count)
{
	int minlen = min_t<int>(count, nla_len(src));
	memcpy(dest, nla_data(src), (size_t)minlen);
	if (count > minlen)
		memset((char *)dest + minlen, 0, (size_t)(count - minlen));
	return minlen;
}

// One trailing NUL is dropped and one is always added, so the result is terminated either way. The
// caller owns the copy; null means the allocation failed.
char *nla_strdup(const struct nlattr *nla, gfp_t flags)
{
	size_t srclen = (size_t)nla_len(nla);
	const char *src = (const char *)nla_data(nla);
	if (srclen > 0 && src[srclen - 1] == '\0')
		srclen--;
	char *dst = (char *)kmalloc(srclen + 1, flags);
	if (dst) {
		memcpy(dst, src, srclen);
		dst[srclen] = '\0';
	}
	return dst;
}

// Length decides first, so a shorter payload compares as less whatever its bytes are, and memcmp
// runs only on equal sizes.
int nla_memcmp(const struct nlattr *nla, const void *data, size_t size)
{
	int d = nla_len(nla) - (int)size;
	if (d == 0)
		d = memcmp(nla_data(nla), data, size);
	return d;
}

int nla_strcmp(const struct nlattr *nla, const char *str)
{
	int len = (int)strlen(str);
	const char *buf = (const char *)nla_data(nla);
	int attrlen = nla_len(nla);
	// Strips every trailing NUL, so a padded "eth0" still equals the plain string.
	while (attrlen > 0 && buf[attrlen - 1] == '\0')
		attrlen--;
	int d = attrlen - len;
	if (d == 0)
		d = memcmp(nla_data(nla), str, (size_t)len);
	return d;
}

// The caller must have made sure of the tailroom and must fill the payload, which is left as it
// was. nla_len leaves out the padding: for attrlen 5 it is 9, while 12 bytes are taken and the
// last 3 are cleared.
struct nlattr *__nla_reserve(struct sk_buff *skb, int attrtype, int attrlen)
{
	struct nlattr *nla = (struct nlattr *)skb_put(skb, (unsigned int)nla_total_size(attrlen));
	nla->nla_type = (u16)attrtype;
	nla->nla_len = (u16)nla_attr_size(attrlen);
	memset((char *)nla + nla->nla_len, 0, (size_t)nla_padlen(attrlen));
	return nla;
}

// No pad attribute is written, so readers must not count on eight-byte alignment of the payload.
struct nlattr *__nla_reserve_64bit(struct sk_buff *skb, int attrtype, int attrlen, int)
{
	return __nla_reserve(skb, attrtype, attrlen);
}

void *__nla_reserve_nohdr(struct sk_buff *skb, int attrlen)
{
	void *p = skb_put(skb, (unsigned int)NLA_ALIGN(attrlen));
	memset(p, 0, (size_t)NLA_ALIGN(attrlen));
	return p;
}

static bool room_for(const struct sk_buff *skb, int needed)
{
	// As unsigned, a negative size becomes huge and is refused.
	return (unsigned int)needed <= (unsigned int)skb_tailroom(skb);
}

struct nlattr *nla_reserve(struct sk_buff *skb, int attrtype, int attrlen)
{
	if (unlikely(!room_for(skb, nla_total_size(attrlen))))
		return nullptr;
	return __nla_reserve(skb, attrtype, attrlen);
}

struct nlattr *nla_reserve_64bit(struct sk_buff *skb, int attrtype, int attrlen, int padattr)
{
	return nla_reserve(skb, attrtype, attrlen);
}

void *nla_reserve_nohdr(struct sk_buff *skb, int attrlen)
{
	if (unlikely(!room_for(skb, NLA_ALIGN(attrlen))))
		return nullptr;
	return __nla_reserve_nohdr(skb, attrlen);
}

void __nla_put(struct sk_buff *skb, int attrtype, int attrlen, const void *data)
{
	struct nlattr *nla = __nla_reserve(skb, attrtype, attrlen);
	// Copies the payload alone; the reserve call has already cleared the padding.
	memcpy(nla_data(nla), data, (size_t)attrlen);
}

void __nla_put_64bit(struct sk_buff *skb, int attrtype, int attrlen, const void *data, int)
{
	__nla_put(skb, attrtype, attrlen, data);
}

void __nla_put_nohdr(struct sk_buff *skb, int attrlen, const void *data)
{
	void *start = __nla_reserve_nohdr(skb, attrlen);
	memcpy(start, data, (size_t)attrlen);
}

int nla_put(struct sk_buff *skb, int attrtype, int attrlen, const void *data)
{
	// The test comes before any write, so on -EMSGSIZE the buffer is unchanged.
	if (unlikely(!room_for(skb, nla_total_size(attrlen))))
		return -EMSGSIZE;
	__nla_put(skb, attrtype, attrlen, data);
	return 0;
}

int nla_put_64bit(struct sk_buff *skb, int attrtype, int attrlen, const void *data, int padattr)
{
	return nla_put(skb, attrtype, attrlen, data);
}

int nla_put_nohdr(struct sk_buff *skb, int attrlen, const void *data)
{
	if (unlikely(!room_for(skb, NLA_ALIGN(attrlen))))
		return -EMSGSIZE;
	__nla_put_nohdr(skb, attrlen, data);
	return 0;
}

int nla_append(struct sk_buff *skb, int attrlen, const void *data)
{
	if (unlikely(!room_for(skb, NLA_ALIGN(attrlen))))
		return -EMSGSIZE;
	// Room is tested for the aligned size but only attrlen bytes are taken, so whatever is added
	// next follows directly, without padding.
	memcpy(skb_put(skb, (unsigned int)attrlen), data, (size_t)attrlen);
	return 0;
}

KERNEL_END
