// Long-descriptor (LPAE) page-table entries: the descriptor bits, the three
// table levels, the kernel's virtual memory map and the memory types that
// turn a kind of mapping into entry bits.
//
// Entries are 64 bits. Every read and write of a live entry goes through
// read_u64_once / write_u64_once (or the processor's entry writer), so that
// no CPU or table walk sees half of one.
#pragma once
#include "asm/page.h"
#include "asm/memory.h"
#include "morva/atomic.h"

KERNEL_BEGIN

// ---------------------------------------------------------------------------
// Descriptor bits (pages; sections use the same attribute positions).

constexpr pteval_t L_PTE_VALID = 1ULL << 0;
constexpr pteval_t L_PTE_PRESENT = 3ULL << 0; // valid page (or table)
constexpr pteval_t L_PTE_MT_MASK = 7ULL << 2; // memory-attribute index
constexpr pteval_t L_PTE_MT_UNCACHED = 0ULL << 2;
constexpr pteval_t L_PTE_MT_BUFFERABLE = 1ULL << 2;
constexpr pteval_t L_PTE_MT_WRITETHROUGH = 2ULL << 2;
constexpr pteval_t L_PTE_MT_WRITEBACK = 3ULL << 2;
constexpr pteval_t L_PTE_MT_DEV_SHARED = 4ULL << 2;
constexpr pteval_t L_PTE_MT_WRITEALLOC = 7ULL << 2;
constexpr pteval_t L_PTE_USER = 1ULL << 6;
constexpr pteval_t L_PTE_AP2 = 1ULL << 7; // hardware read-only
constexpr pteval_t L_PTE_SHARED = 3ULL << 8;
constexpr pteval_t L_PTE_YOUNG = 1ULL << 10;
constexpr pteval_t L_PTE_NG = 1ULL << 11;
constexpr pteval_t L_PTE_PXN = 1ULL << 53;
constexpr pteval_t L_PTE_XN = 1ULL << 54;
constexpr pteval_t L_PTE_DIRTY = 1ULL << 55;
constexpr pteval_t L_PTE_SPECIAL = 1ULL << 56;
constexpr pteval_t L_PTE_NONE = 1ULL << 57;
constexpr pteval_t L_PTE_RDONLY = 1ULL << 58;

constexpr pmdval_t PMD_TYPE_MASK = 3ULL;
constexpr pmdval_t PMD_TYPE_TABLE = 3ULL;
constexpr pmdval_t PMD_TYPE_SECT = 1ULL;
constexpr pmdval_t PMD_ATTRINDX_MASK = 7ULL << 2;
constexpr pmdval_t PMD_SECT_BUFFERABLE = 1ULL << 2;
constexpr pmdval_t PMD_SECT_AP2 = 1ULL << 7;
constexpr pmdval_t PMD_SECT_S = 3ULL << 8;
constexpr pmdval_t PMD_SECT_AF = 1ULL << 10;
constexpr pmdval_t PMD_SECT_nG = 1ULL << 11;
constexpr pmdval_t PMD_SECT_PXN = 1ULL << 53;
constexpr pmdval_t PMD_SECT_XN = 1ULL << 54;
constexpr pmdval_t PMD_SECT_RDONLY = 1ULL << 58;
// First-level entries copied from the kernel's table carry this bit: the
// second-level table behind them is the kernel's, never freed with a user
// address space.
constexpr pgdval_t L_PGD_SWAPPER = 1ULL << 55;
// Bits 39:12 of a table or page descriptor: the next table or the frame.
constexpr u64 PHYS_MASK_LPAE = 0x000000fffffff000ULL;

// Control register bits the memory code reads.
constexpr unsigned long CR_V = 1UL << 13;   // high vectors
constexpr unsigned long CR_XP = 1UL << 23;  // extended page tables
constexpr unsigned long CR_TRE = 1UL << 28; // TEX remap

// ---------------------------------------------------------------------------
// Levels.

constexpr unsigned int PGDIR_SHIFT = 30;
constexpr unsigned long PGDIR_SIZE = 1UL << PGDIR_SHIFT;
constexpr unsigned long PGDIR_MASK = ~(PGDIR_SIZE - 1);
constexpr unsigned int PMD_SHIFT = 21;
constexpr unsigned long PMD_SIZE = 1UL << PMD_SHIFT;
constexpr unsigned long PMD_MASK = ~(PMD_SIZE - 1);
constexpr unsigned long SECTION_MASK = ~(SECTION_SIZE - 1);
constexpr unsigned int PTRS_PER_PGD = 4;
#define PTRS_PER_PMD 512
#define PTRS_PER_PTE 512
static_assert(PMD_SHIFT == SECTION_SHIFT);

constexpr unsigned int pgd_index(unsigned long addr) { return (unsigned int)(addr >> PGDIR_SHIFT); }
constexpr unsigned int pmd_index(unsigned long addr) { return (unsigned int)((addr >> PMD_SHIFT) & (PTRS_PER_PMD - 1)); }
constexpr unsigned int pte_index(unsigned long addr) { return (unsigned int)((addr >> PAGE_SHIFT) & (PTRS_PER_PTE - 1)); }

// End of the step from addr towards end (end 0 stands for 4 GiB).
constexpr unsigned long pgd_addr_end(unsigned long addr, unsigned long end)
{
	unsigned long b = (addr + PGDIR_SIZE) & PGDIR_MASK;
	return b - 1 < end - 1 ? b : end;
}
constexpr unsigned long pmd_addr_end(unsigned long addr, unsigned long end)
{
	unsigned long b = (addr + PMD_SIZE) & PMD_MASK;
	return b - 1 < end - 1 ? b : end;
}

