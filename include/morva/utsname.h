// The system's name record (uname) and its initial UTS namespace.
#pragma once
#include "morva/types.h"
#include "morva/ns_common.h"
#include "morva/rwsem.h"

// Holds the strings that uname reports, wrapped in a reference-counted namespace. Holders pair
// get_uts_ns with put_uts_ns, and the put that drops the last reference hands the namespace to
// free_uts_ns. init_utsname gives direct access to the record inside the initial namespace.
#define __NEW_UTS_LEN 64
#define PROC_UTS_INIT_INO 0xeffffffeU

KERNEL_BEGIN

struct new_utsname {
	char sysname[__NEW_UTS_LEN + 1];
	char nodename[__NEW_UTS_LEN + 1];
	char release[__NEW_UTS_LEN + 1];
	char version[__NEW_UTS_LEN + 1];
	char machine[__NEW_UTS_LEN + 1];
	char domainname[__NEW_UTS_LEN + 1];
};
// Six char arrays of 64 + 1 bytes give 6 * 65 = 390 with no padding, so a changed length or an
// added field stops the build.
static_assert(sizeof(new_utsname) == 390);

struct user_namespace;
struct ucounts;

struct uts_namespace {
	struct new_utsname name;
	struct user_namespace *user_ns;
	struct ucounts *ucounts;
	struct ns_common ns;
};

extern struct uts_namespace init_uts_ns;
extern struct rw_semaphore uts_sem;
extern const struct proc_ns_operations utsns_operations;
struct ctl_table;
extern const struct ctl_table uts_kern_table[6];

struct uts_namespace *copy_utsname(u64 flags, struct user_namespace *user_ns, struct uts_namespace *old_ns);
void free_uts_ns(struct uts_namespace *ns);
void uts_ns_init(void);
int proc_do_uts_string(const struct ctl_table *table, int write, void *buffer, size_t *lenp, loff_t *ppos);
inline void get_uts_ns(struct uts_namespace *ns) { refcount_inc(&ns->ns.count); }
inline void put_uts_ns(struct uts_namespace *ns)
{
	// After this, a caller holding no other reference must not touch ns.
	if (refcount_dec_and_test(&ns->ns.count))
		free_uts_ns(ns);
}
extern const char morva_banner[];
extern const char morva_proc_banner[];

inline struct new_utsname *init_utsname(void) { return &init_uts_ns.name; }

KERNEL_END
