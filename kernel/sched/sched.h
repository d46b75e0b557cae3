// The scheduler's own records: the per-CPU run queue, the class table, the
// lock holder's flags and the helpers every class shares.
#pragma once
#include "morva/sched.h"
#include "morva/spinlock.h"
#include "morva/cpumask.h"
#include "morva/list.h"
#include "morva/preempt.h"
#include "morva/panic.h"
#include "morva/smp.h"
#include "morva/completion.h"
#include "morva/refcount.h"
#include "morva/stop_machine.h"
#include "asm/irqflags.h"
#include "topology.h"

// A run-queue lock taken by the task that switches away is released by the
// task switched to, and __task_rq_lock returns the lock of whichever queue
// the task is on: the lock analysis cannot follow either, so the
// scheduler's files are not checked by it.
#ifdef __clang__
#pragma clang diagnostic ignored "-Wthread-safety-analysis"
#endif

KERNEL_BEGIN

struct rq;
struct rq_flags;
struct sched_domain;
struct root_domain;

// Clock-update flags of a run queue.
constexpr unsigned int RQCF_REQ_SKIP = 0x01;
constexpr unsigned int RQCF_ACT_SKIP = 0x02;
constexpr unsigned int RQCF_UPDATED = 0x04;

// Enqueue and dequeue flags; each dequeue flag has the value of the enqueue
// flag that undoes it.
constexpr int ENQUEUE_WAKEUP = 0x01;
constexpr int ENQUEUE_RESTORE = 0x02;
constexpr int ENQUEUE_MOVE = 0x04;
constexpr int ENQUEUE_NOCLOCK = 0x08;
constexpr int ENQUEUE_HEAD = 0x10;
constexpr int ENQUEUE_REPLENISH = 0x20;
constexpr int ENQUEUE_MIGRATED = 0x40;
constexpr int ENQUEUE_INITIAL = 0x80;
constexpr int ENQUEUE_MIGRATING = 0x100;
constexpr int ENQUEUE_DELAYED = 0x200;
constexpr int ENQUEUE_RQ_SELECTED = 0x400;
constexpr int DEQUEUE_SLEEP = 0x01;
constexpr int DEQUEUE_SAVE = 0x02;
constexpr int DEQUEUE_MOVE = 0x04;
constexpr int DEQUEUE_NOCLOCK = 0x08;
constexpr int DEQUEUE_SPECIAL = 0x10;
constexpr int DEQUEUE_MIGRATING = 0x100;
constexpr int DEQUEUE_DELAYED = 0x200;
static_assert(DEQUEUE_SLEEP == ENQUEUE_WAKEUP && DEQUEUE_SAVE == ENQUEUE_RESTORE && DEQUEUE_MOVE == ENQUEUE_MOVE &&
	      DEQUEUE_NOCLOCK == ENQUEUE_NOCLOCK && DEQUEUE_MIGRATING == ENQUEUE_MIGRATING &&
	      DEQUEUE_DELAYED == ENQUEUE_DELAYED);

// Modes of __schedule.
constexpr int SM_IDLE = -1;
constexpr int SM_NONE = 0;
constexpr int SM_PREEMPT = 1;
constexpr int SM_RTLOCK_WAIT = 2;

constexpr u64 sysctl_sched_migration_cost = 500000;
extern unsigned int sysctl_sched_base_slice;
extern int sched_rr_timeslice;

// Deferred work a class queues under the run-queue lock, run before the
// lock is released.
struct balance_callback {
	struct balance_callback *next;
	void (*func)(struct rq *rq);
};
extern struct balance_callback balance_push_callback;

