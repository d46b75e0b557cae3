// The interval trees of the reverse map: the areas that map a file, by
// closed intervals of page offsets [vm_pgoff, vm_pgoff + pages - 1].
#pragma once
#include "morva/rbtree.h"
#include "morva/mm_types.h"

KERNEL_BEGIN

void vma_interval_tree_insert(struct vm_area_struct *node, struct rb_root_cached *root);
// Right after prev, which has the same start offset (fork's copy beside its parent's).
void vma_interval_tree_insert_after(struct vm_area_struct *node, struct vm_area_struct *prev,
				    struct rb_root_cached *root);
void vma_interval_tree_remove(struct vm_area_struct *node, struct rb_root_cached *root);
struct vm_area_struct *vma_interval_tree_iter_first(struct rb_root_cached *root, unsigned long start,
						    unsigned long last);
struct vm_area_struct *vma_interval_tree_iter_next(struct vm_area_struct *node, unsigned long start,
						   unsigned long last);

KERNEL_END
