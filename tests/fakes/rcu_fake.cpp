// Test stand-in for RCU until it lands: callbacks queued by call_rcu run only
// when the test ends a grace period (fake_rcu::grace_period()), so a reader
// that touches an object after its grace period shows up under ASan. A grace
// period waits for every read-side section that was running when it started.
// Include this file once into a test program.
#pragma once
#include <atomic>
#include <mutex>
#include <thread>
#include "morva/rcupdate.h"

namespace fake_rcu {
constexpr int MAX_THREADS = 64;
// Per reader thread: the epoch its outermost section started in, 0 outside.
inline std::atomic<unsigned long> reader_epoch[MAX_THREADS];
inline std::atomic<int> nthreads{ 0 };
inline std::atomic<unsigned long> epoch{ 1 };
inline thread_local int my_slot = -1;
inline thread_local int nesting = 0;
inline std::mutex lock;
inline kernel::callback_head *pending = nullptr;
inline std::atomic<long> queued{ 0 };

inline long pending_count() { return queued.load(); }

// Wait for pre-existing readers, then run the callbacks queued before.
inline void grace_period()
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
	// Callbacks were queued oldest last; run them all.
	while (list) {
		kernel::callback_head *next = list->next;
		queued--;
		list->func(list);
		list = next;
	}
}
}

namespace kernel {
void rcu_read_lock(void)
{
	if (fake_rcu::my_slot < 0)
		fake_rcu::my_slot = fake_rcu::nthreads.fetch_add(1);
	if (fake_rcu::nesting++ == 0 && fake_rcu::my_slot < fake_rcu::MAX_THREADS)
		fake_rcu::reader_epoch[fake_rcu::my_slot].store(fake_rcu::epoch.load());
}

void rcu_read_unlock(void)
{
	if (--fake_rcu::nesting == 0 && fake_rcu::my_slot < fake_rcu::MAX_THREADS)
		fake_rcu::reader_epoch[fake_rcu::my_slot].store(0);
}

void call_rcu(struct callback_head *head, rcu_callback_t func)
{
	head->func = func;
	std::lock_guard<std::mutex> g(fake_rcu::lock);
	head->next = fake_rcu::pending;
	fake_rcu::pending = head;
	fake_rcu::queued++;
}

void synchronize_rcu(void) { fake_rcu::grace_period(); }
}
