// libFuzzer's start-up hook for every harness: the kernel memory core first.
#include "support/kernel_memory.h"

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
	morva_test::boot_kernel_memory();
	return 0;
}
