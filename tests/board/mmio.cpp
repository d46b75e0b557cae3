// Device register regions at physical addresses, the hosted ioremap window
// and the kernel's MMIO accessors.
#include "board/board.h"
#include "board/internal.h"

#include <sys/mman.h>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>

namespace board {

namespace {

// One registered device window. The callbacks in ops receive offsets from base, not physical
// addresses. Regions are held by shared_ptr, so an access that already looked one up keeps it
// alive if mmio_remove runs meanwhile.
struct region {
	phys_addr_t base;
	u64 size;
	mmio_ops ops;
	std::string name;
};

// Guards the map only. Device callbacks run after it is released, so they may take it again.
std::mutex regions_lock;
// Keyed by base address. mmio_add refuses overlaps, which is why find needs to test just one
// candidate.
std::map<phys_addr_t, std::shared_ptr<region>> regions;

// The ioremap window: inaccessible host pages whose addresses serve as
// cookies.
constexpr u32 window_size = 64u << 20;
// Guards window, iomaps and fixed.
std::mutex window_lock;
unsigned char *window;
struct iomap {
	u32 size;   // bytes of the window used, page multiple
	phys_addr_t pa;  // physical address of the first window byte
};
std::map<u32, iomap> iomaps;  // by offset into the window
// Fixed virtual addresses (fixmap slots) standing for device pages.
std::map<u32, iomap> fixed;  // by virtual address

[[noreturn]] void bus_error(const char *what, phys_addr_t pa, unsigned size)
{
	std::fprintf(stderr, "board: %s: %u-byte access at physical 0x%llx\n", what, size,
		     (unsigned long long)pa);
	std::fflush(stderr);
	std::abort();
}

// Steps back from the first region above pa to the last one starting at or below it. The whole
// access must fit: with base 0x1000 and size 0x100, four bytes at 0x10fc are found, while 0x1100
// gives null.
std::shared_ptr<region> find(phys_addr_t pa, unsigned size)
{
	std::lock_guard<std::mutex> g(regions_lock);
	auto it = regions.upper_bound(pa);
	if (it == regions.begin())
		return nullptr;
	--it;
	region &r = *it->second;
	// Comparing the size with the room left avoids an overflow of pa + size at the top of the
	// address space.
	if (pa - r.base >= r.size || size > r.size - (pa - r.base))
		return nullptr;
	return it->second;
}

// The sizes are powers of two, so size - 1 masks the alignment bits: a 4-byte access at 0x1002
// leaves 2 and aborts.
void check_size(phys_addr_t pa, unsigned size)
{
	if ((size != 1 && size != 2 && size != 4 && size != 8) || (pa & (size - 1)))
		bus_error("unaligned or odd-sized device access", pa, size);
}

} // namespace

bool mmio_add(phys_addr_t base, u64 size, mmio_ops ops, const char *name)
{
	// Refuses an empty range and one whose end wraps, as find relies on neither occurring.
	if (size == 0 || base + size < base)
		return false;
	std::lock_guard<std::mutex> g(regions_lock);
	// Ranges are half-open, so two regions may adjoin.
	for (auto &[b, r] : regions)
		if (base < r->base + r->size && r->base < base + size)
			return false;
	auto r = std::make_shared<region>();
	r->base = base;
	r->size = size;
	r->ops = std::move(ops);
	r->name = name ? name : "device";
	regions[base] = std::move(r);
	return true;
}

void mmio_remove(phys_addr_t base)
{
	std::lock_guard<std::mutex> g(regions_lock);
	regions.erase(base);
}

void mmio_clear()
{
	{
		// The two locks are taken in turn, never nested. The window's host reservation stays for
		// later ioremap calls.
		std::lock_guard<std::mutex> g(regions_lock);
		regions.clear();
	}
	std::lock_guard<std::mutex> g(window_lock);
	iomaps.clear();
	fixed.clear();
}

u64 mmio_read(phys_addr_t pa, unsigned size)
{
	check_size(pa, size);
	u64 v = 0;
	// Devices win over RAM where they overlap (raspi2b's peripherals sit
	// inside its 1 GiB).
	auto r = find(pa, size);
	void *p = r ? nullptr : phys_to_host(pa, size);
	if (p) {
		std::memcpy(&v, p, size);
	} else {
		// bus_error does not return, so r is non-null from here on.
		if (!r)
			bus_error("read from no device", pa, size);
		if (!r->ops.read)
			bus_error("read from a write-only device", pa, size);
		v = r->ops.read(pa - r->base, size);
		// An 8-byte value skips the mask because a shift by 64 is undefined. A 2-byte read keeps
		// 0xffff.
		if (size < 8)
			v &= (1ull << (8 * size)) - 1;
	}
	// The access may have changed an interrupt output, so a pending interrupt is taken before the
	// accessor returns. No lock of this file is held here, so a handler can access registers
	// itself.
	deliver_here();
	return v;
}

void mmio_write(phys_addr_t pa, u64 val, unsigned size)
{
	check_size(pa, size);
	auto r = find(pa, size);
	void *p = r ? nullptr : phys_to_host(pa, size);
	if (p) {
		std::memcpy(p, &val, size);
	} else {
		if (!r)
			bus_error("write to no device", pa, size);
		if (size < 8)
			val &= (1ull << (8 * size)) - 1;
		// Writes to a device without a write callback are dropped, whereas reads without a read
		// callback abort.
		if (r->ops.write)
			r->ops.write(pa - r->base, val, size);
	}
	deliver_here();
}

// Returns a cookie that keeps pa's offset within its page. For pa 0x3f00b200 and size 0x100, lead
// is 0x200 and need is one page, so in an empty window the cookie is window + 0x1200.
void *ioremap(phys_addr_t pa, u64 size)
{
	if (size == 0)
		return nullptr;
	u32 lead = u32(pa & 0xfff);
	if (size > window_size - lead)
		return nullptr;
	u32 need = u32((lead + size + 0xfff) & ~0xfffull);
	std::lock_guard<std::mutex> g(window_lock);
	// Reserved at first use. PROT_NONE makes a direct dereference fault instead of bypassing the
	// accessors.
	if (!window) {
		void *w = mmap(nullptr, window_size, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE,
			       -1, 0);
		if (w == MAP_FAILED)
			return nullptr;
		window = static_cast<unsigned char *>(w);
	}
	// First fit; offset 0 is never handed out so no cookie is the window base.
	u32 at = 0x1000;
	// Relies on iomaps being sorted by offset. With one page mapped at 0x1000 and another mapping
	// at 0x4000, a need of 0x2000 moves at to 0x2000 and stops there, since the gap fits exactly.
	for (auto &[off, m] : iomaps) {
		if (off >= at + need)
			break;
		at = off + m.size;
	}
	if (at + need > window_size || at + need < at)
		return nullptr;
	iomaps[at] = {need, pa - lead};
	return window + at + lead;
}

// Any address inside a mapping releases the whole of it. Addresses outside the window or in a gap
// are ignored.
void iounmap(volatile void *cookie)
{
	auto a = reinterpret_cast<uintptr_t>(cookie);
	std::lock_guard<std::mutex> g(window_lock);
	if (!window || a < uintptr_t(window) || a >= uintptr_t(window) + window_size)
		return;
	u32 off = u32(a - uintptr_t(window));
	auto it = iomaps.upper_bound(off);
	if (it == iomaps.begin())
		return;
	--it;
	if (off - it->first < it->second.size)
		iomaps.erase(it);
}

// Drops each fixed mapping that overlaps the new range, even partly, then adds the new one. Size 0
// only removes, with a span of one byte so that the mapping covering va is still found.
void iomap_fixed(u32 va, phys_addr_t pa, u32 size)
{
	std::lock_guard<std::mutex> g(window_lock);
	u32 span = size ? size : 1;
	for (auto it = fixed.begin(); it != fixed.end();) {
		if (it->first < va + span && va < it->first + it->second.size)
			it = fixed.erase(it);
		else
			++it;
	}
	if (size)
		fixed[va] = {size, pa};
}

// Fixed mappings are tried before the ioremap window. On failure *pa is left unwritten.
bool iomem_to_phys(const volatile void *cookie, phys_addr_t *pa)
{
	auto a = reinterpret_cast<uintptr_t>(cookie);
	std::lock_guard<std::mutex> g(window_lock);
	auto f = fixed.upper_bound(u32(a));
	if (f != fixed.begin()) {
		--f;
		if (u32(a) - f->first < f->second.size) {
			*pa = f->second.pa + (u32(a) - f->first);
			return true;
		}
	}
	if (!window || a < uintptr_t(window) || a >= uintptr_t(window) + window_size)
		return false;
	u32 off = u32(a - uintptr_t(window));
	auto it = iomaps.upper_bound(off);
	if (it == iomaps.begin())
		return false;
	--it;
	if (off - it->first >= it->second.size)
		return false;
	*pa = it->second.pa + (off - it->first);
	return true;
}

} // namespace board

