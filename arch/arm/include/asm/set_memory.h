// Permission changes on module and vmalloc memory, by whole pages: 0, or
// -EINVAL for a range outside both areas.
#pragma once
#include "morva/types.h"

KERNEL_BEGIN

int set_memory_ro(unsigned long addr, int numpages);
int set_memory_rw(unsigned long addr, int numpages);
int set_memory_x(unsigned long addr, int numpages);
int set_memory_nx(unsigned long addr, int numpages);
// Sets or clears the valid bit of every entry, without the area check.
int set_memory_valid(unsigned long addr, int numpages, int enable);

KERNEL_END
