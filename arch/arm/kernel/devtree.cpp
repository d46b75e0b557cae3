// Machine selection from the flattened device tree.
#include "asm/setup.h"
#include "asm/memory.h"
#include "asm/mach/arch.h"
#include "morva/init.h"
#include "morva/printk.h"
#include "morva/of_fdt.h"
#include "morva/string.h"

#ifdef MORVA_HOSTED
extern "C" const struct kernel::machine_desc __start_morva_arch_info[] __attribute__((weak));
extern "C" const struct kernel::machine_desc __stop_morva_arch_info[] __attribute__((weak));
#endif

KERNEL_BEGIN

#ifndef MORVA_HOSTED
extern const struct machine_desc __arch_info_begin[], __arch_info_end[];
#endif

const struct machine_desc *arch_info_begin(void)
{
#ifdef MORVA_HOSTED
	return __start_morva_arch_info;
#else
	return __arch_info_begin;
#endif
}

const struct machine_desc *arch_info_end(void)
{
#ifdef MORVA_HOSTED
	return __stop_morva_arch_info;
#else
	return __arch_info_end;
#endif
}

KERNEL_END

// Any device-tree machine: the default when no board record matches better.
DT_MACHINE_START(GENERIC_DT, "Generic DT based system")
	.l2c_aux_mask = ~0u,
MACHINE_END

KERNEL_BEGIN

static const struct machine_desc *next_mach;

// Iterator for the device-tree match: the records in table order.
static __init const void *arch_get_next_mach(const char *const **match)
{
	if (next_mach >= arch_info_end())
		return nullptr;
	*match = next_mach->dt_compat;
	return next_mach++;
}

__init void dump_machine_table(void)
{
	pr_info("Available machine support:\n\nID (hex)\tNAME\n");
	for (const struct machine_desc *p = arch_info_begin(); p < arch_info_end(); p++)
		pr_info("%08x\t%s\n", p->nr, p->name);
	pr_info("\nPlease check your kernel config and/or bootloader.\n");
	for (;;)
		;
}

#define DT_VIRT_BASE 0xff800000UL
#define DT_VIRT_SIZE 0x00400000UL

// The blob is read through its boot window, outside the linear map.
static phys_addr_t dt_phys(void *dt_virt)
{
	unsigned long v = (unsigned long)dt_virt;
	if (v >= DT_VIRT_BASE && v - DT_VIRT_BASE < DT_VIRT_SIZE)
		return (phys_addr_t)(__atags_pointer & ~(SECTION_SIZE - 1)) + (v - DT_VIRT_BASE);
#ifdef MORVA_HOSTED
	return (phys_addr_t)v;   // a test's blob in host memory
#else
	return __pa(dt_virt);
#endif
}

__init const struct machine_desc *setup_machine_fdt(void *dt_virt)
{
	if (!dt_virt || !early_init_dt_verify(dt_virt, dt_phys(dt_virt)))
		return nullptr;

	next_mach = arch_info_begin();
	const struct machine_desc *mdesc =
		(const struct machine_desc *)of_flat_dt_match_machine(&__mach_desc_GENERIC_DT, arch_get_next_mach);
	if (!mdesc) {
		pr_err("\nError: unrecognized/unsupported device tree compatible list:\n[ ");
		int size;
		const char *prop = (const char *)of_get_flat_dt_prop(of_get_flat_dt_root(), "compatible", &size);
		// Each string is bounded by what is left of the property: an
		// unterminated list must not be read past its end.
		while (prop && size > 0) {
			int l = (int)strnlen(prop, (size_t)size);
			pr_cont("'%.*s' ", l, prop);
			size -= l + 1;
			prop += l + 1;
		}
		pr_cont("]\n\n");
		dump_machine_table();
	}

	if (mdesc->dt_fixup)
		mdesc->dt_fixup();
	early_init_dt_scan_nodes();
	__machine_arch_type = mdesc->nr;
	return mdesc;
}

KERNEL_END
