// Associative array: a radix tree over arbitrarily long index keys, read
// lock-free under RCU and changed through edit scripts that allocate
// everything up front, so that applying them cannot fail.
#pragma once
#include "morva/types.h"
#include "morva/rcupdate.h"

KERNEL_BEGIN

// A tagged pointer: a leaf (bit 0 clear, the caller's object) or metadata
// (bit 0 set; bit 1 clear for a node, set for a shortcut).
struct assoc_array_ptr;

struct assoc_array {
	struct assoc_array_ptr *root;
	unsigned long nr_leaves_on_tree;
};

struct assoc_array_ops {
	// The 32-bit key word containing `level` (a bit offset) of an index key...
	unsigned long (*get_key_chunk)(const void *index_key, int level);
	// ...and of a stored object's key.
	unsigned long (*get_object_key_chunk)(const void *object, int level);
	bool (*compare_object)(const void *object, const void *index_key);
	// Lowest bit position at which the object's key and the index key differ.
	int (*diff_objects)(const void *object, const void *index_key);
	void (*free_object)(void *object);
};

#define ASSOC_ARRAY_FAN_OUT 16
#define ASSOC_ARRAY_FAN_MASK (ASSOC_ARRAY_FAN_OUT - 1)
#define ASSOC_ARRAY_LEVEL_STEP 4
#define ASSOC_ARRAY_LEVEL_STEP_MASK (ASSOC_ARRAY_LEVEL_STEP - 1)
#define ASSOC_ARRAY_KEY_CHUNK_SIZE 32
#define ASSOC_ARRAY_KEY_CHUNK_SHIFT 5
#define ASSOC_ARRAY_KEY_CHUNK_MASK (ASSOC_ARRAY_KEY_CHUNK_SIZE - 1)

struct assoc_array_node {
	struct assoc_array_ptr *back_pointer;
	u8 parent_slot;
	struct assoc_array_ptr *slots[ASSOC_ARRAY_FAN_OUT];
	unsigned long nr_leaves_on_branch;
};

struct assoc_array_shortcut {
	struct assoc_array_ptr *back_pointer;
	int parent_slot;
	int skip_to_level;
	struct assoc_array_ptr *next_node;
	unsigned long index_key[];
};

struct assoc_array_edit {
	struct callback_head rcu;
	struct assoc_array *array;
	const struct assoc_array_ops *ops;
	const struct assoc_array_ops *ops_for_excised_subtree;
	struct assoc_array_ptr *leaf;
	struct assoc_array_ptr **leaf_p;
	struct assoc_array_ptr *dead_leaf;
	struct assoc_array_ptr *new_meta[3];
	struct assoc_array_ptr *excised_meta[2];
	struct assoc_array_ptr *excised_subtree;
	struct assoc_array_ptr **set_backpointers[ASSOC_ARRAY_FAN_OUT];
	struct assoc_array_ptr *set_backpointers_to;
	struct assoc_array_node *adjust_count_on;
	long adjust_count_by;
	struct {
		struct assoc_array_ptr **ptr;
		struct assoc_array_ptr *to;
	} set[2];
	struct {
		u8 *p;
		u8 to;
	} set_parent_slot[1];
	u8 segment_cache[ASSOC_ARRAY_FAN_OUT + 1];
};

static_assert(sizeof(assoc_array_node) == 76, "node layout");
static_assert(sizeof(assoc_array_shortcut) == 16, "shortcut header layout");

inline void assoc_array_init(struct assoc_array *array)
{
	array->root = nullptr;
	array->nr_leaves_on_tree = 0;
}

void *assoc_array_find(const struct assoc_array *array, const struct assoc_array_ops *ops,
		       const void *index_key);
int assoc_array_iterate(const struct assoc_array *array,
			int (*iterator)(const void *object, void *iterator_data), void *iterator_data);
struct assoc_array_edit *assoc_array_insert(struct assoc_array *array,
					    const struct assoc_array_ops *ops,
					    const void *index_key, void *object);
void assoc_array_insert_set_object(struct assoc_array_edit *edit, void *object);
struct assoc_array_edit *assoc_array_delete(struct assoc_array *array,
					    const struct assoc_array_ops *ops,
					    const void *index_key);
struct assoc_array_edit *assoc_array_clear(struct assoc_array *array,
					   const struct assoc_array_ops *ops);
void assoc_array_apply_edit(struct assoc_array_edit *edit);
void assoc_array_cancel_edit(struct assoc_array_edit *edit);
void assoc_array_destroy(struct assoc_array *array, const struct assoc_array_ops *ops);
int assoc_array_gc(struct assoc_array *array, const struct assoc_array_ops *ops,
		   bool (*iterator)(void *object, void *iterator_data), void *iterator_data);

KERNEL_END
