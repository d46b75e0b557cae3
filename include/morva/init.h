// Boot-time code and data: initcall levels and the boot-option table.
//
// Initcalls are function pointers collected by the linker into one table per
// level (see vmmorva.lds.S); boot options are obs_kernel_param records in
// .init.setup, walked in link order by the early and ordinary option passes.
// The section markers (__init, __initdata, ...) live in morva/linkage.h.
#pragma once
#include "morva/linkage.h"
#include "morva/types.h"

KERNEL_BEGIN

typedef int (*initcall_t)(void);
typedef void (*exitcall_t)(void);
typedef initcall_t initcall_entry_t;

struct obs_kernel_param {
	const char *str;           // "name=" for options with a value, "name" otherwise
	int (*setup_func)(char *); // gets the text after the name (value or "")
	int early;                 // non-zero: runs in the early pass only
};

// The boot command line as the boot loader gave it (filled by setup_arch).
#define COMMAND_LINE_SIZE 1024
extern char boot_command_line[COMMAND_LINE_SIZE];

// Early pass over boot_command_line; runs once, later calls return at once.
void parse_early_param(void);
void parse_early_options(char *cmdline);
int do_early_param(char *param, char *val, const char *unused, void *arg);

// Bounds of the boot-option table.
const struct obs_kernel_param *setup_table_begin(void);
const struct obs_kernel_param *setup_table_end(void);

KERNEL_END

#define __MORVA_CAT2(a, b) a##b
#define __MORVA_CAT(a, b) __MORVA_CAT2(a, b)
#define __UNIQUE_ID(prefix) __MORVA_CAT(__MORVA_CAT(__UNIQUE_ID_, prefix), __COUNTER__)

// Section of the boot-option table. The hosted linker only gives start/stop
// symbols for sections named like identifiers.
#ifdef MORVA_HOSTED
#define __SETUP_SECTION "morva_init_setup"
#else
#define __SETUP_SECTION ".init.setup"
#endif

#define __setup_param_id(str, fn, early, id)                                          \
	static const char __MORVA_CAT(__setup_str_, id)[] __initconst __aligned(1) = str; \
	static const ::kernel::obs_kernel_param __MORVA_CAT(__setup_, id)               \
		__used __section(__SETUP_SECTION) __aligned(4) = {                          \
			__MORVA_CAT(__setup_str_, id), fn, early}

#define __setup_param(str, unique_id, fn, early) \
	__setup_param_id(str, fn, early, __MORVA_CAT(unique_id, __COUNTER__))

// __setup("name=", fn): an ordinary boot option; fn returns 1 when it consumed
// the word. early_param("name", fn): runs in the early pass; fn gets the value
// or NULL and returns 0 or a negative error.
#define __setup(str, fn) __setup_param(str, fn, fn, 0)
#define early_param(str, fn) __setup_param(str, fn, fn, 1)

// Initcalls. One pointer per call in the section of its level; the level
// order is fixed by the linker script.
#define ___define_initcall(fn, id, sec)                                         \
	static const ::kernel::initcall_t __MORVA_CAT(__initcall_##fn, __COUNTER__) \
		__used __section(sec) = fn

#define __define_initcall(fn, id) ___define_initcall(fn, id, ".initcall" #id ".init")

#define early_initcall(fn) ___define_initcall(fn, early, ".initcallearly.init")
#define pure_initcall(fn) __define_initcall(fn, 0)
#define core_initcall(fn) __define_initcall(fn, 1)
#define core_initcall_sync(fn) __define_initcall(fn, 1s)
#define postcore_initcall(fn) __define_initcall(fn, 2)
#define postcore_initcall_sync(fn) __define_initcall(fn, 2s)
#define arch_initcall(fn) __define_initcall(fn, 3)
#define arch_initcall_sync(fn) __define_initcall(fn, 3s)
#define subsys_initcall(fn) __define_initcall(fn, 4)
#define subsys_initcall_sync(fn) __define_initcall(fn, 4s)
#define fs_initcall(fn) __define_initcall(fn, 5)
#define fs_initcall_sync(fn) __define_initcall(fn, 5s)
#define rootfs_initcall(fn) ___define_initcall(fn, rootfs, ".initcallrootfs.init")
#define device_initcall(fn) __define_initcall(fn, 6)
#define device_initcall_sync(fn) __define_initcall(fn, 6s)
#define late_initcall(fn) __define_initcall(fn, 7)
#define late_initcall_sync(fn) __define_initcall(fn, 7s)
#define console_initcall(fn) ___define_initcall(fn, con, ".con_initcall.init")

#define __initcall(fn) device_initcall(fn)
#define __exitcall(fn) \
	static const ::kernel::exitcall_t __MORVA_CAT(__exitcall_##fn, __COUNTER__) __used __section(".exitcall.exit") = fn
