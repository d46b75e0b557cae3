// Load tracking: aging of the decayed sums, the averages of entities,
// fair queues and the real-time and deadline activity of a run queue, the
// fair class's attach, detach and remote removal of entities, and the
// tasks' utilisation estimates.
#include "pelt.h"
#include "morva/math64.h"
#include "morva/minmax.h"
#include "morva/bug.h"
#include "asm/barrier.h"

KERNEL_BEGIN

// Entry n is floor((2^32 - 1) * y^n): at most one below 2^32 * y^n.
const u32 runnable_avg_yN_inv[LOAD_AVG_PERIOD] = {
	0xffffffff, 0xfa83b2da, 0xf5257d14, 0xefe4b99a, 0xeac0c6e6, 0xe5b906e6, 0xe0ccdeeb, 0xdbfbb796,
	0xd744fcc9, 0xd2a81d91, 0xce248c14, 0xc9b9bd85, 0xc5672a10, 0xc12c4cc9, 0xbd08a39e, 0xb8fbaf46,
	0xb504f333, 0xb123f581, 0xad583ee9, 0xa9a15ab4, 0xa5fed6a9, 0xa2704302, 0x9ef5325f, 0x9b8d39b9,
	0x9837f050, 0x94f4efa8, 0x91c3d373, 0x8ea4398a, 0x8b95c1e3, 0x88980e80, 0x85aac367, 0x82cd8698,
};

namespace {

CXX_BEGIN
// *v -= d, stopping at 0.
template <typename T, typename U> inline void sub_positive(T *v, U d)
{
	T val = READ_ONCE(*v);
	WRITE_ONCE(*v, (u64)d >= (u64)val ? (T)0 : (T)(val - (T)d));
}

CXX_END

// A sum is never below what its average implies at the smallest divider.
inline void clamp_sums(struct sched_avg *sa)
{
	sa->load_sum = max_t<u64>(sa->load_sum, (u64)sa->load_avg * PELT_MIN_DIVIDER);
	sa->runnable_sum = max_t<u64>(sa->runnable_sum, (u64)sa->runnable_avg * PELT_MIN_DIVIDER);
	sa->util_sum = max_t<u32>(sa->util_sum, sa->util_avg * PELT_MIN_DIVIDER);
}

// Adds the span of `delta` units to the sums; returns the period
// boundaries it crossed.
u64 accumulate_sum(u64 delta, struct sched_avg *sa, unsigned long load, unsigned long runnable, int running)
{
	u64 contrib = delta;
	delta += sa->period_fraction;
	u64 periods = delta / 1024;
	if (periods) {
		sa->load_sum = decay_load(sa->load_sum, periods);
		sa->runnable_sum = decay_load(sa->runnable_sum, periods);
		sa->util_sum = (u32)decay_load(sa->util_sum, periods);
		delta %= 1024;
		// Without load the contribution is not used.
		if (load)
			contrib = __accumulate_pelt_segments(periods, 1024 - sa->period_fraction, (u32)delta);
	}
	sa->period_fraction = (u32)delta;
	if (load)
		sa->load_sum += load * contrib;
	if (runnable)
		sa->runnable_sum += (runnable * contrib) << SCHED_CAPACITY_SHIFT;
	if (running)
		sa->util_sum += (u32)(contrib << SCHED_CAPACITY_SHIFT);
	return periods;
}

int se_runnable(struct sched_entity *se) { return se->sched_delayed ? 0 : se->on_rq; }

// Nothing is left of the entity's history.
bool load_avg_is_decayed(const struct sched_avg *sa)
{
	if (sa->load_sum || sa->util_sum || sa->runnable_sum)
		return false;
	WARN_ONCE(sa->load_avg || sa->util_avg || sa->runnable_avg, "sa->load_avg || sa->util_avg || sa->runnable_avg");
	return true;
}

// A 64-bit stamp written with a mirror copy after it: re-read until both agree.
u64 read_mirrored(const u64 *value, const u64 *mirror)
{
	u64 v, m;
	do {
		m = READ_ONCE(*mirror);
		smp_rmb();
		v = READ_ONCE(*value);
	} while (v != m);
	return v;
}

// Takes the averages that left the queue remotely off its sums.
bool update_removed(struct cfs_rq *cfs_rq)
{
	if (!READ_ONCE(cfs_rq->removed.nr))
		return false;
	unsigned long removed_load, removed_util, removed_runnable;
	{
		raw_spin_guard g(&cfs_rq->removed.lock);
		removed_load = cfs_rq->removed.load_avg;
		removed_util = cfs_rq->removed.util_avg;
		removed_runnable = cfs_rq->removed.runnable_avg;
		cfs_rq->removed.load_avg = cfs_rq->removed.util_avg = cfs_rq->removed.runnable_avg = 0;
		cfs_rq->removed.nr = 0;
	}
	struct sched_avg *sa = &cfs_rq->avg;
	u32 divider = get_pelt_divider(sa);
	sub_positive(&sa->load_avg, removed_load);
	sub_positive(&sa->load_sum, (u64)removed_load * divider);
	sub_positive(&sa->util_avg, removed_util);
	sub_positive(&sa->util_sum, (u64)removed_util * divider);
	sub_positive(&sa->runnable_avg, removed_runnable);
	sub_positive(&sa->runnable_sum, (u64)removed_runnable * divider);
	clamp_sums(sa);
	return true;
}

bool update_cfs_rq_load_avg(u64 now, struct cfs_rq *cfs_rq)
{
	bool decayed = update_removed(cfs_rq);
	decayed |= __update_load_avg_cfs_rq(now, cfs_rq) != 0;
	smp_wmb();
	cfs_rq->last_update_time_mirror = cfs_rq->avg.last_update_time;
	return decayed;
}

} // namespace

