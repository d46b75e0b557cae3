// Scalable bitmap and bitmap queue: geometry, allocation with hints and
// deferred clears, shallow and batch allocation, wake batching, the text
// dumps, and allocation on four simulated CPUs.
#include <gtest/gtest.h>
#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <set>
#include <string>
#include <vector>
#include "board/board.h"
#include "support/tasks.h"
#include "support/timers.h"
#include "fakes/fakes.h"
#include "morva/cpumask.h"
#include "morva/percpu.h"
#include "morva/sbitmap.h"
#include "morva/sched.h"

namespace k = kernel;

// The seq_file the dumps write into: the test's own text buffer.
struct kernel::seq_file {
	std::string text;
};

namespace kernel {
void seq_printf(struct seq_file *m, const char *fmt, ...)
{
	char buf[512];
	va_list ap;
	va_start(ap, fmt);
	int n = std::vsnprintf(buf, sizeof(buf), fmt, ap);
	va_end(ap);
	m->text.append(buf, (size_t)n);
}
void seq_putc(struct seq_file *m, char c) { m->text.push_back(c); }
void seq_write(struct seq_file *m, const void *data, size_t len) { m->text.append((const char *)data, len); }
} // namespace kernel

namespace {

// Every test sees four possible CPUs, 0 to 3, since 0xf replaces the first mask word. The old mask
// is put back afterwards, so a test that changes it further cannot affect the next one.
struct cpus_fixture : ::testing::Test {
	k::cpumask saved;
	void SetUp() override
	{
		fakes::reset_warnings();
		saved = k::__cpu_possible_mask;
		k::__cpu_possible_mask.bits[0] = 0xf;
	}
	void TearDown() override { k::__cpu_possible_mask = saved; }
};

using Sbitmap = cpus_fixture;

// Returns a pointer, so a test can plant a hint as well as read one. It needs a bitmap that was
// set up with hints.
unsigned int *hint(const k::sbitmap &sb, unsigned int cpu) { return per_cpu_ptr(sb.alloc_hint, cpu); }

// Each word holds 1 << shift bits except the last, which holds the remainder: depth 100 with shift
// 4 has seven words, and the last has 100 - (6 << 4) = 4.
unsigned int map_depth(const k::sbitmap &sb, unsigned int i)
{
	return i == sb.map_nr - 1 ? sb.depth - (i << sb.shift) : 1u << sb.shift;
}

TEST_F(Sbitmap, GeometryFromDepth)
{
	// With shift -1 the library picks the word size: the largest shift up to 5 that still fills
	// four words. Depth 100 gets shift 4, as 4 << 4 = 64 fits and 4 << 5 = 128 does not. Depth 3
	// cannot fill four words at any shift and keeps 5.
	struct {
		unsigned depth;
		unsigned shift, map_nr, last;
	} cases[] = {
		{3, 5, 1, 3},   {4, 0, 4, 1},    {7, 0, 7, 1},    {8, 1, 4, 2},    {15, 1, 8, 1},
		{16, 2, 4, 4},  {31, 2, 8, 3},   {32, 3, 4, 8},   {63, 3, 8, 7},   {64, 4, 4, 16},
		{100, 4, 7, 4}, {127, 4, 8, 15}, {128, 5, 4, 32}, {1000, 5, 32, 8},
	};
	for (auto &c : cases) {
		k::sbitmap sb{};
		ASSERT_EQ(k::sbitmap_init_node(&sb, c.depth, -1, GFP_KERNEL, -1, false, true), 0) << c.depth;
		EXPECT_EQ(sb.shift, c.shift) << c.depth;
		EXPECT_EQ(sb.map_nr, c.map_nr) << c.depth;
		EXPECT_EQ(map_depth(sb, sb.map_nr - 1), c.last) << c.depth;
		// Hints are seeded per CPU, so their values vary; the rule is only that each lies below
		// the depth.
		for (unsigned cpu = 0; cpu < 4; cpu++)
			EXPECT_LT(*hint(sb, cpu), c.depth);
		k::sbitmap_free(&sb);
	}

	k::sbitmap sb{};
	// Shift 6 asks for 64 bits in a word that has 32, so it is refused.
	EXPECT_EQ(k::sbitmap_init_node(&sb, 64, 6, GFP_KERNEL, -1, false, true), -EINVAL);

	// Depth 0: no map and no hints; the caller's hint field is left alone.
	unsigned int dummy;
	sb.alloc_hint = (unsigned int __percpu *)&dummy;
	ASSERT_EQ(k::sbitmap_init_node(&sb, 0, -1, GFP_KERNEL, -1, false, true), 0);
	EXPECT_EQ(sb.map, nullptr);
	EXPECT_EQ((void *)sb.alloc_hint, (void *)&dummy);
	EXPECT_EQ(sb.map_nr, 0u);
}

TEST_F(Sbitmap, AllocationFailureLeavesNothing)
{
	int before = fakes::live_allocations();
	for (int n = 0; n < 2; n++) { // the word array, then the wait queues
		k::sbitmap_queue sbq{};
		// The argument is how many allocations still succeed: 0 fails the word array, 1 lets it
		// through and fails the wait queues. In the second case the live count below proves the
		// word array was given back.
		fakes::fail_allocations_after(n);
		EXPECT_EQ(k::sbitmap_queue_init_node(&sbq, 64, -1, false, GFP_KERNEL, -1), -ENOMEM);
		fakes::fail_allocations_after(-1);
		EXPECT_EQ(sbq.sb.map, nullptr);
		EXPECT_EQ(fakes::live_allocations(), before);
	}
}

TEST_F(Sbitmap, GetsEveryBitOnceThenFoldsDeferredClears)
{
	k::sbitmap_queue sbq{};
	ASSERT_EQ(k::sbitmap_queue_init_node(&sbq, 100, -1, false, GFP_KERNEL, -1), 0);
	std::set<int> got;
	for (int i = 0; i < 100; i++) {
		int nr = k::__sbitmap_queue_get(&sbq);
		ASSERT_GE(nr, 0);
		ASSERT_LT(nr, 100);
		EXPECT_TRUE(got.insert(nr).second) << "bit " << nr << " handed out twice";
	}
	EXPECT_EQ(k::sbitmap_weight(&sbq.sb), 100u);
	*hint(sbq.sb, 0) = 42;
	// The hint was planted at 42 so that a reset shows. The test thread counts as CPU 0, so the
	// failed get changes that CPU's hint.
	EXPECT_EQ(k::__sbitmap_queue_get(&sbq), -1);
	EXPECT_EQ(*hint(sbq.sb, 0), 0u) << "a full bitmap resets the hint";

	// Freed bits are only deferred: still set in the words.
	k::sbitmap_queue_clear(&sbq, 37, 1);
	k::sbitmap_queue_clear(&sbq, 99, 2);
	// With true the set bits of the words are counted, with false the deferred clears. The plain
	// weight is the difference, 100 - 2 = 98.
	EXPECT_EQ(k::__sbitmap_weight(&sbq.sb, true), 100u);
	EXPECT_EQ(k::__sbitmap_weight(&sbq.sb, false), 2u);
	EXPECT_EQ(k::sbitmap_weight(&sbq.sb), 98u);
	// The last argument of the clear names the CPU whose hint takes the freed bit, so that CPU
	// tries the same bit first next time.
	EXPECT_EQ(*hint(sbq.sb, 1), 37u);
	EXPECT_EQ(*hint(sbq.sb, 2), 99u);

	// No word shows a free bit now, so both gets succeed only by folding the deferred clears of
	// words 2 and 6 (37 >> 4 and 99 >> 4).
	std::set<int> again;
	for (int i = 0; i < 2; i++)
		again.insert(k::__sbitmap_queue_get(&sbq));
	EXPECT_EQ(again, (std::set<int>{37, 99}));
	EXPECT_EQ(k::__sbitmap_queue_get(&sbq), -1);
	EXPECT_EQ(k::__sbitmap_weight(&sbq.sb, false), 0u);

	// A full resize folds as well.
	k::sbitmap_queue_clear(&sbq, 5, 0);
	k::sbitmap_queue_resize(&sbq, 50);
	EXPECT_EQ(sbq.sb.depth, 50u);
	// The resize keeps shift 4, so 50 bits need four words, the last with 2 bits in use.
	EXPECT_EQ(sbq.sb.map_nr, 4u);
	EXPECT_EQ(k::__sbitmap_weight(&sbq.sb, false), 0u);
	// Only bits below the new depth are counted: 50, less the freed bit 5.
	EXPECT_EQ(k::__sbitmap_weight(&sbq.sb, true), 49u);
	k::sbitmap_queue_free(&sbq);
}

TEST_F(Sbitmap, BitmapWithoutHintsWarnsOnce)
{
	k::sbitmap sb{};
	ASSERT_EQ(k::sbitmap_init_node(&sb, 16, -1, GFP_KERNEL, -1, false, false), 0);
	EXPECT_EQ(sb.alloc_hint, nullptr);
	// All 16 bits are free, yet without hints the get refuses. The second call shows that the
	// warning is not repeated.
	EXPECT_EQ(k::sbitmap_get(&sb), -1);
	EXPECT_EQ(k::sbitmap_get(&sb), -1);
	EXPECT_EQ(fakes::warn_count(), 1);
	EXPECT_EQ(fakes::last_warn().file, "lib/sbitmap");
	k::sbitmap_free(&sb);
}

TEST_F(Sbitmap, RoundRobinGoesInOrderAndWrapsBeforeTheLastBit)
{
	k::sbitmap sb{};
	ASSERT_EQ(k::sbitmap_init_node(&sb, 10, -1, GFP_KERNEL, -1, true, true), 0);
	// Round-robin hints start at 0 (not seeded).
	std::vector<int> order;
	for (int i = 0; i < 9; i++) {
		order.push_back(k::sbitmap_get(&sb));
		// Free at once so that only the hint decides.
		unsigned nr = (unsigned)order.back();
		// Depth 10 gets shift 1, so bit 5 is bit 1 of word 2. Setting it in the cleared mask is a
		// deferred free; the word itself keeps the bit until a get folds it.
		sb.map[nr >> sb.shift].cleared |= 1ul << (nr & ((1u << sb.shift) - 1));
	}
	// After bit 8 the next hint would be 9, which is depth - 1, so it wraps to 0 and bit 9 is not
	// reached.
	EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7, 8}));
	EXPECT_EQ(*hint(sb, 0), 0u) << "hint wraps when it reaches depth - 1";
	EXPECT_EQ(k::sbitmap_get(&sb), 0);
	k::sbitmap_free(&sb);
}

