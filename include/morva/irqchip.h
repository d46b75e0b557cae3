// The table of root and early interrupt controllers, matched against the
// device tree by "compatible" and brought up parent first by irqchip_init.
#pragma once
#include "morva/of.h"
#include "morva/of_irq.h"

KERNEL_BEGIN

// The table as the image links it: the drivers' entries, then the
// all-zero irqchip_of_match_end.
extern const struct of_device_id __irqchip_of_table[];
// The table, ended by an all-zero entry.
const struct of_device_id *irqchip_of_table(void);

// Brings up every available controller node the table matches, each after
// its interrupt parent.
void irqchip_init(void);

int gic_of_init(struct device_node *node, struct device_node *parent);
int bcm2836_arm_irqchip_l1_intc_of_init(struct device_node *node, struct device_node *parent);
int bcm2835_armctrl_of_init(struct device_node *node, struct device_node *parent);
int bcm2836_armctrl_of_init(struct device_node *node, struct device_node *parent);

KERNEL_END

#ifdef MORVA_HOSTED
#define __IRQCHIP_OF_SECTION "morva_irqchip_of_table"
#else
#define __IRQCHIP_OF_SECTION "__irqchip_of_table"
#endif

// One entry of the table: a node compatible with compat starts with fn
// (node, interrupt-parent node), which returns 0 or a negative error.
#define IRQCHIP_DECLARE(name, compat, fn)                                                                  \
	static const ::kernel::of_device_id __of_table_##name __used __section(__IRQCHIP_OF_SECTION)          \
		__aligned(4) = {"", "", compat, (const void *)static_cast<::kernel::of_irq_init_cb_t>(fn)}
