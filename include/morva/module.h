// Module references and module requests, as seen by code that uses loadable
// providers. The module records themselves belong to the module loader.
#pragma once
#include "morva/types.h"
#include "morva/linkage.h"

KERNEL_BEGIN

struct module;

// Take a reference that keeps the module's code loaded; false when the module
// is going away. A null module (built-in code) always succeeds.
bool try_module_get(struct module *mod);
void module_put(struct module *mod);

// Ask user space to load the module providing `fmt`; with wait, until the
// loader has finished. 0, a negative error, or the loader's exit status.
int __request_module(bool wait, const char *fmt, ...) __printf(2, 3);
#define request_module(...) __request_module(true, __VA_ARGS__)
#define request_module_nowait(...) __request_module(false, __VA_ARGS__)

#ifdef MODULE
extern struct module __this_module;
#define THIS_MODULE (&::kernel::__this_module)
#else
#define THIS_MODULE ((::kernel::module *)nullptr)
#endif

KERNEL_END
