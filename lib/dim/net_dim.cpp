// Network flavour of interrupt moderation: the profile tables, the tuning
// walk over byte, packet and event rates, and the per-device set-up.
#include "dim_internal.h"
#include "morva/errno.h"
#include "morva/panic.h"
#include "morva/slab.h"

// Walks a queue's profile index towards the best traffic for the fewest interrupts. A driver feeds
// samples to net_dim, which waits for enough events, turns the window into rates and lets
// net_dim_decision move the index. A change queues dim->work and suspends measuring until that
// work sets the state back to DIM_START_MEASURE. The settings for an index come from the built-in
// tables or from the device's own RCU-protected copy. net_dim_init_irq_moder must come before
// net_dim_setting, which takes the mode and work function from what it stored.
KERNEL_BEGIN

CXX_BEGIN
namespace {

constexpr u8 NET_DIM_TIRED_STEPS = 2 * NET_DIM_PARAMS_NUM_PROFILES;

constexpr struct dim_profile P(u16 usec, u16 packets) { return {usec, packets, 0, 0, {}}; }

constexpr struct dim_profile rx_profile[DIM_CQ_PERIOD_NUM_MODES][NET_DIM_PARAMS_NUM_PROFILES] = {
	{P(1, 256), P(8, 256), P(64, 256), P(128, 256), P(256, 256)},
	{P(2, 256), P(8, 128), P(16, 64), P(32, 64), P(64, 64)},
};

constexpr struct dim_profile tx_profile[DIM_CQ_PERIOD_NUM_MODES][NET_DIM_PARAMS_NUM_PROFILES] = {
	{P(1, 128), P(8, 128), P(32, 128), P(64, 128), P(128, 128)},
	{P(5, 128), P(8, 64), P(16, 32), P(32, 32), P(64, 32)},
};

// Out-of-range modes and indices (a driver passing through what it was
// configured with) stay inside the tables.
struct dim_profile table_entry(const struct dim_profile (*table)[NET_DIM_PARAMS_NUM_PROFILES], u8 mode, int ix)
{
	if (WARN_ON_ONCE(mode >= DIM_CQ_PERIOD_NUM_MODES))
		mode = DIM_CQ_PERIOD_MODE_START_FROM_EQE;
	if (WARN_ON_ONCE(ix < 0 || ix >= NET_DIM_PARAMS_NUM_PROFILES))
		ix = ix < 0 ? 0 : NET_DIM_PARAMS_NUM_PROFILES - 1;
	struct dim_profile p = table[mode][ix];
	p.period_mode = mode;
	return p;
}

int net_dim_stats_compare(const struct dim_stats *curr, const struct dim_stats *prev)
{
	// dim_significant returns false for a zero reference, so a start from silence is judged here,
	// where a non-zero rate is better. Bytes outrank packets and packets outrank the interrupt
	// rate; a later rate is consulted only when the earlier ones did not decide.
	if (!prev->bytes_per_ms)
		return curr->bytes_per_ms ? DIM_STATS_BETTER : DIM_STATS_SAME;
	if (dim_significant(curr->bytes_per_ms, prev->bytes_per_ms))
		return curr->bytes_per_ms > prev->bytes_per_ms ? DIM_STATS_BETTER : DIM_STATS_WORSE;

	if (!prev->packets_per_ms)
		return curr->packets_per_ms ? DIM_STATS_BETTER : DIM_STATS_SAME;
	if (dim_significant(curr->packets_per_ms, prev->packets_per_ms))
		return curr->packets_per_ms > prev->packets_per_ms ? DIM_STATS_BETTER : DIM_STATS_WORSE;

	// Fewer interrupts for the same traffic is better.
	if (!prev->events_per_ms)
		return DIM_STATS_SAME;
	if (dim_significant(curr->events_per_ms, prev->events_per_ms))
		return curr->events_per_ms < prev->events_per_ms ? DIM_STATS_BETTER : DIM_STATS_WORSE;

	return DIM_STATS_SAME;
}

int net_dim_step(struct dim *dim)
{
	if (dim->tired == NET_DIM_TIRED_STEPS)
		return DIM_TOO_TIRED;

	switch (dim->tune_state) {
	case DIM_GOING_RIGHT:
		if (dim->profile_ix == NET_DIM_PARAMS_NUM_PROFILES - 1)
			return DIM_ON_EDGE;
		dim->profile_ix++;
		dim->steps_right++;
		break;
	case DIM_GOING_LEFT:
		if (dim->profile_ix == 0)
			return DIM_ON_EDGE;
		dim->profile_ix--;
		dim->steps_left++;
		break;
	default:
		break;
	}
	dim->tired++;
	return DIM_STEPPED;
}

void net_dim_exit_parking(struct dim *dim)
{
	// Index 0 has no room to the left, the others do. tired is zero on both ways out of parking,
	// so this step is not refused.
	dim->tune_state = dim->profile_ix ? DIM_GOING_LEFT : DIM_GOING_RIGHT;
	net_dim_step(dim);
}

bool net_dim_decision(const struct dim_stats *curr_stats, struct dim *dim)
{
	u8 prev_state = dim->tune_state;
	u8 prev_ix = dim->profile_ix;

	switch (dim->tune_state) {
	case DIM_PARKING_ON_TOP:
		// The reference is still the window it parked on, so slow drift adds up: bytes going 1000,
		// 1040, 1081, 1124 end the parking at the third change, when the difference reaches 12
		// percent.
		if (net_dim_stats_compare(curr_stats, &dim->prev_stats) != DIM_STATS_SAME)
			net_dim_exit_parking(dim);
		break;
	case DIM_PARKING_TIRED:
		// Sits out one window per step taken, then starts walking again whatever the rates are.
		dim->tired--;
		if (!dim->tired)
			net_dim_exit_parking(dim);
		break;
	case DIM_GOING_RIGHT:
	case DIM_GOING_LEFT:
		// An unchanged result also turns the walk, since going further brought nothing.
		if (net_dim_stats_compare(curr_stats, &dim->prev_stats) != DIM_STATS_BETTER)
			dim_turn(dim);
		// Must follow the turn, because the test depends on the direction now in force. For
		// instance, moving left from 4 to 1 and then getting worse turns right and steps to 2; if
		// the next window is better, steps_left is 3 and steps_right is 1, so it parks at 2.
		if (dim_on_top(dim)) {
			dim_park_on_top(dim);
			break;
		}
		switch (net_dim_step(dim)) {
		case DIM_ON_EDGE:
			dim_park_on_top(dim);
			break;
		case DIM_TOO_TIRED:
			dim_park_tired(dim);
			break;
		}
		break;
	}

	// While parked on top the reference window stays the one it parked on.
	if (prev_state != DIM_PARKING_ON_TOP || dim->tune_state != DIM_PARKING_ON_TOP)
		dim->prev_stats = *curr_stats;
	return dim->profile_ix != prev_ix;
}

void init_work(struct work_struct *work, work_func_t func)
{
	atomic_long_set(&work->data, (long)WORK_DATA_INIT);
	INIT_LIST_HEAD(&work->entry);
	work->func = func;
}

struct dim_profile *copy_table(const struct dim_profile *table)
{
	return static_cast<struct dim_profile *>(
		kmemdup(table, NET_DIM_PARAMS_NUM_PROFILES * sizeof(*table), GFP_KERNEL));
}

struct dim_profile irq_moder_entry(struct net_device *dev, struct dim *dim, bool tx)
{
	struct dim_moder_config *moder = dev->irq_moder;
	struct dim_profile p;
	struct dim_profile *table = nullptr;
	u8 ix = dim->profile_ix < NET_DIM_PARAMS_NUM_PROFILES ? dim->profile_ix : NET_DIM_PARAMS_NUM_PROFILES - 1;

