// The C allocator names the dependency libraries link against.
//
// LZ4, zstd and liblzma reference malloc, calloc and free from paths the
// kernel never takes: it decodes LZ4 blocks with caller buffers only and
// gives zstd and liblzma their own allocators. The symbols must still exist
// for the image to link; they map to kmalloc with atomic flags, since a
// library may run with the VFP unit claimed, where sleeping is not allowed.
#include "morva/slab.h"

KERNEL_BEGIN

void *malloc(size_t size) { return kmalloc(size, GFP_ATOMIC); }

void *calloc(size_t nmemb, size_t size) { return kcalloc(nmemb, size, GFP_ATOMIC); }

void free(void *ptr) { kfree(ptr); }

KERNEL_END
