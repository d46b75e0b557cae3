// Sequence buffer: exact-fit and overflow rules of each append kind, the
// hex forms, copying to user memory and logging line by line.
#include <gtest/gtest.h>
#include <cstring>
#include <string>
#include <vector>
#include "board/board.h"
#include "fakes/fakes.h"
#include "morva/errno.h"
#include "morva/printk.h"
#include "morva/seq_buf.h"
#include "../../kernel/printk/printk_ringbuffer.h"
#include "../../kernel/printk/internal.h"

namespace k = kernel;

namespace {

// A text buffer under test with its own storage. Only the first size bytes of mem are handed to
// seq_buf_init, so size may be at most 64. The '#' fill marks bytes no append has touched, which
// lets a test see a write past the end or into an empty buffer.
struct Buf {
	char mem[64];
	k::seq_buf s;
	explicit Buf(unsigned size)
	{
		std::memset(mem, '#', sizeof mem);
		k::seq_buf_init(&s, mem, size);
	}
};

TEST(SeqBuf, PutsPutcAndOverflowIsFinal)
{
	Buf b(10);
	// Nine characters and the terminator fill all 10 bytes, yet len counts only the nine. The next
	// append starts at mem[9] and so overwrites the terminator.
	EXPECT_EQ(k::seq_buf_puts(&b.s, "123456789"), 0);
	EXPECT_EQ(b.s.len, 9u);
	EXPECT_EQ(b.mem[9], '\0');
	EXPECT_EQ(k::seq_buf_putc(&b.s, 'x'), 0); // fills the last byte, no terminator
	EXPECT_EQ(b.s.len, 10u);
	EXPECT_EQ(b.mem[9], 'x');
	EXPECT_FALSE(k::seq_buf_has_overflowed(&b.s));
	EXPECT_EQ(k::seq_buf_putc(&b.s, 'y'), -1);
	// Overflow is recorded as len = size + 1, here 11, which keeps it apart from a buffer that is
	// exactly full at 10. seq_buf_used() caps the count at size again.
	EXPECT_EQ(b.s.len, 11u);
	EXPECT_TRUE(k::seq_buf_has_overflowed(&b.s));
	EXPECT_EQ(k::seq_buf_used(&b.s), 10u);
	EXPECT_EQ(b.mem[10], '#'); // nothing stored past the buffer

	// After a large failed append, even a byte that would fit fails.
	Buf c(10);
	EXPECT_EQ(k::seq_buf_puts(&c.s, "ab"), 0);
	// 2 + 10 characters do not fit in 10 bytes, so nothing is copied and the buffer is marked as
	// overflowed. The mark is what makes the next two calls fail: by the text alone, 8 bytes would
	// still be free.
	EXPECT_EQ(k::seq_buf_puts(&c.s, "0123456789"), -1);
	EXPECT_EQ(k::seq_buf_putc(&c.s, 'z'), -1);
	EXPECT_EQ(k::seq_buf_putmem(&c.s, "", 0), -1);
	EXPECT_STREQ(c.mem, "ab");
}

TEST(SeqBuf, FormattedAppendsNeedRoomForTheTerminator)
{
	Buf a(8);
	EXPECT_EQ(k::seq_buf_printf(&a.s, "%s", "abc"), 0);
	EXPECT_EQ(k::seq_buf_printf(&a.s, "%d", 1234), 0); // 4 of 5 left: fits with terminator
	EXPECT_EQ(a.s.len, 7u);
	EXPECT_STREQ(a.mem, "abc1234");
	Buf b(8);
	EXPECT_EQ(k::seq_buf_printf(&b.s, "abc"), 0);
	// Five bytes are left after "abc", but "12345" needs six with its terminator. The formatter
	// stores "1234" and a terminator, and len becomes 8 + 1 = 9.
	EXPECT_EQ(k::seq_buf_printf(&b.s, "%d", 12345), -1); // exactly the room: overflow
	EXPECT_EQ(b.s.len, 9u);
	EXPECT_STREQ(b.mem, "abc1234"); // the partial text stays, uncounted
	EXPECT_EQ(k::seq_buf_printf(&b.s, "x"), -1);
}

TEST(SeqBuf, PutmemAndHex)
{
	Buf a(4);
	EXPECT_EQ(k::seq_buf_putmem(&a.s, "abcd", 4), 0);
	// A zero-length append to a full buffer succeeds because 4 + 0 does not exceed 4; only an
	// overflowed buffer refuses it.
	EXPECT_EQ(k::seq_buf_putmem(&a.s, "", 0), 0);
	EXPECT_EQ(k::seq_buf_putmem(&a.s, "e", 1), -1);

	const unsigned char nine[9] = {1, 2, 3, 4, 5, 6, 7, 8, 9};
	Buf h(40);
	EXPECT_EQ(k::seq_buf_putmem_hex(&h.s, nine, 9), 0);
	// Bytes are taken in chunks of eight and each chunk is printed last byte first, as a
	// little-endian number, then a space. Nine bytes give 16 + 1 + 2 + 1 = 20 characters.
	EXPECT_EQ(std::string(h.mem, h.s.len), "0807060504030201 09 ");
	// Room for the first chunk's 17 characters only.
	Buf f(19);
	// The second chunk needs 3 more characters, and 17 + 3 = 20 is one more than 19. The first
	// chunk stays in place.
	EXPECT_EQ(k::seq_buf_putmem_hex(&f.s, nine, 9), -1);
	EXPECT_EQ(std::string(f.mem, 17), "0807060504030201 ");
	EXPECT_TRUE(k::seq_buf_has_overflowed(&f.s));
}

TEST(SeqBuf, EmptyBufferWarnsOnEveryAppend)
{
	Buf e(0);
	fakes::reset_warnings();
	EXPECT_EQ(k::seq_buf_printf(&e.s, "x"), -1);
	EXPECT_EQ(k::seq_buf_puts(&e.s, "x"), -1);
	EXPECT_EQ(k::seq_buf_putc(&e.s, 'x'), -1);
	EXPECT_EQ(k::seq_buf_putmem_hex(&e.s, "x", 1), -1);
	// A lower bound, since one append may warn more than once; the reset above keeps warnings of
	// earlier tests out of the count.
	EXPECT_GE(fakes::warn_count(), 4);
	EXPECT_EQ(fakes::last_warn().file, "lib/seq_buf");
	EXPECT_EQ(e.mem[0], '#');
}

TEST(SeqBuf, HexDump)
{
	unsigned char data[20];
	// 0x41 is 'A', so the bytes run from 'A' to 'T' and all show as letters in the text column.
	for (int i = 0; i < 20; i++)
		data[i] = (unsigned char)(0x41 + i);
	char mem[512];
	k::seq_buf s;
	k::seq_buf_init(&s, mem, sizeof mem);
	// Row size 20 is taken as 16.
	EXPECT_EQ(k::seq_buf_hex_dump(&s, "p:", 2, 20, 1, data, 20, true), 0);
	std::string text(mem, s.len);
	// The first row takes 16 bytes and the second the remaining 4, at offset 0x10. The short row's
	// hex part is padded so that both text columns line up.
	EXPECT_EQ(text, "p:00000000: 41 42 43 44 45 46 47 48 49 4a 4b 4c 4d 4e 4f 50  ABCDEFGHIJKLMNOP\n"
			"p:00000010: 51 52 53 54                                      QRST\n");
	k::seq_buf_init(&s, mem, sizeof mem);
	// Groups of four print as little-endian words: bytes 41 42 43 44 become 44434241.
	EXPECT_EQ(k::seq_buf_hex_dump(&s, "", 0, 32, 4, data, 8, false), 0);
	EXPECT_EQ(std::string(mem, s.len), "44434241 48474645\n");
	k::seq_buf_init(&s, mem, 40);
	EXPECT_EQ(k::seq_buf_hex_dump(&s, "", 2, 16, 1, data, 20, true), -1);
}

TEST(SeqBuf, ToUser)
{
	// The mapping ends at 0x11000. A copy that starts four bytes below that can store only four,
	// and 0x20000 lies outside it altogether.
	board::user_map(0x10000, 0x1000, board::uprot::read_write);
	char mem[16];
	k::seq_buf s;
	k::seq_buf_init(&s, mem, sizeof mem);
	k::seq_buf_puts(&s, "hello world");
	char *u = (char *)(uintptr_t)0x10000;
	// Of the 11 characters, 5 remain from offset 6 on, so a count of 100 is cut to 5.
	EXPECT_EQ(k::seq_buf_to_user(&s, u, 6, 100), 5);
	char got[8] = {};
	ASSERT_TRUE(board::user_peek(0x10000, got, 5));
	EXPECT_STREQ(got, "world");
	EXPECT_EQ(k::seq_buf_to_user(&s, u, 0, 3), 3);
	EXPECT_EQ(k::seq_buf_to_user(&s, u, 11, 1), -EBUSY); // start at used
	// A count of zero returns 0 even with a start beyond the text, so the count is judged before
	// the start.
	EXPECT_EQ(k::seq_buf_to_user(&s, u, 50, 0), 0);
	EXPECT_EQ(k::seq_buf_to_user(&s, u, 0, -1), -EFAULT);
	// A partial copy returns the shorter count; none at all is -EFAULT.
	EXPECT_EQ(k::seq_buf_to_user(&s, (char *)(uintptr_t)(0x11000 - 4), 0, 11), 4);
	EXPECT_EQ(k::seq_buf_to_user(&s, (char *)(uintptr_t)0x20000, 0, 11), -EFAULT);
	board::user_reset();
}

// Returns the records from seq up to the end of the log as "level:text". The end is read once,
// before the loop, and numbers that cannot be read are skipped. Each text is copied out by its
// length before the next read reuses the static buffer.
std::vector<std::string> records_since(k::u64 seq)
{
	std::vector<std::string> out;
	static char buf[1024];
	k::printk_info info;
	k::prb_record r;
	k::prb_rec_init_rd(&r, &info, buf, sizeof(buf));
	for (k::u64 n = k::prb_next_seq(k::prb); seq < n; seq++)
		if (k::prb_read_valid(k::prb, seq, &r))
			out.push_back(std::to_string(info.level) + ":" + std::string(buf, info.text_len));
	return out;
}

TEST(SeqBuf, DoPrintkLogsLineByLine)
{
	char mem[32];
	k::seq_buf s;
	k::seq_buf_init(&s, mem, sizeof mem);
	k::seq_buf_puts(&s, "a\nb");
	// Taken before printing, so that only records logged by this call are compared.
	k::u64 seq = k::prb_next_seq(k::prb);
	k::seq_buf_do_printk(&s, KERN_WARNING);
	auto recs = records_since(seq);
	ASSERT_EQ(recs.size(), 2u);
	EXPECT_EQ(recs[0], "4:a");
	EXPECT_EQ(recs[1], "4:b");
	// A full buffer is cut at its last byte; an empty one logs nothing.
	k::seq_buf_init(&s, mem, 4);
	// All four bytes are used and no terminator fits, so ending the string for printing costs the
	// 'w'.
	k::seq_buf_putmem(&s, "xyzw", 4);
	seq = k::prb_next_seq(k::prb);
	k::seq_buf_do_printk(&s, KERN_INFO);
	recs = records_since(seq);
	ASSERT_EQ(recs.size(), 1u);
	EXPECT_EQ(recs[0], "6:xyz");
	k::seq_buf_init(&s, mem, 4);
	seq = k::prb_next_seq(k::prb);
	k::seq_buf_do_printk(&s, KERN_INFO);
	EXPECT_TRUE(records_since(seq).empty());
}

} // namespace
