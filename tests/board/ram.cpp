// Physical RAM: each bank is one anonymous host mapping, reserved without
// backing so that a 1 GiB board costs only what the test touches. A bank's
// host address keeps its physical alignment up to the kernel's largest
// buddy block, as the image's linear map does (one offset, a multiple of
// that, away from physical memory): a block aligned in physical memory is
// aligned at its linear-map address too.
#include "board/board.h"
#include "board/internal.h"

#include <sys/mman.h>
#include <sys/personality.h>
#include <fcntl.h>
#include <unistd.h>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "asm/hosted_board.h"

namespace kernel {
constinit hosted_linear_bank hosted_kept_linear = {0, 0, 0};
} // namespace kernel

namespace board {

namespace {

ram_layout layout{0, {}};
unsigned char *host_base[4];
int host_fd[4] = {-1, -1, -1, -1};
void *host_reservation[4];
ram_bank kept{0, 0};
unsigned char *kept_host;
int kept_fd = -1;

bool overlaps(const ram_bank &a, const ram_bank &b) { return a.base < b.base + b.size && b.base < a.base + a.size; }

[[noreturn]] void ram_die(const char *what, phys_addr_t pa)
{
	std::fprintf(stderr, "board: %s (physical 0x%llx)\n", what, (unsigned long long)pa);
	std::fflush(stderr);
	std::abort();
}

// The largest buddy block: 4 KiB pages << MAX_PAGE_ORDER (10).
constexpr uintptr_t host_align = uintptr_t(4096) << 10;

// Host address space for the banks, reserved at start-up (see
// reserve_kernel_window) so that no thread stack or heap block splits it:
// the kept bank below the sanitizer's shadow, the layouts' banks in an
// arena sized by the largest layout so far. A bank that does not fit goes
// wherever the host puts it.
struct arena {
	uintptr_t lo, hi, cursor;
	bool reserved;
};
arena kept_arena{0x04000000u, 0x1f000000u, 0x04000000u, false};
// The layouts' arena is taken at the first layout, as large as it needs,
// and kept: a later layout of no more reuses the hole, a larger one moves.
arena bank_arena{0, 0, 0, false};

void size_bank_arena(const ram_layout &l)
{
	uintptr_t need = 0;
	for (int i = 0; i < l.nbanks; i++)
		need += uintptr_t(l.banks[i].size) + host_align;
	if (bank_arena.reserved && bank_arena.hi - bank_arena.lo >= need)
		return;
	if (bank_arena.reserved)
		munmap(reinterpret_cast<void *>(bank_arena.lo), bank_arena.hi - bank_arena.lo);
	// Just below the kernel window: the host's bottom-up placement gets there last.
	void *hint = reinterpret_cast<void *>((0xbf000000u - need) & ~uintptr_t(0xfff));
	void *r = need < 0xbf000000u ? mmap(hint, need, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0)
				     : MAP_FAILED;
	bank_arena.reserved = r != MAP_FAILED;
	bank_arena.lo = bank_arena.cursor = bank_arena.reserved ? reinterpret_cast<uintptr_t>(r) : 0;
	bank_arena.hi = bank_arena.lo + (bank_arena.reserved ? need : 0);
}

void reserve_arena(arena &a)
{
	void *r = mmap(reinterpret_cast<void *>(a.lo), a.hi - a.lo, PROT_NONE,
		       MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_FIXED_NOREPLACE, -1, 0);
	a.reserved = r == reinterpret_cast<void *>(a.lo);
	if (r != MAP_FAILED && !a.reserved)
		munmap(r, a.hi - a.lo);
}

// A host mapping for the bank whose address is congruent to its physical
// base modulo host_align; MAP_FAILED when there is no room. The bank is a
// shared memory file (*fd), so that a kernel entry in the kernel window can
// map one of its pages a second time (kernel_alias). *reservation: what to
// unmap with the bank, null when it lies in the arena.
void *map_bank(const ram_bank &b, int *fd, arena &ar, void **reservation)
{
	size_t len = size_t(b.size);
	*fd = memfd_create("board-ram", MFD_CLOEXEC);
	if (*fd < 0 || ftruncate(*fd, off_t(len)) != 0)
		ram_die("cannot create the memory file of a RAM bank", b.base);
	uintptr_t h = ar.cursor + ((uintptr_t(b.base) - ar.cursor) & (host_align - 1));
	if (ar.reserved && h >= ar.cursor && h + len <= ar.hi && h + len > h) {
		*reservation = nullptr;
		ar.cursor = h + len;
	} else {
		void *r = mmap(nullptr, len + host_align, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
		if (r == MAP_FAILED) {
			close(*fd);
			*fd = -1;
			return r;
		}
		*reservation = r;
		uintptr_t a = reinterpret_cast<uintptr_t>(r);
		h = a + ((uintptr_t(b.base) - a) & (host_align - 1));
	}
	if (mmap(reinterpret_cast<void *>(h), len, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_FIXED | MAP_NORESERVE, *fd,
		 0) == MAP_FAILED)
		ram_die("cannot map the memory file of a RAM bank", b.base);
	return reinterpret_cast<void *>(h);
}

// The kernel window: the module area and the persistent kmaps below the
// linear map, and from the vmalloc area of a board with 256 MiB of lowmem
// (the kept bank's) up to the end of the fixmap. The image's addresses there
// are the host's too, reserved for the kernel's entries at start-up. The
// linear map's own place is left to the host (its pages are reached through
// their host addresses).
struct window_part {
	uintptr_t lo, hi;
};
constexpr window_part window_parts[] = {{0xbf000000u, 0xc0000000u}, {0xd0800000u, 0xfff00000u}};
bool window_reserved;

bool in_window(uintptr_t va)
{
	for (const auto &w : window_parts)
		if (va >= w.lo && va < w.hi)
			return true;
	return false;
}

// A 32-bit program's libraries and stack normally sit in the window. Run
// with the legacy layout (libraries bottom-up from a third of the space, the
// stack unrandomised at the top), re-executing once to get it, then reserve
// the window before anything else maps there.
[[gnu::constructor(101)]] void reserve_kernel_window()
{
	constexpr unsigned long wanted = ADDR_COMPAT_LAYOUT | ADDR_NO_RANDOMIZE;
	int p = personality(0xffffffff);
	if (p != -1 && (unsigned long)(p & wanted) != wanted && !getenv("MORVA_BOARD_LAYOUT")) {
		setenv("MORVA_BOARD_LAYOUT", "1", 1);
		if (personality((unsigned long)p | wanted) != -1) {
			std::vector<std::string> args;
			if (FILE *f = std::fopen("/proc/self/cmdline", "r")) {
				std::string cur;
				for (int c; (c = std::fgetc(f)) != EOF;) {
					if (c)
						cur += char(c);
					else {
						args.push_back(cur);
						cur.clear();
					}
				}
				std::fclose(f);
			}
			std::vector<char *> argv;
			for (auto &a : args)
				argv.push_back(a.data());
			argv.push_back(nullptr);
			execv("/proc/self/exe", argv.data());
		}
	}
	window_reserved = true;
	for (const auto &w : window_parts) {
		void *r = mmap(reinterpret_cast<void *>(w.lo), w.hi - w.lo, PROT_NONE,
			       MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_FIXED_NOREPLACE, -1, 0);
		if (r != reinterpret_cast<void *>(w.lo)) {
			window_reserved = false;
			if (r != MAP_FAILED)
				munmap(r, w.hi - w.lo);
		}
	}
	reserve_arena(kept_arena);
}

// The memory file and offset of a RAM page; false if pa is not RAM.
bool phys_to_file(phys_addr_t pa, int *fd, off_t *off)
{
	if (kept.size && pa >= kept.base && pa - kept.base < kept.size) {
		*fd = kept_fd;
		*off = off_t(pa - kept.base);
		return true;
	}
	for (int i = 0; i < layout.nbanks; i++) {
		const ram_bank &b = layout.banks[i];
		if (pa >= b.base && pa - b.base < b.size) {
			*fd = host_fd[i];
			*off = off_t(pa - b.base);
			return true;
		}
	}
	return false;
}

} // namespace

void ram_release()
{
	for (int i = 0; i < layout.nbanks; i++) {
		size_t len = size_t(layout.banks[i].size);
		if (host_reservation[i])
			munmap(host_reservation[i], len + host_align);
		else if (host_base[i])
			mmap(host_base[i], len, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_FIXED, -1, 0);
		if (host_fd[i] >= 0)
			close(host_fd[i]);
		host_fd[i] = -1;
	}
	layout = ram_layout{0, {}};
	for (auto &b : host_base)
		b = nullptr;
	bank_arena.cursor = bank_arena.lo;
}

void ram_setup(const ram_layout &l)
{
	ram_release();
	if (l.nbanks < 0 || l.nbanks > 4)
		ram_die("bad RAM layout", 0);
	size_bank_arena(l);
	for (int i = 0; i < l.nbanks; i++) {
		const ram_bank &b = l.banks[i];
		if (b.size == 0 || (b.base | b.size) & 0xfff || b.size > (1ull << 31))
			ram_die("RAM bank must be page-aligned and at most 2 GiB", b.base);
		for (int j = 0; j < i; j++)
			if (overlaps(b, l.banks[j]))
				ram_die("RAM banks overlap", b.base);
		if (kept.size && overlaps(b, kept))
			ram_die("RAM bank overlaps the kept bank", b.base);
		void *p = map_bank(b, &host_fd[i], bank_arena, &host_reservation[i]);
		if (p == MAP_FAILED && std::getenv("MORVA_BOARD_MAPS")) {
			if (FILE *f = std::fopen("/proc/self/maps", "r")) {
				for (int c; (c = std::fgetc(f)) != EOF;)
					std::fputc(c, stderr);
				std::fclose(f);
			}
		}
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
	void *kept_reservation;
	void *p = map_bank(b, &kept_fd, kept_arena, &kept_reservation);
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

bool kernel_window_reserved() { return window_reserved; }

void kernel_alias(u32 va, phys_addr_t pa, bool present, bool writable)
{
	if (!window_reserved || !in_window(va))
		return;
	void *at = reinterpret_cast<void *>(uintptr_t(va & ~0xfffu));
	int fd;
	off_t off;
	bool ram = present && phys_to_file(pa & ~phys_addr_t(0xfff), &fd, &off);
	void *r;
	if (ram)
		r = mmap(at, 4096, PROT_READ | (writable ? PROT_WRITE : 0), MAP_SHARED | MAP_FIXED, fd, off);
	else
		r = mmap(at, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_FIXED, -1, 0);
	if (r == MAP_FAILED)
		ram_die("cannot change a kernel-window page", pa);
	// A device page is reached through the accessors, as a fixed I/O mapping.
	iomap_fixed(va & ~0xfffu, pa & ~phys_addr_t(0xfff), present && !ram ? 4096 : 0);
}

} // namespace board

namespace kernel {

using namespace board;

bool hosted_host_to_phys(const volatile void *va, phys_addr_t *pa) { return board::host_to_phys(va, pa); }

void hosted_kernel_alias(unsigned long va, phys_addr_t pa, bool present, bool writable)
{
	board::kernel_alias(u32(va), pa, present, writable);
}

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
