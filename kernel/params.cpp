// Kernel and module parameters: the parser of argument strings and the
// standard value types.
#include "morva/moduleparam.h"
#include "morva/slab.h"
#include "asm/page.h"
#include "morva/printk.h"
#include "morva/panic.h"
#include "morva/semaphore.h"
#include "morva/kstrtox.h"
#include "morva/sprintf.h"
#include "morva/string.h"
#include "morva/err.h"
#include "morva/errno.h"
#include "asm/irqflags.h"

#ifdef MORVA_HOSTED
// Splits an argument string into names and values and hands each pair to the set operation of the
// matching table entry. parse_args walks the string, while parse_one finds the entry, filters it
// by level and runs the setter under one shared semaphore. The rest supplies set and get
// operations for numbers, booleans, strings and comma-separated arrays. Several setters copy the
// kernel_param, point the copy at a local variable and reuse param_set_bool, so the real variable
// changes only once the value has parsed.
extern "C" const kernel::kernel_param __start_morva_param[] __attribute__((weak));
extern "C" const kernel::kernel_param __stop_morva_param[] __attribute__((weak));
#endif

KERNEL_BEGIN

#ifndef MORVA_HOSTED
extern const struct kernel_param __start___param[], __stop___param[];
#endif

const struct kernel_param *param_table_begin(void)
{
#ifdef MORVA_HOSTED
	// The section bounds are weak, so a program that defines no parameters still links and sees an
	// empty table.
	return __start_morva_param;
#else
	return __start___param;
#endif
}

const struct kernel_param *param_table_end(void)
{
#ifdef MORVA_HOSTED
	return __stop_morva_param;
#else
	return __stop___param;
#endif
}

namespace {

// Values of parameters without an owning module (modules bring their own
// lock with the loader).
struct semaphore param_lock = __SEMAPHORE_INITIALIZER(param_lock, 1);

inline char dash2underscore(char c) { return c == '-' ? '_' : c; }

bool param_check_unsafe(const struct kernel_param *kp)
{
	// The taint is applied before the set operation runs, so it stays even if the value is then
	// rejected.
	if (kp->flags & KERNEL_PARAM_FL_UNSAFE) {
		pr_notice("Setting dangerous option %s - tainting kernel\n", kp->name);
		add_taint(TAINT_USER, LOCKDEP_STILL_OK);
	}
	// No lockdown state exists yet, so hardware parameters are allowed.
	return true;
}

// Returns the setter's result, 0 for a known parameter outside the level range, or the unknown
// handler's result. The first entry whose name matches ends the search, so a later duplicate is
// not reached.
int parse_one(char *param, char *val, const char *doing, const struct kernel_param *params, unsigned num_params,
	      s16 min_level, s16 max_level, void *arg, parse_unknown_fn handle_unknown)
{
	for (unsigned i = 0; i < num_params; i++) {
		if (!parameq(param, params[i].name))
			continue;
		// A level mismatch counts as success, so a pass over one level range skips the parameters
		// of another without reporting them as unknown.
		if (params[i].level < min_level || params[i].level > max_level)
			return 0;
		// A bare name arrives with a null val, which only operations flagged NOARG accept; this
		// check keeps null away from the other setters.
		if (!val && !(params[i].ops->flags & KERNEL_PARAM_OPS_FL_NOARG))
			return -EINVAL;
		kernel_param_lock(params[i].mod);
		int err = param_check_unsafe(&params[i]) ? params[i].ops->set(val, &params[i]) : -EPERM;
		kernel_param_unlock(params[i].mod);
		return err;
	}
	if (handle_unknown)
		return handle_unknown(param, val, doing, arg);
	return -ENOENT;
}

} // namespace

bool parameqn(const char *a, const char *b, size_t n)
{
	// Dashes and underscores compare equal, so "foo-bar" matches "foo_bar".
	for (size_t i = 0; i < n; i++)
		if (dash2underscore(a[i]) != dash2underscore(b[i]))
			return false;
	return true;
}

// The extra 1 includes the terminator, so "foo" does not match "foobar". If b is the shorter one,
// its terminator mismatches and ends the loop before anything past it is read.
bool parameq(const char *a, const char *b) { return parameqn(a, b, strlen(a) + 1); }