TEST_F(Sbitmap, ShallowDepthIsSharedOverTheWords)
{
	// Depth 64: four 16-bit words. A limit of 10 gives 3, 3, 2 and 2 bits.
	struct {
		// The limit covers the whole map, not each word: 8 gives two bits per word, 1 gives a
		// single bit in all, and 1000 is capped by the 64 bits there are.
		unsigned limit, total;
	} cases[] = {{8, 8}, {10, 10}, {1, 1}, {64, 64}, {1000, 64}};
	for (auto &c : cases) {
		k::sbitmap_queue sbq{};
		ASSERT_EQ(k::sbitmap_queue_init_node(&sbq, 64, -1, false, GFP_KERNEL, -1), 0);
		// The smallest limit in the table is 1. Declaring it as the minimum keeps the gets free of
		// warnings, which the check after the loop relies on.
		k::sbitmap_queue_min_shallow_depth(&sbq, 1);
		unsigned n = 0;
		std::vector<unsigned> per_word(4);
		for (;;) {
			int nr = k::sbitmap_queue_get_shallow(&sbq, c.limit);
			if (nr < 0)
				break;
			per_word[(unsigned)nr >> 4]++;
			n++;
			// Nothing is freed in this loop, so more than 64 gets would mean a repeated bit; the
			// assertion also keeps the loop from running forever.
			ASSERT_LE(n, 64u);
		}
		EXPECT_EQ(n, c.total) << c.limit;
		if (c.limit == 10)
			EXPECT_EQ(per_word, (std::vector<unsigned>{3, 3, 2, 2}));
		k::sbitmap_queue_free(&sbq);
	}
	EXPECT_EQ(fakes::warn_count(), 0);

	k::sbitmap_queue sbq{};
	ASSERT_EQ(k::sbitmap_queue_init_node(&sbq, 64, -1, false, GFP_KERNEL, -1), 0);
	k::sbitmap_queue_min_shallow_depth(&sbq, 16);
	EXPECT_GE(k::sbitmap_queue_get_shallow(&sbq, 8), 0);
	EXPECT_GE(k::sbitmap_queue_get_shallow(&sbq, 8), 0);
	EXPECT_EQ(fakes::warn_count(), 1) << "a depth below the minimum warns once and proceeds";
	k::sbitmap_queue_free(&sbq);
}

