// Machine records of the BCM2835 family boards.
#include "asm/mach/arch.h"

KERNEL_BEGIN

extern const char *const bcm2711_compat[] = {
	"brcm,bcm2711",
	nullptr,
};

extern const char *const bcm2835_compat[] = {
	"brcm,bcm2836",
	"brcm,bcm2837",
	"brcm,bcm2711",
	nullptr,
};

KERNEL_END

// The board's early I/O map, device-tree board data and secondary-CPU boot
// method attach to these records with the paging, live device tree and SMP
// code.
DT_MACHINE_START(BCM2711, "BCM2711")
	.dt_compat = ::kernel::bcm2711_compat,
	.dma_zone_size = 0x40000000,
MACHINE_END

DT_MACHINE_START(BCM2835, "BCM2835")
	.dt_compat = ::kernel::bcm2835_compat,
MACHINE_END

DT_MACHINE_START(BCM2711_2, "BCM2711")
	.dt_compat = ::kernel::bcm2711_compat,
	.dma_zone_size = 0x40000000,
MACHINE_END
