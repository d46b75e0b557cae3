// Fake system workqueue until the workqueues land: schedule_work queues the
// item once (bit 0 of its data word is the pending bit), fakes::run_work
// runs the queue on the caller's thread, cancel_work_sync dequeues and waits
// for a run in progress on another thread.
#include <condition_variable>
#include <deque>
#include <mutex>
#include "fakes/workqueue_fake.h"
#include "morva/workqueue.h"

namespace {
std::mutex lock;
std::condition_variable done;
std::deque<kernel::work_struct *> queue;
const kernel::work_struct *running;

bool pending(const kernel::work_struct *w) { return kernel::atomic_long_read(&w->data) & 1; }
void set_pending(kernel::work_struct *w, bool on) { kernel::atomic_long_set(&w->data, on ? 1 : 0); }
} // namespace

namespace fakes {
int run_work(int limit)
{
	int n = 0;
	std::unique_lock<std::mutex> g(lock);
	while (!queue.empty() && n < limit) {
		kernel::work_struct *w = queue.front();
		queue.pop_front();
		set_pending(w, false); // the item may queue itself again
		running = w;
		g.unlock();
		w->func(w);
		g.lock();
		running = nullptr;
		done.notify_all();
		n++;
	}
	return n;
}
int work_queued()
{
	std::lock_guard<std::mutex> g(lock);
	return (int)queue.size();
}
bool work_is_pending(const kernel::work_struct *work)
{
	std::lock_guard<std::mutex> g(lock);
	return pending(work);
}
} // namespace fakes

namespace kernel {
bool schedule_work(struct work_struct *work)
{
	std::lock_guard<std::mutex> g(lock);
	if (pending(work))
		return false;
	set_pending(work, true);
	queue.push_back(work);
	return true;
}

bool cancel_work_sync(struct work_struct *work)
{
	std::unique_lock<std::mutex> g(lock);
	bool was = pending(work);
	if (was) {
		for (auto it = queue.begin(); it != queue.end(); ++it)
			if (*it == work) {
				queue.erase(it);
				break;
			}
		set_pending(work, false);
	}
	done.wait(g, [&] { return running != work; });
	return was;
}

bool flush_work(struct work_struct *work)
{
	std::unique_lock<std::mutex> g(lock);
	if (!pending(work)) {
		done.wait(g, [&] { return running != work; });
		return false;
	}
	for (auto it = queue.begin(); it != queue.end(); ++it)
		if (*it == work) {
			queue.erase(it);
			break;
		}
	set_pending(work, false);
	running = work;
	g.unlock();
	work->func(work);
	g.lock();
	running = nullptr;
	done.notify_all();
	return true;
}
} // namespace kernel
