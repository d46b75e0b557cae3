// Busy-wait delays through a table of operations: a calibrated CPU loop at
// boot, a free-running timer once one registers. Delays do not sleep.
//
// Scaled microseconds ("xloops"): usecs * 2^31 * HZ / 10^6, with HZ 100.
#pragma once
#include "morva/types.h"

#define UDELAY_MULT 214748UL // 2^31 * 100 / 10^6, rounded down
#define NDELAY_MULT 215UL    // 2^31 * 100 / 10^9, rounded up
#define MAX_UDELAY_MS 2

KERNEL_BEGIN

struct delay_timer {
	unsigned long (*read_current_timer)(void); // free-running 32-bit count
	unsigned long freq;                        // Hz
};

struct arm_delay_ops {
	void (*delay)(unsigned long loops);
	void (*const_udelay)(unsigned long xloops);
	void (*udelay)(unsigned long usecs);
	unsigned long ticks_per_jiffy;
};

extern struct arm_delay_ops arm_delay_ops;
extern unsigned long loops_per_jiffy;
extern unsigned long lpj_fine;
extern const struct delay_timer *delay_timer;
extern bool delay_calibrated;
extern u64 delay_res; // ns per tick of the registered timer, 0 while none

void __loop_delay(unsigned long loops);
void __loop_const_udelay(unsigned long xloops);
void __loop_udelay(unsigned long usecs);

void register_current_timer_delay(const struct delay_timer *timer);
int read_current_timer(unsigned long *timer_val);
unsigned long calibrate_delay_is_known(void);

// From the time subsystem (declared here until its header exists): mult and
// shift such that (count * mult) >> shift turns counts at from Hz into units
// at to Hz without overflow over maxsec seconds.
void clocks_calc_mult_shift(u32 *mult, u32 *shift, u32 from, u32 to, u32 maxsec);

// Loops for xloops: (xloops * loops_per_jiffy) >> 31, rounded up the way the
// assembly does it (upper word doubled, plus one for a non-zero lower word).
inline unsigned long __loop_xloops_to_loops(unsigned long xloops, unsigned long lpj)
{
	u64 p = (u64)xloops * lpj;
	return (unsigned long)((p >> 32) * 2 + ((u32)p != 0));
}

inline void __delay(unsigned long loops) { arm_delay_ops.delay(loops); }
inline void __const_udelay(unsigned long xloops) { arm_delay_ops.const_udelay(xloops); }
inline void __udelay(unsigned long usecs) { arm_delay_ops.udelay(usecs); }

// Delays of at most MAX_UDELAY_MS milliseconds.
__always_inline void udelay(unsigned long usecs)
{
	if (__builtin_constant_p(usecs))
		__const_udelay(usecs * UDELAY_MULT);
	else
		__udelay(usecs);
}
__always_inline void ndelay(unsigned long nsecs) { __const_udelay(nsecs * NDELAY_MULT); }

KERNEL_END
