// User namespaces: creation and release, the id maps and their text form,
// "setgroups", entering a namespace, and the id translation functions.
#include "morva/user_namespace.h"
#include "morva/capability.h"
#include "morva/cred.h"
#include "morva/sched.h"
#include "morva/sched/signal.h"
#include "morva/security.h"
#include "morva/idr.h"
#include "morva/mutex.h"
#include "morva/guard.h"
#include "morva/slab.h"
#include "morva/sort.h"
#include "morva/string.h"
#include "morva/sprintf.h"
#include "morva/ctype.h"
#include "morva/errno.h"
#include "morva/err.h"
#include "morva/panic.h"
#include "morva/init.h"
#include "morva/workqueue.h"

// Creates, maps, enters and releases user namespaces, and translates ids between a namespace and
// the kernel's global ids. A new namespace starts with empty maps, so its ids translate to -1
// until map_write_text parses, checks and publishes a map, which can be done once for each kind.
// userns_state_mutex orders map writes against changes of the setgroups flag, while the
// translation functions take no lock and rely on the extent count being published last. Each
// namespace holds a reference on its parent and a charge on its creator's ucounts, and
// free_user_ns returns both.
KERNEL_BEGIN

struct user_namespace init_user_ns = {
	.uid_map = {{{.extent = {{0, 0, 4294967295u}}, .nr_extents = 1}}},
	.gid_map = {{{.extent = {{0, 0, 4294967295u}}, .nr_extents = 1}}},
	.projid_map = {{{.extent = {{0, 0, 4294967295u}}, .nr_extents = 1}}},
	.parent = nullptr,
	.level = 0,
	.owner = GLOBAL_ROOT_UID,
	.group = GLOBAL_ROOT_GID,
	.ns = {.ops = &userns_operations, .inum = PROC_USER_INIT_INO, .count = REFCOUNT_INIT(3)},
	.flags = USERNS_INIT_FLAGS,
	.parent_could_setfcap = false,
	.keyring_name_list = LIST_HEAD_INIT(init_user_ns.keyring_name_list),
	.user_keyring_register = nullptr,
	.keyring_sem = __RWSEM_INITIALIZER(init_user_ns.keyring_sem),
	.work = {},
	.sysctls = nullptr,
	.ucounts = nullptr,
	.ucount_max = {},
	.rlimit_max = {},
	.binfmt_misc = nullptr,
};

// Resource limits copied into a new namespace.
constexpr int USERNS_RLIMIT_MEMLOCK = 8;
constexpr int USERNS_RLIMIT_MSGQUEUE = 12;

static unsigned long rlimit(int resource) { return READ_ONCE(current->signal->rlim[resource].rlim_cur); }
static kuid_t current_euid(void) { return current->cred->euid; }

struct user_namespace *current_user_ns(void) { return current->cred->user_ns; }

int overflowuid = DEFAULT_OVERFLOWUID;
int overflowgid = DEFAULT_OVERFLOWGID;

static struct kmem_cache *user_ns_cachep;
static DEFINE_MUTEX(userns_state_mutex);

// Namespace inode numbers (the namespace file system numbers its inodes
// from the same allocator once it exists).
static DEFINE_IDA(ns_inum_ida);
constexpr unsigned int NS_INUM_FIRST = 0xF0000000u;

int ns_alloc_inum(struct ns_common *ns)
{
	// Identifiers up to 0x0FFFFFFF added to NS_INUM_FIRST end at 0xFFFFFFFF, so the sum cannot
	// overflow 32 bits.
	int id = ida_alloc_range(&ns_inum_ida, 0, 0x0FFFFFFFu, GFP_KERNEL);
	if (id < 0)
		return id;
	ns->inum = NS_INUM_FIRST + (unsigned int)id;
	return 0;
}

void ns_free_inum(struct ns_common *ns) { ida_free(&ns_inum_ida, ns->inum - NS_INUM_FIRST); }

// ---- Translation ----------------------------------------------------------

static bool extent_holds(const struct uid_gid_extent *e, u32 first, u32 last)
{
	// The last id is inclusive: adding the whole count could wrap to zero for a range that ends at
	// the top of the id space.
	u32 e_last = e->first + e->count - 1;
	return first >= e->first && first <= e_last && last >= e->first && last <= e_last;
}