// Sub-queues.
//
// The fair queue: every queued entity but the current one sits in the
// timeline, ordered by virtual deadline, and in the two weighted sums from
// which the average virtual runtime is computed. Only the root task group
// exists, so each CPU has one fair queue and every entity is a task.
struct cfs_rq {
	struct load_weight load;        // every queued entity, current included
	unsigned int nr_running;        // queued entities, current and delayed included
	unsigned int h_nr_queued;       // tasks queued
	unsigned int h_nr_runnable;     // the same without delayed ones
	unsigned int idle_nr_running;   // idle-policy entities
	unsigned int idle_h_nr_running;
	unsigned int h_nr_delayed;
	s64 vruntime_key_sum;           // sum of (vruntime - zero_vruntime) * weight over the tree
	u64 vruntime_weight_sum;        // sum of the weights in the tree
	u64 zero_vruntime;
	struct rb_root_cached timeline;
	struct sched_entity *curr;
	struct sched_entity *next;      // the pick's preferred entity
	__attribute__((__aligned__(64))) struct sched_avg avg;
	u64 last_update_time_mirror;    // avg.last_update_time again, for readers without the lock
	// Averages of entities that left while the queue's lock was not held.
	struct __attribute__((__aligned__(64))) {
		raw_spinlock_t lock;
		int nr;
		unsigned long load_avg;
		unsigned long util_avg;
		unsigned long runnable_avg;
	} removed;
	struct rq *rq;
};

struct rt_rq {
	unsigned int rt_nr_running;
};

struct dl_rq {
	unsigned int dl_nr_running;
};

// Affinity requests (affinity.cpp) and the migration stopper's argument.
constexpr unsigned int SCA_CHECK = 0x01;
constexpr unsigned int SCA_MIGRATE_DISABLE = 0x02;
constexpr unsigned int SCA_MIGRATE_ENABLE = 0x04;
constexpr unsigned int SCA_USER = 0x08;
constexpr unsigned short MDF_PUSH = 0x01;

struct affinity_context {
	const struct cpumask *new_mask;
	struct cpumask *user_mask;
	unsigned int flags;
};

struct set_affinity_pending;
struct migration_arg {
	struct task_struct *task;
	int dest_cpu;
	struct set_affinity_pending *pending;
};

// On the first requester's stack; later requesters share it.
struct set_affinity_pending {
	refcount_t refs;
	unsigned int stop_pending;
	struct completion done;
	struct cpu_stop_work stop_work;
	struct migration_arg arg;
};

// The root task group (the cpu controller brings the rest).
struct task_group {
	unsigned long shares;
	struct sched_entity **se;     // per CPU, null for the root
	struct cfs_rq **cfs_rq;       // per CPU
	struct list_head list;
	struct list_head siblings;
	struct list_head children;
};
extern struct task_group root_task_group;

struct __attribute__((__aligned__(64))) rq {
	raw_spinlock_t __lock;
	unsigned int nr_running;
	unsigned long last_blocked_load_update_tick;
	unsigned int has_blocked_load;
	unsigned int nohz_tick_stopped;
	atomic_t nohz_flags;
	unsigned int ttwu_pending;
	u64 nr_switches;
	struct cfs_rq cfs;
	struct rt_rq rt;
	struct dl_rq dl;
	struct sched_avg avg_rt;        // real-time activity (load tracking)
	struct sched_avg avg_dl;        // deadline activity
	struct sched_dl_entity fair_server;
	struct list_head leaf_cfs_rq_list;
	struct list_head *tmp_alone_branch;
	unsigned int nr_uninterruptible;
	struct task_struct *curr;
	struct sched_dl_entity *dl_server;
	struct task_struct *idle;
	struct task_struct *stop;
	unsigned long next_balance;
	struct mm_struct *prev_mm;
	unsigned int clock_update_flags;
	u64 clock;
	__attribute__((__aligned__(64))) u64 clock_task;
	u64 clock_pelt;
	unsigned long lost_idle_time;
	u64 clock_pelt_idle;
	u64 clock_idle;
	u64 clock_pelt_idle_copy;
	u64 clock_idle_copy;
	atomic_t nr_iowait;
	u64 last_seen_need_resched_ns;
	int ticks_without_resched;
	int membarrier_state;
	struct root_domain *rd;
	struct sched_domain *sd;
	unsigned long cpu_capacity;
	struct balance_callback *balance_callback;
	unsigned char nohz_idle_balance;
	unsigned char idle_balance;
	int active_balance;
	int push_cpu;
	int cpu;
	int online;
	struct list_head cfs_tasks;
	u64 idle_stamp;
	u64 avg_idle;
	u64 max_idle_balance_cost;
	unsigned long calc_load_update;
	long calc_load_active;
	struct sched_info rq_sched_info;
	u64 rq_cpu_time;
	unsigned int yld_count, sched_count, sched_goidle, ttwu_count, ttwu_local;
	unsigned int nr_pinned;
	unsigned int push_busy;
	struct cpu_stop_work push_work;
	struct cpumask scratch_mask;
};

