// Workqueues: work items and their one-word state, the enqueue path, worker
// pools and their kworker threads with concurrency management, grabbing,
// cancelling, disabling and flushing, workqueue creation with per-CPU, BH and
// unbound pools, rescuers, boot set-up, CPU hot-plug and freezing.
//
// Ownership of an item is WORK_PENDING: whoever sets it (queuer, canceller)
// owns the item until it is linked on a list under the pool lock or the bit
// is cleared. Barriers at the lock-free points:
//  - claim: atomic_long_fetch_or is fully ordered (dmb before and after on
//    ARMv7), so the claimer sees everything the previous owner wrote before
//    releasing the bit;
//  - release by a worker (set_work_pool_and_clear_pending): smp_wmb before
//    the store so the item's queued state is complete, smp_mb after so the
//    function's loads cannot be hoisted above the clear and miss a re-queue;
//  - release by a canceller (__cancel_work): smp_mb after the store, pairing
//    with the claim of the next queuer.
// Everything else about a queued item changes under its pool's lock.
//
// Lock order (outer first): wq_pool_mutex > wq->mutex > wq_pool_attach_mutex
// > pool->lock > wq_mayday_lock, node record lock.
#include "workqueue_internal.h"
#include "morva/cpuhotplug.h"
#include "morva/err.h"
#include "morva/errno.h"
#include "morva/guard.h"
#include "morva/interrupt.h"
#include "morva/irq_work.h"
#include "morva/jhash.h"
#include "morva/jiffies.h"
#include "morva/bitmap-str.h"
#include "morva/bug.h"
#include "morva/minmax.h"
#include "morva/wait.h"
#include "morva/panic.h"
#include "morva/preempt.h"
#include "morva/printk.h"
#include "morva/rculist.h"
#include "morva/sched.h"
#include "morva/slab.h"
#include "morva/smp.h"
#include "morva/sprintf.h"
#include "morva/string.h"
#include "asm/barrier.h"
#include "asm/irqflags.h"

// Walks a workqueue's pool-workqueue list. The records are aligned to
// 256 bytes, so the list head never stands in for one: the walk stops on
// the link itself rather than on a record computed from the head.
#define for_each_pwq(pwq, wq)                                                                  \
	for (::kernel::list_head *__pn = (wq)->pwqs.next;                                      \
	     __pn != &(wq)->pwqs && ((pwq) = list_entry(__pn, struct pool_workqueue, pwqs_node), true); \
	     __pn = (pwq)->pwqs_node.next)
// The same walk for readers that do not hold wq->mutex. Links are loaded with rcu_dereference, and
// link_pwq and pwq_release_workfn change the list with the RCU list calls; a removed record keeps
// its memory until the grace period begun by call_rcu has ended.
#define for_each_pwq_rcu(pwq, wq)                                                              \
	for (::kernel::list_head *__pn = ::kernel::rcu_dereference((wq)->pwqs.next);           \
	     __pn != &(wq)->pwqs && ((pwq) = list_entry(__pn, struct pool_workqueue, pwqs_node), true); \
	     __pn = ::kernel::rcu_dereference((pwq)->pwqs_node.next))

KERNEL_BEGIN

extern unsigned long loops_per_jiffy;
bool cpus_share_cache(int this_cpu, int that_cpu);

constinit struct workqueue_struct *system_wq = nullptr;
constinit struct workqueue_struct *system_percpu_wq = nullptr;
constinit struct workqueue_struct *system_highpri_wq = nullptr;
constinit struct workqueue_struct *system_long_wq = nullptr;
constinit struct workqueue_struct *system_unbound_wq = nullptr;
constinit struct workqueue_struct *system_dfl_wq = nullptr;
constinit struct workqueue_struct *system_freezable_wq = nullptr;
constinit struct workqueue_struct *system_power_efficient_wq = nullptr;
constinit struct workqueue_struct *system_freezable_power_efficient_wq = nullptr;
constinit struct workqueue_struct *system_bh_wq = nullptr;
constinit struct workqueue_struct *system_bh_highpri_wq = nullptr;

// One pair of pools per CPU, indexed [cpu][highpri]: entry 0 works at nice 0, entry 1 at
// HIGHPRI_NICE_LEVEL. alloc_and_link_pwqs derives the index from WQ_HIGHPRI.
constinit struct worker_pool cpu_worker_pools[NR_CPUS][NR_STD_WORKER_POOLS] = {};
constinit struct worker_pool bh_worker_pools[NR_CPUS][NR_STD_WORKER_POOLS] = {};
constinit bool wq_online = false;
// ~0ul means not chosen yet: wq_worker_tick does no detection until wq_cpu_intensive_thresh_init
// replaces it. Zero turns the detection off, and the init step leaves a value other than ~0ul
// alone.
constinit unsigned long wq_cpu_intensive_thresh_us = ~0ul;
constinit struct cpumask wq_unbound_cpumask = {};

namespace {

DEFINE_MUTEX(wq_pool_mutex);
// Held while workers join or leave pool->workers and while a CPU pool is tied to or cut loose from
// its CPU, so that a worker's binding and its pool's state agree.
DEFINE_MUTEX(wq_pool_attach_mutex);
DEFINE_RAW_SPINLOCK(wq_mayday_lock);
// Protects pwq_release_deferred. put_pwq takes it inside a pool lock, so a pool lock must not be
// taken under it.
DEFINE_RAW_SPINLOCK(pwq_release_deferred_lock);

constinit struct idr worker_pool_idr = {};
constinit struct list_head workqueues = LIST_HEAD_INIT(workqueues);
constinit struct list_head pwq_release_deferred = LIST_HEAD_INIT(pwq_release_deferred);
constinit struct hlist_head unbound_pool_hash[64] = {};
constinit struct kmem_cache *pwq_cache = nullptr;
constinit struct kthread_worker *pwq_release_worker = nullptr;
constinit struct workqueue_attrs *unbound_std_wq_attrs[NR_STD_WORKER_POOLS] = {};
constinit struct workqueue_attrs *ordered_wq_attrs[NR_STD_WORKER_POOLS] = {};
// Scratch attributes for unbound_wq_update_pwq. There is a single buffer, so the callers of that
// function hold wq_pool_mutex.
constinit struct workqueue_attrs *unbound_wq_update_pwq_attrs_buf = nullptr;
// The mask before CPUs are excluded. workqueue_unbound_exclude_cpumask subtracts from this one, so
// a later call that excludes fewer CPUs gives the others back.
constinit struct cpumask wq_requested_unbound_cpumask = {};
constinit struct cpumask wq_isolated_cpumask = {};
// The workqueue code's own view of the online CPUs. workqueue_offline_cpu clears the bit before it
// recomputes the pods, at a point where cpu_online_mask may still show the CPU.
constinit struct cpumask wq_online_cpumask = {};
constinit struct cpumask wq_cmdline_cpumask = {};
constinit bool wq_early_done = false;
// Until workqueue_init_topology sets it, wq_update_node_max_active returns at once and the
// counters keep the WQ_DFL_MIN_ACTIVE limit given by alloc_workqueue.
constinit bool wq_topo_initialized = false;
constinit bool workqueue_freezing = false;
constinit bool wq_power_efficient = false;
constinit bool wq_debug_force_rr_cpu = false;
constinit int wq_affn_dfl = WQ_AFFN_CACHE;
// The last CPU that wq_select_unbound_cpu handed out by round-robin, with one slot per calling CPU
// so that CPUs do not fight over a shared counter.
constinit int wq_rr_cpu_last[NR_CPUS] = {};
constinit struct irq_work bh_pool_irq_works[NR_CPUS][NR_STD_WORKER_POOLS] = {};


// A partition of the possible CPUs. cpu_pod maps a CPU to its pod and pod_cpus maps back. nr_pods
// of 0 means that the type is not built yet, and wqattrs_pod_type then falls back to the system
// type.
struct wq_pod_type {
	int nr_pods;
	struct cpumask pod_cpus[NR_CPUS];
	int pod_node[NR_CPUS];
	int cpu_pod[NR_CPUS];
};
constinit struct wq_pod_type wq_pod_types[WQ_AFFN_NR_TYPES] = {};
constexpr int WQ_AFFN_POOL = WQ_AFFN_NR_TYPES; // marks pool attributes
const char *const wq_affn_names[WQ_AFFN_NR_TYPES] = {"default", "cpu", "smt", "cache", "numa", "system"};

bool pool_is_bh(const struct worker_pool *pool) { return pool->flags & POOL_BH; }

// Colors form a ring: WORK_NR_COLORS - 1 is followed by 0. __flush_workqueue compares positions on
// this ring to see whether a color is still free.
int work_next_color(int color) { return (color + 1) % (int)WORK_NR_COLORS; }
int get_work_color(unsigned long data) { return (int)((data & WORK_COLOR_MASK) >> WORK_COLOR_SHIFT); }

unsigned long work_data(const struct work_struct *work) { return (unsigned long)atomic_long_read(&work->data); }

// The word of an item off every list: pool id, disable count, BH bit, flags.
struct offq_state {
	unsigned long pool_id;
	// Number of disables in force. Disabling raises it, enabling lowers it, and queueing is
	// refused while it is not zero.
	unsigned long disable;
	bool bh;
};

offq_state work_offq(unsigned long data)
{
	return {data >> WORK_OFFQ_POOL_SHIFT, (data & WORK_OFFQ_DISABLE_MASK) >> WORK_OFFQ_DISABLE_SHIFT,
		(data & WORK_OFFQ_BH) != 0};
}


// A plain store of the whole word, not a read-modify-write. The caller must own WORK_PENDING,
// which keeps other claimers from changing the word at the same time; hence the check.
void set_work_data(struct work_struct *work, unsigned long data)
{
	WARN_ON_ONCE(!work_pending(work));
	atomic_long_set(&work->data, (long)data);
}

// While an item is queued, its word holds the address of the pool workqueue with the flags in the
// low bits. Those bits are free because the records come from a cache aligned to 1 <<
// WORK_PWQ_SHIFT.
void set_work_pwq(struct work_struct *work, struct pool_workqueue *pwq, unsigned long flags)
{
	set_work_data(work, (unsigned long)pwq | WORK_PENDING | WORK_PWQ | flags);
}

// Takes the item off its pool workqueue but keeps it owned. The word then names the pool by id, so
// later lookups do not go through a pool workqueue that may have been released.
void set_work_pool_and_keep_pending(struct work_struct *work, int pool_id, unsigned long flags)
{
	set_work_data(work, (unsigned long)pool_id << WORK_OFFQ_POOL_SHIFT | WORK_PENDING | flags);
}

void set_work_pool_and_clear_pending(struct work_struct *work, int pool_id, unsigned long flags)
{
	smp_wmb(); // the queued state is complete before the item may be claimed again
	atomic_long_set(&work->data, (long)((unsigned long)pool_id << WORK_OFFQ_POOL_SHIFT | flags));
	smp_mb(); // the function's loads come after the clear (pairs with the claim)
}

struct pool_workqueue *get_work_pwq(const struct work_struct *work)
{
	unsigned long data = work_data(work);
	// WORK_PWQ tells the two layouts of the word apart: with it the high bits are an address,
	// without it they are the off-queue fields and must not be dereferenced.
	return data & WORK_PWQ ? (struct pool_workqueue *)(data & WORK_PWQ_MASK) : nullptr;
}

// The pool of an item: through its pool workqueue while queued, by id
// (under RCU or the pool mutex) while off queue.
struct worker_pool *get_work_pool(const struct work_struct *work)
{
	unsigned long data = work_data(work);
	if (data & WORK_PWQ)
		return ((struct pool_workqueue *)(data & WORK_PWQ_MASK))->pool;
	unsigned long id = data >> WORK_OFFQ_POOL_SHIFT;
	// WORK_OFFQ_POOL_NONE has no pool behind it. An id whose pool has been removed from the idr in
	// the meantime gives null from idr_find as well, so callers have to handle null.
	if (id == WORK_OFFQ_POOL_NONE)
		return nullptr;
	return (struct worker_pool *)idr_find(&worker_pool_idr, id);
}

// Multiplies the low 32 bits of the item's address and keeps the top BUSY_WORKER_HASH_ORDER bits,
// so the result indexes busy_hash without a range check. process_one_work and
// find_worker_executing_work must agree on it.
unsigned long busy_hash_bucket(const struct work_struct *work)
{
	return (unsigned long)(((u32)(unsigned long)work * 0x61c88647u) >> (32 - BUSY_WORKER_HASH_ORDER));
}

struct worker *find_worker_executing_work(struct worker_pool *pool, struct work_struct *work)
{
	struct worker *worker;
	// The function is compared as well as the address. An item may be freed by its own function
	// and its memory reused for another item, which must not be taken for the one that is still
	// running.
	hlist_for_each_entry(worker, &pool->busy_hash[busy_hash_bucket(work)], hentry)
		if (worker->current_work == work && worker->current_func == work->func)
			return worker;
	return nullptr;
}

// The current task's worker record, for a worker in task context.
struct worker *current_wq_worker(void)
{
	// in_task() keeps an interrupt that hits a worker thread from passing for the worker itself.
	if (in_task() && (current->flags & PF_WQ_WORKER))
		return (struct worker *)kthread_data(current);
	return nullptr;
}

// Moves work and the items tied to it by WORK_LINKED to the tail of head. The chain ends at the
// first item without the bit: of A (linked), B (linked), C and D, the first three move and nextp
// becomes D. The loop has no list head to stop at, so a linked item must have a successor.
void move_linked_works(struct work_struct *work, struct list_head *head, struct work_struct **nextp)
{
	struct work_struct *n;
	list_for_each_entry_safe_from(work, n, nullptr, entry) {
		list_move_tail(&work->entry, head);
		if (!(work_data(work) & WORK_LINKED))
			break;
	}
	if (nextp)
		*nextp = n;
}

// ---------------------------------------------------------------------------
// Concurrency management: the not-running flags.

void worker_set_flags(struct worker *worker, unsigned int flags)
{
	struct worker_pool *pool = worker->pool;
	// nr_running counts the workers that carry none of the WORKER_NOT_RUNNING flags. It falls when
	// the first such flag is set; a second one must not lower it again.
	if ((flags & WORKER_NOT_RUNNING) && !(worker->flags & WORKER_NOT_RUNNING))
		pool->nr_running--;
	worker->flags |= flags;
}

void worker_clr_flags(struct worker *worker, unsigned int flags)
{
	struct worker_pool *pool = worker->pool;
	unsigned int oflags = worker->flags;
	worker->flags &= ~flags;
	// The count rises when the last of these flags is gone, so a worker that holds two of them has
	// to lose both before it counts again.
	if ((flags & WORKER_NOT_RUNNING) && (oflags & WORKER_NOT_RUNNING))
		if (!(worker->flags & WORKER_NOT_RUNNING))
			pool->nr_running++;
}

// True when items wait and no worker counts as running. A worker blocked inside its function does
// not count, since wq_worker_sleeping took it out of nr_running.
bool need_more_worker(struct worker_pool *pool) { return !list_empty(&pool->worklist) && !pool->nr_running; }
bool may_start_working(struct worker_pool *pool) { return pool->nr_idle; }
// The caller itself may be the one running worker, so the bound is 1 and not 0. With a second
// runnable worker in the pool the caller stops taking items.
bool keep_working(struct worker_pool *pool) { return !list_empty(&pool->worklist) && pool->nr_running <= 1; }
bool need_to_create_worker(struct worker_pool *pool) { return need_more_worker(pool) && !may_start_working(pool); }

// The manager counts as idle although it has left the idle list. Two idle workers are kept, and
// more are too many once four times the surplus reaches the number of busy ones. With 12 workers
// and 4 idle, busy is 8 and (4 - 2) * 4 = 8, so the answer is true; with 3 idle, 1 * 4 is less
// than 9 and it is false.
bool too_many_workers(struct worker_pool *pool)
{
	bool managing = pool->flags & POOL_MANAGER_ACTIVE;
	int nr_idle = pool->nr_idle + managing;
	int nr_busy = pool->nr_workers - nr_idle;
	return nr_idle > 2 && (nr_idle - 2) * 4 >= nr_busy;
}

// worker_enter_idle adds at the front, so the first entry went idle last and is the one to reuse.
// The tail holds the worker that has been idle longest, which is where culling looks.
struct worker *first_idle_worker(struct worker_pool *pool)
{
	return list_first_entry_or_null(&pool->idle_list, struct worker, entry);
}

struct pool_workqueue *worklist_first_pwq(struct worker_pool *pool)
{
	struct work_struct *w = list_first_entry_or_null(&pool->worklist, struct work_struct, entry);
	return w ? get_work_pwq(w) : nullptr;
}

} // namespace

// Wakes a worker when items wait and none runs (pool lock held).
bool kick_pool(struct worker_pool *pool)
{
	struct worker *worker = first_idle_worker(pool);
	if (!need_more_worker(pool) || !worker)
		return false;
	if (pool_is_bh(pool)) {
		// raise_softirq_irqoff acts on the current CPU, so the BH pool of another CPU is reached
		// through an irq_work queued there. A pool being drained for a dead CPU takes the local
		// path instead.
		if (pool->cpu != (int)smp_processor_id() && !(pool->flags & POOL_BH_DRAINING))
			irq_work_queue_on(pool->bh_kick, pool->cpu);
		else
			raise_softirq_irqoff(pool->attrs->nice == HIGHPRI_NICE_LEVEL ? HI_SOFTIRQ : TASKLET_SOFTIRQ);
		return true;
	}
	struct task_struct *p = worker->task;
	// Without strict affinity a worker may have strayed from its pod. wake_cpu is a hint that
	// brings it back to an online CPU of the pod, and the pool workqueue of the first waiting item
	// is credited with the move.
	if (!pool->attrs->affn_strict && !cpumask_test_cpu(task_cpu(p), &pool->attrs->pod_cpumask)) {
		struct cpumask online;
		if (cpumask_and(&online, &pool->attrs->pod_cpumask, cpu_online_mask)) {
			unsigned int cpu = cpumask_any_distribute(&online);
			if (cpu < nr_cpu_ids) {
				p->wake_cpu = (int)cpu;
				if (struct pool_workqueue *pwq = worklist_first_pwq(pool))
					pwq->stats[PWQ_STAT_REPATRIATED]++;
			}
		}
	}
	wake_up_process(p);
	return true;
}

