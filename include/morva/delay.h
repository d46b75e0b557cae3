// Busy-wait delays: udelay/ndelay (short, from "asm/delay.h") and mdelay;
// sleeping delays: msleep, msleep_interruptible and usleep_range.
#pragma once
#include "asm/delay.h"

KERNEL_BEGIN

// Sleeps at least msecs, rounded up to jiffies.
void msleep(unsigned int msecs);
// Milliseconds left when a signal ended the sleep, else 0.
unsigned long msleep_interruptible(unsigned int msecs);
// Sleeps at least min us and about max us at most, in the given task state.
void usleep_range_state(unsigned long min, unsigned long max, unsigned int state);
// usleep_range_state, uninterruptibly.
void usleep_range(unsigned long min, unsigned long max);

inline void mdelay(unsigned long msecs)
{
	while (msecs--)
		udelay(1000);
}

KERNEL_END
