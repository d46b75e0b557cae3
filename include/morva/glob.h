// Shell-style wildcard matching: '*', '?', '[...]' classes and '\' escapes.
#pragma once
#include "morva/types.h"

KERNEL_BEGIN

bool glob_match(const char *pat, const char *str);
bool glob_match_len(const char *pat, const char *str, size_t len);

KERNEL_END
