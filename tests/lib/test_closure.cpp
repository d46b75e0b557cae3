// Closures: continuations in the last put, parent and child completion
// order, wait lists, the misuse warnings, and synchronous waits (with and
// without a time-out) by board tasks in virtual time.
#include <gtest/gtest.h>
#include <atomic>
#include <string>
#include <vector>
#include "board/board.h"
#include "support/tasks.h"
#include "support/timers.h"
#include "support/workqueue_drive.h"
#include "fakes/fakes.h"
#include "morva/closure.h"
#include "morva/errno.h"
#include "morva/sched.h"

namespace k = kernel;

namespace {

std::vector<std::string> events;

// A closure with a name; the functions log the name and the remaining word
// they were called with.
struct probe {
	k::closure cl{};
	const char *name = "";
	int seen = -1;
	int calls = 0;
};
static_assert(__builtin_offsetof(probe, cl) == 0);

probe *probe_of(k::work_struct *ws) { return reinterpret_cast<probe *>(k::closure_of_work(ws)); }

void record_fn(k::work_struct *ws)
{
	probe *p = probe_of(ws);
	p->seen = k::atomic_read(&p->cl.remaining);
	p->calls++;
	events.push_back(p->name);
}

// A destructor that frees its closure.
void free_fn(k::work_struct *ws)
{
	events.push_back(probe_of(ws)->name);
	delete probe_of(ws);
}

int remaining(probe &p) { return k::atomic_read(&p.cl.remaining); }

class Closure : public ::testing::Test {
protected:
	void SetUp() override
	{
		events.clear();
		fakes::reset_warnings();
	}
};

TEST_F(Closure, ContinuationRunsInTheLastPut)
{
	probe a;
	a.name = "a";
	k::closure_init(&a.cl, nullptr);
	EXPECT_EQ(remaining(a), 0x40000001);
	k::closure_get(&a.cl);
	k::closure_get(&a.cl);
	k::continue_at(&a.cl, record_fn, nullptr);
	EXPECT_EQ(remaining(a), 2);
	k::closure_put(&a.cl);
	EXPECT_TRUE(events.empty());
	k::closure_put(&a.cl);
	ASSERT_EQ(events, std::vector<std::string>{"a"});
	// Called in the put's context, reset to running with one reference.
	EXPECT_EQ(a.seen, 0x40000001);
	EXPECT_EQ(remaining(a), 0x40000001);
	EXPECT_FALSE(a.cl.closure_get_happened);
	// Finishing without outstanding references runs nothing more.
	k::closure_return(&a.cl);
	EXPECT_EQ(remaining(a), k::CLOSURE_DESTRUCTOR);
	EXPECT_EQ(a.calls, 1);
	EXPECT_EQ(fakes::warn_count(), 0);
}

TEST_F(Closure, ParentContinuesAfterItsChildrenFinish)
{
	k::workqueue_struct *wq = k::alloc_workqueue("closures", k::WQ_UNBOUND, 0);
	ASSERT_NE(wq, nullptr);
	probe parent, c1;
	parent.name = "parent";
	c1.name = "c1";
	auto *c2 = new probe;
	c2->name = "c2";
	k::closure_init(&parent.cl, nullptr);
	k::closure_init(&c1.cl, &parent.cl);
	k::closure_init(&c2->cl, &parent.cl);
	EXPECT_EQ(remaining(parent), 0x40000003);
	k::continue_at(&parent.cl, record_fn, wq);
	EXPECT_EQ(remaining(parent), 2);

	// c1 finishes with an operation outstanding: its destructor waits.
	k::closure_get(&c1.cl);
	k::closure_return_with_destructor(&c1.cl, record_fn);
	EXPECT_TRUE(events.empty());
	EXPECT_EQ(remaining(c1), k::CLOSURE_DESTRUCTOR + 1);
	// c2's destructor frees it; its parent reference still goes.
	k::closure_return_with_destructor(&c2->cl, free_fn);
	EXPECT_EQ(events, std::vector<std::string>{"c2"});
	EXPECT_EQ(remaining(parent), 1);
	k::closure_put(&c1.cl);
	EXPECT_EQ(events, (std::vector<std::string>{"c2", "c1"}));

	// The parent's continuation is queued, not run, on any CPU.
	EXPECT_EQ(morva_test::work_queued(), 1);
	EXPECT_EQ(morva_test::work_queued_cpu(&parent.cl.work), -1) << "an unbound pool: no CPU requested";
	EXPECT_EQ(remaining(parent), 0x40000001);
	EXPECT_EQ(parent.cl.work.func, record_fn);
	EXPECT_EQ(morva_test::run_work(), 1);
	EXPECT_EQ(events, (std::vector<std::string>{"c2", "c1", "parent"}));
	EXPECT_EQ(parent.seen, 0x40000001);

	// A second round on the same closure queues again.
	k::closure_get(&parent.cl);
	k::continue_at(&parent.cl, record_fn, wq);
	k::closure_put(&parent.cl);
	EXPECT_EQ(morva_test::run_work(), 1);
	EXPECT_EQ(parent.calls, 2);
	k::closure_return(&parent.cl);
	EXPECT_EQ(fakes::warn_count(), 0);
	k::destroy_workqueue(wq);
}

TEST_F(Closure, WaitListsWakeInTheOrderOfWaiting)
{
	k::closure_waitlist wl{}, other{};
	probe p[3];
	const char *names[3] = {"A", "B", "C"};
	for (int i = 0; i < 3; i++) {
		p[i].name = names[i];
		k::closure_init(&p[i].cl, nullptr);
		EXPECT_TRUE(k::closure_wait(&wl, &p[i].cl));
		EXPECT_TRUE(p[i].cl.closure_get_happened);
	}
	EXPECT_EQ(remaining(p[0]), 0x50000002);
	// One wait list at a time.
	EXPECT_FALSE(k::closure_wait(&wl, &p[0].cl));
	EXPECT_FALSE(k::closure_wait(&other, &p[1].cl));
	EXPECT_EQ(remaining(p[0]), 0x50000002);
	EXPECT_EQ(other.list.first, nullptr);
	for (auto &q : p)
		k::continue_at(&q.cl, record_fn, nullptr);
	EXPECT_EQ(remaining(p[2]), 0x10000001);
	EXPECT_TRUE(events.empty());

	k::closure_wake_up(&wl);
	EXPECT_EQ(events, (std::vector<std::string>{"A", "B", "C"}));
	EXPECT_EQ(wl.list.first, nullptr);
	for (auto &q : p) {
		EXPECT_EQ(remaining(q), 0x40000001) << q.name;
		EXPECT_FALSE(q.cl.closure_get_happened);
	}
	// Woken closures may wait again.
	EXPECT_TRUE(k::closure_wait(&other, &p[1].cl));
	k::closure_wake_up(&other);
	EXPECT_EQ(remaining(p[1]), 0x40000001);
	EXPECT_EQ(fakes::warn_count(), 0);
}

TEST_F(Closure, MisuseWarns)
{
	struct {
		const char *what;
		void (*misuse)(probe *);
		const char *text;
		int calls;
	} cases[] = {
		{"more puts than references",
		 [](probe *p) { k::closure_sub(&p->cl, 2); },
		 "closure has guard bits set: 28000000 (25)", 0},
		{"zero while still waiting",
		 [](probe *p) {
			 k::closure_waitlist wl{};
			 k::closure_wait(&wl, &p->cl);
			 k::continue_at(&p->cl, record_fn, nullptr);
			 k::closure_put(&p->cl);
		 },
		 "closure ref hit 0 with incorrect flags set: 10000000 (28)", 1},
	};
	for (auto &c : cases) {
		fakes::reset_warnings();
		probe p;
		k::closure_init(&p.cl, nullptr);
		c.misuse(&p);
		EXPECT_EQ(fakes::warn_count(), 1) << c.what;
		EXPECT_EQ(fakes::last_warn().text, c.text) << c.what;
		EXPECT_EQ(fakes::last_warn().file, "lib/closure") << c.what;
		// Processing goes on.
		EXPECT_EQ(p.calls, c.calls) << c.what;
	}
}

// Runs fn as a board task on CPU 1 and waits until it sleeps in schedule().
// Its sleep count is kept when it ends (its task record goes at the join).
struct sleeper {
	std::atomic<k::task_struct *> me{nullptr};
	std::atomic<bool> finished{false};
	std::atomic<unsigned long> slept{0};
	board::task *t = nullptr;

