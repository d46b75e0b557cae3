// Interrupt descriptors: boot preallocation, range allocation and its
// errors, freeing, the root entry, counters, the sysfs attributes, the
// "irqaffinity=" option and delivery checks.
#include <climits>
#include "irq/irq_test.h"
#include "fakes/fakes.h"
#include "morva/errno.h"
#include "morva/irq_context.h"
#include "morva/slab.h"
#include "morva/sysfs.h"
#include "support/log_console.h"

using namespace irq_test;

namespace {

// Each test starts from the boot state: descriptors 0-15, nr_irqs 16.
struct Desc : ::testing::Test {
	void SetUp() override
	{
		// Descriptors are freed through RCU, so the barrier lets pending frees finish before the
		// core boots again.
		k::irq_hosted_reset();
		morva_test::rcu_barrier();
		morva_test::LogConsole log;
		morva_test::boot_irq_core();
		// The console lives only as long as SetUp, so its text is copied for the test that checks
		// the boot message.
		boot_log = log.out;
	}
	void TearDown() override
	{
		// Failure injection is switched off first, because booting the core again has to allocate
		// descriptors.
		fakes::fail_allocations_after(-1);
		k::irq_hosted_reset();
		morva_test::rcu_barrier();
		morva_test::boot_irq_core();
	}
	std::string boot_log;
};

TEST_F(Desc, BootPreallocatesSixteen)
{
	EXPECT_NE(boot_log.find("NR_IRQS: 16, nr_irqs: 16, preallocated irqs: 16\n"), std::string::npos) << boot_log;
	EXPECT_EQ(k::nr_irqs, 16);
	for (unsigned irq = 0; irq < 16; irq++) {
		k::irq_desc *d = desc_of(irq);
		ASSERT_NE(d, nullptr) << irq;
		EXPECT_EQ(d->irq_data.irq, irq);
		EXPECT_EQ(d->irq_data.chip, &k::no_irq_chip);
		EXPECT_EQ(d->handle_irq, k::handle_bad_irq);
		// A new descriptor counts as disabled once, which agrees with the disabled and masked
		// state bits below.
		EXPECT_EQ(d->depth, 1u);
		EXPECT_EQ(d->status, k::IRQ_NOPROBE | k::IRQ_NOREQUEST);
		EXPECT_EQ(d->irq_common_data.state, k::IRQD_IRQ_DISABLED | k::IRQD_IRQ_MASKED);
	}
	EXPECT_EQ(desc_of(16), nullptr);
	// With no descriptor from the given number on, the search answers nr_irqs.
	EXPECT_EQ(k::irq_get_next_irq(16), 16u);
	// The default affinity became every CPU.
	EXPECT_EQ(k::irq_default_affinity.bits[0], k::nr_cpu_mask());
}

// An irq of -1 asks for the first free range at or after `from`; any other value demands exactly
// that start. result is the first number allocated or a negative error.
struct alloc_case {
	const char *name;
	int irq;
	unsigned from, cnt;
	int result;
	int nr_irqs_after;
};

// With 0-15 and 21 allocated (nr_irqs 22).
const alloc_case around_21[] = {
	{"exact start taken in the range", 20, 20, 2, -EEXIST, 22},
	{"exact start free", 20, 20, 1, 20, 22},
	{"exact start itself taken", 21, 21, 1, -EEXIST, 22},
	{"first fit below the hole", -1, 16, 4, 16, 22},
	{"from above the start", 20, 21, 1, -EINVAL, 22},
	{"nothing", -1, 16, 0, -EINVAL, 22},
	{"first fit skips the hole", -1, 16, 6, 22, 28},
};

// Numbers 16 to 20 are five free ones below 21, so a request for four fits at 16, while six have
// to start at 22 and raise nr_irqs to 22 + 6 = 28. That case comes last because nr_irqs does not
// shrink when the range is freed.
TEST_F(Desc, AllocationAroundAnAllocatedNumber)
{
	ASSERT_EQ(k::__irq_alloc_descs(21, 21, 1, 0, nullptr, nullptr), 21);
	ASSERT_EQ(k::nr_irqs, 22);
	for (const alloc_case &c : around_21) {
		int got = k::__irq_alloc_descs(c.irq, c.from, c.cnt, 0, nullptr, nullptr);
		EXPECT_EQ(got, c.result) << c.name;
		EXPECT_EQ(k::nr_irqs, c.nr_irqs_after) << c.name;
		if (got >= 0) {
			for (unsigned i = 0; i < c.cnt; i++)
				EXPECT_NE(desc_of(unsigned(got) + i), nullptr) << c.name;
			// Gives the range back so that the next case again finds only 0-15 and 21 taken.
			k::irq_free_descs(unsigned(got), c.cnt);
		}
	}
}

TEST_F(Desc, FreeingKeepsNrIrqs)
{
	ASSERT_EQ(k::__irq_alloc_descs(-1, 16, 3, 0, nullptr, nullptr), 16);
	EXPECT_EQ(k::nr_irqs, 19);
	k::irq_free_descs(16, 3);
	EXPECT_EQ(k::nr_irqs, 19);
	EXPECT_EQ(desc_of(17), nullptr);
	// The search passes over the freed numbers 16 to 18 and ends at nr_irqs, 19; an allocated
	// number such as 3 answers itself.
	EXPECT_EQ(k::irq_get_next_irq(16), 19u);
	EXPECT_EQ(k::irq_get_next_irq(3), 3u);
}

// Near the largest int: the end of the range is computed without wrapping.
TEST_F(Desc, RangeEndNearTheLargestNumber)
{
	// INT_MAX + 1 and (INT_MAX - 1) + 2 both end one past the largest int and are refused. The
	// single descriptor at INT_MAX - 1 ends exactly at INT_MAX and is accepted.
	EXPECT_EQ(k::__irq_alloc_descs(INT_MAX, INT_MAX, 1, 0, nullptr, nullptr), -ENOMEM);
	EXPECT_EQ(k::__irq_alloc_descs(INT_MAX - 1, INT_MAX - 1, 2, 0, nullptr, nullptr), -ENOMEM);
	EXPECT_EQ(k::nr_irqs, 16);
	EXPECT_EQ(k::__irq_alloc_descs(INT_MAX - 1, INT_MAX - 1, 1, 0, nullptr, nullptr), INT_MAX - 1);
	EXPECT_EQ(k::nr_irqs, INT_MAX);
	k::irq_free_descs(INT_MAX - 1, 1);
	EXPECT_EQ(desc_of(INT_MAX - 1), nullptr);
}

TEST_F(Desc, AffinityArrays)
{
	// aff[2] keeps an empty mask for the first attempt. The masks are checked before anything is
	// allocated, so even 16, whose own mask is valid, gets no descriptor.
	k::irq_affinity_desc aff[3] = {};
	aff[0].mask.bits[0] = 0x1;
	aff[1].mask.bits[0] = 0x6;
	aff[1].is_managed = 1;
	// One empty mask: nothing is allocated.
	EXPECT_EQ(k::__irq_alloc_descs(-1, 16, 3, 0, nullptr, aff), -EINVAL);
	EXPECT_EQ(desc_of(16), nullptr);

	aff[2].mask.bits[0] = 0x8;
	ASSERT_EQ(k::__irq_alloc_descs(-1, 16, 3, 0, nullptr, aff), 16);
	// The two flags every new descriptor has are masked out, leaving what the affinity entry
	// added.
	EXPECT_EQ(desc_of(16)->irq_common_data.state & ~(k::IRQD_IRQ_DISABLED | k::IRQD_IRQ_MASKED),
		  k::IRQD_AFFINITY_SET);
	EXPECT_EQ(desc_of(17)->irq_common_data.state & ~(k::IRQD_IRQ_DISABLED | k::IRQD_IRQ_MASKED), 0xa01000u);
	EXPECT_EQ(desc_of(17)->irq_common_data.affinity.bits[0], 0x6ul);
	EXPECT_EQ(desc_of(18)->irq_common_data.affinity.bits[0], 0x8ul);
}

// A descriptor that cannot be allocated takes the ones before it along.
TEST_F(Desc, FailedAllocationLeavesNoPartialRange)
{
	// Taken before the failure is armed, as the baseline for the leak check at the end.
	int live = fakes::live_allocations();
	fakes::fail_allocations_after(2);
	EXPECT_EQ(k::__irq_alloc_descs(-1, 16, 4, 0, nullptr, nullptr), -ENOMEM);
	fakes::fail_allocations_after(-1);
	for (unsigned irq = 16; irq < 20; irq++)
		EXPECT_EQ(desc_of(irq), nullptr) << irq;
	// The descriptors undone by the failure are released only after a grace period, so the count
	// is compared after the barrier.
	morva_test::rcu_barrier();
	EXPECT_EQ(fakes::live_allocations(), live);
}

// 10 + 7 = 17 passes nr_irqs 16, so the whole request is refused, including 10 to 15, which do
// exist.
TEST_F(Desc, FreeingBeyondNrIrqsWarnsAndFreesNothing)
{
	fakes::reset_warnings();
	k::irq_free_descs(10, 7);
	EXPECT_NE(desc_of(10), nullptr);
	EXPECT_EQ(fakes::warn_count(), 1);
	EXPECT_NE(fakes::last_warn().text.find("freeing 10-16 beyond nr_irqs 16"), std::string::npos);
	// A range whose end wraps is beyond too.
	k::irq_free_descs(0xffffffffu, 2);
	// 0xffffffff + 2 wraps to 1, which a plain end check would take for a valid range; descriptor
	// 0 has to survive.
	EXPECT_EQ(fakes::warn_count(), 2);
	EXPECT_NE(desc_of(0), nullptr);
}

void entry_a(k::pt_regs *) {}
void entry_b(k::pt_regs *) {}

TEST_F(Desc, RootEntryIsSetOnce)
{
	// Succeeds only because SetUp's reset leaves no root entry installed. The refused second call
	// must not replace the first.
	EXPECT_EQ(k::set_handle_irq(entry_a), 0);
	EXPECT_EQ(k::set_handle_irq(entry_b), -EBUSY);
	EXPECT_EQ(k::handle_arch_irq, entry_a);
}

TEST_F(Desc, IrqAffinityOption)
{
	// "2-3" gives 0xc and the boot CPU adds 0x1, making 0xd; "1" gives 0x2 | 0x1 = 0x3; the bad
	// list leaves only the boot CPU's 0x1.
	struct {
		const char *arg;
		unsigned long mask;
	} cases[] = {{"2-3", 0xd}, {"1", 0x3}, {"bogus", 0x1}};
	// The list, plus the CPU parsing it (the boot CPU); a bad list is ignored.
	for (auto &c : cases) {
		// The option parser takes a writable string, so the literal is copied.
		char buf[16];
		strcpy(buf, c.arg);
		// Boot set every CPU in the default mask, which would hide what the option contributes.
		k::cpumask_clear(&k::irq_default_affinity);
		EXPECT_EQ(k::irq_affinity_setup(buf), 1);
		EXPECT_EQ(k::irq_default_affinity.bits[0], c.mask) << c.arg;
	}
}

TEST_F(Desc, UserCountsOfOrdinaryAndPerCpuLines)
{
	k::irq_desc *plain = desc_of(3), *percpu = desc_of(4);
	k::irq_modify_status(4, 0, k::IRQ_PER_CPU);
	for (unsigned cpu = 0; cpu < 4; cpu++) {
		*per_cpu_ptr(plain->kstat_irqs, cpu) = cpu + 1;
		*per_cpu_ptr(percpu->kstat_irqs, cpu) = cpu + 1;
	}
	// Differs on purpose from the per-CPU sum 1 + 2 + 3 + 4 = 10, so the answer tells which source
	// was used.
	plain->tot_count = 42;
	// Ordinary lines answer their total, per-CPU lines sum every CPU.
	EXPECT_EQ(k::kstat_irqs_usr(3), 42u);
	EXPECT_EQ(k::kstat_irqs_usr(4), 10u);
	EXPECT_EQ(k::kstat_irqs_cpu(4, 2), 3u);
	// A number without a descriptor counts as zero rather than as an error.
	EXPECT_EQ(k::kstat_irqs_usr(99), 0u);
	EXPECT_EQ(k::kstat_irqs_cpu(99, 0), 0u);
}

// Reads an attribute the way sysfs would: finds it by name in the null-terminated list of the
// type's first default group, then calls the type's show operation.
std::string show(unsigned irq, const char *attr_name)
{
	k::kobject *kobj = &desc_of(irq)->kobj;
	for (k::attribute **a = kobj->ktype->default_groups[0]->attrs; *a; a++) {
		if (std::string((*a)->name) != attr_name)
			continue;
		EXPECT_EQ((*a)->mode, 0444);
		static char buf[4096];
		ssize_t n = kobj->ktype->sysfs_ops->show(kobj, *a, buf);
		return std::string(buf, size_t(n));
	}
	ADD_FAILURE() << "no attribute " << attr_name;
	return "";
}

TEST_F(Desc, SysfsAttributes)
{
	k::irq_chip chip = recording_chip();
	unsigned irq = new_line(&chip, k::handle_level_irq);
	EXPECT_EQ(show(irq, "actions"), "");
	EXPECT_EQ(show(irq, "name"), "");
	EXPECT_EQ(show(irq, "hwirq"), "");
	EXPECT_EQ(show(irq, "chip_name"), "rec\n");
	EXPECT_EQ(show(irq, "type"), "edge\n");
	EXPECT_EQ(show(irq, "wakeup"), "disabled\n");

	// These actions live on the stack and are linked in by hand, a before b, without request_irq.
	// They have to be detached again before the line is freed.
	k::irqaction b = {}, a = {};
	a.name = "a";
	b.name = "b";
	a.next = &b;
	desc_of(irq)->action = &a;
	for (unsigned cpu = 0; cpu < 4; cpu++)
		*per_cpu_ptr(desc_of(irq)->kstat_irqs, cpu) = cpu * 10;
	k::irq_modify_status(irq, 0, k::IRQ_LEVEL);
	EXPECT_EQ(show(irq, "actions"), "a,b\n");
	EXPECT_EQ(show(irq, "per_cpu_count"), "0,10,20,30\n");
	EXPECT_EQ(show(irq, "type"), "level\n");
	desc_of(irq)->action = nullptr;
	free_line(irq);
}

// Does nothing, so the return value of generic_handle_irq reflects the context check alone.
void enforce_handler(k::irq_desc *) {}

TEST_F(Desc, DeliveryChecks)
{
	EXPECT_EQ(k::generic_handle_irq(500), -EINVAL);
	k::irq_desc *d = desc_of(5);
	d->handle_irq = enforce_handler;
	d->irq_common_data.state |= k::IRQD_HANDLE_ENFORCE_IRQCTX;
	// Outside hard-interrupt context, every time.
	EXPECT_EQ(k::generic_handle_irq(5), -EPERM);
	EXPECT_EQ(k::generic_handle_irq(5), -EPERM);
	// Raises the hard-interrupt count, which is what the check looks at; irq_exit has to balance
	// it.
	k::irq_enter();
	EXPECT_TRUE(k::in_hardirq());
	EXPECT_EQ(k::generic_handle_irq(5), 0);
	k::irq_exit();
	EXPECT_FALSE(k::in_hardirq());
}

TEST_F(Desc, PerCpuDevidMarking)
{
	EXPECT_EQ(k::irq_set_percpu_devid(200), -EINVAL);
	k::cpumask two = {};
	two.bits[0] = 0x3;
	ASSERT_EQ(k::irq_set_percpu_devid_partition(6, &two), 0);
	// The line is already marked, so marking it again is refused and the partition set above
	// stays.
	EXPECT_EQ(k::irq_set_percpu_devid(6), -EINVAL);
	EXPECT_EQ(desc_of(6)->status & 0x31600u, 0x31600u);
	k::cpumask got = {};
	EXPECT_EQ(k::irq_get_percpu_devid_partition(6, &got), 0);
	EXPECT_EQ(got.bits[0], 0x3ul);
	EXPECT_EQ(k::irq_get_percpu_devid_partition(7, &got), -EINVAL);
	// Marking allocated this mask. The test frees it and clears the pointer, so the descriptor
	// does not carry a dangling one into the reset.
	k::kfree(desc_of(6)->percpu_enabled);
	desc_of(6)->percpu_enabled = nullptr;
}

} // namespace
