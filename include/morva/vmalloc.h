// Virtually contiguous allocations for buffers too large for kmalloc.
#pragma once
#include "morva/types.h"
#include "morva/gfp.h"

KERNEL_BEGIN

// Weak references in the image until the vmalloc code is there.
#ifdef MORVA_HOSTED
#define __vmalloc_service
#else
#define __vmalloc_service __weak
#endif
void *vmalloc_noprof(unsigned long size) __vmalloc_service;
void *vzalloc_node_noprof(unsigned long size, int node) __vmalloc_service;
void vfree(const void *addr) __vmalloc_service;
bool is_vmalloc_addr(const void *addr) __vmalloc_service;

inline void *vmalloc(unsigned long size) { return vmalloc_noprof(size); }
inline void *vzalloc(unsigned long size) { return vzalloc_node_noprof(size, -1); }

KERNEL_END
