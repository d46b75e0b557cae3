// Kernel page tables at boot: the cache policy, the memory-type set-up, the
// low-memory bounds, paging_init and the static mappings made before the
// allocators exist.
#pragma once
#include "asm/page.h"
#include "asm/pgtable.h"
#include "morva/list.h"
#include "morva/atomic.h"

#define SZ_1M 0x00100000UL
#define VMALLOC_END 0xff800000UL
// The lowest start of the vmalloc area (16 MiB above the kernel base).
#define VMALLOC_MIN_START 0xc2800000UL
// The kernel's first-level table and its four second-level tables.
#define SWAPPER_PG_DIR_SIZE 0x5000UL

KERNEL_BEGIN

struct machine_desc;

// The architecture part of an address space: bits 7:0 of id the ASID, the
// rest its generation (0: never allocated).
typedef struct {
	atomic64_t id;
	unsigned long sigpage; // user address of the signal page (0: not mapped)
} mm_context_t;

// The kernel's first-level table (virtual 0xc0003000) and its four
// second-level tables after it. The hosted build keeps them in board RAM
// (built by hosted_create_boot_tables).
#ifdef MORVA_HOSTED
extern pgd_t *swapper_pg_dir;
#else
extern pgd_t swapper_pg_dir[];
#endif

// Second-level entry of a kernel address.
pmd_t *pmd_off_k(unsigned long addr);

// Boot cache policy.
struct cachepolicy {
	char policy[16];
	unsigned int cr_mask;
	pmdval_t pmd;
	pteval_t pte;
};
extern const struct cachepolicy cache_policies[5];
extern unsigned int cachepolicy;
extern pmdval_t initial_pmd_value;
void init_default_cache_policy(unsigned long pmd);
int early_cachepolicy(char *p);
int early_nocache(char *p);
int early_nowrite(char *p);
void early_mm_init(const struct machine_desc *mdesc);

extern unsigned long vmalloc_size;
int early_vmalloc(char *arg);

// Static last-level table of the early fixmap (board RAM when hosted and
// the boot tables are built, else a host array).
#ifdef MORVA_HOSTED
extern pte_t *bm_pte;
#else
extern pte_t bm_pte[PTRS_PER_PTE];
#endif

// A static mapping request: virtual address, frame, length, memory type.
struct map_desc {
	unsigned long virtual_;
	unsigned long pfn;
	unsigned long length;
	unsigned int type;
};

void create_mapping(const struct map_desc *md);
void iotable_init(const struct map_desc *io_desc, int nr);
void vm_reserve_area_early(unsigned long addr, unsigned long size, void *caller);

// Boot-time static areas: an area record on static_vmlist, sorted by address.
#define VM_IOREMAP 0x00000001UL
#define VM_ARM_STATIC_MAPPING 0x40000000UL
#define VM_ARM_EMPTY_MAPPING 0x20000000UL
#define VM_ARM_MTYPE_SHIFT 20
#define VM_ARM_MTYPE_MASK (0x1fUL << VM_ARM_MTYPE_SHIFT)
constexpr unsigned long VM_ARM_MTYPE(unsigned int type) { return (unsigned long)type << VM_ARM_MTYPE_SHIFT; }
static_assert(VM_ARM_MTYPE_MASK == 0x01f00000UL);

struct static_vm_area {
	unsigned long addr;
	unsigned long size;
	unsigned long flags;
	phys_addr_t phys_addr;
	const void *caller;
};
struct static_vm {
	struct static_vm_area vm;
	struct list_head list;
};
extern struct list_head static_vmlist;
void add_static_vm_early(struct static_vm *svm);
struct static_vm *find_static_vm_vaddr(void *vaddr);
void pci_reserve_io(void);

// Low-memory bounds and the boot page tables.
void early_fixmap_init(void);
void early_ioremap_init(void);
void adjust_lowmem_bounds(void);
void arm_mm_memblock_reserve(void);
void paging_init(const struct machine_desc *mdesc);

#ifdef MORVA_HOSTED
// Builds in board RAM what the boot code builds before the MMU goes on:
// swapper_pg_dir at PHYS_OFFSET + 0x3000 with the kernel's sections, the
// boot pointer's window, and the early fixmap table (tests only).
void hosted_create_boot_tables(phys_addr_t boot_ptr, pmdval_t mmuflags);
#endif

extern pmd_t *top_pmd;
extern pte_t *pkmap_page_table;
struct page;
extern struct page *empty_zero_page;

KERNEL_END
