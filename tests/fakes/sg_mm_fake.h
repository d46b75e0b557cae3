// Stand-ins for the page allocator and memory pools over the fake page map
// of mm_pages.h (pages_setup first), with failure injection and counters.
#pragma once

namespace fakes {
// After n more successful page allocations every one fails; negative: never.
void page_alloc_fail_after(int n);
// Allocations (pages of any order) not yet freed.
int live_page_allocs();
int dcache_flushes();

// Memory pools, in creation order: objects handed out and not yet returned.
int mempool_count();
long mempool_live(int index);
// After n more successful pool creations every one fails; negative: never.
void mempool_create_fail_after(int n);
void mempool_reset();
} // namespace fakes
