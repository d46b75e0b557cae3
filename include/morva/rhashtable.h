// Resizable hash table: lock-free lookups under RCU, insertions and removals
// that lock one bucket through bit 0 of its word, and growing and shrinking
// in a work item that moves entries one at a time to a new bucket array.
// Lookup, fast insertion and removal are inline so that the parameters of
// each user fold into its code.
#pragma once
#include "morva/rhashtable-types.h"
#include "morva/compiler.h"
#include "morva/container_of.h"
#include "morva/err.h"
#include "morva/jhash.h"
#include "morva/errno.h"
#include "morva/rcupdate.h"
#include "morva/string.h"
#include "asm/irqflags.h"

KERNEL_BEGIN

// Buckets are words holding the chain head with the lock in bit 0; the
// type is opaque so that nobody follows one without masking.
struct rhash_lock_head;

#define RHT_ELASTICITY 16u
#define RHT_MIN_SIZE 4u
#define RHT_DEFAULT_SIZE 64u

struct bucket_table {
	unsigned int size;
	unsigned int nest;
	u32 hash_rnd;
	struct list_head walkers;
	rcu_head rcu;
	struct bucket_table *future_tbl;
	alignas(64) struct rhash_lock_head *buckets[];
};

// A chain ends with its bucket's address with bit 0 set.
inline bool rht_is_a_nulls(const struct rhash_head *ptr) { return ((unsigned long)ptr & 1) != 0; }
inline struct rhash_head *rht_nulls_marker(struct rhash_lock_head *const *bkt)
{
	return (struct rhash_head *)((unsigned long)bkt | 1);
}

inline void *rht_obj(const struct rhashtable *ht, const struct rhash_head *he)
{
	return (char *)he - ht->p.head_offset;
}

inline bool rht_grow_above_75(const struct rhashtable *ht, const struct bucket_table *tbl)
{
	return (unsigned int)atomic_read(&ht->nelems) > (tbl->size / 4 * 3) &&
	       (!ht->p.max_size || tbl->size < ht->p.max_size);
}
inline bool rht_shrink_below_30(const struct rhashtable *ht, const struct bucket_table *tbl)
{
	return (unsigned int)atomic_read(&ht->nelems) < (tbl->size * 3 / 10) && tbl->size > ht->p.min_size;
}
inline bool rht_grow_above_100(const struct rhashtable *ht, const struct bucket_table *tbl)
{
	return (unsigned int)atomic_read(&ht->nelems) > tbl->size && (!ht->p.max_size || tbl->size < ht->p.max_size);
}
inline bool rht_grow_above_max(const struct rhashtable *ht, const struct bucket_table *)
{
	return (unsigned int)atomic_read(&ht->nelems) >= ht->max_elems;
}

// Nested tables: pages of buckets found through the hash.
struct rhash_lock_head **rht_bucket_nested(const struct bucket_table *tbl, unsigned int hash);
struct rhash_lock_head **__rht_bucket_nested(const struct bucket_table *tbl, unsigned int hash);
struct rhash_lock_head **rht_bucket_nested_insert(struct rhashtable *ht, struct bucket_table *tbl,
						  unsigned int hash);

// The bucket for hash: readers get a shared empty bucket where a nested
// page is missing, the _var form null, the _insert form allocates.
inline struct rhash_lock_head **rht_bucket(const struct bucket_table *tbl, unsigned int hash)
{
	if (unlikely(tbl->nest))
		return rht_bucket_nested(tbl, hash);
	return (struct rhash_lock_head **)&tbl->buckets[hash & (tbl->size - 1)];
}
inline struct rhash_lock_head **rht_bucket_var(struct bucket_table *tbl, unsigned int hash)
{
	if (unlikely(tbl->nest))
		return __rht_bucket_nested(tbl, hash);
	return &tbl->buckets[hash & (tbl->size - 1)];
}
inline struct rhash_lock_head **rht_bucket_insert(struct rhashtable *ht, struct bucket_table *tbl,
						  unsigned int hash)
{
	if (unlikely(tbl->nest))
		return rht_bucket_nested_insert(ht, tbl, hash);
	return &tbl->buckets[hash & (tbl->size - 1)];
}

inline unsigned long *rht_word(struct rhash_lock_head *const *bkt) { return (unsigned long *)bkt; }

