// Binary search of a sorted array; any of several equal elements may be
// returned.
#pragma once
#include "morva/sort.h"

KERNEL_BEGIN

void *bsearch(const void *key, const void *base, size_t num, size_t size, cmp_func_t cmp);

KERNEL_END
