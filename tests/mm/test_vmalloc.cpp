// Kernel virtual memory on the kept board bank: vmap areas and the free
// tree, lazy freeing and purges, vmalloc/vfree/vmap through their aliases
// (the board maps kernel-window entries at their kernel addresses),
// vm_map_ram blocks and congruent area sets.
#include <gtest/gtest.h>
#include <cstdio>
#include <cstring>
#include <set>
#include <vector>

#include "board/board.h"
#include "support/workqueue_drive.h"
#include "fakes/fakes.h"
#include "support/log_console.h"
#include "morva/vmalloc.h"
#include "morva/radix-tree.h"
#include "morva/percpu.h"
#include "morva/cpumask.h"
#include "morva/execmem.h"
#include "morva/err.h"
#include "morva/mm.h"
#include "morva/slab.h"
#include "morva/preempt.h"
#include "asm/pgtable.h"
#include "asm/mmu.h"
#include "asm/tlbflush.h"

namespace k = kernel;

namespace {

// Kernel TLB range flushes, recorded in place of the processor's operation.
struct tlb_recorder {
	static inline std::vector<std::pair<unsigned long, unsigned long>> ranges;
	static void record(unsigned long start, unsigned long end) { ranges.push_back({start, end}); }
	void (*saved)(unsigned long, unsigned long);
	tlb_recorder() : saved(k::cpu_tlb.flush_kern_range)
	{
		ranges.clear();
		k::cpu_tlb.flush_kern_range = record;
	}
	~tlb_recorder() { k::cpu_tlb.flush_kern_range = saved; }
};

// Flushes every lazy alias and runs what was queued: the released ranges
// are back in the free space.
void purge()
{
	morva_test::run_work();
	k::vm_unmap_aliases();
}

// Whether [lo, hi) is one free area: only then does a request of exactly
// its size fit (the search length is the plain size). The area taken for
// the probe goes back.
bool one_free_area(unsigned long lo, unsigned long hi)
{
	k::vmap_area *va = k::alloc_vmap_area(hi - lo, PAGE_SIZE, lo, hi, -1, GFP_KERNEL | __GFP_NOWARN, 0, nullptr);
	if (IS_ERR(va))
		return false;
	EXPECT_EQ(va->va_start, lo);
	EXPECT_EQ(k::find_unlink_vmap_area(lo), va);
	k::free_vmap_area_noflush(va);
	purge();
	return true;
}

// A private window at the top of the vmalloc area, clear of what vmalloc
// hands out from the bottom.
constexpr unsigned long win_lo = 0xfe000000ul, win_hi = 0xff000000ul;

struct Vmalloc : ::testing::Test {
	void SetUp() override
	{
		k::radix_tree_init(); // start-up's step before the first block is indexed
		purge();
		fakes::reset_warnings();
	}
};

TEST_F(Vmalloc, ThreePagesThroughTheAliasThenThePurgeMergesTheFreeTree)
{
	ASSERT_TRUE(board::kernel_window_reserved());
	ASSERT_TRUE(one_free_area(VMALLOC_START, VMALLOC_END));
	unsigned long before = k::vmalloc_nr_pages();
	auto *p = static_cast<unsigned char *>(k::vmalloc(3 * PAGE_SIZE));
	ASSERT_NE(p, nullptr);
	EXPECT_EQ((unsigned long)p, VMALLOC_START); // the lowest fit
	EXPECT_TRUE(k::is_vmalloc_addr(p));
	EXPECT_EQ(k::vmalloc_nr_pages(), before + 3);
	for (unsigned i = 0; i < 3; i++) {
		k::page *pg = k::vmalloc_to_page(p + i * PAGE_SIZE + 100);
		ASSERT_NE(pg, nullptr);
		// The alias and the page's linear address are the same memory.
		auto *lin = static_cast<unsigned char *>(k::page_address(pg));
		p[i * PAGE_SIZE + 7] = (unsigned char)(0x40 + i);
		EXPECT_EQ(lin[7], 0x40 + i);
		lin[8] = (unsigned char)(0x80 + i);
		EXPECT_EQ(p[i * PAGE_SIZE + 8], 0x80 + i);
	}
	// The guard page after the area is not mapped, and the space is busy.
	EXPECT_EQ(k::vmalloc_to_page(p + 3 * PAGE_SIZE), nullptr);
	EXPECT_FALSE(one_free_area(VMALLOC_START, VMALLOC_END));
	k::vm_struct *vm = k::find_vm_area(p + 2 * PAGE_SIZE);
	ASSERT_NE(vm, nullptr);
	EXPECT_EQ(vm->addr, p);
	EXPECT_EQ(vm->size, 4 * PAGE_SIZE);
	EXPECT_EQ(vm->nr_pages, 3u);
	EXPECT_EQ(vm->requested_size, 3 * PAGE_SIZE);
	EXPECT_EQ(vm->flags & (k::VM_ALLOC | k::VM_UNINITIALIZED), k::VM_ALLOC);

	k::vfree(p);
	EXPECT_EQ(k::vmalloc_nr_pages(), before);
	EXPECT_EQ(k::find_vm_area(p), nullptr);
	EXPECT_EQ(k::vmalloc_to_page(p), nullptr);
	// Lazily freed: the range is not reused before the purge's flush.
	void *q = k::vmalloc(3 * PAGE_SIZE);
	EXPECT_EQ((unsigned long)q, VMALLOC_START + 4 * PAGE_SIZE);
	k::vfree(q);
	purge();
	EXPECT_TRUE(one_free_area(VMALLOC_START, VMALLOC_END));
}

TEST_F(Vmalloc, SplitAndMergeInAPrivateWindow)
{
	ASSERT_TRUE(one_free_area(win_lo, win_hi));
	// The middle of the window: the free area splits in two.
	const unsigned long mid = win_lo + (4ul << 20);
	k::vmap_area *va = k::alloc_vmap_area(PAGE_SIZE, PAGE_SIZE, mid, win_hi, -1, GFP_KERNEL, 0, nullptr);
	ASSERT_FALSE(IS_ERR(va));
	EXPECT_EQ(va->va_start, mid);
	EXPECT_EQ(va->va_end, mid + PAGE_SIZE);
	EXPECT_FALSE(one_free_area(win_lo, win_hi));
	EXPECT_TRUE(one_free_area(win_lo, mid));
	EXPECT_TRUE(one_free_area(mid + PAGE_SIZE, win_hi));
	EXPECT_EQ(k::find_vmap_area(mid + 100), va);
	EXPECT_EQ(k::find_vmap_area(mid + PAGE_SIZE), nullptr);
	// Freed and purged: all three merge back.
	ASSERT_EQ(k::find_unlink_vmap_area(mid), va);
	k::free_vmap_area_noflush(va);
	purge();
	EXPECT_TRUE(one_free_area(win_lo, win_hi));
}

TEST_F(Vmalloc, AreaRequestsOutOfRangeOrMisshapen)
{
	struct {
		unsigned long size, align;
		long err;
	} cases[] = {
		{0, PAGE_SIZE, -EINVAL}, {100, PAGE_SIZE, -EINVAL}, {PAGE_SIZE, 0, -EINVAL},
		{PAGE_SIZE, 3, -EINVAL}, {PAGE_SIZE, 12288, -EINVAL},
	};
	for (auto &c : cases) {
		k::vmap_area *va = k::alloc_vmap_area(c.size, c.align, win_lo, win_hi, -1, GFP_KERNEL, 0, nullptr);
		EXPECT_EQ(PTR_ERR(va), c.err) << c.size << " " << c.align;
	}
	// Alignment honoured above an unaligned start.
	k::vmap_area *va = k::alloc_vmap_area(PAGE_SIZE, 1ul << 20, win_lo + PAGE_SIZE, win_hi, -1, GFP_KERNEL, 0, nullptr);
	ASSERT_FALSE(IS_ERR(va));
	EXPECT_EQ(va->va_start, win_lo + (1ul << 20));
	// The window exhausted: one purge, then -EBUSY with the warning, none with __GFP_NOWARN.
	morva_test::LogConsole log("vmlog", 8);
	k::vmap_area *big = k::alloc_vmap_area(win_hi - win_lo, PAGE_SIZE, win_lo, win_hi, -1, GFP_KERNEL, 0, nullptr);
	EXPECT_EQ(PTR_ERR(big), -EBUSY);
	EXPECT_TRUE(log.has("vmalloc_node_range for size 16777216 failed: Address range restricted to 0xfe000000 - 0xff000000\n"))
		<< log.out;
	log.out.clear();
	big = k::alloc_vmap_area(win_hi - win_lo, PAGE_SIZE, win_lo, win_hi, -1, GFP_KERNEL | __GFP_NOWARN, 0, nullptr);
	EXPECT_EQ(PTR_ERR(big), -EBUSY);
	EXPECT_FALSE(log.has("vmalloc_node_range")) << log.out;
	ASSERT_EQ(k::find_unlink_vmap_area(va->va_start), va);
	k::free_vmap_area_noflush(va);
	purge();
	EXPECT_TRUE(one_free_area(win_lo, win_hi));
}

TEST_F(Vmalloc, LazyThresholdQueuesTheDrainAndOnePurgeFlushesOnce)
{
	// With one online CPU the backlog may reach 8192 pages; the 8193rd queues the drain.
	ASSERT_EQ(k::num_online_cpus(), 1u);
	constexpr unsigned long chunk = 1024 * PAGE_SIZE; // 4 MiB areas, in the top 40 MiB
	const unsigned long lo = VMALLOC_END - 40 * (1ul << 20);
	std::vector<k::vmap_area *> areas;
	for (int i = 0; i < 9; i++) {
		k::vmap_area *va = k::alloc_vmap_area(chunk, PAGE_SIZE, lo, VMALLOC_END, -1, GFP_KERNEL, 0, nullptr);
		ASSERT_FALSE(IS_ERR(va));
		areas.push_back(va);
	}
	k::vmap_area *one = k::alloc_vmap_area(PAGE_SIZE, PAGE_SIZE, lo, VMALLOC_END, -1, GFP_KERNEL, 0, nullptr);
	ASSERT_FALSE(IS_ERR(one));
	tlb_recorder tlb;
	int queued0 = morva_test::work_queued();
	for (int i = 0; i < 8; i++) {
		ASSERT_EQ(k::find_unlink_vmap_area(areas[i]->va_start), areas[i]);
		k::free_vmap_area_noflush(areas[i]);
	}
	EXPECT_EQ(morva_test::work_queued(), queued0) << "8192 lazy pages stay below the limit";
	ASSERT_EQ(k::find_unlink_vmap_area(one->va_start), one);
	unsigned long lowest = areas[0]->va_start, highest = one->va_end;
	k::free_vmap_area_noflush(one);
	EXPECT_EQ(morva_test::work_queued(), queued0 + 1) << "the 8193rd page queues the drain";
	EXPECT_TRUE(tlb.ranges.empty());
	EXPECT_EQ(morva_test::run_work(), 1);
	ASSERT_EQ(tlb.ranges.size(), 1u) << "one flush for the whole backlog";
	EXPECT_EQ(tlb.ranges[0].first, lowest);
	EXPECT_EQ(tlb.ranges[0].second, highest);
	// A purge with nothing parked flushes nothing.
	k::vm_unmap_aliases();
	EXPECT_EQ(tlb.ranges.size(), 1u);
	ASSERT_EQ(k::find_unlink_vmap_area(areas[8]->va_start), areas[8]);
	k::free_vmap_area_noflush(areas[8]);
	purge();
	EXPECT_TRUE(one_free_area(lo, VMALLOC_END));
}

TEST_F(Vmalloc, VfreeInInterruptContextDefers)
{
	void *p = k::vmalloc(2 * PAGE_SIZE);
	ASSERT_NE(p, nullptr);
	int queued0 = morva_test::work_queued();
	k::preempt_count_add(k::HARDIRQ_OFFSET);
	k::vfree(p);
	k::preempt_count_sub(k::HARDIRQ_OFFSET);
	EXPECT_EQ(morva_test::work_queued(), queued0 + 1);
	EXPECT_NE(k::find_vm_area(p), nullptr) << "freed only by the work item";
	morva_test::run_work();
	EXPECT_EQ(k::find_vm_area(p), nullptr);
}

TEST_F(Vmalloc, FreeingUnknownAddressesWarns)
{
	morva_test::LogConsole log("vmlog", 8);
	k::vfree(nullptr);
	EXPECT_EQ(fakes::warn_count(), 0);
	auto *p = static_cast<char *>(k::vmalloc(2 * PAGE_SIZE));
	ASSERT_NE(p, nullptr);
	// An inner address finds no area; an unaligned one is also refused
	// before the lookup (a once-only warning, so 1 or 2 of them).
	struct {
		const void *addr;
		int min_warnings, max_warnings;
	} cases[] = {{p + PAGE_SIZE, 1, 1}, {p + 8, 1, 2}};
	for (auto &c : cases) {
		fakes::reset_warnings();
		k::vfree(c.addr);
		EXPECT_GE(fakes::warn_count(), c.min_warnings);
		EXPECT_LE(fakes::warn_count(), c.max_warnings);
		EXPECT_NE(fakes::last_warn().text.find("Trying to vfree() nonexistent vm area"), std::string::npos)
			<< fakes::last_warn().text;
	}
	// Nothing changed: the area is still there.
	EXPECT_EQ(k::find_vm_area(p), k::find_vm_area(p + PAGE_SIZE));
	ASSERT_NE(k::find_vm_area(p), nullptr);
	k::vfree(p);
	EXPECT_EQ(k::vmalloc(0), nullptr);
	EXPECT_EQ(k::vmalloc((k::totalram_pages() + 1) * PAGE_SIZE), nullptr);
}

TEST_F(Vmalloc, VreallocShrinksGrowsInPlaceAndMoves)
{
	auto *p = static_cast<unsigned char *>(k::vmalloc(5000));
	ASSERT_NE(p, nullptr);
	std::memset(p, 0x5a, 5000);
	// Shrink with zeroing: same address, the tail cleared.
	auto *q = static_cast<unsigned char *>(k::vrealloc_noprof(p, 3000, GFP_KERNEL | __GFP_ZERO));
	EXPECT_EQ(q, p);
	EXPECT_EQ(p[2999], 0x5a);
	EXPECT_EQ(p[3000], 0);
	EXPECT_EQ(p[4999], 0);
	// Growing within the two pages keeps it.
	EXPECT_EQ(k::vrealloc_noprof(p, 8192, GFP_KERNEL), p);
	EXPECT_EQ(k::find_vm_area(p)->requested_size, 8192u);
	// Beyond: a new area with the old contents.
	auto *r = static_cast<unsigned char *>(k::vrealloc_noprof(p, 3 * PAGE_SIZE, GFP_KERNEL));
	ASSERT_NE(r, nullptr);
	EXPECT_NE(r, p);
	EXPECT_EQ(r[0], 0x5a);
	EXPECT_EQ(r[2999], 0x5a);
	EXPECT_EQ(r[3000], 0);
	EXPECT_EQ(k::find_vm_area(p), nullptr);
	EXPECT_EQ(k::vrealloc_noprof(r, 0, GFP_KERNEL), nullptr);
	EXPECT_EQ(k::find_vm_area(r), nullptr);
}

TEST_F(Vmalloc, VmapOfCallerPagesAndMappingOverALiveEntry)
{
	k::page *pages[4];
	for (auto &pg : pages) {
		pg = k::alloc_page(GFP_KERNEL | __GFP_ZERO);
		ASSERT_NE(pg, nullptr);
	}
	auto *v = static_cast<unsigned char *>(k::vmap(pages, 4, k::VM_MAP, PAGE_KERNEL));
	ASSERT_NE(v, nullptr);
	for (int i = 0; i < 4; i++) {
		EXPECT_EQ(k::vmalloc_to_page(v + i * PAGE_SIZE), pages[i]);
		v[i * PAGE_SIZE + 1] = (unsigned char)i;
		EXPECT_EQ(static_cast<unsigned char *>(k::page_address(pages[i]))[1], i);
	}
	// Mapping over an existing entry warns and fails.
	unsigned long a = (unsigned long)v;
	fakes::reset_warnings();
	EXPECT_EQ(k::vmap_pages_range_noflush(a, a + PAGE_SIZE, PAGE_KERNEL, pages, PAGE_SHIFT), -ENOMEM);
	EXPECT_EQ(fakes::warn_count(), 1);
	k::vunmap(v);
	EXPECT_EQ(k::vmalloc_to_page(v), nullptr);
	// The pages stay with the caller.
	for (auto *pg : pages) {
		EXPECT_EQ(k::page_ref_count(pg), 1);
		k::__free_pages(pg, 0);
	}
	EXPECT_EQ(k::vmap(pages, 1, k::VM_FLUSH_RESET_PERMS, PAGE_KERNEL), nullptr);
}

TEST_F(Vmalloc, IoremapPageRangeMustMatchItsArea)
{
	// The alignment is the power of two covering the size, at most 512 KiB.
	struct {
		unsigned long size, align;
	} cases[] = {{PAGE_SIZE, PAGE_SIZE}, {3 * PAGE_SIZE, 4 * PAGE_SIZE}, {300 * PAGE_SIZE, 512 * 1024}};
	for (auto &c : cases) {
		k::vm_struct *area = k::get_vm_area(c.size, VM_IOREMAP);
		ASSERT_NE(area, nullptr);
		EXPECT_EQ((unsigned long)area->addr & (c.align - 1), 0u) << c.size;
		EXPECT_EQ(area->size, c.size + PAGE_SIZE);
		k::free_vm_area(area);
	}
	k::vm_struct *area = k::get_vm_area(2 * PAGE_SIZE, VM_IOREMAP);
	ASSERT_NE(area, nullptr);
	unsigned long a = (unsigned long)area->addr;
	EXPECT_EQ(k::ioremap_page_range(a, a + PAGE_SIZE, 0x3f000000, PAGE_KERNEL), -ERANGE);
	EXPECT_EQ(k::ioremap_page_range(a + 2 * PAGE_SIZE, a + 3 * PAGE_SIZE, 0x3f000000, PAGE_KERNEL), -ERANGE);
	k::free_vm_area(area);
	k::vm_struct *plain = k::get_vm_area(PAGE_SIZE, 0);
	ASSERT_NE(plain, nullptr);
	a = (unsigned long)plain->addr;
	EXPECT_EQ(k::ioremap_page_range(a, a + PAGE_SIZE, 0x3f000000, PAGE_KERNEL), -EINVAL);
	k::free_vm_area(plain);
}

// A frame above 4 GiB: the entry keeps the high bits and the alias reads it back.
TEST_F(Vmalloc, RamAbove4GiBMapsThroughVmap)
{
	const board::phys_addr_t high = 0x140000000ull;
	board::ram_setup({1, {{high, 1ull << 20}}});
	auto *host = static_cast<unsigned char *>(board::phys_to_host(high + 0x3000, 16));
	ASSERT_NE(host, nullptr);
	std::memcpy(host, "above 4 GiB", 12);
	k::vm_struct *area = k::get_vm_area(4 * PAGE_SIZE, VM_IOREMAP);
	ASSERT_NE(area, nullptr);
	unsigned long a = (unsigned long)area->addr;
	ASSERT_EQ(k::ioremap_page_range(a, a + 4 * PAGE_SIZE, high, PAGE_KERNEL), 0);
	k::pmd_t *pmd = k::pmd_off_k(a + 3 * PAGE_SIZE);
	k::pteval_t e = k::entry_read(k::pte_offset_kernel(pmd, a + 3 * PAGE_SIZE));
	EXPECT_EQ(e & k::PHYS_MASK_LPAE, high + 0x3000);
	EXPECT_STREQ(reinterpret_cast<const char *>(a + 3 * PAGE_SIZE), "above 4 GiB");
	k::free_vm_area(area);
	purge();
	board::ram_release();
}

TEST_F(Vmalloc, VmMapRamBlocks)
{
	k::page *pg = k::alloc_page(GFP_KERNEL | __GFP_ZERO);
	ASSERT_NE(pg, nullptr);
	std::vector<unsigned long> addrs;
	for (int i = 0; i < 513; i++) {
		void *m = k::vm_map_ram(&pg, 1, -1);
		ASSERT_NE(m, nullptr) << i;
		addrs.push_back((unsigned long)m);
	}
	std::set<unsigned long> blocks;
	for (int i = 0; i < 512; i++)
		blocks.insert(addrs[i] >> 21);
	EXPECT_EQ(blocks.size(), 1u) << "512 one-page mappings share one block";
	EXPECT_NE(addrs[512] >> 21, addrs[0] >> 21) << "the 513th starts a second block";
	EXPECT_EQ(addrs[1] - addrs[0], PAGE_SIZE);
	// Every mapping reaches the page.
	static_cast<unsigned char *>(k::page_address(pg))[5] = 0xa5;
	EXPECT_EQ(reinterpret_cast<unsigned char *>(addrs[300])[5], 0xa5);
	for (unsigned long a : addrs)
		k::vm_unmap_ram((void *)a, 1);

	// Three pages take four of a block; 33 pages bypass the blocks.
	k::page *run[33];
	for (auto &p : run)
		p = pg;
	unsigned long m3 = (unsigned long)k::vm_map_ram(run, 3, -1);
	unsigned long m1 = (unsigned long)k::vm_map_ram(run, 1, -1);
	ASSERT_NE(m3, 0u);
	EXPECT_EQ(m1 - m3, 4 * PAGE_SIZE);
	unsigned long m33 = (unsigned long)k::vm_map_ram(run, 33, -1);
	ASSERT_NE(m33, 0u);
	k::vmap_area *va = k::find_vmap_area(m33);
	ASSERT_NE(va, nullptr);
	EXPECT_EQ(va->flags & 0xff, k::VMAP_RAM);
	EXPECT_EQ(va->va_end - va->va_start, 33 * PAGE_SIZE);
	k::vm_unmap_ram((void *)m33, 33);
	k::vm_unmap_ram((void *)m1, 1);
	k::vm_unmap_ram((void *)m3, 3);
	EXPECT_EQ(k::vm_map_ram(run, 0, -1), nullptr);
	// After the flush of all aliases no block and no lazy area holds space.
	purge();
	EXPECT_TRUE(one_free_area(VMALLOC_START + (4ul << 20), VMALLOC_END - (64ul << 20)));
	k::__free_pages(pg, 0);
}

TEST_F(Vmalloc, CongruentAreaSets)
{
	const unsigned long align = 64 * 1024;
	unsigned long off1[] = {0};
	size_t size1[] = {align};
	k::vm_struct **one = k::pcpu_get_vm_areas(off1, size1, 1, align);
	ASSERT_NE(one, nullptr);
	EXPECT_EQ((unsigned long)one[0]->addr, VMALLOC_END - align) << "the highest aligned fit";
	EXPECT_EQ(one[0]->size, align);
	EXPECT_EQ(one[0]->flags, k::VM_ALLOC);

	unsigned long offs[] = {0, 1ul << 20};
	size_t sizes[] = {align, align};
	k::vm_struct **two = k::pcpu_get_vm_areas(offs, sizes, 2, align);
	ASSERT_NE(two, nullptr);
	EXPECT_EQ((unsigned long)two[1]->addr - (unsigned long)two[0]->addr, 1ul << 20);
	EXPECT_LT((unsigned long)two[1]->addr, (unsigned long)one[0]->addr);
	EXPECT_EQ(k::find_vm_area(two[1]->addr), two[1]);
	k::pcpu_free_vm_areas(two, 2);
	k::pcpu_free_vm_areas(one, 1);
	purge();
	EXPECT_TRUE(one_free_area(VMALLOC_END - (16ul << 20), VMALLOC_END));
}

TEST_F(Vmalloc, ExecmemFallsBackToTheVmallocArea)
{
	ASSERT_NE(k::execmem_info, nullptr);
	void *small = k::execmem_alloc(k::EXECMEM_MODULE_TEXT, 3 * PAGE_SIZE);
	ASSERT_NE(small, nullptr);
	EXPECT_GE((unsigned long)small, MODULES_VADDR);
	EXPECT_LT((unsigned long)small, k::MODULES_END);
	// Larger than the 14 MiB module area: served from the vmalloc area.
	void *big = k::execmem_alloc(k::EXECMEM_MODULE_TEXT, 15ul << 20);
	ASSERT_NE(big, nullptr);
	EXPECT_TRUE(k::is_vmalloc_addr(big));
	EXPECT_EQ(k::execmem_info->ranges[k::EXECMEM_MODULE_DATA].pgprot, PAGE_KERNEL);
	k::execmem_free(big);
	k::execmem_free(small);
}

} // namespace

