// In-place heap sort with caller-supplied compare and swap.
//
// swap may be NULL (chosen by element size) or one of the selectors below;
// SWAP_WRAPPER is what sort() uses to call two-argument callbacks through
// sort_r (priv then points to a struct wrapper).
#pragma once
#include "morva/types.h"

KERNEL_BEGIN

typedef int (*cmp_r_func_t)(const void *a, const void *b, const void *priv);
typedef void (*swap_r_func_t)(void *a, void *b, int size, const void *priv);
typedef int (*cmp_func_t)(const void *a, const void *b);
typedef void (*swap_func_t)(void *a, void *b, int size);

void sort_r(void *base, size_t num, size_t size, cmp_r_func_t cmp_func, swap_r_func_t swap_func, const void *priv);
void sort(void *base, size_t num, size_t size, cmp_func_t cmp_func, swap_func_t swap_func);

KERNEL_END

// Swap selectors: small integers instead of functions.
#define SWAP_WORDS_64 ((::kernel::swap_r_func_t)0)
#define SWAP_WORDS_32 ((::kernel::swap_r_func_t)1)
#define SWAP_BYTES ((::kernel::swap_r_func_t)2)
#define SWAP_WRAPPER ((::kernel::swap_r_func_t)3)
