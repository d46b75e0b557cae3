// The fair class: normal, batch and idle-policy tasks scheduled by
// earliest eligible virtual deadline. Each queued entity has a virtual
// runtime that advances inversely to its weight and a virtual deadline one
// weighted slice ahead; it is eligible while its virtual runtime is not
// ahead of the queue's weighted average, and the eligible entity with the
// earliest deadline runs. Only the root task group exists: every entity is
// a task queued on its CPU's root fair queue.
//
// Arithmetic: the weighted sums are kept modulo 2^64 (unsigned operations),
// which gives their exact value whenever that value fits in 64 bits (the
// keys stay within a few lag bounds of zero_vruntime); products that are
// compared or divided (the eligibility test, the lag inflation at
// placement) are formed exactly in 128 bits, and weight sums are used at
// their full width.
//
// Inverse weights: a task's weight record comes from the nice table with
// its inverse 2^32 / weight (set_load_weight); a record whose inverse is 0
// (a queue's summed load after any change) gets (2^32 - 1) / weight when
// __calc_delta first needs it.
#include "pelt.h"
#include "morva/rbtree_augmented.h"
#include "morva/math64.h"
#include "morva/minmax.h"
#include "morva/printk.h"
#include "morva/bug.h"
#include "morva/init.h"
#include "morva/jiffies.h"
#include "morva/bitops.h"
#include "morva/log2.h"

KERNEL_BEGIN

unsigned int sysctl_sched_base_slice = 700000;
unsigned int normalized_sysctl_sched_base_slice = 700000;
unsigned int sysctl_sched_tunable_scaling = SCHED_TUNABLESCALING_LOG;

bool sched_feat_place_lag = true;
bool sched_feat_place_deadline_initial = true;
bool sched_feat_place_rel_deadline = true;
bool sched_feat_run_to_parity = true;
bool sched_feat_pick_buddy = true;
bool sched_feat_next_buddy = false;
bool sched_feat_wakeup_preemption = true;
bool sched_feat_preempt_short = true;
bool sched_feat_delay_dequeue = true;
bool sched_feat_delay_zero = true;
bool sched_feat_util_est = true;