TEST_F(Sbitmap, WakeBatchTable)
{
	// The batch is the usable depth divided by the eight wait queues, held between 1 and 8: 40 / 8
	// = 5, 4 / 8 rounds up to 1 and 1000 / 8 is cut to 8. A minimum shallow depth caps the usable
	// depth, so 16 / 8 = 2. Users share it: 100 among 3 is about 33 each, giving 4. A 0 in the
	// table skips that call.
	struct {
		unsigned depth, min_shallow, users, batch;
	} cases[] = {
		{4, 0, 0, 1},  {40, 0, 0, 5},    {1000, 0, 0, 8}, {256, 16, 0, 2},
		{7, 0, 0, 1},  {64, 0, 0, 8},    {256, 0, 4, 8},  {256, 0, 8, 4},
		{256, 0, 64, 1}, {100, 0, 3, 4}, {100, 0, 0, 8},
	};
	for (auto &c : cases) {
		k::sbitmap_queue sbq{};
		ASSERT_EQ(k::sbitmap_queue_init_node(&sbq, c.depth, -1, false, GFP_KERNEL, -1), 0);
		// The largest unsigned value means no shallow limit, so the depth alone decides the batch.
		EXPECT_EQ(sbq.min_shallow_depth, ~0u);
		if (c.min_shallow)
			k::sbitmap_queue_min_shallow_depth(&sbq, c.min_shallow);
		if (c.users)
			k::sbitmap_queue_recalculate_wake_batch(&sbq, c.users);
		EXPECT_EQ(sbq.wake_batch, c.batch)
			<< "depth " << c.depth << " min " << c.min_shallow << " users " << c.users;
		k::sbitmap_queue_free(&sbq);
	}

	k::sbitmap_queue sbq{};
	ASSERT_EQ(k::sbitmap_queue_init_node(&sbq, 1000, -1, false, GFP_KERNEL, -1), 0);
	k::sbitmap_queue_resize(&sbq, 24);
	// The resize recomputes the batch: 24 / 8 = 3, where depth 1000 had 8.
	EXPECT_EQ(sbq.wake_batch, 3u);
	k::sbitmap_queue_recalculate_wake_batch(&sbq, 0); // no users: as one
	EXPECT_EQ(sbq.wake_batch, 3u);
	k::sbitmap_queue_free(&sbq);
}