// Treats a key range lying wholly inside an extent as equal. A range that straddles an edge gets a
// nonzero result, so bisect finds no match for it.
static int cmp_extents_forward(const void *key, const void *elt)
{
	const struct uid_gid_extent *k = static_cast<const struct uid_gid_extent *>(key);
	const struct uid_gid_extent *e = static_cast<const struct uid_gid_extent *>(elt);
	u32 last = k->first + k->count - 1;
	if (k->first >= e->first && k->first <= e->first + e->count - 1 && last >= e->first &&
	    last <= e->first + e->count - 1)
		return 0;
	if (k->first < e->first || last < e->first)
		return -1;
	return 1;
}

static int cmp_extents_reverse(const void *key, const void *elt)
{
	const struct uid_gid_extent *k = static_cast<const struct uid_gid_extent *>(key);
	const struct uid_gid_extent *e = static_cast<const struct uid_gid_extent *>(elt);
	u32 last = k->lower_first + k->count - 1;
	if (k->lower_first >= e->lower_first && k->lower_first <= e->lower_first + e->count - 1 &&
	    last >= e->lower_first && last <= e->lower_first + e->count - 1)
		return 0;
	if (k->lower_first < e->lower_first || last < e->lower_first)
		return -1;
	return 1;
}

// Needs extents that are sorted in the order cmp uses and do not overlap; otherwise half of the
// array could be dropped wrongly.
static const struct uid_gid_extent *bisect(const struct uid_gid_extent *key, const struct uid_gid_extent *base,
					   u32 n, int (*cmp)(const void *, const void *))
{
	u32 lo = 0, hi = n;
	while (lo < hi) {
		u32 mid = lo + (hi - lo) / 2;
		int c = cmp(key, &base[mid]);
		if (c == 0)
			return &base[mid];
		if (c < 0)
			hi = mid;
		else
			lo = mid + 1;
	}
	return nullptr;
}

// Translates the first id of a range from the namespace to the kernel's ids. The whole range must
// fit in one extent, otherwise the result is -1, even if two neighbouring extents cover it
// together.
u32 map_id_range_down(struct uid_gid_map *map, u32 id, u32 count)
{
	// Pairs with the release store in map_write_text: a reader that sees the count also sees the
	// extents it covers.
	u32 extents = smp_load_acquire(&map->nr_extents);
	const struct uid_gid_extent *found = nullptr;
	// Refuses an empty range and one that wraps: id 4294967295 with count 2 would end at 0.
	if (count == 0 || id + (count - 1) < id)
		return (u32)-1;
	if (extents <= UID_GID_MAP_MAX_BASE_EXTENTS) {
		for (u32 i = 0; i < extents && !found; i++)
			if (extent_holds(&map->extent[i], id, id + count - 1))
				found = &map->extent[i];
	} else {
		struct uid_gid_extent key = {id, 0, count};
		found = bisect(&key, map->forward, extents, cmp_extents_forward);
	}
	// With an extent of first 0, lower_first 100000 and count 65536, id 1000 becomes 101000.
	return found ? (id - found->first) + found->lower_first : (u32)-1;
}

u32 map_id_down(struct uid_gid_map *map, u32 id) { return map_id_range_down(map, id, 1); }

// The inverse of map_id_down, searching by lower_first; large maps use the reverse array, which
// holds the same extents in that order.
u32 map_id_up(struct uid_gid_map *map, u32 id)
{
	u32 extents = smp_load_acquire(&map->nr_extents);
	const struct uid_gid_extent *found = nullptr;
	if (extents <= UID_GID_MAP_MAX_BASE_EXTENTS) {
		for (u32 i = 0; i < extents && !found; i++) {
			const struct uid_gid_extent *e = &map->extent[i];
			if (id >= e->lower_first && id <= e->lower_first + e->count - 1)
				found = e;
		}
	} else {
		struct uid_gid_extent key = {0, id, 1};
		found = bisect(&key, map->reverse, extents, cmp_extents_reverse);
	}
	return found ? (id - found->lower_first) + found->first : (u32)-1;
}

