// Device-tree address translation: "reg" (or a PCI bus's
// "assigned-addresses") through every "ranges" up to the root, DMA
// addresses through "dma-ranges", resources and mappings of entries, the
// range parser, DMA maps and coherency.
#define pr_fmt(fmt) "OF: " fmt
#include "morva/of_address.h"
#include "morva/errno.h"
#include "morva/io.h"
#include "morva/ioport.h"
#include "morva/logic_pio.h"
#include "morva/printk.h"
#include "morva/slab.h"
#include "morva/string.h"

// Turns device-tree addresses into CPU addresses by walking from a node towards the root and
// rewriting a small cell buffer at each bus crossing. The of_busses table supplies the rules of
// each bus: cell counts, matching against a range entry, rewriting the buffer, decoding flags.
// __of_translate_address drives the walk and takes the parent rule and the property name as
// arguments, so the CPU and DMA directions share it. The range parser sends each entry's
// parent-side address through the same walk, and the DMA functions are built on the parser. A
// failed translation travels as OF_BAD_ADDR.
KERNEL_BEGIN

bool dma_default_coherent;

namespace {

// Also the size of the stack buffer in __of_translate_address, so a count must pass this bound
// before cells are copied there.
constexpr int OF_MAX_ADDR_CELLS = 4;
// A size count of zero is refused because a range without size cells covers nothing;
// __of_get_address, which only reads an entry, accepts zero.
constexpr bool of_check_counts(int na, int ns) { return na > 0 && na <= OF_MAX_ADDR_CELLS && ns > 0; }

// PCI address word: space code in bits 24-25, prefetchable in bit 30.
constexpr u32 PCI_SPACE_SHIFT = 24;
constexpr u32 PCI_SPACE_MASK = 3;
constexpr u32 PCI_SPACE_IO = 1;
constexpr u32 PCI_SPACE_MEM32 = 2;
constexpr u32 PCI_SPACE_MEM64 = 3;
constexpr u32 PCI_PREFETCH = 1u << 30;
// Configuration offset of the first BAR; BAR n sits at 0x10 + 4 * n, so BAR 2 is at 0x18.
constexpr u32 PCI_BASE_ADDRESS_0 = 0x10;
constexpr u32 ISA_IO_SPACE = 1u << 0;

} // namespace

// Rules for one kind of bus. map returns the offset of addr inside one range entry, or
// OF_BAD_ADDR; translate then adds that offset, in place, to the parent-side base. na and ns count
// cells on the child side, pna on the parent side, and fna is the number of leading flag cells
// that are not part of the number.
struct of_bus {
	const char *name;
	const char *addresses;
	// Null accepts any node, which makes such an entry the fallback.
	bool (*match)(struct device_node *parent);
	// Gets the child whose address is being read, not the bus node itself.
	void (*count_cells)(struct device_node *child, int *addrc, int *sizec);
	u64 (*map)(const __be32 *addr, const __be32 *range, int na, int ns, int pna, int fna);
	int (*translate)(__be32 *addr, u64 offset, int na);
	int flag_cells;
	unsigned int (*get_flags)(const __be32 *addr);
};

