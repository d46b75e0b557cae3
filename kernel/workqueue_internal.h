// Workqueue records shared by kernel/workqueue.cpp and the tests that look
// inside it: workers, worker pools, pool workqueues, workqueues.
#pragma once
#include "morva/workqueue.h"
#include "morva/completion.h"
#include "morva/idr.h"
#include "morva/kthread.h"
#include "morva/mutex.h"
#include "morva/spinlock.h"

KERNEL_BEGIN

struct worker_pool;
struct pool_workqueue;
struct irq_work;

// Worker flags; the not-running set keeps a worker out of nr_running.
constexpr unsigned int WORKER_DIE = 0x2;
constexpr unsigned int WORKER_IDLE = 0x4;
constexpr unsigned int WORKER_PREP = 0x8;
constexpr unsigned int WORKER_CPU_INTENSIVE = 0x40;
constexpr unsigned int WORKER_UNBOUND = 0x80;
constexpr unsigned int WORKER_REBOUND = 0x100;
constexpr unsigned int WORKER_NOT_RUNNING = WORKER_PREP | WORKER_CPU_INTENSIVE | WORKER_UNBOUND | WORKER_REBOUND;
static_assert(WORKER_NOT_RUNNING == 0x1c8);

// Pool flags.
constexpr unsigned int POOL_BH = 0x1;
constexpr unsigned int POOL_MANAGER_ACTIVE = 0x2;
constexpr unsigned int POOL_DISASSOCIATED = 0x4;
constexpr unsigned int POOL_BH_DRAINING = 0x8;

constexpr int NR_STD_WORKER_POOLS = 2;
constexpr int BUSY_WORKER_HASH_ORDER = 6;
constexpr unsigned long IDLE_WORKER_TIMEOUT = 300 * 100; // jiffies at HZ 100
constexpr unsigned long MAYDAY_INITIAL_TIMEOUT = 2;
constexpr unsigned long MAYDAY_INTERVAL = 10;
constexpr unsigned long CREATE_COOLDOWN = 100;
constexpr int RESCUER_BATCH = 16;
constexpr int WORKER_ID_LEN = 42;
constexpr int RESCUER_NICE_LEVEL = -20;
constexpr int HIGHPRI_NICE_LEVEL = -20;
constexpr int WORK_OFFQ_POOL_LIMIT = 2047; // ids 0 to 2046

// Worker records come from kmalloc, which guarantees word alignment only.
typedef u64 worker_u64 __attribute__((aligned(4)));

struct worker {
	union {
		struct list_head entry; // while idle
		struct hlist_node hentry; // while busy
	};
	struct work_struct *current_work;
	work_func_t current_func;
	struct pool_workqueue *current_pwq;
	worker_u64 current_at;
	unsigned int current_color;
	int sleeping;
	work_func_t last_func;
	struct list_head scheduled;
	struct task_struct *task;
	struct worker_pool *pool;
	struct list_head node;
	unsigned long last_active;
	unsigned int flags;
	int id;
	char desc[WQ_NAME_LEN];
	struct workqueue_struct *rescue_wq;
};

struct worker_pool {
	raw_spinlock_t lock;
	int cpu;
	int node;
	int id;
	unsigned int flags;
	unsigned long progress_ts;
	int nr_running;
	struct list_head worklist;
	int nr_workers;
	int nr_idle;
	struct list_head idle_list;
	struct timer_list idle_timer;
	struct work_struct idle_cull_work;
	struct timer_list mayday_timer;
	struct hlist_head busy_hash[1 << BUSY_WORKER_HASH_ORDER];
	struct worker *manager;
	struct list_head workers;
	struct ida worker_ida;
	struct workqueue_attrs *attrs;
	struct hlist_node hash_node;
	int refcnt;
	struct callback_head rcu;
	struct irq_work *bh_kick; // BH pools: the interrupt-context kick on their CPU
};

enum pwq_stats {
	PWQ_STAT_STARTED,
	PWQ_STAT_COMPLETED,
	PWQ_STAT_CPU_TIME,
	PWQ_STAT_CPU_INTENSIVE,
	PWQ_STAT_CM_WAKEUP,
	PWQ_STAT_REPATRIATED,
	PWQ_STAT_MAYDAY,
	PWQ_STAT_RESCUED,
	PWQ_NR_STATS,
};

struct pool_workqueue {
	struct worker_pool *pool;
	struct workqueue_struct *wq;
	int work_color;
	int flush_color;
	int refcnt;
	int nr_in_flight[WORK_NR_COLORS];
	bool plugged;
	int nr_active;
	struct list_head inactive_works;
	struct list_head pending_node;
	struct list_head pwqs_node;
	struct list_head mayday_node;
	struct work_struct mayday_cursor;
	u64 stats[PWQ_NR_STATS];
	struct kthread_work release_work;
	struct callback_head rcu;
} __aligned(1 << WORK_PWQ_SHIFT);

static_assert(alignof(struct pool_workqueue) == 256);

struct wq_node_nr_active {
	int max;
	atomic_t nr;
	raw_spinlock_t lock;
	struct list_head pending_pwqs;
};

struct wq_flusher {
	struct list_head list;
	int flush_color;
	struct completion done;
};

struct workqueue_struct {
	struct list_head pwqs;
	struct list_head list;
	struct mutex mutex;
	int work_color;
	int flush_color;
	atomic_t nr_pwqs_to_flush;
	struct wq_flusher *first_flusher;
	struct list_head flusher_queue;
	struct list_head flusher_overflow;
	struct list_head maydays;
	struct worker *rescuer;
	int nr_drainers;
	int max_active;
	int min_active;
	int saved_max_active;
	int saved_min_active;
	struct workqueue_attrs *unbound_attrs;
	struct pool_workqueue *dfl_pwq;
	void *wq_dev;
	char name[WQ_NAME_LEN];
	struct callback_head rcu;
	unsigned int flags; // read with the next two on every enqueue
	struct pool_workqueue *cpu_pwq[NR_CPUS];
	struct wq_node_nr_active *node_nr_active[2]; // node 0 and the fallback
};

// The per-CPU pools: [cpu][0] normal, [cpu][1] high priority.
extern struct worker_pool cpu_worker_pools[NR_CPUS][NR_STD_WORKER_POOLS];
extern struct worker_pool bh_worker_pools[NR_CPUS][NR_STD_WORKER_POOLS];
extern bool wq_online;
extern unsigned long wq_cpu_intensive_thresh_us;
extern struct cpumask wq_unbound_cpumask;

// One worker step for the tests of code that queues work before workers
// exist: runs the items waiting on every pool from the caller, as a BH
// pseudo-worker would, and returns how many ran.
int wq_run_pending_items(int limit);
// Items on every pool's worklist and on every inactive list.
int wq_count_pending_items(void);
struct worker_pool *wq_pwq_pool(struct workqueue_struct *wq, int cpu);
bool wq_pool_busy_on(struct worker_pool *pool, struct work_struct *work);
// Parses the "workqueue.unbound_cpus=" value (the boot option handler).
int workqueue_unbound_cpus_setup(char *str);
// The scope-table test hook for tests that vary the default scope.
int wq_affn_dfl_set(const char *val);
int wq_affn_dfl_get(char *buffer);

KERNEL_END
