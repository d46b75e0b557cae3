// Resources: ranges of bus or physical addresses, port numbers, interrupts
// or DMA channels that a device uses, and the region requests drivers make
// in the resource trees.
#pragma once
#include "morva/types.h"

KERNEL_BEGIN

// Start and end inclusive. The resource tree adds its links behind these.
struct resource {
	resource_size_t start;
	resource_size_t end;
	const char *name;
	unsigned long flags;
};

#define IORESOURCE_TYPE_BITS 0x00001f00u
#define IORESOURCE_IO 0x00000100u
#define IORESOURCE_MEM 0x00000200u
#define IORESOURCE_IRQ 0x00000400u
#define IORESOURCE_DMA 0x00000800u
#define IORESOURCE_BUS 0x00001000u
#define IORESOURCE_PREFETCH 0x00002000u
#define IORESOURCE_MEM_64 0x00100000u
#define IORESOURCE_WINDOW 0x00200000u
#define IORESOURCE_DISABLED 0x10000000u
#define IORESOURCE_UNSET 0x20000000u
// Memory resource that must be mapped non-posted (type-specific bit).
#define IORESOURCE_MEM_NONPOSTED 0x00000080u

inline resource_size_t resource_size(const struct resource *res) { return res->end - res->start + 1; }
inline unsigned long resource_type(const struct resource *res) { return res->flags & IORESOURCE_TYPE_BITS; }

// Root of the physical memory resource tree.
extern struct resource iomem_resource;

struct device;
// Device-managed region requests; the region goes when the driver detaches.
struct resource *__devm_request_region(struct device *dev, struct resource *parent, resource_size_t start,
				       resource_size_t n, const char *name);
void __devm_release_region(struct device *dev, struct resource *parent, resource_size_t start, resource_size_t n);

inline struct resource *devm_request_mem_region(struct device *dev, resource_size_t start, resource_size_t n,
						const char *name)
{
	return __devm_request_region(dev, &iomem_resource, start, n, name);
}
inline void devm_release_mem_region(struct device *dev, resource_size_t start, resource_size_t n)
{
	__devm_release_region(dev, &iomem_resource, start, n);
}

KERNEL_END
