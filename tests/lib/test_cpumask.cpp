// CPU masks: wrap-around walks, local spread, rotating picks, grouping and
// the CPU reverse map, on four CPUs.
#include <gtest/gtest.h>
#include <string>
#include "board/board.h"
#include "fakes/fakes.h"
#include "morva/cpu_rmap.h"
#include "morva/cpumask.h"
#include "morva/gfp.h"
#include "morva/group_cpus.h"
#include "morva/slab.h"

namespace k = kernel;

namespace {

// Checks the CPU mask walks, the even grouping and the CPU reverse map against a machine of four
// CPUs that exists just as kernel globals. The fixture writes the masks, the online count and the
// sibling masks before each test, and the tests then narrow or link them to shape the case at
// hand. Since SetUp rewrites the sibling masks too, a test may leave them changed. Grouping
// results and reverse maps are allocated by the kernel code and released by the test.
k::cpumask mask_of(std::initializer_list<unsigned> cpus)
{
	k::cpumask m = {};
	for (unsigned c : cpus)
		k::cpumask_set_cpu(c, &m);
	return m;
}

class CpuMask : public ::testing::Test {
protected:
	void SetUp() override
	{
		fakes::reset_warnings();
		k::nr_cpu_ids = 4;
		k::__cpu_possible_mask = mask_of({0, 1, 2, 3});
		k::__cpu_present_mask = mask_of({0, 1, 2, 3});
		k::__cpu_online_mask = mask_of({0, 1, 2, 3});
		// The online count is kept apart from the online mask, so a test that changes one has to
		// change the other. LocalSpread shows what happens when they disagree.
		k::atomic_set(&k::__num_online_cpus, 4);
		for (unsigned c = 0; c < 4; c++) {
			// Each CPU starts with no sibling but itself, which is why ReverseMap first sees
			// distance 3 between CPUs.
			k::cpu_topology[c].thread_sibling = mask_of({c});
			k::cpu_topology[c].core_sibling = mask_of({c});
		}
	}
	void TearDown() override
	{
		k::__cpu_possible_mask = k::__cpu_present_mask = k::__cpu_online_mask = mask_of({0});
		k::atomic_set(&k::__num_online_cpus, 1);
	}
};

TEST_F(CpuMask, NextWrap)
{
	k::cpumask m = mask_of({0, 1, 3});
	// The third argument is where the walk began and the last says whether it has already wrapped.
	// From 2 the next set CPU is 3; from 3 the walk wraps to 0; from 1 the next is 3, past the
	// start again, so the answer is 4, meaning done.
	EXPECT_EQ(k::cpumask_next_wrap(2, &m, 2, false), 3u);
	EXPECT_EQ(k::cpumask_next_wrap(3, &m, 2, true), 0u);
	EXPECT_EQ(k::cpumask_next_wrap(1, &m, 2, true), 4u);
	// A full walk from 2 visits 3, 0, 1 and ends.
	std::string seen;
	// Starting from 1, one before the start, lets CPU 2 itself be considered. The first call must
	// pass false: with true, the step from 1 to 3 would count as a finished lap, as checked above.
	for (int cpu = k::cpumask_next_wrap(1, &m, 2, false); cpu < 4; cpu = k::cpumask_next_wrap(cpu, &m, 2, true))
		seen += std::to_string(cpu);
	EXPECT_EQ(seen, "301");
}

TEST_F(CpuMask, LocalSpread)
{
	k::__cpu_online_mask = mask_of({1, 3});
	k::atomic_set(&k::__num_online_cpus, 2);
	EXPECT_EQ(k::cpumask_local_spread(0, -1), 1u);
	EXPECT_EQ(k::cpumask_local_spread(1, -1), 3u);
	// The index wraps by the online count: 2 modulo 2 is 0, the first online CPU, which is CPU 1.
	EXPECT_EQ(k::cpumask_local_spread(2, -1), 1u);
	EXPECT_EQ(fakes::warn_count(), 0);
	// A count out of step with the mask gives an out-of-range CPU, warned.
	k::atomic_set(&k::__num_online_cpus, 3);
	// Now 2 modulo 3 stays 2, but the mask has no third CPU to give.
	EXPECT_GE(k::cpumask_local_spread(2, -1), 4u);
	EXPECT_EQ(fakes::warn_count(), 1);
}

TEST_F(CpuMask, RotatingPicks)
{
	board::machine m;
	board::task *t = board::task_start(2, [] {
		k::cpumask a = mask_of({0, 2});
		// The first pick after boot skips CPU 0.
		EXPECT_EQ(k::cpumask_any_distribute(&a), 2u);
		EXPECT_EQ(k::cpumask_any_distribute(&a), 0u);
		EXPECT_EQ(k::cpumask_any_distribute(&a), 2u);
		// The order of these picks matters, because each continues from the one before. The empty
		// mask leaves the remembered position at 2, so the full mask answers 3 and then wraps to
		// 0.
		k::cpumask b = mask_of({1, 2, 3});
		EXPECT_EQ(k::cpumask_any_and_distribute(&a, &b), 2u); // only 2 in both
		k::cpumask none = {};
		EXPECT_GE(k::cpumask_any_distribute(&none), 4u);
		k::cpumask all = mask_of({0, 1, 2, 3});
		EXPECT_EQ(k::cpumask_any_distribute(&all), 3u);
		EXPECT_EQ(k::cpumask_any_distribute(&all), 0u);
	});
	board::task_join(t);
}

std::string groups_str(k::cpumask *g, unsigned n)
{
	std::string s;
	for (unsigned i = 0; i < n; i++) {
		s += "{";
		for (unsigned c = 0; c < 4; c++)
			if (k::cpumask_test_cpu(c, &g[i]))
				s += std::to_string(c);
		s += "}";
	}
	return s;
}

TEST_F(CpuMask, GroupCpusEvenly)
{
	// Spare CPUs go to the earlier groups, so three groups get 2, 1 and 1. Eight groups leave four
	// empty, with one warning.
	struct case_ {
		unsigned n;
		const char *want;
		int warnings;
	} cases[] = {{1, "{0123}", 0}, {2, "{01}{23}", 0}, {3, "{01}{2}{3}", 0}, {4, "{0}{1}{2}{3}", 0},
		     {8, "{0}{1}{2}{3}{}{}{}{}", 1}};
	for (auto &c : cases) {
		fakes::reset_warnings();
		k::cpumask *g = k::group_cpus_evenly(c.n);
		ASSERT_NE(g, nullptr);
		EXPECT_EQ(groups_str(g, c.n), c.want) << c.n;
		EXPECT_EQ(fakes::warn_count(), c.warnings) << c.n;
		k::kfree(g);
	}
	EXPECT_EQ(k::group_cpus_evenly(0), nullptr);

	// Thread siblings stay together.
	k::cpu_topology[0].thread_sibling = k::cpu_topology[2].thread_sibling = mask_of({0, 2});
	k::cpu_topology[1].thread_sibling = k::cpu_topology[3].thread_sibling = mask_of({1, 3});
	k::cpumask *g = k::group_cpus_evenly(2);
	EXPECT_EQ(groups_str(g, 2), "{02}{13}");
	k::kfree(g);

	// Present CPUs are grouped first, the others after them.
	k::__cpu_present_mask = mask_of({0, 1});
	// CPUs 0 and 1 take the first two groups and 2 and 3 the next two. With two groups below, the
	// second pass starts over at group 0, giving {02}{13}.
	g = k::group_cpus_evenly(4);
	EXPECT_EQ(groups_str(g, 4), "{0}{1}{2}{3}");
	k::kfree(g);
	g = k::group_cpus_evenly(2);
	EXPECT_EQ(groups_str(g, 2), "{02}{13}");
	k::kfree(g);

	// One allocation succeeds and the next fails, so the call has to give up halfway.
	fakes::fail_allocations_after(1);
	EXPECT_EQ(k::group_cpus_evenly(2), nullptr);
	fakes::fail_allocations_after(-1);
}

TEST_F(CpuMask, ReverseMap)
{
	// One more than 16 bits can number is refused.
	EXPECT_EQ(k::alloc_cpu_rmap(0x10000, GFP_KERNEL), nullptr);
	k::cpu_rmap *r = k::alloc_cpu_rmap(2, GFP_KERNEL);
	ASSERT_NE(r, nullptr);
	// A new map deals its slots out by CPU number modulo size, at distance 0xffff until an object
	// claims a CPU.
	const unsigned want_index[4] = {0, 1, 0, 1};
	for (unsigned c = 0; c < 4; c++) {
		EXPECT_EQ(r->near[c].index, want_index[c]);
		EXPECT_EQ(r->near[c].dist, 0xffff);
	}
	// The map stores these addresses, so the objects must outlive it.
	int a = 1, b = 2, c = 3;
	EXPECT_EQ(k::cpu_rmap_add(r, &a), 0);
	EXPECT_EQ(k::cpu_rmap_add(r, &b), 1);
	EXPECT_EQ(k::cpu_rmap_add(r, &c), -ENOSPC);

	k::cpumask three = mask_of({3});
	EXPECT_EQ(k::cpu_rmap_update(r, 1, &three), 0);
	EXPECT_EQ(r->near[3].index, 1);
	EXPECT_EQ(r->near[3].dist, 0);
	for (unsigned cpu = 0; cpu < 3; cpu++) {
		EXPECT_EQ(r->near[cpu].index, 1) << cpu;
		EXPECT_EQ(r->near[cpu].dist, 3) << cpu;
	}
	EXPECT_EQ(k::cpu_rmap_lookup_obj(r, 0), &b);

	// Object 0 on CPU 0: CPU 0 is its own, the rest keep their distance 3
	// or better.
	k::cpumask zero = mask_of({0});
	EXPECT_EQ(k::cpu_rmap_update(r, 0, &zero), 0);
	EXPECT_EQ(r->near[0].index, 0);
	EXPECT_EQ(r->near[0].dist, 0);
	// CPU 3 is at distance 0 from object 1, which the update of object 0 can't better.
	EXPECT_EQ(r->near[3].index, 1);
	EXPECT_EQ(r->near[3].dist, 0);

	// With a second reference held, the first put returns 0 and the last one returns 1 as the map
	// goes.
	k::kref_get(&r->refcount);
	EXPECT_EQ(k::cpu_rmap_put(r), 0);
	EXPECT_EQ(k::cpu_rmap_put(r), 1);

	// With one core of four CPUs the distance is 2.
	for (unsigned cpu = 0; cpu < 4; cpu++)
		k::cpu_topology[cpu].core_sibling = mask_of({0, 1, 2, 3});
	r = k::alloc_cpu_rmap(2, GFP_KERNEL);
	EXPECT_EQ(k::cpu_rmap_update(r, 1, &three), 0);
	for (unsigned cpu = 0; cpu < 3; cpu++) {
		EXPECT_EQ(r->near[cpu].index, 1) << cpu;
		EXPECT_EQ(r->near[cpu].dist, 2) << cpu;
	}
	EXPECT_EQ(k::cpu_rmap_put(r), 1);
}

} // namespace
