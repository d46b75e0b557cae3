// Resources: ranges of bus or physical addresses, port numbers, interrupts
// or DMA channels that a device uses, and the two resource trees (I/O ports
// and physical memory) that hand them out: firmware inserts what it knows,
// drivers claim busy sub-ranges, memory code asks what a range is.
#pragma once
#include "morva/types.h"
#include "morva/list.h"

KERNEL_BEGIN

// Start and end inclusive. Children of a node are sorted by address and
// never overlap; every child lies inside its parent.
struct resource {
	resource_size_t start;
	resource_size_t end;
	const char *name;
	unsigned long flags;
	unsigned long desc;
	struct resource *parent, *sibling, *child;
};
static_assert(sizeof(struct resource) == 40 || sizeof(void *) != 4);

#define IORESOURCE_BITS 0x000000ffu
#define IORESOURCE_TYPE_BITS 0x00001f00u
#define IORESOURCE_IO 0x00000100u
#define IORESOURCE_MEM 0x00000200u
#define IORESOURCE_REG 0x00000300u
#define IORESOURCE_IRQ 0x00000400u
#define IORESOURCE_DMA 0x00000800u
#define IORESOURCE_BUS 0x00001000u
#define IORESOURCE_PREFETCH 0x00002000u
#define IORESOURCE_READONLY 0x00004000u
#define IORESOURCE_CACHEABLE 0x00008000u
#define IORESOURCE_RANGELENGTH 0x00010000u
#define IORESOURCE_SHADOWABLE 0x00020000u
#define IORESOURCE_SIZEALIGN 0x00040000u
#define IORESOURCE_STARTALIGN 0x00080000u
#define IORESOURCE_MEM_64 0x00100000u
#define IORESOURCE_WINDOW 0x00200000u
#define IORESOURCE_MUXED 0x00400000u
#define IORESOURCE_EXT_TYPE_BITS 0x01000000u
#define IORESOURCE_SYSRAM 0x01000000u
#define IORESOURCE_EXCLUSIVE 0x08000000u
#define IORESOURCE_DISABLED 0x10000000u
#define IORESOURCE_UNSET 0x20000000u
#define IORESOURCE_AUTO 0x40000000u
#define IORESOURCE_BUSY 0x80000000u
// System RAM as a search key.
#define IORESOURCE_SYSTEM_RAM (IORESOURCE_MEM | IORESOURCE_SYSRAM)
static_assert((IORESOURCE_SYSTEM_RAM | IORESOURCE_BUSY) == 0x81000200u);
// Memory resource that must be mapped non-posted (type-specific bit).
#define IORESOURCE_MEM_NONPOSTED 0x00000080u

// Finer kinds of memory (resource.desc).
enum {
	IORES_DESC_NONE = 0,
	IORES_DESC_CRASH_KERNEL = 1,
	IORES_DESC_ACPI_TABLES = 2,
	IORES_DESC_ACPI_NV_STORAGE = 3,
	IORES_DESC_PERSISTENT_MEMORY = 4,
	IORES_DESC_PERSISTENT_MEMORY_LEGACY = 5,
	IORES_DESC_DEVICE_PRIVATE_MEMORY = 6,
	IORES_DESC_RESERVED = 7,
	IORES_DESC_SOFT_RESERVED = 8,
	IORES_DESC_CXL = 9,
};

// region_intersects results.
enum { REGION_INTERSECTS, REGION_DISJOINT, REGION_MIXED };

inline resource_size_t resource_size(const struct resource *res) { return res->end - res->start + 1; }
inline unsigned long resource_type(const struct resource *res) { return res->flags & IORESOURCE_TYPE_BITS; }
inline bool resource_contains(const struct resource *r1, const struct resource *r2)
{
	if (resource_type(r1) != resource_type(r2))
		return false;
	if (r1->flags & IORESOURCE_UNSET || r2->flags & IORESOURCE_UNSET)
		return false;
	return r1->start <= r2->start && r1->end >= r2->end;
}

