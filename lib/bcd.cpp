// Binary-coded decimal conversion.
#include "morva/bcd.h"

// Packs two decimal digits into nibbles and back: 42 is 0x42; 99 is the largest.
KERNEL_BEGIN

unsigned int _bcd2bin(unsigned char val) { return (val & 0x0f) + (val >> 4) * 10; }

unsigned char _bin2bcd(unsigned int val) { return (unsigned char)(((val / 10) << 4) | (val % 10)); }

KERNEL_END
