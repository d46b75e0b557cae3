// Kernel virtual memory: ranges of the vmalloc area (vmap areas), memory
// built from scattered pages and mapped contiguously (vmalloc), mappings of
// caller pages (vmap, vm_map_ram) and the per-CPU allocator's area sets.
#pragma once
#include "morva/types.h"
#include "morva/gfp.h"
#include "morva/list.h"
#include "morva/rbtree.h"
#include "morva/llist.h"
#include "asm/page.h"

KERNEL_BEGIN

struct page;

// Flags of a vm_struct.
#define VM_IOREMAP 0x00000001UL // as in asm/mmu.h, which the static areas use
constexpr unsigned long VM_ALLOC = 0x2;
constexpr unsigned long VM_MAP = 0x4;
constexpr unsigned long VM_USERMAP = 0x8;
constexpr unsigned long VM_DMA_COHERENT = 0x10;
constexpr unsigned long VM_UNINITIALIZED = 0x20;
constexpr unsigned long VM_NO_GUARD = 0x40;
constexpr unsigned long VM_FLUSH_RESET_PERMS = 0x100;
constexpr unsigned long VM_MAP_PUT_PAGES = 0x200;
constexpr unsigned long VM_ALLOW_HUGE_VMAP = 0x400;
constexpr unsigned long VM_SPARSE = 0x1000;

// Area-type flags of a vmap_area (bits 0-7; the node id is above).
constexpr unsigned long VMAP_RAM = 0x1;
constexpr unsigned long VMAP_BLOCK = 0x2;

// One mapping that owns a vmap area.
struct vm_struct {
	struct vm_struct *next; // boot-time areas on vmlist only
	void *addr;
	unsigned long size;     // bytes, the guard page included
	unsigned long flags;
	struct page **pages;
	unsigned int nr_pages;
	phys_addr_t phys_addr;
	const void *caller;
	unsigned long requested_size;
};

// One reserved range [va_start, va_end).
struct vmap_area {
	unsigned long va_start;
	unsigned long va_end;
	struct rb_node rb_node;
	struct list_head list;
	union {
		unsigned long subtree_max_size; // in the free tree
		struct vm_struct *vm;           // in the busy set
	};
	unsigned long flags;
};

// Usable bytes of an area: its size less the guard page.
inline size_t get_vm_area_size(const struct vm_struct *area)
{
	if (!(area->flags & VM_NO_GUARD))
		return area->size - PAGE_SIZE;
	return area->size;
}

// Area reservation and lookup.
struct vmap_area *alloc_vmap_area(unsigned long size, unsigned long align, unsigned long vstart, unsigned long vend,
				  int node, gfp_t gfp_mask, unsigned long va_flags, struct vm_struct *vm);
void free_vmap_area_noflush(struct vmap_area *va);
struct vmap_area *find_vmap_area(unsigned long addr);
struct vmap_area *find_unlink_vmap_area(unsigned long addr);
void vm_area_add_early(struct vm_struct *vm);
void vm_area_register_early(struct vm_struct *vm, size_t align);
void vmalloc_init(void);
extern bool vmap_initialized;
// Areas registered before vmalloc_init (vm_area_add_early), by address.
extern struct vm_struct *vmlist;

struct vm_struct *get_vm_area(unsigned long size, unsigned long flags);
struct vm_struct *get_vm_area_caller(unsigned long size, unsigned long flags, const void *caller);
struct vm_struct *__get_vm_area_caller(unsigned long size, unsigned long flags, unsigned long start,
				       unsigned long end, const void *caller);
struct vm_struct *__get_vm_area_node(unsigned long size, unsigned long align, unsigned long flags,
				     unsigned long start, unsigned long end, int node, gfp_t gfp_mask,
				     const void *caller);
struct vm_struct *find_vm_area(const void *addr);
struct vm_struct *remove_vm_area(const void *addr);
void free_vm_area(struct vm_struct *area);

// Allocation.
void *__vmalloc_node_range_noprof(unsigned long size, unsigned long align, unsigned long start, unsigned long end,
				  gfp_t gfp_mask, pgprot_t prot, unsigned long vm_flags, int node, const void *caller);
