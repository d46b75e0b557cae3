// Circular doubly linked lists (list_head) and hash lists (hlist).
//
// Form: the links are embedded in the records; every operation is an inline
// function with its usual C name. Iteration is written with the
// list_for_each* / hlist_for_each* macros, which take the cursor variable,
// the head and the member name exactly as the callers of these lists expect:
//
//	struct item *it;
//	list_for_each_entry(it, &queue, node)
//		...
//
// The macros need the member's name, which a function cannot take, and they
// keep "continue"/"break" working. The _safe forms allow removing the cursor.
// For plain node walks a range-for is also available:
//	for (struct list_head *p : list_nodes(&queue)) ...
//
// A deleted node gets the poison values below in its links, so a use after
// list_del faults at a recognisable address instead of corrupting a list.
#pragma once
#include "morva/types.h"
#include "morva/compiler.h"
#include "morva/container_of.h"
#include "asm/barrier.h"

// Links and unlinks records by rewriting their neighbours' pointers, so inserting, moving,
// splicing and cutting take constant time and allocate nothing. The head of a list_head list is
// itself a node of the ring, and an empty list is a head that points to itself, which removes the
// null cases. Moves and rotations are built from the same unlink and insert steps. An hlist ends
// in null instead. No function here takes a lock, so callers must serialise changes.
#define LIST_POISON1 ((::kernel::list_head *)0x100)
#define LIST_POISON2 ((::kernel::list_head *)0x122)
#define HLIST_POISON1 ((::kernel::hlist_node *)0x100)
#define HLIST_POISON2 ((::kernel::hlist_node **)0x122)

#ifndef MORVA_LIST_HEAD_DEFINED
#define MORVA_LIST_HEAD_DEFINED
KERNEL_BEGIN
struct list_head {
	struct list_head *next, *prev;
};
KERNEL_END
#endif

KERNEL_BEGIN

struct hlist_head {
	struct hlist_node *first;
};

struct hlist_node {
	// pprev holds the address of the pointer that leads here, either the head's first or the
	// previous node's next, so a node can be unlinked without knowing its head. A null pprev marks
	// a node on no list.
	struct hlist_node *next, **pprev;
};

#define LIST_HEAD_INIT(name) {&(name), &(name)}
#define LIST_HEAD(name) ::kernel::list_head name = LIST_HEAD_INIT(name)

// Required before first use: zeroed links are not an empty list, because list_empty compares next
// with the head's own address. An entry set up this way can be passed to list_del_init harmlessly.
inline void INIT_LIST_HEAD(struct list_head *list)
{
	WRITE_ONCE(list->next, list);
	WRITE_ONCE(list->prev, list);
}

// prev and next must be adjacent, and n must be off any list, since its old links are overwritten
// without unlinking. prev->next is stored in one access because list_empty may read it without a
// lock.
inline void __list_add(struct list_head *n, struct list_head *prev, struct list_head *next)
{
	next->prev = n;
	n->next = next;
	n->prev = prev;
	WRITE_ONCE(prev->next, n);
}

// Inserts n after head (stack order).
inline void list_add(struct list_head *n, struct list_head *head) { __list_add(n, head, head->next); }

// Inserts n before head (queue order).
inline void list_add_tail(struct list_head *n, struct list_head *head) { __list_add(n, head->prev, head); }

// Joins the two neighbours and drops what lay between them. The dropped entry's own links stay as
// they were, so the callers poison, reset or overwrite them.
inline void __list_del(struct list_head *prev, struct list_head *next)
{
	next->prev = prev;
	WRITE_ONCE(prev->next, next);
}

inline void __list_del_entry(struct list_head *entry) { __list_del(entry->prev, entry->next); }

// The entry may be added again afterwards but not deleted twice, and list_empty(entry) is false
// because of the poison. Use list_del_init where either matters.
inline void list_del(struct list_head *entry)
{
	__list_del_entry(entry);
	entry->next = LIST_POISON1;
	entry->prev = LIST_POISON2;
}

inline void list_del_init(struct list_head *entry)
{
	__list_del_entry(entry);
	INIT_LIST_HEAD(entry);
}

// Leaves old's links stale. The order of the stores also makes an empty head work: n->next becomes
// old, old->prev becomes n, n->prev is read back as n, and n->next ends as n, so n is an empty
// head too.
inline void list_replace(struct list_head *old, struct list_head *n)
{
	n->next = old->next;
	n->next->prev = n;
	n->prev = old->prev;
	n->prev->next = n;
}

