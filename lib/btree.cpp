// B+tree with one-, two- or four-word keys in 128-byte nodes from a memory
// pool. Keys within a node are kept in descending order; an inner node's key
// is the smallest key that ever reached its child (a lower bound). Neighbours
// are merged when they fit in one node; pairs are never borrowed.
#include "morva/btree.h"
#include "morva/bug.h"
#include "morva/errno.h"
#include "morva/slab.h"
#include "morva/string.h"

// Maps multi-word keys to non-null pointers, with a btree_geo giving the node layout and a
// btree_anchor holding root, height and node pool. Levels count from 1 at the leaves up to height
// at the root. Insertion and removal work on one level and recurse into level + 1 when a node is
// split, merged or emptied, so the tree grows and shrinks at the root. A null value ends the used
// pairs of a node, and the scans rely on that. No lock is taken here, so callers have to serialise
// changes.
KERNEL_BEGIN

constexpr int NODESIZE = 128;
constexpr int LONG_PER_U64 = 64 / (8 * (int)sizeof(unsigned long));
constexpr int NODESIZE_LONGS = NODESIZE / (int)sizeof(unsigned long);

// The fields are words per key, pairs per node and the index of the first value, as values follow
// the keys. With 4-byte longs a node has 32 words, which gives 16, 10 and 6 pairs for the three
// layouts.
struct btree_geo btree_geo32 = { 1, NODESIZE_LONGS / 2, NODESIZE_LONGS / 2 };
struct btree_geo btree_geo64 = { LONG_PER_U64, NODESIZE_LONGS / (LONG_PER_U64 + 1),
				 (NODESIZE_LONGS / (LONG_PER_U64 + 1)) * LONG_PER_U64 };
struct btree_geo btree_geo128 = { 2 * LONG_PER_U64, NODESIZE_LONGS / (2 * LONG_PER_U64 + 1),
				  (NODESIZE_LONGS / (2 * LONG_PER_U64 + 1)) * 2 * LONG_PER_U64 };

constinit struct kmem_cache *btree_cachep = nullptr;