	rcu_read_lock();
	if (moder)
		table = rcu_dereference(tx ? moder->tx_profile : moder->rx_profile);
	// Copied inside the read section, since the table may be freed once its readers are gone; the
	// test after the unlock looks at the pointer only.
	if (table)
		p = table[ix];
	rcu_read_unlock();
	// A device without its own table moderates by the built-in one.
	if (!table)
		p = (tx ? tx_profile : rx_profile)[dim->mode < DIM_CQ_PERIOD_NUM_MODES ? dim->mode : 0][ix];
	p.period_mode = dim->mode;
	return p;
}

} // namespace
CXX_END

struct dim_profile net_dim_get_rx_moderation(u8 cq_period_mode, int ix)
{
	return table_entry(rx_profile, cq_period_mode, ix);
}

struct dim_profile net_dim_get_def_rx_moderation(u8 cq_period_mode)
{
	int ix = cq_period_mode == DIM_CQ_PERIOD_MODE_START_FROM_CQE ? NET_DIM_DEF_PROFILE_CQE : NET_DIM_DEF_PROFILE_EQE;
	return net_dim_get_rx_moderation(cq_period_mode, ix);
}

struct dim_profile net_dim_get_tx_moderation(u8 cq_period_mode, int ix)
{
	return table_entry(tx_profile, cq_period_mode, ix);
}

struct dim_profile net_dim_get_def_tx_moderation(u8 cq_period_mode)
{
	int ix = cq_period_mode == DIM_CQ_PERIOD_MODE_START_FROM_CQE ? NET_DIM_DEF_PROFILE_CQE : NET_DIM_DEF_PROFILE_EQE;
	return net_dim_get_tx_moderation(cq_period_mode, ix);
}