inline void list_replace_init(struct list_head *old, struct list_head *n)
{
	list_replace(old, n);
	INIT_LIST_HEAD(old);
}

// Exchanges the positions of two entries (of the same or different lists).
inline void list_swap(struct list_head *entry1, struct list_head *entry2)
{
	struct list_head *pos = entry2->prev;
	list_del(entry2);
	list_replace(entry1, entry2);
	// If entry1 directly precedes entry2, the saved position has just been replaced by entry2. For
	// A B, pos is A, B takes A's place, pos becomes B, and A goes in after it, giving B A.
	if (pos == entry1)
		pos = entry2;
	list_add(entry1, pos);
}

// Here list is the entry to move. head->next is read only after the unlink, so moving an entry
// that is already first changes nothing.
inline void list_move(struct list_head *list, struct list_head *head)
{
	__list_del_entry(list);
	list_add(list, head);
}

inline void list_move_tail(struct list_head *list, struct list_head *head)
{
	__list_del_entry(list);
	list_add_tail(list, head);
}

// Moves the run first..last (in that list's order) to the tail of head.
inline void list_bulk_move_tail(struct list_head *head, struct list_head *first, struct list_head *last)
{
	// The run is cut out before it is linked in, so head may belong to the same list: if last was
	// the tail, head->prev has already become first->prev when it is read below. head must not lie
	// inside the run.
	first->prev->next = last->next;
	last->next->prev = first->prev;
	head->prev->next = first;
	first->prev = head->prev;
	last->next = head;
	head->prev = last;
}

inline bool list_is_first(const struct list_head *list, const struct list_head *head) { return list->prev == head; }
inline bool list_is_last(const struct list_head *list, const struct list_head *head) { return list->next == head; }
inline bool list_is_head(const struct list_head *list, const struct list_head *head) { return list == head; }
inline bool list_empty(const struct list_head *head) { return READ_ONCE(head->next) == head; }

// Empty test that tolerates a concurrent list_del_init of the last entry.
inline bool list_empty_careful(const struct list_head *head)
{
	// The acquire pairs with the release in list_del_init_careful, so seeing the reset next also
	// shows the writes made before it. prev is checked too because a removal changes the two links
	// one after the other.
	struct list_head *next = smp_load_acquire(&head->next);
	return next == head && next == READ_ONCE(head->prev);
}

inline void list_del_init_careful(struct list_head *entry)
{
	__list_del_entry(entry);
	// prev is reset before next: next is the link list_empty_careful loads first, so it must be
	// the last one to change.
	WRITE_ONCE(entry->prev, entry);
	smp_store_release(&entry->next, entry);
}

inline bool list_is_singular(const struct list_head *head) { return !list_empty(head) && head->next == head->prev; }

inline void list_rotate_left(struct list_head *head)
{
	// The first entry becomes the last: A B C turns into B C A. In an empty list head->next is
	// head itself, which cannot be moved relative to itself.
	if (!list_empty(head))
		list_move_tail(head->next, head);
}

// Rotates so that list becomes the first entry.
inline void list_rotate_to_front(struct list_head *list, struct list_head *head) { list_move_tail(head, list); }

inline size_t list_count_nodes(const struct list_head *head)
{
	size_t n = 0;
	for (const struct list_head *p = head->next; p != head; p = p->next)
		n++;
	return n;
}

inline void __list_cut_position(struct list_head *list, struct list_head *head, struct list_head *entry)
{
	// The successor must be saved before entry->next is redirected to list. If entry was the last,
	// new_first is head, and the final two stores leave head empty.
	struct list_head *new_first = entry->next;
	list->next = head->next;
	list->next->prev = list;
	list->prev = entry;
	entry->next = list;
	head->next = new_first;
	new_first->prev = head;
}

// Moves head's entries up to and including entry to list (which is
// overwritten).
inline void list_cut_position(struct list_head *list, struct list_head *head, struct list_head *entry)
{
	// An empty head returns with list untouched, not reset. So does a one-entry list when entry is
	// neither that entry nor head.
	if (list_empty(head))
		return;
	if (list_is_singular(head) && head->next != entry && head != entry)
		return;
	// An entry equal to head selects nothing. Otherwise, with A B C D and entry B, list receives A
	// B and head keeps C D.
	if (entry == head)
		INIT_LIST_HEAD(list);
	else
		__list_cut_position(list, head, entry);
}