TEST_F(Sbitmap, BatchGetAndClear)
{
	k::sbitmap_queue rr{};
	ASSERT_EQ(k::sbitmap_queue_init_node(&rr, 32, 5, true, GFP_KERNEL, -1), 0);
	unsigned int offset = 99;
	// Batches are not offered in round-robin mode; the empty mask tells the caller to take bits
	// singly.
	EXPECT_EQ(k::__sbitmap_queue_get_batch(&rr, 3, &offset), 0ul);
	k::sbitmap_queue_free(&rr);

	k::sbitmap_queue sbq{};
	ASSERT_EQ(k::sbitmap_queue_init_node(&sbq, 32, 5, false, GFP_KERNEL, -1), 0);
	ASSERT_EQ(sbq.sb.map_nr, 1u);
	EXPECT_EQ(k::__sbitmap_queue_get_batch(&sbq, 3, &offset), 7ul);
	EXPECT_EQ(offset, 0u);
	// A taken bit in the middle of the run is left out of the mask.
	sbq.sb.map[0].word |= 1ul << 4;
	// Bits 0 to 2 are taken, so the run of four starts at 3 and covers bits 3 to 6. Bit 4 is busy,
	// leaving binary 1101 relative to the offset: the caller gets 3, 5 and 6.
	EXPECT_EQ(k::__sbitmap_queue_get_batch(&sbq, 4, &offset), 0xdul);
	EXPECT_EQ(offset, 3u);
	// Deferred clears are folded before the batch looks at the word.
	k::sbitmap_queue_clear(&sbq, 1, 0);
	EXPECT_EQ(k::__sbitmap_queue_get_batch(&sbq, 1, &offset), 1ul);
	EXPECT_EQ(offset, 1u);
	// Bits 0 to 6 are taken, and 32 bits from bit 7 would pass the end of the word.
	EXPECT_EQ(k::__sbitmap_queue_get_batch(&sbq, 32, &offset), 0ul) << "run longer than the room left";

	int tags[] = {100, 102, 101, 105, 106};
	// The offset 100 is taken off each tag, giving bits 0, 2, 1, 5 and 6; they need not be sorted.
	// This path clears the words directly instead of deferring, so bits 3 and 4 are all that is
	// left, and the hint becomes the last tag's bit, 6.
	k::sbitmap_queue_clear_batch(&sbq, 100, tags, 5);
	EXPECT_EQ(sbq.sb.map[0].word, 1ul << 3 | 1ul << 4);
	EXPECT_EQ(*hint(sbq.sb, 0), 6u);
	k::sbitmap_queue_clear_batch(&sbq, 0, tags, 0); // nothing to free
	EXPECT_EQ(sbq.sb.map[0].word, 1ul << 3 | 1ul << 4);

	sbq.sb.map[0].word = 0x7fffffff;
	EXPECT_EQ(k::__sbitmap_queue_get_batch(&sbq, 1, &offset), 0ul) << "a word with only its top bit free is skipped";
	sbq.sb.map[0].word = 0;
	EXPECT_EQ(k::__sbitmap_queue_get_batch(&sbq, 32, &offset), ~0ul);
	k::sbitmap_queue_free(&sbq);

	// Across words: clear_batch flushes its mask when the word changes.
	ASSERT_EQ(k::sbitmap_queue_init_node(&sbq, 16, -1, false, GFP_KERNEL, -1), 0);
	ASSERT_EQ(sbq.sb.shift, 2u);
	for (unsigned i = 0; i < 4; i++)
		sbq.sb.map[i].word = 0xf;
	// With four bits per word, tags 0 and 1 fall in word 0, 5 is bit 1 of word 1, and 14 and 15
	// are bits 2 and 3 of word 3. Word 2 has no tag and must stay full; the last mask has no
	// following word change and must still be written.
	int tags2[] = {0, 1, 5, 14, 15};
	k::sbitmap_queue_clear_batch(&sbq, 0, tags2, 5);
	EXPECT_EQ(sbq.sb.map[0].word, 0xcul);
	EXPECT_EQ(sbq.sb.map[1].word, 0xdul);
	EXPECT_EQ(sbq.sb.map[2].word, 0xful);
	EXPECT_EQ(sbq.sb.map[3].word, 0x3ul);
	k::sbitmap_queue_free(&sbq);
}

