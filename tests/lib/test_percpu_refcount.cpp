// Per-CPU reference counts on four board CPUs: kill and release after the
// grace period, mode switches and their waits, misuse warnings.
#include <gtest/gtest.h>
#include <atomic>
#include <functional>
#include <string>
#include "board/board.h"
#include "support/tasks.h"
#include "support/timers.h"
#include "fakes/fakes.h"
#include "support/rcu.h"
#include "fakes/mem_dump_fake.h"
#include "morva/cpumask.h"
#include "morva/errno.h"
#include "morva/percpu-refcount.h"
#include "morva/sched.h"

namespace k = kernel;

namespace {

// Callbacks receive only the ref, so they report through globals. These are atomic because a last
// put may run the release on another board CPU.
std::atomic<int> releases;
std::atomic<int> confirms[3];

void release(k::percpu_ref *) { releases++; }
void confirm0(k::percpu_ref *) { confirms[0]++; }
void confirm1(k::percpu_ref *) { confirms[1]++; }

// Runs directly when already on the wanted CPU, and otherwise as a board task there. This decides
// which per-CPU counter a get or put changes.
void on_cpu(int cpu, std::function<void()> fn)
{
	if (cpu == board::this_cpu())
		fn();
	else
		board::run_on(cpu, fn);
}

// The mode is a flag bit kept in the same word as the address of the per-CPU counters.
bool atomic_mode(const k::percpu_ref &r) { return r.percpu_count_ptr & k::__PERCPU_REF_ATOMIC; }

struct PercpuRef : ::testing::Test {
	board::machine m;
	k::percpu_ref ref = {};
	// The counters outlive a single test, so each one starts them from zero.
	void SetUp() override
	{
		fakes::reset_warnings();
		releases = 0;
		for (auto &c : confirms)
			c = 0;
	}
	void TearDown() override
	{
		// A kill or mode switch may still have a callback waiting for the grace period, and it
		// uses the ref. It has to finish before exit frees the data. Tests that called exit
		// themselves left data null and are skipped below.
		morva_test::rcu_barrier();
		if (ref.data)
			k::percpu_ref_exit(&ref);
	}
};

TEST_F(PercpuRef, KillReleasesOnceAfterTheGracePeriod)
{
	ASSERT_EQ(k::percpu_ref_init(&ref, release, 0, GFP_KERNEL), 0);
	EXPECT_FALSE(atomic_mode(ref));
	// CPU 1 ends at +10 and CPU 2 at -10. Only the sum over all CPUs has a meaning, and it is 0 on
	// top of the initial reference.
	on_cpu(1, [&] {
		for (int i = 0; i < 10; i++)
			k::percpu_ref_get(&ref);
	});
	on_cpu(2, [&] {
		for (int i = 0; i < 10; i++)
			k::percpu_ref_put(&ref);
	});
	EXPECT_FALSE(k::percpu_ref_is_zero(&ref));

	k::percpu_ref_kill(&ref);
	EXPECT_TRUE(k::percpu_ref_is_dying(&ref));
	EXPECT_FALSE(k::percpu_ref_tryget_live(&ref));
	// Kill has dropped the initial reference, but the per-CPU counters are added up only after the
	// grace period, so zero cannot be noticed yet.
	EXPECT_EQ(releases, 0);
	morva_test::rcu_barrier();
	EXPECT_EQ(releases, 1);
	EXPECT_TRUE(k::percpu_ref_is_zero(&ref));
	// A second grace period shows that no further release was queued.
	morva_test::rcu_barrier();
	EXPECT_EQ(releases, 1);
	EXPECT_EQ(fakes::warn_count(), 0);

	// After exit the count lives on in the counter word.
	k::percpu_ref_exit(&ref);
	EXPECT_EQ(ref.data, nullptr);
	// The pointer part is gone and only the mode flags remain, so later queries no longer need the
	// freed data.
	EXPECT_EQ(ref.percpu_count_ptr, k::__PERCPU_REF_ATOMIC_DEAD);
	EXPECT_TRUE(k::percpu_ref_is_zero(&ref));
}

TEST_F(PercpuRef, LastPutAfterKillReleases)
{
	ASSERT_EQ(k::percpu_ref_init(&ref, release, 0, GFP_KERNEL), 0);
	// Two references now: the initial one, which kill drops, and this one, which keeps the ref
	// from being released.
	on_cpu(3, [&] { k::percpu_ref_get(&ref); });
	k::percpu_ref_kill(&ref);
	morva_test::rcu_barrier();
	EXPECT_EQ(releases, 0);
	// Unlike tryget_live, plain tryget still works on a dying ref as long as the count is above
	// zero. It goes from 1 to 2, and the two puts below bring it to 0.
	EXPECT_TRUE(k::percpu_ref_tryget(&ref)); // not zero yet
	k::percpu_ref_put(&ref);
	on_cpu(1, [&] { k::percpu_ref_put(&ref); });
	EXPECT_EQ(releases, 1);
	EXPECT_FALSE(k::percpu_ref_tryget(&ref));
}

TEST_F(PercpuRef, KillingTwiceWarnsOnce)
{
	ASSERT_EQ(k::percpu_ref_init(&ref, release, 0, GFP_KERNEL), 0);
	// The extra reference keeps the first kill from reaching zero, so that the second kill still
	// has a live count to work on.
	k::percpu_ref_get(&ref);
	k::percpu_ref_kill(&ref);
	morva_test::rcu_barrier();
	EXPECT_EQ(fakes::warn_count(), 0);
	k::percpu_ref_kill(&ref);
	EXPECT_EQ(fakes::warn_count(), 1);
	// A search that may only match at position 0 tests for a prefix, because the message goes on
	// with text that varies.
	EXPECT_EQ(fakes::last_warn().text.rfind("percpu_ref_kill_and_confirm called more than once on ", 0), 0u);
	// The second kill still dropped a reference.
	EXPECT_EQ(releases, 1);
}

TEST_F(PercpuRef, StartedAtomicSwitchesToPercpu)
{
	ASSERT_EQ(k::percpu_ref_init(&ref, release, k::PERCPU_REF_INIT_ATOMIC, GFP_KERNEL), 0);
	EXPECT_TRUE(atomic_mode(ref));
	EXPECT_EQ(k::atomic_long_read(&ref.data->count), 1);
	k::percpu_ref_get(&ref);
	EXPECT_EQ(k::atomic_long_read(&ref.data->count), 2);

	k::percpu_ref_switch_to_percpu(&ref);
	EXPECT_FALSE(atomic_mode(ref));
	EXPECT_FALSE(k::percpu_ref_is_zero(&ref));
	// Lands in CPU 2's counter as -1, while the other 2 references are already accounted for.
	on_cpu(2, [&] { k::percpu_ref_put(&ref); });

	// And back: the sum of the counters joins the atomic count.
	k::percpu_ref_switch_to_atomic(&ref, confirm0);
	// The confirmation has to wait until no CPU can still be using the per-CPU counters.
	EXPECT_EQ(confirms[0], 0);
	morva_test::rcu_barrier();
	EXPECT_EQ(confirms[0], 1);
	EXPECT_TRUE(atomic_mode(ref));
	// 2 references less the one put on CPU 2.
	EXPECT_EQ(k::atomic_long_read(&ref.data->count), 1);
	EXPECT_FALSE(k::percpu_ref_is_dying(&ref));

	k::percpu_ref_kill(&ref);
	// No barrier is needed here: the ref is already atomic, so kill's own put reaches zero and
	// releases at once.
	EXPECT_EQ(releases, 1);
	EXPECT_EQ(fakes::warn_count(), 0);
}

TEST_F(PercpuRef, WithoutReinitTheSwitchIsOneWay)
{
	// Flags of 0 leave out PERCPU_REF_ALLOW_REINIT, so the switch back below is refused with a
	// warning and the ref stays atomic.
	ASSERT_EQ(k::percpu_ref_init(&ref, release, 0, GFP_KERNEL), 0);
	k::percpu_ref_switch_to_atomic(&ref, nullptr);
	morva_test::rcu_barrier();
	EXPECT_TRUE(atomic_mode(ref));

	k::percpu_ref_switch_to_percpu(&ref);
	EXPECT_EQ(fakes::warn_count(), 1);
	EXPECT_TRUE(atomic_mode(ref));

	// Still a live ref in atomic mode, not a dying one.
	EXPECT_FALSE(k::percpu_ref_is_dying(&ref));
	ASSERT_TRUE(k::percpu_ref_tryget_live(&ref));
	k::percpu_ref_put(&ref);
	k::percpu_ref_kill(&ref);
	EXPECT_EQ(fakes::warn_count(), 1);
	EXPECT_EQ(releases, 1);
}

TEST_F(PercpuRef, IsZeroIsFalseInPercpuMode)
{
	ASSERT_EQ(k::percpu_ref_init(&ref, release, 0, GFP_KERNEL), 0);
	// Per-CPU counters that happen to cancel the bias say nothing.
	on_cpu(1, [&] { k::percpu_ref_put(&ref); });
	EXPECT_FALSE(k::percpu_ref_is_zero(&ref));
	// Gives back the reference put above, so that the kill ends at exactly zero. Its callback runs
	// in the barrier of TearDown.
	on_cpu(1, [&] { k::percpu_ref_get(&ref); });
	k::percpu_ref_kill(&ref);
}

TEST_F(PercpuRef, SecondSwitchWaitsForTheFirst)
{
	ASSERT_EQ(k::percpu_ref_init(&ref, release, k::PERCPU_REF_ALLOW_REINIT, GFP_KERNEL), 0);
	// Leaves the first switch unfinished, since no grace period has been let through yet.
	k::percpu_ref_switch_to_atomic(&ref, confirm0);

	// The task publishes itself here, so the test can wait until it really sleeps.
	std::atomic<k::task_struct *> waiter{nullptr};
	board::task *t = board::task_start(1, [&] {
		waiter = k::get_current();
		k::percpu_ref_switch_to_atomic(&ref, confirm1);
	});
	board::wait_until([&] { return waiter.load() != nullptr; });
	// Only once the task sleeps do the zero counts below show that it is blocked and not merely
	// slow to start.
	morva_test::wait_asleep(waiter);
	EXPECT_EQ(confirms[0], 0);
	EXPECT_EQ(confirms[1], 0);

	// Ends the first switch, whose confirmation wakes the waiting task.
	morva_test::rcu_barrier();
	board::task_join(t);
	EXPECT_EQ(confirms[0], 1);
	EXPECT_EQ(confirms[1], 1); // found atomic: confirmed at once
	EXPECT_EQ(morva_test::rcu_callbacks_queued(), 0);

	// The synchronous form returns only once atomic mode is confirmed.
	k::percpu_ref_switch_to_percpu(&ref);
	EXPECT_FALSE(atomic_mode(ref));
	std::atomic<bool> done{false};
	// Has to be cleared, or the wait below would end at once with the task that has already been
	// joined.
	waiter = nullptr;
	board::task *u = board::task_start(2, [&] {
		waiter = k::get_current();
		k::percpu_ref_switch_to_atomic_sync(&ref);
		done = true;
	});
	board::wait_until([&] { return waiter.load() != nullptr; });
	morva_test::wait_asleep(waiter);
	EXPECT_FALSE(done);
	morva_test::rcu_barrier();
	board::task_join(u);
	EXPECT_TRUE(done);
	EXPECT_TRUE(atomic_mode(ref));
	k::percpu_ref_kill(&ref);
	EXPECT_EQ(releases, 1);
}

TEST_F(PercpuRef, ResurrectAndReinit)
{
	ASSERT_EQ(k::percpu_ref_init(&ref, release, k::PERCPU_REF_ALLOW_REINIT, GFP_KERNEL), 0);
	// The count is 2. Kill takes it to 1, so the ref is dying but not released and can still be
	// resurrected.
	k::percpu_ref_get(&ref);
	k::percpu_ref_kill(&ref);
	morva_test::rcu_barrier();
	EXPECT_EQ(releases, 0);

	// Puts back the initial reference that kill dropped and returns to per-CPU mode. The second
	// kill then works like the first and again leaves 1.
	k::percpu_ref_resurrect(&ref);
	EXPECT_FALSE(k::percpu_ref_is_dying(&ref));
	EXPECT_FALSE(atomic_mode(ref));
	k::percpu_ref_kill(&ref);
	morva_test::rcu_barrier();
	EXPECT_EQ(releases, 0);
	on_cpu(3, [&] { k::percpu_ref_put(&ref); }); // the extra reference
	EXPECT_EQ(releases, 1);
	EXPECT_EQ(fakes::warn_count(), 0);

	// A released ref comes back with reinit.
	k::percpu_ref_reinit(&ref);
	// Reinit starts from a count of zero, whereas resurrect above worked on a ref that still had a
	// holder.
	EXPECT_FALSE(atomic_mode(ref));
	EXPECT_EQ(fakes::warn_count(), 0);
	k::percpu_ref_kill(&ref);
	morva_test::rcu_barrier();
	EXPECT_EQ(releases, 2);

	// Resurrecting a live ref warns.
	k::percpu_ref_reinit(&ref);
	k::percpu_ref_resurrect(&ref);
	EXPECT_GE(fakes::warn_count(), 1);
}

TEST_F(PercpuRef, UnderflowIsReported)
{
	ASSERT_EQ(k::percpu_ref_init(&ref, release, 0, GFP_KERNEL), 0);
	int dumps = fakes::mem_dump_calls();
	// The initial reference less two puts is -1, and the kill below makes it -2. Per-CPU counters
	// cannot notice this by themselves, so the report comes with the sum after the grace period.
	on_cpu(1, [&] {
		k::percpu_ref_put(&ref);
		k::percpu_ref_put(&ref);
	});
	k::percpu_ref_kill(&ref);
	morva_test::rcu_barrier();
	EXPECT_EQ(fakes::warn_count(), 1);
	EXPECT_NE(fakes::last_warn().text.find("after switching to atomic"), std::string::npos);
	// Compared with the earlier reading, because the dump count may already be above zero when the
	// test starts.
	EXPECT_EQ(fakes::mem_dump_calls(), dumps + 1);
	// The release runs when the count reaches exactly zero, and a sum below zero does not do that.
	EXPECT_EQ(releases, 0);
}

} // namespace
