// Resizable hash table: bucket arrays (flat, or nested pages when a large
// array cannot be had without sleeping), the slow insertion path with its
// immediate rehash, the resize worker that moves entries one at a time,
// walkers that survive a resize, and destruction.
#include "morva/rhashtable.h"
#include "morva/cpumask.h"
#include "morva/jhash.h"
#include "morva/log2.h"
#include "morva/minmax.h"
#include "morva/mutex.h"
#include "morva/panic.h"
#include "morva/sched.h"
#include "morva/slab.h"
#include "morva/spinlock.h"
#include "morva/workqueue.h"
#include "morva/workqueue.h" // INIT_WORK until the workqueues land

#define RHT_PAGE_SIZE 4096u
#define RHT_PAGE_SLOTS (RHT_PAGE_SIZE / sizeof(void *))
#define RHT_PAGE_SHIFT 10u // log2 of the slots of a nested page

KERNEL_BEGIN

// Weak until the random generator is part of every build.
u32 get_random_u32(void) __weak;

namespace {

// What a reader sees where a nested page is missing: always empty.
constinit struct rhash_lock_head *rhnull = nullptr;

constinit struct lock_class_key rht_mutex_key = {};

void rht_warn_once(bool &done)
{
	if (!done) {
		done = true;
		warn_slowpath_fmt("lib/rhashtable", __LINE__, TAINT_WARN, nullptr);
	}
}

// A fresh seed for every table; without the generator, a counter and the
// table's address mixed so that successive tables still differ.
u32 rht_seed(const struct bucket_table *tbl)
{
	static u32 counter;
	if (get_random_u32)
		return get_random_u32();
	u32 words[2] = { (u32)(unsigned long)tbl, __atomic_add_fetch(&counter, 0x9e3779b9u, __ATOMIC_RELAXED) };
	return jhash2(words, 2, 0);
}

struct bucket_table *rht_last_table(struct bucket_table *tbl)
{
	struct bucket_table *next;
	while ((next = rcu_dereference(tbl->future_tbl)))
		tbl = next;
	return tbl;
}

// Nested pages. A page of a subtree covering `span` buckets: a leaf of
// bucket words when span is one page's worth, else 1024 page pointers.
void nested_subtree_free(void **page, unsigned int span)
{
	if (span > RHT_PAGE_SLOTS) {
		for (unsigned int i = 0; i < RHT_PAGE_SLOTS; i++)
			if (page[i])
				nested_subtree_free((void **)page[i], span >> RHT_PAGE_SHIFT);
	}
	kfree(page);
}

void nested_table_free(struct bucket_table *tbl)
{
	void **top = (void **)tbl->buckets[0];
	if (top) {
		unsigned int span = tbl->size >> tbl->nest;
		for (unsigned int i = 0; i < (1u << tbl->nest); i++)
			if (top[i])
				nested_subtree_free((void **)top[i], span);
		kfree(top);
	}
	kfree(tbl);
}

void bucket_table_free(struct bucket_table *tbl)
{
	if (tbl->nest)
		nested_table_free(tbl);
	else
		kvfree(tbl);
}

void bucket_table_free_rcu(struct callback_head *head)
{
	bucket_table_free(container_of(head, struct bucket_table, rcu));
}

// The page in *slot, installing a fresh zeroed one when there is none.
void **nested_table_alloc(void **slot)
{
	void **page = (void **)__atomic_load_n(slot, __ATOMIC_ACQUIRE);
	if (page)
		return page;
	page = (void **)kzalloc(RHT_PAGE_SIZE, GFP_ATOMIC);
	if (!page)
		return nullptr;
	void *expected = nullptr;
	if (!__atomic_compare_exchange_n(slot, &expected, (void *)page, false, __ATOMIC_ACQ_REL,
					 __ATOMIC_ACQUIRE)) {
		kfree(page); // another CPU installed one first
		return (void **)expected;
	}
	return page;
}

struct bucket_table *nested_bucket_table_alloc(unsigned int nbuckets, gfp_t gfp)
{
	struct bucket_table *tbl =
		(struct bucket_table *)kzalloc(sizeof(*tbl) + sizeof(tbl->buckets[0]), gfp);
	if (!tbl)
		return nullptr;
	if (!nested_table_alloc((void **)&tbl->buckets[0])) {
		kfree(tbl);
		return nullptr;
	}
	tbl->nest = ((unsigned int)ilog2(nbuckets) - 1) % RHT_PAGE_SHIFT + 1;
	return tbl;
}

struct bucket_table *bucket_table_alloc(unsigned int nbuckets, gfp_t gfp)
{
	struct bucket_table *tbl = nullptr;
	size_t size;
	if (!__builtin_mul_overflow((size_t)nbuckets, sizeof(tbl->buckets[0]), &size) &&
	    !__builtin_add_overflow(size, sizeof(*tbl), &size))
		tbl = (struct bucket_table *)__kvmalloc_node_noprof(size, gfp | __GFP_ZERO, NUMA_NO_NODE);
	if (!tbl && !(gfp & __GFP_DIRECT_RECLAIM) && nbuckets >= 2048)
		tbl = nested_bucket_table_alloc(nbuckets, gfp);
	if (!tbl)
		return nullptr;
	tbl->size = nbuckets;
	INIT_LIST_HEAD(&tbl->walkers);
	tbl->rcu.func = (rcu_callback_t)~0ul; // not yet queued for freeing
	tbl->future_tbl = nullptr;
	tbl->hash_rnd = rht_seed(tbl);
	return tbl;
}

// Walks the nested pages for hash; with `alloc`, missing pages are made.
struct rhash_lock_head **nested_walk(const struct bucket_table *tbl, unsigned int hash, bool alloc)
{
	unsigned int index = hash & (tbl->size - 1);
	void **top = (void **)tbl->buckets[0];
	void **slot = &top[index & ((1u << tbl->nest) - 1)];
	unsigned int span = tbl->size >> tbl->nest;
	index >>= tbl->nest;
	for (;;) {
		void **page = alloc ? nested_table_alloc(slot) : (void **)__atomic_load_n(slot, __ATOMIC_ACQUIRE);
		if (!page)
			return nullptr;
		if (span <= RHT_PAGE_SLOTS)
			return (struct rhash_lock_head **)&page[index & (RHT_PAGE_SLOTS - 1)];
		slot = &page[index & (RHT_PAGE_SLOTS - 1)];
		index >>= RHT_PAGE_SHIFT;
		span >>= RHT_PAGE_SHIFT;
	}
}

// Resizing.

// Moves entry, the last of the old chain at bkt (locked), to the head of its
// bucket in the newest table; pprev is the link that points at it (none: the
// bucket itself) and marker the old chain's end.
static int rht_move_last(struct rhashtable *ht, struct rhash_lock_head **bkt, struct bucket_table *old_tbl,
			 struct rhash_head *entry, struct rhash_head **pprev, struct rhash_head *marker)
{
	struct bucket_table *new_tbl = rht_last_table(old_tbl);
	if (new_tbl->nest)
		return -EAGAIN;
	unsigned int new_hash = rht_head_hashfn(ht, new_tbl, entry, ht->p);
	struct rhash_lock_head **new_bkt = &new_tbl->buckets[new_hash & (new_tbl->size - 1)];
	rht_lock_nested(new_bkt);
	rht_set_next(entry, rht_ptr(new_bkt));
	// Publish in the new bucket and unlock it in one store.
	__atomic_store_n(rht_word(new_bkt), (unsigned long)entry, __ATOMIC_RELEASE);
	if (pprev)
		__atomic_store_n(pprev, marker, __ATOMIC_RELEASE);
	else
		rht_assign_locked(bkt, marker); // empty, still locked
	return 0;
}

int rhashtable_rehash_one(struct rhashtable *ht, struct rhash_lock_head **bkt, struct bucket_table *old_tbl)
{
	// The last entry of the old chain moves.
	struct rhash_head *entry = rht_ptr(bkt), **pprev = nullptr;
	if (rht_is_a_nulls(entry))
		return -ENOENT;
	struct rhash_head *next;
	while (!rht_is_a_nulls(next = entry->next)) {
		pprev = &entry->next;
		entry = next;
	}
	return rht_move_last(ht, bkt, old_tbl, entry, pprev, next);
}

int rhashtable_rehash_chain(struct rhashtable *ht, unsigned int old_hash)
{
	struct bucket_table *old_tbl = rcu_dereference_protected(ht->tbl);
	struct rhash_lock_head **bkt = rht_bucket_var(old_tbl, old_hash);
	if (!bkt)
		return 0; // a missing nested page holds nothing
	int err = 0;
	unsigned long flags = rht_lock(old_tbl, bkt);
	// Nothing else changes the chain while its bucket is locked: a short
	// chain is read once and its entries moved from the last, as one at a
	// time would, without walking it again for each.
	for (;;) {
		struct rhash_head *chain[RHT_ELASTICITY];
		unsigned int n = 0;
		struct rhash_head *he;
		for (he = rht_ptr(bkt); !rht_is_a_nulls(he) && n < RHT_ELASTICITY; he = he->next)
			chain[n++] = he;
		if (!rht_is_a_nulls(he)) {
			err = rhashtable_rehash_one(ht, bkt, old_tbl);
			if (err)
				break;
			continue;
		}
		while (n && !err) {
			n--;
			err = rht_move_last(ht, bkt, old_tbl, chain[n], n ? &chain[n - 1]->next : nullptr, he);
		}
		break;
	}
	rht_unlock(old_tbl, bkt, flags);
	return err;
}

int rhashtable_rehash_attach(struct bucket_table *old_tbl, struct bucket_table *new_tbl)
{
	struct bucket_table *expected = nullptr;
	if (!__atomic_compare_exchange_n(&old_tbl->future_tbl, &expected, new_tbl, false, __ATOMIC_RELEASE,
					 __ATOMIC_RELAXED))
		return -EEXIST;
	return 0;
}

int rhashtable_rehash_table(struct rhashtable *ht)
{
	struct bucket_table *old_tbl = rcu_dereference_protected(ht->tbl);
	struct bucket_table *new_tbl = rcu_dereference_protected(old_tbl->future_tbl);
	if (!new_tbl)
		return 0;
	for (unsigned int old_hash = 0; old_hash < old_tbl->size; old_hash++) {
		int err = rhashtable_rehash_chain(ht, old_hash);
		if (err)
			return err;
		__cond_resched();
	}
	rcu_assign_pointer(ht->tbl, new_tbl);
	spin_lock(&ht->lock);
	struct rhashtable_walker *walker;
	for (struct list_head *pos = old_tbl->walkers.next; pos != &old_tbl->walkers; pos = pos->next) {
		walker = container_of(pos, struct rhashtable_walker, list);
		walker->tbl = nullptr;
	}
	call_rcu(&old_tbl->rcu, bucket_table_free_rcu);
	spin_unlock(&ht->lock);
	return rcu_dereference_protected(new_tbl->future_tbl) ? -EAGAIN : 0;
}

int rhashtable_rehash_alloc(struct rhashtable *ht, struct bucket_table *old_tbl, unsigned int size)
{
	struct bucket_table *new_tbl = bucket_table_alloc(size, GFP_KERNEL);
	if (!new_tbl)
		return -ENOMEM;
	int err = rhashtable_rehash_attach(old_tbl, new_tbl);
	if (err)
		bucket_table_free(new_tbl);
	return err;
}

int rhashtable_shrink(struct rhashtable *ht)
{
	struct bucket_table *old_tbl = rcu_dereference_protected(ht->tbl);
	unsigned int nelems = (unsigned int)atomic_read(&ht->nelems);
	unsigned int size = nelems ? (unsigned int)roundup_pow_of_two(nelems * 3 / 2) : 0;
	if (size < ht->p.min_size)
		size = ht->p.min_size;
	if (old_tbl->size <= size)
		return 0;
	if (rcu_dereference_protected(old_tbl->future_tbl))
		return -EEXIST;
	return rhashtable_rehash_alloc(ht, old_tbl, size);
}

// Attaches a future table to tbl right away (no sleeping) after an insertion
// met a long chain or a full table.
int rhashtable_insert_rehash(struct rhashtable *ht, struct bucket_table *tbl)
{
	struct bucket_table *old_tbl = rcu_dereference(ht->tbl);
	unsigned int size = tbl->size;
	int err = -EBUSY;
	if (rht_grow_above_75(ht, tbl))
		size *= 2;
	else if (old_tbl != tbl)
		goto fail; // a rehash is already under way
	{
		err = -ENOMEM;
		struct bucket_table *new_tbl = bucket_table_alloc(size, GFP_ATOMIC | __GFP_NOWARN);
		if (!new_tbl)
			goto fail;
		err = rhashtable_rehash_attach(tbl, new_tbl);
		if (err) {
			bucket_table_free(new_tbl);
			if (err == -EEXIST)
				err = 0;
		} else {
			schedule_work(&ht->run_work);
		}
		return err;
	}
fail:
	// Someone else attached a table meanwhile: the insertion retries there.
	if (rcu_dereference(tbl->future_tbl))
		return 0;
	if (err == -ENOMEM)
		schedule_work(&ht->run_work); // retry in process context
	return err;
}

// Looks for key in a locked bucket. Found: *found and the result is the
// existing object (normal mode) or null (duplicates mode: obj now heads the
// key's duplicate list). Not found: null, and *too_long when the chain
// already holds 16 other entries.
void *rhashtable_lookup_one(struct rhashtable *ht, struct rhash_lock_head **bkt, struct bucket_table *tbl,
			    const void *key, struct rhash_head *obj, bool *found, bool *too_long)
{
	struct rhashtable_compare_arg arg = { ht, key };
	struct rhash_head **pprev = nullptr;
	int elasticity = (int)RHT_ELASTICITY; // chains may be longer after a resize
	*found = false;
	for (struct rhash_head *he = rht_ptr(bkt); !rht_is_a_nulls(he); he = he->next) {
		elasticity--;
		if (!key || rht_compare(&arg, rht_obj(ht, he), ht->p)) {
			pprev = &he->next;
			continue;
		}
		*found = true;
		if (!ht->rhlist)
			return rht_obj(ht, he);
		struct rhlist_head *list = container_of(obj, struct rhlist_head, rhead);
		list->next = container_of(he, struct rhlist_head, rhead);
		obj->next = he->next;
		if (pprev)
			__atomic_store_n(pprev, obj, __ATOMIC_RELEASE);
		else
			rht_assign_locked(bkt, obj);
		return nullptr;
	}
	*too_long = elasticity <= 0;
	return nullptr;
}

// One attempt; -EAGAIN asks the caller to try again.
void *rhashtable_try_insert(struct rhashtable *ht, const void *key, struct rhash_head *obj)
{
	struct bucket_table *tbl = rcu_dereference(ht->tbl);
	int err;
	for (;;) {
		struct bucket_table *future = rcu_dereference(tbl->future_tbl);
		unsigned int hash = rht_head_hashfn(ht, tbl, obj, ht->p);
		struct rhash_lock_head **bkt =
			future ? rht_bucket_var(tbl, hash) : rht_bucket_insert(ht, tbl, hash);
		if (!bkt) {
			if (future) {
				tbl = future;
				continue;
			}
			err = -EAGAIN;
			break;
		}
		unsigned long flags = rht_lock(tbl, bkt);
		bool found, too_long = false;
		void *data = rhashtable_lookup_one(ht, bkt, tbl, key, obj, &found, &too_long);
		if (found) {
			rht_unlock(tbl, bkt, flags);
			return data;
		}
		future = rcu_dereference(tbl->future_tbl);
		if (future) {
			rht_unlock(tbl, bkt, flags);
			tbl = future;
			continue;
		}
		if (too_long)
			err = -EAGAIN;
		else if (rht_grow_above_max(ht, tbl))
			err = -E2BIG;
		else if (rht_grow_above_100(ht, tbl))
			err = -EAGAIN;
		else
			err = 0;
		if (err) {
			rht_unlock(tbl, bkt, flags);
			break;
		}
		obj->next = rht_ptr(bkt);
		if (ht->rhlist)
			container_of(obj, struct rhlist_head, rhead)->next = nullptr;
		atomic_inc(&ht->nelems);
		rht_assign_unlock(tbl, bkt, obj, flags);
		if (rht_grow_above_75(ht, tbl))
			schedule_work(&ht->run_work);
		return nullptr;
	}
	if (err == -EAGAIN) {
		int r = rhashtable_insert_rehash(ht, tbl);
		return ERR_PTR(r ? r : -EAGAIN);
	}
	return ERR_PTR(err);
}

// Walkers.
void *rhashtable_walk_find_next(struct rhashtable_iter *iter)
{
	struct bucket_table *tbl = iter->walker.tbl;
	struct rhashtable *ht = iter->ht;
	bool rhlist = ht->rhlist;
	if (!tbl)
		return nullptr;
	for (; iter->slot < tbl->size; iter->slot++) {
		unsigned int skip = iter->skip;
		struct rhash_lock_head **bkt = rht_bucket(tbl, iter->slot);
		for (struct rhash_head *p = rht_ptr_rcu(bkt); !rht_is_a_nulls(p); p = rht_next(p)) {
			if (rhlist) {
				for (struct rhlist_head *list = container_of(p, struct rhlist_head, rhead); list;
				     list = __atomic_load_n(&list->next, __ATOMIC_ACQUIRE)) {
					if (!skip) {
						iter->skip++;
						iter->p = p;
						iter->list = list;
						return rht_obj(ht, &list->rhead);
					}
					skip--;
				}
				continue;
			}
			if (!skip) {
				iter->skip++;
				iter->p = p;
				iter->list = nullptr;
				return rht_obj(ht, p);
			}
			skip--;
		}
		iter->skip = 0;
	}
	iter->p = nullptr;
	__atomic_thread_fence(__ATOMIC_ACQUIRE);
	iter->walker.tbl = rcu_dereference(tbl->future_tbl);
	if (iter->walker.tbl) {
		iter->slot = 0;
		iter->skip = 0;
		return ERR_PTR(-EAGAIN);
	}
	iter->end_of_table = true;
	return nullptr;
}

} // namespace

