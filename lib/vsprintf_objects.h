// What the pointer formats read behind a pointer, and the services of other
// subsystems they ask for names. The services are weak references: until a
// subsystem is linked in, its formats fall back to what they can print
// without it (a bare address, no name, "(ptrval)").
#pragma once
#include "morva/types.h"
#include "printf_internal.h"
#include "morva/ioport.h"

KERNEL_BEGIN

struct task_struct;
struct clk;
struct fwnode_handle;
struct device_node;
struct dentry;
struct file;
struct block_device;

// Calendar record of the real-time clock: month 0-11, year - 1900.
struct rtc_time {
	int tm_sec;
	int tm_min;
	int tm_hour;
	int tm_mday;
	int tm_mon;
	int tm_year;
	int tm_wday;
	int tm_yday;
	int tm_isdst;
};

struct notifier_block {
	int (*notifier_call)(struct notifier_block *nb, unsigned long action, void *data);
	struct notifier_block *next;
	int priority;
};

// Symbol lookup: text into a buffer of at least KSYM_SYMBOL_LEN bytes.
#define KSYM_SYMBOL_LEN 600
int sprint_symbol(char *buffer, unsigned long address) __weak;
int sprint_symbol_build_id(char *buffer, unsigned long address) __weak;
int sprint_symbol_no_offset(char *buffer, unsigned long address) __weak;
int sprint_backtrace(char *buffer, unsigned long address) __weak;
int sprint_backtrace_build_id(char *buffer, unsigned long address) __weak;

// Random-number service: runs nb now if the generator is ready, else once
// it becomes ready.
int execute_with_initialized_rng(struct notifier_block *nb) __weak;

u32 get_random_u32(void) __weak;

// Restricted pointers: whether the current task has the syslog capability
// (checked without an audit record) with its effective uid and gid equal to
// its real ones.
bool kptr_reader_privileged(void) __weak;
#define CAP_SYSLOG 34

// Object names.
const char *__clk_get_name(const struct clk *clk) __weak;
const char *fwnode_get_name(const struct fwnode_handle *fwnode) __weak;
const char *fwnode_get_name_prefix(const struct fwnode_handle *fwnode) __weak;
struct fwnode_handle *fwnode_get_nth_parent(struct fwnode_handle *fwnode, unsigned int depth) __weak;
unsigned int fwnode_count_parents(const struct fwnode_handle *fwnode) __weak;
void fwnode_handle_put(struct fwnode_handle *fwnode) __weak;

// Device-tree nodes: the firmware node of a node, its phandle, flag bits
// and properties.
struct fwnode_handle *of_fwnode_handle(const struct device_node *np) __weak;
const void *of_get_property(const struct device_node *np, const char *name, int *lenp) __weak;
u32 of_node_phandle(const struct device_node *np) __weak;
unsigned long of_node_flags(const struct device_node *np) __weak;
#define OF_DYNAMIC 1
#define OF_DETACHED 2
#define OF_POPULATED 3
#define OF_POPULATED_BUS 4

// Directory entries, files and block devices.
struct dentry *dentry_parent(const struct dentry *d) __weak;
const char *dentry_name_of(const struct dentry *d) __weak;
struct dentry *file_dentry_of(const struct file *f) __weak;
const char *bdev_disk_name(const struct block_device *bdev) __weak;
u8 bdev_partno(const struct block_device *bdev) __weak;

// Pointer-hash key set-up (an initcall) and the two boot options.
int vsprintf_init_hashval(void);
int no_hash_pointers_enable(char *str);
int debug_boot_weak_hash_enable(char *str);

// Flag-name tables: a row matches when all of its mask bits are set.
struct trace_print_flags {
	unsigned long mask;
	const char *name;
};
extern const struct trace_print_flags pageflag_names[];
extern const struct trace_print_flags gfpflag_names[];
extern const struct trace_print_flags vmaflag_names[];

// The object formats; fmt points at the selecting letter.
char *resource_string(char *buf, char *end, const struct resource *res, struct printf_spec fspec, const char *fmt);
char *dentry_name(char *buf, char *end, const struct dentry *d, struct printf_spec fspec, const char *fmt);
char *file_dentry_name(char *buf, char *end, const struct file *f, struct printf_spec fspec, const char *fmt);
char *bdev_name(char *buf, char *end, const struct block_device *bdev, struct printf_spec fspec, const char *fmt);
char *clock(char *buf, char *end, const struct clk *clk, struct printf_spec fspec, const char *fmt);
char *format_flags(char *buf, char *end, unsigned long flags, const struct trace_print_flags *names);
char *flags_string(char *buf, char *end, const void *flags, struct printf_spec fspec, const char *fmt);
char *time_and_date(char *buf, char *end, const void *ptr, struct printf_spec fspec, const char *fmt);
char *fourcc_string(char *buf, char *end, const void *ptr, struct printf_spec fspec, const char *fmt);
char *fwnode_string(char *buf, char *end, struct fwnode_handle *fwnode, struct printf_spec fspec, const char *fmt);
char *device_node_string(char *buf, char *end, const struct device_node *dn, struct printf_spec fspec,
			 const char *fmt);

KERNEL_END