namespace {

inline struct task_struct *task_of(struct sched_entity *se) { return container_of(se, struct task_struct, se); }
inline struct rq *rq_of(struct cfs_rq *cfs_rq) { return cfs_rq->rq; }
inline struct cfs_rq *cfs_rq_of(struct sched_entity *se) { return se->cfs_rq; }
inline struct cfs_rq *task_cfs_rq(struct task_struct *p) { return p->se.cfs_rq; }
inline struct sched_entity *__node_2_se(struct rb_node *node) { return rb_entry(node, struct sched_entity, tree_node); }

inline bool task_has_idle_policy(const struct task_struct *p) { return idle_policy(p->policy); }
inline bool se_is_idle(struct sched_entity *se) { return task_has_idle_policy(task_of(se)); }

// --- 128-bit products --------------------------------------------------------

struct u128 {
	u64 hi, lo;
};

u128 mul_u64_u64(u64 a, u64 b)
{
	u64 a0 = (u32)a, a1 = a >> 32, b0 = (u32)b, b1 = b >> 32;
	u64 p00 = a0 * b0, p01 = a0 * b1, p10 = a1 * b0, p11 = a1 * b1;
	u64 mid = (p00 >> 32) + (u32)p01 + (u32)p10;
	return {p11 + (p01 >> 32) + (p10 >> 32) + (mid >> 32), (mid << 32) | (u32)p00};
}

inline u64 abs_s64(s64 v) { return v < 0 ? 0 - (u64)v : (u64)v; }

// Whether a * b <= c, exactly.
bool mul_s64_u64_le(s64 a, u64 b, s64 c)
{
	u128 p = mul_u64_u64(abs_s64(a), b);
	if (a >= 0 || !(p.hi | p.lo)) {
		// Product >= 0.
		if (c < 0)
			return false;
		return !p.hi && p.lo <= (u64)c;
	}
	// Product < 0: -P <= c, that is P >= -c.
	if (c >= 0)
		return true;
	return p.hi || p.lo >= abs_s64(c);
}

// v * num / den truncated toward zero, saturating.
s64 mul_div_s64(s64 v, u64 num, u64 den)
{
	u64 q = mul_u64_u64_div_u64(abs_s64(v), num, den);
	constexpr u64 s64_max = ~0ull >> 1;
	if (q > s64_max)
		q = s64_max;
	return v < 0 ? -(s64)q : (s64)q;
}

// floor(sum / w) for w > 0.
s64 div_floor_s64(s64 sum, u64 w)
{
	if (sum >= 0)
		return (s64)div64_u64((u64)sum, w);
	return -(s64)div64_u64(abs_s64(sum) + w - 1, w);
}

// Arithmetic modulo 2^64 on signed values, defined for every input.
inline s64 wrap_mul(s64 a, u64 b) { return (s64)((u64)a * b); }
inline s64 wrap_add(s64 a, s64 b) { return (s64)((u64)a + (u64)b); }

// --- weights -----------------------------------------------------------------

inline void update_load_add(struct load_weight *lw, unsigned long inc)
{
	lw->weight += inc;
	lw->weight_inv = 0;
}

inline void update_load_sub(struct load_weight *lw, unsigned long dec)
{
	lw->weight -= dec;
	lw->weight_inv = 0;
}

// Virtual time of an entity: real time scaled by NICE_0_LOAD / weight.
inline u64 calc_delta_fair(u64 delta, struct sched_entity *se)
{
	if (unlikely(se->load.weight != NICE_0_LOAD))
		delta = __calc_delta(delta, NICE_0_LOAD, &se->load);
	return delta;
}

// --- the timeline ------------------------------------------------------------

inline bool entity_before(const struct sched_entity *a, const struct sched_entity *b)
{
	return (s64)(a->deadline - b->deadline) < 0;
}

inline s64 entity_key(struct cfs_rq *cfs_rq, struct sched_entity *se) { return (s64)(se->vruntime - cfs_rq->zero_vruntime); }

inline void __min_vruntime_update(struct sched_entity *se, struct rb_node *node)
{
	if (node) {
		struct sched_entity *rse = __node_2_se(node);
		if ((s64)(rse->subtree_min_vruntime - se->subtree_min_vruntime) < 0)
			se->subtree_min_vruntime = rse->subtree_min_vruntime;
	}
}

inline void __min_slice_update(struct sched_entity *se, struct rb_node *node)
{
	if (node) {
		struct sched_entity *rse = __node_2_se(node);
		if (rse->subtree_min_slice < se->subtree_min_slice)
			se->subtree_min_slice = rse->subtree_min_slice;
	}
}

// Both minima of a node from its own values and its children's; true
// when neither changed.
bool min_vruntime_update(struct sched_entity *se, bool exit)
{
	u64 old_min_vruntime = se->subtree_min_vruntime;
	u64 old_min_slice = se->subtree_min_slice;
	struct rb_node *node = &se->tree_node;
	se->subtree_min_vruntime = se->vruntime;
	__min_vruntime_update(se, node->rb_right);
	__min_vruntime_update(se, node->rb_left);
	se->subtree_min_slice = se->slice;
	__min_slice_update(se, node->rb_right);
	__min_slice_update(se, node->rb_left);
	return se->subtree_min_vruntime == old_min_vruntime && se->subtree_min_slice == old_min_slice;
}

void min_vruntime_cb_propagate(struct rb_node *rb, struct rb_node *stop)
{
	while (rb != stop) {
		struct sched_entity *se = __node_2_se(rb);
		if (min_vruntime_update(se, true))
			break;
		rb = rb_parent(&se->tree_node);
	}
}

// The replacement takes old's place as the top of old's subtree: both
// minima move with it.
void min_vruntime_cb_copy(struct rb_node *rb_old, struct rb_node *rb_new)
{
	struct sched_entity *old = __node_2_se(rb_old), *repl = __node_2_se(rb_new);
	repl->subtree_min_vruntime = old->subtree_min_vruntime;
	repl->subtree_min_slice = old->subtree_min_slice;
}

constexpr struct rb_augment_callbacks min_vruntime_cb = {min_vruntime_cb_propagate, min_vruntime_cb_copy,
							 min_vruntime_cb_rotate};

void avg_vruntime_add(struct cfs_rq *cfs_rq, struct sched_entity *se)
{
	unsigned long weight = se->load.weight;
	cfs_rq->vruntime_key_sum = wrap_add(cfs_rq->vruntime_key_sum, wrap_mul(entity_key(cfs_rq, se), weight));
	cfs_rq->vruntime_weight_sum += weight;
}

void avg_vruntime_sub(struct cfs_rq *cfs_rq, struct sched_entity *se)
{
	unsigned long weight = se->load.weight;
	cfs_rq->vruntime_key_sum = wrap_add(cfs_rq->vruntime_key_sum, -wrap_mul(entity_key(cfs_rq, se), weight));
	cfs_rq->vruntime_weight_sum -= weight;
}

// The zero point moves by delta: every key shrinks by it.
void update_zero_vruntime(struct cfs_rq *cfs_rq, s64 delta)
{
	cfs_rq->vruntime_key_sum = wrap_add(cfs_rq->vruntime_key_sum, -wrap_mul(delta, cfs_rq->vruntime_weight_sum));
	cfs_rq->zero_vruntime += (u64)delta;
}

// Key sum and weight of everything queued, the running entity included.
inline struct sched_entity *queued_curr(struct cfs_rq *cfs_rq)
{
	struct sched_entity *curr = cfs_rq->curr;
	return curr && curr->on_rq ? curr : nullptr;
}

// --- slice protection and buddies --------------------------------------------

inline bool protect_slice(struct sched_entity *se) { return (u64)se->lag == se->deadline; }
inline void set_protect_slice(struct sched_entity *se) { se->lag = (s64)se->deadline; }
inline void cancel_protect_slice(struct sched_entity *se)
{
	if (protect_slice(se))
		se->lag = (s64)(se->deadline + 1);
}

inline void clear_buddies(struct cfs_rq *cfs_rq, struct sched_entity *se)
{
	if (cfs_rq->next == se)
		cfs_rq->next = nullptr;
}

// --- delayed dequeue ---------------------------------------------------------

void set_delayed(struct sched_entity *se)
{
	se->sched_delayed = 1;
	struct cfs_rq *cfs_rq = cfs_rq_of(se);
	cfs_rq->h_nr_runnable--;
	cfs_rq->h_nr_delayed++;
}

void clear_delayed(struct sched_entity *se)
{
	se->sched_delayed = 0;
	struct cfs_rq *cfs_rq = cfs_rq_of(se);
	cfs_rq->h_nr_runnable++;
	cfs_rq->h_nr_delayed--;
}

// A delayed entity that became eligible leaves with at most zero lag.
void finish_delayed_dequeue_entity(struct sched_entity *se)
{
	clear_delayed(se);
	if (sched_feat_delay_zero && se->lag > 0)
		se->lag = 0;
}

void account_entity_enqueue(struct cfs_rq *cfs_rq, struct sched_entity *se)
{
	update_load_add(&cfs_rq->load, se->load.weight);
	list_add(&se->fair_tasks_link, &rq_of(cfs_rq)->cfs_tasks);
	cfs_rq->nr_running++;
	if (se_is_idle(se))
		cfs_rq->idle_nr_running++;
}

void account_entity_dequeue(struct cfs_rq *cfs_rq, struct sched_entity *se)
{
	update_load_sub(&cfs_rq->load, se->load.weight);
	list_del_init(&se->fair_tasks_link);
	cfs_rq->nr_running--;
	if (se_is_idle(se))
		cfs_rq->idle_nr_running--;
}

// The run queue runs only idle-policy tasks.
inline bool sched_idle_rq(struct rq *rq)
{
	return unlikely(rq->nr_running == rq->cfs.idle_h_nr_running && rq->nr_running);
}

// The preferred entity if eligible, else the EEVDF choice; a delayed
// entity met here is dequeued for good (null: pick again).
struct sched_entity *pick_next_entity(struct rq *rq, struct cfs_rq *cfs_rq)
{
	if (sched_feat_pick_buddy && cfs_rq->next && entity_eligible(cfs_rq, cfs_rq->next)) {
		WARN_ONCE(cfs_rq->next->sched_delayed, "cfs_rq->next->sched_delayed");
		return cfs_rq->next;
	}
	struct sched_entity *se = pick_eevdf(cfs_rq);
	if (se->sched_delayed) {
		dequeue_entities(rq, se, DEQUEUE_SLEEP | DEQUEUE_DELAYED);
		return nullptr;
	}
	return se;
}

void __set_next_task_fair(struct rq *rq, struct task_struct *p)
{
	struct sched_entity *se = &p->se;
	if (task_on_rq_queued(p))
		list_move(&se->fair_tasks_link, &rq->cfs_tasks);
	WARN_ON_ONCE(se->sched_delayed);
}

// Load balancing comes with the scheduling domains: until then a CPU that
// runs out of fair tasks has nothing to pull (a stand-in for new-idle
// balancing).
int sched_balance_newidle_standin(struct rq *rq, struct rq_flags *rf) { return 0; }

unsigned long cpu_util(int cpu, struct task_struct *p, bool boost)
{
	struct cfs_rq *cfs_rq = &cpu_rq(cpu)->cfs;
	unsigned long util = READ_ONCE(cfs_rq->avg.util_avg);
	if (boost)
		util = max(util, (unsigned long)READ_ONCE(cfs_rq->avg.runnable_avg));
	if (p && (int)task_cpu(p) == cpu) {
		unsigned long tu = READ_ONCE(p->se.avg.util_avg);
		util -= min(util, tu);
	}
	if (sched_feat_util_est) {
		unsigned long est = READ_ONCE(cfs_rq->avg.util_est);
		if (p && (task_on_rq_queued(p) || task_curr(p))) {
			unsigned long te = READ_ONCE(p->se.avg.util_est) & ~UTIL_AVG_UNCHANGED;
			est -= min(est, te);
		}
		util = max(util, est);
	}
	return min(util, arch_scale_cpu_capacity(cpu));
}

} // namespace

