// T10 DIF CRC-16: polynomial 0x8BB7, most significant bit first, no inversion.
#pragma once
#include "morva/types.h"

#define CRC_T10DIF_DIGEST_SIZE 2
#define CRC_T10DIF_STRING "crct10dif"

KERNEL_BEGIN

struct kernel_param;

// The generic table routine (the cryptographic API's own algorithm uses it too).
u16 crc_t10dif_generic(u16 crc, const unsigned char *buffer, size_t len);

u16 crc_t10dif_update(u16 crc, const unsigned char *buffer, size_t len);
u16 crc_t10dif(const unsigned char *buffer, size_t len);

int crc_t10dif_transform_show(char *buffer, const struct kernel_param *kp);

KERNEL_END
