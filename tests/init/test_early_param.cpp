// The early boot-option pass: early records of a name all run, "console"
// also reaches "earlycon", ordinary records are left for later, and the
// pass runs once.
#include <gtest/gtest.h>
#include <cstring>
#include <string>
#include <vector>
#include "morva/init.h"
#include "morva/errno.h"
#include "morva/kern_levels.h"
#include "arch/logcap.h"

// Handler calls in the order they ran, as "who=value"; each test clears it before checking.
static std::vector<std::string> calls;

// Writes a missing value as "(null)", which keeps an option without a value distinct from one with
// an empty value.
static int rec(const char *who, char *val)
{
	calls.push_back(std::string(who) + "=" + (val ? val : "(null)"));
	return 0;
}
static int ep_first(char *v) { return rec("first", v); }
static int ep_second(char *v) { return rec("second", v); }
static int ep_late(char *v) { rec("late", v); return 1; }
static int ep_bad(char *v) { rec("bad", v); return -EINVAL; }
static int ep_earlycon(char *v) { return rec("earlycon", v); }

early_param("tst_opt", ep_first);
// Ordinary record sharing its name with two early ones. "late" must not turn up in any expected
// list below.
__setup("tst_opt", ep_late);
early_param("tst_opt", ep_second);
early_param("tst_bad", ep_bad);
early_param("earlycon", ep_earlycon);

TEST(EarlyParam, AllEarlyRecordsOfTheNameRun)
{
	calls.clear();
	// Writable arrays, since the function takes plain char pointers.
	char name[] = "tst-opt", val[] = "7";   // '-' and '_' are the same
	EXPECT_EQ(kernel::do_early_param(name, val, "early options", nullptr), 0);
	EXPECT_EQ(calls, (std::vector<std::string>{"first=7", "second=7"}));

	calls.clear();
	char bare[] = "tst_opt";
	kernel::do_early_param(bare, nullptr, "early options", nullptr);
	EXPECT_EQ(calls, (std::vector<std::string>{"first=(null)", "second=(null)"}));

	// Whole names only.
	calls.clear();
	char longer[] = "tst_optx";
	kernel::do_early_param(longer, val, "early options", nullptr);
	EXPECT_TRUE(calls.empty());
}

TEST(EarlyParam, ConsoleAlsoRunsEarlycon)
{
	calls.clear();
	// No early handler for "console" is registered here; the call recorded comes from the
	// "earlycon" record, which receives the console value unchanged.
	char name[] = "console", val[] = "ttyAMA0,115200";
	kernel::do_early_param(name, val, "early options", nullptr);
	EXPECT_EQ(calls, (std::vector<std::string>{"earlycon=ttyAMA0,115200"}));
}

TEST(EarlyParam, MalformedOptionDoesNotStopThePass)
{
	calls.clear();
	char name[] = "tst_bad", val[] = "x";
	logcap::reset();
	// The handler's -EINVAL shows up only as the warning checked below, not in the result.
	EXPECT_EQ(kernel::do_early_param(name, val, "early options", nullptr), 0);
	EXPECT_EQ(calls, (std::vector<std::string>{"bad=x"}));
	EXPECT_EQ(logcap::lines(), (std::vector<std::string>{KERN_WARNING "Malformed early option 'tst_bad'\n"}));
}

TEST(EarlyParam, CommandLinePassRunsOnce)
{
	calls.clear();
	// root= matches no handler here and leaves no trace. tst_opt appears twice, first with a value
	// and then bare, so both of its handlers run twice, in command-line order.
	strcpy(kernel::boot_command_line, "root=/dev/mmcblk0p2 tst_opt=abc console=ttyS0 tst_opt");
	kernel::parse_early_param();
	EXPECT_EQ(calls, (std::vector<std::string>{"first=abc", "second=abc", "earlycon=ttyS0", "first=(null)",
	                                           "second=(null)"}));
	// The pass works on a copy: the boot line is intact.
	EXPECT_STREQ(kernel::boot_command_line, "root=/dev/mmcblk0p2 tst_opt=abc console=ttyS0 tst_opt");
	// The boot line still holds the same options, so an empty list shows that the second call
	// parsed nothing.
	calls.clear();
	kernel::parse_early_param();
	EXPECT_TRUE(calls.empty());
}

#include "morva/printk.h"
#include "morva/utsname.h"

namespace kernel { extern bool rodata_enabled; }

// Copies name and value into writable strings and keeps a null value null, so tests can pass
// literals.
static void early(const char *name, const char *val)
{
	std::string n(name), v(val ? val : "");
	kernel::do_early_param(n.data(), val ? v.data() : nullptr, "early options", nullptr);
}

TEST(EarlyParam, StartupOptions)
{
	// The log level is global to the test program, so it is put back once the checks are done.
	int saved = console_loglevel;
	early("quiet", nullptr);
	EXPECT_EQ(console_loglevel, 4);
	early("debug", nullptr);
	EXPECT_EQ(console_loglevel, 10);
	early("loglevel", "3");
	EXPECT_EQ(console_loglevel, 3);
	early("loglevel", "x");   // malformed: unchanged
	EXPECT_EQ(console_loglevel, 3);
	console_loglevel = saved;

	early("rodata", "off");
	EXPECT_FALSE(kernel::rodata_enabled);
	// An unknown word and a missing value both leave the earlier "off" in place. The final "on"
	// shows the flag can still change, and leaves it enabled.
	early("rodata", "maybe");
	EXPECT_FALSE(kernel::rodata_enabled);
	early("rodata", nullptr);
	EXPECT_FALSE(kernel::rodata_enabled);
	early("rodata", "on");
	EXPECT_TRUE(kernel::rodata_enabled);

	early("hostname", "pi2");
	EXPECT_STREQ(kernel::init_utsname()->nodename, "pi2");
	// 80 characters go in and 64 are kept, one less than the 65-byte name field, which leaves room
	// for the terminator.
	std::string big(80, 'h');
	early("hostname", big.c_str());
	EXPECT_EQ(std::string(kernel::init_utsname()->nodename), std::string(64, 'h'));
	early("hostname", nullptr);   // no value: unchanged
	EXPECT_EQ(strlen(kernel::init_utsname()->nodename), 64u);
}