void min_vruntime_cb_rotate(struct rb_node *rb_old, struct rb_node *rb_new)
{
	min_vruntime_cb_copy(rb_old, rb_new);
	min_vruntime_update(__node_2_se(rb_old), false);
}

// Computes the inverse lazily; true when the record had none.
bool __calc_delta_inv(struct load_weight *lw)
{
	if (likely(lw->weight_inv))
		return false;
	lw->weight_inv = lw->weight ? 0xffffffffu / (u32)lw->weight : 0xffffffffu;
	return true;
}

// delta * weight / lw->weight, with a 96-bit intermediate.
u64 __calc_delta(u64 delta, unsigned long weight, struct load_weight *lw)
{
	u64 fact = weight;
	int shift = 32;
	__calc_delta_inv(lw);
	fact = (u64)(u32)fact * lw->weight_inv;
	u32 fact_hi = (u32)(fact >> 32);
	if (fact_hi) {
		int fs = fls(fact_hi);
		shift -= fs;
		fact >>= fs;
	}
	return mul_u64_u32_shr(delta, (u32)fact, (unsigned int)shift);
}

void __enqueue_entity(struct cfs_rq *cfs_rq, struct sched_entity *se)
{
	avg_vruntime_add(cfs_rq, se);
	se->subtree_min_vruntime = se->vruntime;
	se->subtree_min_slice = se->slice;
	struct rb_node **link = &cfs_rq->timeline.rb_root.rb_node, *parent = nullptr;
	bool leftmost = true;
	while (*link) {
		parent = *link;
		// Equal deadlines go right: the earlier arrival stays first.
		if (entity_before(se, __node_2_se(parent))) {
			link = &parent->rb_left;
		} else {
			link = &parent->rb_right;
			leftmost = false;
		}
	}
	rb_link_node(&se->tree_node, parent, link);
	min_vruntime_cb_propagate(parent, nullptr);
	rb_insert_augmented_cached(&se->tree_node, &cfs_rq->timeline, leftmost, &min_vruntime_cb);
}

