// GoogleTest main of every hosted test program: boots the kernel memory core
// first (see kernel_memory.h).
#include <gtest/gtest.h>
#include "support/kernel_memory.h"

[[gnu::weak]] extern const bool morva_test_boots_own_memory;

int main(int argc, char **argv)
{
	testing::InitGoogleTest(&argc, argv);
	// Board RAM is shared memory (its pages have kernel-window aliases) and
	// the board's CPUs are threads: a death test's child re-runs the program
	// rather than forking a copy that would write into this process's RAM
	// and whose other threads are gone (with locks they held).
	GTEST_FLAG_SET(death_test_style, "threadsafe");
	morva_test::boot_percpu();
	if (!&morva_test_boots_own_memory)
		morva_test::boot_kernel_memory();
	return RUN_ALL_TESTS();
}