namespace {

// ---------------------------------------------------------------------------
// Bus kinds.

void of_bus_default_count_cells(struct device_node *dev, int *addrc, int *sizec)
{
	if (addrc)
		*addrc = of_n_addr_cells(dev);
	if (sizec)
		*sizec = of_n_size_cells(dev);
}

// An entry holds the child address (na cells), the parent address (pna) and the size (ns). With
// child base 0x1000 and size 0x100, address 0x1040 gives offset 0x40, while 0x1100 gives 0x100,
// which is not below the size and so fails.
u64 of_bus_default_map(const __be32 *addr, const __be32 *range, int na, int ns, int pna, int fna)
{
	u64 cp = of_read_number(range + fna, na - fna);
	u64 s = of_read_number(range + na + pna, ns);
	u64 da = of_read_number(addr + fna, na - fna);
	// Compared as an offset because cp + s could wrap for a range ending at the top of the 64-bit
	// space; the first test keeps the subtraction from going below zero.
	if (da < cp || da - cp >= s)
		return OF_BAD_ADDR;
	return da - cp;
}

// Adds in 64 bits and writes back at most two cells, high one first. With na 2, the cells 0 and
// 0xfffffff0 plus 0x20 become 1 and 0x10.
int of_bus_default_translate(__be32 *addr, u64 offset, int na)
{
	u64 a = of_read_number(addr, na);
	memset(addr, 0, (size_t)na * 4);
	a += offset;
	if (na > 1)
		addr[na - 2] = cpu_to_be32((u32)(a >> 32));
	addr[na - 1] = cpu_to_be32((u32)a);
	return 0;
}

unsigned int of_bus_default_get_flags(const __be32 *addr) { return IORESOURCE_MEM; }

bool of_bus_default_flags_match(struct device_node *np) { return of_bus_n_addr_cells(np) == 3; }

// The whole flag cell must be equal; both sides are big-endian, so they are compared without
// conversion.
u64 of_bus_default_flags_map(const __be32 *addr, const __be32 *range, int na, int ns, int pna, int fna)
{
	if (*addr != *range)
		return OF_BAD_ADDR;
	return of_bus_default_map(addr, range, na, ns, pna, fna);
}

// Steps over the flag cell, so the offset goes only into the number behind it and the flags copied
// from the range entry survive.
int of_bus_default_flags_translate(__be32 *addr, u64 offset, int na)
{
	return of_bus_default_translate(addr + 1, offset, na - 1);
}

// The flag cell is used as resource flags just as it stands, with no decoding.
unsigned int of_bus_default_flags_get_flags(const __be32 *addr) { return be32_to_cpup(addr); }

// Decodes the first PCI address cell: 0x42000000 has space code 2 and bit 30 set, giving memory
// plus prefetch, and 0x01000000 gives I/O. Space code 0 sets no type, and __of_address_to_resource
// turns such an entry down.
unsigned int of_bus_pci_get_flags(const __be32 *addr)
{
	unsigned int flags = 0;
	u32 w = be32_to_cpup(addr);
	switch ((w >> PCI_SPACE_SHIFT) & PCI_SPACE_MASK) {
	case PCI_SPACE_IO:
		flags |= IORESOURCE_IO;
		break;
	case PCI_SPACE_MEM64:
		flags |= IORESOURCE_MEM_64_FLAG;
		// 64-bit memory is still memory, so it must also gain IORESOURCE_MEM.
		fallthrough;
	case PCI_SPACE_MEM32:
		flags |= IORESOURCE_MEM;
		break;
	}
	if (w & PCI_PREFETCH)
		flags |= IORESOURCE_PREFETCH_FLAG;
	return flags;
}

// A node named pcie is accepted without device_type; the static flag limits the warning to the
// first such node.
bool of_bus_pci_match(struct device_node *np)
{
	const char *type = (const char *)of_get_property(np, "device_type", nullptr);
	if (type && (!strcmp(type, "pci") || !strcmp(type, "pciex") || !strcmp(type, "vci") || !strcmp(type, "ht")))
		return true;
	if (of_node_name_eq(np, "pcie")) {
		static bool warned;
		if (!warned) {
			warned = true;
			pr_warn("%pOF: Missing device_type\n", np);
		}
		return true;
	}
	return false;
}

// The counts are fixed at one flag cell plus a 64-bit address, and a 64-bit size, so the node's
// own cell properties are not consulted.
void of_bus_pci_count_cells(struct device_node *np, int *addrc, int *sizec)
{
	if (addrc)
		*addrc = 3;
	if (sizec)
		*sizec = 2;
}

// Only the memory and I/O bits have to agree, so a prefetchable or 64-bit address can still fall
// in a plain 32-bit memory window, but equal numbers in different spaces do not match.
u64 of_bus_pci_map(const __be32 *addr, const __be32 *range, int na, int ns, int pna, int fna)
{
	unsigned int af = of_bus_pci_get_flags(addr);
	unsigned int rf = of_bus_pci_get_flags(range);
	if ((af ^ rf) & (IORESOURCE_MEM | IORESOURCE_IO))
		return OF_BAD_ADDR;
	return of_bus_default_map(addr, range, na, ns, pna, fna);
}

bool of_bus_isa_match(struct device_node *np) { return of_node_name_eq(np, "isa"); }

void of_bus_isa_count_cells(struct device_node *child, int *addrc, int *sizec)
{
	if (addrc)
		*addrc = 2;
	if (sizec)
		*sizec = 1;
}

u64 of_bus_isa_map(const __be32 *addr, const __be32 *range, int na, int ns, int pna, int fna)
{
	// The mask is converted instead of the cells: both operands are big-endian, so bit 0 has to be
	// moved to its place in that order.
	if ((*addr ^ *range) & cpu_to_be32(ISA_IO_SPACE))
		return OF_BAD_ADDR;
	return of_bus_default_map(addr, range, na, ns, pna, fna);
}

unsigned int of_bus_isa_get_flags(const __be32 *addr)
{
	return be32_to_cpup(addr) & ISA_IO_SPACE ? IORESOURCE_IO : IORESOURCE_MEM;
}

// The order matters, since of_match_bus takes the first hit. A PCI node with three address cells
// would also satisfy default-flags, so pci comes earlier, and the entry without a match function
// must stay last.
const struct of_bus of_busses[] = {
	{"pci", "assigned-addresses", of_bus_pci_match, of_bus_pci_count_cells, of_bus_pci_map,
	 of_bus_default_flags_translate, 1, of_bus_pci_get_flags},
	{"isa", "reg", of_bus_isa_match, of_bus_isa_count_cells, of_bus_isa_map, of_bus_default_flags_translate, 1,
	 of_bus_isa_get_flags},
	{"default-flags", "reg", of_bus_default_flags_match, of_bus_default_count_cells, of_bus_default_flags_map,
	 of_bus_default_flags_translate, 1, of_bus_default_flags_get_flags},
	{"default", "reg", nullptr, of_bus_default_count_cells, of_bus_default_map, of_bus_default_translate, 0,
	 of_bus_default_get_flags},
};

const struct of_bus *of_match_bus(struct device_node *np)
{
	for (const struct of_bus &bus : of_busses)
		if (!bus.match || bus.match(np))
			return &bus;
	return &of_busses[sizeof(of_busses) / sizeof(of_busses[0]) - 1];
}

bool is_dma_ranges(const char *rprop) { return !strcmp(rprop, "dma-ranges"); }

// Crosses one level: from the node's bus into its parent's. True on failure.
bool of_translate_one(struct device_node *parent, const struct of_bus *bus, const struct of_bus *pbus, __be32 *addr,
		      int na, int ns, int pna, const char *rprop)
{
	int rlen;
	u64 offset = OF_BAD_ADDR;
	const __be32 *ranges = (const __be32 *)of_get_property(parent, rprop, &rlen);
	// Without "ranges" the child bus is not reachable from its parent, so a CPU translation fails
	// here; a missing "dma-ranges" is taken as a one-to-one step.
	if (!ranges && !is_dma_ranges(rprop))
		return true;
	if (!ranges || rlen == 0) {
		// One-to-one step: the old number becomes the offset and its cells are zeroed, so
		// translate adds it to zero. The parent bus's flag cells are left as they are.
		offset = of_read_number(addr, na);
		memset(addr + pbus->flag_cells, 0, (size_t)(pna - pbus->flag_cells) * 4);
	} else {
		rlen /= 4;
		// Cells in one entry, for example 3 + 2 + 2 = 7; a trailing partial entry fails the loop
		// test and is ignored.
		int rone = na + pna + ns;
		for (; rlen >= rone; rlen -= rone, ranges += rone) {
			offset = bus->map(addr, ranges, na, ns, pna, bus->flag_cells);
			if (offset != OF_BAD_ADDR)
				break;
		}
		if (offset == OF_BAD_ADDR)
			return true;
		// The loop broke before advancing, so ranges still points at the matching entry, and its
		// parent base replaces the child address.
		memcpy(addr, ranges + na, (size_t)pna * 4);
	}
	return pbus->translate(addr, offset, pna) != 0;
}

typedef struct device_node *(*parent_fn)(const struct device_node *);

// Returns an address on the root bus or OF_BAD_ADDR. If *host comes back non-null, the result is
// instead a bus address on that I/O host and the caller owns the reference. in_addr must hold as
// many cells as the bus above dev calls for.
u64 __of_translate_address(struct device_node *dev, parent_fn get_parent, const __be32 *in_addr,
			   const char *rprop, struct device_node **host)
{
	__be32 addr[OF_MAX_ADDR_CELLS];
	int na, ns, pna, pns;
	u64 result = OF_BAD_ADDR;

	*host = nullptr;
	of_node_get(dev);
	struct device_node *parent = get_parent(dev);
	if (!parent)
		goto bail;
	{
		const struct of_bus *bus = of_match_bus(parent);
		bus->count_cells(dev, &na, &ns);
		if (!of_check_counts(na, ns))
			goto bail;
		memcpy(addr, in_addr, (size_t)na * 4);

		// A DMA parent can come from a phandle and lead back to a node already visited, so the
		// steps are bounded; running out leaves the result at OF_BAD_ADDR.
		for (int hops = 0;; hops++) {
			of_node_put(dev);
			dev = parent;
			parent = hops < OF_MAX_PHANDLE_HOPS ? get_parent(dev) : nullptr;
			if (!parent && hops >= OF_MAX_PHANDLE_HOPS)
				break;
			// No parent means dev is the root, so the buffer already holds a root address.
			if (!parent) {
				result = of_read_number(addr, na);
				break;
			}

			// An indirect port-I/O host ends the walk; its bus address
			// (without the space cell) is the result.
			struct logic_pio_hwaddr *iorange = find_io_range_by_fwnode(&dev->fw_handle);
			if (iorange && iorange->flags != LOGIC_PIO_CPU_MMIO) {
				result = of_read_number(addr + 1, na - 1);
				*host = of_node_get(dev);
				break;
			}

			const struct of_bus *pbus = of_match_bus(parent);
			pbus->count_cells(dev, &pna, &pns);
			// of_translate_one writes pna cells into the buffer, so the count is checked before
			// the call.
			if (!of_check_counts(pna, pns)) {
				pr_err("Bad cell count for %pOF\n", dev);
				break;
			}
			if (of_translate_one(dev, bus, pbus, addr, na, ns, pna, rprop))
				break;
			// The parent side of this crossing is the child side of the next one.
			na = pna;
			ns = pns;
			bus = pbus;
		}
	}
bail:
	of_node_put(parent);
	of_node_put(dev);
	return result;
}

struct device_node *of_get_parent_rule(const struct device_node *np) { return of_get_parent(np); }

// A device may name its path to memory through an "interconnects" entry called "dma-mem";
// otherwise the tree parent serves. Either way the caller gets a reference.
struct device_node *__of_get_dma_parent(const struct device_node *np)
{
	struct of_phandle_args args;
	int index = of_property_match_string(np, "interconnect-names", "dma-mem");
	if (index >= 0 && !of_parse_phandle_with_args(np, "interconnects", "#interconnect-cells", index, &args))
		return args.node;
	return of_get_parent(np);
}

// Consumes the reference on np and returns one on the parent, so a climbing loop can assign the
// result back to its own variable.
struct device_node *of_get_next_dma_parent(struct device_node *np)
{
	struct device_node *parent = __of_get_dma_parent(np);
	of_node_put(np);
	return parent;
}

// Yields a logical port number, not a CPU address. With a host, taddr is that host's bus address
// and is looked up per host; without one it is the CPU address of a memory-mapped window.
u64 of_translate_ioport(struct device_node *dev, const __be32 *in_addr, u64 size)
{
	struct device_node *host;
	u64 taddr = __of_translate_address(dev, of_get_parent_rule, in_addr, "ranges", &host);
	unsigned long port;
	if (host) {
		port = logic_pio_trans_hwaddr(&host->fw_handle, taddr, size);
		of_node_put(host);
	} else {
		if (taddr == OF_BAD_ADDR)
			return OF_BAD_ADDR;
		port = logic_pio_trans_cpuaddr(taddr);
	}
	if (port == (unsigned long)-1)
		return OF_BAD_ADDR;
	return port;
}

// Start 0x1000 with size 0x100 ends at 0x10ff. Size 0 ends at start - 1, so resource_size gives 0,
// even for start 0 where the end wraps.
int __of_address_resource_bounds(struct resource *r, u64 start, u64 size)
{
	r->start = start;
	if (!size) {
		r->end = start - 1;
		return 0;
	}
	if (start + size - 1 < start)
		return -EOVERFLOW;
	r->end = start + size - 1;
	return 0;
}

// index selects by position and bar_no by PCI BAR; a negative value turns that search off. After
// -EOVERFLOW the resource is partly filled, so use r only when 0 is returned.
int __of_address_to_resource(struct device_node *dev, int index, int bar_no, struct resource *r)
{
	u64 taddr, size;
	unsigned int flags;
	const char *name = nullptr;
	const __be32 *addrp = __of_get_address(dev, index, bar_no, &size, &flags);
	if (!addrp)
		return -EINVAL;
	if (index >= 0)
		of_property_read_string_index(dev, "reg-names", index, &name);
	if (flags & IORESOURCE_MEM)
		taddr = of_translate_address(dev, addrp);
	else if (flags & IORESOURCE_IO)
		taddr = of_translate_ioport(dev, addrp, size);
	else
		return -EINVAL;
	if (taddr == OF_BAD_ADDR)
		return -EINVAL;
	memset(r, 0, sizeof(*r));
	r->flags = flags;
	// The name is borrowed from the property or the node, not copied, so it must not be used once
	// they are gone.
	r->name = name ? name : dev->path_component;
	return __of_address_resource_bounds(r, taddr, size);
}

} // namespace

