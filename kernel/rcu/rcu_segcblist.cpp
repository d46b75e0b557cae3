// RCU callback lists: plain lists, and segmented lists whose segments move
// by their tail pointers as grace periods are assigned and end.
#include "morva/rcu_segcblist.h"
#include "rcu.h"

// Keeps callbacks on singly linked lists that store the address of the last next pointer, so
// appending needs no walk. A segmented list is one chain cut by seg_tail, and an empty segment has
// the same tail as the one before it. Callbacks enter at SEG_NEXT, accelerate gives them a
// grace-period number, advance moves those whose period has ended to SEG_DONE, and the extract
// functions unhook them into a plain list. The total in count is kept apart from the per-segment
// counts: extraction leaves it alone, so the caller must correct it. No lock is taken here and
// counts change by plain read-modify-write, so callers must serialize updates.
KERNEL_BEGIN

// --- plain lists -------------------------------------------------------------

void rcu_cblist_init(struct rcu_cblist *rclp)
{
	rclp->first = nullptr;
	rclp->tail = &rclp->first;
	rclp->count = 0;
}

// The tail is &first on an empty list, so one store covers both cases. rhp->next is not written;
// the caller must have cleared it.
void rcu_cblist_enqueue(struct rcu_cblist *rclp, struct callback_head *rhp)
{
	*rclp->tail = rhp;
	rclp->tail = &rhp->next;
	WRITE_ONCE(rclp->count, rclp->count + 1);
}

// Overwrites drclp with all of srclp, then leaves srclp holding just rhp, or empty when rhp is
// null.
void rcu_cblist_flush_enqueue(struct rcu_cblist *drclp, struct rcu_cblist *srclp, struct callback_head *rhp)
{
	drclp->first = srclp->first;
	// An empty source's tail points into srclp itself and must not be copied.
	drclp->tail = srclp->first ? srclp->tail : &drclp->first;
	drclp->count = srclp->count;
	if (!rhp) {
		rcu_cblist_init(srclp);
	} else {
		rhp->next = nullptr;
		srclp->first = rhp;
		srclp->tail = &rhp->next;
		WRITE_ONCE(srclp->count, 1l);
	}
}

struct callback_head *rcu_cblist_dequeue(struct rcu_cblist *rclp)
{
	struct callback_head *rhp = rclp->first;
	if (!rhp)
		return nullptr;
	rclp->count--;
	rclp->first = rhp->next;
	// The tail still points into the removed callback; without the reset the next enqueue would
	// write there.
	if (!rclp->first)
		rclp->tail = &rclp->first;
	return rhp;
}

// --- segmented lists ---------------------------------------------------------

namespace {

void set_seglen(struct rcu_segcblist *rsclp, int seg, long v) { WRITE_ONCE(rsclp->seg_count[seg], v); }
void add_seglen(struct rcu_segcblist *rsclp, int seg, long v)
{
	WRITE_ONCE(rsclp->seg_count[seg], rsclp->seg_count[seg] + v);
}
// Moves segment from's count into segment to.
void move_seglen(struct rcu_segcblist *rsclp, int from, int to)
{
	// Moving a segment onto itself would lose its count: 5 would become 10, then 0.
	if (from == to)
		return;
	long len = rsclp->seg_count[from];
	if (!len)
		return;
	add_seglen(rsclp, to, len);
	set_seglen(rsclp, from, 0);
}

} // namespace

void rcu_segcblist_init(struct rcu_segcblist *rsclp)
{
	rsclp->first = nullptr;
	for (int i = 0; i < SEG_COUNT; i++) {
		rsclp->seg_tail[i] = &rsclp->first;
		set_seglen(rsclp, i, 0);
	}
	WRITE_ONCE(rsclp->count, 0l);
	rsclp->flags = SEGCB_ENABLED;
}

