// Waiting for tree RCU: the blocking wait, polled grace periods and the
// barrier that waits for every callback already queued.
#define MODULE_PARAM_PREFIX "rcutree."
#include "tree.h"
#include "morva/rcupdate_wait.h"
#include "morva/sched.h"
#include "morva/jiffies.h"
#include "morva/cpumask.h"
#include "morva/smp.h"
#include "morva/moduleparam.h"
#include "morva/kstrtox.h"
#include "morva/sprintf.h"
#include "morva/errno.h"
#include "asm/irqflags.h"

// Offers three ways to wait for RCU. Polled waits hand out a cookie and ask the grace-period
// thread for a matching grace period; blocking waits queue a callback and sleep until it runs,
// except in early boot, where advancing the sequence numbers is enough. The barrier puts a marker
// behind the callbacks of each CPU that has some and sleeps until the last marker is invoked.
// Sequence snapshots let a caller leave early when someone else's work already covers its request.
KERNEL_BEGIN

// --- polled grace periods ------------------------------------------------------

CXX_BEGIN
namespace {

// The root lock orders the polled marks once start-up prepared a CPU.
template <typename F> void with_root_if_online(F f)
{
	// The function runs on both paths; only the locking differs.
	struct rcu_node *rnp = rcu_get_root();
	if (!READ_ONCE(rcu_state.cpus_online)) {
		f();
		return;
	}
	raw_spin_guard_irqsave g(&rnp->lock);
	f();
}

} // namespace
CXX_END

void rcu_poll_gp_seq_start_unlocked(unsigned long *snap)
{
	with_root_if_online([snap] {
		// A polled period already under way is joined, not restarted, so two starters receive the
		// same snapshot and only the first matching end closes it.
		if (!seq_state(rcu_state.gp_seq_polled))
			seq_begin(&rcu_state.gp_seq_polled);
		*snap = rcu_state.gp_seq_polled;
	});
}

void rcu_poll_gp_seq_end_unlocked(unsigned long *snap)
{
	with_root_if_online([snap] {
		// A mismatch means another caller already ended this period, so the sequence must not move
		// again; zeroing the snapshot makes a repeated end harmless. On a match both shared
		// snapshots are cleared, because the normal and expedited sides may have joined the same
		// period.
		if (*snap && *snap == rcu_state.gp_seq_polled) {
			seq_end(&rcu_state.gp_seq_polled);
			rcu_state.polled_snap = 0;
			rcu_state.polled_exp_snap = 0;
		} else {
			*snap = 0;
		}
	});
}

void start_poll_synchronize_rcu_common(void)
{
	// Interrupts go off before the CPU number is read, so the task cannot move away from the
	// rcu_data it picked. The wake-up waits until the lock is dropped.
	unsigned long flags = arch_local_irq_save();
	struct rcu_data *rdp = rcu_rdp((int)smp_processor_id());
	struct rcu_node *rnp = rdp->leaf;
	raw_spin_lock(&rnp->lock);
	bool needwake = rcu_start_this_gp(rnp, rdp, seq_snap(&rcu_state.gp_seq));
	raw_spin_unlock_irqrestore(&rnp->lock, flags);
	if (needwake)
		rcu_gp_kthread_wake();
}

unsigned long start_poll_synchronize_rcu(void)
{
	// The cookie comes first, so the grace period requested next is sure to cover it. In the other
	// order a period could begin in between, and the cookie would need a later one that nobody
	// asked for.
	unsigned long gp_seq = get_state_synchronize_rcu();
	start_poll_synchronize_rcu_common();
	return gp_seq;
}

void start_poll_synchronize_rcu_full(struct rcu_gp_cookie *rgosp)
{
	get_state_synchronize_rcu_full(rgosp);
	start_poll_synchronize_rcu_common();
}

void cond_synchronize_rcu(unsigned long oldstate)
{
	// With the grace period already over nothing is waited for, so the full barrier supplies the
	// memory ordering a real wait would have given.
	if (!poll_state_synchronize_rcu(oldstate))
		synchronize_rcu();
	else
		smp_mb();
}

void cond_synchronize_rcu_full(struct rcu_gp_cookie *rgosp)
{
	if (!poll_state_synchronize_rcu_full(rgosp))
		synchronize_rcu();
	else
		smp_mb();
}

// --- the blocking wait ---------------------------------------------------------

