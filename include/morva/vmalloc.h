// Virtually contiguous allocations for buffers too large for kmalloc.
#pragma once
#include "morva/types.h"
#include "morva/gfp.h"

KERNEL_BEGIN

void *vmalloc_noprof(unsigned long size);
void *vzalloc_node_noprof(unsigned long size, int node);
void vfree(const void *addr);

inline void *vmalloc(unsigned long size) { return vmalloc_noprof(size); }
inline void *vzalloc(unsigned long size) { return vzalloc_node_noprof(size, -1); }

KERNEL_END
