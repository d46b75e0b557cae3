// The scheduler core: run queues and their clocks, queueing through the
// classes, the schedule path and context switch, and the explicit
// rescheduling points.
#include "morva/highmem.h"
#include "sched.h"
#include "morva/workqueue.h"
#include "morva/printk.h"
#include "morva/bug.h"
#include "asm/barrier.h"
#include "asm/switch_to.h"
#include "asm/mmu_context.h"

// Decides which task each CPU runs and carries out the switch. Tasks enter and leave a run queue
// through enqueue_task and dequeue_task, which maintain the clock and wait times and leave the
// ordering to the task's class. __schedule takes the run-queue lock with interrupts off, dequeues
// a task that blocks, picks the next and calls context_switch; the lock is then released by
// finish_task_switch on the incoming task's side. Other CPUs read on_rq and on_cpu to learn
// whether a task is queued, moving between queues or still executing, so the order in which these
// are written matters.
KERNEL_BEGIN

constinit struct rq runqueues[NR_CPUS] = {};
// Recognised by its address: while it heads a queue's list, queue_balance_callback adds nothing
// and splice_balance_callbacks leaves it in place.
constinit struct balance_callback balance_push_callback = {nullptr, balance_push};
constinit struct task_group root_task_group = {};

// Indexed by static_prio - MAX_RT_PRIO, so nice 0 is entry 20 with weight 1024. Neighbours differ
// by a factor of about 1.25 (1024 / 820), so one nice step shifts the balance between two
// competing tasks by a roughly constant share.
const int sched_prio_to_weight[40] = {
	/* -20 */ 88761, 71755, 56483, 46273, 36291,
	/* -15 */ 29154, 23254, 18705, 14949, 11916,
	/* -10 */ 9548,  7620,  6100,  4904,  3906,
	/*  -5 */ 3121,  2501,  1991,  1586,  1277,
	/*   0 */ 1024,  820,   655,   526,   423,
	/*   5 */ 335,   272,   215,   172,   137,
	/*  10 */ 110,   87,    70,    56,    45,
	/*  15 */ 36,    29,    23,    18,    15,
};

// 2^32 divided by the weight at the same index, which lets a division by weight become a multiply
// and a shift: 2^32 / 1024 = 4194304 at entry 20. A change to one table must be matched in the
// other.
const u32 sched_prio_to_wmult[40] = {
	/* -20 */ 48388,     59856,     76040,     92818,     118348,
	/* -15 */ 147320,    184698,    229616,    287308,    360437,
	/* -10 */ 449829,    563644,    704093,    875809,    1099582,
	/*  -5 */ 1376151,   1717300,   2157191,   2708050,   3363326,
	/*   0 */ 4194304,   5237765,   6557202,   8165337,   10153587,
	/*   5 */ 12820798,  15790321,  19976592,  24970740,  31350126,
	/*  10 */ 39045157,  49367440,  61356676,  76695844,  95443717,
	/*  15 */ 119304647, 148102320, 186737708, 238609294, 286331153,
};