// What the run-queue lock holder keeps: the saved interrupt state and its
// copy of the clock-update flags.
struct rq_flags {
	unsigned long flags;
	unsigned int clock_update_flags;
};

// The scheduling-class operation table; a missing entry is null and
// skipped by every caller.
struct sched_class {
	void (*enqueue_task)(struct rq *rq, struct task_struct *p, int flags);
	bool (*dequeue_task)(struct rq *rq, struct task_struct *p, int flags);
	void (*yield_task)(struct rq *rq);
	bool (*yield_to_task)(struct rq *rq, struct task_struct *p);
	void (*wakeup_preempt)(struct rq *rq, struct task_struct *p, int flags);
	int (*balance)(struct rq *rq, struct task_struct *prev, struct rq_flags *rf);
	struct task_struct *(*pick_task)(struct rq *rq);
	struct task_struct *(*pick_next_task)(struct rq *rq, struct task_struct *prev);
	void (*put_prev_task)(struct rq *rq, struct task_struct *p, struct task_struct *next);
	void (*set_next_task)(struct rq *rq, struct task_struct *p, bool first);
	int (*select_task_rq)(struct task_struct *p, int task_cpu, int flags);
	void (*migrate_task_rq)(struct task_struct *p, int new_cpu);
	void (*task_woken)(struct rq *rq, struct task_struct *p);
	void (*set_cpus_allowed)(struct task_struct *p, struct affinity_context *ctx);
	void (*rq_online)(struct rq *rq);
	void (*rq_offline)(struct rq *rq);
	struct rq *(*find_lock_rq)(struct task_struct *p, struct rq *rq);
	void (*task_tick)(struct rq *rq, struct task_struct *p, int queued);
	void (*task_fork)(struct task_struct *p);
	void (*task_dead)(struct task_struct *p);
	void (*switching_to)(struct rq *rq, struct task_struct *p);
	void (*switched_from)(struct rq *rq, struct task_struct *p);
	void (*switched_to)(struct rq *rq, struct task_struct *p);
	void (*reweight_task)(struct rq *rq, struct task_struct *p, const struct load_weight *lw);
	void (*prio_changed)(struct rq *rq, struct task_struct *p, int oldprio);
	unsigned int (*get_rr_interval)(struct rq *rq, struct task_struct *p);
	void (*update_curr)(struct rq *rq);
	void (*task_change_group)(struct task_struct *p);
};

// The five classes, highest first, in one read-only array: a lower address
// is a higher class.
extern const struct sched_class sched_class_table[5];
inline constexpr const struct sched_class &stop_sched_class = sched_class_table[0];
inline constexpr const struct sched_class &dl_sched_class = sched_class_table[1];
inline constexpr const struct sched_class &rt_sched_class = sched_class_table[2];
inline constexpr const struct sched_class &fair_sched_class = sched_class_table[3];
inline constexpr const struct sched_class &idle_sched_class = sched_class_table[4];
inline const struct sched_class *__sched_class_highest(void) { return &sched_class_table[0]; }
inline const struct sched_class *__sched_class_lowest(void) { return &sched_class_table[5]; }
inline bool sched_class_above(const struct sched_class *a, const struct sched_class *b) { return a < b; }
#define for_each_class(class) \
	for (const struct ::kernel::sched_class *class = ::kernel::__sched_class_highest(); \
	     class != ::kernel::__sched_class_lowest(); class++)