CXX_BEGIN
namespace {

inline unsigned long *bkey(const btree_geo *geo, unsigned long *node, int n)
{
	return &node[n * geo->keylen];
}
inline void *bval(const btree_geo *geo, unsigned long *node, int n)
{
	return (void *)node[geo->no_longs + n];
}
inline void setkey(const btree_geo *geo, unsigned long *node, int n, const unsigned long *key)
{
	for (int i = 0; i < geo->keylen; i++)
		node[n * geo->keylen + i] = key[i];
}
inline void setval(const btree_geo *geo, unsigned long *node, int n, void *val)
{
	node[geo->no_longs + n] = (unsigned long)val;
}
// Both parts must be zeroed: the null value marks the slot unused, and the zero key stops the
// scans in getpos and find_level there.
inline void clearpair(const btree_geo *geo, unsigned long *node, int n)
{
	for (int i = 0; i < geo->keylen; i++)
		node[n * geo->keylen + i] = 0;
	node[geo->no_longs + n] = 0;
}

// Word 0 is the most significant.
int keycmp(const btree_geo *geo, const unsigned long *a, const unsigned long *b)
{
	for (int i = 0; i < geo->keylen; i++) {
		if (a[i] < b[i])
			return -1;
		if (a[i] > b[i])
			return 1;
	}
	return 0;
}
inline int keycmp_at(const btree_geo *geo, unsigned long *node, int pos, const unsigned long *key)
{
	return keycmp(geo, bkey(geo, node, pos), key);
}

bool keyzero(const btree_geo *geo, const unsigned long *key)
{
	for (int i = 0; i < geo->keylen; i++)
		if (key[i])
			return false;
	return true;
}

void longcpy(unsigned long *dst, const unsigned long *src, int n)
{
	for (int i = 0; i < n; i++)
		dst[i] = src[i];
}

// Decrement as a multi-word number, borrowing towards word 0.
void dec_key(const btree_geo *geo, unsigned long *key)
{
	// {1, 0} becomes {0, ~0}: word 1 wraps and borrows, then word 0 was non-zero and ends the
	// loop.
	for (int i = geo->keylen - 1; i >= 0; i--) {
		unsigned long v = key[i];
		key[i] = v - 1;
		if (v)
			break;
	}
}

// Cleared because pool memory may hold old contents, which getfill would take for used slots.
unsigned long *btree_node_alloc(btree_anchor *head, gfp_t gfp)
{
	auto *node = (unsigned long *)mempool_alloc_noprof(head->mempool, gfp);
	if (node)
		memset(node, 0, NODESIZE);
	return node;
}

// Finds the first slot whose key is not above key, which is where key is or belongs. An unused
// slot also stops the scan, so the result never passes the fill count.
int getpos(const btree_geo *geo, unsigned long *node, const unsigned long *key)
{
	int i;
	for (i = 0; i < geo->no_pairs; i++)
		if (keycmp_at(geo, node, i, key) <= 0)
			break;
	return i;
}

int getfill(const btree_geo *geo, unsigned long *node, int start)
{
	int i;
	for (i = start; i < geo->no_pairs; i++)
		if (!bval(geo, node, i))
			break;
	return i;
}

// Descend to the node at the given level, lowering lower bounds on the way.
unsigned long *find_level(btree_anchor *head, btree_geo *geo, const unsigned long *key, int level)
{
	unsigned long *node = head->node;
	for (int height = head->height; height > level; height--) {
		int i;
		for (i = 0; i < geo->no_pairs; i++)
			if (keycmp_at(geo, node, i, key) <= 0)
				break;
		// The bound has to cover the key about to go below it: with bounds 50 and 20, key 10 turns
		// 20 into 10.
		if (i == geo->no_pairs || !bval(geo, node, i)) {
			// Smaller than every key here: the last child takes it.
			i--;
			BUG_ON(i < 0);
			setkey(geo, node, i, key);
		}
		BUG_ON(i < 0);
		node = (unsigned long *)bval(geo, node, i);
	}
	BUG_ON(!node);
	return node;
}

// Adds a level on top. The old root becomes the only child, under its smallest key, taken from its
// last used slot. An empty tree gets an empty leaf.
int btree_grow(btree_anchor *head, btree_geo *geo, gfp_t gfp)
{
	unsigned long *node = btree_node_alloc(head, gfp);
	if (!node)
		return -ENOMEM;
	if (head->node) {
		int fill = getfill(geo, head->node, 0);
		setkey(geo, node, 0, bkey(geo, head->node, fill - 1));
		setval(geo, node, 0, head->node);
	}
	head->node = node;
	head->height++;
	return 0;
}

void btree_shrink(btree_anchor *head, btree_geo *geo)
{
	if (head->height <= 1)
		return;
	unsigned long *node = head->node;
	int fill = getfill(geo, node, 0);
	BUG_ON(fill > 1);
	head->node = (unsigned long *)bval(geo, node, 0);
	head->height--;
	mempool_free(node, head->mempool);
}

// Level 1 takes the caller's pairs, higher levels take pointers to nodes split off below. After a
// split the loop descends again, as the key may belong to either half. Returns 0 or -ENOMEM.
int btree_insert_level(btree_anchor *head, btree_geo *geo, unsigned long *key, void *val, int level,
		       gfp_t gfp)
{
	BUG_ON(!val);
	if (head->height < level) {
		int err = btree_grow(head, geo, gfp);
		if (err)
			return err;
	}

	for (;;) {
		unsigned long *node = find_level(head, geo, key, level);
		int pos = getpos(geo, node, key);
		int fill = getfill(geo, node, pos);
		// Duplicates are not allowed.
		BUG_ON(pos < fill && keycmp_at(geo, node, pos, key) == 0);

		if (fill == geo->no_pairs) {
			// Split: the larger half moves to a new node on the left.
			unsigned long *newn = btree_node_alloc(head, gfp);
			if (!newn)
				return -ENOMEM;
			// The parent gets the new node before any pair moves, so on failure newn can be freed
			// with this node's pairs still in place. The key is the smallest that newn will hold.
			int err = btree_insert_level(head, geo, bkey(geo, node, fill / 2 - 1), newn,
						     level + 1, gfp);
			if (err) {
				mempool_free(newn, head->mempool);
				return err;
			}
			// With 16 pairs, 0 to 7 go to newn and 8 to 15 slide down. The old node keeps the
			// smaller keys, so its bound in the parent stays valid.
			for (int i = 0; i < fill / 2; i++) {
				setkey(geo, newn, i, bkey(geo, node, i));
				setval(geo, newn, i, bval(geo, node, i));
				setkey(geo, node, i, bkey(geo, node, i + fill / 2));
				setval(geo, node, i, bval(geo, node, i + fill / 2));
				clearpair(geo, node, i + fill / 2);
			}
			if (fill & 1) {
				setkey(geo, node, fill / 2, bkey(geo, node, fill - 1));
				setval(geo, node, fill / 2, bval(geo, node, fill - 1));
				clearpair(geo, node, fill - 1);
			}
			continue;
		}

		for (int i = fill; i > pos; i--) {
			setkey(geo, node, i, bkey(geo, node, i - 1));
			setval(geo, node, i, bval(geo, node, i - 1));
		}
		setkey(geo, node, pos, key);
		setval(geo, node, pos, val);
		return 0;
	}
}

void *btree_remove_level(btree_anchor *head, btree_geo *geo, unsigned long *key, int level);

// Appends the right node's smaller keys to left, which keeps the order descending. left then needs
// the right slot, because only that slot's key is a lower bound for the merged pairs.
void merge_nodes(btree_anchor *head, btree_geo *geo, int level, unsigned long *left, int lfill,
		 unsigned long *right, int rfill, unsigned long *parent, int lpos)
{
	for (int i = 0; i < rfill; i++) {
		setkey(geo, left, lfill + i, bkey(geo, right, i));
		setval(geo, left, lfill + i, bval(geo, right, i));
	}
	// The survivor takes the right node's slot; the left slot goes.
	setval(geo, parent, lpos, right);
	setval(geo, parent, lpos + 1, left);
	// This key lies inside parent. Removing slot lpos shifts the next pair into it, so it still
	// names a pair of that node if the removal goes on to rebalance.
	btree_remove_level(head, geo, bkey(geo, parent, lpos), level + 1);
	mempool_free(right, head->mempool);
}

// Repairs a node left with fill pairs. An empty one is unlinked and freed; otherwise it merges
// with a neighbour if both fit in one node: with 16 slots, 7 and 9 fit, 7 and 10 do not.
void rebalance(btree_anchor *head, btree_geo *geo, unsigned long *key, int level,
	       unsigned long *child, int fill)
{
	if (fill == 0) {
		btree_remove_level(head, geo, key, level + 1);
		mempool_free(child, head->mempool);
		return;
	}

	unsigned long *parent = find_level(head, geo, key, level + 1);
	int i = getpos(geo, parent, key);
	BUG_ON(i >= geo->no_pairs || bval(geo, parent, i) != child);

	if (i > 0) {
		auto *left = (unsigned long *)bval(geo, parent, i - 1);
		int no_left = getfill(geo, left, 0);
		if (fill + no_left <= geo->no_pairs) {
			merge_nodes(head, geo, level, left, no_left, child, fill, parent, i - 1);
			return;
		}
	}
	if (i + 1 < getfill(geo, parent, i)) {
		auto *right = (unsigned long *)bval(geo, parent, i + 1);
		int no_right = getfill(geo, right, 0);
		if (fill + no_right <= geo->no_pairs) {
			merge_nodes(head, geo, level, child, fill, right, no_right, parent, i);
			return;
		}
	}
	// Neither neighbour fits: the node stays under-filled.
}

// Removes the pair for key at this level and returns its value. Only leaves need an exact match;
// higher up the pair is found by its bound, which may be lower than key.
void *btree_remove_level(btree_anchor *head, btree_geo *geo, unsigned long *key, int level)
{
	if (level > head->height) {
		// The recursion removed the root's last pair.
		head->height = 0;
		head->node = nullptr;
		return nullptr;
	}

	unsigned long *node = find_level(head, geo, key, level);
	int pos = getpos(geo, node, key);
	int fill = getfill(geo, node, pos);
	if (level == 1 && (pos == fill || keycmp_at(geo, node, pos, key) != 0))
		return nullptr;
	void *ret = bval(geo, node, pos);

	for (int i = pos; i < fill - 1; i++) {
		setkey(geo, node, i, bkey(geo, node, i + 1));
		setval(geo, node, i, bval(geo, node, i + 1));
	}
	clearpair(geo, node, fill - 1);

	// A node below half is rebalanced unless it is the root. A root left with one child is
	// replaced by that child.
	if (fill - 1 < geo->no_pairs / 2) {
		if (level < head->height) {
			rebalance(head, geo, key, level, node, fill - 1);
		} else if (fill - 1 == 1) {
			btree_shrink(head, geo);
		} else if (fill - 1 == 0 && head->height == 1) {
			// Last pair of the tree: leave it empty rather than with an empty leaf.
			mempool_free(node, head->mempool);
			head->node = nullptr;
			head->height = 0;
		}
	}
	return ret;
}

void empty_visit(void *, unsigned long, unsigned long *, size_t, void *) {}

// Passes values to func in descending key order, with count as the running index. With reap, a
// node is freed only after the loop has finished reading its children.
size_t visit_node(btree_anchor *head, btree_geo *geo, unsigned long opaque, btree_visitor_fn func,
		  void *func2, bool reap, int height, size_t count, unsigned long *node)
{
	unsigned long *child;
	int i;
	for (i = 0; i < geo->no_pairs; i++) {
		child = (unsigned long *)bval(geo, node, i);
		if (!child)
			break;
		if (height > 1)
			count = visit_node(head, geo, opaque, func, func2, reap, height - 1, count, child);
		else
			func(child, opaque, bkey(geo, node, i), count++, func2);
	}
	if (reap)
		mempool_free(node, head->mempool);
	return count;
}

size_t visit_tree(btree_anchor *head, btree_geo *geo, unsigned long opaque, btree_visitor_fn func,
		  void *func2, bool reap)
{
	size_t count = 0;
	if (!func2)
		func = empty_visit;
	if (head->node)
		count = visit_node(head, geo, opaque, func, func2, reap, head->height, 0, head->node);
	if (reap) {
		head->node = nullptr;
		head->height = 0;
	}
	return count;
}

} // namespace
CXX_END