u64 decay_load(u64 val, u64 n)
{
	if (unlikely(n > PELT_DECAY_CUTOFF))
		return 0;
	unsigned int local_n = (unsigned int)n;
	if (unlikely(local_n >= LOAD_AVG_PERIOD)) {
		val >>= local_n / LOAD_AVG_PERIOD;
		local_n %= LOAD_AVG_PERIOD;
	}
	return mul_u64_u32_shr(val, runnable_avg_yN_inv[local_n], 32);
}

// The old period's tail decayed, the full periods between, the new head.
u32 __accumulate_pelt_segments(u64 periods, u32 d1, u32 d3)
{
	u32 c1 = (u32)decay_load(d1, periods);
	u32 c2 = PELT_MIN_DIVIDER - (u32)decay_load(LOAD_AVG_MAX, periods);
	return c1 + c2 + d3;
}

int ___update_load_sum(u64 now, struct sched_avg *sa, unsigned long load, unsigned long runnable, int running)
{
	u64 delta = now - sa->last_update_time;
	if ((s64)delta < 0) {
		sa->last_update_time = now;
		return 0;
	}
	delta >>= 10;
	if (!delta)
		return 0;
	sa->last_update_time += delta << 10;
	if (!load)
		runnable = running = 0;
	return accumulate_sum(delta, sa, load, runnable, running) != 0;
}

void ___update_load_avg(struct sched_avg *sa, unsigned long load)
{
	u32 divider = get_pelt_divider(sa);
	sa->load_avg = (u32)div_u64(load * sa->load_sum, divider);
	sa->runnable_avg = (u32)div_u64(sa->runnable_sum, divider);
	WRITE_ONCE(sa->util_avg, sa->util_sum / divider);
}

int __update_load_avg_blocked_se(u64 now, struct sched_entity *se)
{
	if (___update_load_sum(now, &se->avg, 0, 0, 0)) {
		___update_load_avg(&se->avg, se->load.weight);
		return 1;
	}
	return 0;
}

int __update_load_avg_se(u64 now, struct cfs_rq *cfs_rq, struct sched_entity *se)
{
	if (___update_load_sum(now, &se->avg, !!se->on_rq, (unsigned long)se_runnable(se), cfs_rq->curr == se)) {
		___update_load_avg(&se->avg, se->load.weight);
		// Something ran: the estimate may be updated at the next sleep.
		WRITE_ONCE(se->avg.util_est, se->avg.util_est & ~UTIL_AVG_UNCHANGED);
		return 1;
	}
	return 0;
}

int __update_load_avg_cfs_rq(u64 now, struct cfs_rq *cfs_rq)
{
	if (___update_load_sum(now, &cfs_rq->avg, cfs_rq->load.weight, cfs_rq->h_nr_queued - cfs_rq->h_nr_delayed,
			       cfs_rq->curr != nullptr)) {
		___update_load_avg(&cfs_rq->avg, 1);
		return 1;
	}
	return 0;
}

int update_rt_rq_load_avg(u64 now, struct rq *rq, int running)
{
	if (___update_load_sum(now, &rq->avg_rt, (unsigned long)running, (unsigned long)running, running)) {
		___update_load_avg(&rq->avg_rt, 1);
		return 1;
	}
	return 0;
}

