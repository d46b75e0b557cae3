// Option-pattern matching against token tables, and the converters of
// captured text. No allocation except match_strdup.
#include "morva/parser.h"
#include "morva/ctype.h"
#include "morva/errno.h"
#include "morva/kstrtox.h"
#include "morva/slab.h"
#include "morva/string.h"

namespace {

constexpr size_t NUMBER_BUF = 24; // a captured number has at most 23 characters

// Walks pattern and string together. A capture is a pair of pointers into s, so it lives only as
// long as that string, and captures made before a mismatch stay in args.
bool match_one(char *s, const char *p, kernel::substring_t args[])
{
	int argc = 0;
	if (!p)
		return true; // the end row matches everything
	for (;;) {
		const char *meta = kernel::strchr(p, '%');
		// The text after the last conversion must match to the end: "size=%u" refuses "size=12k".
		if (!meta)
			return kernel::strcmp(p, s) == 0;
		size_t lit = (size_t)(meta - p);
		if (kernel::strncmp(p, s, lit))
			return false;
		s += lit;
		p = meta + 1;

		if (*p == '%') {
			if (*s++ != '%')
				return false;
			p++;
			continue;
		}
		// -1 means no width was given. Only %s uses the width: "%3s" captures at most three
		// characters and matching goes on after them.
		long len = -1;
		if (kernel::isdigit((kernel::u8)*p))
			len = (long)kernel::simple_strtoul(p, const_cast<char **>(&p), 10);
		// Checked before the slot is used, so a pattern with too many conversions fails instead of
		// writing past args.
		if (argc >= MAX_OPT_ARGS)
			return false;

		kernel::substring_t &arg = args[argc];
		arg.from = s;
		switch (*p++) {
		case 's': {
			size_t rest = kernel::strlen(s);
			if (rest == 0)
				return false;
			if (len == -1 || (size_t)len > rest)
				len = (long)rest;
			arg.to = s + len;
			break;
		}
		case 'd':
			kernel::simple_strtol(s, &arg.to, 0);
			goto num;
		case 'u':
			kernel::simple_strtoul(s, &arg.to, 0);
			goto num;
		case 'o':
			kernel::simple_strtoul(s, &arg.to, 8);
			goto num;
		case 'x':
			kernel::simple_strtoul(s, &arg.to, 16);
		num:
			// An end pointer that did not move means there was no digit to convert.
			if (arg.to == arg.from)
				return false;
			break;
		default:
			return false;
		}
		s = arg.to;
		argc++;
	}
}

// Copies a capture into buf as a terminated string; -ERANGE when too long.
int capture_text(const kernel::substring_t *s, char (&buf)[NUMBER_BUF])
{
	size_t len = (size_t)(s->to - s->from);
	if (len >= NUMBER_BUF)
		return -ERANGE;
	kernel::memcpy(buf, s->from, len);
	buf[len] = '\0';
	return 0;
}

int match_number(kernel::substring_t *s, int *result, unsigned int base)
{
	char buf[NUMBER_BUF];
	int ret = capture_text(s, buf);
	if (ret)
		return ret;
	char *endp;
	long val = kernel::simple_strtol(buf, &endp, base);
	// A sign or a "0x" prefix alone is no number.
	const char *digits = buf + (buf[0] == '-');
	unsigned int b = base;
	// Moves digits past a base prefix, so that endp must lie beyond sign and prefix. For "-" both
	// point at buf + 1 and the result is -EINVAL.
	digits = kernel::_parse_integer_fixup_radix(digits, &b);
	if (endp <= digits)
		return -EINVAL;
	*result = (int)val;
	return 0;
}

} // namespace

KERNEL_BEGIN

int match_token(char *s, const struct match_token *table, substring_t args[])
{
	const struct match_token *p;
	// The table must end with a row whose pattern is null; that row stops the loop and supplies
	// the token for unknown input.
	for (p = table; !match_one(s, p->pattern, args); p++)
		;
	return p->token;
}

int match_int(substring_t *s, int *result) { return match_number(s, result, 0); }
int match_octal(substring_t *s, int *result) { return match_number(s, result, 8); }
int match_hex(substring_t *s, int *result) { return match_number(s, result, 16); }

int match_uint(substring_t *s, unsigned int *result)
{
	char buf[NUMBER_BUF];
	int ret = capture_text(s, buf);
	if (ret)
		return ret;
	// Decimal only, and unlike match_int it refuses text after the number.
	return kstrtouint(buf, 10, result);
}

int match_u64(substring_t *s, u64 *result)
{
	char buf[NUMBER_BUF];
	int ret = capture_text(s, buf);
	if (ret)
		return ret;
	unsigned long long v;
	ret = kstrtoull(buf, 0, &v);
	// The caller's value stays untouched when the conversion fails.
	if (!ret)
		*result = v;
	return ret;
}

bool match_wildcard(const char *pattern, const char *str)
{
	const char *s = str, *p = pattern;
	bool star = false;
	while (*s) {
		switch (*p) {
		case '?':
			s++;
			p++;
			break;
		case '*':
			star = true;
			// Remembers where the star began, so a later mismatch can let it swallow one more
			// character and retry. With "*ab" on "aab", the first try fails at the second "a", and
			// the retry from there matches.
			str = s;
			if (!*++p)
				return true;
			pattern = p;
			break;
		default:
			if (*s == *p) {
				s++;
				p++;
			} else {
				if (!star)
					return false;
				str++;
				s = str;
				p = pattern;
			}
			break;
		}
	}
	// A star may match nothing, so "ab*" accepts "ab".
	if (*p == '*')
		++p;
	return !*p;
}

size_t match_strlcpy(char *dest, const substring_t *src, size_t size)
{
	size_t ret = (size_t)(src->to - src->from);
	if (size) {
		// The return value is the full length, so a result of size or more tells the caller that
		// the copy was cut. A size of zero writes nothing.
		size_t len = ret >= size ? size - 1 : ret;
		memcpy(dest, src->from, len);
		dest[len] = '\0';
	}
	return ret;
}

char *match_strdup(const substring_t *s)
{
	// The copy belongs to the caller, who must free it.
	return kmemdup_nul(s->from, (size_t)(s->to - s->from), GFP_KERNEL);
}

KERNEL_END