namespace {

// Spinning on another CPU's progress: the lock code's wait for an event.
inline void cpu_relax() { __lock_wfe(); }

// Advances the clock used for load tracking. While a task runs, time is scaled by the CPU's
// capacity and frequency, so slower execution counts for less; when idle, the clock catches up
// with clock_task.
void update_rq_clock_pelt(struct rq *rq, s64 delta)
{
	if (rq->curr && !is_idle_task(rq->curr)) {
		// Each factor is a fraction of 1024: with both at 512, a delta of 1000 becomes 500 here
		// and 250 after the next line.
		u64 d = ((u64)delta * arch_scale_cpu_capacity(cpu_of(rq))) >> SCHED_CAPACITY_SHIFT;
		d = (d * arch_scale_freq_capacity(cpu_of(rq))) >> SCHED_CAPACITY_SHIFT;
		rq->clock_pelt += d;
		return;
	}
	rq->clock_pelt = rq->clock_task;
	rq->clock_idle = rq->clock;
	// The barriers order each value before its copy, and clock_idle before clock_pelt_idle. A
	// reader without the lock that loads them in the opposite order can detect a torn or
	// half-finished update by comparing value and copy.
	smp_wmb();
	rq->clock_idle_copy = rq->clock;
	smp_wmb();
	rq->clock_pelt_idle = rq->clock_pelt - rq->lost_idle_time;
	smp_wmb();
	rq->clock_pelt_idle_copy = rq->clock_pelt_idle;
}

// The detached list is run in the same lock section.
void do_balance_callbacks(struct rq *rq, struct balance_callback *head)
{
	while (head) {
		// The link is read and cleared before the call, so the callback may queue its own record
		// again; queue_balance_callback refuses a record whose next is still set.
		struct balance_callback *next = head->next;
		head->next = nullptr;
		head->func(rq);
		head = next;
	}
}

// Inside __schedule and finish_task_switch: takes the whole list,
// balance_push_callback included.
void __balance_callbacks(struct rq *rq)
{
	// Detached before running, so records queued by the callbacks start a new list instead of
	// changing the one being walked.
	struct balance_callback *head = rq->balance_callback;
	rq->balance_callback = nullptr;
	do_balance_callbacks(rq, head);
}

void sched_info_enqueue(struct rq *rq, struct task_struct *p)
{
	// Zero means not waiting. A start time already set is kept, so the wait is measured from its
	// beginning.
	if (!p->sched_info.last_queued)
		p->sched_info.last_queued = rq_clock(rq);
}

void sched_info_dequeue(struct rq *rq, struct task_struct *p)
{
	// Closes a wait that ends without the task having run, such as a move to another queue. The
	// time still counts as run delay, but pcount does not rise.
	if (!p->sched_info.last_queued)
		return;
	u64 delta = rq_clock(rq) - p->sched_info.last_queued;
	p->sched_info.last_queued = 0;
	p->sched_info.run_delay += delta;
	rq->rq_sched_info.run_delay += delta;
}

// Queue-delay statistics around a switch.
void sched_info_switch(struct rq *rq, struct task_struct *prev, struct task_struct *next)
{
	if (prev != rq->idle) {
		rq->rq_cpu_time += rq->clock - prev->sched_info.last_arrival;
		// A task switched out while still runnable begins waiting now; one that is blocking does
		// not.
		if (__atomic_load_n(&prev->__state, __ATOMIC_RELAXED) == TASK_RUNNING && !prev->sched_info.last_queued)
			prev->sched_info.last_queued = rq->clock;
	}
	if (next != rq->idle && next->sched_info.last_queued) {
		u64 delta = rq->clock - next->sched_info.last_queued;
		next->sched_info.run_delay += delta;
		rq->rq_sched_info.run_delay += delta;
		next->sched_info.last_queued = 0;
		next->sched_info.last_arrival = rq->clock;
		next->sched_info.pcount++;
		rq->rq_sched_info.pcount++;
	}
}

} // namespace

void raw_spin_rq_lock_nested(struct rq *rq, int subclass) { raw_spin_lock(rq_lockp(rq)); }
int raw_spin_rq_trylock(struct rq *rq) { return raw_spin_trylock(rq_lockp(rq)); }
void raw_spin_rq_unlock(struct rq *rq) { raw_spin_unlock(rq_lockp(rq)); }

// For callers that already hold p->pi_lock, as do_set_cpus_allowed does; task_rq_lock takes that
// lock as well.
struct rq *__task_rq_lock(struct task_struct *p, struct rq_flags *rf)
{
	for (;;) {
		struct rq *rq = task_rq(p);
		raw_spin_rq_lock(rq);
		// The task may have moved between reading its run queue and getting the lock, so both
		// conditions are checked again under the lock. If either fails, the lock is dropped before
		// waiting, since the CPU moving the task may need it to finish.
		if (rq == task_rq(p) && !task_on_rq_migrating(p)) {
			rq_pin_lock(rq, rf);
			return rq;
		}
		raw_spin_rq_unlock(rq);
		while (task_on_rq_migrating(p))
			cpu_relax();
	}
}

struct rq *task_rq_lock(struct task_struct *p, struct rq_flags *rf)
{
	// The order is pi_lock first, then the run-queue lock. Both are released before spinning on a
	// migration, and interrupts are restored, so the wait does not hold up this CPU.
	for (;;) {
		rf->flags = _raw_spin_lock_irqsave(&p->pi_lock);
		struct rq *rq = task_rq(p);
		raw_spin_rq_lock(rq);
		if (rq == task_rq(p) && !task_on_rq_migrating(p)) {
			rq_pin_lock(rq, rf);
			return rq;
		}
		raw_spin_rq_unlock(rq);
		raw_spin_unlock_irqrestore(&p->pi_lock, rf->flags);
		while (task_on_rq_migrating(p))
			cpu_relax();
	}
}

void double_rq_lock(struct rq *rq1, struct rq *rq2)
{
	if (rq1 == rq2) {
		raw_spin_rq_lock(rq1);
	} else {
		// The lower CPU number is locked first whatever the argument order. For CPUs 5 and 2, both
		// callers take 2 and then 5, so two CPUs locking the same pair cannot deadlock.
		if (cpu_of(rq1) > cpu_of(rq2)) {
			struct rq *t = rq1;
			rq1 = rq2;
			rq2 = t;
		}
		raw_spin_rq_lock(rq1);
		raw_spin_rq_lock_nested(rq2, 1);
	}
	// Drops RQCF_UPDATED but keeps the skip bits: the clocks are not yet current in this lock
	// section, and the caller has to update them before relying on them.
	rq1->clock_update_flags &= (RQCF_REQ_SKIP | RQCF_ACT_SKIP);
	rq2->clock_update_flags &= (RQCF_REQ_SKIP | RQCF_ACT_SKIP);
}