struct rhash_lock_head **__rht_bucket_nested(const struct bucket_table *tbl, unsigned int hash)
{
	return nested_walk(tbl, hash, false);
}

struct rhash_lock_head **rht_bucket_nested(const struct bucket_table *tbl, unsigned int hash)
{
	struct rhash_lock_head **bkt = __rht_bucket_nested(tbl, hash);
	return bkt ? bkt : &rhnull;
}

struct rhash_lock_head **rht_bucket_nested_insert(struct rhashtable *, struct bucket_table *tbl, unsigned int hash)
{
	return nested_walk(tbl, hash, true);
}

void rht_deferred_worker(struct work_struct *work)
{
	struct rhashtable *ht = container_of(work, struct rhashtable, run_work);
	int err = 0;
	mutex_lock(&ht->mutex);
	struct bucket_table *tbl = rht_last_table(rcu_dereference_protected(ht->tbl));
	if (rht_grow_above_75(ht, tbl))
		err = rhashtable_rehash_alloc(ht, tbl, tbl->size * 2);
	else if (ht->p.automatic_shrinking && rht_shrink_below_30(ht, tbl))
		err = rhashtable_shrink(ht);
	else if (tbl->nest)
		err = rhashtable_rehash_alloc(ht, tbl, tbl->size);
	if (err != -ENOMEM) {
		int nerr = rhashtable_rehash_table(ht);
		if (!err)
			err = nerr;
	}
	mutex_unlock(&ht->mutex);
	if (err)
		schedule_work(&ht->run_work);
}

