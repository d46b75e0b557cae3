// Associative array. Keys are consumed 4 bits per level, one 32-bit key word
// at a time, through the caller's callbacks; runs of levels shared by every
// key below a point are skipped with shortcuts. Readers walk under RCU;
// writers prepare an edit script (all allocation up front) and apply it
// under their own lock. Replaced parts are freed after a grace period.
#include "morva/assoc_array.h"
#include "morva/bitops.h"
#include "morva/bug.h"
#include "morva/container_of.h"
#include "morva/compiler.h"
#include "morva/err.h"
#include "morva/slab.h"
#include "morva/string.h"
#include "asm/barrier.h"

KERNEL_BEGIN

CXX_BEGIN
namespace {

constexpr int FAN_OUT = ASSOC_ARRAY_FAN_OUT;
constexpr int FAN_MASK = ASSOC_ARRAY_FAN_MASK;
constexpr int LEVEL_STEP = ASSOC_ARRAY_LEVEL_STEP;
constexpr int CHUNK_SIZE = ASSOC_ARRAY_KEY_CHUNK_SIZE;
constexpr int CHUNK_SHIFT = ASSOC_ARRAY_KEY_CHUNK_SHIFT;
constexpr int CHUNK_MASK = ASSOC_ARRAY_KEY_CHUNK_MASK;

inline unsigned long tag(const assoc_array_ptr *x) { return (unsigned long)x; }
inline bool is_meta(const assoc_array_ptr *x) { return tag(x) & 1; }
inline bool is_leaf(const assoc_array_ptr *x) { return !is_meta(x); }
inline bool is_shortcut(const assoc_array_ptr *x) { return (tag(x) & 3) == 3; }
inline bool is_node(const assoc_array_ptr *x) { return (tag(x) & 3) == 1; }
inline void *ptr_to_leaf(const assoc_array_ptr *x) { return (void *)tag(x); }
inline assoc_array_node *ptr_to_node(const assoc_array_ptr *x)
{
	return (assoc_array_node *)(tag(x) & ~3UL);
}
inline assoc_array_shortcut *ptr_to_shortcut(const assoc_array_ptr *x)
{
	return (assoc_array_shortcut *)(tag(x) & ~3UL);
}
inline assoc_array_ptr *leaf_to_ptr(const void *p) { return (assoc_array_ptr *)p; }
inline assoc_array_ptr *node_to_ptr(const assoc_array_node *p)
{
	return (assoc_array_ptr *)((unsigned long)p | 1);
}
inline assoc_array_ptr *shortcut_to_ptr(const assoc_array_shortcut *p)
{
	return (assoc_array_ptr *)((unsigned long)p | 3);
}

inline int round_up_chunk(int level) { return (level + CHUNK_MASK) & ~CHUNK_MASK; }
inline int shortcut_words(int skip_to_level) { return round_up_chunk(skip_to_level) >> CHUNK_SHIFT; }
inline size_t shortcut_size(int skip_to_level)
{
	return sizeof(assoc_array_shortcut) + sizeof(unsigned long) * shortcut_words(skip_to_level);
}
inline int key_slot(unsigned long chunk, int level) { return (chunk >> (level & CHUNK_MASK)) & FAN_MASK; }

// Structural invariants the tree keeps: breaking one means memory corruption
// or a misbehaving key callback, and carrying on would corrupt more.
#define ASSOC_CHECK(cond) BUG_ON(cond)

enum class walk_status { empty, terminal_node, wrong_shortcut };

struct walk_result {
	struct {
		assoc_array_node *node;
		int level;
		int slot;
	} terminal_node;
	struct {
		assoc_array_shortcut *shortcut;
		int level;
		int sc_level;
		unsigned long sc_segments;
		unsigned long dissimilarity;
	} wrong_shortcut;
};

// Find the node that would hold the key, or the shortcut that rules it out.
walk_status assoc_array_walk(const assoc_array *array, const assoc_array_ops *ops,
			     const void *index_key, walk_result *result)
{
	assoc_array_ptr *cursor = rcu_dereference(array->root);
	if (!cursor)
		return walk_status::empty;

	int level = 0;
	unsigned long segments = ops->get_key_chunk(index_key, level);

	for (;;) {
		if (is_shortcut(cursor)) {
			assoc_array_shortcut *sc = ptr_to_shortcut(cursor);
			// The shortcut holds whole key words from the root down; compare
			// word by word from the one the next level is in up to where it
			// skips to.
			int entry_level = level;
			int sc_level = level + LEVEL_STEP;
			ASSOC_CHECK(sc->skip_to_level < sc_level);
			for (;;) {
				if ((sc_level & ~CHUNK_MASK) != (level & ~CHUNK_MASK))
					segments = ops->get_key_chunk(index_key, sc_level);
				level = sc_level;
				unsigned long sc_segments = sc->index_key[sc_level >> CHUNK_SHIFT];
				unsigned long dissimilarity = segments ^ sc_segments;
				int word_end = (sc_level & ~CHUNK_MASK) + CHUNK_SIZE;
				int next;
				if (word_end > sc->skip_to_level) {
					int shift = sc->skip_to_level & CHUNK_MASK;
					dissimilarity &= ~(~0UL << shift);
					next = sc->skip_to_level;
				} else {
					next = word_end;
				}
				if (dissimilarity != 0) {
					result->wrong_shortcut.shortcut = sc;
					result->wrong_shortcut.level = entry_level;
					result->wrong_shortcut.sc_level = sc_level;
					result->wrong_shortcut.sc_segments = sc_segments;
					result->wrong_shortcut.dissimilarity = dissimilarity;
					return walk_status::wrong_shortcut;
				}
				sc_level = next;
				if (sc_level >= sc->skip_to_level)
					break;
			}
			if ((sc_level & ~CHUNK_MASK) != (level & ~CHUNK_MASK))
				segments = ops->get_key_chunk(index_key, sc_level);
			level = sc_level;
			cursor = rcu_dereference(sc->next_node);
			continue;
		}

		assoc_array_node *node = ptr_to_node(cursor);
		int slot = key_slot(segments, level);
		assoc_array_ptr *ptr = rcu_dereference(node->slots[slot]);
		if (!ptr || is_leaf(ptr)) {
			result->terminal_node.node = node;
			result->terminal_node.level = level;
			result->terminal_node.slot = slot;
			return walk_status::terminal_node;
		}
		if (is_node(ptr)) {
			int old = level;
			level += LEVEL_STEP;
			if ((level & ~CHUNK_MASK) != (old & ~CHUNK_MASK))
				segments = ops->get_key_chunk(index_key, level);
		}
		// A shortcut below a node is entered at that node's level; the
		// shortcut code above steps past it.
		cursor = ptr;
	}
}

void assoc_array_destroy_subtree(assoc_array_ptr *root, const assoc_array_ops *ops)
{
	if (!root)
		return;
	assoc_array_ptr *cursor = root;
	assoc_array_node *node;
	int slot;

descend:
	if (is_shortcut(cursor)) {
		assoc_array_shortcut *sc = ptr_to_shortcut(cursor);
		assoc_array_ptr *next = sc->next_node;
		ASSOC_CHECK(!next || !is_node(next));
		cursor = next;
	}
	node = ptr_to_node(cursor);
	slot = 0;

continue_node:
	for (; slot < FAN_OUT; slot++) {
		assoc_array_ptr *ptr = node->slots[slot];
		if (!ptr)
			continue;
		if (is_meta(ptr)) {
			cursor = ptr;
			goto descend;
		}
		if (ops)
			ops->free_object(ptr_to_leaf(ptr));
	}

	// Node done: free it and climb, looking through a shortcut.
	{
		assoc_array_ptr *parent = node->back_pointer;
		assoc_array_ptr *child = node_to_ptr(node);
		slot = node->parent_slot;
		kfree(node);
		if (parent && is_shortcut(parent)) {
			assoc_array_shortcut *sc = ptr_to_shortcut(parent);
			ASSOC_CHECK(sc->next_node != child);
			child = parent;
			parent = sc->back_pointer;
			slot = sc->parent_slot;
			kfree(sc);
		}
		if (!parent || child == root)
			return;
		node = ptr_to_node(parent);
		ASSOC_CHECK(node->slots[slot] != child);
		slot++;
		goto continue_node;
	}
}

void assoc_array_rcu_cleanup(callback_head *head)
{
	auto *edit = container_of(head, assoc_array_edit, rcu);
	if (edit->dead_leaf)
		edit->ops->free_object(ptr_to_leaf(edit->dead_leaf));
	for (auto *p : edit->excised_meta)
		if (p)
			kfree(ptr_to_node(p));
	if (edit->excised_subtree) {
		ASSOC_CHECK(is_leaf(edit->excised_subtree));
		if (is_node(edit->excised_subtree))
			ptr_to_node(edit->excised_subtree)->back_pointer = nullptr;
		else
			ptr_to_shortcut(edit->excised_subtree)->back_pointer = nullptr;
		assoc_array_destroy_subtree(edit->excised_subtree, edit->ops_for_excised_subtree);
	}
	kfree(edit);
}

// Where the pointer to a piece of the tree lives: the root, a node's slot or
// a shortcut's next-node field.
assoc_array_ptr **owner_slot(assoc_array *array, assoc_array_ptr *back_pointer, int parent_slot)
{
	if (!back_pointer)
		return &array->root;
	if (is_shortcut(back_pointer))
		return &ptr_to_shortcut(back_pointer)->next_node;
	return &ptr_to_node(back_pointer)->slots[parent_slot];
}

assoc_array_edit *new_edit(assoc_array *array, const assoc_array_ops *ops)
{
	auto *edit = (assoc_array_edit *)kzalloc(sizeof(assoc_array_edit), GFP_KERNEL);
	if (edit) {
		edit->array = array;
		edit->ops = ops;
	}
	return edit;
}

assoc_array_node *new_node(assoc_array_edit *edit, int index)
{
	auto *n = (assoc_array_node *)kzalloc(sizeof(assoc_array_node), GFP_KERNEL);
	if (n)
		edit->new_meta[index] = node_to_ptr(n);
	return n;
}

assoc_array_shortcut *new_shortcut(assoc_array_edit *edit, int index, int skip_to_level)
{
	auto *s = (assoc_array_shortcut *)kzalloc(shortcut_size(skip_to_level), GFP_KERNEL);
	if (s) {
		s->skip_to_level = skip_to_level;
		edit->new_meta[index] = shortcut_to_ptr(s);
	}
	return s;
}

// Copy key words 0.. of `key` into a shortcut, clearing the bits at and
// above its skip-to level.
void fill_shortcut_key(assoc_array_shortcut *s, const assoc_array_ops *ops, const void *key,
		       bool key_is_object)
{
	int words = shortcut_words(s->skip_to_level);
	for (int i = 0; i < words; i++) {
		int lvl = i << CHUNK_SHIFT;
		s->index_key[i] = key_is_object ? ops->get_object_key_chunk(key, lvl)
						: ops->get_key_chunk(key, lvl);
	}
	if (s->skip_to_level & CHUNK_MASK)
		s->index_key[words - 1] &= ~(~0UL << (s->skip_to_level & CHUNK_MASK));
}

// The empty array gets a root node holding the leaf.
bool insert_in_empty_tree(assoc_array_edit *edit)
{
	assoc_array_node *n = new_node(edit, 0);
	if (!n)
		return false;
	edit->leaf_p = &n->slots[0];
	edit->set[0].ptr = &edit->array->root;
	edit->set[0].to = node_to_ptr(n);
	edit->adjust_count_on = n;
	return true;
}

// Split a full node in two: R replaces it, C becomes R's child for the slot
// that two of the seventeen keys share. `over` is where R is published from
// (the node's own place, or a shortcut made just above it).
bool split_node(assoc_array_edit *edit, const assoc_array_ops *ops, assoc_array_node *node,
		int level, const void *index_key, assoc_array_ptr *r_back, int r_parent_slot,
		assoc_array_node *r, assoc_array_node *c)
{
	u8 *cache = edit->segment_cache;
	for (int i = 0; i < FAN_OUT; i++) {
		assoc_array_ptr *ptr = node->slots[i];
		if (is_meta(ptr)) {
			cache[i] = 0xff;
		} else {
			unsigned long chunk = ops->get_object_key_chunk(ptr_to_leaf(ptr), level);
			cache[i] = key_slot(chunk, level);
		}
	}
	cache[FAN_OUT] = key_slot(ops->get_key_chunk(index_key, level), level);

	int shared = -1;
	for (int i = 0; i < FAN_OUT && shared < 0; i++) {
		if (cache[i] == 0xff)
			continue;
		for (int j = i + 1; j <= FAN_OUT; j++) {
			if (cache[j] == cache[i]) {
				shared = cache[i];
				break;
			}
		}
	}
	ASSOC_CHECK(shared < 0);
	ASSOC_CHECK(is_meta(node->slots[shared]) && cache[shared] == 0xff);

	r->back_pointer = r_back;
	r->parent_slot = r_parent_slot;
	r->nr_leaves_on_branch = node->nr_leaves_on_branch;
	c->back_pointer = node_to_ptr(r);
	c->parent_slot = shared;
	c->nr_leaves_on_branch = 0;

	// Metadata keeps its slot; its children will point back at R.
	int nbp = 0;
	for (int i = 0; i < FAN_OUT; i++) {
		assoc_array_ptr *ptr = node->slots[i];
		if (!is_meta(ptr))
			continue;
		r->slots[i] = ptr;
		edit->set_backpointers[nbp++] = is_node(ptr) ? &ptr_to_node(ptr)->back_pointer
							     : &ptr_to_shortcut(ptr)->back_pointer;
	}
	edit->set_backpointers_to = node_to_ptr(r);
	ASSOC_CHECK(r->slots[shared] != nullptr);
	r->slots[shared] = node_to_ptr(c);

	int next_c = 0, next_r = 0;
	auto next_free_r = [&]() {
		while (next_r < FAN_OUT && r->slots[next_r])
			next_r++;
		ASSOC_CHECK(next_r >= FAN_OUT);
		return next_r;
	};
	for (int i = 0; i < FAN_OUT; i++) {
		assoc_array_ptr *ptr = node->slots[i];
		if (is_meta(ptr))
			continue;
		if (cache[i] == shared) {
			c->slots[next_c++] = ptr;
			c->nr_leaves_on_branch++;
		} else {
			r->slots[next_free_r()] = ptr;
		}
	}
	if (cache[FAN_OUT] == shared) {
		edit->leaf_p = &c->slots[next_c++];
		edit->adjust_count_on = c;
	} else {
		edit->leaf_p = &r->slots[next_free_r()];
		edit->adjust_count_on = r;
	}
	ASSOC_CHECK(next_c < 2);
	return true;
}

// Insert into the node the walk ended at: replace an equal object, take a
// free slot, or split the full node (behind a new shortcut when all the keys
// share this level's slot).
bool insert_into_terminal_node(assoc_array_edit *edit, const assoc_array_ops *ops,
			       const void *index_key, walk_result *result)
{
	assoc_array_node *node = result->terminal_node.node;
	int level = result->terminal_node.level;
	int free_slot = -1;

	for (int i = 0; i < FAN_OUT; i++) {
		assoc_array_ptr *ptr = node->slots[i];
		if (!ptr) {
			if (free_slot < 0)
				free_slot = i;
			continue;
		}
		if (is_leaf(ptr) && ops->compare_object(ptr_to_leaf(ptr), index_key)) {
			edit->dead_leaf = node->slots[i];
			edit->leaf_p = &node->slots[i];
			edit->adjust_count_on = nullptr;
			return true;
		}
	}
	if (free_slot >= 0) {
		edit->leaf_p = &node->slots[free_slot];
		edit->adjust_count_on = node;
		return true;
	}

	// Full: R replaces the node, C takes the keys of the shared slot.
	assoc_array_node *r = new_node(edit, 0);
	assoc_array_node *c = r ? new_node(edit, 1) : nullptr;
	if (!c)
		return false;

	bool have_meta = false;
	unsigned long new_chunk = ops->get_key_chunk(index_key, level);
	bool all_same = true;
	for (int i = 0; i < FAN_OUT; i++) {
		assoc_array_ptr *ptr = node->slots[i];
		if (is_meta(ptr)) {
			have_meta = true;
			continue;
		}
		unsigned long chunk = ops->get_object_key_chunk(ptr_to_leaf(ptr), level);
		if (key_slot(chunk, level) != key_slot(new_chunk, level))
			all_same = false;
	}

	assoc_array_ptr *back = node->back_pointer;
	int pslot = node->parent_slot;

	if (!have_meta && all_same) {
		// Everything here shares the key beyond this level: skip to where
		// the first of them differs from the new key.
		int diff = INT32_MAX;
		for (int i = 0; i < FAN_OUT; i++) {
			int x = ops->diff_objects(ptr_to_leaf(node->slots[i]), index_key);
			ASSOC_CHECK(x < 0);
			if (x < diff)
				diff = x;
		}
		ASSOC_CHECK(diff == INT32_MAX || diff < level + LEVEL_STEP);
		int skip_to = diff & ~ASSOC_ARRAY_LEVEL_STEP_MASK;
		ASSOC_CHECK(skip_to <= 0);
		assoc_array_shortcut *s = new_shortcut(edit, 2, skip_to);
		if (!s)
			return false;
		fill_shortcut_key(s, ops, index_key, false);

		edit->excised_meta[0] = node_to_ptr(node);
		if (back && is_shortcut(back)) {
			// A shortcut never follows a shortcut: absorb the one above.
			assoc_array_shortcut *old = ptr_to_shortcut(back);
			s->back_pointer = old->back_pointer;
			s->parent_slot = old->parent_slot;
			edit->excised_meta[1] = back;
		} else {
			s->back_pointer = back;
			s->parent_slot = pslot;
		}
		s->next_node = node_to_ptr(r);
		edit->set[0].ptr = owner_slot(edit->array, s->back_pointer, s->parent_slot);
		edit->set[0].to = shortcut_to_ptr(s);
		return split_node(edit, ops, node, skip_to, index_key, shortcut_to_ptr(s), 0, r, c);
	}

	edit->excised_meta[0] = node_to_ptr(node);
	edit->set[0].ptr = owner_slot(edit->array, back, pslot);
	edit->set[0].to = node_to_ptr(r);
	return split_node(edit, ops, node, level, index_key, back, pslot, r, c);
}

// The key leaves a shortcut's path at level d: a new node there holds the
// old path (directly or behind a trailing shortcut) and the new leaf, with a
// leading shortcut in front when d is beyond where the old one began.
bool insert_at_wrong_shortcut(assoc_array_edit *edit, const assoc_array_ops *ops,
			      const void *index_key, walk_result *result)
{
	assoc_array_shortcut *sc = result->wrong_shortcut.shortcut;
	int sc_level = result->wrong_shortcut.sc_level;
	unsigned long sc_segments = result->wrong_shortcut.sc_segments;
	unsigned long dissimilarity = result->wrong_shortcut.dissimilarity;

	ASSOC_CHECK(sc->back_pointer && is_shortcut(sc->back_pointer));

	int diff = (int)(__ffs(dissimilarity) & ~ASSOC_ARRAY_LEVEL_STEP_MASK);
	diff += sc_level & ~CHUNK_MASK;

	// Where the old shortcut begins: a step below the node it sits in, or 0
	// at the root.
	int begin = sc->back_pointer ? result->wrong_shortcut.level + LEVEL_STEP : 0;
	ASSOC_CHECK(diff < begin || diff >= sc->skip_to_level);

	assoc_array_node *r = new_node(edit, 0);
	if (!r)
		return false;
	edit->excised_meta[0] = shortcut_to_ptr(sc);
	r->nr_leaves_on_branch = ptr_to_node(sc->next_node)->nr_leaves_on_branch;
	edit->adjust_count_on = r;

	assoc_array_ptr *r_back = sc->back_pointer;
	int r_pslot = sc->parent_slot;
	if (diff > begin) {
		assoc_array_shortcut *lead = new_shortcut(edit, 1, diff);
		if (!lead)
			return false;
		int words = shortcut_words(diff);
		memcpy(lead->index_key, sc->index_key, words * sizeof(unsigned long));
		if (diff & CHUNK_MASK)
			lead->index_key[words - 1] &= ~(~0UL << (diff & CHUNK_MASK));
		lead->back_pointer = sc->back_pointer;
		lead->parent_slot = sc->parent_slot;
		lead->next_node = node_to_ptr(r);
		edit->set[0].ptr = owner_slot(edit->array, sc->back_pointer, sc->parent_slot);
		edit->set[0].to = shortcut_to_ptr(lead);
		r_back = shortcut_to_ptr(lead);
		r_pslot = 0;
	} else {
		edit->set[0].ptr = owner_slot(edit->array, sc->back_pointer, sc->parent_slot);
		edit->set[0].to = node_to_ptr(r);
	}
	r->back_pointer = r_back;
	r->parent_slot = r_pslot;

	int s = (int)((sc_segments >> (diff & CHUNK_MASK)) & FAN_MASK);
	assoc_array_node *next = ptr_to_node(sc->next_node);
	if (sc->skip_to_level > diff + LEVEL_STEP) {
		assoc_array_shortcut *trail = new_shortcut(edit, 2, sc->skip_to_level);
		if (!trail)
			return false;
		memcpy(trail->index_key, sc->index_key,
		       shortcut_words(sc->skip_to_level) * sizeof(unsigned long));
		trail->back_pointer = node_to_ptr(r);
		trail->parent_slot = s;
		trail->next_node = sc->next_node;
		r->slots[s] = shortcut_to_ptr(trail);
		edit->set_backpointers[0] = &next->back_pointer;
		edit->set_backpointers_to = shortcut_to_ptr(trail);
	} else {
		r->slots[s] = sc->next_node;
		edit->set_parent_slot[0].p = &next->parent_slot;
		edit->set_parent_slot[0].to = s;
		edit->set_backpointers[0] = &next->back_pointer;
		edit->set_backpointers_to = node_to_ptr(r);
	}
	edit->leaf_p = &r->slots[s == 0 ? 1 : 0];
	return true;
}

// Collect the leaves of a subtree except `skip` into `out` (at most 16).
int collect_leaves(assoc_array_ptr *top, assoc_array_ptr *skip, assoc_array_ptr **out, int n)
{
	if (is_shortcut(top))
		return collect_leaves(ptr_to_shortcut(top)->next_node, skip, out, n);
	assoc_array_node *node = ptr_to_node(top);
	for (int i = 0; i < FAN_OUT; i++) {
		assoc_array_ptr *ptr = node->slots[i];
		if (!ptr || ptr == skip)
			continue;
		if (is_meta(ptr)) {
			n = collect_leaves(ptr, skip, out, n);
			continue;
		}
		ASSOC_CHECK(n >= FAN_OUT);
		out[n++] = ptr;
	}
	return n;
}

} // namespace
CXX_END

