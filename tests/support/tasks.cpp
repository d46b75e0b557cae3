// Hand-built task records for waiter lists (see tasks.h).
#include <vector>
#include "support/tasks.h"

namespace morva_test {

kernel::task_struct *detached_task(unsigned int state)
{
	// Never freed (a late wake-up may still reach one), and kept reachable.
	static std::vector<kernel::task_struct *> &kept = *new std::vector<kernel::task_struct *>;
	auto *p = new kernel::task_struct{};
	kept.push_back(p);
	p->__state = state;
	p->on_rq = kernel::TASK_ON_RQ_QUEUED;
	p->on_cpu = 1;
	p->prio = p->static_prio = p->normal_prio = 120;
	p->mm_cid = -1;
	kernel::raw_spin_lock_init(&p->pi_lock);
	kernel::refcount_set(&p->usage, 1);
	return p;
}

} // namespace morva_test