void *rhashtable_insert_slow(struct rhashtable *ht, const void *key, struct rhash_head *obj)
{
	void *data;
	do {
		rcu_read_lock();
		data = rhashtable_try_insert(ht, key, obj);
		rcu_read_unlock();
	} while (PTR_ERR(data) == -EAGAIN);
	return data;
}

void rhashtable_walk_enter(struct rhashtable *ht, struct rhashtable_iter *iter)
{
	iter->ht = ht;
	iter->p = nullptr;
	iter->list = nullptr;
	iter->slot = 0;
	iter->skip = 0;
	iter->end_of_table = false;
	spin_lock(&ht->lock);
	iter->walker.tbl = rcu_dereference_protected(ht->tbl);
	list_add(&iter->walker.list, &iter->walker.tbl->walkers);
	spin_unlock(&ht->lock);
}

void rhashtable_walk_exit(struct rhashtable_iter *iter)
{
	spin_lock(&iter->ht->lock);
	if (iter->walker.tbl)
		list_del(&iter->walker.list);
	spin_unlock(&iter->ht->lock);
}

int rhashtable_walk_start_check(struct rhashtable_iter *iter)
{
	struct rhashtable *ht = iter->ht;
	bool rhlist = ht->rhlist;
	rcu_read_lock();
	spin_lock(&ht->lock);
	if (iter->walker.tbl)
		list_del(&iter->walker.list);
	spin_unlock(&ht->lock);
	if (iter->end_of_table)
		return 0;
	if (!iter->walker.tbl) {
		// Detached by a resize: start over in the current table.
		iter->walker.tbl = rcu_dereference(ht->tbl);
		iter->slot = 0;
		iter->skip = 0;
		iter->p = nullptr;
		iter->list = nullptr;
		return -EAGAIN;
	}
	if (iter->p) {
		// Find the current entry again and recount what came before it.
		unsigned int skip = 0;
		struct rhash_lock_head **bkt = rht_bucket(iter->walker.tbl, iter->slot);
		for (struct rhash_head *p = rht_ptr_rcu(bkt); !rht_is_a_nulls(p); p = rht_next(p)) {
			if (!rhlist) {
				if (p == iter->p) {
					iter->skip = skip;
					return 0;
				}
				skip++;
				continue;
			}
			for (struct rhlist_head *list = container_of(p, struct rhlist_head, rhead); list;
			     list = __atomic_load_n(&list->next, __ATOMIC_ACQUIRE)) {
				if (list == iter->list) {
					iter->p = p;
					iter->skip = skip;
					return 0;
				}
				skip++;
			}
		}
		// Gone: skip counted it, so one less brings the walk to the entry
		// that followed it rather than past that one.
		iter->p = nullptr;
		iter->list = nullptr;
		if (iter->skip)
			iter->skip--;
	}
	return 0;
}

