// Fake of the slab's object report until it lands: says which object it
// was asked about.
#include <cstdio>

namespace kernel {
void kmem_dump_obj(void *object) { std::fprintf(stderr, "kmem_dump_obj: %p\n", object); }
} // namespace kernel
