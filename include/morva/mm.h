// Pages and folios: frame conversions, flag and type tests, and the page
// allocator's interface.
#pragma once
#include "morva/types.h"
#include "morva/gfp.h"
#include "morva/bitops.h"
#include "morva/mm_types.h"
#include "morva/mm_types_min.h"
#include "morva/mm_flags.h"
#include "morva/mmzone.h"
#include "morva/page_ref.h"
#include "asm/page.h"
#include "asm/memory.h"

// Converts between frame numbers, physical addresses, linear addresses and page descriptors by
// plain arithmetic over one flat mem_map, and packs flags, zone, compound links and page types
// into a few descriptor words. Since those words are shared between uses, many accessors are
// meaningful only in one state of the page, and the non-atomic ones need a page nobody else is
// changing. The short allocation wrappers fill in node 0 and a null nodemask and funnel into the
// _noprof entry points. The later part declares the user address-space interface: area lookups,
// address search, mapping calls, commitment accounting and the life of the mm record.
KERNEL_BEGIN

// ---------------------------------------------------------------------------
// The memory map: mem_map[pfn - ARCH_PFN_OFFSET] for every frame of the node.

extern struct page *mem_map;
extern unsigned long max_mapnr;
extern unsigned long highest_memmap_pfn;
// Frames of the memory map (the node span extended to whole pageblocks).
extern unsigned long memmap_start_pfn, memmap_end_pfn;

// Fully qualified so that the macro also expands correctly outside the kernel namespace.
#define ARCH_PFN_OFFSET (::kernel::__pv_phys_pfn_offset)

// No range check: a frame below ARCH_PFN_OFFSET wraps in the unsigned subtraction and yields a
// pointer outside the map, so test doubtful frames with pfn_valid first. With an offset of
// 0x80000, frame 0x80010 is mem_map + 16.
inline struct page *pfn_to_page(unsigned long pfn) { return mem_map + (pfn - ARCH_PFN_OFFSET); }
// The pointer subtraction gives an index in descriptors, not bytes, so the page must be an element
// of mem_map and not a copy of one.
inline unsigned long page_to_pfn(const struct page *page) { return (unsigned long)(page - mem_map) + ARCH_PFN_OFFSET; }
// Frame numbers are 32-bit, physical addresses 64-bit under LPAE: widen first.
inline phys_addr_t PFN_PHYS(unsigned long pfn) { return (phys_addr_t)pfn << PAGE_SHIFT; }
// The shift comes before the narrowing, so addresses above 4 GiB survive: with 4 KiB pages
// 0x100003000 becomes frame 0x100003.
inline unsigned long PHYS_PFN(phys_addr_t pa) { return (unsigned long)(pa >> PAGE_SHIFT); }
inline phys_addr_t page_to_phys(const struct page *page) { return PFN_PHYS(page_to_pfn(page)); }
inline struct page *phys_to_page(phys_addr_t pa) { return pfn_to_page(PHYS_PFN(pa)); }
// Holds for linear-map addresses only, because __pa is arithmetic and does not walk page tables; a
// vmalloc address would give an unrelated frame.
inline unsigned long virt_to_pfn(const void *addr) { return PHYS_PFN(__pa(addr)); }
// Smallest order whose block holds size bytes (0 for up to a page).
constexpr int get_order(unsigned long size)
{
	int order = 0;
	// Without this test size - 1 would wrap to the largest unsigned long and give a huge order.
	if (!size)
		return 0;
	// Subtracting one first keeps exact powers of two from rounding up. With 4 KiB pages, 4096
	// gives 0 and order 0, 4097 gives 1 and order 1, and 8193 gives 2, which takes two shifts to
	// reach zero: order 2.
	size = (size - 1) >> PAGE_SHIFT;
	while (size) {
		order++;
		size >>= 1;
	}
	return order;
}
// Rounds up to a whole frame, so 0x1001 gives 2 where PFN_DOWN gives 1. The addition is done
// before the shift, so x must lie at least a page below the top of its type or the sum wraps.
#define PFN_UP(x) ((unsigned long)(((x) + PAGE_SIZE - 1) >> PAGE_SHIFT))
#define PFN_DOWN(x) ((unsigned long)((x) >> PAGE_SHIFT))

// A frame has a descriptor when it is mapped memory inside the memory map.
bool pfn_valid(unsigned long pfn);

// ---------------------------------------------------------------------------
// Zone of a page: the top two bits of its flags.

