// The kernel page tables paging_init builds, walked in board RAM by
// physical address: low memory and its bound, the image's sections, the
// vectors, the device-tree window, the fixmap and high-memory tables, static
// mappings and their refusals, layouts with the image inside a range, and
// permission changes on mapped pages.
#include "mm/page_alloc_fixture.h"
#include "asm/mmu.h"
#include "asm/pgtable.h"
#include "asm/setup.h"
#include "asm/cputype.h"
#include "asm/sections.h"
#include "asm/fixmap.h"
#include "asm/set_memory.h"
#include "asm/tlbflush.h"
#include "asm/mach/arch.h"
#include "morva/of_fdt.h"
#include "of/dtb.h"
#include <vector>

using namespace mmtest;

namespace kernel {
void bcm2835_map_io(void);
}

namespace {

// Entry bits as an SMP ARMv7 with TEX remap and the write-allocate policy
// makes them.
constexpr k::u64 SECT = 1, TABLE = 3, AF = 1ull << 10, SH = 3ull << 8, WA = 7ull << 2, DEV = 4ull << 2;
constexpr k::u64 XN = 1ull << 54, AP2 = 1ull << 7, DIRTY = 1ull << 55, RDONLY = 1ull << 58, USER = 1ull << 6;
constexpr k::u64 SECT_RWX = SECT | WA | SH | AF; // memory, executable
constexpr k::u64 SECT_RW = SECT_RWX | XN;
constexpr k::u64 SECT_RO = SECT_RW | AP2 | RDONLY;
static_assert(SECT_RWX == 0x71d);
constexpr k::u64 PAGE_VEC_HIGH = TABLE | WA | SH | AF | USER | AP2 | DIRTY | RDONLY;
constexpr k::u64 PAGE_VEC_LOW = PAGE_VEC_HIGH & ~USER;
constexpr k::u64 PAGE_DEVICE = TABLE | DEV | SH | AF | XN | DIRTY;
constexpr k::u64 PAGE_RW = TABLE | WA | SH | AF | XN | DIRTY;

constexpr k::phys_addr_t DTB = 0x08000000;

struct Entry {
	int level; // 0 nothing, 2 section, 3 page
	k::u64 value;
};

const k::u64 *table_at(k::u64 entry)
{
	return (const k::u64 *)board::phys_to_host(entry & 0xfffffff000ull, 4096);
}

// The translation of va in the kernel's tables, found from the first-level
// table at its physical place.
Entry walk(unsigned long va)
{
	const k::u64 *pg = (const k::u64 *)board::phys_to_host(0x3000, 32);
	k::u64 e1 = pg[va >> 30];
	if ((e1 & 3) != 3)
		return {0, 0};
	k::u64 e2 = table_at(e1)[(va >> 21) & 511];
	if ((e2 & 3) == 1)
		return {2, e2};
	if ((e2 & 3) != 3)
		return {0, 0};
	k::u64 e3 = table_at(e2)[(va >> 12) & 511];
	return {e3 & 1 ? 3 : 0, e3};
}

// The section of va maps pa with the attributes.
void expect_section(unsigned long va, k::u64 pa, k::u64 attrs)
{
	Entry e = walk(va);
	EXPECT_EQ(e.level, 2) << std::hex << va;
	EXPECT_EQ(e.value, (pa & ~0x1fffffull) | attrs) << std::hex << va;
}

std::vector<k::map_desc> io_requests;
void test_map_io(void) { k::iotable_init(io_requests.data(), (int)io_requests.size()); }

struct Range {
	k::phys_addr_t base, size;
};

class Paging : public ::testing::Test {
protected:
	LogConsole log;
	board::machine m;
	struct k::machine_desc mdesc {};
	k::image_layout saved_image = k::hosted_image;

