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
int fail_maps;
int bad_unmaps;
bool through_board;
// Made-up addresses for mappings that bypass the board: 0xe0000000, then 0xe0010000 and so on.
// They only identify a mapping and must not be dereferenced. reset_device_fakes() leaves the count
// running, so later tests get fresh values.
std::uintptr_t next_cookie = 0xe0000000u;


void *map(std::uint64_t phys, std::uint64_t size, char kind)
{
	// An injected failure uses up one count and records no mapping.
	if (fail_maps > 0) {
		fail_maps--;
		return nullptr;
	}
	void *cookie;
	// Port mappings get a made-up cookie even when the board is switched on.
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
			// The switch is read again here, so a mapping has to be undone under the same setting
			// it was made with.
			if (through_board && it->kind != 'p')
				board::iounmap(const_cast<volatile void *>(cookie));
			mappings.erase(it);
			return;
		}
	bad_unmaps++;
}

// Empty because the string is stored in the managed resource block itself and holds nothing
// further to release.
void devm_kmalloc_release(kernel::device *, void *) {}
} // namespace

namespace kernel {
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
	// The octal escape ends after three digits, so the prefix is byte 1 followed by the character
	// '3', the kernel's error level. %pV expands the caller's format and arguments in place, which
	// is why va_end comes after the call.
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
	// The formatted string is only a temporary; it is freed whether or not the managed copy
	// succeeded, and p is null if it did not.
	kfree(s);
	return p;
}

} // namespace kernel

namespace fakes {
const std::vector<io_mapping> &io_mappings() { return mappings; }
void io_fail_next(int n) { fail_maps = n; }
int io_bad_unmaps() { return bad_unmaps; }

void reset_device_fakes()
{
	mappings.clear();
	fail_maps = 0;
	bad_unmaps = 0;
	through_board = false;
}

void io_map_through_board(bool on) { through_board = on; }
} // namespace fakes
