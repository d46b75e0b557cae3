// Messages into the log and out to the consoles: prefixes, continuation
// lines, console replay order, level filtering and boot-console hand-over.
#include <gtest/gtest.h>
#include <string>
#include <vector>
#include "morva/printk.h"
#include "morva/console.h"
#include "morva/errno.h"
#include "morva/init.h"
#include "morva/jiffies.h"
#include "fakes/timer_fake.h"
#include "../../kernel/printk/printk_ringbuffer.h"
#include "../../kernel/printk/internal.h"

namespace k = kernel;

namespace {

// A console that collects its output in a string. The kernel sees only the embedded con, and the
// callbacks get back to the whole object by subtracting the offset of that member. The object is
// registered by address, so it must be unregistered before it goes out of scope.
struct TestConsole {
	k::console con{};
	std::string out;
	std::vector<std::string> setup_options;
	int setup_calls = 0;
	int setup_result = 0;

	static TestConsole *self(k::console *c) { return (TestConsole *)((char *)c - __builtin_offsetof(TestConsole, con)); }
	static void write(k::console *c, const char *s, unsigned n) { self(c)->out.append(s, n); }
	static k::tty_driver *device(k::console *c, int *index)
	{
		*index = c->index;
		return nullptr;
	}
	static int setup(k::console *c, char *opt)
	{
		self(c)->setup_calls++;
		// A null option is stored as "(none)", since a std::string cannot be built from a null
		// pointer.
		self(c)->setup_options.push_back(opt ? opt : "(none)");
		return self(c)->setup_result;
	}

