// RDMA flavour of interrupt moderation: tuning by completion rates over nine
// profile indices that the RDMA driver maps to its own settings.
#include "dim_internal.h"

// Adjusts the profile index from completions alone. Each call to rdma_dim counts as one event and
// adds to the running totals in measuring_sample; once DIM_NEVENTS calls have passed since
// start_sample, the rates are compared with the previous window and the index may move. A changed
// index queues dim->work, and further calls only add to the totals until the state is set back.
// This walk does not park by itself, and it moves by steps only if tune_state starts as left or
// right.
KERNEL_BEGIN

CXX_BEGIN
namespace {

int rdma_dim_stats_compare(const struct dim_stats *curr, const struct dim_stats *prev)
{
	if (!prev->completions_per_ms)
		return DIM_STATS_SAME;
	if (dim_significant(curr->completions_per_ms, prev->completions_per_ms))
		return curr->completions_per_ms > prev->completions_per_ms ? DIM_STATS_BETTER : DIM_STATS_WORSE;
	if (dim_significant(curr->completions_per_event, prev->completions_per_event))
		return curr->completions_per_event > prev->completions_per_event ? DIM_STATS_BETTER
										  : DIM_STATS_WORSE;
	return DIM_STATS_SAME;
}

int rdma_dim_step(struct dim *dim)
{
	if (dim->tune_state == DIM_GOING_RIGHT) {
		if (dim->profile_ix == RDMA_DIM_PARAMS_NUM_PROFILES - 1)
			return DIM_ON_EDGE;
		dim->profile_ix++;
		dim->steps_right++;
	}
	if (dim->tune_state == DIM_GOING_LEFT) {
		if (dim->profile_ix == 0)
			return DIM_ON_EDGE;
		dim->profile_ix--;
		dim->steps_left++;
	}
	return DIM_STEPPED;
}

bool rdma_dim_decision(const struct dim_stats *curr_stats, struct dim *dim)
{
	int prev_ix = dim->profile_ix;
	u8 state = dim->tune_state;

	if (state != DIM_PARKING_ON_TOP && state != DIM_PARKING_TIRED) {
		switch (rdma_dim_stats_compare(curr_stats, &dim->prev_stats)) {
		case DIM_STATS_SAME:
			// completions_per_event is scaled by 100, so at index 4 the limit is 200, or two
			// completions per event; at or below it the index drops straight to 0 instead of
			// stepping.
			if (curr_stats->completions_per_event <= 50 * prev_ix)
				dim->profile_ix = 0;
			break;
		case DIM_STATS_WORSE:
			dim_turn(dim);
			fallthrough;
		case DIM_STATS_BETTER:
			// The index stays put at an edge; flipping the direction lets a later window step away
			// from it.
			if (rdma_dim_step(dim) == DIM_ON_EDGE)
				dim_turn(dim);
			break;
		}
	}
	dim->prev_stats = *curr_stats;
	return dim->profile_ix != prev_ix;
}

} // namespace
CXX_END

void rdma_dim(struct dim *dim, u64 completions)
{
	struct dim_sample *curr = &dim->measuring_sample;
	struct dim_stats curr_stats;

	dim_sample_now((u16)(curr->event_ctr + 1), 0, 0, curr->comp_ctr + (u32)completions, curr);

	switch (dim->state) {
	case DIM_MEASURE_IN_PROGRESS: {
		// Widened before subtracting: a wrapped event counter ends the
		// window at once.
		u32 nevents = (u32)curr->event_ctr - (u32)dim->start_sample.event_ctr;
		if (nevents < DIM_NEVENTS)
			return;
		if (!dim_calc_stats(&dim->start_sample, curr, &curr_stats))
			return;
		if (rdma_dim_decision(&curr_stats, dim)) {
			dim->state = DIM_APPLY_NEW_PROFILE;
			queue_work_on(WORK_CPU_UNBOUND, system_percpu_wq, &dim->work);
			return;
		}
	}
		fallthrough;
	case DIM_START_MEASURE:
		dim->state = DIM_MEASURE_IN_PROGRESS;
		dim_sample_now(curr->event_ctr, 0, 0, curr->comp_ctr, &dim->start_sample);
		break;
	default:
		break;
	}
}

KERNEL_END