inline enum zone_type page_zonenum(const struct page *page) { return (enum zone_type)((page->flags >> ZONES_PGSHIFT) & ZONES_MASK); }
// One node holds all memory, so the page argument does not matter here, and page_to_nid is 0 for
// the same reason.
inline struct pglist_data *page_pgdat(const struct page *page) { return &contig_page_data; }
inline struct zone *page_zone(const struct page *page) { return &contig_page_data.node_zones[page_zonenum(page)]; }
inline int page_to_nid(const struct page *page) { return 0; }
inline void set_page_zone(struct page *page, enum zone_type zone)
{
	// The old zone bits must go first, or the OR would merge two zone numbers. Both steps are
	// plain read-modify-writes of the word that also holds the page flags, so an atomic flag
	// change made meanwhile by another CPU could be lost; set the zone before the page is shared.
	page->flags &= ~(ZONES_MASK << ZONES_PGSHIFT);
	page->flags |= ((unsigned long)zone & ZONES_MASK) << ZONES_PGSHIFT;
}
inline bool is_highmem_page(const struct page *page) { return page_zonenum(page) == ZONE_HIGHMEM; }

// ---------------------------------------------------------------------------
// Compound pages.

inline bool PageTail(const struct page *page) { return READ_ONCE(page->compound_head) & 1; }
// A tail page stores its head's address plus one, and descriptor alignment keeps bit 0 free for
// that tag. The word is loaded once so that the test and the subtraction see the same value:
// 0xc1000041 leads to the head at 0xc1000040, while an even word means the page is its own head.
inline struct page *compound_head(const struct page *page)
{
	unsigned long head = READ_ONCE(page->compound_head);
	return (struct page *)(head & 1 ? head - 1 : (unsigned long)page);
}
// Address and tag go out in one store, so a concurrent reader never finds a link without its tag.
inline void set_compound_head(struct page *page, struct page *head) { WRITE_ONCE(page->compound_head, (unsigned long)head + 1); }
inline void clear_compound_head(struct page *page) { WRITE_ONCE(page->compound_head, 0UL); }
// A folio is a view of its head page, so the cast is valid only after compound_head has stepped
// back from a tail.
inline struct folio *page_folio_inline(const struct page *page) { return (struct folio *)compound_head(page); }
// Relies on the folio's descriptors being adjacent in mem_map. n is not checked against
// folio_nr_pages; 0 gives the head page.
inline struct page *folio_page_inline(struct folio *folio, unsigned long n) { return &folio->page + n; }

// ---------------------------------------------------------------------------
// Page flags: PageX / SetPageX / ClearPageX (atomic), __SetPageX /
// __ClearPageX (non-atomic), and the folio forms, from the flag table.

#define MORVA_PG_OPS(name, bit, text)                                                               \
	inline bool Page_##name(const struct page *p) { return (READ_ONCE(p->flags) >> (bit)) & 1; }   \
	inline void SetPage_##name(struct page *p) { set_bit(bit, &p->flags); }                        \
	inline void ClearPage_##name(struct page *p) { clear_bit(bit, &p->flags); }                    \
	inline void __SetPage_##name(struct page *p) { p->flags |= 1UL << (bit); }                     \
	inline void __ClearPage_##name(struct page *p) { p->flags &= ~(1UL << (bit)); }                \
	inline bool folio_test_##name(const struct folio *f) { return Page_##name(&f->page); }          \
	inline void folio_set_##name(struct folio *f) { SetPage_##name(&f->page); }                     \
	inline void folio_clear_##name(struct folio *f) { ClearPage_##name(&f->page); }                 \
	inline void __folio_set_##name(struct folio *f) { __SetPage_##name(&f->page); }                 \
	inline void __folio_clear_##name(struct folio *f) { __ClearPage_##name(&f->page); }             \
	inline bool folio_test_clear_##name(struct folio *f) { return test_and_clear_bit(bit, &f->flags); }
// Expands to eleven helpers for each entry of the flag table. The double-underscore forms rewrite
// the whole flags word without atomicity and can undo another CPU's change to a different bit, so
// they suit only pages that no one else can reach yet. The folio forms act on the folio's first
// descriptor.
MORVA_PAGEFLAGS(MORVA_PG_OPS)
#undef MORVA_PG_OPS

// The customary spellings of the ones the allocator and its users need.
inline bool PageReserved(const struct page *p) { return Page_reserved(p); }
inline void SetPageReserved(struct page *p) { SetPage_reserved(p); }
inline void ClearPageReserved(struct page *p) { ClearPage_reserved(p); }
inline void __SetPageReserved(struct page *p) { __SetPage_reserved(p); }
inline void __ClearPageReserved(struct page *p) { __ClearPage_reserved(p); }
inline bool PageHead(const struct page *p) { return Page_head(p); }
// Heads are marked by a flag and tails by their tagged link, so it takes both tests to recognise
// any member of a compound page.
inline bool PageCompound(const struct page *p) { return Page_head(p) || PageTail(p); }
// Like the tests below it, this reads the given descriptor and does not step to the head, so a
// tail page answers for its own flags word.
inline bool PageLRU(const struct page *p) { return Page_lru(p); }
inline bool PageMlocked(const struct page *p) { return Page_mlocked(p); }
inline bool PageLocked(const struct page *p) { return Page_locked(p); }
inline bool PagePrivate(const struct page *p) { return Page_private(p); }

