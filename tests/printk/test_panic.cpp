// Taint text, warnings and the panic message.
#include <gtest/gtest.h>
#include <cstdio>
#include <cstring>
#include <string>
#include <unistd.h>
#include "morva/panic.h"
#include "morva/printk.h"
#include "morva/console.h"
#include "morva/init.h"
#include "morva/context_tracking.h"
#include "morva/smp.h"
#include "asm/irqflags.h"
#include "morva/sched.h"
#include "../../kernel/printk/printk_ringbuffer.h"

namespace k = kernel;

namespace {

// Joins the records from the given sequence number on, one per line. The next read starts after
// info.seq, the record really read, because the reader may skip ahead when the requested one is
// gone. The text is taken by length, not up to a terminator.
std::string log_since(k::u64 from)
{
	static char buf[1024];
	std::string all;
	k::printk_info info;
	k::prb_record r;
	k::prb_rec_init_rd(&r, &info, buf, sizeof(buf));
	for (k::u64 s = from; k::prb_read_valid(k::prb, s, &r); s = info.seq + 1)
		all += std::string(buf, info.text_len) + "\n";
	return all;
}

// Death tests match their pattern against the standard error of the child process, so console text
// has to be sent there to be seen.
void stderr_write(k::console *, const char *s, unsigned n) { ssize_t r = write(2, s, n); (void)r; }

// __warn() takes a pointer to a va_list, which needs a variadic caller. The fixed place
// kernel/x.cpp:12 is what the report test looks for.
void va_warn(const char *fmt, ...)
{
	va_list ap;
	va_start(ap, fmt);
	k::__warn("kernel/x.cpp", 12, nullptr, TAINT_WARN, nullptr, fmt, &ap);
	va_end(ap);
}

// Taint bits stay set once added, so this test needs a process that has not warned yet. The death
// tests, which gtest runs first, add theirs in a child process and leave this one untouched.
TEST(Taint, TextForms)
{
	EXPECT_STREQ(k::print_tainted(), "Not tainted");
	EXPECT_STREQ(k::print_tainted_verbose(), "Not tainted");
	k::add_taint(TAINT_WARN, LOCKDEP_STILL_OK);
	// The short form has a fixed width, with blanks for flags that are not set. The verbose form
	// names only the set ones, separated by commas.
	EXPECT_EQ(std::string(k::print_tainted()), "Tainted: " + std::string(8, ' ') + "W" + std::string(9, ' '));
	EXPECT_STREQ(k::print_tainted_verbose(), "Tainted: [W]=WARN");
	k::add_taint(TAINT_TEST, LOCKDEP_STILL_OK);
	EXPECT_STREQ(k::print_tainted_verbose(), "Tainted: [W]=WARN, [N]=TEST");
	EXPECT_TRUE(k::test_taint(TAINT_TEST));
	EXPECT_FALSE(k::test_taint(TAINT_DIE));
	EXPECT_EQ(k::get_taint(), (1ul << TAINT_WARN) | (1ul << TAINT_TEST));
}

TEST(Warn, ReportAndTaint)
{
	// Taken before the warning, this is the number its first record will get, so log_since()
	// leaves out older messages.
	k::u64 from = k::prb_next_reserve_seq(k::prb);
	va_warn("odd value %d\n", 7);
	std::string log = log_since(from);
	EXPECT_NE(log.find("------------[ cut here ]------------\n"), std::string::npos);
	// The warning names the task it happened in.
	std::string site = "WARNING: CPU: 0 PID: " + std::to_string(k::get_current()->pid) + " at kernel/x.cpp:12 ";
	EXPECT_NE(log.find(site), std::string::npos) << log;
	EXPECT_NE(log.find("odd value 7\n"), std::string::npos);
	EXPECT_NE(log.find("---[ end trace 0000000000000000 ]---\n"), std::string::npos);
	EXPECT_TRUE(k::test_taint(TAINT_WARN));
}

TEST(Warn, FromACpuRcuDoesNotWatch)
{
	// Watched: nothing to do. Not watched (idle): RCU watches while the
	// report runs, which moves this CPU's state word on and off again.
	int cpu = k::smp_processor_id();
	int before = k::ct_rcu_watching_cpu_acquire(cpu);
	va_warn("watched\n");
	EXPECT_EQ(k::ct_rcu_watching_cpu_acquire(cpu), before);
	// Interrupts stay off from entering idle until leaving it, as the idle entry and exit calls
	// require.
	unsigned long flags = k::arch_local_irq_save();
	k::ct_idle_enter();
	// Read again because entering idle has itself moved the state word.
	before = k::ct_rcu_watching_cpu_acquire(cpu);
	va_warn("from idle\n");
	// Switching RCU on for the report and off again adds 8 in all, so the CPU ends up unwatched as
	// it was before.
	EXPECT_EQ(k::ct_rcu_watching_cpu_acquire(cpu), before + 8);
	EXPECT_FALSE(k::rcu_is_watching_curr_cpu());
	k::ct_idle_exit();
	k::arch_local_irq_restore(flags);
	EXPECT_TRUE(k::rcu_is_watching_curr_cpu());
}

// The message is passed with a trailing newline. The pattern wants "boom 3" directly followed by
// the closing bracket on the end line, so that newline must have been dropped.
TEST(PanicDeathTest, MessageWithoutDoubledNewline)
{
	EXPECT_DEATH(
		{
			static k::console c{};
			strcpy(c.name, "err");
			c.write = stderr_write;
			c.index = 0;
			k::register_console(&c);
			k::panic("boom %d\n", 3);
		},
		"Kernel panic - not syncing: boom 3\n.*end Kernel panic - not syncing: boom 3 \\]---");
}

// No panic() call is made here: adding a taint whose bit is in the mask is enough. The console is
// registered first so that the message reaches standard error.
TEST(PanicDeathTest, PanicOnTaint)
{
	EXPECT_DEATH(
		{
			static k::console c{};
			strcpy(c.name, "err");
			c.write = stderr_write;
			k::register_console(&c);
			k::panic_on_taint = 1ul << TAINT_BAD_PAGE;
			k::add_taint(TAINT_BAD_PAGE, LOCKDEP_STILL_OK);
		},
		"panic_on_taint set");
}

// The limit counts the warning that reaches it: with 3, the first two return and the third panics.
// The "survived two" line must come before the panic text for the pattern to match.
TEST(PanicDeathTest, WarnLimit)
{
	EXPECT_DEATH(
		{
			static k::console c{};
			strcpy(c.name, "err");
			c.write = stderr_write;
			k::register_console(&c);
			k::warn_limit = 3;
			k::warn_count = 0;
			va_warn("one\n");
			va_warn("two\n");
			fprintf(stderr, "survived two\n");
			va_warn("three\n");
		},
		"survived two.*kernel: system warned too often \\(kernel.warn_limit is 3\\)");
}

// The mask is read as hexadecimal without a prefix, so "200" gives 0x200. A value with too many
// bits is cut to the known flags, while zero, a non-number or a missing value is reported as
// malformed and leaves the mask at 0.
TEST(PanicOptions, OopsAndPanicOnTaint)
{
	struct {
		const char *cmdline;
		int panic_on_oops;
		unsigned long panic_on_taint;
		bool nousertaint;
		bool malformed;
	} cases[] = {
		{"oops=panic", 1, 0, false, false},
		{"oops=continue", 0, 0, false, false},
		{"oops", 0, 0, false, true},
		{"panic_on_taint=200", 0, 0x200, false, false},
		{"panic_on_taint=200,nousertaint", 0, 0x200, true, false},
		{"panic_on_taint=fffffff", 0, TAINT_FLAGS_MAX, false, false},
		{"panic_on_taint=0", 0, 0, false, true},
		{"panic_on_taint=zz", 0, 0, false, true},
		{"panic_on_taint", 0, 0, false, true},
	};
	for (auto &c : cases) {
		SCOPED_TRACE(c.cmdline);
		// The options write to globals, so each row starts from cleared values and cannot pass on
		// what the row before it set.
		k::panic_on_oops = 0;
		k::panic_on_taint = 0;
		k::panic_on_taint_nousertaint = false;
		k::u64 from = k::prb_next_reserve_seq(k::prb);
		char buf[64];
		strcpy(buf, c.cmdline);
		k::parse_early_options(buf);
		EXPECT_EQ(k::panic_on_oops, c.panic_on_oops);
		EXPECT_EQ(k::panic_on_taint, c.panic_on_taint);
		EXPECT_EQ(k::panic_on_taint_nousertaint, c.nousertaint);
		std::string log = log_since(from);
		EXPECT_EQ(log.find("Malformed early option") != std::string::npos, c.malformed) << log;
		if (c.panic_on_taint) {
			char line[96];
			snprintf(line, sizeof(line), "panic_on_taint: bitmask=0x%lx nousertaint_mode=%s\n", c.panic_on_taint,
				 c.nousertaint ? "enabled" : "disabled");
			EXPECT_NE(log.find(line), std::string::npos) << log;
		}
	}
	// A mask left set would make a later taint with one of its bits panic the test process.
	k::panic_on_taint = 0;
	k::panic_on_taint_nousertaint = false;
}

// Once this CPU has claimed the panic, nmi_panic() must come back instead of starting another;
// otherwise the test process would not reach the next line. panic_reset() then gives up the claim.
TEST(Panic, NmiPanicOnThePanickingCpuReturns)
{
	ASSERT_TRUE(k::panic_try_start());
	EXPECT_TRUE(k::panic_on_this_cpu());
	EXPECT_FALSE(k::panic_on_other_cpu());
	k::nmi_panic(nullptr, "again %d", 1);
	EXPECT_TRUE(k::panic_in_progress());
	k::panic_reset();
	EXPECT_FALSE(k::panic_in_progress());
}

// With no pause, printing is allowed even between enter and exit. With a pause set, it is refused
// until oops_exit() has run.
TEST(Oops, FramingAndPauseTurn)
{
	k::u64 from = k::prb_next_reserve_seq(k::prb);
	k::pause_on_oops = 0;
	k::oops_enter();
	EXPECT_TRUE(k::oops_may_print());
	k::oops_exit();
	EXPECT_NE(log_since(from).find("---[ end trace 0000000000000000 ]---\n"), std::string::npos);

	// With a pause, the oopsing CPU holds the turn until its exit counts the
	// pause down and gives it back.
	k::pause_on_oops = 1;
	k::oops_enter();
	EXPECT_FALSE(k::oops_may_print());
	k::oops_exit();
	EXPECT_TRUE(k::oops_may_print());
	k::pause_on_oops = 0;
}

} // namespace