// Moves head's entries before entry to list (which is overwritten).
inline void list_cut_before(struct list_head *list, struct list_head *head, struct list_head *entry)
{
	if (head->next == entry) {
		INIT_LIST_HEAD(list);
		return;
	}
	// Unlike list_cut_position, entry itself stays: with A B C and entry C, list gets A B and head
	// keeps C. If entry is head, everything moves and the last two stores leave head pointing to
	// itself.
	list->next = head->next;
	list->next->prev = list;
	list->prev = entry->prev;
	list->prev->next = list;
	head->next = entry;
	entry->prev = head;
}

// list must not be empty: its links would then lead to list itself, and that head would be joined
// into the target. This is why the callers test first.
inline void __list_splice(const struct list_head *list, struct list_head *prev, struct list_head *next)
{
	struct list_head *first = list->next;
	struct list_head *last = list->prev;
	first->prev = prev;
	prev->next = first;
	last->next = next;
	next->prev = last;
}

// Joins list at the front of head; list itself is left stale.
inline void list_splice(const struct list_head *list, struct list_head *head)
{
	if (!list_empty(list))
		__list_splice(list, head, head->next);
}

// Order is kept: splicing X Y into A B gives A B X Y here, and X Y A B with list_splice. list
// still points at the moved entries, so initialise it before reuse.
inline void list_splice_tail(struct list_head *list, struct list_head *head)
{
	if (!list_empty(list))
		__list_splice(list, head->prev, head);
}

inline void list_splice_init(struct list_head *list, struct list_head *head)
{
	if (!list_empty(list)) {
		__list_splice(list, head, head->next);
		INIT_LIST_HEAD(list);
	}
}

inline void list_splice_tail_init(struct list_head *list, struct list_head *head)
{
	if (!list_empty(list)) {
		__list_splice(list, head->prev, head);
		INIT_LIST_HEAD(list);
	}
}

// Hash lists: one-pointer heads, so large hash tables stay small.

#define HLIST_HEAD_INIT {nullptr}
#define HLIST_HEAD(name) ::kernel::hlist_head name = {nullptr}

inline void INIT_HLIST_HEAD(struct hlist_head *h) { h->first = nullptr; }

inline void INIT_HLIST_NODE(struct hlist_node *h)
{
	h->next = nullptr;
	h->pprev = nullptr;
}

// INIT_HLIST_NODE and hlist_del_init leave pprev null, but hlist_del leaves poison, so a node
// removed that way does not test as unhashed.
inline bool hlist_unhashed(const struct hlist_node *h) { return !h->pprev; }
inline bool hlist_unhashed_lockless(const struct hlist_node *h) { return !READ_ONCE(h->pprev); }
inline bool hlist_empty(const struct hlist_head *h) { return !READ_ONCE(h->first); }

inline void __hlist_del(struct hlist_node *n)
{
	struct hlist_node *next = n->next;
	struct hlist_node **pprev = n->pprev;
	// The store through pprev updates the head's first or the previous node's next alike, so the
	// first node needs no special case. Only a following node has a back pointer to correct.
	WRITE_ONCE(*pprev, next);
	if (next)
		WRITE_ONCE(next->pprev, pprev);
}

inline void hlist_del(struct hlist_node *n)
{
	__hlist_del(n);
	n->next = HLIST_POISON1;
	n->pprev = HLIST_POISON2;
}

// Safe on an unhashed node.
inline void hlist_del_init(struct hlist_node *n)
{
	// The test is needed because __hlist_del would write through a null pprev.
	if (!hlist_unhashed(n)) {
		__hlist_del(n);
		INIT_HLIST_NODE(n);
	}
}

inline void hlist_add_head(struct hlist_node *n, struct hlist_head *h)
{
	struct hlist_node *first = h->first;
	WRITE_ONCE(n->next, first);
	// The old first node is now reached through n->next, so its pprev must move there. If it still
	// named h->first, removing that node later would drop n as well.
	if (first)
		WRITE_ONCE(first->pprev, &n->next);
	WRITE_ONCE(h->first, n);
	WRITE_ONCE(n->pprev, &h->first);
}

// Inserts n before next, which must be on a list.
inline void hlist_add_before(struct hlist_node *n, struct hlist_node *next)
{
	// next->pprev must be copied before it is redirected to n. The last store then goes through
	// the copy, so inserting before the first node updates the head.
	WRITE_ONCE(n->pprev, next->pprev);
	WRITE_ONCE(n->next, next);
	WRITE_ONCE(next->pprev, &n->next);
	WRITE_ONCE(*(n->pprev), n);
}

