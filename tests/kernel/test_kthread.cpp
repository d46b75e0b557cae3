// Kernel threads on the board, created by the real kthreadd: stopping and
// parking before the first run, the full name, per-CPU binding and
// rebinding, and a creator killed while its thread is being made.
#include <gtest/gtest.h>
#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>
#include "board/board.h"
#include "morva/vmalloc.h"
#include "morva/sched/task.h"
#include "fakes/fakes.h"
#include "support/hotplug.h"
#include "support/rcu.h"
#include "support/slab_hooks.h"
#include "support/tasks.h"
#include "morva/err.h"
#include "morva/errno.h"
#include "morva/kthread.h"
#include "morva/sched.h"
#include "morva/smp.h"

namespace k = kernel;

namespace {

struct body {
	std::atomic<int> runs{0};
	std::atomic<int> cpu{-1};
	int result = 0;
};

// Runs once, then waits to be stopped (parking when asked).
int until_stopped(void *arg)
{
	body *b = static_cast<body *>(arg);
	b->runs++;
	b->cpu = k::smp_processor_id();
	while (!k::kthread_should_stop()) {
		if (k::kthread_should_park())
			k::kthread_parkme();
		k::set_current_state(k::TASK_INTERRUPTIBLE);
		if (!k::kthread_should_stop() && !k::kthread_should_park())
			k::schedule();
		k::__set_current_state(k::TASK_RUNNING);
	}
	return b->result;
}

struct Kthread : ::testing::Test {
	board::machine m{morva_test::hotplug_config()};
	void SetUp() override
	{
		ASSERT_EQ(morva_test::hotplug_boot(), 4u);
		fakes::reset_warnings();
	}
};

TEST_F(Kthread, StoppedBeforeItsFirstRunItNeverRunsAndGivesEintr)
{
	body b;
	k::task_struct *t = kthread_create(until_stopped, &b, "early-stop");
	ASSERT_FALSE(IS_ERR(t));
	EXPECT_TRUE(t->flags & k::PF_KTHREAD);
	EXPECT_EQ(k::kthread_func(t), until_stopped);
	EXPECT_EQ(k::kthread_data(t), &b);
	EXPECT_EQ(k::kthread_stop(t), -EINTR);
	EXPECT_EQ(b.runs, 0);
	EXPECT_EQ(fakes::warn_count(), 0);
}

TEST_F(Kthread, AParkBeforeTheFirstRunParksItAndASecondParkIsRefused)
{
	body b;
	b.result = 42;
	k::task_struct *t = kthread_create(until_stopped, &b, "early-park");
	ASSERT_FALSE(IS_ERR(t));
	EXPECT_EQ(k::kthread_park(t), 0);
	EXPECT_EQ(t->__state, k::TASK_PARKED);
	EXPECT_EQ(b.runs, 0) << "parked before its function";
	EXPECT_EQ(k::kthread_park(t), -EBUSY);
	EXPECT_EQ(fakes::warn_count(), 1);
	k::kthread_unpark(t);
	board::wait_until([&] { return b.runs.load() == 1; });
	// Unparking a thread not asked to park does nothing.
	k::kthread_unpark(t);
	// Parked and unparked again while it runs its function.
	EXPECT_EQ(k::kthread_park(t), 0);
	EXPECT_EQ(t->__state, k::TASK_PARKED);
	k::kthread_unpark(t);
	EXPECT_EQ(k::kthread_stop(t), 42);
	EXPECT_EQ(b.runs, 1);
}

TEST_F(Kthread, ALongNameKeepsFifteenCharactersInTheCommandName)
{
	body b;
	k::task_struct *t = kthread_create(until_stopped, &b, "worker-%s-%d", "with-a-long-name", 7);
	ASSERT_FALSE(IS_ERR(t));
	EXPECT_STREQ(t->comm, "worker-with-a-l");
	char buf[40];
	std::memset(buf, 'x', sizeof buf);
	k::get_kthread_comm(buf, sizeof buf, t);
	EXPECT_STREQ(buf, "worker-with-a-long-name-7");
	EXPECT_EQ(buf[sizeof buf - 1], 0) << "padded with zero bytes";
	char small[8];
	k::get_kthread_comm(small, sizeof small, t);
	EXPECT_STREQ(small, "worker-");
	EXPECT_EQ(k::kthread_stop(t), -EINTR);
}

TEST_F(Kthread, PerCpuThreadsRunBoundAndComeBackToTheirCpu)
{
	body b;
	k::task_struct *t = k::kthread_create_on_cpu(until_stopped, &b, 2, "bound/%u");
	ASSERT_FALSE(IS_ERR(t));
	EXPECT_STREQ(t->comm, "bound/2");
	EXPECT_TRUE(t->flags & k::PF_NO_SETAFFINITY);
	EXPECT_FALSE(k::kthread_is_per_cpu(t));
	k::kthread_set_per_cpu(t, 2);
	EXPECT_TRUE(k::kthread_is_per_cpu(t));
	k::wake_up_process(t);
	board::wait_until([&] { return b.runs.load() == 1; });
	EXPECT_EQ(b.cpu, 2);
	// Parked, its mask widened behind its back: unparking binds it again.
	EXPECT_EQ(k::kthread_park(t), 0);
	{
		k::raw_spin_guard_irqsave g(&t->pi_lock);
		k::do_set_cpus_allowed(t, cpu_possible_mask);
	}
	k::kthread_unpark(t);
	board::wait_until([&] { return t->nr_cpus_allowed == 1; });
	EXPECT_TRUE(k::cpumask_test_cpu(2, &t->cpus_mask));
	k::kthread_set_per_cpu(t, -1);
	EXPECT_FALSE(k::kthread_is_per_cpu(t));
	EXPECT_EQ(k::kthread_stop(t), 0);
	EXPECT_EQ(fakes::warn_count(), 0);
}

std::atomic<long> live{0};
const morva_test::slab_hooks counting = {
	nullptr,
	[](k::kmem_cache *, const void *) { live++; },
	[](k::kmem_cache *, const void *) { live--; },
};

// Waits until every ended task has gone through its last grace period.
void settle()
{
	// A task's last references go through RCU once it has been reaped
	// (sleeping in the scheduler meanwhile, so CPU 0 runs kthreadd and RCU).
	auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(100);
	board::wait_until([until] { return std::chrono::steady_clock::now() >= until; });
	morva_test::rcu_barrier();
	morva_test::rcu_barrier();
	// Stacks kept in the CPUs' caches are no leak: give them back, and
	// purge the lazily freed areas, so the count sees only the rest.
	for (unsigned int cpu = 0; cpu < 4; cpu++)
		k::free_vm_stack_cache(cpu);
	k::vm_unmap_aliases();
}

TEST_F(Kthread, ACreatorKilledWhileItsThreadIsMadeLeaksNothing)
{
	morva_test::register_slab_hooks(&counting);
	long before = 0;
	int interrupted = 0, made = 0;
	// Rounds 0 and 1 warm up what is made once (the first switch to each
	// task kind, the first fork's records; each of the two kinds of round).
	for (int i = 0; i <= 41; i++) {
		if (i == 2) {
			settle();
			before = live.load();
			interrupted = made = 0;
		}
		body b;
		std::atomic<k::task_struct *> creator{nullptr};
		k::task_struct *result = nullptr;
		std::atomic<bool> go{false};
		board::task *c = board::task_start(i % 4, [&] {
			creator = k::get_current();
			// Even rounds: killed before asking, so the wait ends at once and
			// kthreadd finds a request nobody waits for. Odd ones: killed
			// while waiting, or too late.
			if (i % 2 == 0)
				board::wait_until([&] { return go.load(); });
			result = kthread_create(until_stopped, &b, "victim-%d", i);
		});
		board::wait_until([&] { return creator.load() != nullptr; });
		if (i % 2)
			std::this_thread::sleep_for(std::chrono::microseconds(20 * (i % 5)));
		morva_test::send_signal(creator.load(), SIGKILL);
		go = true;
		board::notify();
		board::task_join(c);
		if (IS_ERR(result)) {
			EXPECT_EQ(PTR_ERR(result), -EINTR);
			interrupted++;
		} else {
			made++;
			EXPECT_EQ(k::kthread_stop(result), -EINTR);
		}
		EXPECT_EQ(b.runs, 0);
	}
	// On a loaded host the last ended tasks may take a while to be switched
	// out for good: settle again until the count is back, for up to 5 s.
	for (int tries = 0; tries < 50 && live.load() != before; tries++)
		settle();
	EXPECT_EQ(live.load(), before) << interrupted << " interrupted, " << made << " made";
	EXPECT_GT(interrupted, 0);
}

} // namespace
