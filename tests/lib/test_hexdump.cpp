// Hex conversion, hex dumps, MAC addresses, BCD and error names.
#include <gtest/gtest.h>
#include <cstring>
#include <string>
#include <vector>
#include "fakes/fakes.h"
#include "morva/bcd.h"
#include "morva/console.h"
#include "morva/printk.h"
#include "morva/errname.h"
#include "morva/errno.h"
#include "morva/hexdump.h"
#include "morva/kern_levels.h"

namespace k = kernel;

namespace {

TEST(Hex, ToBin)
{
	for (int c = 0; c < 256; c++) {
		int want = -1;
		if (c >= '0' && c <= '9')
			want = c - '0';
		else if (c >= 'a' && c <= 'f')
			want = c - 'a' + 10;
		else if (c >= 'A' && c <= 'F')
			want = c - 'A' + 10;
		EXPECT_EQ(k::hex_to_bin((unsigned char)c), want) << c;
	}
	k::u8 out[3] = {0, 0, 0};
	// The count is in output bytes, so 3 consumes six digits.
	EXPECT_EQ(k::hex2bin(out, "a1B2c3", 3), 0);
	EXPECT_EQ(out[0], 0xa1);
	EXPECT_EQ(out[2], 0xc3);
	k::u8 part[3] = {0, 0, 0};
	EXPECT_EQ(k::hex2bin(part, "12z4", 2), -EINVAL); // bad low nibble of the 2nd byte
	// Bytes converted before the bad digit stay written; the byte that holds it is not stored.
	EXPECT_EQ(part[0], 0x12);
	EXPECT_EQ(part[1], 0);
	// The x filler shows that bin2hex adds no terminator: it returns the end of its four digits
	// and the rest stays as it was.
	char h[8] = "xxxxxxx";
	EXPECT_EQ(k::bin2hex(h, "\x0a\xff", 2), h + 4);
	EXPECT_EQ(std::string(h), "0affxxx");
}

std::string dump(const void *buf, size_t len, int rowsize, int groupsize, bool ascii, size_t linebuflen = 200,
		 int *ret = nullptr)
{
	char line[200];
	// The filler has no zero byte, so the returned string ends where the dump itself put its
	// terminator.
	std::memset(line, '@', sizeof line);
	int r = k::hex_dump_to_buffer(buf, len, rowsize, groupsize, line, linebuflen, ascii);
	if (ret)
		*ret = r;
	return line;
}

TEST(Hex, DumpToBuffer)
{
	const unsigned char b[] = {0x01, 0x02, 0x03, 0x04, 'A', 'b', 0x7f, ' ',
				   0x80, 0xff, '0', '~', 9, 10, 11, 12,
				   0x10, 0x11, 0x12, 0x13, 0x14, 0x15, 0x16, 0x17};
	int r;
	// A group prints as one number in the machine's byte order, so on a little-endian CPU the
	// bytes 01 02 03 04 read 04030201.
	EXPECT_EQ(dump(b, 4, 16, 4, false, 200, &r), "04030201");
	EXPECT_EQ(r, 8);
	// Three bytes do not divide into groups of two, so the dump falls back to single bytes.
	EXPECT_EQ(dump(b, 3, 16, 2, false), "01 02 03");
	EXPECT_EQ(dump(b, 8, 16, 8, false), "207f624104030201");
	EXPECT_EQ(dump(b, 4, 16, 2, false), "0201 0403");
	EXPECT_EQ(dump(b, 4, 16, 3, false), "01 02 03 04"); // not a power of two

	std::string line = dump(b, 16, 16, 1, true, 200, &r);
	// Sixteen bytes take 47 columns and two spaces follow, so the text starts at column 49. 'A' is
	// the fifth byte, hence the 4.
	EXPECT_EQ(line.find("Ab. "), 49u + 4);
	EXPECT_EQ(line.substr(0, 47), "01 02 03 04 41 62 7f 20 80 ff 30 7e 09 0a 0b 0c");
	EXPECT_EQ(line.substr(49), "....Ab. ..0~....");
	EXPECT_EQ(r, 65);
	line = dump(b, 24, 32, 1, true, 200, &r);
	// The text column depends on the row size, not the length: 32 * 3 + 1 is 97, even with only 24
	// bytes to show.
	EXPECT_EQ(line.size(), 97u + 24);
	EXPECT_EQ(line.substr(97, 4), "....");
	EXPECT_EQ(dump(b, 40, 12, 1, false).size(), 16u * 3 - 1); // rowsize 12 -> 16, len cut

	// Measuring and overflow never write past the buffer.
	EXPECT_EQ(k::hex_dump_to_buffer(b, 16, 16, 1, nullptr, 0, true), 65);
	EXPECT_EQ(k::hex_dump_to_buffer(b, 16, 16, 4, nullptr, 0, false), 35);
	// Only 8 of the 10 bytes are offered to the dump, so small[8] is a guard byte.
	char small[10];
	std::memset(small, '@', sizeof small);
	r = k::hex_dump_to_buffer(b, 16, 16, 4, small, 8, false);
	// The result is the full length needed, four groups of eight digits and three spaces, even
	// when the output is cut.
	EXPECT_EQ(r, 35);
	EXPECT_EQ(small[8], '@');
	r = k::hex_dump_to_buffer(b, 16, 16, 1, small, 8, true);
	EXPECT_STREQ(small, "01 02 0");
	EXPECT_EQ(small[8], '@');
	EXPECT_EQ(dump(b, 0, 16, 1, true, 200, &r), "");
	EXPECT_EQ(r, 0);
}

// Captures what the log hands to its consoles.
std::vector<std::string> console_lines;
// The text comes with an explicit length, so the string is built from count and needs no
// terminator.
void capture_write(k::console *, const char *s, unsigned int count)
{
	console_lines.emplace_back(s, count);
}

TEST(Hex, PrintHexDump)
{
	static k::console con = {};
	std::strcpy(con.name, "hexcap");
	con.write = capture_write;
	con.flags = k::CON_ENABLED;
	k::printk_time = false;
	// Raises the console log level so that KERN_INFO lines get through to the capture.
	k::console_printk[0] = CONSOLE_LOGLEVEL_MOTORMOUTH;
	k::register_console(&con);
	// Cleared after registering, so anything printed by the registration is not counted.
	console_lines.clear();

	// The 16 bytes not listed are zero. At 16 per row, the 20 bytes make a full row and a row of
	// four at offset 0x10.
	const unsigned char b[20] = {0xde, 0xad, 0xbe, 0xef};
	k::print_hex_dump(KERN_INFO, "pfx: ", DUMP_PREFIX_OFFSET, 16, 1, b, sizeof b, false);
	ASSERT_EQ(console_lines.size(), 2u);
	EXPECT_EQ(console_lines[0], "pfx: 00000000: de ad be ef 00 00 00 00 00 00 00 00 00 00 00 00\n");
	EXPECT_EQ(console_lines[1], "pfx: 00000010: 00 00 00 00\n");
	console_lines.clear();
	k::print_hex_dump(KERN_INFO, "", DUMP_PREFIX_NONE, 32, 4, b, 8, true);
	ASSERT_EQ(console_lines.size(), 1u);
	EXPECT_EQ(console_lines[0].substr(0, 17), "efbeadde 00000000");
	k::unregister_console(&con);
}

TEST(Mac, Pton)
{
	k::u8 mac[6] = {1, 1, 1, 1, 1, 1};
	EXPECT_FALSE(k::mac_pton("00-11-22-33-44-55", mac));
	EXPECT_FALSE(k::mac_pton("00:11:22:33:44:5", mac));
	EXPECT_FALSE(k::mac_pton("00:11:22:33:44:5g", mac));
	// The length is right, but the first colon is one place early.
	EXPECT_FALSE(k::mac_pton("0:011:22:33:44:55", mac));
	// The rejected strings that begin with 00 would have changed this byte, so a failed parse
	// leaves the output alone.
	EXPECT_EQ(mac[0], 1);
	EXPECT_TRUE(k::mac_pton("0a:Bb:22:33:44:ff trailing", mac));
	const k::u8 want[6] = {0x0a, 0xbb, 0x22, 0x33, 0x44, 0xff};
	EXPECT_EQ(std::memcmp(mac, want, 6), 0);
}

TEST(Bcd, RoundTrip)
{
	for (unsigned v = 0; v < 100; v++)
		EXPECT_EQ(k::_bcd2bin(k::_bin2bcd(v)), v);
	EXPECT_EQ(k::_bin2bcd(59), 0x59);
	EXPECT_EQ(k::_bcd2bin(0x23), 23u);
	// Digits are not checked: 0xff counts as 15 * 10 + 15.
	EXPECT_EQ(k::_bcd2bin(0xff), 165u);
}

TEST(Errname, Names)
{
	EXPECT_STREQ(k::errname(-517), "-EPROBE_DEFER");
	EXPECT_STREQ(k::errname(-ENOMEM), "-ENOMEM");
	EXPECT_STREQ(k::errname(ENOMEM), "ENOMEM");
	EXPECT_STREQ(k::errname(-133), "-EHWPOISON");
	EXPECT_STREQ(k::errname(-530), "-ERECALLCONFLICT");
	// 41 and 58 are gaps in the errno numbering, while 134 and 531 lie just past the last names of
	// their ranges.
	EXPECT_EQ(k::errname(41), nullptr);
	EXPECT_EQ(k::errname(0), nullptr);
	EXPECT_EQ(k::errname(-58), nullptr);
	EXPECT_EQ(k::errname(-520), nullptr);
	EXPECT_EQ(k::errname(-134), nullptr);
	EXPECT_EQ(k::errname(-531), nullptr);
	// The smallest int has no positive counterpart, so it cannot simply be negated for the lookup.
	EXPECT_EQ(k::errname(-2147483647 - 1), nullptr);
}

} // namespace
