// Page segments: a run of bytes in one or more consecutive pages.
#pragma once
#include "morva/types.h"

KERNEL_BEGIN

struct page;

struct bio_vec {
	struct page *bv_page;
	unsigned int bv_len;
	unsigned int bv_offset; // may pass 4096: the data goes on in the next pages
};
static_assert(sizeof(struct bio_vec) == 12, "page, length, offset");

KERNEL_END
