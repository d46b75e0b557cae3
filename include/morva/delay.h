// Busy-wait delays: udelay/ndelay (short, from "asm/delay.h") and mdelay.
#pragma once
#include "asm/delay.h"

KERNEL_BEGIN

inline void mdelay(unsigned long msecs)
{
	while (msecs--)
		udelay(1000);
}

KERNEL_END
