// Credentials: the record that decides what a task may do (ids, capability
// sets, key rings, security blob, user namespace, per-user records and
// supplementary groups), prepared as a private copy and then committed or
// aborted; the per-user records (user_struct, ucounts) and group lists.
#pragma once
#include "morva/types.h"
#include "morva/atomic.h"
#include "morva/list.h"
#include "morva/refcount.h"
#include "morva/rcupdate.h"
#include "morva/spinlock_types.h"

// Defines the identity records of tasks and users and the counting that keeps them alive. A cred
// refers to a user_struct, a ucounts and a group_info, each with a reference count of its own, so
// several creds can share one of them. A new cred is filled in while private and is treated as
// read-only once shared, which is why the get and put helpers take const pointers and cast that
// away just to maintain the bookkeeping fields. Each get must be balanced by one put, and the put
// that brings the count to zero starts the release.
KERNEL_BEGIN

#ifndef MORVA_KUID_T
#define MORVA_KUID_T
// Kernel-internal user and group ids (as seen from the initial namespace).
typedef struct {
	// Wrapped in a struct so that a bare integer or a group id cannot be passed as a user id by
	// mistake; compare with uid_eq.
	unsigned int val;
} kuid_t;
typedef struct {
	unsigned int val;
} kgid_t;
#endif

constexpr kuid_t GLOBAL_ROOT_UID = {0};
constexpr kgid_t GLOBAL_ROOT_GID = {0};
// All ones (4294967295) is reserved to mean no id. uid_eq finds two invalid ids equal, so test
// uid_valid first where that matters.
constexpr kuid_t INVALID_UID = {~0u};
constexpr kgid_t INVALID_GID = {~0u};
inline bool uid_eq(kuid_t a, kuid_t b) { return a.val == b.val; }
inline bool gid_eq(kgid_t a, kgid_t b) { return a.val == b.val; }
inline bool uid_valid(kuid_t u) { return u.val != ~0u; }
inline bool gid_valid(kgid_t g) { return g.val != ~0u; }

// A capability set: bit n for capability n; 0 to CAP_LAST_CAP exist.
typedef struct {
	u64 val;
} kernel_cap_t;
constexpr int CAP_LAST_CAP = 40;
// Bits 0 to 40, so 41 ones. The shift needs the ull suffix because long has 32 bits here, and the
// assertion below must change along with CAP_LAST_CAP.
constexpr u64 CAP_VALID_MASK = (1ull << (CAP_LAST_CAP + 1)) - 1;
static_assert(CAP_VALID_MASK == 0x1ffffffffffull);
constexpr kernel_cap_t CAP_EMPTY_SET = {0};
constexpr kernel_cap_t CAP_FULL_SET = {CAP_VALID_MASK};

// Kinds of per-namespace counts (ucounts.ucount[]).
enum ucount_type {
	UCOUNT_USER_NAMESPACES,
	UCOUNT_PID_NAMESPACES,
	UCOUNT_UTS_NAMESPACES,
	UCOUNT_IPC_NAMESPACES,
	UCOUNT_NET_NAMESPACES,
	UCOUNT_MNT_NAMESPACES,
	UCOUNT_CGROUP_NAMESPACES,
	UCOUNT_TIME_NAMESPACES,
	UCOUNT_INOTIFY_INSTANCES,
	UCOUNT_INOTIFY_WATCHES,
	UCOUNT_FANOTIFY_GROUPS,
	UCOUNT_FANOTIFY_MARKS,
	// Not a kind but the length of ucount[], now 12; new kinds go above it.
	UCOUNT_COUNTS,
};
// Resource-limit-backed kinds (ucounts.rlimit[]).
enum rlimit_type {
	UCOUNT_RLIMIT_NPROC,
	UCOUNT_RLIMIT_MSGQUEUE,
	UCOUNT_RLIMIT_SIGPENDING,
	UCOUNT_RLIMIT_MEMLOCK,
	// Likewise the length of rlimit[], now 4.
	UCOUNT_RLIMIT_COUNTS,
};

struct ucounts;

struct user_namespace;   // morva/user_namespace.h
extern struct user_namespace init_user_ns;

