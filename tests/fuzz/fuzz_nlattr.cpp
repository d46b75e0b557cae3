// Attribute validation and parsing of fuzzed bytes against a three-level
// policy (nested, nested arrays, strings, ranges, bit-fields), in every
// strictness mode the first byte picks; parsed attributes must lie inside
// the input.
#include <cstdint>
#include <cstring>
#include <vector>
#include "net/netlink.h"

using namespace kernel;

namespace {
constexpr nla_policy leaf[5] = {
	{},
	{ .type = NLA_KIND_U32, .validation_type = NLA_CHECK_RANGE, .len = 0, .min = 1, .max = 100 },
	{ .type = NLA_KIND_NUL_STRING, .validation_type = 0, .len = 8, .strict_start_type = 0 },
	{ .type = NLA_KIND_BITFIELD32, .validation_type = 0, .len = 0, .bitfield32_valid = 0x7 },
	{ .type = NLA_KIND_SINT, .validation_type = NLA_CHECK_MIN, .len = 0, .min = -3, .max = 0 },
};
constexpr nla_policy mid[4] = {
	{ .type = 0, .validation_type = 0, .len = 0, .strict_start_type = 3 },
	{ .type = NLA_KIND_NESTED, .validation_type = 0, .len = 4, .nested_policy = leaf },
	{ .type = NLA_KIND_NESTED_ARRAY, .validation_type = 0, .len = 4, .nested_policy = leaf },
	{ .type = NLA_KIND_BINARY, .validation_type = NLA_CHECK_RANGE_WARN_LONG, .len = 0, .min = 2, .max = 16 },
};
constexpr nla_policy top[4] = {
	{},
	{ .type = NLA_KIND_NESTED, .validation_type = 0, .len = 3, .nested_policy = mid },
	{ .type = NLA_KIND_STRING, .validation_type = 0, .len = 10, .strict_start_type = 0 },
	{ .type = NLA_KIND_U64, .validation_type = NLA_CHECK_MASK, .len = 0, .mask = 0xff00ff },
};
} // namespace


extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	if (size < 1 || size > 65536)
		return 0;
	unsigned validate = data[0] & NLA_STRICT_ALL;
	// A 4-byte aligned copy, as attribute streams are in messages.
	std::vector<uint32_t> buf((size + 2) / 4 + 1);
	std::memcpy(buf.data(), data + 1, size - 1);
	const nlattr *head = (const nlattr *)buf.data();
	int len = (int)size - 1;
	nlattr *tb[4];
	netlink_ext_ack ack = {};
	int err = __nla_parse(tb, 3, head, len, top, validate, &ack);
	if (err > 0)
		__builtin_trap();
	const char *lo = (const char *)head, *hi = lo + len;
	for (auto *a : tb)
		if (a && ((const char *)a < lo || (const char *)a + a->nla_len > hi))
			__builtin_trap();
	if (err < 0 && !ack._msg)
		__builtin_trap();
	return 0;
}