// Exclusive waiters that only count their wake-ups.
struct counting_waiter {
	k::sbq_wait w{};
	int woken = 0;
	// The entry sits inside the waiter, so its offset leads back to the counter. Returning 1
	// reports a wake-up, which uses up one of the exclusive wake-ups allowed. The entry is not
	// taken off its queue, so the same waiter can be woken again.
	static int wake(k::wait_queue_entry *e, unsigned, int, void *)
	{
		auto *cw = reinterpret_cast<counting_waiter *>(reinterpret_cast<char *>(e) -
							       offsetof(counting_waiter, w.wait));
		cw->woken++;
		return 1;
	}
};

TEST_F(Sbitmap, WakeUpsArePaidInBatchesOverTheQueues)
{
	k::sbitmap_queue sbq{};
	ASSERT_EQ(k::sbitmap_queue_init_node(&sbq, 32, -1, false, GFP_KERNEL, -1), 0);
	ASSERT_EQ(sbq.wake_batch, 4u);

	// No waiters: frees are not even counted.
	k::sbitmap_queue_wake_up(&sbq, 10);
	EXPECT_EQ(k::atomic_read(&sbq.completion_count), 0);

	counting_waiter cw[3];
	for (int i = 0; i < 3; i++) {
		k::init_waitqueue_func_entry(&cw[i].w.wait, counting_waiter::wake);
		// Waiters on queues 2 and 5 (two on 5).
		k::sbitmap_prepare_to_wait(&sbq, &sbq.ws[i == 0 ? 2 : 5], &cw[i].w, k::TASK_UNINTERRUPTIBLE);
		// Preparing marks the running task as about to sleep. The test does not sleep, so the
		// state has to be set back by hand.
		k::__set_current_state(k::TASK_RUNNING);
	}
	EXPECT_EQ(k::atomic_read(&sbq.ws_active), 3);
	// Preparing again does not count twice.
	k::sbitmap_prepare_to_wait(&sbq, &sbq.ws[2], &cw[0].w, k::TASK_UNINTERRUPTIBLE);
	k::__set_current_state(k::TASK_RUNNING);
	EXPECT_EQ(k::atomic_read(&sbq.ws_active), 3);

	k::sbitmap_queue_wake_up(&sbq, 3);
	EXPECT_EQ(cw[0].woken + cw[1].woken + cw[2].woken, 0) << "below one batch";
	k::sbitmap_queue_wake_up(&sbq, 1);
	// One batch of 4: the waiter on queue 2 and both on queue 5.
	EXPECT_EQ(cw[0].woken, 1);
	EXPECT_EQ(cw[1].woken, 1);
	EXPECT_EQ(cw[2].woken, 1);
	EXPECT_EQ(k::atomic_read(&sbq.wakeup_count), 4);
	// Three waiters use only three of the four wake-ups, so the search goes on through every queue
	// and the index comes round to where it began.
	EXPECT_EQ(k::atomic_read(&sbq.wake_index), 0) << "all eight queues were visited";

	// A batch that the first queue can satisfy stops there.
	k::sbitmap_finish_wait(&sbq, &sbq.ws[5], &cw[1].w);
	k::sbitmap_finish_wait(&sbq, &sbq.ws[5], &cw[2].w);
	EXPECT_EQ(k::atomic_read(&sbq.ws_active), 1);
	// The waiter's queue pointer records that it is counted in ws_active. Clearing it keeps a
	// later finish from lowering the count twice.
	EXPECT_EQ(cw[1].w.sbq, nullptr);
	atomic_set(&sbq.wake_index, 1);
	sbq.wake_batch = 1;
	// This fifth counted free exceeds the 4 already paid for by one, which is a full batch now.
	// The search starts at queue 1, finds it empty, wakes the waiter on queue 2 and leaves the
	// index at 3.
	k::sbitmap_queue_wake_up(&sbq, 1);
	EXPECT_EQ(cw[0].woken, 2);
	EXPECT_EQ(k::atomic_read(&sbq.wake_index), 3);

	// Wakes the waiters whatever the counters say; no free is recorded first.
	k::sbitmap_queue_wake_all(&sbq);
	EXPECT_EQ(cw[0].woken, 3);

	k::sbitmap_finish_wait(&sbq, &sbq.ws[2], &cw[0].w);
	EXPECT_EQ(k::atomic_read(&sbq.ws_active), 0);

	// Attach and detach without sleeping.
	counting_waiter a;
	k::init_waitqueue_func_entry(&a.w.wait, counting_waiter::wake);
	k::sbitmap_add_wait_queue(&sbq, &sbq.ws[0], &a.w);
	k::sbitmap_add_wait_queue(&sbq, &sbq.ws[0], &a.w);
	EXPECT_EQ(k::atomic_read(&sbq.ws_active), 1);
	EXPECT_TRUE(k::waitqueue_active(&sbq.ws[0].wait));
	// Takes only the waiter, since the waiter itself remembers which bitmap queue counted it.
	k::sbitmap_del_wait_queue(&a.w);
	EXPECT_EQ(k::atomic_read(&sbq.ws_active), 0);
	EXPECT_FALSE(k::waitqueue_active(&sbq.ws[0].wait));
	k::sbitmap_queue_free(&sbq);
}

