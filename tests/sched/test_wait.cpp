// Wait queues: insertion order, the exclusive budget of the wake-up walk,
// the sleeping side with signals, and condition waits with tasks on the
// hosted board (virtual jiffies for the timed forms).
#include <gtest/gtest.h>
#include <atomic>
#include <cerrno>
#include <vector>

#include "locking/lock_helpers.h"
#include "morva/wait.h"

namespace {

using namespace locktest;

// The order in which wake functions ran; SetUp() clears it because it outlives the fixture.
std::vector<int> calls;

// A wake function that records the entry's id (kept in private_) and
// returns the result stored in the id's table slot.
int results[8];
// The return value steers the walk: a positive one from an exclusive entry uses up budget, 0 does
// not, and a negative one ends the walk. The entry is left on the queue, so one test can wake the
// same entries several times.
int record_wake(kernel::wait_queue_entry *e, unsigned mode, int flags, void *key)
{
	int id = (int)(long)e->private_;
	calls.push_back(id);
	return results[id];
}

class WaitQueue : public ::testing::Test {
protected:
	board::machine machine;
	kernel::wait_queue_head wq;
	kernel::wait_queue_entry e[8];
	void SetUp() override
	{
		kernel::init_waitqueue_head(&wq);
		calls.clear();
		for (int i = 0; i < 8; i++) {
			kernel::init_waitqueue_func_entry(&e[i], record_wake);
			// The slot number travels in the pointer itself and is never dereferenced, so these
			// entries stand for no task.
			e[i].private_ = (void *)(long)i;
			results[i] = 1;
		}
	}
	// Signals sent to the calling task would otherwise still be pending in the next test.
	void TearDown() override { morva_test::clear_signals(kernel::get_current()); }
	// Two non-exclusive (0, 1) and three exclusive (2, 3, 4) entries.
	void add_herd()
	{
		// Non-exclusive entries go to the front and exclusive ones to the back, so this mixed
		// order of calls yields the queue 1, 0, 2, 3, 4.
		kernel::add_wait_queue(&wq, &e[0]);
		kernel::add_wait_queue_exclusive(&wq, &e[2]);
		kernel::add_wait_queue(&wq, &e[1]);
		kernel::add_wait_queue_exclusive(&wq, &e[3]);
		kernel::add_wait_queue_exclusive(&wq, &e[4]);
	}
};

TEST_F(WaitQueue, EmptyQueueWakesNothing)
{
	EXPECT_EQ(kernel::__wake_up(&wq, kernel::TASK_NORMAL, 1, nullptr), 0);
	EXPECT_TRUE(calls.empty());
	// The sync forms must return quietly when given no queue at all.
	kernel::__wake_up_sync(nullptr, kernel::TASK_NORMAL);
	kernel::__wake_up_sync_key(nullptr, kernel::TASK_NORMAL, nullptr);
}

TEST_F(WaitQueue, ExclusiveBudget)
{
	add_herd();
	// Non-exclusive newest first, then exclusive oldest first.
	EXPECT_EQ(kernel::__wake_up(&wq, kernel::TASK_NORMAL, 1, nullptr), 1);
	EXPECT_EQ(calls, (std::vector<int>{1, 0, 2}));
	calls.clear();
	// A budget of 0 means no limit. The result counts exclusive wake-ups only: five entries run,
	// but 3 is returned.
	EXPECT_EQ(kernel::__wake_up(&wq, kernel::TASK_NORMAL, 0, nullptr), 3);
	EXPECT_EQ(calls, (std::vector<int>{1, 0, 2, 3, 4}));
	calls.clear();
	EXPECT_EQ(kernel::__wake_up(&wq, kernel::TASK_NORMAL, 2, nullptr), 2);
	EXPECT_EQ(calls, (std::vector<int>{1, 0, 2, 3}));
}

TEST_F(WaitQueue, ResultsSteerTheWalk)
{
	add_herd();
	// An exclusive entry that woke nothing does not use the budget.
	results[2] = 0;
	// Entry 2 runs but returns 0, so the budget of 1 is still there for entry 3.
	EXPECT_EQ(kernel::__wake_up(&wq, kernel::TASK_NORMAL, 1, nullptr), 1);
	EXPECT_EQ(calls, (std::vector<int>{1, 0, 2, 3}));
	calls.clear();
	// A negative result stops the walk where it is.
	results[2] = 1;
	results[3] = -1;
	// Entry 2 counts as one wake-up, entry 3 then ends the walk, and entry 4 is not reached
	// although there is no limit.
	EXPECT_EQ(kernel::__wake_up(&wq, kernel::TASK_NORMAL, 0, nullptr), 1);
	EXPECT_EQ(calls, (std::vector<int>{1, 0, 2, 3}));
}

TEST_F(WaitQueue, PriorityEntriesLead)
{
	add_herd();
	kernel::add_wait_queue_priority(&wq, &e[5]);
	kernel::add_wait_queue_priority(&wq, &e[6]);
	// A later ordinary entry goes in front of 1 and 0 but stays behind the priority entries.
	kernel::add_wait_queue(&wq, &e[7]);
	EXPECT_EQ(e[5].flags, kernel::WQ_FLAG_EXCLUSIVE | kernel::WQ_FLAG_PRIORITY);
	EXPECT_EQ(kernel::__wake_up(&wq, kernel::TASK_NORMAL, 1, nullptr), 1);
	// Priority entries are exclusive too. Entry 5 leads the queue and uses the whole budget, so
	// not even the non-exclusive entries run.
	EXPECT_EQ(calls, (std::vector<int>{5}));
	calls.clear();
	EXPECT_EQ(kernel::__wake_up(&wq, kernel::TASK_NORMAL, 0, nullptr), 5);
	EXPECT_EQ(calls, (std::vector<int>{5, 6, 7, 1, 0, 2, 3, 4}));
}

TEST_F(WaitQueue, RemoveLeavesPoison)
{
	add_herd();
	kernel::remove_wait_queue(&wq, &e[2]);
	// The links get poison values and do not point back at the entry, unlike those of a wait
	// refused because of a signal.
	EXPECT_EQ((unsigned long)e[2].entry.next, 0x100ul);
	EXPECT_EQ((unsigned long)e[2].entry.prev, 0x122ul);
	kernel::__wake_up(&wq, kernel::TASK_NORMAL, 1, nullptr);
	EXPECT_EQ(calls, (std::vector<int>{1, 0, 3}));
}

TEST_F(WaitQueue, PrepareQueuesOnce)
{
	kernel::wait_queue_entry a, b;
	kernel::init_wait_entry(&a, 0);
	kernel::init_wait_entry(&b, 0);
	kernel::prepare_to_wait(&wq, &a, kernel::TASK_UNINTERRUPTIBLE);
	kernel::prepare_to_wait(&wq, &a, kernel::TASK_UNINTERRUPTIBLE);
	EXPECT_EQ(kernel::get_current()->__state, kernel::TASK_UNINTERRUPTIBLE);
	// Both ends of the head point at the one entry, which shows that the second call did not link
	// it again.
	EXPECT_EQ(wq.head.next, &a.entry);
	EXPECT_EQ(wq.head.prev, &a.entry);
	kernel::finish_wait(&wq, &a);
	EXPECT_EQ(kernel::get_current()->__state, kernel::TASK_RUNNING);
	EXPECT_FALSE(kernel::waitqueue_active(&wq));

	// True means that the queue was empty before the call. Repeating it for the same entry gives
	// false, and so does a second entry queued behind the first.
	EXPECT_TRUE(kernel::prepare_to_wait_exclusive(&wq, &a, kernel::TASK_UNINTERRUPTIBLE));
	EXPECT_FALSE(kernel::prepare_to_wait_exclusive(&wq, &a, kernel::TASK_UNINTERRUPTIBLE));
	EXPECT_FALSE(kernel::prepare_to_wait_exclusive(&wq, &b, kernel::TASK_UNINTERRUPTIBLE));
	EXPECT_EQ(wq.head.next, &a.entry);
	EXPECT_EQ(wq.head.prev, &b.entry);
	kernel::finish_wait(&wq, &a);
	kernel::finish_wait(&wq, &b);
	EXPECT_FALSE(kernel::waitqueue_active(&wq));
}

TEST_F(WaitQueue, PrepareToWaitEventSignals)
{
	// A pending signal refuses the wait only if the state lets it through: an interruptible wait
	// ends on signal 2, a killable one only on SIGKILL, an uninterruptible one on neither. A
	// signal of 0 means that none is sent.
	struct row {
		unsigned state;
		int sig;
		long ret;
	} rows[] = {
		{kernel::TASK_UNINTERRUPTIBLE, 2, 0},   {kernel::TASK_UNINTERRUPTIBLE, SIGKILL, 0},
		{kernel::TASK_INTERRUPTIBLE, 2, -512},  {kernel::TASK_KILLABLE, 2, 0},
		{kernel::TASK_KILLABLE, SIGKILL, -512}, {kernel::TASK_INTERRUPTIBLE, 0, 0},
	};
	kernel::task_struct *me = kernel::get_current();
	for (const row &r : rows) {
		SCOPED_TRACE(testing::Message() << "state " << r.state << " signal " << r.sig);
		morva_test::clear_signals(me);
		if (r.sig)
			morva_test::send_signal(me, r.sig);
		kernel::wait_queue_entry a;
		kernel::init_wait_entry(&a, 0);
		EXPECT_EQ(kernel::prepare_to_wait_event(&wq, &a, (int)r.state), r.ret);
		// A refused wait must leave nothing behind: the task stays running and the entry is linked
		// to itself.
		if (r.ret) {
			EXPECT_EQ(me->__state, kernel::TASK_RUNNING);
			EXPECT_EQ(a.entry.next, &a.entry);
			EXPECT_FALSE(kernel::waitqueue_active(&wq));
		} else {
			EXPECT_EQ(me->__state, r.state);
			EXPECT_EQ(wq.head.next, &a.entry);
		}
		// Called after a refusal too, where the entry is not on the queue. In the other rows it is
		// needed because the entry ends with this pass of the loop.
		kernel::finish_wait(&wq, &a);
	}
}

TEST_F(WaitQueue, WaitWokenConsumesTheFlag)
{
	kernel::wait_queue_entry a;
	kernel::init_wait_entry(&a, 0);
	a.func = kernel::woken_wake_function;
	kernel::add_wait_queue(&wq, &a);
	kernel::__wake_up(&wq, kernel::TASK_NORMAL, 1, nullptr);
	EXPECT_TRUE(a.flags & kernel::WQ_FLAG_WOKEN);
	EXPECT_EQ(wq.head.next, &a.entry); // stays queued
	unsigned long sleeps = morva_test::sleeps(kernel::get_current());
	// The wake-up came first, so the flag is already set and the call returns the full 25 without
	// sleeping. It clears the flag, so one wake-up cannot satisfy two waits.
	EXPECT_EQ(kernel::wait_woken(&a, kernel::TASK_INTERRUPTIBLE, 25), 25);
	EXPECT_FALSE(a.flags & kernel::WQ_FLAG_WOKEN);
	EXPECT_EQ(morva_test::sleeps(kernel::get_current()), sleeps);
	kernel::remove_wait_queue(&wq, &a);
}

// Task waiters: a budget-1 wake-up wakes both non-exclusive waiters and
// only the oldest exclusive one; the others sleep on.
TEST_F(WaitQueue, TaskHerdWithBudgetOne)
{
	std::atomic<bool> cond{false};
	spawned t[5];
	for (int i = 0; i < 5; i++) {
		bool excl = i >= 2;
		// The flag is captured by value, since the variable is gone after this pass while the task
		// still runs.
		spawn(t[i], 1 + i % 3, [&, excl] {
			if (excl)
				wait_event_exclusive(wq, cond.load());
			else
				wait_event(wq, cond.load());
		});
		// Waiting for each task to sleep before starting the next fixes the queue order; the
		// exclusive ones are then known to stand as 2, 3, 4.
		morva_test::wait_asleep(t[i].ts);
	}
	// Set before the wake-up, because a woken waiter looks at the condition again and would go
	// back to sleep if it were still false.
	cond = true;
	kernel::wake_up(&wq);
	join(t[0]);
	join(t[1]);
	join(t[2]);
	EXPECT_TRUE(morva_test::asleep(t[3].ts));
	EXPECT_TRUE(morva_test::asleep(t[4].ts));
	// A count of one sleep shows that the task was not woken at all, and not merely woken and put
	// back to sleep.
	EXPECT_EQ(morva_test::sleeps(t[3].ts), 1u);
	kernel::wake_up(&wq);
	join(t[3]);
	EXPECT_TRUE(morva_test::asleep(t[4].ts));
	kernel::wake_up_all(&wq);
	join(t[4]);
	EXPECT_FALSE(kernel::waitqueue_active(&wq));
}

// A waiter removed by its waker leaves finish_wait without the lock: it
// finishes while the test holds the queue's lock.
TEST_F(WaitQueue, FinishWaitAfterAutoremoveTakesNoLock)
{
	std::atomic<bool> cond{false}, done{false};
	spawned t;
	spawn(t, 1, [&] {
		DEFINE_WAIT(w);
		kernel::prepare_to_wait(&wq, &w, kernel::TASK_UNINTERRUPTIBLE);
		// The stand-in's schedule() returns only once woken.
		if (!cond.load())
			kernel::schedule();
		kernel::finish_wait(&wq, &w);
		done = true;
	});
	morva_test::wait_asleep(t.ts);
	cond = true;
	kernel::wake_up(&wq);
	EXPECT_FALSE(kernel::waitqueue_active(&wq));
	// If finish_wait() needed this lock, the task would block here and done would stay false. The
	// loop allows at least two seconds before giving up.
	kernel::spin_lock(&wq.lock);
	for (int i = 0; i < 200000 && !done.load(); i++)
		std::this_thread::sleep_for(std::chrono::microseconds(10));
	// A non-fatal check, so that a failure still reaches the unlock and the join.
	EXPECT_TRUE(done.load());
	kernel::spin_unlock(&wq.lock);
	join(t);
}

TEST_F(WaitQueue, InterruptibleWaitEndsOnSignal)
{
	// Starts at a value different from the expected result, so a match proves that the wait
	// returned. The condition is constantly false, which leaves the signal as the only way out.
	std::atomic<int> ret{1};
	spawned t;
	spawn(t, 1, [&] { ret = wait_event_interruptible(wq, false); });
	morva_test::wait_asleep(t.ts);
	morva_test::send_signal(t.ts, 2);
	join(t);
	EXPECT_EQ(ret.load(), -512);
	EXPECT_FALSE(kernel::waitqueue_active(&wq));
}

TEST_F(WaitQueue, TimedWaitInVirtualJiffies)
{
	std::atomic<long> ret{-1};
	std::atomic<bool> cond{false};
	spawned t;
	spawn(t, 1, [&] { ret = wait_event_timeout(wq, cond.load(), 10); });
	morva_test::wait_asleep(t.ts);
	morva_test::advance_jiffies(4);
	morva_test::wait_asleep(t.ts); // a timer that has not expired does not wake
	cond = true;
	kernel::wake_up(&wq);
	join(t);
	// Four of the ten jiffies have passed, so 6 are left over.
	EXPECT_EQ(ret.load(), 6);

	cond = false;
	spawn(t, 1, [&] { ret = wait_event_timeout(wq, cond.load(), 10); });
	morva_test::wait_asleep(t.ts);
	morva_test::advance_jiffies(10); // the wheel runs it at the next jiffy
	EXPECT_TRUE(morva_test::asleep(t.ts));
	morva_test::advance_jiffies(1);
	join(t);
	// 0 reports that the time ran out with the condition still false.
	EXPECT_EQ(ret.load(), 0);
	EXPECT_FALSE(kernel::waitqueue_active(&wq));
}

TEST_F(WaitQueue, LockedInterruptibleWait)
{
	std::atomic<bool> cond{false};
	std::atomic<int> ret{1};
	spawned t;
	spawn(t, 1, [&] {
		// This form is entered and left with the queue's lock held, but gives it up while asleep.
		// That is why the test can take the lock below.
		kernel::spin_lock_irq(&wq.lock);
		ret = wait_event_interruptible_locked_irq(wq, cond.load());
		kernel::spin_unlock_irq(&wq.lock);
	});
	morva_test::wait_asleep(t.ts);
	kernel::spin_lock_irq(&wq.lock);
	cond = true;
	// The locked wake-up expects its caller to hold the lock. The waiter cannot return until the
	// unlock that follows, so joining before it would hang.
	kernel::wake_up_locked(&wq);
	kernel::spin_unlock_irq(&wq.lock);
	join(t);
	EXPECT_EQ(ret.load(), 0);
	EXPECT_FALSE(kernel::waitqueue_active(&wq));
}

} // namespace
