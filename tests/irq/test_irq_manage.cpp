// Line control: disable and enable nesting, wake nesting, trigger types,
// affinity requests, hints and managed updates, and affinity notifiers.
#include "irq/irq_test.h"
#include "fakes/fakes.h"
#include "support/workqueue_drive.h"
#include "morva/errno.h"
#include "morva/slab.h"
#include "support/log_console.h"

using namespace irq_test;

namespace {

// Exercises the calls with which drivers control a line and checks the result code, the recorded
// chip calls and the descriptor after them. Manage gives a test an activated level line that has
// not been started. The global rec both records calls and, through its result fields, makes the
// chip refuse; it has to be drained with rec.take() between steps or old calls leak into the next
// comparison. mask_of fills the first mask word: 0x8 is CPU 3, which is offline here. The notifier
// test also runs queued work by hand.
k::cpumask mask_of(unsigned long bits)
{
	k::cpumask m = {};
	m.bits[0] = bits;
	return m;
}

// A level line on the recording chip, activated as the request path does.
// CPUs 0 and 1 are online.
struct Manage : ::testing::Test {
	k::irq_chip chip = recording_chip();
	unsigned irq = 0;
	k::cpumask saved_online;
	void SetUp() override
	{
		// The online mask is global to the program, so TearDown must put it back for the tests
		// that follow.
		saved_online = k::__cpu_online_mask;
		k::__cpu_online_mask = mask_of(0x3);
		irq = new_line(&chip, k::handle_level_irq);
		desc()->irq_common_data.state |= k::IRQD_ACTIVATED;
		fakes::reset_warnings();
		rec.take();
	}
	void TearDown() override
	{
		// A fresh recorder also drops a refusal that a test left in the result fields, so that
		// freeing the line meets a chip that accepts.
		rec = recorder();
		free_line(irq);
		k::__cpu_online_mask = saved_online;
	}
	k::irq_desc *desc() { return desc_of(irq); }
	// Reading clears the warnings, so a step sees its own. With none raised the text is empty and
	// a search in it fails as wanted.
	std::string warned()
	{
		std::string t = fakes::warn_count() ? fakes::last_warn().text : "";
		fakes::reset_warnings();
		return t;
	}
};

enum class op { enable, disable };
struct depth_step {
	op what;
	unsigned depth;
	bool disabled;
	const char *calls;
	bool unbalanced;
};

// The depth goes 1, 0, 1, 2, 1, 0, and one enable too many warns and leaves it at 0 instead of
// wrapping around. The chip is called in the first step alone: the lazy disable did not mask the
// line, so the later enable has nothing to unmask.
TEST_F(Manage, DisableEnableNesting)
{
	// The line starts at depth 1, never started: the first enable starts it.
	const depth_step steps[] = {
		{op::enable, 0, false, "unmask affinity", false},
		{op::disable, 1, true, "", false}, // lazy: the chip is not told
		{op::disable, 2, true, "", false},
		{op::enable, 1, true, "", false},
		{op::enable, 0, false, "", false},
		{op::enable, 0, false, "", true},
	};
	int n = 0;
	for (const depth_step &s : steps) {
		if (s.what == op::enable)
			k::enable_irq(irq);
		else
			k::disable_irq(irq);
		EXPECT_EQ(desc()->depth, s.depth) << "step " << n;
		EXPECT_EQ(state(irq, k::IRQD_IRQ_DISABLED), s.disabled) << "step " << n;
		EXPECT_EQ(rec.take(), s.calls) << "step " << n;
		std::string w = warned();
		// Compared as a bool, so a balanced step also fails if it warns.
		EXPECT_EQ(w.find("Unbalanced enable for IRQ " + std::to_string(irq)) != std::string::npos, s.unbalanced)
			<< "step " << n << ": " << w;
		n++;
	}
	EXPECT_TRUE(state(irq, k::IRQD_IRQ_STARTED));
	EXPECT_TRUE(desc()->status & k::IRQ_NOPROBE);
}

TEST_F(Manage, EnableRefusals)
{
	morva_test::boot_irq_core();
	// A line without chip.
	k::enable_irq(7);
	EXPECT_NE(warned().find("enable_irq before setup/request_irq: irq 7"), std::string::npos);
	// The refused enable must leave the depth as it was.
	EXPECT_EQ(desc_of(7)->depth, 1u);
	// A per-CPU device-identifier line is not a global line.
	k::irq_set_percpu_devid(irq);
	EXPECT_EQ(k::disable_irq_nosync(irq), -EINVAL);
	// 4000 serves throughout as a number without a descriptor.
	EXPECT_EQ(k::disable_irq_nosync(4000), -EINVAL);
	// The marking allocated this mask. It is freed here and the pointer cleared, so that nothing
	// reaches it when the line goes away.
	k::kfree(desc()->percpu_enabled);
	desc()->percpu_enabled = nullptr;
}

struct wake_step {
	unsigned on;
	int result;
	const char *calls;
	unsigned wake_depth;
	bool wake_state;
	bool unbalanced;
};

// The depth runs 1, 2, 1, 0 and the chip hears of the steps 0 to 1 and 1 to 0. One disable too
// many warns, stays at 0 and still returns 0.
TEST_F(Manage, WakeNestingCallsTheChipAtTheEdgesOnly)
{
	const wake_step steps[] = {
		{1, 0, "wake1", 1, true, false}, {1, 0, "", 2, true, false},  {0, 0, "", 1, true, false},
		{0, 0, "wake0", 0, false, false}, {0, 0, "", 0, false, true},
	};
	int n = 0;
	for (const wake_step &s : steps) {
		EXPECT_EQ(k::irq_set_irq_wake(irq, s.on), s.result) << n;
		EXPECT_EQ(rec.take(), s.calls) << n;
		EXPECT_EQ(desc()->wake_depth, s.wake_depth) << n;
		EXPECT_EQ(state(irq, k::IRQD_WAKEUP_STATE), s.wake_state) << n;
		EXPECT_EQ(warned().find("Unbalanced IRQ " + std::to_string(irq) + " wake disable") != std::string::npos,
			  s.unbalanced)
			<< n;
		n++;
	}
}

TEST_F(Manage, WakeRefusalsUndoTheCount)
{
	rec.set_wake_result = -EIO;
	EXPECT_EQ(k::irq_set_irq_wake(irq, 1), -EIO);
	EXPECT_EQ(desc()->wake_depth, 0u);
	EXPECT_FALSE(state(irq, k::IRQD_WAKEUP_STATE));

	rec.set_wake_result = 0;
	// The line must be a wake source before the failing disable: its count then has to return to
	// 1, not stay at 0.
	ASSERT_EQ(k::irq_set_irq_wake(irq, 1), 0);
	rec.set_wake_result = -EIO;
	EXPECT_EQ(k::irq_set_irq_wake(irq, 0), -EIO);
	EXPECT_EQ(desc()->wake_depth, 1u);
	EXPECT_TRUE(state(irq, k::IRQD_WAKEUP_STATE));

	struct {
		unsigned long flags;
		bool has_op;
		int result;
	} chips[] = {{k::IRQCHIP_SKIP_SET_WAKE, false, 0}, {0, false, -ENXIO}};
	for (auto &c : chips) {
		k::irq_chip other = recording_chip(c.flags);
		// Without the operation the flags decide: a chip that declares wake setup unnecessary
		// succeeds, another gets -ENXIO.
		other.irq_set_wake = nullptr;
		unsigned line = new_line(&other, k::handle_level_irq);
		EXPECT_EQ(k::irq_set_irq_wake(line, 1), c.result);
		EXPECT_EQ(k::irq_set_irq_wake(4000, 1), -EINVAL);
		free_line(line);
	}
}

// type is the request; the fields ending in _after describe the line once the call has returned,
// also when it failed.
struct type_case {
	const char *name;
	bool disabled_first;
	int chip_result;
	unsigned type;
	const char *calls;
	unsigned trigger_after;
	bool level_after;
	bool masked_after;
	int result;
};

// The chip flag makes the core mask before the type call and unmask after it, even if the chip
// refused. A disabled line is not unmasked again: "mask type1" and it stays masked. With the
// NOCOPY answer the call succeeds, but the core stores nothing, so the trigger stays 0.
TEST_F(Manage, SetTypeOnAChipThatMasksAroundIt)
{
	const type_case cases[] = {
		{"enabled line", false, 0, k::IRQ_TYPE_LEVEL_HIGH, "mask type4 unmask", 4, true, false, 0},
		{"disabled line", true, 0, k::IRQ_TYPE_EDGE_RISING, "mask type1", 1, false, true, 0},
		{"chip copies itself", false, k::IRQ_SET_MASK_OK_NOCOPY, k::IRQ_TYPE_LEVEL_LOW, "mask type8 unmask", 0,
		 false, false, 0},
		{"refused", false, -EINVAL, k::IRQ_TYPE_EDGE_BOTH, "mask type3 unmask", 0, false, false, -EINVAL},
	};
	for (const type_case &c : cases) {
		k::irq_chip masked_chip = recording_chip(k::IRQCHIP_SET_TYPE_MASKED);
		// A new line per case starts with trigger 0, so a trigger left by the case before cannot
		// pass for a result.
		unsigned line = new_line(&masked_chip, k::handle_level_irq);
		desc_of(line)->irq_common_data.state |= k::IRQD_ACTIVATED;
		k::enable_irq(line);
		if (c.disabled_first)
			k::disable_irq_nosync(line);
		rec.take();
		rec.set_type_result = c.chip_result;
		morva_test::LogConsole log;
		EXPECT_EQ(k::irq_set_irq_type(line, c.type), c.result) << c.name;
		EXPECT_EQ(rec.take(), c.calls) << c.name;
		EXPECT_EQ(k::irq_get_trigger_type(line), c.trigger_after) << c.name;
		// The trigger is kept both in the irq data and in the status word, and so is the level
		// flag; the two copies must agree.
		EXPECT_EQ(desc_of(line)->status & k::IRQ_TYPE_SENSE_MASK, c.trigger_after) << c.name;
		EXPECT_EQ(state(line, k::IRQD_LEVEL), c.level_after) << c.name;
		EXPECT_EQ(bool(desc_of(line)->status & k::IRQ_LEVEL), c.level_after) << c.name;
		EXPECT_EQ(state(line, k::IRQD_IRQ_MASKED), c.masked_after) << c.name;
		bool failed_msg = log.has("genirq: Setting trigger mode " + std::to_string(c.type) + " for irq " +
					  std::to_string(line) + " failed");
		EXPECT_EQ(failed_msg, c.result != 0) << c.name << log.out;
		// Reset before the next case enables its line on the same recorder.
		rec.set_type_result = 0;
		free_line(line);
	}
}

TEST_F(Manage, AffinityRequests)
{
	k::cpumask offline = mask_of(0x8), one = mask_of(0x2), both = mask_of(0x3);
	k::irq_desc *d = desc();
	k::cpumask before = d->irq_common_data.affinity;

	EXPECT_EQ(k::irq_set_affinity(irq, &offline), -EINVAL);
	// The mask was refused before the chip was asked.
	EXPECT_EQ(rec.take(), "");
	EXPECT_EQ(d->irq_common_data.affinity.bits[0], before.bits[0]);

	// Forcing skips the online check, so CPU 3 is accepted; the "!" in the record marks a forced
	// call.
	EXPECT_EQ(k::irq_force_affinity(irq, &offline), 0);
	EXPECT_EQ(rec.take(), "affinity!");
	EXPECT_EQ(d->irq_common_data.affinity.bits[0], 0x8ul);

	EXPECT_EQ(k::irq_set_affinity(irq, &one), 0);
	EXPECT_EQ(d->irq_common_data.affinity.bits[0], 0x2ul);
	EXPECT_EQ(d->irq_common_data.effective_affinity.bits[0], 0x2ul);
	EXPECT_TRUE(state(irq, k::IRQD_AFFINITY_SET));

	// A chip that updated the core's state itself: nothing is copied.
	rec.set_affinity_result = k::IRQ_SET_MASK_OK_NOCOPY;
	EXPECT_EQ(k::irq_set_affinity(irq, &both), 0);
	// Mask 0x3 was requested and reported as a success, yet the stored value is still 0x2.
	EXPECT_EQ(d->irq_common_data.affinity.bits[0], 0x2ul);
	rec.set_affinity_result = -EIO;
	EXPECT_EQ(k::irq_set_affinity(irq, &both), -EIO);
	EXPECT_EQ(k::irq_set_affinity(4000, &both), -EINVAL);

	// Lines whose affinity cannot move.
	EXPECT_TRUE(k::irq_can_set_affinity(irq));
	k::irq_modify_status(irq, 0, k::IRQ_NO_BALANCING);
	EXPECT_FALSE(k::irq_can_set_affinity(irq));
	EXPECT_FALSE(k::irq_can_set_affinity(4000));
}

TEST_F(Manage, HintsAndManagedUpdatesReportTheirChange)
{
	k::cpumask offline = mask_of(0x8);
	// The hint is stored; the affinity change it asks for fails, and says so.
	EXPECT_EQ(k::irq_set_affinity_and_hint(irq, &offline), -EINVAL);
	// The core keeps the pointer, not a copy, so the hint is cleared below while the local mask
	// still exists.
	EXPECT_EQ(desc()->affinity_hint, &offline);
	EXPECT_EQ(k::irq_update_affinity_hint(irq, nullptr), 0);
	EXPECT_EQ(desc()->affinity_hint, nullptr);

	k::irq_affinity_desc managed = {mask_of(0x2), 1};
	// Accepted because the line is activated but not started.
	EXPECT_EQ(k::irq_update_affinity_desc(irq, &managed), 0);
	EXPECT_TRUE(state(irq, k::IRQD_AFFINITY_MANAGED | k::IRQD_MANAGED_SHUTDOWN));
	EXPECT_TRUE(state(irq, k::IRQD_ACTIVATED));
	EXPECT_EQ(desc()->irq_common_data.affinity.bits[0], 0x2ul);
	// Already managed, or started: busy.
	EXPECT_EQ(k::irq_update_affinity_desc(irq, &managed), -EBUSY);
	// This line is not managed, so its -EBUSY can come from its being started.
	k::irq_chip other = recording_chip();
	unsigned line = new_line(&other, k::handle_level_irq);
	desc_of(line)->irq_common_data.state |= k::IRQD_ACTIVATED;
	k::enable_irq(line);
	EXPECT_EQ(k::irq_update_affinity_desc(line, &managed), -EBUSY);
	free_line(line);
}

int notified;
unsigned long notified_mask;
int released;

void notify_fn(k::irq_affinity_notify *n, const k::cpumask *mask)
{
	notified++;
	notified_mask = mask->bits[0];
}
// Counts and frees nothing, because the notifiers here live on the test's stack.
void release_fn(k::kref *ref) { released++; }

TEST_F(Manage, AffinityNotifierRunsFromItsWorkAndIsReleasedOnce)
{
	notified = released = 0;
	k::irq_affinity_notify n = {};
	n.notify = notify_fn;
	n.release = release_fn;
	ASSERT_EQ(k::irq_set_affinity_notifier(irq, &n), 0);
	EXPECT_EQ(n.irq, irq);

	k::cpumask one = mask_of(0x2), both = mask_of(0x3);
	ASSERT_EQ(k::irq_set_affinity(irq, &one), 0);
	ASSERT_EQ(k::irq_set_affinity(irq, &both), 0);
	// Queued once, run later in process context with the line's mask.
	EXPECT_EQ(notified, 0);
	EXPECT_EQ(morva_test::work_queued(), 1);
	// One reference belongs to the registration, one to the queued run.
	EXPECT_EQ(k::kref_read(&n.kref), 2u);
	EXPECT_EQ(morva_test::run_work(), 1);
	EXPECT_EQ(notified, 1);
	// The mask is read when the work runs, so the single call reports the second change, 0x3, and
	// not the first, 0x2.
	EXPECT_EQ(notified_mask, 0x3ul);
	EXPECT_EQ(k::kref_read(&n.kref), 1u);

	// Removal with a run still queued: the run is dropped, one release.
	ASSERT_EQ(k::irq_set_affinity(irq, &one), 0);
	ASSERT_EQ(k::irq_set_affinity_notifier(irq, nullptr), 0);
	// Removal gives back both references, including that of the cancelled run, so release happens
	// here and not later.
	EXPECT_EQ(released, 1);
	EXPECT_EQ(morva_test::run_work(), 0);
	EXPECT_EQ(notified, 1);

	// Replacing one notifier releases the old one.
	k::irq_affinity_notify m = n;
	// The count of n had dropped to zero, so registering it again has to start a new one.
	ASSERT_EQ(k::irq_set_affinity_notifier(irq, &n), 0);
	ASSERT_EQ(k::irq_set_affinity_notifier(irq, &m), 0);
	// Registering m releases n for the second time, and removing m makes three.
	EXPECT_EQ(released, 2);
	ASSERT_EQ(k::irq_set_affinity_notifier(irq, nullptr), 0);
	EXPECT_EQ(released, 3);
	EXPECT_EQ(k::irq_set_affinity_notifier(4000, &n), -EINVAL);
}

} // namespace
