// The architected counter as the busy-wait delay timer.
#include "morva/arm_arch_timer.h"
#include "morva/errno.h"
#include "asm/delay.h"

// Offers the architected counter, cut to unsigned long, and its rate to the delay code as a timer.
KERNEL_BEGIN

unsigned long arch_timer_read_counter_long(void) { return (unsigned long)arch_timer_read_counter(); }

CXX_BEGIN
namespace {
constinit struct delay_timer arch_delay_timer = {};
} // namespace
CXX_END

int arch_timer_arch_init(void)
{
	// A rate of 0 returns -ENXIO before the record is touched or registered.
	u32 arch_timer_rate = arch_timer_get_rate();
	if (arch_timer_rate == 0)
		return -ENXIO;
	// Both fields are set before registration, which passes the record's address to the delay
	// code.
	arch_delay_timer.read_current_timer = arch_timer_read_counter_long;
	arch_delay_timer.freq = arch_timer_rate;
	register_current_timer_delay(&arch_delay_timer);
	return 0;
}

KERNEL_END