void *assoc_array_find(const struct assoc_array *array, const struct assoc_array_ops *ops,
		       const void *index_key)
{
	walk_result result;
	if (assoc_array_walk(array, ops, index_key, &result) != walk_status::terminal_node)
		return nullptr;
	assoc_array_node *node = result.terminal_node.node;
	for (int i = 0; i < FAN_OUT; i++) {
		assoc_array_ptr *ptr = rcu_dereference(node->slots[i]);
		if (ptr && is_leaf(ptr) && ops->compare_object(ptr_to_leaf(ptr), index_key))
			return ptr_to_leaf(ptr);
	}
	return nullptr;
}

int assoc_array_iterate(const struct assoc_array *array,
			int (*iterator)(const void *object, void *iterator_data), void *iterator_data)
{
	assoc_array_ptr *cursor = rcu_dereference(array->root);
	if (!cursor)
		return 0;
	assoc_array_node *node;
	int slot;

descend:
	if (is_shortcut(cursor))
		cursor = rcu_dereference(ptr_to_shortcut(cursor)->next_node);
	node = ptr_to_node(cursor);
	// Leaves first, so that none is missed if the node is split meanwhile.
	for (int i = 0; i < FAN_OUT; i++) {
		assoc_array_ptr *ptr = rcu_dereference(node->slots[i]);
		if (ptr && is_leaf(ptr)) {
			int ret = iterator(ptr_to_leaf(ptr), iterator_data);
			if (ret)
				return ret;
		}
	}
	slot = 0;

continue_node:
	for (; slot < FAN_OUT; slot++) {
		assoc_array_ptr *ptr = rcu_dereference(node->slots[slot]);
		if (ptr && is_meta(ptr)) {
			cursor = ptr;
			goto descend;
		}
	}
	{
		assoc_array_ptr *parent = rcu_dereference(node->back_pointer);
		slot = READ_ONCE(node->parent_slot);
		if (parent && is_shortcut(parent)) {
			assoc_array_shortcut *sc = ptr_to_shortcut(parent);
			parent = rcu_dereference(sc->back_pointer);
			slot = READ_ONCE(sc->parent_slot);
		}
		if (!parent)
			return 0;
		node = ptr_to_node(parent);
		slot++;
		goto continue_node;
	}
}

