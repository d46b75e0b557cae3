// Device-managed I/O mappings: each mapping is recorded as a managed
// resource of the device, so it goes away when the driver detaches.
#include "morva/bug.h"
#include "morva/device.h"
#include "morva/err.h"
#include "morva/errno.h"
#include "morva/io.h"
#include "morva/ioport.h"
#include "morva/of_address.h"
#include "morva/panic.h"

// Ties each I/O or port mapping to a small record held by the device, whose release callback
// undoes the mapping at detach. A record is allocated first, then filled with the mapped address,
// and only then attached with devres_add; if the mapping fails it is freed instead. Explicit
// unmapping finds the record again by comparing that address. The resource variants also claim the
// memory region and report failure as an error pointer, whereas the plain mapping calls return
// null, so callers must test for the right kind.
KERNEL_BEGIN

namespace {

constexpr int no_node = -1;

void devm_ioremap_release(struct device *dev, void *res) { iounmap(*static_cast<void __iomem **>(res)); }

// The record's content is compared, not its own address: match_data is the mapped address the
// caller got back.
int devm_ioremap_match(struct device *dev, void *res, void *match_data)
{
	return *static_cast<void __iomem **>(res) == match_data;
}

void __iomem *__devm_ioremap(struct device *dev, resource_size_t offset, resource_size_t size,
			     enum devm_ioremap_type type)
{
	// Allocated ahead of the mapping, so running out of memory here leaves nothing to undo.
	auto **ptr = static_cast<void __iomem **>(
		__devres_alloc_node(devm_ioremap_release, sizeof(void *), GFP_KERNEL, no_node, "devm_ioremap_release"));
	if (!ptr)
		return nullptr;

	void __iomem *addr = nullptr;
	switch (type) {
	case DEVM_IOREMAP:
		addr = ioremap(offset, size);
		break;
	case DEVM_IOREMAP_WC:
		addr = ioremap_wc(offset, size);
		break;
	case DEVM_IOREMAP_UC:
	case DEVM_IOREMAP_NP:
		// Neither uncached-by-type nor non-posted mappings exist here.
		break;
	}
	if (addr) {
		*ptr = addr;
		// From here on the device owns the record, so it must already hold the address that the
		// release callback will unmap.
		devres_add(dev, ptr);
	} else {
		devres_free(ptr);
	}
	return addr;
}

void devm_ioport_map_release(struct device *dev, void *res) { ioport_unmap(*static_cast<void __iomem **>(res)); }

int devm_ioport_map_match(struct device *dev, void *res, void *match_data)
{
	return *static_cast<void __iomem **>(res) == match_data;
}

// Write-combining hints and memory-type reservations are no-ops on this
// architecture; the records only keep the pairing of add and release.
void devm_arch_phys_ac_add_release(struct device *dev, void *res) {}

struct arch_io_memtype_wc_res {
	resource_size_t start;
	resource_size_t size;
};

void devm_arch_io_free_memtype_wc_release(struct device *dev, void *res) {}

} // namespace

void __iomem *devm_ioremap(struct device *dev, resource_size_t offset, resource_size_t size)
{
	return __devm_ioremap(dev, offset, size, DEVM_IOREMAP);
}

// This type has no mapping call behind it, so the result is null whatever the range.
void __iomem *devm_ioremap_uc(struct device *dev, resource_size_t offset, resource_size_t size)
{
	return __devm_ioremap(dev, offset, size, DEVM_IOREMAP_UC);
}

void __iomem *devm_ioremap_wc(struct device *dev, resource_size_t offset, resource_size_t size)
{
	return __devm_ioremap(dev, offset, size, DEVM_IOREMAP_WC);
}

void devm_iounmap(struct device *dev, void __iomem *addr)
{
	// devres_destroy drops the record without calling its release function, hence the separate
	// iounmap. The warning fires if this device has no record of addr, but the unmapping goes
	// ahead regardless.
	WARN_ON(devres_destroy(dev, devm_ioremap_release, devm_ioremap_match, (void __force *)addr));
	iounmap(addr);
}