inline bool folio_test_large(const struct folio *f) { return folio_test_head(f); }
// The order lives in the low byte of _flags_1, which has meaning only for a large folio; hence the
// head test first, and order 0 otherwise. A low byte of 3 means order 3, so folio_nr_pages returns
// 8.
inline unsigned int folio_order(const struct folio *f)
{
	return folio_test_large(f) ? (unsigned int)(f->_flags_1 & 0xff) : 0;
}
inline long folio_nr_pages(const struct folio *f) { return 1L << folio_order(f); }
// A tail page has no head flag and so reports order 0, and compound_nr reports 1 for it; go
// through compound_head first to get the size of the whole block.
inline unsigned int compound_order(const struct page *page)
{
	return PageHead(page) ? folio_order((const struct folio *)page) : 0;
}
inline unsigned long compound_nr(const struct page *page) { return 1UL << compound_order(page); }

// ---------------------------------------------------------------------------
// Page types (top byte of the mapcount word).

// A mapcount word at or below 0xff000000 (read signed) holds a type and the
// page's map count reads 0; page_get_type names the type itself.
inline bool page_type_has_type(unsigned int type) { return (int)type <= (int)0xff000000u; }
// The signed comparison separates types from counts: 0xf0000000 is far below the limit and counts
// as a type, while 0xffffffff is -1 and lies above it, as do ordinary map counts from 0 up.
inline bool page_has_type(const struct page *page) { return page_type_has_type(READ_ONCE(page->page_type)); }
// The one page-type test: the type byte is one of 0xf0-0xf7, read from this
// descriptor alone (a tail page has no type of its own).
inline int page_get_type(const struct page *page)
{
	// An untyped word of all ones gives 0xff here, which is above the accepted range, so the
	// result is -1. A top byte of 0xf8 also gives -1, although page_type_has_type accepts it.
	unsigned int t = READ_ONCE(page->page_type) >> 24;
	return t >= PGTY_buddy && t <= PGTY_unaccepted ? (int)t : -1;
}
#define MORVA_PAGE_TYPE_OPS(uname, lname)                                                         \
	inline bool Page##uname(const struct page *p) { return page_get_type(p) == PGTY_##lname; }     \
	inline void __SetPage##uname(struct page *p) { p->page_type = (unsigned int)PGTY_##lname << 24; } \
	inline void __ClearPage##uname(struct page *p) { p->page_type = ~0u; }                           \
	inline bool folio_test_##lname(const struct folio *f) { return Page##uname(&f->page); }          \
	inline void __folio_set_##lname(struct folio *f) { __SetPage##uname(&f->page); }                 \
	inline void __folio_clear_##lname(struct folio *f) { __ClearPage##uname(&f->page); }
// Setting a type overwrites the entire word, including any map count, so a page must have no
// mappings when it gets one. Clearing stores all ones, the same pattern as the -1 that
// page_mapcount_reset writes, which leaves the page untyped and unmapped. Both are plain stores,
// so the caller must own the page.
MORVA_PAGE_TYPE_OPS(Buddy, buddy)
MORVA_PAGE_TYPE_OPS(Offline, offline)
MORVA_PAGE_TYPE_OPS(Table, table)
MORVA_PAGE_TYPE_OPS(Guard, guard)
MORVA_PAGE_TYPE_OPS(Hugetlb, hugetlb)
MORVA_PAGE_TYPE_OPS(Slab, slab)
MORVA_PAGE_TYPE_OPS(Unaccepted, unaccepted)
#undef MORVA_PAGE_TYPE_OPS
extern const char *const page_type_names[8];

// The order shares private_ with other users of the field, so it means something only while the
// page is marked Buddy; a reader without the zone lock must expect the value to change.
inline unsigned long buddy_order(const struct page *page) { return page->private_; }
inline unsigned long page_private(const struct page *page) { return page->private_; }
inline void set_page_private(struct page *page, unsigned long v) { page->private_ = v; }
// Returns the raw word, in which -1 stands for no mappings; on a typed page it holds the type
// rather than a count.
inline int page_mapcount_word(const struct page *page) { return atomic_read(&page->_mapcount); }
inline void page_mapcount_reset(struct page *page) { atomic_set(&page->_mapcount, -1); }

// Anonymous (bit 0) and movable (bit 1) tags of the mapping word.
#define PAGE_MAPPING_ANON 0x1UL
#define PAGE_MAPPING_MOVABLE 0x2UL
// Both tag bits together: mask them off before using the rest of the mapping word as a pointer.
#define PAGE_MAPPING_FLAGS 0x3UL