// Bucket lock: bit 0, taken with local interrupts off.
inline unsigned long rht_lock(struct bucket_table *, struct rhash_lock_head **bkt)
{
	unsigned long flags;
	local_irq_save(flags);
	for (;;) {
		while (__atomic_load_n(rht_word(bkt), __ATOMIC_RELAXED) & 1)
			__asm__ volatile("" ::: "memory");
		if (!(__atomic_fetch_or(rht_word(bkt), 1ul, __ATOMIC_ACQUIRE) & 1))
			return flags;
	}
}
// The second lock of the resize (old bucket already held): no interrupt
// state of its own.
inline void rht_lock_nested(struct rhash_lock_head **bkt)
{
	for (;;) {
		while (__atomic_load_n(rht_word(bkt), __ATOMIC_RELAXED) & 1)
			__asm__ volatile("" ::: "memory");
		if (!(__atomic_fetch_or(rht_word(bkt), 1ul, __ATOMIC_ACQUIRE) & 1))
			return;
	}
}
inline void rht_unlock(struct bucket_table *, struct rhash_lock_head **bkt, unsigned long flags)
{
	__atomic_fetch_and(rht_word(bkt), ~1ul, __ATOMIC_RELEASE);
	local_irq_restore(flags);
}

// The chain head, or the bucket's nulls marker when empty.
inline struct rhash_head *__rht_ptr(unsigned long word, struct rhash_lock_head *const *bkt)
{
	word &= ~1ul;
	return word ? (struct rhash_head *)word : rht_nulls_marker(bkt);
}
inline struct rhash_head *rht_ptr_rcu(struct rhash_lock_head *const *bkt)
{
	return __rht_ptr(__atomic_load_n(rht_word(bkt), __ATOMIC_ACQUIRE), bkt);
}
inline struct rhash_head *rht_ptr(struct rhash_lock_head *const *bkt)
{
	return __rht_ptr(__atomic_load_n(rht_word(bkt), __ATOMIC_RELAXED), bkt);
}
inline unsigned long rht_head_word(struct rhash_head *obj)
{
	return rht_is_a_nulls(obj) ? 0ul : (unsigned long)obj;
}
// A new head while keeping the lock.
inline void rht_assign_locked(struct rhash_lock_head **bkt, struct rhash_head *obj)
{
	__atomic_store_n(rht_word(bkt), rht_head_word(obj) | 1ul, __ATOMIC_RELEASE);
}
// A new head published and the bucket unlocked in one store.
inline void rht_assign_unlock(struct bucket_table *, struct rhash_lock_head **bkt, struct rhash_head *obj,
			      unsigned long flags)
{
	__atomic_store_n(rht_word(bkt), rht_head_word(obj), __ATOMIC_RELEASE);
	local_irq_restore(flags);
}

inline struct rhash_head *rht_next(struct rhash_head *he) { return __atomic_load_n(&he->next, __ATOMIC_ACQUIRE); }
inline void rht_set_next(struct rhash_head *he, struct rhash_head *next)
{
	__atomic_store_n(&he->next, next, __ATOMIC_RELEASE);
}

inline u32 rht_key_get_hash(struct rhashtable *ht, const void *key, const struct rhashtable_params params,
			    u32 hash_rnd)
{
	// A user's own parameters without a hash function name the default one:
	// inline, with the key length folded in.
	if (!params.hashfn && params.key_len) {
		if (params.key_len % 4)
			return jhash(key, params.key_len, hash_rnd);
		return jhash2((const u32 *)key, params.key_len / 4u, hash_rnd);
	}
	// ht->key_len is in the unit of the table's hash function (words for
	// the default word hash), whichever parameter copy is passed.
	rht_hashfn_t fn = params.hashfn ? params.hashfn : ht->p.hashfn;
	return fn(key, ht->key_len, hash_rnd);
}
inline unsigned int rht_key_hashfn(struct rhashtable *ht, const struct bucket_table *tbl, const void *key,
				   const struct rhashtable_params params)
{
	return rht_key_get_hash(ht, key, params, tbl->hash_rnd);
}
inline unsigned int rht_head_hashfn(struct rhashtable *ht, const struct bucket_table *tbl,
				    const struct rhash_head *he, const struct rhashtable_params params)
{
	const char *ptr = (const char *)rht_obj(ht, he);
	if (params.obj_hashfn)
		return params.obj_hashfn(ptr, params.key_len ? params.key_len : ht->p.key_len, tbl->hash_rnd);
	return rht_key_hashfn(ht, tbl, ptr + params.key_offset, params);
}