void *rhashtable_walk_next(struct rhashtable_iter *iter)
{
	struct rhashtable *ht = iter->ht;
	struct rhash_head *p = iter->p;
	if (p) {
		struct rhlist_head *list = iter->list;
		if (!ht->rhlist || !(list = __atomic_load_n(&list->next, __ATOMIC_ACQUIRE))) {
			p = rht_next(p);
			list = container_of(p, struct rhlist_head, rhead);
		}
		if (!rht_is_a_nulls(p)) {
			iter->skip++;
			iter->p = p;
			iter->list = ht->rhlist ? list : nullptr;
			return rht_obj(ht, ht->rhlist ? &list->rhead : p);
		}
		// End of this bucket.
		iter->skip = 0;
		iter->slot++;
	}
	return rhashtable_walk_find_next(iter);
}

void *rhashtable_walk_peek(struct rhashtable_iter *iter)
{
	struct rhashtable *ht = iter->ht;
	if (iter->p)
		return rht_obj(ht, ht->rhlist ? &iter->list->rhead : iter->p);
	// The next entry without consuming it: the find below counts it again.
	if (iter->skip)
		iter->skip--;
	return rhashtable_walk_find_next(iter);
}

void rhashtable_walk_stop(struct rhashtable_iter *iter)
{
	static bool warned;
	struct bucket_table *tbl = iter->walker.tbl;
	if (tbl) {
		struct rhashtable *ht = iter->ht;
		spin_lock(&ht->lock);
		rcu_callback_t fn = tbl->rcu.func;
		if (fn == bucket_table_free_rcu) {
			iter->walker.tbl = nullptr; // the table is on its way out
		} else {
			if (fn != (rcu_callback_t)~0ul)
				rht_warn_once(warned);
			list_add(&iter->walker.list, &tbl->walkers);
		}
		spin_unlock(&ht->lock);
	}
	rcu_read_unlock();
}

