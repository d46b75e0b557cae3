// Tree RCU internals: the global state with its node tree, the per-CPU
// records, the settings, and the services of neighbouring code RCU calls.
#pragma once
#include "morva/rcupdate.h"
#include "morva/rcu_segcblist.h"
#include "morva/spinlock.h"
#include "morva/mutex.h"
#include "morva/swait.h"
#include "morva/completion.h"
#include "morva/atomic.h"
#include "morva/nr_cpus.h"
#include "morva/kthread.h"
#include "morva/smp.h"
#include "morva/context_tracking.h"
#include "morva/interrupt.h"
#include "rcu.h"

// Lays out the data tree RCU shares: one rcu_state for the whole system and one rcu_data for each
// CPU, tied together by rcu_node records that the per-CPU leaf pointer and the parent links reach.
// Work on a CPU starts from rcu_rdp, takes the leaf's lock to request a grace period, and reaches
// global progress through rcu_state. Sequence numbers at all three levels carry that progress. The
// lock annotations on the prototypes tell which lock a caller must already hold.
KERNEL_BEGIN

struct task_struct;
struct kernel_param;

// The slab's report on an object, for a double call_rcu (a weak reference
// until the slab's object reports are built; no report without it).
void kmem_dump_obj(void *object) __weak;

// Separate bits, so one gp_flags value can carry several requests: GPF_INIT with GPF_OVLD is 0x1 |
// 0x4 = 0x5.
constexpr short GPF_INIT = 0x1;
constexpr short GPF_FQS = 0x2;
constexpr short GPF_OVLD = 0x4;

enum : short {
	RCU_GP_IDLE = 0,
	RCU_GP_WAIT_GPS = 1,
	RCU_GP_DONE_GPS = 2,
	RCU_GP_ONOFF = 3,
	RCU_GP_INIT = 4,
	RCU_GP_WAIT_FQS = 5,
	RCU_GP_DOING_FQS = 6,
	RCU_GP_CLEANUP = 7,
	RCU_GP_CLEANED = 8,
};
const char *gp_state_getname(short gs);

// These two size the node and level arrays in rcu_state. At 1 and 1 the array has a single
// element, the one rcu_get_root returns, so code that walks parent links must still stop at null.
constexpr int RCU_NUM_LVLS = 1;
constexpr int NUM_RCU_NODES = 1;
constexpr long MAX_BATCH_LIMIT = 10000;

// The masks hold one bit for each child. A CPU finds its own bit through leaf_bit in its rcu_data,
// so a mask is meaningful only together with the node it belongs to.
struct rcu_node {
	raw_spinlock_t lock;
	unsigned long gp_seq;
	unsigned long gp_seq_needed;
	unsigned long completedqs;
	unsigned long qsmask;
	unsigned long rcu_gp_init_mask;
	unsigned long qsmaskinit;
	// rcu_rdp_cpu_online reads this without the node lock, so the answer can be stale at once
	// unless the caller holds something that keeps the CPU's state from changing.
	unsigned long qsmaskinitnext;
	unsigned long exp_mask;
	unsigned long exp_mask_init;
	unsigned long exp_mask_online;
	unsigned long overload_mask;
	unsigned long full_func_mask;
	unsigned long parent_bit;
	int cpu_lo;
	int cpu_hi;
	u8 parent_index;
	u8 level;
	bool wait_blocked;
	struct rcu_node *parent;
	struct list_head blocked_list;
	struct mutex kthread_mutex;
	raw_spinlock_t fqs_lock;
	spinlock_t exp_lock;
	unsigned long exp_seq_requested;
	struct swait_queue_head exp_wq[4];
	raw_spinlock_t exp_poll_lock;
	unsigned long exp_poll_seq;
};

