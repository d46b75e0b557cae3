// I/O mappings on the kept board bank: reuse of static mappings, new areas
// with the memory type's attributes, RAM only as normal memory, the PCI I/O
// window.
#include <gtest/gtest.h>
#include <cstring>

#include "board/board.h"
#include "fakes/fakes.h"
#include "support/kernel_memory.h"
#include "morva/vmalloc.h"
#include "morva/memblock.h"
#include "morva/ioport.h"
#include "morva/mm.h"
#include "asm/io.h"
#include "asm/mmu.h"
#include "asm/pgtable.h"
#include "asm/proc-fns.h"

namespace k = kernel;

namespace {

// Returns the stored page entry for a kernel address, 0 once it is unmapped. The second-level
// entry is not checked first, so the address must be one whose page table exists.
k::pteval_t kernel_entry(unsigned long va) { return k::entry_read(k::pte_offset_kernel(k::pmd_off_k(va), va)); }

struct Ioremap : ::testing::Test {
	// A boot-time device mapping of 1 MiB at 0xfd000000 for 0x3f000000.
	k::static_vm svm{};
	void SetUp() override
	{
		fakes::reset_warnings();
		// The flags carry the memory type beside the static mark, so a request for the same
		// physical range under another type can be told apart.
		svm.vm = {0xfd000000ul, 1ul << 20, VM_IOREMAP | VM_ARM_STATIC_MAPPING | k::VM_ARM_MTYPE(k::MEMTYPE_DEVICE),
			  0x3f000000ull, nullptr};
		k::add_static_vm_early(&svm);
	}
	// The record is a member of the fixture, so it must leave the list before the fixture is
	// destroyed, or the list would keep a dangling pointer.
	void TearDown() override { k::list_del(&svm.list); }
};

TEST_F(Ioremap, InsideAStaticMappingReturnsIntoItAndIounmapKeepsIt)
{
	// 0x3f081018 lies 0x81018 into the block, which gives 0xfd000000 + 0x81018.
	void *p = (void *)k::__arm_ioremap_caller(0x3f081018, 0x20, k::MEMTYPE_DEVICE, nullptr);
	EXPECT_EQ((unsigned long)p, 0xfd081018ul);
	k::__arm_iounmap(p);
	EXPECT_EQ(k::find_static_vm_vaddr(p), &svm);
	// Another memory type, or a range reaching past it: a new area.
	void *wc = (void *)k::__arm_ioremap_caller(0x3f081000, 0x1000, k::MEMTYPE_DEVICE_WC, nullptr);
	ASSERT_NE(wc, nullptr);
	EXPECT_TRUE(k::is_vmalloc_addr(wc));
	// 0x3f0ff000 + 0x2000 ends at 0x3f101000, one page beyond the block's end at 0x3f100000.
	void *past = (void *)k::__arm_ioremap_caller(0x3f0ff000, 0x2000, k::MEMTYPE_DEVICE, nullptr);
	ASSERT_NE(past, nullptr);
	EXPECT_TRUE(k::is_vmalloc_addr(past));
	k::__arm_iounmap(wc);
	k::__arm_iounmap(past);
}

TEST_F(Ioremap, NewAreaCarriesTheTypeAndThePhysicalAddress)
{
	const k::phys_addr_t phys = 0x7e215040;
	// The start sits 0x40 into its page, and 0x40 + 0x1100 = 0x1140 bytes need two pages; the
	// returned pointer keeps the 0x40.
	auto *p = (char *)k::__arm_ioremap_caller(phys, 0x1100, k::MEMTYPE_DEVICE, nullptr);
	ASSERT_NE(p, nullptr);
	unsigned long base = (unsigned long)p & PAGE_MASK;
	EXPECT_EQ((unsigned long)p & ~PAGE_MASK, 0x40u);
	k::vm_struct *vm = k::find_vm_area(p);
	ASSERT_NE(vm, nullptr);
	EXPECT_EQ(vm->phys_addr, 0x7e215000ull);
	EXPECT_TRUE(vm->flags & VM_IOREMAP);
	EXPECT_EQ(k::get_vm_area_size(vm), 2 * PAGE_SIZE);
	// Entries are stored in their hardware form, so the type's attributes go through the same
	// conversion before the comparison.
	const k::pteval_t want = k::cpu_v7_pte_hw_value(k::get_mem_type(k::MEMTYPE_DEVICE)->prot_pte);
	EXPECT_EQ(kernel_entry(base), 0x7e215000ull | want);
	EXPECT_EQ(kernel_entry(base + PAGE_SIZE), 0x7e216000ull | want);
	k::__arm_iounmap(p);
	EXPECT_EQ(k::find_vm_area(p), nullptr);
	EXPECT_EQ(kernel_entry(base), 0u);
}

TEST_F(Ioremap, RamOnlyAsNormalMemory)
{
	k::page *pg = k::alloc_page(GFP_KERNEL | __GFP_ZERO);
	ASSERT_NE(pg, nullptr);
	k::phys_addr_t phys = k::page_to_phys(pg);
	std::strcpy(static_cast<char *>(k::page_address(pg)), "ram");
	// The RAM check goes by this memory map, so the page's range must be in it before the device
	// request is made.
	ASSERT_EQ(k::memblock_add(morva_test::kernel_memory_base, morva_test::kernel_memory_size), 0);
	EXPECT_EQ(k::__arm_ioremap_caller(phys, 16, k::MEMTYPE_DEVICE, nullptr), nullptr);
	EXPECT_EQ(fakes::warn_count(), 1);
	EXPECT_TRUE(k::arch_memremap_can_ram_remap(phys, 16, 0));
	auto *wb = static_cast<char *>(k::arch_memremap_wb(phys, 16));
	ASSERT_NE(wb, nullptr);
	EXPECT_STREQ(wb, "ram") << "the same page through its new alias";
	k::__arm_iounmap(wb);
	k::memblock_remove(morva_test::kernel_memory_base, morva_test::kernel_memory_size);
	k::__free_pages(pg, 0);
}

TEST_F(Ioremap, RefusedRequestsAndThePortWindow)
{
	EXPECT_EQ(k::__arm_ioremap_caller(0x3f000000, 0, k::MEMTYPE_DEVICE, nullptr), nullptr);
	// The end of this range wraps past 64 bits, to 0x1000.
	EXPECT_EQ(k::__arm_ioremap_caller(0xfffffffffffff000ull, 0x2000, k::MEMTYPE_DEVICE, nullptr), nullptr);
	EXPECT_EQ(k::__arm_ioremap_caller(0x3f000000, 16, k::MEMTYPE_NR, nullptr), nullptr);
	// Ports wrap at 1 MiB.
	EXPECT_EQ((unsigned long)k::__arm_ioport_map(0x100000 + 5, 1), 0xfee00005ul);
	// Ends are inclusive, so 0x100000 makes the range one byte longer than the 1 MiB port window.
	k::resource too_far = {0, 0x100000, "io", IORESOURCE_IO};
	k::resource mem = {0, 0xfff, "mem", IORESOURCE_MEM};
	EXPECT_EQ(k::pci_remap_iospace(&too_far, 0x600000000ull), -EINVAL);
	EXPECT_EQ(k::pci_remap_iospace(&mem, 0x600000000ull), -EINVAL);
	// Frame 0xfffffff is the last one below 2^40, so one page fits and a second would cross the
	// limit.
	EXPECT_TRUE(k::valid_mmap_phys_addr_range(0xfffffff, PAGE_SIZE));
	EXPECT_FALSE(k::valid_mmap_phys_addr_range(0xfffffff, 2 * PAGE_SIZE));
}

} // namespace
