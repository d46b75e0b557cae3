// Option-pattern matching ("uid=%u", "mode=%o", "name=%s") and converters
// for what a pattern captured.
#pragma once
#include "morva/types.h"

#define MAX_OPT_ARGS 3

KERNEL_BEGIN

struct match_token {
	int token;
	const char *pattern;
};

typedef struct match_token match_table_t[];

// Captured text [from, to) inside the matched string; not terminated.
typedef struct {
	char *from;
	char *to;
} substring_t;

int match_token(char *s, const struct match_token *table, substring_t args[]);
int match_int(substring_t *s, int *result);
int match_uint(substring_t *s, unsigned int *result);
int match_u64(substring_t *s, u64 *result);
int match_octal(substring_t *s, int *result);
int match_hex(substring_t *s, int *result);
bool match_wildcard(const char *pattern, const char *str);
size_t match_strlcpy(char *dest, const substring_t *src, size_t size);
char *match_strdup(const substring_t *s);

KERNEL_END