struct rcu_data {
	unsigned long gp_seq;
	unsigned long gp_seq_needed;
	// Read together: either set means this CPU owes a report.
	union {
		struct {
			bool need_qs;
			bool need_exp_qs;
		};
		// Overlays both flags, so one 16-bit load tests them together. Which half belongs to which
		// flag depends on byte order: compare the value only with zero.
		u16 need_any_qs;
	};
	bool core_waits_qs;
	bool ever_online;
	bool seq_wrapped;
	bool watch_started;
	struct rcu_node *leaf;
	unsigned long leaf_bit;
	unsigned long gp_ticks;
	struct rcu_segcblist callbacks;
	long count_at_last_fqs;
	unsigned long invoked_total;
	unsigned long fqs_count_snap;
	long batch_limit;
	int watch_snap;
	bool heavy_qs_wanted;
	bool urgent_qs_wanted;
	// The barrier_seq value this CPU was last settled for. It equals the running barrier's number
	// once the CPU needs no more work, and is set to the idle number when that barrier ends.
	unsigned long barrier_seq_seen;
	// The barrier's marker in this CPU's callback list. There is one per CPU, so it must have been
	// invoked before the next barrier queues it again; barrier_serial ensures that.
	struct callback_head barrier_cb;
	int exp_watch_snap;
	unsigned int softirq_count_snap;
	bool stall_probe_pending;
	unsigned long stall_probe_gp_seq;
	unsigned long offline_gp_seq;
	short offline_gp_state;
	unsigned long online_gp_seq;
	short online_gp_state;
	unsigned long last_resched_kick;
	int cpu;
};
static_assert(sizeof(((struct rcu_data *)nullptr)->need_any_qs) == 2);

struct rcu_state {
	struct rcu_node node[NUM_RCU_NODES];
	struct rcu_node *level[RCU_NUM_LVLS];
	int cpus_seen;
	// Zero means start-up has prepared no CPU yet; the polled marks are then changed without the
	// root lock.
	int cpus_online;
	unsigned long gp_seq;
	unsigned long gp_max;
	struct task_struct *gp_thread;
	struct swait_queue_head gp_wq;
	short gp_flags;
	short gp_state;
	unsigned long gp_wake_time;
	unsigned long gp_wake_seq;
	// Sequence for polled grace periods, kept apart from gp_seq so that early waits can move it
	// too. It is changed under the root lock once cpus_online is nonzero.
	unsigned long gp_seq_polled;
	// Value of gp_seq_polled noted at a start, handed back to the matching end. Zero means there
	// is nothing to end.
	unsigned long polled_snap;
	unsigned long polled_exp_snap;
	// Held for a whole rcu_barrier call, sleeping included, so the count, completion and markers
	// below serve one barrier at a time.
	struct mutex barrier_serial;
	// Markers still to be invoked, plus a bias of 2 while rcu_barrier is still visiting CPUs.
	atomic_t barrier_pending;
	struct completion barrier_done;
	unsigned long barrier_seq;
	// Covers the start of a barrier and each entrain, so a CPU's list and its barrier_seq_seen are
	// judged together. The handler takes it on the target CPU, hence a raw lock with interrupts
	// off elsewhere.
	raw_spinlock_t barrier_spin;
	struct mutex exp_serial;
	struct mutex exp_wake_serial;
	unsigned long exp_seq;
	struct swait_queue_head expedited_wq;
	int exp_cpus_seen;
	bool overloaded;
	bool overloaded_next;
	unsigned long fqs_due;
	unsigned long kick_due;
	unsigned long fqs_count;
	unsigned long gp_start;
	unsigned long gp_end;
	unsigned long gp_activity;
	unsigned long gp_req_activity;
	unsigned long stall_due;
	int stall_fqs_countdown;
	unsigned long resched_due;
	unsigned long fqs_count_at_gp_start;
	const char *name;
	char abbr_char;
	arch_spinlock_t online_lock;
};

extern struct rcu_state rcu_state;
extern struct rcu_data rcu_data_cpus[NR_CPUS];
// No range check: cpu must be from 0 to NR_CPUS - 1.
inline struct rcu_data *rcu_rdp(int cpu) { return &rcu_data_cpus[cpu]; }
inline struct rcu_node *rcu_get_root(void) { return &rcu_state.node[0]; }
// Online for RCU: the CPU's bit is in its leaf's qsmaskinitnext.
inline bool rcu_rdp_cpu_online(struct rcu_data *rdp) { return READ_ONCE(rdp->leaf->qsmaskinitnext) & rdp->leaf_bit; }

