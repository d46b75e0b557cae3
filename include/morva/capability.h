// Capability numbers and the user formats of capget/capset.
#pragma once
#include "morva/types.h"
#include "morva/cred.h"

KERNEL_BEGIN

constexpr int CAP_CHOWN = 0;
constexpr int CAP_KILL = 5;
constexpr int CAP_SETGID = 6;
constexpr int CAP_SETUID = 7;
constexpr int CAP_SETPCAP = 8;
constexpr int CAP_NET_ADMIN = 12;
constexpr int CAP_IPC_LOCK = 14;
constexpr int CAP_SYS_RAWIO = 17;
constexpr int CAP_SYS_PTRACE = 19;
constexpr int CAP_SYS_ADMIN = 21;
constexpr int CAP_SYS_NICE = 23;
constexpr int CAP_SYS_RESOURCE = 24;
constexpr int CAP_SYS_TIME = 25;
constexpr int CAP_SETFCAP = 31;
constexpr int CAP_CHECKPOINT_RESTORE = 40;
static_assert(CAP_CHECKPOINT_RESTORE == CAP_LAST_CAP);

// Options of a capability check as the security hook takes them.
constexpr unsigned int CAP_OPT_NONE = 0;
constexpr unsigned int CAP_OPT_NOAUDIT = 2;
constexpr unsigned int CAP_OPT_INSETID = 4;

constexpr u32 _LINUX_CAPABILITY_VERSION_1 = 0x19980330;
constexpr u32 _LINUX_CAPABILITY_VERSION_2 = 0x20071026;
constexpr u32 _LINUX_CAPABILITY_VERSION_3 = 0x20080522;
constexpr int _LINUX_CAPABILITY_U32S_1 = 1;
constexpr int _LINUX_CAPABILITY_U32S_3 = 2;

struct __user_cap_header_struct {
	u32 version;
	int pid;
};
typedef struct __user_cap_header_struct *cap_user_header_t;

struct __user_cap_data_struct {
	u32 effective;
	u32 permitted;
	u32 inheritable;
};
typedef struct __user_cap_data_struct *cap_user_data_t;

static_assert(sizeof(struct __user_cap_header_struct) == 8 && offsetof(struct __user_cap_header_struct, pid) == 4);
static_assert(sizeof(struct __user_cap_data_struct) == 12 && offsetof(struct __user_cap_data_struct, permitted) == 4 &&
	      offsetof(struct __user_cap_data_struct, inheritable) == 8);

inline bool cap_raised(kernel_cap_t c, int flag) { return (c.val >> flag) & 1; }
inline kernel_cap_t cap_combine(kernel_cap_t a, kernel_cap_t b) { return {a.val | b.val}; }
inline kernel_cap_t cap_intersect(kernel_cap_t a, kernel_cap_t b) { return {a.val & b.val}; }
inline kernel_cap_t cap_drop(kernel_cap_t a, kernel_cap_t drop) { return {a.val & ~drop.val}; }
inline bool cap_isclear(kernel_cap_t c) { return c.val == 0; }
inline bool cap_isidentical(kernel_cap_t a, kernel_cap_t b) { return a.val == b.val; }
inline bool cap_issubset(kernel_cap_t a, kernel_cap_t set) { return (a.val & ~set.val) == 0; }
inline void cap_raise(kernel_cap_t &c, int flag) { c.val |= 1ull << flag; }
inline void cap_lower(kernel_cap_t &c, int flag) { c.val &= ~(1ull << flag); }
inline bool cap_ambient_invariant_ok(const struct cred *cred)
{
	return cap_issubset(cred->cap_ambient, cap_intersect(cred->cap_permitted, cred->cap_inheritable));
}

// Capabilities that follow the file-system uid.
constexpr kernel_cap_t CAP_FS_SET = {0x0800021full | (1ull << 32)};
static_assert((CAP_FS_SET.val >> 32) == 1 && (u32)CAP_FS_SET.val == 0x0800021fu);

