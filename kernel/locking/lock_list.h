// List helpers for the lock and wait-queue code, on struct list_head.
// Unlinked entries get the list poison values, as list_del leaves them.
#pragma once
#include "morva/types.h"
#if __has_include("morva/list.h")
#include "morva/list.h"
#elif !defined(MORVA_LIST_HEAD_DEFINED)
#define MORVA_LIST_HEAD_DEFINED
KERNEL_BEGIN
struct list_head {
	struct list_head *next, *prev;
};
KERNEL_END
#endif

KERNEL_BEGIN
CXX_BEGIN
namespace lk {

#define LK_POISON1 ((struct list_head *)0x100)
#define LK_POISON2 ((struct list_head *)0x122)

inline void init(struct list_head *h)
{
	__atomic_store_n(&h->next, h, __ATOMIC_RELAXED);
	h->prev = h;
}
inline bool empty(const struct list_head *h) { return __atomic_load_n(&h->next, __ATOMIC_RELAXED) == h; }
inline void insert(struct list_head *n, struct list_head *prev, struct list_head *next)
{
	next->prev = n;
	n->next = next;
	n->prev = prev;
	__atomic_store_n(&prev->next, n, __ATOMIC_RELAXED);
}
// After `pos` / before `pos` (at the tail when pos is the head).
inline void add(struct list_head *n, struct list_head *pos) { insert(n, pos, pos->next); }
inline void add_tail(struct list_head *n, struct list_head *pos) { insert(n, pos->prev, pos); }
inline void unlink(struct list_head *n)
{
	n->next->prev = n->prev;
	__atomic_store_n(&n->prev->next, n->next, __ATOMIC_RELAXED);
}
inline void del(struct list_head *n)
{
	unlink(n);
	n->next = LK_POISON1;
	n->prev = LK_POISON2;
}
inline void del_init(struct list_head *n)
{
	unlink(n);
	init(n);
}
// Moves every entry of `from` onto the empty `to`, leaving `from` empty.
inline void splice_init(struct list_head *from, struct list_head *to)
{
	if (empty(from)) {
		init(to);
		return;
	}
	to->next = from->next;
	to->prev = from->prev;
	to->next->prev = to;
	to->prev->next = to;
	init(from);
}

} // namespace lk
CXX_END
KERNEL_END

#define lk_entry(ptr, type, member) ((type *)((char *)(ptr) - __builtin_offsetof(type, member)))
