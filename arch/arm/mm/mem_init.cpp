// Boot memory to the page allocator, at the memory core's start-up: low
// memory first, then the free pages above it. Apart from the boot-time
// reservations (init.cpp), so that the memory core pulls in only this.
#include "asm/memory.h"
#include "morva/memblock.h"
#include "morva/mm.h"

KERNEL_BEGIN

void mem_init(void)
{
	max_mapnr = max_pfn - PHYS_PFN_OFFSET;
	memblock_free_all();
	memblock_free_highmem();
}

KERNEL_END