namespace {

// ---------------------------------------------------------------------------
// Active slots and in-flight accounting.

struct wq_node_nr_active *wq_node_nr_active(struct workqueue_struct *wq, int node)
{
	// Null tells callers that the limit applies per pool workqueue, as for bound and BH
	// workqueues. Unbound ones share a counter: slot 0 for pools with a node, slot 1 for pools
	// whose node is -1.
	if (!(wq->flags & WQ_UNBOUND))
		return nullptr;
	return wq->node_nr_active[node < 0 ? 1 : 0];
}

// The pool lock protects refcnt, so a plain increment will do. A count of 0 means that the release
// has begun and the record cannot be revived.
void get_pwq(struct pool_workqueue *pwq)
{
	WARN_ON_ONCE(pwq->refcnt <= 0);
	pwq->refcnt++;
}

void put_pwq(struct pool_workqueue *pwq);

bool pwq_is_empty(struct pool_workqueue *pwq) { return !pwq->nr_active && list_empty(&pwq->inactive_works); }

void __pwq_activate_work(struct pool_workqueue *pwq, struct work_struct *work)
{
	unsigned long *wdb = (unsigned long *)&work->data.counter;
	WARN_ON_ONCE(!(*wdb & WORK_INACTIVE));
	// An empty worklist made no progress for lack of items. Restarting progress_ts keeps that time
	// out of the hung figure printed by show_one_worker_pool.
	if (list_empty(&pwq->pool->worklist))
		pwq->pool->progress_ts = jiffies;
	// Barriers tied to the item move along with it. The inactive bit is then cleared on the item
	// alone: barriers keep theirs, because they hold no active slot.
	move_linked_works(work, &pwq->pool->worklist, nullptr);
	atomic_long_andnot((long)WORK_INACTIVE, &work->data);
}

// Takes a slot without a lock while the count is below max. A failed exchange supplies the fresh
// count, so with nr 7 and max 8, two racing callers end with one success and one false.
bool tryinc_node_nr_active(struct wq_node_nr_active *nna)
{
	int max = READ_ONCE(nna->max);
	int old = atomic_read(&nna->nr);
	while (old < max) {
		int tmp = atomic_cmpxchg_relaxed(&nna->nr, old, old + 1);
		if (tmp == old)
			return true;
		old = tmp;
	}
	return false;
}

// Tries to get an active slot for one item, with the pool lock held. With fill false, a pool
// workqueue that already waits in pending_pwqs does not try, so it does not overtake the others.
// fill true is used when limits rise or a plugged pool workqueue is opened, and tries all the
// same.
bool pwq_tryinc_nr_active(struct pool_workqueue *pwq, bool fill)
{
	struct workqueue_struct *wq = pwq->wq;
	struct worker_pool *pool = pwq->pool;
	struct wq_node_nr_active *nna = wq_node_nr_active(wq, pool->node);
	bool obtained = false;

	// The count belongs to this pool workqueue and changes under the pool lock, so comparing here
	// and incrementing below needs no atomics.
	if (!nna) {
		obtained = pwq->nr_active < READ_ONCE(wq->max_active);
		goto out;
	}
	// A plugged pool workqueue belongs to an ordered workqueue and waits for its predecessor. Its
	// items stay inactive until pwq_release_workfn unplugs it.
	if (unlikely(pwq->plugged))
		return false;
	if (!list_empty(&pwq->pending_node) && likely(!fill))
		goto out;
	obtained = tryinc_node_nr_active(nna);
	if (obtained)
		goto out;
	{
		// The lock-free try has failed, so the pool workqueue joins the waiting list and tries
		// once more. Without the second try, a slot freed between the first one and the list
		// insert would go unnoticed and the item could wait with nobody to activate it.
		raw_spin_guard g(&nna->lock);
		if (list_empty(&pwq->pending_node))
			list_add_tail(&pwq->pending_node, &nna->pending_pwqs);
		else if (likely(!fill))
			goto out;
		smp_mb(); // the pending entry is visible before the retry (pairs with the decrement)
		obtained = tryinc_node_nr_active(nna);
		// With fill the entry stays on the list even after a success, as more inactive items may
		// follow. node_activate_pending_pwq removes entries that turn out to have none.
		if (obtained && likely(!fill))
			list_del_init(&pwq->pending_node);
	}
out:
	if (obtained)
		pwq->nr_active++;
	return obtained;
}

// Activates at most one item, the oldest, and reports whether it did. A caller that has a raised
// limit to fill calls it in a loop.
bool pwq_activate_first_inactive(struct pool_workqueue *pwq, bool fill)
{
	struct work_struct *work = list_first_entry_or_null(&pwq->inactive_works, struct work_struct, entry);
	if (work && pwq_tryinc_nr_active(pwq, fill)) {
		__pwq_activate_work(pwq, work);
		return true;
	}
	return false;
}

// Gives a freed node slot to one pool workqueue waiting for it (the
// caller's pool locked; another pool is locked only while the caller's is
// released).
// Pool locks are handed between pools here, which the analysis cannot follow.
void __no_thread_safety_analysis node_activate_pending_pwq(struct wq_node_nr_active *nna, struct worker_pool *caller_pool)
{
	struct worker_pool *locked_pool = caller_pool;
	struct pool_workqueue *pwq;

	raw_spin_lock(&nna->lock);
retry:
	pwq = list_first_entry_or_null(&nna->pending_pwqs, struct pool_workqueue, pending_node);
	if (!pwq)
		goto out_unlock;
	// A pool lock ranks outside nna->lock, so with the latter held it is tried and not waited for.
	// If the try fails, both are taken again in the proper order and the head of the list is read
	// anew, because it may have changed meanwhile.
	if (pwq->pool != locked_pool) {
		raw_spin_unlock(&locked_pool->lock);
		locked_pool = pwq->pool;
		if (!raw_spin_trylock(&locked_pool->lock)) {
			raw_spin_unlock(&nna->lock);
			raw_spin_lock(&locked_pool->lock);
			raw_spin_lock(&nna->lock);
			goto retry;
		}
	}
	// The entry may be stale, as its inactive items can have been activated or cancelled since it
	// was added. It is dropped and the next one gets its turn.
	if (list_empty(&pwq->inactive_works)) {
		list_del_init(&pwq->pending_node);
		goto retry;
	}
	if (likely(tryinc_node_nr_active(nna))) {
		pwq->nr_active++;
		__pwq_activate_work(pwq, list_first_entry(&pwq->inactive_works, struct work_struct, entry));
	}
	// A pool workqueue with items left goes to the tail, so that the waiting ones take turns at
	// the slots that come free.
	if (list_empty(&pwq->inactive_works))
		list_del_init(&pwq->pending_node);
	else
		list_move_tail(&pwq->pending_node, &nna->pending_pwqs);
	// Nothing else tells a foreign pool that an item was added to its worklist, so it is kicked
	// while its lock is still held.
	if (pwq->pool != caller_pool)
		kick_pool(pwq->pool);
out_unlock:
	raw_spin_unlock(&nna->lock);
	// The caller's pool is locked again on return, but may have been unlocked in between. Pool
	// state read before the call must not be relied on afterwards.
	if (locked_pool != caller_pool) {
		raw_spin_unlock(&locked_pool->lock);
		raw_spin_lock(&caller_pool->lock);
	}
}

void pwq_dec_nr_active(struct pool_workqueue *pwq)
{
	struct worker_pool *pool = pwq->pool;
	struct wq_node_nr_active *nna = wq_node_nr_active(pwq->wq, pool->node);

	pwq->nr_active--;
	// Without a shared counter the slot goes straight to this pool workqueue's own next item.
	// Otherwise it belongs to the node, and the pending list decides who gets it.
	if (!nna) {
		pwq_activate_first_inactive(pwq, false);
		return;
	}
	// Still at or above max after the decrement, as happens when max has been lowered. No slot has
	// come free, so nobody is activated.
	if (atomic_dec_return(&nna->nr) >= READ_ONCE(nna->max))
		return;
	if (!list_empty(&nna->pending_pwqs))
		node_activate_pending_pwq(nna, pool);
}

// Ends an item's stay in its pool workqueue, whether it ran or was grabbed. work_data must be the
// word saved before the item was taken off, since the live word no longer holds the color and the
// inactive bit.
void pwq_dec_nr_in_flight(struct pool_workqueue *pwq, unsigned long work_data)
{
	int color = get_work_color(work_data);
	if (!(work_data & WORK_INACTIVE))
		pwq_dec_nr_active(pwq);
	pwq->nr_in_flight[color]--;
	// flush_workqueue_prep_pwqs sets flush_color while items of that color are in flight. When the
	// last of them leaves, this pool workqueue is done with the flush, and the one that brings
	// nr_pwqs_to_flush to 0 wakes the first flusher.
	if (likely(pwq->flush_color == color) && !pwq->nr_in_flight[color]) {
		pwq->flush_color = -1;
		if (atomic_dec_and_test(&pwq->wq->nr_pwqs_to_flush))
			complete(&pwq->wq->first_flusher->done);
	}
	// Drops the reference taken by insert_work. It comes last, because it may start the release of
	// pwq.
	put_pwq(pwq);
}

// The word is set before the item is linked, so whoever finds it on a list can follow it to its
// pool workqueue. The reference keeps that record alive until pwq_dec_nr_in_flight.
void insert_work(struct pool_workqueue *pwq, struct work_struct *work, struct list_head *head,
		 unsigned long extra_flags)
{
	set_work_pwq(work, pwq, extra_flags);
	list_add_tail(&work->entry, head);
	get_pwq(pwq);
}

// True for work queued from an item of the same workqueue. Such work is let in during a drain,
// since drain_workqueue flushes again until these chains have ended.
bool is_chained_work(struct workqueue_struct *wq)
{
	struct worker *worker = current_wq_worker();
	return worker && worker->current_pwq && worker->current_pwq->wq == wq;
}

// Keeps the given CPU if unbound work may run there. Otherwise, or when round-robin is forced, it
// steps through the allowed online CPUs: with *last at 1 and the mask {0, 1, 3} it gives 3 and
// then 0. If no allowed CPU is online the argument comes back unchanged.
int wq_select_unbound_cpu(int cpu)
{
	if (likely(!wq_debug_force_rr_cpu)) {
		if (cpumask_test_cpu((unsigned int)cpu, &wq_unbound_cpumask))
			return cpu;
	} else {
		pr_warn_once("workqueue: round-robin CPU selection forced, expect performance impact\n");
	}
	struct cpumask both;
	cpumask_and(&both, &wq_unbound_cpumask, cpu_online_mask);
	int *last = &wq_rr_cpu_last[smp_processor_id()];
	unsigned int new_cpu = cpumask_next(*last, &both);
	if (new_cpu >= nr_cpu_ids) {
		new_cpu = cpumask_first(&both);
		if (new_cpu >= nr_cpu_ids)
			return cpu;
	}
	*last = (int)new_cpu;
	return (int)new_cpu;
}

} // namespace

// The core enqueue: interrupts off, WORK_PENDING owned by the caller.
// Returns false when the item was refused (its pending bit cleared).
// Pool locks are handed between pools here, which the analysis cannot follow.
static bool __no_thread_safety_analysis __queue_work(int cpu, struct workqueue_struct *wq, struct work_struct *work)
{
	struct pool_workqueue *pwq;
	struct worker_pool *last_pool, *pool;
	unsigned int work_flags;
	int req_cpu = cpu;

	if (unlikely(wq->flags & (WQ_DESTROYING | WQ_DRAINING)) &&
	    WARN_ONCE(!is_chained_work(wq), "workqueue: cannot queue %ps on wq %s\n", work->func, wq->name)) {
		// Refused: the pending bit goes back so that the item is not lost.
		atomic_long_andnot((long)WORK_PENDING, &work->data);
		smp_mb(); // pairs with the next claim
		return false;
	}
	rcu_read_guard rg;
retry:
	if (req_cpu == WORK_CPU_UNBOUND) {
		if (wq->flags & WQ_UNBOUND)
			cpu = wq_select_unbound_cpu((int)raw_smp_processor_id());
		else
			cpu = (int)raw_smp_processor_id();
	}
	pwq = rcu_dereference(wq->cpu_pwq[cpu]);
	pool = pwq->pool;

	// If the item is still running in another pool for the same workqueue, it is queued there.
	// That pool's worker is then found by assign_work, and the item does not run twice at the same
	// time. Ordered workqueues skip the detour.
	last_pool = get_work_pool(work);
	if (last_pool && last_pool != pool && !(wq->flags & WQ_ORDERED)) {
		raw_spin_lock(&last_pool->lock);
		struct worker *worker = find_worker_executing_work(last_pool, work);
		// On a match the lock of last_pool stays held and serves as the pool lock from here on.
		// Otherwise it is exchanged for the lock of the pool chosen above.
		if (worker && worker->current_pwq->wq == wq) {
			pwq = worker->current_pwq;
			pool = pwq->pool;
		} else {
			raw_spin_unlock(&last_pool->lock);
			raw_spin_lock(&pool->lock);
		}
	} else {
		raw_spin_lock(&pool->lock);
	}

	// The pool workqueue may lose its last reference between the lookup and the lock. In an
	// unbound workqueue the CPU's slot has been given a replacement by then, so a new lookup finds
	// it. Bound ones are not replaced while in use, hence the warning.
	if (unlikely(!pwq->refcnt)) {
		if (wq->flags & WQ_UNBOUND) {
			raw_spin_unlock(&pool->lock);
			barrier();
			goto retry;
		}
		WARN_ONCE(true, "workqueue: per-cpu pwq for %s on cpu%d has 0 refcnt", wq->name, cpu);
	}

	// The item is still on a list although its pending bit was ours. Linking it a second time
	// would corrupt that list, so it is left where it is.
	if (WARN_ON(!list_empty(&work->entry))) {
		raw_spin_unlock(&pool->lock);
		return true;
	}

	// The item takes the current work_color and is counted under it. A flush that later retires
	// this color waits for the item, while one that already runs for an older color does not.
	pwq->nr_in_flight[pwq->work_color]++;
	work_flags = (unsigned int)pwq->work_color << WORK_COLOR_SHIFT;

	// Items that already wait in this pool workqueue go first: a new one tries for a slot when
	// there is none ahead of it, and otherwise joins the end of inactive_works.
	if (list_empty(&pwq->inactive_works) && pwq_tryinc_nr_active(pwq, false)) {
		if (list_empty(&pool->worklist))
			pool->progress_ts = jiffies;
		insert_work(pwq, work, &pool->worklist, work_flags);
		kick_pool(pool);
	} else {
		work_flags |= WORK_INACTIVE;
		insert_work(pwq, work, &pwq->inactive_works, work_flags);
	}
	raw_spin_unlock(&pool->lock);
	return true;
}

namespace {

// Claims the pending bit; an item with a disable count gives it back.
bool claim_work(struct work_struct *work)
{
	unsigned long old = (unsigned long)atomic_long_fetch_or((long)WORK_PENDING, &work->data);
	if (old & WORK_PENDING)
		return false;
	// A disabled item keeps its count in the off-queue word. The bit just taken is handed back by
	// restoring that word, and the caller gets the same false as for an item that is already
	// pending.
	if (!(old & WORK_PWQ) && (old & WORK_OFFQ_DISABLE_MASK)) {
		atomic_long_set(&work->data, (long)(old & ~WORK_FLAG_MASK));
		smp_mb();
		return false;
	}
	return true;
}

} // namespace

bool queue_work_on(int cpu, struct workqueue_struct *wq, struct work_struct *work)
{
	// Interrupts stay off from the claim to the enqueue. An interrupt on this CPU therefore does
	// not meet an item that is pending but on no list, a state in which try_to_grab_pending can
	// only retry.
	irq_guard g;
	if (!claim_work(work))
		return false;
	return __queue_work(cpu, wq, work);
}

bool schedule_work(struct work_struct *work) { return queue_work_on(WORK_CPU_UNBOUND, system_percpu_wq, work); }

bool queue_work_node(int node, struct workqueue_struct *wq, struct work_struct *work)
{
	WARN_ON_ONCE(!(wq->flags & WQ_UNBOUND));
	irq_guard g;
	if (!claim_work(work))
		return false;
	// Node 0 uses the current CPU; another value, such as -1, leaves the choice to __queue_work.
	int cpu = node == 0 ? (int)raw_smp_processor_id() : WORK_CPU_UNBOUND;
	return __queue_work(cpu, wq, work);
}

// The pending bit claimed when the timer was armed still covers the item, so it goes to
// __queue_work without a new claim.
void delayed_work_timer_fn(struct timer_list *t)
{
	struct delayed_work *dwork = container_of(t, struct delayed_work, timer);
	__queue_work(dwork->cpu, dwork->wq, &dwork->work);
}

static void __queue_delayed_work(int cpu, struct workqueue_struct *wq, struct delayed_work *dwork,
				 unsigned long delay)
{
	struct timer_list *timer = &dwork->timer;
	struct work_struct *work = &dwork->work;

	WARN_ON_ONCE(!wq);
	WARN_ON_ONCE(timer->function != delayed_work_timer_fn);
	WARN_ON_ONCE(timer_pending(timer));
	WARN_ON_ONCE(!list_empty(&work->entry));

	// A zero delay bypasses the timer, so the item is on its queue when the call returns and does
	// not wait for a tick.
	if (!delay) {
		__queue_work(cpu, wq, &dwork->work);
		return;
	}
	// Kept for delayed_work_timer_fn and flush_delayed_work, which read them back when the timer
	// fires or is cut short.
	dwork->wq = wq;
	dwork->cpu = cpu;
	timer->expires = jiffies + delay;
	if (cpu == WORK_CPU_UNBOUND)
		add_timer_global(timer);
	else
		add_timer_on(timer, cpu);
}

bool queue_delayed_work_on(int cpu, struct workqueue_struct *wq, struct delayed_work *dwork, unsigned long delay)
{
	irq_guard g;
	if (!claim_work(&dwork->work))
		return false;
	__queue_delayed_work(cpu, wq, dwork, delay);
	return true;
}

static void rcu_work_rcufn(struct callback_head *rcu)
{
	struct rcu_work *rwork = container_of(rcu, struct rcu_work, rcu);
	irq_guard g;
	__queue_work(WORK_CPU_UNBOUND, rwork->wq, &rwork->work);
}

// The item is pending from now on but reaches its queue after a grace period. Holding the pending
// bit guards the rcu head as well: a second call in that time returns false, so call_rcu is not
// given the same head twice.
bool queue_rcu_work(struct workqueue_struct *wq, struct rcu_work *rwork)
{
	struct work_struct *work = &rwork->work;
	unsigned long old = (unsigned long)atomic_long_fetch_or((long)WORK_PENDING, &work->data);
	if (old & WORK_PENDING)
		return false;
	if (WARN_ON_ONCE(!(old & WORK_PWQ) && (old & WORK_OFFQ_DISABLE_MASK))) {
		atomic_long_set(&work->data, (long)(old & ~WORK_FLAG_MASK));
		return false;
	}
	rwork->wq = wq;
	call_rcu(&rwork->rcu, rcu_work_rcufn);
	return true;
}


// ---------------------------------------------------------------------------
// Workers.

namespace {

constinit struct wait_queue_head wq_manager_wait = __WAIT_QUEUE_HEAD_INITIALIZER(wq_manager_wait);

void worker_enter_idle(struct worker *worker)
{
	struct worker_pool *pool = worker->pool;
	if (WARN_ON_ONCE(worker->flags & WORKER_IDLE) ||
	    WARN_ON_ONCE(!list_empty(&worker->entry) && (worker->hentry.next || worker->hentry.pprev)))
		return;
	worker->flags |= WORKER_IDLE;
	pool->nr_idle++;
	worker->last_active = jiffies;
	list_add(&worker->entry, &pool->idle_list);
	// One timer serves the pool. It is armed when a surplus appears and rearms itself while the
	// surplus is too young to cull, so a pending timer is left alone.
	if (too_many_workers(pool) && !timer_pending(&pool->idle_timer))
		mod_timer(&pool->idle_timer, jiffies + IDLE_WORKER_TIMEOUT);
	WARN_ON_ONCE(pool->nr_workers == pool->nr_idle && pool->nr_running);
}

void worker_leave_idle(struct worker *worker)
{
	struct worker_pool *pool = worker->pool;
	if (WARN_ON_ONCE(!(worker->flags & WORKER_IDLE)))
		return;
	// WORKER_PREP is still set on a worker coming out of idle, so this does not raise nr_running
	// yet. worker_thread and bh_worker do that when they clear WORKER_PREP.
	worker_clr_flags(worker, WORKER_IDLE);
	pool->nr_idle--;
	list_del_init(&worker->entry);
}

struct worker *alloc_worker(int node)
{
	struct worker *worker = (struct worker *)kzalloc(sizeof(*worker), GFP_KERNEL);
	if (worker) {
		INIT_LIST_HEAD(&worker->entry);
		INIT_LIST_HEAD(&worker->scheduled);
		INIT_LIST_HEAD(&worker->node);
		// Starting in WORKER_PREP keeps the new worker out of nr_running until it takes its first
		// items.
		worker->flags = WORKER_PREP;
		// Outside the range of colors, meaning that no item is running.
		worker->current_color = 0x7fffffff;
	}
	return worker;
}

// Strict unbound pools keep their workers inside the pod. In the other unbound pools workers may
// roam over the whole cpumask, and kick_pool steers them home when it wakes them.
const struct cpumask *pool_allowed_cpus(struct worker_pool *pool)
{
	if (pool->cpu < 0 && pool->attrs->affn_strict)
		return &pool->attrs->pod_cpumask;
	return &pool->attrs->cpumask;
}

void set_task_nice_fresh(struct task_struct *p, int nice)
{
	// The thread has not run yet: its weight follows the new priority.
	p->static_prio = DEFAULT_PRIO + nice;
	p->normal_prio = p->static_prio;
	p->prio = p->static_prio;
	set_load_weight(p, false);
}

void worker_attach_to_pool(struct worker *worker, struct worker_pool *pool)
{
	mutex_guard g(&wq_pool_attach_mutex);
	// workqueue_offline_cpu and rebind_workers flip this flag under the same mutex. A worker that
	// attaches around that time therefore either sees the new state here or is already on the list
	// they walk.
	if (pool->flags & POOL_DISASSOCIATED) {
		worker->flags |= WORKER_UNBOUND;
	} else {
		WARN_ON_ONCE(pool->flags & POOL_BH);
		kthread_set_per_cpu(worker->task, pool->cpu);
	}
	// A rescuer moves from pool to pool, so its CPU mask is set again at each attach. Ordinary
	// workers got theirs in create_worker.
	if (worker->rescue_wq)
		set_cpus_allowed_ptr(worker->task, pool_allowed_cpus(pool));
	list_add_tail(&worker->node, &pool->workers);
	worker->pool = pool;
}

// If no active CPU is left in the unbound mask, the worker gets the possible CPUs instead, as a
// mask without an active CPU would give it nowhere to run.
void unbind_worker(struct worker *worker)
{
	kthread_set_per_cpu(worker->task, -1);
	struct cpumask active;
	if (cpumask_and(&active, &wq_unbound_cpumask, cpu_active_mask))
		WARN_ON_ONCE(set_cpus_allowed_ptr(worker->task, &wq_unbound_cpumask) < 0);
	else
		WARN_ON_ONCE(set_cpus_allowed_ptr(worker->task, cpu_possible_mask) < 0);
}

void detach_worker(struct worker *worker)
{
	if (worker->task)
		unbind_worker(worker);
	list_del(&worker->node);
}

// Gives kworker/R-name for a rescuer, kworker/2:0H for worker 0 in the high-priority pool of CPU
// 2, and kworker/u9:3 for worker 3 of unbound pool 9. A worker that is no rescuer and has no pool
// is on its way out.
void format_worker_id(char *buf, size_t size, struct worker *worker, struct worker_pool *pool)
{
	if (worker->rescue_wq) {
		snprintf(buf, size, "kworker/R-%s", worker->rescue_wq->name);
		return;
	}
	if (pool) {
		if (pool->cpu >= 0)
			snprintf(buf, size, "kworker/%d:%d%s", pool->cpu, worker->id, pool->attrs->nice < 0 ? "H" : "");
		else
			snprintf(buf, size, "kworker/u%d:%d", pool->id, worker->id);
	} else {
		snprintf(buf, size, "kworker/dying");
	}
}

int worker_thread(void *arg);

} // namespace