void *btree_alloc(gfp_t gfp_mask, void *)
{
	return kmem_cache_alloc(btree_cachep, gfp_mask);
}

void btree_free(void *element, void *)
{
	kmem_cache_free(btree_cachep, element);
}

int btree_module_init(void)
{
	btree_cachep = kmem_cache_create("btree_node", NODESIZE, 0, SLAB_HWCACHE_ALIGN, nullptr);
	return 0;
}

void btree_init_mempool(struct btree_anchor *head, mempool_t *mempool)
{
	head->node = nullptr;
	head->height = 0;
	head->mempool = mempool;
}

int btree_init(struct btree_anchor *head)
{
	head->node = nullptr;
	head->height = 0;
	head->mempool = mempool_create_node_noprof(0, btree_alloc, btree_free, nullptr, GFP_KERNEL, NUMA_NO_NODE);
	if (!head->mempool)
		return -ENOMEM;
	return 0;
}

void btree_destroy(struct btree_anchor *head)
{
	mempool_free(head->node, head->mempool);
	mempool_destroy(head->mempool);
	head->mempool = nullptr;
}

// Follows slot 0, which holds the largest key, down to the leaf and copies that key out. On an
// empty tree key is untouched.
void *btree_last(struct btree_anchor *head, struct btree_geo *geo, unsigned long *key)
{
	unsigned long *node = head->node;
	if (head->height == 0)
		return nullptr;
	for (int height = head->height; height > 1; height--)
		node = (unsigned long *)bval(geo, node, 0);
	longcpy(key, bkey(geo, node, 0), geo->keylen);
	return bval(geo, node, 0);
}

