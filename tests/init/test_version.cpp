// The initial name record and the two banner strings.
#include <gtest/gtest.h>
#include <cstdio>
#include <cstring>
#include <string>
#include "morva/utsname.h"
#include "compile.h"

TEST(Version, InitialUtsRecord)
{
	const kernel::new_utsname &u = kernel::init_uts_ns.name;
	EXPECT_STREQ(u.sysname, "Morva");
	EXPECT_STREQ(u.nodename, "(none)");
	EXPECT_STREQ(u.release, "6.12.119+qmt-vcz-v7l");
	EXPECT_STREQ(u.version, "#1 SMP Tovi 1:6.12.119-1+qmt1+0tovi4 (2026-12-02)");
	EXPECT_STREQ(u.machine, "arm");
	EXPECT_STREQ(u.domainname, "(none)");
	// Five 65-byte fields come before domainname, which puts it at offset 325.
	EXPECT_EQ(offsetof(kernel::new_utsname, domainname), 5u * 65);
	EXPECT_EQ(kernel::init_uts_ns.ns.inum, 4026531838u);
	EXPECT_EQ(kernel::refcount_read(&kernel::init_uts_ns.ns.count), 2u);
}

// The banner's start, end and compiler part are checked separately, then the whole text is rebuilt
// from the format string.
TEST(Version, BannerAndProcFormatAgree)
{
	std::string banner = kernel::morva_banner;
	std::string head = "Morva version 6.12.119+qmt-vcz-v7l (" MORVA_COMPILE_BY "@" MORVA_COMPILE_HOST ") (";
	EXPECT_EQ(banner.compare(0, head.size(), head), 0) << banner;
	std::string tail = ") #1 SMP Tovi 1:6.12.119-1+qmt1+0tovi4 (2026-12-02)\n";
	// Without this check, a banner shorter than the tail would make the subtraction below wrap
	// around.
	ASSERT_GT(banner.size(), tail.size());
	EXPECT_EQ(banner.substr(banner.size() - tail.size()), tail);
	EXPECT_NE(banner.find(MORVA_COMPILER ", " MORVA_LINKER), std::string::npos);

	char buf[512];
	const kernel::new_utsname &u = kernel::init_uts_ns.name;
	// The format takes system name, release and version in that order; everything else in the
	// banner must already be part of the format text. Output cut at 511 characters would fail the
	// comparison if the banner were longer.
	snprintf(buf, sizeof buf, kernel::morva_proc_banner, u.sysname, u.release, u.version);
	EXPECT_EQ(std::string(buf), banner);
}
