// Page descriptors and folios: one descriptor per page frame, and the
// multi-page view overlaid on the first descriptors of a compound page.
#pragma once
#include "morva/types.h"
#include "morva/list.h"
#include "morva/atomic.h"
#include "morva/page-flags.h"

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

KERNEL_END
