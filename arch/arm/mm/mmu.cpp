// Kernel page tables at boot: the cache policy the boot tables were built
// with, the memory types, the low-memory bounds, the early fixmap and
// paging_init, which builds the final tables (low memory, the image, the
// vectors, the fixmap, the device-tree window) and the static mappings.
#include "morva/vmalloc.h"
#include "morva/percpu.h"
#include "asm/mmu.h"
#include "asm/fixmap.h"
#include "asm/memory.h"
#include "asm/sections.h"
#include "asm/tlbflush.h"
#include "asm/cacheflush.h"
#include "asm/proc-fns.h"
#include "asm/setup.h"
#include "asm/cputype.h"
#include "asm/mach/arch.h"
#include "asm/traps.h"
#include "asm/fault.h"
#include "morva/init.h"
#include "morva/printk.h"
#include "morva/panic.h"
#include "morva/bug.h"
#include "morva/string.h"
#include "morva/cmdline.h"
#include "morva/errno.h"
#include "morva/memblock.h"
#include "morva/mm.h"
#include "morva/sched.h"

// The steps here depend on one another. The boot tables' section value sets the cache policy,
// early_mm_init turns policy and processor features into mem_types, adjust_lowmem_bounds sets
// arm_lowmem_limit, and paging_init uses both to build the tables. Boot mappings go through
// create_mapping, which walks down a level at a time and picks sections or pages from the type's
// attributes. Ranges made by iotable_init are also recorded on static_vmlist, sorted by address,
// for ioremap and iounmap to consult. Fixmap slots have a path of their own, switched from bm_pte
// to the final tables half-way through paging_init.
KERNEL_BEGIN

pgprot_t pgprot_user, pgprot_kernel;
// Cache and sharing bits gathered by build_mem_type_table before it spreads them over the memory
// types and the protection map.
static pteval_t user_pgprot, kern_pgprot, vecs_pgprot;

// The order matters: cachepolicy is an index into this table, the two constants below name
// positions 3 and 4, and build_mem_type_table compares positions with a greater-than.
const struct cachepolicy cache_policies[5] = {
	{"uncached", 0xc, 0x00, 0x00},
	{"buffered", 0x4, 0x04, 0x04},
	{"writethrough", 0, 0x08, 0x08},
	{"writeback", 0, 0x0c, 0x0c},
	{"writealloc", 0, 0x1c, 0x1c},
};
constexpr unsigned int CPOLICY_WRITEBACK = 3;
constexpr unsigned int CPOLICY_WRITEALLOC = 4;

unsigned int cachepolicy __initdata = CPOLICY_WRITEBACK;
pmdval_t initial_pmd_value __initdata;

__init void init_default_cache_policy(unsigned long pmd)
{
	// The whole value is kept because build_mem_type_table later tests its shareable bit; just the
	// attribute bits are matched here. Attribute bits of 0x1c select index 4, writealloc. Without
	// a match the writeback default stays.
	initial_pmd_value = pmd;
	pmd &= PMD_ATTRINDX_MASK;
	for (unsigned int i = 0; i < 5; i++)
		if (cache_policies[i].pmd == pmd) {
			cachepolicy = i;
			return;
		}
	pr_err("ERROR: could not find cache policy\n");
}

// On ARMv6 and later the policy is fixed by the boot tables: a different
// choice is only reported.
static __init int early_cachepolicy_select(const char *p)
{
	// All ones marks "no match". It differs from every valid index, so an unknown name also brings
	// up the second message, which names the policy in force.
	unsigned int selected = ~0u;
	for (unsigned int i = 0; i < 5; i++) {
		size_t len = strlen(cache_policies[i].policy);
		// The length is that of the table's name, so trailing text in the option is ignored. No
		// name is a prefix of another, so the search order does not affect the result.
		if (p && strncmp(p, cache_policies[i].policy, len) == 0) {
			selected = i;
			break;
		}
	}
	if (selected == ~0u)
		pr_err("ERROR: unknown or unsupported cache policy\n");
	if (selected != cachepolicy)
		pr_warn("Only cachepolicy=%s supported on ARMv6 and later\n", cache_policies[cachepolicy].policy);
	return 0;
}

__init int early_cachepolicy(char *p)
{
	return early_cachepolicy_select(p);
}
early_param("cachepolicy", early_cachepolicy);

__init int early_nocache(char *p)
{
	pr_warn("nocache is deprecated; use cachepolicy=%s\n", "buffered");
	return early_cachepolicy_select("buffered");
}
early_param("nocache", early_nocache);

__init int early_nowrite(char *p)
{
	pr_warn("nowb is deprecated; use cachepolicy=%s\n", "uncached");
	return early_cachepolicy_select("uncached");
}
early_param("nowb", early_nowrite);

// ---------------------------------------------------------------------------
// Memory types.

constexpr pteval_t PROT_PTE_DEVICE = L_PTE_PRESENT | L_PTE_YOUNG | L_PTE_DIRTY | L_PTE_XN;
// Executable as it stands; the table below adds L_PTE_XN for the types that must not be. Cache
// policy bits are missing here too and come from build_mem_type_table.
constexpr pteval_t PROT_PTE_MEMORY = L_PTE_PRESENT | L_PTE_YOUNG | L_PTE_DIRTY;
constexpr pteval_t PROT_PTE_VECTORS = L_PTE_PRESENT | L_PTE_YOUNG | L_PTE_DIRTY | L_PTE_RDONLY;
constexpr pmdval_t PROT_SECT = PMD_TYPE_SECT;

// These pin composed attributes to their exact descriptor bits, so a changed flag definition stops
// the build instead of producing wrong page tables.
static_assert((PROT_PTE_DEVICE | L_PTE_MT_DEV_SHARED | L_PTE_SHARED) == 0x00c0000000000713ULL);
static_assert((PROT_PTE_VECTORS | L_PTE_USER) == 0x0480000000000443ULL);
static_assert((PROT_PTE_MEMORY | L_PTE_XN | L_PTE_RDONLY) == 0x04c0000000000403ULL);
static_assert((PROT_SECT | PMD_SECT_AP2 | PMD_SECT_RDONLY) == 0x0400000000000081ULL);