#define for_class_range(class, from, to) for (const struct ::kernel::sched_class *class = (from); class != (to); class++)

// Each class's operations, as the table names them.
void enqueue_task_stop(struct rq *rq, struct task_struct *p, int flags);
bool dequeue_task_stop(struct rq *rq, struct task_struct *p, int flags);
void yield_task_stop(struct rq *rq);
void wakeup_preempt_stop(struct rq *rq, struct task_struct *p, int flags);
int balance_stop(struct rq *rq, struct task_struct *prev, struct rq_flags *rf);
struct task_struct *pick_task_stop(struct rq *rq);
void put_prev_task_stop(struct rq *rq, struct task_struct *prev, struct task_struct *next);
void set_next_task_stop(struct rq *rq, struct task_struct *p, bool first);
int select_task_rq_stop(struct task_struct *p, int cpu, int flags);
void task_tick_stop(struct rq *rq, struct task_struct *p, int queued);
void switched_to_stop(struct rq *rq, struct task_struct *p);
void prio_changed_stop(struct rq *rq, struct task_struct *p, int oldprio);
void update_curr_stop(struct rq *rq);

bool dequeue_task_idle(struct rq *rq, struct task_struct *p, int flags);
void wakeup_preempt_idle(struct rq *rq, struct task_struct *p, int flags);
int balance_idle(struct rq *rq, struct task_struct *prev, struct rq_flags *rf);
struct task_struct *pick_task_idle(struct rq *rq);
void put_prev_task_idle(struct rq *rq, struct task_struct *prev, struct task_struct *next);
void set_next_task_idle(struct rq *rq, struct task_struct *p, bool first);
int select_task_rq_idle(struct task_struct *p, int cpu, int flags);
void task_tick_idle(struct rq *rq, struct task_struct *p, int queued);
void switched_to_idle(struct rq *rq, struct task_struct *p);
void prio_changed_idle(struct rq *rq, struct task_struct *p, int oldprio);
void update_curr_idle(struct rq *rq);

// The fair class (fair.cpp, load tracking in pelt.cpp).
void enqueue_task_fair(struct rq *rq, struct task_struct *p, int flags);
bool dequeue_task_fair(struct rq *rq, struct task_struct *p, int flags);
void yield_task_fair(struct rq *rq);
bool yield_to_task_fair(struct rq *rq, struct task_struct *p);
void check_preempt_wakeup_fair(struct rq *rq, struct task_struct *p, int flags);
int balance_fair(struct rq *rq, struct task_struct *prev, struct rq_flags *rf);
struct task_struct *pick_task_fair(struct rq *rq);
struct task_struct *__pick_next_task_fair(struct rq *rq, struct task_struct *prev);
void put_prev_task_fair(struct rq *rq, struct task_struct *prev, struct task_struct *next);
void set_next_task_fair(struct rq *rq, struct task_struct *p, bool first);
int select_task_rq_fair(struct task_struct *p, int prev_cpu, int wake_flags);
void migrate_task_rq_fair(struct task_struct *p, int new_cpu);
void task_tick_fair(struct rq *rq, struct task_struct *curr, int queued);
void task_dead_fair(struct task_struct *p);
void switched_from_fair(struct rq *rq, struct task_struct *p);
void switched_to_fair(struct rq *rq, struct task_struct *p);
void prio_changed_fair(struct rq *rq, struct task_struct *p, int oldprio);
unsigned int get_rr_interval_fair(struct rq *rq, struct task_struct *p);
void update_curr_fair(struct rq *rq);
// The core's direct call when every runnable task is fair; RETRY_TASK when
// a higher class became runnable meanwhile.
struct task_struct *pick_next_task_fair(struct rq *rq, struct task_struct *prev, struct rq_flags *rf);
#define RETRY_TASK ((struct task_struct *)-1ul)
void init_cfs_rq(struct cfs_rq *cfs_rq);
void init_tg_cfs_entry(struct task_group *tg, struct cfs_rq *cfs_rq, struct sched_entity *se, int cpu,
		       struct sched_entity *parent);