// One user's record, identified by uid alone, whereas ucounts is identified by namespace and uid
// together. count holds references; the other counters hold amounts charged to the user.
struct user_struct {
	refcount_t count;
	s64 epoll_watches;         // per-user epoll watches
	unsigned long unix_inflight;
	atomic_long_t pipe_bufs;
	struct hlist_node uidhash_node;
	kuid_t uid;
	atomic_long_t locked_vm;
	struct {
		int interval;
		int burst;
		int printed;
		int missed;
		unsigned long flags;
		unsigned long begin;
	} ratelimit;
};
extern struct user_struct root_user;

struct ucounts {
	struct hlist_node node;
	struct user_namespace *ns;
	kuid_t uid;
	// References to this record, unrelated to the usage amounts in the two arrays that follow.
	atomic_t count;
	atomic_long_t ucount[UCOUNT_COUNTS];
	atomic_long_t rlimit[UCOUNT_RLIMIT_COUNTS];
};
extern struct ucounts init_ucounts;

struct group_info {
	refcount_t usage;
	int ngroups;
	// Flexible array with ngroups entries. sizeof leaves it out, so an allocation must add ngroups
	// * sizeof(kgid_t): 12 bytes for 3 groups.
	kgid_t gid[];
};
extern struct group_info init_groups;
#ifndef NGROUPS_MAX
// The guard can only see a macro of this name, not another constexpr.
constexpr int NGROUPS_MAX = 65536;
#endif

struct key;

// usage counts references to the whole record. The four id pairs are separate values, so a change
// to one does not carry over to the others; code that changes ids has to set each pair it means to
// change.
struct cred {
	atomic_long_t usage;
	kuid_t uid;
	kgid_t gid;
	kuid_t suid;
	kgid_t sgid;
	kuid_t euid;
	kgid_t egid;
	kuid_t fsuid;
	kgid_t fsgid;
	unsigned int securebits;
	kernel_cap_t cap_inheritable;
	kernel_cap_t cap_permitted;
	kernel_cap_t cap_effective;
	kernel_cap_t cap_bounding;
	kernel_cap_t cap_ambient;
	unsigned char jit_keyring;   // request_key_default
	struct key *session_keyring;
	struct key *process_keyring;
	struct key *thread_keyring;
	struct key *request_key_auth;
	void *security;
	struct user_struct *user;
	struct user_namespace *user_ns;
	struct ucounts *ucounts;
	struct group_info *group_info;
	// The members share storage: once rcu is in use, non_rcu no longer holds a meaningful value
	// and must have been read before.
	union {
		int non_rcu;              // never published: may be freed at once
		struct callback_head rcu;
	};
};
extern struct cred init_cred;

struct task_struct;

// Credentials.
void cred_init(void);
// The copy is the place to make changes; it then ends in either commit_creds or abort_creds.
struct cred *prepare_creds(void);
struct cred *prepare_exec_creds(void);
struct cred *prepare_kernel_cred(struct task_struct *daemon);
struct cred *cred_alloc_blank(void);
int commit_creds(struct cred *new_);
void abort_creds(struct cred *new_);
// The returned pointer is what revert_creds needs later, so the caller must keep it; nested
// overrides are undone in reverse order.
const struct cred *override_creds(const struct cred *new_);
void revert_creds(const struct cred *old);
const struct cred *get_task_cred(struct task_struct *task);
int copy_creds(struct task_struct *p, u64 clone_flags);
void exit_creds(struct task_struct *tsk);
void __put_cred(struct cred *cred);
bool set_cred_ucounts(struct cred *new_);
int set_security_override(struct cred *new_, u32 secid);
int set_create_files_as(struct cred *new_, struct inode *inode);
bool creds_are_invalid(const struct cred *cred);

