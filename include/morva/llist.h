// Lock-less lists: singly linked stacks that any number of producers push
// onto with compare-and-swap (from any context), taken apart by one
// consumer. llist_del_all (an exchange) is safe against everything;
// llist_del_first and llist_del_first_this need a single consumer.
#pragma once
#include "morva/atomic.h"
#include "morva/container_of.h"

KERNEL_BEGIN

struct llist_node {
	struct llist_node *next;
};

struct llist_head {
	struct llist_node *first;
};

#define LLIST_HEAD_INIT(name) {nullptr}
#define LLIST_HEAD(name) ::kernel::llist_head name = LLIST_HEAD_INIT(name)

bool llist_add_batch(struct llist_node *new_first, struct llist_node *new_last, struct llist_head *head);
struct llist_node *llist_del_first(struct llist_head *head);
bool llist_del_first_this(struct llist_head *head, struct llist_node *this_node);
struct llist_node *llist_reverse_order(struct llist_node *head);

inline void init_llist_head(struct llist_head *list) { list->first = nullptr; }

// A node off any list points to itself (llist_on_list tells).
inline void init_llist_node(struct llist_node *node) { WRITE_ONCE(node->next, node); }
inline bool llist_on_list(const struct llist_node *node) { return READ_ONCE(node->next) != node; }

inline bool llist_empty(const struct llist_head *head) { return READ_ONCE(head->first) == nullptr; }
inline struct llist_node *llist_next(struct llist_node *node) { return node->next; }

// true when the list was empty before.
inline bool llist_add(struct llist_node *n, struct llist_head *head) { return llist_add_batch(n, n, head); }

// Non-atomic forms for lists the caller owns.
inline bool __llist_add_batch(struct llist_node *new_first, struct llist_node *new_last, struct llist_head *head)
{
	new_last->next = head->first;
	head->first = new_first;
	return new_last->next == nullptr;
}
inline bool __llist_add(struct llist_node *n, struct llist_head *head) { return __llist_add_batch(n, n, head); }

// Takes the whole list (newest first).
inline struct llist_node *llist_del_all(struct llist_head *head) { return xchg(&head->first, (struct llist_node *)nullptr); }
inline struct llist_node *__llist_del_all(struct llist_head *head)
{
	struct llist_node *first = head->first;
	head->first = nullptr;
	return first;
}

inline struct llist_node *llist_del_first_init(struct llist_head *head)
{
	struct llist_node *n = llist_del_first(head);
	if (n)
		init_llist_node(n);
	return n;
}

KERNEL_END

#define llist_entry(ptr, type, member) container_of(ptr, type, member)
#define __llist_cursor_t(pos) std::remove_reference_t<decltype(*(pos))>
#define llist_for_each(pos, node) for ((pos) = (node); pos; (pos) = (pos)->next)
#define llist_for_each_safe(pos, n, node) for ((pos) = (node); (pos) && ((n) = (pos)->next, true); (pos) = (n))
#define llist_for_each_entry(pos, node, member)                                               \
	for ((pos) = ((node) ? llist_entry((node), __llist_cursor_t(pos), member) : nullptr); pos; \
	     (pos) = ((pos)->member.next ? llist_entry((pos)->member.next, __llist_cursor_t(pos), member) : nullptr))
#define llist_for_each_entry_safe(pos, n, node, member)                                       \
	for ((pos) = ((node) ? llist_entry((node), __llist_cursor_t(pos), member) : nullptr);   \
	     (pos) && ((n) = ((pos)->member.next ? llist_entry((pos)->member.next, __llist_cursor_t(pos), member) \
						  : nullptr),                                        \
		       true);                                                                        \
	     (pos) = (n))
