// Bottom-up heap sort: no recursion, no extra memory, about half the
// comparisons of the classic form (sift down to a leaf, then back up).
#include "morva/sort.h"

KERNEL_BEGIN

CXX_BEGIN
namespace {

struct wrapper {
	cmp_func_t cmp;
	swap_func_t swap;
};

// Word swaps through memcpy: the element may be misaligned, and a memcpy of
// unknown alignment never becomes LDRD/STRD (which fault when misaligned).
inline u32 load32(const void *p)
{
	u32 v;
	__builtin_memcpy(&v, p, 4);
	return v;
}
inline void store32(void *p, u32 v) { __builtin_memcpy(p, &v, 4); }

void swap_words_32(void *a, void *b, size_t n)
{
	do {
		n -= 4;
		u32 t = load32((char *)a + n);
		store32((char *)a + n, load32((char *)b + n));
		store32((char *)b + n, t);
	} while (n);
}

// 64-bit steps, each two 32-bit exchanges.
void swap_words_64(void *a, void *b, size_t n)
{
	do {
		n -= 8;
		u32 t = load32((char *)a + n + 4);
		store32((char *)a + n + 4, load32((char *)b + n + 4));
		store32((char *)b + n + 4, t);
		t = load32((char *)a + n);
		store32((char *)a + n, load32((char *)b + n));
		store32((char *)b + n, t);
	} while (n);
}

void swap_bytes(void *a, void *b, size_t n)
{
	do {
		char t = ((char *)a)[--n];
		((char *)a)[n] = ((char *)b)[n];
		((char *)b)[n] = t;
	} while (n);
}

inline void do_swap(void *a, void *b, size_t size, swap_r_func_t swap_func, const void *priv)
{
	if (swap_func == SWAP_WRAPPER) {
		((const struct wrapper *)priv)->swap(a, b, (int)size);
		return;
	}
	if (swap_func == SWAP_WORDS_64)
		swap_words_64(a, b, size);
	else if (swap_func == SWAP_WORDS_32)
		swap_words_32(a, b, size);
	else if (swap_func == SWAP_BYTES)
		swap_bytes(a, b, size);
	else
		swap_func(a, b, (int)size, priv);
}

inline int do_cmp(const void *a, const void *b, cmp_r_func_t cmp, const void *priv)
{
	if (cmp == nullptr)
		return ((const struct wrapper *)priv)->cmp(a, b);
	return cmp(a, b, priv);
}

// Parent of byte offset i without dividing by the element size.
inline size_t parent(size_t i, unsigned int lsbit, size_t size)
{
	i -= size;
	i -= size & -(i & lsbit);
	return i / 2;
}

swap_r_func_t swap_by_size(size_t size)
{
	if (size % 8 == 0)
		return SWAP_WORDS_64;
	if (size % 4 == 0)
		return SWAP_WORDS_32;
	return SWAP_BYTES;
}

} // namespace
CXX_END

void sort_r(void *base, size_t num, size_t size, cmp_r_func_t cmp_func, swap_r_func_t swap_func, const void *priv)
{
	size_t n = num * size, a = (num / 2) * size;
	const unsigned int lsbit = (unsigned int)(size & -size);
	char *b0 = (char *)base;

	if (!a) // fewer than 2 elements, or size 0
		return;
	if (!swap_func || (swap_func == SWAP_WRAPPER && !((const struct wrapper *)priv)->swap))
		swap_func = swap_by_size(size);
	// Selector 0 also means "64-bit steps", which need a multiple of 8.
	if (swap_func == SWAP_WORDS_64 && size % 8)
		swap_func = swap_by_size(size);

	for (;;) {
		size_t b, c, d;
		if (a) {
			a -= size; // building the heap
		} else if (n > 3 * size) {
			// Extract the two largest per round.
			n -= size;
			do_swap(b0, b0 + n, size, swap_func, priv);
			unsigned shift = do_cmp(b0 + size, b0 + 2 * size, cmp_func, priv) <= 0;
			a = size << shift;
			n -= size;
			do_swap(b0 + a, b0 + n, size, swap_func, priv);
		} else {
			break;
		}

		// Sift down: follow the larger child to a leaf...
		for (b = a; c = 2 * b + size, (d = c + size) < n;)
			b = do_cmp(b0 + c, b0 + d, cmp_func, priv) > 0 ? c : d;
		if (d == n) // the last leaf has no sibling
			b = c;
		// ...back up to where the element belongs...
		while (b != a && do_cmp(b0 + a, b0 + b, cmp_func, priv) >= 0)
			b = parent(b, lsbit, size);
		// ...and rotate it into place.
		c = b;
		while (b != a) {
			b = parent(b, lsbit, size);
			do_swap(b0 + b, b0 + c, size, swap_func, priv);
		}
	}

	n -= size;
	do_swap(b0, b0 + n, size, swap_func, priv);
	if (n == size * 2 && do_cmp(b0, b0 + size, cmp_func, priv) > 0)
		do_swap(b0, b0 + size, size, swap_func, priv);
}

void sort(void *base, size_t num, size_t size, cmp_func_t cmp_func, swap_func_t swap_func)
{
	struct wrapper w = {cmp_func, swap_func};
	sort_r(base, num, size, nullptr, SWAP_WRAPPER, &w);
}

KERNEL_END
