// IDA: value leaves, conversion to bitmap leaves and back, full leaves,
// ranges, double frees and a model run.
#include <random>
#include <set>
#include "lib/test_xarray_check.h"
#include "fakes/fakes.h"
#include "morva/idr.h"
#include "board/board.h"
#include <algorithm>
#include <array>
#include <vector>

using namespace kernel;

namespace {

class Ida : public ::testing::Test {
protected:
	struct ida ida;
	void SetUp() override
	{
		xa_test::init();
		nodes = xa_test::live_nodes();
		allocs = fakes::live_allocations();
		ida_init(&ida);
	}
	void TearDown() override
	{
		fakes::fail_allocations_after(-1);
		fakes::kmem_cache_fail_after(-1);
		ida_destroy(&ida);
		EXPECT_TRUE(ida_is_empty(&ida));
		EXPECT_EQ(xa_test::live_nodes(), nodes) << "nodes leaked";
		EXPECT_EQ(fakes::live_allocations(), allocs) << "bitmaps leaked";
	}
	void *leaf(unsigned long i) { return xa_load(&ida.xa, i); }
	long nodes = 0;
	int allocs = 0;
};

TEST_F(Ida, ValueLeafThenBitmap)
{
	EXPECT_EQ(ida.xa.xa_flags, 0x2000005u);
	for (int i = 0; i <= 30; i++)
		ASSERT_EQ(ida_alloc_range(&ida, 0, 30, GFP_KERNEL), i);
	EXPECT_TRUE(xa_is_value(leaf(0)));
	EXPECT_EQ(xa_to_value(leaf(0)), 0x7fffffffUL);
	EXPECT_EQ(ida_alloc_range(&ida, 0, 30, GFP_KERNEL), -ENOSPC);
	// ID 31 converts the leaf to a bitmap.
	EXPECT_EQ(ida_alloc(&ida, GFP_KERNEL), 31);
	ASSERT_FALSE(xa_is_value(leaf(0)));
	auto *b = static_cast<ida_bitmap *>(leaf(0));
	EXPECT_EQ(b->bitmap[0], 0xffffffffUL);
	// Freeing everything frees the bitmap and erases the leaf.
	for (unsigned i = 0; i <= 31; i++)
		ida_free(&ida, i);
	EXPECT_EQ(leaf(0), nullptr);
	EXPECT_TRUE(ida_is_empty(&ida));
	// And the next low ID starts a value leaf again.
	EXPECT_EQ(ida_alloc(&ida, GFP_KERNEL), 0);
	EXPECT_EQ(leaf(0), xa_mk_value(1));
}

TEST_F(Ida, MinimaPickLeafKind)
{
	EXPECT_EQ(ida_alloc_min(&ida, 1024, GFP_KERNEL), 1024);
	EXPECT_EQ(leaf(1), xa_mk_value(1));
	EXPECT_EQ(ida_alloc_min(&ida, 1055 + 1024, GFP_KERNEL), 1055 + 1024);
	EXPECT_FALSE(xa_is_value(leaf(2))) << "bit 31 needs a bitmap";
	EXPECT_EQ(ida_alloc_range(&ida, 0x80000000u, ~0u, GFP_KERNEL), -ENOSPC);
	EXPECT_EQ(ida_alloc_max(&ida, 0, GFP_KERNEL), 0);
	EXPECT_EQ(ida_alloc_max(&ida, 0, GFP_KERNEL), -ENOSPC);
}

TEST_F(Ida, FullLeafMovesOn)
{
	for (int i = 0; i < 1024; i++)
		ASSERT_EQ(ida_alloc(&ida, GFP_KERNEL), i);
	{
		XA_CURSOR(xas, &ida.xa, 0);
		xas_load(&xas);
		EXPECT_FALSE(xas_get_mark(&xas, XA_FREE_MARK)) << "a full leaf is not free";
	}
	EXPECT_EQ(ida_alloc(&ida, GFP_KERNEL), 1024);
	ida_free(&ida, 500);
	EXPECT_EQ(ida_alloc(&ida, GFP_KERNEL), 500);
	for (int i = 0; i <= 1024; i++)
		ida_free(&ida, i);
	EXPECT_TRUE(ida_is_empty(&ida));
}

TEST_F(Ida, DoubleFreeWarns)
{
	EXPECT_EQ(ida_alloc(&ida, GFP_KERNEL), 0);
	EXPECT_EQ(ida_alloc(&ida, GFP_KERNEL), 1);
	ida_free(&ida, 1);
	fakes::reset_warnings();
	ida_free(&ida, 1);
	EXPECT_EQ(fakes::warn_count(), 1);
	EXPECT_EQ(fakes::last_warn().text, "ida_free called for id=1 which is not allocated.\n");
	EXPECT_EQ(fakes::last_warn().file, "lib/idr");
	ida_free(&ida, 1);
	EXPECT_EQ(fakes::warn_count(), 2) << "every time";
	ida_free(&ida, 5000);
	EXPECT_EQ(fakes::warn_count(), 3);
	// Bitmap leaves too.
	EXPECT_EQ(ida_alloc_min(&ida, 100, GFP_KERNEL), 100);
	ida_free(&ida, 100);
	ida_free(&ida, 0);
	ida_free(&ida, 0);
	EXPECT_EQ(fakes::warn_count(), 4);
}

TEST_F(Ida, OutOfMemory)
{
	EXPECT_EQ(ida_alloc(&ida, GFP_KERNEL), 0);
	// No bitmap can be had: the conversion fails without losing ID 0.
	for (int i = 1; i < 31; i++)
		ASSERT_EQ(ida_alloc(&ida, GFP_KERNEL), i);
	fakes::fail_allocations_after(0);
	EXPECT_EQ(ida_alloc(&ida, GFP_KERNEL), -ENOMEM);
	fakes::fail_allocations_after(-1);
	EXPECT_TRUE(xa_is_value(leaf(0)));
	EXPECT_EQ(ida_alloc(&ida, GFP_KERNEL), 31);
	// Nodes fail: a far ID cannot be placed.
	fakes::kmem_cache_fail_after(0);
	EXPECT_EQ(ida_alloc_min(&ida, 1 << 20, GFP_KERNEL), -ENOMEM);
	fakes::kmem_cache_fail_after(-1);
	EXPECT_EQ(ida_alloc_min(&ida, 1 << 20, GFP_KERNEL), 1 << 20);
}

TEST_F(Ida, Model)
{
	std::mt19937 rng(9);
	std::set<unsigned> used;
	for (int op = 0; op < 40000; op++) {
		if (rng() % 5 < 3) {
			unsigned min = rng() % 4 ? rng() % 4000 : rng() % 100000;
			unsigned max = min + rng() % 3000;
			int id = ida_alloc_range(&ida, min, max, GFP_KERNEL);
			unsigned want = min;
			for (auto it = used.lower_bound(want); it != used.end() && *it == want; ++it)
				want++;
			if (want > max) {
				ASSERT_EQ(id, -ENOSPC);
			} else {
				ASSERT_EQ(id, (int)want);
				used.insert(want);
			}
		} else if (!used.empty()) {
			auto it = used.lower_bound(rng() % 100000);
			if (it == used.end())
				it = used.begin();
			ida_free(&ida, *it);
			used.erase(it);
		}
		if (op % 2000 == 1999)
			ASSERT_EQ(xa_test::check_ida(&ida.xa), "");
	}
}

// Four CPUs allocate and free at once; the IDA's own lock keeps every ID
// unique. Low IDs of each leaf only, so leaves stay value entries and the
// test-side allocator (not thread-safe) is never called.
TEST_F(Ida, ConcurrentAllocFreeOnBoard)
{
	board::machine mach;
	std::array<std::vector<int>, 4> got;
	std::atomic<int> failed{ 0 };
	std::vector<board::task *> ts;
	for (int cpu = 0; cpu < 4; cpu++)
		ts.push_back(board::task_start(cpu, [&, cpu] {
			std::mt19937 rng(cpu + 1);
			auto &mine = got[cpu];
			for (int k = 0; k < 3000; k++) {
				unsigned leafno = rng() % 64;
				int id = ida_alloc_range(&ida, leafno * 1024, leafno * 1024 + 30, GFP_KERNEL);
				if (id == -ENOSPC)
					continue;
				if (id < 0) {
					failed++;
					continue;
				}
				mine.push_back(id);
				if (rng() % 2) {
					size_t j = rng() % mine.size();
					ida_free(&ida, (unsigned)mine[j]);
					mine[j] = mine.back();
					mine.pop_back();
				}
			}
		}));
	for (auto *t : ts)
		board::task_join(t);
	EXPECT_EQ(failed.load(), 0);
	std::vector<int> all;
	for (auto &v : got)
		all.insert(all.end(), v.begin(), v.end());
	std::sort(all.begin(), all.end());
	EXPECT_EQ(std::adjacent_find(all.begin(), all.end()), all.end()) << "an ID was handed out twice";
	// What is left allocated is exactly what the tasks hold.
	size_t bits = 0;
	for (unsigned long i = 0; i < 64; i++)
		if (void *e = leaf(i))
			bits += __builtin_popcountl(xa_to_value(e));
	EXPECT_EQ(bits, all.size());
	EXPECT_EQ(xa_test::check_ida(&ida.xa), "");
}

} // namespace