// The stored maps lead straight to kernel ids, whatever the nesting depth, so one lookup is
// enough. An unmapped id gives -1.
kuid_t make_kuid(struct user_namespace *ns, uid_t uid) { return {map_id_down(&ns->uid_map, uid)}; }
kgid_t make_kgid(struct user_namespace *ns, gid_t gid) { return {map_id_down(&ns->gid_map, gid)}; }
kprojid_t make_kprojid(struct user_namespace *ns, projid_t projid) { return {map_id_down(&ns->projid_map, projid)}; }
uid_t from_kuid(struct user_namespace *to, kuid_t kuid) { return map_id_up(&to->uid_map, kuid.val); }
gid_t from_kgid(struct user_namespace *to, kgid_t kgid) { return map_id_up(&to->gid_map, kgid.val); }
projid_t from_kprojid(struct user_namespace *to, kprojid_t p) { return map_id_up(&to->projid_map, p.val); }

// For callers that must report some id: an unmapped one becomes the overflow id instead of the -1
// that from_kuid returns.
uid_t from_kuid_munged(struct user_namespace *to, kuid_t kuid)
{
	uid_t uid = from_kuid(to, kuid);
	return uid == (uid_t)-1 ? (uid_t)overflowuid : uid;
}

gid_t from_kgid_munged(struct user_namespace *to, kgid_t kgid)
{
	gid_t gid = from_kgid(to, kgid);
	return gid == (gid_t)-1 ? (gid_t)overflowgid : gid;
}

projid_t from_kprojid_munged(struct user_namespace *to, kprojid_t p)
{
	projid_t id = from_kprojid(to, p);
	return id == (projid_t)-1 ? 65534u : id;
}

bool in_userns(const struct user_namespace *ancestor, const struct user_namespace *child)
{
	const struct user_namespace *ns;
	// Climbs from child to the ancestor's level, where the two must be the same object. A
	// namespace therefore counts as inside itself, and a child above the ancestor's level fails at
	// once.
	for (ns = child; ns->level > ancestor->level; ns = ns->parent)
		;
	return ns == ancestor;
}

bool current_in_userns(const struct user_namespace *target_ns) { return in_userns(target_ns, current_user_ns()); }

bool userns_may_setgroups(const struct user_namespace *ns)
{
	// The mutex makes the map and the flag one consistent pair, since both are changed under it.
	mutex_guard g(&userns_state_mutex);
	return ns->gid_map.nr_extents != 0 && (ns->flags & USERNS_SETGROUPS_ALLOWED);
}

// ---- Creation and release -------------------------------------------------

// The credentials become those of the namespace's root: every capability.
static void set_cred_user_ns(struct cred *cred, struct user_namespace *user_ns)
{
	cred->securebits = 0;
	cred->cap_inheritable = CAP_EMPTY_SET;
	cred->cap_permitted = CAP_FULL_SET;
	cred->cap_effective = CAP_FULL_SET;
	cred->cap_ambient = CAP_EMPTY_SET;
	cred->cap_bounding = CAP_FULL_SET;
	// The request-key authorisation key is dropped with the keys service.
	cred->request_key_auth = nullptr;
	cred->user_ns = user_ns;
}

static unsigned long enforced_nproc_rlimit(void)
{
	// Root of the initial namespace has no process limit in its namespaces.
	if (uid_eq(current_euid(), GLOBAL_ROOT_UID) && current_user_ns() == &init_user_ns)
		return RLIM_INFINITY;
	return rlimit(RLIMIT_NPROC);
}

// Clamps a limit to the largest value the signed counts can be compared with, so RLIM_INFINITY
// becomes 0x7fffffff instead of a negative number.
static long rlimit_as_long(unsigned long v) { return v > 0x7ffffffful ? 0x7fffffffl : (long)v; }

static void free_user_ns(struct work_struct *work);

static struct ucounts *inc_user_namespaces(struct user_namespace *ns, kuid_t uid)
{
	return inc_ucount(ns, uid, UCOUNT_USER_NAMESPACES);
}

