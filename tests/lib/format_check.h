// Formats through the kernel's vsnprintf into a poisoned buffer and checks
// both the text and the returned length.
#pragma once
#include <gtest/gtest.h>
#include <cstdarg>
#include <cstring>
#include <string>

#include "morva/sprintf.h"

namespace format_check {

struct out {
	int ret;
	std::string text;
};

inline out fmt(const char *f, ...)
{
	char buf[512];
	std::memset(buf, 0x7e, sizeof buf);
	va_list ap;
	va_start(ap, f);
	int r = kernel::vsnprintf(buf, sizeof buf, f, ap);
	va_end(ap);
	return {r, buf};
}

} // namespace format_check

#define EXPECT_FMT(want, ...)                                                 \
	do {                                                                  \
		format_check::out o_ = format_check::fmt(__VA_ARGS__);        \
		EXPECT_EQ(o_.text, std::string(want)) << #__VA_ARGS__;        \
		EXPECT_EQ(o_.ret, (int)std::strlen(want)) << #__VA_ARGS__;    \
	} while (0)
