// Per-CPU variables and the per-CPU allocator: static per-CPU data, the
// accessors, allocation and freeing through the first chunk, the request
// checks, the chunk maps with their block summaries, the first-chunk layout
// and its dump, the address queries, and dynamic chunks on a test backend.
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <cstring>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>
#include "board/board.h"
#include "fakes/fakes.h"
#include "morva/console.h"
#include "support/log_console.h"
#include "morva/err.h"
#include "morva/percpu.h"
#include "morva/memblock.h"
#include "morva/printk.h"
#include "../../mm/percpu-internal.h"
#include "mm/percpu_model.h"

namespace k = kernel;

namespace kernel {
// Checks per-CPU storage from the accessors down to the allocator's chunk bitmaps. Static
// variables and plain allocations use the areas already set up in the process, the map tests drive
// a private chunk through a model that verifies the block summaries, and fixtures rebuild the
// first chunk or plug in a backend to reach chunk creation, population and release. The allocator
// state, the backend pointer and these two variables are global, so tests that change them
// generally reset or restore them for the tests that follow.
DEFINE_PER_CPU(int, test_pcpu_counter);
// A non-zero start value tells a properly copied initial image from memory that was merely zeroed.
DEFINE_PER_CPU(unsigned long long, test_pcpu_wide) = 7;
} // namespace kernel

namespace {

constexpr int BB = PCPU_BITMAP_BLOCK_BITS;

// The kernel's log, at every level.
struct LogConsole : morva_test::LogConsole {
	LogConsole() : morva_test::LogConsole("pcputest", 8) {}
};

} // namespace

// ---------------------------------------------------------------------------
// Static per-CPU variables and the accessors.

TEST(PercpuStatic, EachCpuHasItsOwnCopyWithTheInitialValue)
{
	// Addresses are collected in a set, so two CPUs sharing one copy would leave it smaller than
	// NR_CPUS.
	std::set<void *> copies;
	for (unsigned cpu = 0; cpu < k::NR_CPUS; cpu++) {
		copies.insert(per_cpu_ptr(&k::test_pcpu_counter, cpu));
		EXPECT_EQ(per_cpu(k::test_pcpu_wide, cpu), 7u) << cpu;
		EXPECT_TRUE(k::is_kernel_percpu_address((unsigned long)per_cpu_ptr(&k::test_pcpu_counter, cpu)));
	}
	EXPECT_EQ(copies.size(), k::NR_CPUS);
	// All copies are written before any is read back, so a store that spilled into another CPU's
	// copy would be noticed.
	for (unsigned cpu = 0; cpu < k::NR_CPUS; cpu++)
		per_cpu(k::test_pcpu_counter, cpu) = (int)cpu * 10;
	for (unsigned cpu = 0; cpu < k::NR_CPUS; cpu++)
		EXPECT_EQ(per_cpu(k::test_pcpu_counter, cpu), (int)cpu * 10);
	// The section itself is no CPU's copy once the areas exist.
	EXPECT_NE((void *)&k::test_pcpu_counter, (void *)per_cpu_ptr(&k::test_pcpu_counter, 0));
	// A stack address serves as the negative case.
	EXPECT_FALSE(k::is_kernel_percpu_address((unsigned long)&copies));
}

TEST(PercpuStatic, ThisCpuOperationsActOnTheRunningCpu)
{
	board::machine m;
	for (unsigned cpu = 0; cpu < k::NR_CPUS; cpu++)
		per_cpu(k::test_pcpu_counter, cpu) = 0;
	for (int cpu = 0; cpu < 4; cpu++)
		board::run_on(cpu, [cpu] {
			// CPU n counts to n + 1, a different result on each CPU. On CPU 2 the counter reaches
			// 3, the compare-exchange sees 3 and stores 100, and the exchange returns 100 and puts
			// 3 back.
			for (int i = 0; i <= cpu; i++)
				this_cpu_inc(k::test_pcpu_counter);
			// The addend does not fit in 32 bits, so an operation that handled just the low half
			// would give a wrong sum.
			this_cpu_add(k::test_pcpu_wide, 1ull << 40);
			this_cpu_sub(k::test_pcpu_wide, 1u);
			EXPECT_EQ(this_cpu_ptr(&k::test_pcpu_counter), per_cpu_ptr(&k::test_pcpu_counter, cpu));
			EXPECT_EQ(this_cpu_cmpxchg(k::test_pcpu_counter, cpu + 1, 100), cpu + 1);
			EXPECT_EQ(__this_cpu_read(k::test_pcpu_counter), 100);
			EXPECT_EQ(raw_cpu_xchg(k::test_pcpu_counter, cpu + 1), 100);
		});
	for (unsigned cpu = 0; cpu < k::NR_CPUS; cpu++) {
		EXPECT_EQ(per_cpu(k::test_pcpu_counter, cpu), (int)cpu + 1);
		EXPECT_EQ(per_cpu(k::test_pcpu_wide, cpu), 7ull + (1ull << 40) - 1);
		// Later tests expect the initial value 7, so it is restored here.
		per_cpu(k::test_pcpu_wide, cpu) = 7;
	}
}

