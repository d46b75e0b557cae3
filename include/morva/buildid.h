// GNU build-ID notes.
#pragma once
#include "morva/types.h"

#define BUILD_ID_SIZE_MAX 20

KERNEL_BEGIN

// Build ID from the notes in a memory buffer: 0, -EINVAL (none, or
// malformed notes) or -ERANGE. build_id is always BUILD_ID_SIZE_MAX bytes,
// zero-filled after the ID.
int build_id_parse_buf(const void *buf, unsigned char *build_id, u32 buf_size);

KERNEL_END