// Reserve mark of a page allocated beyond the watermarks (bit 1 of the first
// list word, which is never a tail page's).
inline bool page_is_pfmemalloc(const struct page *page) { return page->lru.next == (struct list_head *)2UL; }
// The value 2 is no usable list pointer and leaves bit 0 clear, so it cannot pass for a tail link.
// It overwrites lru.next, so the mark may be set or cleared only while the page is on no list, and
// it is lost once the page is linked into one.
inline void set_page_pfmemalloc(struct page *page) { page->lru.next = (struct list_head *)2UL; }
inline void clear_page_pfmemalloc(struct page *page) { page->lru.next = nullptr; }
inline bool folio_is_pfmemalloc(const struct folio *f) { return page_is_pfmemalloc(&f->page); }

// ---------------------------------------------------------------------------
// Addresses. Pages of the high-memory zone have no linear mapping in the
// image; the hosted board maps all of its RAM.

inline void *lowmem_page_address(const struct page *page) { return __va(page_to_phys(page)); }
void *page_address(const struct page *page);
inline void *folio_address(const struct folio *folio) { return page_address(&folio->page); }
// An address inside a tail page also leads to the folio of the head.
inline struct folio *virt_to_folio(const void *addr) { return page_folio_inline(virt_to_page(addr)); }
bool virt_addr_valid(const void *addr);

// ---------------------------------------------------------------------------
// Allocation and freeing.

struct page *__alloc_pages_noprof(gfp_t gfp, unsigned int order, int preferred_nid, void *nodemask);
struct folio *__folio_alloc_noprof(gfp_t gfp, unsigned int order, int preferred_nid, void *nodemask);
unsigned long get_free_pages_noprof(gfp_t gfp_mask, unsigned int order);
unsigned long get_zeroed_page_noprof(gfp_t gfp_mask);
// The exact variants work in bytes, not orders: release the memory with free_pages_exact and the
// same size.
void *alloc_pages_exact_noprof(size_t size, gfp_t gfp_mask);
void *alloc_pages_exact_nid_noprof(int nid, size_t size, gfp_t gfp_mask);
unsigned long alloc_pages_bulk_noprof(gfp_t gfp, int preferred_nid, void *nodemask, int nr_pages,
				      struct list_head *page_list, struct page **page_array);
void free_pages_exact(void *virt, size_t size);
void __free_pages(struct page *page, unsigned int order);
// Takes the address form returned by __get_free_pages, whereas __free_pages takes the descriptor.
// Either way the order must be the one used for the allocation, since an ordinary high-order block
// does not record it.
void free_pages(unsigned long addr, unsigned int order);
void free_unref_page(struct page *page, unsigned int order);
void split_page(struct page *page, unsigned int order);
void free_reserved_page(struct page *page);
unsigned long free_reserved_area(void *start, void *end, int poison, const char *s);
void free_contig_range(unsigned long pfn, unsigned long nr_pages);
void adjust_managed_page_count(struct page *page, long count);
void __free_pages_core(struct page *page, unsigned int order, int context);
void memblock_free_pages(struct page *page, unsigned long pfn, unsigned int order);
void prep_compound_page(struct page *page, unsigned int order);
void post_alloc_hook(struct page *page, unsigned int order, gfp_t gfp_flags);
bool is_free_buddy_page(const struct page *page);
void folio_put(struct folio *folio);
void __folio_put(struct folio *folio);
void put_page(struct page *page);
void get_page(struct page *page);

// Returns a descriptor, or null on failure. With __GFP_HIGHMEM the page may have no linear
// address, so map it before touching its contents.
inline struct page *alloc_pages(gfp_t gfp, unsigned int order) { return __alloc_pages_noprof(gfp, order, 0, nullptr); }
inline struct page *alloc_page(gfp_t gfp) { return alloc_pages(gfp, 0); }
inline struct page *alloc_pages_node(int nid, gfp_t gfp, unsigned int order) { return __alloc_pages_noprof(gfp, order, nid, nullptr); }
inline struct folio *folio_alloc(gfp_t gfp, unsigned int order) { return __folio_alloc_noprof(gfp, order, 0, nullptr); }
inline struct folio *folio_alloc_node(gfp_t gfp, unsigned int order, int nid) { return __folio_alloc_noprof(gfp, order, nid, nullptr); }
// Returns a linear address as an integer, with 0 for failure; the caller casts it to a pointer.
inline unsigned long __get_free_pages(gfp_t gfp, unsigned int order) { return get_free_pages_noprof(gfp, order); }
inline unsigned long __get_free_page(gfp_t gfp) { return get_free_pages_noprof(gfp, 0); }
inline unsigned long get_zeroed_page(gfp_t gfp) { return get_zeroed_page_noprof(gfp); }
inline void *alloc_pages_exact(size_t size, gfp_t gfp) { return alloc_pages_exact_noprof(size, gfp); }
inline void free_page(unsigned long addr) { free_pages(addr, 0); }
inline void __free_page(struct page *page) { __free_pages(page, 0); }

