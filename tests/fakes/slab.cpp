// Fake general-purpose allocator on the host heap, with failure injection.
// Blocks carry their size in a header so krealloc and ksize work.
#include <cstdlib>
#include <cstring>
#include "fakes/fakes.h"
#include "morva/slab.h"

namespace {
bool failing;
int succeed_left; // allocations that still succeed while failing is armed
int live;

struct header {
	size_t size;
	size_t pad; // keeps the payload 8-byte aligned
};

bool should_fail()
{
	if (!failing)
		return false;
	if (succeed_left > 0) {
		succeed_left--;
		return false;
	}
	return true;
}

void *alloc(size_t size, kernel::gfp_t flags)
{
	if (size == (size_t)-1 || should_fail())
		return nullptr;
	header *h = static_cast<header *>(std::malloc(sizeof(header) + (size ? size : 1)));
	if (!h)
		return nullptr;
	h->size = size;
	live++;
	void *p = h + 1;
	if (flags & __GFP_ZERO)
		std::memset(p, 0, size);
	else
		std::memset(p, 0xa5, size); // catch readers of uninitialised memory
	return p;
}

header *hdr(const void *p) { return const_cast<header *>(static_cast<const header *>(p) - 1); }
} // namespace

namespace kernel {
void *__kmalloc_noprof(size_t size, gfp_t flags) { return alloc(size, flags); }
void *__kmalloc_node_noprof(size_t size, gfp_t flags, int) { return alloc(size, flags); }
void *__kmalloc_node_track_caller_noprof(size_t size, gfp_t flags, int, unsigned long) { return alloc(size, flags); }
void *__kmalloc_large_noprof(size_t size, gfp_t flags) { return alloc(size, flags); }
void *__kvmalloc_node_noprof(size_t size, gfp_t flags, int) { return alloc(size, flags); }

void kfree(const void *p)
{
	if (!p)
		return;
	live--;
	std::free(hdr(p));
}
void kvfree(const void *p) { kfree(p); }
size_t ksize(const void *p) { return p ? hdr(p)->size : 0; }

void *krealloc_noprof(const void *p, size_t new_size, gfp_t flags)
{
	void *n = alloc(new_size, flags);
	if (!n)
		return nullptr;
	if (p) {
		size_t old = hdr(p)->size;
		std::memcpy(n, p, old < new_size ? old : new_size);
		kfree(p);
	}
	return n;
}

void *kmemdup_noprof(const void *src, size_t len, gfp_t flags)
{
	void *p = alloc(len, flags);
	if (p)
		std::memcpy(p, src, len);
	return p;
}

char *kmemdup_nul(const char *s, size_t len, gfp_t flags)
{
	if (!s)
		return nullptr;
	char *p = static_cast<char *>(alloc(len + 1, flags));
	if (p) {
		std::memcpy(p, s, len);
		p[len] = '\0';
	}
	return p;
}

char *kstrdup(const char *s, gfp_t flags) { return s ? kmemdup_nul(s, std::strlen(s), flags) : nullptr; }
char *kstrndup(const char *s, size_t max, gfp_t flags) { return s ? kmemdup_nul(s, ::strnlen(s, max), flags) : nullptr; }
// The fake has no read-only data section to share: it always copies.
const char *kstrdup_const(const char *s, gfp_t flags) { return kstrdup(s, flags); }
void kfree_const(const void *s) { kfree(s); }
} // namespace kernel

namespace fakes {
void fail_allocations_after(int n)
{
	failing = n >= 0;
	succeed_left = n;
}
int live_allocations() { return live; }
} // namespace fakes