void __dequeue_entity(struct cfs_rq *cfs_rq, struct sched_entity *se)
{
	rb_erase_augmented_cached(&se->tree_node, &cfs_rq->timeline, &min_vruntime_cb);
	avg_vruntime_sub(cfs_rq, se);
}

struct sched_entity *__pick_first_entity(struct cfs_rq *cfs_rq)
{
	struct rb_node *left = rb_first_cached(&cfs_rq->timeline);
	return left ? __node_2_se(left) : nullptr;
}

struct sched_entity *__pick_root_entity(struct cfs_rq *cfs_rq)
{
	struct rb_node *root = cfs_rq->timeline.rb_root.rb_node;
	return root ? __node_2_se(root) : nullptr;
}

struct sched_entity *__pick_last_entity(struct cfs_rq *cfs_rq)
{
	struct rb_node *last = rb_last(&cfs_rq->timeline.rb_root);
	return last ? __node_2_se(last) : nullptr;
}

u64 avg_vruntime(struct cfs_rq *cfs_rq)
{
	struct sched_entity *curr = queued_curr(cfs_rq);
	s64 sum = cfs_rq->vruntime_key_sum;
	u64 w = cfs_rq->vruntime_weight_sum;
	s64 delta = 0;
	if (w) {
		if (curr) {
			sum = wrap_add(sum, wrap_mul(entity_key(cfs_rq, curr), curr->load.weight));
			w += curr->load.weight;
		}
		delta = div_floor_s64(sum, w);
	} else if (curr) {
		delta = entity_key(cfs_rq, curr);
	}
	update_zero_vruntime(cfs_rq, delta);
	return cfs_rq->zero_vruntime;
}

// v is eligible when sum((v_i - v) * w_i) >= 0, that is when
// sum(key_i * w_i) >= (v - zero) * sum(w_i).
bool vruntime_eligible(struct cfs_rq *cfs_rq, u64 vruntime)
{
	struct sched_entity *curr = queued_curr(cfs_rq);
	s64 avg = cfs_rq->vruntime_key_sum;
	u64 load = cfs_rq->vruntime_weight_sum;
	if (curr) {
		avg = wrap_add(avg, wrap_mul(entity_key(cfs_rq, curr), curr->load.weight));
		load += curr->load.weight;
	}
	return mul_s64_u64_le((s64)(vruntime - cfs_rq->zero_vruntime), load, avg);
}

bool entity_eligible(struct cfs_rq *cfs_rq, struct sched_entity *se) { return vruntime_eligible(cfs_rq, se->vruntime); }

bool update_deadline(struct cfs_rq *cfs_rq, struct sched_entity *se)
{
	if ((s64)(se->vruntime - se->deadline) < 0)
		return false;
	if (!se->slice_is_custom)
		se->slice = sysctl_sched_base_slice;
	se->deadline = se->vruntime + calc_delta_fair(se->slice, se);
	avg_vruntime(cfs_rq);
	return true;
}

u32 get_update_sysctl_factor(void)
{
	unsigned int cpus = min(max(num_online_cpus(), 1u), 8u);
	switch (sysctl_sched_tunable_scaling) {
	case SCHED_TUNABLESCALING_NONE:
		return 1;
	case SCHED_TUNABLESCALING_LINEAR:
		return cpus;
	default:
		return 1 + (u32)ilog2(cpus);
	}
}

void sched_init_granularity(void)
{
	sysctl_sched_base_slice = get_update_sysctl_factor() * normalized_sysctl_sched_base_slice;
}

int sched_update_scaling(void)
{
	normalized_sysctl_sched_base_slice = sysctl_sched_base_slice / get_update_sysctl_factor();
	return 0;
}

unsigned int get_rr_interval_fair(struct rq *rq, struct task_struct *p)
{
	if (!rq->cfs.load.weight)
		return 0;
	return (unsigned int)div64_u64(p->se.slice, TICK_NSEC);
}

// --- placement ---------------------------------------------------------------

void place_entity(struct cfs_rq *cfs_rq, struct sched_entity *se, int flags)
{
	u64 vruntime = avg_vruntime(cfs_rq);
	s64 lag = 0;
	if (!se->slice_is_custom)
		se->slice = sysctl_sched_base_slice;
	u64 vslice = calc_delta_fair(se->slice, se);

	// Joining moves the average toward the entity by lag * w / (W + w):
	// inflating the lag by (W + w) / W keeps the lag it had.
	if (sched_feat_place_lag && cfs_rq->nr_running) {
		struct sched_entity *curr = queued_curr(cfs_rq);
		u64 load = cfs_rq->vruntime_weight_sum;
		if (curr)
			load += curr->load.weight;
		if (WARN_ON_ONCE(!load))
			load = 1;
		lag = mul_div_s64(se->lag, load + se->load.weight, load);
	}
	se->vruntime = vruntime - (u64)lag;

	if (sched_feat_place_rel_deadline && se->deadline_is_relative) {
		se->deadline += se->vruntime;
		se->deadline_is_relative = 0;
		return;
	}
	// A new task starts with half a slice.
	if (sched_feat_place_deadline_initial && (flags & ENQUEUE_INITIAL))
		vslice /= 2;
	se->deadline = se->vruntime + vslice;
}