// Inserts n after prev, which must be on a list.
inline void hlist_add_behind(struct hlist_node *n, struct hlist_node *prev)
{
	// prev->next must be read before the next store replaces it, or n would point to itself.
	WRITE_ONCE(n->next, prev->next);
	WRITE_ONCE(prev->next, n);
	WRITE_ONCE(n->pprev, &prev->next);
	if (n->next)
		WRITE_ONCE(n->next->pprev, &n->next);
}

// A node that points to itself: hlist_del on it is harmless.
inline void hlist_add_fake(struct hlist_node *n) { n->pprev = &n->next; }
// With pprev naming the node's own next, __hlist_del only writes next back to itself, provided
// next is null. hlist_unhashed is false for such a node.
inline bool hlist_fake(struct hlist_node *h) { return h->pprev == &h->next; }

inline bool hlist_is_singular_node(struct hlist_node *n, struct hlist_head *h)
{
	return !n->next && n->pprev == &h->first;
}

// Moves a whole list from old to n; old becomes empty.
inline void hlist_move_list(struct hlist_head *old, struct hlist_head *n)
{
	n->first = old->first;
	// The first node's pprev still names old->first; left so, removing that node later would
	// change old instead of n. Nodes already on n are not kept, so n should be empty.
	if (n->first)
		n->first->pprev = &n->first;
	old->first = nullptr;
}

inline size_t hlist_count_nodes(struct hlist_head *head)
{
	size_t n = 0;
	for (struct hlist_node *p = head->first; p; p = p->next)
		n++;
	return n;
}

CXX_BEGIN

// Range over the list_head nodes of a list (not the head itself).
struct list_node_range {
	struct list_head *head;
	struct iterator {
		struct list_head *p;
		struct list_head *operator*() const { return p; }
		iterator &operator++()
		{
			// next is read after the loop body has run, so the body must not remove or free the
			// current node. Use list_for_each_safe for that.
			p = p->next;
			return *this;
		}
		bool operator!=(const iterator &o) const { return p != o.p; }
	};
	iterator begin() const { return {head->next}; }
	// The head is the end marker. In an empty list head->next is head, so begin equals end and the
	// body never runs.
	iterator end() const { return {head}; }
};
inline list_node_range list_nodes(struct list_head *head) { return {head}; }

CXX_END

KERNEL_END

#define list_entry(ptr, type, member) container_of(ptr, type, member)
#define list_first_entry(ptr, type, member) list_entry((ptr)->next, type, member)
#define list_last_entry(ptr, type, member) list_entry((ptr)->prev, type, member)
#define list_first_entry_or_null(ptr, type, member)                                          \
	({                                                                                   \
		::kernel::list_head *__head = (ptr);                                         \
		::kernel::list_head *__pos = READ_ONCE(__head->next);                        \
		__pos != __head ? list_entry(__pos, type, member) : nullptr;                 \
	})
#define list_last_entry_or_null(ptr, type, member)                                           \
	(!::kernel::list_empty(ptr) ? list_last_entry(ptr, type, member) : nullptr)

// The cursor's record type, for the _entry forms.
#define __list_cursor_t(pos) std::remove_reference_t<decltype(*(pos))>

#define list_next_entry(pos, member) list_entry((pos)->member.next, __list_cursor_t(pos), member)
#define list_prev_entry(pos, member) list_entry((pos)->member.prev, __list_cursor_t(pos), member)
#define list_next_entry_circular(pos, head, member)                                          \
	(::kernel::list_is_last(&(pos)->member, head) ? list_first_entry(head, __list_cursor_t(pos), member) \
						       : list_next_entry(pos, member))
#define list_prev_entry_circular(pos, head, member)                                          \
	(::kernel::list_is_first(&(pos)->member, head) ? list_last_entry(head, __list_cursor_t(pos), member) \
							: list_prev_entry(pos, member))
#define list_entry_is_head(pos, head, member) (&(pos)->member == (head))

#define list_for_each(pos, head) for (pos = (head)->next; pos != (head); pos = pos->next)
#define list_for_each_prev(pos, head) for (pos = (head)->prev; pos != (head); pos = pos->prev)
#define list_for_each_continue(pos, head) for (pos = pos->next; pos != (head); pos = pos->next)
#define list_for_each_safe(pos, n, head)                                                     \
	for (pos = (head)->next, n = pos->next; pos != (head); pos = n, n = pos->next)
