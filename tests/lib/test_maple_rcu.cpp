// Maple tree in RCU mode: lock-free readers run while a writer stores,
// splits, rebalances and erases; readers must only ever see entries stored
// over the index they look at, in order, and never touch a freed node (ASan).
#include "lib/maple_check.h"

namespace {

struct Span {
	std::atomic<unsigned long> lo, hi;
};
constexpr int NSPANS = 1 << 15;
Span spans[NSPANS];

void reader(maple_tree *mt, std::atomic<bool> *stop, std::atomic<long> *bad, std::atomic<long> *seen, unsigned seed)
{
	std::mt19937 rng(seed);
	while (!stop->load()) {
		unsigned long i = rng() % 21000;
		void *e = kernel::mtree_load(mt, i);
		if (e) {
			unsigned long id = (unsigned long)e >> 3;
			if (id >= NSPANS || spans[id].lo.load() > i || spans[id].hi.load() < i)
				(*bad)++;
			(*seen)++;
		}
		// A short forward walk.
		MA_STATE(mas, mt, i, i);
		kernel::rcu_read_lock();
		unsigned long prev_last = 0;
		bool first = true;
		int n = 0;
		for (void *x = kernel::mas_find(&mas, i + 3000); x && n < 40; x = kernel::mas_find(&mas, i + 3000), n++) {
			unsigned long id = (unsigned long)x >> 3;
			if (id >= NSPANS || spans[id].lo.load() > mas.index || spans[id].hi.load() < mas.last)
				(*bad)++;
			if (!first && mas.index <= prev_last)
				(*bad)++;
			prev_last = mas.last;
			first = false;
		}
		kernel::rcu_read_unlock();
	}
}

class MapleRcu : public ::testing::TestWithParam<unsigned int> {};

TEST_P(MapleRcu, ReadersDuringWrites)
{
	MapleEnv::init();
	maple_tree mt;
	kernel::mt_init_flags(&mt, GetParam() | MT_FLAGS_USE_RCU);
	std::atomic<bool> stop{ false };
	std::atomic<long> bad{ 0 }, seen{ 0 };
	std::vector<std::thread> readers;
	for (unsigned r = 0; r < 3; r++)
		readers.emplace_back(reader, &mt, &stop, &bad, &seen, 100 + r);

	std::mt19937 rng(4242);
	unsigned long id = 1;
	for (int step = 0; step < 6000; step++) {
		unsigned long lo = rng() % 20000, len = rng() % 4 ? rng() % 20 : rng() % 2000;
		unsigned long hi = lo + len;
		unsigned op = rng() % 10;
		if (op < 6) {
			unsigned long k = id++ % NSPANS;
			if (!k)
				k = id++ % NSPANS;
			spans[k].lo.store(lo);
			spans[k].hi.store(hi);
			ASSERT_EQ(kernel::mtree_store_range(&mt, lo, hi, xv(k), GFP_KERNEL), 0);
		} else if (op < 8) {
			kernel::mtree_erase(&mt, lo);
		} else {
			ASSERT_EQ(kernel::mtree_store_range(&mt, lo, hi, nullptr, GFP_KERNEL), 0);
		}
		if (step % 50 == 0)
			fakes::rcu_grace_period();
	}
	stop.store(true);
	for (auto &t : readers)
		t.join();
	check_tree(&mt);
	EXPECT_EQ(bad.load(), 0);
	EXPECT_GT(seen.load(), 0);
	kernel::mtree_destroy(&mt);
	fakes::rcu_grace_period();
	EXPECT_EQ(MapleEnv::live(), 0);
}

INSTANTIATE_TEST_SUITE_P(Modes, MapleRcu, ::testing::Values(0u, (unsigned)MT_FLAGS_ALLOC_RANGE));

} // namespace
