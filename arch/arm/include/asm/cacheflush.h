// Cache maintenance operation set (ARMv7).
#pragma once
#include "morva/types.h"

#ifndef __ASSEMBLY__
KERNEL_BEGIN

struct cpu_cache_fns {
	void (*flush_icache_all)(void);
	void (*flush_kern_all)(void);
	void (*flush_kern_louis)(void);
	void (*flush_user_all)(void);
	void (*flush_user_range)(unsigned long start, unsigned long end, unsigned int flags);
	int (*coherent_kern_range)(unsigned long start, unsigned long end);
	int (*coherent_user_range)(unsigned long start, unsigned long end);
	void (*flush_kern_dcache_area)(void *addr, size_t size);
	void (*dma_map_area)(const void *start, size_t size, int dir);
	void (*dma_unmap_area)(const void *start, size_t size, int dir);
	void (*dma_flush_range)(const void *start, const void *end);
};
extern struct cpu_cache_fns v7_cache_fns, b15_cache_fns;

void v7_flush_icache_all(void);
void v7_flush_dcache_all(void);
void v7_flush_dcache_louis(void);
void v7_flush_kern_cache_all(void);
void v7_flush_kern_cache_louis(void);
void v7_invalidate_l1(void);
void v7_flush_user_cache_all(void);
void v7_flush_user_cache_range(unsigned long start, unsigned long end, unsigned int flags);
int v7_coherent_kern_range(unsigned long start, unsigned long end);
int v7_coherent_user_range(unsigned long start, unsigned long end);
void v7_flush_kern_dcache_area(void *addr, size_t size);
void v7_dma_map_area(const void *start, size_t size, int dir);
void v7_dma_unmap_area(const void *start, size_t size, int dir);
void v7_dma_flush_range(const void *start, const void *end);
void v7_dma_inv_range(const void *start, const void *end);
void v7_dma_clean_range(const void *start, const void *end);

KERNEL_END
#endif
