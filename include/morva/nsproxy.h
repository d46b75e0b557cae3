// The per-task namespace set: shared by tasks until one of them clones or
// unshares with a new-namespace flag.
#pragma once
#include "morva/types.h"
#include "morva/refcount.h"

// Declares a reference-counted bundle of namespace pointers, so that tasks in the same set can
// point at one record. get_nsproxy adds a holder, and put_nsproxy passes the record to
// free_nsproxy when the last holder leaves.
KERNEL_BEGIN

struct task_struct;
struct uts_namespace;
struct ipc_namespace;
struct mnt_namespace;
struct pid_namespace;
struct net;
struct time_namespace;
struct cgroup_namespace;
struct user_namespace;
struct fs_struct;
struct cred;

struct nsproxy {
	refcount_t count;
	struct uts_namespace *uts_ns;
	struct ipc_namespace *ipc_ns;
	struct mnt_namespace *mnt_ns;
	struct pid_namespace *pid_ns_for_children;
	struct net *net_ns;
	struct time_namespace *time_ns;
	struct time_namespace *time_ns_for_children;
	struct cgroup_namespace *cgroup_ns;
};
extern struct nsproxy init_nsproxy;

int copy_namespaces(u64 flags, struct task_struct *tsk);
void exit_task_namespaces(struct task_struct *tsk);
void switch_task_namespaces(struct task_struct *tsk, struct nsproxy *new_);
int unshare_nsproxy_namespaces(unsigned long unshare_flags, struct nsproxy **new_nsp, struct cred *new_cred,
			       struct fs_struct *new_fs);
void free_nsproxy(struct nsproxy *ns);
void nsproxy_cache_init(void);

inline void get_nsproxy(struct nsproxy *ns) { refcount_inc(&ns->count); }
inline void put_nsproxy(struct nsproxy *ns)
{
	// True just for the put that brings the count to zero, so concurrent puts free the record
	// once. After its put a caller must not touch ns unless it holds another reference.
	if (refcount_dec_and_test(&ns->count))
		free_nsproxy(ns);
}

KERNEL_END
