// CRC-64: ECMA-182 (MSB first) and the NVM Express polynomial (reflected,
// called rocksoft throughout).
#pragma once
#include "morva/types.h"

#define CRC64_ROCKSOFT_STRING "crc64-rocksoft"

KERNEL_BEGIN

struct kernel_param;

u64 crc64_be(u64 crc, const void *p, size_t len);
// Complements the register on entry and on exit.
u64 crc64_rocksoft_generic(u64 crc, const void *p, size_t len);
u64 crc64_rocksoft_update(u64 crc, const unsigned char *buffer, size_t len);
u64 crc64_rocksoft(const unsigned char *buffer, size_t len);

// The "transform" parameter's read operation: "fallback" or the driver name.
int crc64_rocksoft_transform_show(char *buffer, const struct kernel_param *kp);

KERNEL_END
