// Sysctl rows and the shared value handlers that turn the text written to
// a /proc/sys file into stored values and back.
#pragma once
#include "morva/types.h"

KERNEL_BEGIN

struct ctl_table;
// (row, write flag, kernel buffer, in/out count, in/out position): 0 or a
// negative error. A read sets count to the bytes produced, a write to the
// bytes consumed.
typedef int proc_handler(const struct ctl_table *ctl, int write, void *buffer, size_t *lenp, loff_t *ppos);

struct ctl_table {
	const char *procname;
	void *data;
	int maxlen;
	umode_t mode;
	int (*proc_handler)(const struct ctl_table *ctl, int write, void *buffer, size_t *lenp, loff_t *ppos);
	void *poll;
	void *extra1; // lower bound, or none
	void *extra2; // upper bound, or none
};

// Shared bounds, rows point extra1/extra2 at these.
extern const int sysctl_vals[];
extern const unsigned long sysctl_long_vals[];
#define SYSCTL_ZERO ((void *)&::kernel::sysctl_vals[0])
#define SYSCTL_ONE ((void *)&::kernel::sysctl_vals[1])
#define SYSCTL_TWO ((void *)&::kernel::sysctl_vals[2])
#define SYSCTL_THREE ((void *)&::kernel::sysctl_vals[3])
#define SYSCTL_FOUR ((void *)&::kernel::sysctl_vals[4])
#define SYSCTL_ONE_HUNDRED ((void *)&::kernel::sysctl_vals[5])
#define SYSCTL_TWO_HUNDRED ((void *)&::kernel::sysctl_vals[6])
#define SYSCTL_ONE_THOUSAND ((void *)&::kernel::sysctl_vals[7])
#define SYSCTL_THREE_THOUSAND ((void *)&::kernel::sysctl_vals[8])
#define SYSCTL_INT_MAX ((void *)&::kernel::sysctl_vals[9])
#define SYSCTL_MAXOLDUID ((void *)&::kernel::sysctl_vals[10])
#define SYSCTL_NEG_ONE ((void *)&::kernel::sysctl_vals[11])
#define SYSCTL_LONG_ZERO ((void *)&::kernel::sysctl_long_vals[0])
#define SYSCTL_LONG_ONE ((void *)&::kernel::sysctl_long_vals[1])
#define SYSCTL_LONG_MAX ((void *)&::kernel::sysctl_long_vals[2])

// The write-position policy: -1 legacy, 0 warn, 1 strict.
extern int sysctl_writes_strict;

proc_handler proc_dostring;
proc_handler proc_dobool;
proc_handler proc_dointvec;
proc_handler proc_dointvec_minmax;
proc_handler proc_dointvec_jiffies;
proc_handler proc_dointvec_userhz_jiffies;
proc_handler proc_dointvec_ms_jiffies;
proc_handler proc_dointvec_ms_jiffies_minmax;
proc_handler proc_douintvec;
proc_handler proc_douintvec_minmax;
proc_handler proc_dou8vec_minmax;
proc_handler proc_doulongvec_minmax;
proc_handler proc_doulongvec_ms_jiffies_minmax;
proc_handler proc_do_large_bitmap;
proc_handler proc_taint;
proc_handler proc_dointvec_minmax_sysadmin;

// The unsigned-int routine with the caller's converter.
int do_proc_douintvec(const struct ctl_table *table, int write, void *buffer, size_t *lenp, loff_t *ppos,
		      int (*conv)(unsigned long *lvalp, unsigned int *valp, int write, void *data), void *data);

KERNEL_END
