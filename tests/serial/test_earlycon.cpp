// The "earlycon" option with an explicit driver and address, against a
// modelled PL011 on the hosted board.
#include <gtest/gtest.h>
#include <cstring>
#include <string>
#include "board/board.h"
#include "fakes/fakes.h"
#include "morva/serial_core.h"
#include "morva/console.h"
#include "morva/printk.h"
#include "morva/errno.h"

namespace k = kernel;

namespace kernel {
int pl011_early_console_setup(earlycon_device *device, const char *opt);
}

namespace {

// The modelled registers read as 0, and writes at offset 0 are collected as text in `out` with
// their access sizes in `widths`. They must exist before an option is parsed, because a successful
// setup prints its banner through them at once.
class Earlycon : public ::testing::Test {
protected:
	board::machine m;
	std::string out;
	std::vector<unsigned> widths;
	void SetUp() override
	{
		// The driver's table entries are linked only when referred to.
		ASSERT_NE((void *)&k::pl011_early_console_setup, nullptr);
		ASSERT_TRUE(board::mmio_add(0x3f201000, 0x1000,
					    {[](board::u64, unsigned) -> board::u64 { return 0; },
					     [this](board::u64 off, board::u64 val, unsigned size) {
						     if (off == 0) {
							     out += (char)val;
							     widths.push_back(size);
						     }
					     }},
					    "pl011"));
	}
	// The console object is global and would otherwise stay registered after the board and `out`
	// are gone, and keep the next test from starting fresh.
	void TearDown() override { k::unregister_console(&k::early_con); }

	// Hands over a writable copy, cut to 127 characters, through the same entry as the boot
	// option.
	int option(const char *v)
	{
		static char buf[128];
		snprintf(buf, sizeof(buf), "%s", v);
		return k::param_setup_earlycon(buf);
	}
};

TEST_F(Earlycon, ExplicitPl011Address)
{
	EXPECT_EQ(option("pl011,0x3f201000"), 0);
	EXPECT_TRUE(k::early_con.flags & k::CON_ENABLED);
	EXPECT_TRUE(k::early_con.flags & k::CON_BOOT);
	EXPECT_EQ(k::early_console_dev.port.iotype, UPIO_MEM);
	EXPECT_EQ(k::early_console_dev.port.uartclk, 1843200u);
	EXPECT_EQ(k::early_console_dev.port.membase, (unsigned char *)0xffeff000);
	EXPECT_NE(out.find("earlycon: pl11 at MMIO 0x000000003f201000 (options '')\r\n"), std::string::npos);
	ASSERT_FALSE(widths.empty());
	EXPECT_EQ(widths[0], 1u);    // byte stores for plain MMIO
	// Drops the banner so that the next comparison can be exact: each newline becomes "\r\n", and
	// each line gets its own time stamp.
	out.clear();
	pr_info("a\nb\n");
	EXPECT_EQ(out, "[    0.000000] a\r\n[    0.000000] b\r\n");
	// A second option changes nothing and is not an error.
	EXPECT_EQ(option("pl011,mmio32,0x3f201000"), 0);
	// Still byte access, although the second option asked for mmio32.
	EXPECT_EQ(k::early_console_dev.port.iotype, UPIO_MEM);
}

TEST_F(Earlycon, OptionsBaudAndClock)
{
	// The text after the address is kept whole as the options, with the baud rate read first and
	// the clock second. A regshift of 2 spaces registers 1 << 2 = 4 bytes apart.
	EXPECT_EQ(option("pl011,mmio32,0x3f201000,115200,48000000"), 0);
	EXPECT_EQ(k::early_console_dev.port.iotype, UPIO_MEM32);
	EXPECT_EQ(k::early_console_dev.port.regshift, 2);
	EXPECT_EQ(k::early_console_dev.baud, 115200u);
	EXPECT_EQ(k::early_console_dev.port.uartclk, 48000000u);
	EXPECT_STREQ(k::early_console_dev.options, "115200,48000000");
	EXPECT_EQ(widths.at(0), 4u);
}

TEST_F(Earlycon, BadClockKeepsDefaultAndWarns)
{
	// "fast" is not a number, yet the setup succeeds and the baud rate before it still counts.
	EXPECT_EQ(option("pl011,0x3f201000,9600,fast"), 0);
	EXPECT_EQ(k::early_console_dev.port.uartclk, 1843200u);
	EXPECT_EQ(k::early_console_dev.baud, 9600u);
	EXPECT_NE(out.find("earlycon: [9600,fast] unsupported earlycon uart clkrate option\r\n"), std::string::npos);
}

TEST_F(Earlycon, NamesThatMatchNothingOrNoAddress)
{
	// option() reports 0 even when no entry matches. The direct calls to setup_earlycon() below
	// show the error itself.
	EXPECT_EQ(option("uart8250,mmio32,0x1000"), 0);    // no such entry: hidden
	EXPECT_FALSE(k::early_con.flags & k::CON_ENABLED);
	// Starting with "pl011" is not enough for a match; the extra letter makes it another name.
	char pl[] = "pl011x";
	EXPECT_EQ(k::setup_earlycon(pl), -ENOENT);
	char empty[] = "";
	EXPECT_EQ(k::setup_earlycon(empty), -EINVAL);
	// The driver needs mapped registers.
	char bare[] = "pl011";
	EXPECT_EQ(k::setup_earlycon(bare), -ENODEV);
	// And a later good attempt starts clean.
	EXPECT_EQ(option("pl011,0x3f201000"), 0);
	EXPECT_TRUE(k::early_con.flags & k::CON_ENABLED);
}

} // namespace
