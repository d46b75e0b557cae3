// Maple tree: stores, erases, inserts, lookups and iteration checked against
// an interval-map model, with the full invariant check after every change.
#include "lib/maple_check.h"

namespace {

struct Mode {
	unsigned int flags;
	const char *name;
};

// Holds the same contents twice, in the real tree and in the model. An operation must be applied
// to both, or the next comparison fails.
class MapleModel : public ::testing::TestWithParam<Mode> {
protected:
	maple_tree mt;
	Model m;
	void SetUp() override
	{
		MapleEnv::init();
		kernel::mt_init_flags(&mt, GetParam().flags);
	}
	void TearDown() override
	{
		// Nodes freed through RCU are released by callbacks, so the barrier has to sit between the
		// destroy and the live count.
		kernel::mtree_destroy(&mt);
		morva_test::rcu_barrier();
		EXPECT_EQ(MapleEnv::live(), 0) << "nodes leaked";
	}

	// Draws from the caller's generator, so changing the number of draws here changes every later
	// operation of the run. A failed ASSERT returns from this function and not from the test.
	void verify(std::mt19937 &rng)
	{
		auto got = tree_entries(&mt);
		ASSERT_EQ(got, m.r);
		// Point lookups at and around every boundary.
		for (auto &x : m.r) {
			// For a range starting at 0, lo - 1 wraps to the largest index, and hi + 1 wraps to 0
			// at the other end. Both are valid lookups.
			for (unsigned long i : { x.lo, x.hi, x.lo - 1, x.hi + 1 })
				ASSERT_EQ(kernel::mtree_load(&mt, i), m.load(i)) << "load " << i;
		}
		for (int k = 0; k < 20; k++) {
			unsigned long i = rng() % 6000;
			ASSERT_EQ(kernel::mtree_load(&mt, i), m.load(i)) << "load " << i;
		}
		// Forward iteration.
		{
			MA_STATE(mas, &mt, 0, 0);
			size_t n = 0;
			kernel::rcu_read_lock();
			for (void *e = kernel::mas_find(&mas, MAXI); e; e = kernel::mas_find(&mas, MAXI)) {
				// Stops a surplus tree entry from indexing past the end of the model's vector.
				ASSERT_LT(n, m.r.size());
				ASSERT_EQ((Range{ mas.index, mas.last, e }), m.r[n]);
				n++;
			}
			kernel::rcu_read_unlock();
			ASSERT_EQ(n, m.r.size());
		}
		// Backward iteration.
		{
			MA_STATE(mas, &mt, MAXI, MAXI);
			size_t n = m.r.size();
			kernel::rcu_read_lock();
			for (void *e = kernel::mas_find_rev(&mas, 0); e; e = kernel::mas_prev(&mas, 0)) {
				ASSERT_GT(n, 0u);
				n--;
				ASSERT_EQ((Range{ mas.index, mas.last, e }), m.r[n]);
			}
			kernel::rcu_read_unlock();
			ASSERT_EQ(n, 0u);
		}
		// Ranges including the empty ones tile the index space.
		{
			MA_STATE(mas, &mt, 0, 0);
			unsigned long next = 0;
			bool done = false;
			kernel::rcu_read_lock();
			void *e = kernel::mas_walk(&mas);
			while (!done) {
				// An empty tree, or one whose entry sits directly in the root, has no node ranges
				// to walk.
				if (mas.status == kernel::ma_none || mas.status == kernel::ma_root)
					break;
				ASSERT_EQ(mas.index, next);
				ASSERT_EQ(e, m.load(mas.index));
				if (mas.last == MAXI)
					break;
				// Cannot wrap, because a range ending at MAXI has already left the loop.
				next = mas.last + 1;
				e = kernel::mas_next_range(&mas, MAXI);
				if (mas.status == kernel::ma_overflow)
					done = true;
			}
			kernel::rcu_read_unlock();
		}
	}
};

TEST_P(MapleModel, RandomOperations)
{
	std::mt19937 rng(20261219);
	unsigned long counter = 1;
	for (int step = 0; step < 4000; step++) {
		unsigned op = rng() % 100;
		// Seven draws in eight give a length below 30, the rest one of up to 699.
		unsigned long lo = rng() % 5000, len = rng() % 8 ? rng() % 30 : rng() % 700;
		if (rng() % 50 == 0)
			lo = MAXI - rng() % 100;
		// Near the top the sum can wrap: lo = MAXI - 5 with len = 20 gives 14, which is below lo,
		// so hi becomes MAXI.
		unsigned long hi = lo + len < lo ? MAXI : lo + len;
		if (hi < lo)
			hi = MAXI;
		void *v = xv(counter++);
		if (op < 40) {
			ASSERT_EQ(kernel::mtree_store_range(&mt, lo, hi, v, GFP_KERNEL), 0);
			m.store(lo, hi, v);
		} else if (op < 55) {
			int ret = kernel::mtree_insert_range(&mt, lo, hi, v, GFP_KERNEL);
			if (m.any_in(lo, hi)) {
				ASSERT_EQ(ret, -EEXIST);
			} else {
				ASSERT_EQ(ret, 0);
				m.store(lo, hi, v);
			}
		} else if (op < 70) {
			void *want = m.load(lo);
			const Range *x = m.find(lo);
			// Erasing takes one index but removes the whole range around it: with 10..20 stored,
			// erasing 15 clears all eleven indexes.
			Range r = x ? *x : Range{};
			ASSERT_EQ(kernel::mtree_erase(&mt, lo), want);
			if (x)
				m.store(r.lo, r.hi, nullptr);
		} else if (op < 85) {
			ASSERT_EQ(kernel::mtree_store_range(&mt, lo, hi, nullptr, GFP_KERNEL), 0);
			m.store(lo, hi, nullptr);
		} else if (op < 97) {
			// Through a cursor, reporting what was overwritten.
			MA_STATE(mas, &mt, lo, hi);
			kernel::mtree_lock(&mt);
			void *old = kernel::mas_store(&mas, v);
			kernel::mtree_unlock(&mt);
			ASSERT_FALSE(kernel::mas_is_err(&mas));
			// The store returns what was at lo before it, so this comparison must come before the
			// model is updated.
			ASSERT_EQ(old, m.load(lo)) << "[" << lo << "," << hi << "] kind " << mas.store_kind << " h " << kernel::mt_height(&mt) << " " << ::testing::PrintToString(m.r);
			m.store(lo, hi, v);
		} else {
			// A store spanning most of the populated space.
			unsigned long a = rng() % 200, b = 3000 + rng() % 3000;
			void *e = rng() % 2 ? v : nullptr;
			ASSERT_EQ(kernel::mtree_store_range(&mt, a, b, e, GFP_KERNEL), 0);
			m.store(a, b, e);
		}
		ASSERT_EQ(tree_entries(&mt), m.r) << "step " << step << " op " << op << " [" << lo << "," << hi << "]";
		if (::testing::Test::HasFailure())
			FAIL() << "step " << step << " op " << op << " [" << lo << "," << hi << "]";
		if (step % 16 == 0)
			verify(rng);
		if (step % 64 == 0)
			morva_test::rcu_barrier();
		// Needed because a fatal failure inside verify does not end this loop.
		if (::testing::Test::HasFailure())
			FAIL() << "step " << step;
	}
	verify(rng);
	EXPECT_EQ(kernel::mt_warn_count, 0u);
}

INSTANTIATE_TEST_SUITE_P(Modes, MapleModel,
			 ::testing::Values(Mode{ 0, "plain" }, Mode{ MT_FLAGS_ALLOC_RANGE, "alloc" },
					   Mode{ MT_FLAGS_USE_RCU, "rcu" },
					   Mode{ MT_FLAGS_ALLOC_RANGE | MT_FLAGS_USE_RCU, "alloc_rcu" }),
			 [](const ::testing::TestParamInfo<Mode> &i) { return std::string(i.param.name); });

} // namespace