inline int rhashtable_compare(struct rhashtable_compare_arg *arg, const void *obj)
{
	struct rhashtable *ht = arg->ht;
	return memcmp((const char *)obj + ht->p.key_offset, arg->key, ht->p.key_len);
}
inline int rht_compare(struct rhashtable_compare_arg *arg, const void *obj, const struct rhashtable_params params)
{
	if (params.obj_cmpfn)
		return params.obj_cmpfn(arg, obj);
	// A key length known at compile time compares in a few loads.
	if (__builtin_constant_p(params.key_len) && params.key_len)
		return __builtin_memcmp((const char *)obj + params.key_offset, arg->key, params.key_len);
	return rhashtable_compare(arg, obj);
}

void *rhashtable_insert_slow(struct rhashtable *ht, const void *key, struct rhash_head *obj);
void rht_deferred_worker(struct work_struct *work);

void rhashtable_walk_enter(struct rhashtable *ht, struct rhashtable_iter *iter);
void rhashtable_walk_exit(struct rhashtable_iter *iter);
int rhashtable_walk_start_check(struct rhashtable_iter *iter);
void *rhashtable_walk_next(struct rhashtable_iter *iter);
void *rhashtable_walk_peek(struct rhashtable_iter *iter);
void rhashtable_walk_stop(struct rhashtable_iter *iter);
inline void rhashtable_walk_start(struct rhashtable_iter *iter) { (void)rhashtable_walk_start_check(iter); }
inline void rhltable_walk_enter(struct rhltable *hlt, struct rhashtable_iter *iter)
{
	rhashtable_walk_enter(&hlt->ht, iter);
}

void rhashtable_free_and_destroy(struct rhashtable *ht, void (*free_fn)(void *ptr, void *arg), void *arg);
void rhashtable_destroy(struct rhashtable *ht);
inline void rhltable_destroy(struct rhltable *hlt) { rhashtable_destroy(&hlt->ht); }
inline void rhltable_free_and_destroy(struct rhltable *hlt, void (*free_fn)(void *ptr, void *arg), void *arg)
{
	rhashtable_free_and_destroy(&hlt->ht, free_fn, arg);
}

u32 rhashtable_jhash2(const void *key, u32 length, u32 seed);

int __alloc_bucket_spinlocks(spinlock_t **locks, unsigned int *lock_mask, size_t max_size,
			     unsigned int cpu_mult, gfp_t gfp, const char *name, struct lock_class_key *key);
void free_bucket_spinlocks(spinlock_t *locks);

inline unsigned int rhashtable_nelems(const struct rhashtable *ht) { return (unsigned int)atomic_read(&ht->nelems); }

// Lookup, under RCU: the current table, then each future table.
inline struct rhash_head *__rhashtable_lookup(struct rhashtable *ht, const void *key,
					      const struct rhashtable_params params)
{
	struct rhashtable_compare_arg arg = { ht, key };
	struct bucket_table *tbl = rcu_dereference(ht->tbl);
	do {
		unsigned int hash = rht_key_hashfn(ht, tbl, key, params);
		struct rhash_lock_head **bkt = rht_bucket(tbl, hash);
		struct rhash_head *he;
	restart:
		for (he = rht_ptr_rcu(bkt); !rht_is_a_nulls(he); he = rht_next(he)) {
			if (rht_compare(&arg, rht_obj(ht, he), params))
				continue;
			return he;
		}
		// The chain was moved to another bucket under us.
		if (unlikely(he != rht_nulls_marker(bkt)))
			goto restart;
		__atomic_thread_fence(__ATOMIC_ACQUIRE);
		tbl = rcu_dereference(tbl->future_tbl);
	} while (tbl);
	return nullptr;
}

inline void *rhashtable_lookup(struct rhashtable *ht, const void *key, const struct rhashtable_params params)
{
	struct rhash_head *he = __rhashtable_lookup(ht, key, params);
	return he ? rht_obj(ht, he) : nullptr;
}

inline void *rhashtable_lookup_fast(struct rhashtable *ht, const void *key, const struct rhashtable_params params)
{
	rcu_read_lock();
	void *obj = rhashtable_lookup(ht, key, params);
	rcu_read_unlock();
	return obj;
}