// Entries must stay in the order of the MEMTYPE_ numbers, which index them. The columns are page
// attributes, table-entry bits and section attributes. A zero in the second means the type cannot
// be mapped with pages, and a zero in the third means it cannot use sections.
struct mem_type mem_types[MEMTYPE_NR] __ro_after_init = {
	/* MEMTYPE_DEVICE */ {PROT_PTE_DEVICE | L_PTE_MT_DEV_SHARED | L_PTE_SHARED, PMD_TYPE_TABLE, PROT_SECT | PMD_SECT_S},
	/* MEMTYPE_DEVICE_NONSHARED */ {PROT_PTE_DEVICE | L_PTE_MT_DEV_SHARED, PMD_TYPE_TABLE, PROT_SECT},
	/* MEMTYPE_DEVICE_CACHED */ {PROT_PTE_DEVICE | L_PTE_MT_WRITEBACK, PMD_TYPE_TABLE, PROT_SECT | L_PTE_MT_WRITEBACK},
	/* MEMTYPE_DEVICE_WC */ {PROT_PTE_DEVICE | L_PTE_MT_BUFFERABLE, PMD_TYPE_TABLE, PROT_SECT},
	/* MEMTYPE_UNCACHED */ {PROT_PTE_DEVICE, PMD_TYPE_TABLE, PROT_SECT | PMD_SECT_XN},
	/* MEMTYPE_CACHECLEAN */ {0, 0, PROT_SECT | PMD_SECT_XN},
	/* MEMTYPE_MINICLEAN */ {0, 0, 0},
	/* MEMTYPE_LOW_VECTORS */ {PROT_PTE_VECTORS, PMD_TYPE_TABLE, 0},
	/* MEMTYPE_HIGH_VECTORS */ {PROT_PTE_VECTORS | L_PTE_USER, PMD_TYPE_TABLE, 0},
	/* MEMTYPE_MEMORY_RWX */ {PROT_PTE_MEMORY, PMD_TYPE_TABLE, PROT_SECT},
	/* MEMTYPE_MEMORY_RW */ {PROT_PTE_MEMORY | L_PTE_XN, PMD_TYPE_TABLE, PROT_SECT},
	/* MEMTYPE_MEMORY_RO */ {PROT_PTE_MEMORY | L_PTE_XN | L_PTE_RDONLY, PMD_TYPE_TABLE,
	                       PROT_SECT | PMD_SECT_AP2 | PMD_SECT_RDONLY},
	/* MEMTYPE_ROM */ {0, 0, PROT_SECT},
	/* MEMTYPE_MEMORY_RWX_NONCACHED */ {PROT_PTE_MEMORY | L_PTE_MT_BUFFERABLE, PMD_TYPE_TABLE, PROT_SECT},
	/* MEMTYPE_MEMORY_RW_DTCM */ {PROT_PTE_MEMORY | L_PTE_XN, PMD_TYPE_TABLE, PROT_SECT | PMD_SECT_XN},
	/* MEMTYPE_MEMORY_RWX_ITCM */ {PROT_PTE_MEMORY, PMD_TYPE_TABLE, 0},
	/* MEMTYPE_MEMORY_RW_SO */ {PROT_PTE_MEMORY | L_PTE_XN, PMD_TYPE_TABLE, PROT_SECT | PMD_SECT_S | PMD_SECT_XN},
	/* MEMTYPE_MEMORY_DMA_READY */ {PROT_PTE_MEMORY | L_PTE_XN, PMD_TYPE_TABLE, 0},
};

const struct mem_type *get_mem_type(unsigned int type)
{
	// The null for an unknown type is what makes __arm_ioremap_pfn_caller refuse the request.
	return type < MEMTYPE_NR ? &mem_types[type] : nullptr;
}

constexpr pgprot_t PAGE_BASE = L_PTE_PRESENT | L_PTE_YOUNG;
constexpr pgprot_t PAGE_NONE_BITS = PAGE_BASE | L_PTE_XN | L_PTE_NONE | L_PTE_RDONLY;
constexpr pgprot_t PAGE_RO_BITS = PAGE_BASE | L_PTE_USER | L_PTE_XN | L_PTE_RDONLY;
constexpr pgprot_t PAGE_RX_BITS = PAGE_BASE | L_PTE_USER | L_PTE_RDONLY;
constexpr pgprot_t PAGE_RW_BITS = PAGE_BASE | L_PTE_USER | L_PTE_XN;
constexpr pgprot_t PAGE_RWX_BITS = PAGE_BASE | L_PTE_USER;

// Indexed by read 1, write 2, exec 4, shared 8. Private writable mappings
// start read-only (copy on write).
pgprot_t protection_map[16] __ro_after_init = {
	PAGE_NONE_BITS, PAGE_RO_BITS, PAGE_RO_BITS, PAGE_RO_BITS, PAGE_RX_BITS, PAGE_RX_BITS, PAGE_RX_BITS, PAGE_RX_BITS,
	PAGE_NONE_BITS, PAGE_RO_BITS, PAGE_RW_BITS, PAGE_RW_BITS, PAGE_RX_BITS, PAGE_RX_BITS, PAGE_RWX_BITS, PAGE_RWX_BITS,
};

pgprot_t vm_get_page_prot(unsigned long vm_flags)
{
	// The low four flag bits are the index: private read-write is 3 and gives a read-only entry,
	// shared read-write is 11 and gives a writable one. The entries hold the cache and sharing
	// bits only after build_mem_type_table has run.
	return protection_map[vm_flags & 0xf];
}