struct assoc_array_edit *assoc_array_insert(struct assoc_array *array,
					    const struct assoc_array_ops *ops,
					    const void *index_key, void *object)
{
	ASSOC_CHECK(object && is_meta(leaf_to_ptr(object)));
	assoc_array_edit *edit = new_edit(array, ops);
	if (!edit)
		return ERR_PTR(-ENOMEM);
	edit->leaf = leaf_to_ptr(object);
	edit->adjust_count_by = 1;

	walk_result result;
	bool ok;
	switch (assoc_array_walk(array, ops, index_key, &result)) {
	case walk_status::empty:
		ok = insert_in_empty_tree(edit);
		break;
	case walk_status::terminal_node:
		ok = insert_into_terminal_node(edit, ops, index_key, &result);
		break;
	default:
		ok = insert_at_wrong_shortcut(edit, ops, index_key, &result);
		break;
	}
	if (!ok) {
		assoc_array_cancel_edit(edit);
		return ERR_PTR(-ENOMEM);
	}
	return edit;
}

void assoc_array_insert_set_object(struct assoc_array_edit *edit, void *object)
{
	BUG_ON(!object);
	edit->leaf = leaf_to_ptr(object);
}

struct assoc_array_edit *assoc_array_delete(struct assoc_array *array,
					    const struct assoc_array_ops *ops,
					    const void *index_key)
{
	walk_result result;
	if (assoc_array_walk(array, ops, index_key, &result) != walk_status::terminal_node)
		return nullptr;

	assoc_array_node *node = result.terminal_node.node;
	int slot = -1;
	for (int i = 0; i < FAN_OUT; i++) {
		assoc_array_ptr *ptr = node->slots[i];
		if (ptr && is_leaf(ptr) && ops->compare_object(ptr_to_leaf(ptr), index_key)) {
			slot = i;
			break;
		}
	}
	if (slot < 0)
		return nullptr;
	ASSOC_CHECK(array->nr_leaves_on_tree == 0);

	assoc_array_edit *edit = new_edit(array, ops);
	if (!edit)
		return ERR_PTR(-ENOMEM);
	edit->dead_leaf = node->slots[slot];
	edit->set[0].ptr = &node->slots[slot];
	edit->set[0].to = nullptr;
	edit->adjust_count_on = node;
	edit->adjust_count_by = -1;

	if (array->nr_leaves_on_tree == 1) {
		// The last leaf: the whole tree goes.
		edit->set[1].ptr = &array->root;
		edit->set[1].to = nullptr;
		edit->adjust_count_on = nullptr;
		edit->excised_subtree = array->root;
		return edit;
	}

	if (node->nr_leaves_on_branch <= FAN_OUT + 1) {
		// Few enough leaves to fit in one node: find the highest ancestor
		// that also has no more and fold its subtree into a single node.
		bool has_meta = false;
		for (auto *ptr : node->slots)
			if (ptr && is_meta(ptr))
				has_meta = true;

		assoc_array_node *top = node;
		bool climbed = false;
		for (;;) {
			assoc_array_ptr *up = top->back_pointer;
			if (up && is_shortcut(up))
				up = ptr_to_shortcut(up)->back_pointer;
			if (!up)
				break;
			assoc_array_node *p = ptr_to_node(up);
			if (p->nr_leaves_on_branch > FAN_OUT + 1)
				break;
			top = p;
			climbed = true;
		}

		if (has_meta || climbed) {
			assoc_array_node *n = new_node(edit, 0);
			if (!n) {
				assoc_array_cancel_edit(edit);
				return ERR_PTR(-ENOMEM);
			}
			n->back_pointer = top->back_pointer;
			n->parent_slot = top->parent_slot;
			n->nr_leaves_on_branch = top->nr_leaves_on_branch;
			int copied = collect_leaves(node_to_ptr(top), edit->dead_leaf, n->slots, 0);
			ASSOC_CHECK((unsigned long)copied != top->nr_leaves_on_branch - 1);
			edit->set[0].ptr = owner_slot(array, top->back_pointer, top->parent_slot);
			edit->set[0].to = node_to_ptr(n);
			edit->excised_subtree = node_to_ptr(top);
			edit->adjust_count_on = n;
		}
	}
	return edit;
}

