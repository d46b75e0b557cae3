// The CPU hot-plug state machine on the board, with the real bring-up
// (kthreadd, the stoppers and "cpuhp/%u" threads, the board's secondary
// start): installation with and without invoke and its rollback, failures
// in the online range and in multi-instance walks, the dynamic ranges, and
// the checks of state numbers.
#include <gtest/gtest.h>
#include <mutex>
#include <string>
#include <vector>
#include "../../kernel/cpuhp_internal.h"
#include "board/board.h"
#include "fakes/fakes.h"
#include "support/hotplug.h"
#include "morva/cpuhotplug.h"
#include "morva/errno.h"
#include "morva/list.h"
#include "morva/smp.h"

namespace k = kernel;

namespace {

// Guards calls and masked_each, since the callbacks run on several CPUs. The test bodies read both
// without it, once the call that runs the callbacks has returned.
std::mutex lock;
std::vector<std::string> calls; // "up:<cpu>@<where>" / "down:<cpu>"
// -1 equals no CPU number, so no start-up fails until a test sets this.
int fail_cpu = -1;              // the start-up fails there
int fail_tag = 0;               // only that start-up (0: any)
// Only ever and-ed with new answers: one start-up with IRQs enabled turns it false until a test
// sets it to true again.
bool masked_each = true;

void log(const std::string &s)
{
	std::lock_guard<std::mutex> g(lock);
	calls.push_back(s);
}

// Each Tag gives a distinct function, so the log tells apart several states on the same CPU. The
// call is logged before its result is chosen, so a failing start-up shows up in the log too.
template <int Tag> int up(unsigned int cpu)
{
	{
		// The inner block drops the lock before log() takes it again; a std::mutex must not be
		// locked twice by one thread.
		std::lock_guard<std::mutex> g(lock);
		masked_each = masked_each && board::irqs_masked();
	}
	log("up" + std::to_string(Tag) + ":" + std::to_string(cpu) + "@" + std::to_string(k::smp_processor_id()));
	return int(cpu) == fail_cpu && (!fail_tag || fail_tag == Tag) ? -EIO : 0;
}
template <int Tag> int down(unsigned int cpu)
{
	log("down" + std::to_string(Tag) + ":" + std::to_string(cpu));
	return 0;
}

enum k::cpuhp_state state_of(int n) { return static_cast<enum k::cpuhp_state>(n); }

struct Hotplug : ::testing::Test {
	// As a member, the board exists before SetUp and is still there when TearDown removes the
	// states.
	board::machine m{morva_test::hotplug_config()};
	// State numbers that TearDown has to remove. A test that removes its states itself clears
	// this.
	std::vector<int> taken;
	void SetUp() override
	{
		calls.clear();
		fail_cpu = -1;
		fail_tag = 0;
		masked_each = true;
		fakes::reset_warnings();
	}
	void TearDown() override
	{
		// Removal without invoke frees the state but runs no teardown callback.
		for (int s : taken)
			k::__cpuhp_remove_state(state_of(s), false);
	}
	int setup(k::cpuhp_state state, const char *name, bool invoke, int (*startup)(unsigned int),
		  int (*teardown)(unsigned int), bool multi = false)
	{
		int ret = k::__cpuhp_setup_state(state, name, invoke, startup, teardown, multi);
		// A positive result is the number picked from a dynamic range, and 0 means the fixed
		// number asked for was installed, so that one is noted instead. An error installs nothing
		// and is not noted.
		if (ret > 0)
			taken.push_back(ret);
		else if (ret == 0)
			taken.push_back(state);
		return ret;
	}
	unsigned int state(int cpu) { return k::cpuhp_cpu_states[cpu].state; }
};

TEST_F(Hotplug, InstallingWithInvokeRunsOnTheCpusPastTheStateOnEachOfThem)
{
	// Only CPU 0 is up after this boot. CPUs 1 and 3 follow and CPU 2 stays down, so the invoked
	// start-ups have a gap to skip.
	ASSERT_EQ(morva_test::hotplug_boot(1), 1u);
	ASSERT_EQ(k::cpu_up(1, k::CPUHP_ONLINE), 0);
	ASSERT_EQ(k::cpu_up(3, k::CPUHP_ONLINE), 0);
	EXPECT_EQ(k::num_online_cpus(), 3u);
	EXPECT_EQ(state(1), k::CPUHP_ONLINE);
	EXPECT_EQ(state(2), k::CPUHP_OFFLINE);
	EXPECT_TRUE(k::cpumask_test_cpu(3, cpu_active_mask));

	struct {
		const char *what;
		k::cpuhp_state state;
		bool masked;
	} cases[] = {
		{"online, in the CPU's thread", k::CPUHP_AP_ONLINE_DYN, false},
		{"starting, IRQs masked", state_of(100), true},
	};
	for (auto &c : cases) {
		SCOPED_TRACE(c.what);
		calls.clear();
		masked_each = true;
		int ret = setup(c.state, "test:invoke", true, up<1>, down<1>);
		ASSERT_GE(ret, 0);
		// Each entry has the same CPU before and after the @: the start-up ran on the CPU it was
		// called for. CPU 2 is offline and gets no call.
		EXPECT_EQ(calls, (std::vector<std::string>{"up1:0@0", "up1:1@1", "up1:3@3"}));
		EXPECT_EQ(masked_each, c.masked);
		// The dynamic case returns its number and the fixed state 100 returns 0, hence the choice
		// of what to remove.
		k::__cpuhp_remove_state(ret ? state_of(ret) : c.state, true);
		// The state is already gone; left in the list, TearDown would remove it a second time.
		taken.clear();
		// The teardowns go up through the CPUs as well, so CPU 3 comes last.
		EXPECT_EQ(calls.back(), "down1:3");
		EXPECT_EQ(k::cpuhp_find_state("test:invoke"), -ENOENT);
	}
	// CPU 2 comes up later: the start-up of a state installed meanwhile runs.
	ASSERT_GE(setup(k::CPUHP_AP_ONLINE_DYN, "test:late", false, up<2>, nullptr), 0);
	calls.clear();
	ASSERT_EQ(k::cpu_up(2, k::CPUHP_ONLINE), 0);
	EXPECT_EQ(calls, (std::vector<std::string>{"up2:2@2"}));
	EXPECT_EQ(k::num_online_cpus(), 4u);
}

TEST_F(Hotplug, AStartupFailingOnCpu2TearsDownTheEarlierCpusAndFreesTheRow)
{
	ASSERT_EQ(morva_test::hotplug_boot(), 4u);
	fail_cpu = 2;
	EXPECT_EQ(k::__cpuhp_setup_state(k::CPUHP_AP_ONLINE_DYN, "test:fails", true, up<1>, down<1>, false), -EIO);
	// CPU 2 gets no teardown because its own start-up failed, and CPU 3 was never reached. The
	// rollback goes through CPUs 0 and 1 in ascending order.
	EXPECT_EQ(calls, (std::vector<std::string>{"up1:0@0", "up1:1@1", "up1:2@2", "down1:0", "down1:1"}));
	EXPECT_EQ(k::cpuhp_find_state("test:fails"), -ENOENT);
	// A preparation state runs on the caller.
	calls.clear();
	EXPECT_EQ(k::__cpuhp_setup_state(k::CPUHP_BP_PREPARE_DYN, "test:prep", true, up<3>, nullptr, false), -EIO);
	// All three calls ran on CPU 0, the caller. With a null teardown the rollback of CPUs 0 and 1
	// leaves nothing in the log.
	EXPECT_EQ(calls, (std::vector<std::string>{"up3:0@0", "up3:1@0", "up3:2@0"}));
	EXPECT_EQ(k::cpuhp_find_state("test:prep"), -ENOENT);
}

TEST_F(Hotplug, AFailureInTheOnlineRangeUnwindsInReverse)
{
	ASSERT_EQ(morva_test::hotplug_boot(2), 2u);
	// Installed without invoke, so the log stays empty until CPU 2 is brought up.
	int a = setup(k::CPUHP_AP_ONLINE_DYN, "test:a", false, up<1>, down<1>);
	int b = setup(k::CPUHP_AP_ONLINE_DYN, "test:b", false, up<2>, down<2>);
	int c = setup(k::CPUHP_AP_ONLINE_DYN, "test:c", false, up<3>, down<3>);
	// Bring-up walks the states in ascending number, so the neighbouring numbers fix the order a,
	// b, c expected below.
	ASSERT_TRUE(a > 0 && b == a + 1 && c == b + 1);
	fail_cpu = 2;
	// Limits the failure to up<3>. With 0 here, up<1> would already fail on CPU 2 and there would
	// be nothing to unwind.
	fail_tag = 3;
	EXPECT_EQ(k::cpu_up(2, k::CPUHP_ONLINE), -EIO);
	// up<3> failed, so down<3> is not called; b and a are undone in the reverse of their start
	// order.
	EXPECT_EQ(calls, (std::vector<std::string>{"up1:2@2", "up2:2@2", "up3:2@2", "down2:2", "down1:2"}));
	EXPECT_EQ(state(2), k::CPUHP_AP_ONLINE_IDLE) << "back where the thread started";
	EXPECT_FALSE(k::cpumask_test_cpu(2, cpu_active_mask));
	EXPECT_EQ(fakes::warn_count(), 0);

	// A later attempt goes on from there.
	fail_cpu = -1;
	calls.clear();
	EXPECT_EQ(k::cpu_up(2, k::CPUHP_ONLINE), 0);
	// The rollback had undone a and b, so the second attempt runs all three start-ups again.
	EXPECT_EQ(calls, (std::vector<std::string>{"up1:2@2", "up2:2@2", "up3:2@2"}));
	EXPECT_EQ(state(2), k::CPUHP_ONLINE);
	EXPECT_TRUE(k::cpumask_test_cpu(2, cpu_active_mask));
}

struct instance {
	// Must stay the first member: the callbacks get a pointer to the node and cast it to the
	// instance.
	k::hlist_node node;
	int id;
};
int inst_up(unsigned int cpu, k::hlist_node *n)
{
	int id = reinterpret_cast<instance *>(n)->id;
	log("up:" + std::to_string(id) + ":" + std::to_string(cpu));
	// Only instances with id 2 can fail, and only on fail_cpu; the others succeed everywhere.
	return id == 2 && int(cpu) == fail_cpu ? -EIO : 0;
}
int inst_down(unsigned int cpu, k::hlist_node *n)
{
	log("down:" + std::to_string(reinterpret_cast<instance *>(n)->id) + ":" + std::to_string(cpu));
	return 0;
}

TEST_F(Hotplug, AFailingSecondInstanceUnwindsTheFirst)
{
	ASSERT_EQ(morva_test::hotplug_boot(2), 2u);
	int s = k::cpuhp_setup_state_multi(k::CPUHP_AP_ONLINE_DYN, "test:multi", inst_up, inst_down);
	ASSERT_GT(s, 0);
	// This state was not installed through setup(), so it is noted by hand for TearDown.
	taken.push_back(s);
	// Newest first: 3, 2, 1.
	instance inst[3] = {{{}, 1}, {{}, 2}, {{}, 3}};
	for (auto &i : inst)
		ASSERT_EQ(k::cpuhp_state_add_instance_nocalls(state_of(s), &i.node), 0);
	fail_cpu = 2;
	EXPECT_EQ(k::cpu_up(2, k::CPUHP_ONLINE), -EIO);
	// Instance 3 starts, 2 fails, and 1 is never reached, so only 3 is torn down.
	EXPECT_EQ(calls, (std::vector<std::string>{"up:3:2", "up:2:2", "down:3:2"}));
	EXPECT_EQ(state(2), k::CPUHP_AP_ONLINE_IDLE);

	// Adding an instance with invoke that fails on CPU 1: undone on CPU 0.
	calls.clear();
	fail_cpu = 1;
	// It has id 2 because inst_up fails for no other id.
	instance extra = {{}, 2};
	EXPECT_EQ(k::cpuhp_state_add_instance(state_of(s), &extra.node), -EIO);
	EXPECT_EQ(calls, (std::vector<std::string>{"up:2:0", "up:2:1", "down:2:0"}));
	// Removing with invoke tears the instance down where it ran.
	calls.clear();
	EXPECT_EQ(k::cpuhp_state_remove_instance(state_of(s), &inst[0].node), 0);
	// CPU 2 stopped at CPUHP_AP_ONLINE_IDLE, below this state, so only CPUs 0 and 1 have something
	// to tear down.
	EXPECT_EQ(calls, (std::vector<std::string>{"down:1:0", "down:1:1"}));
	EXPECT_EQ(k::__cpuhp_state_add_instance(k::CPUHP_AP_ACTIVE, &extra.node, false), -EINVAL) << "not multi";
	// The instances live on this function's stack and TearDown runs after it has returned, so they
	// must be off the state's list by then.
	k::cpuhp_state_remove_instance_nocalls(state_of(s), &inst[1].node);
	k::cpuhp_state_remove_instance_nocalls(state_of(s), &inst[2].node);
}

TEST_F(Hotplug, DynamicRangesRunOut)
{
	// 64 entries are enough for the larger range, which has 41 slots.
	static const char *names[64];
	static std::string keep[64];
	struct {
		k::cpuhp_state state;
		int first, slots;
	} cases[] = {{k::CPUHP_BP_PREPARE_DYN, 64, 21}, {k::CPUHP_AP_ONLINE_DYN, 192, 41}};
	for (auto &c : cases) {
		SCOPED_TRACE(c.first);
		fakes::reset_warnings();
		// Start-up code may hold the lowest slots already (the fork code's
		// stack-cache teardown does): the range's free slots follow them.
		int base = -1;
		// The first pass always runs, as base is not known yet; after it the loop ends at the end
		// of the range. With first 64, 21 slots and a base of 65, i runs from 0 to 19, the last
		// state is 84, and 65 + 20 = 85 stops it.
		for (int i = 0; base < 0 || base + i < c.first + c.slots; i++) {
			keep[i] = "test:dyn" + std::to_string(i);
			names[i] = keep[i].c_str();
			int got = setup(c.state, names[i], false, up<1>, nullptr);
			if (base < 0) {
				ASSERT_GE(got, c.first);
				ASSERT_LT(got, c.first + c.slots);
				base = got;
			}
			// Slots are handed out without gaps, lowest free one first.
			ASSERT_EQ(got, base + i);
		}
		EXPECT_EQ(k::__cpuhp_setup_state(c.state, "test:one-more", false, up<1>, nullptr, false), -ENOSPC);
		EXPECT_EQ(fakes::warn_count(), 1);
		EXPECT_NE(fakes::last_warn().text.find("No more dynamic states"), std::string::npos);
		// The next case reuses the same strings and names, so this case's states have to go first.
		for (int s : taken)
			k::__cpuhp_remove_state(state_of(s), false);
		taken.clear();
	}
}

TEST_F(Hotplug, StateNumbersOutsideTheRangeAreRefused)
{
	struct {
		// A plain int, because -1 and 500 are no states of the enum; state_of() converts them for
		// the call.
		int state;
		const char *name;
		int err;
	} cases[] = {
		{0, "test:x", -EINVAL}, {k::CPUHP_ONLINE, "test:x", -EINVAL}, {-1, "test:x", -EINVAL},
		{500, "test:x", -EINVAL}, {k::CPUHP_AP_ONLINE_DYN, nullptr, -EINVAL}, {k::CPUHP_AP_ACTIVE, "test:x", -EBUSY},
	};
	// The first four rows are numbers that may not be installed and the fifth has no name. The
	// last is a valid number whose slot is already in use, which gives -EBUSY instead of -EINVAL.
	for (auto &c : cases)
		EXPECT_EQ(k::__cpuhp_setup_state(state_of(c.state), c.name, false, up<1>, nullptr, false), c.err) << c.state;
	// Removal of such a state warns and does nothing.
	for (int s : {0, int(k::CPUHP_ONLINE), 500}) {
		// Reset for each state, so that each must give exactly one warning.
		fakes::reset_warnings();
		k::__cpuhp_remove_state(state_of(s), true);
		EXPECT_EQ(fakes::warn_count(), 1) << s;
	}
	EXPECT_EQ(k::cpuhp_find_state("sched:active"), k::CPUHP_AP_ACTIVE);
	EXPECT_EQ(k::cpuhp_find_state("cpu:bringup"), k::CPUHP_BRINGUP_CPU);
}

TEST_F(Hotplug, MaxCpusLimitsTheBoot)
{
	EXPECT_EQ(morva_test::hotplug_boot(2), 2u);
	// 0x3 is bits 0 and 1: the limit of 2 counts the boot CPU.
	EXPECT_EQ(k::__cpu_online_mask.bits[0], 0x3ul);
	EXPECT_EQ(state(2), k::CPUHP_OFFLINE);
	EXPECT_EQ(state(3), k::CPUHP_OFFLINE);
}

TEST(HotplugNoSmp, ACountOfZeroBringsUpNoOtherCpu)
{
	board::machine m{morva_test::hotplug_config()};
	// The boot CPU is up in any case, so the count is 1 even with a limit of 0.
	EXPECT_EQ(morva_test::hotplug_boot(0), 1u);
	EXPECT_EQ(k::__cpu_online_mask.bits[0], 0x1ul);
}

} // namespace