void set_task_rq_fair(struct sched_entity *se, int cpu);

// The fair class's entity-level operations (one level: the root queue).
bool __calc_delta_inv(struct load_weight *lw);
u64 __calc_delta(u64 delta, unsigned long weight, struct load_weight *lw);
void min_vruntime_cb_rotate(struct rb_node *rb_old, struct rb_node *rb_new);
void __enqueue_entity(struct cfs_rq *cfs_rq, struct sched_entity *se);
void __dequeue_entity(struct cfs_rq *cfs_rq, struct sched_entity *se);
struct sched_entity *__pick_first_entity(struct cfs_rq *cfs_rq);
struct sched_entity *__pick_root_entity(struct cfs_rq *cfs_rq);
struct sched_entity *__pick_last_entity(struct cfs_rq *cfs_rq);
u64 avg_vruntime(struct cfs_rq *cfs_rq);
bool vruntime_eligible(struct cfs_rq *cfs_rq, u64 vruntime);
bool entity_eligible(struct cfs_rq *cfs_rq, struct sched_entity *se);
bool update_deadline(struct cfs_rq *cfs_rq, struct sched_entity *se);
void place_entity(struct cfs_rq *cfs_rq, struct sched_entity *se, int flags);
void update_entity_lag(struct cfs_rq *cfs_rq, struct sched_entity *se);
void enqueue_entity(struct cfs_rq *cfs_rq, struct sched_entity *se, int flags);
bool dequeue_entity(struct cfs_rq *cfs_rq, struct sched_entity *se, int flags);
int dequeue_entities(struct rq *rq, struct sched_entity *se, int flags);
void requeue_delayed_entity(struct sched_entity *se);
struct sched_entity *pick_eevdf(struct cfs_rq *cfs_rq);
void set_next_entity(struct cfs_rq *cfs_rq, struct sched_entity *se);
void put_prev_entity(struct cfs_rq *cfs_rq, struct sched_entity *prev);
void set_next_buddy(struct sched_entity *se);
s64 update_curr_se(struct rq *rq, struct sched_entity *se);
void update_curr(struct cfs_rq *cfs_rq);
u32 get_update_sysctl_factor(void);
void sched_init_granularity(void);
int sched_update_scaling(void);
struct task_struct *fair_server_pick_task(struct sched_dl_entity *dl_se);
unsigned long cpu_util_cfs(int cpu);
unsigned long cpu_util_cfs_boost(int cpu);
unsigned long effective_cpu_util(int cpu, unsigned long actual, unsigned long *min, unsigned long *max);
unsigned long sched_cpu_util(int cpu);
int setup_sched_thermal_decay_shift(char *str);

// The fair class's tunables and features.
extern unsigned int normalized_sysctl_sched_base_slice;
extern unsigned int sysctl_sched_tunable_scaling;
constexpr unsigned int SCHED_TUNABLESCALING_NONE = 0;
constexpr unsigned int SCHED_TUNABLESCALING_LOG = 1;
constexpr unsigned int SCHED_TUNABLESCALING_LINEAR = 2;
extern bool sched_feat_place_lag;
extern bool sched_feat_place_deadline_initial;
extern bool sched_feat_place_rel_deadline;
extern bool sched_feat_run_to_parity;
extern bool sched_feat_pick_buddy;
extern bool sched_feat_next_buddy;
extern bool sched_feat_wakeup_preemption;
extern bool sched_feat_preempt_short;
extern bool sched_feat_delay_dequeue;
extern bool sched_feat_delay_zero;
extern bool sched_feat_util_est;

