// Dynamic queue limits: how many bytes a transmit queue may have in flight,
// adapted from completions, plus transmit-stall detection.
#pragma once
#include "morva/types.h"

#define DQL_MAX_OBJECT (0x7fffffffu / 16)
#define DQL_MAX_LIMIT 0x70000000u
#define DQL_HIST_LEN 4
#define DQL_HIST_ENT(dql, idx) ((dql)->history[((idx) / 32) % DQL_HIST_LEN])

KERNEL_BEGIN

extern volatile unsigned long jiffies;

struct dql {
	// Enqueue side.
	unsigned int num_queued;
	unsigned int limit_mark;
	unsigned int last_queued_count;
	unsigned short stall_thrs;
	unsigned long history_head;
	unsigned long history[DQL_HIST_LEN];

	// Completion side, on its own cache line.
	alignas(64) unsigned int limit;
	unsigned int num_completed;
	unsigned int prev_over_limit;
	unsigned int prev_num_queued;
	unsigned int prev_last_queued_count;
	unsigned int lowest_slack;
	unsigned long slack_start_time;

	unsigned int limit_max;
	unsigned int limit_min;
	unsigned int hold_time;

	unsigned short stall_max;
	unsigned long last_completion_time;
	unsigned long stall_cnt;
};
static_assert(__builtin_offsetof(struct dql, limit) == 64, "completion side on its own line");

// Enqueue side, for the queue code: count bytes queued and mark this jiffy
// in the history.
inline void dql_queue_stall(struct dql *dql)
{
	unsigned long now = jiffies;
	unsigned long *h = &DQL_HIST_ENT(dql, now);
	unsigned long map = *h;
	if (!(map & (1ul << (now % 32))) || dql->history_head != now / 32) {
		// Entering a new word: clear the words skipped since the last one.
		if (dql->history_head != now / 32) {
			long diff = (long)(now / 32 - dql->history_head);
			for (long i = 1; i <= diff && i <= DQL_HIST_LEN; i++)
				DQL_HIST_ENT(dql, (dql->history_head + (unsigned long)i) * 32) = 0;
			map = *h;
		}
		*h = map | (1ul << (now % 32));
		__atomic_thread_fence(__ATOMIC_RELEASE);
		dql->history_head = now / 32;
	}
}
inline void dql_queued(struct dql *dql, unsigned int count)
{
	dql->last_queued_count = count;
	__atomic_thread_fence(__ATOMIC_SEQ_CST);
	dql->num_queued += count;
	if (dql->stall_thrs)
		dql_queue_stall(dql);
}
inline int dql_avail(const struct dql *dql)
{
	return (int)(__atomic_load_n(&dql->limit_mark, __ATOMIC_RELAXED) - __atomic_load_n(&dql->num_queued, __ATOMIC_RELAXED));
}

void dql_completed(struct dql *dql, unsigned int count);
void dql_reset(struct dql *dql);
void dql_init(struct dql *dql, unsigned int hold_time);

KERNEL_END
