// Hosted checksums: the portable forms, and the user copy over the board's
// user memory.
#include "asm/checksum.h"
#include "asm/uaccess.h"

// Forwards checksum calls to the generic routines; the user variant copies first, then sums the
// kernel copy.
KERNEL_BEGIN

__wsum csum_partial(const void *buff, int len, __wsum sum) { return csum_partial_generic(buff, len, sum); }

__wsum csum_partial_copy_nocheck(const void *src, void *dst, int len)
{
	return csum_partial_copy_generic(src, dst, len);
}

__wsum csum_partial_copy_from_user(const void __user *src, void *dst, int len)
{
	if (len <= 0)
		return 0xffffffffu;
	// The copy moves nothing while the window is shut; it is closed again before summing, which
	// touches only dst.
	unsigned int ua = uaccess_save_and_enable();
	unsigned long left = __copy_from_user_std(dst, src, len);
	uaccess_restore(ua);
	// A short copy yields 0, distinct from the all-ones seed returned for an empty length.
	if (left)
		return 0;
	return csum_partial_generic(dst, len, 0xffffffffu);
}

__wsum __csum_ipv6_magic(const void *saddr, const void *daddr, __be32 len, __be32 proto, __wsum sum)
{
	return csum_ipv6_magic_generic(saddr, daddr, len, proto, sum);
}

KERNEL_END
