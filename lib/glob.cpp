// Wildcard matching without recursion: only the most recent '*' is
// backtracked to, which suffices because a later '*' subsumes earlier ones.
#include "morva/glob.h"

namespace {

// A null str_end leaves the NUL as the only end of the string; otherwise whichever comes first
// ends it.
bool match(const char *pat, const char *str, const char *str_end)
{
	const char *back_pat = nullptr, *back_str = nullptr;
	for (;;) {
		const bool at_end = (str_end && str >= str_end) || *str == '\0';
		const unsigned char c = at_end ? 0 : (unsigned char)*str;
		unsigned char d = (unsigned char)*pat++;

		switch (d) {
		case '?':
			if (c == '\0')
				return false;
			str++;
			continue;
		case '*':
			if (*pat == '\0')
				return true;
			back_pat = pat;
			back_str = str;
			continue;
		case '[': {
			bool hit = false;
			const bool inverted = *pat == '!';
			const char *cls = pat + inverted;
			unsigned char a = (unsigned char)*cls++;
			// The end test comes after the first character, so a ']' right after '[' or '[!' is an
			// ordinary member.
			do {
				unsigned char b = a;
				if (a == '\0')
					goto literal; // unclosed: '[' is an ordinary character
				if (cls[0] == '-' && cls[1] != ']') {
					b = (unsigned char)cls[1];
					if (b == '\0')
						goto literal;
					cls += 2;
				}
				hit |= a <= c && c <= b;
			} while ((a = (unsigned char)*cls++) != ']');
			// The end of the string matches no class, not even an inverted one.
			if (c == '\0' || hit == inverted)
				goto backtrack;
			pat = cls;
			str++;
			continue;
		}
		case '\\':
			d = (unsigned char)*pat++;
			[[fallthrough]];
		default:
		literal:
			if (c == d) {
				if (d == '\0')
					return true;
				str++;
				continue;
			}
		backtrack:
			if (c == '\0' || !back_pat)
				return false;
			pat = back_pat;
			// The '*' takes one more character and the rest is tried again: "*ab" on "aab" fails
			// at the second 'a', then matches from index 1.
			str = ++back_str;
			continue;
		}
	}
}

} // namespace

KERNEL_BEGIN

bool glob_match(const char *pat, const char *str) { return match(pat, str, nullptr); }

bool glob_match_len(const char *pat, const char *str, size_t len) { return match(pat, str, str + len); }

KERNEL_END