// Must be called without the pool lock, as it allocates and creates a thread. BH pools get a
// record without a task, since their items run from softirq. On failure the id and the record are
// given back and null is returned; maybe_create_worker then tries again.
struct worker *create_worker(struct worker_pool *pool)
{
	int id = ida_alloc(&pool->worker_ida, GFP_KERNEL);
	if (id < 0) {
		pr_err_once("workqueue: Failed to allocate a worker ID: %pe\n", (void *)ERR_PTR(id));
		return nullptr;
	}
	struct worker *worker = alloc_worker(pool->node);
	if (!worker) {
		pr_err_once("workqueue: Failed to allocate a worker\n");
		ida_free(&pool->worker_ida, (unsigned int)id);
		return nullptr;
	}
	worker->id = id;
	if (!pool_is_bh(pool)) {
		char id_buf[WORKER_ID_LEN];
		format_worker_id(id_buf, sizeof(id_buf), worker, pool);
		worker->task = kthread_create_on_node(worker_thread, worker, pool->node, "%s", id_buf);
		if (IS_ERR(worker->task)) {
			if (PTR_ERR(worker->task) == -EINTR)
				pr_err("workqueue: Interrupted when creating a worker thread \"%s\"\n", id_buf);
			else
				pr_err_once("workqueue: Failed to create a worker thread: %pe", worker->task);
			ida_free(&pool->worker_ida, (unsigned int)id);
			kfree(worker);
			return nullptr;
		}
		// Priority and CPU mask are set while the thread has not run yet. The wake-up comes at the
		// very end, when the worker is attached, counted and idle, because worker_thread starts by
		// leaving the idle state.
		set_task_nice_fresh(worker->task, pool->attrs->nice);
		kthread_bind_mask(worker->task, pool_allowed_cpus(pool));
	}
	worker_attach_to_pool(worker, pool);
	raw_spin_guard_irq g(&pool->lock);
	worker->pool->nr_workers++;
	worker_enter_idle(worker);
	if (worker->task)
		wake_up_process(worker->task);
	return worker;
}

namespace {

// The mutex orders the change against wq_worker_comm, which tests the flag and then goes on to use
// the worker record.
void set_pf_worker(bool val)
{
	mutex_guard g(&wq_pool_attach_mutex);
	if (val)
		current->flags |= PF_WQ_WORKER;
	else
		current->flags &= ~PF_WQ_WORKER;
}

// Moves an idle worker to a private cull list under the pool lock and takes it out of the counts.
// The extra task reference lets reap_dying_workers stop the thread even if it has woken and exited
// by itself; kthread_stop_put drops it.
void set_worker_dying(struct worker *worker, struct list_head *list)
{
	struct worker_pool *pool = worker->pool;
	if (WARN_ON(worker->current_work) || WARN_ON(!list_empty(&worker->scheduled)) ||
	    WARN_ON(!(worker->flags & WORKER_IDLE)))
		return;
	pool->nr_workers--;
	pool->nr_idle--;
	worker->flags |= WORKER_DIE;
	list_move(&worker->entry, list);
	get_task_struct(worker->task);
}

void detach_dying_workers(struct list_head *cull_list)
{
	struct worker *worker;
	list_for_each_entry(worker, cull_list, entry)
		detach_worker(worker);
}

// Must run without the locks: kthread_stop_put waits for the thread, and the thread takes the pool
// lock and wq_pool_attach_mutex on its way out. The record is freed after that wait because the
// thread reads it until the end.
void reap_dying_workers(struct list_head *cull_list)
{
	struct worker *worker, *tmp;
	list_for_each_entry_safe(worker, tmp, cull_list, entry) {
		list_del_init(&worker->entry);
		kthread_stop_put(worker->task);
		kfree(worker);
	}
}

// A timer callback cannot sleep, which stopping a thread requires, so it looks at the worker that
// has been idle longest and leaves the culling to idle_cull_work. If that worker has not been idle
// for IDLE_WORKER_TIMEOUT, the timer is set to the moment when it will have been.
void idle_worker_timeout(struct timer_list *t)
{
	struct worker_pool *pool = container_of(t, struct worker_pool, idle_timer);
	bool do_cull = false;
	if (work_pending(&pool->idle_cull_work))
		return;
	{
		raw_spin_guard_irq g(&pool->lock);
		if (too_many_workers(pool)) {
			struct worker *worker = list_last_entry(&pool->idle_list, struct worker, entry);
			unsigned long expires = worker->last_active + IDLE_WORKER_TIMEOUT;
			do_cull = !time_before(jiffies, expires);
			if (!do_cull)
				mod_timer(&pool->idle_timer, expires);
		}
	}
	if (do_cull)
		queue_work(system_unbound_wq, &pool->idle_cull_work);
}

void idle_cull_fn(struct work_struct *work)
{
	struct worker_pool *pool = container_of(work, struct worker_pool, idle_cull_work);
	LIST_HEAD(cull_list);
	{
		mutex_guard m(&wq_pool_attach_mutex);
		{
			raw_spin_guard_irq g(&pool->lock);
			// The surplus is tested again before each removal, since the pool may have changed
			// after the timer fired and a removal shifts the ratio. The tail has been idle
			// longest, so one worker that is too young ends the loop.
			while (too_many_workers(pool)) {
				struct worker *worker = list_last_entry(&pool->idle_list, struct worker, entry);
				unsigned long expires = worker->last_active + IDLE_WORKER_TIMEOUT;
				if (time_before(jiffies, expires)) {
					mod_timer(&pool->idle_timer, expires);
					break;
				}
				set_worker_dying(worker, &cull_list);
			}
		}
		detach_dying_workers(&cull_list);
	}
	reap_dying_workers(&cull_list);
}

// Called with the pool lock and wq_mayday_lock held. A pool workqueue that already waits for its
// rescuer is not added twice. The reference keeps it alive until rescuer_thread is done with it.
void send_mayday(struct work_struct *work)
{
	struct pool_workqueue *pwq = get_work_pwq(work);
	struct workqueue_struct *wq = pwq->wq;
	if (!wq->rescuer)
		return;
	if (list_empty(&pwq->mayday_node)) {
		get_pwq(pwq);
		list_add_tail(&pwq->mayday_node, &wq->maydays);
		wake_up_process(wq->rescuer->task);
		pwq->stats[PWQ_STAT_MAYDAY]++;
	}
}

// Fires when a manager has not managed to create a worker in time. If the pool still needs one,
// the rescuers of the workqueues with waiting items are called. The timer rearms itself and goes
// on until maybe_create_worker deletes it.
void pool_mayday_timeout(struct timer_list *t)
{
	struct worker_pool *pool = container_of(t, struct worker_pool, mayday_timer);
	{
		raw_spin_guard_irq g(&pool->lock);
		raw_spin_guard m(&wq_mayday_lock);
		if (need_to_create_worker(pool)) {
			struct work_struct *work;
			list_for_each_entry(work, &pool->worklist, entry)
				send_mayday(work);
		}
	}
	mod_timer(&pool->mayday_timer, jiffies + MAYDAY_INTERVAL);
}

// Drops the pool lock, because creating a worker sleeps. The mayday timer runs meanwhile, so that
// rescuers can step in when memory is short. The need is tested again under the lock at the end,
// as the new worker may already be busy and leave none idle.
void maybe_create_worker(struct worker_pool *pool) __releases(&pool->lock) __acquires(&pool->lock)
{
restart:
	raw_spin_unlock_irq(&pool->lock);
	mod_timer(&pool->mayday_timer, jiffies + MAYDAY_INITIAL_TIMEOUT);
	while (true) {
		if (create_worker(pool) || !need_to_create_worker(pool))
			break;
		schedule_timeout_interruptible((long)CREATE_COOLDOWN);
		if (!need_to_create_worker(pool))
			break;
	}
	timer_delete_sync(&pool->mayday_timer);
	raw_spin_lock_irq(&pool->lock);
	if (need_to_create_worker(pool))
		goto restart;
}

// Pool locks are handed between pools here, which the analysis cannot follow.
bool __no_thread_safety_analysis manage_workers(struct worker *worker)
{
	struct worker_pool *pool = worker->pool;
	// A pool has one manager at a time. A second worker gets false and goes on to process items
	// itself without waiting for the first.
	if (pool->flags & POOL_MANAGER_ACTIVE)
		return false;
	pool->flags |= POOL_MANAGER_ACTIVE;
	pool->manager = worker;
	maybe_create_worker(pool);
	pool->manager = nullptr;
	pool->flags &= ~POOL_MANAGER_ACTIVE;
	// put_unbound_pool sleeps here until the role is free and then takes it over, so that no
	// worker is being created while it empties the pool.
	wake_up(&wq_manager_wait);
	return true;
}

void mayday_cursor_func(struct work_struct *work) { BUG(); }

} // namespace

// Runs one item: the pool lock is held on entry and exit, dropped around
// the call.
// Pool locks are handed between pools here, which the analysis cannot follow.
void __no_thread_safety_analysis process_one_work(struct worker *worker, struct work_struct *work)
{
	struct pool_workqueue *pwq = get_work_pwq(work);
	struct worker_pool *pool = worker->pool;
	unsigned long work_data;

	WARN_ON_ONCE(!(pool->flags & POOL_DISASSOCIATED) && !in_serving_softirq() &&
		     pool->cpu != (int)raw_smp_processor_id());

	// From here on find_worker_executing_work finds the item. It has to be so before WORK_PENDING
	// is cleared: a requeue right after the clear is then directed to this pool and lined up
	// behind the present run.
	hlist_add_head(&worker->hentry, &pool->busy_hash[busy_hash_bucket(work)]);
	worker->current_work = work;
	worker->current_func = work->func;
	worker->current_pwq = pwq;
	if (worker->task)
		worker->current_at = worker->task->se.sum_exec_runtime;
	// Saved now, because set_work_pool_and_clear_pending overwrites the color and the inactive bit
	// that pwq_dec_nr_in_flight needs at the end.
	work_data = ::kernel::work_data(work);
	worker->current_color = (unsigned int)get_work_color(work_data);
	strscpy(worker->desc, pwq->wq->name, WQ_NAME_LEN);
	list_del_init(&work->entry);
	// The worker leaves nr_running before the kick, so kick_pool finds room and starts another
	// worker beside this long item.
	if (unlikely(pwq->wq->flags & WQ_CPU_INTENSIVE))
		worker_set_flags(worker, WORKER_CPU_INTENSIVE);
	kick_pool(pool);
	// Once the bit is clear the item may be queued again, and its function may free it. Nothing
	// below the call reads work; the worker's fields and the saved word serve instead.
	set_work_pool_and_clear_pending(work, pool->id, pool_is_bh(pool) ? WORK_OFFQ_BH : 0);
	pwq->stats[PWQ_STAT_STARTED]++;
	raw_spin_unlock_irq(&pool->lock);

	worker->current_func(work);

	pwq->stats[PWQ_STAT_COMPLETED]++;
	// A thread calls the function with a preemption count of 0 and expects the same back. BH
	// workers have no task and run in softirq, so they are not tested.
	if (unlikely(worker->task && preempt_count())) {
		pr_err("BUG: workqueue leaked atomic, lock or RCU: %s[%d]\n"
		       "     preempt=0x%08x lock=%d->%d RCU=%d->%d workfn=%ps\n",
		       current->comm, current->pid, preempt_count(), 0, 0, 0, 0, worker->current_func);
		dump_stack();
	}
	if (worker->task)
		cond_resched();

	raw_spin_lock_irq(&pool->lock);
	worker_clr_flags(worker, WORKER_CPU_INTENSIVE);
	worker->last_func = worker->current_func;
	hlist_del_init(&worker->hentry);
	worker->current_work = nullptr;
	worker->current_func = nullptr;
	worker->current_pwq = nullptr;
	worker->current_color = 0x7fffffff;
	// Comes last because it may drop the pool lock for a while and put the pool workqueue. By then
	// the worker no longer shows the finished item.
	pwq_dec_nr_in_flight(pwq, work_data);
}

namespace {

void process_scheduled_works(struct worker *worker)
{
	bool first = true;
	struct work_struct *work;
	// The list is read anew after each item. The pool lock was dropped during the call, and
	// barriers or a requeue of the running item may have been added meanwhile.
	while ((work = list_first_entry_or_null(&worker->scheduled, struct work_struct, entry))) {
		if (first) {
			worker->pool->progress_ts = jiffies;
			first = false;
		}
		process_one_work(worker, work);
	}
}

} // namespace

// Moves an item to a worker's scheduled list; false when another worker of
// the pool runs it already (it goes behind that run instead) or it is a
// rescuer's bookmark.
bool assign_work(struct work_struct *work, struct worker *worker, struct work_struct **nextp)
{
	struct worker_pool *pool = worker->pool;
	if (unlikely(work->func == mayday_cursor_func)) {
		WARN_ON_ONCE(worker->rescue_wq);
		if (nextp)
			*nextp = list_next_entry(work, entry);
		list_del_init(&work->entry);
		return false;
	}
	struct worker *collision = find_worker_executing_work(pool, work);
	if (unlikely(collision)) {
		// The colliding worker finds the moved items on its scheduled list once its current
		// function returns, so one item does not run on two workers at once.
		move_linked_works(work, &collision->scheduled, nextp);
		return false;
	}
	move_linked_works(work, &worker->scheduled, nextp);
	return true;
}

namespace {

int worker_thread(void *arg)
{
	struct worker *worker = (struct worker *)arg;
	struct worker_pool *pool = worker->pool;

	set_pf_worker(true);
woke_up:
	raw_spin_lock_irq(&pool->lock);
	// set_worker_dying set the flag under the pool lock and has already taken the worker out of
	// the counts, so the thread just gives back its id and ends.
	if (unlikely(worker->flags & WORKER_DIE)) {
		raw_spin_unlock_irq(&pool->lock);
		set_pf_worker(false);
		ida_free(&pool->worker_ida, (unsigned int)worker->id);
		worker->pool = nullptr;
		return 0;
	}
	worker_leave_idle(worker);
recheck:
	if (!need_more_worker(pool))
		goto sleep;
	// With no idle worker left behind it, this worker first becomes manager and creates a spare,
	// so that somebody can take over if it blocks in an item. manage_workers drops the lock, hence
	// the new check of the need.
	if (unlikely(!may_start_working(pool)) && manage_workers(worker))
		goto recheck;
	WARN_ON_ONCE(!list_empty(&worker->scheduled));
	// From here the worker takes part in nr_running, unless another not-running flag remains. A
	// worker whose CPU has come back loses WORKER_REBOUND here too.
	worker_clr_flags(worker, WORKER_PREP | WORKER_REBOUND);
	do {
		struct work_struct *work = list_first_entry(&pool->worklist, struct work_struct, entry);
		if (assign_work(work, worker, nullptr))
			process_scheduled_works(worker);
	} while (keep_working(pool));
	worker_set_flags(worker, WORKER_PREP);
sleep:
	worker_enter_idle(worker);
	// The state is set while the pool lock is still held. A kick that follows finds the worker on
	// the idle list and turns the state back to running, so schedule() does not sleep through it.
	__set_current_state(TASK_IDLE);
	raw_spin_unlock_irq(&pool->lock);
	schedule();
	goto woke_up;
}

} // namespace

// Runs a BH pool's items from the CPU's softirq, bounded in rounds and time.
void bh_worker(struct worker *worker)
{
	struct worker_pool *pool = worker->pool;
	// Ten rounds or about one jiffy, whichever ends first. Items left over are raised again by the
	// kick_pool below, which gives other softirqs and tasks their turn.
	int nr_restarts = 10;
	unsigned long end = jiffies + 1;

	raw_spin_lock_irq(&pool->lock);
	worker_leave_idle(worker);
	if (need_more_worker(pool)) {
		WARN_ON_ONCE(!list_empty(&worker->scheduled));
		worker_clr_flags(worker, WORKER_PREP | WORKER_REBOUND);
		do {
			struct work_struct *work = list_first_entry(&pool->worklist, struct work_struct, entry);
			if (assign_work(work, worker, nullptr))
				process_scheduled_works(worker);
		} while (keep_working(pool) && --nr_restarts && time_before(jiffies, end));
		worker_set_flags(worker, WORKER_PREP);
	}
	worker_enter_idle(worker);
	kick_pool(pool);
	raw_spin_unlock_irq(&pool->lock);
}

// The need is tested without the lock as a cheap filter, and bh_worker tests it again with the
// lock held. highpri serves as the index of the pool, and the pool has the one worker that
// workqueue_init made for it.
void workqueue_softirq_action(bool highpri)
{
	if (!wq_early_done)
		return;
	struct worker_pool *pool = &bh_worker_pools[smp_processor_id()][highpri];
	if (need_more_worker(pool)) {
		struct worker *worker = list_first_entry_or_null(&pool->workers, struct worker, node);
		if (worker)
			bh_worker(worker);
	}
}

namespace {

void bh_pool_kick_normal(struct irq_work *irq_work)
{
	raise_softirq_irqoff(TASKLET_SOFTIRQ);
}

void bh_pool_kick_highpri(struct irq_work *irq_work)
{
	raise_softirq_irqoff(HI_SOFTIRQ);
}

} // namespace

// ---------------------------------------------------------------------------
// Scheduler hooks and introspection.

void wq_worker_running(struct task_struct *task)
{
	struct worker *worker = (struct worker *)kthread_data(task);
	// sleeping was set by wq_worker_sleeping when it lowered nr_running, so a worker that was not
	// taken out is not added here.
	if (!READ_ONCE(worker->sleeping))
		return;
	// With preemption off, the test and the increment are one step on this CPU. Otherwise
	// workqueue_offline_cpu could reset nr_running in between and the count would stay one too
	// high.
	preempt_disable();
	if (!(worker->flags & WORKER_NOT_RUNNING))
		worker->pool->nr_running++;
	preempt_enable();
	worker->current_at = worker->task->se.sum_exec_runtime;
	WRITE_ONCE(worker->sleeping, 0);
}

// Called when a worker is about to block. It gives up its place in nr_running, and if it was the
// last one while items wait, another worker is woken, which keeps the CPU in use.
void wq_worker_sleeping(struct task_struct *task)
{
	struct worker *worker = (struct worker *)kthread_data(task);
	if (worker->flags & WORKER_NOT_RUNNING)
		return;
	struct worker_pool *pool = worker->pool;
	if (READ_ONCE(worker->sleeping))
		return;
	WRITE_ONCE(worker->sleeping, 1);
	raw_spin_guard_irq g(&pool->lock);
	// Tested again under the lock, since the first look had no protection. The worker may have
	// been unbound in between, and nr_running, reset to 0 at that point, must not be lowered
	// further.
	if (worker->flags & WORKER_NOT_RUNNING)
		return;
	pool->nr_running--;
	if (kick_pool(pool) && worker->current_pwq)
		worker->current_pwq->stats[PWQ_STAT_CM_WAKEUP]++;
}

