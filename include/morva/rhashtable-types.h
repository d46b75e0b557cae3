// Resizable hash table records: the link objects embed, the parameters, the
// table and its walkers.
#pragma once
#include "morva/types.h"
#include "morva/atomic.h"
#include "morva/list.h"
#include "morva/mutex_types.h"
#include "morva/spinlock_types.h"
#include "morva/workqueue.h"

KERNEL_BEGIN

struct rhash_head {
	struct rhash_head *next;
};

// Duplicates mode: objects with an equal key hang behind one chain entry.
struct rhlist_head {
	struct rhash_head rhead;
	struct rhlist_head *next;
};

struct bucket_table;
struct rhashtable;

struct rhashtable_compare_arg {
	struct rhashtable *ht;
	const void *key;
};

typedef u32 (*rht_hashfn_t)(const void *data, u32 len, u32 seed);
typedef u32 (*rht_obj_hashfn_t)(const void *data, u32 len, u32 seed);
typedef int (*rht_obj_cmpfn_t)(struct rhashtable_compare_arg *arg, const void *obj);

struct rhashtable_params {
	u16 nelem_hint;
	u16 key_len;
	u16 key_offset;
	u16 head_offset;
	unsigned int max_size;
	u16 min_size;
	bool automatic_shrinking;
	rht_hashfn_t hashfn;
	rht_obj_hashfn_t obj_hashfn;
	rht_obj_cmpfn_t obj_cmpfn;
};

struct rhashtable {
	struct bucket_table *tbl;
	unsigned int key_len; // for the hash function: bytes, or words for the word hash
	unsigned int max_elems;
	struct rhashtable_params p;
	bool rhlist;
	struct work_struct run_work;
	struct mutex mutex;
	spinlock_t lock;
	atomic_t nelems;
};

struct rhltable {
	struct rhashtable ht;
};

struct rhashtable_walker {
	struct list_head list;
	struct bucket_table *tbl;
};

struct rhashtable_iter {
	struct rhashtable *ht;
	struct rhash_head *p;
	struct rhlist_head *list;
	struct rhashtable_walker walker;
	unsigned int slot;
	unsigned int skip;
	bool end_of_table;
};

int rhashtable_init_noprof(struct rhashtable *ht, const struct rhashtable_params *params);
int rhltable_init_noprof(struct rhltable *hlt, const struct rhashtable_params *params);
inline int rhashtable_init(struct rhashtable *ht, const struct rhashtable_params *params)
{
	return rhashtable_init_noprof(ht, params);
}
inline int rhltable_init(struct rhltable *hlt, const struct rhashtable_params *params)
{
	return rhltable_init_noprof(hlt, params);
}

KERNEL_END
