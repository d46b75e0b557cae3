// Bounds of the kernel image's sections (virtual addresses). _stext, _etext,
// __init_begin and __init_end fall on 2 MiB boundaries (vmmorva.lds.S).
// The hosted build has no image: it reads a layout of the same shape that
// tests may change (hosted_image).
#pragma once
#include "morva/types.h"

#ifndef MORVA_HOSTED
extern "C" char _text[], _stext[], _etext[], __init_begin[], __init_end[], _sdata[], _end[], __idmap_text_start[],
	__idmap_text_end[];
#endif

KERNEL_BEGIN

struct image_layout {
	unsigned long text, stext, etext, init_begin, init_end, end;
	unsigned long idmap_start, idmap_end; // the code that turns the MMU on and off
};

#ifdef MORVA_HOSTED
extern struct image_layout hosted_image;
inline struct image_layout kernel_image(void) { return hosted_image; }
#else
inline struct image_layout kernel_image(void)
{
	return {(unsigned long)_text,       (unsigned long)_stext,     (unsigned long)_etext,
	        (unsigned long)__init_begin, (unsigned long)__init_end, (unsigned long)_end,
	        (unsigned long)__idmap_text_start, (unsigned long)__idmap_text_end};
}
#endif

KERNEL_END
