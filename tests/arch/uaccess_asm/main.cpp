// Runs the ARM user-copy, clear, get/put and checksum assembly bare-metal
// on the emulator: results against the portable checksum forms, exact
// copies without overrun at every alignment, and faults on an address
// with nothing behind it resolved through the exception table (start.S has
// the abort handler). Prints "ALL OK" through semihosting.
#include "asm/checksum.h"
#include "asm/uaccess.h"
using namespace kernel;
// Fills src with pseudo-random bytes, then sweeps the copy, clear and checksum routines over small
// offsets and lengths up to 300, checking them against byte loops and the generic sums. Single
// checks of the IPv6 sum, get/put, faulting addresses and the page copy follow. A mismatch goes
// through fail, which prints and counts but does not stop the run, and main returns that count.
extern "C" void puts_sh(const char *);
extern "C" int abort_count;
int abort_count;
extern "C" void *memcpy(void *d, const void *s, unsigned n) { char *a=(char*)d; const char *b=(const char*)s; while(n--) *a++=*b++; return d; }
extern "C" void *memset(void *d, int c, unsigned n) { char *a=(char*)d; while(n--) *a++=c; return d; }
extern "C" int memcmp(const void *x, const void *y, unsigned n) { const unsigned char *a=(const unsigned char*)x,*b=(const unsigned char*)y; for(;n;n--,a++,b++) if(*a!=*b) return *a-*b; return 0; }
static void puthex(unsigned v){ char b[12]; for(int i=0;i<8;i++){ unsigned d=(v>>(28-4*i))&15; b[i]=d<10?'0'+d:'a'+d-10;} b[8]=' '; b[9]=0; puts_sh(b);}
// The 8-byte alignment makes the offsets added in main the real alignments. The size leaves room
// for the 4096-byte copy_page at the end.
static unsigned char src[4200] __attribute__((aligned(8))), dst[4200] __attribute__((aligned(8)));
static int fails;
static void fail(const char *m, unsigned a, unsigned b, unsigned c){ fails++; puts_sh(m); puthex(a); puthex(b); puthex(c); puts_sh("\n"); }
// An address with nothing behind it: loads and stores abort.
#define HOLE 0x0e000000u
extern "C" int main()
{
	unsigned x = 1;
	// The upper bits are used because the low bits of this kind of generator repeat after a short
	// period.
	for (unsigned i = 0; i < sizeof src; i++) { x = x * 1103515245u + 12345u; src[i] = x >> 16; }
	for (int sa = 0; sa < 4; sa++) for (int len = 0; len <= 300; len++) {
		unsigned seed = 0x1234567u * (len+1);
		// Sums are folded before comparing: two different 32-bit partial sums can stand for the
		// same 16-bit checksum.
		if (csum_fold(csum_partial(src+sa, len, seed)) != csum_fold(csum_partial_generic(src+sa, len, seed))) fail("csum ", sa, len, 0);
		for (int da = 0; da < 4; da++) {
			memset(dst, 0x5a, 400);
			__wsum a = csum_partial_copy_nocheck(src+sa, dst+da, len);
			// The 0x5a fill shows writes outside the target. The highest guard index is 3 + 300 =
			// 303, inside the 400 bytes filled; the byte before is checked only when da is
			// nonzero, as dst[-1] does not exist.
			if (csum_fold(a) != csum_fold(csum_partial_generic(src+sa, len, ~0u)) || memcmp(dst+da, src+sa, len) || dst[da+len] != 0x5a || (da && dst[da-1] != 0x5a)) fail("copy ", sa, da, len);
			memset(dst, 0x5a, 400);
			a = csum_partial_copy_from_user(src+sa, dst+da, len);
			if (csum_fold(a) != csum_fold(csum_partial_generic(src+sa, len, ~0u)) || memcmp(dst+da, src+sa, len)) fail("ucopy ", sa, da, len);
			memset(dst, 0x5a, 400);
			// The result is the number of bytes not copied, so 0 means complete.
			unsigned long r = __copy_from_user_std(dst+da, src+sa, len);
			if (r || memcmp(dst+da, src+sa, len) || dst[da+len] != 0x5a) fail("cfu ", sa, da, len);
			memset(dst, 0x5a, 400);
			r = __copy_to_user_std(dst+da, src+sa, len);
			if (r || memcmp(dst+da, src+sa, len) || dst[da+len] != 0x5a) fail("ctu ", sa, da, len);
			memset(dst, 0x5a, 400);
			r = __clear_user_std(dst+da, len);
			for (int j = 0; j < len; j++) if (dst[da+j]) { fail("clr ", da, len, j); break; }
			if (r || dst[da+len] != 0x5a) fail("clr2 ", da, len, r);
		}
	}
	unsigned char s6[16], d6[16]; for (int i=0;i<16;i++){s6[i]=i*3; d6[i]=200-i;}
	if (csum_fold(__csum_ipv6_magic(s6, d6, 0x1000, 0x11000000, 5)) != csum_fold(csum_ipv6_magic_generic(s6, d6, 0x1000, 0x11000000, 5))) fail("ipv6 ",0,0,0);
	// get/put
	u32 v; u64 q;
	*(unsigned*)dst = 0x11223344; ((unsigned*)dst)[1] = 0x55667788;
	if (__get_user_4(dst, USER_ADDR_LIMIT, &v) || v != 0x11223344) fail("gu4 ", v,0,0);
	if (__get_user_8(dst, USER_ADDR_LIMIT, &q) || q != 0x5566778811223344ull) fail("gu8 ", (unsigned)q,0,0);
	unsigned char b8; unsigned short h;
	// Little-endian memory holds 44 33 22 11, so offset 1 gives the byte 0x33 and the unaligned
	// halfword 0x2233.
	if (__get_user_1(dst+1, USER_ADDR_LIMIT, &b8) || b8 != 0x33) fail("gu1 ",b8,0,0);
	if (__get_user_2(dst+1, USER_ADDR_LIMIT, &h) || h != 0x2233) fail("gu2 ",h,0,0);
	// The last of the four bytes lies at 0xbf000000. Presetting v to 5 shows that a refused read
	// also zeroes it.
	v = 5; if (__get_user_4((void*)0xbefffffd, USER_ADDR_LIMIT, &v) != -14 || v) fail("gu4lim ", v,0,0);
	// Here address plus size wraps around to 2, which a plain comparison of the end with the limit
	// would accept.
	v = 5; if (__get_user_4((void*)0xfffffffe, USER_ADDR_LIMIT, &v) != -14 || v) fail("gu4wrap ", v,0,0);
	if (__put_user_8(dst, USER_ADDR_LIMIT, 0x0102030405060708ull) || ((unsigned*)dst)[1] != 0x01020304) fail("pu8 ",0,0,0);
	if (__put_user_2(dst+3, USER_ADDR_LIMIT, 0xabcd) || dst[3] != 0xcd || dst[4] != 0xab) fail("pu2 ",0,0,0);
	if (__put_user_4((void*)0xbefffffe, USER_ADDR_LIMIT, 1) != -14) fail("pulim ",0,0,0);
	// Faults, through the exception table.
	int before = abort_count;
	v = 7; if (__get_user_4((void*)HOLE, USER_ADDR_LIMIT, &v) != -14 || v) fail("gufault ", v,0,0);
	// Only the second word starts at HOLE, yet both halves of q must come back zero.
	q = 7; if (__get_user_8((void*)(HOLE-4), USER_ADDR_LIMIT, &q) != -14 || q) fail("gu8fault ", (unsigned)q,0,0);
	if (__put_user_1((void*)HOLE, USER_ADDR_LIMIT, 1) != -14) fail("pufault ",0,0,0);
	unsigned long r = __copy_from_user_std(dst, (void*)HOLE, 100);
	if (r != 100) fail("cfufault ", r,0,0);
	r = __copy_to_user_std((void*)HOLE, src, 100);
	if (r != 100) fail("ctufault ", r,0,0);
	r = __clear_user_std((void*)HOLE, 10);
	if (r != 10) fail("clrfault ", r,0,0);
	// A ones' complement sum started from all ones cannot become 0, so 0 is distinct from any
	// completed copy.
	if (csum_partial_copy_from_user((void*)HOLE, dst, 50) != 0) fail("csumfault ",0,0,0);
	// Seven calls above touch HOLE. This is a lower bound, since one call may abort more than
	// once.
	if (abort_count - before < 7) fail("aborts ", abort_count - before,0,0);
	copy_page(dst, src); if (memcmp(dst, src, 4096)) fail("copy_page ",0,0,0);
	puts_sh(fails ? "FAILED\n" : "ALL OK\n");
	puthex(abort_count); puts_sh("aborts\n");
	return fails;
}
