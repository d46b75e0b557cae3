// Base64 (RFC 4648) with '=' padding.
#pragma once
#include "morva/types.h"

// Sizes encoded text: each started 3-byte group takes 4 characters, so 4 bytes need 8.
#define BASE64_CHARS(nbytes) (((nbytes) + 2) / 3 * 4)

KERNEL_BEGIN

extern const char base64_table[65];

int base64_encode(const u8 *src, int srclen, char *dst);
int base64_decode(const char *src, int srclen, u8 *dst);

KERNEL_END