void double_rq_unlock(struct rq *rq1, struct rq *rq2)
{
	raw_spin_rq_unlock(rq1);
	if (rq1 != rq2)
		raw_spin_rq_unlock(rq2);
}

u64 sched_clock_cpu(int cpu) { return sched_clock(); }

// Brings the queue's clocks up to now. With RQCF_ACT_SKIP set, the earlier reading stands.
void update_rq_clock(struct rq *rq)
{
	if (rq->clock_update_flags & RQCF_ACT_SKIP)
		return;
	rq->clock_update_flags |= RQCF_UPDATED;
	s64 delta = (s64)(sched_clock_cpu(cpu_of(rq)) - rq->clock);
	// The clock never goes backwards: a reading behind the stored value leaves all the clocks
	// unchanged, though the queue is still marked updated.
	if (delta < 0)
		return;
	rq->clock += (u64)delta;
	rq->clock_task += (u64)delta;
	update_rq_clock_pelt(rq, delta);
}

// Freezes the clock for a loop that would otherwise read it on each pass. Update the clock before
// calling this, and end with rq_clock_stop_loop_update; nesting triggers the warning.
void rq_clock_start_loop_update(struct rq *rq)
{
	WARN_ONCE(rq->clock_update_flags & RQCF_ACT_SKIP, "rq->clock_update_flags & RQCF_ACT_SKIP");
	rq->clock_update_flags |= RQCF_ACT_SKIP;
}

void rq_clock_stop_loop_update(struct rq *rq) { rq->clock_update_flags &= ~RQCF_ACT_SKIP; }

void set_load_weight(struct task_struct *p, bool update_load)
{
	struct load_weight lw;
	if (idle_policy(p->policy)) {
		lw.weight = WEIGHT_IDLEPRIO;
		lw.weight_inv = WMULT_IDLEPRIO;
	} else {
		// Must fall in 0..39. A static_prio of 125 gives index 25 and weight 335.
		int prio = p->static_prio - MAX_RT_PRIO;
		lw.weight = (unsigned long)sched_prio_to_weight[prio];
		lw.weight_inv = sched_prio_to_wmult[prio];
	}
	// A task already in a class with a reweight hook goes through it, so that the queue's load
	// sums can follow the change; otherwise the weight is simply stored.
	if (update_load && p->sched_class && p->sched_class->reweight_task)
		p->sched_class->reweight_task(task_rq(p), p, &lw);
	else
		p->se.load = lw;
}

void add_nr_running(struct rq *rq, unsigned int count)
{
	unsigned int prev = rq->nr_running;
	rq->nr_running = prev + count;
	// Only the step from below two to two or more marks the root domain overloaded, for example 1
	// + 1. The flag is read first so that a line shared by many CPUs is not written needlessly.
	// sub_nr_running does not clear it.
	if (prev < 2 && rq->nr_running >= 2 && rq->rd && !__atomic_load_n(&rq->rd->overloaded, __ATOMIC_RELAXED))
		__atomic_store_n(&rq->rd->overloaded, 1, __ATOMIC_RELAXED);
}

void sub_nr_running(struct rq *rq, unsigned int count) { rq->nr_running -= count; }

void enqueue_task(struct rq *rq, struct task_struct *p, int flags)
{
	if (!(flags & ENQUEUE_NOCLOCK))
		update_rq_clock(rq);
	// The class runs after the clock update, so it sees current time. ENQUEUE_RESTORE pairs with
	// DEQUEUE_SAVE, as in __do_set_cpus_allowed: the task leaves only for a moment, and its wait
	// statistics are left alone.
	p->sched_class->enqueue_task(rq, p, flags);
	if (flags & ENQUEUE_RESTORE)
		return;
	sched_info_enqueue(rq, p);
}

// Returns what the class reports. False means the task stays queued although it asked to sleep,
// and __schedule then must not call __block_task.
bool dequeue_task(struct rq *rq, struct task_struct *p, int flags)
{
	if (!(flags & DEQUEUE_NOCLOCK))
		update_rq_clock(rq);
	if (!(flags & DEQUEUE_SAVE))
		sched_info_dequeue(rq, p);
	return p->sched_class->dequeue_task(rq, p, flags);
}

// Second half of a move when on_rq is MIGRATING, otherwise a plain activation. QUEUED is stored
// only after the enqueue, so lockers spinning on MIGRATING do not proceed too early.
void activate_task(struct rq *rq, struct task_struct *p, int flags)
{
	if (task_on_rq_migrating(p))
		flags |= ENQUEUE_MIGRATED;
	if (flags & ENQUEUE_MIGRATED)
		sched_mm_cid_migrate_to(rq, p);
	enqueue_task(rq, p, flags);
	__atomic_store_n(&p->on_rq, TASK_ON_RQ_QUEUED, __ATOMIC_RELAXED);
}