// The memory types follow the processor (architecture level, extended page
// tables, TEX remap), the system (SMP needs write-allocate and shareable
// mappings) and the cache policy.
static __init void build_mem_type_table(void)
{
	const int cpu_arch = cpu_architecture();
	const unsigned long cr = get_cr();
	// The architecture level alone is not enough: the control register must also show the feature
	// switched on.
	const bool xp = cpu_arch >= CPU_ARCH_ARMv6 && (cr & CR_XP);
	const bool tre = cpu_arch >= CPU_ARCH_ARMv7 && (cr & CR_TRE);

	if (cpu_arch < CPU_ARCH_ARMv5 && cachepolicy > CPOLICY_WRITEBACK)
		cachepolicy = CPOLICY_WRITEBACK;
	if (is_smp()) {
		if (cachepolicy != CPOLICY_WRITEALLOC) {
			pr_warn("Forcing write-allocate cache policy for SMP\n");
			cachepolicy = CPOLICY_WRITEALLOC;
		}
		if (!(initial_pmd_value & PMD_SECT_S)) {
			pr_warn("Forcing shared mappings for SMP\n");
			// The recorded boot value is changed as well, because the sharing step below decides
			// by this bit.
			initial_pmd_value |= PMD_SECT_S;
		}
	}

	// The initialiser gives MEMTYPE_DEVICE and MEMTYPE_MEMORY_RW_SO the shareable bit, which has
	// to go when the extended format is not in use.
	if (!xp)
		for (auto &t : mem_types)
			t.prot_sect &= ~PMD_SECT_S;
	if (xp) {
		// Execute-never on device sections keeps speculative instruction fetches away from
		// registers. MEMTYPE_MEMORY_RWX is left out, as map_kernel uses it for the kernel's text.
		static constexpr unsigned int xn_types[] = {MEMTYPE_DEVICE,   MEMTYPE_DEVICE_NONSHARED, MEMTYPE_DEVICE_CACHED,
		                                            MEMTYPE_DEVICE_WC, MEMTYPE_MEMORY_RW,        MEMTYPE_MEMORY_RO};
		for (unsigned int t : xn_types)
			mem_types[t].prot_sect |= PMD_SECT_XN;
		mem_types[tre ? MEMTYPE_DEVICE_WC : MEMTYPE_DEVICE].prot_sect |= PMD_SECT_BUFFERABLE;
	} else {
		mem_types[MEMTYPE_DEVICE_WC].prot_sect |= PMD_SECT_BUFFERABLE;
	}
	if (tre || cpu_arch < CPU_ARCH_ARMv6)
		mem_types[MEMTYPE_MEMORY_RWX_NONCACHED].prot_sect |= PMD_SECT_BUFFERABLE;

	const struct cachepolicy *cp = &cache_policies[cachepolicy];
	user_pgprot = kern_pgprot = vecs_pgprot = cp->pte;
	// MEMTYPE_DEVICE is missing from the list below because its initialiser already has both
	// shareable bits.
	if (xp && (initial_pmd_value & PMD_SECT_S)) {
		user_pgprot |= L_PTE_SHARED;
		kern_pgprot |= L_PTE_SHARED;
		vecs_pgprot |= L_PTE_SHARED;
		static constexpr unsigned int shared_types[] = {MEMTYPE_DEVICE_CACHED, MEMTYPE_DEVICE_WC,
		                                                MEMTYPE_MEMORY_RWX,    MEMTYPE_MEMORY_RW,
		                                                MEMTYPE_MEMORY_RO,     MEMTYPE_MEMORY_RWX_NONCACHED};
		for (unsigned int t : shared_types) {
			mem_types[t].prot_sect |= PMD_SECT_S;
			mem_types[t].prot_pte |= L_PTE_SHARED;
		}
		// This type has no section form, so its section attributes must stay zero and just the
		// page bits change.
		mem_types[MEMTYPE_MEMORY_DMA_READY].prot_pte |= L_PTE_SHARED;
	}

	for (auto &t : mem_types) {
		t.prot_pte |= L_PTE_YOUNG;
		// A zero must stay zero, since alloc_init_pmd takes a nonzero value as leave to use
		// sections. The access flag is set in advance so that the first use of a section does not
		// fault.
		if (t.prot_sect)
			t.prot_sect |= PMD_SECT_AF;
	}
	kern_pgprot |= L_PTE_YOUNG;
	vecs_pgprot |= L_PTE_YOUNG;
	// Privileged execute-never: the kernel cannot run code from user pages. The bit reaches user
	// entries through protection_map and pgprot_user.
	user_pgprot |= L_PTE_PXN;

	for (auto &p : protection_map)
		p |= user_pgprot;
	pgprot_user = L_PTE_PRESENT | L_PTE_YOUNG | user_pgprot;
	// Besides holding the attributes, a nonzero value tells __set_fixmap that the memory types are
	// ready.
	pgprot_kernel = L_PTE_PRESENT | L_PTE_YOUNG | L_PTE_DIRTY | kern_pgprot;

	mem_types[MEMTYPE_LOW_VECTORS].prot_pte |= vecs_pgprot;
	mem_types[MEMTYPE_HIGH_VECTORS].prot_pte |= vecs_pgprot;
	static constexpr unsigned int kernel_types[] = {MEMTYPE_MEMORY_RWX, MEMTYPE_MEMORY_RW, MEMTYPE_MEMORY_RO};
	for (unsigned int t : kernel_types) {
		// Normal kernel memory takes its cache behaviour from the policy, whereas the device types
		// keep what the initialiser gave them.
		mem_types[t].prot_sect |= cp->pmd;
		mem_types[t].prot_pte |= kern_pgprot;
	}
	mem_types[MEMTYPE_MEMORY_DMA_READY].prot_pte |= kern_pgprot;
	mem_types[MEMTYPE_ROM].prot_sect |= cp->pmd;
	// Uncached and buffered match no case, so MEMTYPE_CACHECLEAN then gets no cache attribute.
	// Write-allocate is lowered to plain writeback for it.
	switch (cp->pmd) {
	case L_PTE_MT_WRITEBACK:
	case L_PTE_MT_WRITEALLOC:
		mem_types[MEMTYPE_CACHECLEAN].prot_sect |= L_PTE_MT_WRITEBACK;
		break;
	case L_PTE_MT_WRITETHROUGH:
		mem_types[MEMTYPE_CACHECLEAN].prot_sect |= L_PTE_MT_WRITETHROUGH;
		break;
	}
	pr_info("Memory policy: %sData cache %s\n", "", cp->policy);
}

