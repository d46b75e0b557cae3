// ARM wrappers in the system-call table that only rearrange arguments.
#include "asm/syscall.h"

KERNEL_BEGIN

// The ARM EABI statfs64 record is 88 bytes with its tail padding; the call
// checks against the 84 bytes of the packed layout.
static size_t statfs64_size(size_t sz) { return sz == 88 ? 84 : sz; }

long sys_statfs64_wrapper(const char __user *path, size_t sz, struct statfs64 __user *buf)
{
	return sys_statfs64(path, statfs64_size(sz), buf);
}

long sys_fstatfs64_wrapper(unsigned int fd, size_t sz, struct statfs64 __user *buf)
{
	return sys_fstatfs64(fd, statfs64_size(sz), buf);
}

long sys_arm_fadvise64_64(int fd, int advice, s64 offset, s64 len)
{
	return ksys_fadvise64_64(fd, offset, len, advice);
}

KERNEL_END
