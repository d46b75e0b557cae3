// The user address space model: pages below user_top that are absent,
// read-only or writable, each backed by its own host page. User addresses
// are numbers here, never host pointers.
#include "board/board.h"
#include "board/internal.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>

namespace board {

namespace {

constexpr u32 page = 4096;

struct upage {
	uprot prot;
	std::unique_ptr<unsigned char[]> data;
};

std::mutex user_lock;
std::map<u32, upage> pages;  // by page number
user_fault_hook fault_hook;

[[noreturn]] void user_die(const char *what, u32 a)
{
	std::fprintf(stderr, "board: %s (user 0x%x)\n", what, a);
	std::abort();
}

// Host pointer to the byte at `a` if the access is allowed, else nullptr.
unsigned char *lookup(u32 a, bool write)
{
	if (a >= user_top)
		return nullptr;
	auto it = pages.find(a / page);
	if (it == pages.end())
		return nullptr;
	if (it->second.prot == uprot::none || (write && it->second.prot != uprot::read_write))
		return nullptr;
	return it->second.data.get() + a % page;
}

// Does `op(host, chunk)` page by page; on a fault asks the hook (outside the
// lock) and retries if it fixed it. Returns the bytes left undone.
template <class Op> u32 user_access(u32 a, u32 n, bool write, Op op)
{
	u32 done = 0;
	while (done < n) {
		u32 at = a + done;
		if (at < a) // wrapped past the top of the address space
			return n - done;
		u32 chunk = page - at % page;
		if (chunk > n - done)
			chunk = n - done;
		unsigned char *h;
		{
			std::lock_guard<std::mutex> g(user_lock);
			h = lookup(at, write);
			if (h)
				op(h, done, chunk);
		}
		if (h) {
			done += chunk;
			continue;
		}
		user_fault_hook hook;
		{
			std::lock_guard<std::mutex> g(user_lock);
			hook = fault_hook;
		}
		if (!hook || !hook(at, write))
			return n - done;
	}
	return 0;
}

} // namespace

void user_map(u32 uaddr, u32 len, uprot prot)
{
	if (uaddr % page || len % page || uaddr >= user_top || len > user_top - uaddr)
		user_die("user_map of an unaligned or kernel range", uaddr);
	std::lock_guard<std::mutex> g(user_lock);
	for (u32 p = uaddr / page; p < (uaddr + len) / page; p++) {
		if (prot == uprot::none) {
			pages.erase(p);
			continue;
		}
		upage &e = pages[p];
		if (!e.data) {
			e.data.reset(new unsigned char[page]);
			std::memset(e.data.get(), 0, page);
		}
		e.prot = prot;
	}
}

void user_unmap(u32 uaddr, u32 len) { user_map(uaddr, len, uprot::none); }

void user_reset()
{
	std::lock_guard<std::mutex> g(user_lock);
	pages.clear();
	fault_hook = nullptr;
}

void set_user_fault_hook(user_fault_hook hook)
{
	std::lock_guard<std::mutex> g(user_lock);
	fault_hook = std::move(hook);
}

u32 user_copy_from(void *dst, u32 usrc, u32 n)
{
	auto *d = static_cast<unsigned char *>(dst);
	return user_access(usrc, n, false,
			   [d](unsigned char *h, u32 done, u32 c) { std::memcpy(d + done, h, c); });
}

u32 user_copy_to(u32 udst, const void *src, u32 n)
{
	auto *s = static_cast<const unsigned char *>(src);
	return user_access(udst, n, true,
			   [s](unsigned char *h, u32 done, u32 c) { std::memcpy(h, s + done, c); });
}

u32 user_clear(u32 udst, u32 n)
{
	return user_access(udst, n, true, [](unsigned char *h, u32, u32 c) { std::memset(h, 0, c); });
}

bool user_peek(u32 uaddr, void *dst, u32 n)
{
	std::lock_guard<std::mutex> g(user_lock);
	auto *d = static_cast<unsigned char *>(dst);
	for (u32 i = 0; i < n; i++) {
		auto it = pages.find((uaddr + i) / page);
		if (uaddr + i < uaddr || uaddr + i >= user_top || it == pages.end())
			return false;
		d[i] = it->second.data[(uaddr + i) % page];
	}
	return true;
}

bool user_poke(u32 uaddr, const void *src, u32 n)
{
	std::lock_guard<std::mutex> g(user_lock);
	auto *s = static_cast<const unsigned char *>(src);
	for (u32 i = 0; i < n; i++) {
		auto it = pages.find((uaddr + i) / page);
		if (uaddr + i < uaddr || uaddr + i >= user_top || it == pages.end())
			return false;
		it->second.data[(uaddr + i) % page] = s[i];
	}
	return true;
}

} // namespace board

namespace kernel {

using namespace board;

unsigned long hosted_copy_from_user(void *to, const void *from, unsigned long n)
{
	return board::user_copy_from(to, u32(reinterpret_cast<uintptr_t>(from)), u32(n));
}

unsigned long hosted_copy_to_user(void *to, const void *from, unsigned long n)
{
	return board::user_copy_to(u32(reinterpret_cast<uintptr_t>(to)), from, u32(n));
}

unsigned long hosted_clear_user(void *to, unsigned long n)
{
	return board::user_clear(u32(reinterpret_cast<uintptr_t>(to)), u32(n));
}

} // namespace kernel
