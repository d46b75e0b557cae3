// Maple tree in RCU mode: lock-free readers run while a writer stores,
// splits, rebalances and erases; readers must only ever see entries stored
// over the index they look at, in order, and never touch a freed node (ASan).
// Readers are board tasks on CPUs 1-3, so the real RCU waits for them.
#include <cstdio>
#include <string>
#include "lib/maple_check.h"
#include "board/board.h"

namespace {

struct Span {
	std::atomic<unsigned long> lo, hi;
};
constexpr int NSPANS = 1 << 15;
Span spans[NSPANS];

// The first wrong observations, for the failure message.
struct Seen {
	const char *what;
	unsigned long at, index, last, id, lo, hi;
};
constexpr int NSEEN = 8;
Seen wrong[NSEEN];
std::atomic<int> nwrong{ 0 };
unsigned long id;	// the next entry's span; every test starts over at 1

void record(std::atomic<long> *bad, const char *what, unsigned long at, unsigned long index, unsigned long last,
	    unsigned long id)
{
	(*bad)++;
	int n = nwrong.fetch_add(1);
	if (n >= NSEEN)
		return;
	unsigned long lo = id < NSPANS ? spans[id].lo.load() : 0, hi = id < NSPANS ? spans[id].hi.load() : 0;
	wrong[n] = { what, at, index, last, id, lo, hi };
}

std::string wrong_report()
{
	std::string s;
	char buf[200];
	for (int n = 0; n < nwrong.load() && n < NSEEN; n++) {
		Seen &w = wrong[n];
		snprintf(buf, sizeof(buf), "%s at %lu: [%lu, %lu] = id %lu stored over [%lu, %lu]\n", w.what, w.at,
			 w.index, w.last, w.id, w.lo, w.hi);
		s += buf;
	}
	return s;
}

bool wrong_entry(void *x, unsigned long index, unsigned long last)
{
	unsigned long id = (unsigned long)x >> 3;
	return id >= NSPANS || spans[id].lo.load() > index || spans[id].hi.load() < last;
}

struct ReaderArgs {
	maple_tree *mt;
	std::atomic<bool> *stop;
	std::atomic<long> *bad, *seen;
	unsigned seed;
	unsigned long space;	// indices looked at: [0, space)
	int steps;		// entries per walk
	bool hard;		// also walk backwards, linger inside walks
};

// Stays a while inside a read-side section, so the writer retires nodes
// under the walk (a reader never schedules there).
void linger()
{
	for (int i = 0; i < 2000; i++)
		asm volatile("" : : : "memory");
}

void reader(ReaderArgs a)
{
	std::mt19937 rng(a.seed);
	while (!a.stop->load()) {
		morva_test::quiescent_point();
		unsigned long i = rng() % a.space;
		void *e = kernel::mtree_load(a.mt, i);
		if (e) {
			if (wrong_entry(e, i, i))
				record(a.bad, "load", i, i, i, (unsigned long)e >> 3);
			(*a.seen)++;
		}
		// A short forward walk.
		MA_STATE(mas, a.mt, i, i);
		kernel::rcu_read_lock();
		unsigned long prev_last = 0;
		bool first = true;
		int n = 0;
		for (void *x = kernel::mas_find(&mas, i + 3000); x && n < a.steps;
		     x = kernel::mas_find(&mas, i + 3000), n++) {
			if (wrong_entry(x, mas.index, mas.last))
				record(a.bad, "find", i, mas.index, mas.last, (unsigned long)x >> 3);
			if (!first && mas.index <= prev_last)
				record(a.bad, "find out of order after", prev_last, mas.index, mas.last,
				       (unsigned long)x >> 3);
			prev_last = mas.last;
			first = false;
			if (a.hard && rng() % 8 == 0)
				linger();
		}
		kernel::rcu_read_unlock();
		if (!a.hard)
			continue;
		// And backwards.
		mas_set(&mas, i);
		kernel::rcu_read_lock();
		unsigned long prev_index = 0;
		first = true;
		n = 0;
		unsigned long min = i > 3000 ? i - 3000 : 0;
		for (void *x = kernel::mas_find_rev(&mas, min); x && n < a.steps; x = kernel::mas_find_rev(&mas, min), n++) {
			if (wrong_entry(x, mas.index, mas.last))
				record(a.bad, "find_rev", i, mas.index, mas.last, (unsigned long)x >> 3);
			if (!first && mas.last >= prev_index)
				record(a.bad, "find_rev out of order before", prev_index, mas.index, mas.last,
				       (unsigned long)x >> 3);
			prev_index = mas.index;
			first = false;
			if (rng() % 8 == 0)
				linger();
		}
		kernel::rcu_read_unlock();
	}
}

// Stores, erases and NULL stores over [0, space) with entries recorded in
// spans[]; readers check every entry they meet against its span.
void run_writer(maple_tree *mt, unsigned seed, int steps, unsigned long space, int gp_every)
{
	std::mt19937 rng(seed);
	for (int step = 0; step < steps; step++) {
		unsigned long lo = rng() % space, len = rng() % 4 ? rng() % 20 : rng() % (space / 10);
		unsigned long hi = lo + len;
		unsigned op = rng() % 10;
		if (op < 6) {
			unsigned long k = id++ % NSPANS;
			if (!k)
				k = id++ % NSPANS;
			spans[k].lo.store(lo);
			spans[k].hi.store(hi);
			ASSERT_EQ(kernel::mtree_store_range(mt, lo, hi, xv(k), GFP_KERNEL), 0);
		} else if (op < 8) {
			kernel::mtree_erase(mt, lo);
		} else {
			ASSERT_EQ(kernel::mtree_store_range(mt, lo, hi, nullptr, GFP_KERNEL), 0);
		}
		if (step % gp_every == 0)
			morva_test::rcu_barrier();
	}
}

class MapleRcu : public ::testing::TestWithParam<unsigned int> {};

TEST_P(MapleRcu, ReadersDuringWrites)
{
	MapleEnv::init();
	nwrong.store(0);
	id = 1;
	maple_tree mt;
	kernel::mt_init_flags(&mt, GetParam() | MT_FLAGS_USE_RCU);
	std::atomic<bool> stop{ false };
	std::atomic<long> bad{ 0 }, seen{ 0 };
	board::machine m;
	std::vector<board::task *> readers;
	for (unsigned r = 0; r < 3; r++)
		readers.push_back(board::task_start(1 + int(r % 3), [&, r] {
			reader(ReaderArgs{ &mt, &stop, &bad, &seen, 100 + r, 21000, 40, false });
		}));
	run_writer(&mt, 4242, 6000, 20000, 50);
	stop.store(true);
	for (auto *t : readers)
		board::task_join(t);
	check_tree(&mt);
	EXPECT_EQ(bad.load(), 0) << wrong_report();
	EXPECT_GT(seen.load(), 0);
	kernel::mtree_destroy(&mt);
	morva_test::rcu_barrier();
	EXPECT_EQ(MapleEnv::live(), 0);
}

// Harsher: more readers than CPUs (they take turns at their reschedule
// points), walks both ways that linger inside, a small index space so that
// most stores split, rebalance or span nodes at every level, and a grace
// period every 20 steps so that old nodes are retired while readers walk.
TEST_P(MapleRcu, ManyReadersDuringRebuilds)
{
	MapleEnv::init();
	nwrong.store(0);
	id = 1;
	maple_tree mt;
	kernel::mt_init_flags(&mt, GetParam() | MT_FLAGS_USE_RCU);
	std::atomic<bool> stop{ false };
	std::atomic<long> bad{ 0 }, seen{ 0 };
	board::machine m;
	std::vector<board::task *> readers;
	for (unsigned r = 0; r < 8; r++)
		readers.push_back(board::task_start(1 + int(r % 3), [&, r] {
			reader(ReaderArgs{ &mt, &stop, &bad, &seen, 200 + r, 6500, 200, true });
		}));
	run_writer(&mt, 777 + GetParam(), 8000, 6000, 20);
	stop.store(true);
	for (auto *t : readers)
		board::task_join(t);
	check_tree(&mt);
	EXPECT_EQ(bad.load(), 0) << wrong_report();
	EXPECT_GT(seen.load(), 0);
	kernel::mtree_destroy(&mt);
	morva_test::rcu_barrier();
	EXPECT_EQ(MapleEnv::live(), 0);
}

INSTANTIATE_TEST_SUITE_P(Modes, MapleRcu, ::testing::Values(0u, (unsigned)MT_FLAGS_ALLOC_RANGE));

} // namespace
