// Addresses of device-tree nodes translated to CPU physical addresses,
// resources and mappings through "ranges", and DMA addresses through
// "dma-ranges".
#pragma once
#include "morva/of.h"
#include "morva/types.h"

#define OF_BAD_ADDR ((::kernel::u64)-1)

KERNEL_BEGIN

struct resource;
struct of_bus;

// A walk over the entries of "ranges" or "dma-ranges".
struct of_pci_range_parser {
	struct device_node *node;
	const struct of_bus *bus;
	const __be32 *range;
	const __be32 *end;
	int na;
	int ns;
	int pna;
	bool dma;
};
#define of_range_parser of_pci_range_parser

struct of_pci_range {
	u64 bus_addr;
	u64 cpu_addr;
	u64 size;
	u32 flags;
};
#define of_range of_pci_range

// One window of a DMA map; a map ends with an entry of size 0.
struct bus_dma_region {
	phys_addr_t cpu_start;
	dma_addr_t dma_start;
	u64 size;
};

// Resource flags an entry's bus kind reports.
constexpr unsigned int IORESOURCE_PREFETCH_FLAG = 0x00002000u;
constexpr unsigned int IORESOURCE_MEM_64_FLAG = 0x00100000u;
constexpr unsigned int IORESOURCE_MEM_NONPOSTED_FLAG = 0x00000080u;

u64 of_translate_address(struct device_node *np, const __be32 *addr);
u64 of_translate_dma_address(struct device_node *dev, const __be32 *in_addr);
const __be32 *of_translate_dma_region(struct device_node *dev, const __be32 *prop, phys_addr_t *start, size_t *length);
const __be32 *__of_get_address(struct device_node *dev, int index, int bar_no, u64 *size, unsigned int *flags);
inline const __be32 *of_get_address(struct device_node *dev, int index, u64 *size, unsigned int *flags)
{
	return __of_get_address(dev, index, -1, size, flags);
}
int of_property_read_reg(struct device_node *np, int idx, u64 *addr, u64 *size);

// 0, or a negative error when the node has no index-th "reg" entry or it
// does not translate.
int of_address_to_resource(struct device_node *dev, int index, struct resource *r);
void __iomem *of_iomap(struct device_node *np, int index);

int of_pci_range_parser_init(struct of_pci_range_parser *parser, struct device_node *node);
int of_pci_dma_range_parser_init(struct of_pci_range_parser *parser, struct device_node *node);
struct of_pci_range *of_pci_range_parser_one(struct of_pci_range_parser *parser, struct of_pci_range *range);
#define of_range_parser_init of_pci_range_parser_init

int of_dma_get_range(struct device_node *np, const struct bus_dma_region **map);
bool of_dma_is_coherent(struct device_node *np);
phys_addr_t of_dma_get_max_cpu_address(struct device_node *np);
extern bool dma_default_coherent;

KERNEL_END