__init void early_mm_init(const struct machine_desc *mdesc)
{
	build_mem_type_table();
	// A machine that moves its physical address space needs a kernel built
	// to follow it; this one is not.
	if (mdesc && mdesc->pv_fixup && mdesc->pv_fixup()) {
		pr_crit("Physical address space modification is only to support Keystone2.\n");
		pr_crit("Please enable ARM_LPAE and ARM_PATCH_PHYS_VIRT support to use this\n");
		pr_crit("feature. Your kernel may crash now, have a good day.\n");
		add_taint(TAINT_CPU_OUT_OF_SPEC, LOCKDEP_STILL_OK);
	}
}

// ARMv7 is the only processor family: its entry writer directly, so that the
// early fixmap works before the processor record is copied.
void set_pte_ext(pte_t *ptep, pteval_t pte, unsigned int ext)
{
	// ext carries bits that are not part of the generic entry, such as L_PTE_NG from set_ptes.
	cpu_v7_set_pte_ext(ptep, pte | ext);
}

void set_ptes(struct mm_struct *mm, unsigned long addr, pte_t *ptep, pte_t pte, unsigned int nr)
{
	pteval_t ext = 0;
	// An entry lacking one of these bits cannot yet be used from user space, so its cache work
	// waits until a usable entry is installed.
	constexpr pteval_t valid_user = L_PTE_VALID | L_PTE_USER | L_PTE_YOUNG;
	if (addr < TASK_SIZE && (pte & valid_user) == valid_user) {
		// The caches are made coherent before the entry is written; afterwards user space could
		// already fetch stale instructions. One call handles the whole folio of the first page, so
		// the nr pages must belong to one folio. Special entries are left out, as they are not
		// managed through a page structure.
		if (!(pte & L_PTE_SPECIAL))
			__sync_icache_dcache(pte);
		// User translations differ between address spaces, so they are marked not-global and the
		// TLB tags them with the ASID.
		ext |= L_PTE_NG;
	}
	// The frame number starts at the page-offset boundary of the entry, so adding PAGE_SIZE moves
	// to the next frame and leaves the attributes alone.
	for (unsigned int i = 0; i < nr; i++, pte += PAGE_SIZE)
		cpu_v7_set_pte_ext(ptep + i, pte | ext);
}

// ---------------------------------------------------------------------------
// Low-memory bounds.

// Size of the vmalloc area; low memory ends where it still fits below the
// fixed mappings.
unsigned long vmalloc_size __initdata = 240 * SZ_1M;

__init int early_vmalloc(char *arg)
{
	// An option without a value is refused and the 240 MiB default stays.
	if (!arg)
		return -EINVAL;
	unsigned long long size = memparse(arg, nullptr);
	// Sizes out of range are clamped, not rejected: "vmalloc=8M" gives 16 MiB. The result counts
	// only if it is stored before adjust_lowmem_bounds reads it.
	if (size < 16 * SZ_1M) {
		size = 16 * SZ_1M;
		pr_warn("vmalloc area is too small, limiting to %luMiB\n", (unsigned long)(size >> 20));
	}
	if (size > VMALLOC_END - VMALLOC_MIN_START) {
		size = VMALLOC_END - VMALLOC_MIN_START;
		pr_warn("vmalloc area is too big, limiting to %luMiB\n", (unsigned long)(size >> 20));
	}
	vmalloc_size = (unsigned long)size;
	return 0;
}
early_param("vmalloc", early_vmalloc);

// Exclusive physical end of low memory; high_memory is the matching virtual address.
phys_addr_t arm_lowmem_limit __initdata;
void *high_memory;

// The mapped memory ranges (no-map ranges left out), in address order.
CXX_BEGIN
template <typename Fn> static void for_each_mapped_range(Fn fn)
{
	// fn gets an exclusive end and returns false to stop the walk. The cookie i holds the
	// iterator's position and becomes all ones when the ranges run out.
	phys_addr_t start, end;
	u64 i = 0;
	for (__next_mem_range(&i, NUMA_NO_NODE, MEMBLOCK_NONE, &memblock.memory, nullptr, &start, &end, nullptr);
	     i != (u64)-1;
	     __next_mem_range(&i, NUMA_NO_NODE, MEMBLOCK_NONE, &memblock.memory, nullptr, &start, &end, nullptr))
		if (!fn(start, end))
			return;
}
CXX_END

