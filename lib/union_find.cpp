// Union-find.
#include "morva/union_find.h"

// Merges disjoint sets held as parent-linked trees, where a root is its own parent; lookups
// shorten the path they walk, and union by rank raises a rank only on ties.
KERNEL_BEGIN

struct uf_node *uf_find(struct uf_node *node)
{
	struct uf_node *parent;
	while (node->parent != node) {
		parent = node->parent;
		node->parent = parent->parent; // path splitting
		node = parent;
	}
	return node;
}

void uf_union(struct uf_node *node1, struct uf_node *node2)
{
	struct uf_node *root1 = uf_find(node1);
	struct uf_node *root2 = uf_find(node2);
	if (root1 == root2)
		return;
	if (root1->rank < root2->rank) {
		root1->parent = root2;
	} else if (root1->rank > root2->rank) {
		root2->parent = root1;
	} else {
		root2->parent = root1;
		root1->rank++;
	}
}

KERNEL_END
