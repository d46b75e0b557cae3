// Boot self-test: the assembly checksums must fold to the same values as
// the portable forms for every alignment and for short and long lengths.
#include "asm/checksum.h"
#include "morva/init.h"
#include "morva/printk.h"
#include "morva/string.h"

// Fills a buffer with reproducible pseudo-random bytes, runs each checksum routine beside its
// generic counterpart and counts the differences. The outcome is only logged: the initcall returns
// 0 either way.
KERNEL_BEGIN

static u8 csum_src[640] __aligned(8);
static u8 csum_dst[640] __aligned(8);

static int __init csum_selftest(void)
{
	u32 x = 0x12345678;
	for (unsigned i = 0; i < sizeof(csum_src); i++) {
		x = x * 1103515245u + 12345u;
		csum_src[i] = (u8)(x >> 16);
	}
	int bad = 0;
	for (int sa = 0; sa < 4; sa++) {
		// Steps by 1 up to 72, then by 37, ending at 590, so even offset 3 stays inside the
		// 640-byte buffers.
		for (int len = 0; len <= 600; len += (len < 72 ? 1 : 37)) {
			u32 seed = 0x0000ffffu * (u32)(len + 1);
			__wsum a = csum_partial(csum_src + sa, len, seed);
			__wsum g = csum_partial_generic(csum_src + sa, len, seed);
			// Unfolded sums may differ yet stand for the same 16-bit checksum, so only folded
			// values are compared.
			if (csum_fold(a) != csum_fold(g))
				bad++;
			for (int da = 0; da < 4; da++) {
				memset(csum_dst, 0, sizeof(csum_dst));
				a = csum_partial_copy_nocheck(csum_src + sa, csum_dst + da, len);
				// The copy takes no seed argument; the reference starts from all ones.
				g = csum_partial_generic(csum_src + sa, len, 0xffffffffu);
				if (csum_fold(a) != csum_fold(g) || memcmp(csum_dst + da, csum_src + sa, len))
					bad++;
			}
		}
	}
	__wsum a = __csum_ipv6_magic(csum_src + 1, csum_src + 19, 0x00050000u, 0x11000000u, 77);
	__wsum g = csum_ipv6_magic_generic(csum_src + 1, csum_src + 19, 0x00050000u, 0x11000000u, 77);
	if (csum_fold(a) != csum_fold(g))
		bad++;
	if (bad)
		pr_err("checksum: %d mismatches between the assembly and portable forms\n", bad);
	else
		pr_info("checksum: self-test passed\n");
	return 0;
}
late_initcall(csum_selftest);

KERNEL_END
