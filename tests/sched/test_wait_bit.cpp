// Bit and variable waits: the hashed heads, key matching among waiters
// sharing a head, bit-lock contenders, time-outs and signals.
#include <gtest/gtest.h>
#include <atomic>
#include <cerrno>

#include "locking/lock_helpers.h"
#include "morva/wait_bit.h"

namespace {

using namespace locktest;

// Puts spawned tasks to sleep on a bit of one shared word, or on a variable, then changes that
// state from the test and checks who wakes, with what result and after how many sleeps. Each test
// waits for its task to be asleep before touching the state, since a task that had not yet slept
// could find its condition already met and prove nothing about the wake-up. The wait table is set
// up before every test, and pending signals of the current task are cleared afterwards.
class WaitBit : public ::testing::Test {
protected:
	board::machine machine;
	unsigned long word = 0;
	void SetUp() override { kernel::wait_bit_init(); }
	void TearDown() override { morva_test::clear_signals(kernel::get_current()); }
	// Clears before waking, because a wake-up that still finds the bit set wakes nobody.
	void clear_and_wake(int bit)
	{
		__atomic_fetch_and(&word, ~(1ul << bit), __ATOMIC_SEQ_CST);
		kernel::wake_up_bit(&word, bit);
	}
};

TEST_F(WaitBit, HashedHeads)
{
	// The index fits (0x1000 << 5 | 3) * 0x61C88647 cut to 32 bits, which is 0x31e792d5 with top
	// byte 0x31.
	EXPECT_EQ(kernel::bit_waitqueue((unsigned long *)0x1000, 3), &kernel::bit_wait_table[0x31]);
	// Variable waits hash the address alone and still land in the table.
	struct {
		unsigned long addr;
		// The top byte of the 32-bit product; 0x1000 gives 0x88647000, so index 0x88.
		unsigned idx;
	} rows[] = {{0x1000, (0x1000u * 0x61C88647u) >> 24}, {0xfffffffc, (0xfffffffcu * 0x61C88647u) >> 24},
		    {0xc0801234, (0xc0801234u * 0x61C88647u) >> 24}};
	for (auto &r : rows)
		EXPECT_EQ(kernel::__var_waitqueue((void *)r.addr), &kernel::bit_wait_table[r.idx]) << std::hex << r.addr;
}

TEST_F(WaitBit, OnlyTheMatchingBitWakes)
{
	word = (1ul << 3) | (1ul << 4);
	std::atomic<int> r3{1}, r4{1};
	spawned t3, t4;
	spawn(t3, 1, [&] { r3 = kernel::wait_on_bit(&word, 3, kernel::TASK_UNINTERRUPTIBLE); });
	morva_test::wait_asleep(t3.ts);
	spawn(t4, 2, [&] { r4 = kernel::wait_on_bit(&word, 4, kernel::TASK_UNINTERRUPTIBLE); });
	morva_test::wait_asleep(t4.ts);
	clear_and_wake(3);
	join(t3);
	EXPECT_EQ(r3.load(), 0);
	EXPECT_TRUE(morva_test::asleep(t4.ts));
	// A count of one rules out a wake-up followed by a second sleep, which the check above would
	// miss.
	EXPECT_EQ(morva_test::sleeps(t4.ts), 1u);
	clear_and_wake(4);
	join(t4);
	EXPECT_EQ(r4.load(), 0);
}

TEST_F(WaitBit, BitSetAgainWakesNobody)
{
	word = 1ul << 5;
	spawned t;
	spawn(t, 1, [&] { kernel::wait_on_bit(&word, 5, kernel::TASK_UNINTERRUPTIBLE); });
	morva_test::wait_asleep(t.ts);
	__atomic_fetch_and(&word, ~(1ul << 5), __ATOMIC_SEQ_CST);
	__atomic_fetch_or(&word, 1ul << 5, __ATOMIC_SEQ_CST);
	kernel::wake_up_bit(&word, 5);
	EXPECT_TRUE(morva_test::asleep(t.ts));
	EXPECT_EQ(morva_test::sleeps(t.ts), 1u);
	clear_and_wake(5);
	join(t);
}

TEST_F(WaitBit, OneLockContenderPerWakeUp)
{
	word = 1; // bit 0 held by the test
	std::atomic<int> owners{0}, done{0};
	std::atomic<bool> release[2] = {};
	spawned c[2];
	for (int i = 0; i < 2; i++) {
		// The index is captured by value because the task outlives this pass of the loop.
		spawn(c[i], 1 + i, [&, i] {
			ASSERT_EQ(kernel::wait_on_bit_lock(&word, 0, kernel::TASK_UNINTERRUPTIBLE), 0);
			owners++;
			while (!release[i].load())
				sleep_until_woken();
			// Must come before the bit is cleared, or the next contender could raise the count to
			// 2.
			owners--;
			done++;
			kernel::clear_and_wake_up_bit(0, &word);
		});
		morva_test::wait_asleep(c[i].ts);
	}
	kernel::clear_and_wake_up_bit(0, &word);
	poll_until([&] { return owners.load() == 1; });
	morva_test::wait_asleep(c[0].ts);
	morva_test::wait_asleep(c[1].ts);
	// One holds the bit; the other is still the one queued contender.
	EXPECT_EQ(owners.load(), 1);
	EXPECT_EQ(word & 1, 1ul);
	kernel::wait_queue_head *h = kernel::bit_waitqueue(&word, 0);
	ASSERT_TRUE(kernel::waitqueue_active(h));
	// The list is circular, so a second step that returns to the head means exactly one entry.
	EXPECT_EQ(h->head.next->next, &h->head);
	// Let the holder go (waking both is harmless: only the holder may leave).
	for (int i = 0; i < 2; i++) {
		// Set before the wake-up, as the woken holder tests the flag again and would otherwise go
		// back to sleep.
		release[i] = true;
		kernel::wake_up_process(c[i].ts);
	}
	join(c[0]);
	join(c[1]);
	EXPECT_EQ(done.load(), 2);
	EXPECT_EQ(word & 1, 0ul);
}

TEST_F(WaitBit, TimeoutsAndSignals)
{
	word = 1ul << 2;
	unsigned long s = morva_test::sleeps(kernel::get_current());
	EXPECT_EQ(kernel::out_of_line_wait_on_bit_timeout(&word, 2, kernel::bit_wait_timeout,
							  kernel::TASK_UNINTERRUPTIBLE, 0),
		  -EAGAIN);
	// A zero timeout gives up without sleeping even once.
	EXPECT_EQ(morva_test::sleeps(kernel::get_current()), s);

	std::atomic<int> ret{1};
	spawned t;
	spawn(t, 1, [&] { ret = kernel::wait_on_bit_timeout(&word, 2, kernel::TASK_UNINTERRUPTIBLE, 5); });
	morva_test::wait_asleep(t.ts);
	morva_test::advance_jiffies(5); // the wheel runs it at the next jiffy
	// A timeout of 5 outlasts five jiffies and ends on the sixth.
	EXPECT_TRUE(morva_test::asleep(t.ts));
	morva_test::advance_jiffies(1);
	join(t);
	EXPECT_EQ(ret.load(), -EAGAIN);

	spawn(t, 1, [&] { ret = kernel::wait_on_bit(&word, 2, kernel::TASK_INTERRUPTIBLE); });
	morva_test::wait_asleep(t.ts);
	morva_test::send_signal(t.ts, 2);
	join(t);
	EXPECT_EQ(ret.load(), -EINTR);
	// The interrupted waiter must have taken its entry off the queue.
	EXPECT_FALSE(kernel::waitqueue_active(kernel::bit_waitqueue(&word, 2)));
}

TEST_F(WaitBit, VariableWaits)
{
	int v = 0;
	spawned t;
	spawn(t, 1, [&] { wait_var_event(&v, __atomic_load_n(&v, __ATOMIC_ACQUIRE) == 2); });
	morva_test::wait_asleep(t.ts);
	__atomic_store_n(&v, 1, __ATOMIC_SEQ_CST);
	kernel::wake_up_var(&v); // woken, condition false: sleeps again
	morva_test::wait_asleep(t.ts);
	__atomic_store_n(&v, 2, __ATOMIC_SEQ_CST);
	kernel::wake_up_var(&v);
	join(t);

	// Nobody waits: the wake-up does not take the head's lock.
	kernel::wait_queue_head *h = kernel::__var_waitqueue(&v);
	std::atomic<bool> done{false};
	// With the lock held here, the task can finish only if the wake-up skips it; the bounded loop
	// turns a block into a failure, not a hang.
	kernel::spin_lock(&h->lock);
	spawn(t, 2, [&] {
		kernel::wake_up_var(&v);
		done = true;
	});
	for (int i = 0; i < 200000 && !done.load(); i++)
		std::this_thread::sleep_for(std::chrono::microseconds(10));
	EXPECT_TRUE(done.load());
	// Released before the join so that a blocked task could still end.
	kernel::spin_unlock(&h->lock);
	join(t);
}

} // namespace
