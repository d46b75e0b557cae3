// Formatted output into bounded buffers, and formatted input.
#pragma once
#include "morva/types.h"
#include "morva/gfp.h"
#include "morva/siphash.h"

KERNEL_BEGIN

int vsnprintf(char *buf, size_t size, const char *fmt, va_list args) __printf(3, 0);
int snprintf(char *buf, size_t size, const char *fmt, ...) __printf(3, 4);
int vscnprintf(char *buf, size_t size, const char *fmt, va_list args) __printf(3, 0);
int scnprintf(char *buf, size_t size, const char *fmt, ...) __printf(3, 4);
int vsprintf(char *buf, const char *fmt, va_list args) __printf(2, 0);
int sprintf(char *buf, const char *fmt, ...) __printf(2, 3);

char *kvasprintf(gfp_t gfp, const char *fmt, va_list args) __printf(2, 0);
char *kasprintf(gfp_t gfp, const char *fmt, ...) __printf(2, 3);
const char *kvasprintf_const(gfp_t gfp, const char *fmt, va_list args) __printf(2, 0);

// Binary printf: arguments packed into 32-bit words now, rendered later.
int vbin_printf(u32 *bin_buf, size_t size, const char *fmt, va_list args) __printf(3, 0);
int bprintf(u32 *bin_buf, size_t size, const char *fmt, ...) __printf(3, 4);
int bstr_printf(char *buf, size_t size, const char *fmt, const u32 *bin_buf);

// Formatted input.
int vsscanf(const char *buf, const char *fmt, va_list args) __attribute__((__format__(scanf, 2, 0)));
int sscanf(const char *buf, const char *fmt, ...) __attribute__((__format__(scanf, 2, 3)));

int num_to_str(char *buf, int size, unsigned long long num, unsigned int width);

// Argument of "%pV": a format and the argument list it consumes.
struct va_format {
	const char *fmt;
	va_list *va;
};

// Pointer hashing state shared with the pointer formats.
extern bool no_hash_pointers;
extern int debug_boot_weak_hash;
extern bool filled_random_ptr_key;
extern siphash_key_t ptr_key;
// Policy of "%pK": 0 hashed, 1 raw for privileged readers, 2 always zero.
extern int kptr_restrict;

// The 32-bit pointer hash "%p" prints; -EBUSY until the key is filled.
int ptr_to_hashval(const void *ptr, unsigned long *hashval_out);

KERNEL_END
