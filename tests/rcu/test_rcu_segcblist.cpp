// Segmented callback lists: the segment surgery of advancing, accelerating,
// entraining, extracting and inserting, checked against the list's order,
// its tails and its counts.
#include <gtest/gtest.h>
#include <vector>
#include "morva/rcu_segcblist.h"

using namespace kernel;

namespace {

// Each test takes callbacks from a fixed pool, applies one list operation and compares the outcome
// by pool index. build() prepares a list with a chosen split and chosen sequence numbers, and
// segments() turns a list back into index vectors while checking its tails and counts. Expected
// values list the segments in the order done, wait, next-ready, next. The pool must live as long
// as the list, which links its elements directly.
struct cbs {
	callback_head h[16];
	int index(const callback_head *p) const { return (int)(p - h); }
};

// The list as segments of callback indices.
std::vector<std::vector<int>> segments(rcu_segcblist *l, const cbs &c)
{
	std::vector<std::vector<int>> out(SEG_COUNT);
	// link is the address of the pointer that leads to the next callback. A segment's tail holds
	// the same kind of address, so comparing the two finds the segment's end.
	callback_head **link = &l->first;
	int seg = 0;
	for (;;) {
		// This is a loop because an empty segment shares its tail with the one before it, so
		// several segments can end at one place.
		while (seg < SEG_COUNT && l->seg_tail[seg] == link)
			seg++;
		// The end is tested after the tails are passed, so the segments ending at the last
		// callback are counted before the walk stops.
		if (!*link)
			break;
		EXPECT_LT(seg, SEG_COUNT) << "callback beyond the last tail";
		// The expectation above only records a failure, so this check keeps out[seg] within
		// bounds.
		if (seg >= SEG_COUNT)
			break;
		out[seg].push_back(c.index(*link));
		link = &(*link)->next;
	}
	EXPECT_EQ(seg, SEG_COUNT) << "a tail points past the end of the list";
	long n = 0;
	for (int i = 0; i < SEG_COUNT; i++) {
		EXPECT_EQ(l->seg_count[i], (long)out[i].size()) << "segment " << i;
		n += (long)out[i].size();
	}
	// This compares the sum over segments, not the list's total count, because the two differ
	// while extracted callbacks await accounting.
	EXPECT_EQ(rcu_segcblist_n_segment_cbs(l), n);
	return out;
}

using segs = std::vector<std::vector<int>>;

// A list with the given callbacks in SEG_WAIT (for gw) and SEG_NEXT_READY
// (for gr), then `next` unassigned ones.
void build(rcu_segcblist *l, cbs &c, int wait, unsigned long gw, int ready, unsigned long gr, int next)
{
	rcu_segcblist_init(l);
	int k = 0;
	// Enqueueing puts everything in SEG_NEXT. The assigned callbacks are split off below, before
	// the unassigned ones are added.
	for (int i = 0; i < wait + ready; i++)
		rcu_segcblist_enqueue(l, &c.h[k++]);
	if (wait + ready) {
		// Assign the first `wait` to gw and the rest to gr by hand.
		callback_head **t = &l->first;
		// After wait steps t is the address of the last waiting callback's next pointer, which is
		// the tail SEG_WAIT needs. With wait 0 it stays at the list head.
		for (int i = 0; i < wait; i++)
			t = &(*t)->next;
		l->seg_tail[SEG_WAIT] = t;
		// Next-ready takes over the old end of the list, which leaves SEG_NEXT empty with the same
		// tail.
		l->seg_tail[SEG_NEXT_READY] = l->seg_tail[SEG_NEXT];
		l->seg_count[SEG_WAIT] = wait;
		l->seg_count[SEG_NEXT_READY] = ready;
		l->seg_count[SEG_NEXT] = 0;
		l->seg_gp_seq[SEG_WAIT] = gw;
		// Without ready callbacks gr is ignored and the empty segment repeats gw.
		l->seg_gp_seq[SEG_NEXT_READY] = ready ? gr : gw;
	}
	for (int i = 0; i < next; i++)
		rcu_segcblist_enqueue(l, &c.h[k++]);
}

TEST(RcuSegcblist, EnqueueGoesToNextAndCounts)
{
	rcu_segcblist l;
	cbs c;
	rcu_segcblist_init(&l);
	EXPECT_TRUE(rcu_segcblist_is_enabled(&l));
	EXPECT_FALSE(rcu_segcblist_pend_cbs(&l));
	EXPECT_FALSE(rcu_segcblist_ready_cbs(&l));
	for (int i = 0; i < 3; i++)
		rcu_segcblist_enqueue(&l, &c.h[i]);
	EXPECT_EQ(segments(&l, c), (segs{ {}, {}, {}, { 0, 1, 2 } }));
	EXPECT_EQ(rcu_segcblist_n_cbs(&l), 3);
	EXPECT_TRUE(rcu_segcblist_pend_cbs(&l));
	EXPECT_EQ(rcu_segcblist_first_pend_cb(&l), &c.h[0]);
}

TEST(RcuSegcblist, AdvanceTable)
{
	// Every row starts as { }, { 0, 1 }, { 2 }, { 3 }. At seq 13 both 8 and 12 have passed, so 0,
	// 1 and 2 are done, while 3 has no period and stays. In the wrap rows 3 lies 7 after 0ul - 4,
	// so that period counts as over.
	struct {
		const char *what;
		unsigned long gw, gr, seq;
		segs want;
		unsigned long new_gw;
	} cases[] = {
		{ "before the wait segment: nothing moves", 8, 12, 4, { {}, { 0, 1 }, { 2 }, { 3 } }, 8 },
		{ "wait done, ready moves down", 8, 12, 8, { { 0, 1 }, { 2 }, {}, { 3 } }, 12 },
		{ "both done", 8, 12, 13, { { 0, 1, 2 }, {}, {}, { 3 } }, 0 },
		{ "wrap: 3 is after 2^32 - 4", 0ul - 4, 4, 3, { { 0, 1 }, { 2 }, {}, { 3 } }, 4 },
		{ "wrap: 2^32 - 8 is before 2^32 - 4", 0ul - 4, 4, 0ul - 8, { {}, { 0, 1 }, { 2 }, { 3 } }, 0ul - 4 },
	};
	for (auto &t : cases) {
		rcu_segcblist l;
		cbs c;
		build(&l, c, 2, t.gw, 1, t.gr, 1);
		rcu_segcblist_advance(&l, t.seq);
		EXPECT_EQ(segments(&l, c), t.want) << t.what;
		// The number of an empty wait segment carries no meaning, so rows that empty it do not
		// check new_gw.
		if (!t.want[SEG_WAIT].empty())
			EXPECT_EQ(l.seg_gp_seq[SEG_WAIT], t.new_gw) << t.what;
		EXPECT_EQ(rcu_segcblist_n_cbs(&l), 4) << t.what;
	}
}

TEST(RcuSegcblist, AccelerateTable)
{
	// Callbacks behind the last segment with an earlier number than seq move together into the
	// following one. With wait at 4 and seq 8, callbacks 1 and 2 go to next-ready. With 4 and 8
	// both before 12 no segment is free, so callback 2 stays unassigned and the result is false.
	struct {
		const char *what;
		int wait, ready, next;
		unsigned long gw, gr, seq;
		bool assigned;
		segs want;
		unsigned long want_gw, want_gr;
	} cases[] = {
		{ "only new callbacks: they wait for seq", 0, 0, 2, 0, 0, 8, true, { {}, { 0, 1 }, {}, {} }, 8, 8 },
		{ "wait for an earlier period: new ones go to next-ready", 1, 0, 2, 4, 0, 8, true,
		  { {}, { 0 }, { 1, 2 }, {} }, 4, 8 },
		{ "wait already for seq: all merge into it", 1, 1, 1, 8, 12, 8, true, { {}, { 0, 1, 2 }, {}, {} }, 8, 8 },
		{ "both earlier: nothing assigned", 1, 1, 1, 4, 8, 12, false, { {}, { 0 }, { 1 }, { 2 } }, 4, 8 },
		{ "nothing pending after the assigned ones", 1, 0, 0, 4, 0, 8, false, { {}, { 0 }, {}, {} }, 4, 4 },
		{ "wrap: next-ready earlier across zero", 1, 1, 1, 0ul - 8, 0ul - 4, 4, false,
		  { {}, { 0 }, { 1 }, { 2 } }, 0ul - 8, 0ul - 4 },
	};
	for (auto &t : cases) {
		rcu_segcblist l;
		cbs c;
		build(&l, c, t.wait, t.gw, t.ready, t.gr, t.next);
		EXPECT_EQ(rcu_segcblist_accelerate(&l, t.seq), t.assigned) << t.what;
		EXPECT_EQ(segments(&l, c), t.want) << t.what;
		if (!t.want[SEG_WAIT].empty())
			EXPECT_EQ(l.seg_gp_seq[SEG_WAIT], t.want_gw) << t.what;
		if (!t.want[SEG_NEXT_READY].empty())
			EXPECT_EQ(l.seg_gp_seq[SEG_NEXT_READY], t.want_gr) << t.what;
	}
}

TEST(RcuSegcblist, EntrainFollowsTheLastNonEmptySegment)
{
	struct {
		const char *what;
		int wait, ready, next, done;
		segs want;
	} cases[] = {
		{ "behind unassigned", 1, 0, 1, 0, { {}, { 0 }, {}, { 1, 9 } } },
		{ "behind next-ready", 1, 1, 0, 0, { {}, { 0 }, { 1, 9 }, {} } },
		{ "behind wait", 2, 0, 0, 0, { {}, { 0, 1, 9 }, {}, {} } },
		{ "only ready ones: joins the done segment", 0, 0, 0, 2, { { 0, 1, 9 }, {}, {}, {} } },
	};
	for (auto &t : cases) {
		rcu_segcblist l;
		cbs c;
		build(&l, c, t.wait, 4, t.ready, 8, t.next);
		// build() cannot fill the done segment, so these callbacks are assigned to period 4 and
		// the list is then advanced to 4.
		if (t.done) {
			for (int i = 0; i < t.done; i++)
				rcu_segcblist_enqueue(&l, &c.h[i]);
			l.seg_gp_seq[SEG_WAIT] = 4;
			ASSERT_TRUE(rcu_segcblist_accelerate(&l, 4));
			rcu_segcblist_advance(&l, 4);
		}
		long n = rcu_segcblist_n_cbs(&l);
		// The rows use indices 0 to 2 at most, so 9 is free and easy to spot in the result.
		EXPECT_TRUE(rcu_segcblist_entrain(&l, &c.h[9])) << t.what;
		EXPECT_EQ(rcu_segcblist_n_cbs(&l), n + 1) << t.what;
		EXPECT_EQ(segments(&l, c), t.want) << t.what;
	}
}

TEST(RcuSegcblist, EntrainOnCountZeroRefuses)
{
	rcu_segcblist l;
	cbs c;
	rcu_segcblist_init(&l);
	// A recognisable next pointer shows whether a refused entrain wrote to the callback.
	c.h[0].next = &c.h[5];
	EXPECT_FALSE(rcu_segcblist_entrain(&l, &c.h[0]));
	EXPECT_EQ(l.first, nullptr);
	EXPECT_EQ(rcu_segcblist_n_cbs(&l), 0);
	EXPECT_EQ(c.h[0].next, &c.h[5]); // untouched
	// Count 0 with callbacks linked (extracted for invocation, accounted back
	// later) refuses too.
	rcu_segcblist_enqueue(&l, &c.h[1]);
	// The total drops to 0 while callback 1 is still linked, so it is the count that decides, not
	// an empty list.
	rcu_segcblist_add_len(&l, -1);
	EXPECT_FALSE(rcu_segcblist_entrain(&l, &c.h[0]));
	EXPECT_EQ(segments(&l, c), (segs{ {}, {}, {}, { 1 } }));
}

TEST(RcuSegcblist, ExtractAndInsertDone)
{
	rcu_segcblist l;
	cbs c;
	build(&l, c, 2, 4, 1, 8, 1);
	// Period 4 is over, so 0 and 1 become done and 2 moves down to the wait segment, still
	// assigned to 8.
	rcu_segcblist_advance(&l, 4);
	rcu_cblist done;
	rcu_cblist_init(&done);
	rcu_segcblist_extract_done_cbs(&l, &done);
	EXPECT_EQ(done.count, 2);
	EXPECT_EQ(rcu_segcblist_n_cbs(&l), 4); // the invoker accounts for them
	EXPECT_EQ(segments(&l, c), (segs{ {}, { 2 }, {}, { 3 } }));
	// Take one, put the rest back in front in the same order.
	EXPECT_EQ(rcu_cblist_dequeue(&done), &c.h[0]);
	rcu_segcblist_insert_done_cbs(&l, &done);
	EXPECT_EQ(done.first, nullptr);
	EXPECT_EQ(done.tail, &done.first);
	EXPECT_EQ(done.count, 1); // left as it was
	// Extraction did not lower the total and insertion did not raise it, so only the one callback
	// taken out is subtracted: 4 - 1 = 3.
	rcu_segcblist_add_len(&l, -1);
	EXPECT_EQ(segments(&l, c), (segs{ { 1 }, { 2 }, {}, { 3 } }));
	EXPECT_EQ(rcu_segcblist_n_cbs(&l), 3);
}

TEST(RcuSegcblist, ExtractAllReadyLeavesTailsAtFirst)
{
	rcu_segcblist l;
	cbs c;
	build(&l, c, 2, 4, 1, 8, 0);
	rcu_segcblist_advance(&l, 8);
	rcu_cblist done;
	rcu_cblist_init(&done);
	rcu_segcblist_extract_done_cbs(&l, &done);
	EXPECT_EQ(l.first, nullptr);
	// The old tails pointed into callbacks that have left the list, so each must return to the
	// list head.
	for (int i = 0; i < SEG_COUNT; i++)
		EXPECT_EQ(l.seg_tail[i], &l.first) << i;
	EXPECT_EQ(done.count, 3);
	EXPECT_EQ(*done.tail, nullptr);
	// Inserting into an empty list makes every tail the inserted end.
	rcu_segcblist_insert_done_cbs(&l, &done);
	EXPECT_EQ(segments(&l, c), (segs{ { 0, 1, 2 }, {}, {}, {} }));
}

TEST(RcuSegcblist, ExtractPendAndMerge)
{
	rcu_segcblist a, b;
	cbs ca, cb;
	build(&a, ca, 1, 4, 0, 0, 1);
	build(&b, cb, 1, 4, 1, 8, 1);
	rcu_segcblist_advance(&b, 4);
	rcu_segcblist_merge(&a, &b);
	EXPECT_EQ(rcu_segcblist_n_cbs(&a), 5);
	EXPECT_EQ(rcu_segcblist_n_cbs(&b), 0);
	EXPECT_TRUE(rcu_segcblist_is_enabled(&b));
	EXPECT_EQ(b.first, nullptr);
	// b's ready one in front of a; b's pending ones lose their assignment.
	std::vector<callback_head *> order;
	// The merged list mixes two pools, so segments(), which computes indices in a single one,
	// cannot be used.
	for (callback_head *p = a.first; p; p = p->next)
		order.push_back(p);
	ASSERT_EQ(order.size(), 5u);
	EXPECT_EQ(order[0], &cb.h[0]);
	EXPECT_EQ(order[1], &ca.h[0]);
	EXPECT_EQ(order[2], &ca.h[1]);
	EXPECT_EQ(order[3], &cb.h[1]);
	EXPECT_EQ(order[4], &cb.h[2]);
	EXPECT_EQ(a.seg_count[SEG_DONE], 1);
	EXPECT_EQ(a.seg_count[SEG_WAIT], 1);
	// These are a's own unassigned callback and the two pending ones from b.
	EXPECT_EQ(a.seg_count[SEG_NEXT], 3);
	EXPECT_EQ(*a.seg_tail[SEG_NEXT], nullptr);
}

TEST(RcuSegcblist, DisableWarnsButStillDisables)
{
	rcu_segcblist l;
	cbs c;
	rcu_segcblist_init(&l);
	rcu_segcblist_enqueue(&l, &c.h[0]);
	rcu_segcblist_advance(&l, 0); // enabled: no effect, no warning
	// One callback is still queued here, and the queries below must nevertheless treat the list as
	// empty.
	rcu_segcblist_disable(&l);
	EXPECT_FALSE(rcu_segcblist_is_enabled(&l));
	EXPECT_EQ(rcu_segcblist_first_cb(&l), nullptr);
	EXPECT_FALSE(rcu_segcblist_pend_cbs(&l));
	EXPECT_FALSE(rcu_segcblist_ready_cbs(&l));
	EXPECT_FALSE(rcu_segcblist_nextgp(&l, nullptr));
}

TEST(RcuCblist, FlushEnqueue)
{
	cbs c;
	rcu_cblist src, dst;
	rcu_cblist_init(&src);
	for (int i = 0; i < 3; i++) {
		c.h[i].next = nullptr;
		rcu_cblist_enqueue(&src, &c.h[i]);
	}
	// dst was never initialised, so the flush must write all of it. It moves the whole list over
	// and leaves src holding just the given callback.
	rcu_cblist_flush_enqueue(&dst, &src, &c.h[7]);
	EXPECT_EQ(dst.count, 3);
	EXPECT_EQ(dst.first, &c.h[0]);
	EXPECT_EQ(dst.tail, &c.h[2].next);
	EXPECT_EQ(src.count, 1);
	EXPECT_EQ(src.first, &c.h[7]);
	EXPECT_EQ(c.h[7].next, nullptr);
	rcu_cblist empty, dst2;
	rcu_cblist_init(&empty);
	rcu_cblist_flush_enqueue(&dst2, &empty, nullptr);
	EXPECT_EQ(dst2.first, nullptr);
	// For an empty source the tail must be dst2's own head. A plain copy would point into the
	// source list.
	EXPECT_EQ(dst2.tail, &dst2.first);
	EXPECT_EQ(empty.tail, &empty.first);
}

} // namespace