void rcu_segcblist_disable(struct rcu_segcblist *rsclp)
{
	WARN_ON_ONCE(!rcu_segcblist_empty(rsclp));
	WARN_ON_ONCE(rcu_segcblist_n_cbs(rsclp));
	rsclp->flags &= (u8)~SEGCB_ENABLED;
}

// The barriers order the new total against the caller's list accesses on both sides.
void rcu_segcblist_add_len(struct rcu_segcblist *rsclp, long v)
{
	smp_mb();
	WRITE_ONCE(rsclp->count, rsclp->count + v);
	smp_mb();
}

void rcu_segcblist_inc_len(struct rcu_segcblist *rsclp) { rcu_segcblist_add_len(rsclp, 1); }

long rcu_segcblist_get_seglen(struct rcu_segcblist *rsclp, int seg) { return READ_ONCE(rsclp->seg_count[seg]); }

// Differs from count between an extraction and the caller's correction of the total.
long rcu_segcblist_n_segment_cbs(struct rcu_segcblist *rsclp)
{
	long len = 0;
	for (int i = 0; i < SEG_COUNT; i++)
		len += rcu_segcblist_get_seglen(rsclp, i);
	return len;
}

bool rcu_segcblist_ready_cbs(struct rcu_segcblist *rsclp)
{
	return rcu_segcblist_is_enabled(rsclp) && &rsclp->first != READ_ONCE(rsclp->seg_tail[SEG_DONE]);
}

bool rcu_segcblist_pend_cbs(struct rcu_segcblist *rsclp)
{
	return rcu_segcblist_is_enabled(rsclp) && !rcu_segcblist_restempty(rsclp, SEG_DONE);
}

struct callback_head *rcu_segcblist_first_cb(struct rcu_segcblist *rsclp)
{
	return rcu_segcblist_is_enabled(rsclp) ? rsclp->first : nullptr;
}

struct callback_head *rcu_segcblist_first_pend_cb(struct rcu_segcblist *rsclp)
{
	// The done tail is the link behind the last ready callback, or first if none is ready, so
	// following it gives the first callback still waiting.
	return rcu_segcblist_is_enabled(rsclp) ? *rsclp->seg_tail[SEG_DONE] : nullptr;
}

bool rcu_segcblist_nextgp(struct rcu_segcblist *rsclp, unsigned long *lp)
{
	if (!rcu_segcblist_pend_cbs(rsclp))
		return false;
	*lp = rsclp->seg_gp_seq[SEG_WAIT];
	return true;
}

void rcu_segcblist_enqueue(struct rcu_segcblist *rsclp, struct callback_head *rhp)
{
	// The total rises before the callback is linked, so it does not lag behind the list here.
	rcu_segcblist_inc_len(rsclp);
	add_seglen(rsclp, SEG_NEXT, 1);
	rhp->next = nullptr;
	WRITE_ONCE(*rsclp->seg_tail[SEG_NEXT], rhp);
	WRITE_ONCE(rsclp->seg_tail[SEG_NEXT], &rhp->next);
}

// Queues rhp behind every callback present, waiting for the same grace
// period as the latest of them.
bool rcu_segcblist_entrain(struct rcu_segcblist *rsclp, struct callback_head *rhp)
{
	if (!rcu_segcblist_n_cbs(rsclp))
		return false;
	rcu_segcblist_inc_len(rsclp);
	smp_mb();
	rhp->next = nullptr;
	int i = SEG_NEXT;
	// Finds the last occupied segment. If that is SEG_WAIT, rhp joins it and the later, empty
	// segments get the same new tail; if the search ends at SEG_DONE, rhp is ready at once.
	while (i > SEG_DONE && rcu_segcblist_segempty(rsclp, i))
		i--;
	add_seglen(rsclp, i, 1);
	WRITE_ONCE(*rsclp->seg_tail[i], rhp);
	for (; i <= SEG_NEXT; i++)
		WRITE_ONCE(rsclp->seg_tail[i], &rhp->next);
	return true;
}