// Page-check switches (set at boot from "init_on_alloc"/"init_on_free").
extern bool init_on_alloc;
extern bool init_on_free;
extern bool check_pages_enabled;
extern int page_group_by_mobility_disabled;
extern gfp_t gfp_allowed_mask;
extern atomic_long_t _totalram_pages;
extern unsigned long totalreserve_pages;
extern unsigned long totalcma_pages;
inline unsigned long totalram_pages(void) { return (unsigned long)atomic_long_read(&_totalram_pages); }
unsigned long totalhigh_pages(void);
unsigned long nr_free_buffer_pages(void);
unsigned long nr_free_zone_pages(int offset);

// Allocation flags to zone and migrate type.
enum zone_type gfp_zone(gfp_t flags);
int gfp_migratetype(gfp_t gfp_flags);

// The type belongs to the whole pageblock around the page, so a change made through one page is
// seen through its neighbours too.
void set_pageblock_migratetype(struct page *page, int migratetype);
int get_pageblock_migratetype(const struct page *page);

// Allocates and installs a last-level table under a kernel second-level entry: 0 or -ENOMEM.
int __pte_alloc_kernel(pmd_t *pmd);
// Tables: "Unmovable"..., zone names, page flag names.
void dump_page(const struct page *page, const char *reason);
void __dump_page(const struct page *page);
long si_mem_available(void);

// The sysinfo record (user-space layout); si_meminfo fills its memory fields
// in pages (mem_unit 4096) and leaves the rest to the caller.
struct sysinfo {
	long uptime;
	unsigned long loads[3];
	unsigned long totalram;
	unsigned long freeram;
	unsigned long sharedram;
	unsigned long bufferram;
	unsigned long totalswap;
	unsigned long freeswap;
	unsigned short procs;
	// Fills the two bytes after procs so that totalhigh starts on a 4-byte boundary, at 44.
	unsigned short pad;
	unsigned long totalhigh;
	unsigned long freehigh;
	// Bytes per counted unit. Counting in pages lets 32-bit fields describe large memories:
	// 0x100000 units of 4096 bytes are 4 GiB, which would not fit as a byte count.
	unsigned int mem_unit;
	char _f[8];
};
// These checks pin the layout that user space reads, with 4-byte longs: 4 + 12 puts totalram at
// 16, six longs later procs is at 40, two shorts bring totalhigh to 44, two longs bring mem_unit
// to 52, and 4 + 8 bytes end the record at 64. Moving or resizing a field breaks existing
// programs.
static_assert(sizeof(struct sysinfo) == 64);
static_assert(__builtin_offsetof(struct sysinfo, totalram) == 16);
static_assert(__builtin_offsetof(struct sysinfo, procs) == 40);
static_assert(__builtin_offsetof(struct sysinfo, totalhigh) == 44);
static_assert(__builtin_offsetof(struct sysinfo, mem_unit) == 52);
void si_meminfo(struct sysinfo *val);
void bad_page(struct page *page, const char *reason);

// Boot.
void free_area_init(unsigned long *max_zone_pfn);
void mm_core_init(void);
void build_all_zonelists(struct pglist_data *pgdat);
void page_alloc_init_late(void);
void reserve_bootmem_region(phys_addr_t start, phys_addr_t end, int nid);
void mem_init_print_info(void);
// The architecture's release of boot memory to the page allocator.
void mem_init(void);
void setup_per_cpu_pageset(void);
int init_per_zone_wmark_min(void);

// ---------------------------------------------------------------------------
// User address spaces: areas, lookups, mappings (mm/vma.cpp, mm/mmap.cpp,
// mm/util.cpp, kernel/fork.cpp). The mm record is in morva/sched.h, the
// lock in morva/mmap_lock.h.

struct mm_struct;
struct task_struct;
struct file;
struct rlimit;
struct list_head;
struct user_namespace;
struct ma_state;

// Personality bits the layout reads.
constexpr unsigned int ADDR_COMPAT_LAYOUT = 0x0200000;
constexpr unsigned int READ_IMPLIES_EXEC = 0x0400000;
constexpr unsigned int ADDR_LIMIT_32BIT = 0x0800000;
// Task flag: the address space is randomised.
constexpr unsigned int PF_RANDOMIZE = 0x00400000;

