// Priority-sorted lists: every node on the node list in priority order
// (lower first, FIFO among equals); one node per distinct priority also on
// the priority list, so insertion costs O(distinct priorities). The caller
// locks.
#pragma once
#include "morva/list.h"

KERNEL_BEGIN

struct plist_head {
	struct list_head node_list;
};

struct plist_node {
	int prio;
	struct list_head prio_list;
	struct list_head node_list;
};

#define PLIST_HEAD_INIT(head) {LIST_HEAD_INIT((head).node_list)}
#define PLIST_HEAD(head) ::kernel::plist_head head = PLIST_HEAD_INIT(head)
#define PLIST_NODE_INIT(node, __prio) {(__prio), LIST_HEAD_INIT((node).prio_list), LIST_HEAD_INIT((node).node_list)}

// Adding a node that is already linked is a caller bug: it warns once and
// is skipped rather than corrupting both lists.
void plist_add(struct plist_node *node, struct plist_head *head);
void plist_del(struct plist_node *node, struct plist_head *head);
void plist_requeue(struct plist_node *node, struct plist_head *head);

inline void plist_head_init(struct plist_head *head) { INIT_LIST_HEAD(&head->node_list); }
inline void plist_node_init(struct plist_node *node, int prio)
{
	node->prio = prio;
	INIT_LIST_HEAD(&node->prio_list);
	INIT_LIST_HEAD(&node->node_list);
}
inline bool plist_head_empty(const struct plist_head *head) { return list_empty(&head->node_list); }
inline bool plist_node_empty(const struct plist_node *node) { return list_empty(&node->node_list); }
inline struct plist_node *plist_first(const struct plist_head *head)
{
	return list_entry(head->node_list.next, struct plist_node, node_list);
}
inline struct plist_node *plist_last(const struct plist_head *head)
{
	return list_entry(head->node_list.prev, struct plist_node, node_list);
}
inline struct plist_node *plist_next(struct plist_node *pos)
{
	return list_entry(pos->node_list.next, struct plist_node, node_list);
}
inline struct plist_node *plist_prev(struct plist_node *pos)
{
	return list_entry(pos->node_list.prev, struct plist_node, node_list);
}

KERNEL_END

#define plist_for_each(pos, head) list_for_each_entry(pos, &(head)->node_list, node_list)
#define plist_for_each_continue(pos, head) list_for_each_entry_continue(pos, &(head)->node_list, node_list)
#define plist_for_each_safe(pos, n, head) list_for_each_entry_safe(pos, n, &(head)->node_list, node_list)
#define plist_for_each_entry(pos, head, mem) list_for_each_entry(pos, &(head)->node_list, mem.node_list)
#define plist_for_each_entry_safe(pos, n, head, m) list_for_each_entry_safe(pos, n, &(head)->node_list, m.node_list)
#define plist_first_entry(head, type, member) container_of(::kernel::plist_first(head), type, member)
#define plist_last_entry(head, type, member) container_of(::kernel::plist_last(head), type, member)