void synchronize_rcu_normal(void)
{
	// The hurry variant keeps the callback from being batched lazily while a task sleeps on it.
	// Since rs lives on this stack, the function must not return before the callback is finished
	// with it.
	call_rcu_func_t crf = call_rcu_hurry;
	struct rcu_synchronize rs;
	__wait_rcu_gp(false, TASK_UNINTERRUPTIBLE, 1, &crf, &rs);
}

void synchronize_rcu(void)
{
	if (READ_ONCE(rcu_scheduler_active) == RCU_SCHEDULER_INACTIVE) {
		// One CPU and no task switching yet: any wait is a grace period.
		rcu_poll_gp_seq_start_unlocked(&rcu_state.polled_snap);
		rcu_poll_gp_seq_end_unlocked(&rcu_state.polled_snap);
		unsigned long flags = arch_local_irq_save();
		WARN_ON_ONCE(num_online_cpus() > 1);
		// Adds one whole count and leaves the state bits alone, as if a grace period had started
		// and ended at once. The loop then sets needed and current alike up to the root, so no
		// node shows an open request.
		rcu_state.gp_seq += 1ul << SEQ_CTR_SHIFT;
		for (struct rcu_node *rnp = rcu_rdp((int)smp_processor_id())->leaf; rnp; rnp = rnp->parent)
			rnp->gp_seq_needed = rnp->gp_seq = rcu_state.gp_seq;
		arch_local_irq_restore(flags);
		return;
	}
	cond_resched();
	// Expedited grace periods are not built yet: the normal wait serves
	// every caller meanwhile.
	synchronize_rcu_normal();
}

// --- the barrier ---------------------------------------------------------------

void rcu_barrier_callback(struct callback_head *rhp)
{
	rhp->next = rhp; // marks the marker as invoked
	// Whoever takes the count to zero completes the barrier: the last marker here, or rcu_barrier
	// itself when it removes its bias.
	if (atomic_dec_and_test(&rcu_state.barrier_pending))
		complete(&rcu_state.barrier_done);
}

void rcu_barrier_entrain(struct rcu_data *rdp)
{
	unsigned long gseq = READ_ONCE(rcu_state.barrier_seq);
	unsigned long lseq = READ_ONCE(rdp->barrier_seq_seen);
	// Goes on only if a barrier runs and this CPU is not yet settled for it. With count 5 on both
	// sides and only the global state nonzero, the marker is queued; a second call then finds a
	// nonzero local state and returns.
	if (seq_state(lseq) || !seq_state(gseq) || seq_ctr(gseq) != seq_ctr(lseq))
		return;
	rdp->barrier_cb.func = rcu_barrier_callback;
	if (rcu_segcblist_entrain(&rdp->callbacks, &rdp->barrier_cb))
		atomic_inc(&rcu_state.barrier_pending);
	// The release pairs with the acquire load in rcu_barrier: whoever sees the new number also
	// sees the marker and its count.
	smp_store_release(&rdp->barrier_seq_seen, gseq);
}

void rcu_barrier_handler(void *cpu_in)
{
	int cpu = (int)(uintptr_t)cpu_in;
	struct rcu_data *rdp = rcu_rdp(cpu);
	WARN_ON_ONCE(cpu != rdp->cpu);
	WARN_ON_ONCE(cpu != (int)smp_processor_id());
	raw_spin_guard g(&rcu_state.barrier_spin);
	rcu_barrier_entrain(rdp);
}