inline u64 entry_read(const u64 *p) { return read_u64_once(p); }
inline void entry_write(u64 *p, u64 v) { write_u64_once(p, v); }

inline bool pmd_none(pmdval_t v) { return v == 0; }
inline bool pmd_table(pmdval_t v) { return (v & PMD_TYPE_MASK) == PMD_TYPE_TABLE; }
inline bool pmd_sect(pmdval_t v) { return (v & PMD_TYPE_MASK) == PMD_TYPE_SECT; }
inline bool pte_valid(pteval_t v) { return v & L_PTE_VALID; }
inline unsigned long pte_pfn(pteval_t v) { return (unsigned long)((v & PHYS_MASK_LPAE) >> PAGE_SHIFT); }
inline pteval_t pfn_pte(unsigned long pfn, pgprot_t prot) { return ((pteval_t)pfn << PAGE_SHIFT) | prot; }

// The table an entry points at, through the linear map.
inline u64 *entry_table(u64 v) { return (u64 *)__va(v & PHYS_MASK_LPAE); }

struct mm_struct;
// Second-level entry of addr below a first-level entry (which is a table).
inline pmd_t *pmd_offset(pgd_t *pgd, unsigned long addr) { return entry_table(entry_read(pgd)) + pmd_index(addr); }
inline pte_t *pte_offset_kernel(pmd_t *pmd, unsigned long addr)
{
	return entry_table(entry_read(pmd)) + pte_index(addr);
}
inline void pmd_clear(pmd_t *pmd) { entry_write(pmd, 0); }

// Make a second-level entry visible to the table walker: clean it to memory
// when the processor's walks do not snoop the cache, then order it.
void flush_pmd_entry(pmd_t *pmd);
void clean_pmd_entry(pmd_t *pmd);

// Write a last-level entry through the processor's entry writer.
void set_pte_ext(pte_t *ptep, pteval_t pte, unsigned int ext);

// ---------------------------------------------------------------------------
// The kernel's virtual memory map.

constexpr unsigned long MODULES_END = PAGE_OFFSET - PMD_SIZE;   // 0xbfe00000
constexpr unsigned long PKMAP_BASE = PAGE_OFFSET - PMD_SIZE;
constexpr unsigned int LAST_PKMAP = PTRS_PER_PTE;
constexpr unsigned long VMALLOC_OFFSET = 8UL << 20;
constexpr unsigned long PCI_IO_VIRT_BASE = 0xfee00000UL;
constexpr unsigned long FDT_FIXED_BASE = 0xff800000UL;
constexpr unsigned long FDT_FIXED_SIZE = 4UL << 20;
constexpr unsigned long VECTORS_BASE = 0xffff0000UL;
static_assert(MODULES_END == 0xbfe00000UL);

extern void *high_memory;
extern phys_addr_t arm_lowmem_limit;
inline unsigned long vmalloc_start(void)
{
	return ((unsigned long)high_memory + VMALLOC_OFFSET) & ~(VMALLOC_OFFSET - 1);
}
#define VMALLOC_START (::kernel::vmalloc_start())

// Kernel address of a low-memory physical address, and back, as the page
// tables see them (the image's linear map; the hosted build's tables map
// the same numbers, while __va gives the board's host view).
inline unsigned long kernel_lowmem_va(phys_addr_t pa) { return PAGE_OFFSET + (unsigned long)(pa - PHYS_OFFSET); }
inline phys_addr_t kernel_lowmem_pa(unsigned long va) { return (phys_addr_t)(va - PAGE_OFFSET) + PHYS_OFFSET; }

// ---------------------------------------------------------------------------
// Memory types.

enum {
	MEMTYPE_DEVICE,
	MEMTYPE_DEVICE_NONSHARED,
	MEMTYPE_DEVICE_CACHED,
	MEMTYPE_DEVICE_WC,
	MEMTYPE_UNCACHED,
	MEMTYPE_CACHECLEAN,
	MEMTYPE_MINICLEAN,
	MEMTYPE_LOW_VECTORS,
	MEMTYPE_HIGH_VECTORS,
	MEMTYPE_MEMORY_RWX,
	MEMTYPE_MEMORY_RW,
	MEMTYPE_MEMORY_RO,
	MEMTYPE_ROM,
	MEMTYPE_MEMORY_RWX_NONCACHED,
	MEMTYPE_MEMORY_RW_DTCM,
	MEMTYPE_MEMORY_RWX_ITCM,
	MEMTYPE_MEMORY_RW_SO,
	MEMTYPE_MEMORY_DMA_READY,
	MEMTYPE_NR,
};
static_assert(MEMTYPE_MEMORY_DMA_READY == 17);

struct mem_type {
	pteval_t prot_pte;   // page attributes
	pmdval_t prot_l1;    // table-entry bits; 0: sections only
	pmdval_t prot_sect;  // section attributes; 0: never a section
};

extern struct mem_type mem_types[MEMTYPE_NR];
const struct mem_type *get_mem_type(unsigned int type);

// User mapping attributes by the low four area flags (read, write, exec, shared).
extern pgprot_t protection_map[16];
pgprot_t vm_get_page_prot(unsigned long vm_flags);
extern pgprot_t pgprot_user, pgprot_kernel;
// Kernel data pages: never executable.
#define PAGE_KERNEL (::kernel::pgprot_kernel | ::kernel::L_PTE_XN)

// Write nr consecutive entries of an address space, the frame advancing by a
// page each; user entries get not-global and their caches made coherent.
void set_ptes(struct mm_struct *mm, unsigned long addr, pte_t *ptep, pte_t pte, unsigned int nr);

KERNEL_END