// Builds a child of the namespace in the given credentials and switches them to it. On failure the
// credentials are unchanged and still own their reference on the parent, so the caller can simply
// put them.
int create_user_ns(struct cred *new_)
{
	struct user_namespace *parent_ns = new_->user_ns;
	kuid_t owner = new_->euid;
	kgid_t group = new_->egid;
	if (parent_ns->level >= MAX_USER_NS_LEVEL)
		return -ENOSPC;
	// The charge comes first, so each later failure has to pass through fail_dec to return it.
	struct ucounts *ucounts = inc_user_namespaces(parent_ns, owner);
	if (!ucounts)
		return -ENOSPC;
	int ret = -EPERM;
	struct user_namespace *ns;
	// A chrooted creator is refused once tasks have a root directory of
	// their own (the file-system context comes with the file systems).
	if (!kuid_has_mapping(parent_ns, owner) || !kgid_has_mapping(parent_ns, group))
		goto fail_dec;
	ret = security_create_user_ns(new_);
	if (ret < 0)
		goto fail_dec;
	ret = -ENOMEM;
	ns = static_cast<struct user_namespace *>(kmem_cache_alloc(user_ns_cachep, GFP_KERNEL | __GFP_ZERO));
	if (!ns)
		goto fail_dec;
	// Recorded now because set_cred_user_ns below grants every capability and hides what the
	// creator had; new_idmap_permitted asks for it later.
	ns->parent_could_setfcap = cap_raised(new_->cap_effective, CAP_SETFCAP);
	ret = ns_alloc_inum(&ns->ns);
	if (ret)
		goto fail_free;
	ns->ns.ops = &userns_operations;
	refcount_set(&ns->ns.count, 1);
	ns->parent = parent_ns;   // the credentials' reference moves here
	ns->level = parent_ns->level + 1;
	ns->owner = owner;
	ns->group = group;
	INIT_WORK(&ns->work, free_user_ns);
	for (long &max : ns->ucount_max)
		max = 0x7fffffff;   // the largest int
	ns->rlimit_max[UCOUNT_RLIMIT_NPROC] = rlimit_as_long(enforced_nproc_rlimit());
	ns->rlimit_max[UCOUNT_RLIMIT_MSGQUEUE] = rlimit_as_long(rlimit(USERNS_RLIMIT_MSGQUEUE));
	ns->rlimit_max[UCOUNT_RLIMIT_SIGPENDING] = rlimit_as_long(rlimit(RLIMIT_SIGPENDING));
	ns->rlimit_max[UCOUNT_RLIMIT_MEMLOCK] = rlimit_as_long(rlimit(USERNS_RLIMIT_MEMLOCK));
	ns->ucounts = ucounts;
	{
		mutex_guard g(&userns_state_mutex);
		// Copying the flags hands a parent's ban on setgroups down to the child, and the mutex
		// keeps the copy from racing with a write of "deny".
		ns->flags = parent_ns->flags;
	}
	INIT_LIST_HEAD(&ns->keyring_name_list);
	init_rwsem(&ns->keyring_sem);
	set_cred_user_ns(new_, ns);
	return 0;
fail_free:
	kmem_cache_free(user_ns_cachep, ns);
fail_dec:
	dec_ucount(ucounts, UCOUNT_USER_NAMESPACES);
	return ret;
}

int unshare_userns(unsigned long unshare_flags, struct cred **new_cred)
{
	if (!(unshare_flags & NEW_USER_NS))
		return 0;
	struct cred *cred = prepare_creds();
	if (!cred)
		return -ENOMEM;
	// The new namespace takes over the credentials' reference on the parent.
	int err = create_user_ns(cred);
	if (err) {
		put_cred(cred);
		return err;
	}
	*new_cred = cred;
	return 0;
}

static void free_map_arrays(struct uid_gid_map *map)
{
	// Only above the inline limit do the pointers refer to allocated arrays; a smaller map keeps
	// its extents in the structure itself.
	if (map->nr_extents > UID_GID_MAP_MAX_BASE_EXTENTS) {
		kfree(map->forward);
		kfree(map->reverse);
	}
}

static void free_user_ns(struct work_struct *work)
{
	struct user_namespace *ns = container_of(work, struct user_namespace, work);
	struct user_namespace *parent;
	// Freeing a namespace may drop the last reference on its parent, so the loop climbs instead of
	// recursing through a deep chain. It stops at the initial namespace, which is static.
	do {
		struct ucounts *ucounts = ns->ucounts;
		parent = ns->parent;
		free_map_arrays(&ns->uid_map);
		free_map_arrays(&ns->gid_map);
		free_map_arrays(&ns->projid_map);
		ns_free_inum(&ns->ns);
		kmem_cache_free(user_ns_cachep, ns);
		// ucounts was saved before the free, and the charge is returned before the parent's
		// reference is dropped, because dec_ucount walks through the parent.
		dec_ucount(ucounts, UCOUNT_USER_NAMESPACES);
		ns = parent;
	} while (ns != &init_user_ns && refcount_dec_and_test(&ns->ns.count));
}

