// The kernel's vsnprintf and the host C library's live side by side in one
// program: kernel code is in namespace kernel in the hosted build, so neither
// replaces the other. The two differ on purpose where the kernel's rules do
// (strcmp returns -1/0/1, "%n" is refused), which shows which one ran.
#include <gtest/gtest.h>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include "fakes/fakes.h"
#include "morva/sprintf.h"
#include "morva/string.h"

namespace {

int kernel_fmt(char *buf, size_t n, const char *fmt, ...)
{
	va_list ap;
	va_start(ap, fmt);
	int r = kernel::vsnprintf(buf, n, fmt, ap);
	va_end(ap);
	return r;
}

int host_fmt(char *buf, size_t n, const char *fmt, ...)
{
	va_list ap;
	va_start(ap, fmt);
	int r = ::vsnprintf(buf, n, fmt, ap);
	va_end(ap);
	return r;
}

TEST(SymbolLinkage, KernelAndHostVsnprintfCoexist)
{
	char kbuf[64], hbuf[64];
	EXPECT_EQ(kernel_fmt(kbuf, sizeof kbuf, "%d-%s-%08x", -42, "ab", 0xbeefu), 15);
	EXPECT_EQ(host_fmt(hbuf, sizeof hbuf, "%d-%s-%08x", -42, "ab", 0xbeefu), 15);
	EXPECT_STREQ(kbuf, "-42-ab-0000beef");
	EXPECT_STREQ(hbuf, "-42-ab-0000beef");

	// "%n" is refused by the kernel engine (output stops, one warning), while
	// the host's stores the count: two different functions ran.
	fakes::reset_warnings();
	int stored = -1;
	EXPECT_EQ(kernel_fmt(kbuf, sizeof kbuf, "xy%n", &stored), 2);
	EXPECT_EQ(stored, -1);
	EXPECT_EQ(fakes::warn_count(), 1);
}

TEST(SymbolLinkage, KernelStringRoutinesAreDistinct)
{
	EXPECT_EQ(kernel::strcmp("a", "c"), -1);
	EXPECT_LT(::strcmp("a", "c"), 0);
	EXPECT_NE(reinterpret_cast<void *>(&kernel::memcpy), reinterpret_cast<void *>(&::memcpy));
	EXPECT_NE(reinterpret_cast<void *>(&kernel::vsnprintf), reinterpret_cast<void *>(&::vsnprintf));
}

} // namespace
