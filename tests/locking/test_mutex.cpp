// Mutexes on the hosted board: exclusion under contention, the owner-word
// flag rules, signals, hand-off to a starving first waiter, optimistic
// spinning and its end when the owner sleeps, contention events.
#include <gtest/gtest.h>
#include <atomic>
#include <cerrno>
#include <string>
#include <vector>

#include "locking/lock_helpers.h"
#include "morva/mutex.h"
#include "morva/sprintf.h"
#include "trace/events/lock.h"

namespace {

using namespace locktest;
using kernel::MUTEX_FLAG_HANDOFF;
using kernel::MUTEX_FLAG_PICKUP;
using kernel::MUTEX_FLAG_WAITERS;
using kernel::MUTEX_FLAGS;

unsigned long word(kernel::mutex *m) { return __atomic_load_n(&m->owner, __ATOMIC_SEQ_CST); }
unsigned long ptr(kernel::task_struct *t) { return (unsigned long)t; }

class Mutex : public ::testing::Test {
protected:
	board::machine machine;
	kernel::mutex m;
	void SetUp() override { kernel::mutex_init(&m); }
};

TEST_F(Mutex, ContendedCounterStaysExact)
{
	constexpr int iters = 100000;
	long counter = 0;
	std::atomic<int> inside{0};
	std::atomic<bool> overlap{false};
	spawned t[4];
	for (int cpu = 0; cpu < 4; cpu++) {
		spawn(t[cpu], cpu, [&, cpu] {
			for (int i = 0; i < iters; i++) {
				// Mix the entry points; none may fail without a signal.
				if (cpu == 1)
					ASSERT_EQ(kernel::mutex_lock_interruptible(&m), 0);
				else if (cpu == 2)
					ASSERT_EQ(kernel::mutex_lock_killable(&m), 0);
				else if (cpu == 3 && (i & 1))
					while (!kernel::mutex_trylock(&m))
						__builtin_ia32_pause();
				else
					kernel::mutex_lock(&m);
				if (inside.fetch_add(1) != 0)
					overlap = true;
				counter = counter + 1;
				inside.fetch_sub(1);
				kernel::mutex_unlock(&m);
			}
		});
	}
	for (auto &s : t)
		join(s);
	EXPECT_FALSE(overlap.load());
	EXPECT_EQ(counter, 4L * iters);
	EXPECT_EQ(word(&m), 0u);
	EXPECT_EQ(m.wait_list.next, &m.wait_list);
	EXPECT_EQ(m.osq.tail, 0);
}

TEST_F(Mutex, TrylockRespectsPickup)
{
	alignas(8) static kernel::task_struct other;
	kernel::task_struct *me = kernel::get_current();

	m.owner = ptr(&other) | MUTEX_FLAG_PICKUP;
	EXPECT_EQ(kernel::mutex_trylock(&m), 0);
	EXPECT_EQ(word(&m), ptr(&other) | MUTEX_FLAG_PICKUP);
	EXPECT_TRUE(kernel::mutex_is_locked(&m));

	// Handed to us: the take completes and keeps the waiters bit.
	m.owner = ptr(me) | MUTEX_FLAG_PICKUP | MUTEX_FLAG_WAITERS;
	EXPECT_EQ(kernel::mutex_trylock(&m), 1);
	EXPECT_EQ(word(&m), ptr(me) | MUTEX_FLAG_WAITERS);

	// A free lock with the waiters bit: taken, flags kept.
	m.owner = MUTEX_FLAG_WAITERS;
	EXPECT_FALSE(kernel::mutex_is_locked(&m));
	EXPECT_EQ(kernel::mutex_trylock(&m), 1);
	EXPECT_EQ(word(&m), ptr(me) | MUTEX_FLAG_WAITERS);
	EXPECT_EQ(kernel::mutex_trylock(&m), 0);
}

TEST_F(Mutex, AtomicDecAndMutexLock)
{
	kernel::atomic_t cnt = ATOMIC_INIT(5);
	EXPECT_EQ(kernel::atomic_dec_and_mutex_lock(&cnt, &m), 0);
	EXPECT_EQ(kernel::atomic_read(&cnt), 4);
	EXPECT_EQ(word(&m), 0u);
	kernel::atomic_set(&cnt, 1);
	EXPECT_EQ(kernel::atomic_dec_and_mutex_lock(&cnt, &m), 1);
	EXPECT_EQ(kernel::atomic_read(&cnt), 0);
	EXPECT_EQ(word(&m), ptr(kernel::get_current()));
	kernel::mutex_unlock(&m);
}

TEST_F(Mutex, HandoffReleaseWithNoWaiterFreesTheLock)
{
	m.owner = ptr(kernel::get_current()) | MUTEX_FLAG_HANDOFF;
	kernel::mutex_unlock(&m);
	EXPECT_EQ(word(&m), 0u);
	EXPECT_EQ(kernel::mutex_trylock(&m), 1);
	kernel::mutex_unlock(&m);
	EXPECT_EQ(word(&m), 0u);
}

// An owner that takes the lock on CPU 1 and sleeps until told to release.
struct sleeping_owner {
	spawned s;
	std::atomic<bool> release{false};
	void start(kernel::mutex *m)
	{
		spawn(s, 1, [this, m] {
			kernel::mutex_lock(m);
			while (!release.load())
				sleep_until_woken();
			kernel::mutex_unlock(m);
		});
		morva_test::wait_asleep(s.ts);
	}
	void finish()
	{
		release = true;
		kernel::wake_up_process(s.ts);
		join(s);
	}
};

TEST_F(Mutex, LastWaiterLeavingBySignalClearsAllFlags)
{
	sleeping_owner o;
	o.start(&m);
	std::atomic<int> ret{1};
	spawned w;
	spawn(w, 2, [&] { ret = kernel::mutex_lock_interruptible(&m); });
	morva_test::wait_asleep(w.ts);
	EXPECT_EQ(word(&m), ptr(o.s.ts) | MUTEX_FLAG_WAITERS);
	__atomic_fetch_or(&m.owner, MUTEX_FLAG_HANDOFF | MUTEX_FLAG_PICKUP, __ATOMIC_SEQ_CST);
	morva_test::send_signal(w.ts, 2);
	join(w);
	EXPECT_EQ(ret.load(), -EINTR);
	EXPECT_EQ(word(&m), ptr(o.s.ts));
	EXPECT_EQ(m.wait_list.next, &m.wait_list);
	__atomic_fetch_and(&m.owner, ~MUTEX_FLAGS, __ATOMIC_SEQ_CST);
	o.finish();
	EXPECT_EQ(word(&m), 0u);
}

TEST_F(Mutex, SignalsThatMayEndEachSleep)
{
	struct row {
		int form; // 0 mutex_lock, 1 killable, 2 interruptible
		int sig;
		bool ends;
	} rows[] = {
		{0, 2, false}, {0, SIGKILL, false}, {1, 2, false}, {1, SIGKILL, true}, {2, 2, true}, {2, SIGKILL, true},
	};
	for (const row &r : rows) {
		SCOPED_TRACE(testing::Message() << "form " << r.form << " signal " << r.sig);
		sleeping_owner o;
		o.start(&m);
		std::atomic<int> ret{1};
		spawned w;
		spawn(w, 2, [&] {
			if (r.form == 0) {
				kernel::mutex_lock(&m);
				ret = 0;
			} else if (r.form == 1) {
				ret = kernel::mutex_lock_killable(&m);
			} else {
				ret = kernel::mutex_lock_interruptible(&m);
			}
			if (ret == 0)
				kernel::mutex_unlock(&m);
		});
		morva_test::wait_asleep(w.ts);
		unsigned long sleeps = morva_test::sleeps(w.ts);
		morva_test::send_signal(w.ts, r.sig);
		if (r.ends) {
			join(w);
			EXPECT_EQ(ret.load(), -EINTR);
			o.finish();
		} else {
			// Not woken by the signal: still in its first sleep.
			EXPECT_TRUE(morva_test::asleep(w.ts));
			EXPECT_EQ(morva_test::sleeps(w.ts), sleeps);
			EXPECT_EQ(ret.load(), 1);
			o.finish();
			join(w);
			EXPECT_EQ(ret.load(), 0);
		}
		EXPECT_EQ(word(&m), 0u);
	}
}

TEST_F(Mutex, SpinningStopsWhenTheOwnerSleeps)
{
	std::atomic<bool> go_sleep{false}, release{false};
	spawned o, s;
	spawn(o, 1, [&] {
		kernel::mutex_lock(&m);
		hold_cpu_until(go_sleep);
		while (!release.load())
			sleep_until_woken();
		kernel::mutex_unlock(&m);
	});
	poll_until([&] { return kernel::mutex_is_locked(&m); });
	spawn(s, 2, [&] { kernel::mutex_lock(&m); kernel::mutex_unlock(&m); });
	// The spinner holds the spin queue while the owner runs.
	poll_until([&] { return kernel::osq_is_locked(&m.osq); });
	EXPECT_EQ(morva_test::sleeps(s.ts), 0u);
	EXPECT_EQ(m.wait_list.next, &m.wait_list);
	go_sleep = true;
	morva_test::wait_asleep(s.ts);
	EXPECT_EQ(word(&m), ptr(o.ts) | MUTEX_FLAG_WAITERS);
	EXPECT_FALSE(kernel::osq_is_locked(&m.osq));
	release = true;
	kernel::wake_up_process(o.ts);
	join(o);
	join(s);
	EXPECT_EQ(word(&m), 0u);
}

std::vector<std::pair<void *, unsigned>> begins;
std::vector<std::pair<void *, int>> ends;
void on_begin(void *, void *lock, unsigned flags) { begins.push_back({lock, flags}); }
void on_end(void *, void *lock, int ret) { ends.push_back({lock, ret}); }

// The first waiter is woken, a stealer takes the lock before it runs; the
// waiter then claims a hand-off and the stealer's release gives it the lock.
TEST_F(Mutex, StarvingFirstWaiterGetsHandoff)
{
	begins.clear();
	ends.clear();
	ASSERT_EQ(kernel::register_trace_contention_begin(on_begin, nullptr), 0);
	ASSERT_EQ(kernel::register_trace_contention_end(on_end, nullptr), 0);

	// The first owner takes the lock and sleeps; the test releases it on
	// its behalf (a release by another task is not detected).
	spawned o;
	std::atomic<bool> o_done{false};
	spawn(o, 1, [&] {
		kernel::mutex_lock(&m);
		while (!o_done.load())
			sleep_until_woken();
	});
	morva_test::wait_asleep(o.ts);
	spawned w;
	std::atomic<bool> got{false}, may_unlock{false};
	spawn(w, 2, [&] {
		kernel::mutex_lock(&m);
		got = true;
		hold_cpu_until(may_unlock);
		kernel::mutex_unlock(&m);
	});
	morva_test::wait_asleep(w.ts);

	// Keep CPU 2 busy so the woken waiter cannot run yet.
	std::atomic<bool> unblock{false};
	spawned blocker;
	spawn(blocker, 2, [&] { hold_cpu_until(unblock); });

	// Release on the owner's behalf (not detected), then steal.
	kernel::mutex_unlock(&m);
	EXPECT_EQ(__atomic_load_n(&w.ts.load()->__state, __ATOMIC_SEQ_CST), kernel::TASK_RUNNING);
	ASSERT_EQ(kernel::mutex_trylock(&m), 1);
	kernel::task_struct *me = kernel::get_current();
	EXPECT_EQ(word(&m), ptr(me) | MUTEX_FLAG_WAITERS);

	unblock = true;
	join(blocker);
	poll_until([&] { return (word(&m) & MUTEX_FLAG_HANDOFF) != 0; });
	EXPECT_EQ(word(&m) & ~MUTEX_FLAGS, ptr(me));

	kernel::mutex_unlock(&m);
	// Handed over: nobody else can take it now.
	EXPECT_EQ(word(&m) & ~MUTEX_FLAGS, ptr(w.ts));
	EXPECT_EQ(kernel::mutex_trylock(&m), 0);
	poll_until([&] { return got.load(); });
	may_unlock = true;
	join(w);
	EXPECT_EQ(word(&m), 0u);

	o_done = true;
	kernel::wake_up_process(o.ts);
	join(o);

	kernel::unregister_trace_contention_begin(on_begin, nullptr);
	kernel::unregister_trace_contention_end(on_end, nullptr);

	std::vector<unsigned> wflags;
	for (auto &b : begins)
		if (b.first == &m)
			wflags.push_back(b.second);
	ASSERT_GE(wflags.size(), 3u);
	EXPECT_EQ(wflags[0], kernel::LCB_F_MUTEX | kernel::LCB_F_SPIN); // entry
	EXPECT_EQ(wflags[1], kernel::LCB_F_MUTEX);                      // queued to sleep
	EXPECT_EQ(wflags[2], kernel::LCB_F_MUTEX | kernel::LCB_F_SPIN); // woken first waiter spins
	ASSERT_FALSE(ends.empty());
	EXPECT_EQ(ends.back().first, &m);
	EXPECT_EQ(ends.back().second, 0);

	char buf[64], p[24];
	kernel::snprintf(p, sizeof p, "%p", (void *)&m);
	kernel::trace_raw_output_contention_begin(buf, sizeof buf, &m, wflags[2]);
	EXPECT_EQ(std::string(buf), std::string(p) + " (flags=SPIN|MUTEX)\n");
	kernel::trace_raw_output_contention_begin(buf, sizeof buf, &m, 0);
	EXPECT_EQ(std::string(buf), std::string(p) + " (flags=)\n");
	kernel::trace_raw_output_contention_end(buf, sizeof buf, &m, -4);
	EXPECT_EQ(std::string(buf), std::string(p) + " (ret=-4)\n");
}

} // namespace