// The image has no workqueues yet: there the release runs at once.
void __put_user_ns(struct user_namespace *ns)
{
#ifdef MORVA_HOSTED
	schedule_work(&ns->work);
#else
	free_user_ns(&ns->work);
#endif
}

__init void user_namespaces_init(void)
{
	user_ns_cachep = kmem_cache_create("user_namespace", sizeof(struct user_namespace), 0, SLAB_PANIC | SLAB_ACCOUNT,
					   nullptr);
}

// ---- Map files ------------------------------------------------------------

static struct uid_gid_map *map_of(struct user_namespace *ns, enum id_map_kind kind)
{
	switch (kind) {
	case id_map_kind::uid:
		return &ns->uid_map;
	case id_map_kind::gid:
		return &ns->gid_map;
	default:
		return &ns->projid_map;
	}
}

static struct uid_gid_extent *extent_at(struct uid_gid_map *map, u32 idx)
{
	return map->nr_extents <= UID_GID_MAP_MAX_BASE_EXTENTS ? &map->extent[idx] : &map->forward[idx];
}

// Formats one extent for a reader, with the lower id expressed in the reader's own namespace. An
// index past the end gives -ENOENT, which ends an iteration.
int map_format_extent(struct user_namespace *ns, enum id_map_kind kind, const struct cred *reader, u32 idx, char *buf,
		      size_t size)
{
	struct uid_gid_map *map = map_of(ns, kind);
	if (idx >= smp_load_acquire(&map->nr_extents))
		return -ENOENT;
	const struct uid_gid_extent *e = extent_at(map, idx);
	struct user_namespace *lower_ns = reader->user_ns;
	// A reader inside the namespace sees the lower ids as its parent knows them; translating into
	// the namespace itself would just repeat the first column. If the parent maps 0 to 100000, a
	// stored 101000 is shown as 1000.
	if (lower_ns == ns && lower_ns->parent)
		lower_ns = lower_ns->parent;
	u32 lower = kind == id_map_kind::uid   ? from_kuid(lower_ns, {e->lower_first})
		    : kind == id_map_kind::gid ? from_kgid(lower_ns, {e->lower_first})
					       : from_kprojid(lower_ns, {e->lower_first});
	return scnprintf(buf, size, "%10u %10u %10u\n", (unsigned int)e->first, (unsigned int)lower,
			 (unsigned int)e->count);
}

// Ranges [a, a + n) and [b, b + m) overlap.
static bool ranges_overlap(u32 a, u32 n, u32 b, u32 m) { return a <= b + (m - 1) && b <= a + (n - 1); }

// The new extent is checked on both sides, since an id shared by two extents would make
// translation ambiguous in one direction.
static bool mappings_overlap(const struct uid_gid_map *map, u32 nr, const struct uid_gid_extent *extent)
{
	for (u32 i = 0; i < nr; i++) {
		const struct uid_gid_extent *prev =
			nr <= UID_GID_MAP_MAX_BASE_EXTENTS ? &map->extent[i] : &map->forward[i];
		if (ranges_overlap(prev->first, prev->count, extent->first, extent->count) ||
		    ranges_overlap(prev->lower_first, prev->count, extent->lower_first, extent->count))
			return true;
	}
	return false;
}

// One decimal number of a map line; numbers past 32 bits are malformed.
static bool parse_id(char **pos, u32 *out)
{
	char *p = *pos;
	if (!isdigit(*p))
		return false;
	u64 v = 0;
	while (isdigit(*p)) {
		v = v * 10 + (u64)(*p - '0');
		// Testing after each digit keeps v far below the 64-bit limit: 4294967295 passes and
		// 4294967296 is refused.
		if (v > 0xffffffffull)
			return false;
		p++;
	}
	*out = (u32)v;
	*pos = p;
	return true;
}

static char *skip_spaces_in(char *p)
{
	while (*p == ' ')
		p++;
	return p;
}

