// Disjoint-set forest with path splitting and union by rank.
#pragma once
#include "morva/types.h"

KERNEL_BEGIN

struct uf_node {
	struct uf_node *parent; // a root points to itself
	unsigned int rank;
};

#define UF_INIT_NODE(node) {&(node), 0}

inline void uf_node_init(struct uf_node *node)
{
	node->parent = node;
	node->rank = 0;
}

struct uf_node *uf_find(struct uf_node *node);
void uf_union(struct uf_node *node1, struct uf_node *node2);

KERNEL_END
