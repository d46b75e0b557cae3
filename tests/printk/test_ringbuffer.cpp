// The log ring buffer on small rings: numbering, wrapping, data-less and
// empty records, continuation, and what readers see.
#include <gtest/gtest.h>
#include <cstring>
#include <string>
#include "../../kernel/printk/printk_ringbuffer.h"

namespace k = kernel;

namespace {

constexpr unsigned kTextBits = 8;    // 256 bytes of text
constexpr unsigned kDescBits = 3;    // 8 descriptors

struct Ring {
	alignas(4) char text[1u << kTextBits];
	k::prb_descriptor descs[1u << kDescBits];
	k::printk_info infos[1u << kDescBits];
	k::printk_ringbuffer rb;
	Ring() { k::prb_init(&rb, text, kTextBits, descs, kDescBits, infos); }

	// Writes a record; final decides between final and plain commit.
	bool write(const std::string &s, k::u32 caller = 0, bool final = true, unsigned *space = nullptr)
	{
		k::prb_reservation e;
		k::prb_record r;
		k::prb_rec_init_wr(&r, s.size());
		if (!k::prb_reserve(&e, &rb, &r))
			return false;
		if (!s.empty())
			memcpy(r.text_buf, s.data(), s.size());
		r.info->text_len = s.size();
		r.info->caller_id = caller;
		if (space)
			*space = k::prb_record_text_space(&e);
		if (final)
			k::prb_final_commit(&e);
		else
			k::prb_commit(&e);
		return true;
	}

	bool extend(const std::string &s, k::u32 caller, bool final, unsigned max = 1024)
	{
		k::prb_reservation e;
		k::prb_record r;
		k::prb_rec_init_wr(&r, s.size());
		if (!k::prb_reserve_in_last(&e, &rb, &r, caller, max))
			return false;
		memcpy(r.text_buf + r.info->text_len, s.data(), s.size());
		r.info->text_len += s.size();
		if (final)
			k::prb_final_commit(&e);
		else
			k::prb_commit(&e);
		return true;
	}

