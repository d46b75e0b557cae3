// Fakes of the monotonic clock, the system workqueue and kvfree after a
// grace period (see dim_services_fake.h). Deferred frees go through the fake
// RCU's call_rcu, so fakes::rcu_grace_period runs them.
#include "fakes/dim_services_fake.h"
#include <map>
#include <mutex>
#include <vector>
#include "morva/dim.h"
#include "morva/rcupdate.h"
#include "morva/slab.h"
#include "morva/types.h"

namespace kernel {
struct workqueue_struct {
	int unused;
};
} // namespace kernel

namespace {
std::mutex lock;
long long now_ns;
std::vector<kernel::work_struct *> pending;
int last_cpu = -1;
kernel::workqueue_struct *last_wq;
std::vector<kernel::work_struct *> cancelled;
std::map<kernel::callback_head *, void *> deferred;
kernel::workqueue_struct percpu_wq;

void deferred_free(kernel::callback_head *head)
{
	void *p;
	{
		std::lock_guard<std::mutex> g(lock);
		p = deferred[head];
		deferred.erase(head);
	}
	kernel::kvfree(p);
}
} // namespace

namespace kernel {
struct workqueue_struct *system_percpu_wq = &percpu_wq;

ktime_t ktime_get(void) { return now_ns; }

bool queue_work_on(int cpu, struct workqueue_struct *wq, struct work_struct *work)
{
	std::lock_guard<std::mutex> g(lock);
	last_cpu = cpu;
	last_wq = wq;
	for (auto *w : pending)
		if (w == work)
			return false;
	pending.push_back(work);
	return true;
}

bool cancel_work_sync(struct work_struct *work)
{
	std::lock_guard<std::mutex> g(lock);
	cancelled.push_back(work);
	for (auto it = pending.begin(); it != pending.end(); ++it)
		if (*it == work) {
			pending.erase(it);
			return true;
		}
	return false;
}

void kvfree_call_rcu(struct callback_head *head, void *ptr)
{
	{
		std::lock_guard<std::mutex> g(lock);
		deferred[head] = ptr;
	}
	call_rcu(head, deferred_free);
}
} // namespace kernel

namespace fakes {
void set_monotonic_ns(long long ns) { now_ns = ns; }
int queued_work() { return (int)pending.size(); }
kernel::work_struct *queued_work_item(int i) { return pending.at((size_t)i); }
int last_queue_cpu() { return last_cpu; }
kernel::workqueue_struct *last_queue() { return last_wq; }
int run_queued_work()
{
	std::vector<kernel::work_struct *> run;
	{
		std::lock_guard<std::mutex> g(lock);
		run.swap(pending);
	}
	for (auto *w : run)
		w->func(w);
	return (int)run.size();
}
int cancelled_work() { return (int)cancelled.size(); }
kernel::work_struct *last_cancelled_work() { return cancelled.empty() ? nullptr : cancelled.back(); }
} // namespace fakes
