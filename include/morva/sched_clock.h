// The scheduler clock: fast monotonic nanoseconds from one registered
// counter, extended past the counter's width by a periodic epoch refresh.
#pragma once
#include "morva/types.h"

KERNEL_BEGIN

struct clock_read_data {
	u64 epoch_ns;
	u64 epoch_cyc;
	u64 sched_clock_mask;
	u64 (*read_sched_clock)(void);
	u32 mult;
	u32 shift;
};

u64 sched_clock(void);
u64 sched_clock_noinstr(void);
struct clock_read_data *sched_clock_read_begin(unsigned int *seq);
bool sched_clock_read_retry(unsigned int seq);
void sched_clock_register(u64 (*read)(void), int bits, unsigned long rate);
void generic_sched_clock_init(void);
int sched_clock_suspend(void);
void sched_clock_resume(void);
u64 jiffy_sched_clock_read(void);
extern int irqtime;

KERNEL_END
