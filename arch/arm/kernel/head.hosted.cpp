// Hosted stand-ins for the words the boot assembly defines in the image.
#include "asm/setup.h"

KERNEL_BEGIN

int smp_on_up;          // the hosted board is a multiprocessor
int __boot_cpu_mode = 0x13;   // entered in SVC mode

KERNEL_END
