// Interrupt moderation: rates over a window and the tuning helpers shared by
// the network and RDMA flavours.
#include "dim_internal.h"

// Turns two counter samples into per-millisecond rates and keeps the direction, step counts and
// parking state of the walk through the profiles. The flavours call dim_calc_stats on a complete
// window, judge the rates with dim_significant and steer struct dim with the turn helper. No lock
// is taken, so callers must serialise work on one struct dim.
KERNEL_BEGIN

void dim_sample_now(u16 event_ctr, u32 packets, u32 bytes, u32 comps, struct dim_sample *s)
{
	s->time = ktime_get();
	s->pkt_ctr = packets;
	s->byte_ctr = bytes;
	s->event_ctr = event_ctr;
	s->comp_ctr = comps;
}

// More than 10 percent apart, measured against a non-zero old value.
bool dim_significant(int val, int ref)
{
	if (!ref)
		return false;
	s64 diff = (s64)val - ref;
	if (diff < 0)
		diff = -diff;
	// The division truncates: 110 against 100 gives 10 and does not count, 111 gives 11 and does.
	return (u64)(100 * diff) / (u32)ref > 10;
}

// Two or more steps one way followed by exactly one step back mean the best profile was just
// passed and regained.
bool dim_on_top(struct dim *dim)
{
	switch (dim->tune_state) {
	case DIM_PARKING_ON_TOP:
	case DIM_PARKING_TIRED:
		return true;
	case DIM_GOING_RIGHT:
		return dim->steps_left > 1 && dim->steps_right == 1;
	default: // going left
		return dim->steps_right > 1 && dim->steps_left == 1;
	}
}

void dim_turn(struct dim *dim)
{
	switch (dim->tune_state) {
	case DIM_GOING_RIGHT:
		dim->tune_state = DIM_GOING_LEFT;
		dim->steps_left = 0;
		break;
	case DIM_GOING_LEFT:
		dim->tune_state = DIM_GOING_RIGHT;
		dim->steps_right = 0;
		break;
	default:
		break;
	}
}

void dim_park_on_top(struct dim *dim)
{
	dim->steps_right = 0;
	dim->steps_left = 0;
	dim->tired = 0;
	dim->tune_state = DIM_PARKING_ON_TOP;
}

// tired is kept, unlike in dim_park_on_top, because the network flavour counts it down to time the
// parking.
void dim_park_tired(struct dim *dim)
{
	dim->steps_right = 0;
	dim->steps_left = 0;
	dim->tune_state = DIM_PARKING_TIRED;
}

bool dim_calc_stats(const struct dim_sample *start, const struct dim_sample *end, struct dim_stats *curr_stats)
{
	// Signed difference in microseconds, truncated towards zero.
	u32 delta_us = (u32)((end->time - start->time) / 1000);
	if (!delta_us)
		return false;

	// Counters are free-running: differences modulo 2^32.
	u32 npkts = end->pkt_ctr - start->pkt_ctr;
	u32 nbytes = end->byte_ctr - start->byte_ctr;
	u32 ncomps = end->comp_ctr - start->comp_ctr;
	auto per_ms = [delta_us](u32 n) { return (int)((n * 1000u + delta_us - 1) / delta_us); };

	curr_stats->packets_per_ms = per_ms(npkts);
	curr_stats->bytes_per_ms = per_ms(nbytes);
	curr_stats->events_per_ms = per_ms(DIM_NEVENTS);
	curr_stats->completions_per_ms = per_ms(ncomps);
	// Scaled by 100 to keep a fraction: 30 completions and 20 events per ms give 150, meaning 1.5.
	if (curr_stats->events_per_ms)
		curr_stats->completions_per_event =
			(int)((u64)(u32)curr_stats->completions_per_ms * 100 / (u32)curr_stats->events_per_ms);
	else
		curr_stats->completions_per_event = 0;
	return true;
}

KERNEL_END
