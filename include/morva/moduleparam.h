// Kernel and module parameters: the parameter record, its operations and the
// parser of argument strings.
#pragma once
#include "morva/types.h"
#include "morva/cmdline.h"

#define KERNEL_PARAM_OPS_FL_NOARG (1 << 0)
#define KERNEL_PARAM_FL_UNSAFE (1 << 0)
#define KERNEL_PARAM_FL_HWPARAM (1 << 1)
#define MAX_PARAM_PREFIX_LEN (64 - sizeof(unsigned long))

KERNEL_BEGIN

struct module;
struct kernel_param;

struct kernel_param_ops {
	unsigned int flags;
	int (*set)(const char *val, const struct kernel_param *kp);
	int (*get)(char *buffer, const struct kernel_param *kp);
	void (*free)(void *arg);
};

struct kparam_string {
	unsigned int maxlen;
	char *string;
};

struct kparam_array {
	unsigned int max;
	unsigned int elemsize;
	unsigned int *num;
	const struct kernel_param_ops *ops;
	void *elem;
};

struct kernel_param {
	const char *name;
	struct module *mod;
	const struct kernel_param_ops *ops;
	const u16 perm;
	s8 level;
	u8 flags;
	union {
		void *arg;
		const struct kparam_string *str;
		const struct kparam_array *arr;
	};
};
static_assert(sizeof(struct kernel_param) == 20);

typedef int (*parse_unknown_fn)(char *param, char *val, const char *doing, void *arg);

// Applies args: nullptr when everything was consumed, the rest after a lone
// "--", or an error pointer with the last error.
char *parse_args(const char *doing, char *args, const struct kernel_param *params, unsigned num,
		 s16 min_level, s16 max_level, void *arg, parse_unknown_fn unknown);

bool parameqn(const char *a, const char *b, size_t n);
bool parameq(const char *a, const char *b);

void kernel_param_lock(struct module *mod);
void kernel_param_unlock(struct module *mod);

int param_set_uint_minmax(const char *val, const struct kernel_param *kp, unsigned int min, unsigned int max);

#define __PARAM_OPS(t)                                                   \
	extern const struct kernel_param_ops param_ops_##t;              \
	int param_set_##t(const char *val, const struct kernel_param *kp); \
	int param_get_##t(char *buffer, const struct kernel_param *kp);
__PARAM_OPS(byte)
__PARAM_OPS(short)
__PARAM_OPS(ushort)
__PARAM_OPS(int)
__PARAM_OPS(uint)
__PARAM_OPS(long)
__PARAM_OPS(ulong)
__PARAM_OPS(ullong)
__PARAM_OPS(hexint)
__PARAM_OPS(bool)
__PARAM_OPS(bool_enable_only)
__PARAM_OPS(invbool)
__PARAM_OPS(bint)
__PARAM_OPS(charp)
__PARAM_OPS(string)
#undef __PARAM_OPS
extern const struct kernel_param_ops param_array_ops;
void param_free_charp(void *arg);

// Bounds of the image's table of built-in parameters.
const struct kernel_param *param_table_begin(void);
const struct kernel_param *param_table_end(void);

KERNEL_END

// Parameter records go into the "__param" table.
#ifdef MORVA_HOSTED
#define __PARAM_SECTION "morva_param"
#else
#define __PARAM_SECTION "__param"
#endif

#ifndef MODULE_PARAM_PREFIX
#define MODULE_PARAM_PREFIX ""
#endif

// One parameter record in the table. Built-in parameters are named after
// their module and a dot (MODULE_PARAM_PREFIX), core ones bare.
#define __module_param_call(prefix, name, ops, arg, perm, level, flags)                             \
	static const char __param_str_##name[] = prefix #name;                                        \
	static const ::kernel::kernel_param __param_##name __used __section(__PARAM_SECTION)        \
		__aligned(4) = {__param_str_##name, nullptr, ops, perm, level, flags, {(void *)(arg)}}

#define module_param_cb(name, ops, arg, perm) __module_param_call(MODULE_PARAM_PREFIX, name, ops, arg, perm, -1, 0)
#define module_param_named(name, value, type, perm) \
	module_param_cb(name, &::kernel::param_ops_##type, &value, perm)
#define module_param(name, type, perm) module_param_named(name, name, type, perm)
#define core_param(name, var, type, perm) __module_param_call("", name, &::kernel::param_ops_##type, &var, perm, -1, 0)
