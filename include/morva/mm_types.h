// Page descriptors and folios: one descriptor per page frame, and the
// multi-page view overlaid on the first descriptors of a compound page.
#pragma once
#include "morva/types.h"
#include "morva/list.h"
#include "morva/atomic.h"
#include "morva/page-flags.h"
#include "morva/rbtree.h"
#include "morva/rwsem_types.h"
#include "morva/spinlock_types.h"
#include "morva/rcupdate.h"
#include "morva/mm_flags.h"
#include "asm/page.h"

KERNEL_BEGIN

struct address_space;

// Nine 32-bit words. The second word doubles as the compound-head word of a
// tail page (bit 0 set); list pointers never have bit 0 set.
struct page {
	unsigned long flags;
	union {
		struct list_head lru;
		struct {
			unsigned long compound_head;
			unsigned long __link_1;
		};
		struct {
			unsigned long pp_magic; // network page-pool signature / reserve mark
			unsigned long __link_2;
		};
	};
	struct address_space *mapping;
	unsigned long index;
	unsigned long private_;
	union {
		atomic_t _mapcount;
		unsigned int page_type;
	};
	atomic_t _refcount;
	unsigned long memcg_data;
};
static_assert(sizeof(struct page) == 9 * sizeof(unsigned long), "page descriptors are nine words");

// A folio overlays the descriptors of its first three pages.
struct folio {
	union {
		struct {
			unsigned long flags;
			union {
				struct list_head lru;
				struct {
					unsigned long __compound_head_0;
					unsigned long __link_0;
				};
			};
			struct address_space *mapping;
			unsigned long index;
			unsigned long private_;
			atomic_t _mapcount;
			atomic_t _refcount;
			unsigned long memcg_data;
		};
		struct page page;
	};
	union {
		struct {
			unsigned long _flags_1; // low byte: the folio order
			unsigned long _head_1;
			atomic_t _large_mapcount;
			atomic_t _entire_mapcount;
			atomic_t _nr_pages_mapped;
			atomic_t _pincount;
		};
		struct page __page_1;
	};
	union {
		struct {
			unsigned long _flags_2;
			unsigned long _head_2;
			struct list_head _deferred_list;
		};
		struct page __page_2;
	};
};
static_assert(sizeof(struct folio) == 3 * sizeof(struct page));
static_assert(__builtin_offsetof(struct folio, _flags_1) == sizeof(struct page));
static_assert(__builtin_offsetof(struct folio, _flags_2) == 2 * sizeof(struct page));
static_assert(__builtin_offsetof(struct folio, _deferred_list) == 2 * sizeof(struct page) + 8);

// Marker in the mapping word of tail pages from the third on.
#define TAIL_MAPPING ((struct address_space *)0x400)

// Page types: top byte of the mapcount word.
enum pagetype {
	PGTY_buddy = 0xf0,
	PGTY_offline = 0xf1,
	PGTY_table = 0xf2,
	PGTY_guard = 0xf3,
	PGTY_hugetlb = 0xf4,
	PGTY_slab = 0xf5,
	PGTY_zsmalloc = 0xf6,
	PGTY_unaccepted = 0xf7,
	PGTY_mapcount_underflow = 0xff,
};

// Page fragments: a cache of one backing block carved from the end.
struct page_frag_cache {
	void *va;
	u16 offset;
	u16 size;
	unsigned int pagecnt_bias;
	bool pfmemalloc;
};


// ---------------------------------------------------------------------------
// Memory areas of a user address space.

struct vm_area_struct;
struct vm_fault;
struct file;
struct anon_vma;
struct pt_regs;
typedef unsigned int vm_fault_t;

// The per-area lock record (slab "vma_lock"): taken for writing only for
// the moment an area's lock sequence is set, for reading by lockless faults.
struct vma_lock {
	struct rw_semaphore lock;
};

// The operations a file system, driver or the memory core attaches to an
// area; an empty slot means not provided.
struct vm_operations_struct {
	void (*open)(struct vm_area_struct *vma);
	void (*close)(struct vm_area_struct *vma);
	int (*may_split)(struct vm_area_struct *vma, unsigned long addr);
	int (*mremap)(struct vm_area_struct *vma);
	int (*mprotect)(struct vm_area_struct *vma, unsigned long start, unsigned long end, unsigned long newflags);
	vm_fault_t (*fault)(struct vm_fault *vmf);
	vm_fault_t (*huge_fault)(struct vm_fault *vmf, unsigned int order);
	vm_fault_t (*map_pages)(struct vm_fault *vmf, unsigned long start_pgoff, unsigned long end_pgoff);
	unsigned long (*pagesize)(struct vm_area_struct *vma);
	vm_fault_t (*page_mkwrite)(struct vm_fault *vmf);
	vm_fault_t (*pfn_mkwrite)(struct vm_fault *vmf);
	int (*access)(struct vm_area_struct *vma, unsigned long addr, void *buf, int len, int write);
	const char *(*name)(struct vm_area_struct *vma);
	struct page *(*find_special_page)(struct vm_area_struct *vma, unsigned long addr);
};

// One memory area: [vm_start, vm_end) of vm_mm with one set of flags. The
// first two words double as the deferred-free record once the area is gone.
struct vm_area_struct {
	union {
		struct {
			unsigned long vm_start;
			unsigned long vm_end;
		};
		struct callback_head vm_rcu;
	};
	struct mm_struct *vm_mm;
	pgprot_t vm_page_prot;               // page-table entry template
	unsigned long vm_flags;              // VM_* (morva/mm_flags.h)
	int vm_lock_seq;                     // the mm's mm_lock_seq while write-locked
	struct vma_lock *vm_lock;
	bool detached;                       // out of the tree (gathered for removal, freed)
	struct {
		struct rb_node rb;
		unsigned long rb_subtree_last;
	} shared;                            // node in the file's i_mmap interval tree
	struct list_head anon_vma_chain;     // anon_vma_chain.same_vma
	struct anon_vma *anon_vma;
	const struct vm_operations_struct *vm_ops;
	unsigned long vm_pgoff;              // page offset of vm_start in the backing object
	struct file *vm_file;
	void *vm_private_data;
};

// The record of one fault, passed to every handler and callback.
struct vm_fault {
	struct vm_area_struct *vma;
	gfp_t gfp_mask;
	unsigned long pgoff;
	unsigned long address;
	unsigned long real_address;
	unsigned int flags;
	pmd_t *pmd;
	pgd_t *pud;         // the top-level entry (two-level long-descriptor tables)
	union {
		pte_t orig_pte;
		pmd_t orig_pmd;
	};
	struct page *cow_page;
	struct page *page;
	pte_t *pte;
	spinlock_t *ptl;
	struct page *prealloc_pte;
};

KERNEL_END