// Run queues: one per CPU.
extern struct rq runqueues[NR_CPUS];
inline struct rq *cpu_rq(int cpu) { return &runqueues[cpu]; }
inline struct rq *this_rq(void) { return cpu_rq(raw_smp_processor_id()); }
inline struct rq *task_rq(const struct task_struct *p) { return cpu_rq((int)task_cpu(p)); }
inline int cpu_of(const struct rq *rq) { return rq->cpu; }
inline raw_spinlock_t *rq_lockp(struct rq *rq) { return &rq->__lock; }
inline bool task_current(const struct rq *rq, const struct task_struct *p) { return rq->curr == p; }
inline bool task_on_cpu(const struct rq *rq, const struct task_struct *p) { return p->on_cpu; }
inline bool task_on_rq_queued(const struct task_struct *p)
{
	return __atomic_load_n(&p->on_rq, __ATOMIC_RELAXED) == TASK_ON_RQ_QUEUED;
}
inline bool task_on_rq_migrating(const struct task_struct *p)
{
	return __atomic_load_n(&p->on_rq, __ATOMIC_RELAXED) == TASK_ON_RQ_MIGRATING;
}
inline bool sched_task_on_rq(const struct task_struct *p) { return task_on_rq_queued(p); }

void raw_spin_rq_lock_nested(struct rq *rq, int subclass = 0);
int raw_spin_rq_trylock(struct rq *rq);
void raw_spin_rq_unlock(struct rq *rq);
inline void raw_spin_rq_lock(struct rq *rq) { raw_spin_rq_lock_nested(rq); }

// Pinning: taking the lock masks the clock flags down to their skip bits.
inline void rq_pin_lock(struct rq *rq, struct rq_flags *rf)
{
	rq->clock_update_flags &= (RQCF_REQ_SKIP | RQCF_ACT_SKIP);
	rf->clock_update_flags = 0;
	WARN_ON_ONCE(rq->balance_callback && rq->balance_callback != &balance_push_callback);
}
inline void rq_unpin_lock(struct rq *rq, struct rq_flags *rf)
{
	if (rq->clock_update_flags > RQCF_ACT_SKIP)
		rf->clock_update_flags = RQCF_UPDATED;
}
inline void rq_repin_lock(struct rq *rq, struct rq_flags *rf) { rq->clock_update_flags |= rf->clock_update_flags; }

inline void rq_lock(struct rq *rq, struct rq_flags *rf)
{
	raw_spin_rq_lock(rq);
	rq_pin_lock(rq, rf);
}
inline void rq_lock_irq(struct rq *rq, struct rq_flags *rf)
{
	raw_spin_lock_irq(rq_lockp(rq));
	rq_pin_lock(rq, rf);
}
inline void rq_lock_irqsave(struct rq *rq, struct rq_flags *rf)
{
	rf->flags = _raw_spin_lock_irqsave(rq_lockp(rq));
	rq_pin_lock(rq, rf);
}
inline void rq_unlock(struct rq *rq, struct rq_flags *rf)
{
	rq_unpin_lock(rq, rf);
	raw_spin_rq_unlock(rq);
}
inline void rq_unlock_irq(struct rq *rq, struct rq_flags *rf)
{
	rq_unpin_lock(rq, rf);
	raw_spin_unlock_irq(rq_lockp(rq));
}
inline void rq_unlock_irqrestore(struct rq *rq, struct rq_flags *rf)
{
	rq_unpin_lock(rq, rf);
	raw_spin_unlock_irqrestore(rq_lockp(rq), rf->flags);
}

struct rq *__task_rq_lock(struct task_struct *p, struct rq_flags *rf);
struct rq *task_rq_lock(struct task_struct *p, struct rq_flags *rf);
inline void __task_rq_unlock(struct rq *rq, struct rq_flags *rf) { rq_unlock(rq, rf); }
inline void task_rq_unlock(struct rq *rq, struct task_struct *p, struct rq_flags *rf)
{
	rq_unpin_lock(rq, rf);
	raw_spin_rq_unlock(rq);
	raw_spin_unlock_irqrestore(&p->pi_lock, rf->flags);
}
void double_rq_lock(struct rq *rq1, struct rq *rq2);
void double_rq_unlock(struct rq *rq1, struct rq *rq2);