	// Reads the record at or after seq: its seq and text, or false.
	bool read(k::u64 seq, k::u64 *got, std::string *text)
	{
		char buf[512];
		k::printk_info info;
		k::prb_record r;
		k::prb_rec_init_rd(&r, &info, buf, sizeof(buf));
		if (!k::prb_read_valid(&rb, seq, &r))
			return false;
		*got = info.seq;
		text->assign(buf, info.text_len);
		return true;
	}
};

TEST(Ringbuffer, InitialStateAndFirstRecord)
{
	Ring ring;
	EXPECT_EQ(ring.rb.descriptor_ring.head_id, PRB_DESC_ID(-(1u << kDescBits) - 1));
	EXPECT_EQ(ring.rb.text_ring.text_head, -(1u << kTextBits));
	EXPECT_EQ(k::prb_next_reserve_seq(&ring.rb), 0u);
	EXPECT_EQ(k::prb_next_seq(&ring.rb), 0u);
	EXPECT_EQ(k::prb_first_valid_seq(&ring.rb), 0u);

	ASSERT_TRUE(ring.write("hello"));
	EXPECT_EQ(k::prb_next_reserve_seq(&ring.rb), 1u);
	EXPECT_EQ(k::prb_next_seq(&ring.rb), 1u);
	k::u64 seq;
	std::string text;
	ASSERT_TRUE(ring.read(0, &seq, &text));
	EXPECT_EQ(seq, 0u);
	EXPECT_EQ(text, "hello");
	// It landed in slot 0.
	EXPECT_EQ(ring.infos[0].seq, 0u);
	EXPECT_EQ(ring.infos[0].text_len, 5u);
}

// The static buffer starts in the same state prb_init gives.
TEST(Ringbuffer, StaticBufferMatchesInit)
{
	const k::prb_descriptor_ring &d = k::printk_rb_static.descriptor_ring;
	// Nothing in this program logs, so the static buffer is untouched.
	ASSERT_EQ(k::prb, &k::printk_rb_static);
	ASSERT_EQ(k::prb_next_reserve_seq(k::prb), 0u);
	EXPECT_EQ(d.desc_count_bits, 12u);
	EXPECT_EQ(d.head_id, 0x3fffefffu);
	EXPECT_EQ(d.tail_id, 0x3fffefffu);
	EXPECT_EQ(d.descriptors[4095].state_word, 0xffffefffu);
	EXPECT_EQ(d.descriptors[4095].text_block.begin, PRB_FAILED_LPOS);
	EXPECT_EQ(d.infos[0].seq, (k::u64)-4096);
	EXPECT_EQ(k::printk_rb_static.text_ring.text_size_bits, 17u);
	EXPECT_EQ(k::printk_rb_static.text_ring.text_head, 0xfffe0000u);
	EXPECT_EQ(k::printk_rb_static.text_ring.text_tail, 0xfffe0000u);
}

TEST(Ringbuffer, EmptyTextUsesNoDataBlock)
{
	Ring ring;
	k::u32 head = ring.rb.text_ring.text_head;
	unsigned space = 99;
	ASSERT_TRUE(ring.write("", 0, true, &space));
	EXPECT_EQ(space, 0u);
	EXPECT_EQ(ring.rb.text_ring.text_head, head);
	k::u64 seq;
	std::string text = "x";
	ASSERT_TRUE(ring.read(0, &seq, &text));
	EXPECT_EQ(text, "");
	EXPECT_EQ(ring.descs[0].text_block.begin, PRB_EMPTY_LINE_LPOS);
}

TEST(Ringbuffer, LargestTextFitsOneMoreIsRefused)
{
	Ring ring;
	std::string big((1u << kTextBits) - 8, 'a');
	unsigned space;
	ASSERT_TRUE(ring.write(big, 0, true, &space));
	EXPECT_EQ(space, (1u << kTextBits) - 4);
	k::u64 seq;
	std::string text;
	ASSERT_TRUE(ring.read(0, &seq, &text));
	EXPECT_EQ(text, big);

	k::prb_reservation e;
	k::prb_record r;
	k::prb_rec_init_wr(&r, big.size() + 1);
	EXPECT_FALSE(k::prb_reserve(&e, &ring.rb, &r));
	EXPECT_EQ(r.text_buf, nullptr);
	EXPECT_EQ(r.info, nullptr);
}

// A block that would straddle the end of the ring starts over at index 0 and
// is charged for the wasted tail.
TEST(Ringbuffer, BlockAtRingEndMovesToStart)
{
	Ring ring;
	ASSERT_TRUE(ring.write(std::string(200, 'a')));    // block of 204 bytes
	unsigned space;
	ASSERT_TRUE(ring.write(std::string(60, 'b'), 0, true, &space));    // 64 bytes: does not fit in 52
	EXPECT_EQ(space, 52u + 64u);
	k::u64 seq;
	std::string text;
	// The first record had to go to make room.
	ASSERT_TRUE(ring.read(0, &seq, &text));
	EXPECT_EQ(seq, 1u);
	EXPECT_EQ(text, std::string(60, 'b'));
	EXPECT_EQ(memcmp(ring.text + 4, text.data(), 60), 0);
	EXPECT_EQ(k::prb_first_valid_seq(&ring.rb), 1u);
}

TEST(Ringbuffer, WrapMovesReadersToOldest)
{
	Ring ring;
	const int n = 3 * (1 << kDescBits) + 3;
	for (int i = 0; i < n; i++)
		ASSERT_TRUE(ring.write("rec" + std::to_string(i)));
	k::u64 oldest = k::prb_first_valid_seq(&ring.rb);
	EXPECT_GT(oldest, 0u);
	EXPECT_EQ(k::prb_next_seq(&ring.rb), (k::u64)n);
	EXPECT_EQ(k::prb_next_reserve_seq(&ring.rb), (k::u64)n);

	// A reader with an overwritten seq gets the oldest record; the gap is
	// its loss.
	k::u64 seq;
	std::string text;
	ASSERT_TRUE(ring.read(2, &seq, &text));
	EXPECT_EQ(seq, oldest);
	EXPECT_EQ(text, "rec" + std::to_string(oldest));
	// Everything from the oldest on reads back in order.
	for (k::u64 s = oldest; s < (k::u64)n; s++) {
		ASSERT_TRUE(ring.read(s, &seq, &text));
		EXPECT_EQ(seq, s);
		EXPECT_EQ(text, "rec" + std::to_string(s));
	}
	EXPECT_FALSE(ring.read(n, &seq, &text));
	// The descriptor ring holds at most 8 records.
	EXPECT_GE(oldest, (k::u64)n - 8);
}

TEST(Ringbuffer, CommittedRecordReadableOnceFinalized)
{
	Ring ring;
	ASSERT_TRUE(ring.write("open", 7, false));
	k::u64 seq;
	std::string text;
	EXPECT_FALSE(ring.read(0, &seq, &text));
	EXPECT_EQ(k::prb_next_seq(&ring.rb), 0u);
	EXPECT_EQ(k::prb_next_reserve_seq(&ring.rb), 1u);
	// Reserving the next record finalizes the previous one.
	ASSERT_TRUE(ring.write("next", 7, false));
	ASSERT_TRUE(ring.read(0, &seq, &text));
	EXPECT_EQ(text, "open");
	EXPECT_EQ(k::prb_next_seq(&ring.rb), 1u);
}

TEST(Ringbuffer, ContinuationExtendsOnlyTheSameCallersOpenRecord)
{
	Ring ring;
	ASSERT_TRUE(ring.write("abc", 5, false));
	EXPECT_FALSE(ring.extend("X", 6, false));    // another caller
	ASSERT_TRUE(ring.extend("def", 5, false));
	ASSERT_TRUE(ring.extend("gh", 5, true));     // and closed
	EXPECT_FALSE(ring.extend("i", 5, true));     // finalized: no more
	k::u64 seq;
	std::string text;
	ASSERT_TRUE(ring.read(0, &seq, &text));
	EXPECT_EQ(text, "abcdefgh");

	// After another record was reserved the old one cannot be reopened.
	ASSERT_TRUE(ring.write("one", 5, false));
	ASSERT_TRUE(ring.write("two", 5, false));
	EXPECT_TRUE(ring.extend("+", 5, false));     // extends "two", the newest
	ASSERT_TRUE(ring.write("three", 5, true));
	ASSERT_TRUE(ring.read(1, &seq, &text));
	EXPECT_EQ(text, "one");
	ASSERT_TRUE(ring.read(2, &seq, &text));
	EXPECT_EQ(text, "two+");
}

TEST(Ringbuffer, ExtensionLimitedByMaximum)
{
	Ring ring;
	ASSERT_TRUE(ring.write("0123456789", 1, false));
	EXPECT_FALSE(ring.extend("abc", 1, false, 12));
	// The record stays intact and extendable.
	EXPECT_TRUE(ring.extend("ab", 1, true, 12));
	k::u64 seq;
	std::string text;
	ASSERT_TRUE(ring.read(0, &seq, &text));
	EXPECT_EQ(text, "0123456789ab");
}

// Growing the newest block past the ring's end moves its text to index 0.
TEST(Ringbuffer, ExtensionAcrossRingEndMovesText)
{
	Ring ring;
	ASSERT_TRUE(ring.write(std::string(180, 'a')));            // 184 bytes
	ASSERT_TRUE(ring.write(std::string(40, 'b'), 2, false));   // 44: 184..228
	ASSERT_TRUE(ring.extend(std::string(40, 'c'), 2, true));   // 84: no longer fits before 256
	k::u64 seq;
	std::string text;
	ASSERT_TRUE(ring.read(1, &seq, &text));
	EXPECT_EQ(seq, 1u);
	EXPECT_EQ(text, std::string(40, 'b') + std::string(40, 'c'));
	EXPECT_EQ(memcmp(ring.text + 4, text.data(), text.size()), 0);
	// The record that was in the way is gone.
	EXPECT_EQ(k::prb_first_valid_seq(&ring.rb), 1u);
}

TEST(Ringbuffer, LineCountAndInfoOnlyRead)
{
	Ring ring;
	ASSERT_TRUE(ring.write("a\nb\nc"));
	k::printk_info info;
	unsigned lines = 0;
	ASSERT_TRUE(k::prb_read_valid_info(&ring.rb, 0, &info, &lines));
	EXPECT_EQ(lines, 3u);
	EXPECT_EQ(info.text_len, 5u);
}

// A reservation whose text cannot be placed (the oldest block still being
// written) leaves a data-less record that readers skip.
TEST(Ringbuffer, DatalessRecordIsSkipped)
{
	Ring ring;
	k::prb_reservation hold;
	k::prb_record r;
	k::prb_rec_init_wr(&r, 200);
	ASSERT_TRUE(k::prb_reserve(&hold, &ring.rb, &r));    // still reserved
	memset(r.text_buf, 'h', 200);
	r.info->text_len = 200;

	k::prb_reservation e;
	k::prb_record r2;
	k::prb_rec_init_wr(&r2, 100);
	EXPECT_FALSE(k::prb_reserve(&e, &ring.rb, &r2));    // no room behind the open one
	k::prb_final_commit(&hold);
	ASSERT_TRUE(ring.write("after"));

	k::u64 seq;
	std::string text;
	ASSERT_TRUE(ring.read(0, &seq, &text));
	EXPECT_EQ(seq, 0u);
	ASSERT_TRUE(ring.read(1, &seq, &text));
	EXPECT_EQ(seq, 2u);    // record 1 lost its data
	EXPECT_EQ(text, "after");
}

} // namespace

