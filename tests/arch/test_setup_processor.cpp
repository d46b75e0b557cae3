// Boot CPU identification as setup_processor and smp_setup_processor_id
// report it, on the hosted CPU registers.
#include <gtest/gtest.h>
#include <string>
#include <vector>
#include "asm/setup.h"
#include "asm/cputype.h"
#include "asm/procinfo.h"
#include "asm/proc-fns.h"
#include "morva/kern_levels.h"
#include "morva/utsname.h"
#include "arch/logcap.h"

using namespace kernel;

// Runs the boot CPU identification on hosted registers and compares the resulting globals and
// captured log lines with exact values. Both tests begin with hosted_cpu_reset and an empty log,
// because the registers, smp_on_up and the log are state shared between runs. The second test runs
// the id step three times, changing the affinity register or the uniprocessor flag in between, and
// restores both before it ends.
TEST(SetupProcessor, CortexA7)
{
	hosted_cpu_reset();
	logcap::reset();
	setup_processor();

	EXPECT_STREQ(cpu_name, "ARMv7 Processor");
	EXPECT_EQ(cpu_architecture(), CPU_ARCH_ARMv7);
	EXPECT_STREQ(init_utsname()->machine, "armv7l");
	EXPECT_STREQ(elf_platform, "v7l");
	// The whole word is compared, so a stray extra capability fails as well as a missing one; SWP
	// must be absent.
	EXPECT_EQ(elf_hwcap, (0x8097u & ~HWCAP_SWP) | HWCAP_IDIVA | HWCAP_IDIVT | HWCAP_LPAE);
	EXPECT_EQ(cacheid, (unsigned)(CACHEID_VIPT_NONALIASING | CACHEID_VIPT_I_ALIASING));
	EXPECT_EQ(processor.set_pte_ext, v7_processor_functions.set_pte_ext);
	EXPECT_EQ(processor.suspend_size, 36u);
	EXPECT_EQ(logcap::lines(), (std::vector<std::string>{
		KERN_INFO "CPU: ARMv7 Processor [410fc075] revision 5 (ARMv7), cr=10c5387d\n",
		KERN_INFO "CPU: div instructions available: patching division code\n",
		KERN_INFO "CPU: PIPT / VIPT nonaliasing data cache, VIPT aliasing instruction cache\n",
	}));
}

TEST(SetupProcessor, BootCpuMap)
{
	hosted_cpu_reset();
	logcap::reset();
	smp_setup_processor_id();
	EXPECT_EQ(logcap::lines(), (std::vector<std::string>{KERN_INFO "Booting Morva on physical CPU 0xf00\n"}));
	EXPECT_EQ(cpu_logical_map(0), 0u);
	EXPECT_EQ(cpu_logical_map(3), 3u);

	// Booting on core 2: it becomes logical CPU 0 and core 0 takes its slot.
	hosted_cpu.mpidr = 0x80000f02;
	smp_setup_processor_id();
	EXPECT_EQ(cpu_logical_map(0), 2u);
	EXPECT_EQ(cpu_logical_map(1), 1u);
	EXPECT_EQ(cpu_logical_map(2), 0u);
	EXPECT_EQ(cpu_logical_map(3), 3u);

	// Patched for a uniprocessor: the affinity register is not used.
	smp_on_up = 1;
	// The next check compares the complete log, so earlier lines must go. mpidr still names core
	// 2, which makes the identity map below proof that the register was ignored.
	logcap::reset();
	smp_setup_processor_id();
	smp_on_up = 0;
	EXPECT_EQ(logcap::lines(), (std::vector<std::string>{KERN_INFO "Booting Morva on physical CPU 0x0\n"}));
	EXPECT_EQ(cpu_logical_map(0), 0u);
	EXPECT_EQ(cpu_logical_map(2), 2u);
	hosted_cpu_reset();
}