__init void adjust_lowmem_bounds(void)
{
	// The virtual room between PAGE_OFFSET and the vmalloc area, moved to physical addresses.
	// Raising vmalloc_size from 240 to 256 MiB lowers the limit by 16 MiB. The sum is 64 bits wide
	// because it may pass 4 GiB.
	const u64 vmalloc_limit = (u64)PHYS_OFFSET + (VMALLOC_END - VMALLOC_OFFSET - vmalloc_size - PAGE_OFFSET);
	phys_addr_t memblock_limit = 0, lowmem_limit = 0;

	// The head of a first range off a 2 MiB boundary is not mapped: the
	// linear map starts on a section.
	if (memblock.memory.cnt && memblock.memory.regions[0].size) {
		phys_addr_t base = memblock.memory.regions[0].base;
		// A base of 0x80100000 rounds up to 0x80200000, and the 1 MiB between them is marked
		// no-map. This has to come before the walk below, which skips no-map ranges.
		phys_addr_t up = (base + SECTION_SIZE - 1) & ~(phys_addr_t)(SECTION_SIZE - 1);
		if (up != base)
			memblock_mark_nomap(base, up - base);
	}

	for_each_mapped_range([&](phys_addr_t start, phys_addr_t end) {
		if (start < vmalloc_limit) {
			if (end > lowmem_limit)
				lowmem_limit = end < vmalloc_limit ? end : vmalloc_limit;
			// Boot allocations stay below the first range end that the
			// section mappings cannot cover.
			if (!memblock_limit) {
				// Only the first unaligned edge counts. For a single range 0x80000000 to
				// 0x9ff00000 below the vmalloc limit, the end is unaligned and becomes the limit,
				// which the rounding further down turns into 0x9fe00000.
				if (start & (SECTION_SIZE - 1))
					memblock_limit = start;
				else if (end & (SECTION_SIZE - 1))
					memblock_limit = lowmem_limit;
			}
		}
		return true;
	});

	arm_lowmem_limit = lowmem_limit;
	// The last byte is converted and 1 added after, because the limit itself may have no linear
	// address.
	high_memory = (void *)(kernel_lowmem_va(lowmem_limit - 1) + 1);
	if (!memblock_limit)
		memblock_limit = arm_lowmem_limit;
	memblock_limit &= ~(phys_addr_t)(SECTION_SIZE - 1);
	// New page tables are written as soon as they are allocated, so they must come from memory
	// that is already mapped. paging_init raises this limit once low memory is mapped.
	memblock_set_current_limit(memblock_limit);
}

// ---------------------------------------------------------------------------
// Table walks and mappings.

#ifndef MORVA_HOSTED
alignas(4096) pte_t bm_pte[PTRS_PER_PTE] __section(".bss..page_aligned");
#endif

static pgd_t *pgd_offset_k(unsigned long addr) { return init_mm.pgd + pgd_index(addr); }

pmd_t *pmd_off_k(unsigned long addr)
{
	return pmd_offset(pgd_offset_k(addr), addr);
}

static __init void *early_alloc(unsigned long sz)
{
	// The size doubles as the alignment, so it must be a power of two. The memory comes back
	// zeroed, which makes a new table start with empty entries, and callers need no null check
	// because failure panics.
	void *ptr = memblock_alloc(sz, sz);
	if (!ptr)
		panic("%s: Failed to allocate %lu bytes align=0x%lx\n", __func__, sz, sz);
	return ptr;
}

// The last-level table under pmd for addr, allocated when missing.
static __init pte_t *arm_pte_alloc(pmd_t *pmd, unsigned long addr, pmdval_t prot, void *(*alloc)(unsigned long sz))
{
	if (pmd_none(entry_read(pmd))) {
		pte_t *pte = (pte_t *)alloc(PTRS_PER_PTE * sizeof(pte_t));
		// The zeroed table is linked in first and filled by the caller, so addresses not yet
		// written fault instead of reaching stray memory.
		entry_write(pmd, __pa(pte) | prot);
		flush_pmd_entry(pmd);
	}
	// A section entry already in this place cannot be refined into pages; going on would treat the
	// mapped memory as a table.
	BUG_ON(!pmd_table(entry_read(pmd)));
	return pte_offset_kernel(pmd, addr);
}

static __init pte_t *early_pte_alloc(pmd_t *pmd, unsigned long addr, pmdval_t prot)
{
	return arm_pte_alloc(pmd, addr, prot, early_alloc);
}

static __init void alloc_init_pte(pmd_t *pmd, unsigned long addr, unsigned long end, unsigned long pfn,
                                  const struct mem_type *type, void *(*alloc)(unsigned long sz), bool ng)
{
	// addr and end must lie in the same second-level entry, since the loop steps through one
	// table.
	pte_t *pte = arm_pte_alloc(pmd, addr, type->prot_l1, alloc);
	do {
		set_pte_ext(pte, pfn_pte(pfn, type->prot_pte), ng ? (unsigned int)L_PTE_NG : 0);
		// The loop ends on equality, so addr and end must both be page aligned, which
		// __create_mapping ensures. It also lets a range end at the very top of the address space,
		// where end wraps to 0.
		pfn++;
	} while (pte++, addr += PAGE_SIZE, addr != end);
}

static __init void alloc_init_pmd(pgd_t *pgd, unsigned long addr, unsigned long end, phys_addr_t phys,
                                  const struct mem_type *type, void *(*alloc)(unsigned long sz), bool ng)
{
	pmd_t *pmd = pmd_offset(pgd, addr);
	do {
		unsigned long next = pmd_addr_end(addr, end);
		// A section needs the type's consent and 2 MiB alignment of both virtual ends and the
		// physical address. Virtual 0xc0200000 to 0xc0400000 on physical 0x80200000 takes one
		// entry; on 0x80201000 the same range takes 512 pages.
		if (type->prot_sect && ((addr | next | phys) & ~SECTION_MASK) == 0) {
			entry_write(pmd, phys | type->prot_sect | (ng ? PMD_SECT_nG : 0));
			flush_pmd_entry(pmd);
		} else {
			alloc_init_pte(pmd, addr, next, (unsigned long)(phys >> PAGE_SHIFT), type, alloc, ng);
		}
		phys += next - addr;
		addr = next;
	} while (pmd++, addr != end);
}

