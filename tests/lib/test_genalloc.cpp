// Special-memory pools: unit rounding, the placement policies, owners and
// physical addresses, fatal misuse, device-managed pools and lock-free
// allocation from four simulated CPUs.
#include <gtest/gtest.h>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <utility>
#include <vector>
#include "board/board.h"
#include "fakes/fakes.h"
#include "morva/err.h"
#include "morva/errno.h"
#include "morva/genalloc.h"
#include "morva/slab.h"
#include "morva/device.h"

namespace k = kernel;

namespace {

// Host memory standing in for device memory, aligned to 4 KiB.
struct region {
	void *mem;
	// aligned_alloc wants a size that is a multiple of the 4096 alignment, so callers pass whole
	// pages. The 0xa5 fill lets a test tell bytes a pool has cleared from bytes it left alone.
	explicit region(size_t size) : mem(std::aligned_alloc(4096, size)) { std::memset(mem, 0xa5, size); }
	~region() { std::free(mem); }
	unsigned long at(unsigned long off) const { return (unsigned long)mem + off; }
};

// Warnings are counted across the process, so each test resets them and can then compare absolute
// counts.
struct pool_fixture : ::testing::Test {
	void SetUp() override { fakes::reset_warnings(); }
};
using GenPool = pool_fixture;

TEST_F(GenPool, RoundsToUnitsAndAccountsFreeBytes)
{
	region r(4096);
	// Order 5 means 32-byte units: every request is rounded up to a multiple of 32.
	k::gen_pool *pool = k::gen_pool_create(5, -1);
	ASSERT_NE(pool, nullptr);
	int owner_tag;
	ASSERT_EQ(k::gen_pool_add_owner(pool, r.at(0), 0x10000000ull, 1024, -1, &owner_tag), 0);
	EXPECT_EQ(k::gen_pool_size(pool), 1024u);
	EXPECT_EQ(k::gen_pool_avail(pool), 1024u);

	// Starts as a junk non-null value, so the later match proves that the allocation stored the
	// owner.
	void *owner = (void *)1;
	unsigned long a = k::gen_pool_alloc_owner(pool, 33, &owner);
	EXPECT_EQ(a, r.at(0));
	EXPECT_EQ(owner, &owner_tag);
	EXPECT_EQ(k::gen_pool_avail(pool), 1024u - 64);
	unsigned long b = k::gen_pool_alloc(pool, 32);
	EXPECT_EQ(b, r.at(64)) << "the 33-byte request took two units";
	EXPECT_EQ(k::gen_pool_alloc(pool, 0), 0ul);
	EXPECT_EQ(k::gen_pool_alloc(pool, 2048), 0ul);
	// Rounding this size up to whole units would wrap around to zero, so the pool has to refuse it
	// and not treat it as a tiny request.
	EXPECT_EQ(k::gen_pool_alloc(pool, ~0ul - 3), 0ul);

	EXPECT_EQ(k::gen_pool_virt_to_phys(pool, r.at(100)), 0x10000000ull + 100);
	// Offset 1024 is the first byte after the chunk. An address in no chunk translates to all
	// ones.
	EXPECT_EQ(k::gen_pool_virt_to_phys(pool, r.at(1024)), ~0ull);

	// The start must lie inside the chunk even for an empty range, so 1024+0 is outside while 0+0
	// is inside. 512+513 ends at 1025, one byte too far.
	struct {
		unsigned long off;
		size_t size;
		bool inside;
	} ranges[] = {{0, 1024, true}, {1023, 1, true}, {1023, 2, false}, {1024, 0, false}, {0, 0, true}, {512, 513, false}};
	for (auto &c : ranges)
		EXPECT_EQ(k::gen_pool_has_addr(pool, r.at(c.off), c.size), c.inside) << c.off << "+" << c.size;
	// 1000 plus the largest unsigned long wraps to 999, which would look like an end inside the
	// chunk.
	EXPECT_FALSE(k::gen_pool_has_addr(pool, r.at(1000), ~0ul)) << "a range that wraps";

	// Freeing takes the requested size, 33, and rounds it the same way as the allocation did, so
	// both units come back.
	k::gen_pool_free_owner(pool, a, 33, &owner);
	EXPECT_EQ(owner, &owner_tag);
	k::gen_pool_free(pool, b, 32);
	EXPECT_EQ(k::gen_pool_avail(pool), 1024u);

	// The whole chunk, then nothing more.
	EXPECT_EQ(k::gen_pool_alloc(pool, 1024), r.at(0));
	EXPECT_EQ(k::gen_pool_alloc(pool, 1), 0ul);
	k::gen_pool_free(pool, r.at(0), 1024);
	k::gen_pool_destroy(pool);
}

TEST_F(GenPool, SeveralChunksNewestFirst)
{
	region r(8192);
	k::gen_pool *pool = k::gen_pool_create(4, -1);
	ASSERT_EQ(k::gen_pool_add(pool, r.at(0), 256, -1), 0);
	ASSERT_EQ(k::gen_pool_add_virt(pool, r.at(4096), 0x2000, 512, -1), 0);
	EXPECT_EQ(k::gen_pool_size(pool), 768u);
	int chunks = 0;
	// The lambda captures nothing, so it converts to a plain function pointer; the counter travels
	// through the data argument.
	k::gen_pool_for_each_chunk(pool, [](k::gen_pool *, k::gen_pool_chunk *, void *d) { ++*(int *)d; }, &chunks);
	EXPECT_EQ(chunks, 2);
	EXPECT_EQ(k::gen_pool_alloc(pool, 16), r.at(4096));
	// Too big for what the first chunk has left goes to the next one.
	EXPECT_EQ(k::gen_pool_alloc(pool, 500), 0ul);
	// The failed 500-byte request needs 512 bytes, but the newer chunk has 496 left and the older
	// one 256: a request is never split over chunks. These 256 bytes still fit in the newer chunk.
	EXPECT_EQ(k::gen_pool_alloc(pool, 256), r.at(4096 + 16));
	// 250 rounds to 256 and the newer chunk is down to 240 bytes, so the older chunk serves this
	// and is then full.
	EXPECT_EQ(k::gen_pool_alloc(pool, 250), r.at(0));
	EXPECT_EQ(k::gen_pool_virt_to_phys(pool, r.at(0)), ~0ull) << "added without a physical address";
	k::gen_pool_free(pool, r.at(4096), 16);
	k::gen_pool_free(pool, r.at(4096 + 16), 256);
	k::gen_pool_free(pool, r.at(0), 250);
	k::gen_pool_destroy(pool);
}

TEST_F(GenPool, PlacementPolicies)
{
	region r(8192);
	// Order 4 (16-byte units), 16 units. Used: 5-7 and 10-15 leaves a
	// 5-unit hole at 0 and a 2-unit hole at 8.
	k::gen_pool *pool = k::gen_pool_create(4, -1);
	ASSERT_EQ(k::gen_pool_add(pool, r.at(0), 256, -1), 0);
	auto unit = [&](unsigned long u) { return r.at(u * 16); };
	// The offset is in bytes from the start of the chunk, so 5 * 16 names unit 5 and the 48 bytes
	// take units 5 to 7.
	k::genpool_data_fixed fix{5 * 16};
	ASSERT_EQ(k::gen_pool_alloc_algo(pool, 48, k::gen_pool_fixed_alloc, &fix), unit(5));
	fix.offset = 10 * 16;
	ASSERT_EQ(k::gen_pool_alloc_algo(pool, 96, k::gen_pool_fixed_alloc, &fix), unit(10));

	// Two units fit exactly in the hole at 8, which beats the larger hole at 0 that first fit
	// takes below.
	EXPECT_EQ(k::gen_pool_alloc_algo(pool, 32, k::gen_pool_best_fit, nullptr), unit(8));
	k::gen_pool_free(pool, unit(8), 32);
	EXPECT_EQ(k::gen_pool_alloc(pool, 32), unit(0)) << "first fit";
	k::gen_pool_free(pool, unit(0), 32);

	// Fixed: a used offset fails; an offset inside no unit boundary warns.
	fix.offset = 6 * 16;
	EXPECT_EQ(k::gen_pool_alloc_algo(pool, 16, k::gen_pool_fixed_alloc, &fix), 0ul);
	fix.offset = 4 * 16;
	EXPECT_EQ(k::gen_pool_alloc_algo(pool, 32, k::gen_pool_fixed_alloc, &fix), 0ul) << "runs into unit 5";
	fix.offset = 8;
	EXPECT_EQ(k::gen_pool_alloc_algo(pool, 16, k::gen_pool_fixed_alloc, &fix), 0ul);
	// Only the misaligned offset 8 warned; the two fixed requests that met used units failed
	// silently.
	EXPECT_EQ(fakes::warn_count(), 1);

	// Order-aligned: 3 units go on a 4-unit boundary; with 0-1 used the
	// first fit would be 2.
	ASSERT_EQ(k::gen_pool_alloc(pool, 32), unit(0));
	// Three units may start only at 0, 4, 8 or 12. Unit 0 is used, 4 runs into 5, 8 runs into 10,
	// and 12 is used, although units 2 to 4 are free.
	EXPECT_EQ(k::gen_pool_alloc_algo(pool, 48, k::gen_pool_first_fit_order_align, nullptr), 0ul)
		<< "no aligned 3-unit hole: 4 is next to 5";
	k::gen_pool_free(pool, unit(5), 48);
	EXPECT_EQ(k::gen_pool_alloc_algo(pool, 48, k::gen_pool_first_fit_order_align, nullptr), unit(4));

	// The pool's own policy.
	k::gen_pool_set_algo(pool, k::gen_pool_best_fit, nullptr);
	EXPECT_EQ(pool->algo, k::gen_pool_best_fit);
	EXPECT_EQ(k::gen_pool_alloc(pool, 16), unit(2)) << "the hole 2-3 beats the hole 7-9";
	// A null policy puts the pool back on first fit.
	k::gen_pool_set_algo(pool, nullptr, nullptr);
	EXPECT_EQ(pool->algo, k::gen_pool_first_fit);
	EXPECT_EQ(k::gen_pool_alloc(pool, 16), unit(3));
	// The policy given here applies to this call only.
	EXPECT_EQ(k::gen_pool_alloc_algo(pool, 16, k::gen_pool_best_fit, nullptr), unit(7));
	for (auto [u, size] : {std::pair{0, 32}, {10, 96}, {4, 48}, {7, 16}, {2, 16}, {3, 16}})
		k::gen_pool_free(pool, unit(u), size);
	EXPECT_EQ(k::gen_pool_avail(pool), 256u);
	k::gen_pool_destroy(pool);
}

TEST_F(GenPool, AlignedAndDmaAllocations)
{
	region r(8192);
	k::gen_pool *pool = k::gen_pool_create(5, -1);
	// The chunk starts at an address ending in 0x80.
	ASSERT_EQ(k::gen_pool_add_virt(pool, r.at(0x80), 0x40000080ull, 2048, -1), 0);
	k::dma_addr_t dma = 0;
	// The alignment applies to the address, not to the offset in the chunk: aligning the offset
	// would have returned 0x80, the chunk start. The bus address is 0x40000080 plus the 0x80 bytes
	// skipped.
	void *p = k::gen_pool_dma_alloc_align(pool, 32, &dma, 256);
	EXPECT_EQ((unsigned long)p, r.at(0x100));
	EXPECT_EQ(dma, 0x40000100ull);
	// 0x100 is taken, so the next 256-byte boundary is 0x200. The 40 bytes use two units.
	p = k::gen_pool_dma_alloc_align(pool, 40, &dma, 256);
	EXPECT_EQ((unsigned long)p, r.at(0x200));
	// Smaller alignments than the unit, and none at all, are plain first fit.
	EXPECT_EQ((unsigned long)k::gen_pool_dma_alloc_align(pool, 32, nullptr, 8), r.at(0x80));
	EXPECT_EQ((unsigned long)k::gen_pool_dma_alloc_align(pool, 32, nullptr, 0), r.at(0xa0));

	void *z = k::gen_pool_dma_zalloc(pool, 64, &dma);
	ASSERT_NE(z, nullptr);
	// The chunk maps region offset 0x80 to 0x40000080, so a bus address is 0x40000000 plus the
	// offset in the region.
	EXPECT_EQ(dma, 0x40000000ull + ((unsigned long)z - r.at(0)));
	for (int i = 0; i < 64; i++)
		ASSERT_EQ(((unsigned char *)z)[i], 0);
	void *za = k::gen_pool_dma_zalloc_align(pool, 32, nullptr, 1024);
	EXPECT_EQ((unsigned long)za, r.at(0x400));
	EXPECT_EQ(((unsigned char *)za)[31], 0);
	EXPECT_EQ(((unsigned char *)za)[32], 0xa5) << "only the request is cleared";

	EXPECT_EQ(k::gen_pool_dma_alloc(nullptr, 32, &dma), nullptr);
	EXPECT_EQ(k::gen_pool_dma_zalloc(nullptr, 32, &dma), nullptr);
	// Twice the size of the only chunk, so it fails with a null pointer.
	EXPECT_EQ(k::gen_pool_dma_alloc(pool, 4096, &dma), nullptr);
	k::gen_pool_free(pool, r.at(0x100), 32);
	k::gen_pool_free(pool, r.at(0x200), 40);
	k::gen_pool_free(pool, r.at(0x80), 32);
	k::gen_pool_free(pool, r.at(0xa0), 32);
	k::gen_pool_free(pool, (unsigned long)z, 64);
	k::gen_pool_free(pool, (unsigned long)za, 32);
	EXPECT_EQ(k::gen_pool_avail(pool), 2048u);
	k::gen_pool_destroy(pool);
}

using GenPoolDeath = pool_fixture;

TEST_F(GenPoolDeath, MisuseIsFatal)
{
	// The threadsafe style runs each death statement in a freshly started copy of the test
	// program. The pool in this process is untouched, so the block at a stays allocated until it
	// is freed below.
	GTEST_FLAG_SET(death_test_style, "threadsafe");
	region r(4096);
	k::gen_pool *pool = k::gen_pool_create(5, -1);
	ASSERT_EQ(k::gen_pool_add(pool, r.at(0), 1024, -1), 0);
	unsigned long a = k::gen_pool_alloc(pool, 64);
	EXPECT_DEATH(k::gen_pool_free(pool, r.at(2048), 32), "kernel BUG");
	// a is the chunk start, so the range begins inside at 960 but ends at 1088, past 1024.
	EXPECT_DEATH(k::gen_pool_free(pool, a + 960, 128), "kernel BUG") << "range ends past the chunk";
	EXPECT_DEATH(k::gen_pool_free(pool, a + 64, 32), "kernel BUG") << "freeing free units";
	// The 64 bytes at a are still allocated, and a pool may be destroyed only when all its units
	// are free.
	EXPECT_DEATH(k::gen_pool_destroy(pool), "kernel BUG");
	k::gen_pool_free(pool, a, 64);
	k::gen_pool_destroy(pool);
}

TEST_F(GenPool, DeviceManagedPools)
{
	k::device device{}, other{};
	k::device *dev = &device;
	int before = fakes::live_allocations();
	char sram_name[] = "sram", dma_name[] = "dma";
	k::gen_pool *sram = k::devm_gen_pool_create(dev, 5, -1, sram_name);
	ASSERT_FALSE(k::IS_ERR_OR_NULL(sram));
	EXPECT_STREQ(sram->name, "sram");
	EXPECT_NE(sram->name, sram_name) << "the pool keeps its own copy";
	// The literal has a different address from sram_name, so names are compared by content. A
	// second pool of the same name on one device is refused.
	EXPECT_EQ(k::PTR_ERR(k::devm_gen_pool_create(dev, 5, -1, "sram")), -EINVAL);
	k::gen_pool *anon = k::devm_gen_pool_create(dev, 6, -1, nullptr);
	ASSERT_FALSE(k::IS_ERR_OR_NULL(anon));
	// No name counts as a name too: a device can have one unnamed pool.
	EXPECT_EQ(k::PTR_ERR(k::devm_gen_pool_create(dev, 6, -1, nullptr)), -EINVAL);

	EXPECT_EQ(k::gen_pool_get(dev, "sram"), sram);
	EXPECT_EQ(k::gen_pool_get(dev, nullptr), anon);
	EXPECT_EQ(k::gen_pool_get(dev, "other"), nullptr);
	EXPECT_EQ(k::gen_pool_get(&other, "sram"), nullptr);

	fakes::fail_allocations_after(0);
	EXPECT_EQ(k::PTR_ERR(k::devm_gen_pool_create(dev, 5, -1, dma_name)), -ENOMEM);
	// One allocation succeeds and the next fails, so the creation must undo its first step; the
	// live count at the end would show a leak.
	fakes::fail_allocations_after(1);
	EXPECT_EQ(k::PTR_ERR(k::devm_gen_pool_create(dev, 5, -1, dma_name)), -ENOMEM);
	fakes::fail_allocations_after(-1);

	region r(4096);
	// With a chunk added, the release has to free the chunk's bookkeeping as well as the pool.
	ASSERT_EQ(k::gen_pool_add(sram, r.at(0), 1024, -1), 0);
	fakes::devres_release_all(dev);
	EXPECT_EQ(k::gen_pool_get(dev, "sram"), nullptr);
	EXPECT_EQ(fakes::live_allocations(), before) << "release destroyed the pools and their names";
}

// Four CPUs allocate and free runs of units at once; a byte map of owners
// catches overlapping allocations, and the free count comes back whole.
TEST_F(GenPool, FourCpusAllocateWithoutOverlap)
{
	board::machine machine;
	constexpr unsigned units = 512;
	region r(units * 16);
	k::gen_pool *pool = k::gen_pool_create(4, -1);
	ASSERT_EQ(k::gen_pool_add(pool, r.at(0), units * 16, -1), 0);
	std::atomic<int> owner[units];
	for (auto &o : owner)
		o = -1;
	std::atomic<int> overlaps{0}, done{0};
	std::vector<board::task *> tasks;
	for (int cpu = 0; cpu < 4; cpu++)
		tasks.push_back(board::task_start(cpu, [&, cpu] {
			unsigned seed = 77u * (unsigned)cpu + 1;
			struct held {
				unsigned long addr;
				size_t size;
			};
			std::vector<held> mine;
			for (int round = 0; round < 4000; round++) {
				seed = seed * 1103515245u + 12345u;
				// Sizes run from 1 to 100 bytes, so a request takes one to seven units. With at
				// most eight blocks per task, the four tasks hold no more than 224 of the 512
				// units.
				size_t size = 1 + (seed >> 16) % 100;
				if (mine.size() < 8) {
					k::genpool_algo_t algo = (seed & 1) ? k::gen_pool_best_fit : k::gen_pool_first_fit;
					unsigned long a = k::gen_pool_alloc_algo(pool, size, algo, nullptr);
					if (a) {
						unsigned u0 = (unsigned)((a - r.at(0)) / 16), n = (unsigned)((size + 15) / 16);
						for (unsigned u = u0; u < u0 + n; u++) {
							int prev = -1;
							// A failed exchange writes the current owner into prev, so prev must
							// be set to -1 again for each unit.
							if (!owner[u].compare_exchange_strong(prev, cpu))
								overlaps++;
						}
						mine.push_back({a, size});
					}
				}
				// Frees the oldest block when eight are held, and otherwise in about a third of
				// the rounds, so that holes keep opening.
				if (!mine.empty() && (mine.size() >= 8 || (seed >> 8) % 3 == 0)) {
					held h = mine.front();
					mine.erase(mine.begin());
					unsigned u0 = (unsigned)((h.addr - r.at(0)) / 16), n = (unsigned)((h.size + 15) / 16);
					// The marks must be cleared before the units are freed. In the other order
					// another CPU could get the units first and count a false overlap.
					for (unsigned u = u0; u < u0 + n; u++)
						owner[u] = -1;
					k::gen_pool_free(pool, h.addr, h.size);
				}
			}
			for (auto &h : mine) {
				unsigned u0 = (unsigned)((h.addr - r.at(0)) / 16), n = (unsigned)((h.size + 15) / 16);
				for (unsigned u = u0; u < u0 + n; u++)
					owner[u] = -1;
				k::gen_pool_free(pool, h.addr, h.size);
			}
			done++;
		}));
	// The tasks use this function's locals by reference, so all must end before the results are
	// read or the locals go away.
	for (auto *t : tasks)
		board::task_join(t);
	EXPECT_EQ(done.load(), 4);
	EXPECT_EQ(overlaps.load(), 0);
	EXPECT_EQ(k::gen_pool_avail(pool), units * 16);
	k::gen_pool_destroy(pool);
}

} // namespace
