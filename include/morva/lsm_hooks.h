// The security-module interface: module descriptors, hook lists and the
// dispatch lanes they fill, blob sizes. The hook table itself
// (security/lsm_hooks.tbl) is turned into lsm_hook_defs.h at build time.
#pragma once
#include "morva/types.h"
#include "morva/cred.h"

KERNEL_BEGIN

// The objects hooks are called with; each is defined by its own subsystem.
struct audit_krule;
struct block_device;
struct bpf_map;
struct bpf_prog;
struct bpf_token;
struct dentry;
struct file;
struct flowi_common;
struct fown_struct;
struct fs_context;
struct fs_parameter;
struct iattr;
struct inode;
struct io_uring_cmd;
struct kern_ipc_perm;
struct kernel_siginfo;
struct kernfs_node;
struct key;
struct linux_binprm;
struct lsm_ctx;
struct mm_struct;
struct mnt_idmap;
struct msg_msg;
struct msghdr;
struct path;
struct perf_event;
struct perf_event_attr;
struct posix_acl;
struct qstr;
struct request_sock;
struct rlimit;
struct sctp_association;
struct sembuf;
struct seq_file;
struct sk_buff;
struct sock;
struct sockaddr;
struct socket;
struct super_block;
struct task_struct;
struct timespec64;
struct timezone;
struct vfsmount;
struct vm_area_struct;
struct xattr;
union bpf_attr;

KERNEL_END

#include "lsm_hook_defs.h"

KERNEL_BEGIN

// A module's identity, as user space sees it.
struct lsm_id {
	const char *module_name;
	u64 module_id;
};

// One hook a module implements: the lanes of that hook and the function.
struct security_hook_list {
	struct lsm_static_call *lanes;
	union security_list_options function;
	const struct lsm_id *owner;
};

// A module's blob needs (before preparation) or offsets (after).
struct lsm_blob_sizes {
	int cred_bytes;
	int file_bytes;
	int backing_file_bytes;
	int ib_bytes;
	int inode_bytes;
	int sock_bytes;
	int superblock_bytes;
	int ipc_bytes;
	int key_bytes;
	int msg_msg_bytes;
	int perf_event_bytes;
	int task_bytes;
	int xattr_slots;
	int tun_dev_bytes;
	int bdev_bytes;
};
static_assert(sizeof(struct lsm_blob_sizes) == 15 * sizeof(int));

enum lsm_order {
	LSM_ORDER_FIRST = -1,
	LSM_ORDER_MUTABLE = 0,
	LSM_ORDER_LAST = 1,
};

constexpr unsigned int LSM_FLAG_LEGACY_MAJOR = 1u << 0;
constexpr unsigned int LSM_FLAG_EXCLUSIVE = 1u << 1;

struct lsm_info {
	const char *module_name;
	int order_class;
	unsigned int flag_bits;
	int *enabled_word;
	int (*init_fn)(void);
	struct lsm_blob_sizes *blob_needs;
};

#define LSM_HOOK_INIT(NAME, FN) {.lanes = ::kernel::static_calls_table.NAME, .function = {.NAME = FN}, .owner = nullptr}

void security_add_hooks(struct security_hook_list *hooks, int count, const struct lsm_id *lsmid);

extern struct lsm_blob_sizes blob_sizes;
extern char *lsm_names;
extern int lsm_active_cnt;
extern const struct lsm_id *lsm_idlist[MAX_LSM_COUNT];

// A module's slice of an object's blob.
inline void *lsm_blob_slice(void *blob, int offset) { return blob ? static_cast<char *>(blob) + offset : nullptr; }

KERNEL_END

// The descriptor table bounds are named after the section in the hosted build.
#ifdef MORVA_HOSTED
#define __LSM_SECTION "morva_lsm_info"
#else
#define __LSM_SECTION ".lsm_info.init"
#endif

// DEFINE_LSM(name) = { ... };  places a module descriptor in the table.
#define DEFINE_LSM(lsm) \
	static ::kernel::lsm_info __lsm_##lsm __used __section(__LSM_SECTION) __aligned(sizeof(unsigned long))
