// Early remapping through fixed windows, before vmalloc and the kernel's
// page-table allocation exist (boot only; see mm/early_ioremap.cpp).
#pragma once
#include "morva/types.h"
#include "morva/compiler.h"

KERNEL_BEGIN

void early_ioremap_setup(void);
void early_ioremap_reset(void);
int check_early_ioremap_leak(void);
void __iomem *early_ioremap(phys_addr_t phys_addr, unsigned long size);
void *early_memremap(phys_addr_t phys_addr, unsigned long size);
void *early_memremap_ro(phys_addr_t phys_addr, unsigned long size);
void early_iounmap(void __iomem *addr, unsigned long size);
void early_memunmap(void *addr, unsigned long size);
// Bytes copied: all of them, unless a window could not be mapped.
unsigned long copy_from_early_mem(void *dest, phys_addr_t src, unsigned long size);
// Whether a window is in use (the local kmaps share its fixmap slots).
bool early_remap_live(void);

KERNEL_END
