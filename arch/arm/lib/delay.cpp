// Delay operations: the loop forms until a fine enough timer registers, then
// the timer forms.
#include "asm/delay.h"
#include "morva/printk.h"
#include "morva/kern_levels.h"
#include "morva/errno.h"

KERNEL_BEGIN

// The boot calibration owns the real value; this default keeps early
// delays finite until it runs.
__weak unsigned long loops_per_jiffy = 1UL << 12;
unsigned long lpj_fine;
const struct delay_timer *delay_timer;
bool delay_calibrated;
u64 delay_res;

CXX_BEGIN
namespace {

void __timer_delay(unsigned long cycles)
{
	unsigned long start = delay_timer->read_current_timer();
	while ((u32)(delay_timer->read_current_timer() - start) < (u32)cycles) {
	}
}

// Rounds down (53 ticks for 1 us at 54 MHz) where the loop form rounds up;
// kept as it is: the delay is at most one tick short.
void __timer_const_udelay(unsigned long xloops)
{
	u64 loops = (u64)xloops * arm_delay_ops.ticks_per_jiffy;
	__timer_delay((unsigned long)(loops >> 31));
}

void __timer_udelay(unsigned long usecs) { __timer_const_udelay((unsigned long)((u32)usecs * (u32)UDELAY_MULT)); }

} // namespace
CXX_END

struct arm_delay_ops arm_delay_ops __ro_after_init = {__loop_delay, __loop_const_udelay, __loop_udelay, 0};

int read_current_timer(unsigned long *timer_val)
{
	if (!delay_timer)
		return -ENXIO;
	*timer_val = delay_timer->read_current_timer();
	return 0;
}

void register_current_timer_delay(const struct delay_timer *timer)
{
	u32 new_mult, new_shift;
	clocks_calc_mult_shift(&new_mult, &new_shift, (u32)timer->freq, 1000000000, 3600);
	u64 res = new_mult >> new_shift;

	if (res > 1000) {
		_printk(KERN_ERR "Ignoring delay timer %ps, which has insufficient resolution of %lluns\n",
			(void *)timer->read_current_timer, res);
		return;
	}
	if (!delay_calibrated && (!delay_res || res < delay_res)) {
		_printk(KERN_INFO "Switching to timer-based delay loop, resolution %lluns\n", res);
		delay_timer = timer;
		delay_res = res;
		lpj_fine = timer->freq / 100;
		arm_delay_ops.ticks_per_jiffy = lpj_fine;
		arm_delay_ops.delay = __timer_delay;
		arm_delay_ops.const_udelay = __timer_const_udelay;
		arm_delay_ops.udelay = __timer_udelay;
	} else {
		_printk(KERN_INFO "Ignoring duplicate/late registration of read_current_timer delay\n");
	}
}

unsigned long calibrate_delay_is_known(void)
{
	delay_calibrated = true;
	return lpj_fine;
}

#ifdef MORVA_HOSTED
// The loop forms are assembly in the image (delay-loop.S).
void __loop_delay(unsigned long loops)
{
	// One subtract per iteration, kept by the empty asm.
	while (loops > 1) {
		loops--;
		asm volatile("" : "+r"(loops));
	}
}

void __loop_const_udelay(unsigned long xloops)
{
	unsigned long loops = __loop_xloops_to_loops(xloops, loops_per_jiffy);
	if (loops)
		__loop_delay(loops);
}

void __loop_udelay(unsigned long usecs) { __loop_const_udelay((u32)usecs * (u32)UDELAY_MULT); }
#endif

KERNEL_END
