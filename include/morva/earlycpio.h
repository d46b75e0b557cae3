// Finding a file in a newc cpio archive held in memory (early boot).
#pragma once
#include "morva/types.h"

#define MAX_CPIO_FILE_NAME 18

KERNEL_BEGIN

struct cpio_data {
	void *data;
	size_t size;
	char name[MAX_CPIO_FILE_NAME]; // the name after the searched path
};

// First regular file whose name begins with path; data NULL and size 0 when
// none. *nextoff (if given) is the offset of the header after it.
struct cpio_data find_cpio_data(const char *path, void *data, size_t len, long *nextoff);

KERNEL_END
