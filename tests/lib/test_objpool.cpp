// Per-CPU ring object pool: ring sizes, argument checks, the init callback,
// pop and push across CPUs, and the hand-over between fini and the last drop.
#include <gtest/gtest.h>
#include <atomic>
#include <set>
#include <vector>
#include "board/board.h"
#include "fakes/fakes.h"
#include "morva/cpumask.h"
#include "morva/errno.h"
#include "morva/gfp.h"
#include "morva/objpool.h"

namespace k = kernel;

namespace {

// The pool builds one ring per possible CPU, so the fixture fixes the mask to CPUs 0 to 3 and puts
// the old one back afterwards for the tests that follow.
struct ObjPool : ::testing::Test {
	k::cpumask saved;
	void SetUp() override
	{
		fakes::reset_warnings();
		saved = k::__cpu_possible_mask;
		k::__cpu_possible_mask.bits[0] = 0xf;
	}
	void TearDown() override { k::__cpu_possible_mask = saved; }
};

struct release_log {
	int calls = 0;
	k::objpool_head *pool = nullptr;
};

// The context is the pointer given to objpool_init, so a pool that reaches its release with this
// callback has to be set up with a release_log.
int count_release(k::objpool_head *pool, void *context)
{
	auto *log = static_cast<release_log *>(context);
	log->calls++;
	log->pool = pool;
	return 0;
}

// Objects from head up to last are the ones a pop can take from this ring.
unsigned ring_objects(const k::objpool_slot *s) { return s->last - s->head; }

TEST_F(ObjPool, RingsShareTheObjects)
{
	k::objpool_head pool;
	release_log log;
	// The object size of 5 is rounded up to 8, and the ring capacity is the object count rounded
	// up to a power of two, 10 to 16.
	ASSERT_EQ(k::objpool_init(&pool, 10, 5, GFP_KERNEL | __GFP_ZERO, &log, nullptr, count_release), 0);
	EXPECT_EQ(pool.obj_size, 8);
	EXPECT_EQ(pool.nr_objs, 10);
	EXPECT_EQ(pool.nr_possible_cpus, 4);
	EXPECT_EQ(pool.capacity, 16);
	EXPECT_EQ(pool.gfp, GFP_KERNEL) << "the pool clears its objects itself";
	// One reference per object plus one for the pool itself: 10 + 1.
	EXPECT_EQ(k::refcount_read(&pool.ref), 11u);
	// 10 objects over 4 rings are 2 each, and the 2 left over go to the first rings.
	unsigned expect[] = {3, 3, 2, 2};
	for (int cpu = 0; cpu < 4; cpu++) {
		ASSERT_NE(pool.cpu_slots[cpu], nullptr);
		EXPECT_EQ(ring_objects(pool.cpu_slots[cpu]), expect[cpu]);
		// The capacity of 16 less one, so that masking a running position gives an index into
		// entries.
		EXPECT_EQ(pool.cpu_slots[cpu]->mask, 15u);
		// Objects follow the entries array, one after the other.
		char *first = (char *)&pool.cpu_slots[cpu]->entries[16];
		for (unsigned i = 0; i < expect[cpu]; i++)
			EXPECT_EQ(pool.cpu_slots[cpu]->entries[i], first + 8 * i);
	}
	// No object is out, so fini gives up all 11 references at once and the release runs inside
	// this call.
	k::objpool_fini(&pool);
	EXPECT_EQ(log.calls, 1);
	EXPECT_EQ(log.pool, &pool);
	EXPECT_EQ(pool.cpu_slots, nullptr);
	k::objpool_free(&pool); // nothing left: no second release
	EXPECT_EQ(log.calls, 1);
}

TEST_F(ObjPool, ArgumentsAndFailures)
{
	k::objpool_head pool;
	struct {
		// The bounds lie just outside what is accepted: at most 1 << 24 objects, and at most 65536
		// bytes each. The next init shows that 65536 itself works.
		int n, size;
	} bad[] = {{0, 8}, {-1, 8}, {(1 << 24) + 1, 8}, {4, 0}, {4, -4}, {4, 65537}};
	for (auto &c : bad)
		EXPECT_EQ(k::objpool_init(&pool, c.n, c.size, GFP_KERNEL, nullptr, nullptr, nullptr), -EINVAL)
			<< c.n << " x " << c.size;
	ASSERT_EQ(k::objpool_init(&pool, 1, 65536, GFP_KERNEL, nullptr, nullptr, nullptr), 0);
	EXPECT_EQ(pool.capacity, 1);
	// Adding the two rings leaves open which of them got the single object.
	EXPECT_EQ(ring_objects(pool.cpu_slots[0]) + ring_objects(pool.cpu_slots[1]), 1u);
	k::objpool_fini(&pool);

	int before = fakes::live_allocations();
	release_log log;
	// Lets 0, 1, 2 and then 3 allocations succeed before one fails, so init has to undo a
	// different amount of work each time. The failure is switched off again before the live count
	// is compared.
	for (int n = 0; n < 4; n++) {
		fakes::fail_allocations_after(n);
		EXPECT_EQ(k::objpool_init(&pool, 10, 16, GFP_ATOMIC, &log, nullptr, count_release), -ENOMEM);
		fakes::fail_allocations_after(-1);
		EXPECT_EQ(fakes::live_allocations(), before);
	}

	// The init callback's error aborts and frees everything; no release.
	struct ctx {
		int calls;
	} c{0};
	// Fails on the seventh object. With rings of 3, 3, 2 and 2 that is the first object of the
	// third ring, so complete rings already exist and have to be freed.
	auto init = [](void *obj, void *context) {
		auto *cx = static_cast<ctx *>(context);
		*static_cast<int *>(obj) = 0x5eed;
		return ++cx->calls == 7 ? -ENOSPC : 0;
	};
	EXPECT_EQ(k::objpool_init(&pool, 10, 4, GFP_KERNEL, &c, init, count_release), -ENOSPC);
	EXPECT_EQ(c.calls, 7);
	EXPECT_EQ(fakes::live_allocations(), before);
	// The out-of-memory attempts above had this log as their context, and none of them may report
	// a release for a pool that was not set up.
	EXPECT_EQ(log.calls, 0);

	EXPECT_EQ(k::objpool_drop(nullptr, &pool), -EINVAL);
	EXPECT_EQ(k::objpool_drop(&c, nullptr), -EINVAL);
}

TEST_F(ObjPool, PopPrefersThisCpuAndPushGoesHome)
{
	k::objpool_head pool;
	auto init = [](void *obj, void *) {
		*static_cast<int *>(obj) = 0x5eed;
		return 0;
	};
	// 6 objects over 4 rings give 2, 2, 1 and 1.
	ASSERT_EQ(k::objpool_init(&pool, 6, 4, GFP_KERNEL, nullptr, init, nullptr), 0);
	// CPU 0's two objects come first, in ring order, then CPU 1's.
	void *first = pool.cpu_slots[0]->entries[0];
	EXPECT_EQ(k::objpool_pop(&pool), first);
	EXPECT_EQ(*static_cast<int *>(first), 0x5eed);
	EXPECT_EQ(k::objpool_pop(&pool), pool.cpu_slots[0]->entries[1]);
	// Ring 0 is empty by now, so pop moves on to the next CPU's ring.
	void *third = k::objpool_pop(&pool);
	EXPECT_EQ(third, pool.cpu_slots[1]->entries[0]);
	// Pushes go to the pushing CPU's ring, whatever ring the object came from.
	EXPECT_EQ(k::objpool_push(third, &pool), 0);
	EXPECT_EQ(ring_objects(pool.cpu_slots[0]), 1u);
	EXPECT_EQ(k::objpool_pop(&pool), third);

	std::set<void *> rest;
	while (void *o = k::objpool_pop(&pool))
		rest.insert(o);
	// Of the 6 objects, first, third and the second one from ring 0 are out, which leaves 3 spread
	// over the other rings.
	EXPECT_EQ(rest.size(), 3u);
	EXPECT_EQ(k::objpool_pop(&pool), nullptr);
	// These pushes all run on CPU 0, so objects from every ring gather in ring 0: 3 here and 2
	// more below.
	for (void *o : rest)
		k::objpool_push(o, &pool);
	k::objpool_push(first, &pool);
	k::objpool_push(third, &pool);
	// Ring 0 now holds all but one object: still within its capacity.
	EXPECT_EQ(ring_objects(pool.cpu_slots[0]), 5u);
	EXPECT_EQ(fakes::warn_count(), 0);
	k::objpool_fini(&pool);
}

TEST_F(ObjPool, HeldObjectsKeepThePoolUntilTheLastDrop)
{
	k::objpool_head pool;
	release_log log;
	ASSERT_EQ(k::objpool_init(&pool, 8, 32, GFP_KERNEL, &log, nullptr, count_release), 0);
	void *held[3];
	for (auto &h : held)
		h = k::objpool_pop(&pool);
	// Gives up the pool's own reference and those of the 5 objects still in the rings. The 9
	// references shrink to 3, one for each held object.
	k::objpool_fini(&pool);
	EXPECT_EQ(log.calls, 0);
	// -EAGAIN says that references remain, and 0 says that this drop was the last one and ran the
	// release.
	EXPECT_EQ(k::objpool_drop(held[0], &pool), -EAGAIN);
	EXPECT_EQ(k::objpool_drop(held[1], &pool), -EAGAIN);
	EXPECT_EQ(log.calls, 0);
	EXPECT_EQ(k::objpool_drop(held[2], &pool), 0);
	EXPECT_EQ(log.calls, 1);

	// Dropping every object first leaves fini the last word.
	ASSERT_EQ(k::objpool_init(&pool, 2, 32, GFP_KERNEL, &log, nullptr, count_release), 0);
	// Two objects make 3 references. Both drops leave the pool's own, so they return -EAGAIN and
	// the release waits for fini.
	void *a = k::objpool_pop(&pool), *b = k::objpool_pop(&pool);
	EXPECT_EQ(k::objpool_drop(a, &pool), -EAGAIN);
	EXPECT_EQ(k::objpool_drop(b, &pool), -EAGAIN);
	EXPECT_EQ(log.calls, 1);
	k::objpool_fini(&pool);
	EXPECT_EQ(log.calls, 2);
}

// Four CPUs take and return objects at once, often from each other's rings;
// no object is ever held twice and none is lost.
TEST_F(ObjPool, FourCpusNeverShareAnObject)
{
	board::machine machine;
	constexpr int n = 12;
	k::objpool_head pool;
	// Each object stores the CPU that holds it, with -1 for free. That makes a double hand-out
	// visible.
	auto init = [](void *obj, void *) {
		*static_cast<std::atomic<int> *>(obj) = -1;
		return 0;
	};
	ASSERT_EQ(k::objpool_init(&pool, n, sizeof(std::atomic<int>), GFP_KERNEL, nullptr, init, nullptr), 0);
	std::atomic<int> doubles{0}, taken{0};
	// Holds all four tasks until each has arrived, so that their loops really overlap.
	board::barrier start(4);
	std::vector<board::task *> tasks;
	for (int cpu = 0; cpu < 4; cpu++)
		tasks.push_back(board::task_start(cpu, [&, cpu] {
			start.wait();
			std::vector<void *> mine;
			for (int round = 0; round < 5000; round++) {
				// CPU 0 hoards, so the others must reach into its ring.
				size_t want = cpu == 0 ? 5 : 2;
				// Together the tasks want at most 5 + 2 + 2 + 2 = 11 of the 12 objects. A pop that
				// still finds nothing just ends the filling for this round.
				while (mine.size() < want) {
					void *o = k::objpool_pop(&pool);
					if (!o)
						break;
					// Set anew for each object, since a failed exchange overwrites it with the
					// current holder. The exchange succeeds only on an object that is marked free.
					int prev = -1;
					if (!static_cast<std::atomic<int> *>(o)->compare_exchange_strong(prev, cpu))
						doubles++;
					taken++;
					mine.push_back(o);
				}
				// Keeps 0, 1 or 2 objects into the next round, so that holding times differ.
				size_t keep = (size_t)(round % 3);
				while (mine.size() > keep) {
					// The object has to be marked free before the push. After it another CPU may
					// already own the object, and a late store would wipe out that CPU's mark.
					void *o = mine.back();
					mine.pop_back();
					*static_cast<std::atomic<int> *>(o) = -1;
					k::objpool_push(o, &pool);
				}
			}
			for (void *o : mine) {
				*static_cast<std::atomic<int> *>(o) = -1;
				k::objpool_push(o, &pool);
			}
		}));
	// The tasks use this function's locals by reference, so they have to end before the results
	// are read.
	for (auto *t : tasks)
		board::task_join(t);
	EXPECT_EQ(doubles.load(), 0);
	// With every pop succeeding, CPU 0 takes about 4 objects a round and the others 1 each, about
	// 35000 in 5000 rounds. The lower bound leaves room for empty pops but shows that the loops
	// did real work.
	EXPECT_GT(taken.load(), 20000);
	std::set<void *> all;
	while (void *o = k::objpool_pop(&pool))
		all.insert(o);
	// A set counts distinct addresses, so 12 means that every object came back.
	EXPECT_EQ(all.size(), (size_t)n);
	for (void *o : all)
		k::objpool_push(o, &pool);
	EXPECT_EQ(fakes::warn_count(), 0);
	k::objpool_fini(&pool);
}

} // namespace
