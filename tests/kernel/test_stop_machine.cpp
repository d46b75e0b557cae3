// CPU stoppers and stop-machine on the board with three CPUs up: the
// lockstep with interrupts off on every online CPU, the CPUs that run the
// function, the stoppers' refusals and the result of several runs.
#include <gtest/gtest.h>
#include <atomic>
#include <algorithm>
#include <cstring>
#include <mutex>
#include <vector>
#include "board/board.h"
#include "fakes/fakes.h"
#include "support/hotplug.h"
#include "morva/cpumask.h"
#include "morva/errno.h"
#include "morva/preempt.h"
#include "morva/sched.h"
#include "morva/smp.h"
#include "morva/stop_machine.h"
#include "asm/hosted_board.h"

namespace k = kernel;

namespace {

// Guards ran_on and others_masked, because record() can run on several CPUs at the same time.
std::mutex lock;
std::vector<int> ran_on;
bool others_masked = true;
// The CPU on which record() returns -EIO; -1 matches no CPU.
int fail_on = -1;

int record(void *arg)
{
	int cpu = k::smp_processor_id();
	{
		std::lock_guard<std::mutex> g(lock);
		ran_on.push_back(cpu);
		// Every online CPU spins with its interrupts off meanwhile.
		unsigned int c;
		// The result is sticky: one CPU found unmasked in one run keeps others_masked false until
		// SetUp() resets it.
		for_each_online_cpu(c)
			others_masked = others_masked && (k::hosted_cpus[c].flags & 0x80);
	}
	return cpu == fail_on ? -EIO : 0;
}

struct StopMachine : ::testing::Test {
	board::machine m{morva_test::hotplug_config()};
	void SetUp() override
	{
		// Three CPUs come up and CPU 3 stays down, which the tests of refused work depend on.
		ASSERT_EQ(morva_test::hotplug_boot(3), 3u);
		ran_on.clear();
		others_masked = true;
		fail_on = -1;
		fakes::reset_warnings();
	}
	// The CPUs take the lock in no fixed order, so tests compare the sorted list.
	std::vector<int> sorted()
	{
		std::vector<int> v = ran_on;
		std::sort(v.begin(), v.end());
		return v;
	}
};

TEST_F(StopMachine, RunsInLockstepOnTheChosenCpus)
{
	struct {
		const char *what;
		unsigned long mask; // 0: none given
		std::vector<int> cpus;
	} cases[] = {
		{"no mask: the lowest online CPU", 0, {0}},
		{"two CPUs", 0b110, {1, 2}},
		{"every CPU", 0b111, {0, 1, 2}},
	};
	for (auto &c : cases) {
		SCOPED_TRACE(c.what);
		ran_on.clear();
		k::cpumask mask = {{c.mask}};
		// An empty mask is not passed on; a null pointer stands for no choice of CPUs.
		EXPECT_EQ(k::stop_machine(record, nullptr, c.mask ? &mask : nullptr), 0);
		EXPECT_EQ(sorted(), c.cpus);
		EXPECT_TRUE(others_masked);
	}
	// The caller has its interrupts enabled again once the runs are over.
	EXPECT_FALSE(board::irqs_masked());
}

TEST_F(StopMachine, AFailureOnOneActiveCpuIsTheResult)
{
	// CPU 1 returns 0 and CPU 2 returns -EIO. The error is the overall result, and both CPUs still
	// ran the function.
	fail_on = 2;
	k::cpumask mask = {{0b110}};
	EXPECT_EQ(k::stop_machine(record, nullptr, &mask), -EIO);
	EXPECT_EQ(sorted(), (std::vector<int>{1, 2}));
}

int in_stopper(void *arg)
{
	k::task_struct *me = k::get_current();
	*static_cast<bool *>(arg) = std::strncmp(me->comm, "migration/", 10) == 0 && k::preempt_count() > 0;
	// Adding 100 makes the result name the CPU: 101 means that it ran on CPU 1 and that its value
	// came back to the caller.
	return k::smp_processor_id() + 100;
}

TEST_F(StopMachine, OneAndTwoCpusAndDisabledStoppers)
{
	bool ok = false;
	EXPECT_EQ(k::stop_one_cpu(1, in_stopper, &ok), 101);
	EXPECT_TRUE(ok) << "runs as atomic in the CPU's stopper";
	EXPECT_EQ(k::stop_one_cpu(0, in_stopper, &ok), 100) << "the caller's own CPU";
	// CPU 3 never came up: its stopper takes nothing.
	EXPECT_EQ(k::stop_one_cpu(3, in_stopper, &ok), -ENOENT);
	k::cpu_stop_work work;
	EXPECT_FALSE(k::stop_one_cpu_nowait(3, in_stopper, &ok, &work));
	// CPU 1 could run this, but with CPU 3 refused neither does.
	EXPECT_EQ(k::stop_two_cpus(1, 3, record, nullptr), -ENOENT);
	EXPECT_TRUE(ran_on.empty());

	// The higher number is given first to show that argument order, not the lowest CPU, decides
	// who runs it.
	EXPECT_EQ(k::stop_two_cpus(2, 1, record, nullptr), 0);
	EXPECT_EQ(ran_on, (std::vector<int>{2})) << "the first CPU runs it";
	EXPECT_TRUE(others_masked);
	EXPECT_EQ(fakes::warn_count(), 0);
}

} // namespace
