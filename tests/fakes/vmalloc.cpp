// Fake virtually contiguous allocator: blocks from the fake kmalloc, so its
// failure injection and live count cover vmalloc as well.
#include "morva/slab.h"
#include "morva/vmalloc.h"

namespace kernel {
void *vmalloc_noprof(unsigned long size) { return __kmalloc_noprof(size, GFP_KERNEL); }
void *vzalloc_node_noprof(unsigned long size, int) { return __kmalloc_noprof(size, GFP_KERNEL | __GFP_ZERO); }
void vfree(const void *addr) { kfree(addr); }
} // namespace kernel