void update_entity_lag(struct cfs_rq *cfs_rq, struct sched_entity *se)
{
	WARN_ONCE(!se->on_rq, "!se->on_rq");
	s64 vlag = (s64)(avg_vruntime(cfs_rq) - se->vruntime);
	s64 limit = (s64)calc_delta_fair(max_t<u64>(2 * se->slice, TICK_NSEC), se);
	se->lag = clamp(vlag, -limit, limit);
}

// --- runtime accounting ------------------------------------------------------

s64 update_curr_se(struct rq *rq, struct sched_entity *se)
{
	u64 now = rq_clock_task(rq);
	s64 delta = (s64)(now - se->exec_start);
	if (unlikely(delta <= 0))
		return delta;
	se->exec_start = now;
	se->sum_exec_runtime += (u64)delta;
	return delta;
}

void update_curr(struct cfs_rq *cfs_rq)
{
	struct sched_entity *curr = cfs_rq->curr;
	if (unlikely(!curr))
		return;
	struct rq *rq = rq_of(cfs_rq);
	s64 delta = update_curr_se(rq, curr);
	if (unlikely(delta <= 0))
		return;
	curr->vruntime += calc_delta_fair((u64)delta, curr);
	bool resched = update_deadline(cfs_rq, curr);
	if (cfs_rq->nr_running == 1)
		return;
	// Past its deadline, or protection cancelled by a shorter slice and
	// no longer eligible.
	if (resched ||
	    (sched_feat_preempt_short && !protect_slice(curr) && !entity_eligible(cfs_rq, curr))) {
		resched_curr(rq);
		clear_buddies(cfs_rq, curr);
	}
}

void update_curr_fair(struct rq *rq) { update_curr(task_cfs_rq(rq->curr)); }

void task_tick_fair(struct rq *rq, struct task_struct *curr, int queued)
{
	struct sched_entity *se = &curr->se;
	struct cfs_rq *cfs_rq = cfs_rq_of(se);
	update_curr(cfs_rq);
	update_load_avg(cfs_rq, se, UPDATE_TG);
	if (queued)
		resched_curr(rq);
}

// --- enqueue and dequeue -----------------------------------------------------

void enqueue_entity(struct cfs_rq *cfs_rq, struct sched_entity *se, int flags)
{
	bool curr = cfs_rq->curr == se;
	// The running entity is placed before its runtime is charged, so that
	// the charge applies to its new position.
	if (curr)
		place_entity(cfs_rq, se, flags);
	update_curr(cfs_rq);
	update_load_avg(cfs_rq, se, UPDATE_TG | DO_ATTACH);
	if (!curr)
		place_entity(cfs_rq, se, flags);
	account_entity_enqueue(cfs_rq, se);
	// Moved: no longer cache hot.
	if (flags & ENQUEUE_MIGRATED)
		se->exec_start = 0;
	if (!curr)
		__enqueue_entity(cfs_rq, se);
	se->on_rq = 1;
}

bool dequeue_entity(struct cfs_rq *cfs_rq, struct sched_entity *se, int flags)
{
	update_curr(cfs_rq);
	clear_buddies(cfs_rq, se);

	if (flags & DEQUEUE_DELAYED) {
		WARN_ONCE(!se->sched_delayed, "!se->sched_delayed");
	} else {
		bool delay = (flags & DEQUEUE_SLEEP) && !(flags & DEQUEUE_SPECIAL);
		WARN_ONCE(delay && se->sched_delayed, "delay && se->sched_delayed");
		// An ineligible entity that sleeps would shed its negative lag:
		// it stays queued until it is eligible again.
		if (sched_feat_delay_dequeue && delay && !entity_eligible(cfs_rq, se)) {
			update_load_avg(cfs_rq, se, 0);
			set_delayed(se);
			return false;
		}
	}

	int action = UPDATE_TG;
	if (task_on_rq_migrating(task_of(se)))
		action |= DO_DETACH;
	update_load_avg(cfs_rq, se, action);
	update_entity_lag(cfs_rq, se);
	// Kept across a save and restore, or a move: the rest of the deadline.
	if (sched_feat_place_rel_deadline && !(flags & DEQUEUE_SLEEP)) {
		se->deadline -= se->vruntime;
		se->deadline_is_relative = 1;
	}
	if (se != cfs_rq->curr)
		__dequeue_entity(cfs_rq, se);
	se->on_rq = 0;
	account_entity_dequeue(cfs_rq, se);
	if (flags & DEQUEUE_DELAYED)
		finish_delayed_dequeue_entity(se);
	return true;
}

