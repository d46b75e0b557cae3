// The periodic scheduler tick: charges the running task through its
// class, watches for reschedule requests left unserved and ages the
// concurrency identifiers.
#include "sched.h"
#include "morva/workqueue.h"
#include "morva/printk.h"

KERNEL_BEGIN

int sysctl_resched_latency_warn_ms = 100;
int sysctl_resched_latency_warn_once = 1;
// The LATENCY_WARN feature (off by default).
bool sched_feat_latency_warn = false;

namespace {

bool warned_once;

// Nanoseconds a reschedule request has waited, once past the threshold.
u64 cpu_resched_latency(struct rq *rq)
{
	int thresh = READ_ONCE(sysctl_resched_latency_warn_ms);
	if (sysctl_resched_latency_warn_once && warned_once)
		return 0;
	if (!test_tsk_need_resched(rq->curr) || !thresh)
		return 0;
	if (!scheduler_running)
		return 0;
	if (!rq->last_seen_need_resched_ns) {
		rq->last_seen_need_resched_ns = rq->clock;
		rq->ticks_without_resched = 0;
		return 0;
	}
	rq->ticks_without_resched++;
	u64 latency = rq->clock - rq->last_seen_need_resched_ns;
	if (latency <= (u64)thresh * 1000000)
		return 0;
	warned_once = true;
	return latency;
}

} // namespace

void sched_tick(void)
{
	int cpu = smp_processor_id();
	struct rq *rq = cpu_rq(cpu);
	struct rq_flags rf;
	u64 resched_latency = 0;

	rq_lock(rq, &rf);
	update_rq_clock(rq);
	struct task_struct *curr = rq->curr;
	curr->sched_class->task_tick(rq, curr, 0);
	if (sched_feat_latency_warn)
		resched_latency = cpu_resched_latency(rq);
	task_tick_mm_cid(rq, curr);
	int ticks = rq->ticks_without_resched;
	rq_unlock(rq, &rf);

	if (curr->flags & PF_WQ_WORKER)
		wq_worker_tick(curr);

	if (unlikely(resched_latency))
		printk(KERN_WARNING "sched: CPU %d need_resched set for > %llu ns (%d ticks) without schedule\n", cpu,
		       (unsigned long long)resched_latency, ticks);
	rq->idle_balance = (unsigned char)idle_cpu(cpu);
}

KERNEL_END
