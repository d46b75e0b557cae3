// The table of timers brought up from the device tree before the device
// model exists, and the walk over it.
#pragma once
#include "morva/of.h"

KERNEL_BEGIN

typedef int (*of_init_fn_1_ret)(struct device_node *);

// The table as the image links it: the drivers' entries, then an all-zero
// entry.
extern const struct of_device_id __timer_of_table[];
// The table, ended by an all-zero entry.
const struct of_device_id *timer_of_table(void);

// Calls the init function of every available node the table matches, once
// per node with its best match.
void timer_probe(void);

int arch_timer_of_init(struct device_node *np);
int bcm2835_timer_init(struct device_node *node);

KERNEL_END

#ifdef MORVA_HOSTED
#define __TIMER_OF_SECTION "morva_timer_of_table"
#else
#define __TIMER_OF_SECTION "__timer_of_table"
#endif

// One entry: a node compatible with compat starts with fn(node), which
// returns 0 or a negative error (-EPROBE_DEFER: silently not counted).
#define TIMER_OF_DECLARE(name, compat, fn)                                                                    \
	static const ::kernel::of_device_id __timer_of_table_##name __used __section(__TIMER_OF_SECTION)       \
		__aligned(4) = {"", "", compat, (const void *)static_cast<::kernel::of_init_fn_1_ret>(fn)}
