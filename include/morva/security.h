// The security framework: every refusable operation calls a dispatcher,
// security_<hook>, which asks the enabled security modules in order. The
// dispatchers generated from the hook table are declared in lsm_hook_defs.h;
// those with rules of their own, and the blob allocation and release
// dispatchers, are declared here.
#pragma once
#include "morva/types.h"
#include "morva/lsm_hooks.h"

KERNEL_BEGIN

struct notifier_block;

// Module ids as user space sees them.
constexpr u64 LSM_ID_UNDEF = 0;
constexpr u64 LSM_ID_CAPABILITY = 100;
constexpr u64 LSM_ID_APPARMOR = 104;

// The built-in "capability" module's identity.
extern const struct lsm_id capability_lsmid;

// Attribute ids of the attribute system calls.
constexpr u64 LSM_ATTR_UNDEF = 0;
constexpr u64 LSM_ATTR_CURRENT = 100;
constexpr u64 LSM_ATTR_EXEC = 101;
constexpr u64 LSM_ATTR_FSCREATE = 102;
constexpr u64 LSM_ATTR_KEYCREATE = 103;
constexpr u64 LSM_ATTR_PREV = 104;
constexpr u64 LSM_ATTR_SOCKCREATE = 105;
constexpr u32 LSM_FLAG_SINGLE = 0x0001;

// One attribute record of the attribute system calls (user memory).
struct lsm_ctx {
	u64 id;        // ctx_module_id
	u64 flags;     // ctx_flags
	u64 len;       // record_len
	u64 ctx_len;   // value_len
	u8 ctx[];      // value
};
static_assert(sizeof(struct lsm_ctx) == 32 && offsetof(struct lsm_ctx, ctx_len) == 24);

u64 lsm_name_to_attr(const char *name);
int lsm_fill_user_ctx(struct lsm_ctx __user *uctx, u32 *uctx_len, void *val, size_t val_len, u64 id, u64 flags);
int security_getselfattr(unsigned int attr, struct lsm_ctx __user *uctx, u32 __user *size, u32 flags);
int security_setselfattr(unsigned int attr, struct lsm_ctx __user *uctx, u32 size, u32 flags);
long sys_lsm_get_self_attr(unsigned int attr, struct lsm_ctx __user *ctx, u32 __user *size, u32 flags);
long sys_lsm_set_self_attr(unsigned int attr, struct lsm_ctx __user *ctx, u32 size, u32 flags);
long sys_lsm_list_modules(u64 __user *ids, u32 __user *size, u32 flags);

// The "mmap_min_addr" sysctl row and integrity message auditing.
struct ctl_table;
int mmap_min_addr_handler(const struct ctl_table *table, int write, void *buffer, size_t *lenp, loff_t *ppos);
extern const struct ctl_table min_addr_sysctl_table[1];
extern int integrity_audit_info;

// The text of the security file system's "lsm" file.
ssize_t lsm_names_read(char *buf, size_t count, loff_t *ppos);

int early_security_init(void);
int security_init(void);

// Blobs and the notifier.
int lsm_blob_alloc(void **dest, size_t size, gfp_t gfp);
int security_cred_alloc_blank(struct cred *cred, gfp_t gfp);
void security_cred_free(struct cred *cred);
int security_prepare_creds(struct cred *new_, const struct cred *old, gfp_t gfp);
int security_task_alloc(struct task_struct *task, u64 clone_flags);
void security_task_free(struct task_struct *task);
int security_tun_dev_alloc_security(void **security);
void security_tun_dev_free_security(void *security);
int call_blocking_lsm_notifier(int event, void *data);
int register_blocking_lsm_notifier(struct notifier_block *nb);
int unregister_blocking_lsm_notifier(struct notifier_block *nb);

// Dispatchers with rules of their own.
int security_task_prctl(int option, unsigned long arg2, unsigned long arg3, unsigned long arg4, unsigned long arg5);
void security_cred_getsecid(const struct cred *c, u32 *secid);
void security_current_getsecid_subj(u32 *secid);
void security_task_getsecid_obj(struct task_struct *p, u32 *secid);
void security_ipc_getsecid(struct kern_ipc_perm *ipcp, u32 *secid);
int security_secctx_to_secid(const char *secdata, u32 seclen, u32 *secid);
int security_key_getsecurity(struct key *key, char **buffer);
int security_fs_context_parse_param(struct fs_context *fc, struct fs_parameter *param);
void security_free_mnt_opts(void **mnt_opts);
int security_sb_set_mnt_opts(struct super_block *sb, void *mnt_opts, unsigned long kern_flags,
			     unsigned long *set_kern_flags);
int security_getprocattr(struct task_struct *p, u64 lsmid, const char *name, char **value);
int security_setprocattr(u64 lsmid, const char *name, void *value, size_t size);

// Memory mappings: the commitment check with the administrator's reserve
// when every module agrees, and the file-mapping check.
struct mm_struct;
struct file;
int security_vm_enough_memory_mm(struct mm_struct *mm, long pages);
int security_mmap_file(struct file *file, unsigned long prot, unsigned long flags);

KERNEL_END