// Charges the tick to the pool workqueue of the current item. An item that has held the CPU past
// the threshold without sleeping is marked WORKER_CPU_INTENSIVE, which takes its worker out of
// nr_running and lets waiting items have another one. The threshold is in microseconds and the
// runtime in nanoseconds, hence the factor 1000.
void wq_worker_tick(struct task_struct *task)
{
	struct worker *worker = (struct worker *)kthread_data(task);
	struct pool_workqueue *pwq = worker->current_pwq;
	struct worker_pool *pool = worker->pool;
	if (!pwq)
		return;
	pwq->stats[PWQ_STAT_CPU_TIME] += 10000;
	if (!wq_cpu_intensive_thresh_us || wq_cpu_intensive_thresh_us == ~0ul)
		return;
	if ((worker->flags & WORKER_NOT_RUNNING) || READ_ONCE(worker->sleeping) ||
	    worker->task->se.sum_exec_runtime - worker->current_at < (u64)wq_cpu_intensive_thresh_us * 1000)
		return;
	raw_spin_guard g(&pool->lock);
	worker_set_flags(worker, WORKER_CPU_INTENSIVE);
	pwq->stats[PWQ_STAT_CPU_INTENSIVE]++;
	if (kick_pool(pool))
		pwq->stats[PWQ_STAT_CM_WAKEUP]++;
}

work_func_t wq_worker_last_func(struct task_struct *task)
{
	struct worker *worker = (struct worker *)kthread_data(task);
	return worker->last_func;
}

struct work_struct *current_work(void)
{
	struct worker *worker = current_wq_worker();
	return worker ? worker->current_work : nullptr;
}

bool current_is_workqueue_rescuer(void)
{
	struct worker *worker = current_wq_worker();
	return worker && worker->rescue_wq;
}

void set_worker_desc(const char *fmt, ...)
{
	struct worker *worker = current_wq_worker();
	if (!worker)
		return;
	va_list args;
	va_start(args, fmt);
	vsnprintf(worker->desc, WQ_NAME_LEN, fmt, args);
	va_end(args);
}

void wq_worker_comm(char *buf, size_t size, struct task_struct *task)
{
	mutex_guard g(&wq_pool_attach_mutex);
	if (!(task->flags & PF_WQ_WORKER)) {
		strscpy(buf, task->comm, size);
		return;
	}
	struct worker *worker = (struct worker *)kthread_data(task);
	struct worker_pool *pool = worker->pool;
	format_worker_id(buf, size, worker, pool);
	if (pool) {
		raw_spin_guard_irq pg(&pool->lock);
		if (worker->desc[0] != '\0') {
			size_t len = strlen(buf);
			// A plus sign stands for a worker with a current item, a minus sign for one that still
			// shows its last description, as in kworker/0:1+events and kworker/0:1-events.
			snprintf(buf + len, size - len, "%c%s", worker->current_work ? '+' : '-', worker->desc);
		}
	}
}

// Meant for dumps of tasks in an unknown state, so the worker pointer is fetched with
// kthread_probe_data and no lock is taken. Both names are copied to local arrays first, and the
// description is added if it differs from the workqueue's name.
void print_worker_info(const char *log_lvl, struct task_struct *task)
{
	if (!(task->flags & PF_WQ_WORKER))
		return;
	struct worker *worker = (struct worker *)kthread_probe_data(task);
	if (!worker)
		return;
	work_func_t fn = READ_ONCE(worker->current_func);
	struct pool_workqueue *pwq = READ_ONCE(worker->current_pwq);
	char name[WQ_NAME_LEN] = {}, desc[WQ_NAME_LEN] = {};
	if (pwq)
		strscpy(name, pwq->wq->name, sizeof(name));
	strscpy(desc, worker->desc, sizeof(desc));
	if (fn || name[0] || desc[0]) {
		printk("%sWorkqueue: %s %ps", log_lvl, name, fn);
		if (strcmp(name, desc))
			pr_cont(" (%s)", desc);
		pr_cont("\n");
	}
}

// ---------------------------------------------------------------------------
// Grabbing, cancelling, disabling and flushing.

namespace {

// Steals an item's pending state: 1 from its timer or a list, 0 when it
// was idle, -EAGAIN while someone else holds it for a moment. Interrupts
// stay disabled on 0 and 1.
int try_to_grab_pending(struct work_struct *work, unsigned int cflags, unsigned long *irq_flags)
{
	local_irq_save(*irq_flags);
	if (cflags & WORK_CANCEL_DELAYED) {
		struct delayed_work *dwork = to_delayed_work(work);
		// A pending timer implies that WORK_PENDING is set. Deleting the timer therefore passes
		// the ownership of that bit to the caller.
		if (likely(timer_delete(&dwork->timer)))
			return 1;
	}
	// The bit was clear and is now ours, so nothing was queued. An item whose function is running
	// counts as idle here.
	if (!(atomic_long_fetch_or((long)WORK_PENDING, &work->data) & WORK_PENDING))
		return 0;

	rcu_read_lock();
	struct worker_pool *pool = get_work_pool(work);
	if (pool) {
		raw_spin_lock(&pool->lock);
		struct pool_workqueue *pwq = get_work_pwq(work);
		// Word and pool must agree under the lock. Between the lookup and the lock the item may
		// have started to run or have been queued in another pool.
		if (pwq && pwq->pool == pool) {
			unsigned long data = work_data(work);
			// Barriers tied to an inactive item go to the worklist (they
			// never count as active) rather than vanish with it.
			if ((data & WORK_INACTIVE) && (data & WORK_LINKED))
				move_linked_works(list_next_entry(work, entry), &pool->worklist, nullptr);
			list_del_init(&work->entry);
			// The word must stop naming the pool workqueue before pwq_dec_nr_in_flight drops the
			// reference, or it could point to released memory.
			set_work_pool_and_keep_pending(work, pool->id, pool_is_bh(pool) ? WORK_OFFQ_BH : 0);
			pwq_dec_nr_in_flight(pwq, data);
			raw_spin_unlock(&pool->lock);
			rcu_read_unlock();
			return 1;
		}
		raw_spin_unlock(&pool->lock);
	}
	rcu_read_unlock();
	// The owner is between claiming the bit and linking the item. Interrupts go back on for the
	// retry, so that they are not held off for as long as that takes.
	local_irq_restore(*irq_flags);
	return -EAGAIN;
}

int work_grab_pending(struct work_struct *work, unsigned int cflags, unsigned long *irq_flags)
{
	while (true) {
		int ret = try_to_grab_pending(work, cflags, irq_flags);
		if (ret >= 0)
			return ret;
		barrier();
	}
}

offq_state work_offqd_unpack(struct work_struct *work)
{
	unsigned long data = work_data(work);
	WARN_ON_ONCE(data & WORK_PWQ);
	return work_offq(data);
}

void work_offqd_disable(offq_state *s)
{
	// The count stops at the largest value of its field, 2^WORK_OFFQ_DISABLE_BITS - 1, because one
	// more would spill into the neighbouring bits of the word.
	if (s->disable < (1ul << WORK_OFFQ_DISABLE_BITS) - 1)
		s->disable++;
	else
		WARN_ONCE(true, "workqueue: work disable count overflowed\n");
}

void work_offqd_enable(offq_state *s)
{
	if (s->disable > 0)
		s->disable--;
	else
		WARN_ONCE(true, "workqueue: work disable count underflowed\n");
}

// Owns the item for a moment, rebuilds its off-queue word, with one more disable if asked, and
// lets go of it. The result is true when the item was pending. A function that is already running
// is not waited for.
bool __cancel_work(struct work_struct *work, unsigned int cflags)
{
	unsigned long irq_flags;
	int ret = work_grab_pending(work, cflags, &irq_flags);
	offq_state s = work_offqd_unpack(work);
	if (cflags & WORK_CANCEL_DISABLE)
		work_offqd_disable(&s);
	set_work_pool_and_clear_pending(work, (int)s.pool_id,
					s.disable << WORK_OFFQ_DISABLE_SHIFT | (s.bh ? WORK_OFFQ_BH : 0));
	local_irq_restore(irq_flags);
	return ret;
}

// An item on the flusher's stack that completes done when its turn comes. The flusher must wait
// for it before returning, or the list would point into a dead stack frame.
struct wq_barrier {
	struct work_struct work;
	struct completion done;
	struct task_struct *task;
};

void wq_barrier_func(struct work_struct *work)
{
	struct wq_barrier *barr = container_of(work, struct wq_barrier, work);
	complete(&barr->done);
}

// Puts the barrier directly behind the target. For a running target that is the front of its
// worker's scheduled list. For a queued one it is the next place in the list, tied to it by
// WORK_LINKED so that both move together. The barrier takes the target's color, so a flush of the
// whole workqueue waits for it as well.
void insert_wq_barrier(struct pool_workqueue *pwq, struct wq_barrier *barr, struct work_struct *target,
		       struct worker *worker)
{
	unsigned int work_flags = 0;
	unsigned int work_color;
	struct list_head *head;

	INIT_WORK(&barr->work, wq_barrier_func);
	atomic_long_set(&barr->work.data, WORK_DATA_INIT | (long)WORK_PENDING);
	init_completion(&barr->done);
	barr->task = current;
	// Marked inactive because it takes no slot: pwq_dec_nr_in_flight then does not give back one
	// that was not taken.
	work_flags |= WORK_INACTIVE;
	if (worker) {
		head = worker->scheduled.next;
		work_color = worker->current_color;
	} else {
		unsigned long *bits = (unsigned long *)&target->data.counter;
		head = target->entry.next;
		// If the target already had a barrier behind it, the new one goes between the two and has
		// to carry the link on, otherwise the chain would break in the middle.
		work_flags |= *bits & WORK_LINKED;
		work_color = (unsigned int)get_work_color(*bits);
		atomic_long_or((long)WORK_LINKED, &target->data);
	}
	pwq->nr_in_flight[work_color]++;
	work_flags |= work_color << WORK_COLOR_SHIFT;
	insert_work(pwq, &barr->work, head, work_flags);
}

// Warns when a task or item that is needed to free memory waits for a workqueue without
// WQ_MEM_RECLAIM. That workqueue has no rescuer, so with memory short the wait might not end.
void check_flush_dependency(struct workqueue_struct *target_wq, struct work_struct *target_work)
{
	work_func_t target_func = target_work ? target_work->func : nullptr;
	if (target_wq->flags & WQ_MEM_RECLAIM)
		return;
	struct worker *worker = current_wq_worker();
	WARN_ONCE(current->flags & PF_MEMALLOC, "workqueue: PF_MEMALLOC task %d(%s) is flushing !WQ_MEM_RECLAIM %s:%ps",
		  current->pid, current->comm, target_wq->name, target_func);
	WARN_ONCE(worker && ((worker->current_pwq->wq->flags & (WQ_MEM_RECLAIM | WQ_LEGACY)) == WQ_MEM_RECLAIM),
		  "workqueue: WQ_MEM_RECLAIM %s:%ps is flushing !WQ_MEM_RECLAIM %s:%ps",
		  worker->current_pwq->wq->name, worker->current_func, target_wq->name, target_func);
}

// Returns true once barr sits behind the item, and false when there is nothing to wait for. RCU
// keeps the pool found through the item's word in place until its lock is held, and the word is
// read again after that.
bool start_flush_work(struct work_struct *work, struct wq_barrier *barr, bool from_cancel)
{
	struct worker *worker = nullptr;
	struct pool_workqueue *pwq;
	rcu_read_lock();
	struct worker_pool *pool = get_work_pool(work);
	if (!pool) {
		rcu_read_unlock();
		return false;
	}
	raw_spin_lock_irq(&pool->lock);
	pwq = get_work_pwq(work);
	if (pwq) {
		if (unlikely(pwq->pool != pool))
			goto already_gone;
	} else {
		worker = find_worker_executing_work(pool, work);
		if (!worker)
			goto already_gone;
		pwq = worker->current_pwq;
	}
	if (!from_cancel)
		check_flush_dependency(pwq->wq, work);
	insert_wq_barrier(pwq, barr, work, worker);
	raw_spin_unlock_irq(&pool->lock);
	rcu_read_unlock();
	return true;
already_gone:
	raw_spin_unlock_irq(&pool->lock);
	rcu_read_unlock();
	return false;
}

bool __flush_work(struct work_struct *work, bool from_cancel)
{
	struct wq_barrier barr;
	if (WARN_ON(!wq_online))
		return false;
	if (WARN_ON(!work->func))
		return false;
	if (!start_flush_work(work, &barr, from_cancel))
		return false;
	// A cancelled BH item is polled for and not slept on, so the wait also works where sleeping is
	// not allowed. The bit can be trusted here because the cancel left the word in its off-queue
	// form and the item is disabled.
	if (from_cancel && (work_data(work) & WORK_OFFQ_BH)) {
		while (!try_wait_for_completion(&barr.done))
			barrier();
	} else {
		wait_for_completion(&barr.done);
	}
	return true;
}

// Disabling the item for the duration closes the gap between the cancel and the wait: an item that
// requeues itself from its own function is refused meanwhile. The extra count is taken back at the
// end unless the caller asked for a lasting disable.
bool __cancel_work_sync(struct work_struct *work, unsigned int cflags)
{
	bool ret = __cancel_work(work, cflags | WORK_CANCEL_DISABLE);
	if (work_data(work) & WORK_OFFQ_BH)
		WARN_ON_ONCE(in_hardirq());
	else
		cond_resched();
	if (wq_online)
		__flush_work(work, true);
	if (!(cflags & WORK_CANCEL_DISABLE))
		enable_work(work);
	return ret;
}

} // namespace

bool cancel_work(struct work_struct *work) { return __cancel_work(work, 0); }
bool cancel_delayed_work(struct delayed_work *dwork) { return __cancel_work(&dwork->work, WORK_CANCEL_DELAYED); }
bool disable_work(struct work_struct *work) { return __cancel_work(work, WORK_CANCEL_DISABLE); }
bool disable_delayed_work(struct delayed_work *dwork)
{
	return __cancel_work(&dwork->work, WORK_CANCEL_DELAYED | WORK_CANCEL_DISABLE);
}
bool cancel_work_sync(struct work_struct *work) { return __cancel_work_sync(work, 0); }
bool cancel_delayed_work_sync(struct delayed_work *dwork)
{
	return __cancel_work_sync(&dwork->work, WORK_CANCEL_DELAYED);
}
bool disable_work_sync(struct work_struct *work) { return __cancel_work_sync(work, WORK_CANCEL_DISABLE); }
bool disable_delayed_work_sync(struct delayed_work *dwork)
{
	return __cancel_work_sync(&dwork->work, WORK_CANCEL_DELAYED | WORK_CANCEL_DISABLE);
}

// Takes back one disable and returns true when none is left. After two disables the first call
// gives false and the second true.
bool enable_work(struct work_struct *work)
{
	unsigned long irq_flags;
	work_grab_pending(work, 0, &irq_flags);
	offq_state s = work_offqd_unpack(work);
	work_offqd_enable(&s);
	set_work_pool_and_clear_pending(work, (int)s.pool_id,
					s.disable << WORK_OFFQ_DISABLE_SHIFT | (s.bh ? WORK_OFFQ_BH : 0));
	local_irq_restore(irq_flags);
	return !s.disable;
}

bool enable_delayed_work(struct delayed_work *dwork) { return enable_work(&dwork->work); }

// Takes the item from its timer or list if need be and starts the delay afresh; the result tells
// whether it was pending. The grab leaves the pending bit with the caller, which
// __queue_delayed_work expects. A disabled item has the bit cleared again and is not queued.
bool mod_delayed_work_on(int cpu, struct workqueue_struct *wq, struct delayed_work *dwork, unsigned long delay)
{
	unsigned long irq_flags;
	int ret = work_grab_pending(&dwork->work, WORK_CANCEL_DELAYED, &irq_flags);
	if (!(work_data(&dwork->work) & WORK_OFFQ_DISABLE_MASK)) {
		__queue_delayed_work(cpu, wq, dwork, delay);
	} else {
		atomic_long_andnot((long)WORK_PENDING, &dwork->work.data);
		smp_mb();
	}
	local_irq_restore(irq_flags);
	return ret;
}

bool flush_work(struct work_struct *work)
{
	cond_resched();
	return __flush_work(work, false);
}

// A timer that has not fired is cut short, and its item goes at once to the CPU and workqueue
// recorded when it was armed, under the pending bit held since then. After that the item is
// flushed like an ordinary one.
bool flush_delayed_work(struct delayed_work *dwork)
{
	{
		irq_guard g;
		if (timer_delete_sync(&dwork->timer))
			__queue_work(dwork->cpu, dwork->wq, &dwork->work);
	}
	return flush_work(&dwork->work);
}

bool flush_rcu_work(struct rcu_work *rwork)
{
	if (work_pending(&rwork->work)) {
		// Wait until the grace period has handed the item to its queue.
		while (work_pending(&rwork->work) && !(work_data(&rwork->work) & WORK_PWQ))
			synchronize_rcu();
		flush_work(&rwork->work);
		return true;
	}
	return flush_work(&rwork->work);
}

// A snapshot that may be outdated on return, as the pending bit is read without a lock. An item
// that was queued again while it runs has both bits set.
unsigned int work_busy(struct work_struct *work)
{
	unsigned int ret = 0;
	if (work_pending(work))
		ret |= WORK_BUSY_PENDING;
	rcu_read_guard rg;
	struct worker_pool *pool = get_work_pool(work);
	if (pool) {
		raw_spin_guard_irqsave g(&pool->lock);
		if (find_worker_executing_work(pool, work))
			ret |= WORK_BUSY_RUNNING;
	}
	return ret;
}

namespace {

// Starts the flush of flush_color and moves the pool workqueues on to work_color; -1 leaves out
// the respective part. The result is true if a pool workqueue still has items of flush_color, so
// that there is something to wait for.
bool flush_workqueue_prep_pwqs(struct workqueue_struct *wq, int flush_color, int work_color)
{
	bool wait = false;
	struct pool_workqueue *pwq;
	if (flush_color >= 0) {
		WARN_ON_ONCE(atomic_read(&wq->nr_pwqs_to_flush));
		// Starts at 1 so that pool workqueues which finish during the walk cannot bring the count
		// to 0 early. The extra one is dropped after the loop, and that completes the flusher if
		// nothing else is left.
		atomic_set(&wq->nr_pwqs_to_flush, 1);
	}
	for_each_pwq(pwq, wq) {
		struct worker_pool *pool = pwq->pool;
		raw_spin_guard_irq g(&pool->lock);
		if (flush_color >= 0) {
			WARN_ON_ONCE(pwq->flush_color != -1);
			if (pwq->nr_in_flight[flush_color]) {
				pwq->flush_color = flush_color;
				atomic_inc(&wq->nr_pwqs_to_flush);
				wait = true;
			}
		}
		if (work_color >= 0) {
			WARN_ON_ONCE(work_color != work_next_color(pwq->work_color));
			pwq->work_color = work_color;
		}
	}
	if (flush_color >= 0 && atomic_dec_and_test(&wq->nr_pwqs_to_flush))
		complete(&wq->first_flusher->done);
	return wait;
}

} // namespace

