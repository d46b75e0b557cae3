// Dynamic interrupt moderation: a driver feeds samples from its polling
// loop; each window of 64 interrupt events is compared with the previous
// one and an index over a small table of moderation profiles walks towards
// better throughput, parking when it finds a top. A work item of the
// driver's applies the new profile to the device.
#pragma once
#include "morva/types.h"
#include "morva/rcupdate.h"
#include "morva/workqueue.h"

KERNEL_BEGIN

struct net_device;

constexpr unsigned int DIM_NEVENTS = 64;
constexpr int NET_DIM_PARAMS_NUM_PROFILES = 5;
constexpr int RDMA_DIM_PARAMS_NUM_PROFILES = 9;
constexpr int NET_DIM_DEF_PROFILE_CQE = 1;
constexpr int NET_DIM_DEF_PROFILE_EQE = 1;

// Measurement states.
enum dim_state {
	DIM_START_MEASURE = 0,
	DIM_MEASURE_IN_PROGRESS = 1,
	DIM_APPLY_NEW_PROFILE = 2,
};

enum dim_tune_state {
	DIM_PARKING_ON_TOP = 0,
	DIM_PARKING_TIRED = 1,
	DIM_GOING_RIGHT = 2,
	DIM_GOING_LEFT = 3,
};

enum dim_stats_state {
	DIM_STATS_WORSE = 0,
	DIM_STATS_SAME = 1,
	DIM_STATS_BETTER = 2,
};

enum dim_step_result {
	DIM_STEPPED = 0,
	DIM_TOO_TIRED = 1,
	DIM_ON_EDGE = 2,
};

// Where the moderation period starts counting.
enum dim_cq_period_mode {
	DIM_CQ_PERIOD_MODE_START_FROM_EQE = 0,
	DIM_CQ_PERIOD_MODE_START_FROM_CQE = 1,
	DIM_CQ_PERIOD_NUM_MODES = 2,
};

// Bits of profile_flags.
constexpr u8 DIM_PROFILE_RX = 1u << 0;
constexpr u8 DIM_PROFILE_TX = 1u << 1;

struct dim_sample {
	ktime_t time;
	u32 pkt_ctr;
	u32 byte_ctr;
	u16 event_ctr;
	u32 comp_ctr;
};

struct dim_stats {
	int packets_per_ms;
	int bytes_per_ms;
	int events_per_ms;
	int completions_per_ms;
	int completions_per_event; // times 100
};

struct dim_profile {
	u16 usec;
	u16 packets;
	u16 completions;
	u8 period_mode;
	struct callback_head rcu; // deferred free of a copied table
};
static_assert(sizeof(struct dim_profile) == 16, "one profile is 16 bytes");

struct dim {
	u8 state;
	struct dim_stats prev_stats;
	struct dim_sample start_sample;
	struct dim_sample measuring_sample;
	struct work_struct work;
	void *priv;
	u8 profile_ix;
	u8 mode;
	u8 tune_state;
	u8 steps_right;
	u8 steps_left;
	u8 tired;
};

// A network device's moderation set-up.
struct dim_moder_config {
	u8 profile_flags;
	u8 coal_flags;
	u8 rx_mode;
	u8 tx_mode;
	struct dim_profile *rx_profile; // NET_DIM_PARAMS_NUM_PROFILES entries, RCU
	struct dim_profile *tx_profile;
	void (*rx_work)(struct work_struct *work);
	void (*tx_work)(struct work_struct *work);
};
static_assert(sizeof(struct dim_moder_config) == 20, "moderation record layout");

bool dim_on_top(struct dim *dim);
void dim_turn(struct dim *dim);
void dim_park_on_top(struct dim *dim);
void dim_park_tired(struct dim *dim);
bool dim_calc_stats(const struct dim_sample *start, const struct dim_sample *end, struct dim_stats *curr_stats);

void net_dim(struct dim *dim, const struct dim_sample *end_sample);
void rdma_dim(struct dim *dim, u64 completions);

struct dim_profile net_dim_get_rx_moderation(u8 cq_period_mode, int ix);
struct dim_profile net_dim_get_def_rx_moderation(u8 cq_period_mode);
struct dim_profile net_dim_get_tx_moderation(u8 cq_period_mode, int ix);
struct dim_profile net_dim_get_def_tx_moderation(u8 cq_period_mode);

int net_dim_init_irq_moder(struct net_device *dev, u8 profile_flags, u8 coal_flags, u8 rx_mode, u8 tx_mode,
			   void (*rx_work)(struct work_struct *work), void (*tx_work)(struct work_struct *work));
void net_dim_free_irq_moder(struct net_device *dev);
void net_dim_setting(struct net_device *dev, struct dim *dim, bool is_tx);
void net_dim_work_cancel(struct dim *dim);
struct dim_profile net_dim_get_rx_irq_moder(struct net_device *dev, struct dim *dim);
struct dim_profile net_dim_get_tx_irq_moder(struct net_device *dev, struct dim *dim);
void net_dim_set_rx_mode(struct net_device *dev, u8 rx_mode);
void net_dim_set_tx_mode(struct net_device *dev, u8 tx_mode);

KERNEL_END