// First half of a move between queues. MIGRATING is set before the dequeue, so task_rq_lock on
// another CPU backs off until activate_task finishes. Sleeping tasks take the dequeue_task and
// __block_task path instead.
void deactivate_task(struct rq *rq, struct task_struct *p, int flags)
{
	WARN_ON_ONCE(flags & DEQUEUE_SLEEP);
	__atomic_store_n(&p->on_rq, TASK_ON_RQ_MIGRATING, __ATOMIC_RELAXED);
	dequeue_task(rq, p, flags);
}

// Within one class, the class decides whether p should preempt; a higher class always asks for a
// reschedule, and a lower one never does.
void wakeup_preempt(struct rq *rq, struct task_struct *p, int flags)
{
	struct task_struct *curr = rq->curr;
	if (p->sched_class == curr->sched_class)
		curr->sched_class->wakeup_preempt(rq, p, flags);
	else if (sched_class_above(p->sched_class, curr->sched_class))
		resched_curr(rq);
	// The switch that follows updates the clock anyway.
	if (task_on_rq_queued(curr) && test_tsk_need_resched(curr))
		rq_clock_skip_update(rq);
}

// Used with set_next_task as a pair around a change to the running task, which puts it back into
// its class's bookkeeping and then takes it out again. The null third argument says that no
// successor is known.
void put_prev_task(struct rq *rq, struct task_struct *prev)
{
	WARN_ON_ONCE(rq->curr != prev);
	prev->sched_class->put_prev_task(rq, prev, nullptr);
}

void set_next_task(struct rq *rq, struct task_struct *next) { next->sched_class->set_next_task(rq, next, false); }

void put_prev_set_next_task(struct rq *rq, struct task_struct *prev, struct task_struct *next)
{
	// Cleared on prev before being set on next: when both are the same task, the opposite order
	// would wipe the server just handed over. For the same reason this comes before the early
	// return.
	prev->dl_server = nullptr;
	next->dl_server = rq->dl_server;
	rq->dl_server = nullptr;
	if (next == prev)
		return;
	prev->sched_class->put_prev_task(rq, prev, next);
	next->sched_class->set_next_task(rq, next, true);
}

// Judged by the prio argument, not by p's own fields, so a caller can ask before changing the
// task.
const struct sched_class *__setscheduler_class(struct task_struct *p, int prio)
{
	if (dl_prio(prio))
		return &dl_sched_class;
	if (rt_prio(prio))
		return &rt_sched_class;
	return &fair_sched_class;
}

// Called after p->sched_class changes but before p is queued in the new class; check_class_changed
// reports the finished change.
void check_class_changing(struct rq *rq, struct task_struct *p, const struct sched_class *prev_class)
{
	if (prev_class != p->sched_class && p->sched_class->switching_to)
		p->sched_class->switching_to(rq, p);
}

void check_class_changed(struct rq *rq, struct task_struct *p, const struct sched_class *prev_class, int oldprio)
{
	if (prev_class != p->sched_class) {
		if (prev_class->switched_from)
			prev_class->switched_from(rq, p);
		p->sched_class->switched_to(rq, p);
	} else if (oldprio != p->prio || dl_prio(p->prio)) {
		p->sched_class->prio_changed(rq, p, oldprio);
	}
}

// The stopper runs at FIFO priority 99 in the stop class; the policy
// calls that would set it do not exist yet, so its fields are set here.
void sched_set_stop_task(int cpu, struct task_struct *stop)
{
	struct rq *rq = cpu_rq(cpu);
	struct task_struct *old_stop = rq->stop;
	if (stop) {
		stop->policy = SCHED_FIFO;
		stop->rt_priority = MAX_RT_PRIO - 1;
		// Kernel priority runs opposite to rt_priority: 100 - 1 - 99 = 0, the highest real-time
		// value.
		stop->normal_prio = stop->prio = 0;
		stop->sched_class = &stop_sched_class;
	}
	rq->stop = stop;
	if (old_stop)
		old_stop->sched_class = &rt_sched_class;
}

// A queued record's next link is set, except at the end of the list: the
// walk keeps a record queued last from being queued again into a cycle.
void queue_balance_callback(struct rq *rq, struct balance_callback *head, void (*func)(struct rq *rq))
{
	if (head->next || rq->balance_callback == &balance_push_callback)
		return;
	for (struct balance_callback *cb = rq->balance_callback; cb; cb = cb->next)
		if (cb == head)
			return;
	head->func = func;
	// Added at the head, so the callbacks run in reverse order of queueing.
	head->next = rq->balance_callback;
	rq->balance_callback = head;
}

// Detaches the callbacks so the caller can drop its run-queue lock and then pass them to
// balance_callbacks, which takes the lock again.
struct balance_callback *splice_balance_callbacks(struct rq *rq)
{
	struct balance_callback *head = rq->balance_callback;
	if (!head || head == &balance_push_callback)
		return nullptr;
	rq->balance_callback = nullptr;
	return head;
}