TEST(PercpuStatic, CanonicalAddressIsTheBootCpuCopy)
{
	unsigned long can = 0;
	char *cpu2 = (char *)per_cpu_ptr(&k::test_pcpu_counter, 2);
	// The query is made one byte into the variable to show that the offset inside it is kept when
	// the address is translated to CPU 0's copy.
	ASSERT_TRUE(k::__is_kernel_percpu_address((unsigned long)cpu2 + 1, &can));
	EXPECT_EQ(can, (unsigned long)per_cpu_ptr(&k::test_pcpu_counter, 0) + 1);
}

// ---------------------------------------------------------------------------
// Allocation through the first chunk.

TEST(PercpuAlloc, AreasAreZeroedPerCpuAndReused)
{
	auto *p = alloc_percpu(unsigned long long);
	ASSERT_NE(p, nullptr);
	EXPECT_TRUE((unsigned long)p % alignof(unsigned long long) == 0);
	for (unsigned cpu = 0; cpu < k::NR_CPUS; cpu++) {
		EXPECT_EQ(*per_cpu_ptr(p, cpu), 0u);
		*per_cpu_ptr(p, cpu) = 0x1111ull * (cpu + 1);
	}
	// This second area stays allocated while the first is freed, so the next request has exactly
	// that gap to return to.
	auto *q = alloc_percpu(unsigned long long);
	ASSERT_NE(q, nullptr);
	EXPECT_NE(p, q);
	for (unsigned cpu = 0; cpu < k::NR_CPUS; cpu++)
		EXPECT_EQ(*per_cpu_ptr(p, cpu), 0x1111ull * (cpu + 1));
	k::free_percpu(p);
	// The freed area comes back zeroed in every copy.
	auto *r = alloc_percpu(unsigned long long);
	// Getting the same address back gives the zero check its force: these bytes held multiples of
	// 0x1111 just before.
	EXPECT_EQ(r, p);
	for (unsigned cpu = 0; cpu < k::NR_CPUS; cpu++)
		EXPECT_EQ(*per_cpu_ptr(r, cpu), 0u);
	k::free_percpu(r);
	k::free_percpu(q);
	k::free_percpu(nullptr);
}

TEST(PercpuAlloc, RequestChecks)
{
	// Refused are size 0, a size four bytes above 32768, an alignment above a page and one that is
	// no power of two. __GFP_NOWARN silences the warning but does not change the refusal.
	struct {
		size_t size, align;
		k::gfp_t gfp;
		bool ok, warns;
	} cases[] = {
		{0, 4, GFP_KERNEL, false, true},
		{32772, 4, GFP_KERNEL, false, true},
		{0, 4, GFP_KERNEL | __GFP_NOWARN, false, false},
		{32772, 4, GFP_KERNEL | __GFP_NOWARN, false, false},
		{8, 8192, GFP_KERNEL, false, true},
		{8, 12, GFP_KERNEL, false, true},
		{6, 2, GFP_KERNEL, true, false}, // align 2 is taken as 4
		{8, 4096, GFP_KERNEL, true, false},
	};
	for (auto &c : cases) {
		// The warning count is cleared per case, so a warning from one row cannot satisfy the
		// next.
		fakes::reset_warnings();
		void *p = k::pcpu_alloc_noprof(c.size, c.align, false, c.gfp);
		EXPECT_EQ(p != nullptr, c.ok) << c.size << "/" << c.align;
		EXPECT_EQ(fakes::warn_count() > 0, c.warns) << c.size << "/" << c.align;
		if (p) {
			EXPECT_EQ((unsigned long)p % (c.align < 4 ? 4 : c.align), 0u);
			k::free_percpu(p);
		}
	}
}

TEST(PercpuAlloc, FirstChunkExhaustionFailsWithoutDynamicChunks)
{
	// The memory core's start-up gave the allocator vmalloc chunks: none here.
	k::pcpu_set_chunk_backend(nullptr);
	LogConsole log;
	std::vector<void *> got;
	for (;;) {
		void *p = k::__alloc_percpu(1024, 4);
		if (!p)
			break;
		got.push_back(p);
		// The bound ends the test should the allocator keep succeeding without a limit.
		ASSERT_LT(got.size(), 64u);
	}
	// One request's worth of slack is allowed, because a remainder below 1024 bytes cannot be
	// handed out.
	EXPECT_GE(got.size() * 1024, (size_t)PERCPU_DYNAMIC_EARLY_SIZE - 1024);
	EXPECT_TRUE(log.has("percpu: allocation failed, size=1024 align=4 atomic=0, failed to allocate new chunk"))
		<< log.out;
	for (void *p : got)
		k::free_percpu(p);
	k::pcpu_set_chunk_backend(&k::pcpu_vm_backend);
	void *p = k::__alloc_percpu(1024, 4);
	// With everything freed again, the search starts over and finds the very first area.
	EXPECT_EQ(p, got[0]);
	k::free_percpu(p);
}

