// __wsum __csum_ipv6_magic(const void *saddr, const void *daddr,
//                          __be32 len, __be32 proto, __wsum sum)
// r0 = saddr, r1 = daddr, r2 = len, r3 = proto, [sp] = sum. Addresses may
// be unaligned (word loads, not load-multiple).
#include "asm/assembler.h"

	.syntax unified
	.arm
	.text

ENTRY(__csum_ipv6_magic)
	ldr	ip, [sp]
	adds	ip, ip, r2
	adcs	ip, ip, r3
	ldr	r2, [r1]
	adcs	ip, ip, r2
	ldr	r2, [r1, #4]
	adcs	ip, ip, r2
	ldr	r2, [r1, #8]
	adcs	ip, ip, r2
	ldr	r2, [r1, #12]
	adcs	ip, ip, r2
	ldr	r2, [r0]
	adcs	ip, ip, r2
	ldr	r2, [r0, #4]
	adcs	ip, ip, r2
	ldr	r2, [r0, #8]
	adcs	ip, ip, r2
	ldr	r2, [r0, #12]
	adcs	ip, ip, r2
	adc	r0, ip, #0
	ret_lr
ENDPROC(__csum_ipv6_magic)
