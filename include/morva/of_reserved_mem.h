// Reserved-memory regions: the children of "/reserved-memory", set aside at
// fixed places or placed at boot, recorded one per region and bound to the
// devices that name them in "memory-region".
#pragma once
#include "morva/types.h"

KERNEL_BEGIN

struct device;
struct device_node;
struct reserved_mem;

struct reserved_mem_ops {
	int (*device_init)(struct reserved_mem *rmem, struct device *dev);
	void (*device_release)(struct reserved_mem *rmem, struct device *dev);
};

struct reserved_mem {
	const char *name;
	unsigned long fdt_node;
	const struct reserved_mem_ops *ops;
	phys_addr_t base;
	phys_addr_t size;
	void *priv;
};

typedef int (*reservedmem_of_init_fn)(struct reserved_mem *rmem);

constexpr int MAX_RESERVED_REGIONS = 64;

// The record array: the static one at first, then a right-sized copy.
extern struct reserved_mem *reserved_mem;
extern int total_reserved_mem_cnt;
extern int reserved_mem_count;

int fdt_scan_reserved_mem(void);
void fdt_scan_reserved_mem_reg_nodes(void);
void fdt_reserved_mem_save_node(unsigned long node, const char *uname, phys_addr_t base, phys_addr_t size);
int early_init_dt_alloc_reserved_memory_arch(phys_addr_t size, phys_addr_t align, phys_addr_t start,
					     phys_addr_t end, bool nomap, phys_addr_t *res_base);
int __reserved_mem_check_root(unsigned long node);
int __rmem_cmp(const void *a, const void *b);

struct reserved_mem *of_reserved_mem_lookup(struct device_node *np);
int of_reserved_mem_device_init_by_idx(struct device *dev, struct device_node *np, int idx);
int of_reserved_mem_device_init_by_name(struct device *dev, struct device_node *np, const char *name);
void of_reserved_mem_device_release(struct device *dev);

// Set-up handlers of "shared-dma-pool" regions: a contiguous area for
// reusable ones, a coherent pool for no-map ones. They come with the DMA
// core; a missing one is skipped.
int rmem_cma_setup(struct reserved_mem *rmem) __weak;
int rmem_dma_setup(struct reserved_mem *rmem) __weak;

KERNEL_END
