// The header every namespace record starts its common part with: the
// namespace file's inode number, the kind's operations and the count.
#pragma once
#include "morva/types.h"
#include "morva/refcount.h"

KERNEL_BEGIN

struct ns_common;
struct task_struct;
struct nsset;

struct proc_ns_operations {
	const char *name;
	int type;   // the clone flag of the kind
	struct ns_common *(*get)(struct task_struct *task);
	void (*put)(struct ns_common *ns);
	int (*install)(struct nsset *nsset, struct ns_common *ns);
	struct user_namespace *(*owner)(struct ns_common *ns);
	struct ns_common *(*get_parent)(struct ns_common *ns);
};

struct ns_common {
	const struct proc_ns_operations *ops;
	unsigned int inum;
	refcount_t count;
};

// The namespace a setns or unshare builds: the new set and credentials.
struct nsset {
	unsigned int flags;
	struct nsproxy *nsproxy;
	struct fs_struct *fs;
	const struct cred *cred;
};

// Namespace inode numbers: the initial namespaces' are fixed, others come
// from one allocator.
constexpr unsigned int PROC_IPC_INIT_INO = 0xEFFFFFFFU;
constexpr unsigned int PROC_USER_INIT_INO = 0xEFFFFFFDU;
constexpr unsigned int PROC_PID_INIT_INO = 0xEFFFFFFCU;
constexpr unsigned int PROC_CGROUP_INIT_INO = 0xEFFFFFFBU;
constexpr unsigned int PROC_TIME_INIT_INO = 0xEFFFFFFAU;

int ns_alloc_inum(struct ns_common *ns);
void ns_free_inum(struct ns_common *ns);

KERNEL_END
