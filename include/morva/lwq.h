// Light-weight queue: a FIFO on a lock-less list. Producers never lock;
// consumers serialise on a small lock.
#pragma once
#include "morva/llist.h"
#include "morva/spinlock.h"

KERNEL_BEGIN

struct lwq_node {
	struct llist_node node;
};

struct lwq {
	spinlock_t lock;
	struct llist_node *ready; // next to hand out; (void *)1 while refilling
	struct llist_head new_;   // newest first
};

struct llist_node *__lwq_dequeue(struct lwq *q);
struct llist_node *lwq_dequeue_all(struct lwq *q);

inline void lwq_init(struct lwq *q)
{
	spin_lock_init(&q->lock);
	q->ready = nullptr;
	init_llist_head(&q->new_);
}

inline bool lwq_empty(struct lwq *q)
{
	return smp_load_acquire(&q->ready) == nullptr && llist_empty(&q->new_);
}

// true when the queue was empty.
inline bool lwq_enqueue(struct lwq_node *n, struct lwq *q)
{
	return llist_add(&n->node, &q->new_) && smp_load_acquire(&q->ready) == nullptr;
}

inline bool lwq_enqueue_batch(struct llist_node *n, struct lwq *q)
{
	struct llist_node *e = n;
	if (!n)
		return false;
	while (e->next)
		e = e->next;
	return llist_add_batch(n, e, &q->new_) && smp_load_acquire(&q->ready) == nullptr;
}

KERNEL_END

#define lwq_dequeue(q, type, member)                                                          \
	({                                                                                    \
		::kernel::llist_node *_n = ::kernel::__lwq_dequeue(q);                        \
		_n ? container_of(_n, type, member.node) : nullptr;                           \
	})