static __init void __create_mapping(struct mm_struct *mm, const struct map_desc *md,
                                    void *(*alloc)(unsigned long sz), bool ng)
{
	const struct mem_type *type = &mem_types[md->type];
	unsigned long addr = md->virtual_ & PAGE_MASK;
	phys_addr_t phys = (phys_addr_t)md->pfn << PAGE_SHIFT;
	// The in-page offset dropped from addr is added to the length: 0x1000 bytes at 0xf0000800 make
	// 0x1800, which rounds up to two pages.
	unsigned long length = PAGE_ALIGN(md->length + (md->virtual_ & ~PAGE_MASK));

	// Types without table-entry bits, such as MEMTYPE_ROM, can be mapped by whole sections alone,
	// so an unaligned request is dropped here before any entry is written.
	if (type->prot_l1 == 0 && ((addr | (unsigned long)phys | length) & ~SECTION_MASK)) {
		pr_warn("BUG: map for 0x%08llx at 0x%08lx can not be mapped using pages, ignoring.\n",
		        (unsigned long long)phys, addr);
		return;
	}
	unsigned long end = addr + length;
	pgd_t *pgd = mm->pgd + pgd_index(addr);
	do {
		unsigned long next = pgd_addr_end(addr, end);
		alloc_init_pmd(pgd, addr, next, phys, type, alloc, ng);
		phys += next - addr;
		addr = next;
	} while (pgd++, addr != end);
}

static unsigned long vectors_base(void) { return (get_cr() & CR_V) ? VECTORS_BASE : 0; }

__init void create_mapping(const struct map_desc *md)
{
	phys_addr_t phys = (phys_addr_t)md->pfn << PAGE_SHIFT;
	// Below TASK_SIZE just the vectors address is accepted, which is 0 when CR_V is clear.
	if (md->virtual_ != vectors_base() && md->virtual_ < TASK_SIZE) {
		pr_warn("BUG: not creating mapping for 0x%08llx at 0x%08lx in user region\n", (unsigned long long)phys,
		        md->virtual_);
		return;
	}
	// This case is merely reported; the mapping is still made.
	if (md->type == MEMTYPE_DEVICE && md->virtual_ >= PAGE_OFFSET && md->virtual_ < FIXADDR_START &&
	    (md->virtual_ < VMALLOC_START || md->virtual_ >= VMALLOC_END))
		pr_warn("BUG: mapping for 0x%08llx at 0x%08lx out of vmalloc space\n", (unsigned long long)phys,
		        md->virtual_);
	__create_mapping(&init_mm, md, early_alloc, false);
}

// ---------------------------------------------------------------------------
// Static areas.

LIST_HEAD(static_vmlist);

__init void add_static_vm_early(struct static_vm *svm)
{
	// The list stays sorted by address, which find_static_vm_vaddr relies on to stop early. With
	// entries at 0xf0000000 and 0xf8000000, a new one at 0xf4000000 goes before the second; if no
	// higher entry exists, pos is still the head and the new one goes last.
	struct list_head *pos = &static_vmlist;
	struct static_vm *curr;
	list_for_each_entry(curr, &static_vmlist, list) {
		if (curr->vm.addr > svm->vm.addr) {
			pos = &curr->list;
			break;
		}
	}
	list_add_tail(&svm->list, pos);
	// Before vmalloc_init the range also goes on vmlist, so that vmalloc
	// never hands it out.
	if (vmap_initialized)
		return;
	struct vm_struct *vm = (struct vm_struct *)memblock_alloc(sizeof(*vm), alignof(struct vm_struct));
	if (!vm)
		panic("%s: Failed to allocate %zu bytes\n", __func__, sizeof(*vm));
	vm->addr = (void *)svm->vm.addr;
	vm->size = svm->vm.size;
	vm->flags = svm->vm.flags | VM_NO_GUARD;
	vm->phys_addr = svm->vm.phys_addr;
	vm->caller = svm->vm.caller;
	vm_area_add_early(vm);
}

__init void iotable_init(const struct map_desc *io_desc, int nr)
{
	if (!nr)
		return;
	// One array serves all the records. It is not freed, as its elements stay linked on
	// static_vmlist.
	size_t size = sizeof(struct static_vm) * (size_t)nr;
	struct static_vm *svm = (struct static_vm *)memblock_alloc(size, alignof(struct static_vm));
	if (!svm)
		panic("%s: Failed to allocate %zu bytes align=0x%zx\n", __func__, size, alignof(struct static_vm));
	for (const struct map_desc *md = io_desc; nr; md++, nr--, svm++) {
		create_mapping(md);
		svm->vm.addr = md->virtual_ & PAGE_MASK;
		svm->vm.size = PAGE_ALIGN(md->length + (md->virtual_ & ~PAGE_MASK));
		svm->vm.phys_addr = (phys_addr_t)md->pfn << PAGE_SHIFT;
		// The type is kept in the flags so that find_static_vm_paddr reuses the range only for
		// requests of the same type.
		svm->vm.flags = VM_IOREMAP | VM_ARM_STATIC_MAPPING | VM_ARM_MTYPE(md->type);
		svm->vm.caller = (const void *)iotable_init;
		add_static_vm_early(svm);
	}
}

__init void vm_reserve_area_early(unsigned long addr, unsigned long size, void *caller)
{
	// early_alloc aligns to the size it is given, so a small structure is raised to 64, a power of
	// two.
	struct static_vm *svm = (struct static_vm *)early_alloc(sizeof(*svm) < 64 ? 64 : sizeof(*svm));
	svm->vm.addr = addr;
	svm->vm.size = size;
	// No entries are written for this range. Lacking VM_ARM_STATIC_MAPPING, it is passed over by
	// the ioremap lookup, while find_static_vm_vaddr still finds it.
	svm->vm.flags = VM_IOREMAP | VM_ARM_EMPTY_MAPPING;
	svm->vm.caller = caller;
	add_static_vm_early(svm);
}

struct static_vm *find_static_vm_vaddr(void *vaddr)
{
	unsigned long a = (unsigned long)vaddr;
	struct static_vm *svm;
	list_for_each_entry(svm, &static_vmlist, list) {
		if (svm->vm.addr > a)
			break;
		// After the check above the subtraction cannot go below zero, and unlike addr + size it
		// cannot wrap for a range at the top of the address space.
		if (a - svm->vm.addr < svm->vm.size)
			return svm;
	}
	return nullptr;
}

