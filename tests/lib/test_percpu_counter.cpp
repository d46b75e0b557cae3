// Per-CPU counters on four board CPUs: batching and folding, exact sums,
// comparisons, limited additions, and a dead CPU's delta folded in.
#include <gtest/gtest.h>
#include <functional>
#include "board/board.h"
#include "../../kernel/cpuhp_internal.h"
#include "fakes/fakes.h"
#include "morva/cpuhotplug.h"
#include "morva/cpumask.h"
#include "morva/errno.h"
#include "morva/percpu_counter.h"

namespace k = kernel;

namespace {

k::cpumask mask_of(std::initializer_list<unsigned> cpus)
{
	k::cpumask m = {};
	for (unsigned c : cpus)
		k::cpumask_set_cpu(c, &m);
	return m;
}

void set_online(std::initializer_list<unsigned> cpus)
{
	k::__cpu_online_mask = mask_of(cpus);
	k::atomic_set(&k::__num_online_cpus, (int)cpus.size());
}

// The main thread is CPU 0; others run as board tasks.
void on_cpu(int cpu, std::function<void()> fn)
{
	if (cpu == board::this_cpu())
		fn();
	else
		board::run_on(cpu, fn);
}

struct PercpuCounter : ::testing::Test {
	board::machine m;
	k::percpu_counter fbc = {};

