// The system's name record (uname) and its initial UTS namespace.
#pragma once
#include "morva/types.h"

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
static_assert(sizeof(new_utsname) == 390);

struct user_namespace;
struct ucounts;

// Common part of every namespace: its inode number and reference count.
struct uts_ns_common {
	unsigned int inum;
	int count;
};

struct uts_namespace {
	struct new_utsname name;
	struct user_namespace *user_ns;
	struct ucounts *ucounts;
	struct uts_ns_common ns;
};

extern struct uts_namespace init_uts_ns;
extern const char morva_banner[];
extern const char morva_proc_banner[];

inline struct new_utsname *init_utsname(void) { return &init_uts_ns.name; }

KERNEL_END