	template <typename F> explicit sleeper(F fn)
	{
		t = board::task_start(1, [this, fn] {
			me.store(k::get_current());
			board::notify();
			fn();
			slept.store(morva_test::sleeps(k::get_current()));
			finished.store(true);
		});
		board::wait_until([this] { return me.load() != nullptr; });
		morva_test::wait_asleep(me.load());
	}
	void join() { board::task_join(t); }
};

TEST_F(Closure, SyncWaitsForTheLastPut)
{
	board::machine m;
	probe a;
	k::closure_init(&a.cl, nullptr);
	k::closure_get(&a.cl);
	sleeper s([&a] { k::closure_sync(&a.cl); });
	EXPECT_FALSE(s.finished.load());
	EXPECT_EQ(remaining(a), 1);
	EXPECT_EQ(a.cl.fn, k::closure_sync_fn);
	k::closure_put(&a.cl);
	s.join();
	EXPECT_TRUE(s.finished.load());
	// The waiter holds the closure again.
	EXPECT_EQ(remaining(a), 0x40000001);
	EXPECT_EQ(s.slept.load(), 1ul);

	// Nothing outstanding: no sleep at all.
	unsigned long before = morva_test::sleeps(k::get_current());
	k::closure_sync(&a.cl);
	EXPECT_EQ(morva_test::sleeps(k::get_current()), before);
	EXPECT_EQ(remaining(a), 0x40000001);
	EXPECT_EQ(fakes::warn_count(), 0);
}

TEST_F(Closure, ReturnSyncDropsTheParentOnce)
{
	board::machine m;
	for (bool outstanding : {false, true}) {
		probe parent, child;
		k::closure_init(&parent.cl, nullptr);
		k::closure_init(&child.cl, &parent.cl);
		EXPECT_EQ(remaining(parent), 0x40000002);
		if (!outstanding) {
			k::closure_return_sync(&child.cl);
		} else {
			k::closure_get(&child.cl);
			sleeper s([&child] { k::closure_return_sync(&child.cl); });
			EXPECT_EQ(remaining(parent), 0x40000002);
			EXPECT_EQ(remaining(child), k::CLOSURE_DESTRUCTOR + 1);
			k::closure_put(&child.cl);
			s.join();
		}
		EXPECT_EQ(remaining(parent), 0x40000001) << outstanding;
		EXPECT_EQ(remaining(child), k::CLOSURE_DESTRUCTOR) << outstanding;
	}
	EXPECT_EQ(fakes::warn_count(), 0);
}

TEST_F(Closure, TimedSyncTakesTheClosureBack)
{
	board::machine m;
	probe a;
	a.name = "a";
	k::closure_init(&a.cl, nullptr);
	k::closure_get(&a.cl); // never put in time
	int ret = 1;
	sleeper s([&a, &ret] { ret = k::closure_sync_timeout(&a.cl, 1); });
	EXPECT_FALSE(s.finished.load());
	morva_test::advance_jiffies(2); // a one-jiffy time-out runs at the second
	s.join();
	EXPECT_EQ(ret, -ETIME);
	// Running again, with the outstanding reference and the owner's.
	EXPECT_EQ(remaining(a), 0x40000002);
	k::closure_put(&a.cl);
	EXPECT_EQ(remaining(a), 0x40000001);
	// The owner carries on as usual.
	k::continue_at(&a.cl, record_fn, nullptr);
	EXPECT_EQ(events, std::vector<std::string>{"a"});
	EXPECT_EQ(fakes::warn_count(), 0);
}

TEST_F(Closure, TimedSyncThatCompletesInTime)
{
	board::machine m;
	probe a;
	k::closure_init(&a.cl, nullptr);
	k::closure_get(&a.cl);
	int ret = 1;
	sleeper s([&a, &ret] { ret = k::closure_sync_timeout(&a.cl, 10); });
	// Not yet expired.
	morva_test::advance_jiffies(9);
	morva_test::wait_asleep(s.me.load());
	EXPECT_FALSE(s.finished.load());
	k::closure_put(&a.cl);
	s.join();
	EXPECT_EQ(ret, 0);
	EXPECT_EQ(remaining(a), 0x40000001);
	EXPECT_EQ(fakes::warn_count(), 0);
}

} // namespace
