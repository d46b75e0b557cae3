// The handler of every system-call number without a call.
#include "morva/errno.h"
#include "morva/linkage.h"

KERNEL_BEGIN

long sys_ni_syscall(void) { return -ENOSYS; }

KERNEL_END
