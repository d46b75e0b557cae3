// Completions and the simple wait queues under them, with tasks on the
// hosted board and virtual jiffies for the time-outs.
#include <gtest/gtest.h>
#include <atomic>

#include "locking/lock_helpers.h"
#include "morva/completion.h"

namespace {

using namespace locktest;
using kernel::COMPLETION_ALL_DONE;

// Each test gets its own board and a completion x initialised again in SetUp, so done starts at 0.
// The tests run in the current task itself, and TearDown clears its signals while the machine
// member still exists, because a pending one would end an interruptible wait early.
class Completion : public ::testing::Test {
protected:
	board::machine machine;
	kernel::completion x;
	void SetUp() override { kernel::init_completion(&x); }
	void TearDown() override { morva_test::clear_signals(kernel::get_current()); }
	// Sleep count of the calling task. Equal readings before and after a call show that the call
	// returned without blocking.
	unsigned long my_sleeps() { return morva_test::sleeps(kernel::get_current()); }
};

TEST_F(Completion, CompleteBeforeWait)
{
	kernel::complete(&x);
	EXPECT_EQ(x.done, 1u);
	unsigned long s = my_sleeps();
	kernel::wait_for_completion(&x);
	EXPECT_EQ(x.done, 0u);
	EXPECT_EQ(my_sleeps(), s);
}

TEST_F(Completion, TwoCompletesReleaseTwoOfThree)
{
	spawned t[3];
	for (int i = 0; i < 3; i++) {
		spawn(t[i], 1 + i, [&] { kernel::wait_for_completion(&x); });
		// The next waiter starts only once this one is asleep, which makes the queue order equal
		// to the index order.
		morva_test::wait_asleep(t[i].ts);
	}
	kernel::complete(&x);
	kernel::complete(&x);
	// Arrival order: the first two go.
	join(t[0]);
	join(t[1]);
	// Two completes feed two waiters, so done is back at 0 and nothing is left for the third.
	EXPECT_TRUE(morva_test::asleep(t[2].ts));
	EXPECT_EQ(x.done, 0u);
	EXPECT_EQ(x.wait.task_list.next->next, &x.wait.task_list); // one left queued
	kernel::complete(&x);
	join(t[2]);
	EXPECT_EQ(x.done, 0u);
	EXPECT_FALSE(kernel::swait_active(&x.wait));
}

TEST_F(Completion, CompleteAllIsPermanentUntilReinit)
{
	spawned t[2];
	for (int i = 0; i < 2; i++) {
		spawn(t[i], 1 + i, [&] { kernel::wait_for_completion(&x); });
		morva_test::wait_asleep(t[i].ts);
	}
	kernel::complete_all(&x);
	join(t[0]);
	join(t[1]);
	// Released waiters leave the all-done value as it is instead of taking one from it. That is
	// why the later waits pass without a new complete().
	EXPECT_EQ(x.done, COMPLETION_ALL_DONE);
	for (int i = 0; i < 3; i++) {
		kernel::wait_for_completion(&x);
		EXPECT_TRUE(kernel::try_wait_for_completion(&x));
	}
	// One more complete() must not move done off the all-done value.
	kernel::complete(&x);
	EXPECT_EQ(x.done, COMPLETION_ALL_DONE);
	EXPECT_TRUE(kernel::completion_done(&x));

	// Both waiters have been joined by now. Resetting earlier could strand a released waiter that
	// had not yet looked at done.
	kernel::reinit_completion(&x);
	EXPECT_FALSE(kernel::try_wait_for_completion(&x));
	EXPECT_FALSE(kernel::completion_done(&x));
	spawn(t[0], 1, [&] { kernel::wait_for_completion(&x); });
	morva_test::wait_asleep(t[0].ts);
	kernel::complete(&x);
	join(t[0]);
}

TEST_F(Completion, TryWaitAndDone)
{
	// completion_done() only looks, while try_wait_for_completion() takes. After one complete(),
	// done is 1 and the look succeeds. The first try takes it to 0, so the second try and the last
	// look fail.
	EXPECT_FALSE(kernel::completion_done(&x));
	kernel::complete(&x);
	EXPECT_TRUE(kernel::completion_done(&x));
	EXPECT_TRUE(kernel::try_wait_for_completion(&x));
	EXPECT_FALSE(kernel::try_wait_for_completion(&x));
	EXPECT_FALSE(kernel::completion_done(&x));
}

TEST_F(Completion, ZeroTimeout)
{
	// Not completed: one sleep on a timer for the current jiffy, which runs
	// at the next.
	std::atomic<long> ret{-1};
	spawned t;
	spawn(t, 1, [&] { ret = (long)kernel::wait_for_completion_timeout(&x, 0); });
	// The clock moves only once the task sleeps. Otherwise the jiffy could pass before the timer
	// is armed, and the wait would then need another one.
	morva_test::wait_asleep(t.ts);
	morva_test::advance_jiffies(1);
	join(t);
	EXPECT_EQ(ret.load(), 0);
	EXPECT_FALSE(kernel::swait_active(&x.wait));
	unsigned long s = my_sleeps();
	kernel::complete(&x);
	// With the count ready the result is 1, not the 0 jiffies left, because 0 is the answer for a
	// time-out.
	EXPECT_EQ(kernel::wait_for_completion_timeout(&x, 0), 1ul);
	EXPECT_EQ(x.done, 0u);
	EXPECT_EQ(my_sleeps(), s);
}

TEST_F(Completion, TimeoutsInVirtualJiffies)
{
	std::atomic<long> ret{-1};
	spawned t;
	// The result starts at -1, so the 0 checked later must have been written by the task.
	spawn(t, 1, [&] { ret = (long)kernel::wait_for_completion_timeout(&x, 10); });
	morva_test::wait_asleep(t.ts);
	morva_test::advance_jiffies(10); // the wheel runs it at the next jiffy
	EXPECT_TRUE(morva_test::asleep(t.ts));
	morva_test::advance_jiffies(1);
	join(t);
	EXPECT_EQ(ret.load(), 0);
	EXPECT_FALSE(kernel::swait_active(&x.wait));

	spawn(t, 1, [&] { ret = kernel::wait_for_completion_killable_timeout(&x, 10); });
	morva_test::wait_asleep(t.ts);
	morva_test::advance_jiffies(4);
	kernel::complete(&x);
	join(t);
	// Ten jiffies were asked for and four had passed when complete() came, so six are returned.
	EXPECT_EQ(ret.load(), 6);
	EXPECT_EQ(x.done, 0u);
}

TEST_F(Completion, SignalRules)
{
	kernel::task_struct *me = kernel::get_current();
	// A pending signal ends an interruptible wait before it sleeps...
	morva_test::send_signal(me, 2);
	unsigned long s = my_sleeps();
	EXPECT_EQ(kernel::wait_for_completion_interruptible(&x), -512);
	EXPECT_EQ(kernel::wait_for_completion_interruptible_timeout(&x, 5), -512);
	EXPECT_EQ(my_sleeps(), s);
	// The early exit must also leave the task running and off the queue, as if it had never
	// prepared to sleep.
	EXPECT_EQ(me->__state, kernel::TASK_RUNNING);
	EXPECT_FALSE(kernel::swait_active(&x.wait));
	// ...but an event already there is consumed regardless.
	kernel::complete(&x);
	// Signal 2 is still pending here. The count is looked at before the signal, so the wait
	// returns 0 and takes done from 1 to 0.
	EXPECT_EQ(kernel::wait_for_completion_interruptible(&x), 0);
	EXPECT_EQ(x.done, 0u);
	morva_test::clear_signals(me);

	// Killable: ordinary signals do not end it, SIGKILL does.
	std::atomic<int> ret{1};
	spawned t;
	spawn(t, 1, [&] { ret = kernel::wait_for_completion_killable(&x); });
	morva_test::wait_asleep(t.ts);
	morva_test::send_signal(t.ts, 2);
	EXPECT_TRUE(morva_test::asleep(t.ts));
	// A count still at 1 shows that the ordinary signal did not even wake the task. A wake
	// followed by another sleep would make it 2.
	EXPECT_EQ(morva_test::sleeps(t.ts), 1u);
	morva_test::send_signal(t.ts, SIGKILL);
	join(t);
	EXPECT_EQ(ret.load(), -512);
	EXPECT_EQ(x.done, 0u);
	EXPECT_FALSE(kernel::swait_active(&x.wait));

	// The state form with an uninterruptible state ignores signals.
	spawn(t, 1, [&] { ret = kernel::wait_for_completion_state(&x, kernel::TASK_UNINTERRUPTIBLE); });
	morva_test::wait_asleep(t.ts);
	morva_test::send_signal(t.ts, SIGKILL);
	EXPECT_TRUE(morva_test::asleep(t.ts));
	kernel::complete(&x);
	join(t);
	// ret still held -512 from the killable wait, so this 0 comes from the new one.
	EXPECT_EQ(ret.load(), 0);
}

TEST_F(Completion, ContendedCompletesAreNotLost)
{
	// Two tasks wait 2000 times each and two complete 2000 times each, 4000 against 4000. A lost
	// complete() would leave a waiter asleep and its join would not return.
	constexpr int per = 2000;
	std::atomic<int> got{0};
	spawned w[2], c[2];
	for (int i = 0; i < 2; i++)
		spawn(w[i], i, [&] {
			for (int k = 0; k < per; k++) {
				kernel::wait_for_completion(&x);
				got++;
			}
		});
	for (int i = 0; i < 2; i++)
		spawn(c[i], 2 + i, [&] {
			for (int k = 0; k < per; k++)
				kernel::complete(&x);
		});
	// The completing tasks do not depend on the waiters. Once they are joined, all 4000 counts
	// have been posted and the waiters can finish.
	for (auto &s : c)
		join(s);
	for (auto &s : w)
		join(s);
	EXPECT_EQ(got.load(), 2 * per);
	EXPECT_EQ(x.done, 0u);
}

class SimpleWait : public ::testing::Test {
protected:
	board::machine machine;
	kernel::swait_queue_head q;
	void SetUp() override { kernel::init_swait_queue_head(&q); }
	void TearDown() override { morva_test::clear_signals(kernel::get_current()); }
};

TEST_F(SimpleWait, WakeOneInArrivalOrder)
{
	// This wake is not remembered: the first waiter below still falls asleep.
	kernel::swake_up_one(&q); // empty: nothing
	std::atomic<int> order{0};
	int when[3] = {};
	std::atomic<bool> go[3] = {};
	spawned t[3];
	for (int i = 0; i < 3; i++) {
		// i is captured by value because the loop changes it while the task runs. The other
		// captures outlive the tasks, which are joined before the test ends.
		spawn(t[i], 1 + i, [&, i] {
			swait_event_exclusive(q, go[i].load());
			when[i] = ++order;
		});
		morva_test::wait_asleep(t[i].ts);
	}
	// All conditions become true before the first wake, and setting them wakes nobody. The order
	// therefore depends only on which waiter swake_up_one() picks.
	for (auto &g : go)
		g = true;
	kernel::swake_up_one(&q);
	join(t[0]);
	EXPECT_TRUE(morva_test::asleep(t[1].ts));
	EXPECT_TRUE(morva_test::asleep(t[2].ts));
	kernel::swake_up_one(&q);
	join(t[1]);
	EXPECT_TRUE(morva_test::asleep(t[2].ts));
	kernel::swake_up_one(&q);
	join(t[2]);
	EXPECT_EQ(when[0], 1);
	EXPECT_EQ(when[1], 2);
	EXPECT_EQ(when[2], 3);
}

TEST_F(SimpleWait, PrepareQueuesOnceAndSignals)
{
	kernel::swait_queue w;
	kernel::init_swait_queue(&w);
	kernel::prepare_to_swait_exclusive(&q, &w, kernel::TASK_UNINTERRUPTIBLE);
	kernel::prepare_to_swait_exclusive(&q, &w, kernel::TASK_UNINTERRUPTIBLE);
	// Both ends of the list point at w, so preparing twice has linked it once.
	EXPECT_EQ(q.task_list.next, &w.task_list);
	EXPECT_EQ(q.task_list.prev, &w.task_list);
	kernel::finish_swait(&q, &w);
	EXPECT_FALSE(kernel::swait_active(&q));

	kernel::task_struct *me = kernel::get_current();
	morva_test::send_signal(me, 2);
	EXPECT_EQ(kernel::prepare_to_swait_event(&q, &w, kernel::TASK_INTERRUPTIBLE), -512);
	EXPECT_EQ(me->__state, kernel::TASK_RUNNING);
	// An entry that points at itself is unlinked. The refused prepare has left nothing on the
	// queue.
	EXPECT_EQ(w.task_list.next, &w.task_list);
	// The same signal is still pending, but it does not count for an uninterruptible state, so the
	// entry is queued and the state set.
	EXPECT_EQ(kernel::prepare_to_swait_event(&q, &w, kernel::TASK_UNINTERRUPTIBLE), 0);
	EXPECT_EQ(me->__state, kernel::TASK_UNINTERRUPTIBLE);
	kernel::finish_swait(&q, &w);
	EXPECT_FALSE(kernel::swait_active(&q));
}

TEST_F(SimpleWait, WakeAllWakesEveryQueuedWaiter)
{
	std::atomic<bool> go{false};
	spawned t[3];
	for (int i = 0; i < 2; i++) {
		spawn(t[i], 1 + i, [&] { swait_event_exclusive(q, go.load()); });
		morva_test::wait_asleep(t[i].ts);
	}
	// The flag is set before the wake because a woken waiter tests it again and would go back to
	// sleep on false.
	go = true;
	kernel::swake_up_all(&q);
	join(t[0]);
	join(t[1]);
	EXPECT_FALSE(kernel::swait_active(&q));
	// Both earlier waiters are joined, so clearing the shared flag affects only the third, which
	// has to sleep.
	go = false;
	spawn(t[2], 3, [&] { swait_event_exclusive(q, go.load()); });
	morva_test::wait_asleep(t[2].ts);
	go = true;
	kernel::swake_up_all(&q);
	join(t[2]);
}

} // namespace