	void SetUp() override
	{
		reset_allocator_globals();
		k::hosted_cpu_reset();
		k::setup_processor();
		INIT_LIST_HEAD(&k::static_vmlist);
		k::vmalloc_size = 240ul << 20;
		k::__atags_pointer = (unsigned int)DTB;
		io_requests.clear();
		board::maint_clear();
	}
	void TearDown() override
	{
		k::hosted_image = saved_image;
		k::__atags_pointer = 0;
		reset_allocator_globals();
	}
	// The boot tables, the memory map, then setup_arch's memory steps.
	void boot(std::vector<Range> ranges = {{0, 1ull << 30}})
	{
		k::hosted_create_boot_tables(DTB, 0x71d);
		for (auto &r : ranges)
			k::memblock_add(r.base, r.size);
		k::early_fixmap_init();
		k::setup_arch_memory(&mdesc);
	}
	void move_image(unsigned long delta)
	{
		for (unsigned long *f : {&k::hosted_image.text, &k::hosted_image.stext, &k::hosted_image.etext,
		                         &k::hosted_image.init_begin, &k::hosted_image.init_end, &k::hosted_image.end})
			*f += delta;
	}
};

TEST_F(Paging, OneGiBLayout)
{
	// A section the boot tables left in the user range goes away.
	boot();
	EXPECT_EQ(k::arm_lowmem_limit, 0x30000000ull);
	EXPECT_EQ((unsigned long)k::high_memory, 0xf0000000ul);
	EXPECT_EQ(VMALLOC_START, 0xf0800000ul);
	EXPECT_TRUE(log.has("Memory policy: Data cache writealloc\n")) << log.out;
	EXPECT_TRUE(log.has("Zone ranges:\n")) << log.out;
	EXPECT_TRUE(log.has("  HighMem  [mem 0x0000000030000000-0x000000003fffffff]\n")) << log.out;
	EXPECT_FALSE(log.has("BUG:")) << log.out;
	EXPECT_EQ(k::max_low_pfn, 0x30000ul);
	EXPECT_EQ(k::max_pfn, 0x40000ul);

	// The image: executable up to the end of the init sections, then not.
	for (unsigned long va = 0xc0000000; va < 0xc0800000; va += 0x200000)
		expect_section(va, va - 0xc0000000, SECT_RWX);
	expect_section(0xc0800000, 0x800000, SECT_RW);
	// Low memory to its end, then nothing up to the fixed mappings.
	for (unsigned long va = 0xc0a00000; va < 0xf0000000; va += 0x200000)
		expect_section(va, va - 0xc0000000, SECT_RW);
	for (unsigned long va : {0xf0000000ul, 0xf0600000ul, 0xf0800000ul, 0xfee00000ul, 0x00000000ul, 0x10000000ul,
	                         0xbf000000ul})
		EXPECT_EQ(walk(va).level, 0) << std::hex << va;

	// Vectors (user-readable) and stubs (kernel only), two consecutive pages.
	Entry vec = walk(0xffff0000), stubs = walk(0xffff1000);
	ASSERT_EQ(vec.level, 3);
	ASSERT_EQ(stubs.level, 3);
	EXPECT_EQ(vec.value & ~0xfffffff000ull, PAGE_VEC_HIGH);
	EXPECT_EQ(stubs.value & ~0xfffffff000ull, PAGE_VEC_LOW);
	EXPECT_EQ(stubs.value & 0xfffffff000ull, (vec.value & 0xfffffff000ull) + 4096);
	EXPECT_EQ(k::top_pmd, k::pmd_off_k(0xffff0000));

	// The device tree, read-only, 4 MiB from its 2 MiB-aligned section.
	expect_section(0xff800000, DTB, SECT_RO);
	expect_section(0xffa00000, DTB + 0x200000, SECT_RO);

	// Tables ready for the persistent and the temporary high-memory maps.
	EXPECT_EQ(k::entry_read(k::pmd_off_k(k::PKMAP_BASE)) & 3, 3u);
	EXPECT_EQ(k::pkmap_page_table, k::pte_offset_kernel(k::pmd_off_k(k::PKMAP_BASE), k::PKMAP_BASE));
	EXPECT_EQ(k::entry_read(k::pmd_off_k(FIXADDR_START)) & 3, 3u);

	// The PCI I/O window is reserved, unmapped.
	k::static_vm *io = k::find_static_vm_vaddr((void *)0xfee00000);
	ASSERT_NE(io, nullptr);
	EXPECT_EQ(io->vm.flags, 0x20000001ul);
	EXPECT_EQ(io->vm.size, 2ul << 20);

	// The zero page is a zeroed low-memory page.
	ASSERT_NE(k::empty_zero_page, nullptr);
	EXPECT_FALSE(k::PageHighMem(k::empty_zero_page));
	const unsigned char *z = (const unsigned char *)k::page_address(k::empty_zero_page);
	EXPECT_TRUE(std::all_of(z, z + 4096, [](unsigned char c) { return c == 0; }));
}

TEST_F(Paging, VmallocSizeMovesTheLowMemoryBound)
{
	struct {
		unsigned long vmalloc;
		k::phys_addr_t lowmem;
	} cases[] = {
		{240ul << 20, 0x30000000}, // the default
		{512ul << 20, 0x1f000000},
		{16ul << 20, 0x3e000000},
	};
	for (auto &c : cases) {
		reset_allocator_globals();
		k::vmalloc_size = c.vmalloc;
		k::memblock_add(0, 1ull << 30);
		k::adjust_lowmem_bounds();
		EXPECT_EQ(k::arm_lowmem_limit, c.lowmem) << c.vmalloc;
		EXPECT_EQ((unsigned long)k::high_memory, 0xc0000000ul + (unsigned long)c.lowmem) << c.vmalloc;
		EXPECT_EQ(k::memblock_get_current_limit(), c.lowmem) << c.vmalloc;
	}
}

TEST_F(Paging, FirstRangeOffASectionBoundary)
{
	// RAM from 1 MiB: the head up to 2 MiB is kept out of the linear map.
	k::memblock_add(0x100000, (1ull << 30) - 0x100000);
	k::adjust_lowmem_bounds();
	EXPECT_FALSE(k::memblock_is_map_memory(0x100000));
	EXPECT_FALSE(k::memblock_is_map_memory(0x1ff000));
	EXPECT_TRUE(k::memblock_is_map_memory(0x200000));
	EXPECT_EQ(k::arm_lowmem_limit, 0x30000000ull);
}

TEST_F(Paging, RangesAroundTheImageAreAllMapped)
{
	// The image at 16 MiB: [16, 24) MiB executable, [24, 26) MiB data.
	struct {
		const char *name;
		std::vector<Range> ranges;
		std::vector<unsigned long> mapped, unmapped;
	} cases[] = {
		{"image strictly inside the first range",
		 {{0, 64ull << 20}, {128ull << 20, 128ull << 20}},
		 {0xc0000000, 0xc0e00000, 0xc1a00000, 0xc3e00000, 0xc8000000, 0xcfe00000},
		 {0xc4000000, 0xc7e00000}},
		{"a range wholly inside the image",
		 {{0, 16ull << 20}, {17ull << 20, 1ull << 20}, {32ull << 20, 32ull << 20}},
		 {0xc0000000, 0xc0e00000, 0xc2000000, 0xc3e00000},
		 {0xc1c00000, 0xc4000000}},
	};
	for (auto &c : cases) {
		SCOPED_TRACE(c.name);
		TearDown();
		SetUp();
		move_image(16ul << 20);
		k::hosted_create_boot_tables(DTB, 0x71d);
		k::kernel_sec_start = 16ull << 20;
		k::kernel_sec_end = 26ull << 20;
		for (auto &r : c.ranges)
			k::memblock_add(r.base, r.size);
		k::early_fixmap_init();
		k::setup_arch_memory(&mdesc);
		expect_section(0xc1000000, 16ull << 20, SECT_RWX);
		expect_section(0xc1600000, 22ull << 20, SECT_RWX);
		expect_section(0xc1800000, 24ull << 20, SECT_RW);
		for (unsigned long va : c.mapped)
			expect_section(va, va - 0xc0000000, SECT_RW);
		for (unsigned long va : c.unmapped)
			EXPECT_EQ(walk(va).level, 0) << std::hex << va;
	}
}

TEST_F(Paging, StaticMappings)
{
	const unsigned long vm = 0xf0800000; // the vmalloc start for 1 GiB
	io_requests = {
		{vm + 0x10000, 0x3f980, 0x10001, k::MEMTYPE_DEVICE},   // 16 pages and a byte: 17 pages
		{vm, 0x3f000, 0x1000, k::MEMTYPE_DEVICE},             // below the first: the list is sorted
		{0x10000000, 0x3f200, 0x1000, k::MEMTYPE_DEVICE},     // user region: refused
		{vm + 0x301000, 0x10, 0x1000, k::MEMTYPE_ROM},        // sections only, not aligned: ignored
		{0xf0000000, 0x3f300, 0x1000, k::MEMTYPE_DEVICE},     // below the vmalloc area: warned, mapped
	};
	mdesc.map_io = test_map_io;
	boot();

	for (int i = 0; i < 17; i++) {
		Entry e = walk(vm + 0x10000 + 0x1000 * (unsigned long)i);
		ASSERT_EQ(e.level, 3) << i;
		EXPECT_EQ(e.value, ((0x3f980ull + (unsigned)i) << 12) | PAGE_DEVICE) << i;
	}
	EXPECT_EQ(walk(vm + 0x21000).level, 0);
	EXPECT_EQ(walk(vm).value, (0x3f000ull << 12) | PAGE_DEVICE);
	EXPECT_EQ(walk(0x10000000).level, 0);
	EXPECT_EQ(walk(vm + 0x301000).level, 0);
	EXPECT_EQ(walk(0xf0000000).value, (0x3f300ull << 12) | PAGE_DEVICE);
	EXPECT_TRUE(log.has("BUG: not creating mapping for 0x3f200000 at 0x10000000 in user region\n")) << log.out;
	EXPECT_TRUE(log.has("BUG: map for 0x00010000 at 0xf0b01000 can not be mapped using pages, ignoring.\n"))
		<< log.out;
	EXPECT_TRUE(log.has("BUG: mapping for 0x3f300000 at 0xf0000000 out of vmalloc space\n")) << log.out;

	// Recorded in address order, with the static flag and the type.
	std::vector<unsigned long> addrs;
	k::static_vm *svm;
	list_for_each_entry(svm, &k::static_vmlist, list) addrs.push_back(svm->vm.addr);
	EXPECT_TRUE(std::is_sorted(addrs.begin(), addrs.end()));
	k::static_vm *dev = k::find_static_vm_vaddr((void *)(vm + 0x12fff));
	ASSERT_NE(dev, nullptr);
	EXPECT_EQ(dev->vm.addr, vm + 0x10000);
	EXPECT_EQ(dev->vm.size, 0x11000ul);
	EXPECT_EQ(dev->vm.phys_addr, 0x3f980000ull);
	EXPECT_EQ(dev->vm.flags, 0x40000001ul | (k::MEMTYPE_DEVICE << 20));
	EXPECT_EQ(k::find_static_vm_vaddr((void *)(vm + 0x21000)), nullptr);
}

TEST_F(Paging, PermissionChanges)
{
	const unsigned long vm = 0xf0800000;
	io_requests = {{vm, 0x20000, 0x3000, k::MEMTYPE_MEMORY_RW}};
	mdesc.map_io = test_map_io;
	boot();
	auto pte = [&](int i) { return walk(vm + 0x1000 * (unsigned long)i).value; };
	ASSERT_EQ(pte(0), (0x20000ull << 12) | PAGE_RW);

	board::maint_clear();
	EXPECT_EQ(k::set_memory_ro(vm, 2), 0);
	EXPECT_EQ(pte(0), (0x20000ull << 12) | PAGE_RW | RDONLY | AP2);
	EXPECT_EQ(pte(1), (0x20001ull << 12) | PAGE_RW | RDONLY | AP2);
	EXPECT_EQ(pte(2), (0x20002ull << 12) | PAGE_RW); // past the count
	// One kernel TLB invalidation per page changed, all CPUs.
	auto ops = board::maint_ops(0);
	EXPECT_EQ(std::count_if(ops.begin(), ops.end(),
	                        [](const board::maint_record &r) {
		                        return r.op == (unsigned)k::hosted_mm_op::tlb_inv_mvaa_is;
	                        }),
	          2);
	EXPECT_EQ(k::set_memory_rw(vm, 2), 0);
	EXPECT_EQ(pte(0), (0x20000ull << 12) | PAGE_RW);
	EXPECT_EQ(k::set_memory_x(vm + 0x1000, 1), 0);
	EXPECT_EQ(pte(1), (0x20001ull << 12) | (PAGE_RW & ~XN));
	EXPECT_EQ(k::set_memory_nx(vm + 0x1000, 1), 0);
	EXPECT_EQ(pte(1), (0x20001ull << 12) | PAGE_RW);

	struct {
		unsigned long addr;
		int pages;
		int ret;
	} cases[] = {
		{0xbfdff000, 2, -EINVAL}, // from the module area past its end
		{0xc0100000, 1, -EINVAL}, // low memory
		{0xff7ff000, 2, -EINVAL}, // past the vmalloc area
		{vm, 0, 0},               // nothing to do
	};
	for (auto &c : cases) {
		k::u64 before = pte(0);
		EXPECT_EQ(k::set_memory_ro(c.addr, c.pages), c.ret) << std::hex << c.addr;
		EXPECT_EQ(pte(0), before);
	}

	// Invalid and valid again, without the area check.
	EXPECT_EQ(k::set_memory_valid(vm, 1, 0), 0);
	EXPECT_EQ(walk(vm).level, 0);
	EXPECT_EQ(k::set_memory_valid(vm, 1, 1), 0);
	EXPECT_EQ(pte(0), (0x20000ull << 12) | PAGE_RW);
}

TEST_F(Paging, BoardMapsTheUsbControllerEarly)
{
	const std::string head = "/dts-v1/;\n/ { #address-cells = <1>; #size-cells = <1>;\n"
	                         "soc { compatible = \"simple-bus\"; #address-cells = <1>; #size-cells = <1>;\n"
	                         "ranges = <0x7e000000 0x3f000000 0x01000000>;\n";
	struct {
		const char *name;
		std::string nodes;
		bool mapped;
	} cases[] = {
		{"no controller", "", false},
		{"a reg of one pair is passed over for the next node",
		 "usb@1 { compatible = \"brcm,bcm2708-usb\"; reg = <0x7e900000 0x1000>; };\n"
		 "usb@2 { compatible = \"brcm,bcm2708-usb\"; reg = <0x7e980000 0x10000 0x7e006000 0x1000>; };\n",
		 true},
	};
	const unsigned long vm = 0xf0800000;
	for (auto &c : cases) {
		SCOPED_TRACE(c.name);
		TearDown();
		SetUp();
		std::vector<unsigned char> blob = testdtb::compile(head + c.nodes + "}; };\n");
		ASSERT_FALSE(blob.empty());
		ASSERT_TRUE(k::early_init_dt_verify(blob.data(), DTB));
		mdesc.map_io = k::bcm2835_map_io;
		boot();
		if (c.mapped) {
			for (unsigned long i = 0; i < 16; i++)
				EXPECT_EQ(walk(vm + i * 4096).value, ((0x3f980ull + i) << 12) | PAGE_DEVICE) << i;
			EXPECT_EQ(walk(vm + 0x10000).value, (0x3f006ull << 12) | PAGE_DEVICE);
			ASSERT_NE(k::find_static_vm_vaddr((void *)vm), nullptr);
			EXPECT_EQ(k::find_static_vm_vaddr((void *)vm)->vm.phys_addr, 0x3f980000ull);
		} else {
			EXPECT_EQ(walk(vm).level, 0);
			EXPECT_EQ(k::find_static_vm_vaddr((void *)vm), nullptr);
		}
		k::initial_boot_params = nullptr;
	}
}

} // namespace