// Waits for the items queued before the call. A flusher takes the current work_color for itself
// and gives later items the next one, so it has one color to wait for. wq->flush_color is the
// oldest color not yet retired. first_flusher drives its flush, while the others wait in
// flusher_queue, or in flusher_overflow when no color is free.
void __flush_workqueue(struct workqueue_struct *wq)
{
	struct wq_flusher this_flusher;
	INIT_LIST_HEAD(&this_flusher.list);
	this_flusher.flush_color = -1;
	init_completion(&this_flusher.done);
	if (WARN_ON(!wq_online))
		return;

	mutex_lock(&wq->mutex);
	int next_color = work_next_color(wq->work_color);
	// Colors are used up when the next one is still being flushed. In a ring of four, flush_color
	// 1 and work_color 0 give next_color 1, so the caller goes to the overflow list and gets a
	// color later.
	if (next_color != wq->flush_color) {
		WARN_ON_ONCE(!list_empty(&wq->flusher_overflow));
		this_flusher.flush_color = wq->work_color;
		wq->work_color = next_color;
		if (!wq->first_flusher) {
			WARN_ON_ONCE(wq->flush_color != this_flusher.flush_color);
			wq->first_flusher = &this_flusher;
			// Nothing of this color is in flight, so flush_color catches up with work_color and
			// the caller leaves without waiting.
			if (!flush_workqueue_prep_pwqs(wq, wq->flush_color, wq->work_color)) {
				wq->flush_color = next_color;
				wq->first_flusher = nullptr;
				mutex_unlock(&wq->mutex);
				return;
			}
		} else {
			WARN_ON_ONCE(wq->flush_color == this_flusher.flush_color);
			list_add_tail(&this_flusher.list, &wq->flusher_queue);
			flush_workqueue_prep_pwqs(wq, -1, wq->work_color);
		}
	} else {
		list_add_tail(&this_flusher.list, &wq->flusher_overflow);
	}
	check_flush_dependency(wq, nullptr);
	mutex_unlock(&wq->mutex);

	wait_for_completion(&this_flusher.done);

	// A flusher that is not the first one is finished when it wakes. The first one goes on to
	// retire its color and to start the flush for those behind it. The test is repeated under the
	// mutex, since first_flusher can be cleared while the lock is awaited.
	if (READ_ONCE(wq->first_flusher) != &this_flusher)
		return;
	mutex_guard g(&wq->mutex);
	if (wq->first_flusher != &this_flusher)
		return;
	WRITE_ONCE(wq->first_flusher, nullptr);
	WARN_ON_ONCE(!list_empty(&this_flusher.list));
	WARN_ON_ONCE(wq->flush_color != this_flusher.flush_color);

	while (true) {
		struct wq_flusher *next, *tmp;
		// Wakes the flushers that share the finished color. Several have the same one when they
		// came off the overflow list together.
		list_for_each_entry_safe(next, tmp, &wq->flusher_queue, list) {
			if (next->flush_color != wq->flush_color)
				break;
			list_del_init(&next->list);
			complete(&next->done);
		}
		WARN_ON_ONCE(!list_empty(&wq->flusher_overflow) && wq->flush_color != work_next_color(wq->work_color));
		wq->flush_color = work_next_color(wq->flush_color);
		// A color has just come free. The whole overflow list takes the current work_color
		// together and joins flusher_queue, and items queued from now on get the next color.
		if (!list_empty(&wq->flusher_overflow)) {
			list_for_each_entry(tmp, &wq->flusher_overflow, list)
				tmp->flush_color = wq->work_color;
			wq->work_color = work_next_color(wq->work_color);
			list_splice_tail_init(&wq->flusher_overflow, &wq->flusher_queue);
			flush_workqueue_prep_pwqs(wq, -1, wq->work_color);
		}
		if (list_empty(&wq->flusher_queue)) {
			WARN_ON_ONCE(wq->flush_color != wq->work_color);
			break;
		}
		WARN_ON_ONCE(wq->flush_color == wq->work_color);
		WARN_ON_ONCE(wq->flush_color != list_first_entry(&wq->flusher_queue, struct wq_flusher, list)->flush_color);
		next = list_first_entry(&wq->flusher_queue, struct wq_flusher, list);
		list_del_init(&next->list);
		// Hands the lead to the next flusher and starts the flush of its color. If nothing of that
		// color is in flight, the call has completed the new flusher already, so this thread
		// clears first_flusher and retires the next color itself.
		wq->first_flusher = next;
		if (flush_workqueue_prep_pwqs(wq, wq->flush_color, -1))
			break;
		wq->first_flusher = nullptr;
	}
}

// Flushes again and again until the pool workqueues are empty, because items may queue further
// ones on the same workqueue. nr_drainers counts the callers, so the last one clears WQ_DRAINING.
// A chain that does not end keeps this waiting; warnings come at try 10 and then at 100, 200 and
// so on up to 1000.
void drain_workqueue(struct workqueue_struct *wq)
{
	unsigned int flush_cnt = 0;
	{
		mutex_guard g(&wq->mutex);
		if (!wq->nr_drainers++)
			wq->flags |= WQ_DRAINING;
	}
reflush:
	__flush_workqueue(wq);
	mutex_lock(&wq->mutex);
	struct pool_workqueue *pwq;
	for_each_pwq(pwq, wq) {
		bool drained;
		{
			raw_spin_guard_irq g(&pwq->pool->lock);
			drained = pwq_is_empty(pwq);
		}
		if (drained)
			continue;
		if (++flush_cnt == 10 || (flush_cnt % 100 == 0 && flush_cnt <= 1000))
			pr_warn("workqueue %s: %s() isn't complete after %u tries\n", wq->name, "drain_workqueue", flush_cnt);
		mutex_unlock(&wq->mutex);
		goto reflush;
	}
	if (!--wq->nr_drainers)
		wq->flags &= ~WQ_DRAINING;
	mutex_unlock(&wq->mutex);
}

void __warn_flushing_systemwide_wq(void)
{
	pr_warn("WARNING: Flushing system-wide workqueues will be prohibited in near future.\n");
	dump_stack();
}

// ---------------------------------------------------------------------------
// Pools, pool workqueues and workqueue creation.

namespace {

void copy_workqueue_attrs(struct workqueue_attrs *to, const struct workqueue_attrs *from)
{
	*to = *from;
}

// Drops the settings that belong to a workqueue and not to a pool, so that workqueues can share
// it. A strict pool is confined by pod_cpumask alone, and its cpumask is set to a common value.
void wqattrs_clear_for_pool(struct workqueue_attrs *attrs)
{
	attrs->affn_scope = WQ_AFFN_POOL;
	attrs->ordered = false;
	if (attrs->affn_strict)
		cpumask_copy(&attrs->cpumask, cpu_possible_mask);
}

// Covers the fields that wqattrs_equal compares and leaves out what it ignores. cpumask is skipped
// for strict attributes, as equal ones could otherwise land in different buckets. Masks that
// differ beyond their first word just share a bucket.
u32 wqattrs_hash(const struct workqueue_attrs *attrs)
{
	u32 words[4] = {(u32)attrs->nice, (u32)attrs->affn_strict, (u32)attrs->pod_cpumask.bits[0],
			(u32)attrs->cpumask.bits[0]};
	return jhash2(words, attrs->affn_strict ? 3 : 4, 0);
}

bool wqattrs_equal(const struct workqueue_attrs *a, const struct workqueue_attrs *b)
{
	if (a->nice != b->nice || a->affn_strict != b->affn_strict)
		return false;
	if (!cpumask_equal(&a->pod_cpumask, &b->pod_cpumask))
		return false;
	return a->affn_strict || cpumask_equal(&a->cpumask, &b->cpumask);
}

// The reference count, the id of -1 and the lists are set before the one allocation that can fail.
// get_unbound_pool can then pass the pool to put_unbound_pool whatever the stage at which it
// stopped.
int init_worker_pool(struct worker_pool *pool)
{
	raw_spin_lock_init(&pool->lock);
	pool->id = -1;
	pool->cpu = -1;
	pool->node = -1;
	pool->flags |= POOL_DISASSOCIATED;
	pool->progress_ts = jiffies;
	INIT_LIST_HEAD(&pool->worklist);
	INIT_LIST_HEAD(&pool->idle_list);
	for (auto &b : pool->busy_hash)
		INIT_HLIST_HEAD(&b);
	timer_setup(&pool->idle_timer, idle_worker_timeout, TIMER_DEFERRABLE);
	INIT_WORK(&pool->idle_cull_work, idle_cull_fn);
	timer_setup(&pool->mayday_timer, pool_mayday_timeout, 0);
	INIT_LIST_HEAD(&pool->workers);
	ida_init(&pool->worker_ida);
	INIT_HLIST_NODE(&pool->hash_node);
	pool->refcnt = 1;
	pool->attrs = alloc_workqueue_attrs();
	return pool->attrs ? 0 : -ENOMEM;
}

// The id is stored in an item's off-queue word above WORK_OFFQ_POOL_SHIFT, so it has to stay below
// WORK_OFFQ_POOL_LIMIT.
int worker_pool_assign_id(struct worker_pool *pool)
{
	int ret = idr_alloc(&worker_pool_idr, pool, 0, WORK_OFFQ_POOL_LIMIT, GFP_KERNEL);
	if (ret >= 0) {
		pool->id = ret;
		return 0;
	}
	return ret;
}

// WQ_AFFN_DFL is resolved at the time of use, so a change of wq_affn_dfl reaches the workqueues
// that kept the default. A type that is not built yet is replaced by the system type, which
// workqueue_init_early sets up before the first unbound workqueue.
const struct wq_pod_type *wqattrs_pod_type(const struct workqueue_attrs *attrs)
{
	int scope = attrs->affn_scope;
	if (scope == WQ_AFFN_DFL)
		scope = wq_affn_dfl;
	WARN_ON_ONCE(scope == WQ_AFFN_POOL);
	if (scope >= WQ_AFFN_NR_TYPES || !wq_pod_types[scope].nr_pods)
		scope = WQ_AFFN_SYSTEM;
	BUG_ON(!wq_pod_types[WQ_AFFN_SYSTEM].nr_pods);
	return &wq_pod_types[scope];
}

// The pod's CPUs cut down to the allowed ones. If none of these is online the whole allowed mask
// is taken, so that the pool has somewhere to run: allowed {0-3} and pod {2, 3} with 2 and 3
// offline give {0-3}.
void wq_calc_pod_cpumask(struct workqueue_attrs *attrs, int cpu)
{
	const struct wq_pod_type *pt = wqattrs_pod_type(attrs);
	int pod = pt->cpu_pod[cpu];
	cpumask_and(&attrs->pod_cpumask, &pt->pod_cpus[pod], &attrs->cpumask);
	if (!cpumask_intersects(&attrs->pod_cpumask, &wq_online_cpumask))
		cpumask_copy(&attrs->pod_cpumask, &attrs->cpumask);
}

void rcu_free_pool(struct callback_head *rcu)
{
	struct worker_pool *pool = container_of(rcu, struct worker_pool, rcu);
	ida_destroy(&pool->worker_ida);
	free_workqueue_attrs(pool->attrs);
	kfree(pool);
}

// Called with wq_pool_mutex held. At the last reference the pool first leaves the idr and the
// hash, so that it cannot be found anew, and then loses its workers. The memory goes after an RCU
// grace period, because get_work_pool may still have handed out the pointer.
void put_unbound_pool(struct worker_pool *pool)
{
	if (--pool->refcnt)
		return;
	if (WARN_ON(!(pool->cpu < 0)) || WARN_ON(!list_empty(&pool->worklist)))
		return;
	if (pool->id >= 0)
		idr_remove(&worker_pool_idr, (unsigned long)pool->id);
	hlist_del_init(&pool->hash_node);

	LIST_HEAD(cull_list);
	// Holding the manager role from here on keeps new workers from being created. The flag is
	// tested again under the lock, as another manager can step in between the wait and the lock.
	while (true) {
		wait_event(wq_manager_wait, !(READ_ONCE(pool->flags) & POOL_MANAGER_ACTIVE));
		mutex_lock(&wq_pool_attach_mutex);
		raw_spin_lock_irq(&pool->lock);
		if (!(pool->flags & POOL_MANAGER_ACTIVE)) {
			pool->flags |= POOL_MANAGER_ACTIVE;
			break;
		}
		raw_spin_unlock_irq(&pool->lock);
		mutex_unlock(&wq_pool_attach_mutex);
	}
	struct worker *worker;
	while ((worker = first_idle_worker(pool)))
		set_worker_dying(worker, &cull_list);
	WARN_ON(pool->nr_workers || pool->nr_idle);
	raw_spin_unlock_irq(&pool->lock);
	detach_dying_workers(&cull_list);
	mutex_unlock(&wq_pool_attach_mutex);
	reap_dying_workers(&cull_list);

	// The timers and the cull work refer to the pool, so they are stopped before its memory is
	// handed to RCU.
	timer_delete_sync(&pool->idle_timer);
	cancel_work_sync(&pool->idle_cull_work);
	timer_delete_sync(&pool->mayday_timer);
	call_rcu(&pool->rcu, rcu_free_pool);
}

// Equal attributes give the existing pool with one more reference; otherwise a new pool is made
// and entered in the hash. wq_pool_mutex guards the hash and the count. Returns null on failure,
// with a half-made pool torn down.
struct worker_pool *get_unbound_pool(const struct workqueue_attrs *attrs)
{
	u32 hash = wqattrs_hash(attrs);
	// The top 6 bits of the 32-bit product give an index from 0 to 63, matching the 64 buckets.
	unsigned long bucket = (hash * 0x61c88647u) >> 26;
	struct worker_pool *pool;
	hlist_for_each_entry(pool, &unbound_pool_hash[bucket], hash_node) {
		if (wqattrs_equal(pool->attrs, attrs)) {
			pool->refcnt++;
			return pool;
		}
	}
	int node = -1;
	// The pool gets a node if its pod lies inside one NUMA pod, that is if nothing of pod_cpumask
	// is left after that pod's CPUs are removed. Otherwise, and before the topology is known, node
	// stays -1 and slot 1 of node_nr_active is used.
	const struct wq_pod_type *pt = &wq_pod_types[WQ_AFFN_NUMA];
	for (int pod = 0; pod < pt->nr_pods; pod++) {
		struct cpumask tmp;
		cpumask_andnot(&tmp, &attrs->pod_cpumask, &pt->pod_cpus[pod]);
		if (cpumask_empty(&tmp)) {
			node = pt->pod_node[pod];
			break;
		}
	}
	pool = (struct worker_pool *)kzalloc(sizeof(*pool), GFP_KERNEL);
	if (!pool || init_worker_pool(pool) < 0)
		goto fail;
	pool->node = node;
	copy_workqueue_attrs(pool->attrs, attrs);
	wqattrs_clear_for_pool(pool->attrs);
	if (worker_pool_assign_id(pool) < 0)
		goto fail;
	// Before wq_online is set there are no threads to make; workqueue_init gives such pools their
	// first worker.
	if (wq_online && !create_worker(pool))
		goto fail;
	hlist_add_head(&pool->hash_node, &unbound_pool_hash[bucket]);
	return pool;
fail:
	if (pool)
		put_unbound_pool(pool);
	return nullptr;
}

void rcu_free_pwq(struct callback_head *rcu)
{
	kmem_cache_free(pwq_cache, container_of(rcu, struct pool_workqueue, rcu));
}

void rcu_free_wq(struct callback_head *rcu)
{
	struct workqueue_struct *wq = container_of(rcu, struct workqueue_struct, rcu);
	for (auto *nna : wq->node_nr_active)
		kfree(nna);
	free_workqueue_attrs(wq->unbound_attrs);
	kfree(wq);
}

// Does the part of put_pwq that sleeps: it takes wq->mutex and wq_pool_mutex, which a holder of a
// pool lock must not. The last pool workqueue to leave the list takes the workqueue record with it
// after a grace period.
void pwq_release_workfn(struct kthread_work *work)
{
	struct pool_workqueue *pwq = container_of(work, struct pool_workqueue, release_work);
	struct workqueue_struct *wq = pwq->wq;
	struct worker_pool *pool = pwq->pool;
	bool is_last = false;

	if (!list_empty(&pwq->pwqs_node)) {
		mutex_guard g(&wq->mutex);
		list_del_rcu(&pwq->pwqs_node);
		is_last = list_empty(&wq->pwqs);
		// An ordered workqueue lets one pool workqueue run at a time. With an old one gone, the
		// oldest of those left is unplugged and its waiting items may start.
		if (!is_last && (wq->flags & WQ_ORDERED)) {
			struct pool_workqueue *oldest = list_first_entry(&wq->pwqs, struct pool_workqueue, pwqs_node);
			raw_spin_guard_irq pg(&oldest->pool->lock);
			if (oldest->plugged) {
				oldest->plugged = false;
				// While it was plugged, nothing took a slot or a place on pending_pwqs for it. The
				// first call starts the oldest item. If more are waiting and no slot is left, the
				// second call puts the pool workqueue on the pending list, so the next free slot
				// reaches it.
				if (pwq_activate_first_inactive(oldest, true)) {
					pwq_activate_first_inactive(oldest, false);
					kick_pool(oldest->pool);
				}
			}
		}
	}
	if (!list_empty(&pwq->pending_node)) {
		struct wq_node_nr_active *nna = wq_node_nr_active(wq, pool->node);
		raw_spin_guard_irq g(&nna->lock);
		list_del_init(&pwq->pending_node);
	}
	if (pool->cpu < 0 && !pool_is_bh(pool)) {
		mutex_guard g(&wq_pool_mutex);
		put_unbound_pool(pool);
	}
	call_rcu(&pwq->rcu, rcu_free_pwq);
	if (is_last)
		call_rcu(&wq->rcu, rcu_free_wq);
}

// Releases queued before the release worker existed, run from a sleeping
// context.
void run_deferred_pwq_releases(void)
{
	while (true) {
		struct kthread_work *w;
		{
			raw_spin_guard_irq g(&pwq_release_deferred_lock);
			w = list_first_entry_or_null(&pwq_release_deferred, struct kthread_work, node);
			if (w)
				list_del_init(&w->node);
		}
		if (!w)
			return;
		pwq_release_workfn(w);
	}
}

// Called with the pool lock held. The last reference does not tear the record down here, because
// that sleeps. It goes to the release worker or, before that thread exists, to the deferred list.
void put_pwq(struct pool_workqueue *pwq)
{
	if (--pwq->refcnt)
		return;
	if (pwq_release_worker) {
		kthread_queue_work(pwq_release_worker, &pwq->release_work);
		return;
	}
	raw_spin_guard g(&pwq_release_deferred_lock);
	list_add_tail(&pwq->release_work.node, &pwq_release_deferred);
}

void put_pwq_unlocked(struct pool_workqueue *pwq)
{
	if (pwq) {
		raw_spin_guard_irq g(&pwq->pool->lock);
		put_pwq(pwq);
	}
}

void init_pwq(struct pool_workqueue *pwq, struct workqueue_struct *wq, struct worker_pool *pool)
{
	memset((void *)pwq, 0, sizeof(*pwq));
	pwq->pool = pool;
	pwq->wq = wq;
	// -1 means that the pool workqueue takes no part in a flush.
	pwq->flush_color = -1;
	pwq->refcnt = 1;
	INIT_LIST_HEAD(&pwq->inactive_works);
	INIT_LIST_HEAD(&pwq->pending_node);
	INIT_LIST_HEAD(&pwq->pwqs_node);
	INIT_LIST_HEAD(&pwq->mayday_node);
	INIT_WORK(&pwq->mayday_cursor, mayday_cursor_func);
	atomic_long_set(&pwq->mayday_cursor.data, (long)((unsigned long)pwq | WORK_PENDING | WORK_INACTIVE | WORK_PWQ));
	kthread_init_work(&pwq->release_work, pwq_release_workfn);
}

// Called more than once for a record that serves several CPUs, as in an ordered workqueue, so one
// that is already linked is left alone. Copying the present color brings the newcomer into step
// with the others, which flush_workqueue_prep_pwqs checks.
void link_pwq(struct pool_workqueue *pwq)
{
	struct workqueue_struct *wq = pwq->wq;
	if (!list_empty(&pwq->pwqs_node))
		return;
	pwq->work_color = wq->work_color;
	list_add_tail_rcu(&pwq->pwqs_node, &wq->pwqs);
}

struct pool_workqueue *alloc_unbound_pwq(struct workqueue_struct *wq, const struct workqueue_attrs *attrs)
{
	struct worker_pool *pool = get_unbound_pool(attrs);
	if (!pool)
		return nullptr;
	struct pool_workqueue *pwq = (struct pool_workqueue *)kmem_cache_alloc(pwq_cache, GFP_KERNEL);
	if (!pwq) {
		put_unbound_pool(pool);
		return nullptr;
	}
	init_pwq(pwq, wq, pool);
	return pwq;
}

// Called with wq->mutex held. The slot takes over the caller's reference to pwq, and the old pool
// workqueue comes back with the reference that the slot held, which the caller has to put. Linking
// comes before publishing, so flushes know the record before items reach it.
struct pool_workqueue *install_unbound_pwq(struct workqueue_struct *wq, int cpu, struct pool_workqueue *pwq)
{
	link_pwq(pwq);
	struct pool_workqueue *old = wq->cpu_pwq[cpu];
	rcu_assign_pointer(wq->cpu_pwq[cpu], pwq);
	return old;
}

void wq_update_node_max_active(struct workqueue_struct *wq, int off_cpu)
{
	if (!wq_topo_initialized || !(wq->flags & WQ_UNBOUND) || !wq->dfl_pwq)
		return;
	int min_active = wq->min_active, max_active = wq->max_active;
	const struct cpumask *effective = &wq->dfl_pwq->pool->attrs->pod_cpumask;
	struct cpumask online;
	cpumask_and(&online, effective, cpu_online_mask);
	int total = (int)cpumask_weight(&online);
	// The CPU going down may still be in cpu_online_mask, so it is taken off the count by hand. If
	// it was the last one, the node falls back to min_active.
	if (off_cpu >= 0 && cpumask_test_cpu((unsigned int)off_cpu, &online))
		total--;
	struct wq_node_nr_active *nna = wq->node_nr_active[0];
	// The share is rounded up and kept between the two limits. The one node has all the CPUs and
	// so gets the whole: max_active 16 with 4 CPUs gives (64 + 3) / 4 = 16.
	if (!total)
		nna->max = min_active;
	else
		nna->max = clamp((max_active * total + total - 1) / total, min_active, max_active);
	wq->node_nr_active[1]->max = max_active;
}

// Called with wq->mutex held. Freezing brings both limits to 0, so new items pile up as inactive
// while the active ones finish. The saved values bring the limits back, and the items that waited
// are then started.
void wq_adjust_max_active(struct workqueue_struct *wq)
{
	int new_max, new_min;
	if ((wq->flags & WQ_FREEZABLE) && workqueue_freezing) {
		new_max = 0;
		new_min = 0;
	} else {
		new_max = wq->saved_max_active;
		new_min = wq->saved_min_active;
	}
	if (wq->max_active == new_max && wq->min_active == new_min)
		return;
	WRITE_ONCE(wq->max_active, new_max);
	WRITE_ONCE(wq->min_active, new_min);
	if (wq->flags & WQ_UNBOUND)
		wq_update_node_max_active(wq, -1);
	if (!new_max)
		return;
	bool activated;
	// Activates one item per pool workqueue in each round, so a raised limit is spread over them
	// and not used up by the first.
	do {
		activated = false;
		struct pool_workqueue *pwq;
		for_each_pwq(pwq, wq) {
			raw_spin_guard_irqsave g(&pwq->pool->lock);
			if (pwq_activate_first_inactive(pwq, true)) {
				activated = true;
				kick_pool(pwq->pool);
			}
		}
	} while (activated);
}

// Holds what a change of attributes needs, allocated before anything visible changes.
// apply_wqattrs_commit swaps the new pool workqueues with the old ones, so apply_wqattrs_cleanup
// puts the old set after a commit and the new set after a failed prepare.
struct apply_wqattrs_ctx {
	struct workqueue_struct *wq;
	struct workqueue_attrs *attrs;
	struct list_head list;
	struct pool_workqueue *dfl_pwq;
	struct pool_workqueue *pwq_tbl[NR_CPUS];
};

void apply_wqattrs_cleanup(struct apply_wqattrs_ctx *ctx)
{
	if (!ctx)
		return;
	for (int cpu = 0; cpu < (int)nr_cpu_ids; cpu++)
		put_pwq_unlocked(ctx->pwq_tbl[cpu]);
	put_pwq_unlocked(ctx->dfl_pwq);
	free_workqueue_attrs(ctx->attrs);
	kfree(ctx);
}

struct apply_wqattrs_ctx *apply_wqattrs_prepare(struct workqueue_struct *wq, const struct workqueue_attrs *attrs,
						 const struct cpumask *unbound_cpumask)
{
	if (WARN_ON(attrs->affn_scope < 0 || attrs->affn_scope >= WQ_AFFN_NR_TYPES))
		return ERR_PTR(-EINVAL);
	auto *ctx = (struct apply_wqattrs_ctx *)kzalloc(sizeof(struct apply_wqattrs_ctx), GFP_KERNEL);
	struct workqueue_attrs *new_attrs = alloc_workqueue_attrs();
	if (!ctx || !new_attrs) {
		kfree(ctx);
		free_workqueue_attrs(new_attrs);
		return ERR_PTR(-ENOMEM);
	}
	ctx->attrs = new_attrs;
	copy_workqueue_attrs(new_attrs, attrs);
	// An empty intersection would leave no CPU to work on, so the unbound mask is then used as it
	// stands.
	if (!cpumask_and(&new_attrs->cpumask, &attrs->cpumask, unbound_cpumask))
		cpumask_copy(&new_attrs->cpumask, unbound_cpumask);
	cpumask_copy(&new_attrs->pod_cpumask, &new_attrs->cpumask);
	ctx->dfl_pwq = alloc_unbound_pwq(wq, new_attrs);
	if (!ctx->dfl_pwq)
		goto fail;
	for (int cpu = 0; cpu < (int)nr_cpu_ids; cpu++) {
		// An ordered workqueue has one pool workqueue for all CPUs, so that a single queue decides
		// the order, and each slot of the table holds its own reference. The record is not
		// published yet, so refcnt can change without the pool lock.
		if (new_attrs->ordered) {
			ctx->dfl_pwq->refcnt++;
			ctx->pwq_tbl[cpu] = ctx->dfl_pwq;
		} else {
			wq_calc_pod_cpumask(new_attrs, cpu);
			ctx->pwq_tbl[cpu] = alloc_unbound_pwq(wq, new_attrs);
			if (!ctx->pwq_tbl[cpu])
				goto fail;
		}
	}
	// new_attrs has served as scratch space for the pods. The workqueue remembers what was asked
	// for, without the cut by the unbound mask, so that a later change of that mask starts from
	// the full request.
	copy_workqueue_attrs(new_attrs, attrs);
	cpumask_and(&new_attrs->cpumask, &new_attrs->cpumask, cpu_possible_mask);
	cpumask_copy(&new_attrs->pod_cpumask, &new_attrs->cpumask);
	ctx->wq = wq;
	// Items on the earlier pool workqueues have to finish first, so the new one starts plugged and
	// pwq_release_workfn opens it when its turn comes.
	if ((wq->flags & WQ_ORDERED) && !list_empty(&wq->pwqs))
		ctx->dfl_pwq->plugged = true;
	return ctx;
fail:
	apply_wqattrs_cleanup(ctx);
	return ERR_PTR(-ENOMEM);
}

void apply_wqattrs_commit(struct apply_wqattrs_ctx *ctx)
{
	struct workqueue_struct *wq = ctx->wq;
	mutex_guard g(&wq->mutex);
	copy_workqueue_attrs(wq->unbound_attrs, ctx->attrs);
	for (int cpu = 0; cpu < (int)nr_cpu_ids; cpu++)
		ctx->pwq_tbl[cpu] = install_unbound_pwq(wq, cpu, ctx->pwq_tbl[cpu]);
	link_pwq(ctx->dfl_pwq);
	struct pool_workqueue *old = wq->dfl_pwq;
	rcu_assign_pointer(wq->dfl_pwq, ctx->dfl_pwq);
	ctx->dfl_pwq = old;
	// Follows the switch because the limits are derived from the CPUs of the new dfl_pwq.
	wq_update_node_max_active(wq, -1);
	if (wq->rescuer)
		set_cpus_allowed_ptr(wq->rescuer->task, &wq->dfl_pwq->pool->attrs->pod_cpumask);
}

int apply_workqueue_attrs_locked(struct workqueue_struct *wq, const struct workqueue_attrs *attrs)
{
	if (WARN_ON(!(wq->flags & WQ_UNBOUND)))
		return -EINVAL;
	struct apply_wqattrs_ctx *ctx = apply_wqattrs_prepare(wq, attrs, &wq_unbound_cpumask);
	if (IS_ERR(ctx))
		return (int)PTR_ERR(ctx);
	apply_wqattrs_commit(ctx);
	apply_wqattrs_cleanup(ctx);
	return 0;
}

// Renews the pool workqueue of one CPU after pods, masks or online CPUs have changed, and does
// nothing if the wanted attributes equal those of the present pool. Ordered workqueues are left
// out, as their single pool workqueue must not be split by CPU.
void unbound_wq_update_pwq(struct workqueue_struct *wq, int cpu)
{
	if (!(wq->flags & WQ_UNBOUND) || wq->unbound_attrs->ordered)
		return;
	struct workqueue_attrs *target = unbound_wq_update_pwq_attrs_buf;
	copy_workqueue_attrs(target, wq->unbound_attrs);
	if (!cpumask_and(&target->cpumask, &target->cpumask, &wq_unbound_cpumask))
		cpumask_copy(&target->cpumask, &wq_unbound_cpumask);
	wq_calc_pod_cpumask(target, cpu);
	struct pool_workqueue *cur = wq->cpu_pwq[cpu];
	if (cur && wqattrs_equal(target, cur->pool->attrs))
		return;
	struct pool_workqueue *pwq = alloc_unbound_pwq(wq, target);
	if (!pwq) {
		pr_warn("workqueue: allocation failed while updating CPU pod affinity of \"%s\"\n", wq->name);
		mutex_guard g(&wq->mutex);
		// Without memory for a new record the CPU falls back to the default pool workqueue, which
		// exists already. The slot needs a reference of its own, and the pool lock protects the
		// count.
		raw_spin_lock_irq(&wq->dfl_pwq->pool->lock);
		get_pwq(wq->dfl_pwq);
		raw_spin_unlock_irq(&wq->dfl_pwq->pool->lock);
		put_pwq_unlocked(install_unbound_pwq(wq, cpu, wq->dfl_pwq));
		return;
	}
	struct pool_workqueue *old;
	{
		mutex_guard g(&wq->mutex);
		old = install_unbound_pwq(wq, cpu, pwq);
	}
	put_pwq_unlocked(old);
}

// Bound and BH workqueues get one pool workqueue per CPU on the static pools, while unbound ones
// get theirs by applying the standard or the ordered attributes. If memory runs out, the records
// made so far are freed directly, since no item can have reached them.
int alloc_and_link_pwqs(struct workqueue_struct *wq)
{
	bool highpri = wq->flags & WQ_HIGHPRI;
	if (!(wq->flags & WQ_UNBOUND)) {
		for (int cpu = 0; cpu < (int)nr_cpu_ids; cpu++) {
			struct worker_pool *pool = wq->flags & WQ_BH ? &bh_worker_pools[cpu][highpri]
								     : &cpu_worker_pools[cpu][highpri];
			auto *pwq = (struct pool_workqueue *)kmem_cache_alloc(pwq_cache, GFP_KERNEL);
			if (!pwq)
				goto enomem;
			init_pwq(pwq, wq, pool);
			mutex_guard g(&wq->mutex);
			link_pwq(pwq);
			wq->cpu_pwq[cpu] = pwq;
		}
		return 0;
	}
	{
		int ret;
		if (wq->flags & WQ_ORDERED) {
			ret = apply_workqueue_attrs_locked(wq, ordered_wq_attrs[highpri]);
			WARN(!ret && (wq->pwqs.next != &wq->dfl_pwq->pwqs_node || wq->pwqs.prev != &wq->dfl_pwq->pwqs_node),
			     "ordering guarantee broken for workqueue %s\n", wq->name);
		} else {
			ret = apply_workqueue_attrs_locked(wq, unbound_std_wq_attrs[highpri]);
		}
		return ret;
	}
enomem:
	for (int cpu = 0; cpu < (int)nr_cpu_ids; cpu++)
		if (wq->cpu_pwq[cpu])
			kmem_cache_free(pwq_cache, wq->cpu_pwq[cpu]);
	return -ENOMEM;
}

int wq_clamp_max_active(int max_active, unsigned int flags, const char *name)
{
	if (max_active < 1 || max_active > WQ_MAX_ACTIVE)
		pr_warn("workqueue: max_active %d requested for %s is out of range, clamping between %d and %d\n",
			max_active, name, 1, WQ_MAX_ACTIVE);
	return clamp(max_active, 1, WQ_MAX_ACTIVE);
}

int init_rescuer(struct workqueue_struct *wq);

} // namespace