int update_dl_rq_load_avg(u64 now, struct rq *rq, int running)
{
	if (___update_load_sum(now, &rq->avg_dl, (unsigned long)running, (unsigned long)running, running)) {
		___update_load_avg(&rq->avg_dl, 1);
		return 1;
	}
	return 0;
}

bool update_other_load_avgs(struct rq *rq)
{
	u64 now = rq_clock_pelt(rq);
	const struct sched_class *curr_class = rq->curr->sched_class;
	int rt = update_rt_rq_load_avg(now, rq, curr_class == &rt_sched_class);
	int dl = update_dl_rq_load_avg(now, rq, curr_class == &dl_sched_class);
	return rt | dl;
}

// --- the fair class's entities ------------------------------------------------

// With only the root group there is nothing to propagate to a parent and
// no group load sum to refresh; UPDATE_TG is accepted for the callers.
void update_load_avg(struct cfs_rq *cfs_rq, struct sched_entity *se, int flags)
{
	u64 now = cfs_rq_clock_pelt(cfs_rq);
	if (se->avg.last_update_time && !(flags & SKIP_AGE_LOAD))
		__update_load_avg_se(now, cfs_rq, se);
	update_cfs_rq_load_avg(now, cfs_rq);
	if (!se->avg.last_update_time && (flags & DO_ATTACH))
		attach_entity_load_avg(cfs_rq, se);
	else if (flags & DO_DETACH)
		detach_entity_load_avg(cfs_rq, se);
}

void attach_entity_load_avg(struct cfs_rq *cfs_rq, struct sched_entity *se)
{
	u32 divider = get_pelt_divider(&cfs_rq->avg);
	struct sched_avg *sa = &se->avg;
	// Aligned with the queue, so both decay at the same period boundaries.
	sa->last_update_time = cfs_rq->avg.last_update_time;
	sa->period_fraction = cfs_rq->avg.period_fraction;
	sa->util_sum = sa->util_avg * divider;
	sa->runnable_sum = (u64)sa->runnable_avg * divider;
	u64 load_sum = (u64)sa->load_avg * divider;
	sa->load_sum = se->load.weight < load_sum ? div_u64(load_sum, (u32)se->load.weight) : 1;

	cfs_rq->avg.load_avg += sa->load_avg;
	cfs_rq->avg.load_sum += (u64)se->load.weight * sa->load_sum;
	cfs_rq->avg.util_avg += sa->util_avg;
	cfs_rq->avg.util_sum += sa->util_sum;
	cfs_rq->avg.runnable_avg += sa->runnable_avg;
	cfs_rq->avg.runnable_sum += sa->runnable_sum;
}

void detach_entity_load_avg(struct cfs_rq *cfs_rq, struct sched_entity *se)
{
	struct sched_avg *qa = &cfs_rq->avg;
	sub_positive(&qa->load_avg, se->avg.load_avg);
	sub_positive(&qa->load_sum, (u64)se->load.weight * se->avg.load_sum);
	sub_positive(&qa->util_avg, se->avg.util_avg);
	sub_positive(&qa->util_sum, se->avg.util_sum);
	sub_positive(&qa->runnable_avg, se->avg.runnable_avg);
	sub_positive(&qa->runnable_sum, se->avg.runnable_sum);
	clamp_sums(qa);
}

u64 cfs_rq_last_update_time(struct cfs_rq *cfs_rq)
{
	return read_mirrored(&cfs_rq->avg.last_update_time, &cfs_rq->last_update_time_mirror);
}

// Without the queue's lock: the entity is aged to the queue's last update
// and its averages are left for the queue to take off at its next update.
// An entity never attached (a new task, or one just moved and not yet
// queued again) has nothing on the queue to take off.
void remove_entity_load_avg(struct sched_entity *se)
{
	if (!se->avg.last_update_time)
		return;
	struct cfs_rq *cfs_rq = se->cfs_rq;
	__update_load_avg_blocked_se(cfs_rq_last_update_time(cfs_rq), se);
	raw_spin_guard_irqsave g(&cfs_rq->removed.lock);
	++cfs_rq->removed.nr;
	cfs_rq->removed.load_avg += se->avg.load_avg;
	cfs_rq->removed.util_avg += se->avg.util_avg;
	cfs_rq->removed.runnable_avg += se->avg.runnable_avg;
}

