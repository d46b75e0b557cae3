// BUG sites, table warnings and report_bug.
#include <gtest/gtest.h>
#include <cstring>
#include <string>
#include "morva/context_tracking.h"
#include "morva/bug.h"
#include "morva/cpumask.h"
#include "morva/elf.h"
#include "morva/panic.h"
#include "arch/logcap.h"
#include "fakes/module_fake.h"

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

namespace {

// A module as the loader hands it over: an ELF header, section headers with
// a name table, and a "__bug_table" section (not the first one named like a
// bug table: ".rel__bug_table" comes before it and must not match).
struct fake_module_image {
	alignas(4) unsigned char file[512] = {};
	bug_entry table[3];
	Elf32_Shdr sh[4] = {};

	explicit fake_module_image(bool with_table)
	{
		static const char names[] = "\0.text\0.rel__bug_table\0__bug_table";
		auto *hdr = reinterpret_cast<Elf32_Ehdr *>(file);
		hdr->e_shnum = 4;
		hdr->e_shstrndx = 3;
		std::memcpy(file + 256, names, sizeof(names));
		sh[1].sh_name = 1;                                        // .text
		sh[2].sh_name = 7;                                        // .rel__bug_table
		sh[2].sh_size = 24;
		sh[3].sh_name = with_table ? 23 : 1;                      // __bug_table
		sh[3].sh_addr = (u32)(unsigned long)table;
		sh[3].sh_size = sizeof(table);
		sh[3].sh_offset = 256;    // also the name table's offset (index 3)
		sh[0].sh_name = 23;       // index 0 is never looked at
		sh[0].sh_addr = 0xdead;
		for (int i = 0; i < 3; i++)
			table[i] = {0x7f000000u + 4u * (unsigned)i, "drivers/net/dummy.c", (unsigned short)(10 + i),
				    (unsigned short)(i == 1 ? BUGFLAG_WARNING | BUGFLAG_ONCE | BUGFLAG_TAINT(TAINT_WARN)
							    : 0)};
	}
	const Elf32_Ehdr *hdr() const { return reinterpret_cast<const Elf32_Ehdr *>(file); }
};

TEST(BugModules, FinalizeFindsTableAndCleanupRemovesIt)
{
	fakes::module_state st_a, st_b;
	module *a = fakes::fake_module(&st_a), *b = fakes::fake_module(&st_b);
	fake_module_image img_a(true), img_b(false);

	module_bug_finalize(img_a.hdr(), img_a.sh, a);
	EXPECT_EQ(module_bug_table_of(a)->bug_table, img_a.table);
	EXPECT_EQ(module_bug_table_of(a)->num_bugs, 3u);
	module_bug_finalize(img_b.hdr(), img_b.sh, b);
	EXPECT_EQ(module_bug_table_of(b)->bug_table, nullptr) << "no table section";
	EXPECT_EQ(module_bug_table_of(b)->num_bugs, 0u);
	EXPECT_EQ(module_bug_list.next, &module_bug_table_of(b)->bug_list) << "newest first";

	EXPECT_EQ(find_bug(0x7f000008u), &img_a.table[2]);
	logcap::reset();
	EXPECT_EQ(report_bug(0x7f000000u, nullptr), BUG_TRAP_TYPE_BUG);
	EXPECT_EQ(count_lines("kernel BUG at drivers/net/dummy.c:10!"), 1);

	// A module's once-warning fires once until the once flags are cleared.
	EXPECT_EQ(report_bug(0x7f000004u, nullptr), BUG_TRAP_TYPE_WARN);
	EXPECT_EQ(report_bug(0x7f000004u, nullptr), BUG_TRAP_TYPE_WARN);
	EXPECT_EQ(count_lines("dummy.c:11"), 1);
	generic_bug_clear_once();
	EXPECT_EQ(report_bug(0x7f000004u, nullptr), BUG_TRAP_TYPE_WARN);
	EXPECT_EQ(count_lines("dummy.c:11"), 2);

	module_bug_cleanup(a);
	EXPECT_EQ(find_bug(0x7f000008u), nullptr) << "unloaded: its traps are no bugs any more";
	EXPECT_EQ(report_bug(0x7f000000u, nullptr), BUG_TRAP_TYPE_NONE);
	module_bug_cleanup(b);
	EXPECT_TRUE(list_empty(&module_bug_list));
}

} // namespace

// Context tracking's state word of CPU 0 as the bug reporter sees it, and
// the tracing switch a warning report flips (which also shows the state of
// the word during the report).
namespace kernel {
int state_seen_by_tracing = -1;
void disable_trace_on_warning(void) { state_seen_by_tracing = context_tracking[0].state.counter; }
} // namespace kernel

namespace {

bug_entry watch_warn __attribute__((section("__bug_table"), used, aligned(4))) = {
	(unsigned long)&watch_warn, "lib/watch.c", 7, BUGFLAG_WARNING | BUGFLAG_TAINT(TAINT_WARN)};

TEST(Bug, ReportMakesRcuWatchForItsDuration)
{
	int &word = context_tracking[0].state.counter;
	int saved = word;
	// Not watching: raised by 4 for the report and by 4 again after it.
	word = 0;
	EXPECT_EQ(report_bug((unsigned long)&watch_warn, nullptr), BUG_TRAP_TYPE_WARN);
	EXPECT_EQ(state_seen_by_tracing, CT_RCU_WATCHING) << "tracing is stopped inside a watched section";
	EXPECT_EQ(word, 2 * CT_RCU_WATCHING);
	// Already watching: left alone.
	word = CT_RCU_WATCHING;
	EXPECT_EQ(report_bug((unsigned long)&watch_warn, nullptr), BUG_TRAP_TYPE_WARN);
	EXPECT_EQ(word, CT_RCU_WATCHING);
	// Not a bug trap: nothing reported, nothing stopped.
	state_seen_by_tracing = -1;
	EXPECT_EQ(report_bug(0x1234, nullptr), BUG_TRAP_TYPE_NONE);
	EXPECT_EQ(state_seen_by_tracing, -1);
	EXPECT_EQ(word, CT_RCU_WATCHING);
	word = saved;
}

} // namespace