void __iomem *__devm_ioremap_resource(struct device *dev, const struct resource *res, enum devm_ioremap_type type)
{
	BUG_ON(!dev);

	if (!res || resource_type(res) != IORESOURCE_MEM)
		return ERR_PTR(dev_err_probe(dev, -EINVAL, "invalid resource %pR\n", res));

	// Only the default type is switched; a write-combining request keeps its type. The non-posted
	// type yields no mapping, so such a resource ends in -ENOMEM below.
	if (type == DEVM_IOREMAP && (res->flags & IORESOURCE_MEM_NONPOSTED))
		type = DEVM_IOREMAP_NP;

	resource_size_t size = resource_size(res);
	char *pretty_name;
	if (res->name)
		pretty_name = devm_kasprintf(dev, GFP_KERNEL, "%s %s", dev_name(dev), res->name);
	else
		pretty_name = devm_kstrdup(dev, dev_name(dev), GFP_KERNEL);
	if (!pretty_name)
		return ERR_PTR(dev_err_probe(dev, -ENOMEM, "can't generate pretty name for resource %pR\n", res));

	if (!devm_request_mem_region(dev, res->start, size, pretty_name))
		return ERR_PTR(dev_err_probe(dev, -EBUSY, "can't request region for resource %pR\n", res));

	void __iomem *dest_ptr = __devm_ioremap(dev, res->start, size, type);
	if (!dest_ptr) {
		// Without this the range would stay claimed until detach, and another attempt by the
		// driver would fail with -EBUSY.
		devm_release_mem_region(dev, res->start, size);
		return ERR_PTR(dev_err_probe(dev, -ENOMEM, "ioremap failed for resource %pR\n", res));
	}
	return dest_ptr;
}

void __iomem *devm_ioremap_resource(struct device *dev, const struct resource *res)
{
	return __devm_ioremap_resource(dev, res, DEVM_IOREMAP);
}

void __iomem *devm_ioremap_resource_wc(struct device *dev, const struct resource *res)
{
	return __devm_ioremap_resource(dev, res, DEVM_IOREMAP_WC);
}

void __iomem *devm_of_iomap(struct device *dev, struct device_node *node, int index, resource_size_t *size)
{
	struct resource res = {};
	if (of_address_to_resource(node, index, &res))
		return ERR_PTR(-EINVAL);
	// Stored before the mapping is tried, so the caller's size is set even when that step returns
	// an error pointer.
	if (size)
		*size = resource_size(&res);
	return devm_ioremap_resource(dev, &res);
}

void __iomem *devm_ioport_map(struct device *dev, unsigned long port, unsigned int nr)
{
	auto **ptr = static_cast<void __iomem **>(__devres_alloc_node(devm_ioport_map_release, sizeof(void *),
								       GFP_KERNEL, no_node, "devm_ioport_map_release"));
	if (!ptr)
		return nullptr;
	void __iomem *addr = ioport_map(port, nr);
	if (addr) {
		*ptr = addr;
		devres_add(dev, ptr);
	} else {
		devres_free(ptr);
	}
	return addr;
}

void devm_ioport_unmap(struct device *dev, void __iomem *addr)
{
	ioport_unmap(addr);
	WARN_ON(devres_destroy(dev, devm_ioport_map_release, devm_ioport_map_match, (void __force *)addr));
}

// Zero is both the success value and the handle stored in the record; only a failed allocation
// gives a negative result.
int devm_arch_phys_wc_add(struct device *dev, unsigned long base, unsigned long size)
{
	auto *mtrr = static_cast<int *>(__devres_alloc_node(devm_arch_phys_ac_add_release, sizeof(int), GFP_KERNEL,
							    no_node, "devm_arch_phys_ac_add_release"));
	if (!mtrr)
		return -ENOMEM;
	*mtrr = 0; // the handle of a hint that does nothing
	devres_add(dev, mtrr);
	return 0;
}

int devm_arch_io_reserve_memtype_wc(struct device *dev, resource_size_t start, resource_size_t size)
{
	auto *dr = static_cast<arch_io_memtype_wc_res *>(
		__devres_alloc_node(devm_arch_io_free_memtype_wc_release, sizeof(arch_io_memtype_wc_res), GFP_KERNEL,
				    no_node, "devm_arch_io_free_memtype_wc_release"));
	if (!dr)
		return -ENOMEM;
	dr->start = start;
	dr->size = size;
	devres_add(dev, dr);
	return 0;
}

KERNEL_END
