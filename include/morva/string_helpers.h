// Text helpers: escaping and unescaping, human-readable sizes, quoted
// copies, string arrays.
#pragma once
#include "morva/types.h"
#include "morva/gfp.h"
#include "morva/text_services.h"

// Declares the text helpers and the flag bits that select what they escape, unescape or print. The
// two flag families are numbered separately and must not be mixed: 0x02 is octal for unescaping
// but special characters for escaping.
#define UNESCAPE_SPACE 0x01u
#define UNESCAPE_OCTAL 0x02u
#define UNESCAPE_HEX 0x04u
#define UNESCAPE_SPECIAL 0x08u
#define UNESCAPE_ANY (UNESCAPE_SPACE | UNESCAPE_OCTAL | UNESCAPE_HEX | UNESCAPE_SPECIAL)

#define ESCAPE_SPACE 0x01u
#define ESCAPE_SPECIAL 0x02u
#define ESCAPE_NULL 0x04u
#define ESCAPE_OCTAL 0x08u
// Combines to 0x0f, leaving out ESCAPE_NP, ESCAPE_HEX, ESCAPE_NA, ESCAPE_NAP and ESCAPE_APPEND,
// which a caller must add by name.
#define ESCAPE_ANY (ESCAPE_SPACE | ESCAPE_OCTAL | ESCAPE_SPECIAL | ESCAPE_NULL)
#define ESCAPE_NP 0x10u
#define ESCAPE_ANY_NP (ESCAPE_ANY | ESCAPE_NP)
#define ESCAPE_HEX 0x20u
#define ESCAPE_NA 0x40u
#define ESCAPE_NAP 0x80u
#define ESCAPE_APPEND 0x100u

KERNEL_BEGIN

enum string_size_units : unsigned int {
	STRING_UNITS_10 = 0,
	STRING_UNITS_2 = 1u << 0,
	// Covers just the bit that picks the unit base. The NO_SPACE and NO_BYTES modifiers sit in
	// bits 30 and 31, so they can be or-ed in without changing the base; bit 31 is why the enum is
	// based on unsigned int.
	STRING_UNITS_MASK = STRING_UNITS_2,
	STRING_UNITS_NO_SPACE = 1u << 30,
	STRING_UNITS_NO_BYTES = 1u << 31,
};

int string_get_size(u64 size, u64 blk_size, enum string_size_units units, char *buf, int len);

int string_unescape(char *src, char *dst, size_t size, unsigned int flags);
int string_escape_mem(const char *src, size_t isz, char *dst, size_t osz, unsigned int flags,
		      const char *only);

char *kstrdup_quotable(const char *src, gfp_t gfp);
char *kstrdup_quotable_cmdline(struct task_struct *task, gfp_t gfp);
char *kstrdup_quotable_file(struct file *file, gfp_t gfp);

char **kasprintf_strarray(gfp_t gfp, const char *prefix, size_t n);
void kfree_strarray(char **array, size_t n);
char **devm_kasprintf_strarray(struct device *dev, const char *prefix, size_t n);
void devm_kfree_strarray(struct device *dev, void *res);

int parse_int_array_user(const char __user *from, size_t count, int **array);

// Source and destination are the same buffer and the size passed is 0, so the caller states no
// bound here.
inline int string_unescape_inplace(char *buf, unsigned int flags) { return string_unescape(buf, buf, 0, flags); }
inline int string_unescape_any(char *src, char *dst, size_t size) { return string_unescape(src, dst, size, UNESCAPE_ANY); }

KERNEL_END