u32 rhashtable_jhash2(const void *key, u32 length, u32 seed) { return jhash2((const u32 *)key, length, seed); }

int rhashtable_init_noprof(struct rhashtable *ht, const struct rhashtable_params *params)
{
	if ((!params->key_len && !params->obj_hashfn) || (params->obj_hashfn && !params->obj_cmpfn))
		return -EINVAL;
	memset(ht, 0, sizeof(*ht));
	__mutex_init(&ht->mutex, "&ht->mutex", &rht_mutex_key);
	spin_lock_init(&ht->lock);
	ht->p = *params;
	if (params->min_size) {
		// The largest power of two the 16-bit field holds, not a wrap to 0.
		unsigned long m = roundup_pow_of_two(params->min_size);
		ht->p.min_size = (u16)(m > 0x8000 ? 0x8000 : m);
	}
	ht->max_elems = 1u << 31;
	if (params->max_size) {
		ht->p.max_size = (unsigned int)rounddown_pow_of_two(params->max_size);
		if (ht->p.max_size < ht->max_elems / 2)
			ht->max_elems = ht->p.max_size * 2;
	}
	if (ht->p.min_size < RHT_MIN_SIZE)
		ht->p.min_size = RHT_MIN_SIZE;

	unsigned int size;
	if (params->nelem_hint)
		size = max_t<unsigned int>((unsigned int)roundup_pow_of_two(params->nelem_hint * 4u / 3),
					   ht->p.min_size);
	else
		size = max_t<unsigned int>(RHT_DEFAULT_SIZE, ht->p.min_size);

	ht->key_len = ht->p.key_len;
	if (!params->hashfn) {
		ht->p.hashfn = jhash;
		if (!(ht->key_len & (sizeof(u32) - 1))) {
			ht->key_len /= sizeof(u32);
			ht->p.hashfn = rhashtable_jhash2;
		}
	}

	struct bucket_table *tbl = bucket_table_alloc(size, GFP_KERNEL);
	if (unlikely(!tbl))
		tbl = bucket_table_alloc(ht->p.min_size, GFP_KERNEL | __GFP_NOFAIL);
	atomic_set(&ht->nelems, 0);
	rcu_assign_pointer(ht->tbl, tbl);
	INIT_WORK(&ht->run_work, rht_deferred_worker);
	return 0;
}

