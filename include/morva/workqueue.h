// Work items: a function queued to run later in a worker's process context
// (or, on a BH workqueue, from the CPU's tasklet softirq), the workqueues
// that carry them and the operations on both.
#pragma once
#include "morva/atomic.h"
#include "morva/list.h"
#include "morva/timer.h"
#include "morva/rcupdate.h"
#include "morva/cpumask.h"

// Keeps a work item's whole state in one atomic word and declares the calls that queue, cancel,
// flush and disable items on workqueues. A caller initialises an item before its first use and
// then hands it to a queueing call; the short inline forms fill in a default CPU, the system
// per-CPU queue or a null lock key and forward to the full versions. Delayed and RCU items embed a
// plain item, so one callback type serves them too, and container_of leads back to the wrapper.
KERNEL_BEGIN

struct work_struct;
typedef void (*work_func_t)(struct work_struct *work);

struct work_struct {
	atomic_long_t data; // the item's whole state: flags, pool workqueue or pool id
	// INIT_WORK links this entry to itself, so an initialised item must not be copied or moved by
	// assignment: the copy's links would still point at the old one.
	struct list_head entry;
	work_func_t func;
};

static_assert(sizeof(struct work_struct) == 16);

// The data word. Bits 0-3 are flags; with WORK_PWQ set bits 4-7 are the
// flush colour and bits 8-31 the pool workqueue, else bit 4 is WORK_OFFQ_BH,
// bits 5-20 the disable count and bits 21-31 the last pool's id.
constexpr unsigned int WORK_PENDING_BIT = 0;
constexpr unsigned int WORK_INACTIVE_BIT = 1;
constexpr unsigned int WORK_PWQ_BIT = 2;
constexpr unsigned int WORK_LINKED_BIT = 3;
constexpr unsigned long WORK_PENDING = 1ul << WORK_PENDING_BIT;
constexpr unsigned long WORK_INACTIVE = 1ul << WORK_INACTIVE_BIT;
// Decides how bits 4 to 31 are read, so test it first: bit 4 belongs to the flush colour when this
// is set and is WORK_OFFQ_BH when it is clear.
constexpr unsigned long WORK_PWQ = 1ul << WORK_PWQ_BIT;
constexpr unsigned long WORK_LINKED = 1ul << WORK_LINKED_BIT;
constexpr unsigned long WORK_FLAG_MASK = WORK_PENDING | WORK_INACTIVE | WORK_PWQ | WORK_LINKED;
static_assert(WORK_FLAG_MASK == 0xf);
constexpr unsigned int WORK_COLOR_SHIFT = 4;
constexpr unsigned int WORK_NR_COLORS = 16;
constexpr unsigned long WORK_COLOR_MASK = (unsigned long)(WORK_NR_COLORS - 1) << WORK_COLOR_SHIFT;
// The low 8 bits of a pool workqueue's address give way to flags and colour, so these objects must
// be aligned to 256 bytes or the masked pointer would be wrong.
constexpr unsigned int WORK_PWQ_SHIFT = 8;
constexpr unsigned long WORK_PWQ_MASK = ~0ul << WORK_PWQ_SHIFT;
static_assert(WORK_PWQ_MASK == 0xffffff00u);
constexpr unsigned int WORK_OFFQ_BH_BIT = 4;
constexpr unsigned long WORK_OFFQ_BH = 1ul << WORK_OFFQ_BH_BIT;
constexpr unsigned int WORK_OFFQ_DISABLE_SHIFT = 5;
constexpr unsigned int WORK_OFFQ_DISABLE_BITS = 16;
// A disable count of 2 is stored as 2 << 5 = 64, so a never queued item with that count reads
// 0xffe00040. The field tops out at 65535; one more would carry into the pool id.
constexpr unsigned long WORK_OFFQ_DISABLE_MASK = ((1ul << WORK_OFFQ_DISABLE_BITS) - 1) << WORK_OFFQ_DISABLE_SHIFT;
constexpr unsigned int WORK_OFFQ_POOL_SHIFT = 21;
constexpr unsigned int WORK_OFFQ_POOL_BITS = 11;
// The largest 11-bit value, 2047, is set aside to mean no pool, so real pool ids must stay below
// it.
constexpr unsigned long WORK_OFFQ_POOL_NONE = (1ul << WORK_OFFQ_POOL_BITS) - 1;
static_assert(WORK_OFFQ_DISABLE_MASK == 0x1fffe0u);
static_assert(WORK_OFFQ_POOL_SHIFT + WORK_OFFQ_POOL_BITS == 32);

