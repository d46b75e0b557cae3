// The system-call table and the ARM wrappers that sit in it.
#pragma once
#include "morva/types.h"
#include "morva/compiler.h"

#define NR_syscalls 464
#define __ARM_NR_BASE 0xf0000

KERNEL_BEGIN

long sys_ni_syscall(void);

struct statfs64;
long sys_statfs64(const char __user *path, size_t sz, struct statfs64 __user *buf);
long sys_fstatfs64(unsigned int fd, size_t sz, struct statfs64 __user *buf);
long sys_statfs64_wrapper(const char __user *path, size_t sz, struct statfs64 __user *buf);
long sys_fstatfs64_wrapper(unsigned int fd, size_t sz, struct statfs64 __user *buf);

int ksys_fadvise64_64(int fd, s64 offset, s64 len, int advice);
// The ARM entry takes advice second, so that the 64-bit pairs stay aligned.
long sys_arm_fadvise64_64(int fd, int advice, s64 offset, s64 len);

KERNEL_END