// A bus address on an indirect I/O host is not a CPU address, so that outcome is turned into a
// failure and the host reference dropped.
u64 of_translate_address(struct device_node *dev, const __be32 *in_addr)
{
	struct device_node *host;
	u64 ret = __of_translate_address(dev, of_get_parent_rule, in_addr, "ranges", &host);
	if (host) {
		of_node_put(host);
		return OF_BAD_ADDR;
	}
	return ret;
}

u64 of_translate_dma_address(struct device_node *dev, const __be32 *in_addr)
{
	struct device_node *host;
	u64 ret = __of_translate_address(dev, __of_get_dma_parent, in_addr, "dma-ranges", &host);
	if (host) {
		of_node_put(host);
		return OF_BAD_ADDR;
	}
	return ret;
}

// Reads one address and size pair and returns the position just after it, so a caller can step
// through a list: two address cells and one size cell advance it by three. On failure it returns
// null and leaves start and length untouched.
const __be32 *of_translate_dma_region(struct device_node *dev, const __be32 *prop, phys_addr_t *start, size_t *length)
{
	struct device_node *parent = __of_get_dma_parent(dev);
	if (!parent)
		return nullptr;
	int na = of_bus_n_addr_cells(parent);
	int ns = of_bus_n_size_cells(parent);
	of_node_put(parent);
	u64 address = of_translate_dma_address(dev, prop);
	if (address == OF_BAD_ADDR)
		return nullptr;
	u64 size = of_read_number(prop + na, ns);
	if (start)
		*start = address;
	if (length)
		*length = (size_t)size;
	return prop + na + ns;
}