struct workqueue_attrs *alloc_workqueue_attrs(void)
{
	auto *attrs = (struct workqueue_attrs *)kzalloc(sizeof(struct workqueue_attrs), GFP_KERNEL);
	if (!attrs)
		return nullptr;
	cpumask_copy(&attrs->cpumask, cpu_possible_mask);
	attrs->affn_scope = WQ_AFFN_DFL;
	return attrs;
}

void free_workqueue_attrs(struct workqueue_attrs *attrs) { kfree(attrs); }

int apply_workqueue_attrs(struct workqueue_struct *wq, const struct workqueue_attrs *attrs)
{
	int ret;
	{
		mutex_guard g(&wq_pool_mutex);
		ret = apply_workqueue_attrs_locked(wq, attrs);
	}
	// In early boot put_pwq parks the releases. They run here after wq_pool_mutex is dropped,
	// because pwq_release_workfn takes that mutex itself.
	if (!pwq_release_worker)
		run_deferred_pwq_releases();
	return ret;
}

// The arguments after max_active belong to fmt. A max_active of 0 means WQ_DFL_ACTIVE, and other
// values are clamped between 1 and WQ_MAX_ACTIVE. BH workqueues must pass 0 and have practically
// no limit. Returns null on failure.
struct workqueue_struct *alloc_workqueue(const char *fmt, unsigned int flags, int max_active, ...)
{
	if (flags & WQ_BH) {
		if (WARN_ON_ONCE(flags & ~(WQ_BH | WQ_HIGHPRI)))
			return nullptr;
		if (WARN_ON_ONCE(max_active))
			return nullptr;
	}
	// Decided before the allocations below, which depend on WQ_UNBOUND.
	if ((flags & WQ_POWER_EFFICIENT) && wq_power_efficient)
		flags |= WQ_UNBOUND;

	auto *wq = (struct workqueue_struct *)kzalloc(sizeof(struct workqueue_struct), GFP_KERNEL);
	if (!wq)
		return nullptr;
	if (flags & WQ_UNBOUND) {
		wq->unbound_attrs = alloc_workqueue_attrs();
		if (!wq->unbound_attrs)
			goto err_free_wq;
	}
	{
		va_list args;
		va_start(args, max_active);
		int name_len = vsnprintf(wq->name, sizeof(wq->name), fmt, args);
		va_end(args);
		if (name_len >= WQ_NAME_LEN)
			pr_warn_once("workqueue: name exceeds WQ_NAME_LEN. Truncating to: %s\n", wq->name);
	}
	if (flags & WQ_BH) {
		max_active = 0x7fffffff;
	} else {
		max_active = max_active ?: WQ_DFL_ACTIVE;
		max_active = wq_clamp_max_active(max_active, flags, wq->name);
	}
	wq->flags = flags;
	wq->max_active = max_active;
	wq->min_active = min(max_active, WQ_DFL_MIN_ACTIVE);
	wq->saved_max_active = wq->max_active;
	wq->saved_min_active = wq->min_active;
	mutex_init(&wq->mutex);
	atomic_set(&wq->nr_pwqs_to_flush, 0);
	INIT_LIST_HEAD(&wq->pwqs);
	INIT_LIST_HEAD(&wq->flusher_queue);
	INIT_LIST_HEAD(&wq->flusher_overflow);
	INIT_LIST_HEAD(&wq->maydays);
	INIT_LIST_HEAD(&wq->list);
	if (flags & WQ_UNBOUND) {
		for (auto *&nna : wq->node_nr_active) {
			nna = (struct wq_node_nr_active *)kzalloc(sizeof(*nna), GFP_KERNEL);
			if (!nna)
				goto err_free_nna;
			nna->max = WQ_DFL_MIN_ACTIVE;
			atomic_set(&nna->nr, 0);
			raw_spin_lock_init(&nna->lock);
			INIT_LIST_HEAD(&nna->pending_pwqs);
		}
	}
	{
		// Applying the freeze state and joining the list happen under one hold of the mutex.
		// freeze_workqueues_begin therefore either finds the workqueue on the list or has set
		// workqueue_freezing before the limits are adjusted here.
		mutex_lock(&wq_pool_mutex);
		if (alloc_and_link_pwqs(wq) < 0) {
			mutex_unlock(&wq_pool_mutex);
			goto err_free_nna;
		}
		{
			mutex_guard g(&wq->mutex);
			wq_adjust_max_active(wq);
		}
		list_add_tail_rcu(&wq->list, &workqueues);
		// Workqueues made before wq_online get their rescuer in workqueue_init. On failure the
		// mutex is dropped first, because destroy_workqueue takes it itself.
		if (wq_online && init_rescuer(wq) < 0) {
			mutex_unlock(&wq_pool_mutex);
			destroy_workqueue(wq);
			return nullptr;
		}
		mutex_unlock(&wq_pool_mutex);
	}
	return wq;

err_free_nna:
	for (auto *nna : wq->node_nr_active)
		kfree(nna);
err_free_wq:
	free_workqueue_attrs(wq->unbound_attrs);
	kfree(wq);
	return nullptr;
}

namespace {

// Busy means items in flight, items active or waiting, or references beyond that of the CPU slot.
// dfl_pwq is exempt from the reference test, since CPU slots may share it.
bool pwq_busy(struct pool_workqueue *pwq)
{
	for (int i = 0; i < (int)WORK_NR_COLORS; i++)
		if (pwq->nr_in_flight[i])
			return true;
	if (pwq != pwq->wq->dfl_pwq && pwq->refcnt > 1)
		return true;
	return !pwq_is_empty(pwq);
}

void show_pwq(struct pool_workqueue *pwq);

} // namespace

// Refuses new items apart from those queued by the workqueue's own, drains it, stops the rescuer
// and then looks for leftovers. A busy pool workqueue ends the teardown early: its state is
// printed and the workqueue stays allocated, as freeing it would pull the memory from under its
// items.
void destroy_workqueue(struct workqueue_struct *wq)
{
	{
		mutex_guard g(&wq->mutex);
		wq->flags |= WQ_DESTROYING;
	}
	drain_workqueue(wq);
	if (wq->rescuer) {
		struct worker *rescuer = wq->rescuer;
		{
			// send_mayday reads wq->rescuer with this lock held, so after the store it no longer
			// wakes a rescuer that is about to be freed.
			raw_spin_guard_irq g(&wq_mayday_lock);
			wq->rescuer = nullptr;
		}
		kthread_stop(rescuer->task);
		kfree(rescuer);
	}
	mutex_lock(&wq_pool_mutex);
	mutex_lock(&wq->mutex);
	struct pool_workqueue *pwq;
	for_each_pwq(pwq, wq) {
		raw_spin_lock_irq(&pwq->pool->lock);
		if (WARN_ON(pwq_busy(pwq))) {
			pr_warn("%s: %s has the following busy pwq\n", "destroy_workqueue", wq->name);
			show_pwq(pwq);
			raw_spin_unlock_irq(&pwq->pool->lock);
			mutex_unlock(&wq->mutex);
			mutex_unlock(&wq_pool_mutex);
			show_one_workqueue(wq);
			return;
		}
		raw_spin_unlock_irq(&pwq->pool->lock);
	}
	mutex_unlock(&wq->mutex);
	list_del_rcu(&wq->list);
	mutex_unlock(&wq_pool_mutex);

	for (int cpu = 0; cpu < (int)nr_cpu_ids; cpu++) {
		put_pwq_unlocked(wq->cpu_pwq[cpu]);
		wq->cpu_pwq[cpu] = nullptr;
	}
	struct pool_workqueue *dfl = wq->dfl_pwq;
	wq->dfl_pwq = nullptr;
	bool deferred = !pwq_release_worker;
	put_pwq_unlocked(dfl);
	if (deferred)
		run_deferred_pwq_releases();
}

void workqueue_set_max_active(struct workqueue_struct *wq, int max_active)
{
	if (WARN_ON(wq->flags & (WQ_BH | WQ_ORDERED)))
		return;
	max_active = wq_clamp_max_active(max_active, wq->flags, wq->name);
	mutex_guard g(&wq->mutex);
	wq->saved_max_active = max_active;
	// The minimum must not exceed the maximum, so it is lowered along with it. Raising max_active
	// later does not bring the old minimum back.
	if (wq->flags & WQ_UNBOUND)
		wq->saved_min_active = min(wq->saved_min_active, max_active);
	wq_adjust_max_active(wq);
}

void workqueue_set_min_active(struct workqueue_struct *wq, int min_active)
{
	if (WARN_ON((wq->flags & (WQ_BH | WQ_UNBOUND | WQ_ORDERED)) != WQ_UNBOUND))
		return;
	mutex_guard g(&wq->mutex);
	wq->saved_min_active = clamp(min_active, 0, wq->saved_max_active);
	wq_adjust_max_active(wq);
}

// True if items of the chosen CPU's pool workqueue wait for an active slot. The state can change
// as soon as it has been read, so the answer is a hint.
bool workqueue_congested(int cpu, struct workqueue_struct *wq)
{
	irq_guard g;
	rcu_read_guard rg;
	if (cpu == WORK_CPU_UNBOUND)
		cpu = (int)smp_processor_id();
	struct pool_workqueue *pwq = rcu_dereference(wq->cpu_pwq[cpu]);
	return !list_empty(&pwq->inactive_works);
}