TEST_F(Sbitmap, TextDumps)
{
	k::sbitmap sb{};
	ASSERT_EQ(k::sbitmap_init_node(&sb, 20, -1, GFP_KERNEL, -1, false, true), 0);
	ASSERT_EQ(sb.shift, 2u);
	sb.map[0].word = 1;
	sb.map[4].word = 1ul << 3;
	k::seq_file m;
	k::sbitmap_bitmap_show(&sb, &m);
	// Five words of four bits are packed without gaps: word 0 is the low half of byte 0, and word
	// 4 alone makes the last byte, 08.
	EXPECT_EQ(m.text, "00000000: 0100 08\n");

	// Busy means set and not cleared; 17 bytes make a second line.
	k::sbitmap big{};
	ASSERT_EQ(k::sbitmap_init_node(&big, 136, -1, GFP_KERNEL, -1, false, true), 0);
	big.map[0].word = 0xff;
	big.map[0].cleared = 0x0f;
	big.map[4].word = 0x80;
	m.text.clear();
	k::sbitmap_bitmap_show(&big, &m);
	// Word 0 shows 0xff without its deferred 0x0f, so f0. Word 4 holds the last 8 bits and lands
	// in byte 16, hence the second line at 10 in hex.
	EXPECT_EQ(m.text, "00000000: f000 0000 0000 0000 0000 0000 0000 0000\n00000010: 80\n");

	m.text.clear();
	k::sbitmap_show(&big, &m);
	// Busy is four bits left in word 0 plus one in word 4.
	EXPECT_EQ(m.text, "depth=136\nbusy=5\ncleared=4\nbits_per_word=32\nmap_nr=5\n");
	EXPECT_TRUE(k::sbitmap_any_bit_set(&big));
	big.map[0].cleared = 0xff;
	big.map[4].cleared = 0x80;
	// The words still hold ones, but each is cancelled by a deferred clear, so nothing counts as
	// set.
	EXPECT_FALSE(k::sbitmap_any_bit_set(&big));
	k::sbitmap_free(&big);

	k::sbitmap empty{};
	ASSERT_EQ(k::sbitmap_init_node(&empty, 8, 5, GFP_KERNEL, -1, false, true), 0);
	m.text.clear();
	k::sbitmap_bitmap_show(&empty, &m);
	EXPECT_EQ(m.text, "00000000: 00\n");
	k::sbitmap_free(&empty);
	k::sbitmap_free(&sb);

	k::sbitmap_queue sbq{};
	ASSERT_EQ(k::sbitmap_queue_init_node(&sbq, 64, 5, false, GFP_KERNEL, -1), 0);
	// Overwrites the seeded hints so that the expected text is fixed.
	for (unsigned c = 0; c < 4; c++)
		*hint(sbq.sb, c) = c * 10;
	counting_waiter w;
	k::init_waitqueue_func_entry(&w.w.wait, counting_waiter::wake);
	k::sbitmap_add_wait_queue(&sbq, &sbq.ws[1], &w.w);
	m.text.clear();
	k::sbitmap_queue_show(&sbq, &m);
	EXPECT_EQ(m.text, "depth=64\nbusy=0\ncleared=0\nbits_per_word=32\nmap_nr=2\n"
			  "alloc_hint={0, 10, 20, 30}\nwake_batch=8\nwake_index=0\nws_active=1\nws={\n"
			  "\t{.wait=inactive},\n\t{.wait=active},\n\t{.wait=inactive},\n\t{.wait=inactive},\n"
			  "\t{.wait=inactive},\n\t{.wait=inactive},\n\t{.wait=inactive},\n\t{.wait=inactive},\n"
			  "}\nround_robin=0\nmin_shallow_depth=4294967295\n");
	k::sbitmap_del_wait_queue(&w.w);
	k::sbitmap_queue_free(&sbq);
}

