// Slab pages for the test programs that boot a page allocator of their own
// in each test (tests/mm/page_alloc_fixture.h): the slab caches live as long
// as the program, each test's allocator only as long as its machine, so the
// caches take their pages from here. Page runs of any order from one host
// region, with a descriptor per page that the slab layer overlays. Blocks
// are naturally aligned; freed blocks are reused per order. These are the
// slab layer's page services (morva/slab_types.h), linked in place of the
// kernel's weak ones; every other program runs the slab allocator on the
// real page allocator.
#include <sys/mman.h>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include "morva/slab_types.h"

namespace {
constexpr unsigned long region_pages = 1ul << 16; // 256 MiB
constexpr unsigned max_order = 10;

struct desc {
	unsigned long words[9];
};
static_assert(sizeof(desc) == 36);

char *region;
desc *descs;
uint32_t *head_of; // head page index of the block holding each page
uint8_t *order_of; // order of each block, at its head
int32_t *next_free; // free-list links, at block heads
int32_t free_head[max_order + 1];
unsigned long bump;
std::mutex lock;

void setup()
{
	void *r = mmap(nullptr, (region_pages + 1024) << 12, PROT_READ | PROT_WRITE,
		       MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
	if (r == MAP_FAILED)
		abort();
	uintptr_t a = (reinterpret_cast<uintptr_t>(r) + (4096ul << max_order) - 1) & ~((4096ul << max_order) - 1);
	region = reinterpret_cast<char *>(a);
	descs = static_cast<desc *>(calloc(region_pages, sizeof(desc)));
	head_of = static_cast<uint32_t *>(calloc(region_pages, sizeof(uint32_t)));
	order_of = static_cast<uint8_t *>(calloc(region_pages, 1));
	next_free = static_cast<int32_t *>(calloc(region_pages, sizeof(int32_t)));
	for (auto &h : free_head)
		h = -1;
}

unsigned long index_of(const void *addr)
{
	uintptr_t off = reinterpret_cast<uintptr_t>(addr) - reinterpret_cast<uintptr_t>(region);
	if (!region || off >= (region_pages << 12))
		abort(); // not page-allocator memory
	return off >> 12;
}

} // namespace

namespace kernel {

struct page *slab_alloc_pages(gfp_t gfp, unsigned int order)
{
	if (order > max_order)
		return nullptr;
	long idx;
	{
		std::lock_guard<std::mutex> g(lock);
		if (!region)
			setup();
		if (free_head[order] >= 0) {
			idx = free_head[order];
			free_head[order] = next_free[idx];
		} else {
			unsigned long n = 1ul << order;
			unsigned long start = (bump + n - 1) & ~(n - 1);
			if (start + n > region_pages)
				return nullptr;
			bump = start + n;
			idx = (long)start;
		}
		for (unsigned long i = 0; i < (1ul << order); i++) {
			head_of[idx + i] = (uint32_t)idx;
			descs[idx + i] = {};
		}
		order_of[idx] = (uint8_t)order;
	}
	// Fresh pages hold garbage, as real ones may: code that relies on
	// unzeroed memory reading as zero shows up.
	memset(region + ((unsigned long)idx << 12), (gfp & __GFP_ZERO) ? 0 : 0xa5, 4096ul << order);
	return reinterpret_cast<struct kernel::page *>(&descs[idx]);
}

void slab_free_pages(struct page *page, unsigned int order)
{
	std::lock_guard<std::mutex> g(lock);
	long idx = reinterpret_cast<desc *>(page) - descs;
	if (order_of[idx] != order)
		abort();
	next_free[idx] = free_head[order];
	free_head[order] = (int32_t)idx;
}

void *slab_page_address(const struct page *page)
{
	long idx = reinterpret_cast<const desc *>(page) - descs;
	return region + ((unsigned long)idx << 12);
}

struct folio *slab_virt_to_folio(const void *addr)
{
	return reinterpret_cast<struct kernel::folio *>(&descs[head_of[index_of(addr)]]);
}

unsigned int slab_folio_order(const struct folio *folio)
{
	return order_of[reinterpret_cast<const desc *>(folio) - descs];
}
} // namespace kernel

namespace fakes {
extern const bool slab_pages_from_test_tree = true;
} // namespace fakes
