// The processor-level bit routines: atomic single-bit changes (exclusive
// load/store loops) and first/next set-or-clear searches over one bitmap.
// In the image they are assembly (arch/arm/lib/bitops.S, findbit.S); the
// hosted build has C++ stand-ins with the same behaviour.
//
// The bitmap must be 4-byte aligned: an atomic operation on a misaligned
// bitmap faults before touching memory.
#pragma once
#include "morva/types.h"

KERNEL_BEGIN

void _set_bit(unsigned int nr, volatile unsigned long *p);
void _clear_bit(unsigned int nr, volatile unsigned long *p);
void _change_bit(unsigned int nr, volatile unsigned long *p);
int _test_and_set_bit(unsigned int nr, volatile unsigned long *p);
int _test_and_clear_bit(unsigned int nr, volatile unsigned long *p);
int _test_and_change_bit(unsigned int nr, volatile unsigned long *p);
int _sync_test_and_set_bit(unsigned int nr, volatile unsigned long *p);
int _sync_test_and_clear_bit(unsigned int nr, volatile unsigned long *p);
int _sync_test_and_change_bit(unsigned int nr, volatile unsigned long *p);

unsigned int _find_first_bit_le(const unsigned long *p, unsigned int maxbit);
unsigned int _find_first_zero_bit_le(const unsigned long *p, unsigned int maxbit);
unsigned int _find_next_bit_le(const unsigned long *p, unsigned int maxbit, unsigned int offset);
unsigned int _find_next_zero_bit_le(const unsigned long *p, unsigned int maxbit, unsigned int offset);

KERNEL_END