// The run-queue clocks.
void update_rq_clock(struct rq *rq);
u64 sched_clock_cpu(int cpu);
inline void assert_clock_updated(const struct rq *rq)
{
	WARN_ONCE(rq->clock_update_flags < RQCF_ACT_SKIP, "rq->clock_update_flags < RQCF_ACT_SKIP");
}
inline u64 rq_clock(struct rq *rq)
{
	assert_clock_updated(rq);
	return rq->clock;
}
inline u64 rq_clock_task(struct rq *rq)
{
	assert_clock_updated(rq);
	return rq->clock_task;
}
inline void rq_clock_skip_update(struct rq *rq) { rq->clock_update_flags |= RQCF_REQ_SKIP; }
inline void rq_clock_cancel_skipupdate(struct rq *rq) { rq->clock_update_flags &= ~RQCF_REQ_SKIP; }
void rq_clock_start_loop_update(struct rq *rq);
void rq_clock_stop_loop_update(struct rq *rq);

// Queueing through the task's class.
void enqueue_task(struct rq *rq, struct task_struct *p, int flags);
bool dequeue_task(struct rq *rq, struct task_struct *p, int flags);
void activate_task(struct rq *rq, struct task_struct *p, int flags);
void deactivate_task(struct rq *rq, struct task_struct *p, int flags);
void add_nr_running(struct rq *rq, unsigned int count);
void sub_nr_running(struct rq *rq, unsigned int count);
void wakeup_preempt(struct rq *rq, struct task_struct *p, int flags);
void resched_curr(struct rq *rq);
void put_prev_set_next_task(struct rq *rq, struct task_struct *prev, struct task_struct *next);
void put_prev_task(struct rq *rq, struct task_struct *prev);
void set_next_task(struct rq *rq, struct task_struct *next);
const struct sched_class *__setscheduler_class(struct task_struct *p, int prio);
void check_class_changing(struct rq *rq, struct task_struct *p, const struct sched_class *prev_class);
void check_class_changed(struct rq *rq, struct task_struct *p, const struct sched_class *prev_class, int oldprio);
void sched_set_stop_task(int cpu, struct task_struct *stop);
void set_task_cpu(struct task_struct *p, unsigned int cpu);
void __set_task_cpu(struct task_struct *p, unsigned int cpu);
int select_fallback_rq(int cpu, struct task_struct *p);
bool is_cpu_allowed(struct task_struct *p, int cpu);
s64 update_curr_common(struct rq *rq);
// A task that went to sleep leaves its queue for good (its dequeue done).
void __block_task(struct rq *rq, struct task_struct *p);
unsigned long to_ratio(u64 period, u64 runtime);

// Affinity and migration (affinity.cpp, migrate.cpp).
void set_cpus_allowed_common(struct task_struct *p, struct affinity_context *ctx);
void __do_set_cpus_allowed(struct task_struct *p, struct affinity_context *ctx);
int __set_cpus_allowed_ptr(struct task_struct *p, struct affinity_context *ctx);
int __set_cpus_allowed_ptr_locked(struct task_struct *p, struct affinity_context *ctx, struct rq *rq,
				  struct rq_flags *rf);
struct rq *move_queued_task(struct rq *rq, struct rq_flags *rf, struct task_struct *p, int new_cpu);
int migration_cpu_stop(void *data);
int push_cpu_stop(void *arg);
void migrate_disable_switch(struct rq *rq, struct task_struct *p);

// Balance callbacks.
void queue_balance_callback(struct rq *rq, struct balance_callback *head, void (*func)(struct rq *rq));
struct balance_callback *splice_balance_callbacks(struct rq *rq);
void balance_callbacks(struct rq *rq, struct balance_callback *head);
void balance_push(struct rq *rq);

