// See device_fake.h. dev_err_probe logs through the kernel's printk, so
// tests read its messages back from the log.
#include "fakes/device_fake.h"
#include "board/board.h"
#include <cstdarg>
#include <cstring>
#include "morva/device.h"
#include "morva/errno.h"
#include "morva/io.h"
#include "morva/ioport.h"
#include "morva/printk.h"
#include "morva/slab.h"
#include "morva/sprintf.h"

namespace {
std::vector<fakes::io_mapping> mappings;
std::vector<fakes::io_region> regions;
int fail_maps;
int bad_unmaps;
bool through_board;
std::uintptr_t next_cookie = 0xe0000000u;


void *map(std::uint64_t phys, std::uint64_t size, char kind)
{
	if (fail_maps > 0) {
		fail_maps--;
		return nullptr;
	}
	void *cookie;
	if (through_board && kind != 'p') {
		cookie = board::ioremap(phys, size);
		if (!cookie)
			return nullptr;
	} else {
		cookie = reinterpret_cast<void *>(next_cookie);
		next_cookie += 0x10000;
	}
	mappings.push_back({phys, size, kind, cookie});
	return cookie;
}

void unmap(const volatile void *cookie)
{
	for (auto it = mappings.begin(); it != mappings.end(); ++it)
		if (it->cookie == cookie) {
			if (through_board && it->kind != 'p')
				board::iounmap(const_cast<volatile void *>(cookie));
			mappings.erase(it);
			return;
		}
	bad_unmaps++;
}

struct region_res {
	std::uint64_t start;
	std::uint64_t size;
};

void devm_region_release(kernel::device *dev, void *res)
{
	auto *r = static_cast<region_res *>(res);
	for (auto it = regions.begin(); it != regions.end(); ++it)
		if (it->start == r->start && it->size == r->size) {
			regions.erase(it);
			return;
		}
}

int devm_region_match(kernel::device *dev, void *res, void *match_data)
{
	auto *a = static_cast<region_res *>(res);
	auto *b = static_cast<region_res *>(match_data);
	return a->start == b->start && a->size == b->size;
}

void devm_kmalloc_release(kernel::device *, void *) {}
} // namespace

namespace kernel {
constinit struct resource iomem_resource = {0, ~0ull, "PCI mem", IORESOURCE_MEM};

void __iomem *ioremap(phys_addr_t phys_addr, size_t size) { return map(phys_addr, size, 'r'); }
void __iomem *ioremap_wc(phys_addr_t phys_addr, size_t size) { return map(phys_addr, size, 'w'); }
void iounmap(volatile void __iomem *addr) { unmap(addr); }
void __iomem *ioport_map(unsigned long port, unsigned int nr) { return map(port, nr, 'p'); }
void ioport_unmap(void __iomem *addr) { unmap(addr); }

int dev_err_probe(const struct device *dev, int err, const char *fmt, ...)
{
	va_list ap;
	va_start(ap, fmt);
	struct va_format vaf = {fmt, &ap};
	_printk("\0013%s: %pV", dev_name(dev), &vaf);
	va_end(ap);
	return err;
}

char *devm_kstrdup(struct device *dev, const char *s, gfp_t gfp)
{
	size_t n = std::strlen(s) + 1;
	auto *p = static_cast<char *>(__devres_alloc_node(devm_kmalloc_release, n, gfp, -1, "devm_kzalloc_release"));
	if (!p)
		return nullptr;
	std::memcpy(p, s, n);
	devres_add(dev, p);
	return p;
}

char *devm_kasprintf(struct device *dev, gfp_t gfp, const char *fmt, ...)
{
	va_list ap;
	va_start(ap, fmt);
	char *s = kvasprintf(gfp, fmt, ap);
	va_end(ap);
	if (!s)
		return nullptr;
	char *p = devm_kstrdup(dev, s, gfp);
	kfree(s);
	return p;
}

struct resource *__devm_request_region(struct device *dev, struct resource *parent, resource_size_t start,
				       resource_size_t n, const char *name)
{
	for (auto &r : regions)
		if (start < r.start + r.size && r.start < start + n)
			return nullptr;
	auto *dr = static_cast<region_res *>(
		__devres_alloc_node(devm_region_release, sizeof(region_res), GFP_KERNEL, -1, "devm_region_release"));
	if (!dr)
		return nullptr;
	dr->start = start;
	dr->size = n;
	regions.push_back({start, n, name, dev});
	devres_add(dev, dr);
	return parent; // callers only test for NULL
}

void __devm_release_region(struct device *dev, struct resource *parent, resource_size_t start, resource_size_t n)
{
	region_res match = {start, n};
	devres_release(dev, devm_region_release, devm_region_match, &match);
}

} // namespace kernel

namespace fakes {
const std::vector<io_mapping> &io_mappings() { return mappings; }
void io_fail_next(int n) { fail_maps = n; }
int io_bad_unmaps() { return bad_unmaps; }
const std::vector<io_region> &io_regions() { return regions; }

void reset_device_fakes()
{
	mappings.clear();
	regions.clear();
	fail_maps = 0;
	bad_unmaps = 0;
	through_board = false;
}

void io_map_through_board(bool on) { through_board = on; }
} // namespace fakes