// Data word of an item never queued: no pool, not pending.
constexpr long WORK_DATA_INIT = (long)(WORK_OFFQ_POOL_NONE << WORK_OFFQ_POOL_SHIFT);
// This is 2047 << 21; the flag bits and the disable count are zero, so the item starts idle and
// enabled.
static_assert((unsigned long)WORK_DATA_INIT == 0xffe00000u);
// Queue on any CPU (the configured number of CPUs).
constexpr int WORK_CPU_UNBOUND = 4;

// Workqueue flags.
constexpr unsigned int WQ_BH = 0x1;
constexpr unsigned int WQ_UNBOUND = 0x2;
constexpr unsigned int WQ_FREEZABLE = 0x4;
constexpr unsigned int WQ_MEM_RECLAIM = 0x8;
constexpr unsigned int WQ_HIGHPRI = 0x10;
constexpr unsigned int WQ_CPU_INTENSIVE = 0x20;
constexpr unsigned int WQ_SYSFS = 0x40;
constexpr unsigned int WQ_POWER_EFFICIENT = 0x80;
constexpr unsigned int WQ_DESTROYING = 0x8000;
constexpr unsigned int WQ_DRAINING = 0x10000;
constexpr unsigned int WQ_ORDERED = 0x20000;
constexpr unsigned int WQ_LEGACY = 0x40000;

constexpr int WQ_MAX_ACTIVE = 512;
constexpr int WQ_DFL_ACTIVE = 256;
constexpr int WQ_DFL_MIN_ACTIVE = 8;
constexpr int WQ_NAME_LEN = 32;

// Grab flags of the cancel paths.
constexpr unsigned int WORK_CANCEL_DELAYED = 0x1;
constexpr unsigned int WORK_CANCEL_DISABLE = 0x2;

// work_busy result bits.
constexpr unsigned int WORK_BUSY_PENDING = 0x1;
constexpr unsigned int WORK_BUSY_RUNNING = 0x2;

struct workqueue_struct;

// delayed_work_timer_fn receives just the timer pointer, so the target queue and CPU are kept
// beside the timer, where container_of can reach them.
struct delayed_work {
	struct work_struct work;
	struct timer_list timer;
	struct workqueue_struct *wq;
	int cpu;
};

// An RCU callback gets no argument beyond its head, so the queue to use has to be remembered here.
struct rcu_work {
	struct work_struct work;
	struct callback_head rcu;
	struct workqueue_struct *wq;
};

// Affinity scopes of unbound workqueues.
enum wq_affn_scope {
	// Value 0, so zeroed attributes select the default scope.
	WQ_AFFN_DFL,
	WQ_AFFN_CPU,
	WQ_AFFN_SMT,
	WQ_AFFN_CACHE,
	WQ_AFFN_NUMA,
	WQ_AFFN_SYSTEM,
	WQ_AFFN_NR_TYPES,
};

struct workqueue_attrs {
	int nice;
	struct cpumask cpumask;
	struct cpumask pod_cpumask;
	bool affn_strict;
	int affn_scope;
	bool ordered;
};

extern struct workqueue_struct *system_wq;
extern struct workqueue_struct *system_percpu_wq;
extern struct workqueue_struct *system_highpri_wq;
extern struct workqueue_struct *system_long_wq;
extern struct workqueue_struct *system_unbound_wq;
extern struct workqueue_struct *system_dfl_wq;
extern struct workqueue_struct *system_freezable_wq;
extern struct workqueue_struct *system_power_efficient_wq;
extern struct workqueue_struct *system_freezable_power_efficient_wq;
extern struct workqueue_struct *system_bh_wq;
extern struct workqueue_struct *system_bh_highpri_wq;

