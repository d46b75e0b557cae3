// Machine records of the BCM2835 family boards and their hooks: the USB
// controller's registers mapped early at a fixed address, and the board
// revision and serial number from the device tree.
#include "asm/mach/arch.h"
#include "asm/mmu.h"
#include "asm/pgtable.h"
#include "asm/setup.h"
#include "morva/init.h"
#include "morva/of_fdt.h"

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

struct usb_scan {
	u64 offset; // bus address - CPU address
	bool done;
};

static int __init bcm2835_map_usb(unsigned long node, const char *uname, int depth, void *data)
{
	struct usb_scan *scan = (struct usb_scan *)data;
	if (!of_flat_dt_is_compatible(node, "brcm,bcm2708-usb"))
		return 0;
	int len;
	const __be32 *reg = (const __be32 *)of_get_flat_dt_prop(node, "reg", &len);
	if (!reg || len != 16)
		return 0;
	unsigned long base = ((unsigned long)high_memory + VMALLOC_OFFSET) & ~(VMALLOC_OFFSET - 1);
	struct map_desc io[2] = {
		{base, (unsigned long)((be32_to_cpup(&reg[0]) - scan->offset) >> PAGE_SHIFT), be32_to_cpup(&reg[1]),
		 MEMTYPE_DEVICE},
		{base + 0x10000, (unsigned long)((be32_to_cpup(&reg[2]) - scan->offset) >> PAGE_SHIFT),
		 be32_to_cpup(&reg[3]), MEMTYPE_DEVICE},
	};
	iotable_init(io, 2);
	scan->done = true;
	return 1;
}

void __init bcm2835_map_io(void)
{
	int len;
	unsigned long root = of_get_flat_dt_root();
	const __be32 *cells = (const __be32 *)of_get_flat_dt_prop(root, "#address-cells", &len);
	if (!cells || len < 4)
		return;
	u32 na = be32_to_cpup(cells);
	int soc = of_get_flat_dt_subnode_by_name(root, "soc");
	if (soc < 0)
		return;
	const __be32 *ranges = (const __be32 *)of_get_flat_dt_prop((unsigned long)soc, "ranges", &len);
	if (!ranges || len < (int)((na + 2) * 4))
		return;
	struct usb_scan scan = {(u64)be32_to_cpup(&ranges[0]) - be32_to_cpup(&ranges[na]), false};
	of_scan_flat_dt(bcm2835_map_usb, &scan);
}

KERNEL_END

// The secondary-CPU boot method and bcm2835_init attach to these records
// with the SMP and live device-tree code.
DT_MACHINE_START(BCM2711, "BCM2711")
	.dt_compat = ::kernel::bcm2711_compat,
	.dma_zone_size = 0x40000000,
	.map_io = ::kernel::bcm2835_map_io,
MACHINE_END

DT_MACHINE_START(BCM2835, "BCM2835")
	.dt_compat = ::kernel::bcm2835_compat,
	.map_io = ::kernel::bcm2835_map_io,
MACHINE_END

DT_MACHINE_START(BCM2711_2, "BCM2711")
	.dt_compat = ::kernel::bcm2711_compat,
	.dma_zone_size = 0x40000000,
MACHINE_END