void balance_callbacks(struct rq *rq, struct balance_callback *head)
{
	if (!head)
		return;
	unsigned long flags = _raw_spin_lock_irqsave(rq_lockp(rq));
	do_balance_callbacks(rq, head);
	raw_spin_unlock_irqrestore(rq_lockp(rq), flags);
}

// CPUs are never taken down here: nothing to push away.
void balance_push(struct rq *rq) {}

// Runtime over period as a fixed-point fraction with 20 fractional bits. 950000 of 1000000 gives
// 996147, about 0.95 of 1 << 20; unlimited runtime counts as one whole CPU, and a zero period
// gives 0.
unsigned long to_ratio(u64 period, u64 runtime)
{
	if (runtime == ~0ull)
		return 1ul << 20;
	if (period == 0)
		return 0;
	return (unsigned long)((runtime << 20) / period);
}

int task_curr(const struct task_struct *p) { return cpu_rq((int)task_cpu(p))->curr == p; }
struct task_struct *curr_task(int cpu) { return cpu_rq(cpu)->curr; }
struct task_struct *idle_task(int cpu) { return cpu_rq(cpu)->idle; }
bool single_task_running(void) { return this_rq()->nr_running == 1; }
unsigned int nr_iowait_cpu(int cpu) { return (unsigned int)atomic_read(&cpu_rq(cpu)->nr_iowait); }

// Reads without the lock, so the answer may be out of date as soon as it returns. A pending remote
// wakeup counts as busy even though its task is not yet in nr_running.
int idle_cpu(int cpu)
{
	struct rq *rq = cpu_rq(cpu);
	if (READ_ONCE(rq->curr) != rq->idle)
		return 0;
	if (READ_ONCE(rq->nr_running))
		return 0;
	if (READ_ONCE(rq->ttwu_pending))
		return 0;
	return 1;
}

int available_idle_cpu(int cpu) { return idle_cpu(cpu); }

// Run-time charge of the running task without virtual time (the stop
// class's; the fair class adds its own).
s64 update_curr_common(struct rq *rq) { return update_curr_se(rq, &rq->curr->se); }

// Completes a sleep after the class has let the task go. The counters are raised before on_rq
// clears, because after that store a waker may take p over and its fields must not be touched
// here.
void __block_task(struct rq *rq, struct task_struct *p)
{
	if (p->sched_contributes_to_load)
		rq->nr_uninterruptible++;
	if (p->in_iowait)
		atomic_inc(&rq->nr_iowait);
	// A waker that sees on_rq 0 sees the dequeue done.
	__atomic_store_n(&p->on_rq, 0, __ATOMIC_RELEASE);
}

// The five classes in priority order. The deadline and real-time classes
// have no operations yet: nothing gives a task their priorities so far.
const struct sched_class sched_class_table[5] = {
	{
		.enqueue_task = enqueue_task_stop,
		.dequeue_task = dequeue_task_stop,
		.yield_task = yield_task_stop,
		.wakeup_preempt = wakeup_preempt_stop,
		.balance = balance_stop,
		.pick_task = pick_task_stop,
		.put_prev_task = put_prev_task_stop,
		.set_next_task = set_next_task_stop,
		.select_task_rq = select_task_rq_stop,
		.task_tick = task_tick_stop,
		.switched_to = switched_to_stop,
		.prio_changed = prio_changed_stop,
		.update_curr = update_curr_stop,
	},
	{},
	{},
	{
		.enqueue_task = enqueue_task_fair,
		.dequeue_task = dequeue_task_fair,
		.yield_task = yield_task_fair,
		.yield_to_task = yield_to_task_fair,
		.wakeup_preempt = check_preempt_wakeup_fair,
		.balance = balance_fair,
		.pick_task = pick_task_fair,
		.pick_next_task = __pick_next_task_fair,
		.put_prev_task = put_prev_task_fair,
		.set_next_task = set_next_task_fair,
		.select_task_rq = select_task_rq_fair,
		.migrate_task_rq = migrate_task_rq_fair,
		.task_tick = task_tick_fair,
		.task_dead = task_dead_fair,
		.switched_from = switched_from_fair,
		.switched_to = switched_to_fair,
		.prio_changed = prio_changed_fair,
		.get_rr_interval = get_rr_interval_fair,
		.update_curr = update_curr_fair,
	},
	{
		.dequeue_task = dequeue_task_idle,
		.wakeup_preempt = wakeup_preempt_idle,
		.balance = balance_idle,
		.pick_task = pick_task_idle,
		.put_prev_task = put_prev_task_idle,
		.set_next_task = set_next_task_idle,
		.select_task_rq = select_task_rq_idle,
		.task_tick = task_tick_idle,
		.switched_to = switched_to_idle,
		.prio_changed = prio_changed_idle,
		.update_curr = update_curr_idle,
	},
};

