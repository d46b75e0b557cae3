// The "console=" option and the preferred-console table.
#include <gtest/gtest.h>
#include <cstring>
#include <string>
#include "morva/console.h"
#include "morva/errno.h"

namespace k = kernel;

namespace {

std::string setup_opts;
int setup_calls;

int capture_setup(k::console *c, char *options)
{
	setup_calls++;
	setup_opts = options ? options : "(none)";
	return 0;
}

void noop_write(k::console *, const char *, unsigned) {}

k::console make(const char *name, short index)
{
	k::console c{};
	strncpy(c.name, name, sizeof(c.name) - 1);
	c.write = noop_write;
	c.setup = capture_setup;
	c.index = index;
	return c;
}

// One program, one table: the cases build on each other in order.
TEST(ConsoleCmdline, OptionSelectsAndSetsUpTheConsole)
{
	char a[] = "ttyS0,115200";
	EXPECT_EQ(k::console_setup(a), 1);
	EXPECT_TRUE(k::console_set_on_cmdline);
	EXPECT_EQ(k::preferred_console, 0);

	char b[] = "ttyAMA1";
	k::console_setup(b);
	EXPECT_EQ(k::preferred_console, 1);
	// The value 0 names ttyS0 again: that entry becomes the preferred one.
	char c[] = "0";
	k::console_setup(c);
	EXPECT_EQ(k::preferred_console, 0);

	// A console with any index takes the entry's index and options.
	k::console s = make("ttyS", -1);
	k::register_console(&s);
	EXPECT_EQ(s.index, 0);
	EXPECT_EQ(setup_opts, "115200");
	EXPECT_TRUE(s.flags & k::CON_ENABLED);
	EXPECT_TRUE(s.flags & k::CON_CONSDEV);

	// A console of another index is not selected.
	k::console other = make("ttyAMA", 0);
	setup_calls = 0;
	k::register_console(&other);
	EXPECT_FALSE(other.flags & k::CON_ENABLED);
	k::console amba1 = make("ttyAMA", 1);
	k::register_console(&amba1);
	EXPECT_TRUE(amba1.flags & k::CON_ENABLED);
	EXPECT_FALSE(amba1.flags & k::CON_CONSDEV);
	EXPECT_EQ(setup_opts, "(none)");
	k::unregister_console(&amba1);
	k::unregister_console(&s);
}

TEST(ConsoleCmdline, NullDevnamesAndTableLimit)
{
	char n[] = "null";
	k::console_setup(n);
	EXPECT_EQ(k::preferred_console, 2);
	k::console tn = make("ttynull", 0);
	k::register_console(&tn);
	EXPECT_TRUE(tn.flags & k::CON_CONSDEV);
	k::unregister_console(&tn);

	char d[] = "serial0:0";
	k::console_setup(d);
	EXPECT_EQ(k::preferred_console, 3);
	EXPECT_EQ(k::match_devname_and_update_preferred_console("serial0:0", "ttyAMA", 0), 0);
	EXPECT_EQ(k::match_devname_and_update_preferred_console("serial9:0", "ttyAMA", 0), -ENOENT);
	EXPECT_EQ(k::match_devname_and_update_preferred_console("", "ttyAMA", 0), -EINVAL);
	k::console bound = make("ttyAMA", 0);
	k::register_console(&bound);
	EXPECT_TRUE(bound.flags & k::CON_CONSDEV);
	k::unregister_console(&bound);

	// Entries 0-3 are used; four more fit, the ninth does not.
	for (int i = 0; i < 4; i++) {
		std::string v = "tty" + std::string(1, char('a' + i)) + "0";
		char buf[16];
		strcpy(buf, v.c_str());
		k::console_setup(buf);
		EXPECT_EQ(k::preferred_console, 4 + i);
	}
	EXPECT_EQ(k::add_preferred_console("ttyz", 0, nullptr), -E2BIG);
	char last[] = "ttyy0";
	k::console_setup(last);
	EXPECT_EQ(k::preferred_console, 7);
	EXPECT_EQ(k::add_preferred_console("x", -1, nullptr), -EINVAL);
	EXPECT_EQ(k::add_preferred_console(nullptr, 0, nullptr), -EINVAL);
}

} // namespace
