// Kthread workers on the board: items run one at a time in queue order on
// the worker's thread, a queued item is not queued twice, flushes wait for
// what came before, a synchronous cancel waits for the running instance and
// refuses queueing meanwhile.
#include <gtest/gtest.h>
#include <atomic>
#include <mutex>
#include <vector>
#include "board/board.h"
#include "fakes/fakes.h"
#include "support/hotplug.h"
#include "morva/err.h"
#include "morva/kthread.h"
#include "morva/sched.h"
#include "morva/smp.h"

namespace k = kernel;

namespace {

// Guards ran, which the worker's thread appends to while a test may be reading it.
std::mutex lock;
std::vector<int> ran;
// A handshake with item 0: it sets holding once it runs and stays in its function while hold is
// true. A test sets hold, queues item 0 and waits for holding; from then on the worker is busy and
// whatever is queued stays queued. Clearing hold needs a board::notify() to wake the waiting item.
std::atomic<bool> hold{false}, holding{false};

struct item {
	// Must stay the first member, as item_fn casts the work pointer back to the item.
	k::kthread_work work;
	int id;
	std::atomic<int> cpu{-1};
};

void item_fn(k::kthread_work *w)
{
	item *it = reinterpret_cast<item *>(w);
	it->cpu = k::smp_processor_id();
	{
		std::lock_guard<std::mutex> g(lock);
		ran.push_back(it->id);
	}
	if (it->id == 0) {
		// Set after the id was logged, so a test that sees holding also finds item 0 in ran.
		holding = true;
		board::notify();
		board::wait_until([] { return !hold.load(); });
	}
}

struct KthreadWorker : ::testing::Test {
	board::machine m{morva_test::hotplug_config()};
	item it[4];
	void SetUp() override
	{
		ASSERT_EQ(morva_test::hotplug_boot(), 4u);
		fakes::reset_warnings();
		// These are globals, so they are put back before each test.
		ran.clear();
		hold = false;
		holding = false;
		for (int i = 0; i < 4; i++) {
			k::kthread_init_work(&it[i].work, item_fn);
			it[i].id = i;
		}
	}
};

TEST_F(KthreadWorker, ItemsRunInOrderOnceEachAndFlushesWait)
{
	k::kthread_worker *w = k::kthread_create_worker_on_cpu(3, 0, "kworker/test:%d", 3);
	ASSERT_FALSE(IS_ERR(w));
	EXPECT_STREQ(w->task->comm, "kworker/test:3");
	// A flush of an item never queued returns at once.
	k::kthread_flush_work(&it[1].work);

	hold = true;
	ASSERT_TRUE(k::kthread_queue_work(w, &it[0].work));
	board::wait_until([] { return holding.load(); });
	EXPECT_TRUE(k::kthread_queue_work(w, &it[1].work));
	EXPECT_TRUE(k::kthread_queue_work(w, &it[2].work));
	EXPECT_FALSE(k::kthread_queue_work(w, &it[1].work)) << "already queued";
	// Item 0 left the queue when it started, so it can be queued again, while item 1 still sits
	// there and is refused. Its second run finds hold false and does not stop.
	EXPECT_TRUE(k::kthread_queue_work(w, &it[0].work)) << "running, not queued: queued again";
	hold = false;
	board::notify();
	k::kthread_flush_work(&it[2].work);
	{
		std::lock_guard<std::mutex> g(lock);
		// The flush covers items 0, 1 and 2 but not the second run of item 0, which may or may not
		// be logged by now. Hence only the first three entries are compared, under the lock.
		EXPECT_EQ(std::vector<int>(ran.begin(), ran.begin() + 3), (std::vector<int>{0, 1, 2}));
	}
	k::kthread_flush_worker(w);
	// Everything queued has now run, so the worker adds nothing more and the lock is not needed.
	EXPECT_EQ(ran, (std::vector<int>{0, 1, 2, 0}));
	EXPECT_EQ(it[2].cpu, 3);
	k::kthread_destroy_worker(w);
	EXPECT_EQ(fakes::warn_count(), 0);
}

TEST_F(KthreadWorker, CancellingARunningItemWaitsAndRefusesQueueing)
{
	k::kthread_worker *w = k::kthread_create_worker(0, "kworker/cancel");
	ASSERT_FALSE(IS_ERR(w));
	EXPECT_FALSE(k::kthread_cancel_work_sync(&it[1].work)) << "never queued";

	hold = true;
	ASSERT_TRUE(k::kthread_queue_work(w, &it[0].work));
	board::wait_until([] { return holding.load(); });
	ASSERT_TRUE(k::kthread_queue_work(w, &it[1].work));
	// Item 0 keeps the worker busy, so item 1 is still in the queue and is taken off without ever
	// running.
	EXPECT_TRUE(k::kthread_cancel_work_sync(&it[1].work)) << "a pending instance removed";

	std::atomic<bool> cancelled{false};
	// -1 means not written yet, so a refusal (0) cannot be confused with a call that never ran.
	std::atomic<int> queued_meanwhile{-1};
	// The cancel has its own task because it blocks until item 0 returns, and item 0 returns only
	// after this body clears hold.
	board::task *c = board::task_start(1, [&] {
		EXPECT_FALSE(k::kthread_cancel_work_sync(&it[0].work)) << "running, not pending";
		cancelled = true;
	});
	// While the cancel waits, another CPU cannot queue the item.
	board::wait_until([&] { return it[0].work.cancel_count == 1; });
	board::run_on(2, [&] { queued_meanwhile = k::kthread_queue_work(w, &it[0].work); });
	EXPECT_EQ(queued_meanwhile, 0);
	// hold is still true, so item 0 is still in its function and the cancel must still be waiting.
	EXPECT_FALSE(cancelled) << "the function has not returned";
	hold = false;
	board::notify();
	// The task uses cancelled and other locals by reference, so it has to end before they are
	// checked or go away.
	board::task_join(c);
	EXPECT_TRUE(cancelled);
	EXPECT_EQ(it[0].work.cancel_count, 0);
	k::kthread_flush_worker(w);
	// Neither the cancelled item 1 nor the refused queueing of item 0 led to a run.
	EXPECT_EQ(ran, (std::vector<int>{0}));
	k::kthread_destroy_worker(w);
}

} // namespace