namespace kernel {

using namespace board;

namespace {

// RAM pointers are accepted as well as cookies. An address that is neither aborts, and size serves
// only the message.
phys_addr_t io_phys(const volatile void *addr, unsigned size)
{
	phys_addr_t pa;
	if (board::iomem_to_phys(addr, &pa) || board::host_to_phys(addr, &pa))
		return pa;
	std::fprintf(stderr, "board: %u-byte MMIO access through %p, which is not an ioremap cookie\n",
		     size, const_cast<const void *>(addr));
	std::fflush(stderr);
	std::abort();
}

} // namespace

void *hosted_ioremap(phys_addr_t pa, size_t size) { return board::ioremap(pa, size); }
void hosted_iounmap(volatile void *addr) { board::iounmap(addr); }
void hosted_iomap_fixed(unsigned long va, phys_addr_t pa, std::size_t size)
{
	board::iomap_fixed(u32(va), pa, u32(size));
}

u8 hosted_readb(const volatile void *a) { return u8(board::mmio_read(io_phys(a, 1), 1)); }
u16 hosted_readw(const volatile void *a) { return u16(board::mmio_read(io_phys(a, 2), 2)); }
u32 hosted_readl(const volatile void *a) { return u32(board::mmio_read(io_phys(a, 4), 4)); }
u64 hosted_readq(const volatile void *a) { return board::mmio_read(io_phys(a, 8), 8); }
void hosted_writeb(u8 v, volatile void *a) { board::mmio_write(io_phys(a, 1), v, 1); }
void hosted_writew(u16 v, volatile void *a) { board::mmio_write(io_phys(a, 2), v, 2); }
void hosted_writel(u32 v, volatile void *a) { board::mmio_write(io_phys(a, 4), v, 4); }
void hosted_writeq(u64 v, volatile void *a) { board::mmio_write(io_phys(a, 8), v, 8); }

} // namespace kernel
