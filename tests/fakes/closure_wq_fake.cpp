// Fake workqueues (see closure_wq_fake.h). An item is pending from
// queue_work_on until the fake starts running it.
#include "fakes/closure_wq_fake.h"
#include <deque>
#include <mutex>
#include <string>
#include "morva/workqueue.h"

namespace {
// Bit 0 of work->data marks an item as queued; the other bits are kept as they are when it is set
// or cleared.
constexpr long PENDING = 1;

struct fake_wq {
	std::string name;
	std::deque<kernel::work_struct *> items;
};
// One lock for all queues: it guards their item lists, the pending bits and last_cpu.
std::mutex lock;
int last_cpu = -1;

fake_wq *of(kernel::workqueue_struct *wq) { return reinterpret_cast<fake_wq *>(wq); }
} // namespace

namespace kernel {
bool queue_work_on(int cpu, struct workqueue_struct *wq, struct work_struct *work)
{
	std::lock_guard<std::mutex> g(lock);
	// Recorded before the pending test, so a call that is refused because the item is already
	// queued still updates it.
	last_cpu = cpu;
	long d = atomic_long_read(&work->data);
	if (d & PENDING)
		return false;
	atomic_long_set(&work->data, d | PENDING);
	of(wq)->items.push_back(work);
	return true;
}
} // namespace kernel

namespace fakes {
kernel::workqueue_struct *closure_wq_create(const char *name)
{
	return reinterpret_cast<kernel::workqueue_struct *>(new fake_wq{name, {}});
}

void closure_wq_destroy(kernel::workqueue_struct *wq) { delete of(wq); }

int closure_wq_pending(kernel::workqueue_struct *wq)
{
	std::lock_guard<std::mutex> g(lock);
	return (int)of(wq)->items.size();
}

int closure_wq_run(kernel::workqueue_struct *wq)
{
	int n = 0;
	for (;;) {
		kernel::work_struct *w;
		{
			std::lock_guard<std::mutex> g(lock);
			if (of(wq)->items.empty())
				return n;
			w = of(wq)->items.front();
			of(wq)->items.pop_front();
			// Cleared before the function runs, so that an item can queue itself again from inside
			// its own function.
			atomic_long_set(&w->data, atomic_long_read(&w->data) & ~PENDING);
		}
		// Called with the lock released, because the function may call queue_work_on, which takes
		// the same non-recursive mutex. The item is not touched afterwards, so the function may
		// free it.
		w->func(w);
		n++;
	}
}

int closure_wq_last_cpu()
{
	std::lock_guard<std::mutex> g(lock);
	return last_cpu;
}
} // namespace fakes