#define list_for_each_prev_safe(pos, n, head)                                                \
	for (pos = (head)->prev, n = pos->prev; pos != (head); pos = n, n = pos->prev)

#define list_for_each_entry(pos, head, member)                                               \
	for (pos = list_first_entry(head, __list_cursor_t(pos), member);                     \
	     !list_entry_is_head(pos, head, member); pos = list_next_entry(pos, member))
#define list_for_each_entry_reverse(pos, head, member)                                       \
	for (pos = list_last_entry(head, __list_cursor_t(pos), member);                      \
	     !list_entry_is_head(pos, head, member); pos = list_prev_entry(pos, member))
// Start at pos if given, else at the head: for list_for_each_entry_continue.
#define list_prepare_entry(pos, head, member) ((pos) ? : list_entry(head, __list_cursor_t(pos), member))
#define list_for_each_entry_continue(pos, head, member)                                      \
	for (pos = list_next_entry(pos, member); !list_entry_is_head(pos, head, member);      \
	     pos = list_next_entry(pos, member))
#define list_for_each_entry_continue_reverse(pos, head, member)                              \
	for (pos = list_prev_entry(pos, member); !list_entry_is_head(pos, head, member);      \
	     pos = list_prev_entry(pos, member))
#define list_for_each_entry_from(pos, head, member)                                          \
	for (; !list_entry_is_head(pos, head, member); pos = list_next_entry(pos, member))
#define list_for_each_entry_from_reverse(pos, head, member)                                  \
	for (; !list_entry_is_head(pos, head, member); pos = list_prev_entry(pos, member))
#define list_for_each_entry_safe(pos, n, head, member)                                       \
	for (pos = list_first_entry(head, __list_cursor_t(pos), member),                     \
	    n = list_next_entry(pos, member);                                                 \
	     !list_entry_is_head(pos, head, member); pos = n, n = list_next_entry(n, member))
#define list_for_each_entry_safe_continue(pos, n, head, member)                              \
	for (pos = list_next_entry(pos, member), n = list_next_entry(pos, member);            \
	     !list_entry_is_head(pos, head, member); pos = n, n = list_next_entry(n, member))
#define list_for_each_entry_safe_from(pos, n, head, member)                                  \
	for (n = list_next_entry(pos, member); !list_entry_is_head(pos, head, member);        \
	     pos = n, n = list_next_entry(n, member))
#define list_for_each_entry_safe_reverse(pos, n, head, member)                               \
	for (pos = list_last_entry(head, __list_cursor_t(pos), member),                      \
	    n = list_prev_entry(pos, member);                                                 \
	     !list_entry_is_head(pos, head, member); pos = n, n = list_prev_entry(n, member))
#define list_safe_reset_next(pos, n, member) n = list_next_entry(pos, member)

#define hlist_entry(ptr, type, member) container_of(ptr, type, member)
#define hlist_entry_safe(ptr, type, member)                                                  \
	({                                                                                   \
		auto ____ptr = (ptr);                                                        \
		____ptr ? hlist_entry(____ptr, type, member) : nullptr;                       \
	})
#define hlist_for_each(pos, head) for (pos = (head)->first; pos; pos = pos->next)
#define hlist_for_each_safe(pos, n, head)                                                    \
	for (pos = (head)->first; pos && ({                                                  \
					  n = pos->next;                                     \
					  1;                                                 \
				  });                                                        \
	     pos = n)
#define hlist_for_each_entry(pos, head, member)                                              \
	for (pos = hlist_entry_safe((head)->first, __list_cursor_t(pos), member); pos;        \
	     pos = hlist_entry_safe((pos)->member.next, __list_cursor_t(pos), member))
#define hlist_for_each_entry_continue(pos, member)                                           \
	for (pos = hlist_entry_safe((pos)->member.next, __list_cursor_t(pos), member); pos;   \
	     pos = hlist_entry_safe((pos)->member.next, __list_cursor_t(pos), member))
#define hlist_for_each_entry_from(pos, member)                                               \
	for (; pos; pos = hlist_entry_safe((pos)->member.next, __list_cursor_t(pos), member))
#define hlist_for_each_entry_safe(pos, n, head, member)                                      \
	for (pos = hlist_entry_safe((head)->first, __list_cursor_t(pos), member);             \
	     pos && ({                                                                       \
		     n = pos->member.next;                                                   \
		     1;                                                                      \
	     });                                                                             \
	     pos = hlist_entry_safe(n, __list_cursor_t(pos), member))