// ---------------------------------------------------------------------------
// Chunk maps and block summaries.

using pcpu_model::Model;

TEST(PercpuMaps, FirstSmallAllocationOfAnEmptyTwoPageChunk)
{
	k::pcpu_hosted_setup(); // the slot numbers come with the first chunk
	Model m(2);
	std::string err;
	EXPECT_EQ(m.alloc(1, 1, false, &err), 0);
	EXPECT_EQ(err, "");
	// A unit is four bytes, so 8192 - 4 = 8188 bytes remain free. The highest set bit of 8188 is
	// the 13th, and 13 - 3 gives slot 10.
	EXPECT_EQ(k::pcpu_chunk_slot(m.chunk), 10); // fls(8188) - 3
	EXPECT_EQ(m.check(), "");
}

TEST(PercpuMaps, RequestCrossingABlockBoundary)
{
	Model m(2);
	std::string err;
	// The three requests cover units 0-499, 500-1599 and 1600-2047, which fills both blocks of
	// 1024. Freeing the middle one leaves a single gap that straddles the boundary.
	ASSERT_EQ(m.alloc(500, 1, false, &err), 0);
	ASSERT_EQ(m.alloc(1100, 1, false, &err), 500);
	ASSERT_EQ(m.alloc(448, 1, false, &err), 1600);
	m.free_at(500, &err);
	ASSERT_EQ(m.check(), "");
	// Block 0 is free at its end, block 1 at its start: 1025 units fit only
	// across the boundary.
	EXPECT_EQ(m.chunk->md_blocks[0].right_free, 524);
	EXPECT_EQ(m.chunk->md_blocks[1].left_free, 576);
	EXPECT_EQ(m.alloc(1025, 1, false, &err), 500);
	EXPECT_EQ(err, "");
	EXPECT_EQ(m.check(), "");
	EXPECT_EQ(m.alloc(76, 1, false, &err), -1); // 75 bits are left
	EXPECT_EQ(err, "");
}

TEST(PercpuMaps, FreeingTheOnlyAllocationMakesTheChunkWhollyFree)
{
	k::pcpu_hosted_setup();
	// The chunk is given a full unit of pages, because the free slot is meant for chunks whose
	// free bytes equal the whole unit size.
	Model m(k::pcpu_unit_pages);
	std::string err;
	int bit = m.alloc(40, 1, false, &err);
	ASSERT_EQ(bit, 0);
	EXPECT_LT(k::pcpu_chunk_slot(m.chunk), k::pcpu_free_slot);
	m.free_at(bit, &err);
	EXPECT_EQ(m.chunk->free_bytes, k::pcpu_unit_size);
	EXPECT_EQ(k::pcpu_chunk_slot(m.chunk), k::pcpu_free_slot);
	EXPECT_EQ(m.check(), "");
}

TEST(PercpuMaps, AlignedRequestSkipsASmallerStretchThatStaysFindable)
{
	Model m(2);
	std::string err;
	ASSERT_EQ(m.alloc(1, 1, false, &err), 0);
	ASSERT_EQ(m.alloc(3, 1, false, &err), 1);
	ASSERT_EQ(m.alloc(1, 1, false, &err), 4);
	m.free_at(1, &err); // [1, 4) free, bit 4 used
	// Four units aligned to 16 bytes cannot use the stretch.
	EXPECT_EQ(m.alloc(4, 4, false, &err), 8);
	EXPECT_EQ(m.check(), "");
	// The stretch is still found for a request that fits it.
	EXPECT_EQ(m.alloc(3, 1, false, &err), 1);
	EXPECT_EQ(err, "");
	EXPECT_EQ(m.check(), "");
}

TEST(PercpuMaps, PopulatedOnlySearchSkipsUnpopulatedPages)
{
	Model m(3, {true, false, true});
	std::string err;
	ASSERT_EQ(m.alloc(900, 1, false, &err), 0); // page 0 keeps 124 free units
	// Page 1 is free but unpopulated: an atomic search skips it.
	EXPECT_LE(k::pcpu_find_block_fit(m.chunk, 512, 1, false), BB);
	int fit = k::pcpu_find_block_fit(m.chunk, 512, 1, true);
	EXPECT_GE(fit, 2 * BB);
	ASSERT_EQ(m.alloc(512, 1, true, &err), 2 * BB);
	// Page 2 has 512 of its 1024 units left and page 0 has 124, so no populated stretch can take a
	// full block.
	EXPECT_EQ(m.alloc(BB, 1, true, &err), -1);
	EXPECT_EQ(err, "");
	EXPECT_EQ(m.check(), "");
}

