// Kernel virtual memory on the kept board bank: vmap areas and the free
// tree, lazy freeing and purges, vmalloc/vfree/vmap through their aliases,
// vm_map_ram blocks and congruent area sets.
#include <gtest/gtest.h>
#include <cstring>
#include <vector>

#include "board/board.h"
#include "fakes/workqueue_fake.h"
#include "fakes/fakes.h"
#include "support/log_console.h"
#include "morva/vmalloc.h"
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

// Lazily freed areas go back to the free space.
void purge()
{
	k::vm_unmap_aliases();
	fakes::run_work();
}

struct Vmalloc : ::testing::Test {
	void SetUp() override
	{
		purge();
		fakes::reset_warnings();
	}
};

TEST_F(Vmalloc, ThreePagesReadAndWriteThroughTheAlias)
{
	morva_test::LogConsole log("vmlog", 8);
	ASSERT_TRUE(board::kernel_window_reserved());
	unsigned long before = k::vmalloc_nr_pages();
	auto *p = static_cast<unsigned char *>(k::vmalloc(3 * PAGE_SIZE));
	ASSERT_NE(p, nullptr) << log.out << k::vmap_initialized;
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
	// The guard page after the area is not mapped.
	EXPECT_EQ(k::vmalloc_to_page(p + 3 * PAGE_SIZE), nullptr);
	k::vm_struct *vm = k::find_vm_area(p);
	ASSERT_NE(vm, nullptr);
	EXPECT_EQ(vm->size, 4 * PAGE_SIZE);
	EXPECT_EQ(vm->nr_pages, 3u);
	EXPECT_EQ(vm->flags & (k::VM_ALLOC | k::VM_UNINITIALIZED), k::VM_ALLOC);
	k::vfree(p);
	EXPECT_EQ(k::vmalloc_nr_pages(), before);
	EXPECT_EQ(k::find_vm_area(p), nullptr);
	EXPECT_EQ(k::vmalloc_to_page(p), nullptr);
}

} // namespace
