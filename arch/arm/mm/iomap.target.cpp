// The public mapping calls over __arm_ioremap_caller (arch/arm/mm/ioremap.cpp).
// Image only: the hosted board's accessors reach its device models through
// mappings of its own.
#include "asm/io.h"
#include "asm/pgtable.h"
#include "morva/io.h"
#include "morva/vmalloc.h"

KERNEL_BEGIN

void __iomem *ioremap(phys_addr_t phys_addr, size_t size)
{
	return arch_ioremap_caller(phys_addr, size, MEMTYPE_DEVICE, __builtin_return_address(0));
}
void __iomem *ioremap_cache(phys_addr_t phys_addr, size_t size)
{
	return arch_ioremap_caller(phys_addr, size, MEMTYPE_DEVICE_CACHED, __builtin_return_address(0));
}
void __iomem *ioremap_wc(phys_addr_t phys_addr, size_t size)
{
	return arch_ioremap_caller(phys_addr, size, MEMTYPE_DEVICE_WC, __builtin_return_address(0));
}
void __iomem *pci_remap_cfgspace(phys_addr_t phys_addr, size_t size)
{
	return arch_ioremap_caller(phys_addr, size, MEMTYPE_UNCACHED, __builtin_return_address(0));
}
void iounmap(volatile void __iomem *addr) { __arm_iounmap(addr); }
void __iomem *ioport_map(unsigned long port, unsigned int nr) { return __arm_ioport_map(port, nr); }
void ioport_unmap(void __iomem *) {}

KERNEL_END