// The tree roots: I/O ports 0-0xfffff ("PCI IO"), all physical memory ("PCI mem").
extern struct resource ioport_resource;
extern struct resource iomem_resource;
// "iomem=strict": exclusive claims also keep user mappings away.
extern int strict_iomem_checks;

struct resource *request_resource_conflict(struct resource *root, struct resource *new_res);
int request_resource(struct resource *root, struct resource *new_res);
int release_resource(struct resource *old);
void release_child_resources(struct resource *r);
struct resource *insert_resource_conflict(struct resource *parent, struct resource *new_res);
int insert_resource(struct resource *parent, struct resource *new_res);
void insert_resource_expand_to_fit(struct resource *root, struct resource *new_res);
int remove_resource(struct resource *old);
int adjust_resource(struct resource *res, resource_size_t start, resource_size_t size);
resource_size_t resource_alignment(struct resource *res);
struct resource *lookup_resource(struct resource *root, resource_size_t start);

typedef resource_size_t (*resource_alignf)(void *data, const struct resource *res, resource_size_t size,
					   resource_size_t align);
// Where to look for free space and how to place the allocation in a gap.
struct resource_constraint {
	resource_size_t min, max, align;
	resource_alignf alignf;
	void *alignf_data;
};
int allocate_resource(struct resource *root, struct resource *new_res, resource_size_t size, resource_size_t min,
		      resource_size_t max, resource_size_t align, resource_alignf alignf, void *alignf_data);
int find_resource_space(struct resource *root, struct resource *new_res, resource_size_t size,
			struct resource_constraint *constraint);

struct resource *__request_region(struct resource *parent, resource_size_t start, resource_size_t n,
				  const char *name, int flags);
void __release_region(struct resource *parent, resource_size_t start, resource_size_t n);
inline struct resource *request_mem_region(resource_size_t start, resource_size_t n, const char *name)
{
	return __request_region(&iomem_resource, start, n, name, 0);
}
inline struct resource *request_region(resource_size_t start, resource_size_t n, const char *name)
{
	return __request_region(&ioport_resource, start, n, name, 0);
}
inline void release_mem_region(resource_size_t start, resource_size_t n) { __release_region(&iomem_resource, start, n); }
inline void release_region(resource_size_t start, resource_size_t n) { __release_region(&ioport_resource, start, n); }

int region_intersects(resource_size_t start, size_t size, unsigned long flags, unsigned long desc);
int walk_iomem_res_desc(unsigned long desc, unsigned long flags, u64 start, u64 end, void *arg,
			int (*func)(struct resource *, void *));
int walk_system_ram_res(u64 start, u64 end, void *arg, int (*func)(struct resource *, void *));
int walk_system_ram_res_rev(u64 start, u64 end, void *arg, int (*func)(struct resource *, void *));
int walk_mem_res(u64 start, u64 end, void *arg, int (*func)(struct resource *, void *));
int walk_system_ram_range(unsigned long start_pfn, unsigned long nr_pages, void *arg,
			  int (*func)(unsigned long, unsigned long, void *));
int page_is_ram(unsigned long pfn);
int iomem_map_sanity_check(resource_size_t addr, unsigned long size);
bool iomem_is_exclusive(u64 addr);
void reserve_region_with_split(struct resource *root, resource_size_t start, resource_size_t end, const char *name);

// The "ioports"/"iomem" listing: the record after r in depth-first order
// (none at the end), and one line of it; unprivileged readers see zero
// addresses.
struct resource *next_resource_depth_first(struct resource *root, struct resource *r);
int resource_listing_line(char *buf, size_t size, struct resource *root, struct resource *r, bool privileged);

struct device;
// Device-managed claims; the region goes when the driver detaches.
int devm_request_resource(struct device *dev, struct resource *root, struct resource *new_res);
void devm_release_resource(struct device *dev, struct resource *new_res);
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

// Resource lists: an entry holds a pointer to a record (its own embedded
// one when none is given) and an offset.
struct resource_entry {
	struct list_head node;
	struct resource *res;
	resource_size_t offset;
	struct resource __res;
};
struct resource_entry *resource_list_create_entry(struct resource *res, size_t extra_size);
void resource_list_free(struct list_head *head);

KERNEL_END