namespace {

// Past the first chunk, per-CPU memory comes from a congruent area set:
// every CPU's copy is mapped vmalloc memory at the first chunk's distances.
TEST(PercpuChunks, BeyondTheFirstChunkThroughACongruentAreaSet)
{
	std::vector<void *> live;
	void *p = nullptr;
	for (int i = 0; i < 4096 && !p; i++) {
		void *q = k::__alloc_percpu(1024, 8);
		ASSERT_NE(q, nullptr) << i;
		if (k::is_vmalloc_addr(per_cpu_ptr(q, 0)))
			p = q;
		else
			live.push_back(q);
	}
	ASSERT_NE(p, nullptr) << "no dynamic chunk";
	for (unsigned cpu = 0; cpu < k::nr_cpu_ids; cpu++) {
		auto *c = static_cast<unsigned char *>(per_cpu_ptr(p, cpu));
		EXPECT_TRUE(k::is_vmalloc_addr(c));
		EXPECT_EQ(c[0], 0) << "zeroed";
		c[0] = (unsigned char)(0x30 + cpu);
		k::page *pg = k::vmalloc_to_page(c);
		ASSERT_NE(pg, nullptr);
		EXPECT_EQ(static_cast<unsigned char *>(k::page_address(pg))[(unsigned long)c & ~PAGE_MASK], 0x30 + cpu);
		EXPECT_EQ(k::per_cpu_ptr_to_phys(c), k::page_to_phys(pg) + ((unsigned long)c & ~PAGE_MASK));
	}
	k::free_percpu(p);
	for (void *q : live)
		k::free_percpu(q);
}

} // namespace

