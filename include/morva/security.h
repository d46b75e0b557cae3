// The security-module hooks that process creation, credentials and the
// capability checks call. With no security module registered the framework
// answers 0 (allowed) and keeps no per-object blobs; the capability check
// goes through security_capable, whose framework definition answers the
// same until modules register.
#pragma once
#include "morva/types.h"

KERNEL_BEGIN

struct task_struct;
struct cred;
struct user_namespace;
struct file;
struct inode;

int security_capable(const struct cred *cred, struct user_namespace *ns, int cap, unsigned int opts);

// Memory mappings: 0 or -EPERM for an address below dac_mmap_min_addr
// without the raw-I/O capability; the commitment check with the
// administrator's reserve for CAP_SYS_ADMIN; the file-mapping check.
struct mm_struct;
int security_mmap_addr(unsigned long addr);
int security_vm_enough_memory_mm(struct mm_struct *mm, long pages);
int security_mmap_file(struct file *file, unsigned long prot, unsigned long flags);

inline int security_task_alloc(struct task_struct *task, u64 clone_flags) { return 0; }
inline void security_task_free(struct task_struct *task) {}
inline int security_cred_alloc_blank(struct cred *cred, gfp_t gfp) { return 0; }
inline void security_cred_free(struct cred *cred) {}
inline int security_prepare_creds(struct cred *new_, const struct cred *old, gfp_t gfp) { return 0; }
inline void security_transfer_creds(struct cred *new_, const struct cred *old) {}
inline int security_kernel_act_as(struct cred *new_, u32 secid) { return 0; }
inline int security_kernel_create_files_as(struct cred *new_, struct inode *inode) { return 0; }
inline int security_capset(struct cred *new_, const struct cred *old, const u64 *effective, const u64 *inheritable,
			   const u64 *permitted)
{
	return 0;
}

KERNEL_END
