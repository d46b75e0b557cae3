// Load tracking: decayed sums of load, runnable and running time kept in
// periods of 1024 units of 1024 ns, each period weighing y = 2^(-1/32) of
// the next, and the averages derived from them (pelt.cpp).
#pragma once
#include "sched.h"

KERNEL_BEGIN

constexpr unsigned int LOAD_AVG_PERIOD = 32;     // periods to half weight
constexpr u32 LOAD_AVG_MAX = 47742;              // the series' limit, 1024 * sum of y^n
constexpr u32 PELT_MIN_DIVIDER = LOAD_AVG_MAX - 1024;
static_assert(PELT_MIN_DIVIDER == 46718);
constexpr u64 PELT_DECAY_CUTOFF = LOAD_AVG_PERIOD * 63; // beyond: decayed to nothing
constexpr unsigned long SCHED_CAPACITY_SCALE = 1ul << SCHED_CAPACITY_SHIFT;

// Flags of update_load_avg.
constexpr int UPDATE_TG = 0x1;
constexpr int SKIP_AGE_LOAD = 0x2;
constexpr int DO_ATTACH = 0x4;
constexpr int DO_DETACH = 0x8;

// Bit 31 of a task's util_est: nothing ran since the estimate was updated.
constexpr u32 UTIL_AVG_UNCHANGED = 0x80000000u;
// 1% of a full CPU: differences below it leave an estimate alone.
constexpr u32 UTIL_EST_MARGIN = SCHED_CAPACITY_SCALE / 100;

extern const u32 runnable_avg_yN_inv[LOAD_AVG_PERIOD];

inline u32 get_pelt_divider(const struct sched_avg *avg) { return PELT_MIN_DIVIDER + avg->period_fraction; }

// The run queue's load-tracking clock, without the idle time lost while
// the CPU was saturated.
inline u64 rq_clock_pelt(struct rq *rq)
{
	assert_clock_updated(rq);
	return rq->clock_pelt - rq->lost_idle_time;
}
inline u64 cfs_rq_clock_pelt(struct cfs_rq *cfs_rq) { return rq_clock_pelt(cfs_rq->rq); }

u64 decay_load(u64 val, u64 n);
u32 __accumulate_pelt_segments(u64 periods, u32 d1, u32 d3);
int ___update_load_sum(u64 now, struct sched_avg *sa, unsigned long load, unsigned long runnable, int running);
void ___update_load_avg(struct sched_avg *sa, unsigned long load);
int __update_load_avg_blocked_se(u64 now, struct sched_entity *se);
int __update_load_avg_se(u64 now, struct cfs_rq *cfs_rq, struct sched_entity *se);
int __update_load_avg_cfs_rq(u64 now, struct cfs_rq *cfs_rq);
int update_rt_rq_load_avg(u64 now, struct rq *rq, int running);
int update_dl_rq_load_avg(u64 now, struct rq *rq, int running);
bool update_other_load_avgs(struct rq *rq);

// The fair class's side: entities attached to and aged with their queue.
void update_load_avg(struct cfs_rq *cfs_rq, struct sched_entity *se, int flags);
void attach_entity_load_avg(struct cfs_rq *cfs_rq, struct sched_entity *se);
void detach_entity_load_avg(struct cfs_rq *cfs_rq, struct sched_entity *se);
void remove_entity_load_avg(struct sched_entity *se);
u64 cfs_rq_last_update_time(struct cfs_rq *cfs_rq);
void migrate_se_pelt_lag(struct sched_entity *se);
void init_entity_runnable_average(struct sched_entity *se);
void post_init_entity_util_avg(struct task_struct *p);

// Utilisation estimates of tasks and of the root queue.
void util_est_enqueue(struct cfs_rq *cfs_rq, struct task_struct *p);
void util_est_dequeue(struct cfs_rq *cfs_rq, struct task_struct *p);
void util_est_update(struct cfs_rq *cfs_rq, struct task_struct *p, bool task_sleep);

KERNEL_END