// Parses the text into the map's extents (inline, or the forward array once
// a sixth line comes); the count is the caller's to publish.
static int parse_map_text(char *kbuf, struct uid_gid_map *new_map, u32 *nr)
{
	// The text must end in a null byte and is modified, as each newline becomes a terminator. A
	// blank line fails at the first number, while a newline at the very end is accepted.
	char *pos = kbuf;
	*nr = 0;
	while (*pos) {
		char *line_end = strchr(pos, '\n');
		if (line_end)
			*line_end = '\0';
		struct uid_gid_extent extent;
		pos = skip_spaces_in(pos);
		if (!parse_id(&pos, &extent.first) || *pos != ' ')
			return -EINVAL;
		pos = skip_spaces_in(pos);
		if (!parse_id(&pos, &extent.lower_first) || *pos != ' ')
			return -EINVAL;
		pos = skip_spaces_in(pos);
		if (!parse_id(&pos, &extent.count))
			return -EINVAL;
		pos = skip_spaces_in(pos);
		if (*pos)
			return -EINVAL;
		// The id -1 stands for "no mapping", so it cannot start a range. The wrap test below keeps
		// it out of the rest: first 4294967290 with count 5 passes, with count 6 it wraps to 0.
		if (extent.first == (u32)-1 || extent.lower_first == (u32)-1)
			return -EINVAL;
		// A zero count or a range that wraps past the top of the id space.
		if (extent.count == 0 || extent.first + extent.count <= extent.first ||
		    extent.lower_first + extent.count <= extent.lower_first)
			return -EINVAL;
		if (mappings_overlap(new_map, *nr, &extent))
			return -EINVAL;
		if (*nr == UID_GID_MAP_MAX_EXTENTS)
			return -EINVAL;
		// No step after this allocation can fail before the count reaches six, so a count above
		// the inline limit tells map_write_text that it owns the array.
		if (*nr == UID_GID_MAP_MAX_BASE_EXTENTS) {
			auto *forward = static_cast<struct uid_gid_extent *>(
				kmalloc_array(UID_GID_MAP_MAX_EXTENTS, sizeof(struct uid_gid_extent), GFP_KERNEL));
			if (!forward)
				return -ENOMEM;
			// The extents go through a copy on the stack, so they are complete before the pointers
			// are stored in the map.
			struct uid_gid_extent inline_copy[UID_GID_MAP_MAX_BASE_EXTENTS];
			memcpy(inline_copy, new_map->extent, sizeof(inline_copy));
			memcpy(forward, inline_copy, sizeof(inline_copy));
			new_map->forward = forward;
			new_map->reverse = nullptr;
		}
		if (*nr < UID_GID_MAP_MAX_BASE_EXTENTS)
			new_map->extent[*nr] = extent;
		else
			new_map->forward[*nr] = extent;
		(*nr)++;
		if (!line_end)
			break;
		pos = line_end + 1;
	}
	return *nr ? 0 : -EINVAL;
}

// Decides whether the opener may install this map. The lower ids are still those of the parent
// namespace here, because map_write_text translates them afterwards.
static bool new_idmap_permitted(const struct cred *opener, struct user_namespace *ns, enum id_map_kind kind,
				const struct uid_gid_map *new_map, u32 nr)
{
	const struct cred *cred = opener;
	if (kind == id_map_kind::uid) {
		for (u32 i = 0; i < nr; i++) {
			const struct uid_gid_extent *e =
				nr <= UID_GID_MAP_MAX_BASE_EXTENTS ? &new_map->extent[i] : &new_map->forward[i];
			// Mapping the parent's id 0 needs CAP_SETFCAP there. Ranges neither wrap nor overlap,
			// so at most one extent contains 0 and it must start with it.
			if (e->lower_first != 0)
				continue;
			if (cred->user_ns == ns) {
				if (!ns->parent_could_setfcap)
					return false;
			} else if (security_capable(cred, ns->parent, CAP_SETFCAP, CAP_OPT_NONE) != 0) {
				return false;
			}
			break;
		}
	}
	// The owner may map a single id, its own, without any capability in the parent.
	if (nr == 1 && new_map->extent[0].count == 1 && uid_eq(ns->owner, cred->euid)) {
		u32 id = new_map->extent[0].lower_first;
		if (kind == id_map_kind::uid) {
			if (uid_eq(make_kuid(ns->parent, id), cred->euid))
				return true;
		} else if (kind == id_map_kind::gid) {
			// For a group this also requires setgroups to be denied; otherwise a process could
			// drop a group that is used to refuse it access.
			if (!(ns->flags & USERNS_SETGROUPS_ALLOWED) && gid_eq(make_kgid(ns->parent, id), cred->egid))
				return true;
		}
	}
	if (kind == id_map_kind::projid)
		return true;
	int cap = kind == id_map_kind::uid ? CAP_SETUID : CAP_SETGID;
	// Both the writing task and the opener of the file need the capability, so passing an open
	// file to a more privileged process does not help.
	return ns_capable(ns->parent, cap) && security_capable(cred, ns->parent, cap, CAP_OPT_NONE) == 0;
}