// The PCI I/O window is reserved unless a static mapping already holds it.
__init void pci_reserve_io(void)
{
	// This must follow the machine's map_io call, whose own mapping of the window would otherwise
	// be reserved twice.
	if (!find_static_vm_vaddr((void *)PCI_IO_VIRT_BASE))
		vm_reserve_area_early(PCI_IO_VIRT_BASE, 2UL << 20, (void *)pci_reserve_io);
}

// ---------------------------------------------------------------------------
// Fixmap.

static pte_t *pte_offset_early_fixmap(pmd_t *, unsigned long addr) { return &bm_pte[pte_index(addr)]; }
static pte_t *pte_offset_late_fixmap(pmd_t *pmd, unsigned long addr) { return pte_offset_kernel(pmd, addr); }
// Early slots are found in bm_pte by index, without a table walk; early_fixmap_shutdown switches
// to the walk.
static pte_t *(*pte_offset_fixmap)(pmd_t *, unsigned long) = pte_offset_early_fixmap;

#ifdef MORVA_HOSTED
// The hosted board lets device accesses through a fixmap address reach the
// device behind it.
void hosted_iomap_fixed(unsigned long va, phys_addr_t pa, size_t size);
#endif

__init void early_fixmap_init(void)
{
	pte_offset_fixmap = pte_offset_early_fixmap;
	pmd_t *pmd = pmd_off_k(FIXADDR_TOP);
	// A single last-level table backs the early fixmap, so the slots used early must share the
	// second-level entry of FIXADDR_TOP.
	entry_write(pmd, __pa(bm_pte) | PMD_TYPE_TABLE);
	flush_pmd_entry(pmd);
	local_flush_tlb_kernel_page(FIXADDR_TOP);
}

void __set_fixmap(enum fixed_addresses idx, phys_addr_t phys, pgprot_t prot)
{
	// The cast turns a negative index into a large one, so a single comparison covers both ends.
	if ((unsigned int)idx >= __end_of_fixed_addresses) {
		pr_crit("fixmap slot %u out of range\n", (unsigned int)idx);
		BUG();
	}
	unsigned long vaddr = __fix_to_virt(idx);
	// Only device mappings before the memory types exist.
	if (!pgprot_kernel && prot && prot != FIXMAP_PAGE_IO) {
		// pgprot_kernel is zero until build_mem_type_table fills it in. A prot of 0 passes the
		// test, so a slot can be cleared at that stage too.
		pr_warn("fixmap: slot %u: attributes %llx before the memory types are set\n", (unsigned int)idx,
		        (unsigned long long)prot);
		return;
	}
	// The early lookup ignores its first argument, hence the null; the late one needs the entry
	// from the kernel's tables.
	pte_t *pte = pte_offset_fixmap(pte_offset_fixmap == pte_offset_early_fixmap ? nullptr : pmd_off_k(vaddr), vaddr);
	phys &= ~(phys_addr_t)(PAGE_SIZE - 1);
	if (prot)
		set_pte_ext(pte, phys | prot, 0);
	else
		entry_write(pte, 0);
#ifdef MORVA_HOSTED
	hosted_iomap_fixed(vaddr, phys, prot == FIXMAP_PAGE_IO ? PAGE_SIZE : 0);
#endif
	// The barrier comes before the flush: otherwise the table walker could load the old entry
	// again after it was dropped. The flush reaches just the current CPU.
	tlb_dsb_st();
	local_flush_tlb_kernel_page(vaddr);
}

// Leave the early fixmap: the slots are looked up through the final tables
// from now on; a device page the early console mapped stays mapped.
static __init void early_fixmap_shutdown(void)
{
	// The slot is read before the second-level entry is cleared.
	pte_t slot0 = entry_read(&bm_pte[pte_index(__fix_to_virt(FIX_EARLYCON_MEM_BASE))]);
	pte_offset_fixmap = pte_offset_late_fixmap;
	// With the entry empty, the next mapping in this area allocates a new table instead of
	// carrying on in bm_pte.
	pmd_clear(pmd_off_k(FIXADDR_TOP));
	local_flush_tlb_kernel_page(FIXADDR_TOP);
	// Between the clear above and create_mapping the console's page has no translation, so nothing
	// may touch it there.
	if (pte_valid(slot0) && (slot0 & L_PTE_MT_MASK) == L_PTE_MT_DEV_SHARED) {
		struct map_desc md = {__fix_to_virt(FIX_EARLYCON_MEM_BASE), pte_pfn(slot0), PAGE_SIZE, MEMTYPE_DEVICE};
		create_mapping(&md);
	}
}

// ---------------------------------------------------------------------------
// paging_init.

pmd_t *top_pmd;
pte_t *pkmap_page_table;
// Null until the end of paging_init; folio_is_zero in flush.cpp tests for that.
struct page *empty_zero_page;

// Nothing below the kernel, and nothing between the end of the first range
// and the vmalloc area, stays mapped from the boot tables.
static __init void prepare_page_table(void)
{
	for (unsigned long addr = 0; addr < PAGE_OFFSET; addr += PMD_SIZE)
		pmd_clear(pmd_off_k(addr));
	phys_addr_t end = memblock.memory.regions[0].base + memblock.memory.regions[0].size;
	if (end >= arm_lowmem_limit)
		end = arm_lowmem_limit;
	for (unsigned long addr = kernel_lowmem_va(end); addr < VMALLOC_START; addr += PMD_SIZE)
		pmd_clear(pmd_off_k(addr & PMD_MASK));
}

static __init void map_lowmem_range(phys_addr_t start, phys_addr_t end)
{
	// The mapping loops run their body before testing for the end, so an empty range would still
	// write entries. map_lowmem relies on this check when the image reaches an edge of a range.
	if (start >= end)
		return;
	struct map_desc md = {kernel_lowmem_va(start), (unsigned long)(start >> PAGE_SHIFT), (unsigned long)(end - start),
	                      MEMTYPE_MEMORY_RW};
	create_mapping(&md);
}