// Descends like find_level but changes no bounds: a key below a node's bounds cannot be in the
// tree, so the result is null.
static unsigned long *btree_lookup_node(struct btree_anchor *head, struct btree_geo *geo,
					const unsigned long *key)
{
	unsigned long *node = head->node;
	if (head->height == 0)
		return nullptr;
	for (int height = head->height; height > 1; height--) {
		int i;
		for (i = 0; i < geo->no_pairs; i++)
			if (keycmp_at(geo, node, i, key) <= 0)
				break;
		if (i == geo->no_pairs)
			return nullptr;
		node = (unsigned long *)bval(geo, node, i);
		if (!node)
			return nullptr;
	}
	return node;
}

void *btree_lookup(struct btree_anchor *head, struct btree_geo *geo, unsigned long *key)
{
	unsigned long *node = btree_lookup_node(head, geo, key);
	if (!node)
		return nullptr;
	for (int i = 0; i < geo->no_pairs; i++)
		if (keycmp_at(geo, node, i, key) == 0)
			return bval(geo, node, i);
	return nullptr;
}

int btree_update(struct btree_anchor *head, struct btree_geo *geo, unsigned long *key, void *val)
{
	unsigned long *node = btree_lookup_node(head, geo, key);
	if (!node)
		return -ENOENT;
	for (int i = 0; i < geo->no_pairs; i++)
		if (keycmp_at(geo, node, i, key) == 0) {
			setval(geo, node, i, val);
			return 0;
		}
	return -ENOENT;
}

