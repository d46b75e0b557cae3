// Taint text, warnings and the panic message.
#include <gtest/gtest.h>
#include <cstdio>
#include <cstring>
#include <string>
#include <unistd.h>
#include "morva/panic.h"
#include "morva/printk.h"
#include "morva/console.h"
#include "../../kernel/printk/printk_ringbuffer.h"

namespace k = kernel;

namespace {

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

void stderr_write(k::console *, const char *s, unsigned n) { ssize_t r = write(2, s, n); (void)r; }

void va_warn(const char *fmt, ...)
{
	va_list ap;
	va_start(ap, fmt);
	k::__warn("kernel/x.cpp", 12, nullptr, TAINT_WARN, nullptr, fmt, &ap);
	va_end(ap);
}

TEST(Taint, TextForms)
{
	EXPECT_STREQ(k::print_tainted(), "Not tainted");
	EXPECT_STREQ(k::print_tainted_verbose(), "Not tainted");
	k::add_taint(TAINT_WARN, LOCKDEP_STILL_OK);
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
	k::u64 from = k::prb_next_reserve_seq(k::prb);
	va_warn("odd value %d\n", 7);
	std::string log = log_since(from);
	EXPECT_NE(log.find("------------[ cut here ]------------\n"), std::string::npos);
	EXPECT_NE(log.find("WARNING: CPU: 0 PID: 0 at kernel/x.cpp:12 "), std::string::npos);
	EXPECT_NE(log.find("odd value 7\n"), std::string::npos);
	EXPECT_NE(log.find("---[ end trace 0000000000000000 ]---\n"), std::string::npos);
	EXPECT_TRUE(k::test_taint(TAINT_WARN));
}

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

} // namespace