void rcu_barrier(void)
{
	// Taken before the mutex, so a full barrier run by others while this caller slept on it can
	// satisfy the request.
	unsigned long s = seq_snap(&rcu_state.barrier_seq);
	mutex_guard m(&rcu_state.barrier_serial);
	if (seq_done(&rcu_state.barrier_seq, s)) {
		smp_mb();
		return;
	}
	unsigned long gseq;
	{
		raw_spin_guard_irqsave g(&rcu_state.barrier_spin);
		seq_begin(&rcu_state.barrier_seq);
		gseq = rcu_state.barrier_seq;
		reinit_completion(&rcu_state.barrier_done);
		// The bias of 2 keeps early markers from completing the barrier while CPUs are still being
		// visited. With two markers the count goes 2, 3, 4; if both run early it falls back to 2,
		// and the final subtraction reaches 0.
		atomic_set(&rcu_state.barrier_pending, 2);
	}
	for (unsigned int cpu = 0; cpu < nr_cpu_ids; cpu++) {
		// Walks possible CPUs, not just online ones, since an offline CPU's list may still hold
		// callbacks.
		if (!cpumask_test_cpu(cpu, cpu_possible_mask))
			continue;
		struct rcu_data *rdp = rcu_rdp((int)cpu);
	retry:
		if (smp_load_acquire(&rdp->barrier_seq_seen) == gseq)
			continue;
		{
			raw_spin_guard_irqsave g(&rcu_state.barrier_spin);
			if (!rcu_segcblist_n_cbs(&rdp->callbacks)) {
				WRITE_ONCE(rdp->barrier_seq_seen, gseq);
				continue;
			}
			if (!rcu_rdp_cpu_online(rdp)) {
				// Its list cannot change: entrain from here.
				rcu_barrier_entrain(rdp);
				WARN_ON_ONCE(READ_ONCE(rdp->barrier_seq_seen) != gseq);
				continue;
			}
		}
		// The lock is dropped by now, so the CPU may have gone offline and the call can fail.
		// After one tick everything is checked again, and the offline branch may then apply. The
		// last argument waits for the handler, which the check below relies on.
		if (smp_call_function_single((int)cpu, rcu_barrier_handler, (void *)(uintptr_t)cpu, 1)) {
			__set_current_state(TASK_UNINTERRUPTIBLE);
			schedule_timeout(1);
			goto retry;
		}
		WARN_ON_ONCE(READ_ONCE(rdp->barrier_seq_seen) != gseq);
	}
	// Drops the bias. With no markers queued this completes the barrier at once, so the wait below
	// returns immediately.
	if (atomic_sub_and_test(2, &rcu_state.barrier_pending))
		complete(&rcu_state.barrier_done);
	wait_for_completion(&rcu_state.barrier_done);
	seq_end(&rcu_state.barrier_seq);
	gseq = rcu_state.barrier_seq;
	// Moves each possible CPU to the new idle number. Without this the counts would differ at the
	// next barrier and rcu_barrier_entrain would refuse to queue the marker.
	for (unsigned int cpu = 0; cpu < nr_cpu_ids; cpu++)
		if (cpumask_test_cpu(cpu, cpu_possible_mask))
			WRITE_ONCE(rcu_rdp((int)cpu)->barrier_seq_seen, gseq);
}

// The administrator's trigger: "do_rcu_barrier".
namespace {

atomic_t do_rcu_barrier_writers;
unsigned long rcu_barrier_last_throttle;
constexpr unsigned long RCU_BARRIER_THROTTLE = HZ / 16;

int param_get_do_rcu_barrier(char *buffer, const struct kernel_param *kp)
{
	return scnprintf(buffer, 4096, "%d\n", atomic_read(&do_rcu_barrier_writers));
}

} // namespace

int param_set_do_rcu_barrier(const char *val, const struct kernel_param *kp)
{
	if (READ_ONCE(rcu_scheduler_active) != RCU_SCHEDULER_RUNNING)
		return -EAGAIN;
	bool b;
	int ret = kstrtobool(val, &b);
	if (ret)
		return ret;
	if (!b)
		return 0;
	atomic_inc(&do_rcu_barrier_writers);
	// Taken once before the loop, so any barrier that starts later and finishes during a sleep
	// covers this write.
	unsigned long s = seq_snap(&rcu_state.barrier_seq);
	for (;;) {
		unsigned long old = READ_ONCE(rcu_barrier_last_throttle);
		unsigned long now = jiffies;
		// Both ends count as throttled. With HZ at 1000 the window is 62 ticks: after a stamp of
		// 5000, 5062 still waits and 5063 may go.
		bool throttled = ulong_cmp_ge(now, old) && ulong_cmp_ge(old + RCU_BARRIER_THROTTLE, now);
		// Of several writers past the window only one swaps in the new stamp and runs the barrier;
		// the others sleep and then check whether it covered them.
		if (!throttled && __atomic_compare_exchange_n(&rcu_barrier_last_throttle, &old, now, false,
							      __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST)) {
			rcu_barrier();
			break;
		}
		__set_current_state(TASK_IDLE);
		schedule_timeout(RCU_BARRIER_THROTTLE);
		if (seq_done(&rcu_state.barrier_seq, s)) {
			smp_mb();
			break;
		}
	}
	atomic_dec(&do_rcu_barrier_writers);
	return 0;
}

namespace {
const struct kernel_param_ops do_rcu_barrier_ops = { 0, param_set_do_rcu_barrier, param_get_do_rcu_barrier,
						      nullptr };
// Only gives the parameter an address; reads return the number of writers in progress, not this
// variable.
int do_rcu_barrier;
} // namespace
module_param_cb(do_rcu_barrier, &do_rcu_barrier_ops, &do_rcu_barrier, 0644);

KERNEL_END
