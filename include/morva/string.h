// Memory and NUL-terminated string routines. All characters are bytes
// (unsigned 8-bit); comparisons are of unsigned bytes.
#pragma once
#include "morva/types.h"
#include "morva/gfp.h"

// Declares the kernel's memory and string routines and adds thin inline wrappers over them. Both
// strscpy and strscpy_pad come in two forms: one deduces the size from an array destination, the
// other takes a pointer and an explicit count. They all end in sized_strscpy, whose negative
// result the padding forms read as a completely used buffer.
KERNEL_BEGIN

void *memcpy(void *dest, const void *src, size_t count);
void *memmove(void *dest, const void *src, size_t count);
void *memset(void *s, int c, size_t count);
void *memset16(u16 *s, u16 v, size_t count);
int memcmp(const void *a, const void *b, size_t count);
int bcmp(const void *a, const void *b, size_t count);
void *memchr(const void *s, int c, size_t n);
void *memscan(void *addr, int c, size_t size);
void *memchr_inv(const void *start, int c, size_t bytes);
void memcpy_and_pad(void *dest, size_t dest_len, const void *src, size_t count, int pad);

char *strcpy(char *dest, const char *src);
char *stpcpy(char *dest, const char *src);
char *strcat(char *dest, const char *src);
char *strncpy(char *dest, const char *src, size_t count);
char *strncat(char *dest, const char *src, size_t count);
size_t strlcat(char *dest, const char *src, size_t size);
ssize_t sized_strscpy(char *dest, const char *src, size_t count);

int strcmp(const char *a, const char *b);
int strncmp(const char *a, const char *b, size_t count);
int strcasecmp(const char *a, const char *b);
int strncasecmp(const char *a, const char *b, size_t count);

size_t strlen(const char *s);
size_t strnlen(const char *s, size_t count);
char *strchr(const char *s, int c);
char *strrchr(const char *s, int c);
char *strchrnul(const char *s, int c);
char *strnchr(const char *s, size_t count, int c);
char *strnchrnul(const char *s, size_t count, int c);
char *strstr(const char *s1, const char *s2);
char *strnstr(const char *s1, const char *s2, size_t len);
size_t strspn(const char *s, const char *accept);
size_t strcspn(const char *s, const char *reject);
char *strpbrk(const char *cs, const char *ct);
char *strsep(char **s, const char *ct);

char *skip_spaces(const char *str);
char *strim(char *s);
char *strreplace(char *str, char old, char repl);
bool sysfs_streq(const char *s1, const char *s2);
// n counts array elements. The sysfs_match_string macro derives it with sizeof, so the macro needs
// a real array and would compute a wrong count from a pointer.
int __sysfs_match_string(const char *const *array, size_t n, const char *str);
int match_string(const char *const *array, size_t n, const char *string);

char *kstrdup_and_replace(const char *src, char old, char repl, gfp_t gfp);

// Shared hex digit strings.
extern const char hex_asc[];
extern const char hex_asc_upper[];

inline char *strstrip(char *str) { return strim(str); }

KERNEL_END

KERNEL_BEGIN
CXX_BEGIN
// strscpy(dest, src): the destination's size comes from its array type.
template <size_t N> inline ssize_t strscpy(char (&dest)[N], const char *src)
{
	// N is the full array size including the terminator's slot, so a char[16] passes 16. A plain
	// pointer does not match this form and needs the overload with a count.
	return sized_strscpy(dest, src, N);
}
inline ssize_t strscpy(char *dest, const char *src, size_t count) { return sized_strscpy(dest, src, count); }

// Zeroing the tail leaves no stale bytes behind the string, which matters when the whole array is
// later copied out or compared.
template <size_t N> inline ssize_t strscpy_pad(char (&dest)[N], const char *src)
{
	ssize_t r = sized_strscpy(dest, src, N);
	// On success r excludes the terminator, hence the + 1: "abc" in a char[8] gives r = 3 and used
	// = 4, and bytes 4 to 7 are zeroed. A negative r makes used equal N, so the memset length is
	// 0.
	size_t used = r < 0 ? N : (size_t)r + 1;
	memset(dest + used, 0, N - used);
	return r;
}
inline ssize_t strscpy_pad(char *dest, const char *src, size_t count)
{
	ssize_t r = sized_strscpy(dest, src, count);
	size_t used = r < 0 ? count : (size_t)r + 1;
	// With count 0 there is no byte to pad, and a used of 1 would make count - used wrap to a huge
	// length.
	if (count)
		memset(dest + used, 0, count - used);
	return r;
}

CXX_END

// Length of prefix when str starts with it, else 0.
inline size_t str_has_prefix(const char *str, const char *prefix)
{
	// For "mode=fast" and the prefix "mode=" the result is 5, so str + 5 is the value. An empty
	// prefix gives 0, the same answer as no match.
	size_t len = strlen(prefix);
	return strncmp(str, prefix, len) == 0 ? len : 0;
}

inline bool streq(const char *a, const char *b) { return strcmp(a, b) == 0; }

KERNEL_END

#define sysfs_match_string(a, s) ::kernel::__sysfs_match_string(a, sizeof(a) / sizeof((a)[0]), s)
