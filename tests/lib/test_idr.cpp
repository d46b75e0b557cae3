// IDR: allocation from a start and a base, cyclic allocation with wrap,
// NULL-holding IDs, replace, walks and teardown.
#include <map>
#include <random>
#include "lib/test_xarray_check.h"
#include "fakes/fakes.h"
#include "morva/idr.h"
#include "morva/err.h"

using namespace kernel;

namespace {

// Checks the IDs an IDR hands out against fixed expectations and, in one randomised run, against a
// std::map that models which IDs are taken. A fixture gives each test a freshly initialised idr,
// then destroys it and compares the live tree node count with the one taken before, so an
// unbalanced path shows as a leak. The stored pointers are just distinct addresses in a static
// array; its 8-byte alignment keeps their low bits clear, which xarray entries need because those
// bits mark the entry type.
alignas(8) unsigned long objs[1024];
void *obj(unsigned i) { return &objs[i % 1024]; }

class Idr : public ::testing::Test {
protected:
	struct idr idr;
	void SetUp() override
	{
		xa_test::init();
		// The same call precedes both node counts, here and in TearDown, so nodes parked for CPU 0
		// do not distort the comparison.
		radix_tree_cpu_dead(0);
		base = xa_test::live_nodes();
		idr_init(&idr);
	}
	void TearDown() override
	{
		// Comes first so that a test which stopped early with allocation failure armed cannot
		// carry it into the next one.
		fakes::kmem_cache_fail_after(-1);
		idr_destroy(&idr);
		EXPECT_TRUE(idr_is_empty(&idr));
		radix_tree_cpu_dead(0);
		EXPECT_EQ(xa_test::live_nodes(), base) << "nodes leaked";
	}
	long base = 0;
};

TEST_F(Idr, FirstIdsAndBase)
{
	EXPECT_EQ(idr.idr_rt.xa_flags, 0x2000004u);
	EXPECT_EQ(idr_alloc(&idr, obj(1), 0, 0, GFP_KERNEL), 0);
	EXPECT_EQ(idr_alloc(&idr, obj(2), 0, 0, GFP_KERNEL), 1);
	EXPECT_EQ(idr_find(&idr, 1), obj(2));
	idr_destroy(&idr);
	idr_init_base(&idr, 1);
	// A start of 0 still yields 1, because IDs below the base are not handed out.
	EXPECT_EQ(idr_alloc(&idr, obj(1), 0, 0, GFP_KERNEL), 1);
	EXPECT_EQ(idr_find(&idr, 1), obj(1));
	EXPECT_EQ(idr_find(&idr, 0), nullptr);
	EXPECT_EQ(xa_test::check_idr(&idr.idr_rt), "");
}

TEST_F(Idr, RangesAndErrors)
{
	// The end is exclusive, so 5 to 6 offers one ID and the second request finds it taken.
	EXPECT_EQ(idr_alloc(&idr, obj(1), 5, 6, GFP_KERNEL), 5);
	EXPECT_EQ(idr_alloc(&idr, obj(1), 5, 6, GFP_KERNEL), -ENOSPC);
	fakes::reset_warnings();
	EXPECT_EQ(idr_alloc(&idr, obj(1), -1, 0, GFP_KERNEL), -EINVAL);
	EXPECT_EQ(fakes::warn_count(), 1);
	EXPECT_EQ(fakes::last_warn().file, "lib/idr");
	// The u32 form reaches the top of the 32-bit space.
	u32 id = 0xfffffff0u;
	// id carries the start in and the allocated ID out; the maximum is inclusive, unlike the end
	// of idr_alloc.
	EXPECT_EQ(idr_alloc_u32(&idr, obj(2), &id, 0xffffffffUL, GFP_KERNEL), 0);
	EXPECT_EQ(id, 0xfffffff0u);
	EXPECT_EQ(idr_find(&idr, 0xfffffff0u), obj(2));
	id = 0xffffffffu;
	EXPECT_EQ(idr_alloc_u32(&idr, obj(3), &id, 0xffffffffUL, GFP_KERNEL), 0);
	EXPECT_EQ(id, 0xffffffffu);
	EXPECT_EQ(idr_alloc_u32(&idr, obj(3), &id, 0xffffffffUL, GFP_KERNEL), -ENOSPC);
	EXPECT_EQ(xa_test::check_idr(&idr.idr_rt), "");
}

TEST_F(Idr, NullKeepsIdAllocated)
{
	EXPECT_EQ(idr_alloc(&idr, nullptr, 0, 0, GFP_KERNEL), 0);
	EXPECT_EQ(idr_alloc(&idr, obj(1), 0, 0, GFP_KERNEL), 1);
	EXPECT_EQ(idr_find(&idr, 0), nullptr);
	// NULL is the old value here, not a failure; failures come back as error pointers, as for ID 7
	// below.
	EXPECT_EQ(idr_replace(&idr, obj(5), 0), nullptr) << "allocated, holding NULL";
	EXPECT_EQ(idr_find(&idr, 0), obj(5));
	EXPECT_EQ(idr_replace(&idr, obj(5), 0), obj(5));
	EXPECT_EQ(IS_ERR(idr_replace(&idr, obj(6), 7)), true);
	EXPECT_EQ(PTR_ERR(idr_replace(&idr, obj(6), 7)), -ENOENT);
	EXPECT_EQ(idr_replace(&idr, nullptr, 0), obj(5));
	EXPECT_EQ(idr_remove(&idr, 0), nullptr);
	EXPECT_EQ(idr_alloc(&idr, obj(2), 0, 0, GFP_KERNEL), 0) << "removed: free again";
	EXPECT_EQ(xa_test::check_idr(&idr.idr_rt), "");
}

TEST_F(Idr, Cyclic)
{
	EXPECT_EQ(idr_alloc_cyclic(&idr, obj(1), 1, 0, GFP_KERNEL), 1);
	EXPECT_EQ(idr_alloc_cyclic(&idr, obj(2), 1, 0, GFP_KERNEL), 2);
	EXPECT_EQ(idr_alloc_cyclic(&idr, obj(3), 1, 0, GFP_KERNEL), 3);
	EXPECT_EQ(idr_remove(&idr, 2), obj(2));
	// The search resumes after the last ID, 3, so the freed 2 is passed over until the wrap below.
	EXPECT_EQ(idr_alloc_cyclic(&idr, obj(4), 1, 0, GFP_KERNEL), 4);
	// At the end of the range it wraps to the lowest free ID from start.
	EXPECT_EQ(idr_alloc_cyclic(&idr, obj(5), 1, 6, GFP_KERNEL), 5);
	EXPECT_EQ(idr_alloc_cyclic(&idr, obj(6), 1, 6, GFP_KERNEL), 2);
	EXPECT_EQ(idr_alloc_cyclic(&idr, obj(7), 1, 6, GFP_KERNEL), -ENOSPC);
}

// Records each visited ID; the 42 returned at ID 300 becomes the result of idr_for_each.
int count_cb(int id, void *p, void *data)
{
	auto *v = static_cast<std::vector<int> *>(data);
	v->push_back(id);
	return id == 300 ? 42 : 0;
}

TEST_F(Idr, WalksAndModel)
{
	std::mt19937 rng(5);
	std::map<int, void *> m;
	for (int op = 0; op < 30000; op++) {
		if (rng() % 3) {
			int start = rng() % 2000;
			void *p = obj(rng());
			int id = idr_alloc(&idr, p, start, start + 300, GFP_KERNEL);
			int want = start;
			// Finds the lowest free ID by stepping over consecutive taken ones: with 10, 11 and 13
			// taken and start 10, want ends at 12.
			for (auto it = m.lower_bound(want); it != m.end() && it->first == want; ++it)
				want++;
			if (want >= start + 300) {
				ASSERT_EQ(id, -ENOSPC);
			} else {
				ASSERT_EQ(id, want);
				m[id] = p;
			}
		} else if (!m.empty()) {
			// Removes the first taken ID at or above a random point, going back to the lowest if
			// there is none.
			auto it = m.lower_bound(rng() % 2300);
			if (it == m.end())
				it = m.begin();
			ASSERT_EQ(idr_remove(&idr, it->first), it->second);
			m.erase(it);
		}
		if (op % 1000 == 999) {
			ASSERT_EQ(xa_test::check_idr(&idr.idr_rt), "");
			int id = 0;
			auto it = m.begin();
			void *e;
			idr_for_each_entry(&idr, e, id)
			{
				ASSERT_NE(it, m.end());
				ASSERT_EQ(id, it->first);
				ASSERT_EQ(e, it->second);
				++it;
			}
			ASSERT_EQ(it, m.end());
		}
	}
	std::vector<int> seen;
	int r = idr_for_each(&idr, count_cb, &seen);
	// The walk may end at ID 300, so it can see fewer entries than the model holds.
	ASSERT_EQ(seen.size() <= m.size(), true);
	EXPECT_EQ(r, m.count(300) ? 42 : 0);
	unsigned long ul = 0;
	EXPECT_EQ(idr_get_next_ul(&idr, &ul), m.begin()->second);
	EXPECT_EQ(ul, (unsigned long)m.begin()->first);
}

TEST_F(Idr, PreloadThenAtomicAlloc)
{
	idr_preload(GFP_KERNEL);
	// Armed after the preload, so the tree nodes for this large ID have to come from the preloaded
	// stock.
	fakes::kmem_cache_fail_after(0);
	u32 id = 0x40000000;
	EXPECT_EQ(idr_alloc_u32(&idr, obj(1), &id, 0xffffffffUL, GFP_NOWAIT), 0);
	idr_preload_end();
	fakes::kmem_cache_fail_after(-1);
	EXPECT_EQ(idr_find(&idr, 0x40000000), obj(1));
}

} // namespace