static int cmp_forward(const void *a, const void *b)
{
	u32 x = static_cast<const struct uid_gid_extent *>(a)->first, y = static_cast<const struct uid_gid_extent *>(b)->first;
	return x < y ? -1 : x > y;
}

static int cmp_reverse(const void *a, const void *b)
{
	u32 x = static_cast<const struct uid_gid_extent *>(a)->lower_first;
	u32 y = static_cast<const struct uid_gid_extent *>(b)->lower_first;
	return x < y ? -1 : x > y;
}

// Installs a map from text in one write at offset zero, returning count or a negative error. Until
// the final store the live map's count stays zero, so a failure leaves the namespace unmapped and
// a new attempt possible.
ssize_t map_write_text(struct user_namespace *ns, enum id_map_kind kind, const struct cred *opener, char *kbuf,
		       size_t count, loff_t *ppos)
{
	if (!ns->parent || (opener->user_ns != ns && opener->user_ns != ns->parent))
		return -EPERM;
	if (*ppos != 0 || count >= PAGE_SIZE)
		return -EINVAL;
	struct uid_gid_map *map = map_of(ns, kind);
	struct uid_gid_map *parent_map = map_of(ns->parent, kind);
	struct uid_gid_map new_map = {};
	u32 nr = 0;
	mutex_guard g(&userns_state_mutex);
	ssize_t ret = -EPERM;
	// A map is written once; changing it later would alter the meaning of ids already translated
	// through it.
	if (map->nr_extents != 0)
		return -EPERM;
	if (kind != id_map_kind::projid && security_capable(opener, ns, CAP_SYS_ADMIN, CAP_OPT_NONE) != 0)
		return -EPERM;
	ret = parse_map_text(kbuf, &new_map, &nr);
	if (ret)
		goto out;
	ret = -EPERM;
	if (!new_idmap_permitted(opener, ns, kind, &new_map, nr))
		goto out;
	for (u32 i = 0; i < nr; i++) {
		struct uid_gid_extent *e = nr <= UID_GID_MAP_MAX_BASE_EXTENTS ? &new_map.extent[i] : &new_map.forward[i];
		// Turns the parent's ids into kernel ids. An extent that the parent does not map as one
		// piece refuses the entire write, as does a parent whose own map is still empty.
		u32 lower = map_id_range_down(parent_map, e->lower_first, e->count);
		if (lower == (u32)-1)
			goto out;
		e->lower_first = lower;
	}
	if (nr > UID_GID_MAP_MAX_BASE_EXTENTS) {
		// bisect needs each array in its own order: forward by first, reverse by lower_first. The
		// copy is made after translation, so both hold kernel ids.
		sort(new_map.forward, nr, sizeof(struct uid_gid_extent), cmp_forward, nullptr);
		new_map.reverse = static_cast<struct uid_gid_extent *>(kmemdup(new_map.forward, nr * sizeof(struct uid_gid_extent), GFP_KERNEL));
		ret = -ENOMEM;
		if (!new_map.reverse)
			goto out;
		sort(new_map.reverse, nr, sizeof(struct uid_gid_extent), cmp_reverse, nullptr);
		map->forward = new_map.forward;
		map->reverse = new_map.reverse;
	} else {
		memcpy(map->extent, new_map.extent, nr * sizeof(struct uid_gid_extent));
	}
	// Publishing the count last makes the map visible in one step; readers that still see zero
	// treat every id as unmapped.
	smp_store_release(&map->nr_extents, nr);
	*ppos = (loff_t)count;
	return (ssize_t)count;
out:
	if (nr > UID_GID_MAP_MAX_BASE_EXTENTS || new_map.forward) {
		// The count decides about freeing, because at or below the inline limit the pointer fields
		// hold no allocation. A null reverse is fine for kfree.
		if (nr > UID_GID_MAP_MAX_BASE_EXTENTS) {
			kfree(new_map.forward);
			kfree(new_map.reverse);
		}
	}
	return ret;
}

const char *proc_setgroups_text(const struct user_namespace *ns)
{
	return (READ_ONCE(ns->flags) & USERNS_SETGROUPS_ALLOWED) ? "allow\n" : "deny\n";
}