// Every range below arm_lowmem_limit is mapped at its linear address, less
// the image's sections (mapped by map_kernel with their own types). A range
// that holds the image, whole or in part, does not end the walk: the ranges
// after it have pages the allocator hands out, so they are mapped too.
static __init void map_lowmem(void)
{
	const phys_addr_t kstart = kernel_sec_start, kend = kernel_sec_end;
	for_each_mapped_range([&](phys_addr_t start, phys_addr_t end) {
		if (end > arm_lowmem_limit)
			end = arm_lowmem_limit;
		// Ranges come in address order, so the first one wholly above the limit ends the walk.
		if (start >= end)
			return false;
		if (end <= kstart || start >= kend) {
			map_lowmem_range(start, end);
		} else {
			// With image sections from 0x80200000 to 0x81200000, a range from 0x80000000 to
			// 0x90000000 is mapped as 0x80000000 to 0x80200000 and 0x81200000 to 0x90000000.
			map_lowmem_range(start, kstart);
			map_lowmem_range(kend, end);
		}
		return true;
	});
}

// Text and initialisation sections executable, the rest of the image not.
static __init void map_kernel(void)
{
	const struct image_layout img = kernel_image();
	phys_addr_t kernel_x_start = kernel_sec_start;
	// Rounded up to a section, so an init_end of 0x80e12000 gives 0x81000000. Whole sections stay
	// writable and executable until fix_kernmem_perms and mark_rodata_ro in init.cpp narrow them.
	phys_addr_t kernel_x_end = (kernel_lowmem_pa(img.init_end) + SECTION_SIZE - 1) & ~(phys_addr_t)(SECTION_SIZE - 1);
	struct map_desc md = {kernel_lowmem_va(kernel_x_start), (unsigned long)(kernel_x_start >> PAGE_SHIFT),
	                      (unsigned long)(kernel_x_end - kernel_x_start), MEMTYPE_MEMORY_RWX};
	create_mapping(&md);
	if (kernel_x_end < kernel_sec_end) {
		md = {kernel_lowmem_va(kernel_x_end), (unsigned long)(kernel_x_end >> PAGE_SHIFT),
		      (unsigned long)(kernel_sec_end - kernel_x_end), MEMTYPE_MEMORY_RW};
		create_mapping(&md);
	}
}

static __init void devicemaps_init(const struct machine_desc *mdesc)
{
	// Two pages: the vectors and their stubs.
	void *vectors = early_alloc(PAGE_SIZE * 2);
	early_trap_init(vectors);

	// Device mappings left by the boot tables disappear here. The loop stops below the section of
	// FIXADDR_TOP, where early_fixmap_shutdown may just have put the console's page.
	for (unsigned long addr = VMALLOC_START; addr < (FIXADDR_TOP & PMD_MASK); addr += PMD_SIZE)
		pmd_clear(pmd_off_k(addr));

	struct map_desc md;
	if (__atags_pointer) {
		// The tree is mapped from the section it starts in: a pointer of 0x88012340 maps from
		// 0x88000000, and the tree appears at offset 0x12340 of the window. A zero pointer maps
		// nothing.
		md = {FDT_FIXED_BASE, (unsigned long)((__atags_pointer & SECTION_MASK) >> PAGE_SHIFT), FDT_FIXED_SIZE,
		      MEMTYPE_MEMORY_RO};
		create_mapping(&md);
	}

	md = {VECTORS_BASE, (unsigned long)(__pa(vectors) >> PAGE_SHIFT), PAGE_SIZE, MEMTYPE_HIGH_VECTORS};
	create_mapping(&md);
	// Without CR_V the processor takes its vectors from address 0, so both pages are mapped there
	// as well.
	if (!(get_cr() & CR_V)) {
		md.virtual_ = 0;
		md.length = PAGE_SIZE * 2;
		md.type = MEMTYPE_LOW_VECTORS;
		create_mapping(&md);
	}
	// md.pfn still holds the vectors' frame, since the low mapping leaves it alone. The stubs'
	// page gets the type without user access, unlike the vectors' page.
	md = {VECTORS_BASE + PAGE_SIZE, md.pfn + 1, PAGE_SIZE, MEMTYPE_LOW_VECTORS};
	create_mapping(&md);

	if (mdesc && mdesc->map_io)
		mdesc->map_io();
	pci_reserve_io();

	// Translations cached from the cleared boot entries are dropped first. Aborts are enabled
	// last, once the vectors they pass through are mapped.
	local_flush_tlb_all();
	flush_cache_all();
	early_abt_enable();
}

static __init void kmap_init(void)
{
	// These make the tables but no page entries. kmap_local_page and the late fixmap can then
	// write their entries without allocating.
	pkmap_page_table = early_pte_alloc(pmd_off_k(PKMAP_BASE), PKMAP_BASE, PMD_TYPE_TABLE);
	early_pte_alloc(pmd_off_k(FIXADDR_START), FIXADDR_START, PMD_TYPE_TABLE);
}

void dma_contiguous_remap(void);
void bootmem_init(void);

__init void paging_init(const struct machine_desc *mdesc)
{
	// The order is fixed: old entries are cleared before new ones are written, low memory is
	// mapped before the allocation limit rises to its end, and the early fixmap is left before
	// devicemaps_init clears the vmalloc range.
	prepare_page_table();
	map_lowmem();
	memblock_set_current_limit(arm_lowmem_limit);
	map_kernel();
	dma_contiguous_remap();
	early_fixmap_shutdown();
	devicemaps_init(mdesc);
	kmap_init();
	top_pmd = pmd_off_k(VECTORS_BASE);

	void *zero_page = early_alloc(PAGE_SIZE);
	bootmem_init();
	// bootmem_init has set up the page structures through free_area_init; before that virt_to_page
	// would have nothing valid to point at.
	empty_zero_page = virt_to_page(zero_page);
	// The zeros are pushed out to memory here because flush_dcache_folio returns early for this
	// page.
	__flush_dcache_folio(nullptr, page_folio(empty_zero_page));
}

KERNEL_END
