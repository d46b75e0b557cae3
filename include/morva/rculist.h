// List operations that lock-free readers may walk under rcu_read_lock while a
// writer, holding the list's lock, changes it.
#pragma once
#include "morva/list.h"
#include "morva/rcupdate.h"

KERNEL_BEGIN

inline void __list_add_rcu(struct list_head *n, struct list_head *prev, struct list_head *next)
{
	n->next = next;
	n->prev = prev;
	// Publish the fully linked node: a reader that sees it sees its links.
	rcu_assign_pointer(prev->next, n);
	next->prev = n;
}

inline void list_add_rcu(struct list_head *n, struct list_head *head)
{
	__list_add_rcu(n, head, head->next);
}

inline void list_add_tail_rcu(struct list_head *n, struct list_head *head)
{
	__list_add_rcu(n, head->prev, head);
}

// Readers may still be on the node: only the backward link is poisoned, the
// forward link stays valid until a grace period has passed.
inline void list_del_rcu(struct list_head *entry)
{
	entry->next->prev = entry->prev;
	WRITE_ONCE(entry->prev->next, entry->next);
	entry->prev = LIST_POISON2;
}

KERNEL_END

#define list_entry_rcu(ptr, type, member) container_of(::kernel::rcu_dereference(ptr), type, member)

#define list_for_each_entry_rcu(pos, head, member)                                                 \
	for (pos = list_entry_rcu((head)->next, __typeof__(*pos), member); &pos->member != (head); \
	     pos = list_entry_rcu(pos->member.next, __typeof__(*pos), member))
