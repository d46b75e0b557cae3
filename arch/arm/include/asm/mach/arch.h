// Machine descriptions: one record per supported machine, laid out
// consecutively in .arch.info.init; setup_arch picks the one whose
// compatible strings best match the device tree's root.
#pragma once
#include "morva/linkage.h"
#include "morva/types.h"
#include "morva/reboot.h"

#ifdef MORVA_HOSTED
#define __ARCH_INFO_SECTION "morva_arch_info"
#else
#define __ARCH_INFO_SECTION ".arch.info.init"
#endif

KERNEL_BEGIN

struct smp_operations;
struct tag;

struct machine_desc {
	unsigned int nr;                // machine number; ~0 for device-tree-only records
	const char *name;
	unsigned long atag_offset;
	const char *const *dt_compat;   // null-terminated
	unsigned int nr_irqs;
	u64 dma_zone_size;
	unsigned int video_start;
	unsigned int video_end;
	unsigned char reserve_lp0 : 1;
	unsigned char reserve_lp1 : 1;
	unsigned char reserve_lp2 : 1;
	enum reboot_mode reboot_mode;
	unsigned int l2c_aux_val;
	unsigned int l2c_aux_mask;
	void (*l2c_write_sec)(unsigned long, unsigned int);
	const struct smp_operations *smp;
	bool (*smp_init)(void);
	void (*fixup)(struct tag *, char **);
	void (*dt_fixup)(void);
	long long (*pv_fixup)(void);
	void (*reserve)(void);
	void (*map_io)(void);
	void (*init_early)(void);
	void (*init_irq)(void);
	void (*init_time)(void);
	void (*init_machine)(void);
	void (*init_late)(void);
	void (*restart)(enum reboot_mode, const char *);
};

extern const struct machine_desc *machine_desc;

// Bounds of the machine table.
const struct machine_desc *arch_info_begin(void);
const struct machine_desc *arch_info_end(void);

KERNEL_END

#define __MACH_CAT2(a, b) a##b
#define __MACH_CAT(a, b) __MACH_CAT2(a, b)

// DT_MACHINE_START(name, "text") .field = value, ... MACHINE_END
#define DT_MACHINE_START(_name, _namestr)                                               \
	static const struct ::kernel::machine_desc __mach_desc_##_name __used               \
		__section(__ARCH_INFO_SECTION) __aligned(8) = {                                 \
			.nr = ~0u,                                                                  \
			.name = _namestr,
#define MACHINE_END };
