// User namespaces: nested views of user, group and project ids, each with
// three id maps translating its ids to its parent's, and its own capability
// scope. The translation functions used throughout the kernel.
#pragma once
#include "morva/types.h"
#include "morva/cred.h"
#include "morva/ns_common.h"
#include "morva/rwsem.h"
#include "morva/workqueue.h"
#include "morva/sched/task.h"

// Defines the user namespace record and the id translation built on it. Each namespace points to
// its parent and has separate maps for user, group and project ids; the make_ functions turn a
// namespace's id into a kernel id and the from_ functions go back. The embedded ns_common carries
// the reference count that get_user_ns and put_user_ns move, and the last put hands the record to
// __put_user_ns. The text functions at the end write and print the maps.
KERNEL_BEGIN

typedef struct {
	u32 val;
} kprojid_t;
// All-ones is reserved to mean no id, so 4294967295 is never a valid project id.
constexpr kprojid_t INVALID_PROJID = {~0u};
inline bool projid_valid(kprojid_t p) { return p.val != ~0u; }
typedef u32 projid_t;

constexpr unsigned int UID_GID_MAP_MAX_BASE_EXTENTS = 5;
constexpr unsigned int UID_GID_MAP_MAX_EXTENTS = 340;

// One run of consecutive ids. With first 0, lower_first 100000 and count 65536, id 1000 inside
// corresponds to 101000 in the parent, and 65536 is the first id outside the run.
struct uid_gid_extent {
	u32 first;         // ns_first
	u32 lower_first;   // parent_first
	u32 count;         // id_count
};
static_assert(sizeof(struct uid_gid_extent) == 12);

struct uid_gid_map {
	// Two forms share this space: up to 5 extents stored in place, or pointers to separate arrays.
	// The pointers cover only bytes 0 to 7, so nr_extents at byte 60 stays readable in both forms;
	// moving it to the front would let them overwrite it.
	union {
		struct {
			struct uid_gid_extent extent[UID_GID_MAP_MAX_BASE_EXTENTS];
			u32 nr_extents;
		};
		struct {
			struct uid_gid_extent *forward;
			struct uid_gid_extent *reverse;
		};
	};
};
static_assert(sizeof(struct uid_gid_map) == 64);
static_assert(offsetof(struct uid_gid_map, nr_extents) == 60);
static_assert(UID_GID_MAP_MAX_EXTENTS * sizeof(struct uid_gid_extent) == 4080);

constexpr unsigned long USERNS_SETGROUPS_ALLOWED = 1ul << 0;
constexpr unsigned long USERNS_INIT_FLAGS = USERNS_SETGROUPS_ALLOWED;

// Nesting limit: the deepest user namespace has level 32.
constexpr int MAX_USER_NS_LEVEL = 32;


struct ctl_table_set;
struct ctl_table_header;
struct binfmt_misc;

struct user_namespace {
	struct uid_gid_map uid_map;
	struct uid_gid_map gid_map;
	struct uid_gid_map projid_map;
	struct user_namespace *parent;
	int level;
	kuid_t owner;
	kgid_t group;
	struct ns_common ns;
	unsigned long flags;
	bool parent_could_setfcap;
	struct list_head keyring_name_list;
	struct key *user_keyring_register;
	struct rw_semaphore keyring_sem;
	struct work_struct work;
	struct ctl_table_header *sysctls;
	struct ucounts *ucounts;
	long ucount_max[UCOUNT_COUNTS];
	long rlimit_max[UCOUNT_RLIMIT_COUNTS];
	struct binfmt_misc *binfmt_misc;
};
extern struct user_namespace init_user_ns;
extern const struct proc_ns_operations userns_operations;

// Translation.
u32 map_id_range_down(struct uid_gid_map *map, u32 id, u32 count);
u32 map_id_down(struct uid_gid_map *map, u32 id);
u32 map_id_up(struct uid_gid_map *map, u32 id);
kuid_t make_kuid(struct user_namespace *ns, uid_t uid);
kgid_t make_kgid(struct user_namespace *ns, gid_t gid);
kprojid_t make_kprojid(struct user_namespace *ns, projid_t projid);
uid_t from_kuid(struct user_namespace *to, kuid_t uid);
gid_t from_kgid(struct user_namespace *to, kgid_t gid);
projid_t from_kprojid(struct user_namespace *to, kprojid_t projid);
uid_t from_kuid_munged(struct user_namespace *to, kuid_t uid);
gid_t from_kgid_munged(struct user_namespace *to, kgid_t gid);
projid_t from_kprojid_munged(struct user_namespace *to, kprojid_t projid);
// An id without a mapping comes back from from_kuid as (uid_t)-1, so that value must never be
// handed out as a real id.
inline bool kuid_has_mapping(struct user_namespace *ns, kuid_t uid) { return from_kuid(ns, uid) != (uid_t)-1; }
inline bool kgid_has_mapping(struct user_namespace *ns, kgid_t gid) { return from_kgid(ns, gid) != (gid_t)-1; }
struct user_namespace *current_user_ns(void);
bool in_userns(const struct user_namespace *ancestor, const struct user_namespace *child);
bool current_in_userns(const struct user_namespace *target_ns);
bool userns_may_setgroups(const struct user_namespace *ns);

extern int overflowuid;
extern int overflowgid;
constexpr int DEFAULT_OVERFLOWUID = 65534;
constexpr int DEFAULT_OVERFLOWGID = 65534;

// Lifetime.
int create_user_ns(struct cred *new_);
int unshare_userns(unsigned long unshare_flags, struct cred **new_cred);
void __put_user_ns(struct user_namespace *ns);
void user_namespaces_init(void);
// Takes a reference, to be dropped with put_user_ns. Null passes straight through, and returning
// the argument lets a caller store the pointer in the same statement.
inline struct user_namespace *get_user_ns(struct user_namespace *ns)
{
	if (ns)
		refcount_inc(&ns->ns.count);
	return ns;
}
// Null is ignored. The caller must not use ns afterwards, as this may have been the last
// reference.
inline void put_user_ns(struct user_namespace *ns)
{
	if (ns && refcount_dec_and_test(&ns->ns.count))
		__put_user_ns(ns);
}
// Pure pointer arithmetic with no check of the type: the argument must be the ns member of a
// user_namespace, not that of another kind of namespace.
inline struct user_namespace *to_user_ns(struct ns_common *ns) { return container_of(ns, struct user_namespace, ns); }
struct user_namespace *ns_get_owner_ns(struct ns_common *ns);

// The map files' write side: the text as written, checked and installed.
// The caller is the task that writes; `opener` the credentials that opened
// the file (the file records them).
enum class id_map_kind { uid, gid, projid };
// The buffer is not const, unlike the one for proc_setgroups_write_text, so callers should not
// count on the text being intact afterwards.
ssize_t map_write_text(struct user_namespace *ns, enum id_map_kind kind, const struct cred *opener, char *kbuf,
		       size_t count, loff_t *ppos);
// One map line as "%10u %10u %10u\n" for the reader's namespace.
int map_format_extent(struct user_namespace *ns, enum id_map_kind kind, const struct cred *reader, u32 idx,
		      char *buf, size_t size);
ssize_t proc_setgroups_write_text(struct user_namespace *ns, const char *kbuf, size_t count, loff_t *ppos);
const char *proc_setgroups_text(const struct user_namespace *ns);
int userns_install(struct nsset *nsset, struct ns_common *ns);

KERNEL_END
