// Ticket spinlocks, reader-writer locks and counting semaphores.
#include <gtest/gtest.h>
#include <atomic>
#include <thread>

#include "board/board.h"
#include <vector>
#include "morva/spinlock.h"
#include "morva/semaphore.h"

namespace k = kernel;

namespace {

// Checks the lock words themselves as well as the behaviour: the ticket halves of a spinlock, the
// reader count and writer bit of a reader-writer lock, and the count of a semaphore.
// Single-threaded tests step through exact values, while threaded ones look for lost updates or a
// waiter getting in early. Only the last semaphore test needs a board machine, since its waiters
// sleep as scheduler tasks.
TEST(Spinlock, TicketHalvesAdvanceAndWrap)
{
	k::raw_spinlock_t l;
	k::raw_spin_lock_init(&l);
	EXPECT_FALSE(k::raw_spin_is_locked(&l));
	k::_raw_spin_lock(&l);
	EXPECT_TRUE(k::raw_spin_is_locked(&l));
	EXPECT_EQ(l.raw_lock.tickets.next, 1u);
	EXPECT_EQ(l.raw_lock.tickets.owner, 0u);
	EXPECT_EQ(k::_raw_spin_trylock(&l), 0);
	EXPECT_EQ(l.raw_lock.slock, 0x10000u);    // the failed attempt changed nothing
	k::_raw_spin_unlock(&l);
	EXPECT_EQ(l.raw_lock.slock, 0x10001u);
	// The first round left both 16-bit halves at 1. Another 65535 rounds bring each to 65536,
	// which wraps to 0. The owner half is the low one, so a carry out of it on the last unlock
	// would show up as 0x10000 in slock.
	for (int i = 1; i < 65536; i++) {
		ASSERT_EQ(k::_raw_spin_trylock(&l), 1);
		k::_raw_spin_unlock(&l);
	}
	EXPECT_EQ(l.raw_lock.slock, 0u);
}

TEST(Spinlock, IrqsaveMasksAndRestores)
{
	k::raw_spinlock_t l = __RAW_SPIN_LOCK_UNLOCKED(l);
	EXPECT_FALSE(irqs_disabled());
	unsigned long flags;
	raw_spin_lock_irqsave(&l, flags);
	EXPECT_TRUE(irqs_disabled());
	// flags holds the state from before the lock masked interrupts, which is why it reads as
	// enabled while the CPU is masked.
	EXPECT_FALSE(irqs_disabled_flags(flags));
	k::raw_spin_unlock_irqrestore(&l, flags);
	EXPECT_FALSE(irqs_disabled());
	EXPECT_FALSE(k::raw_spin_is_locked(&l));
}

TEST(Spinlock, MutualExclusionAcrossThreads)
{
	k::raw_spinlock_t l = __RAW_SPIN_LOCK_UNLOCKED(l);
	long counter = 0;
	std::vector<std::thread> t;
	for (int i = 0; i < 4; i++)
		t.emplace_back([&] {
			for (int j = 0; j < 20000; j++) {
				k::_raw_spin_lock(&l);
				// Splitting the read from the write widens the window in which a second holder
				// would lose an increment.
				long v = counter;
				counter = v + 1;
				k::_raw_spin_unlock(&l);
			}
		});
	for (auto &th : t)
		th.join();
	EXPECT_EQ(counter, 80000);
	// 80000 tickets overrun a 16-bit half, so the test compares the halves with each other; equal
	// halves mean unlocked.
	EXPECT_EQ(l.raw_lock.tickets.owner, l.raw_lock.tickets.next);
}

TEST(Rwlock, ReadersShareWritersExclude)
{
	k::rwlock_t rw;
	k::rwlock_init(&rw);
	k::read_lock(&rw);
	k::read_lock(&rw);
	// Readers are counted in the low bits, one each; a writer sets only the top bit, 0x80000000,
	// and needs the whole word to be 0.
	EXPECT_EQ(rw.raw_lock.lock, 2u);
	EXPECT_EQ(k::write_trylock(&rw), 0);
	EXPECT_EQ(k::read_trylock(&rw), 1);
	// Three unlocks balance the two read_lock calls and the successful read_trylock.
	k::read_unlock(&rw);
	k::read_unlock(&rw);
	k::read_unlock(&rw);
	EXPECT_EQ(rw.raw_lock.lock, 0u);
	EXPECT_EQ(k::write_trylock(&rw), 1);
	EXPECT_EQ(rw.raw_lock.lock, 0x80000000u);
	EXPECT_EQ(k::read_trylock(&rw), 0);
	EXPECT_EQ(k::write_trylock(&rw), 0);
	k::write_unlock(&rw);
	EXPECT_EQ(rw.raw_lock.lock, 0u);
}

TEST(Rwlock, ReaderWaitsForWriter)
{
	k::rwlock_t rw;
	k::rwlock_init(&rw);
	k::write_lock(&rw);
	std::atomic<bool> got{false};
	std::thread reader([&] {
		k::read_lock(&rw);
		got = true;
		k::read_unlock(&rw);
	});
	std::this_thread::sleep_for(std::chrono::milliseconds(20));
	// The reader sets got only after read_lock returns, so it must stay false for as long as the
	// writer holds the lock.
	EXPECT_FALSE(got);
	k::write_unlock(&rw);
	reader.join();
	EXPECT_TRUE(got);
}

TEST(Spinlock, LockFunctionsAreInTheLockText)
{
	// The check goes by address: the lock routines fall inside the range, while in_lock_functions
	// itself and the sleeping down fall outside it.
	EXPECT_TRUE(k::in_lock_functions((unsigned long)&k::_raw_spin_lock));
	EXPECT_TRUE(k::in_lock_functions((unsigned long)&k::_raw_write_unlock_irqrestore));
	EXPECT_FALSE(k::in_lock_functions((unsigned long)&k::in_lock_functions));
	EXPECT_FALSE(k::in_lock_functions((unsigned long)&k::down));
}

TEST(Semaphore, TrylockAndUpCount)
{
	k::semaphore s;
	k::sema_init(&s, 0);
	// Here 1 means not taken, the reverse of the spinlock and rwlock trylocks above.
	EXPECT_EQ(k::down_trylock(&s), 1);
	EXPECT_EQ(s.count, 0u);
	k::up(&s);
	EXPECT_EQ(s.count, 1u);
	EXPECT_EQ(k::down_trylock(&s), 0);
	EXPECT_EQ(s.count, 0u);
}

TEST(Semaphore, UpHandsTheUnitToTheOldestWaiter)
{
	// Sleepers are tasks: they sleep in the scheduler.
	board::machine m;
	k::semaphore s;
	k::sema_init(&s, 0);
	std::atomic<int> order{0};
	int first = -1, second = -1;
	board::task *a = board::task_start(1, [&] {
		k::down(&s);
		// order++ yields the old value, so the first task to get through stores 0 and the next
		// stores 1.
		first = order++;
	});
	board::wait_until([&] { return s.wait_list.next != &s.wait_list; });
	board::task *b = board::task_start(2, [&] {
		k::down(&s);
		second = order++;
	});
	// Two links away from the head and still not back at it means both tasks are queued, a ahead
	// of b.
	board::wait_until([&] { return s.wait_list.next->next != &s.wait_list; });
	k::up(&s);
	board::task_join(a);
	EXPECT_EQ(first, 0);
	EXPECT_EQ(s.count, 0u);    // handed over, not counted
	// A newcomer cannot take the unit ahead of the waiter.
	EXPECT_EQ(k::down_trylock(&s), 1);
	k::up(&s);
	board::task_join(b);
	EXPECT_EQ(second, 1);
	EXPECT_EQ(s.count, 0u);
	EXPECT_EQ(s.wait_list.next, &s.wait_list);
}

} // namespace