// First object of the key's duplicate list (under RCU).
inline struct rhlist_head *rhltable_lookup(struct rhltable *hlt, const void *key,
					   const struct rhashtable_params params)
{
	struct rhash_head *he = __rhashtable_lookup(&hlt->ht, key, params);
	return he ? container_of(he, struct rhlist_head, rhead) : nullptr;
}

// Insertion at the chain head with the bucket locked; anything unusual
// (a resize in progress, a long chain, a full table) goes the slow way.
// Null: inserted; the existing object (key given, present, not duplicates
// mode); or an error pointer.
inline void *__rhashtable_insert_fast(struct rhashtable *ht, const void *key, struct rhash_head *obj,
				      const struct rhashtable_params params, bool rhlist)
{
	struct rhashtable_compare_arg arg = { ht, key };
	struct rhash_head **pprev = nullptr;
	void *data;
	int elasticity = (int)RHT_ELASTICITY; // chains may be longer after a resize

	rcu_read_lock();
	struct bucket_table *tbl = rcu_dereference(ht->tbl);
	unsigned int hash = rht_head_hashfn(ht, tbl, obj, params);
	struct rhash_lock_head **bkt = rht_bucket_insert(ht, tbl, hash);
	if (!bkt) {
		rcu_read_unlock();
		return ERR_PTR(-ENOMEM);
	}
	unsigned long flags = rht_lock(tbl, bkt);
	if (unlikely(rcu_dereference(tbl->future_tbl)))
		goto slow_path;

	for (struct rhash_head *he = rht_ptr(bkt); !rht_is_a_nulls(he); he = he->next) {
		elasticity--;
		if (!key || rht_compare(&arg, rht_obj(ht, he), params)) {
			pprev = &he->next;
			continue;
		}
		data = rht_obj(ht, he);
		if (!rhlist) {
			rht_unlock(tbl, bkt, flags);
			rcu_read_unlock();
			return data;
		}
		// The new object takes the matching one's place in the chain.
		struct rhlist_head *list = container_of(obj, struct rhlist_head, rhead);
		struct rhlist_head *plist = container_of(he, struct rhlist_head, rhead);
		list->next = plist;
		obj->next = he->next;
		if (pprev) {
			rht_set_next((struct rhash_head *)((char *)pprev - __builtin_offsetof(struct rhash_head, next)),
				     obj);
			rht_unlock(tbl, bkt, flags);
		} else {
			rht_assign_unlock(tbl, bkt, obj, flags);
		}
		rcu_read_unlock();
		return nullptr;
	}
	if (elasticity <= 0)
		goto slow_path;
	if (unlikely(rht_grow_above_max(ht, tbl))) {
		rht_unlock(tbl, bkt, flags);
		rcu_read_unlock();
		return ERR_PTR(-E2BIG);
	}
	if (unlikely(rht_grow_above_100(ht, tbl)))
		goto slow_path;

	obj->next = rht_ptr(bkt);
	if (rhlist)
		container_of(obj, struct rhlist_head, rhead)->next = nullptr;
	atomic_inc(&ht->nelems);
	rht_assign_unlock(tbl, bkt, obj, flags);
	if (rht_grow_above_75(ht, tbl))
		schedule_work(&ht->run_work);
	rcu_read_unlock();
	return nullptr;

slow_path:
	rht_unlock(tbl, bkt, flags);
	rcu_read_unlock();
	return rhashtable_insert_slow(ht, key, obj);
}

// 0 or a negative error; no check for an equal key.
inline int rhashtable_insert_fast(struct rhashtable *ht, struct rhash_head *obj,
				  const struct rhashtable_params params)
{
	void *ret = __rhashtable_insert_fast(ht, nullptr, obj, params, false);
	if (IS_ERR(ret))
		return (int)PTR_ERR(ret);
	return ret == nullptr ? 0 : -EEXIST;
}

// 0, -EEXIST when the key is present, or another negative error.
inline int rhashtable_lookup_insert_fast(struct rhashtable *ht, struct rhash_head *obj,
					 const struct rhashtable_params params)
{
	const char *key = (const char *)rht_obj(ht, obj);
	void *ret = __rhashtable_insert_fast(ht, key + ht->p.key_offset, obj, params, false);
	if (IS_ERR(ret))
		return (int)PTR_ERR(ret);
	return ret == nullptr ? 0 : -EEXIST;
}