// Four CPUs take and free bits as fast as they can, singly and in batches;
// an owner table catches any bit handed to two holders at once.
struct SbitmapBoard : cpus_fixture {
	// As a member it is built before SetUp runs and destroyed after TearDown, so the simulated
	// CPUs outlast the changed mask.
	board::machine machine;
};

TEST_F(SbitmapBoard, FourCpusNeverShareABit)
{
	for (bool rr : {false, true}) {
		constexpr unsigned depth = 40;
		k::sbitmap_queue sbq{};
		ASSERT_EQ(k::sbitmap_queue_init_node(&sbq, depth, -1, rr, GFP_KERNEL, -1), 0);
		// One slot per bit: the CPU holding it, or -1 when free.
		std::atomic<int> owner[depth];
		for (auto &o : owner)
			o = -1;
		std::atomic<int> doubles{0}, taken{0};
		board::barrier start(4);
		std::vector<board::task *> tasks;
		for (int cpu = 0; cpu < 4; cpu++)
			tasks.push_back(board::task_start(cpu, [&, cpu] {
				start.wait();
				std::vector<int> held;
				for (int round = 0; round < 3000; round++) {
					// Batches give nothing in round-robin mode, so that pass takes single bits
					// only. When the mask is empty the offset is not used.
					if (!rr && round % 3 == 0) {
						unsigned off;
						unsigned long mask = k::__sbitmap_queue_get_batch(&sbq, 3, &off);
						for (unsigned b = 0; b < 32; b++)
							if (mask & (1ul << b))
								held.push_back((int)(off + b));
					} else {
						int nr = k::__sbitmap_queue_get(&sbq);
						if (nr >= 0)
							held.push_back(nr);
					}
					for (int nr : held) {
						// The claim succeeds only from -1; any other value means the bit was
						// handed out while someone still held it.
						int prev = -1;
						if (!owner[nr].compare_exchange_strong(prev, cpu))
							doubles++;
						taken++;
					}
					// Free in a mix of single and batch frees.
					for (int nr : held)
						owner[nr] = -1;
					// The owner slots are reset before the bits are freed. In the other order
					// another CPU could take a bit while the old owner was still recorded and be
					// counted as a false double.
					if (held.size() > 1 && round % 2) {
						k::sbitmap_queue_clear_batch(&sbq, 0, held.data(), (int)held.size());
					} else {
						for (int nr : held)
							k::sbitmap_queue_clear(&sbq, (unsigned)nr, (unsigned)board::this_cpu());
					}
					held.clear();
				}
			}));
		for (auto *t : tasks)
			board::task_join(t);
		EXPECT_EQ(doubles.load(), 0) << "round robin " << rr;
		// A floor on the 12000 rounds, so the test cannot pass merely because most gets failed.
		EXPECT_GT(taken.load(), 4000);
		EXPECT_EQ(k::sbitmap_weight(&sbq.sb), 0u);
		// Everything comes back: the whole depth can be taken again.
		std::set<int> all;
		for (unsigned i = 0; i < depth; i++)
			all.insert(k::__sbitmap_queue_get(&sbq));
		EXPECT_EQ(all.size(), depth);
		// Needed beside the size check, because a single -1 in the set would count as a member.
		EXPECT_EQ(all.count(-1), 0u);
		k::sbitmap_queue_free(&sbq);
	}
}