void requeue_delayed_entity(struct sched_entity *se)
{
	struct cfs_rq *cfs_rq = cfs_rq_of(se);
	WARN_ONCE(!se->sched_delayed, "!se->sched_delayed");
	WARN_ONCE(!se->on_rq, "!se->on_rq");
	if (sched_feat_delay_zero) {
		update_entity_lag(cfs_rq, se);
		// It became eligible while delayed: placed again at zero lag.
		if (se->lag > 0) {
			cfs_rq->nr_running--;
			if (se != cfs_rq->curr)
				__dequeue_entity(cfs_rq, se);
			se->lag = 0;
			place_entity(cfs_rq, se, 0);
			if (se != cfs_rq->curr)
				__enqueue_entity(cfs_rq, se);
			cfs_rq->nr_running++;
		}
	}
	update_load_avg(cfs_rq, se, 0);
	clear_delayed(se);
}

void enqueue_task_fair(struct rq *rq, struct task_struct *p, int flags)
{
	struct sched_entity *se = &p->se;
	struct cfs_rq *cfs_rq = cfs_rq_of(se);

	if (!(se->sched_delayed && (task_on_rq_migrating(p) || (flags & ENQUEUE_RESTORE))))
		util_est_enqueue(&rq->cfs, p);
	if (flags & ENQUEUE_DELAYED) {
		requeue_delayed_entity(se);
		return;
	}
	// A delayed task queued again by a restore or a move stays delayed.
	int delayed_new = !(flags & ENQUEUE_WAKEUP) && se->sched_delayed;
	if (se->on_rq) {
		if (se->sched_delayed)
			requeue_delayed_entity(se);
		return;
	}
	enqueue_entity(cfs_rq, se, flags);
	if (!delayed_new)
		cfs_rq->h_nr_runnable++;
	cfs_rq->h_nr_queued++;
	cfs_rq->idle_h_nr_running += task_has_idle_policy(p);
	cfs_rq->h_nr_delayed += delayed_new;
	// The fair server is started here once the deadline class brings it.
	add_nr_running(rq, 1);
}

int dequeue_entities(struct rq *rq, struct sched_entity *se, int flags)
{
	struct task_struct *p = task_of(se);
	struct cfs_rq *cfs_rq = cfs_rq_of(se);
	bool was_sched_idle = sched_idle_rq(rq);
	unsigned int idle = task_has_idle_policy(p);
	// A delayed task moved by a save or a migration leaves as delayed.
	unsigned int delayed_cnt = !(flags & (DEQUEUE_SLEEP | DEQUEUE_DELAYED)) && se->sched_delayed;

	if (!dequeue_entity(cfs_rq, se, flags))
		return -1;
	cfs_rq->h_nr_queued--;
	if (!delayed_cnt)
		cfs_rq->h_nr_runnable--;
	cfs_rq->idle_h_nr_running -= idle;
	cfs_rq->h_nr_delayed -= delayed_cnt;

	sub_nr_running(rq, 1);
	// Balancing may pull better work early.
	if (!was_sched_idle && sched_idle_rq(rq))
		rq->next_balance = jiffies;
	if (flags & DEQUEUE_DELAYED) {
		WARN_ONCE(!(flags & DEQUEUE_SLEEP), "!task_sleep");
		WARN_ONCE(p->on_rq != 1, "p->on_rq != 1");
		__block_task(rq, p);
	}
	return 1;
}

bool dequeue_task_fair(struct rq *rq, struct task_struct *p, int flags)
{
	if (!(p->se.sched_delayed && (task_on_rq_migrating(p) || (flags & DEQUEUE_SAVE))))
		util_est_dequeue(&rq->cfs, p);
	util_est_update(&rq->cfs, p, flags & DEQUEUE_SLEEP);
	return dequeue_entities(rq, &p->se, flags) >= 0;
}

// --- pick --------------------------------------------------------------------

struct sched_entity *pick_eevdf(struct cfs_rq *cfs_rq)
{
	struct rb_node *node = cfs_rq->timeline.rb_root.rb_node;
	struct sched_entity *se = __pick_first_entity(cfs_rq);
	struct sched_entity *curr = cfs_rq->curr;
	struct sched_entity *best = nullptr;

	if (cfs_rq->nr_running == 1)
		return curr && curr->on_rq ? curr : se;
	if (curr && (!curr->on_rq || !entity_eligible(cfs_rq, curr)))
		curr = nullptr;
	if (sched_feat_run_to_parity && curr && protect_slice(curr))
		return curr;
	if (se && entity_eligible(cfs_rq, se)) {
		best = se;
	} else {
		// The leftmost eligible entity: go left while the left subtree
		// holds an eligible one (its smallest vruntime is eligible).
		while (node) {
			struct rb_node *left = node->rb_left;
			if (left && vruntime_eligible(cfs_rq, __node_2_se(left)->subtree_min_vruntime)) {
				node = left;
				continue;
			}
			se = __node_2_se(node);
			if (entity_eligible(cfs_rq, se)) {
				best = se;
				break;
			}
			node = node->rb_right;
		}
	}
	if (!best || (curr && entity_before(curr, best)))
		best = curr;
	return best;
}