	TestConsole(const char *name, short flags, short index = -1)
	{
		// con starts zeroed and the last byte is left alone, so a name that is too long is cut but
		// still terminated.
		strncpy(con.name, name, sizeof(con.name) - 1);
		con.write = write;
		con.setup = setup;
		con.flags = flags;
		con.index = index;
	}
};

// The newest record's level and text.
bool last_record(k::printk_info *info, std::string *text)
{
	static char buf[1024];
	k::prb_record r;
	k::prb_rec_init_rd(&r, info, buf, sizeof(buf));
	// This is the number after the newest record, hence the minus one below. Zero means an empty
	// log and must be caught first, because the subtraction would wrap around.
	k::u64 next = k::prb_next_seq(k::prb);
	if (!next || !k::prb_read_valid(k::prb, next - 1, &r))
		return false;
	text->assign(buf, info->text_len);
	return true;
}

// Runs first: the static buffer's replay to the first console registered.
TEST(Printk, BootConsoleReplaysTheLogInOrder)
{
	// No console exists yet, so these lines only go into the log; CON_PRINTBUFFER then makes the
	// new console start from the oldest record. The exact comparison below fails if anything was
	// logged earlier.
	pr_info("first\n");
	pr_err("second\n");
	printk("third\n");
	TestConsole boot("early", k::CON_PRINTBUFFER | k::CON_BOOT, 0);
	k::register_console(&boot.con);
	EXPECT_TRUE(boot.con.flags & k::CON_ENABLED);
	EXPECT_TRUE(boot.con.flags & k::CON_CONSDEV);
	EXPECT_EQ(boot.out, "[    0.000000] first\n[    0.000000] second\n[    0.000000] third\n"
			    "[    0.000000] printk: legacy bootconsole [early0] enabled\n");
	boot.out.clear();
	pr_warn("live %d\n", 42);
	EXPECT_EQ(boot.out, "[    0.000000] live 42\n");

	// A real console registered next takes over: it starts where the boot
	// console is, and the boot console goes away.
	TestConsole real("real", 0, 0);
	real.con.device = TestConsole::device;
	k::register_console(&real.con);
	EXPECT_TRUE(real.con.flags & k::CON_CONSDEV);
	EXPECT_TRUE(real.con.flags & k::CON_ENABLED);
	// Without CON_PRINTBUFFER the old records are not replayed on the new console. The "enabled"
	// line reaches both consoles, as it is printed before the boot console is dropped.
	EXPECT_EQ(real.out.find("first"), std::string::npos);
	EXPECT_NE(real.out.find("printk: legacy console [real0] enabled\n"), std::string::npos);
	EXPECT_NE(boot.out.find("legacy console [real0] enabled"), std::string::npos);
	EXPECT_FALSE(boot.con.flags & k::CON_ENABLED);
	EXPECT_FALSE(k::have_boot_console);
	real.out.clear();
	boot.out.clear();
	pr_info("after\n");
	EXPECT_EQ(real.out, "[    0.000000] after\n");
	EXPECT_EQ(boot.out, "");

	// Registering it again changes nothing.
	k::register_console(&real.con);
	real.out.clear();
	pr_info("once\n");
	// A console listed twice would print this line twice.
	EXPECT_EQ(real.out, "[    0.000000] once\n");
	EXPECT_EQ(k::unregister_console(&real.con), 0);
	EXPECT_EQ(k::unregister_console(&real.con), -ENODEV);
	EXPECT_FALSE(k::have_legacy_console);
}

TEST(Printk, LevelPrefixes)
{
	k::printk_info info;
	std::string text;
	// With two levels in front of the text the first wins: KERN_ERR is 3, so the record gets 3 and
	// not 6, and both prefixes are removed.
	printk(KERN_ERR KERN_INFO "text\n");
	ASSERT_TRUE(last_record(&info, &text));
	EXPECT_EQ(info.level, 3u);
	EXPECT_EQ(text, "text");
	EXPECT_TRUE(info.flags & k::LOG_NEWLINE);

	// The octal escape ends after three digits, so this is the byte 1 followed by '9'. As 9 is no
	// valid level, both bytes stay in the text and the default level applies.
	printk("\0019 odd\n");
	ASSERT_TRUE(last_record(&info, &text));
	EXPECT_EQ(info.level, (unsigned)default_message_loglevel);
	EXPECT_EQ(text, "\0019 odd");

	printk("plain\n");
	ASSERT_TRUE(last_record(&info, &text));
	EXPECT_EQ(info.level, 4u);

	int level = LOGLEVEL_DEFAULT;
	k::u8 flags = 0;
	// Three prefixes of two bytes each make 6. KERN_CONT sets only the flag, KERN_DEBUG sets level
	// 7, and the later KERN_ERR is skipped over without replacing it.
	EXPECT_EQ(k::printk_parse_prefix(KERN_CONT KERN_DEBUG KERN_ERR "x", &level, &flags), 6u);
	EXPECT_EQ(level, 7);
	EXPECT_EQ(flags, k::LOG_CONT);
}

TEST(Printk, ContinuationJoinsTheOpenLine)
{
	k::printk_info info;
	std::string text;
	// The next number to be reserved shows how many records were made: three calls that join up
	// must raise it by one.
	k::u64 before = k::prb_next_reserve_seq(k::prb);
	pr_info("abc");
	pr_cont("def");
	pr_cont("ghi\n");
	EXPECT_EQ(k::prb_next_reserve_seq(k::prb), before + 1);
	ASSERT_TRUE(last_record(&info, &text));
	EXPECT_EQ(text, "abcdefghi");
	EXPECT_EQ(info.level, 6u);
	EXPECT_TRUE(info.flags & k::LOG_NEWLINE);

	// After a complete line a continuation starts a record of its own.
	pr_cont("orphan\n");
	EXPECT_EQ(k::prb_next_reserve_seq(k::prb), before + 2);
	ASSERT_TRUE(last_record(&info, &text));
	EXPECT_EQ(text, "orphan");
	EXPECT_TRUE(info.flags & k::LOG_CONT);
}

TEST(Printk, LongMessageCutToOneRecord)
{
	std::string big(3000, 'x');
	int n = printk("%s\n", big.c_str());
	// The return value is the length after the cut, not the 3001 characters asked for.
	EXPECT_EQ(n, 1023);
	// Cut before its newline, the record stays open until the next one.
	pr_info("next\n");
	static char buf[2048];
	k::printk_info info;
	k::prb_record r;
	k::prb_rec_init_rd(&r, &info, buf, sizeof(buf));
	// "next" is the newest record, so the long one is two before the next number.
	ASSERT_TRUE(k::prb_read_valid(k::prb, k::prb_next_seq(k::prb) - 2, &r));
	EXPECT_EQ(info.text_len, 1023u);
	EXPECT_EQ(std::string(buf, 1023), big.substr(0, 1023));
}

TEST(Printk, ConsoleLevelFiltersAndDroppedIsCarried)
{
	TestConsole con("lvl", 0, 0);
	k::register_console(&con.con);
	con.out.clear();
	int saved = console_loglevel;
	// Only levels below this number are printed: err (3) passes, info (6) does not.
	console_loglevel = 4;
	pr_info("hidden\n");
	pr_err("shown\n");
	EXPECT_EQ(con.out, "[    0.000000] shown\n");
	console_loglevel = saved;

	// Records lost before the console printed them are announced.
	con.out.clear();
	// While the console lock is held the messages are stored but not printed, so the flood
	// overruns the log and the console's next record is overwritten. Unlocking then prints what is
	// left.
	k::console_lock();
	k::u64 at = con.con.seq;
	for (int i = 0; i < 5000; i++)
		pr_info("flood %d\n", i);
	k::console_unlock();
	EXPECT_GT(k::prb_first_valid_seq(k::prb), at);
	// The notice about dropped messages is not a record, so it starts the output without a time
	// stamp.
	EXPECT_EQ(con.out.rfind("[    0.000000] ** ", 0), std::string::npos);
	EXPECT_EQ(con.out.find("** "), 0u);
	EXPECT_NE(con.out.find(" printk messages dropped **\n[    0.000000] flood "), std::string::npos);
	EXPECT_NE(con.out.find("flood 4999\n"), std::string::npos);
	// con is a local object, so it has to leave the console list before the test returns.
	k::unregister_console(&con.con);
}

TEST(Printk, RecordTextLinesAndCut)
{
	char buf[64] = "a\nbb\nccc";
	k::printk_info info{};
	info.text_len = 8;
	info.level = 3;
	k::prb_record r;
	k::prb_rec_init_rd(&r, &info, buf, sizeof(buf));
	// The lines are expanded in place, each with its own prefix. With "<3>" and the time stamp a
	// prefix is 18 characters, so the output takes 20 + 21 + 22 = 63 bytes and, with the
	// terminator, exactly fills buf.
	size_t len = k::record_print_text(&r, true, true);
	EXPECT_EQ(std::string(buf, len), "<3>[    0.000000] a\n<3>[    0.000000] bb\n<3>[    0.000000] ccc\n");

	// Too small for all three: the line that does not fit is dropped.
	char small[40] = "a\nbb\nccc";
	info.text_len = 8;
	k::prb_rec_init_rd(&r, &info, small, sizeof(small));
	// Without the level a prefix is 15 characters. The first two lines take 17 + 18 = 35 of the 40
	// bytes; the third needs 19 more and is left out whole, not cut in the middle.
	len = k::record_print_text(&r, false, true);
	EXPECT_EQ(std::string(small, len), "[    0.000000] a\n[    0.000000] bb\n");
	EXPECT_EQ(small[len], '\0');
}

TEST(Printk, DeferredLevelDoesNotPrintFromCaller)
{
	TestConsole con("def", 0, 0);
	k::register_console(&con.con);
	con.out.clear();
	printk_deferred(KERN_ERR "later\n");
	EXPECT_EQ(con.out, "");
	pr_err("now\n");
	// The direct message prints everything the console has not seen yet, so the deferred line
	// comes out first, in log order.
	EXPECT_EQ(con.out, "[    0.000000] later\n[    0.000000] now\n");
	k::unregister_console(&con.con);
}

TEST(Printk, BootDelayOption)
{
	struct {
		const char *cmdline;
		int boot_delay;
	} cases[] = {
		{"boot_delay=500", 500},
		{"boot_delay=10000", 10000},
		{"boot_delay=10001", 0},
	};
	// 10000 is the largest delay accepted. The last case runs with 10000 still set from the one
	// before, so its 0 shows that a value out of range resets the delay rather than leaving it
	// alone.
	for (auto &c : cases) {
		SCOPED_TRACE(c.cmdline);
		char buf[32];
		strcpy(buf, c.cmdline);
		k::parse_early_options(buf);
		EXPECT_EQ(k::boot_delay, c.boot_delay);
	}
	k::boot_delay = 0;
}

TEST(Printk, TimedRatelimit)
{
	unsigned long last = 0;
	EXPECT_TRUE(k::printk_timed_ratelimit(&last, 100));
	EXPECT_EQ(last, k::jiffies);
	EXPECT_FALSE(k::printk_timed_ratelimit(&last, 100));
	// A tick is 10 ms here. The refused call must not move last, or the single tick added below
	// would not be enough to pass.
	fakes::advance_jiffies(10); // exactly 100 ms: not more than the interval
	EXPECT_FALSE(k::printk_timed_ratelimit(&last, 100));
	fakes::advance_jiffies(1);
	EXPECT_TRUE(k::printk_timed_ratelimit(&last, 100));
	EXPECT_EQ(last, k::jiffies);
}

} // namespace