// Secure bits: settable bits and their locks.
constexpr unsigned int SECURE_NOROOT = 0;
constexpr unsigned int SECURE_NO_SETUID_FIXUP = 2;
constexpr unsigned int SECURE_KEEP_CAPS = 4;
constexpr unsigned int SECURE_NO_CAP_AMBIENT_RAISE = 6;
constexpr unsigned int SECBIT_NOROOT = 1u << SECURE_NOROOT;
constexpr unsigned int SECBIT_NOROOT_LOCKED = 1u << (SECURE_NOROOT + 1);
constexpr unsigned int SECBIT_NO_SETUID_FIXUP = 1u << SECURE_NO_SETUID_FIXUP;
constexpr unsigned int SECBIT_NO_SETUID_FIXUP_LOCKED = 1u << (SECURE_NO_SETUID_FIXUP + 1);
constexpr unsigned int SECBIT_KEEP_CAPS = 1u << SECURE_KEEP_CAPS;
constexpr unsigned int SECBIT_KEEP_CAPS_LOCKED = 1u << (SECURE_KEEP_CAPS + 1);
constexpr unsigned int SECBIT_NO_CAP_AMBIENT_RAISE = 1u << SECURE_NO_CAP_AMBIENT_RAISE;
constexpr unsigned int SECBIT_NO_CAP_AMBIENT_RAISE_LOCKED = 1u << (SECURE_NO_CAP_AMBIENT_RAISE + 1);
constexpr unsigned int SECURE_ALL_BITS = SECBIT_NOROOT | SECBIT_NO_SETUID_FIXUP | SECBIT_KEEP_CAPS |
					 SECBIT_NO_CAP_AMBIENT_RAISE;
constexpr unsigned int SECURE_ALL_LOCKS = SECURE_ALL_BITS << 1;
static_assert(SECURE_ALL_BITS == 0x55 && SECURE_ALL_LOCKS == 0xaa);

// The file-capability attribute "security.capability" (little-endian).
#define XATTR_CAPS_SUFFIX "capability"
#define XATTR_NAME_CAPS "security.capability"
constexpr u32 VFS_CAP_REVISION_MASK = 0xFF000000u;
constexpr u32 VFS_CAP_FLAGS_MASK = ~VFS_CAP_REVISION_MASK;
constexpr u32 VFS_CAP_FLAGS_EFFECTIVE = 0x000001u;
constexpr u32 VFS_CAP_REVISION_1 = 0x01000000u;
constexpr u32 VFS_CAP_REVISION_2 = 0x02000000u;
constexpr u32 VFS_CAP_REVISION_3 = 0x03000000u;
constexpr int XATTR_CAPS_SZ_1 = 12;
constexpr int XATTR_CAPS_SZ_2 = 20;
constexpr int XATTR_CAPS_SZ_3 = 24;
constexpr int VFS_CAP_U32 = 2;

struct vfs_cap_data {
	__le32 magic_etc;
	struct {
		__le32 permitted;
		__le32 inheritable;
	} data[VFS_CAP_U32];
};
struct vfs_ns_cap_data {
	__le32 magic_etc;
	struct {
		__le32 permitted;
		__le32 inheritable;
	} data[VFS_CAP_U32];
	__le32 rootid;
};
static_assert(sizeof(struct vfs_cap_data) == XATTR_CAPS_SZ_2);
static_assert(sizeof(struct vfs_ns_cap_data) == XATTR_CAPS_SZ_3 && offsetof(struct vfs_ns_cap_data, rootid) == 20);

// Decoded file capabilities.
struct cpu_vfs_cap_data {
	u32 magic_etc;
	kuid_t rootid;
	kernel_cap_t permitted;
	kernel_cap_t inheritable;
};

// Decodes an on-disk value read from a file system whose user namespace is
// fs_ns; 0, -EINVAL for a malformed value, -ENODATA when its root id is not
// root of the current namespace chain.
int vfs_caps_from_value(const void *value, int size, struct user_namespace *fs_ns, struct cpu_vfs_cap_data *out);
// The value user space sees for an on-disk value: a revision 2 value when the
// owner is root of the reader's namespace chain, else revision 3 with the
// root id seen from the reader's namespace. *out is allocated (kfree).
int cap_value_for_reader(const void *value, int size, struct user_namespace *fs_ns, void **out);
// A value written by user space converted for storage on a file system whose
// namespace is fs_ns: the size to store, *value possibly replaced (kfree).
int cap_convert_value(struct user_namespace *fs_ns, void **value, size_t size);
struct linux_binprm;
struct file;
// The exec transition with the file's attribute value (null: none) from a file
// system whose namespace is fs_ns.
int cap_bprm_creds_from_value(struct linux_binprm *bprm, const void *value, int size, struct user_namespace *fs_ns);

extern unsigned long mmap_min_addr;
extern unsigned long dac_mmap_min_addr;
inline bool cap_valid(int cap) { return cap >= 0 && cap <= CAP_LAST_CAP; }

extern int file_caps_enabled;

struct task_struct;
struct mnt_idmap;
struct inode;
bool capable_wrt_inode_uidgid(struct mnt_idmap *idmap, const struct inode *inode, int cap);
bool privileged_wrt_inode_uidgid(struct user_namespace *ns, struct mnt_idmap *idmap, const struct inode *inode);
bool ptracer_capable(struct task_struct *tsk, struct user_namespace *ns);
long sys_capget(cap_user_header_t header, cap_user_data_t dataptr);
long sys_capset(cap_user_header_t header, const cap_user_data_t data);

KERNEL_END
