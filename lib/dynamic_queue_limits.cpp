// Dynamic queue limits: grow the limit when the device starved while data
// was held back, shrink it slowly by the slack seen over the hold time, and
// spot stalls from the enqueue history.
#include "morva/dynamic_queue_limits.h"
#include "morva/bug.h"
#include "morva/compiler.h"

// Sets how much a queue may have in flight, from what the driver reports as completed.
// dql_completed compares the queued and completed totals with those saved by its previous call,
// adjusts the limit, stores it as limit_mark and then checks for stalls. The totals are
// free-running and compared by difference, so they may wrap. dql_init has to run first, and
// objects must be counted in num_queued before they are reported as completed.
KERNEL_BEGIN

namespace {

// Reading the difference as signed copes with wrap-around: posdiff(5, 0xfffffffe) is 7, while
// posdiff(3, 5) is 0.
inline unsigned int posdiff(unsigned int a, unsigned int b)
{
	int d = (int)(a - b);
	return d > 0 ? (unsigned int)d : 0;
}
inline bool after(unsigned long a, unsigned long b) { return (long)(b - a) < 0; }
inline bool after_eq(unsigned long a, unsigned long b) { return (long)(a - b) >= 0; }
inline bool before(unsigned long a, unsigned long b) { return after(b, a); }

[[noreturn]] __attribute__((noinline)) void dql_bug(void)
{
	BUG();
}

void dql_check_stall(struct dql *dql, unsigned short stall_thrs)
{
	unsigned long now = jiffies;
	if (!stall_thrs)
		return;
	if (after_eq(now, dql->last_completion_time + stall_thrs)) {
		unsigned long hist_head, t, start, end;
	again:
		hist_head = __atomic_load_n(&dql->history_head, __ATOMIC_RELAXED);
		__atomic_thread_fence(__ATOMIC_ACQUIRE);
		// The oldest jiffy the history still holds.
		start = (hist_head - DQL_HIST_LEN + 1) * 32;
		if (before(start, dql->last_completion_time + 1))
			start = dql->last_completion_time + 1;
		end = hist_head * 32 + 31;
		// Too recent an enqueue is not a stall. With history_head 100 the last jiffy is 3231; at
		// now 3210 and a threshold of 20, the scan ends at 3200.
		if (before(now, end + stall_thrs / 2))
			end = now - stall_thrs / 2;
		for (t = start; !after(t, end); t++)
			if (__atomic_load_n(&DQL_HIST_ENT(dql, t), __ATOMIC_RELAXED) & (1ul << (t % 32)))
				break;
		if (!after(t, end)) {
			// A moved head may mean that scanned words were reused, so the result is dropped and
			// the scan repeated.
			if (hist_head != __atomic_load_n(&dql->history_head, __ATOMIC_RELAXED))
				goto again;
			dql->stall_cnt++;
			unsigned short stall = (unsigned short)(now - t);
			if (stall > dql->stall_max)
				dql->stall_max = stall;
		}
	}
	dql->last_completion_time = now;
}

} // namespace

void dql_completed(struct dql *dql, unsigned int count)
{
	unsigned int inprogress, prev_inprogress, limit;
	unsigned int ovlimit, completed, num_queued;
	unsigned short stall_thrs;
	bool all_prev_completed;

	num_queued = __atomic_load_n(&dql->num_queued, __ATOMIC_RELAXED);
	stall_thrs = __atomic_load_n(&dql->stall_thrs, __ATOMIC_RELAXED);

	// Completing more than was queued is a driver bug.
	if (unlikely(count > num_queued - dql->num_completed))
		dql_bug();

	completed = dql->num_completed + count;
	limit = dql->limit;
	ovlimit = posdiff(num_queued - dql->num_completed, limit);
	inprogress = num_queued - completed;
	prev_inprogress = dql->prev_num_queued - dql->num_completed;
	all_prev_completed = (int)(completed - dql->prev_num_queued) >= 0;

	// With limit 1000, prev_over_limit 200 and completions 300 past prev_num_queued, the limit
	// becomes 1500.
	if ((ovlimit && !inprogress) || (dql->prev_over_limit && all_prev_completed)) {
		// Starved: the queue ran dry while work was held back.
		limit += posdiff(completed, dql->prev_num_queued) + dql->prev_over_limit;
		dql->slack_start_time = jiffies;
		dql->lowest_slack = ~0u;
	} else if (inprogress && prev_inprogress && !all_prev_completed) {
		// Busy through the whole interval: measure the slack.
		unsigned int slack, slack_last_objs;
		slack = posdiff(limit + dql->prev_over_limit, 2 * count);
		slack_last_objs = dql->prev_over_limit ? posdiff(dql->prev_last_queued_count, dql->prev_over_limit) : 0;
		if (slack_last_objs > slack)
			slack = slack_last_objs;
		if (slack < dql->lowest_slack)
			dql->lowest_slack = slack;
		// Only the smallest slack of the hold period is taken off, so one slow interval among busy
		// ones does not shrink the limit by its full slack.
		if (after(jiffies, dql->slack_start_time + dql->hold_time)) {
			limit = posdiff(limit, dql->lowest_slack);
			dql->slack_start_time = jiffies;
			dql->lowest_slack = ~0u;
		}
	}

	if (limit >= dql->limit_max)
		limit = dql->limit_max;
	else if (limit < dql->limit_min)
		limit = dql->limit_min;
	// ovlimit was measured against the old limit and means nothing for the new one.
	if (limit != dql->limit) {
		dql->limit = limit;
		ovlimit = 0;
	}

	// An absolute position in the num_queued count: limit 1000 with 5000 completed gives 6000.
	dql->limit_mark = limit + completed;
	dql->prev_over_limit = ovlimit;
	dql->prev_last_queued_count = dql->last_queued_count;
	dql->num_completed = completed;
	dql->prev_num_queued = num_queued;

	dql_check_stall(dql, stall_thrs);
}

void dql_reset(struct dql *dql)
{
	dql->limit = dql->limit_min;
	dql->num_queued = 0;
	dql->num_completed = 0;
	dql->last_queued_count = 0;
	dql->prev_num_queued = 0;
	dql->prev_last_queued_count = 0;
	dql->prev_over_limit = 0;
	dql->lowest_slack = ~0u;
	dql->slack_start_time = jiffies;
	dql->last_completion_time = jiffies;
	dql->history_head = jiffies / 32;
	for (auto &h : dql->history)
		h = 0;
}

void dql_init(struct dql *dql, unsigned int hold_time)
{
	dql->limit_max = DQL_MAX_LIMIT;
	dql->limit_min = 0;
	dql->hold_time = hold_time;
	dql->stall_thrs = 0;
	// Comes after the bounds are set, because the reset starts the limit at limit_min.
	dql_reset(dql);
}

KERNEL_END