// The result points into the property itself. size and flags may be null. For a child of a PCI bus
// the entries come from "assigned-addresses", so an index counts entries there and not in "reg".
const __be32 *__of_get_address(struct device_node *dev, int index, int bar_no, u64 *size, unsigned int *flags)
{
	int psize, onesize, i;
	int na, ns;
	struct device_node *parent = of_get_parent(dev);
	if (!parent)
		return nullptr;
	const struct of_bus *bus = of_match_bus(parent);
	if (strcmp(bus->name, "pci") && bar_no >= 0) {
		of_node_put(parent);
		return nullptr;
	}
	bus->count_cells(dev, &na, &ns);
	of_node_put(parent);
	// The size count is bounded too: a huge one from the tree would make
	// the entry length wrap.
	if (na <= 0 || na > OF_MAX_ADDR_CELLS || ns < 0 || ns > OF_MAX_ADDR_CELLS)
		return nullptr;

	const __be32 *prop = (const __be32 *)of_get_property(dev, bus->addresses, &psize);
	if (!prop)
		return nullptr;
	psize /= 4;
	onesize = na + ns;
	for (i = 0; psize >= onesize; psize -= onesize, prop += onesize, i++) {
		u32 val = be32_to_cpup(prop);
		// The low byte of a PCI address cell is the configuration offset of the BAR, so bar_no 1
		// matches 0x14.
		if ((bar_no >= 0 && (val & 0xff) == (u32)bar_no * 4 + PCI_BASE_ADDRESS_0) || (index >= 0 && i == index)) {
			if (size)
				*size = of_read_number(prop + na, ns);
			if (flags)
				*flags = bus->get_flags(prop);
			return prop;
		}
	}
	return nullptr;
}