int rhltable_init_noprof(struct rhltable *hlt, const struct rhashtable_params *params)
{
	int err = rhashtable_init_noprof(&hlt->ht, params);
	hlt->ht.rhlist = true;
	return err;
}

void rhashtable_free_and_destroy(struct rhashtable *ht, void (*free_fn)(void *ptr, void *arg), void *arg)
{
	cancel_work_sync(&ht->run_work);
	mutex_lock(&ht->mutex);
	struct bucket_table *tbl = rcu_dereference_protected(ht->tbl);
	while (tbl) {
		if (free_fn) {
			for (unsigned int i = 0; i < tbl->size; i++) {
				__cond_resched();
				struct rhash_head *pos = rht_ptr(rht_bucket(tbl, i));
				while (!rht_is_a_nulls(pos)) {
					struct rhash_head *next = pos->next;
					if (!ht->rhlist) {
						free_fn(rht_obj(ht, pos), arg);
					} else {
						struct rhlist_head *list = container_of(pos, struct rhlist_head, rhead);
						while (list) {
							struct rhlist_head *lnext = list->next;
							free_fn(rht_obj(ht, &list->rhead), arg);
							list = lnext;
						}
					}
					pos = next;
				}
			}
		}
		struct bucket_table *next_tbl = rcu_dereference_protected(tbl->future_tbl);
		bucket_table_free(tbl);
		tbl = next_tbl;
	}
	ht->tbl = nullptr;
	mutex_unlock(&ht->mutex);
}

void rhashtable_destroy(struct rhashtable *ht) { rhashtable_free_and_destroy(ht, nullptr, nullptr); }

int __alloc_bucket_spinlocks(spinlock_t **locks, unsigned int *lock_mask, size_t max_size, unsigned int cpu_mult,
			     gfp_t gfp, const char *, struct lock_class_key *)
{
	size_t size = max_size;
	if (cpu_mult) {
		size_t cpus = min_t<size_t>(nr_cpu_ids, 64);
		size_t want;
		if (!__builtin_mul_overflow(cpus, (size_t)cpu_mult, &want) && want < size)
			size = want;
	}
	size_t bytes;
	if (__builtin_mul_overflow(size, sizeof(spinlock_t), &bytes))
		return -ENOMEM;
	spinlock_t *tlocks = (spinlock_t *)__kvmalloc_node_noprof(bytes, gfp, NUMA_NO_NODE);
	if (!tlocks)
		return -ENOMEM;
	for (size_t i = 0; i < size; i++)
		spin_lock_init(&tlocks[i]);
	*locks = tlocks;
	*lock_mask = (unsigned int)(size - 1);
	return 0;
}

void free_bucket_spinlocks(spinlock_t *locks) { kvfree(locks); }

KERNEL_END
