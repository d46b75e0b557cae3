// Bounds of the boot-option table collected by the linker.
#include "morva/init.h"

#ifdef MORVA_HOSTED
// The host linker names the bounds after the section; no records, no section.
extern "C" const kernel::obs_kernel_param __start_morva_init_setup[] __attribute__((weak));
extern "C" const kernel::obs_kernel_param __stop_morva_init_setup[] __attribute__((weak));
#endif

KERNEL_BEGIN

#ifndef MORVA_HOSTED
extern const struct obs_kernel_param __setup_start[], __setup_end[];
#endif

const struct obs_kernel_param *setup_table_begin(void)
{
#ifdef MORVA_HOSTED
	return __start_morva_init_setup;
#else
	return __setup_start;
#endif
}

const struct obs_kernel_param *setup_table_end(void)
{
#ifdef MORVA_HOSTED
	return __stop_morva_init_setup;
#else
	return __setup_end;
#endif
}

KERNEL_END