// The pair is the interface, not the semaphore behind it (which lock a
// module's parameters take is the module's business), so the analysis is
// not told which lock they hold.
void kernel_param_lock(struct module *mod) __no_thread_safety_analysis { down(&param_lock); }
void kernel_param_unlock(struct module *mod) __no_thread_safety_analysis { up(&param_lock); }

// Returns null when every argument was accepted, an ERR_PTR for the last failure, or, after "--"
// with no earlier failure, the rest of the string. A bad argument does not stop the parsing of
// those after it. The string is split in place, so it must be writable.
char *parse_args(const char *doing, char *args, const struct kernel_param *params, unsigned num, s16 min_level,
		 s16 max_level, void *arg, parse_unknown_fn unknown)
{
	char *param, *val, *err = nullptr;

	args = skip_spaces(args);
	while (*args) {
		args = next_arg(args, &param, &val);
		// A lone "--" ends the arguments for this caller.
		if (!val && strcmp(param, "--") == 0)
			return err ?: args;
		// Sampled before the setter so that one which turns interrupts on, when the caller had
		// them off, is reported by name.
		bool irq_was_disabled = irqs_disabled();
		int ret = parse_one(param, val, doing, params, num, min_level, max_level, arg, unknown);
		if (irq_was_disabled && !irqs_disabled())
			pr_warn("%s: option '%s' enabled irq's!\n", doing, param);
		switch (ret) {
		case 0:
			// This continues the while loop, not the switch, so a success skips the assignment
			// below and leaves an earlier error in place.
			continue;
		case -ENOENT:
			pr_err("%s: Unknown parameter `%s'\n", doing, param);
			break;
		case -ENOSPC:
			pr_err("%s: `%s' too large for parameter `%s'\n", doing, val ?: "", param);
			break;
		default:
			pr_err("%s: `%s' invalid for parameter `%s'\n", doing, val ?: "", param);
			break;
		}
		err = ERR_PTR(ret);
	}
	return err;
}

// ---------------------------------------------------------------------------
// Standard types.

#define STANDARD_PARAM_DEF(name, type, format, strtolfn)                                   \
	int param_set_##name(const char *val, const struct kernel_param *kp)               \
	{                                                                                  \
		return strtolfn(val, 0, (type *)kp->arg);                                  \
	}                                                                                  \
	int param_get_##name(char *buffer, const struct kernel_param *kp)                  \
	{                                                                                  \
		return scnprintf(buffer, 4096, format "\n", *((type *)kp->arg));           \
	}                                                                                  \
	const struct kernel_param_ops param_ops_##name = {0, param_set_##name, param_get_##name, nullptr};

// Base 0 lets the prefix choose the radix: "0x10" stores 16 and "010" stores 8. hexint differs
// from uint only in its output, where 255 reads as 0x0000ff.
STANDARD_PARAM_DEF(byte, unsigned char, "%hhu", kstrtou8)
STANDARD_PARAM_DEF(short, short, "%hi", kstrtos16)
STANDARD_PARAM_DEF(ushort, unsigned short, "%hu", kstrtou16)
STANDARD_PARAM_DEF(int, int, "%i", kstrtoint)
STANDARD_PARAM_DEF(uint, unsigned int, "%u", kstrtouint)
STANDARD_PARAM_DEF(long, long, "%li", kstrtol)
STANDARD_PARAM_DEF(ulong, unsigned long, "%lu", kstrtoul)
STANDARD_PARAM_DEF(ullong, unsigned long long, "%llu", kstrtoull)
STANDARD_PARAM_DEF(hexint, unsigned int, "%#08x", kstrtouint)

int param_set_uint_minmax(const char *val, const struct kernel_param *kp, unsigned int min, unsigned int max)
{
	unsigned int num;
	if (!val)
		return -EINVAL;
	int ret = kstrtouint(val, 0, &num);
	if (ret)
		return ret;
	// Both bounds are inclusive, and a rejected value leaves the variable as it was.
	if (num < min || num > max)
		return -EINVAL;
	*((unsigned int *)kp->arg) = num;
	return 0;
}

