// Ticket spinlocks and reader-writer spinlocks: the lock words, ticket
// order, trylocks, the bottom-half and irq forms, and exact counters under
// contention on four simulated CPUs.
#include <gtest/gtest.h>
#include <atomic>

#include "locking/lock_helpers.h"
#include "morva/preempt.h"
#include "morva/spinlock.h"

namespace {

using namespace locktest;

// The running task's bottom-half disable count.
unsigned int bh_count() { return (unsigned)kernel::preempt_count() & kernel::SOFTIRQ_MASK; }

unsigned long fn_addr(void (*f)(kernel::raw_spinlock_t *)) { return (unsigned long)(void *)f; }

class SpinLock : public ::testing::Test {
protected:
	board::machine machine;
	kernel::spinlock_t lock;
	kernel::rwlock_t rw;
	void SetUp() override
	{
		kernel::spin_lock_init(&lock);
		kernel::rwlock_init(&rw);
	}
	unsigned word() { return __atomic_load_n(&lock.rlock.raw_lock.slock, __ATOMIC_SEQ_CST); }
};

TEST_F(SpinLock, TicketHalvesAndWrap)
{
	EXPECT_EQ(word(), 0u);
	kernel::spin_lock(&lock);
	// The high half is the next ticket to draw and the low half the ticket being served. Locking
	// adds 0x10000 and unlocking adds 1 to the low half, so one full pair leaves 0x10001.
	EXPECT_EQ(word(), 0x10000u);
	EXPECT_TRUE(kernel::spin_is_locked(&lock));
	kernel::spin_unlock(&lock);
	EXPECT_EQ(word(), 0x10001u);
	// With the pair above this makes 65536 pairs, so both halves wrap to 0. The last lock gives
	// 0x0000ffff, and its unlock must wrap the low half without a carry; a carry would leave
	// 0x10000, which reads as a held lock.
	for (int i = 1; i < 65536; i++) {
		kernel::spin_lock(&lock);
		kernel::spin_unlock(&lock);
	}
	EXPECT_EQ(word(), 0u);

	EXPECT_EQ(kernel::spin_trylock(&lock), 1);
	EXPECT_EQ(word(), 0x10000u);
	// A failed trylock must not draw a ticket: nobody would ever serve it, and later lockers would
	// wait behind it.
	EXPECT_EQ(kernel::spin_trylock(&lock), 0);
	EXPECT_EQ(word(), 0x10000u);
	kernel::spin_unlock(&lock);
}

TEST_F(SpinLock, WaitersServedInTicketOrder)
{
	// The test holds ticket 0, so the high half is 1 here. The first waiter raises it to 2 and the
	// second to 3, which is what the poll below waits for.
	kernel::spin_lock(&lock);
	int order[2] = {};
	std::atomic<int> seq{0};
	spawned t[2];
	for (int i = 0; i < 2; i++) {
		spawn(t[i], 1 + i, [&, i] {
			kernel::spin_lock(&lock);
			order[i] = ++seq;
			kernel::spin_unlock(&lock);
		});
		// Its ticket is drawn before the next task starts.
		poll_until([&, i] { return (word() >> 16) == (unsigned)(2 + i); });
	}
	EXPECT_TRUE(kernel::spin_is_contended(&lock));
	kernel::spin_unlock(&lock);
	join(t[0]);
	join(t[1]);
	EXPECT_EQ(order[0], 1);
	EXPECT_EQ(order[1], 2);
}

TEST_F(SpinLock, BottomHalfForms)
{
	EXPECT_EQ(bh_count(), 0u);
	kernel::spin_lock_bh(&lock);
	// Each bottom-half disable adds 0x200 to the count, so the two nested read locks further down
	// show 0x400.
	EXPECT_EQ(bh_count(), 0x200u);
	// A failed trylock gives back the count it took.
	EXPECT_EQ(kernel::spin_trylock_bh(&lock), 0);
	EXPECT_EQ(bh_count(), 0x200u);
	kernel::spin_unlock_bh(&lock);
	EXPECT_EQ(bh_count(), 0u);
	EXPECT_EQ(kernel::spin_trylock_bh(&lock), 1);
	EXPECT_EQ(bh_count(), 0x200u);
	kernel::spin_unlock_bh(&lock);

	kernel::read_lock_bh(&rw);
	kernel::read_lock_bh(&rw);
	EXPECT_EQ(bh_count(), 0x400u);
	kernel::read_unlock_bh(&rw);
	kernel::read_unlock_bh(&rw);
	kernel::write_lock_bh(&rw);
	// A writer is the top bit of the word; readers are counted from bit 0 upwards.
	EXPECT_EQ(rw.raw_lock.lock, 0x80000000u);
	kernel::write_unlock_bh(&rw);
	EXPECT_EQ(bh_count(), 0u);
	EXPECT_EQ(rw.raw_lock.lock, 0u);
}

TEST_F(SpinLock, IrqForms)
{
	unsigned long flags;
	spin_lock_irqsave(&lock, flags);
	EXPECT_TRUE(board::irqs_masked());
	EXPECT_FALSE(flags & board::psr_i_bit);
	// Saved flags carrying a different FIQ bit leave the current one.
	kernel::spin_unlock_irqrestore(&lock, flags | board::psr_f_bit);
	EXPECT_FALSE(board::irqs_masked());
	EXPECT_FALSE(kernel::arch_local_save_flags() & board::psr_f_bit);

	kernel::spin_lock_irq(&lock);
	EXPECT_TRUE(board::irqs_masked());
	kernel::spin_unlock_irq(&lock);
	EXPECT_FALSE(board::irqs_masked());
	write_lock_irqsave(&rw, flags);
	EXPECT_TRUE(board::irqs_masked());
	kernel::write_unlock_irqrestore(&rw, flags);
	EXPECT_FALSE(board::irqs_masked());
}

TEST_F(SpinLock, LockText)
{
	EXPECT_TRUE(kernel::in_lock_functions(fn_addr(kernel::_raw_spin_lock)));
	EXPECT_TRUE(kernel::in_lock_functions(fn_addr(kernel::_raw_spin_lock_bh)));
	EXPECT_TRUE(kernel::in_lock_functions(fn_addr(kernel::_raw_spin_unlock_bh)));
	EXPECT_FALSE(kernel::in_lock_functions((unsigned long)(void *)kernel::in_lock_functions));
}

TEST_F(SpinLock, ReaderWriterRules)
{
	EXPECT_EQ(kernel::read_trylock(&rw), 1);
	EXPECT_EQ(kernel::read_trylock(&rw), 1);
	EXPECT_EQ(rw.raw_lock.lock, 2u);
	// Any reader in the count keeps a writer out, and the failed attempt must leave the count at 2
	// for the two unlocks.
	EXPECT_EQ(kernel::write_trylock(&rw), 0);
	kernel::read_unlock(&rw);
	kernel::read_unlock(&rw);
	EXPECT_EQ(kernel::write_trylock(&rw), 1);
	EXPECT_EQ(kernel::read_trylock(&rw), 0);
	EXPECT_EQ(rw.raw_lock.lock, 0x80000000u);

	// A reader waits while a writer holds it.
	std::atomic<bool> got{false};
	spawned r;
	spawn(r, 1, [&] {
		kernel::read_lock(&rw);
		got = true;
		kernel::read_unlock(&rw);
	});
	// The pause gives the reader time to reach the lock. A slow start can only hide a fault, not
	// make a correct lock fail.
	std::this_thread::sleep_for(std::chrono::milliseconds(5));
	EXPECT_FALSE(got.load());
	kernel::write_unlock(&rw);
	join(r);
	EXPECT_TRUE(got.load());

	// Readers get in while only readers hold it, even with a writer waiting.
	kernel::read_lock(&rw);
	std::atomic<bool> wrote{false};
	spawned w;
	spawn(w, 2, [&] {
		kernel::write_lock(&rw);
		wrote = true;
		kernel::write_unlock(&rw);
	});
	std::this_thread::sleep_for(std::chrono::milliseconds(5));
	// The waiting writer does not turn new readers away, so the count goes to 2 and the writer
	// gets in only after both unlocks below.
	EXPECT_EQ(kernel::read_trylock(&rw), 1);
	EXPECT_FALSE(wrote.load());
	kernel::read_unlock(&rw);
	kernel::read_unlock(&rw);
	join(w);
	EXPECT_TRUE(wrote.load());
	EXPECT_EQ(rw.raw_lock.lock, 0u);
}

TEST_F(SpinLock, ContendedCountersStayExact)
{
	constexpr int iters = 100000;
	// Both counters are plain longs, so an update lost to broken exclusion shows up as a low
	// total. The spinlock guards counter and the rwlock guards rcounter.
	long counter = 0, rcounter = 0;
	std::atomic<bool> broken{false};
	std::atomic<int> writers{0};
	spawned t[4];
	for (int cpu = 0; cpu < 4; cpu++) {
		spawn(t[cpu], cpu, [&, cpu] {
			for (int i = 0; i < iters; i++) {
				unsigned long flags;
				if (i & 1) {
					spin_lock_irqsave(&lock, flags);
					counter = counter + 1;
					kernel::spin_unlock_irqrestore(&lock, flags);
				} else {
					kernel::spin_lock(&lock);
					counter = counter + 1;
					kernel::spin_unlock(&lock);
				}
				// Each CPU writes on one iteration in four: 25000 writes on each of four CPUs,
				// which is why rcounter must end at iters and not 4 * iters.
				if (i % 4 == cpu % 4) {
					kernel::write_lock(&rw);
					// A non-zero old value means another writer is inside. The read branch checks
					// the same counter, so reader-writer overlap is caught too.
					if (writers.fetch_add(1))
						broken = true;
					rcounter = rcounter + 1;
					writers.fetch_sub(1);
					kernel::write_unlock(&rw);
				} else {
					kernel::read_lock(&rw);
					if (writers.load())
						broken = true;
					kernel::read_unlock(&rw);
				}
			}
		});
	}
	for (auto &s : t)
		join(s);
	EXPECT_EQ(counter, 4L * iters);
	EXPECT_EQ(rcounter, (long)iters);
	EXPECT_FALSE(broken.load());
	// Equal halves mean every ticket drawn was served. They need not be 0: 400000 locks modulo
	// 65536 leave 6784 in each half.
	EXPECT_EQ(word() >> 16, word() & 0xffff);
	EXPECT_EQ(rw.raw_lock.lock, 0u);
}

} // namespace