// Wake-ups.
void sched_ttwu_pending(void *list);
void ttwu_do_activate(struct rq *rq, struct task_struct *p, int wake_flags, struct rq_flags *rf);
bool call_function_single_prep_ipi(int cpu);
bool cpus_share_cache(int this_cpu, int that_cpu);

// Load-tracking scale factors of a CPU: every CPU of this board is a full
// one at full speed until the topology code says otherwise.
constexpr unsigned long SCHED_CAPACITY_SHIFT = 10;
constexpr unsigned long NICE_0_LOAD = 1024;
inline unsigned long arch_scale_cpu_capacity(int cpu) { return 1ul << SCHED_CAPACITY_SHIFT; }
inline unsigned long arch_scale_freq_capacity(int cpu) { return 1ul << SCHED_CAPACITY_SHIFT; }

// Load weights, nice -20..19.
extern const int sched_prio_to_weight[40];
extern const u32 sched_prio_to_wmult[40];
constexpr unsigned long WEIGHT_IDLEPRIO = 3;
constexpr u32 WMULT_IDLEPRIO = 1431655765;

inline bool idle_policy(unsigned int policy) { return policy == SCHED_IDLE; }
inline bool fair_policy(unsigned int policy) { return policy == SCHED_NORMAL || policy == SCHED_BATCH; }
inline bool rt_policy(unsigned int policy) { return policy == SCHED_FIFO || policy == SCHED_RR; }
inline bool dl_policy(unsigned int policy) { return policy == SCHED_DEADLINE; }
inline bool dl_prio(int prio) { return prio < MAX_DL_PRIO; }
inline bool rt_prio(int prio) { return prio < MAX_RT_PRIO; }

// Start-up state.
extern int scheduler_running;
extern bool sched_smp_initialized;
void set_rq_online(struct rq *rq);
void set_rq_offline(struct rq *rq);
int sched_cpu_starting(unsigned int cpu);
int sched_cpu_activate(unsigned int cpu);
int sched_cpu_deactivate(unsigned int cpu);
void __schedule_bug(struct task_struct *prev);
struct rq *finish_task_switch(struct task_struct *prev);

// The idle loop.
extern int cpu_idle_force_poll;
void do_idle(void);
int cpu_idle_poll(void);
void default_idle_call(void);
void cpu_idle_poll_ctrl(bool enable);
bool cpu_in_idle(unsigned long pc);
void sched_idle_set_state(void *state);

// Concurrency identifiers of address spaces (mm_cid.cpp).
int mm_cid_get(struct rq *rq, struct mm_struct *mm);
void switch_mm_cid(struct rq *rq, struct task_struct *prev, struct task_struct *next);
void task_tick_mm_cid(struct rq *rq, struct task_struct *curr);
void task_mm_cid_work(struct callback_head *work);
void sched_mm_cid_migrate_from(struct task_struct *t);
void sched_mm_cid_migrate_to(struct rq *dst_rq, struct task_struct *t);
void sched_mm_cid_remote_clear(struct mm_struct *mm, struct mm_cid *pcpu_cid, int cpu);

// Services of neighbouring code (weak in the image until they land, see
// __sched_service): the architecture's idle hooks and reschedule IPI, RCU's
// quiescent-state reports, the process code's task work and stack release.
void arch_cpu_idle(void);
void arch_cpu_idle_prepare(void);
void arch_cpu_idle_enter(void);
void arch_cpu_idle_exit(void);
[[noreturn]] void arch_cpu_idle_dead(void);
void arch_smp_send_reschedule(int cpu) __sched_service;
void rcu_note_context_switch(bool preempt) __sched_service;
void rcu_all_qs(void) __sched_service;
void put_task_stack(struct task_struct *p) __sched_service;
void __mmdrop(struct mm_struct *mm) __sched_service;
int task_work_add(struct task_struct *task, struct callback_head *twork, int mode) __sched_service;
constexpr int TWA_RESUME = 1;

KERNEL_END