// Before the slab allocator works, a text value points into the argument
// string itself, which lives as long as the system.
int param_set_charp(const char *val, const struct kernel_param *kp)
{
	// Looking one character past the limit tells a full string from an overlong one: 1024
	// characters pass, 1025 fail.
	if (strnlen(val, 1025) > 1024) {
		pr_err("%s: string parameter too long\n", kp->name);
		return -ENOSPC;
	}
	*(const char **)kp->arg = val;
	return 0;
}

int param_get_charp(char *buffer, const struct kernel_param *kp)
{
	return scnprintf(buffer, 4096, "%s\n", *((char **)kp->arg));
}

// Nothing to release, because the setter stores the caller's pointer and allocates nothing.
void param_free_charp(void *arg) {}

const struct kernel_param_ops param_ops_charp = {0, param_set_charp, param_get_charp, param_free_charp};

int param_set_bool(const char *val, const struct kernel_param *kp)
{
	// A bare name means true.
	if (!val)
		val = "1";
	return kstrtobool(val, (bool *)kp->arg);
}

int param_get_bool(char *buffer, const struct kernel_param *kp)
{
	return sprintf(buffer, "%c\n", *(bool *)kp->arg ? 'Y' : 'N');
}

const struct kernel_param_ops param_ops_bool = {KERNEL_PARAM_OPS_FL_NOARG, param_set_bool, param_get_bool, nullptr};

// A switch that can be turned on but not off again. With the flag already true, "n" gives -EROFS;
// with it false, "n" succeeds and changes nothing.
int param_set_bool_enable_only(const char *val, const struct kernel_param *kp)
{
	bool new_value;
	bool orig_value = *(bool *)kp->arg;
	struct kernel_param dummy_kp = *kp;
	dummy_kp.arg = &new_value;
	int err = param_set_bool(val, &dummy_kp);
	if (err)
		return err;
	if (!new_value && orig_value)
		return -EROFS;
	// The first parse went to the local copy, so the real flag is written only here, and only with
	// true.
	if (new_value)
		err = param_set_bool(val, kp);
	return err;
}

int param_get_bool_enable_only(char *buffer, const struct kernel_param *kp) { return param_get_bool(buffer, kp); }

const struct kernel_param_ops param_ops_bool_enable_only = {KERNEL_PARAM_OPS_FL_NOARG, param_set_bool_enable_only,
							    param_get_bool, nullptr};

// Stores the opposite of what was given: "n" stores true. The getter inverts again, so it reads
// back as N.
int param_set_invbool(const char *val, const struct kernel_param *kp)
{
	bool boolval;
	struct kernel_param dummy = *kp;
	dummy.arg = &boolval;
	int ret = param_set_bool(val, &dummy);
	if (ret == 0)
		*(bool *)kp->arg = !boolval;
	return ret;
}

int param_get_invbool(char *buffer, const struct kernel_param *kp)
{
	return sprintf(buffer, "%c\n", (*(bool *)kp->arg) ? 'N' : 'Y');
}

const struct kernel_param_ops param_ops_invbool = {0, param_set_invbool, param_get_invbool, nullptr};

int param_set_bint(const char *val, const struct kernel_param *kp)
{
	bool v;
	struct kernel_param boolkp = *kp;
	// The target is an int, so the value is parsed into a real bool first and then widened; "y"
	// reads back as 1.
	boolkp.arg = &v;
	int ret = param_set_bool(val, &boolkp);
	if (ret == 0)
		*(int *)kp->arg = v;
	return ret;
}

int param_get_bint(char *buffer, const struct kernel_param *kp) { return param_get_int(buffer, kp); }

const struct kernel_param_ops param_ops_bint = {KERNEL_PARAM_OPS_FL_NOARG, param_set_bint, param_get_int, nullptr};

int param_set_copystring(const char *val, const struct kernel_param *kp)
{
	const struct kparam_string *kps = kp->str;
	// Reaching maxlen means no terminator was found within it, so a buffer with maxlen 8 takes at
	// most 7 characters and the strcpy below stays inside it.
	if (strnlen(val, kps->maxlen) == kps->maxlen) {
		pr_err("%s: string doesn't fit in %u chars.\n", kp->name, kps->maxlen - 1);
		return -ENOSPC;
	}
	strcpy(kps->string, val);
	return 0;
}