// Accepts "allow" or "deny", followed by nothing but spaces and newlines. "deny" is final: no
// write sets the flag again, and "allow" succeeds only while it is still set.
ssize_t proc_setgroups_write_text(struct user_namespace *ns, const char *kbuf, size_t count, loff_t *ppos)
{
	char buf[8];
	// The limit leaves room for the terminator: at most seven bytes fit, enough for "allow" and a
	// newline.
	if (*ppos != 0 || count >= sizeof(buf))
		return -EINVAL;
	memcpy(buf, kbuf, count);
	buf[count] = '\0';
	bool setgroups_allowed;
	const char *pos = buf;
	if (strncmp(pos, "allow", 5) == 0) {
		pos += 5;
		setgroups_allowed = true;
	} else if (strncmp(pos, "deny", 4) == 0) {
		pos += 4;
		setgroups_allowed = false;
	} else {
		return -EINVAL;
	}
	while (*pos == ' ' || *pos == '\n')
		pos++;
	if (*pos)
		return -EINVAL;
	mutex_guard g(&userns_state_mutex);
	if (setgroups_allowed) {
		if (!(ns->flags & USERNS_SETGROUPS_ALLOWED))
			return -EPERM;
	} else {
		// Once a group map exists, setgroups may already be in use under it, so denying it is too
		// late.
		if (ns->gid_map.nr_extents != 0)
			return -EPERM;
		ns->flags &= ~USERNS_SETGROUPS_ALLOWED;
	}
	*ppos = (loff_t)count;
	return (ssize_t)count;
}

// ---- Namespace operations -------------------------------------------------

static struct ns_common *userns_get(struct task_struct *task)
{
	struct user_namespace *user_ns;
	{
		rcu_read_guard g;
		// The RCU section keeps the task's credentials from being freed before the reference on
		// their namespace is taken.
		user_ns = get_user_ns(rcu_dereference(task->real_cred)->user_ns);
	}
	return user_ns ? &user_ns->ns : nullptr;
}

static void userns_put(struct ns_common *ns) { put_user_ns(to_user_ns(ns)); }

int userns_install(struct nsset *nsset, struct ns_common *ns)
{
	struct user_namespace *user_ns = to_user_ns(ns);
	// Entering a namespace grants every capability in it, so re-entering the current one would
	// restore capabilities the task had dropped.
	if (user_ns == current_user_ns())
		return -EINVAL;
	if (!thread_group_empty(current))
		return -EINVAL;
	// A shared file-system context is refused once tasks have one.
	if (!ns_capable(user_ns, CAP_SYS_ADMIN))
		return -EPERM;
	struct cred *cred = const_cast<struct cred *>(nsset->cred);
	if (!cred)
		return -EINVAL;
	// The credentials own a reference on their namespace: the old one is returned here and a new
	// one is taken for the target.
	put_user_ns(cred->user_ns);
	set_cred_user_ns(cred, get_user_ns(user_ns));
	if (!set_cred_ucounts(cred))
		return -EINVAL;
	return 0;
}

static struct user_namespace *userns_owner(struct ns_common *ns) { return to_user_ns(ns)->parent; }

// Returns the owning namespace with a reference, or -EPERM if it lies outside the caller's
// namespace and its descendants. The initial user namespace has a null owner, so the walk ends at
// once and gives -EPERM too.
struct user_namespace *ns_get_owner_ns(struct ns_common *ns)
{
	struct user_namespace *my_user_ns = current_user_ns();
	struct user_namespace *owner = ns->ops->owner(ns);
	struct user_namespace *p;
	for (p = owner; p; p = p->parent)
		if (p == my_user_ns)
			break;
	if (!p)
		return ERR_PTR(-EPERM);
	return get_user_ns(owner);
}

// Serves as get_parent in the table below, because the owner of a user namespace is its parent.
// The reference taken on the owner passes to the caller.
static struct ns_common *ns_get_owner(struct ns_common *ns)
{
	struct user_namespace *owner = ns_get_owner_ns(ns);
	return IS_ERR(owner) ? ERR_PTR(PTR_ERR(owner)) : &owner->ns;
}

const struct proc_ns_operations userns_operations = {
	.name = "user",
	.type = (int)NEW_USER_NS,
	.get = userns_get,
	.put = userns_put,
	.install = userns_install,
	.owner = userns_owner,
	.get_parent = ns_get_owner,
};

KERNEL_END
