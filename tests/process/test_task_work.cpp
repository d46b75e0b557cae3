// Task work: most recent first, work queued by a callback runs in the same
// pass, cancellation by entry and by function, the queue closed at exit,
// and the notification modes on a sleeping board task.
#include <gtest/gtest.h>
#include <atomic>
#include <string>

#include "board/board.h"
#include "support/tasks.h"
#include "morva/errno.h"
#include "morva/sched.h"
#include "morva/task_work.h"

namespace {

using namespace kernel;

// The tests queue callbacks on a task, run or cancel them, and read the resulting order from this
// shared string. Each callback appends its item's letter, and the fixture empties the string
// before every test. The first three tests use the current task. The last one queues work for a
// second, sleeping task, and reads the string only once that task is asleep again.
std::string order;
// cb must stay the first member, because the callbacks cast the callback_head pointer straight
// back to item.
struct item {
	callback_head cb;
	char name;
};
void record(callback_head *cb) { order += reinterpret_cast<item *>(cb)->name; }

// There is a single shared item, so queue_more must not run again while this one is still queued.
item later{{}, 'L'};
void queue_more(callback_head *cb)
{
	order += reinterpret_cast<item *>(cb)->name;
	init_task_work(&later.cb, record);
	ASSERT_EQ(task_work_add(get_current(), &later.cb, TWA_NONE), 0);
}

class TaskWork : public ::testing::Test {
protected:
	board::machine machine;
	void SetUp() override { order.clear(); }
};

TEST_F(TaskWork, MostRecentFirstAndWorkQueuedWhileRunning)
{
	item a{{}, 'A'}, b{{}, 'B'}, c{{}, 'C'};
	init_task_work(&a.cb, record);
	init_task_work(&b.cb, queue_more);
	init_task_work(&c.cb, record);
	task_struct *me = get_current();
	ASSERT_EQ(task_work_add(me, &a.cb, TWA_NONE), 0);
	ASSERT_EQ(task_work_add(me, &b.cb, TWA_NONE), 0);
	ASSERT_EQ(task_work_add(me, &c.cb, TWA_NONE), 0);
	// Adding pushes at the front, giving C, B, A. B's callback queues L after that batch was
	// taken, so L runs in a further round of the same call.
	task_work_run();
	EXPECT_EQ(order, "CBAL") << "C, B, A, then the work B queued";
	EXPECT_EQ(me->task_works, nullptr);
}

TEST_F(TaskWork, Cancel)
{
	item a{{}, 'A'}, b{{}, 'B'}, c{{}, 'C'};
	init_task_work(&a.cb, record);
	init_task_work(&b.cb, queue_more);
	init_task_work(&c.cb, record);
	task_struct *me = get_current();
	EXPECT_EQ(task_work_cancel_func(me, record), nullptr) << "empty queue";
	task_work_add(me, &a.cb, TWA_NONE);
	task_work_add(me, &b.cb, TWA_NONE);
	task_work_add(me, &c.cb, TWA_NONE);
	EXPECT_TRUE(task_work_cancel(me, &b.cb));
	EXPECT_FALSE(task_work_cancel(me, &b.cb)) << "already gone";
	// With B gone the queue is C, A. Both use record, and the search starts at the newest, so C is
	// removed and A is left to run.
	EXPECT_EQ(task_work_cancel_func(me, record), &c.cb) << "the most recent match";
	task_work_run();
	EXPECT_EQ(order, "A");
}

TEST_F(TaskWork, ExitClosesTheQueue)
{
	task_struct *me = get_current();
	unsigned int flags = me->flags;
	// With this flag set, running the queue leaves the work_exited marker in place of an empty
	// list, and later adds see it and fail.
	me->flags |= PF_EXITING;
	task_work_run();
	EXPECT_EQ(me->task_works, &work_exited);
	item a{{}, 'A'};
	init_task_work(&a.cb, record);
	unsigned long ti = task_thread_info(me)->flags;
	EXPECT_EQ(task_work_add(me, &a.cb, TWA_RESUME), -ESRCH);
	EXPECT_EQ(task_thread_info(me)->flags, ti) << "no notification";
	EXPECT_EQ(task_work_cancel_func(me, record), nullptr);
	task_work_run();
	EXPECT_EQ(order, "");
	// Both fields are restored by hand, since a marker left behind would make this task refuse all
	// further work.
	me->flags = flags;
	me->task_works = nullptr;
}

TEST_F(TaskWork, SignalModeWakesAnInterruptibleSleeperUnlessFlagged)
{
	std::atomic<bool> stop{false};
	std::atomic<task_struct *> ts{nullptr};
	board::task *t = board::task_start(1, [&] {
		ts = get_current();
		board::notify();
		while (!stop.load()) {
			// The state is set before the conditions are tested. A wake-up arriving between the
			// test and schedule() then makes the task runnable again and is not lost.
			set_current_state(TASK_INTERRUPTIBLE);
			if (!stop.load() && !test_tsk_thread_flag(get_current(), TIF_NOTIFY_SIGNAL))
				schedule();
			__set_current_state(TASK_RUNNING);
			// Where signal handling would run the queue.
			if (test_tsk_thread_flag(get_current(), TIF_NOTIFY_SIGNAL)) {
				// The flag is cleared before the queue runs, so work added during the run can
				// raise it again.
				clear_tsk_thread_flag(get_current(), TIF_NOTIFY_SIGNAL);
				task_work_run();
			}
		}
	});
	board::wait_until([&] { return ts.load() != nullptr; });
	task_struct *p = ts.load();
	morva_test::wait_asleep(p);

	// The flag already set (a notification on its way): no wake-up.
	item a{{}, 'A'}, b{{}, 'B'};
	init_task_work(&a.cb, record);
	init_task_work(&b.cb, record);
	unsigned long sleeps = morva_test::sleeps(p);
	set_tsk_thread_flag(p, TIF_NOTIFY_SIGNAL);
	ASSERT_EQ(task_work_add(p, &a.cb, TWA_SIGNAL), 0);
	EXPECT_TRUE(morva_test::asleep(p));
	EXPECT_EQ(morva_test::sleeps(p), sleeps);
	EXPECT_EQ(task_work_cancel_func(p, record), &a.cb);
	// The sleeper never woke to clear this flag, and leaving it set would suppress the next
	// wake-up too.
	clear_tsk_thread_flag(p, TIF_NOTIFY_SIGNAL);

	// Otherwise the sleeper wakes, runs its work and sleeps again.
	ASSERT_EQ(task_work_add(p, &b.cb, TWA_SIGNAL), 0);
	// A higher sleep count shows that the task woke, and being asleep again shows that it has
	// finished writing to order.
	board::wait_until([&] { return morva_test::sleeps(p) > sleeps && morva_test::asleep(p); });
	EXPECT_EQ(order, "B");
	// stop is set before the wake-up because the woken loop tests it to decide whether to leave.
	stop = true;
	wake_up_process(p);
	board::task_join(t);
}

} // namespace