// Finds the largest key below __key by searching from __key - 1 and writes it back, so repeated
// calls walk downward. When null is returned, __key is unchanged.
void *btree_get_prev(struct btree_anchor *head, struct btree_geo *geo, unsigned long *__key)
{
	unsigned long key[4];
	unsigned long retry_key[4];
	bool have_retry = false;

	if (keyzero(geo, __key) || head->height == 0)
		return nullptr;
	longcpy(key, __key, geo->keylen);
retry:
	dec_key(geo, key);
	{
		unsigned long *node = head->node;
		int i;
		for (int height = head->height; height > 1; height--) {
			for (i = 0; i < geo->no_pairs; i++)
				if (keycmp_at(geo, node, i, key) <= 0)
					break;
			if (i == geo->no_pairs)
				goto miss;
			unsigned long *oldnode = node;
			node = (unsigned long *)bval(geo, node, i);
			if (!node)
				goto miss;
			// Bounds can be stale: if a leaf held 50 and 40 and 40 was removed, its bound stays
			// 40, so a search for 49 lands there and misses. Restarting from the deepest bound,
			// decremented to 39, reaches the next subtree.
			longcpy(retry_key, bkey(geo, oldnode, i), geo->keylen);
			have_retry = true;
		}
		if (!node)
			goto miss;
		for (i = 0; i < geo->no_pairs; i++) {
			if (keycmp_at(geo, node, i, key) <= 0) {
				if (bval(geo, node, i)) {
					longcpy(__key, bkey(geo, node, i), geo->keylen);
					return bval(geo, node, i);
				}
				goto miss;
			}
		}
	}
miss:
	if (have_retry) {
		longcpy(key, retry_key, geo->keylen);
		have_retry = false;
		goto retry;
	}
	return nullptr;
}

int btree_insert(struct btree_anchor *head, struct btree_geo *geo, unsigned long *key, void *val,
		 gfp_t gfp)
{
	BUG_ON(!val);
	return btree_insert_level(head, geo, key, val, 1, gfp);
}

void *btree_remove(struct btree_anchor *head, struct btree_geo *geo, unsigned long *key)
{
	if (head->height == 0)
		return nullptr;
	return btree_remove_level(head, geo, key, 1);
}

// Moves pairs from victim to target, largest first. A key present in both trips the duplicate
// check in btree_insert_level.
int btree_merge(struct btree_anchor *target, struct btree_anchor *victim, struct btree_geo *geo,
		gfp_t gfp)
{
	unsigned long key[4];
	unsigned long dup[4];

	BUG_ON(target == victim);
	if (!target->node) {
		target->node = victim->node;
		target->height = victim->height;
		victim->node = nullptr;
		victim->height = 0;
		return 0;
	}
	for (;;) {
		if (!btree_last(victim, geo, key))
			break;
		void *val = btree_lookup(victim, geo, key);
		int err = btree_insert(target, geo, key, val, gfp);
		// Pairs moved so far stay in target, and the current one is still in victim, since removal
		// follows a successful insert.
		if (err)
			return err;
		longcpy(dup, key, geo->keylen);
		btree_remove(victim, geo, dup);
	}
	return 0;
}

size_t btree_visitor(struct btree_anchor *head, struct btree_geo *geo, unsigned long opaque,
		     btree_visitor_fn func, void *func2)
{
	return visit_tree(head, geo, opaque, func, func2, false);
}

// Frees the nodes while visiting and leaves the tree empty. The values are only passed to func,
// not freed.
size_t btree_grim_visitor(struct btree_anchor *head, struct btree_geo *geo, unsigned long opaque,
			  btree_visitor_fn func, void *func2)
{
	return visit_tree(head, geo, opaque, func, func2, true);
}

// func2 carries the typed callback as a void pointer. This adapter casts it back, so the
// callback's real signature must match the cast.
void visitorl(void *elem, unsigned long opaque, unsigned long *key, size_t index, void *__func)
{
	auto func = (void (*)(void *, unsigned long, unsigned long, size_t))__func;
	func(elem, opaque, *key, index);
}

void visitor32(void *elem, unsigned long opaque, unsigned long *__key, size_t index, void *__func)
{
	auto func = (void (*)(void *, unsigned long, u32, size_t))__func;
	func(elem, opaque, (u32)*__key, index);
}

void visitor64(void *elem, unsigned long opaque, unsigned long *__key, size_t index, void *__func)
{
	auto func = (void (*)(void *, unsigned long, u64, size_t))__func;
	u64 key;
	memcpy(&key, __key, sizeof(key));
	func(elem, opaque, key, index);
}

void visitor128(void *elem, unsigned long opaque, unsigned long *__key, size_t index, void *__func)
{
	auto func = (void (*)(void *, unsigned long, u64, u64, size_t))__func;
	u64 k[2];
	memcpy(k, __key, sizeof(k));
	func(elem, opaque, k[0], k[1], index);
}

KERNEL_END
