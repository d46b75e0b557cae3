// Counting semaphores: counts, the inverted trylock, hand-over in arrival
// order and exact counters under contention on four simulated CPUs.
#include <gtest/gtest.h>
#include <atomic>
#include <cerrno>

#include "locking/lock_helpers.h"
#include "morva/semaphore.h"

namespace {

using namespace locktest;

// Exercises a counting semaphore with real sleepers placed on simulated CPUs. Each test sets the
// starting count itself, except under the second fixture, whose SetUp starts at zero so that a
// down has to wait. Tests that need a sleeper watch sem.wait_list until the waiter is linked and
// only then call up, advance the clock or send a signal, because acting earlier would test an
// uncontended path instead.
class Semaphore : public ::testing::Test {
protected:
	board::machine machine;
	kernel::semaphore sem;
};

TEST_F(Semaphore, CountsAndTrylock)
{
	kernel::sema_init(&sem, 2);
	EXPECT_EQ(kernel::down_trylock(&sem), 0);
	kernel::down(&sem);
	EXPECT_EQ(sem.count, 0u);
	EXPECT_EQ(kernel::down_trylock(&sem), 1); // not taken
	EXPECT_EQ(sem.count, 0u);
	kernel::up(&sem);
	EXPECT_EQ(sem.count, 1u);
	kernel::up(&sem);
	kernel::up(&sem);
	EXPECT_EQ(sem.count, 3u);
}

TEST_F(Semaphore, UpHandsTheUnitToTheOldestWaiter)
{
	kernel::sema_init(&sem, 0);
	int order[2] = {};
	std::atomic<int> seq{0};
	spawned t[2];
	for (int i = 0; i < 2; i++) {
		spawn(t[i], 1 + i, [&, i] {
			kernel::down(&sem);
			order[i] = ++seq;
		});
		// The second thread starts only once the first is queued, which fixes the arrival order
		// that the final checks on order rely on.
		poll_until([&, i] {
			int n = 0;
			for (auto *l = sem.wait_list.next; l != &sem.wait_list; l = l->next)
				n++;
			return n == i + 1;
		});
	}
	kernel::up(&sem);
	join(t[0]);
	EXPECT_EQ(sem.count, 0u); // handed over, not counted
	EXPECT_EQ(kernel::down_trylock(&sem), 1);
	kernel::up(&sem);
	join(t[1]);
	EXPECT_EQ(order[0], 1);
	EXPECT_EQ(order[1], 2);
	EXPECT_EQ(sem.count, 0u);
	EXPECT_EQ(sem.wait_list.next, &sem.wait_list);
}

TEST_F(Semaphore, ContendedCounterStaysExact)
{
	constexpr int iters = 100000;
	kernel::sema_init(&sem, 1);
	long counter = 0;
	std::atomic<int> inside{0};
	std::atomic<bool> overlap{false};
	spawned t[4];
	for (int cpu = 0; cpu < 4; cpu++)
		spawn(t[cpu], cpu, [&] {
			for (int i = 0; i < iters; i++) {
				kernel::down(&sem);
				// fetch_add returns the previous value, so anything but 0 means another thread is
				// already between down and up.
				if (inside.fetch_add(1))
					overlap = true;
				// A plain long on purpose: two holders at once could lose an update and leave the
				// total short of 4 * 100000 = 400000.
				counter = counter + 1;
				inside.fetch_sub(1);
				kernel::up(&sem);
			}
		});
	for (auto &s : t)
		join(s);
	EXPECT_FALSE(overlap.load());
	EXPECT_EQ(counter, 4L * iters);
	EXPECT_EQ(sem.count, 1u);
}

} // namespace

namespace {

class SemaphoreSleeps : public ::testing::Test {
protected:
	board::machine machine;
	kernel::semaphore sem;
	void SetUp() override { kernel::sema_init(&sem, 0); }
	// The signals are sent to the task running the tests, so one left pending would reach later
	// tests.
	void TearDown() override { morva_test::clear_signals(kernel::get_current()); }
};

TEST_F(SemaphoreSleeps, TimeoutAndSignals)
{
	EXPECT_EQ(kernel::down_timeout(&sem, 0), -ETIME);
	// A timed-out waiter must unlink itself, or the list would keep a dead entry.
	EXPECT_EQ(sem.wait_list.next, &sem.wait_list);
	morva_test::send_signal(kernel::get_current(), 2);
	EXPECT_EQ(kernel::down_interruptible(&sem), -EINTR);
	kernel::up(&sem);
	// A free unit is taken even with a signal pending.
	EXPECT_EQ(kernel::down_interruptible(&sem), 0);
	morva_test::clear_signals(kernel::get_current());

	// Starts at 1, which is neither 0 nor a negative error, so a thread that stored nothing would
	// be noticed.
	std::atomic<int> ret{1};
	locktest::spawned t;
	locktest::spawn(t, 1, [&] { ret = kernel::down_timeout(&sem, 10); });
	// The clock may move only after the thread is queued; otherwise its deadline would be counted
	// from the later time.
	locktest::poll_until([&] { return sem.wait_list.next != &sem.wait_list; });
	morva_test::advance_jiffies(11); // a 10-jiffy time-out runs at the 11th
	locktest::join(t);
	EXPECT_EQ(ret.load(), -ETIME);
	EXPECT_EQ(sem.wait_list.next, &sem.wait_list);

	locktest::spawn(t, 1, [&] { ret = kernel::down_killable(&sem); });
	locktest::poll_until([&] { return sem.wait_list.next != &sem.wait_list; });
	morva_test::send_signal(t.ts, SIGKILL);
	locktest::join(t);
	EXPECT_EQ(ret.load(), -EINTR);
	// The killed waiter neither took a unit nor left one behind.
	EXPECT_EQ(sem.count, 0u);
}

} // namespace
