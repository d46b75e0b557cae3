// Priority-sorted lists.
#include "morva/plist.h"
#include "morva/bug.h"
#include "morva/text_warn.h"

// Keeps nodes sorted by ascending prio on two linked lists. node_list holds the full order, while
// prio_list joins just the first node of each run of equal prio, so that plist_add can step over
// whole runs. Deletion and requeueing hand that leading place on to another node of the run.
KERNEL_BEGIN

CXX_BEGIN
namespace {
bool warned_linked;
} // namespace
CXX_END

void plist_add(struct plist_node *node, struct plist_head *head)
{
	struct plist_node *first, *iter, *prev = nullptr, *last, *reverse_iter;
	struct list_head *node_next = &head->node_list;

	// A linked node would be spliced in twice: refuse it.
	if (!plist_node_empty(node) || !list_empty(&node->prio_list)) {
		TEXT_WARN_ONCE(warned_linked, "lib/plist", nullptr);
		return;
	}

	if (plist_head_empty(head))
		goto ins_node;

	first = iter = plist_first(head);
	last = reverse_iter = list_entry(first->prio_list.prev, struct plist_node, prio_list);

	// Walk the priority list from both ends at once.
	do {
		if (node->prio < iter->prio) {
			node_next = &iter->node_list;
			break;
		} else if (node->prio >= reverse_iter->prio) {
			// Equal priorities keep their order of arrival, so the node goes behind the whole run.
			// After the last run iter wraps to the first, and node_next stays at the head, which
			// means the tail.
			prev = reverse_iter;
			iter = list_entry(reverse_iter->prio_list.next, struct plist_node, prio_list);
			if (likely(reverse_iter != last))
				node_next = &iter->node_list;
			break;
		}
		prev = iter;
		iter = list_entry(iter->prio_list.next, struct plist_node, prio_list);
		reverse_iter = list_entry(reverse_iter->prio_list.prev, struct plist_node, prio_list);
	} while (iter != first);

	// Only the first node of a new priority joins prio_list.
	if (!prev || prev->prio != node->prio)
		list_add_tail(&node->prio_list, &iter->prio_list);
ins_node:
	list_add_tail(&node->node_list, node_next);
}

void plist_del(struct plist_node *node, struct plist_head *head)
{
	if (!list_empty(&node->prio_list)) {
		if (node->node_list.next != &head->node_list) {
			struct plist_node *next = list_entry(node->node_list.next, struct plist_node, node_list);
			// The next of the same priority takes over the run.
			if (list_empty(&next->prio_list))
				list_add(&next->prio_list, &node->prio_list);
		}
		list_del_init(&node->prio_list);
	}
	list_del_init(&node->node_list);
}

void plist_requeue(struct plist_node *node, struct plist_head *head)
{
	struct plist_node *iter;
	struct list_head *node_next = &head->node_list;

	BUG_ON(plist_head_empty(head));
	BUG_ON(plist_node_empty(node));

	if (node == plist_last(head))
		return;
	iter = plist_next(node);
	if (node->prio != iter->prio)
		return;

	// Once plist_del is done another node leads the run, so this one re-enters at its end on
	// node_list alone.
	plist_del(node, head);
	plist_for_each_continue(iter, head) {
		if (node->prio != iter->prio) {
			node_next = &iter->node_list;
			break;
		}
	}
	list_add_tail(&node->node_list, node_next);
}

KERNEL_END