	void SetUp() override
	{
		fakes::reset_warnings();
		k::nr_cpu_ids = 4;
		k::__cpu_possible_mask = k::__cpu_present_mask = mask_of({0, 1, 2, 3});
		set_online({0, 1, 2, 3});
		ASSERT_EQ(k::percpu_counter_init(&fbc, 0, GFP_KERNEL), 0);
	}
	void TearDown() override
	{
		// The hot-plug rows the start-up took.
		for (const char *name : {"lib/percpu_cnt:online", "lib/percpu_cnt:dead"}) {
			int state = k::cpuhp_find_state(name);
			if (state > 0)
				k::__cpuhp_remove_state(static_cast<enum k::cpuhp_state>(state), false);
		}
		k::percpu_counter_destroy(&fbc);
		EXPECT_EQ(fbc.counters, nullptr);
		k::__cpu_possible_mask = k::__cpu_present_mask = mask_of({0});
		set_online({0});
	}
	k::s32 delta(int cpu) { return *per_cpu_ptr(fbc.counters, cpu); }
	void add_on(int cpu, k::s64 amount, k::s32 batch = 32)
	{
		on_cpu(cpu, [&] { k::percpu_counter_add_batch(&fbc, amount, batch); });
	}
};

TEST_F(PercpuCounter, DeltasFoldAtTheBatch)
{
	for (int i = 0; i < 31; i++)
		add_on(1, 1);
	EXPECT_EQ(k::percpu_counter_read(&fbc), 0);
	EXPECT_EQ(delta(1), 31);
	add_on(1, 1);
	EXPECT_EQ(k::percpu_counter_read(&fbc), 32);
	EXPECT_EQ(delta(1), 0);

	// -40 on a delta of 5 moves -35 and leaves the delta at 0.
	add_on(2, 5);
	add_on(2, -40);
	EXPECT_EQ(k::percpu_counter_read(&fbc), 32 - 35);
	EXPECT_EQ(delta(2), 0);
	EXPECT_EQ(k::percpu_counter_read_positive(&fbc), 0);

	// Every CPU keeps its own delta; the exact sum sees them all.
	for (int cpu = 0; cpu < 4; cpu++)
		add_on(cpu, 10 + cpu);
	EXPECT_EQ(k::percpu_counter_read(&fbc), -3);
	EXPECT_EQ(k::percpu_counter_sum(&fbc), -3 + 10 + 11 + 12 + 13);

	on_cpu(3, [&] { k::percpu_counter_sync(&fbc); });
	EXPECT_EQ(delta(3), 0);
	EXPECT_EQ(k::percpu_counter_read(&fbc), 10);

	k::percpu_counter_set(&fbc, 1000);
	EXPECT_EQ(k::percpu_counter_sum(&fbc), 1000);
	for (int cpu = 0; cpu < 4; cpu++)
		EXPECT_EQ(delta(cpu), 0);
}

TEST_F(PercpuCounter, CompareUsesTheRoughTotalOnlyWhenItDecides)
{
	k::percpu_counter_set(&fbc, 100);
	for (int cpu = 0; cpu < 4; cpu++)
		add_on(cpu, 20);
	// The deltas may hide up to 32 x 4: within that the exact sum decides.
	EXPECT_EQ(k::percpu_counter_compare(&fbc, 180), 0);
	EXPECT_EQ(k::percpu_counter_compare(&fbc, 179), 1);
	EXPECT_EQ(k::percpu_counter_compare(&fbc, 181), -1);
	// Far away: the total alone gives the sign.
	EXPECT_EQ(k::percpu_counter_compare(&fbc, 1000), -1);
	EXPECT_EQ(k::percpu_counter_compare(&fbc, -1000), 1);
	// Within the window the rough total would be wrong.
	EXPECT_EQ(k::__percpu_counter_compare(&fbc, 150, 32), 1);
}

TEST_F(PercpuCounter, LimitedAddStaysWithinTheLimit)
{
	k::percpu_counter_set(&fbc, 95);
	EXPECT_FALSE(k::percpu_counter_limited_add(&fbc, 100, 10));
	EXPECT_EQ(k::percpu_counter_sum(&fbc), 95);
	k::percpu_counter_set(&fbc, 90);
	EXPECT_TRUE(k::percpu_counter_limited_add(&fbc, 100, 10));
	EXPECT_EQ(k::percpu_counter_sum(&fbc), 100);
	EXPECT_TRUE(k::percpu_counter_limited_add(&fbc, 100, 0));

	// Deltas on other CPUs count: 60 + 3 x 10 = 90 exactly.
	k::percpu_counter_set(&fbc, 60);
	for (int cpu = 1; cpu < 4; cpu++)
		add_on(cpu, 10);
	EXPECT_TRUE(k::percpu_counter_limited_add(&fbc, 100, 10));
	EXPECT_EQ(k::percpu_counter_sum(&fbc), 100);
	EXPECT_FALSE(k::percpu_counter_limited_add(&fbc, 100, 1));
	EXPECT_EQ(k::percpu_counter_sum(&fbc), 100);

	// Negative amounts toward a lower limit.
	EXPECT_FALSE(k::percpu_counter_limited_add(&fbc, 95, -10));
	EXPECT_TRUE(k::percpu_counter_limited_add(&fbc, 90, -10));
	EXPECT_EQ(k::percpu_counter_sum(&fbc), 90);

	// Far from the limit the add stays in this CPU's delta.
	k::percpu_counter_set(&fbc, 0);
	EXPECT_TRUE(k::percpu_counter_limited_add(&fbc, 1000, 5));
	EXPECT_EQ(k::percpu_counter_read(&fbc), 0);
	EXPECT_EQ(delta(0), 5);
}

TEST_F(PercpuCounter, DeadCpuDeltaIsFoldedIn)
{
	ASSERT_EQ(k::percpu_counter_startup(), 0);
	int online = k::cpuhp_find_state("lib/percpu_cnt:online");
	EXPECT_GE(online, k::CPUHP_AP_ONLINE_DYN);
	EXPECT_LE(online, k::CPUHP_AP_ONLINE_DYN_END);
	EXPECT_EQ(k::cpuhp_find_state("lib/percpu_cnt:dead"), k::CPUHP_PERCPU_CNT_DEAD);
	const k::cpuhp_step *dead = k::cpuhp_get_step(k::CPUHP_PERCPU_CNT_DEAD);
	EXPECT_EQ(dead->startup.single, nullptr);
	ASSERT_NE(dead->teardown.single, nullptr);
	EXPECT_EQ(k::percpu_counter_batch, 32);

	k::percpu_counter other[2];
	ASSERT_EQ(k::percpu_counter_init_many(other, 5, GFP_KERNEL, 2), 0);
	add_on(3, 7);
	on_cpu(3, [&] { k::percpu_counter_add(&other[1], -9); });
	add_on(2, 4);

	// CPU 3 goes away with its deltas.
	set_online({0, 1, 2});
	ASSERT_EQ(dead->teardown.single(3), 0);
	EXPECT_EQ(delta(3), 0);
	EXPECT_EQ(k::percpu_counter_read(&fbc), 7);
	EXPECT_EQ(k::percpu_counter_sum(&fbc), 11);
	EXPECT_EQ(k::percpu_counter_sum(&other[0]), 5);
	EXPECT_EQ(k::percpu_counter_sum(&other[1]), -4);

	// Destroyed counters are no longer folded.
	k::percpu_counter_destroy_many(other, 2);
	EXPECT_EQ(other[0].counters, nullptr);
	EXPECT_EQ(other[1].counters, nullptr);
	set_online({0, 1});
	EXPECT_EQ(dead->teardown.single(2), 0);
	EXPECT_EQ(k::percpu_counter_sum(&fbc), 11);
	EXPECT_EQ(fakes::warn_count(), 0);
}

TEST_F(PercpuCounter, StartupAndDestroyMisuse)
{
	// A failed registration (the row is taken) is warned about, start-up
	// still succeeds.
	ASSERT_EQ(k::__cpuhp_setup_state(k::CPUHP_PERCPU_CNT_DEAD, "taken", false, nullptr, nullptr, false), 0);
	EXPECT_EQ(k::percpu_counter_startup(), 0);
	EXPECT_EQ(fakes::warn_count(), 1);
	EXPECT_EQ(k::cpuhp_find_state("lib/percpu_cnt:dead"), -ENOENT);
	k::__cpuhp_remove_state(k::CPUHP_PERCPU_CNT_DEAD, false);

	// Never initialised (or failed): nothing to do.
	k::percpu_counter none = {};
	k::percpu_counter_destroy(&none);
	EXPECT_EQ(fakes::warn_count(), 1);
	k::percpu_counter_destroy_many(nullptr, 1);
	k::percpu_counter_destroy_many(nullptr, 1);
	EXPECT_EQ(fakes::warn_count(), 2);
}

} // namespace