int net_dim_init_irq_moder(struct net_device *dev, u8 profile_flags, u8 coal_flags, u8 rx_mode, u8 tx_mode,
			   void (*rx_work)(struct work_struct *work), void (*tx_work)(struct work_struct *work))
{
	// A mode past the tables would copy from beyond them.
	if (((profile_flags & DIM_PROFILE_RX) && rx_mode >= DIM_CQ_PERIOD_NUM_MODES) ||
	    ((profile_flags & DIM_PROFILE_TX) && tx_mode >= DIM_CQ_PERIOD_NUM_MODES))
		return -EINVAL;

	// Zeroed memory leaves the table of an unrequested direction null, and lookups for it then
	// fall back to the built-in one.
	struct dim_moder_config *moder = static_cast<struct dim_moder_config *>(kzalloc(sizeof(*moder), GFP_KERNEL));
	dev->irq_moder = moder;
	if (!moder)
		return -ENOMEM;

	moder->coal_flags = coal_flags;
	moder->profile_flags = profile_flags;

	struct dim_profile *rxp = nullptr;
	if (profile_flags & DIM_PROFILE_RX) {
		moder->rx_work = rx_work;
		moder->rx_mode = rx_mode;
		rxp = copy_table(rx_profile[rx_mode]);
		if (!rxp)
			goto free_moder;
		rcu_assign_pointer(moder->rx_profile, rxp);
	}
	if (profile_flags & DIM_PROFILE_TX) {
		moder->tx_work = tx_work;
		moder->tx_mode = tx_mode;
		struct dim_profile *txp = copy_table(tx_profile[tx_mode]);
		if (!txp)
			goto free_rxp;
		rcu_assign_pointer(moder->tx_profile, txp);
	}
	return 0;

// Undoes the set-up in reverse order. rxp is still null if no receive table was asked for, which
// kfree accepts.
free_rxp:
	kfree(rxp);
free_moder:
	kfree(moder);
	dev->irq_moder = nullptr;
	return -ENOMEM;
}

void net_dim_free_irq_moder(struct net_device *dev)
{
	struct dim_moder_config *moder = dev->irq_moder;
	if (!moder)
		return;

	struct dim_profile *rxp = rcu_dereference_protected(moder->rx_profile);
	struct dim_profile *txp = rcu_dereference_protected(moder->tx_profile);
	// Unpublished before being handed to RCU, so that new readers cannot pick up a table awaiting
	// its release. The callback head used is the one in the table's first entry.
	rcu_assign_pointer(moder->rx_profile, nullptr);
	rcu_assign_pointer(moder->tx_profile, nullptr);
	// Readers may still be looking at the tables.
	if (rxp)
		kvfree_call_rcu(&rxp->rcu, rxp);
	if (txp)
		kvfree_call_rcu(&txp->rcu, txp);
	dev->irq_moder = nullptr;
	kfree(moder);
}

void net_dim_setting(struct net_device *dev, struct dim *dim, bool is_tx)
{
	struct dim_moder_config *moder = dev->irq_moder;
	// Leaves dim->work and dim->mode untouched, so without a configuration the driver has to set
	// them up itself.
	if (!moder)
		return;
	if (is_tx) {
		init_work(&dim->work, moder->tx_work);
		dim->mode = moder->tx_mode;
	} else {
		init_work(&dim->work, moder->rx_work);
		dim->mode = moder->rx_mode;
	}
}

void net_dim_work_cancel(struct dim *dim) { cancel_work_sync(&dim->work); }

struct dim_profile net_dim_get_rx_irq_moder(struct net_device *dev, struct dim *dim)
{
	return irq_moder_entry(dev, dim, false);
}

struct dim_profile net_dim_get_tx_irq_moder(struct net_device *dev, struct dim *dim)
{
	return irq_moder_entry(dev, dim, true);
}

// Reaches a struct dim only at its next net_dim_setting. The device's table is not copied again
// and keeps the entries of the mode given at set-up.
void net_dim_set_rx_mode(struct net_device *dev, u8 rx_mode)
{
	if (dev->irq_moder)
		dev->irq_moder->rx_mode = rx_mode;
}

void net_dim_set_tx_mode(struct net_device *dev, u8 tx_mode)
{
	if (dev->irq_moder)
		dev->irq_moder->tx_mode = tx_mode;
}

void net_dim(struct dim *dim, const struct dim_sample *end_sample)
{
	struct dim_stats curr_stats;

	switch (dim->state) {
	case DIM_MEASURE_IN_PROGRESS: {
		// Sixteen-bit subtraction survives a wrap: from 65530 to 10 is 16 events.
		u16 nevents = (u16)(end_sample->event_ctr - dim->start_sample.event_ctr);
		if (nevents < DIM_NEVENTS)
			return;
		// Under a microsecond apart no rate can be formed; the window stays open and a later
		// sample extends it.
		if (!dim_calc_stats(&dim->start_sample, end_sample, &curr_stats))
			return;
		if (net_dim_decision(&curr_stats, dim)) {
			dim->state = DIM_APPLY_NEW_PROFILE;
			queue_work_on(WORK_CPU_UNBOUND, system_percpu_wq, &dim->work);
			return;
		}
	}
		fallthrough;
	case DIM_START_MEASURE:
		// The next window takes its counters from the end sample but a fresh timestamp. comp_ctr
		// is passed its own old value, as this flavour does not compare completions.
		dim_sample_now(end_sample->event_ctr, end_sample->pkt_ctr, end_sample->byte_ctr,
			       dim->start_sample.comp_ctr, &dim->start_sample);
		dim->state = DIM_MEASURE_IN_PROGRESS;
		break;
	default: // a new profile is being applied
		break;
	}
}

KERNEL_END