// Random allocations and frees of mixed sizes and alignments, checked
// against the plain bitmap after every step.
TEST(PercpuMaps, RandomOperationsAgreeWithAPlainBitmap)
{
	std::mt19937 rng(12345);
	for (int round = 0; round < 30; round++) {
		int pages = 1 + (int)(rng() % 4);
		std::vector<bool> pop;
		// Each page is populated with a chance of three in four, so atomic searches meet gaps of
		// unpopulated pages.
		for (int i = 0; i < pages; i++)
			pop.push_back(rng() % 4 != 0);
		Model m(pages, pop);
		std::string err;
		for (int step = 0; step < 250 && err.empty(); step++) {
			// Above 40 live areas the step always frees, which keeps the bitmap fragmented without
			// letting it fill up for good.
			if (rng() % 3 && !(m.allocs.size() > 40)) {
				// One request in four may be as large as a block plus 200 units, so areas that
				// cross block boundaries turn up regularly.
				int n = (rng() % 4) ? 1 + (int)(rng() % 32) : 1 + (int)(rng() % (unsigned)(BB + 200));
				int align = 1 << (rng() % 8);
				m.alloc(n, align, rng() % 2, &err);
			} else if (!m.allocs.empty()) {
				auto it = m.allocs.begin();
				std::advance(it, rng() % m.allocs.size());
				m.free_at(it->first, &err);
			}
			if (err.empty())
				err = m.check();
			ASSERT_EQ(err, "") << "round " << round << " step " << step;
		}
	}
}

// ---------------------------------------------------------------------------
// First chunk layout, on board RAM through boot memory.

namespace {
// Gives each test 256 MiB of board RAM as boot memory with the first 2 MiB reserved, and forgets
// it again afterwards.
struct BootMemory : public ::testing::Test {
	board::machine m;
	void SetUp() override
	{
		// Removing and freeing the full address range empties the memory list and the reserved
		// list, so nothing registered earlier influences placement.
		k::memblock_remove(0, ~0ull);
		k::memblock_phys_free(0, ~0ull);
		k::memblock_set_current_limit(MEMBLOCK_ALLOC_ANYWHERE);
		k::memblock_add(0, 256u << 20);
		k::memblock_reserve(0, 2u << 20);
	}
	void TearDown() override
	{
		// The allocator is reset before the regions are dropped, since its areas may lie in this
		// RAM.
		k::pcpu_hosted_reset();
		k::memblock_remove(0, ~0ull);
		k::memblock_phys_free(0, ~0ull);
	}
};
} // namespace

TEST_F(BootMemory, LayoutOfAStaticSectionOf46220Bytes)
{
	LogConsole log;
	k::pcpu_alloc_info *ai = k::pcpu_build_alloc_info(46220, PERCPU_MODULE_RESERVE, PERCPU_DYNAMIC_RESERVE,
							 PAGE_SIZE, nullptr);
	ASSERT_FALSE(k::IS_ERR(ai));
	EXPECT_EQ(ai->static_size, 46220u);
	EXPECT_EQ(ai->reserved_size, 8192u);
	// Rounding up to whole pages leaves spare bytes, and the dynamic part gets them: 46220 + 8192
	// + 20480 = 74892, the next page boundary is 77824, and the difference of 2932 raises 20480 to
	// 23412.
	EXPECT_EQ(ai->dyn_size, 23412u);
	EXPECT_EQ(ai->unit_size, 77824u); // 19 pages
	EXPECT_EQ(ai->alloc_size, 77824u); // one unit per allocation
	EXPECT_EQ(ai->atom_size, 4096u);
	ASSERT_EQ(ai->nr_groups, 1);
	ASSERT_EQ(ai->groups[0].nr_units, 4);
	for (int i = 0; i < 4; i++)
		EXPECT_EQ(ai->groups[0].cpu_map[i], (unsigned)i);
	k::pcpu_dump_alloc_info(KERN_INFO, ai);
	EXPECT_TRUE(log.has("pcpu-alloc: s46220 r8192 d23412 u77824 alloc=19*4096\n"
			    "pcpu-alloc: [0] 0 [0] 1 [0] 2 [0] 3 \n"))
		<< log.out;
	k::pcpu_free_alloc_info(ai);
}