// Gives the address as the parent bus sees it, with no "ranges" applied, unlike
// of_address_to_resource.
int of_property_read_reg(struct device_node *np, int idx, u64 *addr, u64 *size)
{
	const __be32 *prop = of_get_address(np, idx, size, nullptr);
	if (!prop)
		return -EINVAL;
	*addr = of_read_number(prop, of_n_addr_cells(np));
	return 0;
}

int of_address_to_resource(struct device_node *dev, int index, struct resource *r)
{
	return __of_address_to_resource(dev, index, -1, r);
}

void __iomem *of_iomap(struct device_node *np, int index)
{
	struct resource res;
	if (of_address_to_resource(np, index, &res))
		return nullptr;
	if (res.flags & IORESOURCE_MEM_NONPOSTED_FLAG)
		return nullptr;
	return ioremap(res.start, (size_t)resource_size(&res));
}

// ---------------------------------------------------------------------------
// Range parsing.

namespace {

// na and ns describe the node's own bus and pna the bus above it, hence the two kinds of cell
// lookup. On -ENOENT range stays null, so of_pci_range_parser_one ends at once and callers may
// ignore the return value.
int parser_init(struct of_pci_range_parser *parser, struct device_node *node, const char *name)
{
	int rlen;
	parser->node = node;
	parser->pna = of_n_addr_cells(node);
	parser->na = of_bus_n_addr_cells(node);
	parser->ns = of_bus_n_size_cells(node);
	parser->dma = is_dma_ranges(name);
	parser->bus = of_match_bus(node);
	parser->range = (const __be32 *)of_get_property(node, name, &rlen);
	if (!parser->range)
		return -ENOENT;
	parser->end = parser->range + rlen / 4;
	return 0;
}

// One entry read at the parser's position, without advancing.
void read_range(const struct of_pci_range_parser *parser, struct of_pci_range *range)
{
	int na = parser->na, ns = parser->ns;
	int busflag_na = parser->bus->flag_cells;
	range->flags = parser->bus->get_flags(parser->range);
	range->bus_addr = of_read_number(parser->range + busflag_na, na - busflag_na);
	// The parent-side address belongs to the bus the node sits on, so the walk starts from the
	// node itself. If it fails, cpu_addr is OF_BAD_ADDR and the entry is still delivered.
	if (parser->dma)
		range->cpu_addr = of_translate_dma_address(parser->node, parser->range + na);
	else
		range->cpu_addr = of_translate_address(parser->node, parser->range + na);
	range->size = of_read_number(parser->range + parser->pna + na, ns);
}

// The counts come from the tree and set the length of every read. With na below flag_cells,
// read_range would ask for a negative number of address cells.
bool parser_cells_ok(const struct of_pci_range_parser *parser)
{
	return parser->na > 0 && parser->na <= OF_MAX_ADDR_CELLS && parser->pna > 0 &&
	       parser->pna <= OF_MAX_ADDR_CELLS && parser->ns >= 0 && parser->ns <= OF_MAX_ADDR_CELLS &&
	       parser->na >= parser->bus->flag_cells;
}

} // namespace

