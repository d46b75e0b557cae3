// The local kmap entry points, in a file of their own so that a test
// program may define counting ones instead (the rest of mm/highmem.cpp
// then still links).
#include "morva/highmem.h"
#include "asm/pgtable.h"

KERNEL_BEGIN

void *kmap_local_page(struct page *page) { return __kmap_local_page_prot(page, PAGE_KERNEL); }
void kunmap_local(const void *addr) { kunmap_local_indexed(addr); }

KERNEL_END