// Tasks that find no free bit sleep on the queue and are woken by frees.
TEST_F(SbitmapBoard, SleepersAreWokenByFrees)
{
	k::sbitmap_queue sbq{};
	// Two bits for four tasks force some to sleep. The batch is 1, so no free is held back waiting
	// for others.
	ASSERT_EQ(k::sbitmap_queue_init_node(&sbq, 2, -1, false, GFP_KERNEL, -1), 0);
	ASSERT_EQ(sbq.wake_batch, 1u);
	std::atomic<int> holders{0}, max_holders{0}, done{0};
	std::vector<board::task *> tasks;
	for (int cpu = 0; cpu < 4; cpu++)
		tasks.push_back(board::task_start(cpu, [&, cpu] {
			for (int round = 0; round < 200; round++) {
				k::sbq_wait w{};
				k::init_wait_entry(&w.wait, 0);
				struct k::sbq_wait_state *ws = &sbq.ws[(cpu + round) % 8];
				int nr;
				for (;;) {
					nr = k::__sbitmap_queue_get(&sbq);
					if (nr >= 0)
						break;
					k::sbitmap_prepare_to_wait(&sbq, ws, &w, k::TASK_UNINTERRUPTIBLE);
					// The second try comes after joining the queue. A free between the first
					// failed get and the joining would find no waiter to wake, and without this
					// try the task could sleep through it.
					nr = k::__sbitmap_queue_get(&sbq);
					if (nr >= 0)
						break;
					k::schedule();
				}
				// Also reached when the first get succeeded and the waiter never joined; then
				// there is no count to undo. After a successful second get it leaves the queue and
				// makes the task running again.
				k::sbitmap_finish_wait(&sbq, ws, &w);
				int h = ++holders;
				int m = max_holders.load();
				// Raises the maximum without a lock: a failed exchange reloads m, and the loop
				// ends once another task has stored a value at least as large.
				while (h > m && !max_holders.compare_exchange_weak(m, h))
					;
				// Leaves the count before freeing the bit; otherwise the next taker could be
				// counted together with this task and push the maximum above 2.
				--holders;
				k::sbitmap_queue_clear(&sbq, (unsigned)nr, (unsigned)board::this_cpu());
			}
			done++;
		}));
	for (auto *t : tasks)
		board::task_join(t);
	EXPECT_EQ(done.load(), 4);
	EXPECT_LE(max_holders.load(), 2);
	EXPECT_EQ(k::atomic_read(&sbq.ws_active), 0);
	k::sbitmap_queue_free(&sbq);
}

} // namespace
