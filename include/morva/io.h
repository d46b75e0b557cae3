// Mapping device memory and ports, and the device-managed forms of those
// mappings.
#pragma once
#include "asm/io.h"
#include "morva/types.h"

// The plain calls leave unmapping to the caller, while the devm_ forms take a struct device and
// tie the mapping's lifetime to it, so it is undone when the driver detaches. Each mapping must be
// ended by the call of its own family.
KERNEL_BEGIN

struct device;
struct resource;
// Used only through pointers here, so forward declarations are enough.
struct device_node;

// The architecture's mappings: device memory, write-combining memory and
// the fixed port window. NULL on failure.
void __iomem *ioremap(phys_addr_t phys_addr, size_t size);
void __iomem *ioremap_wc(phys_addr_t phys_addr, size_t size);
// The volatile parameter accepts both plain and volatile-qualified pointers without a cast.
void iounmap(volatile void __iomem *addr);
void __iomem *ioport_map(unsigned long port, unsigned int nr);
void ioport_unmap(void __iomem *addr);

// Kinds of __devm_ioremap_resource.
enum devm_ioremap_type {
	DEVM_IOREMAP = 0,
	DEVM_IOREMAP_UC,
	DEVM_IOREMAP_WC,
	DEVM_IOREMAP_NP,
};

void __iomem *devm_ioremap(struct device *dev, resource_size_t offset, resource_size_t size);
void __iomem *devm_ioremap_uc(struct device *dev, resource_size_t offset, resource_size_t size);
void __iomem *devm_ioremap_wc(struct device *dev, resource_size_t offset, resource_size_t size);
// Ends a managed mapping early. Plain iounmap would leave the device's record in place, and the
// address would be unmapped again at detach.
void devm_iounmap(struct device *dev, void __iomem *addr);
void __iomem *__devm_ioremap_resource(struct device *dev, const struct resource *res, enum devm_ioremap_type type);
void __iomem *devm_ioremap_resource(struct device *dev, const struct resource *res);
void __iomem *devm_ioremap_resource_wc(struct device *dev, const struct resource *res);
void __iomem *devm_of_iomap(struct device *dev, struct device_node *node, int index, resource_size_t *size);
void __iomem *devm_ioport_map(struct device *dev, unsigned long port, unsigned int nr);
void devm_ioport_unmap(struct device *dev, void __iomem *addr);
int devm_arch_phys_wc_add(struct device *dev, unsigned long base, unsigned long size);
int devm_arch_io_reserve_memtype_wc(struct device *dev, resource_size_t start, resource_size_t size);

KERNEL_END
