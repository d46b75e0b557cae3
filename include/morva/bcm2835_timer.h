// The BCM2835 system timer: a free-running 32-bit counter and four compare
// channels; channel 3 drives a global clock-event device on CPU 0.
#pragma once
#include "morva/types.h"
#include "morva/compiler.h"

KERNEL_BEGIN

// What the "brcm,bcm2835-system-timer" node gives: its first register
// range mapped (null when that failed), its "clock-frequency" and the
// interrupt of channel 3 (interrupt index 3).
struct bcm2835_timer_desc {
	void __iomem *base;
	const char *name;
	int freq_err;  // non-zero: reading "clock-frequency" failed with it
	u32 freq;
	int irq;       // 0 or less: the interrupt could not be mapped
};

int bcm2835_timer_setup(const struct bcm2835_timer_desc *desc);

KERNEL_END
