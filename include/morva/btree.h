// B+tree of fixed-width keys (one, two or four words) to non-NULL pointers.
// The caller serialises all access to a tree.
#pragma once
#include "morva/types.h"
#include "morva/gfp.h"
#include "morva/mempool.h"

// Operations on a B+tree whose root lives in a caller's btree_anchor and whose key width comes
// from a btree_geo passed to each operation that handles keys. The anchor does not record the
// geometry, so one tree must be given the same btree_geo throughout its life. Set the anchor up
// with btree_init or btree_init_mempool before any other call. Since stored pointers are non-NULL,
// a NULL from a lookup can stand for a missing key.
KERNEL_BEGIN

struct kmem_cache;

struct btree_anchor {
	unsigned long *node;
	mempool_t *mempool;
	int height;
};

// keylen counts unsigned long words, which are 32 bits here, so a 64-bit key takes two words and a
// 128-bit key four.
struct btree_geo {
	int keylen;
	int no_pairs;
	int no_longs;
};

extern struct btree_geo btree_geo32;
extern struct btree_geo btree_geo64;
extern struct btree_geo btree_geo128;
extern struct kmem_cache *btree_cachep;

typedef void (*btree_visitor_fn)(void *elem, unsigned long opaque, unsigned long *key, size_t index,
				 void *func2);

// This pair has the signatures of mempool element callbacks, so a pool handed to
// btree_init_mempool can be built on it.
void *btree_alloc(gfp_t gfp_mask, void *pool_data);
void btree_free(void *element, void *pool_data);
int btree_module_init(void);

void btree_init_mempool(struct btree_anchor *head, mempool_t *mempool);
int btree_init(struct btree_anchor *head);
void btree_destroy(struct btree_anchor *head);
void *btree_lookup(struct btree_anchor *head, struct btree_geo *geo, unsigned long *key);
int btree_update(struct btree_anchor *head, struct btree_geo *geo, unsigned long *key, void *val);
int btree_insert(struct btree_anchor *head, struct btree_geo *geo, unsigned long *key, void *val,
		 gfp_t gfp);
void *btree_remove(struct btree_anchor *head, struct btree_geo *geo, unsigned long *key);
int btree_merge(struct btree_anchor *target, struct btree_anchor *victim, struct btree_geo *geo,
		gfp_t gfp);
void *btree_last(struct btree_anchor *head, struct btree_geo *geo, unsigned long *key);
void *btree_get_prev(struct btree_anchor *head, struct btree_geo *geo, unsigned long *key);
size_t btree_visitor(struct btree_anchor *head, struct btree_geo *geo, unsigned long opaque,
		     btree_visitor_fn func, void *func2);
size_t btree_grim_visitor(struct btree_anchor *head, struct btree_geo *geo, unsigned long opaque,
			  btree_visitor_fn func, void *func2);

// These fit btree_visitor_fn and so can be passed as func, with the caller's own callback
// travelling untyped in func2; the compiler cannot check that its type suits the key width.
void visitorl(void *elem, unsigned long opaque, unsigned long *key, size_t index, void *func2);
void visitor32(void *elem, unsigned long opaque, unsigned long *key, size_t index, void *func2);
void visitor64(void *elem, unsigned long opaque, unsigned long *key, size_t index, void *func2);
void visitor128(void *elem, unsigned long opaque, unsigned long *key, size_t index, void *func2);

KERNEL_END
