// Timers that start before the device model: the drivers' table entries,
// ended here, and the one walk over the device tree that starts them.
#include "morva/timer_probe.h"
#include "morva/errno.h"
#include "morva/array_size.h"
#include "morva/init.h"
#include "morva/printk.h"

#ifdef MORVA_HOSTED
extern "C" const kernel::of_device_id __start_morva_timer_of_table[] __attribute__((weak));
extern "C" const kernel::of_device_id __stop_morva_timer_of_table[] __attribute__((weak));
#endif

KERNEL_BEGIN

// Linked after every driver's entry (the image's linker script puts this
// section last).
static const struct of_device_id __timer_of_table_sentinel __used __section("__timer_of_table_end") = {};

const struct of_device_id *timer_of_table(void)
{
#ifdef MORVA_HOSTED
	static struct of_device_id table[32];
	return of_hosted_match_table(__start_morva_timer_of_table, __stop_morva_timer_of_table, table,
				     ARRAY_SIZE(table));
#else
	return __timer_of_table;
#endif
}

void __init timer_probe(void)
{
	const struct of_device_id *matches = timer_of_table(), *match;
	unsigned int timers = 0;

	for (struct device_node *np = of_find_matching_node_and_match(nullptr, matches, &match); np;
	     np = of_find_matching_node_and_match(np, matches, &match)) {
		if (!of_device_is_available(np))
			continue;
		of_init_fn_1_ret init_func_ret = (of_init_fn_1_ret)match->data;
		int ret = init_func_ret(np);
		if (ret) {
			if (ret != -EPROBE_DEFER)
				pr_err("Failed to initialize '%pOF': %d\n", np, ret);
			continue;
		}
		timers++;
	}

	if (!timers)
		pr_crit("%s: no matching timers found\n", __func__);
}

KERNEL_END
