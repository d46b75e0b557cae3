// Lock-less list: batch add, single-consumer removal, reversal.
#include "morva/llist.h"

KERNEL_BEGIN

bool llist_add_batch(struct llist_node *new_first, struct llist_node *new_last, struct llist_head *head)
{
	struct llist_node *first = READ_ONCE(head->first);
	do {
		new_last->next = first;
	} while (!try_cmpxchg(&head->first, &first, new_first));
	return !first;
}

struct llist_node *llist_del_first(struct llist_head *head)
{
	struct llist_node *entry = smp_load_acquire(&head->first), *next;
	do {
		if (!entry)
			return nullptr;
		// Safe only with one consumer: entry cannot be freed and reused
		// between this read and the swap.
		next = READ_ONCE(entry->next);
	} while (!try_cmpxchg(&head->first, &entry, next));
	return entry;
}

bool llist_del_first_this(struct llist_head *head, struct llist_node *this_node)
{
	struct llist_node *entry = smp_load_acquire(&head->first), *next;
	do {
		if (entry != this_node)
			return false;
		next = READ_ONCE(entry->next);
	} while (!try_cmpxchg(&head->first, &entry, next));
	return true;
}

struct llist_node *llist_reverse_order(struct llist_node *head)
{
	struct llist_node *new_head = nullptr;
	while (head) {
		struct llist_node *tmp = head;
		head = head->next;
		tmp->next = new_head;
		new_head = tmp;
	}
	return new_head;
}

KERNEL_END
