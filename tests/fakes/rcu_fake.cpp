// Fake RCU until it lands: call_rcu callbacks run only when the test ends a
// grace period, so a reader that touches an object after its grace period
// shows up under ASan. A grace period waits for every read-side section that
// was running when it started.
#include <atomic>
#include <mutex>
#include <thread>
#include "fakes/rcu_fake.h"
#include "morva/rcupdate.h"

namespace {
constexpr int MAX_THREADS = 64;
// Per reader thread: the epoch its outermost section started in, 0 outside.
std::atomic<unsigned long> reader_epoch[MAX_THREADS];
std::atomic<int> nthreads{ 0 };
std::atomic<unsigned long> epoch{ 1 };
thread_local int my_slot = -1;
thread_local int nesting = 0;
std::mutex lock;
kernel::callback_head *pending = nullptr;
std::atomic<long> queued{ 0 };
std::atomic<bool> yield_in_call{ false };
} // namespace

namespace fakes {
long rcu_pending() { return queued.load(); }
void rcu_yield_in_call_rcu(bool on) { yield_in_call.store(on); }

void rcu_grace_period()
{
	kernel::callback_head *list;
	{
		std::lock_guard<std::mutex> g(lock);
		list = pending;
		pending = nullptr;
	}
	unsigned long e = epoch.fetch_add(1) + 1;
	int n = nthreads.load();
	for (int i = 0; i < n && i < MAX_THREADS; i++) {
		for (;;) {
			unsigned long r = reader_epoch[i].load();
			if (r == 0 || r >= e)
				break;
			std::this_thread::yield();
		}
	}
	while (list) {
		kernel::callback_head *next = list->next;
		queued--;
		list->func(list);
		list = next;
	}
}
} // namespace fakes

namespace kernel {
void rcu_read_lock(void)
{
	if (my_slot < 0)
		my_slot = nthreads.fetch_add(1);
	if (nesting++ == 0 && my_slot < MAX_THREADS)
		reader_epoch[my_slot].store(epoch.load());
}

void rcu_read_unlock(void)
{
	if (--nesting == 0 && my_slot < MAX_THREADS)
		reader_epoch[my_slot].store(0);
}

void call_rcu(struct callback_head *head, rcu_callback_t func)
{
	{
		head->func = func;
		std::lock_guard<std::mutex> g(lock);
		head->next = pending;
		pending = head;
		queued++;
	}
	if (yield_in_call.load())
		std::this_thread::yield();
}

void synchronize_rcu(void) { fakes::rcu_grace_period(); }
} // namespace kernel
