// Fake virtually contiguous allocator: blocks up to the kmalloc limit come
// from kmalloc, so its failure injection and live count cover vmalloc as
// well; larger ones (decompressor dictionaries) come from the host heap.
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <map>
#include "morva/slab.h"
#include "morva/vmalloc.h"

namespace {
std::mutex lock;
std::map<const void *, void *> *big; // block -> kmalloc token

void *alloc(unsigned long size, kernel::gfp_t flags)
{
	if (size <= KMALLOC_MAX_SIZE)
		return kernel::__kmalloc_noprof(size, flags);
	// A small kmalloc token carries the failure injection and live count.
	void *token = kernel::__kmalloc_noprof(1, flags);
	if (!token)
		return nullptr;
	void *p = std::malloc(size);
	if (!p) {
		kernel::kfree(token);
		return nullptr;
	}
	if (flags & __GFP_ZERO)
		std::memset(p, 0, size);
	std::lock_guard<std::mutex> g(lock);
	if (!big)
		big = new std::map<const void *, void *>;
	(*big)[p] = token;
	return p;
}
} // namespace

namespace kernel {
void *vmalloc_noprof(unsigned long size) { return alloc(size, GFP_KERNEL); }
void *vzalloc_node_noprof(unsigned long size, int) { return alloc(size, GFP_KERNEL | __GFP_ZERO); }
bool is_vmalloc_addr(const void *addr)
{
	std::lock_guard<std::mutex> g(lock);
	return big && big->count(addr);
}

void vfree(const void *addr)
{
	void *token = nullptr;
	{
		std::lock_guard<std::mutex> g(lock);
		auto it = big ? big->find(addr) : decltype(big->end())();
		if (big && it != big->end()) {
			token = it->second;
			big->erase(it);
		}
	}
	if (token) {
		std::free(const_cast<void *>(addr));
		addr = token;
	}
	kfree(addr);
}
} // namespace kernel
