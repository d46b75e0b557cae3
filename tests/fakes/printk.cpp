// Fake log: records every message, formatted by the kernel's own engine.
#include <cstdarg>
#include "fakes/fakes.h"
#include "morva/printk.h"
#include "morva/sprintf.h"

namespace {
std::vector<std::string> lines;
}

namespace kernel {
int _printk(const char *fmt, ...)
{
	char buf[1024];
	va_list ap;
	va_start(ap, fmt);
	int n = kernel::vsnprintf(buf, sizeof(buf), fmt, ap);
	va_end(ap);
	lines.push_back(buf);
	return n;
}
} // namespace kernel

namespace fakes {
const std::vector<std::string> &printk_lines() { return lines; }
void reset_printk() { lines.clear(); }
} // namespace fakes