// An entity leaving an idle CPU would keep the history it had when the CPU
// last updated its queue: decay it to an estimate of that CPU's load clock
// now (the clock at idle entry plus the time idle since).
void migrate_se_pelt_lag(struct sched_entity *se)
{
	if (load_avg_is_decayed(&se->avg))
		return;
	struct cfs_rq *cfs_rq = se->cfs_rq;
	struct rq *rq = cfs_rq->rq;
	if (!is_idle_task(READ_ONCE(rq->curr)))
		return;
	u64 now = read_mirrored(&rq->clock_pelt_idle, &rq->clock_pelt_idle_copy);
	u64 lut = cfs_rq_last_update_time(cfs_rq);
	if ((s64)(now - lut) < 0) {
		now = lut;
	} else {
		u64 idle_since = read_mirrored(&rq->clock_idle, &rq->clock_idle_copy);
		now += sched_clock_cpu(cpu_of(rq)) - idle_since;
	}
	__update_load_avg_blocked_se(now, se);
}

// A new task counts as fully loaded.
void init_entity_runnable_average(struct sched_entity *se)
{
	se->avg = {};
	se->avg.load_avg = (u32)se->load.weight;
}

// A new fair task starts with its share of the queue's utilisation, at
// most half the capacity left.
void post_init_entity_util_avg(struct task_struct *p)
{
	struct sched_entity *se = &p->se;
	struct cfs_rq *cfs_rq = se->cfs_rq;
	struct sched_avg *sa = &se->avg;
	long cpu_scale = (long)arch_scale_cpu_capacity(cpu_of(cfs_rq->rq));
	long cap = (cpu_scale - (long)cfs_rq->avg.util_avg) / 2;

	if (p->sched_class != &fair_sched_class) {
		// Attached as far as a later switch to the fair class goes.
		se->avg.last_update_time = cfs_rq_clock_pelt(cfs_rq);
		return;
	}
	if (cap > 0) {
		if (cfs_rq->avg.util_avg != 0) {
			u64 util = (u64)cfs_rq->avg.util_avg * se->load.weight;
			util = div64_u64(util, (u64)cfs_rq->avg.load_avg + 1);
			sa->util_avg = (u32)min_t<u64>(util, (u64)cap);
		} else {
			sa->util_avg = (u32)cap;
		}
	}
	sa->runnable_avg = sa->util_avg;
}

// --- utilisation estimates ---------------------------------------------------

namespace {

inline u32 task_util_est(struct task_struct *p) { return READ_ONCE(p->se.avg.util_est) & ~UTIL_AVG_UNCHANGED; }

} // namespace

void util_est_enqueue(struct cfs_rq *cfs_rq, struct task_struct *p)
{
	if (!sched_feat_util_est)
		return;
	WRITE_ONCE(cfs_rq->avg.util_est, cfs_rq->avg.util_est + task_util_est(p));
}

void util_est_dequeue(struct cfs_rq *cfs_rq, struct task_struct *p)
{
	if (!sched_feat_util_est)
		return;
	u32 enqueued = cfs_rq->avg.util_est;
	enqueued -= min_t<u32>(enqueued, task_util_est(p));
	WRITE_ONCE(cfs_rq->avg.util_est, enqueued);
}

// At the end of an activation: the estimate follows the utilisation up at
// once and down slowly, and not at all while the task did not get the CPU
// it wanted.
void util_est_update(struct cfs_rq *cfs_rq, struct task_struct *p, bool task_sleep)
{
	if (!sched_feat_util_est || !task_sleep)
		return;
	u32 ewma = READ_ONCE(p->se.avg.util_est);
	if (ewma & UTIL_AVG_UNCHANGED)
		return;
	u32 dequeued = READ_ONCE(p->se.avg.util_avg);
	if (ewma <= dequeued) {
		ewma = dequeued;
	} else if (ewma - dequeued < UTIL_EST_MARGIN) {
		// Close enough: kept.
	} else if (dequeued > arch_scale_cpu_capacity(cpu_of(cfs_rq->rq))) {
		return;
	} else if (dequeued + UTIL_EST_MARGIN < READ_ONCE(p->se.avg.runnable_avg)) {
		// It waited for the CPU: its utilisation understates its need.
	} else {
		ewma = (3 * ewma + dequeued) / 4;
	}
	WRITE_ONCE(p->se.avg.util_est, ewma | UTIL_AVG_UNCHANGED);
}

KERNEL_END
