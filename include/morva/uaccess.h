// Kernel access to the current process's user memory. Every routine checks
// the user range and survives unmapped or read-only pages: block copies
// report the bytes not done, the string routines lengths or -EFAULT.
#pragma once
#include "morva/types.h"
#include "morva/compiler.h"
#include "asm/uaccess.h"

KERNEL_BEGIN

// Bytes not copied; the uncopied tail of the kernel destination is zeroed.
unsigned long copy_from_user(void *to, const void __user *from, unsigned long n);
unsigned long _inline_copy_from_user(void *to, const void __user *from, unsigned long n);
// Bytes not copied.
unsigned long copy_to_user(void __user *to, const void *from, unsigned long n);
// Bytes not cleared (all of them on any fault).
unsigned long clear_user(void __user *to, unsigned long n);

// Length copied without the terminator; count when none was found within
// count bytes (dst then unterminated); -EFAULT.
long strncpy_from_user(char *dst, const char __user *src, long count);
// Length including the terminator; more than count when longer; 0 on a
// fault or when the string runs into the end of user space.
long strnlen_user(const char __user *str, long count);
// 1 when all size bytes are zero, 0 when not, -EFAULT on a fault.
int check_zeroed_user(const void __user *from, size_t size);

KERNEL_END

KERNEL_BEGIN

// While page faults are disabled for the task, a faulting user access fails
// at once instead of waiting for the page; the copiers then come back short.
void pagefault_disable(void);
void pagefault_enable(void);
bool pagefault_disabled(void);

KERNEL_END