// Address-space flag bits (mm->flags).
constexpr unsigned int MMF_OOM_SKIP = 21;
// The MMF_ constants up to MMF_TOPDOWN are bit numbers, not masks, so they must be shifted before
// being combined with a flags word. Use an unsigned long 1, since bit 31 does not fit a signed
// 32-bit shift.
constexpr unsigned int MMF_UNSTABLE = 22;
constexpr unsigned int MMF_MULTIPROCESS = 26;
constexpr unsigned int MMF_HAS_MDWE = 28;
constexpr unsigned int MMF_HAS_MDWE_NO_INHERIT = 29;
constexpr unsigned int MMF_TOPDOWN = 31;
// This one is a mask. It covers bits 0 to 10, 24, 28, 30 and 31, so MMF_HAS_MDWE and MMF_TOPDOWN
// are inside it while MMF_OOM_SKIP, MMF_UNSTABLE, MMF_MULTIPROCESS and MMF_HAS_MDWE_NO_INHERIT are
// not.
constexpr unsigned long MMF_INIT_MASK = 0xd10007ff;

// Layout constants of the 32-bit ARM user space.
constexpr unsigned long FIRST_USER_ADDRESS = 0x2000;
constexpr unsigned long USER_PGTABLES_CEILING = 0xbf000000;
constexpr unsigned long TASK_UNMAPPED_BASE = 0x40000000;
constexpr unsigned long STACK_RND_MASK = 0x7ff;
constexpr unsigned long MIN_GAP = 128ul << 20;

// Settings.
extern int sysctl_max_map_count;
extern unsigned long mmap_min_addr;
extern unsigned long dac_mmap_min_addr;
// Held in bytes, not pages: vm_start_gap subtracts it directly from an address.
extern unsigned long stack_guard_gap;
// Takes one of the OVERCOMMIT_ values below.
extern int sysctl_overcommit_memory;
extern int sysctl_overcommit_ratio;
extern unsigned long sysctl_overcommit_kbytes;
extern unsigned long sysctl_admin_reserve_kbytes;
extern unsigned long sysctl_user_reserve_kbytes;
extern int vm_committed_as_batch;
extern int randomize_va_space;
extern int mmap_rnd_bits;
extern int sysctl_legacy_va_layout;
extern bool ignore_rlimit_data;
extern long total_swap_pages;
constexpr int OVERCOMMIT_GUESS = 0;
constexpr int OVERCOMMIT_ALWAYS = 1;
constexpr int OVERCOMMIT_NEVER = 2;
constexpr int DEFAULT_MAX_MAP_COUNT = 65530;

// Search request of vm_unmapped_area.
constexpr unsigned long VM_UNMAPPED_AREA_TOPDOWN = 1;
struct vm_unmapped_area_info {
	unsigned long flags;
	unsigned long length;
	unsigned long low_limit;
	unsigned long high_limit;
	unsigned long align_mask;
	unsigned long align_offset;
	unsigned long start_gap;
};

// A special mapping's pages or fault callback (signal page, vectors).
struct vm_special_mapping {
	const char *name;
	struct page **pages;
	vm_fault_t (*fault)(const struct vm_special_mapping *sm, struct vm_area_struct *vma, struct vm_fault *vmf);
	int (*mremap)(const struct vm_special_mapping *sm, struct vm_area_struct *new_vma);
	void (*close)(const struct vm_special_mapping *sm, struct vm_area_struct *vma);
};

// Area records.
extern const struct vm_operations_struct vma_dummy_vm_ops;
struct vm_area_struct *vm_area_alloc(struct mm_struct *mm);
struct vm_area_struct *vm_area_dup(struct vm_area_struct *orig);
void vm_area_free(struct vm_area_struct *vma);
void __vm_area_free(struct vm_area_struct *vma);
// vm_end is exclusive, so an area from 0x8000 to 0xb000 has 3 pages of 4 KiB.
inline unsigned long vma_pages(const struct vm_area_struct *vma) { return (vma->vm_end - vma->vm_start) >> PAGE_SHIFT; }
// A null vm_ops is the whole definition of anonymous. An area pointing at any table, even
// vma_dummy_vm_ops, is not anonymous until vma_set_anonymous clears the pointer.
inline bool vma_is_anonymous(const struct vm_area_struct *vma) { return !vma->vm_ops; }
inline void vma_set_anonymous(struct vm_area_struct *vma) { vma->vm_ops = nullptr; }
inline unsigned long vm_start_gap(const struct vm_area_struct *vma)
{
	// The lowest address to keep free for this area. A stack that grows down reserves
	// stack_guard_gap bytes below its start: 0xbe000000 with a gap of 0x100000 gives 0xbdf00000.
	// If the start is not above the gap, the result is 0, because the subtraction would otherwise
	// wrap to a high address.
	unsigned long start = vma->vm_start;
	if (vma->vm_flags & VM_GROWSDOWN)
		start = start > stack_guard_gap ? start - stack_guard_gap : 0;
	return start;
}
// The counterpart of vm_start_gap for the upper side; no gap is added above an area.
inline unsigned long vm_end_gap(const struct vm_area_struct *vma) { return vma->vm_end; }

