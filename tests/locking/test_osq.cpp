// The optimistic spin queue: hand-over in queue order, and spinners that
// must reschedule leaving from the middle or the tail.
#include <gtest/gtest.h>
#include <atomic>

#include "locking/lock_helpers.h"
#include "morva/osq_lock.h"

namespace {

using namespace locktest;

// The tail word holds the CPU number plus one of the last spinner in the queue, or 0 when the
// queue is empty.
int tail(kernel::optimistic_spin_queue *q) { return __atomic_load_n(&q->tail, __ATOMIC_SEQ_CST); }

struct spinner {
	spawned s;
	std::atomic<int> result{-1}; // -1 still queued, 1 holds, 0 gave up
	std::atomic<bool> release{false};
	void start(kernel::optimistic_spin_queue *q, int cpu)
	{
		spawn(s, cpu, [this, q] {
			bool got = kernel::osq_lock(q);
			result = got ? 1 : 0;
			if (got) {
				hold_cpu_until(release);
				kernel::osq_unlock(q);
			}
			// The tests force a spinner out by setting this flag, so the task clears it on its own
			// record before ending.
			morva_test::set_need_resched(kernel::get_current(), false);
		});
		// Returning only when this CPU is the tail fixes the queue order between successive
		// start() calls. It does not mean the queue is held: result may still be -1.
		poll_until([q, cpu] { return tail(q) == cpu + 1; });
	}
};

class Osq : public ::testing::Test {
protected:
	board::machine machine;
	kernel::optimistic_spin_queue q;
	void SetUp() override { kernel::osq_lock_init(&q); }
};

TEST_F(Osq, OnlyHolderReleasesToEmpty)
{
	EXPECT_TRUE(kernel::osq_lock(&q));
	EXPECT_EQ(tail(&q), 1); // CPU 0 + 1
	EXPECT_TRUE(kernel::osq_is_locked(&q));
	kernel::osq_unlock(&q);
	EXPECT_EQ(tail(&q), 0);
}

TEST_F(Osq, MiddleSpinnerLeavesOthersPassInOrder)
{
	spinner a, b, c;
	a.start(&q, 1);
	poll_until([&] { return a.result.load() == 1; });
	b.start(&q, 2);
	c.start(&q, 3);
	EXPECT_EQ(b.result.load(), -1);
	EXPECT_EQ(c.result.load(), -1);
	morva_test::set_need_resched(b.s.ts, true);
	join(b.s);
	EXPECT_EQ(b.result.load(), 0);
	// CPU 3 is still last, so the tail stays 3 + 1 although the node ahead of it has gone.
	EXPECT_EQ(tail(&q), 4);
	EXPECT_EQ(c.result.load(), -1);
	a.release = true;
	join(a.s);
	// This ends only if b's departure linked a to c.
	poll_until([&] { return c.result.load() == 1; });
	c.release = true;
	join(c.s);
	EXPECT_EQ(tail(&q), 0);
}

TEST_F(Osq, LastSpinnerLeavingRestoresThePredecessorTail)
{
	spinner a, b;
	a.start(&q, 1);
	poll_until([&] { return a.result.load() == 1; });
	b.start(&q, 2);
	morva_test::set_need_resched(b.s.ts, true);
	join(b.s);
	EXPECT_EQ(b.result.load(), 0);
	// The tail steps back from 3 to 2, the value for CPU 1.
	EXPECT_EQ(tail(&q), 2);
	a.release = true;
	join(a.s);
	EXPECT_EQ(tail(&q), 0);
}

} // namespace
