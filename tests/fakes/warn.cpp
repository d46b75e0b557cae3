// Fake warning report: records the site and message instead of printing a
// banner and a call trace.
#include <cstdarg>
#include <cstdio>
#include "fakes/fakes.h"
#include "morva/panic.h"

namespace {
int count;
fakes::warn_record last;
} // namespace

namespace kernel {
void warn_slowpath_fmt(const char *file, int line, unsigned taint, const char *fmt, ...)
{
	count++;
	last.file = file ? file : "";
	last.text.clear();
	if (fmt) {
		char buf[512];
		va_list ap;
		va_start(ap, fmt);
		::vsnprintf(buf, sizeof(buf), fmt, ap);
		va_end(ap);
		last.text = buf;
	}
}
} // namespace kernel

namespace fakes {
int warn_count() { return count; }
const warn_record &last_warn() { return last; }
void reset_warnings()
{
	count = 0;
	last = {};
}
} // namespace fakes