// --- the schedule path -------------------------------------------------------

void __schedule_bug(struct task_struct *prev)
{
	// Stays quiet while an oops is being printed, so this report does not mix with it.
	if (oops_in_progress)
		return;
	printk(KERN_ERR "BUG: scheduling while atomic: %s/%d/0x%08x\n", prev->comm, prev->pid, preempt_count());
	check_panic_on_warn("scheduling while atomic");
	dump_stack();
	add_taint(TAINT_WARN, LOCKDEP_STILL_OK);
}

namespace {

// The pick, class by class.
struct task_struct *__pick_next_task(struct rq *rq, struct task_struct *prev, struct rq_flags *rf)
{
	rq->dl_server = nullptr;
	// Shortcut for when each runnable task is fair and prev is not of a higher class: the fair
	// class is asked directly. RETRY_TASK means the situation changed during the pick, so the full
	// walk below is used; null means nothing is runnable and the idle task is taken.
	if (!sched_class_above(prev->sched_class, &fair_sched_class) && rq->nr_running == rq->cfs.h_nr_queued) {
		struct task_struct *p = pick_next_task_fair(rq, prev, rf);
		if (p != RETRY_TASK) {
			if (!p) {
				p = pick_task_idle(rq);
				put_prev_set_next_task(rq, prev, p);
			}
			return p;
		}
	}
	// From prev's class downwards, each class may pull work from other CPUs; the first one to
	// report work ends the walk. The pick then starts again from the highest class, since
	// balancing may have let a higher task arrive.
	for_class_range(cls, prev->sched_class, &idle_sched_class) {
		if (cls->balance && cls->balance(rq, prev, rf))
			break;
	}
	for_each_class(cls) {
		// A pick_next_task hook must do the put and set itself; after the simpler pick_task hook
		// they are done here.
		if (cls->pick_next_task) {
			struct task_struct *p = cls->pick_next_task(rq, prev);
			if (p)
				return p;
		} else if (cls->pick_task) {
			struct task_struct *p = cls->pick_task(rq);
			if (p) {
				put_prev_set_next_task(rq, prev, p);
				return p;
			}
		}
	}
	BUG(); // the idle class always has its task
}

void finish_lock_switch(struct rq *rq)
{
	// The callbacks need the run-queue lock, so they run before it is released. This lock was
	// taken by the task that called __schedule, not by the one now running.
	__balance_callbacks(rq);
	raw_spin_rq_unlock(rq);
	local_irq_enable();
}

struct rq *context_switch(struct rq *rq, struct task_struct *prev, struct task_struct *next, struct rq_flags *rf)
{
	sched_info_switch(rq, prev, next);
	// Set under the run-queue lock before the switch, so no other CPU sees next as off-CPU while
	// it is starting here.
	__atomic_store_n(&next->on_cpu, 1, __ATOMIC_RELAXED);

	if (!next->mm) {
		// A kernel thread borrows the address space in use.
		next->active_mm = prev->active_mm;
		// Borrowing from a user task takes a reference on the address space. From one kernel
		// thread to another, the existing reference passes along with active_mm, so the count
		// stays the same and prev gives up its pointer.
		if (prev->mm) {
			if (prev->active_mm)
				atomic_inc(&prev->active_mm->mm_count);
		} else {
			prev->active_mm = nullptr;
		}
	} else {
		if (next->mm != prev->active_mm && next->mm->membarrier_state != rq->membarrier_state)
			rq->membarrier_state = next->mm->membarrier_state;
		bool seen = cpumask_test_cpu((unsigned int)cpu_of(rq), mm_cpumask(next->mm));
		if (!seen)
			cpumask_set_cpu((unsigned int)cpu_of(rq), mm_cpumask(next->mm));
		// Skipped when a kernel thread returns to the same address space it borrowed and this CPU
		// is already in its mask: the hardware still has it loaded.
		if (!seen || next->mm != prev->active_mm)
			check_and_switch_context(next->mm, next);
		if (!prev->mm) {
			// The borrowed reference cannot be dropped here, with the run-queue lock held and the
			// switch still ahead, so it is parked for finish_task_switch.
			rq->prev_mm = prev->active_mm;
			prev->active_mm = nullptr;
		}
		next->active_mm = next->mm;
	}
	switch_mm_cid(rq, prev, next);
	rq_unpin_lock(rq, rf);

	// Local kmaps follow their task: off this CPU's slots now, back after the switch.
	if (unlikely(prev->kmap_ctrl.idx))
		__kmap_local_sched_out();
	struct task_struct *last;
	// Returns only when this task is next switched in, perhaps much later and on another CPU. If A
	// switches to B, B to C and C back to A, A's saved prev is still A, while last is C, the task
	// whose switch must be finished.
	switch_to(prev, next, last);
	asm volatile("" : : : "memory");
	return finish_task_switch(last);
}

} // namespace