// Overwrites the state word without looking at it, so it must not run on an item that is pending:
// the flags, disable count and list links would be lost while the workqueue still relies on them.
inline void INIT_WORK(struct work_struct *work, work_func_t func)
{
	atomic_long_set(&work->data, WORK_DATA_INIT);
	INIT_LIST_HEAD(&work->entry);
	work->func = func;
}

void delayed_work_timer_fn(struct timer_list *t);

inline void INIT_DELAYED_WORK(struct delayed_work *dwork, work_func_t func)
{
	INIT_WORK(&dwork->work, func);
	// TIMER_IRQSAFE runs the callback with interrupts off, so no interrupt on that CPU can break
	// in while the item is being handed to its workqueue.
	timer_setup(&dwork->timer, delayed_work_timer_fn, TIMER_IRQSAFE);
	dwork->wq = nullptr;
	dwork->cpu = 0;
}

inline void INIT_RCU_WORK(struct rcu_work *rwork, work_func_t func)
{
	INIT_WORK(&rwork->work, func);
	rwork->wq = nullptr;
}

// The conversion is unchecked. For an item not embedded in a delayed_work, the result would treat
// whatever follows its 16 bytes as a timer and a queue pointer.
inline struct delayed_work *to_delayed_work(struct work_struct *work)
{
	return container_of(work, struct delayed_work, work);
}

inline struct rcu_work *to_rcu_work(struct work_struct *work) { return container_of(work, struct rcu_work, work); }

// Takes a snapshot without a lock, so the answer may be out of date when it is used. To queue an
// item unless it is pending, rely on the return value of queue_work instead.
inline bool work_pending(const struct work_struct *work)
{
	return atomic_long_read(&work->data) & WORK_PENDING;
}

inline bool delayed_work_pending(const struct delayed_work *dwork) { return work_pending(&dwork->work); }

// Queueing: true when newly queued, false when already pending or disabled.
bool queue_work_on(int cpu, struct workqueue_struct *wq, struct work_struct *work);
bool queue_work_node(int node, struct workqueue_struct *wq, struct work_struct *work);
bool queue_delayed_work_on(int cpu, struct workqueue_struct *wq, struct delayed_work *dwork, unsigned long delay);
bool mod_delayed_work_on(int cpu, struct workqueue_struct *wq, struct delayed_work *dwork, unsigned long delay);
bool queue_rcu_work(struct workqueue_struct *wq, struct rcu_work *rwork);

// With four CPUs the valid numbers are 0 to 3, so the value 4 cannot name a real one and leaves
// the choice to the workqueue code.
inline bool queue_work(struct workqueue_struct *wq, struct work_struct *work)
{
	return queue_work_on(WORK_CPU_UNBOUND, wq, work);
}
inline bool queue_delayed_work(struct workqueue_struct *wq, struct delayed_work *dwork, unsigned long delay)
{
	return queue_delayed_work_on(WORK_CPU_UNBOUND, wq, dwork, delay);
}
inline bool mod_delayed_work(struct workqueue_struct *wq, struct delayed_work *dwork, unsigned long delay)
{
	return mod_delayed_work_on(WORK_CPU_UNBOUND, wq, dwork, delay);
}

// Queues work on the system per-CPU workqueue: false when already pending.
bool schedule_work(struct work_struct *work);
inline bool schedule_work_on(int cpu, struct work_struct *work) { return queue_work_on(cpu, system_percpu_wq, work); }
inline bool schedule_delayed_work(struct delayed_work *dwork, unsigned long delay)
{
	return queue_delayed_work(system_percpu_wq, dwork, delay);
}
inline bool schedule_delayed_work_on(int cpu, struct delayed_work *dwork, unsigned long delay)
{
	return queue_delayed_work_on(cpu, system_percpu_wq, dwork, delay);
}

