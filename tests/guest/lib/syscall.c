/*
 * Enters the kernel through one register-level stub; the wrappers only pick the call number and
 * fill unused arguments with zero. Results come back unchanged, so errors are negative numbers.
 */
#include <morva/user.h>

long syscall(long nr, long a0, long a1, long a2, long a3, long a4, long a5)
{
	register long r0 __asm__("r0") = a0;
	register long r1 __asm__("r1") = a1;
	register long r2 __asm__("r2") = a2;
	register long r3 __asm__("r3") = a3;
	register long r4 __asm__("r4") = a4;
	register long r5 __asm__("r5") = a5;
	register long r7 __asm__("r7") = nr;
	/* r0 carries the first argument in and the result out. The memory clobber is needed because
	   buffers are passed as plain integers, so the compiler cannot see that the kernel reads or
	   writes them. */
	__asm__ volatile("svc #0"
			 : "+r"(r0)
			 : "r"(r1), "r"(r2), "r"(r3), "r"(r4), "r"(r5), "r"(r7)
			 : "memory");
	return r0;
}

ssize_t read(int fd, void *buf, size_t len)
{
	return syscall(__NR_read, fd, (long)buf, len, 0, 0, 0);
}

ssize_t write(int fd, const void *buf, size_t len)
{
	return syscall(__NR_write, fd, (long)buf, len, 0, 0, 0);
}

int open(const char *path, int flags, int mode)
{
	return syscall(__NR_open, (long)path, flags, mode, 0, 0, 0);
}

int close(int fd)
{
	return syscall(__NR_close, fd, 0, 0, 0, 0, 0);
}

pid_t getpid(void)
{
	return syscall(__NR_getpid, 0, 0, 0, 0, 0, 0);
}

int reboot(unsigned int magic1, unsigned int magic2, unsigned int cmd, void *arg)
{
	return syscall(__NR_reboot, magic1, magic2, cmd, (long)arg, 0, 0);
}

void exit(int status)
{
	for (;;)
		syscall(__NR_exit, status, 0, 0, 0, 0, 0);
}

void exit_group(int status)
{
	/* The function is declared noreturn, so it must not fall out even if the call comes back. */
	for (;;)
		syscall(__NR_exit_group, status, 0, 0, 0, 0, 0);
}