int param_set_string(const char *val, const struct kernel_param *kp) { return param_set_copystring(val, kp); }

int param_get_string(char *buffer, const struct kernel_param *kp)
{
	return scnprintf(buffer, 4096, "%s\n", kp->str->string);
}

const struct kernel_param_ops param_ops_string = {0, param_set_string, param_get_string, nullptr};

// ---------------------------------------------------------------------------
// Arrays: comma-separated elements set through the element operations.

namespace {

// Sets elements one by one without rolling back: with max 2, "1,2,3" stores 1 and 2, leaves the
// count at 2 and returns -EINVAL. The input is modified during the walk, so it must be writable
// despite the const.
int param_array(struct module *mod, const char *name, const char *val, unsigned int min, unsigned int max,
		void *elem, int elemsize, int (*set)(const char *, const struct kernel_param *kp), s16 level,
		unsigned int *num)
{
	// A temporary parameter stands for the current element; its arg moves on by elemsize after
	// each successful set.
	struct kernel_param kp = {name, mod, nullptr, 0, (s8)level, 0, {elem}};
	char save;
	*num = 0;
	do {
		if (*num == max) {
			pr_err("%s: can only take %i arguments\n", name, max);
			return -EINVAL;
		}
		int len = (int)strcspn(val, ",");
		// Null-terminate the element in place and restore it afterwards.
		save = val[len];
		((char *)val)[len] = '\0';
		int ret = set(val, &kp);
		((char *)val)[len] = save;
		if (ret != 0)
			return ret;
		kp.arg = (char *)kp.arg + elemsize;
		// After the last element this points beyond the terminator, but save is then not a comma,
		// so the loop ends before val is read again.
		val += len + 1;
		(*num)++;
	} while (save == ',');
	if (*num < min) {
		pr_err("%s: needs at least %i arguments\n", name, min);
		return -EINVAL;
	}
	return 0;
}

int param_array_set(const char *val, const struct kernel_param *kp)
{
	const struct kparam_array *arr = kp->arr;
	unsigned int temp_num;
	// An array without a count variable still needs somewhere to count, hence the local.
	return param_array(kp->mod, kp->name, val, 1, arr->max, arr->elem, (int)arr->elemsize, arr->ops->set,
			   kp->level, arr->num ?: &temp_num);
}

// Every get operation may fill a whole page from where it starts, so each
// element is formatted into a page of its own and appended as far as the
// caller's page has room: the joined text is cut short, never written past
// the page.
int param_array_get(char *buffer, const struct kernel_param *kp)
{
	const struct kparam_array *arr = kp->arr;
	struct kernel_param p = *kp;
	char *elem = (char *)kmalloc(PAGE_SIZE, GFP_KERNEL);
	if (!elem)
		return -ENOMEM;
	int off = 0;
	// Without a count variable, all max elements are printed, including those never set.
	for (unsigned int i = 0; i < (arr->num ? *arr->num : arr->max); i++) {
		p.arg = (char *)arr->elem + arr->elemsize * i;
		int ret = arr->ops->get(elem, &p);
		if (ret < 0) {
			kfree(elem);
			return ret;
		}
		// Replace the previous element's newline with a comma.
		if (i && off && buffer[off - 1] == '\n')
			buffer[off - 1] = ',';
		// One byte is held back for the terminator: with a 4096-byte page and off at 4000, 95
		// bytes remain.
		int room = (int)PAGE_SIZE - 1 - off;
		if (ret > room)
			ret = room;
		memcpy(buffer + off, elem, (size_t)ret);
		off += ret;
	}
	buffer[off] = '\0';
	kfree(elem);
	return off;
}

void param_array_free(void *arg)
{
	const struct kparam_array *arr = (const struct kparam_array *)arg;
	// Walks the same range as the getter, and does nothing for element types that have no free
	// operation.
	if (arr->ops->free)
		for (unsigned int i = 0; i < (arr->num ? *arr->num : arr->max); i++)
			arr->ops->free((char *)arr->elem + arr->elemsize * i);
}

} // namespace

const struct kernel_param_ops param_array_ops = {0, param_array_set, param_array_get, param_array_free};

KERNEL_END
