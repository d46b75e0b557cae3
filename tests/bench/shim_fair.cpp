// The benchmark's way into the fair class: a run queue of its own with n
// runnable tasks, driven through the class's pick, dequeue and enqueue,
// built with the kernel's ABI flags and called from bench_fair.cpp with
// plain arguments only.
#include <cstdint>
#include <vector>

#include "../../kernel/sched/sched.h"
#include "../../kernel/sched/pelt.h"

namespace {

namespace k = kernel;

struct fair_queue {
	k::rq *rq = nullptr;
	k::task_struct idle{};
	std::vector<k::task_struct *> tasks;
	std::uint64_t seed = 1;
};

fair_queue q;

std::uint64_t next_random()
{
	q.seed = q.seed * 6364136223846793005ull + 1442695040888963407ull;
	return q.seed >> 33;
}

} // namespace

namespace bench {

// n tasks of mixed nice values queued on an idle run queue; with
// short_ahead, every other one asks for short slices and is ahead of the
// average while the others ask for long ones: the earliest deadlines are
// then not eligible.
void fair_setup(int n, bool short_ahead)
{
	for (auto *p : q.tasks)
		delete p;
	q.tasks.clear();
	delete q.rq;
	q.rq = new k::rq{};
	k::rq *rq = q.rq;
	k::raw_spin_lock_init(&rq->__lock);
	k::init_cfs_rq(&rq->cfs);
	rq->cfs.rq = rq;
	k::INIT_LIST_HEAD(&rq->cfs_tasks);
	rq->cpu = k::smp_processor_id();
	q.idle.flags = k::PF_IDLE;
	q.idle.sched_class = &k::idle_sched_class;
	rq->curr = &q.idle;
	rq->clock_update_flags = k::RQCF_UPDATED;
	rq->clock = rq->clock_task = rq->clock_pelt = 1000000000;
	for (int i = 0; i < n; i++) {
		auto *p = new k::task_struct{};
		p->policy = k::SCHED_NORMAL;
		p->static_prio = p->prio = p->normal_prio = 120 + int(next_random() % 11) - 5;
		k::set_load_weight(p, false);
		p->sched_class = &k::fair_sched_class;
		k::INIT_LIST_HEAD(&p->se.fair_tasks_link);
		p->se.cfs_rq = &rq->cfs;
		p->se.lag = std::int64_t(next_random() % 2000000) - 1000000;
		if (short_ahead) {
			p->se.slice_is_custom = 1;
			p->se.slice = (i & 1) ? 100000 : 30000000;
			if (i & 1)
				p->se.lag = -3000000 - std::int64_t(next_random() % 1000000);
		}
		k::init_entity_runnable_average(&p->se);
		k::enqueue_task_fair(rq, p, k::ENQUEUE_WAKEUP);
		p->on_rq = k::TASK_ON_RQ_QUEUED;
		q.tasks.push_back(p);
	}
}

// The task the class picks next.
void *fair_pick() { return k::pick_task_fair(q.rq); }

// One round: the picked task runs for a while and sleeps (delayed when it
// ran past its share), then wakes and is queued again.
void fair_round()
{
	k::rq *rq = q.rq;
	k::task_struct *p = k::pick_task_fair(rq);
	k::set_next_task_fair(rq, p, true);
	rq->curr = p;
	std::uint64_t ran = 100000 + next_random() % 1000000;
	rq->clock += ran;
	rq->clock_task += ran;
	rq->clock_pelt += ran;
	k::update_curr_fair(rq);
	bool gone = k::dequeue_task_fair(rq, p, k::DEQUEUE_SLEEP);
	k::put_prev_task_fair(rq, p, nullptr);
	rq->curr = &q.idle;
	if (gone) {
		p->on_rq = 0;
		k::enqueue_task_fair(rq, p, k::ENQUEUE_WAKEUP);
		p->on_rq = k::TASK_ON_RQ_QUEUED;
	} else {
		k::enqueue_task_fair(rq, p, k::ENQUEUE_DELAYED);
	}
}

} // namespace bench
