// RCU callback lists: a plain list that carries callbacks between lists, and
// the per-CPU list cut into four segments by the grace period each waits
// for. The owner serialises every operation; only the total count is read
// by other CPUs, and it changes between full barriers.
#pragma once
#include "morva/rcupdate.h"

KERNEL_BEGIN

struct rcu_cblist {
	struct callback_head *first;
	struct callback_head **tail;
	long count;
};

enum : int {
	SEG_DONE = 0,       // grace period ended: ready to invoke
	SEG_WAIT = 1,       // waiting for seg_gp_seq[SEG_WAIT]
	SEG_NEXT_READY = 2, // waiting for the later seg_gp_seq[SEG_NEXT_READY]
	SEG_NEXT = 3,       // not yet assigned a grace period
	SEG_COUNT = 4,
};

constexpr u8 SEGCB_ENABLED = 1u << 0;

struct rcu_segcblist {
	struct callback_head *first;
	struct callback_head **seg_tail[SEG_COUNT];
	unsigned long seg_gp_seq[SEG_COUNT];
	long count;
	long seg_count[SEG_COUNT];
	u8 flags;
};

void rcu_cblist_init(struct rcu_cblist *rclp);
void rcu_cblist_enqueue(struct rcu_cblist *rclp, struct callback_head *rhp);
void rcu_cblist_flush_enqueue(struct rcu_cblist *drclp, struct rcu_cblist *srclp, struct callback_head *rhp);
struct callback_head *rcu_cblist_dequeue(struct rcu_cblist *rclp);

void rcu_segcblist_init(struct rcu_segcblist *rsclp);
void rcu_segcblist_disable(struct rcu_segcblist *rsclp);
void rcu_segcblist_add_len(struct rcu_segcblist *rsclp, long v);
void rcu_segcblist_inc_len(struct rcu_segcblist *rsclp);
long rcu_segcblist_get_seglen(struct rcu_segcblist *rsclp, int seg);
long rcu_segcblist_n_segment_cbs(struct rcu_segcblist *rsclp);
bool rcu_segcblist_ready_cbs(struct rcu_segcblist *rsclp);
bool rcu_segcblist_pend_cbs(struct rcu_segcblist *rsclp);
struct callback_head *rcu_segcblist_first_cb(struct rcu_segcblist *rsclp);
struct callback_head *rcu_segcblist_first_pend_cb(struct rcu_segcblist *rsclp);
bool rcu_segcblist_nextgp(struct rcu_segcblist *rsclp, unsigned long *lp);
void rcu_segcblist_enqueue(struct rcu_segcblist *rsclp, struct callback_head *rhp);
bool rcu_segcblist_entrain(struct rcu_segcblist *rsclp, struct callback_head *rhp);
void rcu_segcblist_extract_done_cbs(struct rcu_segcblist *rsclp, struct rcu_cblist *rclp);
void rcu_segcblist_extract_pend_cbs(struct rcu_segcblist *rsclp, struct rcu_cblist *rclp);
void rcu_segcblist_insert_count(struct rcu_segcblist *rsclp, struct rcu_cblist *rclp);
void rcu_segcblist_insert_done_cbs(struct rcu_segcblist *rsclp, struct rcu_cblist *rclp);
void rcu_segcblist_insert_pend_cbs(struct rcu_segcblist *rsclp, struct rcu_cblist *rclp);
void rcu_segcblist_advance(struct rcu_segcblist *rsclp, unsigned long seq);
bool rcu_segcblist_accelerate(struct rcu_segcblist *rsclp, unsigned long seq);
void rcu_segcblist_merge(struct rcu_segcblist *dst_rsclp, struct rcu_segcblist *src_rsclp);

inline bool rcu_segcblist_is_enabled(const struct rcu_segcblist *rsclp) { return rsclp->flags & SEGCB_ENABLED; }
inline long rcu_segcblist_n_cbs(const struct rcu_segcblist *rsclp) { return READ_ONCE(rsclp->count); }
inline bool rcu_segcblist_empty(const struct rcu_segcblist *rsclp) { return !READ_ONCE(rsclp->first); }
// Segment seg is empty.
inline bool rcu_segcblist_segempty(struct rcu_segcblist *rsclp, int seg)
{
	if (seg == SEG_DONE)
		return rsclp->seg_tail[SEG_DONE] == &rsclp->first;
	return rsclp->seg_tail[seg - 1] == rsclp->seg_tail[seg];
}
// Callbacks follow segment seg.
inline bool rcu_segcblist_restempty(const struct rcu_segcblist *rsclp, int seg)
{
	return !READ_ONCE(*READ_ONCE(rsclp->seg_tail[seg]));
}

KERNEL_END