struct rq *finish_task_switch(struct task_struct *prev)
{
	// Looked up again because the resumed task may be on a different CPU from the one where it
	// called __schedule.
	struct rq *rq = this_rq();
	struct mm_struct *mm = rq->prev_mm;
	if (preempt_count() != 0) {
		WARN_ONCE(1, "corrupted preempt_count: %s/%d/0x%x\n", get_current()->comm, get_current()->pid,
			  preempt_count());
		preempt_count_set(0);
	}
	// Cleared while the lock is still held, so the parked reference is dropped exactly once.
	rq->prev_mm = nullptr;
	// Must be read before on_cpu clears. Afterwards prev may run elsewhere and even die there, and
	// a late read of TASK_DEAD would release it twice.
	unsigned int prev_state = __atomic_load_n(&prev->__state, __ATOMIC_RELAXED);
	// From here another CPU may run prev.
	__atomic_store_n(&prev->on_cpu, 0, __ATOMIC_RELEASE);
	struct task_struct *curr = get_current();
	if (unlikely(curr->kmap_ctrl.idx))
		__kmap_local_sched_in();
	finish_lock_switch(rq);
	if (curr->flags & PF_BLOCK_TS)
		curr->flags &= ~PF_BLOCK_TS;
	// Freeing an address space can take long, so it waits until the lock is released and
	// interrupts are on.
	if (mm && atomic_dec_and_test(&mm->mm_count))
		__mmdrop(mm);
	// A dead task cannot drop its own stack while running on it, so the next task does it here,
	// after on_cpu has cleared.
	if (prev_state == TASK_DEAD) {
		if (prev->sched_class->task_dead)
			prev->sched_class->task_dead(prev);
		put_task_stack(prev);
		put_task_struct_rcu_user(prev);
	}
	return rq;
}

namespace {

// Runs one scheduling pass; callers loop while need_resched is set. With SM_PREEMPT, a task that
// has set a sleep state but not yet called schedule() stays queued; dequeuing it could leave it
// asleep before it had checked its wake condition.
void __schedule(int sched_mode)
{
	int cpu = smp_processor_id();
	struct rq *rq = cpu_rq(cpu);
	struct task_struct *prev = rq->curr;
	bool preempt = sched_mode == SM_PREEMPT;

	if (unlikely(preempt_count() != 0)) {
		__schedule_bug(prev);
		preempt_count_set(0);
	}

	local_irq_disable();
	rcu_note_context_switch(preempt);

	struct rq_flags rf;
	rq_lock(rq, &rf);
	// The shift turns a skip requested by wakeup_preempt into an active one, so the update on the
	// next line is left out. The flags are then reset, which lets the skip apply just once.
	rq->clock_update_flags <<= 1;
	update_rq_clock(rq);
	rq->clock_update_flags = RQCF_UPDATED;

	// Counts as involuntary unless the non-preempt branch below finds a sleep state.
	unsigned long *switch_count = &prev->nivcsw;
	unsigned int prev_state = __atomic_load_n(&prev->__state, __ATOMIC_RELAXED);
	struct task_struct *next;

	if (sched_mode == SM_IDLE) {
		// With nothing to run, the idle task carries on without a pick. Otherwise it goes to the
		// normal pick, without being dequeued.
		if (!rq->nr_running) {
			clear_tsk_need_resched(prev);
			rq->last_seen_need_resched_ns = 0;
			next = prev;
			goto keep;
		}
	} else if (!preempt && prev_state) {
		// A signal that this kind of sleep accepts cancels the sleep: the task becomes runnable
		// again and stays queued.
		if (signal_pending_state(prev_state, prev)) {
			__atomic_store_n(&prev->__state, TASK_RUNNING, __ATOMIC_RELAXED);
		} else {
			// Only uninterruptible sleep adds to the load average, and not when the state also
			// carries TASK_NOLOAD or TASK_FROZEN. __block_task uses the result.
			prev->sched_contributes_to_load =
				(prev_state & TASK_UNINTERRUPTIBLE) && !(prev_state & TASK_NOLOAD) && !(prev_state & TASK_FROZEN);
			int flags = DEQUEUE_SLEEP | DEQUEUE_NOCLOCK;
			if (prev_state & TASK_SPECIAL_STATES)
				flags |= DEQUEUE_SPECIAL;
			// A fair task that is not eligible stays queued (delayed)
			// until its class blocks it.
			if (dequeue_task(rq, prev, flags))
				__block_task(rq, prev);
		}
		switch_count = &prev->nvcsw;
	}

	// Done while prev still has on_cpu set and the lock is held, so its mask is narrowed to this
	// CPU before another CPU can choose a place for it.
	migrate_disable_switch(rq, prev);
	next = __pick_next_task(rq, prev, &rf);
	// Cleared after the pick, which has already answered any request made up to now.
	clear_tsk_need_resched(prev);
	rq->last_seen_need_resched_ns = 0;

	if (next != prev) {
		rq->curr = next;
		rq->nr_switches++;
		++*switch_count;
		// The lock and interrupts are handled by finish_task_switch, so this path returns without
		// touching rf again.
		context_switch(rq, prev, next, &rf);
		return;
	}
keep:
	rq_unpin_lock(rq, &rf);
	__balance_callbacks(rq);
	raw_spin_rq_unlock(rq);
	local_irq_enable();
}

} // namespace

