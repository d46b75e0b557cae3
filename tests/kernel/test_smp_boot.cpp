// The boot bring-up of the secondary CPUs with "maxcpus=2", then all four
// on a later machine.
#include <gtest/gtest.h>
#include "board/board.h"
#include "support/hotplug.h"
#include "support/log_console.h"
#include "morva/cpumask.h"
#include "morva/init.h"
#include "morva/smp.h"

namespace k = kernel;

TEST(SmpBoot, MaxCpusTwoBringsUpTwoAndSaysSo)
{
	char cmdline[] = "maxcpus=2";
	k::parse_early_options(cmdline);
	ASSERT_EQ(k::setup_max_cpus, 2u);
	{
		// The inner block ends this machine and its log capture before the second machine is built
		// below.
		board::machine m{morva_test::hotplug_config()};
		morva_test::LogConsole log;
		EXPECT_EQ(morva_test::hotplug_boot(k::setup_max_cpus), 2u);
		EXPECT_TRUE(log.has("smp: Bringing up secondary CPUs ...\n")) << log.out;
		EXPECT_TRUE(log.has("smp: Brought up 1 node, 2 CPUs\n")) << log.out;
		// Bits 0 and 1: CPU 0 counts as one of the two.
		EXPECT_EQ(k::__cpu_online_mask.bits[0], 0x3ul);
	}
	board::machine m{morva_test::hotplug_config()};
	// A literal 4 is passed because setup_max_cpus still holds 2 from the parsed option.
	EXPECT_EQ(morva_test::hotplug_boot(4), 4u);
	EXPECT_EQ(k::__cpu_active_mask.bits[0], 0xful);
}