TEST_F(BootMemory, StaticSizeNotAMultipleOfFourLosesDynamicSpace)
{
	k::pcpu_alloc_info *ai = k::pcpu_build_alloc_info(46221, 8192, 20480, PAGE_SIZE, nullptr);
	ASSERT_FALSE(k::IS_ERR(ai));
	// The unit stays at 77824 bytes, so the one extra static byte is taken from the dynamic part:
	// 77824 - 46221 - 8192 = 23411.
	EXPECT_EQ(ai->dyn_size, 23411u);
	k::pcpu_free_alloc_info(ai);
}

TEST_F(BootMemory, SetUpFromBootMemoryAndAddressQueries)
{
	LogConsole log;
	// Areas from an earlier set-up are dropped first, so the ones checked below come from this
	// fixture's boot memory.
	k::pcpu_hosted_reset();
	k::setup_per_cpu_areas();
	size_t s = (size_t)(__per_cpu_end - __per_cpu_start);
	// The expected line is computed from the real section size, which varies with the program: the
	// three parts rounded up to a page, with a unit of at least 32768 bytes.
	size_t sum = (s + 8192 + 20480 + 4095) & ~4095ul;
	size_t unit = sum < 32768 ? 32768 : sum;
	char want[160];
	snprintf(want, sizeof(want), "percpu: Embedded %zu pages/cpu s%zu r8192 d%zu u%zu\n", sum / 4096, s,
		 sum - s - 8192, unit);
	EXPECT_TRUE(log.has(want)) << log.out;

	// CPU 2's copy of a static variable lives in CPU 2's unit in RAM.
	int *v = per_cpu_ptr(&k::test_pcpu_counter, 2);
	EXPECT_EQ(k::per_cpu_ptr_to_phys(v), k::hosted_virt_to_phys(v));
	// A CPU's unit starts at the common base plus that CPU's offset, and its copy must fall within
	// one unit size from there.
	unsigned long unit2 = (unsigned long)k::pcpu_base_addr + k::pcpu_unit_offsets[2];
	EXPECT_GE((unsigned long)v, unit2);
	EXPECT_LT((unsigned long)v, unit2 + k::pcpu_unit_size);
	EXPECT_EQ(per_cpu(k::test_pcpu_wide, 3), 7u);
	// Each CPU's own copy of this_cpu_off must agree with the offset table, as the accessors reach
	// the same copy through either.
	EXPECT_EQ(per_cpu(k::this_cpu_off, 1), k::__per_cpu_offset[1]);

	// A dynamic area in the first chunk translates the same way.
	int *d = (int *)k::__alloc_percpu(64, 8);
	ASSERT_NE(d, nullptr);
	EXPECT_EQ(k::per_cpu_ptr_to_phys(per_cpu_ptr(d, 1)), k::hosted_virt_to_phys(per_cpu_ptr(d, 1)));
	k::free_percpu(d);
}

TEST(PercpuOption, AllocatorKindCannotBeChosen)
{
	LogConsole log;
	// A missing argument is an error, whereas an unknown name is merely logged and still returns
	// 0.
	EXPECT_EQ(k::percpu_alloc_setup(nullptr), -EINVAL);
	char v[] = "page";
	EXPECT_EQ(k::percpu_alloc_setup(v), 0);
	EXPECT_TRUE(log.has("percpu: unknown allocator page specified")) << log.out;
}

// ---------------------------------------------------------------------------
// Dynamic chunks on a test backend: host address space reserved per chunk,
// pages made accessible when populated, so a touch of an unpopulated page
// faults.

namespace {
// Backs chunks with host mappings. create reserves inaccessible address space, populate opens
// pages in it, depopulate closes them, and lookup maps an address back to its chunk. The members
// are static because the operations are plain function pointers with no object to carry state;
// DynamicChunks resets the counters and the failure switch before each test.
struct TestBackend {
	static inline std::map<char *, k::pcpu_chunk *> areas;
	static inline size_t span;
	static inline int created, destroyed, flushes;
	static inline std::vector<std::pair<int, int>> depopulated;
	static inline bool fail_populate;

