// BUG sites, table warnings and report_bug.
#include <gtest/gtest.h>
#include <string>
#include "morva/bug.h"
#include "morva/panic.h"
#include "arch/logcap.h"

using namespace kernel;

namespace {

int count_lines(const char *text)
{
	int n = 0;
	for (auto &l : logcap::lines())
		n += l.find(text) != std::string::npos;
	return n;
}

// A BUG record without a file name, in the real table.
bug_entry anon_bug __attribute__((section("__bug_table"), used, aligned(4))) = {(unsigned long)&anon_bug, nullptr, 0, 0};

TEST(BugDeathTest, BugPrintsFileAndLine)
{
	EXPECT_DEATH(BUG(), "kernel BUG at .*test_bug.cpp:[0-9]+!");
	EXPECT_DEATH(BUG_ON(1 + 1 == 2), "kernel BUG at .*test_bug.cpp:[0-9]+!");
	BUG_ON(false);
}

TEST(Bug, ReportBugTable)
{
	EXPECT_EQ(report_bug(0x1234, nullptr), BUG_TRAP_TYPE_NONE) << "no record";
	EXPECT_EQ(find_bug((unsigned long)&anon_bug), &anon_bug);
	logcap::reset();
	EXPECT_EQ(report_bug((unsigned long)&anon_bug, nullptr), BUG_TRAP_TYPE_BUG);
	EXPECT_EQ(count_lines("Kernel BUG at "), 1);
	EXPECT_EQ(count_lines("[verbose debug info unavailable]"), 1);
	EXPECT_EQ(count_lines("------------[ cut here ]------------"), 1);
}

void warn_site() { __WARN_FLAGS(BUGFLAG_ONCE | BUGFLAG_TAINT(TAINT_WARN)); }
void warn_site_always() { __WARN_FLAGS(BUGFLAG_TAINT(TAINT_BAD_PAGE)); }

TEST(Bug, TableWarningsTaintAndFireOnce)
{
	logcap::reset();
	warn_site();
	warn_site();
	EXPECT_EQ(count_lines("WARNING:"), 1) << "a once-warning reports once";
	EXPECT_TRUE(test_taint(TAINT_WARN));
	generic_bug_clear_once();
	warn_site();
	EXPECT_EQ(count_lines("WARNING:"), 2) << "after clearing, once more";
	EXPECT_EQ(count_lines("test_bug.cpp"), 2);

	EXPECT_FALSE(test_taint(TAINT_BAD_PAGE));
	warn_site_always();
	warn_site_always();
	EXPECT_EQ(count_lines("WARNING:"), 4);
	EXPECT_TRUE(test_taint(TAINT_BAD_PAGE)) << "the record's taint number";
}

} // namespace