int of_pci_range_parser_init(struct of_pci_range_parser *parser, struct device_node *node)
{
	return parser_init(parser, node, "ranges");
}

int of_pci_dma_range_parser_init(struct of_pci_range_parser *parser, struct device_node *node)
{
	return parser_init(parser, node, "dma-ranges");
}

// Returns null at the end. Two entries of size 0x1000 with equal flags, bus 0 to CPU 0x80000000
// and bus 0x1000 to CPU 0x80001000, come back as one of size 0x2000.
struct of_pci_range *of_pci_range_parser_one(struct of_pci_range_parser *parser, struct of_pci_range *range)
{
	int np = parser->pna + parser->na + parser->ns;
	// range is tested before end because end is not set when the property was missing.
	if (!range || !parser->range || !parser_cells_ok(parser) || parser->end - parser->range < np)
		return nullptr;
	read_range(parser, range);
	parser->range += np;

	// Entries that continue this one in bus and CPU address are merged.
	while (parser->end - parser->range >= np) {
		struct of_pci_range next;
		read_range(parser, &next);
		if (next.flags != range->flags || next.bus_addr != range->bus_addr + range->size ||
		    next.cpu_addr != range->cpu_addr + range->size)
			break;
		range->size += next.size;
		parser->range += np;
	}
	return range;
}

// ---------------------------------------------------------------------------
// DMA.

