// Read-write semaphores on the hosted board: mixed readers and writers
// under contention, reader stealing rules, writer hand-off, batch grants,
// downgrade, signals and the reader-count limit.
#include <gtest/gtest.h>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <vector>

#include "locking/lock_helpers.h"
#include "morva/rwsem.h"
#include "morva/sched_clock.h"
#include "trace/events/lock.h"

namespace {

using namespace locktest;
using kernel::RWSEM_FLAG_HANDOFF;
using kernel::RWSEM_FLAG_READFAIL;
using kernel::RWSEM_FLAG_WAITERS;
using kernel::RWSEM_READER_BIAS;
using kernel::RWSEM_WRITER_LOCKED;

// The scheduler clock that bounds a writer's spin on readers runs on the
// host's monotonic clock, a 1 GHz counter.
kernel::u64 host_ns()
{
	return (kernel::u64)std::chrono::duration_cast<std::chrono::nanoseconds>(
		       std::chrono::steady_clock::now().time_since_epoch())
		.count();
}

long count(kernel::rw_semaphore *s) { return __atomic_load_n(&s->count, __ATOMIC_SEQ_CST); }

class Rwsem : public ::testing::Test {
protected:
	board::machine machine;
	kernel::rw_semaphore sem;
	void SetUp() override
	{
		// The static makes the registration happen once per process, although SetUp runs for each
		// test. The comma expression only gives the initialiser a value.
		static bool clock = (kernel::sched_clock_register(host_ns, 64, 1000000000), true);
		(void)clock;
		kernel::init_rwsem(&sem);
	}
	void TearDown() override { morva_test::clear_signals(kernel::get_current()); }
};

TEST_F(Rwsem, MixedReadersAndWritersUnderContention)
{
	constexpr int iters = 100000;
	long value = 0;
	std::atomic<int> writers{0}, readers{0};
	std::atomic<bool> broken{false};
	std::atomic<long> writes{0};
	spawned t[4];
	for (int cpu = 0; cpu < 4; cpu++) {
		spawn(t[cpu], cpu, [&, cpu] {
			for (int i = 0; i < iters; i++) {
				// For a given i exactly one CPU takes the write side, so writers and readers keep
				// mixing. Each CPU writes 25000 times, 100000 in all.
				if ((i + cpu) % 4 == 0) {
					kernel::down_write(&sem);
					// A writer must find neither another writer nor a reader inside; readers below
					// need only check for writers, since they may share.
					if (writers.fetch_add(1) != 0 || readers.load() != 0)
						broken = true;
					value = value + 1;
					writers.fetch_sub(1);
					kernel::up_write(&sem);
					// Counted after the release, so it has to be atomic, while value relies on the
					// semaphore alone. Comparing the two at the end exposes lost updates.
					writes++;
				} else if (i % 7 == 0 && cpu == 1) {
					ASSERT_EQ(kernel::down_read_killable(&sem), 0);
					readers++;
					if (writers.load())
						broken = true;
					readers--;
					kernel::up_read(&sem);
				} else {
					kernel::down_read(&sem);
					readers++;
					if (writers.load())
						broken = true;
					(void)*(volatile long *)&value;
					readers--;
					kernel::up_read(&sem);
				}
			}
		});
	}
	for (auto &s : t)
		join(s);
	EXPECT_FALSE(broken.load());
	EXPECT_EQ(value, writes.load());
	EXPECT_EQ(count(&sem), 0);
	EXPECT_EQ(sem.wait_list.next, &sem.wait_list);
}

// A writer owner that sleeps while holding the lock, off its CPU.
struct sleeping_writer {
	spawned s;
	std::atomic<bool> go{false};
	void start(kernel::rw_semaphore *sem, int cpu = 1)
	{
		spawn(s, cpu, [this, sem] {
			kernel::down_write(sem);
			while (!go.load())
				sleep_until_woken();
			kernel::up_write(sem);
		});
		morva_test::wait_asleep(s.ts);
	}
	void release()
	{
		// The flag is set before the wake-up. The other way round, the owner could wake, still see
		// go false, sleep again and leave join() waiting forever.
		go = true;
		kernel::wake_up_process(s.ts);
		join(s);
	}
};

TEST_F(Rwsem, ReaderDoesNotStealPastAQueuedWaiter)
{
	kernel::down_read(&sem);
	std::vector<int> order;
	std::atomic<int> seq{0};
	int w_at = 0, r_at = 0;
	spawned w, r;
	spawn(w, 1, [&] {
		kernel::down_write(&sem);
		w_at = ++seq;
		kernel::up_write(&sem);
	});
	morva_test::wait_asleep(w.ts);
	EXPECT_EQ(count(&sem), RWSEM_READER_BIAS | RWSEM_FLAG_WAITERS);
	spawn(r, 2, [&] {
		kernel::down_read(&sem);
		r_at = ++seq;
		kernel::up_read(&sem);
	});
	morva_test::wait_asleep(r.ts);
	// The new reader could share with the current one but queues behind the writer. Its failed
	// attempt must be taken back from the count, which still shows one reader.
	EXPECT_EQ(count(&sem), RWSEM_READER_BIAS | RWSEM_FLAG_WAITERS);
	kernel::up_read(&sem);
	join(w);
	join(r);
	EXPECT_EQ(w_at, 1);
	EXPECT_EQ(r_at, 2);
	EXPECT_EQ(count(&sem), 0);
}

TEST_F(Rwsem, WaitingWriterClaimsHandoffAfterAJiffy)
{
	sleeping_writer o;
	o.start(&sem);
	int at[2] = {};
	std::atomic<int> seq{0};
	spawned w1, w2;
	spawn(w1, 2, [&] {
		kernel::down_write(&sem);
		at[0] = ++seq;
		kernel::up_write(&sem);
	});
	morva_test::wait_asleep(w1.ts);
	EXPECT_EQ(count(&sem), RWSEM_WRITER_LOCKED | RWSEM_FLAG_WAITERS);
	// Not yet a jiffy: a retry does not claim.
	kernel::wake_up_process(w1.ts);
	morva_test::wait_asleep(w1.ts);
	EXPECT_EQ(count(&sem) & RWSEM_FLAG_HANDOFF, 0);
	// Two ticks take the first waiter past its wait limit, so the next wake-up makes it set the
	// hand-off bit before it sleeps again.
	morva_test::advance_jiffies(2);
	kernel::wake_up_process(w1.ts);
	poll_until([&] { return (count(&sem) & RWSEM_FLAG_HANDOFF) != 0; });
	morva_test::wait_asleep(w1.ts);

	spawn(w2, 3, [&] {
		kernel::down_write(&sem);
		at[1] = ++seq;
		kernel::up_write(&sem);
	});
	morva_test::wait_asleep(w2.ts);

	// Keep W1 from running after the release: the claim keeps the lock
	// from any other writer meanwhile.
	std::atomic<bool> unblock{false};
	spawned blocker;
	// The blocker sits on CPU 2 because W1 runs there; W1 is woken by the release but gets no CPU
	// until unblock is set.
	spawn(blocker, 2, [&] { hold_cpu_until(unblock); });
	o.release();
	// The writer bit is gone, so the lock is free, yet both trylocks below must fail because the
	// hand-off bit reserves it for W1.
	EXPECT_EQ(count(&sem), RWSEM_FLAG_WAITERS | RWSEM_FLAG_HANDOFF);
	EXPECT_EQ(kernel::down_write_trylock(&sem), 0);
	EXPECT_EQ(kernel::down_read_trylock(&sem), 0);
	unblock = true;
	join(blocker);
	join(w1);
	join(w2);
	EXPECT_EQ(at[0], 1);
	EXPECT_EQ(at[1], 2);
	EXPECT_EQ(count(&sem), 0);
}

TEST_F(Rwsem, RealTimeWriterClaimsAtOnce)
{
	sleeping_writer o;
	o.start(&sem);
	spawned w;
	spawn(w, 2, [&] {
		// The priority is set before the lock is tried, so the first queued attempt already counts
		// as real-time. No jiffies are advanced here, unlike in the test above.
		kernel::get_current()->prio = 50;
		kernel::down_write(&sem);
		kernel::up_write(&sem);
	});
	morva_test::wait_asleep(w.ts);
	EXPECT_EQ(count(&sem), RWSEM_WRITER_LOCKED | RWSEM_FLAG_WAITERS | RWSEM_FLAG_HANDOFF);
	o.release();
	join(w);
	EXPECT_EQ(count(&sem), 0);
}

// Waiter records built by hand behind a writer: one release grants 256
// readers; the rest stay queued for a later pass.
TEST_F(Rwsem, ReleaseGrantsAtMost256Readers)
{
	constexpr int n = 300;
	static kernel::rwsem_waiter w[n];
	ASSERT_EQ(kernel::down_write_trylock(&sem), 1);
	for (int i = 0; i < n; i++) {
		// These records have no running task behind them, so the test itself must later release
		// every read hold they are granted.
		w[i].task = morva_test::detached_task(kernel::TASK_UNINTERRUPTIBLE);
		w[i].type = kernel::RWSEM_WAITING_FOR_READ;
		w[i].timeout = kernel::jiffies + 1;
		w[i].handoff_set = false;
		kernel::list_add_tail(&w[i].list, &sem.wait_list);
	}
	__atomic_fetch_or(&sem.count, RWSEM_FLAG_WAITERS, __ATOMIC_SEQ_CST);
	// A grant clears the task field of the waiter record, so the pointers are saved first to check
	// the task states afterwards.
	kernel::task_struct *tasks[n];
	for (int i = 0; i < n; i++)
		tasks[i] = w[i].task;

	kernel::up_write(&sem);
	// Multiplication binds before the or: 256 readers at 0x100 each make 0x10000, plus the waiters
	// bit because 44 records remain queued.
	EXPECT_EQ(count(&sem), 256 * RWSEM_READER_BIAS | RWSEM_FLAG_WAITERS);
	for (int i = 0; i < n; i++) {
		SCOPED_TRACE(i);
		if (i < 256) {
			EXPECT_EQ(w[i].task, nullptr);
			EXPECT_EQ(tasks[i]->__state, kernel::TASK_RUNNING);
		} else {
			EXPECT_EQ(w[i].task, tasks[i]);
			EXPECT_EQ(tasks[i]->__state, kernel::TASK_UNINTERRUPTIBLE);
		}
	}
	EXPECT_EQ(sem.wait_list.next, &w[256].list);
	// The granted readers let go; the last one's release grants the rest.
	for (int i = 0; i < 256; i++)
		kernel::up_read(&sem);
	// 300 - 256 = 44 readers are left. This pass empties the queue, so the waiters bit must be
	// gone as well.
	EXPECT_EQ(count(&sem), 44 * RWSEM_READER_BIAS);
	EXPECT_EQ(sem.wait_list.next, &sem.wait_list);
	for (int i = 256; i < n; i++)
		EXPECT_EQ(w[i].task, nullptr);
	for (int i = 0; i < 44; i++)
		kernel::up_read(&sem);
	EXPECT_EQ(count(&sem), 0);
}

TEST_F(Rwsem, LastReaderWakesUnlessReadFail)
{
	// A writer waits behind a reader; the reader's release wakes it.
	ASSERT_EQ(kernel::down_read_trylock(&sem), 1);
	static kernel::rwsem_waiter w;
	w.task = morva_test::detached_task(kernel::TASK_UNINTERRUPTIBLE);
	w.type = kernel::RWSEM_WAITING_FOR_WRITE;
	w.timeout = kernel::jiffies + 1;
	w.handoff_set = false;
	kernel::list_add_tail(&w.list, &sem.wait_list);
	__atomic_fetch_or(&sem.count, RWSEM_FLAG_WAITERS, __ATOMIC_SEQ_CST);
	// The writer is only woken, not granted the lock or taken off the list. The second half of the
	// test relies on that and reuses the queued record.
	kernel::up_read(&sem);
	EXPECT_EQ(w.task->__state, kernel::TASK_RUNNING);

	// With the read-fail bit set the same release wakes nobody.
	w.task->__state = kernel::TASK_UNINTERRUPTIBLE;
	// The reader bias is added by hand to give the next up_read a hold to drop; without it the
	// count would go below its flags.
	__atomic_fetch_or(&sem.count, RWSEM_FLAG_READFAIL | RWSEM_READER_BIAS, __ATOMIC_SEQ_CST);
	kernel::up_read(&sem);
	EXPECT_EQ(w.task->__state, kernel::TASK_UNINTERRUPTIBLE);
	EXPECT_EQ(count(&sem), RWSEM_FLAG_READFAIL | RWSEM_FLAG_WAITERS);
	// Nothing has dequeued the hand-made record, so the test unlinks it itself.
	kernel::list_del(&w.list);
}

TEST_F(Rwsem, ReaderCountLimit)
{
	// One reader short of the read-fail bit.
	const long limit = (long)0x7fffff00;
	sem.count = limit;
	EXPECT_EQ(kernel::down_read_trylock(&sem), 1);
	EXPECT_EQ((unsigned long)count(&sem), 0x80000000ul);
	// Past the limit: trylock refuses; a blocking read still gets in
	// through the slow path (no writer) and warns.
	EXPECT_EQ(kernel::down_read_trylock(&sem), 0);
	kernel::down_read(&sem);
	// The trylock added 0x100 to reach 0x80000000 and the blocking read adds another 0x100. The
	// refused trylock in between must leave no trace.
	EXPECT_EQ((unsigned long)count(&sem), 0x80000100ul);
	EXPECT_TRUE(sem.owner & kernel::RWSEM_NONSPINNABLE);
	kernel::up_read(&sem);
	kernel::up_read(&sem);
	// The two releases return only the two real holds. The starting count stands for readers that
	// do not exist, so it is then zeroed by hand.
	EXPECT_EQ(count(&sem), limit);
	sem.count = 0;
}

TEST_F(Rwsem, DowngradeGrantsQueuedReadersOnly)
{
	std::atomic<bool> downgrade{false}, finish{false};
	spawned o;
	spawn(o, 1, [&] {
		kernel::down_write(&sem);
		while (!downgrade.load())
			sleep_until_woken();
		kernel::downgrade_write(&sem);
		while (!finish.load())
			sleep_until_woken();
		kernel::up_read(&sem);
	});
	morva_test::wait_asleep(o.ts);
	std::atomic<int> reads{0};
	std::atomic<bool> wrote{false};
	spawned r1, r2, w;
	// Both readers use CPU 2, which works because r1 is asleep before r2 starts. The queue becomes
	// r1, w, r2, with the writer between the readers.
	spawn(r1, 2, [&] { kernel::down_read(&sem); reads++; kernel::up_read(&sem); });
	morva_test::wait_asleep(r1.ts);
	spawn(w, 3, [&] { kernel::down_write(&sem); wrote = true; kernel::up_write(&sem); });
	morva_test::wait_asleep(w.ts);
	spawn(r2, 2, [&] { kernel::down_read(&sem); reads++; kernel::up_read(&sem); });
	morva_test::wait_asleep(r2.ts);

	downgrade = true;
	kernel::wake_up_process(o.ts);
	// The owner still holds its read side, so both joins finish only if the downgrade also grants
	// r2, which is queued behind the writer.
	join(r1);
	join(r2);
	EXPECT_EQ(reads.load(), 2);
	// The owner must be asleep in its second loop before finish is set and it is woken again.
	morva_test::wait_asleep(o.ts);
	EXPECT_TRUE(morva_test::asleep(w.ts));
	EXPECT_FALSE(wrote.load());
	// The one reader left is the downgraded owner; the waiters bit stands for the writer.
	EXPECT_EQ(count(&sem), RWSEM_READER_BIAS | RWSEM_FLAG_WAITERS);
	finish = true;
	kernel::wake_up_process(o.ts);
	join(o);
	join(w);
	EXPECT_TRUE(wrote.load());
	EXPECT_EQ(count(&sem), 0);
}

std::vector<std::pair<void *, int>> ends;
void on_end(void *, void *lock, int ret) { ends.push_back({lock, ret}); }

TEST_F(Rwsem, InterruptedReadAndKilledWrite)
{
	ends.clear();
	ASSERT_EQ(kernel::register_trace_contention_end(on_end, nullptr), 0);
	sleeping_writer o;
	o.start(&sem);
	std::atomic<int> rr{1}, wr{1};
	spawned r, w;
	spawn(r, 2, [&] { rr = kernel::down_read_interruptible(&sem); });
	morva_test::wait_asleep(r.ts);
	spawn(w, 3, [&] { wr = kernel::down_write_killable(&sem); });
	morva_test::wait_asleep(w.ts);
	morva_test::send_signal(r.ts, 2);
	// Joining the reader before the writer is killed fixes the order of the two end events checked
	// below.
	join(r);
	EXPECT_EQ(rr.load(), -EINTR);
	morva_test::send_signal(w.ts, 2); // ordinary signal: the killable write sleeps on
	morva_test::wait_asleep(w.ts);     // (the reader's leaving may have woken it once)
	EXPECT_EQ(wr.load(), 1) << "still waiting";
	morva_test::send_signal(w.ts, SIGKILL);
	join(w);
	EXPECT_EQ(wr.load(), -EINTR);
	// With both waiters gone, only the owner's bit may remain; a leftover waiters bit would
	// describe an empty queue.
	EXPECT_EQ(count(&sem), RWSEM_WRITER_LOCKED);
	EXPECT_EQ(sem.wait_list.next, &sem.wait_list);
	o.release();
	EXPECT_EQ(count(&sem), 0);
	kernel::unregister_trace_contention_end(on_end, nullptr);
	// The owner took the lock without contention, so only the reader and the writer report an end,
	// each with -EINTR, which is -4.
	ASSERT_EQ(ends.size(), 2u);
	EXPECT_EQ(ends[0].first, &sem);
	EXPECT_EQ(ends[0].second, -4);
	EXPECT_EQ(ends[1].second, -4);
}

} // namespace