struct task_struct *pick_task_fair(struct rq *rq)
{
	struct cfs_rq *cfs_rq = &rq->cfs;
	for (;;) {
		if (!cfs_rq->nr_running)
			return nullptr;
		if (cfs_rq->curr && cfs_rq->curr->on_rq)
			update_curr(cfs_rq);
		struct sched_entity *se = pick_next_entity(rq, cfs_rq);
		if (se)
			return task_of(se);
	}
}

void set_next_entity(struct cfs_rq *cfs_rq, struct sched_entity *se)
{
	clear_buddies(cfs_rq, se);
	if (se->on_rq) {
		__dequeue_entity(cfs_rq, se);
		update_load_avg(cfs_rq, se, UPDATE_TG);
		set_protect_slice(se);
	}
	se->exec_start = rq_clock_task(rq_of(cfs_rq));
	WARN_ONCE(cfs_rq->curr, "cfs_rq->curr");
	cfs_rq->curr = se;
	se->sum_exec_at_pick = se->sum_exec_runtime;
}

void put_prev_entity(struct cfs_rq *cfs_rq, struct sched_entity *prev)
{
	if (prev->on_rq) {
		update_curr(cfs_rq);
		__enqueue_entity(cfs_rq, prev);
		update_load_avg(cfs_rq, prev, 0);
	}
	WARN_ONCE(cfs_rq->curr != prev, "cfs_rq->curr != prev");
	cfs_rq->curr = nullptr;
}

struct task_struct *pick_next_task_fair(struct rq *rq, struct task_struct *prev, struct rq_flags *rf)
{
	struct task_struct *p;
	for (;;) {
		p = pick_task_fair(rq);
		if (p)
			break;
		if (!rf)
			return nullptr;
		int new_tasks = sched_balance_newidle_standin(rq, rf);
		if (new_tasks < 0)
			return RETRY_TASK;
		if (new_tasks == 0)
			return nullptr;
	}
	if (prev->sched_class != &fair_sched_class) {
		put_prev_set_next_task(rq, prev, p);
		return p;
	}
	prev->dl_server = nullptr;
	p->dl_server = rq->dl_server;
	rq->dl_server = nullptr;
	if (prev == p)
		return p;
	put_prev_entity(task_cfs_rq(prev), &prev->se);
	set_next_entity(task_cfs_rq(p), &p->se);
	__set_next_task_fair(rq, p);
	return p;
}

struct task_struct *__pick_next_task_fair(struct rq *rq, struct task_struct *prev)
{
	return pick_next_task_fair(rq, prev, nullptr);
}

int balance_fair(struct rq *rq, struct task_struct *prev, struct rq_flags *rf)
{
	if (rq->cfs.nr_running)
		return 1;
	return sched_balance_newidle_standin(rq, rf) != 0;
}

void set_next_task_fair(struct rq *rq, struct task_struct *p, bool first)
{
	struct sched_entity *se = &p->se;
	if (task_on_rq_queued(p))
		list_move(&se->fair_tasks_link, &rq->cfs_tasks);
	set_next_entity(cfs_rq_of(se), se);
	if (first)
		__set_next_task_fair(rq, p);
}

void put_prev_task_fair(struct rq *rq, struct task_struct *prev, struct task_struct *next)
{
	put_prev_entity(task_cfs_rq(prev), &prev->se);
}

// --- preemption and yield ----------------------------------------------------

void set_next_buddy(struct sched_entity *se)
{
	if (WARN_ON_ONCE(!se->on_rq))
		return;
	if (se_is_idle(se))
		return;
	cfs_rq_of(se)->next = se;
}

void check_preempt_wakeup_fair(struct rq *rq, struct task_struct *p, int wake_flags)
{
	struct task_struct *donor = rq->curr;
	struct sched_entity *se = &donor->se, *pse = &p->se;
	if (unlikely(se == pse))
		return;
	if (sched_feat_next_buddy && !(wake_flags & WF_FORK) && !pse->sched_delayed)
		set_next_buddy(pse);
	if (test_tsk_need_resched(donor))
		return;
	if (!sched_feat_wakeup_preemption)
		return;

	bool cse_is_idle = se_is_idle(se), pse_is_idle = se_is_idle(pse);
	// A normal task always preempts an idle-policy one.
	if (cse_is_idle && !pse_is_idle) {
		cancel_protect_slice(se);
		resched_curr(rq);
		return;
	}
	if (cse_is_idle != pse_is_idle)
		return;
	// Batch and idle-policy tasks do not preempt on wake-up.
	if (p->policy != SCHED_NORMAL)
		return;

	struct cfs_rq *cfs_rq = cfs_rq_of(se);
	update_curr(cfs_rq);
	// A shorter slice may end the current one's protection.
	if (sched_feat_preempt_short && pse->slice < se->slice && entity_eligible(cfs_rq, pse) &&
	    (entity_before(pse, se) || !entity_eligible(cfs_rq, se)))
		cancel_protect_slice(se);
	if (pick_eevdf(cfs_rq) == pse)
		resched_curr(rq);
}

void yield_task_fair(struct rq *rq)
{
	struct task_struct *curr = rq->curr;
	struct cfs_rq *cfs_rq = task_cfs_rq(curr);
	struct sched_entity *se = &curr->se;
	if (unlikely(rq->nr_running == 1))
		return;
	clear_buddies(cfs_rq, se);
	update_rq_clock(rq);
	update_curr(cfs_rq);
	// The schedule that follows needs no fresh clock.
	rq_clock_skip_update(rq);
	// An eligible task gives up the rest of its request.
	if (entity_eligible(cfs_rq, se)) {
		se->vruntime = se->deadline;
		update_deadline(cfs_rq, se);
	}
}

