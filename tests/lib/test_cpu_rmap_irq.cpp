// Reverse maps of interrupts: linking interrupts to slots, affinity changes
// through the notifier, and the references that keep the map alive.
#include <gtest/gtest.h>
#include "fakes/fakes.h"
#include "support/workqueue_drive.h"
#include "morva/cpu_rmap.h"
#include "morva/cpumask.h"
#include "morva/errno.h"
#include "morva/interrupt.h"
#include "morva/irqdesc.h"
#include "support/irq_core.h"

namespace k = kernel;

namespace {

k::cpumask mask_of(std::initializer_list<unsigned> cpus)
{
	k::cpumask m = {};
	for (unsigned c : cpus)
		k::cpumask_set_cpu(c, &m);
	return m;
}

// Lines 40-43 on a chip that programs any affinity it is given.
int chip_set_affinity(k::irq_data *d, const k::cpumask *m, bool force)
{
	k::irq_data_update_effective_affinity(d, m);
	return k::IRQ_SET_MASK_OK;
}
k::irq_chip affinity_chip = {.name = "affinity", .irq_set_affinity = chip_set_affinity};

k::irq_affinity_notify *notifier(unsigned irq) { return k::irq_to_desc(irq)->affinity_notify; }

// An affinity change through the interrupt core, and the notifier work it
// queues run to completion.
bool change_affinity(unsigned irq, const k::cpumask *mask)
{
	if (k::irq_set_affinity(irq, mask))
		return false;
	return morva_test::run_work() == 1;
}

struct IrqRmap : ::testing::Test {
	int live_before = 0;
	static void SetUpTestSuite()
	{
		morva_test::boot_irq_core();
		ASSERT_EQ(k::__irq_alloc_descs(40, 40, 4, 0, nullptr, nullptr), 40);
		for (unsigned irq = 40; irq < 44; irq++)
			k::irq_set_chip(irq, &affinity_chip);
	}
	void SetUp() override
	{
		k::nr_cpu_ids = 4;
		k::__cpu_possible_mask = k::__cpu_present_mask = k::__cpu_online_mask = mask_of({0, 1, 2, 3});
		k::atomic_set(&k::__num_online_cpus, 4);
		for (unsigned c = 0; c < 4; c++) {
			k::cpu_topology[c].thread_sibling = mask_of({c});
			k::cpu_topology[c].core_sibling = mask_of({c});
		}
		live_before = fakes::live_allocations();
	}
	void TearDown() override
	{
		fakes::fail_allocations_after(-1);
		EXPECT_EQ(fakes::live_allocations(), live_before);
		k::__cpu_possible_mask = k::__cpu_present_mask = k::__cpu_online_mask = mask_of({0});
		k::atomic_set(&k::__num_online_cpus, 1);
	}
};

TEST_F(IrqRmap, AffinityChangesFollowTheSlotAndFreeingReleasesAll)
{
	k::cpu_rmap *rmap = k::alloc_irq_cpu_rmap(2);
	ASSERT_NE(rmap, nullptr);
	ASSERT_EQ(k::irq_cpu_rmap_add(rmap, 40), 0);
	ASSERT_EQ(k::irq_cpu_rmap_add(rmap, 41), 0);
	EXPECT_EQ(k::irq_cpu_rmap_add(rmap, 42), -ENOSPC);
	EXPECT_EQ(notifier(42), nullptr);
	ASSERT_NE(notifier(41), nullptr);
	EXPECT_EQ(notifier(41)->irq, 41u);

	k::cpumask three = mask_of({3});
	ASSERT_TRUE(change_affinity(41, &three));
	EXPECT_EQ(k::cpu_rmap_lookup_index(rmap, 3), 1);
	EXPECT_EQ(rmap->near[3].dist, 0);
	for (unsigned c = 0; c < 3; c++) {
		EXPECT_EQ(k::cpu_rmap_lookup_index(rmap, c), 1) << c;
		EXPECT_EQ(rmap->near[c].dist, 3) << c;
	}
	k::cpumask zero_one = mask_of({0, 1});
	ASSERT_TRUE(change_affinity(40, &zero_one));
	EXPECT_EQ(k::cpu_rmap_lookup_index(rmap, 0), 0);
	EXPECT_EQ(k::cpu_rmap_lookup_index(rmap, 1), 0);
	EXPECT_EQ(k::cpu_rmap_lookup_index(rmap, 3), 1);

	// The notifiers hold the map: each release empties its slot.
	EXPECT_EQ(k::irq_cpu_rmap_remove(rmap, 40), 0);
	EXPECT_EQ(notifier(40), nullptr);
	EXPECT_EQ(rmap->obj[0], nullptr);
	EXPECT_NE(rmap->obj[1], nullptr);
	// The slot can be used again.
	ASSERT_EQ(k::irq_cpu_rmap_add(rmap, 43), 0);
	EXPECT_NE(rmap->obj[0], nullptr);

	k::free_irq_cpu_rmap(rmap);
	EXPECT_EQ(notifier(41), nullptr);
	EXPECT_EQ(notifier(43), nullptr);
	k::free_irq_cpu_rmap(nullptr);
}

TEST_F(IrqRmap, FailedAddsUndoEverything)
{
	k::cpu_rmap *rmap = k::alloc_irq_cpu_rmap(1);
	ASSERT_NE(rmap, nullptr);
	// No descriptor: the slot is emptied again.
	EXPECT_EQ(k::irq_cpu_rmap_add(rmap, 1000), -EINVAL);
	EXPECT_EQ(rmap->obj[0], nullptr);
	fakes::fail_allocations_after(0);
	EXPECT_EQ(k::irq_cpu_rmap_add(rmap, 5), -ENOMEM);
	fakes::fail_allocations_after(-1);
	EXPECT_EQ(notifier(5), nullptr);
	ASSERT_EQ(k::irq_cpu_rmap_add(rmap, 5), 0);

	// The owner's reference goes first; the interrupt's keeps the map
	// until its notifier is removed.
	EXPECT_EQ(k::cpu_rmap_put(rmap), 0);
	EXPECT_EQ(k::irq_cpu_rmap_remove(rmap, 5), 0);
}

} // namespace