int workqueue_unbound_exclude_cpumask(const struct cpumask *exclude_cpumask)
{
	mutex_guard g(&wq_pool_mutex);
	struct cpumask target;
	cpumask_andnot(&target, &wq_requested_unbound_cpumask, exclude_cpumask);
	// Excluding the whole requested mask would leave unbound work no CPU, so the exclusion is then
	// ignored.
	if (cpumask_empty(&target))
		cpumask_copy(&target, &wq_requested_unbound_cpumask);
	int ret = 0;
	if (!cpumask_equal(&target, &wq_unbound_cpumask)) {
		struct workqueue_struct *wq;
		list_for_each_entry(wq, &workqueues, list) {
			if (!(wq->flags & WQ_UNBOUND) || (wq->flags & WQ_DESTROYING))
				continue;
			struct apply_wqattrs_ctx *ctx = apply_wqattrs_prepare(wq, wq->unbound_attrs, &target);
			if (IS_ERR(ctx)) {
				ret = (int)PTR_ERR(ctx);
				break;
			}
			apply_wqattrs_commit(ctx);
			apply_wqattrs_cleanup(ctx);
		}
		if (!ret) {
			// unbind_worker reads wq_unbound_cpumask with this mutex held, so the mask changes
			// under it too.
			mutex_guard a(&wq_pool_attach_mutex);
			cpumask_copy(&wq_unbound_cpumask, &target);
		}
	}
	if (!ret)
		cpumask_copy(&wq_isolated_cpumask, exclude_cpumask);
	return ret;
}

// ---------------------------------------------------------------------------
// Rescuers and dumps.

namespace {

int rescuer_thread(void *arg)
{
	struct worker *rescuer = (struct worker *)arg;
	struct workqueue_struct *wq = rescuer->rescue_wq;
	set_pf_worker(true);
repeat:
	// The state is set before the list is examined, so a send_mayday that comes after the look
	// makes schedule() return at once instead of being slept through.
	set_current_state(TASK_IDLE);
	// Read before the list is worked off: a stop request seen here still lets the rescuer serve
	// the pool workqueues already waiting.
	bool should_stop = kthread_should_stop();
	raw_spin_lock_irq(&wq_mayday_lock);
	while (!list_empty(&wq->maydays)) {
		struct pool_workqueue *pwq = list_first_entry(&wq->maydays, struct pool_workqueue, mayday_node);
		struct worker_pool *pool = pwq->pool;
		__set_current_state(TASK_RUNNING);
		list_del_init(&pwq->mayday_node);
		raw_spin_unlock_irq(&wq_mayday_lock);

		// The rescuer joins the pool in trouble like a worker, runs items of this pool workqueue
		// and detaches again.
		worker_attach_to_pool(rescuer, pool);
		raw_spin_lock_irq(&pool->lock);
		WARN_ON_ONCE(!list_empty(&rescuer->scheduled));
		int count = 0;
		// Goes on while the pool has no worker of its own to offer. Items of other pool workqueues
		// on the same worklist are passed over; the rescuer of their own workqueue, if there is
		// one, sees to them.
		while (pwq->nr_active && need_to_create_worker(pool)) {
			struct work_struct *work, *n;
			bool found = false;
			list_for_each_entry_safe(work, n, &pool->worklist, entry) {
				if (get_work_pwq(work) == pwq && assign_work(work, rescuer, &n)) {
					found = true;
					break;
				}
			}
			if (!found)
				break;
			pwq->stats[PWQ_STAT_RESCUED]++;
			process_scheduled_works(rescuer);
			// After more than RESCUER_BATCH items the pool workqueue goes to the tail of maydays
			// with a fresh reference, so that the others of this workqueue waiting for help get
			// their turn.
			if (++count > RESCUER_BATCH && pwq->nr_active && need_to_create_worker(pool)) {
				raw_spin_guard g(&wq_mayday_lock);
				if (!list_empty(&wq->maydays) && wq->rescuer && list_empty(&pwq->mayday_node)) {
					get_pwq(pwq);
					list_add_tail(&pwq->mayday_node, &wq->maydays);
					break;
				}
			}
		}
		// The rescuer is about to leave, so an idle worker, if there is one now, has to take over
		// what still waits.
		kick_pool(pool);
		raw_spin_unlock_irq(&pool->lock);
		{
			mutex_guard g(&wq_pool_attach_mutex);
			detach_worker(rescuer);
			rescuer->pool = nullptr;
		}
		rescuer->flags &= ~(WORKER_UNBOUND | WORKER_REBOUND);
		put_pwq_unlocked(pwq);
		raw_spin_lock_irq(&wq_mayday_lock);
	}
	raw_spin_unlock_irq(&wq_mayday_lock);
	if (should_stop) {
		__set_current_state(TASK_RUNNING);
		set_pf_worker(false);
		return 0;
	}
	WARN_ON_ONCE(!(rescuer->flags & WORKER_NOT_RUNNING));
	schedule();
	goto repeat;
}

// Without WQ_MEM_RECLAIM there is nothing to do and the result is 0. The thread is made in
// advance, because at the time it is needed there may be no memory to create one.
int init_rescuer(struct workqueue_struct *wq)
{
	if (!(wq->flags & WQ_MEM_RECLAIM))
		return 0;
	struct worker *rescuer = alloc_worker(-1);
	if (!rescuer) {
		pr_err("workqueue: Failed to allocate a rescuer for wq \"%s\"\n", wq->name);
		return -ENOMEM;
	}
	rescuer->rescue_wq = wq;
	char id_buf[WORKER_ID_LEN];
	format_worker_id(id_buf, sizeof(id_buf), rescuer, nullptr);
	rescuer->task = kthread_create(rescuer_thread, rescuer, "%s", id_buf);
	if (IS_ERR(rescuer->task)) {
		int ret = (int)PTR_ERR(rescuer->task);
		pr_err("workqueue: Failed to create a rescuer kthread for wq \"%s\": %pe", wq->name, rescuer->task);
		kfree(rescuer);
		return ret;
	}
	wq->rescuer = rescuer;
	set_task_nice_fresh(rescuer->task, RESCUER_NICE_LEVEL);
	if (wq->flags & WQ_UNBOUND)
		kthread_bind_mask(rescuer->task, &wq->dfl_pwq->pool->attrs->pod_cpumask);
	else
		kthread_bind_mask(rescuer->task, cpu_possible_mask);
	wake_up_process(rescuer->task);
	return 0;
}

void pr_cont_pool_info(struct worker_pool *pool)
{
	pr_cont(" cpus=%*pbl", (int)nr_cpu_ids, cpumask_bits(&pool->attrs->cpumask));
	if (pool->node >= 0)
		pr_cont(" node=%d", pool->node);
	pr_cont(" flags=0x%x", pool->flags);
	if (pool_is_bh(pool))
		pr_cont(" bh%s", pool->attrs->nice == HIGHPRI_NICE_LEVEL ? "-hi" : "");
	else
		pr_cont(" nice=%d", pool->attrs->nice);
}

struct pr_cont_work_struct {
	bool comma;
	work_func_t func;
	long ctr;
};

// Joins runs of the same function: three items of f in a row print as 3*f, a single one as f. A
// run is printed when a different function arrives. A func of -1 prints what is held and records
// nothing new.
void pr_cont_work_flush(bool comma, work_func_t func, struct pr_cont_work_struct *pcwsp)
{
	if (!pcwsp->ctr)
		goto out_record;
	if (func == pcwsp->func) {
		pcwsp->ctr++;
		return;
	}
	if (pcwsp->ctr == 1)
		pr_cont("%s %ps", pcwsp->comma ? "," : "", pcwsp->func);
	else
		pr_cont("%s %ld*%ps", pcwsp->comma ? "," : "", pcwsp->ctr, pcwsp->func);
	pcwsp->ctr = 0;
out_record:
	if ((long)func == -1L)
		return;
	pcwsp->comma = comma;
	pcwsp->func = func;
	pcwsp->ctr = 1;
}

// A barrier ends the current run and is printed with the pid of the task that waits for it.
void pr_cont_work(bool comma, struct work_struct *work, struct pr_cont_work_struct *pcwsp)
{
	if (work->func == wq_barrier_func) {
		struct wq_barrier *barr = container_of(work, struct wq_barrier, work);
		pr_cont_work_flush(comma, (work_func_t)-1L, pcwsp);
		pr_cont("%s BAR(%d)", comma ? "," : "", barr->task->pid);
	} else {
		pr_cont_work_flush(comma, work->func, pcwsp);
	}
}

void show_pwq(struct pool_workqueue *pwq)
{
	struct pr_cont_work_struct pcws = {false, nullptr, 0};
	struct worker_pool *pool = pwq->pool;
	struct work_struct *work;
	struct worker *worker;
	bool has_in_flight = false, has_pending = false;

	pr_info("  pwq %d:", pool->id);
	pr_cont_pool_info(pool);
	pr_cont(" active=%d refcnt=%d%s\n", pwq->nr_active, pwq->refcnt, !list_empty(&pwq->mayday_node) ? " MAYDAY" : "");

	for (auto &b : pool->busy_hash)
		hlist_for_each_entry(worker, &b, hentry) if (worker->current_pwq == pwq) has_in_flight = true;
	if (has_in_flight) {
		bool comma = false;
		pr_info("    in-flight:");
		for (auto &b : pool->busy_hash) {
			hlist_for_each_entry(worker, &b, hentry) {
				if (worker->current_pwq != pwq)
					continue;
				if (pool_is_bh(pool))
					pr_cont(" %sbh%s", comma ? "," : "", pool->attrs->nice == HIGHPRI_NICE_LEVEL ? "-hi" : "");
				else
					pr_cont(" %s%d%s", comma ? "," : "", worker->task->pid,
						worker->rescue_wq ? "(RESCUER)" : "");
				pr_cont(":%ps", worker->current_func);
				list_for_each_entry(work, &worker->scheduled, entry)
					pr_cont_work(false, work, &pcws);
				pr_cont_work_flush(comma, (work_func_t)-1L, &pcws);
				comma = true;
			}
		}
		pr_cont("\n");
	}
	list_for_each_entry(work, &pool->worklist, entry)
		if (get_work_pwq(work) == pwq) {
			has_pending = true;
			break;
		}
	if (has_pending) {
		bool comma = false;
		pr_info("    pending:");
		list_for_each_entry(work, &pool->worklist, entry) {
			if (get_work_pwq(work) != pwq)
				continue;
			pr_cont_work(comma, work, &pcws);
			// No comma follows a linked item, which shows that the barrier behind it belongs to
			// it.
			comma = !(work_data(work) & WORK_LINKED);
		}
		pr_cont_work_flush(comma, (work_func_t)-1L, &pcws);
		pr_cont("\n");
	}
	if (!list_empty(&pwq->inactive_works)) {
		bool comma = false;
		pr_info("    inactive:");
		list_for_each_entry(work, &pwq->inactive_works, entry) {
			pr_cont_work(comma, work, &pcws);
			comma = !(work_data(work) & WORK_LINKED);
		}
		pr_cont_work_flush(comma, (work_func_t)-1L, &pcws);
		pr_cont("\n");
	}
}

void show_one_worker_pool(struct worker_pool *pool)
{
	raw_spin_guard_irqsave g(&pool->lock);
	if (pool->nr_workers == pool->nr_idle)
		return;
	unsigned long hung = 0;
	// Whole seconds since the pool last made progress; 0 when no items wait.
	if (!list_empty(&pool->worklist))
		hung = jiffies_to_msecs(jiffies - pool->progress_ts) / 1000;
	// The pool lock is held, and console output could itself queue work and need that lock, so the
	// printing is deferred.
	__printk_deferred_enter();
	pr_info("pool %d:", pool->id);
	pr_cont_pool_info(pool);
	pr_cont(" hung=%lus workers=%d", hung, pool->nr_workers);
	if (pool->manager)
		pr_cont(" manager: %d", pool->manager->task->pid);
	bool first = true;
	struct worker *worker;
	list_for_each_entry(worker, &pool->idle_list, entry) {
		pr_cont(" %s", first ? "idle: " : "");
		// BH workers have no task and show their worker id in place of a pid.
		pr_cont("%d", worker->task ? worker->task->pid : worker->id);
		first = false;
	}
	pr_cont("\n");
	__printk_deferred_exit();
}

int show_pool_cb(int id, void *p, void *data)
{
	show_one_worker_pool((struct worker_pool *)p);
	return 0;
}

} // namespace

void show_one_workqueue(struct workqueue_struct *wq)
{
	struct pool_workqueue *pwq;
	bool idle = true;
	// A first pass without locks sorts out idle workqueues, which print nothing. The second pass
	// tests again under the pool lock and prints from there.
	for_each_pwq_rcu(pwq, wq)
		if (!pwq_is_empty(pwq)) {
			idle = false;
			break;
		}
	if (idle)
		return;
	pr_info("workqueue %s: flags=0x%x\n", wq->name, wq->flags);
	for_each_pwq_rcu(pwq, wq) {
		raw_spin_guard_irqsave g(&pwq->pool->lock);
		if (!pwq_is_empty(pwq)) {
			__printk_deferred_enter();
			show_pwq(pwq);
			__printk_deferred_exit();
		}
	}
}

void show_all_workqueues(void)
{
	rcu_read_guard rg;
	pr_info("Showing busy workqueues and worker pools:\n");
	struct workqueue_struct *wq;
	list_for_each_entry_rcu(wq, &workqueues, list)
		show_one_workqueue(wq);
	idr_for_each(&worker_pool_idr, show_pool_cb, nullptr);
}

void show_freezable_workqueues(void)
{
	rcu_read_guard rg;
	pr_info("Showing freezable workqueues that are still busy:\n");
	struct workqueue_struct *wq;
	list_for_each_entry_rcu(wq, &workqueues, list)
		if (wq->flags & WQ_FREEZABLE)
			show_one_workqueue(wq);
}

// ---------------------------------------------------------------------------
// Running functions elsewhere.

namespace {

// Carries the call, its argument and its result. It lives on the stack of work_on_cpu_key, whose
// flush_work keeps the frame in place until the function has returned.
struct work_for_cpu {
	struct work_struct work;
	long (*fn)(void *);
	void *arg;
	long ret;
};

void work_for_cpu_fn(struct work_struct *work)
{
	struct work_for_cpu *wfc = container_of(work, struct work_for_cpu, work);
	wfc->ret = wfc->fn(wfc->arg);
}

} // namespace

long work_on_cpu_key(int cpu, long (*fn)(void *), void *arg, struct lock_class_key *key)
{
	struct work_for_cpu wfc = {{}, fn, arg, 0};
	INIT_WORK(&wfc.work, work_for_cpu_fn);
	queue_work_on(cpu, system_percpu_wq, &wfc.work);
	flush_work(&wfc.work);
	return wfc.ret;
}

long work_on_cpu_safe_key(int cpu, long (*fn)(void *), void *arg, struct lock_class_key *key)
{
	if (!cpumask_test_cpu((unsigned int)cpu, cpu_online_mask))
		return -ENODEV;
	return work_on_cpu_key(cpu, fn, arg, key);
}

// The array is indexed by CPU number, so it has room for nr_cpu_ids items. They are queued first
// and waited for afterwards, which lets the functions run side by side, and the array is freed
// once they are done.
int schedule_on_each_cpu(work_func_t func)
{
	auto *works = (struct work_struct *)kcalloc(nr_cpu_ids, sizeof(struct work_struct), GFP_KERNEL);
	if (!works)
		return -ENOMEM;
	unsigned int cpu;
	for_each_online_cpu(cpu) {
		INIT_WORK(&works[cpu], func);
		schedule_work_on((int)cpu, &works[cpu]);
	}
	for_each_online_cpu(cpu)
		flush_work(&works[cpu]);
	kfree(works);
	return 0;
}

// Returns 0 if fn ran at once and 1 if it was queued. In the second case ew has to stay in place
// until the item has started.
int execute_in_process_context(work_func_t fn, struct execute_work *ew)
{
	if (!in_interrupt()) {
		fn(&ew->work);
		return 0;
	}
	INIT_WORK(&ew->work, fn);
	schedule_work(&ew->work);
	return 1;
}

// ---------------------------------------------------------------------------
// Boot, CPU hot-plug and freezing.

int workqueue_unbound_cpus_setup(char *str)
{
	if (bitmap_parselist(str, cpumask_bits(&wq_cmdline_cpumask), (int)nr_cpu_ids) < 0) {
		// An empty mask means that no restriction was given, which is what workqueue_init_early
		// tests for.
		cpumask_clear(&wq_cmdline_cpumask);
		pr_warn("workqueue.unbound_cpus: incorrect CPU range, using default\n");
	}
	return 1;
}

// The comparison stops at the length of the known name, so a value with a trailing newline is
// accepted. The search starts at WQ_AFFN_CPU, because "default" refers to this very setting and
// cannot be its value.
int wq_affn_dfl_set(const char *val)
{
	int scope = -1;
	for (int i = WQ_AFFN_CPU; i < WQ_AFFN_NR_TYPES; i++)
		if (!strncasecmp(val, wq_affn_names[i], strlen(wq_affn_names[i]))) {
			scope = i;
			break;
		}
	if (scope < 0)
		return -EINVAL;
	mutex_guard g(&wq_pool_mutex);
	wq_affn_dfl = scope;
	struct workqueue_struct *wq;
	unsigned int cpu;
	// Unbound workqueues with the default scope move to pools for the new pods. The others find
	// that their attributes have not changed and keep what they have.
	list_for_each_entry(wq, &workqueues, list)
		for_each_online_cpu(cpu)
			unbound_wq_update_pwq(wq, (int)cpu);
	return 0;
}

int wq_affn_dfl_get(char *buffer) { return scnprintf(buffer, PAGE_SIZE, "%s\n", wq_affn_names[wq_affn_dfl]); }

namespace {

// A restriction that would leave no CPU is reported and ignored, so wq_unbound_cpumask is not
// emptied by it.
void restrict_unbound_cpumask(const char *name, const struct cpumask *mask)
{
	if (!cpumask_intersects(&wq_unbound_cpumask, mask)) {
		pr_warn("workqueue: Restricting unbound_cpumask (%*pb) with %s (%*pb) leaves no CPU, ignoring\n",
			(int)nr_cpu_ids, cpumask_bits(&wq_unbound_cpumask), name, (int)nr_cpu_ids, mask->bits);
		return;
	}
	cpumask_and(&wq_unbound_cpumask, &wq_unbound_cpumask, mask);
}

void init_cpu_worker_pool(struct worker_pool *pool, int cpu, int nice)
{
	BUG_ON(init_worker_pool(pool));
	pool->cpu = cpu;
	cpumask_copy(&pool->attrs->cpumask, cpumask_of((unsigned int)cpu));
	cpumask_copy(&pool->attrs->pod_cpumask, cpumask_of((unsigned int)cpu));
	pool->attrs->nice = nice;
	pool->attrs->affn_strict = true;
	pool->node = 0;
	mutex_guard g(&wq_pool_mutex);
	BUG_ON(worker_pool_assign_id(pool));
}

// Numbers the pods in the order of their lowest CPU. A CPU joins the pod of the first lower CPU it
// shares with, or opens a new one. If 0 and 1 share and 2 and 3 share, cpu_pod becomes 0, 0, 1, 1
// and nr_pods 2.
void init_pod_type(struct wq_pod_type *pt, bool (*cpus_share_pod)(int, int))
{
	pt->nr_pods = 0;
	unsigned int cur, pre;
	for_each_possible_cpu(cur) {
		pt->cpu_pod[cur] = -1;
		for_each_possible_cpu(pre) {
			if (pre >= cur)
				break;
			if (cpus_share_pod((int)pre, (int)cur)) {
				pt->cpu_pod[cur] = pt->cpu_pod[pre];
				break;
			}
		}
		if (pt->cpu_pod[cur] < 0)
			pt->cpu_pod[cur] = pt->nr_pods++;
	}
	for (int pod = 0; pod < pt->nr_pods; pod++) {
		cpumask_clear(&pt->pod_cpus[pod]);
		pt->pod_node[pod] = 0;
	}
	for_each_possible_cpu(cur)
		cpumask_set_cpu(cur, &pt->pod_cpus[pt->cpu_pod[cur]]);
}

// Predicates for init_pod_type. One that is false throughout gives a pod per CPU, and one that is
// true throughout gives a single pod, so the NUMA type treats the machine as one node.
bool cpus_dont_share(int, int) { return false; }
bool cpus_share_smt(int a, int b) { return cpumask_test_cpu((unsigned int)a, topology_sibling_cpumask((unsigned int)b)); }
bool cpus_share_numa(int, int) { return true; }
bool cpus_share_llc(int a, int b) { return cpus_share_cache(a, b); }

} // namespace

