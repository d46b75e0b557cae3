// Releasing a fake slab cache (kmem_cache_fake.cpp allocates the record with
// new and has no destroy yet); only linked while nothing else defines it.
#include <new>

namespace kernel {
struct kmem_cache;
void kmem_cache_destroy(struct kmem_cache *s)
{
	if (s)
		::operator delete(static_cast<void *>(s));
}
} // namespace kernel