// Lookups (mmap lock held).
struct vm_area_struct *find_vma(struct mm_struct *mm, unsigned long addr);
struct vm_area_struct *find_vma_intersection(struct mm_struct *mm, unsigned long start, unsigned long end);
struct vm_area_struct *find_vma_prev(struct mm_struct *mm, unsigned long addr, struct vm_area_struct **pprev);
inline struct vm_area_struct *vma_lookup(struct mm_struct *mm, unsigned long addr)
{
	// find_vma returns the first area that ends above addr, and that area may begin beyond it. For
	// an area from 0x10000 to 0x12000, address 0x9000 finds the area but fails the start test, so
	// the result is null; 0x11000 passes.
	struct vm_area_struct *vma = find_vma(mm, addr);
	return vma && vma->vm_start <= addr ? vma : nullptr;
}
// Masking is enough because VM_READ, VM_WRITE and VM_EXEC have the same values as the matching
// PROT_ bits.
inline unsigned long vm_flags_to_prot(unsigned long f) { return f & VM_ACCESS_FLAGS; }

// Protections and accounting.
void vma_set_page_prot(struct vm_area_struct *vma);
bool vma_wants_writenotify(struct vm_area_struct *vma, pgprot_t vm_page_prot);
bool vma_needs_dirty_tracking(struct vm_area_struct *vma);
pgprot_t vm_pgprot_modify(pgprot_t oldprot, unsigned long vm_flags);
// npages is signed, so the same call can account for areas being removed.
void vm_stat_account(struct mm_struct *mm, unsigned long flags, long npages);
bool may_expand_vm(struct mm_struct *mm, unsigned long flags, unsigned long npages);
// Takes bytes, whereas may_expand_vm takes pages; mixing them up is wrong by a factor of the page
// size.
bool mlock_future_ok(struct mm_struct *mm, unsigned long flags, unsigned long bytes);
bool can_do_mlock(void);

// Address search.
unsigned long vm_unmapped_area(struct vm_unmapped_area_info *info);
// Failure comes back as a negative errno inside the unsigned long, so test the result with
// IS_ERR_VALUE and not against 0. pgoff counts pages.
unsigned long __get_unmapped_area(struct file *file, unsigned long addr, unsigned long len, unsigned long pgoff,
				  unsigned long flags, unsigned long vm_flags);
unsigned long mm_get_unmapped_area(struct mm_struct *mm, struct file *file, unsigned long addr, unsigned long len,
				   unsigned long pgoff, unsigned long flags);
unsigned long mm_get_unmapped_area_vmflags(struct mm_struct *mm, struct file *file, unsigned long addr,
					   unsigned long len, unsigned long pgoff, unsigned long flags,
					   unsigned long vm_flags);
unsigned long arch_get_unmapped_area(struct file *file, unsigned long addr, unsigned long len, unsigned long pgoff,
				     unsigned long flags, unsigned long vm_flags);
unsigned long arch_get_unmapped_area_topdown(struct file *file, unsigned long addr, unsigned long len,
					     unsigned long pgoff, unsigned long flags, unsigned long vm_flags);
unsigned long generic_get_unmapped_area(struct file *file, unsigned long addr, unsigned long len,
					unsigned long pgoff, unsigned long flags, unsigned long vm_flags);
unsigned long generic_get_unmapped_area_topdown(struct file *file, unsigned long addr, unsigned long len,
						unsigned long pgoff, unsigned long flags, unsigned long vm_flags);
typedef void (*vm_unmapped_area_probe_t)(unsigned long addr, const struct vm_unmapped_area_info *info);
void vm_unmapped_area_set_probe(vm_unmapped_area_probe_t probe);

// Mappings.
unsigned long do_mmap(struct file *file, unsigned long addr, unsigned long len, unsigned long prot,
		      unsigned long flags, unsigned long vm_flags, unsigned long pgoff, unsigned long *populate,
		      struct list_head *uf);
unsigned long mmap_region(struct file *file, unsigned long addr, unsigned long len, unsigned long vm_flags,
			  unsigned long pgoff, struct list_head *uf);
unsigned long ksys_mmap_pgoff(unsigned long addr, unsigned long len, unsigned long prot, unsigned long flags,
			      unsigned long fd, unsigned long pgoff);
long sys_mmap_pgoff(unsigned long addr, unsigned long len, unsigned long prot, unsigned long flags,
		    unsigned long fd, unsigned long pgoff);
// The old call passes its six arguments through one user-space record of six 4-byte words, so the
// kernel has to copy it in before using any of them. The names and order are part of the user
// interface.
struct mmap_arg_struct {
	unsigned long addr, len, prot, flags, fd, offset;
};
static_assert(sizeof(struct mmap_arg_struct) == 24);
long sys_old_mmap(struct mmap_arg_struct __user *arg);
unsigned long vm_mmap_pgoff(struct file *file, unsigned long addr, unsigned long len, unsigned long prot,
			    unsigned long flag, unsigned long pgoff);
