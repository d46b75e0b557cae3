// Command-line value helpers: integers and ranges, sizes, flag lists and
// param=value words.
#include "morva/cmdline.h"
#include "morva/ctype.h"
#include "morva/kstrtox.h"
#include "morva/string.h"

namespace {

// Range a-b at *str (the cursor at the '-', a already in *pint): returns the
// difference b - a, or -1 when the range is unusable. Stores a, a + 1, ...
// into at most n slots from pint on; the cursor moves to b.
int get_range(char **str, int *pint, int n)
{
	(*str)++; // the '-'
	int a = *pint;
	int b = (int)kernel::simple_strtol(*str, nullptr, 0);
	int diff;
	if (__builtin_sub_overflow(b, a, &diff)) {
		// When the subtraction overflows, b below a is still a backward range; a forward one is
		// clamped to the largest int, which get_options then stops on.
		if (b < a)
			return -1;
		diff = 0x7fffffff;
	}
	if (diff < 0)
		return -1;
	for (int k = 0; k < diff && k < n; k++)
		pint[k] = a + k;
	return diff;
}

} // namespace

KERNEL_BEGIN

int get_option(char **str, int *pint)
{
	char *cur = *str;
	if (!cur || !*cur)
		return 0;
	int value;
	// The sign is consumed here and the magnitude negated as unsigned, so the conversion never
	// negates a signed int.
	if (*cur == '-')
		value = (int)(0 - (unsigned int)simple_strtoull(++cur, str, 0));
	else
		value = (int)simple_strtoull(cur, str, 0);
	// The slot is written even when no digits were found and 0 is returned, so the return value
	// must be tested before the slot is used.
	if (pint)
		*pint = value;
	if (cur == *str)
		return 0;
	if (**str == ',') {
		(*str)++;
		return 2;
	}
	if (**str == '-')
		return 3;
	return 1;
}

char *get_options(const char *str, int nints, int *ints)
{
	const bool counting = nints == 0;
	char *cur = const_cast<char *>(str);
	int i = 1;
	while (i < nints || counting) {
		// While counting, ints needs room for one int only: each value lands in ints[0], which the
		// final count overwrites.
		int *pint = counting ? ints : ints + i;
		int res = get_option(&cur, pint);
		if (res == 0)
			break;
		// With nints 5, "1-3,7" stores 1 and 2 here and moves i from 1 to 3; the next two rounds
		// read 3 and 7, leaving ints[0] at 4.
		if (res == 3) {
			int slots = counting ? 0 : nints - i;
			int diff = get_range(&cur, pint, slots);
			if (diff < 0)
				break;
			// A range too long for the array fills what is left: with nints 4, "1-9" stores 1, 2,
			// 3 and returns with the cursor at the 9.
			if (!counting && diff > slots) {
				ints[0] = nints - 1;
				return cur;
			}
			if (i >= 0x7fffffff - diff)
				break;
			i += diff; // b itself is read by the next get_option
			continue;
		}
		i++;
		if (res == 1)
			break;
	}
	ints[0] = i - 1;
	return cur;
}

unsigned long long memparse(const char *ptr, char **retptr)
{
	char *endptr;
	unsigned long long ret = simple_strtoull(ptr, &endptr, 0);
	unsigned int shift = 0;
	switch (*endptr) {
	case 'E': case 'e': shift = 60; break;
	case 'P': case 'p': shift = 50; break;
	case 'T': case 't': shift = 40; break;
	case 'G': case 'g': shift = 30; break;
	case 'M': case 'm': shift = 20; break;
	case 'K': case 'k': shift = 10; break;
	default: break;
	}
	// The suffix is consumed only when recognised, so "64K" gives 64 << 10 = 65536 with the end
	// pointer past the K. Bits shifted beyond 64 are lost.
	if (shift) {
		ret <<= shift;
		endptr++;
	}
	if (retptr)
		*retptr = endptr;
	return ret;
}

bool parse_option_str(const char *str, const char *option)
{
	const size_t len = strlen(option);
	while (*str) {
		if (!strncmp(str, option, len)) {
			str += len;
			if (!*str || *str == ',')
				return true;
		}
		// After a prefix match such as "foo" in "foobar", this skips the rest of the word, so a
		// match can only start at a word's beginning.
		while (*str && *str != ',')
			str++;
		if (*str == ',')
			str++;
	}
	return false;
}

char *next_arg(char *args, char **param, char **val)
{
	unsigned int i, equals = 0;
	bool in_quote = false, quoted = false;

	if (*args == '"') {
		args++;
		in_quote = quoted = true;
	}
	for (i = 0; args[i]; i++) {
		if (isspace((u8)args[i]) && !in_quote)
			break;
		// Index 0 doubles as "none found", so a word that starts with '=' is taken as a name
		// without a value.
		if (equals == 0 && args[i] == '=')
			equals = i;
		if (args[i] == '"')
			in_quote = !in_quote;
	}

	*param = args;
	bool value_quote = false;
	if (!equals) {
		*val = nullptr;
	} else {
		args[equals] = '\0';
		*val = args + equals + 1;
		if (**val == '"') {
			(*val)++;
			value_quote = true;
			if (args[i - 1] == '"')
				args[i - 1] = '\0';
		}
	}
	if (quoted && !value_quote && i > 0 && args[i - 1] == '"')
		args[i - 1] = '\0';

	// The words are cut in place, so args must be writable and param and val stay valid only as
	// long as that buffer.
	if (args[i]) {
		args[i] = '\0';
		args += i + 1;
	} else {
		args += i;
	}
	return skip_spaces(args);
}

KERNEL_END
