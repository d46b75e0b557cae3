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
