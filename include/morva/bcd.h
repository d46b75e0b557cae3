// Binary-coded decimal bytes (real-time clock registers).
#pragma once
#include "morva/types.h"

// Inline wrappers forward to two out-of-line converters, declared const so that repeated calls
// with one argument may be merged.
KERNEL_BEGIN

unsigned int _bcd2bin(unsigned char val) __attribute__((__const__));
unsigned char _bin2bcd(unsigned int val) __attribute__((__const__));

inline unsigned int bcd2bin(unsigned char val) { return _bcd2bin(val); }
inline unsigned char bin2bcd(unsigned int val) { return _bin2bcd(val); }

KERNEL_END