void schedule(void)
{
	struct task_struct *tsk = get_current();
	// The worker hook runs before __schedule, while the task can still wake a colleague; once it
	// is dequeued it would be too late.
	if (__atomic_load_n(&tsk->__state, __ATOMIC_RELAXED) != TASK_RUNNING) {
		WARN_ONCE(__atomic_load_n(&tsk->__state, __ATOMIC_RELAXED) & TASK_RTLOCK_WAIT,
			  "current->__state & TASK_RTLOCK_WAIT");
		// A blocking worker lets its pool wake another one.
		if (tsk->flags & PF_WQ_WORKER)
			wq_worker_sleeping(tsk);
	}
	do {
		__schedule(SM_NONE);
	} while (need_resched());
	if (tsk->flags & PF_WQ_WORKER)
		wq_worker_running(tsk);
}

void schedule_preempt_disabled(void) { schedule(); }

// The idle task's own loop. It must stay TASK_RUNNING, since SM_IDLE has no path that dequeues it.
void schedule_idle(void)
{
	WARN_ON_ONCE(__atomic_load_n(&get_current()->__state, __ATOMIC_RELAXED) != TASK_RUNNING);
	do {
		__schedule(SM_IDLE);
	} while (need_resched());
}

// Voluntary rescheduling point, used for instance before a completion wait. SM_PREEMPT keeps the
// task queued whatever its state; when no switch is needed, RCU is still told of a quiescent
// state. Returns 1 only if it scheduled.
int __cond_resched(void)
{
	if (!preempt_count() && need_resched() && !irqs_disabled()) {
		do {
			__schedule(SM_PREEMPT);
		} while (need_resched());
		return 1;
	}
	rcu_all_qs();
	return 0;
}

// A return of 1 means the lock was dropped and taken again, so the caller must recheck whatever it
// protects. The two rwlock variants follow the same contract.
int __cond_resched_lock(spinlock_t *lock)
{
	if (preempt_count() || !need_resched())
		return 0;
	spin_unlock(lock);
	__cond_resched();
	spin_lock(lock);
	return 1;
}

int __cond_resched_rwlock_read(rwlock_t *lock)
{
	if (preempt_count() || !need_resched())
		return 0;
	read_unlock(lock);
	__cond_resched();
	read_lock(lock);
	return 1;
}

int __cond_resched_rwlock_write(rwlock_t *lock)
{
	if (preempt_count() || !need_resched())
		return 0;
	write_unlock(lock);
	__cond_resched();
	write_lock(lock);
	return 1;
}

// Marks the task so that __block_task counts its sleep as I/O wait. The old value is returned as a
// token for io_schedule_finish, so nested use works: an inner pair that finds 1 puts 1 back.
int io_schedule_prepare(void)
{
	struct task_struct *tsk = get_current();
	int old = tsk->in_iowait;
	tsk->in_iowait = 1;
	return old;
}

void io_schedule_finish(int token) { get_current()->in_iowait = token ? 1 : 0; }

void io_schedule(void)
{
	int token = io_schedule_prepare();
	schedule();
	io_schedule_finish(token);
}

long io_schedule_timeout(long timeout)
{
	int token = io_schedule_prepare();
	long ret = schedule_timeout(timeout);
	io_schedule_finish(token);
	return ret;
}

void do_task_dead(void)
{
	struct task_struct *tsk = get_current();
	{
		// Taking pi_lock waits out a waker already working on this task, which could otherwise
		// overwrite TASK_DEAD with a runnable state.
		raw_spin_guard_irqsave g(&tsk->pi_lock);
		__atomic_store_n(&tsk->__state, TASK_DEAD, __ATOMIC_RELAXED);
	}
	tsk->flags |= PF_NOFREEZE;
	// Dequeues the task for good; the next task's finish_task_switch sees TASK_DEAD and drops the
	// references. Control never comes back, hence the BUG.
	__schedule(SM_NONE);
	BUG();
}

// The first code a new task runs after its first switch.
void schedule_tail(struct task_struct *prev) { finish_task_switch(prev); }

// Preemption on return from an interrupt. Interrupts are off on entry and on exit; __schedule
// leaves them on, so they are disabled again before need_resched is tested, and a request cannot
// slip in between the last test and the return.
void preempt_schedule_irq(void)
{
	BUG_ON(preempt_count() || !irqs_disabled());
	do {
		local_irq_enable();
		__schedule(SM_PREEMPT);
		local_irq_disable();
	} while (need_resched());
}

KERNEL_END