void rcu_segcblist_extract_done_cbs(struct rcu_segcblist *rsclp, struct rcu_cblist *rclp)
{
	if (!rcu_segcblist_ready_cbs(rsclp))
		return;
	// Assigned, not added, so rclp should arrive empty.
	rclp->count = rcu_segcblist_get_seglen(rsclp, SEG_DONE);
	*rclp->tail = rsclp->first;
	WRITE_ONCE(rsclp->first, *rsclp->seg_tail[SEG_DONE]);
	WRITE_ONCE(*rsclp->seg_tail[SEG_DONE], (struct callback_head *)nullptr);
	rclp->tail = rsclp->seg_tail[SEG_DONE];
	// Runs downward so that SEG_DONE, the value compared with, is reset last. Resetting it first
	// would leave empty later segments pointing into the extracted chain.
	for (int i = SEG_NEXT; i >= SEG_DONE; i--)
		if (rsclp->seg_tail[i] == rsclp->seg_tail[SEG_DONE])
			WRITE_ONCE(rsclp->seg_tail[i], &rsclp->first);
	set_seglen(rsclp, SEG_DONE, 0);
}

void rcu_segcblist_extract_pend_cbs(struct rcu_segcblist *rsclp, struct rcu_cblist *rclp)
{
	if (!rcu_segcblist_pend_cbs(rsclp))
		return;
	rclp->count = 0;
	*rclp->tail = *rsclp->seg_tail[SEG_DONE];
	// Taken before the loop below pulls this tail back to the done tail.
	rclp->tail = rsclp->seg_tail[SEG_NEXT];
	WRITE_ONCE(*rsclp->seg_tail[SEG_DONE], (struct callback_head *)nullptr);
	for (int i = SEG_WAIT; i < SEG_COUNT; i++) {
		rclp->count += rcu_segcblist_get_seglen(rsclp, i);
		WRITE_ONCE(rsclp->seg_tail[i], rsclp->seg_tail[SEG_DONE]);
		set_seglen(rsclp, i, 0);
	}
}

void rcu_segcblist_insert_count(struct rcu_segcblist *rsclp, struct rcu_cblist *rclp)
{
	rcu_segcblist_add_len(rsclp, rclp->count);
}

// rclp's callbacks go in front as ready ones; rclp keeps its count.
void rcu_segcblist_insert_done_cbs(struct rcu_segcblist *rsclp, struct rcu_cblist *rclp)
{
	if (!rclp->first)
		return;
	add_seglen(rsclp, SEG_DONE, rclp->count);
	*rclp->tail = rsclp->first;
	WRITE_ONCE(rsclp->first, rclp->first);
	// Leading empty segments still end at &first and must now end behind the inserted callbacks.
	// The first occupied segment already ends further on, so the walk stops.
	for (int i = SEG_DONE; i < SEG_COUNT; i++) {
		if (&rsclp->first != rsclp->seg_tail[i])
			break;
		WRITE_ONCE(rsclp->seg_tail[i], rclp->tail);
	}
	rclp->first = nullptr;
	rclp->tail = &rclp->first;
}

// The callbacks join SEG_NEXT without a grace-period number and need a later accelerate. rclp
// still points at them, so initialize it before reuse.
void rcu_segcblist_insert_pend_cbs(struct rcu_segcblist *rsclp, struct rcu_cblist *rclp)
{
	if (!rclp->first)
		return;
	add_seglen(rsclp, SEG_NEXT, rclp->count);
	WRITE_ONCE(*rsclp->seg_tail[SEG_NEXT], rclp->first);
	WRITE_ONCE(rsclp->seg_tail[SEG_NEXT], rclp->tail);
}

