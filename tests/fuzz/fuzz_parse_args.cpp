// parse_args over a fuzzed argument string against a table holding one
// parameter of every standard type (numbers, booleans, strings, arrays),
// with level bounds from the first byte, then every get operation as a
// sysfs read would call it; and the early-option pass over the same text
// with the records this program links. Splitting itself is fuzzed by
// fuzz_next_arg.
#include <cstdint>
#include <cstring>
#include <vector>
#include "morva/moduleparam.h"
#include "morva/init.h"
#include "morva/err.h"
#include "morva/errno.h"

namespace k = kernel;

namespace {

unsigned char v_byte, v_bytes[2];
short v_short;
unsigned short v_ushort;
int v_int, v_bint, v_arr_int[3];
unsigned int v_uint, v_hex, v_arr_int_num, v_arr_bool_num;
long v_long;
unsigned long v_ulong;
unsigned long long v_ullong;
bool v_bool, v_once, v_inv, v_arr_bool[2];
const char *v_charp;
char v_str_buf[8];
const k::kparam_string v_str = {sizeof(v_str_buf), v_str_buf};
const k::kparam_array v_arr_int_desc = {3, sizeof(int), &v_arr_int_num, &k::param_ops_int, v_arr_int};
const k::kparam_array v_arr_bool_desc = {2, sizeof(bool), &v_arr_bool_num, &k::param_ops_bool, v_arr_bool};
const k::kparam_array v_arr_nonum_desc = {2, sizeof(unsigned char), nullptr, &k::param_ops_byte, v_bytes};

const k::kernel_param params[] = {
	{"f.byte", nullptr, &k::param_ops_byte, 0644, 0, 0, {&v_byte}},
	{"f.short", nullptr, &k::param_ops_short, 0644, 1, 0, {&v_short}},
	{"f.ushort", nullptr, &k::param_ops_ushort, 0644, 2, 0, {&v_ushort}},
	{"f.int", nullptr, &k::param_ops_int, 0644, 3, 0, {&v_int}},
	{"f.uint", nullptr, &k::param_ops_uint, 0644, 4, 0, {&v_uint}},
	{"f.long", nullptr, &k::param_ops_long, 0644, 5, 0, {&v_long}},
	{"f.ulong", nullptr, &k::param_ops_ulong, 0644, 6, 0, {&v_ulong}},
	{"f.ullong", nullptr, &k::param_ops_ullong, 0644, 7, 0, {&v_ullong}},
	{"f.hex", nullptr, &k::param_ops_hexint, 0644, -1, 0, {&v_hex}},
	{"f.bool", nullptr, &k::param_ops_bool, 0644, 0, 0, {&v_bool}},
	{"f.once", nullptr, &k::param_ops_bool_enable_only, 0644, 0, 0, {&v_once}},
	{"f.inv", nullptr, &k::param_ops_invbool, 0644, 0, 0, {&v_inv}},
	{"f.bint", nullptr, &k::param_ops_bint, 0644, 0, 0, {&v_bint}},
	{"f.charp", nullptr, &k::param_ops_charp, 0644, 0, 0, {&v_charp}},
	{"f.str", nullptr, &k::param_ops_string, 0644, 0, 0, {(void *)&v_str}},
	{"f.ints", nullptr, &k::param_array_ops, 0644, 0, 0, {(void *)&v_arr_int_desc}},
	{"f.bools", nullptr, &k::param_array_ops, 0644, 0, 0, {(void *)&v_arr_bool_desc}},
	{"f.bytes", nullptr, &k::param_array_ops, 0644, 0, 0, {(void *)&v_arr_nonum_desc}},
};
constexpr unsigned NPARAMS = sizeof(params) / sizeof(params[0]);

int unknown_seen;

int unknown(char *param, char *val, const char *doing, void *arg)
{
	if (!param || arg != &unknown_seen)
		__builtin_trap();
	unknown_seen++;
	// Some unknown names are refused, so error paths run too.
	return param[0] == 'x' ? -EINVAL : 0;
}

void reset_values()
{
	v_byte = v_bytes[0] = v_bytes[1] = 0;
	v_short = 0;
	v_ushort = 0;
	v_int = v_bint = 0;
	memset(v_arr_int, 0, sizeof(v_arr_int));
	v_uint = v_hex = v_arr_int_num = v_arr_bool_num = 0;
	v_long = 0;
	v_ulong = 0;
	v_ullong = 0;
	v_bool = v_once = v_inv = false;
	v_arr_bool[0] = v_arr_bool[1] = false;
	v_charp = nullptr;
	memset(v_str_buf, 0, sizeof(v_str_buf));
}

// A string in the argument buffer, or end (the text "--" returned).
bool inside(const char *p, const std::vector<char> &line)
{
	return p >= line.data() && p < line.data() + line.size();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	if (size < 1 || size > 8192)
		return 0;
	k::s16 lo = (k::s16)((data[0] & 15) - 1), hi = (k::s16)(lo + (data[0] >> 4));

	reset_values();
	std::vector<char> line(data + 1, data + size);
	line.push_back('\0');
	unknown_seen = 0;
	char *r = k::parse_args("fuzz", line.data(), params, NPARAMS, lo, hi, &unknown_seen,
				(data[0] & 0x80) ? unknown : nullptr);
	if (r && !k::IS_ERR(r) && !inside(r, line))
		__builtin_trap(); // the rest after "--" is inside the string
	if (v_charp && !inside(v_charp, line))
		__builtin_trap(); // early charp values point into the arguments
	if (strnlen(v_str_buf, sizeof(v_str_buf)) >= sizeof(v_str_buf))
		__builtin_trap();
	if (v_arr_int_num > 3 || v_arr_bool_num > 2)
		__builtin_trap();

	// The sysfs read of each value: at most one page, terminated.
	std::vector<char> page(4096 + 1);
	for (unsigned i = 0; i < NPARAMS; i++) {
		int n = params[i].ops->get(page.data(), &params[i]);
		if (n < 0 || n >= 4096 || strlen(page.data()) != (size_t)n)
			__builtin_trap();
	}
	v_charp = nullptr;

	// The early pass (do_early_param on every argument), on a bounded
	// copy as the boot command line is.
	std::vector<char> early(data + 1, data + 1 + (size - 1 < COMMAND_LINE_SIZE - 1 ? size - 1 : COMMAND_LINE_SIZE - 1));
	early.push_back('\0');
	k::parse_early_options(early.data());
	return 0;
}
