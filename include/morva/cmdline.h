// Boot command-line helpers: integers and integer lists, memory sizes,
// comma-separated flags, param=value words, argument vectors.
#pragma once
#include "morva/types.h"
#include "morva/gfp.h"

KERNEL_BEGIN

int get_option(char **str, int *pint);
char *get_options(const char *str, int nints, int *ints);
unsigned long long memparse(const char *ptr, char **retptr);
bool parse_option_str(const char *str, const char *option);
char *next_arg(char *args, char **param, char **val);

char **argv_split(gfp_t gfp, const char *str, int *argcp);
void argv_free(char **argv);

KERNEL_END
