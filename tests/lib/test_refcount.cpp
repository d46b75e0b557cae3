// refcount_t, kref, rcuref_t, lockref and the decrement-and-lock helpers.
#include <gtest/gtest.h>
#include <thread>
#include <vector>
#include "morva/kref.h"
#include "morva/lockref.h"
#include "morva/rcuref.h"
#include "morva/llist.h"
#include "morva/mutex.h"
#include "fakes/fakes.h"

using namespace kernel;

namespace {

// Most tests here set a counter to a chosen value, apply one operation, then check the return
// value, the stored count and any recorded warning; two others have four threads contend for
// shared objects. Steps within a test build on each other: a count, a held lock or an already
// reported warning kind carries over to the next lines. Tests that count warnings therefore begin
// with fakes::reset_warnings(). SAT is where a refcount_t is parked after misuse.
constexpr unsigned SAT = 0xc0000000u;

TEST(Refcount, MisuseSaturatesAndWarnsOncePerKind)
{
	fakes::reset_warnings();
	refcount_t r = REFCOUNT_INIT(0);
	refcount_inc(&r);
	EXPECT_EQ(refcount_read(&r), SAT);
	EXPECT_EQ(fakes::warn_count(), 1);
	EXPECT_EQ(fakes::last_warn().file, "lib/refcount");
	EXPECT_EQ(fakes::last_warn().text, "refcount_t: addition on 0; use-after-free.\n");
	for (int i = 0; i < 5; i++)
		EXPECT_FALSE(refcount_dec_and_test(&r)) << "a saturated object is never released";
	// Setting the count explicitly leaves saturation, so the addition on 0 can be repeated. The
	// total is 2 because the decrements in the loop reported another kind; this second addition
	// adds nothing.
	refcount_set(&r, 0);
	refcount_inc(&r);
	EXPECT_EQ(fakes::warn_count(), 2) << "same kind again: silent";

	refcount_set(&r, 0);
	EXPECT_FALSE(refcount_dec_and_test(&r));
	EXPECT_EQ(refcount_read(&r), SAT);
	EXPECT_EQ(fakes::last_warn().text, "refcount_t: underflow; use-after-free.\n");

	refcount_set(&r, 1);
	refcount_dec(&r);
	EXPECT_EQ(refcount_read(&r), SAT);
	EXPECT_EQ(fakes::last_warn().text, "refcount_t: decrement hit 0; leaking memory.\n");

	refcount_set(&r, REFCOUNT_MAX);
	refcount_inc(&r);
	EXPECT_EQ(refcount_read(&r), SAT);
	EXPECT_EQ(fakes::last_warn().text, "refcount_t: saturated; leaking memory.\n");
	refcount_set(&r, REFCOUNT_MAX);
	EXPECT_TRUE(refcount_inc_not_zero(&r)) << "caller still gets its reference";
	EXPECT_EQ(refcount_read(&r), SAT);
	int before = fakes::warn_count();
	refcount_set(&r, REFCOUNT_MAX);
	refcount_add(2, &r);
	EXPECT_EQ(fakes::warn_count(), before) << "kind 1 already reported";
}

TEST(Refcount, NormalUse)
{
	refcount_t r = REFCOUNT_INIT(1);
	EXPECT_TRUE(refcount_inc_not_zero(&r));
	EXPECT_FALSE(refcount_dec_and_test(&r));
	EXPECT_TRUE(refcount_dec_and_test(&r));
	EXPECT_FALSE(refcount_inc_not_zero(&r));
	EXPECT_EQ(refcount_read(&r), 0u);
}

TEST(Refcount, DecNotOneIfOneAndLock)
{
	fakes::reset_warnings();
	refcount_t r = REFCOUNT_INIT(1);
	EXPECT_FALSE(refcount_dec_not_one(&r));
	EXPECT_EQ(refcount_read(&r), 1u);
	refcount_set(&r, REFCOUNT_SATURATED);
	EXPECT_TRUE(refcount_dec_not_one(&r));
	EXPECT_EQ(refcount_read(&r), SAT);
	// Unlike refcount_dec_and_test, this call leaves a zero count at 0 instead of saturating it.
	// It returns true here, and false only for the count of exactly 1 above.
	refcount_set(&r, 0);
	EXPECT_TRUE(refcount_dec_not_one(&r));
	EXPECT_EQ(refcount_read(&r), 0u);
	EXPECT_EQ(fakes::warn_count(), 1);
	EXPECT_TRUE(refcount_dec_not_one(&r));
	EXPECT_EQ(fakes::warn_count(), 1);

	refcount_set(&r, 2);
	EXPECT_FALSE(refcount_dec_if_one(&r));
	refcount_set(&r, 1);
	EXPECT_TRUE(refcount_dec_if_one(&r));
	EXPECT_EQ(refcount_read(&r), 0u);

	spinlock_t lock;
	spin_lock_init(&lock);
	// Going from 2 to 1 returns false with the lock free. Going from 1 to 0 returns true with the
	// lock held, so the caller has to unlock.
	refcount_set(&r, 2);
	EXPECT_FALSE(refcount_dec_and_lock(&r, &lock));
	EXPECT_FALSE(spin_is_locked(&lock));
	EXPECT_EQ(refcount_read(&r), 1u);
	EXPECT_TRUE(refcount_dec_and_lock(&r, &lock));
	EXPECT_TRUE(spin_is_locked(&lock));
	spin_unlock(&lock);

	struct mutex m;
	mutex_init(&m);
	refcount_set(&r, 2);
	EXPECT_FALSE(refcount_dec_and_mutex_lock(&r, &m));
	EXPECT_FALSE(mutex_is_locked(&m));
	EXPECT_TRUE(refcount_dec_and_mutex_lock(&r, &m));
	EXPECT_TRUE(mutex_is_locked(&m));
	mutex_unlock(&m);

	atomic_t a = ATOMIC_INIT(2);
	EXPECT_EQ(_atomic_dec_and_lock(&a, &lock), 0);
	EXPECT_FALSE(spin_is_locked(&lock));
	EXPECT_EQ(_atomic_dec_and_lock(&a, &lock), 1);
	EXPECT_TRUE(spin_is_locked(&lock));
	spin_unlock(&lock);
}

// Shared at namespace level because the release callback receives only the kref pointer; GetPut
// zeroes it before the first put.
int released;
void release(kref *) { released++; }

TEST(Kref, GetPut)
{
	kref k;
	kref_init(&k);
	kref_get(&k);
	EXPECT_EQ(kref_read(&k), 2u);
	released = 0;
	EXPECT_EQ(kref_put(&k, release), 0);
	EXPECT_EQ(kref_put(&k, release), 1);
	EXPECT_EQ(released, 1);
	EXPECT_FALSE(kref_get_unless_zero(&k));
}

TEST(Rcuref, LastPutIsTheOnlyTrueOne)
{
	fakes::reset_warnings();
	rcuref_t ref = RCUREF_INIT(1);
	EXPECT_EQ(rcuref_read(&ref), 1u);
	EXPECT_TRUE(rcuref_get(&ref));
	EXPECT_FALSE(rcuref_put(&ref));
	EXPECT_TRUE(rcuref_put(&ref));
	// The raw field is compared because rcuref_read() reports 0 for a dead reference and would
	// hide the marker. A failed get must leave that marker in place.
	EXPECT_EQ((unsigned)atomic_read(&ref.refcnt), RCUREF_DEAD);
	EXPECT_FALSE(rcuref_get(&ref));
	EXPECT_EQ((unsigned)atomic_read(&ref.refcnt), RCUREF_DEAD);
	EXPECT_EQ(rcuref_read(&ref), 0u);
	EXPECT_FALSE(rcuref_put(&ref));
	EXPECT_EQ(fakes::warn_count(), 1);
	EXPECT_EQ(fakes::last_warn().text, "rcuref - imbalanced put()");
	EXPECT_FALSE(rcuref_put(&ref));
	EXPECT_EQ(fakes::warn_count(), 1);

	rcuref_init(&ref, 1);
	// Writes the raw counter to reach the limit without taking all the references. The next get
	// still succeeds but saturates the counter, after which a put neither releases nor changes it.
	atomic_set(&ref.refcnt, (int)RCUREF_MAXREF);
	EXPECT_TRUE(rcuref_get(&ref));
	EXPECT_EQ((unsigned)atomic_read(&ref.refcnt), RCUREF_SATURATED);
	EXPECT_EQ(fakes::last_warn().text, "rcuref saturated - leaking memory");
	EXPECT_FALSE(rcuref_put(&ref));
	EXPECT_EQ((unsigned)atomic_read(&ref.refcnt), RCUREF_SATURATED);
}

TEST(Rcuref, ConcurrentPutsReleaseOnce)
{
	for (int round = 0; round < 50; round++) {
		// Four references and one put per thread: whatever the interleaving, exactly one thread
		// may see true.
		rcuref_t ref = RCUREF_INIT(4);
		std::atomic<int> winners{0};
		std::vector<std::thread> t;
		for (int i = 0; i < 4; i++)
			t.emplace_back([&] {
				if (rcuref_put(&ref))
					winners++;
			});
		for (auto &th : t)
			th.join();
		ASSERT_EQ(winners.load(), 1);
	}
}

TEST(Lockref, Table)
{
	lockref l;
	spin_lock_init(&l.lock);
	l.count = 1;
	lockref_get(&l);
	EXPECT_EQ(l.count, 2);
	EXPECT_EQ(lockref_put_not_zero(&l), 1);
	// With the count at 1 a put would reach zero, so it is refused and the count stays 1.
	EXPECT_EQ(lockref_put_not_zero(&l), 0);
	EXPECT_EQ(l.count, 1);
	// At a count of 1 this returns 0 with the lock held and the reference not dropped. The
	// following checks rely on that held lock, and lockref_mark_dead() requires it.
	EXPECT_EQ(lockref_put_or_lock(&l), 0);
	EXPECT_TRUE(spin_is_locked(&l.lock));
	EXPECT_EQ(l.count, 1);
	// Lock held: put_return never takes it, the others use the slow path.
	EXPECT_EQ(lockref_put_return(&l), -1);
	EXPECT_EQ(l.count, 1);
	lockref_mark_dead(&l);
	spin_unlock(&l.lock);
	EXPECT_EQ(lockref_get_not_dead(&l), 0);
	EXPECT_EQ(lockref_get_not_zero(&l), 0);
	EXPECT_EQ(lockref_put_return(&l), -1);
	// A free lock with non-zero tickets is still free for the fast path.
	lockref d;
	spin_lock_init(&d.lock);
	d.count = -128;
	d.lock.rlock.raw_lock.tickets.next = 1;
	d.lock.rlock.raw_lock.tickets.owner = 1;
	EXPECT_EQ(lockref_get_not_dead(&d), 0);

	// Overwriting the count revives the dead lockref. Zero is refused by get_not_zero but accepted
	// by get_not_dead, giving 1; put_return then yields 0, and fails with -1 once the count is 0.
	l.count = 0;
	EXPECT_EQ(lockref_get_not_zero(&l), 0);
	EXPECT_EQ(lockref_get_not_dead(&l), 1);
	EXPECT_EQ(lockref_put_return(&l), 0);
	EXPECT_EQ(lockref_put_return(&l), -1);
	l.count = 3;
	EXPECT_EQ(lockref_put_or_lock(&l), 1);
	EXPECT_EQ(l.count, 2);
	EXPECT_FALSE(spin_is_locked(&l.lock));
}

TEST(LockrefDeathTest, MarkDeadNeedsTheLock)
{
	lockref l;
	spin_lock_init(&l.lock);
	l.count = 1;
	// The lock is initialised but not taken, which triggers the BUG. EXPECT_DEATH runs the call in
	// a child process, so the test program survives.
	EXPECT_DEATH(lockref_mark_dead(&l), "kernel BUG at .*lockref.cpp");
}

// Four threads hammer one lockref (some while one holds its lock) and one
// lock-less list: nothing is lost.
TEST(Concurrency, LockrefAndLlistLoseNothing)
{
	lockref l;
	spin_lock_init(&l.lock);
	l.count = 0;
	llist_head list;
	init_llist_head(&list);
	constexpr int N = 20000;
	// Sized once before the threads start, since the list links point into this vector. Thread c
	// uses only nodes c * N to c * N + N - 1, so no node is added twice.
	std::vector<llist_node> nodes(4 * N);
	std::vector<std::thread> t;
	for (int c = 0; c < 4; c++)
		t.emplace_back([&, c] {
			for (int i = 0; i < N; i++) {
				lockref_get(&l);
				if (i % 64 == 0) {
					spin_lock(&l.lock);
					// A plain increment under the lock: it would be lost if a concurrent
					// lockref_get() changed the count without respecting the holder.
					l.count++;
					spin_unlock(&l.lock);
				}
				llist_add(&nodes[c * N + i], &list);
			}
		});
	for (auto &th : t)
		th.join();
	// Each thread adds N gets plus one locked increment for every i divisible by 64, rounded up
	// because i = 0 counts: 20000 gives 313, so the total is 80000 + 1252 = 81252.
	EXPECT_EQ(l.count, 4 * N + 4 * ((N + 63) / 64));
	size_t n = 0;
	for (llist_node *p = llist_del_all(&list); p; p = p->next)
		n++;
	EXPECT_EQ(n, nodes.size());
}

} // namespace