#include <atomic>
#include <thread>

namespace {

// Several writers and a reader at once on a small ring: every record read
// back is whole, and sequence numbers only grow.
TEST(Ringbuffer, ConcurrentWritersAndReader)
{
	alignas(4) static char text[1 << 12];
	static k::prb_descriptor descs[1 << 6];
	static k::printk_info infos[1 << 6];
	static k::printk_ringbuffer rb;
	k::prb_init(&rb, text, 12, descs, 6, infos);

	std::atomic<bool> done{false};
	std::atomic<int> bad{0}, reads{0};
	std::thread reader([&] {
		char buf[256];
		k::printk_info info;
		k::prb_record r;
		k::prb_rec_init_rd(&r, &info, buf, sizeof(buf));
		k::u64 seq = 0, last = 0;
		bool any = false;
		while (!done.load() || k::prb_read_valid(&rb, seq, &r)) {
			if (!k::prb_read_valid(&rb, seq, &r))
				continue;
			std::string s(buf, info.text_len);
			// "<w>:<len>:" then len copies of the writer's letter.
			int w = 0, len = 0, n = 0;
			if (sscanf(s.c_str(), "%d:%d:%n", &w, &len, &n) != 2 || s.size() != (size_t)(n + len) ||
			    s.find_first_not_of((char)('a' + w), n) != std::string::npos)
				bad++;
			if (any && info.seq <= last)
				bad++;
			last = info.seq;
			any = true;
			seq = info.seq + 1;
			reads++;
		}
	});
	std::vector<std::thread> writers;
	for (int w = 0; w < 4; w++)
		writers.emplace_back([&, w] {
			for (int i = 0; i < 3000; i++) {
				int len = (i * 7 + w * 13) % 120;
				std::string s = std::to_string(w) + ":" + std::to_string(len) + ":" +
						std::string(len, (char)('a' + w));
				k::prb_reservation e;
				k::prb_record r;
				k::prb_rec_init_wr(&r, s.size());
				if (!k::prb_reserve(&e, &rb, &r))
					continue;    // the oldest record was still being written
				memcpy(r.text_buf, s.data(), s.size());
				r.info->text_len = s.size();
				r.info->caller_id = w;
				k::prb_final_commit(&e);
			}
		});
	for (auto &t : writers)
		t.join();
	done = true;
	reader.join();
	EXPECT_EQ(bad.load(), 0);
	EXPECT_GT(reads.load(), 0);
	EXPECT_LE(k::prb_next_seq(&rb), 12000u);
	EXPECT_EQ(k::prb_next_seq(&rb), k::prb_next_reserve_seq(&rb));
}

} // namespace