// Null when inserted, the object already there, or an error pointer.
inline void *rhashtable_lookup_get_insert_fast(struct rhashtable *ht, struct rhash_head *obj,
					       const struct rhashtable_params params)
{
	const char *key = (const char *)rht_obj(ht, obj);
	return __rhashtable_insert_fast(ht, key + ht->p.key_offset, obj, params, false);
}

// For tables that hash whole objects: the key only compares.
inline int rhashtable_lookup_insert_key(struct rhashtable *ht, const void *key, struct rhash_head *obj,
					const struct rhashtable_params params)
{
	void *ret = __rhashtable_insert_fast(ht, key, obj, params, false);
	if (IS_ERR(ret))
		return (int)PTR_ERR(ret);
	return ret == nullptr ? 0 : -EEXIST;
}

inline int rhltable_insert_key(struct rhltable *hlt, const void *key, struct rhlist_head *list,
			       const struct rhashtable_params params)
{
	return (int)PTR_ERR(__rhashtable_insert_fast(&hlt->ht, key, &list->rhead, params, true));
}
inline int rhltable_insert(struct rhltable *hlt, struct rhlist_head *list, const struct rhashtable_params params)
{
	const char *key = (const char *)rht_obj(&hlt->ht, &list->rhead);
	return rhltable_insert_key(hlt, key + hlt->ht.p.key_offset, list, params);
}

// Unlinks obj from one table: 0, or -ENOENT when it is not there.
inline int __rhashtable_remove_fast_one(struct rhashtable *ht, struct bucket_table *tbl, struct rhash_head *obj,
					const struct rhashtable_params params, bool rhlist)
{
	unsigned int hash = rht_head_hashfn(ht, tbl, obj, params);
	struct rhash_lock_head **bkt = rht_bucket_var(tbl, hash);
	if (!bkt)
		return -ENOENT;
	struct rhash_head **pprev = nullptr;
	int err = -ENOENT;
	bool key_gone = false; // counted entries: chain entries, not duplicates
	unsigned long flags = rht_lock(tbl, bkt);
	for (struct rhash_head *he = rht_ptr(bkt); !rht_is_a_nulls(he); he = he->next) {
		struct rhlist_head *list;
		if (he != obj) {
			if (rhlist) {
				// obj may sit in this entry's duplicate list.
				struct rhlist_head **lpprev = &container_of(he, struct rhlist_head, rhead)->next;
				for (list = *lpprev; list && &list->rhead != obj; list = list->next)
					lpprev = &list->next;
				if (list) {
					__atomic_store_n(lpprev, list->next, __ATOMIC_RELEASE);
					err = 0;
					break;
				}
			}
			pprev = &he->next;
			continue;
		}
		struct rhash_head *next = he->next;
		key_gone = true;
		if (rhlist) {
			// The next duplicate, if any, takes obj's place in the chain.
			list = container_of(he, struct rhlist_head, rhead)->next;
			if (list) {
				list->rhead.next = next;
				next = &list->rhead;
				key_gone = false;
			}
		}
		err = 0;
		if (!pprev) {
			rht_assign_unlock(tbl, bkt, next, flags);
			goto unlocked;
		}
		__atomic_store_n(pprev, next, __ATOMIC_RELEASE);
		break;
	}
	rht_unlock(tbl, bkt, flags);
unlocked:
	if (key_gone) {
		atomic_dec(&ht->nelems);
		if (unlikely(ht->p.automatic_shrinking && rht_shrink_below_30(ht, tbl)))
			schedule_work(&ht->run_work);
	}
	return err;
}

inline int __rhashtable_remove_fast(struct rhashtable *ht, struct rhash_head *obj,
				    const struct rhashtable_params params, bool rhlist)
{
	int err;
	rcu_read_lock();
	struct bucket_table *tbl = rcu_dereference(ht->tbl);
	// A resize may have moved obj on: try each future table in turn.
	while ((err = __rhashtable_remove_fast_one(ht, tbl, obj, params, rhlist)) &&
	       (tbl = rcu_dereference(tbl->future_tbl)))
		;
	rcu_read_unlock();
	return err;
}

inline int rhashtable_remove_fast(struct rhashtable *ht, struct rhash_head *obj,
				  const struct rhashtable_params params)
{
	return __rhashtable_remove_fast(ht, obj, params, false);
}
inline int rhltable_remove(struct rhltable *hlt, struct rhlist_head *list, const struct rhashtable_params params)
{
	return __rhashtable_remove_fast(&hlt->ht, &list->rhead, params, true);
}

KERNEL_END
