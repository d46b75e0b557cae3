// Executable memory ranges: the architecture's description of where each
// kind of code and data is allocated (see mm/execmem.cpp).
#pragma once
#include "morva/types.h"
#include "morva/vmalloc.h"

KERNEL_BEGIN

struct execmem_range {
	unsigned long start, end;
	unsigned long fallback_start, fallback_end; // 0: no fallback
	pgprot_t pgprot;
	unsigned int alignment;
	unsigned int flags;
};

struct execmem_info {
	struct execmem_range ranges[EXECMEM_TYPE_MAX];
};

// The architecture's ranges, or null for the vmalloc area with executable pages.
struct execmem_info *execmem_arch_setup(void);
extern struct execmem_info *execmem_info;

KERNEL_END
