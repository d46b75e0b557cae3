// Rate limiting in the board's virtual time: bursts, suppression and the
// suppressed-callbacks report.
#include <gtest/gtest.h>
#include <string>
#include <vector>
#include "support/tasks.h"
#include "support/timers.h"
#include "morva/printk.h"
#include "morva/ratelimit.h"
#include "morva/sched.h"
#include "morva/spinlock.h"
#include "../../kernel/printk/printk_ringbuffer.h"
#include "../../kernel/printk/internal.h"

namespace k = kernel;

namespace {

// Returns the records from seq up to the end as it stood on entry, each as "level:text". Sequence
// numbers that can no longer be read are skipped. The text is copied by its length before the
// shared buffer is reused.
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

TEST(Ratelimit, BurstThenOneSuppressedReport)
{
	DEFINE_RATELIMIT_STATE(rs, 5 * 100, 10); // 5 s at HZ 100
	k::u64 seq = k::prb_next_seq(k::prb);
	int allowed = 0;
	// Calls come at jiffies 0, 10, ... 240, all inside one interval: the first 10 pass and the
	// other 15 are counted as missed.
	for (int i = 0; i < 25; i++) {
		allowed += k::___ratelimit(&rs, "dev_io");
		morva_test::advance_jiffies(10);
	}
	EXPECT_EQ(allowed, 10);
	EXPECT_EQ(rs.missed, 15);
	EXPECT_TRUE(records_since(seq).empty());
	// 250 jiffies so far; the interval ends after 500.
	morva_test::advance_jiffies(260);
	// At jiffy 510 the interval is over. This call reports the misses, clears them and is itself
	// the first of the new burst, so printed is 1.
	EXPECT_EQ(k::___ratelimit(&rs, "dev_io"), 1);
	auto recs = records_since(seq);
	ASSERT_EQ(recs.size(), 1u);
	EXPECT_EQ(recs[0], "4:dev_io: 15 callbacks suppressed");
	EXPECT_EQ(rs.missed, 0);
	EXPECT_EQ(rs.printed, 1);
	// A quiet interval after that reports nothing.
	morva_test::advance_jiffies(600);
	EXPECT_EQ(k::___ratelimit(&rs, "dev_io"), 1);
	EXPECT_EQ(records_since(seq).size(), 1u);
}

TEST(Ratelimit, NoIntervalNoBurstAndContention)
{
	// An interval of 0 turns limiting off, even with a burst of 0. With a real interval, a burst
	// of 0 refuses the call and counts it.
	DEFINE_RATELIMIT_STATE(open, 0, 0);
	for (int i = 0; i < 100; i++)
		EXPECT_EQ(k::___ratelimit(&open, "f"), 1);
	DEFINE_RATELIMIT_STATE(shut, 100, 0);
	EXPECT_EQ(k::___ratelimit(&shut, "f"), 0);
	EXPECT_EQ(shut.missed, 1);

	// Held lock: suppressed without counting it as missed.
	DEFINE_RATELIMIT_STATE(busy, 100, 5);
	// The same thread holds the lock, so ___ratelimit must try it and give up; waiting would hang
	// the test.
	k::raw_spin_lock(&busy.lock);
	EXPECT_EQ(k::___ratelimit(&busy, "f"), 0);
	EXPECT_EQ(busy.missed, 0);
	k::raw_spin_unlock(&busy.lock);
	EXPECT_EQ(k::___ratelimit(&busy, "f"), 1);
}

TEST(Ratelimit, ReportOnReleaseStaysQuiet)
{
	DEFINE_RATELIMIT_STATE(rs, 100, 1);
	rs.flags = k::RATELIMIT_MSG_ON_RELEASE;
	k::u64 seq = k::prb_next_seq(k::prb);
	// The burst is 1, so the first call passes and the second is missed.
	k::___ratelimit(&rs, "g");
	k::___ratelimit(&rs, "g");
	// Goes past the interval, where a state without the flag would print its report.
	morva_test::advance_jiffies(200);
	EXPECT_EQ(k::___ratelimit(&rs, "g"), 1);
	EXPECT_TRUE(records_since(seq).empty());
	EXPECT_EQ(rs.missed, 1); // kept for the owner to report
}

} // namespace
