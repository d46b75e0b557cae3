// Netlink attributes: the validation table (lengths, strictness, nesting,
// ranges, masks, bit-fields), parsing into tb, lookup, copying and building.
#include <gtest/gtest.h>
#include <cstring>
#include <string>
#include <vector>

#include "fakes/fakes.h"
#include "fakes/netlink_fake.h"
#include "morva/errno.h"
#include "morva/skbuff_min.h"
#include "net/netlink.h"
#include "morva/slab.h"

namespace k = kernel;
using namespace kernel;

namespace {

// Builds an attribute stream.
struct stream {
	// Growing this vector can move its storage, so pointers from head() and at() are good just
	// until the next add. That is why add returns an offset.
	std::vector<unsigned char> b;
	size_t add(unsigned type, const void *data, size_t n)
	{
		size_t at = b.size();
		// The length field counts the 4-byte header and the payload but not the padding.
		k::nlattr h = { (unsigned short)(n + 4), (unsigned short)type };
		// Reserves the header plus the payload rounded up to 4 bytes, with zeroed padding: n = 5
		// takes 12 bytes while the length field says 9.
		b.resize(at + ((n + 7) & ~size_t(3)), 0);
		memcpy(&b[at], &h, 4);
		// With no payload, data may be null and b[at + 4] would lie past the end of the vector.
		if (n)
			memcpy(&b[at + 4], data, n);
		return at;
	}
	template <typename T> size_t val(unsigned type, T v) { return add(type, &v, sizeof(v)); }
	size_t str(unsigned type, const char *s, size_t n) { return add(type, s, n); }
	// Copies the inner bytes, so later additions to inner do not show up here, and an inner
	// attribute must be looked for inside the outer stream.
	size_t nest(unsigned type, const stream &inner) { return add(type, inner.b.data(), inner.b.size()); }
	const k::nlattr *head() const { return (const k::nlattr *)b.data(); }
	int len() const { return (int)b.size(); }
	const k::nlattr *at(size_t off) const { return (const k::nlattr *)&b[off]; }
};

// Starts from a zeroed policy, so a field that is not set here, such as the validation type, stays
// zero. For the nested kinds len is the highest attribute type inside, not a size in bytes.
k::nla_policy pol(unsigned char type, unsigned short len = 0)
{
	k::nla_policy p = {};
	p.type = type;
	p.len = len;
	return p;
}
k::nla_policy range(unsigned char type, unsigned char check, short mn, short mx)
{
	k::nla_policy p = pol(type);
	p.validation_type = check;
	p.min = mn;
	p.max = mx;
	return p;
}

class Nla : public ::testing::Test {
protected:
	void SetUp() override
	{
		// The traces and the warning count live in the fakes and outlast a test, so they are
		// cleared here. The ack needs no reset, as each test gets a fresh fixture object.
		fakes::netlink_traces().clear();
		fakes::reset_warnings();
	}
	k::netlink_ext_ack ack = {};
};

TEST_F(Nla, EmptyAndLeftovers)
{
	k::nlattr *tb[4];
	stream s;
	// tb is uninitialised here, so this also shows that parsing nulls slots 0 to maxtype, four of
	// them, even with no input.
	EXPECT_EQ(k::__nla_parse(tb, 3, s.head(), 0, nullptr, 0, &ack), 0);
	for (auto *p : tb)
		EXPECT_EQ(p, nullptr);
	unsigned char junk[8] = { 3, 0, 1, 0 }; // length 3: malformed
	// Two bytes cannot hold a header. Without the strict flag the leftover is reported but the
	// parse still succeeds.
	EXPECT_EQ(k::__nla_parse(tb, 3, (k::nlattr *)junk, 2, nullptr, 0, &ack), 0);
	EXPECT_STREQ(ack._msg, "bytes leftover after parsing attributes");
	EXPECT_EQ(k::__nla_parse(tb, 3, (k::nlattr *)junk, 8, nullptr, NLA_STRICT_TRAILING, &ack), -EINVAL);
	// Longer than what remains.
	s.val<unsigned>(1, 7);
	s.val<unsigned>(2, 9);
	// The stream is 16 bytes, so with 15 the second attribute claims 8 bytes where 7 remain. The
	// first was already stored in tb and stays there despite the error.
	EXPECT_EQ(k::__nla_parse(tb, 3, s.head(), s.len() - 1, nullptr, NLA_STRICT_TRAILING, &ack), -EINVAL);
	EXPECT_NE(tb[1], nullptr);
	EXPECT_EQ(tb[2], nullptr);
	EXPECT_EQ(fakes::netlink_traces().back(), "bytes leftover after parsing attributes");
}

TEST_F(Nla, LaterDuplicateWinsAndUnknownTypes)
{
	stream s;
	s.val<unsigned>(1, 7);
	// Type 9 is above the maxtype of 2, so it is skipped unless NLA_STRICT_MAXTYPE is given.
	s.val<unsigned>(9, 0);
	size_t second = s.val<unsigned>(1, 8);
	k::nlattr *tb[3];
	k::nla_policy p[3] = { pol(0), pol(NLA_KIND_U32), pol(NLA_KIND_U32) };
	ASSERT_EQ(k::__nla_parse(tb, 2, s.head(), s.len(), p, 0, &ack), 0);
	// tb holds pointers into the stream, so the address tells which of the two duplicates was
	// kept.
	EXPECT_EQ(tb[1], s.at(second));
	EXPECT_EQ(k::__nla_parse(tb, 2, s.head(), s.len(), p, NLA_STRICT_MAXTYPE, &ack), -EINVAL);
	EXPECT_STREQ(ack._msg, "Unknown attribute type");
	EXPECT_EQ(ack.policy, nullptr);
}

// One row of the validation table: a policy for attribute type 1, the payload to test and the
// expected outcome. A null msg means that the ack must stay without a message, and flags are ORed
// into the attribute type.
struct vcase {
	const char *name;
	k::nla_policy p;
	std::vector<unsigned char> payload;
	unsigned validate;
	int err;
	const char *msg;
	unsigned short flags = 0;
};

// Writes the least significant byte first, which matches the host order of attribute integers on a
// little-endian machine.
std::vector<unsigned char> u32b(unsigned v) { return { (unsigned char)v, (unsigned char)(v >> 8), (unsigned char)(v >> 16), (unsigned char)(v >> 24) }; }
// The explicit count decides whether the terminator is included: bytes("abc", 4) has it,
// bytes("abcd", 4) does not.
std::vector<unsigned char> bytes(const char *s, size_t n) { return std::vector<unsigned char>(s, s + n); }

k::nla_policy mask_pol(unsigned char t, unsigned m)
{
	k::nla_policy p = pol(t);
	p.validation_type = NLA_CHECK_MASK;
	p.mask = m;
	return p;
}
k::nla_policy bf_pol(unsigned valid)
{
	k::nla_policy p = pol(NLA_KIND_BITFIELD32);
	p.bitfield32_valid = valid;
	return p;
}

TEST_F(Nla, ValidationTable)
{
	const char *fpv = "Attribute failed policy validation";
	// A bit-field payload is a value word followed by a selector word, which the loops below
	// append. bf_ok sets bit 0 under selector 3, bf_bad sets bit 2, which selector 3 does not
	// cover, and bf_sel_bad selects bit 3, outside the valid mask 7.
	std::vector<unsigned char> bf_ok = u32b(0x1), bf_bad = u32b(0x4), bf_sel_bad = u32b(0);
	for (auto b : u32b(0x3)) { bf_ok.push_back(b); bf_bad.push_back(b); }
	for (auto b : u32b(0x8)) bf_sel_bad.push_back(b);
	k::nla_range_u64 r64 = { 10, 20 };
	k::nla_policy rptr = pol(NLA_KIND_U64);
	rptr.validation_type = NLA_CHECK_RANGE_PTR;
	// The policy keeps a pointer to the limits, so r64 must live as long as the table is used.
	rptr.range = &r64;
	std::vector<unsigned char> u64_15(8, 0), u64_25(8, 0);
	u64_15[0] = 15;
	u64_25[0] = 25;
	// Some rows turn on exact numbers. A string limit leaves out the trailing NUL, so 4 bytes of
	// "abc" pass len 3 while "abcd" fails. 0xfd is -3 as an s8, just below -2. The bytes 1, 0 are
	// 256 in big-endian order, just above 255. For binary attributes the range applies to the
	// payload size, not to its contents.
	vcase cases[] = {
		{ "u32 short liberal", pol(NLA_KIND_U32), { 1, 2 }, 0, -ERANGE, fpv },
		{ "u32 short strict", pol(NLA_KIND_U32), { 1, 2 }, NLA_STRICT_LENGTHS, -EINVAL, "invalid attribute length" },
		{ "u32 long liberal", pol(NLA_KIND_U32), std::vector<unsigned char>(8, 1), 0, 0, nullptr },
		{ "string len3 ok", pol(NLA_KIND_STRING, 3), bytes("abc", 4), 0, 0, nullptr },
		{ "string len3 long", pol(NLA_KIND_STRING, 3), bytes("abcd", 4), 0, -ERANGE, fpv },
		{ "string empty", pol(NLA_KIND_STRING), {}, 0, -ERANGE, fpv },
		{ "nul string no nul", pol(NLA_KIND_NUL_STRING), bytes("abcd", 4), 0, -EINVAL, fpv },
		{ "nul string ok", pol(NLA_KIND_NUL_STRING, 5), bytes("ab", 3), 0, 0, nullptr },
		{ "flag with payload", pol(NLA_KIND_FLAG), { 1 }, 0, -ERANGE, fpv },
		{ "flag", pol(NLA_KIND_FLAG), {}, 0, 0, nullptr },
		{ "binary too long", pol(NLA_KIND_BINARY, 2), { 1, 2, 3 }, 0, -ERANGE, fpv },
		{ "uint 3 bytes", pol(NLA_KIND_UINT), { 1, 2, 3 }, 0, -EINVAL, "invalid attribute length" },
		{ "uint 7 max 5", range(NLA_KIND_UINT, NLA_CHECK_MAX, 0, 5), u32b(7), 0, -ERANGE, "integer out of range" },
		{ "uint 5 max 5", range(NLA_KIND_UINT, NLA_CHECK_MAX, 0, 5), u32b(5), 0, 0, nullptr },
		{ "s8 -3 range -2..2", range(NLA_KIND_S8, NLA_CHECK_RANGE, -2, 2), { 0xfd }, 0, -ERANGE, "integer out of range" },
		{ "s8 -2 range -2..2", range(NLA_KIND_S8, NLA_CHECK_RANGE, -2, 2), { 0xfe }, 0, 0, nullptr },
		{ "u8 min 3", range(NLA_KIND_U8, NLA_CHECK_MIN, 3, 0), { 2 }, 0, -ERANGE, "integer out of range" },
		{ "be16 range", range(NLA_KIND_BE16, NLA_CHECK_RANGE, 0, 255), { 1, 0 }, 0, -ERANGE, "integer out of range" },
		{ "binary size range", range(NLA_KIND_BINARY, NLA_CHECK_RANGE, 2, 4), { 1 }, 0, -ERANGE,
		  "binary attribute size out of range" },
		{ "binary warn long", range(NLA_KIND_BINARY, NLA_CHECK_RANGE_WARN_LONG, 2, 4), { 1, 2, 3, 4, 5 }, 0, 0, nullptr },
		{ "binary warn long strict", range(NLA_KIND_BINARY, NLA_CHECK_RANGE_WARN_LONG, 2, 4), { 1, 2, 3, 4, 5 },
		  NLA_STRICT_LENGTHS, -EINVAL, "invalid attribute length" },
		{ "range ptr in", rptr, u64_15, 0, 0, nullptr },
		{ "range ptr out", rptr, u64_25, 0, -ERANGE, "integer out of range" },
		{ "mask ok", mask_pol(NLA_KIND_U32, 0x0f), u32b(0x9), 0, 0, nullptr },
		{ "mask reserved", mask_pol(NLA_KIND_U32, 0x0f), u32b(0x10), 0, -EINVAL, "reserved bit set" },
		{ "bitfield ok", bf_pol(0x7), bf_ok, 0, 0, nullptr },
		{ "bitfield value not selected", bf_pol(0x7), bf_bad, 0, -EINVAL, fpv },
		{ "bitfield selector invalid", bf_pol(0x7), bf_sel_bad, 0, -EINVAL, fpv },
		{ "bitfield short", bf_pol(0x7), u32b(1), 0, -ERANGE, fpv },
		{ "bitfield no valid bits", bf_pol(0), bf_ok, 0, -EINVAL, fpv },
		{ "unspec strict", pol(NLA_KIND_ANY), { 1 }, NLA_STRICT_UNSPEC, -EINVAL, "Unsupported attribute" },
		{ "unspec min len", pol(NLA_KIND_ANY, 2), { 1 }, 0, -ERANGE, fpv },
		{ "nested flag missing", pol(NLA_KIND_NESTED), {}, NLA_STRICT_NESTED, -EINVAL, "NLA_F_NESTED is missing" },
		{ "nested flag unexpected", pol(NLA_KIND_U8), { 1 }, NLA_STRICT_NESTED, -EINVAL, "NLA_F_NESTED not expected",
		  NLA_F_NESTED },
		{ "nested too short", pol(NLA_KIND_NESTED), { 1, 2 }, 0, -ERANGE, fpv },
		{ "u64 loose short", pol(NLA_KIND_U64_LOOSE), { 1, 2, 3, 4 }, 0, -ERANGE, fpv },
	};
	for (auto &c : cases) {
		stream s;
		size_t off = s.add(1 | c.flags, c.payload.data(), c.payload.size());
		k::nla_policy p[2] = { pol(0), c.p };
		// Clears the previous row's message, which would otherwise fail the rows that expect none.
		ack = {};
		EXPECT_EQ(k::__nla_validate(s.head(), s.len(), 1, p, c.validate, &ack), c.err) << c.name;
		if (c.msg) {
			EXPECT_STREQ(ack._msg, c.msg) << c.name;
			// The error must also point at the offending attribute within the stream.
			EXPECT_EQ(ack.bad_attr, s.at(off)) << c.name;
		} else {
			EXPECT_EQ(ack._msg, nullptr) << c.name;
		}
	}
}

TEST_F(Nla, RejectAndFunction)
{
	k::nla_policy p[3] = { pol(0), pol(NLA_KIND_REJECT), pol(NLA_KIND_U8) };
	p[1].reject_message = "not here";
	p[2].validation_type = NLA_CHECK_FUNCTION;
	// Returns an error for the value 9 that the other checks here do not use, so the last
	// expectation shows that the callback's code is passed on unchanged.
	p[2].validate = [](const k::nlattr *a, k::netlink_ext_ack *) { return *(unsigned char *)k::nla_data(a) == 9 ? -ENOTSUPP : 0; };
	stream s;
	s.val<unsigned char>(1, 1);
	EXPECT_EQ(k::__nla_validate(s.head(), s.len(), 2, p, 0, &ack), -EINVAL);
	EXPECT_STREQ(ack._msg, "not here");
	EXPECT_EQ(ack.policy, nullptr);
	EXPECT_TRUE(fakes::netlink_traces().empty()); // a rejection text is not traced
	// With no ack there is nowhere to put the rejection text, so the call must cope with null and
	// the generic message is traced instead.
	EXPECT_EQ(k::__nla_validate(s.head(), s.len(), 2, p, 0, nullptr), -EINVAL);
	EXPECT_EQ(fakes::netlink_traces().back(), "Attribute failed policy validation");
	stream t;
	t.val<unsigned char>(2, 9);
	EXPECT_EQ(k::__nla_validate(t.head(), t.len(), 2, p, 0, &ack), -ENOTSUPP);
}

TEST_F(Nla, StrictStartType)
{
	k::nla_policy p[7] = { pol(0), pol(NLA_KIND_U32), pol(NLA_KIND_U32), pol(NLA_KIND_U32), pol(NLA_KIND_U32),
			       pol(NLA_KIND_U32), pol(NLA_KIND_U32) };
	// The start type is kept in entry 0 of the table. Types from 5 up get strict checks, while
	// type 4 keeps the lenient ones.
	p[0].strict_start_type = 5;
	stream lo, hi;
	lo.val<unsigned long long>(4, 1); // 8 bytes for a U32: a warning only
	// The same oversized payload as above, but on the first strict type, so it becomes an error.
	hi.val<unsigned long long>(5, 1);
	EXPECT_EQ(k::__nla_validate(lo.head(), lo.len(), 6, p, 0, &ack), 0);
	EXPECT_EQ(k::__nla_validate(hi.head(), hi.len(), 6, p, 0, &ack), -EINVAL);
	EXPECT_STREQ(ack._msg, "invalid attribute length");
}

TEST_F(Nla, NestingAndDepth)
{
	// A policy that nests itself: 10 levels of walking fail.
	static k::nla_policy self[2];
	self[0] = pol(0);
	// The length of 1 lets type 1 nest again at every level. The innermost attribute has type 2,
	// above that maximum, so it is passed over.
	self[1] = pol(NLA_KIND_NESTED, 1);
	self[1].nested_policy = self;
	// Builds from the inside out: each pass wraps the stream so far in one more type 1 attribute.
	auto nested = [](int levels) {
		stream s;
		s.val<unsigned>(2, 0); // inner payload: ignored type
		for (int i = 0; i < levels; i++) {
			stream o;
			o.nest(1 | NLA_F_NESTED, s);
			s = o;
		}
		return s;
	};
	// The pair pins the limit exactly: nine wrappers pass and a tenth fails.
	stream ok = nested(9), deep = nested(10);
	EXPECT_EQ(k::__nla_validate(ok.head(), ok.len(), 1, self, NLA_STRICT_NESTED, &ack), 0);
	EXPECT_EQ(k::__nla_validate(deep.head(), deep.len(), 1, self, NLA_STRICT_NESTED, &ack), -EINVAL);
	EXPECT_STREQ(ack._msg, "allowed policy recursion depth exceeded");

	// The inner failure and attribute come back as they are.
	static k::nla_policy inner[2] = { pol(0), pol(NLA_KIND_U16) };
	k::nla_policy outer[3] = { pol(0), pol(NLA_KIND_NESTED, 1), pol(NLA_KIND_NESTED_ARRAY, 1) };
	outer[1].nested_policy = inner;
	outer[2].nested_policy = inner;
	stream in, s;
	// One byte where a U16 needs two. The offset is relative to the inner stream.
	size_t bad = in.val<unsigned char>(1, 1);
	size_t outer_off = s.nest(1, in);
	EXPECT_EQ(k::__nla_validate(s.head(), s.len(), 2, outer, 0, &ack), -ERANGE);
	// nest copied the inner bytes, so the failing attribute sits in s, at the outer attribute's
	// offset plus its 4-byte header plus the inner offset.
	EXPECT_EQ(ack.bad_attr, (const k::nlattr *)((const unsigned char *)s.at(outer_off) + 4 + bad));

	// Arrays: empty elements skipped, 1-3 byte elements rejected.
	stream elem, arr, a;
	elem.val<unsigned short>(1, 3);
	arr.add(1, nullptr, 0);
	arr.nest(2, elem);
	a.nest(2, arr);
	EXPECT_EQ(k::__nla_validate(a.head(), a.len(), 2, outer, 0, &ack), 0);
	stream arr2, a2;
	// An element must have room for at least one 4-byte attribute header, and two bytes do not.
	arr2.add(1, "ab", 2);
	a2.nest(2, arr2);
	EXPECT_EQ(k::__nla_validate(a2.head(), a2.len(), 2, outer, 0, &ack), -ERANGE);
	EXPECT_STREQ(ack._msg, "Array element too short");
	EXPECT_EQ(ack.policy, inner);
}

TEST_F(Nla, RangesAndPolicyLen)
{
	k::nla_range_u64 r;
	// With just a maximum checked, the lower bound comes from the type, which is 0 for a U16.
	k::nla_policy p = range(NLA_KIND_U16, NLA_CHECK_MAX, 0, 300);
	k::nla_get_range_unsigned(&p, &r);
	EXPECT_EQ(r.min, 0u);
	EXPECT_EQ(r.max, 300u);
	// With no check set, the range is that of the whole type.
	p = pol(NLA_KIND_U32);
	k::nla_get_range_unsigned(&p, &r);
	EXPECT_EQ(r.max, 0xffffffffu);
	k::nla_range_s64 rs;
	// Here the minimum is given, and the maximum falls back to the largest s16.
	p = range(NLA_KIND_S16, NLA_CHECK_MIN, -5, 0);
	k::nla_get_range_signed(&p, &rs);
	EXPECT_EQ(rs.min, -5);
	EXPECT_EQ(rs.max, 32767);
	k::nla_policy pl[4] = { pol(NLA_KIND_U8), pol(NLA_KIND_STRING, 10), pol(NLA_KIND_FLAG), pol(NLA_KIND_U64_LOOSE) };
	// Each entry adds its header and payload rounded up to 4: the U8 takes 5, so 8, and the string
	// 14, so 16. The flag adds nothing here, and the 64-bit value takes 12.
	EXPECT_EQ(k::nla_policy_len(pl, 4), 8 + 16 + 0 + 12);
}

TEST_F(Nla, FindCopyCompare)
{
	stream s;
	s.str(1, "abc", 4);
	// The flag bit shares the type field, so the lookup has to mask it off to find type 2. The
	// extra NULs are there for the string comparison further down.
	size_t two = s.str(2 | NLA_F_NESTED, "ab\0\0\0", 5);
	EXPECT_EQ(k::nla_find(s.head(), s.len(), 2), s.at(two));
	EXPECT_EQ(k::nla_find(s.head(), s.len(), 3), nullptr);
	const k::nlattr *a = s.at(0);
	char d[8];
	EXPECT_EQ(k::nla_strscpy(d, a, 4), 3);
	EXPECT_STREQ(d, "abc");
	memset(d, 'x', sizeof(d));
	// Two characters and the terminator fit in 3 bytes, so the copy is cut to "ab" and reported as
	// truncated. The fill of x shows that the terminator was really written.
	EXPECT_EQ(k::nla_strscpy(d, a, 3), -E2BIG);
	EXPECT_EQ(std::string(d, 3), std::string("ab\0", 3));
	// With size 0 there is no room even for a terminator.
	EXPECT_EQ(k::nla_strscpy(d, a, 0), -E2BIG);
	// Trailing NULs in the payload do not count, so five bytes still equal "ab".
	EXPECT_EQ(k::nla_strcmp(s.at(two), "ab"), 0);
	EXPECT_GT(k::nla_strcmp(a, "ab"), 0);
	// The payload is 4 bytes with its NUL. A size of 3 differs in length even though the first
	// three bytes match.
	EXPECT_EQ(k::nla_memcmp(a, "abc", 4), 0);
	EXPECT_NE(k::nla_memcmp(a, "abc", 3), 0);
	char m[6];
	memset(m, 'x', sizeof(m));
	// Returns the 4 bytes copied and zeroes the rest of the buffer, so no x is left at the end.
	EXPECT_EQ(k::nla_memcpy(m, a, 6), 4);
	EXPECT_EQ(m[5], 0);
	char *dup = k::nla_strdup(a, GFP_KERNEL);
	ASSERT_NE(dup, nullptr);
	EXPECT_STREQ(dup, "abc");
	k::kfree(dup);
}

TEST_F(Nla, Construction)
{
	k::sk_buff *skb = fakes::skb_alloc(24);
	EXPECT_EQ(k::nla_put(skb, 1, 0, nullptr), 0);
	EXPECT_EQ(skb->len, 4u);
	EXPECT_EQ(((k::nlattr *)skb->data)->nla_len, 4);
	// The header and 5 bytes make 9, padded to 12, which brings the buffer from 4 to 16.
	EXPECT_EQ(k::nla_put(skb, 2, 5, "hello"), 0);
	EXPECT_EQ(skb->len, 16u);
	k::nlattr *a = (k::nlattr *)(skb->data + 4);
	EXPECT_EQ(a->nla_len, 9);
	// The three padding bytes must be zero, so that old buffer contents do not end up in the
	// message.
	EXPECT_EQ(std::string((char *)skb->data + 8, 8), std::string("hello\0\0\0", 8));
	EXPECT_EQ(k::nla_put(skb, 3, 5, "world"), -EMSGSIZE); // 12 needed, 8 left
	EXPECT_EQ(skb->len, 16u);
	EXPECT_EQ(k::nla_append(skb, 5, "12345"), 0); // aligned 8 fits exactly
	// Room is checked for the aligned 8 bytes, but the length grows by the unaligned 5, from 16 to
	// 21.
	EXPECT_EQ(skb->len, 21u);
	EXPECT_EQ(k::nla_append(skb, 1, "x"), -EMSGSIZE); // 3 left, 4 asked
	EXPECT_EQ(k::nla_put_nohdr(skb, 1, "x"), -EMSGSIZE);
	skb->data_len = 1; // paged data: no tail room at all
	EXPECT_EQ(k::nla_reserve(skb, 1, 0), nullptr);
	fakes::skb_free(skb);

	skb = fakes::skb_alloc(16);
	unsigned long long v = 0x1122334455667788ull;
	// The 12 bytes used are one header and the 8-byte value, so no padding attribute of type 99
	// was added.
	EXPECT_EQ(k::nla_put_64bit(skb, 4, 8, &v, 99), 0);
	EXPECT_EQ(skb->len, 12u);
	// Three bytes are rounded up to 4, which just fits in the 16-byte buffer, and the padding byte
	// is zeroed along with the rest.
	void *p = k::nla_reserve_nohdr(skb, 3);
	ASSERT_NE(p, nullptr);
	EXPECT_EQ(std::string((char *)p, 4), std::string(4, '\0'));
	fakes::skb_free(skb);
}

} // namespace
