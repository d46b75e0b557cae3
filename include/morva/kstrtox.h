// Integer and boolean parsing: strict (kstrto*) and lenient (simple_strto*).
#pragma once
#include "morva/types.h"
#include "morva/text_services.h"

// Turns text into integers and booleans. The kstrto functions return a status and store the number
// through res; the simple_strto functions return the number itself and report through endp where
// parsing stopped. Both rest on the _parse_integer helpers, whose unsigned result is the count of
// characters consumed, with this top bit set when the value overflowed; it must be masked off
// before the count is used.
#define KSTRTOX_OVERFLOW (1U << 31)

KERNEL_BEGIN

const char *_parse_integer_fixup_radix(const char *s, unsigned int *base);
// max_chars bounds the scan, for text that does not end where the number's field ends.
unsigned int _parse_integer_limit(const char *s, unsigned int base, unsigned long long *res, size_t max_chars);
unsigned int _parse_integer(const char *s, unsigned int base, unsigned long long *res);

int kstrtoull(const char *s, unsigned int base, unsigned long long *res);
int kstrtoll(const char *s, unsigned int base, long long *res);
int _kstrtoul(const char *s, unsigned int base, unsigned long *res);
int _kstrtol(const char *s, unsigned int base, long *res);
int kstrtouint(const char *s, unsigned int base, unsigned int *res);
int kstrtoint(const char *s, unsigned int base, int *res);
// The narrow forms must also reject what parses but does not fit: 70000 is a valid number yet
// exceeds the 65535 of a u16.
int kstrtou16(const char *s, unsigned int base, u16 *res);
int kstrtos16(const char *s, unsigned int base, s16 *res);
int kstrtou8(const char *s, unsigned int base, u8 *res);
int kstrtos8(const char *s, unsigned int base, s8 *res);
int kstrtobool(const char *s, bool *res);

// The from_user forms take a count, because a user buffer need not end in a null byte.
int kstrtoull_from_user(const char __user *s, size_t count, unsigned int base, unsigned long long *res);
int kstrtoll_from_user(const char __user *s, size_t count, unsigned int base, long long *res);
int kstrtoul_from_user(const char __user *s, size_t count, unsigned int base, unsigned long *res);
int kstrtol_from_user(const char __user *s, size_t count, unsigned int base, long *res);
int kstrtouint_from_user(const char __user *s, size_t count, unsigned int base, unsigned int *res);
int kstrtoint_from_user(const char __user *s, size_t count, unsigned int base, int *res);
int kstrtou16_from_user(const char __user *s, size_t count, unsigned int base, u16 *res);
int kstrtos16_from_user(const char __user *s, size_t count, unsigned int base, s16 *res);
int kstrtou8_from_user(const char __user *s, size_t count, unsigned int base, u8 *res);
int kstrtos8_from_user(const char __user *s, size_t count, unsigned int base, s8 *res);
int kstrtobool_from_user(const char __user *s, size_t count, bool *res);

inline int kstrtoul(const char *s, unsigned int base, unsigned long *res) { return _kstrtoul(s, base, res); }
inline int kstrtol(const char *s, unsigned int base, long *res) { return _kstrtol(s, base, res); }
// The cast is needed where u64 and unsigned long long are distinct types of the same width, as
// pointers to them do not convert implicitly.
inline int kstrtou64(const char *s, unsigned int base, u64 *res) { return kstrtoull(s, base, (unsigned long long *)res); }
inline int kstrtos64(const char *s, unsigned int base, s64 *res) { return kstrtoll(s, base, (long long *)res); }
inline int kstrtou32(const char *s, unsigned int base, u32 *res) { return kstrtouint(s, base, (unsigned int *)res); }
inline int kstrtos32(const char *s, unsigned int base, s32 *res) { return kstrtoint(s, base, (int *)res); }

// Has no error result, so a caller that cares must compare *endp with cp: if they are equal, no
// digits were read.
unsigned long long simple_strtoull(const char *cp, char **endp, unsigned int base);
unsigned long simple_strtoul(const char *cp, char **endp, unsigned int base);
long long simple_strtoll(const char *cp, char **endp, unsigned int base);
long simple_strtol(const char *cp, char **endp, unsigned int base);
unsigned long long simple_strntoull(const char *cp, char **endp, unsigned int base, size_t max_chars);
long long simple_strntoll(const char *cp, char **endp, unsigned int base, size_t max_chars);

// C library form for the dependency libraries: leading white space, a sign,
// base detection; saturates at ULONG_MAX on overflow.
unsigned long strtoul(const char *nptr, char **endptr, int base);

KERNEL_END
