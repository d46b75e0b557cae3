// Wound/wait mutexes: -EALREADY, wait-die and wound-wait decisions, the
// context bookkeeping, and transactions taking locks in opposite orders
// that must always finish by backing off.
#include <gtest/gtest.h>
#include <atomic>
#include <cerrno>

#include "locking/lock_helpers.h"
#include "morva/ww_mutex.h"

namespace {

using namespace locktest;

// Drives wound/wait mutexes through both deadlock policies, first with hand-timed two-party
// conflicts and then with three threads locking in rotated orders. An acquire context carries the
// age of a transaction and the number of locks it holds, and those two decide whether a conflict
// waits or returns -EDEADLK. The timed tests park threads in flag loops: the test sets the flag,
// then wakes the thread, and uses wait_asleep or polling to know that a step has been reached.
class WwMutex : public ::testing::Test {
protected:
	board::machine machine;
	// The classes differ in behaviour through the second value: 1 selects wait-die, 0 wound-wait.
	kernel::ww_class wd{0, 1, "wd"};
	kernel::ww_class ww{0, 0, "ww"};
	kernel::ww_mutex l1, l2, l3;
	void SetUp() override
	{
		kernel::ww_mutex_init(&l1, &wd);
		kernel::ww_mutex_init(&l2, &wd);
		kernel::ww_mutex_init(&l3, &wd);
	}
};

TEST_F(WwMutex, BookkeepingAndAlready)
{
	kernel::ww_acquire_ctx ctx;
	kernel::ww_acquire_init(&ctx, &wd);
	EXPECT_EQ(kernel::ww_mutex_lock(&l1, &ctx), 0);
	EXPECT_EQ(kernel::ww_mutex_lock(&l1, &ctx), -EALREADY);
	EXPECT_EQ(kernel::ww_mutex_trylock(&l2, &ctx), 1);
	// Two, not three: the -EALREADY attempt on l1 did not count as another acquisition.
	EXPECT_EQ(ctx.acquired, 2u);
	EXPECT_EQ(l1.ctx, &ctx);
	kernel::ww_mutex_unlock(&l1);
	EXPECT_EQ(ctx.acquired, 1u);
	EXPECT_EQ(l1.ctx, nullptr);
	EXPECT_FALSE(kernel::ww_mutex_is_locked(&l1));
	kernel::ww_mutex_unlock(&l2);
	EXPECT_EQ(ctx.acquired, 0u);
	// Without a context it is a plain mutex.
	EXPECT_EQ(kernel::ww_mutex_lock(&l1, nullptr), 0);
	EXPECT_EQ(l1.ctx, nullptr);
	EXPECT_EQ(kernel::ww_mutex_trylock(&l1, nullptr), 0);
	kernel::ww_mutex_unlock(&l1);
}

TEST_F(WwMutex, WaitDieYoungerBacksOffOlderWaits)
{
	kernel::ww_acquire_ctx older, younger;
	// Age follows the order of these calls, so older must be initialised before younger.
	kernel::ww_acquire_init(&older, &wd);
	kernel::ww_acquire_init(&younger, &wd);
	ASSERT_EQ(kernel::ww_mutex_lock(&l1, &older), 0);

	std::atomic<int> first{1}, retry{1};
	std::atomic<bool> may_go{false};
	spawned y;
	spawn(y, 1, [&] {
		// The context was initialised on the test's own thread, but this task is the one that
		// takes locks with it.
		younger.task = kernel::get_current();
		ASSERT_EQ(kernel::ww_mutex_lock(&l2, &younger), 0);
		first = kernel::ww_mutex_lock(&l1, &younger); // held by an older context
		kernel::ww_mutex_unlock(&l2);                  // back off
		// The flag is checked again after each wake-up, so a stray wake cannot let the thread run
		// ahead.
		while (!may_go.load())
			sleep_until_woken();
		retry = kernel::ww_mutex_lock(&l1, &younger); // holds nothing: waits
		kernel::ww_mutex_unlock(&l1);
	});
	// The thread goes to sleep only in the may_go loop, after storing first and releasing l2, so
	// the checks below see settled values.
	morva_test::wait_asleep(y.ts);
	EXPECT_EQ(first.load(), -EDEADLK);
	EXPECT_EQ(younger.acquired, 0u);
	EXPECT_FALSE(kernel::ww_mutex_is_locked(&l2));

	// The older context waits for a lock the younger one holds.
	ASSERT_EQ(kernel::ww_mutex_lock(&l2, &older), 0);
	kernel::ww_mutex_unlock(&l2);
	std::atomic<int> older_ret{1};
	spawned o;
	std::atomic<bool> y2_release{false};
	kernel::ww_acquire_ctx y2;
	// Initialised after older, which makes y2 the younger holder that older is allowed to wait
	// for.
	kernel::ww_acquire_init(&y2, &wd);
	spawned holder;
	spawn(holder, 2, [&] {
		ASSERT_EQ(kernel::ww_mutex_lock(&l3, &y2), 0);
		while (!y2_release.load())
			sleep_until_woken();
		kernel::ww_mutex_unlock(&l3);
	});
	morva_test::wait_asleep(holder.ts);
	spawn(o, 3, [&] {
		older_ret = kernel::ww_mutex_lock(&l3, &older);
		if (older_ret == 0)
			kernel::ww_mutex_unlock(&l3);
	});
	morva_test::wait_asleep(o.ts);
	EXPECT_EQ(older_ret.load(), 1); // still waiting
	// Set the flag before the wake-up; in the reverse order the holder could see false and sleep
	// again with nobody left to wake it.
	y2_release = true;
	kernel::wake_up_process(holder.ts);
	join(holder);
	join(o);
	EXPECT_EQ(older_ret.load(), 0);

	// l1 is released before may_go is set, so the retry can succeed.
	kernel::ww_mutex_unlock(&l1);
	may_go = true;
	kernel::wake_up_process(y.ts);
	join(y);
	EXPECT_EQ(retry.load(), 0);
	EXPECT_EQ(older.acquired, 0u);
}

TEST_F(WwMutex, WoundWaitWoundsTheYoungerHolder)
{
	// SetUp tied these locks to the wait-die class; a lock and the contexts used on it must share
	// one class.
	kernel::ww_mutex_init(&l1, &ww);
	kernel::ww_mutex_init(&l2, &ww);
	kernel::ww_acquire_ctx older, younger;
	kernel::ww_acquire_init(&older, &ww);
	kernel::ww_acquire_init(&younger, &ww);

	std::atomic<bool> try_l1{false}, retry_now{false};
	std::atomic<int> wounded_ret{1}, retry_ret{1};
	spawned y, o;
	spawn(y, 1, [&] {
		ASSERT_EQ(kernel::ww_mutex_lock(&l2, &younger), 0);
		// The holder is parked outside any lock call, so the wound is only recorded for now and
		// takes effect at its next ww_mutex_lock.
		while (!try_l1.load())
			sleep_until_woken();
		// l1 belongs to the older context and this one still holds l2, so waiting here would close
		// a cycle; the result is -EDEADLK.
		wounded_ret = kernel::ww_mutex_lock(&l1, &younger);
		kernel::ww_mutex_unlock(&l2); // back off
		while (!retry_now.load())
			sleep_until_woken();
		retry_ret = kernel::ww_mutex_lock(&l2, &younger);
		if (retry_ret == 0)
			kernel::ww_mutex_unlock(&l2);
	});
	morva_test::wait_asleep(y.ts);
	std::atomic<int> older_ret{1};
	std::atomic<bool> older_done{false};
	spawn(o, 2, [&] {
		ASSERT_EQ(kernel::ww_mutex_lock(&l1, &older), 0);
		older_ret = kernel::ww_mutex_lock(&l2, &older);
		// The older thread keeps both locks until told otherwise, which forces the retry on l2 to
		// queue.
		while (!older_done.load())
			sleep_until_woken();
		kernel::ww_mutex_unlock(&l2);
		kernel::ww_mutex_unlock(&l1);
	});
	// The older context queued on l2 and wounded the holder.
	poll_until([&] { return __atomic_load_n(&younger.wounded, __ATOMIC_SEQ_CST) != 0; });
	morva_test::wait_asleep(o.ts);
	EXPECT_EQ(older_ret.load(), 1);

	try_l1 = true;
	kernel::wake_up_process(y.ts);
	// older_ret leaves 1 only once the younger thread has released l2, so wounded_ret has been
	// stored by then too.
	poll_until([&] { return older_ret.load() != 1; });
	EXPECT_EQ(wounded_ret.load(), -EDEADLK);
	EXPECT_EQ(older_ret.load(), 0);
	// The younger retry holds nothing: it waits rather than dying, and
	// clears its wound.
	morva_test::wait_asleep(y.ts);
	morva_test::wait_asleep(o.ts);
	retry_now = true;
	kernel::wake_up_process(y.ts);
	// Both halves are needed: l2 still held by the older thread, and the younger one linked as a
	// waiter on it.
	poll_until([&] { return kernel::ww_mutex_is_locked(&l2) && l2.base.wait_list.next != &l2.base.wait_list; });
	morva_test::wait_asleep(y.ts);
	EXPECT_EQ(retry_ret.load(), 1);
	EXPECT_EQ(younger.wounded, 0);
	older_done = true;
	kernel::wake_up_process(o.ts);
	join(o);
	join(y);
	EXPECT_EQ(retry_ret.load(), 0);
}

// Three transactions take the same three locks in different orders; each
// backs off on -EDEADLK and starts with the contended lock. All finish.
void opposite_orders(kernel::ww_class *cls)
{
	kernel::ww_mutex locks[3];
	for (auto &l : locks)
		kernel::ww_mutex_init(&l, cls);
	// A plain long guarded by holding all three locks; overlapping transactions could leave it
	// below 3 * 2000 = 6000.
	long shared = 0;
	std::atomic<int> backoffs{0};
	constexpr int iters = 2000;
	spawned t[3];
	for (int k = 0; k < 3; k++) {
		spawn(t[k], 1 + k, [&, k] {
			// A rotation of the three locks: k = 1 gives 1, 2, 0. Together the three threads can
			// form a cycle.
			int order[3] = {k, (k + 1) % 3, (k + 2) % 3};
			for (int i = 0; i < iters; i++) {
				kernel::ww_acquire_ctx ctx;
				// One context serves the whole transaction, back-offs included. Keeping its age
				// lets it become the oldest in time, so it cannot be turned away forever.
				kernel::ww_acquire_init(&ctx, cls);
				bool held[3] = {};
				int j = 0;
				while (j < 3) {
					int n = order[j];
					// After a back-off the contended lock is already held out of turn, and locking
					// it again would return -EALREADY.
					if (held[n]) {
						j++;
						continue;
					}
					int r = kernel::ww_mutex_lock(&locks[n], &ctx);
					if (r == -EDEADLK) {
						backoffs++;
						// Everything must be released before waiting for the contended lock, or
						// the cycle would remain.
						for (int m = 0; m < 3; m++)
							if (held[m]) {
								kernel::ww_mutex_unlock(&locks[m]);
								held[m] = false;
							}
						ASSERT_EQ(ctx.acquired, 0u);
						// With no locks held the context has nothing to give up, so this call
						// waits and must return 0.
						ASSERT_EQ(kernel::ww_mutex_lock(&locks[n], &ctx), 0);
						held[n] = true;
						// Start over to regain what was released. Thread 0 holding lock 0 and
						// refused at lock 1 drops 0, takes 1, then walks again: takes 0, skips 1,
						// takes 2.
						j = 0;
						continue;
					}
					ASSERT_EQ(r, 0);
					held[n] = true;
					j++;
				}
				shared = shared + 1;
				for (int m = 0; m < 3; m++)
					kernel::ww_mutex_unlock(&locks[m]);
				ASSERT_EQ(ctx.acquired, 0u);
			}
		});
	}
	for (auto &s : t)
		join(s);
	EXPECT_EQ(shared, 3L * iters);
	for (auto &l : locks)
		EXPECT_FALSE(kernel::ww_mutex_is_locked(&l));
}

TEST_F(WwMutex, OppositeOrdersFinishWaitDie) { opposite_orders(&wd); }
TEST_F(WwMutex, OppositeOrdersFinishWoundWait) { opposite_orders(&ww); }

} // namespace