	static int create(k::pcpu_chunk *chunk, k::gfp_t)
	{
		span = 0;
		// The span reaches to the end of the furthest group, so one mapping covers the units of
		// every CPU.
		for (int g = 0; g < k::pcpu_nr_groups; g++)
			span = std::max(span, (size_t)(k::pcpu_group_offsets[g] + k::pcpu_group_sizes[g]));
		void *p = mmap(nullptr, span, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
		if (p == MAP_FAILED)
			return -ENOMEM;
		chunk->data = p;
		// The base is moved back by the first group's offset, so adding that offset again lands at
		// the start of the mapping.
		chunk->base_addr = (char *)p - k::pcpu_group_offsets[0];
		areas[(char *)p] = chunk;
		created++;
		return 0;
	}
	static void destroy(k::pcpu_chunk *chunk)
	{
		areas.erase((char *)chunk->data);
		munmap(chunk->data, span);
		destroyed++;
	}
	static int populate(k::pcpu_chunk *chunk, int s, int e, k::gfp_t)
	{
		if (fail_populate)
			return -ENOMEM;
		unsigned cpu;
		// A page range is populated in every CPU's unit, since an area occupies the same offsets
		// in all of them.
		for_each_possible_cpu(cpu)
			mprotect((void *)k::pcpu_chunk_addr(chunk, cpu, s), (size_t)(e - s) * 4096, PROT_READ | PROT_WRITE);
		return 0;
	}
	static void depopulate(k::pcpu_chunk *chunk, int s, int e)
	{
		unsigned cpu;
		for_each_possible_cpu(cpu) {
			void *a = (void *)k::pcpu_chunk_addr(chunk, cpu, s);
			// Discarding private anonymous pages makes them read as zero when next populated, and
			// removing access turns a stray touch into a fault.
			madvise(a, (size_t)(e - s) * 4096, MADV_DONTNEED);
			mprotect(a, (size_t)(e - s) * 4096, PROT_NONE);
		}
		depopulated.push_back({s, e});
	}
	static void flush(k::pcpu_chunk *, int, int) { flushes++; }
	static k::pcpu_chunk *lookup(void *addr)
	{
		// The end is exclusive, so an address just past one mapping is not credited to it; an
		// address in no mapping gives null.
		for (auto &a : areas)
			if ((char *)addr >= a.first && (char *)addr < a.first + span)
				return a.second;
		return nullptr;
	}
	static constexpr k::pcpu_chunk_backend ops = {create, destroy, populate, depopulate, flush, lookup, nullptr};
};

struct DynamicChunks : public ::testing::Test {
	std::vector<void *> live;
	void SetUp() override
	{
		k::pcpu_hosted_reset();
		TestBackend::created = TestBackend::destroyed = TestBackend::flushes = 0;
		TestBackend::depopulated.clear();
		TestBackend::fail_populate = false;
		// The backend and its cleared counters are in place before the first chunk is set up, so
		// everything the test creates is counted from zero.
		k::pcpu_set_chunk_backend(&TestBackend::ops);
		k::pcpu_hosted_setup();
		k::pcpu_async_enabled = true;
	}
	void TearDown() override
	{
		// Live areas are freed while the backend is still attached, because an area in a dynamic
		// chunk needs it for its chunk to be found.
		for (void *p : live)
			k::free_percpu(p);
		k::pcpu_async_enabled = false;
		k::pcpu_hosted_reset();
		k::pcpu_set_chunk_backend(nullptr);
	}
	k::pcpu_chunk *chunk_of(void *p)
	{
		// Pointers handed out are relative to the static section. Shifting one by the distance
		// from __per_cpu_start to pcpu_base_addr yields the chunk address that the search expects.
		unsigned long a = (unsigned long)p + (unsigned long)k::pcpu_base_addr - (unsigned long)__per_cpu_start;
		return k::pcpu_chunk_addr_search((void *)a);
	}
	// Fills the first chunk until the next allocation lands in a new chunk.
	void *fill_first_chunk()
	{
		while (TestBackend::created == 0) {
			void *p = k::__alloc_percpu(1024, 4);
			EXPECT_NE(p, nullptr);
			if (!p)
				return nullptr;
			live.push_back(p);
		}
		// The loop stops right after the allocation that caused a chunk to be created, so the last
		// entry lies in the new chunk.
		return live.back();
	}
};
} // namespace

TEST_F(DynamicChunks, AtomicRequestNeedingAnUnpopulatedPageFailsUntilTheBalanceRun)
{
	void *p = fill_first_chunk();
	k::pcpu_chunk *c = chunk_of(p);
	ASSERT_NE(c, nullptr);
	ASSERT_NE(c, k::pcpu_first_chunk);
	EXPECT_EQ(c->nr_populated, 1); // only the page of that area
	for (unsigned cpu = 0; cpu < k::NR_CPUS; cpu++)
		EXPECT_EQ(*(int *)per_cpu_ptr(p, cpu), 0);

	// The chunk has room, but not on a populated page.
	k::pcpu_balance_pending = false;
	// A whole aligned page is requested, but the one populated page already holds the 1024-byte
	// area, and an atomic request may not populate another.
	void *a = k::__alloc_percpu_gfp(4096, 4096, GFP_ATOMIC | __GFP_NOWARN);
	EXPECT_EQ(a, nullptr);
	EXPECT_TRUE(k::pcpu_atomic_alloc_failed);
	EXPECT_TRUE(k::pcpu_balance_pending);

	// The work function is called directly, so the test controls when the balancing happens.
	k::pcpu_balance_workfn(nullptr);
	EXPECT_FALSE(k::pcpu_atomic_alloc_failed);
	EXPECT_EQ(c->nr_populated, 5); // four more
	EXPECT_EQ(k::pcpu_nr_empty_pop_pages, 4);

	a = k::__alloc_percpu_gfp(4096, 4096, GFP_ATOMIC);
	ASSERT_NE(a, nullptr);
	live.push_back(a);
	EXPECT_EQ(chunk_of(a), c);
	for (unsigned cpu = 0; cpu < k::NR_CPUS; cpu++) {
		// Index 1023 is the last int of the 4096-byte area, so touching it proves that the page is
		// accessible to its end on every CPU.
		EXPECT_EQ(((int *)per_cpu_ptr(a, cpu))[1023], 0);
		((int *)per_cpu_ptr(a, cpu))[1023] = (int)cpu;
	}
	EXPECT_EQ(k::pcpu_nr_pages(), (k::pcpu_nr_populated) * (unsigned long)k::pcpu_nr_units);
}

TEST_F(DynamicChunks, FailedPopulationReleasesTheArea)
{
	LogConsole log;
	fill_first_chunk();
	k::pcpu_chunk *c = chunk_of(live.back());
	int free_before = c->free_bytes;
	TestBackend::fail_populate = true;
	// The request needs a fresh page, so it gets as far as reserving its units before populating
	// fails; the unchanged free byte count afterwards shows that they were released.
	EXPECT_EQ(k::__alloc_percpu(4096, 4096), nullptr);
	EXPECT_TRUE(log.has("percpu: allocation failed, size=4096 align=4096 atomic=0, failed to populate")) << log.out;
	EXPECT_EQ(c->free_bytes, free_before);
	TestBackend::fail_populate = false;
	void *p = k::__alloc_percpu(4096, 4096);
	ASSERT_NE(p, nullptr);
	live.push_back(p);
}

TEST_F(DynamicChunks, SecondWhollyFreeChunkIsDestroyedByTheBalanceRun)
{
	fill_first_chunk();
	k::pcpu_chunk *c1 = chunk_of(live.back());
	std::vector<void *> in_c1{live.back()};
	// Ownership moves from the live list to this test, which frees the area itself; leaving it
	// there would free it again at teardown.
	live.pop_back();
	while (TestBackend::created == 1) {
		void *p = k::__alloc_percpu(2048, 4);
		ASSERT_NE(p, nullptr);
		(chunk_of(p) == c1 ? in_c1 : live).push_back(p);
	}
	// The loop ended when a second chunk was created, so the newest area is the one inside it.
	void *p2 = live.back();
	live.pop_back();
	k::pcpu_chunk *c2 = chunk_of(p2);
	ASSERT_NE(c1, c2);
	k::free_percpu(p2); // c2 wholly free, the only one
	// Cleared after the first chunk became free, so the flag seen below can only come from freeing
	// the areas of the other one.
	k::pcpu_balance_pending = false;
	for (void *p : in_c1)
		k::free_percpu(p);
	EXPECT_TRUE(k::pcpu_balance_pending); // two wholly free chunks now
	k::pcpu_balance_workfn(nullptr);
	// One wholly free chunk is kept in reserve and the surplus one is destroyed.
	EXPECT_EQ(TestBackend::destroyed, 1);
	int free_chunks = 0;
	k::pcpu_chunk *pos;
	list_for_each_entry(pos, &k::pcpu_chunk_lists[k::pcpu_free_slot], list)
		free_chunks++;
	EXPECT_EQ(free_chunks, 1);
}

TEST_F(DynamicChunks, SparseChunkIsIsolatedAndItsEmptyPagesReleasedLastFirst)
{
	fill_first_chunk();
	k::pcpu_chunk *c = chunk_of(live.back());
	// One page-sized area per page of the chunk.
	std::vector<void *> pages{};
	// One page of the chunk is already taken by the small area that created it, so one fewer is
	// needed to occupy them all.
	int want = c->nr_pages - 1;
	while ((int)pages.size() < want) {
		void *p = k::__alloc_percpu(4096, 4096);
		ASSERT_NE(p, nullptr);
		if (chunk_of(p) != c) {
			live.push_back(p);
			break;
		}
		pages.push_back(p);
	}
	ASSERT_EQ(c->nr_empty_pop_pages, 0);
	// Other chunks hold more than four empty populated pages.
	k::pcpu_atomic_alloc_failed = true;
	k::pcpu_balance_workfn(nullptr);
	// Setting the flag makes the balance run add empty pages as it would after a failed atomic
	// request. A second round lifts the total above the four that a single one provides.
	k::pcpu_atomic_alloc_failed = true;
	k::pcpu_balance_workfn(nullptr);
	ASSERT_GT(k::pcpu_nr_empty_pop_pages, 4);
	// A quarter of c's pages become empty.
	int quarter = c->nr_pages / 4;
	for (int i = 0; i < quarter; i++)
		k::free_percpu(pages[pages.size() - 1 - i]);
	pages.resize(pages.size() - quarter);
	EXPECT_TRUE(c->isolated);
	// Earlier records are dropped so that the order check sees the ranges of this run alone.
	TestBackend::depopulated.clear();
	k::pcpu_balance_workfn(nullptr);
	EXPECT_EQ(c->nr_empty_pop_pages, 0);
	ASSERT_FALSE(TestBackend::depopulated.empty());
	// Each released range must start below the one before it, which means the chunk is emptied
	// from its end towards its start.
	for (size_t i = 1; i < TestBackend::depopulated.size(); i++)
		EXPECT_LT(TestBackend::depopulated[i].first, TestBackend::depopulated[i - 1].first);
	EXPECT_GE(TestBackend::flushes, 1);
	// The areas still allocated are handed to the fixture, which frees them at teardown.
	for (void *p : pages)
		live.push_back(p);
}

namespace {
// Resets the allocator on both sides of a test, so its free space does not depend on what ran
// before and nothing is left for the next one.
struct FreshAllocator : public ::testing::Test {
	void SetUp() override { k::pcpu_hosted_reset(); }
	void TearDown() override { k::pcpu_hosted_reset(); }
};
} // namespace

TEST_F(FreshAllocator, FailureWarningsStopAfterTen)
{
	LogConsole log;
	std::vector<void *> got;
	// The chunk is filled with warnings turned off, so the failure that ends this loop does not
	// appear in the log counted below.
	while (void *p = k::__alloc_percpu_gfp(4096, 4, GFP_KERNEL | __GFP_NOWARN))
		got.push_back(p);
	// Eleven failures are one more than the limit: ten are logged, and the announcement that
	// warnings stop must be there too.
	for (int i = 0; i < 11; i++)
		EXPECT_EQ(k::__alloc_percpu(4096, 4), nullptr);
	size_t n = 0;
	// Moving one character past each match makes the search continue behind it and count every
	// occurrence once.
	for (size_t at = 0; (at = log.out.find("percpu: allocation failed", at)) != std::string::npos; at++)
		n++;
	EXPECT_EQ(n, 10u) << log.out;
	EXPECT_TRUE(log.has("percpu: limit reached, disable warning")) << log.out;
	for (void *p : got)
		k::free_percpu(p);
}

TEST_F(FreshAllocator, ReservedRequestsComeFromTheReservedChunk)
{
	void *r = k::__alloc_reserved_percpu(64, 8);
	ASSERT_NE(r, nullptr);
	unsigned long a = (unsigned long)r + (unsigned long)k::pcpu_base_addr - (unsigned long)__per_cpu_start;
	EXPECT_EQ(k::pcpu_chunk_addr_search((void *)a), k::pcpu_reserved_chunk);
	// The reserved area is allocator memory and not part of the static section, so this query must
	// say no.
	EXPECT_FALSE(k::is_kernel_percpu_address((unsigned long)per_cpu_ptr(r, 1)));
	for (unsigned cpu = 0; cpu < k::NR_CPUS; cpu++)
		EXPECT_EQ(*(long long *)per_cpu_ptr(r, cpu), 0);
	// The reserved area holds 8192 bytes per CPU.
	EXPECT_EQ(k::pcpu_alloc_noprof(8192, 4, true, GFP_KERNEL | __GFP_NOWARN), nullptr);
	k::free_percpu(r);
	void *all = k::pcpu_alloc_noprof(8192, 4, true, GFP_KERNEL);
	EXPECT_NE(all, nullptr);
	k::free_percpu(all);
}

TEST_F(FreshAllocator, FreeingWhatIsNotAllocatedIsRefused)
{
	void *p = k::__alloc_percpu(16, 4);
	ASSERT_NE(p, nullptr);
	// Sampled while the area is held, so a proper free must raise it by exactly 16 bytes.
	int free_bytes = k::pcpu_first_chunk->free_bytes;
	fakes::reset_warnings();
	k::free_percpu((char *)p + 4); // inside the area, not its start
	EXPECT_EQ(fakes::warn_count(), 1);
	k::free_percpu(p);
	EXPECT_EQ(k::pcpu_first_chunk->free_bytes, free_bytes + 16);
	k::free_percpu(p); // twice
	EXPECT_EQ(fakes::warn_count(), 2);
	// The second free is refused with a warning and must not credit the 16 bytes again.
	EXPECT_EQ(k::pcpu_first_chunk->free_bytes, free_bytes + 16);
}
