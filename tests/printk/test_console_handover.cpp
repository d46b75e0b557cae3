// Hand-over from the early console on the board's PL011 to a real console:
// the real one goes on where the boot console stopped, and the boot console
// leaves unless "keep_bootcon" keeps it.
#include <gtest/gtest.h>
#include <cstring>
#include <string>
#include "board/board.h"
#include "morva/console.h"
#include "morva/printk.h"
#include "morva/serial_core.h"

namespace k = kernel;

namespace kernel {
int pl011_early_console_setup(earlycon_device *device, const char *opt);
}

namespace {

std::string real_out;
void real_write(k::console *, const char *s, unsigned n) { real_out.append(s, n); }
k::tty_driver *real_device(k::console *c, int *index)
{
	*index = c->index;
	return nullptr;
}

struct handover_case {
	const char *what;
	int keep_bootcon;
};

class ConsoleHandover : public ::testing::TestWithParam<handover_case> {
protected:
	board::machine m;
	std::string uart_out;
	void SetUp() override
	{
		// The driver's table entries are linked only when referred to.
		ASSERT_NE((void *)&k::pl011_early_console_setup, nullptr);
		ASSERT_TRUE(board::mmio_add(0x3f201000, 0x1000,
					    {[](board::u64, unsigned) -> board::u64 { return 0; },
					     [this](board::u64 off, board::u64 val, unsigned) {
						     if (off == 0)
							     uart_out += (char)val;
					     }},
					    "pl011"));
		real_out.clear();
	}
};

TEST_P(ConsoleHandover, RealConsoleContinuesWhereTheBootConsoleStopped)
{
	const handover_case &c = GetParam();
	k::keep_bootcon = c.keep_bootcon;
	static char opt[] = "pl011,0x3f201000";
	ASSERT_EQ(k::param_setup_earlycon(opt), 0);
	ASSERT_TRUE(k::early_con.flags & k::CON_BOOT);
	pr_info("before the real console\n");
	EXPECT_NE(uart_out.find("before the real console\r\n"), std::string::npos);

	static k::console real{};
	strcpy(real.name, "tty");
	real.write = real_write;
	real.device = real_device;
	real.flags = k::CON_PRINTBUFFER;
	real.index = 0;
	uart_out.clear();
	k::register_console(&real);
	pr_info("after the real console\n");

	// Nothing twice: the boot console printed the log before the hand-over.
	EXPECT_EQ(real_out.find("before the real console"), std::string::npos) << real_out;
	EXPECT_NE(real_out.find("printk: legacy console [tty0] enabled\n"), std::string::npos) << real_out;
	EXPECT_NE(real_out.find("after the real console\n"), std::string::npos) << real_out;
	EXPECT_TRUE(real.flags & k::CON_CONSDEV);
	// The boot console saw the new console arrive.
	EXPECT_NE(uart_out.find("printk: legacy console [tty0] enabled\r\n"), std::string::npos) << uart_out;

	std::string disabled = std::string("printk: legacy bootconsole [") + k::early_con.name +
			       std::to_string(k::early_con.index) + "] disabled";
	bool boot_left = !(k::early_con.flags & k::CON_ENABLED);
	if (c.keep_bootcon) {
		EXPECT_FALSE(boot_left);
		EXPECT_NE(uart_out.find("after the real console\r\n"), std::string::npos) << uart_out;
		EXPECT_EQ(real_out.find(disabled), std::string::npos) << real_out;
		k::unregister_console(&k::early_con);
	} else {
		EXPECT_TRUE(boot_left);
		EXPECT_NE(real_out.find(disabled), std::string::npos) << real_out;
		EXPECT_EQ(uart_out.find("after the real console"), std::string::npos) << uart_out;
	}
	k::unregister_console(&real);
	k::keep_bootcon = 0;
}

INSTANTIATE_TEST_SUITE_P(Cases, ConsoleHandover,
			 ::testing::Values(handover_case{"boot console leaves", 0}, handover_case{"keep_bootcon", 1}),
			 [](const auto &info) { return std::string(info.param.keep_bootcon ? "Keep" : "Leave"); });

} // namespace