// Settings ("rcutree." parameters).
extern long blimit, qhimark, qlowmark, qovld, qovld_calc;
extern int rcu_divisor;
extern long rcu_resched_ns;
extern bool use_softirq;
extern unsigned long jiffies_till_first_fqs, jiffies_till_next_fqs, jiffies_till_sched_qs, jiffies_to_sched_qs;
extern int kthread_prio, gp_preinit_delay, gp_init_delay, gp_cleanup_delay;
extern int rcu_fanout_leaf;
extern bool rcu_fanout_exact, dump_tree;
extern int nohz_full_patience_delay;
extern int rcu_normal_wake_from_gp;
extern int rcu_scheduler_active, rcu_scheduler_fully_active;
extern int rcu_num_lvls, rcu_num_nodes;
extern int num_rcu_lvl[RCU_NUM_LVLS];
// Boot moves through these stages. In the first, synchronize_rcu returns without waiting for a
// grace period; the do_rcu_barrier parameter answers -EAGAIN until the last.
constexpr int RCU_SCHEDULER_INACTIVE = 0;
constexpr int RCU_SCHEDULER_INIT = 1;
constexpr int RCU_SCHEDULER_RUNNING = 2;

// The grace-period machinery.
bool rcu_start_this_gp(struct rcu_node *rnp, struct rcu_data *rdp, unsigned long gp_seq_req) __must_hold(&rnp->lock);
// Call this after dropping the node lock when rcu_start_this_gp returned true; that result is the
// only sign that the thread needs waking.
void rcu_gp_kthread_wake(void);
int rcu_gp_kthread(void *unused);
void rcu_spawn_gp_kthread(void);
void rcu_gp_slow(int delay);
void rcu_gp_slow_register(atomic_t *rgssp);
void rcu_gp_slow_unregister(atomic_t *rgssp);
void force_qs_rnp(int (*f)(struct rcu_data *rdp));
int param_set_first_fqs_jiffies(const char *val, const struct kernel_param *kp);
int param_set_next_fqs_jiffies(const char *val, const struct kernel_param *kp);

// Quiescent states.
void rcu_qs(void);
int rcu_watching_snap_save(struct rcu_data *rdp);
int rcu_watching_snap_recheck(struct rcu_data *rdp);
bool rcu_watching_snap_stopped_since(struct rcu_data *rdp, int snap);
void rcu_report_qs_rdp(struct rcu_data *rdp);
// Entered with rnp->lock held and returns with it released, so the caller must not unlock again or
// rely on node state afterwards. The flags are those saved when the lock was taken.
void rcu_report_qs_rnp(unsigned long mask, struct rcu_node *rnp, unsigned long gps, unsigned long flags)
	__releases(&rnp->lock);
bool rcu_is_cpu_rrupt_from_idle(void);

// Callbacks.
bool rcu_accelerate_cbs(struct rcu_node *rnp, struct rcu_data *rdp) __must_hold(&rnp->lock);
void rcu_accelerate_cbs_unlocked(struct rcu_node *rnp, struct rcu_data *rdp);
bool __note_gp_changes(struct rcu_node *rnp, struct rcu_data *rdp) __must_hold(&rnp->lock);
void note_gp_changes(struct rcu_data *rdp);
void invoke_rcu_core(void);
void rcu_core(void);
void rcu_core_si(void);
void rcu_force_quiescent_state(void);

// Start-up.
void rcu_init_geometry(void);
void sanitize_kthread_prio(void);
void rcu_bootup_announce_oddness(void);
int rcutree_prepare_cpu(unsigned int cpu);
void rcutree_report_cpu_starting(unsigned int cpu);
int rcutree_online_cpu(unsigned int cpu);

// Waits.
void synchronize_rcu_normal(void);
void start_poll_synchronize_rcu_common(void);
// Start and end take the root lock themselves once a CPU is prepared, so a caller holding that
// lock would deadlock.
void rcu_poll_gp_seq_start_unlocked(unsigned long *snap);
void rcu_poll_gp_seq_end_unlocked(unsigned long *snap);

// Barrier.
void rcu_barrier_entrain(struct rcu_data *rdp) __must_hold(&rcu_state.barrier_spin);
// The argument is the CPU number itself cast to a pointer, not an address.
void rcu_barrier_handler(void *cpu_in);
void rcu_barrier_callback(struct callback_head *rhp);
int param_set_do_rcu_barrier(const char *val, const struct kernel_param *kp);

// The common update part.
void rcupdate_announce_bootup_oddness(void);

KERNEL_END