void *vmalloc_noprof(unsigned long size);
void *vzalloc_noprof(unsigned long size);
void *vmalloc_node_noprof(unsigned long size, int node);
void *vzalloc_node_noprof(unsigned long size, int node);
void *vmalloc_32_noprof(unsigned long size);
void *vmalloc_user_noprof(unsigned long size);
void *vmalloc_32_user_noprof(unsigned long size);
void *__vmalloc_noprof(unsigned long size, gfp_t gfp_mask);
void *__vmalloc_node_noprof(unsigned long size, unsigned long align, gfp_t gfp_mask, int node, const void *caller);
void *vmalloc_huge_noprof(unsigned long size, gfp_t gfp_mask);
void *vrealloc_noprof(const void *p, size_t size, gfp_t flags);
unsigned long vmalloc_nr_pages(void);

inline void *vmalloc(unsigned long size) { return vmalloc_noprof(size); }
inline void *vzalloc(unsigned long size) { return vzalloc_noprof(size); }
inline void *vmalloc_node(unsigned long size, int node) { return vmalloc_node_noprof(size, node); }
inline void *vzalloc_node(unsigned long size, int node) { return vzalloc_node_noprof(size, node); }
inline void *vmalloc_user(unsigned long size) { return vmalloc_user_noprof(size); }
inline void *__vmalloc(unsigned long size, gfp_t gfp_mask) { return __vmalloc_noprof(size, gfp_mask); }

// Mapping and unmapping.
void *vmap(struct page **pages, unsigned int count, unsigned long flags, pgprot_t prot);
void vunmap(const void *addr);
void vfree(const void *addr);
void vfree_atomic(const void *addr);
int vmap_page_range(unsigned long addr, unsigned long end, phys_addr_t phys_addr, pgprot_t prot);
int ioremap_page_range(unsigned long addr, unsigned long end, phys_addr_t phys_addr, pgprot_t prot);
int vmap_pages_range_noflush(unsigned long addr, unsigned long end, pgprot_t prot, struct page **pages,
			     unsigned int page_shift);
int __vmap_pages_range_noflush(unsigned long addr, unsigned long end, pgprot_t prot, struct page **pages,
			       unsigned int page_shift);
void vunmap_range(unsigned long addr, unsigned long end);
void vunmap_range_noflush(unsigned long addr, unsigned long end);
int vm_area_map_pages(struct vm_struct *area, unsigned long start, unsigned long end, struct page **pages);
void vm_area_unmap_pages(struct vm_struct *area, unsigned long start, unsigned long end);

// Translation.
struct page *vmalloc_to_page(const void *addr);
unsigned long vmalloc_to_pfn(const void *addr);
bool is_vmalloc_addr(const void *addr);
bool is_vmalloc_or_module_addr(const void *addr);
bool vmalloc_dump_obj(void *object);

// Short-lived mappings from per-CPU blocks.
void *vm_map_ram(struct page **pages, unsigned int count, int node);
void vm_unmap_ram(const void *mem, unsigned int count);
void vm_unmap_aliases(void);
// Flushes the dirty block ranges and lazy areas, widening [start, end); with
// flush, that range is flushed even when nothing was purged.
void _vm_unmap_aliases(unsigned long start, unsigned long end, int flush);

// Congruent area sets for per-CPU chunks.
struct vm_struct **pcpu_get_vm_areas(const unsigned long *offsets, const size_t *sizes, int nr_vms, size_t align);
void pcpu_free_vm_areas(struct vm_struct **vms, int nr_vms);

// Executable memory (module text and data).
enum execmem_type {
	EXECMEM_DEFAULT,
	EXECMEM_MODULE_TEXT = EXECMEM_DEFAULT,
	EXECMEM_KPROBES,
	EXECMEM_FTRACE,
	EXECMEM_BPF,
	EXECMEM_MODULE_DATA,
	EXECMEM_TYPE_MAX,
};
void *execmem_alloc(enum execmem_type type, size_t size);
void execmem_free(void *ptr);
void execmem_init(void);

KERNEL_END