// Leaves non_rcu alone, so a private record stays marked as unpublished. Unlike get_cred, it does
// not accept NULL.
inline struct cred *get_new_cred(struct cred *cred)
{
	atomic_long_inc(&cred->usage);
	return cred;
}
// A reference for an objective pointer: the record becomes visible to RCU
// readers first.
inline const struct cred *get_cred(const struct cred *cred)
{
	// NULL passes straight through, and put_cred ignores it too, so an optional cred needs no
	// check in the caller.
	if (!cred)
		return cred;
	struct cred *nc = const_cast<struct cred *>(cred);
	// Cleared before the new reference is handed out, so a later final put cannot take the record
	// for one that was never published.
	nc->non_rcu = 0;
	return get_new_cred(nc);
}
inline void put_cred(const struct cred *cred)
{
	if (!cred)
		return;
	struct cred *c = const_cast<struct cred *>(cred);
	// With usage 2 this only drops to 1; from 1 it reaches 0 and the record is released. Either
	// way the caller must not use its pointer afterwards.
	if (atomic_long_dec_and_test(&c->usage))
		__put_cred(c);
}

// Per-user records and counts.
struct user_struct *alloc_uid(kuid_t uid);
struct user_struct *find_user(kuid_t uid);
void free_uid(struct user_struct *up);
int uid_cache_init(void);
inline struct user_struct *get_uid(struct user_struct *u)
{
	// The caller must already have a hold on the record, because refcount_inc is not meant to
	// revive a count that has reached zero.
	refcount_inc(&u->count);
	return u;
}

struct ucounts *alloc_ucounts(struct user_namespace *ns, kuid_t uid);
struct ucounts *get_ucounts(struct ucounts *ucounts);
void put_ucounts(struct ucounts *ucounts);
struct ucounts *inc_ucount(struct user_namespace *ns, kuid_t uid, enum ucount_type type);
void dec_ucount(struct ucounts *ucounts, enum ucount_type type);
long inc_rlimit_ucounts(struct ucounts *ucounts, enum rlimit_type type, long v);
bool dec_rlimit_ucounts(struct ucounts *ucounts, enum rlimit_type type, long v);
long inc_rlimit_get_ucounts(struct ucounts *ucounts, enum rlimit_type type, bool override_rlimit);
void dec_rlimit_put_ucounts(struct ucounts *ucounts, enum rlimit_type type);
bool is_rlimit_overlimit(struct ucounts *ucounts, enum rlimit_type type, unsigned long rlimit);
inline long get_rlimit_value(struct ucounts *ucounts, enum rlimit_type type)
{
	// A snapshot of this one record's amount; it may change right after the read. type must be
	// below UCOUNT_RLIMIT_COUNTS, as the index is not checked.
	return atomic_long_read(&ucounts->rlimit[type]);
}
int user_namespace_sysctl_init(void);

// Supplementary groups.
struct group_info *groups_alloc(int gidsetsize);
void groups_free(struct group_info *group_info);
void groups_sort(struct group_info *group_info);
int groups_search(const struct group_info *group_info, kgid_t grp);
void set_groups(struct cred *new_, struct group_info *group_info);
int set_current_groups(struct group_info *group_info);
int in_group_p(kgid_t grp);
int in_egroup_p(kgid_t grp);
bool may_setgroups(void);
inline struct group_info *get_group_info(struct group_info *gi)
{
	refcount_inc(&gi->usage);
	return gi;
}
inline void put_group_info(struct group_info *gi)
{
	// The last holder frees the list. NULL is not accepted here, unlike in put_cred.
	if (refcount_dec_and_test(&gi->usage))
		groups_free(gi);
}

// Capability checks.
bool capable(int cap);
// cap is a capability number from 0 to CAP_LAST_CAP, the bit position in kernel_cap_t, not a mask.
bool ns_capable(struct user_namespace *ns, int cap);
bool ns_capable_noaudit(struct user_namespace *ns, int cap);
bool ns_capable_setid(struct user_namespace *ns, int cap);
bool has_capability(struct task_struct *t, int cap);
bool has_ns_capability(struct task_struct *t, struct user_namespace *ns, int cap);
bool has_capability_noaudit(struct task_struct *t, int cap);
bool has_ns_capability_noaudit(struct task_struct *t, struct user_namespace *ns, int cap);
bool file_ns_capable(const struct file *file, struct user_namespace *ns, int cap);

KERNEL_END
