// Stable merge sort of a list_head list.
#pragma once
#include "morva/list.h"

KERNEL_BEGIN

typedef int (*list_cmp_func_t)(void *priv, const struct list_head *a, const struct list_head *b);

void list_sort(void *priv, struct list_head *head, list_cmp_func_t cmp);

KERNEL_END
