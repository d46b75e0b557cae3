// Binary gcd (count-trailing-zeros, no division) and lcm.
#include "morva/gcd.h"
#include "morva/bitops.h"

// Shifts and subtraction give the gcd, which lcm divides out before multiplying to keep the
// intermediate value small.
KERNEL_BEGIN

unsigned long gcd(unsigned long a, unsigned long b)
{
	unsigned long r = a | b;
	if (!a || !b)
		return r;
	b >>= __ffs(b);
	if (b == 1)
		return r & -r;
	for (;;) {
		a >>= __ffs(a);
		if (a == 1)
			return r & -r;
		if (a == b)
			return a << __ffs(r);
		if (a < b) {
			unsigned long t = a;
			a = b;
			b = t;
		}
		// Both are odd and different here, so the difference is even and the next shift shrinks
		// it.
		a -= b;
	}
}

unsigned long lcm(unsigned long a, unsigned long b)
{
	if (a && b)
		return (a / gcd(a, b)) * b;
	return 0;
}

unsigned long lcm_not_zero(unsigned long a, unsigned long b)
{
	unsigned long l = lcm(a, b);
	if (l)
		return l;
	return b ? b : a;
}

KERNEL_END
