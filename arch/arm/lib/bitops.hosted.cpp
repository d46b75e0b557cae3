// Hosted stand-ins for the assembly bit routines, with the same behaviour:
// the misaligned-bitmap fault, the exclusive-loop semantics (via the
// compiler's atomics) and the clamped searches.
#include "asm/bitops.h"

// Atomic bit updates and bounded searches over bitmaps handled as 32-bit words. The update
// functions hand orr, bic or eor to bitop or testop, which find the word through bit_word and
// retry a compare-exchange until it succeeds. The testing forms also put full fences around the
// update and return the old bit, while bitop is relaxed. The searches end in scan or found, with
// inv turning a hunt for zeros into one for ones.
KERNEL_BEGIN

namespace {

// nr may exceed 31: nr 37 gives word 1 and mask 0x20.
volatile u32 *bit_word(unsigned int nr, volatile unsigned long *p, u32 *mask)
{
	uintptr_t a = (uintptr_t)p;
	if (a & 3)
		*(volatile u8 *)(a & 3) = (u8)a; // faults: address 1..3 is never mapped
	*mask = 1u << (nr % 32);
	return (volatile u32 *)p + nr / 32;
}

template <typename Op> void bitop(unsigned int nr, volatile unsigned long *p, Op op)
{
	u32 mask;
	volatile u32 *w = bit_word(nr, p, &mask);
	u32 old = __atomic_load_n(w, __ATOMIC_RELAXED);
	// A failed exchange reloads old, so op is recomputed from the current word; the weak form may
	// also fail spuriously, which the loop absorbs.
	while (!__atomic_compare_exchange_n(w, &old, op(old, mask), true, __ATOMIC_RELAXED, __ATOMIC_RELAXED)) {
	}
}

// skip: the old bit value for which the word needs no store (-1: always store).
template <typename Op> int testop(unsigned int nr, volatile unsigned long *p, Op op, int skip)
{
	u32 mask;
	volatile u32 *w = bit_word(nr, p, &mask);
	__atomic_thread_fence(__ATOMIC_SEQ_CST);
	u32 old = __atomic_load_n(w, __ATOMIC_RELAXED);
	for (;;) {
		int bit = (old & mask) != 0;
		// bit is 0 or 1, so a skip of -1 never matches. Leaving here still passes the closing
		// fence.
		if (bit == skip)
			break;
		if (__atomic_compare_exchange_n(w, &old, op(old, mask), true, __ATOMIC_RELAXED, __ATOMIC_RELAXED))
			break;
	}
	__atomic_thread_fence(__ATOMIC_SEQ_CST);
	return (old & mask) != 0;
}

u32 orr(u32 w, u32 m) { return w | m; }
u32 bic(u32 w, u32 m) { return w & ~m; }
u32 eor(u32 w, u32 m) { return w ^ m; }

unsigned int found(u32 word, unsigned int base, unsigned int maxbit)
{
	// word must be nonzero, since ctz of 0 is undefined; callers test it first. Set bits beyond
	// the bitmap's end are clamped: base 32, bit 12 and maxbit 40 give 44, returned as 40.
	unsigned int r = base + (unsigned int)__builtin_ctz(word);
	return r > maxbit ? maxbit : r;
}

unsigned int scan(const unsigned long *p, unsigned int maxbit, unsigned int base, u32 inv)
{
	for (; base < maxbit; base += 32) {
		u32 w = (u32)p[base / 32] ^ inv;
		if (w)
			return found(w, base, maxbit);
	}
	return maxbit;
}

unsigned int scan_next(const unsigned long *p, unsigned int maxbit, unsigned int offset, u32 inv)
{
	if (offset >= maxbit)
		return maxbit;
	if (offset % 32 == 0)
		return scan(p, maxbit, offset, inv);
	// Inverting before the shift keeps the vacated top bits zero, so a zero search cannot mistake
	// them for hits. For offset 37, word 1 moves down by 5 and bit 40 shows up at position 3,
	// giving 37 + 3.
	u32 w = ((u32)p[offset / 32] ^ inv) >> (offset % 32);
	if (w)
		return found(w, offset, maxbit);
	// Rounds up to the next word, as scan needs a multiple of 32: 37 becomes 64.
	return scan(p, maxbit, (offset | 31) + 1, inv);
}

} // namespace

void _set_bit(unsigned int nr, volatile unsigned long *p) { bitop(nr, p, orr); }
void _clear_bit(unsigned int nr, volatile unsigned long *p) { bitop(nr, p, bic); }
void _change_bit(unsigned int nr, volatile unsigned long *p) { bitop(nr, p, eor); }
int _test_and_set_bit(unsigned int nr, volatile unsigned long *p) { return testop(nr, p, orr, 1); }
int _test_and_clear_bit(unsigned int nr, volatile unsigned long *p) { return testop(nr, p, bic, 0); }
int _test_and_change_bit(unsigned int nr, volatile unsigned long *p) { return testop(nr, p, eor, -1); }
int _sync_test_and_set_bit(unsigned int nr, volatile unsigned long *p) { return testop(nr, p, orr, 1); }
int _sync_test_and_clear_bit(unsigned int nr, volatile unsigned long *p) { return testop(nr, p, bic, 0); }
int _sync_test_and_change_bit(unsigned int nr, volatile unsigned long *p) { return testop(nr, p, eor, -1); }

unsigned int _find_first_bit_le(const unsigned long *p, unsigned int maxbit) { return scan(p, maxbit, 0, 0); }
unsigned int _find_first_zero_bit_le(const unsigned long *p, unsigned int maxbit) { return scan(p, maxbit, 0, ~0u); }
unsigned int _find_next_bit_le(const unsigned long *p, unsigned int maxbit, unsigned int offset)
{
	return scan_next(p, maxbit, offset, 0);
}
unsigned int _find_next_zero_bit_le(const unsigned long *p, unsigned int maxbit, unsigned int offset)
{
	return scan_next(p, maxbit, offset, ~0u);
}

KERNEL_END