// offset is in bytes here but in pages for vm_mmap_pgoff: a byte offset of 0x3000 corresponds to
// pgoff 3 with 4 KiB pages.
unsigned long vm_mmap(struct file *file, unsigned long addr, unsigned long len, unsigned long prot,
		      unsigned long flag, unsigned long offset);
int do_munmap(struct mm_struct *mm, unsigned long start, size_t len, struct list_head *uf);
int do_vmi_munmap(struct ma_state *vmi, struct mm_struct *mm, unsigned long start, size_t len,
		  struct list_head *uf, bool unlock);
int vm_munmap(unsigned long start, size_t len);
long sys_munmap(unsigned long addr, size_t len);
long sys_brk(unsigned long brk);
int vm_brk_flags(unsigned long addr, unsigned long request, unsigned long flags);
int check_brk_limits(unsigned long addr, unsigned long len);
long sys_remap_file_pages(unsigned long start, unsigned long size, unsigned long prot, unsigned long pgoff,
			  unsigned long flags);
void exit_mmap(struct mm_struct *mm);
int insert_vm_struct(struct mm_struct *mm, struct vm_area_struct *vma);
struct vm_area_struct *_install_special_mapping(struct mm_struct *mm, unsigned long addr, unsigned long len,
						unsigned long vm_flags, const struct vm_special_mapping *sm);
bool vma_is_special_mapping(const struct vm_area_struct *vma, const struct vm_special_mapping *sm);

// Stacks.
int expand_downwards(struct vm_area_struct *vma, unsigned long address);
int expand_stack_locked(struct vm_area_struct *vma, unsigned long address);
struct vm_area_struct *find_extend_vma_locked(struct mm_struct *mm, unsigned long addr);
struct vm_area_struct *expand_stack(struct mm_struct *mm, unsigned long addr);
int relocate_vma_down(struct vm_area_struct *vma, unsigned long shift);

// Commitment and locked memory (mm/util.cpp).
int __vm_enough_memory(struct mm_struct *mm, long pages, int cap_sys_admin);
unsigned long vm_commit_limit(void);
unsigned long vm_memory_committed(void);
void vm_acct_memory(long pages);
// Releases a charge by adding its negative, so the count must match the one given to
// vm_acct_memory or the committed total drifts.
inline void vm_unacct_memory(long pages) { vm_acct_memory(-pages); }
void mmap_init(void);
int __account_locked_vm(struct mm_struct *mm, unsigned long pages, bool inc, struct task_struct *task,
			bool bypass_rlim);
// pages is unsigned and inc picks the direction, unlike vm_acct_memory, where the sign does.
int account_locked_vm(struct mm_struct *mm, unsigned long pages, bool inc);
struct ctl_table;
int overcommit_policy_handler(const struct ctl_table *table, int write, void *buffer, size_t *lenp,
			      loff_t *ppos);
int overcommit_ratio_handler(const struct ctl_table *table, int write, void *buffer, size_t *lenp,
			     loff_t *ppos);
int overcommit_kbytes_handler(const struct ctl_table *table, int write, void *buffer, size_t *lenp,
			      loff_t *ppos);

// Layout (arch/arm/mm/mmap.cpp, mm/util.cpp).
void arch_pick_mmap_layout(struct mm_struct *mm, const struct rlimit *rlim_stack);
unsigned long arch_mmap_rnd(void);
unsigned long randomize_stack_top(unsigned long stack_top);
unsigned long randomize_page(unsigned long start, unsigned long range);
unsigned long arch_randomize_brk(struct mm_struct *mm);
bool vma_is_stack_for_current(struct vm_area_struct *vma);
int get_cmdline(struct task_struct *task, char *buffer, int buflen);

// The address-space record (kernel/fork.cpp).
struct mm_struct *mm_alloc(void);
struct mm_struct *mm_init(struct mm_struct *mm, struct task_struct *p, struct user_namespace *user_ns);
struct mm_struct *dup_mm(struct task_struct *tsk, struct mm_struct *oldmm);
// Drops one user of the address space, and the last one tears down its mappings. The record itself
// has a separate reference count and is freed through __mmdrop, so it can outlive the mappings.
void mmput(struct mm_struct *mm);
void __mmdrop(struct mm_struct *mm);
// Takes a user reference that the caller gives back with mmput; a task without a user address
// space, such as a kernel thread, yields null.
struct mm_struct *get_task_mm(struct task_struct *task);
struct mm_struct *mm_access(struct task_struct *task, unsigned int mode);
void exit_mm_release(struct task_struct *tsk, struct mm_struct *mm);
void exec_mm_release(struct task_struct *tsk, struct mm_struct *mm);
void mm_cache_init(void);
extern unsigned long default_dump_filter;

KERNEL_END
