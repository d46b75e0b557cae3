/* Freestanding user-space library for the guest test programs.
 * No C library: system calls return the kernel's result as is, so an
 * error is a negative error number (-ENOSYS, ...), never errno. */
#ifndef MORVA_USER_H
#define MORVA_USER_H

#include <morva/unistd.h>

typedef unsigned int size_t;
typedef int ssize_t;
typedef int pid_t;
typedef unsigned char uint8_t;
typedef unsigned short uint16_t;
typedef unsigned int uint32_t;
typedef unsigned long long uint64_t;
typedef int int32_t;
typedef long long int64_t;
typedef unsigned long uintptr_t;
typedef __builtin_va_list va_list;
#define va_start(ap, last) __builtin_va_start(ap, last)
#define va_arg(ap, type) __builtin_va_arg(ap, type)
#define va_end(ap) __builtin_va_end(ap)
#define NULL ((void *)0)

#define O_RDONLY 0
#define O_WRONLY 1
#define O_RDWR 2

/* reboot(2) magic numbers and commands. */
#define REBOOT_MAGIC1 0xfee1deadu
#define REBOOT_MAGIC2 0x28121969u
#define REBOOT_CMD_RESTART 0x01234567u
#define REBOOT_CMD_HALT 0xcdef0123u
#define REBOOT_CMD_POWER_OFF 0x4321fedcu
#define REBOOT_CMD_RESTART2 0xa1b2c3d4u

/* Raw entry: number in r7, arguments in r0-r5, result in r0. */
long syscall(long nr, long a0, long a1, long a2, long a3, long a4, long a5);

ssize_t read(int fd, void *buf, size_t len);
ssize_t write(int fd, const void *buf, size_t len);
int open(const char *path, int flags, int mode);
int close(int fd);
pid_t getpid(void);
int reboot(unsigned int magic1, unsigned int magic2, unsigned int cmd, void *arg);
__attribute__((noreturn)) void exit(int status);
__attribute__((noreturn)) void exit_group(int status);

size_t strlen(const char *s);
int strcmp(const char *a, const char *b);
int strncmp(const char *a, const char *b, size_t n);
char *strcpy(char *dst, const char *src);
char *strchr(const char *s, int c);
void *memcpy(void *dst, const void *src, size_t n);
void *memmove(void *dst, const void *src, size_t n);
void *memset(void *dst, int c, size_t n);
int memcmp(const void *a, const void *b, size_t n);

/* Formatting: %s %c %d %i %u %x %p %%, with l/ll, width and '0'. */
int vsnprintf(char *buf, size_t size, const char *fmt, va_list ap);
int snprintf(char *buf, size_t size, const char *fmt, ...) __attribute__((format(printf, 3, 4)));
int printf(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
int puts(const char *s);

/* Print a test failure and end with status 1. */
#define CHECK(cond)                                                            \
	do {                                                                   \
		if (!(cond)) {                                                 \
			printf("FAIL %s:%d: %s\n", __FILE__, __LINE__, #cond); \
			exit_group(1);                                         \
		}                                                              \
	} while (0)

int main(int argc, char **argv, char **envp);

#endif