bool yield_to_task_fair(struct rq *rq, struct task_struct *p)
{
	struct sched_entity *se = &p->se;
	if (!se->on_rq)
		return false;
	set_next_buddy(se);
	yield_task_fair(rq);
	return true;
}

void prio_changed_fair(struct rq *rq, struct task_struct *p, int oldprio)
{
	if (!task_on_rq_queued(p))
		return;
	if (rq->cfs.nr_running == 1)
		return;
	if (task_current(rq, p)) {
		if (p->prio > oldprio)
			resched_curr(rq);
	} else {
		wakeup_preempt(rq, p, 0);
	}
}

// --- the task's life ---------------------------------------------------------

void switched_from_fair(struct rq *rq, struct task_struct *p)
{
	struct sched_entity *se = &p->se;
	if (!se->avg.last_update_time)
		return;
	struct cfs_rq *cfs_rq = cfs_rq_of(se);
	update_load_avg(cfs_rq, se, 0);
	detach_entity_load_avg(cfs_rq, se);
}

void switched_to_fair(struct rq *rq, struct task_struct *p)
{
	struct sched_entity *se = &p->se;
	struct cfs_rq *cfs_rq = cfs_rq_of(se);
	WARN_ONCE(se->sched_delayed, "p->se.sched_delayed");
	update_load_avg(cfs_rq, se, 0);
	attach_entity_load_avg(cfs_rq, se);
	if (task_on_rq_queued(p)) {
		if (task_current(rq, p))
			resched_curr(rq);
		else
			wakeup_preempt(rq, p, 0);
	}
}

void task_dead_fair(struct task_struct *p)
{
	struct sched_entity *se = &p->se;
	if (se->sched_delayed) {
		struct rq_flags rf;
		struct rq *rq = task_rq_lock(p, &rf);
		if (se->sched_delayed) {
			update_rq_clock(rq);
			dequeue_entities(rq, se, DEQUEUE_SLEEP | DEQUEUE_DELAYED);
		}
		task_rq_unlock(rq, p, &rf);
	}
	remove_entity_load_avg(se);
}

// Called before the task moves to new_cpu, not running there.
void migrate_task_rq_fair(struct task_struct *p, int new_cpu)
{
	struct sched_entity *se = &p->se;
	if (!task_on_rq_migrating(p)) {
		remove_entity_load_avg(se);
		migrate_se_pelt_lag(se);
	}
	// No stamp: the new CPU attaches the entity at its enqueue.
	se->avg.last_update_time = 0;
}

// Wake-up placement comes with CPU selection and load balancing: until
// then a woken task stays on its previous CPU (a stand-in).
int select_task_rq_fair(struct task_struct *p, int prev_cpu, int wake_flags) { return prev_cpu; }

void init_cfs_rq(struct cfs_rq *cfs_rq)
{
	*cfs_rq = {};
	cfs_rq->timeline = RB_ROOT_CACHED;
	cfs_rq->zero_vruntime = (u64)-(1ll << 20);
	raw_spin_lock_init(&cfs_rq->removed.lock);
}

void init_tg_cfs_entry(struct task_group *tg, struct cfs_rq *cfs_rq, struct sched_entity *se, int cpu,
		       struct sched_entity *parent)
{
	cfs_rq->rq = cpu_rq(cpu);
}

void set_task_rq_fair(struct sched_entity *se, int cpu)
{
	se->cfs_rq = &cpu_rq(cpu)->cfs;
	se->parent = nullptr;
	se->depth = 0;
}

// --- utilisation of a CPU ----------------------------------------------------

unsigned long cpu_util_cfs(int cpu) { return cpu_util(cpu, nullptr, false); }
unsigned long cpu_util_cfs_boost(int cpu) { return cpu_util(cpu, nullptr, true); }

// The deadline class's running bandwidth adds to min once it exists.
unsigned long effective_cpu_util(int cpu, unsigned long actual, unsigned long *min, unsigned long *max)
{
	unsigned long scale = arch_scale_cpu_capacity(cpu);
	struct rq *rq = cpu_rq(cpu);
	if (!scale) {
		if (min)
			*min = 0;
		if (max)
			*max = 0;
		return 0;
	}
	if (min) {
		*min = 0;
		if (READ_ONCE(rq->rt.rt_nr_running))
			*min = scale;
	}
	if (max)
		*max = ::kernel::min(scale, SCHED_CAPACITY_SCALE);
	unsigned long util = actual + READ_ONCE(rq->avg_rt.util_avg) + READ_ONCE(rq->avg_dl.util_avg);
	return ::kernel::min(util, scale);
}

unsigned long sched_cpu_util(int cpu) { return effective_cpu_util(cpu, cpu_util_cfs(cpu), nullptr, nullptr); }

__init int setup_sched_thermal_decay_shift(char *str)
{
	pr_warn("Ignoring the deprecated sched_thermal_decay_shift= option\n");
	return 1;
}

__setup("sched_thermal_decay_shift=", setup_sched_thermal_decay_shift);

KERNEL_END
