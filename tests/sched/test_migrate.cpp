// Affinity changes and migration on the four-CPU board with the real
// stoppers: a running task moved by its CPU's stopper, concurrent
// requesters, a bound kernel thread across many wake-ups, a task pinned
// with migrate_disable, the refusals, and the wait for an inactive task.
#include <gtest/gtest.h>
#include <atomic>
#include <chrono>
#include <thread>

#include "board/board.h"
#include "fakes/fakes.h"
#include "support/rcu.h"
#include "support/hotplug.h"
#include "support/tasks.h"
#include "morva/err.h"
#include "morva/errno.h"
#include "morva/kthread.h"
#include "morva/sched/topology.h"
#include "../../kernel/sched/sched.h"

namespace {

namespace k = kernel;

k::cpumask mask_of(unsigned long bits) { return k::cpumask{{bits}}; }

// Runs until stopped, noting where; each round gives its CPU to whatever
// else is runnable there (the board has no tick to preempt it).
struct spin {
	std::atomic<int> cpu{-1};
	std::atomic<long> loops{0};
	std::atomic<long> off_mask{0}; // rounds on a CPU outside its mask (until its stopper moves it)
};

int spinner(void *arg)
{
	spin *s = static_cast<spin *>(arg);
	while (!k::kthread_should_stop()) {
		int cpu = k::smp_processor_id();
		s->cpu = cpu;
		if (!k::cpumask_test_cpu(unsigned(cpu), k::get_current()->cpus_ptr))
			s->off_mask++;
		s->loops++;
		morva_test::set_need_resched(k::get_current(), true);
		k::__cond_resched();
	}
	return 0;
}

k::task_struct *start_spinner(spin *s, unsigned long bits)
{
	k::task_struct *t = kthread_create(spinner, s, "spinner");
	EXPECT_FALSE(IS_ERR(t));
	k::cpumask m = mask_of(bits);
	EXPECT_EQ(k::set_cpus_allowed_ptr(t, &m), 0) << "asleep: the mask only";
	k::wake_up_process(t);
	board::wait_until([&] { return s->loops.load() > 10; });
	return t;
}

struct Migrate : ::testing::Test {
	board::machine m{morva_test::hotplug_config()};
	void SetUp() override
	{
		ASSERT_EQ(morva_test::hotplug_boot(), 4u);
		fakes::reset_warnings();
	}
};

// First in the program: the boot's first domain build.
TEST_F(Migrate, SchedInitSmpBuildsTheFirstDomainsAndReleasesTheBootTask)
{
	ASSERT_FALSE(k::sched_smp_initialized);
	k::task_struct *boot = k::get_current();
	k::sched_init_smp();
	EXPECT_TRUE(k::sched_smp_initialized);
	EXPECT_EQ(boot->cpus_mask.bits[0], 0xful);
	EXPECT_EQ(boot->nr_cpus_allowed, 4);
	EXPECT_FALSE(boot->flags & k::PF_NO_SETAFFINITY);
	k::root_domain *rd = k::cpu_rq(0)->rd;
	ASSERT_NE(rd, &k::def_root_domain);
	// Every run queue left the default root domain through its offline
	// step and joined the new one through its online step.
	EXPECT_EQ(rd->span.bits[0], 0xful);
	EXPECT_EQ(rd->online.bits[0], 0xful);
	EXPECT_EQ(k::atomic_read(&rd->refcount), 4);
	EXPECT_EQ(k::def_root_domain.span.bits[0], 0ul);
	EXPECT_EQ(k::def_root_domain.online.bits[0], 0ul);
	EXPECT_EQ(k::atomic_read(&k::def_root_domain.refcount), 1) << "its own reference only";
	for (int cpu = 0; cpu < 4; cpu++) {
		EXPECT_EQ(k::cpu_rq(cpu)->rd, rd);
		EXPECT_EQ(k::cpu_rq(cpu)->online, 1);
		ASSERT_NE(k::cpu_rq(cpu)->sd, nullptr);
		EXPECT_EQ(k::cpu_rq(cpu)->sd->span_weight, 4u);
	}
	EXPECT_EQ(k::atomic_read(&rd->rto_count), 0);
	EXPECT_EQ(k::atomic_read(&rd->dlo_count), 0);
	EXPECT_EQ(rd->cpudl.size, 0);
	EXPECT_EQ(rd->dl_bw.total_bw, 0ull);
	EXPECT_EQ(rd->dl_bw.bw, 996147ull) << "95% in 1/2^20";
	morva_test::rcu_barrier();
	EXPECT_EQ(fakes::warn_count(), 0);
}

TEST_F(Migrate, ARunningTaskIsMovedByItsCpusStopper)
{
	spin s;
	k::task_struct *t = start_spinner(&s, 0x2);
	EXPECT_EQ(s.cpu, 1);
	k::task_struct *stopper = k::cpu_rq(1)->stop;
	ASSERT_NE(stopper, nullptr);
	unsigned long stopper_runs = stopper->nvcsw;
	unsigned long migrations = t->se.nr_migrations;
	k::cpumask to = mask_of(0x4);
	EXPECT_EQ(k::set_cpus_allowed_ptr(t, &to), 0);
	s.off_mask = 0;
	// Done when the call returns.
	EXPECT_EQ(k::task_cpu(t), 2u);
	EXPECT_EQ(t->cpus_mask.bits[0], 0x4ul);
	EXPECT_EQ(t->nr_cpus_allowed, 1);
	EXPECT_EQ(t->migration_pending, nullptr);
	// The stopper ran the move: it counts its switch once it sleeps again,
	// which may come just after the requester was released.
	board::wait_until([&] { return stopper->nvcsw > stopper_runs; });
	EXPECT_GT(stopper->nvcsw, stopper_runs) << "moved by CPU 1's stopper";
	EXPECT_EQ(t->se.nr_migrations, migrations + 1);
	long now = s.loops;
	board::wait_until([&] { return s.loops.load() > now + 100; });
	EXPECT_EQ(s.cpu, 2);
	// A mask that keeps its CPU moves nothing.
	k::cpumask wider = mask_of(0x6);
	EXPECT_EQ(k::set_cpus_allowed_ptr(t, &wider), 0);
	EXPECT_EQ(k::task_cpu(t), 2u);
	EXPECT_EQ(t->nr_cpus_allowed, 2);
	EXPECT_EQ(k::kthread_stop(t), 0);
	EXPECT_EQ(s.off_mask, 0);
	EXPECT_EQ(fakes::warn_count(), 0);
}

TEST_F(Migrate, ConcurrentRequestersBothReturnOnceTheTaskIsPlaced)
{
	spin s;
	k::task_struct *t = start_spinner(&s, 0x2);
	// The requesters share CPU 0, which the task never visits.
	const unsigned long masks[2] = {0x4, 0xc};
	s.off_mask = 0;
	for (int round = 0; round < 50; round++) {
		SCOPED_TRACE(round);
		std::atomic<int> results[2] = {{1}, {1}};
		board::barrier go(2);
		board::task *req[2];
		for (int i = 0; i < 2; i++)
			req[i] = board::task_start(0, [&, i] {
				k::cpumask mm = mask_of(masks[(i + round) % 2]);
				go.wait();
				results[i] = k::set_cpus_allowed_ptr(t, &mm);
			});
		for (auto *r : req)
			board::task_join(r);
		EXPECT_EQ(results[0], 0);
		EXPECT_EQ(results[1], 0);
		unsigned long final_mask = t->cpus_mask.bits[0];
		EXPECT_TRUE(final_mask == masks[0] || final_mask == masks[1]) << final_mask;
		EXPECT_TRUE(final_mask & (1ul << k::task_cpu(t))) << "on CPU " << k::task_cpu(t);
		EXPECT_EQ(t->migration_pending, nullptr);
		// Back to CPU 1 for the next round.
		k::cpumask back = mask_of(0x2);
		EXPECT_EQ(k::set_cpus_allowed_ptr(t, &back), 0);
		EXPECT_EQ(k::task_cpu(t), 1u);
		s.off_mask = 0;
	}
	EXPECT_EQ(k::kthread_stop(t), 0);
	EXPECT_EQ(s.off_mask, 0);
	EXPECT_EQ(fakes::warn_count(), 0);
}

struct sleeper {
	std::atomic<long> runs{0};
	std::atomic<long> elsewhere{0};
};

int wake_counter(void *arg)
{
	sleeper *s = static_cast<sleeper *>(arg);
	while (!k::kthread_should_stop()) {
		if (k::smp_processor_id() != 2)
			s->elsewhere++;
		s->runs++;
		k::set_current_state(k::TASK_INTERRUPTIBLE);
		if (!k::kthread_should_stop())
			k::schedule();
		k::__set_current_state(k::TASK_RUNNING);
	}
	return 0;
}

TEST_F(Migrate, AThreadBoundToACpuRunsOnlyThereAcrossManyWakeUps)
{
	sleeper s;
	k::task_struct *t = kthread_create(wake_counter, &s, "bound");
	ASSERT_FALSE(IS_ERR(t));
	k::kthread_bind(t, 2);
	EXPECT_TRUE(t->flags & k::PF_NO_SETAFFINITY);
	k::wake_up_process(t);
	// Woken from the other CPUs in turn.
	constexpr long rounds = 10000;
	const int waker_cpus[3] = {0, 1, 3};
	board::task *wakers[3];
	std::atomic<long> next{1};
	for (int w = 0; w < 3; w++)
		wakers[w] = board::task_start(waker_cpus[w], [&, w] {
			for (;;) {
				long n = next.load();
				if (n > rounds)
					return;
				if (n % 3 != w) {
					board::wait_until([&] { return next.load() != n; });
					continue;
				}
				board::wait_until([&] { return s.runs.load() >= n && morva_test::asleep(t); });
				k::wake_up_process(t);
				next = n + 1;
				board::notify();
			}
		});
	for (auto *w : wakers)
		board::task_join(w);
	board::wait_until([&] { return s.runs.load() > rounds; });
	EXPECT_EQ(s.elsewhere, 0);
	// A bound thread refuses checked changes.
	k::cpumask any = mask_of(0xf);
	k::affinity_context ac = {&any, nullptr, k::SCA_CHECK};
	EXPECT_EQ(k::__set_cpus_allowed_ptr(t, &ac), -EINVAL);
	EXPECT_EQ(k::task_can_attach(t), -EINVAL);
	EXPECT_EQ(t->cpus_mask.bits[0], 0x4ul);
	EXPECT_EQ(k::kthread_stop(t), 0);
	EXPECT_EQ(fakes::warn_count(), 0);
}

struct pinned {
	std::atomic<int> phase{0};
	std::atomic<int> pinned_cpu{-1}, moved_cpu{-1};
	std::atomic<long> left_early{0};
	std::atomic<int> nested{-1}, after{-1};
	std::atomic<bool> own_mask{false};
};

int pin_then_enable(void *arg)
{
	pinned *s = static_cast<pinned *>(arg);
	k::task_struct *self = k::get_current();
	k::migrate_disable();
	k::migrate_disable();
	s->pinned_cpu = k::smp_processor_id();
	s->phase = 1;
	while (s->phase.load() < 2) {
		if (k::smp_processor_id() != s->pinned_cpu.load())
			s->left_early++;
		k::__cond_resched();
	}
	k::migrate_enable();
	s->nested = self->migration_disabled;
	k::migrate_enable();
	s->after = self->migration_disabled;
	s->own_mask = self->cpus_ptr == &self->cpus_mask;
	k::__cond_resched();
	s->moved_cpu = k::smp_processor_id();
	while (!k::kthread_should_stop()) {
		k::set_current_state(k::TASK_INTERRUPTIBLE);
		if (!k::kthread_should_stop())
			k::schedule();
		k::__set_current_state(k::TASK_RUNNING);
	}
	return 0;
}

TEST_F(Migrate, AMigrationDisabledTaskMovesAtMigrateEnable)
{
	pinned s;
	k::task_struct *t = kthread_create(pin_then_enable, &s, "pinned");
	ASSERT_FALSE(IS_ERR(t));
	k::cpumask first = mask_of(0x2);
	ASSERT_EQ(k::set_cpus_allowed_ptr(t, &first), 0);
	k::wake_up_process(t);
	board::wait_until([&] { return s.phase.load() == 1; });
	EXPECT_EQ(s.pinned_cpu, 1);
	EXPECT_EQ(t->migration_disabled, 2);
	EXPECT_EQ(k::cpu_rq(1)->nr_pinned, 1u);
	// The requester (on CPU 0) waits while the task stays pinned.
	std::atomic<int> result{1};
	board::task *req = board::task_start(0, [&] {
		k::cpumask m = mask_of(0x4);
		result = k::set_cpus_allowed_ptr(t, &m);
	});
	board::wait_until([&] { return t->migration_pending != nullptr; });
	EXPECT_EQ(result, 1) << "still waiting";
	EXPECT_EQ(k::task_cpu(t), 1u);
	EXPECT_EQ(t->cpus_mask.bits[0], 0x4ul) << "the new mask is set at once";
	s.phase = 2;
	board::task_join(req);
	EXPECT_EQ(result, 0);
	board::wait_until([&] { return s.moved_cpu.load() >= 0; });
	EXPECT_EQ(s.moved_cpu, 2);
	EXPECT_EQ(s.nested, 1);
	EXPECT_EQ(s.after, 0);
	EXPECT_TRUE(s.own_mask);
	EXPECT_EQ(k::cpu_rq(1)->nr_pinned, 0u);
	EXPECT_EQ(s.left_early, 0);
	EXPECT_EQ(k::kthread_stop(t), 0);
	EXPECT_EQ(fakes::warn_count(), 0);
}

struct MigrateThreeCpus : ::testing::Test {
	board::machine m{morva_test::hotplug_config()};
	void SetUp() override
	{
		ASSERT_EQ(morva_test::hotplug_boot(3), 3u);
		fakes::reset_warnings();
	}
};

TEST_F(MigrateThreeCpus, AMaskWithoutAnOnlineCpuIsRefused)
{
	spin s;
	k::task_struct *t = start_spinner(&s, 0x2);
	for (unsigned long bits : {0x8ul, 0x0ul}) {
		k::cpumask none = mask_of(bits);
		EXPECT_EQ(k::set_cpus_allowed_ptr(t, &none), -EINVAL) << bits;
		EXPECT_EQ(t->cpus_mask.bits[0], 0x2ul) << "unchanged";
	}
	EXPECT_EQ(k::task_cpu(t), 1u);
	// With an online CPU in it, that one is used.
	k::cpumask mixed = mask_of(0xc);
	EXPECT_EQ(k::set_cpus_allowed_ptr(t, &mixed), 0);
	EXPECT_EQ(k::task_cpu(t), 2u);
	EXPECT_EQ(k::kthread_stop(t), 0);
	EXPECT_EQ(fakes::warn_count(), 0);
}

} // namespace