// First of three boot steps. Afterwards the pools and the system workqueues exist and items can be
// queued, but there are no workers until workqueue_init. workqueue_init_topology then replaces the
// single system pod by finer ones.
void workqueue_init_early(void)
{
	if (wq_early_done)
		return;
	idr_init(&worker_pool_idr);
	cpumask_copy(&wq_online_cpumask, cpu_online_mask);
	cpumask_copy(&wq_unbound_cpumask, cpu_possible_mask);
	cpumask_clear(&wq_isolated_cpumask);
	if (!cpumask_empty(&wq_cmdline_cpumask))
		restrict_unbound_cpumask("workqueue.unbound_cpus", &wq_cmdline_cpumask);
	cpumask_copy(&wq_requested_unbound_cpumask, &wq_unbound_cpumask);

	pwq_cache = kmem_cache_create("pool_workqueue", sizeof(struct pool_workqueue), 1 << WORK_PWQ_SHIFT, SLAB_PANIC, nullptr);
	BUG_ON(!pwq_cache);
	unbound_wq_update_pwq_attrs_buf = alloc_workqueue_attrs();
	BUG_ON(!unbound_wq_update_pwq_attrs_buf);

	// The system type has to be ready before the first unbound workqueue is made below, because
	// wqattrs_pod_type falls back to it.
	struct wq_pod_type *pt = &wq_pod_types[WQ_AFFN_SYSTEM];
	pt->nr_pods = 1;
	cpumask_copy(&pt->pod_cpus[0], cpu_possible_mask);
	pt->pod_node[0] = -1;
	for (unsigned int cpu = 0; cpu < NR_CPUS; cpu++)
		pt->cpu_pod[cpu] = 0;

	unsigned int cpu;
	for_each_possible_cpu(cpu) {
		for (int i = 0; i < NR_STD_WORKER_POOLS; i++) {
			struct worker_pool *pool = &bh_worker_pools[cpu][i];
			init_cpu_worker_pool(pool, (int)cpu, i ? HIGHPRI_NICE_LEVEL : 0);
			pool->flags |= POOL_BH;
			pool->bh_kick = &bh_pool_irq_works[cpu][i];
			init_irq_work(pool->bh_kick, i ? bh_pool_kick_highpri : bh_pool_kick_normal);
		}
		for (int i = 0; i < NR_STD_WORKER_POOLS; i++)
			init_cpu_worker_pool(&cpu_worker_pools[cpu][i], (int)cpu, i ? HIGHPRI_NICE_LEVEL : 0);
	}
	for (int i = 0; i < NR_STD_WORKER_POOLS; i++) {
		struct workqueue_attrs *attrs;
		BUG_ON(!(attrs = alloc_workqueue_attrs()));
		attrs->nice = i ? HIGHPRI_NICE_LEVEL : 0;
		unbound_std_wq_attrs[i] = attrs;
		BUG_ON(!(attrs = alloc_workqueue_attrs()));
		attrs->nice = i ? HIGHPRI_NICE_LEVEL : 0;
		attrs->ordered = true;
		ordered_wq_attrs[i] = attrs;
	}

	// system_wq and system_percpu_wq are one workqueue, as are
	// system_unbound_wq and system_dfl_wq: the names say the same queue.
	system_percpu_wq = alloc_workqueue("events", 0, 0);
	system_wq = system_percpu_wq;
	system_highpri_wq = alloc_workqueue("events_highpri", WQ_HIGHPRI, 0);
	system_long_wq = alloc_workqueue("events_long", 0, 0);
	system_dfl_wq = alloc_workqueue("events_unbound", WQ_UNBOUND, WQ_MAX_ACTIVE);
	system_unbound_wq = system_dfl_wq;
	system_freezable_wq = alloc_workqueue("events_freezable", WQ_FREEZABLE, 0);
	system_power_efficient_wq = alloc_workqueue("events_power_efficient", WQ_POWER_EFFICIENT, 0);
	system_freezable_power_efficient_wq =
		alloc_workqueue("events_freezable_pwr_efficient", WQ_FREEZABLE | WQ_POWER_EFFICIENT, 0);
	system_bh_wq = alloc_workqueue("events_bh", WQ_BH, 0);
	system_bh_highpri_wq = alloc_workqueue("events_bh_highpri", WQ_BH | WQ_HIGHPRI, 0);
	BUG_ON(!system_wq || !system_highpri_wq || !system_long_wq || !system_unbound_wq || !system_freezable_wq ||
	       !system_power_efficient_wq || !system_freezable_power_efficient_wq || !system_bh_wq ||
	       !system_bh_highpri_wq);
	// Up to this store the softirq action and the CPU callbacks return at once, so they do not
	// meet half-built pools.
	wq_early_done = true;
}

namespace {

// Scales the threshold with CPU speed: 10000 microseconds on a fast CPU, more on a slow one, up to
// 1000000. A loops_per_jiffy of 5000000 gives bogo 10 * 100 = 1000 and a threshold of 40000000 /
// 1000 = 40000. A value that was already set is kept.
void wq_cpu_intensive_thresh_init(void)
{
	if (wq_cpu_intensive_thresh_us != ~0ul)
		return;
	unsigned long bogo = max(loops_per_jiffy / 500000 * 100, 1ul);
	unsigned long thresh = 10000;
	if (bogo < 4000)
		thresh = min(40000000ul / bogo, 1000000ul);
	wq_cpu_intensive_thresh_us = thresh;
}

// Serves the unbound pools made before threads existed. Pools with a CPU are skipped, because
// workqueue_init deals with them itself.
int unbound_pool_create_worker(int id, void *p, void *data)
{
	struct worker_pool *pool = (struct worker_pool *)p;
	if (pool->cpu < 0)
		BUG_ON(!create_worker(pool));
	return 0;
}

} // namespace

void workqueue_init(void)
{
	if (wq_online)
		return;
	pwq_release_worker = kthread_create_worker(0, "pool_workqueue_release");
	BUG_ON(IS_ERR(pwq_release_worker));
	// Catches up with the releases parked so far; from here on put_pwq hands them to the worker.
	run_deferred_pwq_releases();
	wq_cpu_intensive_thresh_init();

	// alloc_workqueue skipped init_rescuer for the workqueues made before this point, so they get
	// their rescuers now.
	mutex_lock(&wq_pool_mutex);
	struct workqueue_struct *wq;
	list_for_each_entry(wq, &workqueues, list)
		WARN(init_rescuer(wq), "workqueue: failed to create early rescuer for %s", wq->name);
	mutex_unlock(&wq_pool_mutex);

	unsigned int cpu;
	for_each_possible_cpu(cpu)
		for (auto &pool : bh_worker_pools[cpu])
			BUG_ON(!create_worker(&pool));
	for_each_online_cpu(cpu) {
		for (auto &pool : cpu_worker_pools[cpu]) {
			// Cleared before the worker is made, so that worker_attach_to_pool binds it to the CPU
			// and does not mark it WORKER_UNBOUND.
			pool.flags &= ~POOL_DISASSOCIATED;
			BUG_ON(!create_worker(&pool));
		}
	}
	{
		mutex_guard g(&wq_pool_mutex);
		idr_for_each(&worker_pool_idr, unbound_pool_create_worker, nullptr);
	}
	// Comes last, when the pools have workers: alloc_workqueue, get_unbound_pool and the flush
	// functions take it as the sign that threads can be made and items get served.
	wq_online = true;
}

void workqueue_init_topology(void)
{
	init_pod_type(&wq_pod_types[WQ_AFFN_CPU], cpus_dont_share);
	init_pod_type(&wq_pod_types[WQ_AFFN_SMT], cpus_share_smt);
	init_pod_type(&wq_pod_types[WQ_AFFN_CACHE], cpus_share_llc);
	init_pod_type(&wq_pod_types[WQ_AFFN_NUMA], cpus_share_numa);
	// Set before the loop, because wq_update_node_max_active returns early without it. The loop
	// then moves the unbound workqueues from the system pod to the pods of their scope.
	wq_topo_initialized = true;
	mutex_guard g(&wq_pool_mutex);
	struct workqueue_struct *wq;
	list_for_each_entry(wq, &workqueues, list) {
		unsigned int cpu;
		for_each_online_cpu(cpu)
			unbound_wq_update_pwq(wq, (int)cpu);
		if (wq->flags & WQ_UNBOUND) {
			mutex_guard m(&wq->mutex);
			wq_update_node_max_active(wq, -1);
		}
	}
}

// A CPU that was up before still has its workers, which went on unbound while it was down. A
// worker is therefore made just for a pool that has none.
int workqueue_prepare_cpu(unsigned int cpu)
{
	if (!wq_online)
		return 0;
	for (auto &pool : cpu_worker_pools[cpu])
		if (!pool.nr_workers && !create_worker(&pool))
			return -ENOMEM;
	return 0;
}

namespace {

// Called with wq_pool_attach_mutex held. The workers are moved back to the CPU before
// POOL_DISASSOCIATED is cleared, because an associated pool expects its items to run on its own
// CPU.
void rebind_workers(struct worker_pool *pool)
{
	struct worker *worker;
	list_for_each_entry(worker, &pool->workers, node) {
		kthread_set_per_cpu(worker->task, pool->cpu);
		WARN_ON_ONCE(set_cpus_allowed_ptr(worker->task, &pool->attrs->cpumask) < 0);
	}
	raw_spin_guard_irq g(&pool->lock);
	pool->flags &= ~POOL_DISASSOCIATED;
	list_for_each_entry(worker, &pool->workers, node) {
		unsigned int flags = worker->flags;
		WARN_ON_ONCE(!(flags & WORKER_UNBOUND));
		// WORKER_REBOUND replaces WORKER_UNBOUND in a single store, since the scheduler hooks read
		// the flags without the pool lock and must not see a moment with neither. The worker drops
		// WORKER_REBOUND itself when it next takes items.
		flags |= WORKER_REBOUND;
		flags &= ~WORKER_UNBOUND;
		WRITE_ONCE(worker->flags, flags);
	}
}

// A CPU that comes or goes can change the pod mask of its neighbours too, so the CPUs of its pod
// are all revisited. off_cpu is the CPU that is leaving, or -1 if none is.
void update_pod_pwqs(unsigned int cpu, int off_cpu)
{
	struct workqueue_struct *wq;
	list_for_each_entry(wq, &workqueues, list) {
		if (!wq->unbound_attrs)
			continue;
		const struct wq_pod_type *pt = wqattrs_pod_type(wq->unbound_attrs);
		unsigned int tcpu;
		for_each_cpu(tcpu, &pt->pod_cpus[pt->cpu_pod[cpu]])
			unbound_wq_update_pwq(wq, (int)tcpu);
		mutex_guard m(&wq->mutex);
		wq_update_node_max_active(wq, off_cpu);
	}
}

int online_pool_cb(int id, void *p, void *data)
{
	struct worker_pool *pool = (struct worker_pool *)p;
	unsigned int cpu = *(unsigned int *)data;
	if (pool_is_bh(pool))
		return 0;
	mutex_guard g(&wq_pool_attach_mutex);
	if (pool->cpu == (int)cpu) {
		// A pool still associated (its CPU never went down) has nothing to rebind.
		if (pool->flags & POOL_DISASSOCIATED)
			rebind_workers(pool);
	} else if (pool->cpu < 0 && cpumask_test_cpu(cpu, &pool->attrs->cpumask)) {
		// If all the allowed CPUs were offline, the scheduler may have let these workers run
		// elsewhere. Their mask is set again to the allowed CPUs that are online now.
		struct cpumask online;
		cpumask_and(&online, &pool->attrs->cpumask, &wq_online_cpumask);
		struct worker *worker;
		list_for_each_entry(worker, &pool->workers, node)
			WARN_ON_ONCE(set_cpus_allowed_ptr(worker->task, &online) < 0);
	}
	return 0;
}

} // namespace

int workqueue_online_cpu(unsigned int cpu)
{
	if (!wq_early_done)
		return 0;
	mutex_guard g(&wq_pool_mutex);
	// Set first, because online_pool_cb and update_pod_pwqs work from wq_online_cpumask.
	cpumask_set_cpu(cpu, &wq_online_cpumask);
	if (wq_online)
		idr_for_each(&worker_pool_idr, online_pool_cb, &cpu);
	update_pod_pwqs(cpu, -1);
	return 0;
}

int workqueue_offline_cpu(unsigned int cpu)
{
	if (!wq_early_done)
		return 0;
	if (WARN_ON(cpu != (unsigned int)smp_processor_id()))
		return -1;
	for (auto &pool : cpu_worker_pools[cpu]) {
		mutex_guard g(&wq_pool_attach_mutex);
		{
			raw_spin_guard_irq pg(&pool.lock);
			struct worker *worker;
			list_for_each_entry(worker, &pool.workers, node)
				worker->flags |= WORKER_UNBOUND;
			pool.flags |= POOL_DISASSOCIATED;
			// The workers marked above no longer take part in the count, so it is reset to 0. With
			// nothing counted as running, the pool starts further workers for as long as items
			// wait, beginning with the kick below.
			pool.nr_running = 0;
			kick_pool(&pool);
		}
		struct worker *worker;
		list_for_each_entry(worker, &pool.workers, node)
			unbind_worker(worker);
	}
	mutex_guard g(&wq_pool_mutex);
	// The bit goes before the pods are computed, so wq_calc_pod_cpumask no longer counts this CPU
	// as online. For the active limits the CPU is passed as off_cpu as well.
	cpumask_clear_cpu(cpu, &wq_online_cpumask);
	update_pod_pwqs(cpu, (int)cpu);
	return 0;
}

namespace {

struct wq_drain_dead_softirq_work {
	struct work_struct work;
	struct worker_pool *pool;
	struct completion done;
};

// Runs as a BH item on a live CPU and works off the BH pool of the dead one. POOL_BH_DRAINING is
// set meanwhile, so that kick_pool raises the softirq here and sends nothing to a CPU that is
// gone.
void drain_dead_softirq_workfn(struct work_struct *work)
{
	auto *dead_work = container_of(work, struct wq_drain_dead_softirq_work, work);
	struct worker_pool *pool = dead_work->pool;
	{
		raw_spin_guard_irq g(&pool->lock);
		pool->flags |= POOL_BH_DRAINING;
	}
	bh_worker(list_first_entry(&pool->workers, struct worker, node));
	bool repeat;
	{
		raw_spin_guard_irq g(&pool->lock);
		pool->flags &= ~POOL_BH_DRAINING;
		repeat = need_more_worker(pool);
	}
	// bh_worker stops when its budget is used up. If items are left, the drain item queues itself
	// again instead of looping here, which lets other softirq work in between.
	if (repeat)
		queue_work(pool->attrs->nice == HIGHPRI_NICE_LEVEL ? system_bh_highpri_wq : system_bh_wq, &dead_work->work);
	else
		complete(&dead_work->done);
}

} // namespace

void workqueue_softirq_dead(unsigned int cpu)
{
	for (int i = 0; i < NR_STD_WORKER_POOLS; i++) {
		struct worker_pool *pool = &bh_worker_pools[cpu][i];
		if (!need_more_worker(pool))
			continue;
		// A stack record will do, because the loop waits for done before it goes on.
		struct wq_drain_dead_softirq_work dead_work;
		INIT_WORK(&dead_work.work, drain_dead_softirq_workfn);
		dead_work.pool = pool;
		init_completion(&dead_work.done);
		queue_work(i ? system_bh_highpri_wq : system_bh_wq, &dead_work.work);
		wait_for_completion(&dead_work.done);
	}
}

// The flag is set before the limits are adjusted, since wq_adjust_max_active reads it to decide on
// 0. Items that are already active go on, and freeze_workqueues_busy tells when they have
// finished.
void freeze_workqueues_begin(void)
{
	mutex_guard g(&wq_pool_mutex);
	WARN_ON_ONCE(workqueue_freezing);
	workqueue_freezing = true;
	struct workqueue_struct *wq;
	list_for_each_entry(wq, &workqueues, list) {
		mutex_guard m(&wq->mutex);
		wq_adjust_max_active(wq);
	}
}

// nr_active is read without the pool locks. With the limits at 0 no further items are activated,
// so the counts fall, and a change missed here shows at the next poll.
bool freeze_workqueues_busy(void)
{
	mutex_guard g(&wq_pool_mutex);
	WARN_ON_ONCE(!workqueue_freezing);
	struct workqueue_struct *wq;
	list_for_each_entry(wq, &workqueues, list) {
		if (!(wq->flags & WQ_FREEZABLE))
			continue;
		rcu_read_guard rg;
		struct pool_workqueue *pwq;
		for_each_pwq_rcu(pwq, wq) {
			WARN_ON_ONCE(pwq->nr_active < 0);
			if (pwq->nr_active)
				return true;
		}
	}
	return false;
}

// Brings the saved limits back and starts the items that piled up. It does nothing when no freeze
// is in force, so it can also be called after a freeze that was given up.
void thaw_workqueues(void)
{
	mutex_guard g(&wq_pool_mutex);
	if (!workqueue_freezing)
		return;
	workqueue_freezing = false;
	struct workqueue_struct *wq;
	list_for_each_entry(wq, &workqueues, list) {
		mutex_guard m(&wq->mutex);
		wq_adjust_max_active(wq);
	}
}

// ---------------------------------------------------------------------------
// Test views.

struct worker_pool *wq_pwq_pool(struct workqueue_struct *wq, int cpu) { return wq->cpu_pwq[cpu]->pool; }

bool wq_pool_busy_on(struct worker_pool *pool, struct work_struct *work)
{
	raw_spin_guard_irq g(&pool->lock);
	return find_worker_executing_work(pool, work) != nullptr;
}

namespace {

int count_pool_items(int id, void *p, void *data)
{
	struct worker_pool *pool = (struct worker_pool *)p;
	struct work_struct *work;
	raw_spin_guard_irq g(&pool->lock);
	list_for_each_entry(work, &pool->worklist, entry)
		(*(int *)data)++;
	return 0;
}

} // namespace

// Adds the items on the pools' worklists to those still held inactive, barriers included. The
// locks are taken one after another, so the sum is exact if nothing is queued or run meanwhile.
int wq_count_pending_items(void)
{
	int n = 0;
	idr_for_each(&worker_pool_idr, count_pool_items, &n);
	mutex_guard g(&wq_pool_mutex);
	struct workqueue_struct *wq;
	list_for_each_entry(wq, &workqueues, list) {
		struct pool_workqueue *pwq;
		for_each_pwq(pwq, wq) {
			raw_spin_guard_irq pg(&pwq->pool->lock);
			struct work_struct *work;
			list_for_each_entry(work, &pwq->inactive_works, entry)
				n++;
		}
	}
	return n;
}

namespace {

struct run_ctx {
	int limit;
	// Items run so far; barriers are not counted.
	int ran;
	// Set when a pool had something to do. Another pass over the pools then follows, as an item
	// may have queued work in a pool already visited.
	bool again;
};

int run_pool_items(int id, void *p, void *data)
{
	struct worker_pool *pool = (struct worker_pool *)p;
	auto *ctx = (struct run_ctx *)data;
	// A worker record without a task, lent to one pool after another. process_one_work skips the
	// steps meant for threads when task is null. Being static, the record can serve one caller at
	// a time.
	static struct worker stand_in;
	if (!stand_in.scheduled.next) {
		INIT_LIST_HEAD(&stand_in.scheduled);
		INIT_LIST_HEAD(&stand_in.entry);
	}
	stand_in.pool = pool;
	stand_in.flags = WORKER_PREP;
	raw_spin_lock_irq(&pool->lock);
	while (ctx->ran < ctx->limit && !list_empty(&pool->worklist)) {
		struct work_struct *work = list_first_entry(&pool->worklist, struct work_struct, entry);
		if (assign_work(work, &stand_in, nullptr)) {
			struct work_struct *w;
			while (ctx->ran < ctx->limit &&
			       (w = list_first_entry_or_null(&stand_in.scheduled, struct work_struct, entry))) {
				// Barriers run without being charged to the limit, so a flush in progress does not
				// use up the caller's count.
				if (w->func != wq_barrier_func)
					ctx->ran++;
				process_one_work(&stand_in, w);
			}
		}
		ctx->again = true;
	}
	raw_spin_unlock_irq(&pool->lock);
	return 0;
}

} // namespace

// Goes over the pools until a pass finds nothing to do or limit items have run, and returns how
// many ran. With a limit of 0 or less it returns 0 without looking at a pool.
int wq_run_pending_items(int limit)
{
	struct run_ctx ctx = {limit, 0, true};
	while (ctx.again && ctx.ran < limit) {
		ctx.again = false;
		idr_for_each(&worker_pool_idr, run_pool_items, &ctx);
	}
	return ctx.ran;
}

KERNEL_END
