// Maple tree allocation-range mode: gap tracking, free-range searches against
// a brute-force search, range allocation and cyclic allocation.
#include "lib/maple_check.h"

namespace {

// Runs the free-range searches and the range and cyclic allocation calls on trees in
// MT_FLAGS_ALLOC_RANGE mode, and compares the results with ranges worked out by hand or with
// brute(), a linear scan over a Model. In the random tests a store goes to both tree and Model,
// and the two must stay in step or later comparisons mean nothing. The fixture makes a fresh tree
// for a test and counts live nodes at the end, after an RCU barrier so that deferred frees are
// done.
class MapleAlloc : public ::testing::Test {
protected:
	maple_tree mt;
	void SetUp() override
	{
		MapleEnv::init();
		kernel::mt_init_flags(&mt, MT_FLAGS_ALLOC_RANGE);
	}
	void TearDown() override
	{
		kernel::mtree_destroy(&mt);
		morva_test::rcu_barrier();
		EXPECT_EQ(MapleEnv::live(), 0) << "nodes leaked";
	}
	// Runs one search on a new cursor and copies out the range the cursor ends on. lo and hi are
	// written on failure too, so they mean something only when the result is 0.
	int empty(unsigned long min, unsigned long max, unsigned long size, bool rev, unsigned long *lo,
		  unsigned long *hi)
	{
		MA_STATE(mas, &mt, 0, 0);
		kernel::rcu_read_lock();
		int r = rev ? kernel::mas_empty_area_rev(&mas, min, max, size) : kernel::mas_empty_area(&mas, min, max, size);
		kernel::rcu_read_unlock();
		*lo = mas.index;
		*hi = mas.last;
		return r;
	}
};

// Lowest (or highest) run of size free indices inside [min, max].
bool brute(const Model &m, unsigned long min, unsigned long max, unsigned long size, bool rev, unsigned long *lo)
{
	// Free runs clipped to the window.
	std::vector<std::pair<unsigned long, unsigned long>> runs;
	unsigned long next = min;
	bool open = true;
	for (auto &x : m.r) {
		if (x.hi < min)
			continue;
		if (x.lo > max)
			break;
		if (x.lo > next)
			runs.push_back({ next, x.lo - 1 });
		// An entry that reaches max leaves nothing free after it. Stopping here also keeps x.hi +
		// 1 from wrapping to 0 when the entry ends at the top index.
		if (x.hi >= max) {
			open = false;
			break;
		}
		next = x.hi + 1;
	}
	if (open && next <= max)
		runs.push_back({ next, max });
	if (rev)
		std::reverse(runs.begin(), runs.end());
	for (auto &r : runs) {
		// Compares distances, since the length of a run over the whole index space does not fit in
		// an unsigned long. size must be at least 1. For the run [1, 100] and size 10 the forward
		// answer is 1 and the reverse one 100 - 10 + 1 = 91.
		if (r.second - r.first >= size - 1) {
			*lo = rev ? r.second - size + 1 : r.first;
			return true;
		}
	}
	return false;
}

TEST_F(MapleAlloc, WindowChecks)
{
	unsigned long lo, hi;
	// -EINVAL marks a request that no tree could satisfy: 11 indices in a window of 10, a size of
	// 0, or min above max. -EBUSY, at the end, marks a window that is large enough but taken.
	EXPECT_EQ(empty(0, 9, 11, false, &lo, &hi), -EINVAL);
	EXPECT_EQ(empty(0, 9, 0, false, &lo, &hi), -EINVAL);
	EXPECT_EQ(empty(9, 8, 1, true, &lo, &hi), -EINVAL);
	ASSERT_EQ(empty(5, 5, 1, false, &lo, &hi), 0);
	EXPECT_EQ(lo, 5u);
	EXPECT_EQ(hi, 5u);
	ASSERT_EQ(kernel::mtree_store(&mt, 0, xv(1), GFP_KERNEL), 0);
	ASSERT_EQ(empty(0, 100, 10, false, &lo, &hi), 0);
	EXPECT_EQ(lo, 1u);
	EXPECT_EQ(hi, 10u);
	ASSERT_EQ(empty(0, 100, 10, true, &lo, &hi), 0);
	EXPECT_EQ(lo, 91u);
	EXPECT_EQ(hi, 100u);
	EXPECT_EQ(empty(0, 0, 1, false, &lo, &hi), -EBUSY);
}

TEST_F(MapleAlloc, TopGapCountsToTheLastIndex)
{
	ASSERT_EQ(kernel::mtree_store_range(&mt, 0, 999, xv(1), GFP_KERNEL), 0);
	unsigned long lo, hi;
	// [1000, MAXI] holds MAXI - 999 indices, so that size just fits and one more gives -EBUSY.
	ASSERT_EQ(empty(0, MAXI, MAXI - 999, false, &lo, &hi), 0);
	EXPECT_EQ(lo, 1000u);
	EXPECT_EQ(hi, MAXI);
	EXPECT_EQ(empty(0, MAXI, MAXI - 998, false, &lo, &hi), -EBUSY);
}

TEST_F(MapleAlloc, SearchesAgreeWithBruteForce)
{
	std::mt19937 rng(77);
	Model m;
	for (int round = 0; round < 6; round++) {
		for (int k = 0; k < 400; k++) {
			unsigned long a = rng() % 40000, len = rng() % 60;
			void *v = rng() % 4 ? xv(k + 1) : nullptr;
			ASSERT_EQ(kernel::mtree_store_range(&mt, a, a + len, v, GFP_KERNEL), 0);
			m.store(a, a + len, v);
		}
		check_tree(&mt);
		// A fatal failure inside check_tree returns only from there, so the test has to stop
		// itself before it goes on with a broken tree.
		ASSERT_FALSE(::testing::Test::HasFailure());
		for (int q = 0; q < 300; q++) {
			unsigned long min = rng() % 42000, max = min + rng() % 5000, size = 1 + rng() % (q % 3 ? 8 : 200);
			// Windows smaller than the size would give -EINVAL, which brute() does not model: with
			// max - min = 5 and size 8, 5 < 7 skips the query.
			if (max - min < size - 1)
				continue;
			for (bool rev : { false, true }) {
				unsigned long want, lo, hi;
				bool ok = brute(m, min, max, size, rev, &want);
				int r = empty(min, max, size, rev, &lo, &hi);
				ASSERT_EQ(r, ok ? 0 : -EBUSY) << min << " " << max << " " << size << " rev " << rev;
				if (ok) {
					ASSERT_EQ(lo, want) << min << " " << max << " " << size << " rev " << rev;
					ASSERT_EQ(hi, want + size - 1);
				}
			}
		}
	}
}

TEST_F(MapleAlloc, AllocRange)
{
	unsigned long start;
	EXPECT_EQ(kernel::mtree_alloc_range(&mt, &start, (void *)4094, 1, 0, 100, GFP_KERNEL), -EINVAL)
		<< "reserved entry";
	ASSERT_EQ(kernel::mtree_alloc_range(&mt, &start, xv(1), 10, 5, 1000, GFP_KERNEL), 0);
	EXPECT_EQ(start, 5u);
	ASSERT_EQ(kernel::mtree_alloc_range(&mt, &start, xv(2), 10, 5, 1000, GFP_KERNEL), 0);
	EXPECT_EQ(start, 15u);
	ASSERT_EQ(kernel::mtree_alloc_rrange(&mt, &start, xv(3), 10, 5, 1000, GFP_KERNEL), 0);
	EXPECT_EQ(start, 991u);
	EXPECT_EQ(kernel::mtree_alloc_range(&mt, &start, xv(4), 1000, 5, 1000, GFP_KERNEL), -EINVAL)
		<< "window smaller than the size";
	// [25, 990] is the longest free run left, 966 indices, so 967 fails although the window of 996
	// could hold it.
	EXPECT_EQ(kernel::mtree_alloc_range(&mt, &start, xv(4), 967, 5, 1000, GFP_KERNEL), -EBUSY);
	std::vector<Range> want = { { 5, 14, xv(1) }, { 15, 24, xv(2) }, { 991, 1000, xv(3) } };
	EXPECT_EQ(tree_entries(&mt), want);
	// Fill the window with single allocations: lowest free index first.
	std::vector<unsigned long> expect;
	for (unsigned long i = 0; i < 5; i++)
		expect.push_back(i);
	for (unsigned long i = 25; i <= 990; i++)
		expect.push_back(i);
	for (unsigned long e : expect) {
		ASSERT_EQ(kernel::mtree_alloc_range(&mt, &start, xv(e + 10), 1, 0, 1000, GFP_KERNEL), 0);
		ASSERT_EQ(start, e);
	}
	EXPECT_EQ(kernel::mtree_alloc_range(&mt, &start, xv(4), 1, 0, 1000, GFP_KERNEL), -EBUSY);
	check_tree(&mt);
}

TEST(MapleAllocPlain, RefusedOutsideAllocMode)
{
	MapleEnv::init();
	maple_tree t;
	kernel::mt_init_flags(&t, 0);
	unsigned long start, next = 0;
	EXPECT_EQ(kernel::mtree_alloc_range(&t, &start, xv(1), 1, 0, 10, GFP_KERNEL), -EINVAL);
	EXPECT_EQ(kernel::mtree_alloc_cyclic(&t, &start, xv(1), 0, 10, &next, GFP_KERNEL), -EINVAL);
}

TEST_F(MapleAlloc, CyclicWrap)
{
	unsigned long start, next = MAXI - 1;
	ASSERT_EQ(kernel::mtree_alloc_cyclic(&mt, &start, xv(1), 0, MAXI, &next, GFP_KERNEL), 0);
	EXPECT_EQ(start, MAXI - 1);
	ASSERT_EQ(kernel::mtree_alloc_cyclic(&mt, &start, xv(2), 0, MAXI, &next, GFP_KERNEL), 0);
	EXPECT_EQ(start, MAXI);
	EXPECT_EQ(next, 0u);
	// next has wrapped to 0, which looks like a fresh counter, so the flag carries the wrap to the
	// following call; that one returns 1, a success, and clears the flag.
	EXPECT_TRUE(mt.flags & MT_FLAGS_ALLOC_WRAPPED);
	EXPECT_EQ(kernel::mtree_alloc_cyclic(&mt, &start, xv(3), 0, MAXI, &next, GFP_KERNEL), 1);
	EXPECT_EQ(start, 0u);
	EXPECT_FALSE(mt.flags & MT_FLAGS_ALLOC_WRAPPED);
	EXPECT_EQ(kernel::mtree_alloc_cyclic(&mt, &start, xv(4), 0, MAXI, &next, GFP_KERNEL), 0);
	EXPECT_EQ(start, 1u);
}

TEST_F(MapleAlloc, CyclicSkipsTakenAndWrapsToLowest)
{
	unsigned long start, next = 10;
	for (unsigned long i = 0; i < 20; i++)
		ASSERT_EQ(kernel::mtree_insert(&mt, i, xv(i + 1), GFP_KERNEL), 0);
	ASSERT_EQ(kernel::mtree_erase(&mt, 3), xv(4));
	ASSERT_EQ(kernel::mtree_alloc_cyclic(&mt, &start, xv(50), 0, 20, &next, GFP_KERNEL), 0);
	EXPECT_EQ(start, 20u);
	EXPECT_EQ(next, 21u);
	EXPECT_EQ(kernel::mtree_alloc_cyclic(&mt, &start, xv(51), 0, 20, &next, GFP_KERNEL), 1)
		<< "wrapped to the lowest free index";
	EXPECT_EQ(start, 3u);
	EXPECT_EQ(kernel::mtree_alloc_cyclic(&mt, &start, xv(52), 0, 20, &next, GFP_KERNEL), -EBUSY);
	check_tree(&mt);
}

TEST_F(MapleAlloc, CyclicAgreesWithBruteForce)
{
	std::mt19937 rng(5);
	Model m;
	unsigned long next = 0;
	for (int k = 0; k < 3000; k++) {
		if (rng() % 3 == 0 && !m.r.empty()) {
			auto x = m.r[rng() % m.r.size()];
			ASSERT_EQ(kernel::mtree_erase(&mt, x.lo), x.v);
			m.store(x.lo, x.hi, nullptr);
			continue;
		}
		unsigned long want;
		bool wrapped = false;
		bool ok = brute(m, std::max(next, 100UL), 2100, 1, false, &want);
		// The second pass covers what lies below next. It counts as a wrap only when next is above
		// 100; otherwise the first pass already began at 100.
		if (!ok) {
			ok = brute(m, 100, 2100, 1, false, &want);
			wrapped = next > 100;
		}
		unsigned long start = 0, old_next = next;
		int r = kernel::mtree_alloc_cyclic(&mt, &start, xv(k + 1), 100, 2100, &next, GFP_KERNEL);
		if (!ok) {
			ASSERT_EQ(r, -EBUSY);
			next = old_next;
			continue;
		}
		ASSERT_EQ(r, wrapped ? 1 : 0) << k;
		ASSERT_EQ(start, want) << k;
		ASSERT_EQ(next, want + 1);
		m.store(want, want, xv(k + 1));
	}
	EXPECT_EQ(tree_entries(&mt), m.r);
	check_tree(&mt);
}

} // namespace
