/*
 * For link scripts: every system call the table names, and the calls its
 * wrappers reach, that nothing defines yet answers -ENOSYS.
 */
#define CALL(nr, name) PROVIDE(sys_##name = sys_ni_syscall);
#define NI(nr)
#include "asm/syscall_table.h"
#undef CALL
#undef NI
PROVIDE(sys_sigreturn = sys_ni_syscall);
PROVIDE(sys_rt_sigreturn = sys_ni_syscall);
PROVIDE(sys_statfs64 = sys_ni_syscall);
PROVIDE(sys_fstatfs64 = sys_ni_syscall);
PROVIDE(sys_mmap_pgoff = sys_ni_syscall);
PROVIDE(ksys_fadvise64_64 = sys_ni_syscall);
