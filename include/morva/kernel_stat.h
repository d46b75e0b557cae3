// Per-CPU kernel statistics: the CPU's total of counted interrupt
// deliveries (read by /proc/stat) and the per-vector softirq counts.
#pragma once
#include "morva/percpu-defs.h"

KERNEL_BEGIN

constexpr int NR_SOFTIRQS = 10;

struct kernel_stat {
	unsigned long irqs_sum;
	unsigned int softirqs[NR_SOFTIRQS];
};

DECLARE_PER_CPU(struct kernel_stat, kstat);

KERNEL_END