// With seq 8, SEG_WAIT at 8 and SEG_NEXT_READY at 12, the first becomes done, and the second moves
// down to SEG_WAIT, taking its count and its 12 along.
void rcu_segcblist_advance(struct rcu_segcblist *rsclp, unsigned long seq)
{
	WARN_ON_ONCE(!rcu_segcblist_is_enabled(rsclp));
	if (rcu_segcblist_restempty(rsclp, SEG_DONE))
		return;
	int i;
	for (i = SEG_WAIT; i < SEG_NEXT; i++) {
		if (ulong_cmp_lt(seq, rsclp->seg_gp_seq[i]))
			break;
		WRITE_ONCE(rsclp->seg_tail[SEG_DONE], rsclp->seg_tail[i]);
		move_seglen(rsclp, i, SEG_DONE);
	}
	if (i == SEG_WAIT)
		return;
	for (int j = SEG_WAIT; j < i; j++)
		WRITE_ONCE(rsclp->seg_tail[j], rsclp->seg_tail[SEG_DONE]);
	// A segment still waiting moves down into the emptied ones.
	for (int j = SEG_WAIT; i < SEG_NEXT; i++, j++) {
		// Nothing is left waiting behind the done callbacks.
		if (rsclp->seg_tail[j] == rsclp->seg_tail[SEG_NEXT])
			break;
		WRITE_ONCE(rsclp->seg_tail[j], rsclp->seg_tail[i]);
		move_seglen(rsclp, i, j);
		rsclp->seg_gp_seq[j] = rsclp->seg_gp_seq[i];
	}
}

bool rcu_segcblist_accelerate(struct rcu_segcblist *rsclp, unsigned long seq)
{
	WARN_ON_ONCE(!rcu_segcblist_is_enabled(rsclp));
	if (rcu_segcblist_restempty(rsclp, SEG_DONE))
		return false;
	int i;
	// Looks for the latest occupied segment with an earlier number; everything behind it can share
	// seq. With SEG_WAIT at 8, SEG_NEXT_READY empty and seq 12, the new callbacks go to
	// SEG_NEXT_READY.
	for (i = SEG_NEXT_READY; i > SEG_DONE; i--)
		if (!rcu_segcblist_segempty(rsclp, i) && ulong_cmp_lt(rsclp->seg_gp_seq[i], seq))
			break;
	// Both waiting segments are taken by earlier grace periods, or nothing
	// follows segment i.
	if (rcu_segcblist_restempty(rsclp, i) || ++i >= SEG_NEXT)
		return false;
	for (int j = i + 1; j <= SEG_NEXT; j++)
		move_seglen(rsclp, j, i);
	// Each tail from i on moves to the end of the list, which leaves SEG_NEXT empty for new
	// arrivals.
	for (; i <= SEG_NEXT_READY; i++) {
		WRITE_ONCE(rsclp->seg_tail[i], rsclp->seg_tail[SEG_NEXT]);
		rsclp->seg_gp_seq[i] = seq;
	}
	return true;
}

void rcu_segcblist_merge(struct rcu_segcblist *dst_rsclp, struct rcu_segcblist *src_rsclp)
{
	struct rcu_cblist donecbs, pendcbs;
	rcu_cblist_init(&donecbs);
	rcu_cblist_init(&pendcbs);
	rcu_segcblist_extract_done_cbs(src_rsclp, &donecbs);
	rcu_segcblist_extract_pend_cbs(src_rsclp, &pendcbs);
	// The extractions did not lower the source's total.
	WRITE_ONCE(src_rsclp->count, 0l);
	// Totals go in before the callbacks, as in enqueue.
	rcu_segcblist_insert_count(dst_rsclp, &donecbs);
	rcu_segcblist_insert_count(dst_rsclp, &pendcbs);
	rcu_segcblist_insert_done_cbs(dst_rsclp, &donecbs);
	rcu_segcblist_insert_pend_cbs(dst_rsclp, &pendcbs);
	rcu_segcblist_init(src_rsclp);
}

KERNEL_END