namespace {

TEST_F(Vmalloc, SparseAreaPopulatedPageByPage)
{
	k::vm_struct *area = k::get_vm_area(4 * PAGE_SIZE, k::VM_SPARSE);
	ASSERT_NE(area, nullptr);
	unsigned long a = (unsigned long)area->addr;
	k::page *pg = k::alloc_page(GFP_KERNEL | __GFP_ZERO);
	ASSERT_NE(pg, nullptr);
	// Only inside the usable size; only on sparse areas.
	EXPECT_EQ(k::vm_area_map_pages(area, a + 4 * PAGE_SIZE, a + 5 * PAGE_SIZE, &pg), -ERANGE);
	EXPECT_EQ(k::vm_area_map_pages(area, a - PAGE_SIZE, a, &pg), -ERANGE);
	ASSERT_EQ(k::vm_area_map_pages(area, a + 2 * PAGE_SIZE, a + 3 * PAGE_SIZE, &pg), 0);
	EXPECT_EQ(k::vmalloc_to_page((void *)(a + 2 * PAGE_SIZE)), pg);
	EXPECT_EQ(k::vmalloc_to_page((void *)a), nullptr);
	static_cast<unsigned char *>(k::page_address(pg))[3] = 0x42;
	EXPECT_EQ(reinterpret_cast<unsigned char *>(a + 2 * PAGE_SIZE)[3], 0x42);
	k::vm_area_unmap_pages(area, a + 2 * PAGE_SIZE, a + 3 * PAGE_SIZE);
	EXPECT_EQ(k::vmalloc_to_page((void *)(a + 2 * PAGE_SIZE)), nullptr);
	k::vm_struct *plain = k::get_vm_area(PAGE_SIZE, 0);
	ASSERT_NE(plain, nullptr);
	fakes::reset_warnings();
	EXPECT_EQ(k::vm_area_map_pages(plain, (unsigned long)plain->addr, (unsigned long)plain->addr + PAGE_SIZE, &pg),
		  -EINVAL);
	EXPECT_EQ(fakes::warn_count(), 1);
	k::free_vm_area(plain);
	k::free_vm_area(area);
	k::__free_pages(pg, 0);
}

TEST_F(Vmalloc, DumpObjNamesTheRegion)
{
	morva_test::LogConsole log("vmlog", 8);
	void *p = k::vmalloc(3 * PAGE_SIZE);
	ASSERT_NE(p, nullptr);
	EXPECT_TRUE(k::vmalloc_dump_obj(static_cast<char *>(p) + PAGE_SIZE));
	char want[64];
	std::snprintf(want, sizeof want, " 3-page vmalloc region starting at %#lx allocated at ", (unsigned long)p);
	EXPECT_TRUE(log.has(want)) << log.out;
	k::vfree(p);
	EXPECT_FALSE(k::vmalloc_dump_obj(p));
}

} // namespace
