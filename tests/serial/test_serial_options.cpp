// Console option strings and early-console address texts.
#include <gtest/gtest.h>
#include <string>
#include "morva/serial_core.h"
#include "morva/errno.h"

namespace k = kernel;

namespace {

TEST(SerialOptions, ParseOptionsKeepsDefaultsForMissingFields)
{
	// baud starts at 1, a value none of the strings holds, so 9600 can only come from the parser;
	// the other three start with defaults that "9600" must leave alone.
	int baud = 1, parity = 'n', bits = 8, flow = 'n';
	k::uart_parse_options("9600", &baud, &parity, &bits, &flow);
	EXPECT_EQ(baud, 9600);
	EXPECT_EQ(parity, 'n');
	EXPECT_EQ(bits, 8);
	EXPECT_EQ(flow, 'n');
	// The variables carry over from the call before, so 'e' and 7 must replace the 'n' and 8 kept
	// so far.
	k::uart_parse_options("38400e7", &baud, &parity, &bits, &flow);
	EXPECT_EQ(baud, 38400);
	EXPECT_EQ(parity, 'e');
	EXPECT_EQ(bits, 7);
	k::uart_parse_options("115200n8r", &baud, &parity, &bits, &flow);
	EXPECT_EQ(flow, 'r');
}

TEST(SerialOptions, EarlyconAddresses)
{
	struct Case {
		const char *text;
		int ret;
		unsigned char iotype;
		unsigned long long addr;
		const char *options;
	} cases[] = {
		{"mmio32be,0x1000,115200n8", 0, UPIO_MEM32BE, 0x1000, "115200n8"},
		{"mmio32,0x3f201000", 0, UPIO_MEM32, 0x3f201000, nullptr},
		{"mmio16,0x20", 0, UPIO_MEM16, 0x20, nullptr},
		{"mmio,0x20,9600", 0, UPIO_MEM, 0x20, "9600"},
		{"mmio32native,0x40", 0, UPIO_MEM32, 0x40, nullptr},
		{"io,0x3f8", 0, UPIO_PORT, 0x3f8, nullptr},
		{"0x3f201000", 0, UPIO_MEM, 0x3f201000, nullptr},
		{"0x1fe201000,115200", 0, UPIO_MEM, 0x1fe201000ull, "115200"},
		{"uart,0x1000", -EINVAL, 0, 0, nullptr},
		{"1000", -EINVAL, 0, 0, nullptr},
	};
	for (const Case &c : cases) {
		char buf[64];
		snprintf(buf, sizeof(buf), "%s", c.text);
		unsigned char iotype = 0xff;
		k::resource_size_t addr = 0;
		// A non-null start value, so that a row expecting nullptr passes only if the parser itself
		// clears the pointer.
		char *options = (char *)"unset";
		int ret = k::uart_parse_earlycon(buf, &iotype, &addr, &options);
		EXPECT_EQ(ret, c.ret) << c.text;
		// Failing rows end here; their zero iotype and addr are never compared.
		if (ret)
			continue;
		EXPECT_EQ(iotype, c.iotype) << c.text;
		EXPECT_EQ(addr, c.addr) << c.text;
		if (c.options)
			EXPECT_STREQ(options, c.options) << c.text;
		else
			EXPECT_EQ(options, nullptr) << c.text;
	}
}

TEST(SerialOptions, ConsoleWriteAddsCarriageReturns)
{
	// Static, so that the lambda can reach it without a capture; cleared first because it keeps
	// its text if the test runs again in one process.
	static std::string out;
	out.clear();
	k::uart_port port{};
	k::uart_console_write(&port, "a\nb\n", 4, [](k::uart_port *, unsigned char c) { out += (char)c; });
	EXPECT_EQ(out, "a\r\nb\r\n");
}

} // namespace
