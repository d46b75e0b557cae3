// Physical RAM: each bank is one anonymous host mapping, reserved without
// backing so that a 1 GiB board costs only what the test touches. A bank's
// host address keeps its physical alignment up to the kernel's largest
// buddy block, as the image's linear map does (one offset, a multiple of
// that, away from physical memory): a block aligned in physical memory is
// aligned at its linear-map address too.
#include "board/board.h"
#include "board/internal.h"

#include <sys/mman.h>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "asm/hosted_board.h"

namespace kernel {
constinit hosted_linear_bank hosted_kept_linear = {0, 0, 0};
} // namespace kernel

namespace board {

namespace {

ram_layout layout{0, {}};
unsigned char *host_base[4];
ram_bank kept{0, 0};
unsigned char *kept_host;

bool overlaps(const ram_bank &a, const ram_bank &b) { return a.base < b.base + b.size && b.base < a.base + a.size; }

[[noreturn]] void ram_die(const char *what, phys_addr_t pa)
{
	std::fprintf(stderr, "board: %s (physical 0x%llx)\n", what, (unsigned long long)pa);
	std::fflush(stderr);
	std::abort();
}

// The largest buddy block: 4 KiB pages << MAX_PAGE_ORDER (10).
constexpr uintptr_t host_align = uintptr_t(4096) << 10;

// A host mapping for the bank whose address is congruent to its physical
// base modulo host_align; MAP_FAILED when there is no room.
void *map_bank(const ram_bank &b)
{
	size_t len = size_t(b.size);
	void *r = mmap(nullptr, len + host_align, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE,
		       -1, 0);
	if (r == MAP_FAILED)
		return r;
	uintptr_t a = reinterpret_cast<uintptr_t>(r);
	uintptr_t h = a + ((uintptr_t(b.base) - a) & (host_align - 1));
	if (h > a)
		munmap(r, h - a);
	if (a + host_align > h)
		munmap(reinterpret_cast<void *>(h + len), a + host_align - h);
	return reinterpret_cast<void *>(h);
}

} // namespace

void ram_release()
{
	for (int i = 0; i < layout.nbanks; i++)
		if (host_base[i])
			munmap(host_base[i], size_t(layout.banks[i].size));
	layout = ram_layout{0, {}};
	for (auto &b : host_base)
		b = nullptr;
}

void ram_setup(const ram_layout &l)
{
	ram_release();
	if (l.nbanks < 0 || l.nbanks > 4)
		ram_die("bad RAM layout", 0);
	for (int i = 0; i < l.nbanks; i++) {
		const ram_bank &b = l.banks[i];
		if (b.size == 0 || (b.base | b.size) & 0xfff || b.size > (1ull << 31))
			ram_die("RAM bank must be page-aligned and at most 2 GiB", b.base);
		for (int j = 0; j < i; j++)
			if (overlaps(b, l.banks[j]))
				ram_die("RAM banks overlap", b.base);
		if (kept.size && overlaps(b, kept))
			ram_die("RAM bank overlaps the kept bank", b.base);
		void *p = map_bank(b);
		if (p == MAP_FAILED)
			ram_die("cannot reserve host memory for RAM bank", b.base);
		host_base[i] = static_cast<unsigned char *>(p);
		layout.banks[i] = b;
		layout.nbanks = i + 1;
	}
}

const ram_layout &ram_current() { return layout; }

void ram_keep_bank(const ram_bank &b)
{
	if (kept.size || b.size == 0 || (b.base | b.size) & 0xfff || b.size > (1ull << 31))
		ram_die("bad kept bank", b.base);
	for (int i = 0; i < layout.nbanks; i++)
		if (overlaps(b, layout.banks[i]))
			ram_die("kept bank overlaps RAM", b.base);
	void *p = map_bank(b);
	if (p == MAP_FAILED)
		ram_die("cannot reserve host memory for the kept bank", b.base);
	kept_host = static_cast<unsigned char *>(p);
	kept = b;
	kernel::hosted_kept_linear = {reinterpret_cast<unsigned long>(p), static_cast<unsigned long>(b.size), b.base};
}

const ram_bank &ram_kept_bank() { return kept; }

void *phys_to_host(phys_addr_t pa, u64 len)
{
	if (kept.size && pa >= kept.base && pa - kept.base < kept.size && len <= kept.size - (pa - kept.base))
		return kept_host + size_t(pa - kept.base);
	for (int i = 0; i < layout.nbanks; i++) {
		const ram_bank &b = layout.banks[i];
		if (pa >= b.base && pa - b.base < b.size && len <= b.size - (pa - b.base))
			return host_base[i] + size_t(pa - b.base);
	}
	return nullptr;
}

bool host_to_phys(const volatile void *p, phys_addr_t *pa)
{
	auto a = reinterpret_cast<uintptr_t>(p);
	auto k = reinterpret_cast<uintptr_t>(kept_host);
	if (kept.size && a >= k && a - k < kept.size) {
		*pa = kept.base + (a - k);
		return true;
	}
	for (int i = 0; i < layout.nbanks; i++) {
		auto base = reinterpret_cast<uintptr_t>(host_base[i]);
		if (a >= base && a - base < layout.banks[i].size) {
			*pa = layout.banks[i].base + (a - base);
			return true;
		}
	}
	return false;
}

bool phys_is_ram(phys_addr_t pa, u64 len) { return phys_to_host(pa, len) != nullptr; }

} // namespace board

namespace kernel {

using namespace board;

phys_addr_t hosted_virt_to_phys(const volatile void *va)
{
	phys_addr_t pa;
	if (!board::host_to_phys(va, &pa)) {
		std::fprintf(stderr, "board: __pa of %p, which is not in the board's RAM\n",
			     const_cast<const void *>(va));
		std::abort();
	}
	return pa;
}

void *hosted_phys_to_virt(phys_addr_t pa)
{
	void *p = board::phys_to_host(pa);
	if (!p)
		board::ram_die("__va of an address that is not RAM", pa);
	return p;
}

} // namespace kernel
