// Root and early interrupt controllers from the device tree: the drivers'
// table entries, ended here, brought up parent first.
#include "morva/irqchip.h"
#include "morva/array_size.h"
#include "morva/init.h"

#ifdef MORVA_HOSTED
extern "C" const kernel::of_device_id __start_morva_irqchip_of_table[] __attribute__((weak));
extern "C" const kernel::of_device_id __stop_morva_irqchip_of_table[] __attribute__((weak));
#endif

KERNEL_BEGIN

// Linked after every driver's entry (the image's linker script puts this
// section last).
static const struct of_device_id irqchip_of_match_end __used __section("__irqchip_of_table_end") = {};

const struct of_device_id *irqchip_of_table(void)
{
#ifdef MORVA_HOSTED
	static struct of_device_id table[32];
	return of_hosted_match_table(__start_morva_irqchip_of_table, __stop_morva_irqchip_of_table, table,
				     ARRAY_SIZE(table));
#else
	return __irqchip_of_table;
#endif
}

void __init irqchip_init(void) { of_irq_init(irqchip_of_table()); }

KERNEL_END