// Cancelling, disabling and waiting.
bool cancel_work(struct work_struct *work);
bool cancel_work_sync(struct work_struct *work);
bool cancel_delayed_work(struct delayed_work *dwork);
bool cancel_delayed_work_sync(struct delayed_work *dwork);
bool disable_work(struct work_struct *work);
bool disable_work_sync(struct work_struct *work);
bool enable_work(struct work_struct *work);
bool disable_delayed_work(struct delayed_work *dwork);
bool disable_delayed_work_sync(struct delayed_work *dwork);
bool enable_delayed_work(struct delayed_work *dwork);
bool flush_work(struct work_struct *work);
bool flush_delayed_work(struct delayed_work *dwork);
bool flush_rcu_work(struct rcu_work *rwork);
unsigned int work_busy(struct work_struct *work);
void __flush_workqueue(struct workqueue_struct *wq);
inline void flush_workqueue(struct workqueue_struct *wq) { __flush_workqueue(wq); }
void drain_workqueue(struct workqueue_struct *wq);
void __warn_flushing_systemwide_wq(void);

// Running a function elsewhere.
struct lock_class_key;
long work_on_cpu_key(int cpu, long (*fn)(void *), void *arg, struct lock_class_key *key);
long work_on_cpu_safe_key(int cpu, long (*fn)(void *), void *arg, struct lock_class_key *key);
inline long work_on_cpu(int cpu, long (*fn)(void *), void *arg) { return work_on_cpu_key(cpu, fn, arg, nullptr); }
inline long work_on_cpu_safe(int cpu, long (*fn)(void *), void *arg)
{
	return work_on_cpu_safe_key(cpu, fn, arg, nullptr);
}
int schedule_on_each_cpu(work_func_t func);
// The caller supplies this storage, so it must stay valid for as long as the item may still be
// queued.
struct execute_work {
	struct work_struct work;
};
int execute_in_process_context(work_func_t fn, struct execute_work *ew);
bool workqueue_congested(int cpu, struct workqueue_struct *wq);

// Creation and attributes.
__printf(1, 4) struct workqueue_struct *alloc_workqueue(const char *fmt, unsigned int flags, int max_active, ...);
// Adds WQ_UNBOUND and WQ_ORDERED and fixes max_active at 1, so items run one at a time; passing
// WQ_MEM_RECLAIM gives 0x2 | 0x20000 | 0x8 = 0x2000a. The names are fully qualified so that the
// macro also works outside the namespace.
#define alloc_ordered_workqueue(fmt, flags, ...)                                                    \
	::kernel::alloc_workqueue(fmt, ::kernel::WQ_UNBOUND | ::kernel::WQ_ORDERED | (flags), 1, ##__VA_ARGS__)
void destroy_workqueue(struct workqueue_struct *wq);
void workqueue_set_max_active(struct workqueue_struct *wq, int max_active);
void workqueue_set_min_active(struct workqueue_struct *wq, int min_active);
struct workqueue_attrs *alloc_workqueue_attrs(void);
void free_workqueue_attrs(struct workqueue_attrs *attrs);
int apply_workqueue_attrs(struct workqueue_struct *wq, const struct workqueue_attrs *attrs);
int workqueue_unbound_exclude_cpumask(const struct cpumask *exclude_cpumask);

// The running worker.
struct work_struct *current_work(void);
bool current_is_workqueue_rescuer(void);
// The first argument is a format, so outside text belongs in a "%s" argument; a stray percent sign
// in it would otherwise be read as a conversion.
__printf(1, 2) void set_worker_desc(const char *fmt, ...);

// Boot, CPU hot-plug and freezing.
void workqueue_init_early(void);
void workqueue_init(void);
void workqueue_init_topology(void);
int workqueue_prepare_cpu(unsigned int cpu);
int workqueue_online_cpu(unsigned int cpu);
int workqueue_offline_cpu(unsigned int cpu);
void workqueue_softirq_dead(unsigned int cpu);
void freeze_workqueues_begin(void);
bool freeze_workqueues_busy(void);
void thaw_workqueues(void);

// Dumps.
void show_all_workqueues(void);
void show_one_workqueue(struct workqueue_struct *wq);
void show_freezable_workqueues(void);

// Hooks of the scheduler and the softirqs.
struct task_struct;
void wq_worker_sleeping(struct task_struct *task);
void wq_worker_running(struct task_struct *task);
void wq_worker_tick(struct task_struct *task);
work_func_t wq_worker_last_func(struct task_struct *task);
void wq_worker_comm(char *buf, size_t size, struct task_struct *task);
void workqueue_softirq_action(bool highpri);

KERNEL_END
