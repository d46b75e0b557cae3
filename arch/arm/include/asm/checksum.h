// Internet checksum primitives. They return the unfolded 32-bit partial
// sum; callers fold it (csum_fold) and store or test the complement.
#pragma once
#include "morva/types.h"
#include "morva/compiler.h"

KERNEL_BEGIN

// Partial sum of len bytes (16-bit little-endian lanes from the first byte)
// added to sum. len 0 returns sum unchanged.
__wsum csum_partial(const void *buff, int len, __wsum sum);
// Copies len bytes and returns their partial sum seeded with 0xffffffff,
// so a successful copy never yields 0.
__wsum csum_partial_copy_nocheck(const void *src, void *dst, int len);
// The same from user memory; 0 when a user byte could not be read (the
// bytes before the fault are stored). No range check: callers check.
__wsum csum_partial_copy_from_user(const void __user *src, void *dst, int len);
// IPv6 pseudo-header: len and proto are big-endian words.
__wsum __csum_ipv6_magic(const void *saddr, const void *daddr, __be32 len, __be32 proto, __wsum sum);

// The portable forms, which the assembly ones must agree with.
__wsum csum_partial_generic(const void *buff, int len, __wsum sum);
__wsum csum_partial_copy_generic(const void *src, void *dst, int len);
__wsum csum_ipv6_magic_generic(const void *saddr, const void *daddr, __be32 len, __be32 proto, __wsum sum);

// 16-bit one's-complement sum of a partial sum, complemented.
inline __sum16 csum_fold(__wsum sum)
{
	u32 s = sum + ((sum >> 16) | (sum << 16));
	return (__sum16)~(s >> 16);
}

KERNEL_END