int of_dma_get_range(struct device_node *np, const struct bus_dma_region **map)
{
	struct device_node *node = of_node_get(np);
	const __be32 *ranges = nullptr;
	struct of_pci_range_parser parser;
	struct of_pci_range range;
	int len, num_ranges = 0, used = 0;
	int ret = -ENODEV;

	// The device itself may lack "dma-ranges"; from its DMA parent up every
	// node must have one, an empty one being a one-to-one step.
	for (int hops = 0; node && hops <= OF_MAX_PHANDLE_HOPS; hops++) {
		ranges = (const __be32 *)of_get_property(node, "dma-ranges", &len);
		if (!ranges && node != np)
			break;
		if (ranges && len > 0)
			break;
		// An empty property is a step, not a find; clearing the pointer keeps it from passing for
		// one if the hop limit ends the loop.
		ranges = nullptr;
		node = of_get_next_dma_parent(node);
	}
	if (!node || !ranges) {
		ret = -ENODEV;
		goto out;
	}

	of_pci_dma_range_parser_init(&parser, node);
	while (of_pci_range_parser_one(&parser, &range))
		num_ranges++;

	{
		// The extra element stays zeroed and ends the table. The count includes entries that later
		// fail to translate, so the table can be larger than needed but not too small.
		struct bus_dma_region *r =
			(struct bus_dma_region *)kcalloc((size_t)num_ranges + 1, sizeof(*r), GFP_KERNEL);
		if (!r) {
			ret = -ENOMEM;
			goto out;
		}
		const struct bus_dma_region *first = r;
		// Counting used the parser up, so it is set up again for the second pass.
		of_pci_dma_range_parser_init(&parser, node);
		while (of_pci_range_parser_one(&parser, &range)) {
			if (range.cpu_addr == OF_BAD_ADDR) {
				pr_err("translation of DMA address(%llx) to CPU address failed node(%pOF)\n",
				       (unsigned long long)range.bus_addr, node);
				continue;
			}
			r->cpu_start = range.cpu_addr;
			r->dma_start = range.bus_addr;
			r->size = range.size;
			r++;
			used++;
		}
		// A property whose entries all fail to translate gives -EINVAL, while finding no usable
		// property gives -ENODEV. On success the caller owns the table.
		if (!used) {
			kfree(first);
			ret = -EINVAL;
			goto out;
		}
		*map = first;
		ret = 0;
	}
out:
	of_node_put(node);
	return ret;
}

// The nearest node that states either property decides, going up the DMA parents; on one node
// "dma-coherent" is tested first and wins. Without any statement the global default applies.
bool of_dma_is_coherent(struct device_node *np)
{
	struct device_node *node = of_node_get(np);
	for (int hops = 0; node && hops <= OF_MAX_PHANDLE_HOPS; hops++) {
		if (of_property_read_bool(node, "dma-coherent")) {
			of_node_put(node);
			return true;
		}
		if (of_property_read_bool(node, "dma-noncoherent")) {
			of_node_put(node);
			return false;
		}
		node = of_get_next_dma_parent(node);
	}
	of_node_put(node);
	return dma_default_coherent;
}

// Finds the smallest upper limit among np and its available descendants, so an address up to the
// result lies below each bus's limit. Windows ending at 0xffffffff on one bus and 0x3fffffff on
// another give 0x3fffffff. A null np means the whole tree.
phys_addr_t of_dma_get_max_cpu_address(struct device_node *np)
{
	phys_addr_t max_cpu_addr = (phys_addr_t)-1;
	struct of_pci_range_parser parser;
	struct of_pci_range range;
	int len;

	if (!np)
		np = of_root;
	if (!np)
		return max_cpu_addr;

	const void *ranges = of_get_property(np, "dma-ranges", &len);
	if (ranges && len) {
		of_pci_dma_range_parser_init(&parser, np);
		// Within one node the highest window end counts; zero means no entry could be used, and
		// the node then sets no limit.
		phys_addr_t subtree_max_addr = 0;
		while (of_pci_range_parser_one(&parser, &range)) {
			phys_addr_t cpu_end = range.cpu_addr + range.size - 1;
			if (range.cpu_addr != OF_BAD_ADDR && cpu_end > subtree_max_addr)
				subtree_max_addr = cpu_end;
		}
		if (subtree_max_addr)
			max_cpu_addr = subtree_max_addr;
	}

	struct device_node *child = nullptr;
	while ((child = of_get_next_available_child(np, child))) {
		phys_addr_t subtree_max_addr = of_dma_get_max_cpu_address(child);
		if (max_cpu_addr > subtree_max_addr)
			max_cpu_addr = subtree_max_addr;
	}
	return max_cpu_addr;
}

KERNEL_END