struct assoc_array_edit *assoc_array_clear(struct assoc_array *array,
					   const struct assoc_array_ops *ops)
{
	if (!array->root)
		return nullptr;
	assoc_array_edit *edit = new_edit(array, ops);
	if (!edit)
		return ERR_PTR(-ENOMEM);
	edit->set[0].ptr = &array->root;
	edit->set[0].to = nullptr;
	edit->excised_subtree = array->root;
	edit->ops_for_excised_subtree = ops;
	return edit;
}

void assoc_array_apply_edit(struct assoc_array_edit *edit)
{
	smp_wmb();
	if (edit->leaf_p)
		*edit->leaf_p = edit->leaf;

	smp_wmb();
	for (auto &s : edit->set_parent_slot)
		if (s.p)
			*s.p = s.to;

	smp_wmb();
	for (auto *bp : edit->set_backpointers)
		if (bp)
			*bp = edit->set_backpointers_to;

	smp_wmb();
	for (auto &s : edit->set)
		if (s.ptr)
			rcu_assign_pointer(*s.ptr, s.to);

	assoc_array *array = edit->array;
	if (!array->root) {
		array->nr_leaves_on_tree = 0;
	} else if (edit->adjust_count_on) {
		assoc_array_node *node = edit->adjust_count_on;
		for (;;) {
			node->nr_leaves_on_branch += edit->adjust_count_by;
			assoc_array_ptr *up = node->back_pointer;
			if (!up)
				break;
			if (is_shortcut(up)) {
				up = ptr_to_shortcut(up)->back_pointer;
				if (!up)
					break;
				ASSOC_CHECK(is_shortcut(up));
			}
			node = ptr_to_node(up);
		}
		array->nr_leaves_on_tree += edit->adjust_count_by;
	}
	call_rcu(&edit->rcu, assoc_array_rcu_cleanup);
}

