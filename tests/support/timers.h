// Moving jiffies by hand in tests that sleep on the real timer wheel: the
// tick is not running, so after the move the TIMER softirq's work is done
// here, for every CPU's global base (where schedule_timeout's timers sit)
// and the calling CPU's own bases. A timer runs at the first bucket boundary
// after its expiry: schedule_timeout(n) wakes once jiffies moved n + 1.
#pragma once
#include "board/board.h"
#include "morva/jiffies.h"
#include "morva/timer.h"

namespace morva_test {

inline void advance_jiffies(unsigned long n)
{
	kernel::jiffies_64 += n;
	for (unsigned int cpu = 0; cpu < (unsigned int)board::max_cpus; cpu++)
		kernel::timer_expire_remote(cpu);
	kernel::run_timer_softirq();
}

} // namespace morva_test
