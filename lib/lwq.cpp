// Light-weight queue consumers.
#include "morva/lwq.h"

// Hands out queued nodes oldest first: they gather newest first on new_, and a consumer holding
// q->lock reverses them into ready and takes from there.
KERNEL_BEGIN

CXX_BEGIN
namespace {
// A non-null mark for ready that is not a node, so it must never be followed or returned.
struct llist_node *const REFILLING = (struct llist_node *)1;
} // namespace
CXX_END

struct llist_node *__lwq_dequeue(struct lwq *q)
{
	struct llist_node *this_node, *ready;
	if (lwq_empty(q))
		return nullptr;
	spin_guard g(&q->lock);
	this_node = q->ready;
	if (!this_node && !llist_empty(&q->new_)) {
		// Seen as non-empty by lock-free empty tests while refilling.
		smp_store_release(&q->ready, REFILLING);
		this_node = llist_reverse_order(llist_del_all(&q->new_));
		if (!this_node)
			q->ready = nullptr;
	}
	if (this_node && this_node != REFILLING) {
		ready = llist_next(this_node);
		q->ready = ready;
		return this_node;
	}
	return nullptr;
}

struct llist_node *lwq_dequeue_all(struct lwq *q)
{
	struct llist_node *r, *t, **ep;
	if (lwq_empty(q))
		return nullptr;
	spin_lock(&q->lock);
	r = q->ready;
	q->ready = nullptr;
	t = llist_del_all(&q->new_);
	spin_unlock(&q->lock);
	// ready holds the older nodes, so the reversed new ones go behind its end.
	ep = &r;
	while (*ep)
		ep = &(*ep)->next;
	*ep = llist_reverse_order(t);
	return r;
}

KERNEL_END