void assoc_array_cancel_edit(struct assoc_array_edit *edit)
{
	for (auto *p : edit->new_meta)
		if (p)
			kfree(ptr_to_node(p));
	kfree(edit);
}

void assoc_array_destroy(struct assoc_array *array, const struct assoc_array_ops *ops)
{
	assoc_array_destroy_subtree(array->root, ops);
	array->root = nullptr;
	array->nr_leaves_on_tree = 0;
}

CXX_BEGIN
namespace {

struct gc_ctx {
	const assoc_array_ops *ops;
	bool (*keep)(void *object, void *data);
	void *data;
};

unsigned long branch_leaves(assoc_array_ptr *p)
{
	if (is_shortcut(p))
		p = ptr_to_shortcut(p)->next_node;
	return ptr_to_node(p)->nr_leaves_on_branch;
}

void set_back(assoc_array_ptr *child, assoc_array_ptr *back, int slot)
{
	if (is_node(child)) {
		ptr_to_node(child)->back_pointer = back;
		ptr_to_node(child)->parent_slot = slot;
	} else {
		ptr_to_shortcut(child)->back_pointer = back;
		ptr_to_shortcut(child)->parent_slot = slot;
	}
}

// Fold children that fit into this node's free slots, until nothing more fits.
void gc_compress(assoc_array_node *n)
{
	for (;;) {
		int free = 0;
		unsigned long leaves = 0;
		for (auto *p : n->slots) {
			if (!p)
				free++;
			else if (is_leaf(p))
				leaves++;
		}
		bool kept_child = false;
		for (int i = 0; i < FAN_OUT; i++) {
			assoc_array_ptr *p = n->slots[i];
			if (!p || is_leaf(p))
				continue;
			unsigned long cl = branch_leaves(p);
			if (cl > (unsigned long)free + 1) {
				leaves += cl;
				kept_child = true;
				continue;
			}
			ASSOC_CHECK(is_shortcut(p));
			assoc_array_node *child = ptr_to_node(p);
			n->slots[i] = nullptr;
			free++;
			int to = 0;
			for (auto *q : child->slots) {
				if (!q)
					continue;
				ASSOC_CHECK(is_meta(q));
				while (to < FAN_OUT && n->slots[to])
					to++;
				ASSOC_CHECK(to >= FAN_OUT);
				n->slots[to] = q;
				free--;
				leaves++;
			}
			kfree(child);
		}
		n->nr_leaves_on_branch = leaves;
		if (!(kept_child && leaves <= FAN_OUT))
			return;
	}
}

// Copy a subtree keeping only approved leaves; returns the new piece (with
// its back pointer set) or an error pointer with nothing left allocated.
assoc_array_ptr *gc_copy(gc_ctx *ctx, assoc_array_ptr *cursor, assoc_array_ptr *back, int pslot)
{
	if (is_shortcut(cursor)) {
		assoc_array_shortcut *old = ptr_to_shortcut(cursor);
		auto *s = (assoc_array_shortcut *)kmemdup(old, shortcut_size(old->skip_to_level),
							  GFP_KERNEL);
		if (!s)
			return ERR_PTR(-ENOMEM);
		s->back_pointer = back;
		s->parent_slot = pslot;
		assoc_array_ptr *next = gc_copy(ctx, old->next_node, shortcut_to_ptr(s), 0);
		if (IS_ERR(next)) {
			kfree(s);
			return next;
		}
		s->next_node = next;
		if (is_shortcut(next)) {
			// The node below collapsed into its own shortcut: one shortcut
			// (the lower, with the longer key) replaces both.
			assoc_array_shortcut *lower = ptr_to_shortcut(next);
			lower->back_pointer = back;
			lower->parent_slot = pslot;
			kfree(s);
			return next;
		}
		if (ptr_to_node(next)->nr_leaves_on_branch <= FAN_OUT) {
			// Only leaves remain below: the node can sit here itself.
			set_back(next, back, pslot);
			kfree(s);
			return next;
		}
		return shortcut_to_ptr(s);
	}

	assoc_array_node *old = ptr_to_node(cursor);
	auto *n = (assoc_array_node *)kzalloc(sizeof(assoc_array_node), GFP_KERNEL);
	if (!n)
		return ERR_PTR(-ENOMEM);
	n->back_pointer = back;
	n->parent_slot = pslot;
	for (int i = 0; i < FAN_OUT; i++) {
		assoc_array_ptr *p = old->slots[i];
		if (!p)
			continue;
		if (is_leaf(p)) {
			if (ctx->keep(ptr_to_leaf(p), ctx->data))
				n->slots[i] = p;
			continue;
		}
		assoc_array_ptr *c = gc_copy(ctx, p, node_to_ptr(n), i);
		if (IS_ERR(c)) {
			n->back_pointer = nullptr;
			assoc_array_destroy_subtree(node_to_ptr(n), ctx->ops);
			return c;
		}
		n->slots[i] = c;
	}
	gc_compress(n);

	// A node left holding only a shortcut gives way to it.
	int used = 0, last = -1;
	for (int i = 0; i < FAN_OUT; i++)
		if (n->slots[i]) {
			used++;
			last = i;
		}
	if (used == 1 && is_shortcut(n->slots[last])) {
		assoc_array_ptr *s = n->slots[last];
		set_back(s, back, pslot);
		kfree(n);
		return s;
	}
	return node_to_ptr(n);
}

} // namespace
CXX_END

int assoc_array_gc(struct assoc_array *array, const struct assoc_array_ops *ops,
		   bool (*iterator)(void *object, void *iterator_data), void *iterator_data)
{
	if (!array->root)
		return 0;
	assoc_array_edit *edit = new_edit(array, ops);
	if (!edit)
		return -ENOMEM;

	gc_ctx ctx{ops, iterator, iterator_data};
	assoc_array_ptr *root = gc_copy(&ctx, array->root, nullptr, 0);
	if (IS_ERR(root)) {
		kfree(edit);
		return -ENOMEM;
	}
	edit->set[0].ptr = &array->root;
	edit->set[0].to = root;
	edit->excised_subtree = array->root;
	edit->ops_for_excised_subtree = ops;
	assoc_array_apply_edit(edit);
	array->nr_leaves_on_tree = branch_leaves(root);
	return 0;
}

KERNEL_END
