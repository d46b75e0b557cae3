// Sparse growable array of fixed-size objects addressed by byte offset:
// 512-byte leaves under 128-way interior nodes. Lookups and allocation are
// lock-free; nodes are only freed with the whole tree.
#pragma once
#include "morva/types.h"
#include "morva/gfp.h"

KERNEL_BEGIN

#define GENRADIX_NODE_SHIFT 9
#define GENRADIX_NODE_SIZE (1U << GENRADIX_NODE_SHIFT)

struct genradix_root;

struct __genradix {
	struct genradix_root *root;
};

struct genradix_node;

struct genradix_iter {
	size_t offset;
	size_t pos;
};

void *__genradix_ptr(struct __genradix *radix, size_t offset);
void *__genradix_ptr_alloc(struct __genradix *radix, size_t offset, struct genradix_node **preallocated,
			   gfp_t gfp_mask);
int __genradix_prealloc(struct __genradix *radix, size_t size, gfp_t gfp_mask);
void *__genradix_iter_peek(struct genradix_iter *iter, struct __genradix *radix, size_t objs_per_page);
void *__genradix_iter_peek_prev(struct genradix_iter *iter, struct __genradix *radix,
				size_t objs_per_page, size_t obj_size_plus_page_remainder);
void __genradix_free(struct __genradix *radix);

KERNEL_END
