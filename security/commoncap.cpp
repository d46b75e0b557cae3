// The "capability" security module: whether credentials hold a capability
// in a user namespace, the capability sets across exec and uid changes, file
// capabilities (decoding, conversion between namespaces), the capability
// prctl options and a few resource checks.
#include "morva/capability.h"
#include "morva/binfmts.h"
#include "morva/cred.h"
#include "morva/user_namespace.h"
#include "morva/security.h"
#include "morva/lsm_hooks.h"
#include "morva/sched.h"
#include "morva/printk.h"
#include "morva/panic.h"
#include "morva/slab.h"
#include "morva/string.h"
#include "morva/errno.h"
#include "morva/array_size.h"

// Decides capability questions for the security hooks listed in the table at the end. cap_capable
// is the core check, walking from the target user namespace toward the caller's. At exec,
// cap_bprm_creds_from_value computes the new sets in a fixed order: file capabilities, root's
// privileges, limits for unsafe execs, ambient and finally effective. The setuid and prctl
// handlers adjust the sets in between, working on credentials not yet in force. Throughout, the
// ambient set must stay within both permitted and inheritable, which is checked again after larger
// changes.
KERNEL_BEGIN

// prctl options served here.
constexpr int PR_GET_KEEPCAPS = 7;
constexpr int PR_SET_KEEPCAPS = 8;
constexpr int PR_CAPBSET_READ = 23;
constexpr int PR_CAPBSET_DROP = 24;
constexpr int PR_GET_SECUREBITS = 27;
constexpr int PR_SET_SECUREBITS = 28;
constexpr int PR_CAP_AMBIENT = 47;
// Sub-operations of PR_CAP_AMBIENT, passed in arg2; apart from clear-all, they take the capability
// number in arg3.
constexpr unsigned long PR_CAP_AMBIENT_IS_SET = 1;
constexpr unsigned long PR_CAP_AMBIENT_RAISE = 2;
constexpr unsigned long PR_CAP_AMBIENT_LOWER = 3;
constexpr unsigned long PR_CAP_AMBIENT_CLEAR_ALL = 4;

// Makes cap_ptrace_access_check compare against the caller's effective set and not its permitted
// set.
constexpr unsigned int PTRACE_MODE_FSCREDS = 8;
// The kind of id change reported to cap_task_fix_setuid, which compares the whole value, so they
// are not to be combined.
constexpr int LSM_SETID_ID = 1;
constexpr int LSM_SETID_RE = 2;
constexpr int LSM_SETID_RES = 4;
constexpr int LSM_SETID_FS = 8;

// A task may read its own credentials directly; for another task's, the code below uses real_cred
// under the RCU read lock.
static const struct cred *current_cred(void) { return current->cred; }

// Returns 0 if cred holds cap in targ_ns and -EPERM if not, so a test for "has it" is a comparison
// with 0. Capabilities held in a namespace also apply to its descendants, hence the walk up from
// the target.
int cap_capable(const struct cred *cred, struct user_namespace *targ_ns, int cap, unsigned int opts)
{
	struct user_namespace *ns = targ_ns;
	for (;;) {
		if (ns == cred->user_ns)
			return cap_raised(cred->cap_effective, cap) ? 0 : -EPERM;
		// A namespace no deeper than the caller's, and not the caller's own, cannot be its
		// descendant. A caller at level 1 asking about level 3 climbs 3, 2, 1 and is refused if
		// that level 1 namespace is a different one. This also ends the walk before it passes the
		// root.
		if (ns->level <= cred->user_ns->level)
			return -EPERM;
		// The owner of a child namespace holds every capability in it.
		if (ns->parent == cred->user_ns && uid_eq(ns->owner, cred->euid))
			return 0;
		ns = ns->parent;
	}
}

int cap_settime(const struct timespec64 *ts, const struct timezone *tz)
{
	return capable(CAP_SYS_TIME) ? 0 : -EPERM;
}

int cap_ptrace_access_check(struct task_struct *child, unsigned int mode)
{
	const struct cred *cred = current_cred();
	// Keeps the child's credentials from being freed while they are compared, even if the child
	// replaces them meanwhile.
	rcu_read_guard g;
	const struct cred *child_cred = rcu_dereference(child->real_cred);
	kernel_cap_t caller_caps = (mode & PTRACE_MODE_FSCREDS) ? cred->cap_effective : cred->cap_permitted;
	// Sets can be compared just within one namespace, since the same bit grants different power in
	// another. The caller must have at least what the child is permitted, or tracing would be a
	// way to gain capabilities.
	if (cred->user_ns == child_cred->user_ns && cap_issubset(child_cred->cap_permitted, caller_caps))
		return 0;
	if (ns_capable(child_cred->user_ns, CAP_SYS_PTRACE))
		return 0;
	return -EPERM;
}

// The mirror image of cap_ptrace_access_check: here the current task is the one to be traced, and
// the parent must have the power over it.
int cap_ptrace_traceme(struct task_struct *parent)
{
	const struct cred *child_cred = current_cred();
	rcu_read_guard g;
	const struct cred *cred = rcu_dereference(parent->real_cred);
	if (cred->user_ns == child_cred->user_ns && cap_issubset(child_cred->cap_permitted, cred->cap_permitted))
		return 0;
	// Asks about the parent, where ns_capable would test the current task, which is the child.
	if (has_ns_capability(parent, child_cred->user_ns, CAP_SYS_PTRACE))
		return 0;
	return -EPERM;
}

int cap_capget(const struct task_struct *target, kernel_cap_t *effective, kernel_cap_t *inheritable,
	       kernel_cap_t *permitted)
{
	// The three sets are read from a single credentials object, so they belong together even if
	// the target changes its own at the same time.
	rcu_read_guard g;
	const struct cred *cred = rcu_dereference(target->real_cred);
	*effective = cred->cap_effective;
	*inheritable = cred->cap_inheritable;
	*permitted = cred->cap_permitted;
	return 0;
}

static bool cap_inh_is_capped(void)
{
	// With setpcap the inheritable set may hold any capability of the bounding set.
	return cap_capable(current_cred(), current_cred()->user_ns, CAP_SETPCAP, CAP_OPT_NONE) != 0;
}

int cap_capset(struct cred *new_, const struct cred *old, const kernel_cap_t *effective, const kernel_cap_t *inheritable,
	       const kernel_cap_t *permitted)
{
	// Without CAP_SETPCAP, a capability can be added to the inheritable set only if it is already
	// permitted.
	if (cap_inh_is_capped() && !cap_issubset(*inheritable, cap_combine(old->cap_inheritable, old->cap_permitted)))
		return -EPERM;
	// Applies with CAP_SETPCAP too: what is new in the inheritable set must come from the bounding
	// set. Capabilities already inheritable may stay even if the bounding set has lost them.
	if (!cap_issubset(*inheritable, cap_combine(old->cap_inheritable, old->cap_bounding)))
		return -EPERM;
	// The permitted set can shrink but not grow, so a capability given up here cannot be taken
	// back by a later capset.
	if (!cap_issubset(*permitted, old->cap_permitted))
		return -EPERM;
	if (!cap_issubset(*effective, *permitted))
		return -EPERM;
	// Nothing in new_ is written until the checks have passed.
	new_->cap_effective = *effective;
	new_->cap_inheritable = *inheritable;
	new_->cap_permitted = *permitted;
	// A capability removed from permitted or inheritable leaves the ambient set as well, which
	// keeps the invariant tested next.
	new_->cap_ambient = cap_intersect(new_->cap_ambient, cap_intersect(*permitted, *inheritable));
	if (WARN_ON(!cap_ambient_invariant_ok(new_)))
		return -EINVAL;
	return 0;
}

// ---- File capabilities ------------------------------------------------------

static u32 load_le32(const void *p)
{
	// Read byte by byte, so the result depends on neither the alignment of the value nor the byte
	// order of the machine.
	const u8 *b = static_cast<const u8 *>(p);
	return (u32)b[0] | (u32)b[1] << 8 | (u32)b[2] << 16 | (u32)b[3] << 24;
}

static void store_le32(void *p, u32 v)
{
	// The inverse of load_le32: 0x02000001 is stored as the bytes 01 00 00 02.
	u8 *b = static_cast<u8 *>(p);
	b[0] = (u8)v;
	b[1] = (u8)(v >> 8);
	b[2] = (u8)(v >> 16);
	b[3] = (u8)(v >> 24);
}

// Root of the current namespace or of one of its ancestors.
static bool rootid_owns_currentns(kuid_t rootid)
{
	if (!uid_valid(rootid))
		return false;
	// An id is root in a namespace if it maps to 0 there. The walk covers the current namespace
	// and its ancestors, so capabilities bound to an unrelated namespace's root are not accepted.
	for (struct user_namespace *ns = current_user_ns(); ns; ns = ns->parent)
		if (from_kuid(ns, rootid) == 0)
			return true;
	return false;
}

// Decodes a stored attribute into out. -EINVAL means a malformed value; -ENODATA means a
// well-formed one whose root has no authority over the current namespace, which get_file_caps
// treats as having no file capabilities.
int vfs_caps_from_value(const void *value, int size, struct user_namespace *fs_ns, struct cpu_vfs_cap_data *out)
{
	memset(out, 0, sizeof(*out));
	if (size < (int)sizeof(u32))
		return -EINVAL;
	const u8 *v = static_cast<const u8 *>(value);
	u32 magic = load_le32(v);
	out->magic_etc = magic;
	// Revisions 1 and 2 carry no root id, so they belong to uid 0 of the file system's namespace.
	// Revision 3 replaces this with its own.
	kuid_t rootkuid = make_kuid(fs_ns, 0);
	switch (magic & VFS_CAP_REVISION_MASK) {
	case VFS_CAP_REVISION_1:
		// Each revision must have exactly its own size; the reads at fixed offsets further down
		// depend on that.
		if (size != XATTR_CAPS_SZ_1)
			return -EINVAL;
		break;
	case VFS_CAP_REVISION_2:
		if (size != XATTR_CAPS_SZ_2)
			return -EINVAL;
		break;
	case VFS_CAP_REVISION_3:
		if (size != XATTR_CAPS_SZ_3)
			return -EINVAL;
		rootkuid = make_kuid(fs_ns, load_le32(v + offsetof(struct vfs_ns_cap_data, rootid)));
		break;
	default:
		return -EINVAL;
	}
	// Mounts carry no id mapping of their own yet: the id stays as it is.
	if (!uid_valid(rootkuid) || !rootid_owns_currentns(rootkuid))
		return -ENODATA;
	u64 perm = load_le32(v + 4), inh = load_le32(v + 8);
	// Revision 1 has just the low 32 bits of each set. Later ones add a high word for each, so
	// capability 33 is bit 1 of the word at offset 12 or 16.
	if ((magic & VFS_CAP_REVISION_MASK) != VFS_CAP_REVISION_1) {
		perm |= (u64)load_le32(v + 12) << 32;
		inh |= (u64)load_le32(v + 16) << 32;
	}
	// Drops bits that stand for no known capability, so they cannot upset the subset checks made
	// later.
	out->permitted.val = perm & CAP_VALID_MASK;
	out->inheritable.val = inh & CAP_VALID_MASK;
	out->rootid = rootkuid;
	return 0;
}

// A revision 2 or 3 header of exactly its size (the effective flag aside).
static bool validheader(size_t size, u32 magic)
{
	u32 rev = magic & ~VFS_CAP_FLAGS_EFFECTIVE;
	return (size == XATTR_CAPS_SZ_2 && rev == VFS_CAP_REVISION_2) ||
	       (size == XATTR_CAPS_SZ_3 && rev == VFS_CAP_REVISION_3);
}

// Prepares an attribute value for storing and returns its size. It either leaves the buffer alone
// or replaces it with a new revision 3 value and frees the old one, so *ivalue must come from
// kmalloc. On error the old buffer remains with the caller.
int cap_convert_value(struct user_namespace *fs_ns, void **ivalue, size_t size)
{
	if (!*ivalue || size < sizeof(u32))
		return -EINVAL;
	const u8 *v = static_cast<const u8 *>(*ivalue);
	u32 magic = load_le32(v);
	if (!validheader(size, magic))
		return -EINVAL;
	// The caller's capability over the inode is checked by the attribute
	// write path with the inode in hand.
	if (size == XATTR_CAPS_SZ_2 && security_capable(current_cred(), fs_ns, CAP_SETFCAP, CAP_OPT_NONE) == 0)
		return XATTR_CAPS_SZ_2;
	// A revision 2 value from a writer without CAP_SETFCAP over fs_ns is bound to the root of the
	// writer's own namespace, hence id 0.
	u32 nsrootid = size == XATTR_CAPS_SZ_3 ? load_le32(v + offsetof(struct vfs_ns_cap_data, rootid)) : 0;
	kuid_t rootid = make_kuid(current_user_ns(), nsrootid);
	if (!uid_valid(rootid))
		return -EINVAL;
	// The id goes from the writer's namespace to a kernel id and then to the file system's. If the
	// writer's uid 0 is kernel id 100000 and fs_ns maps ids unchanged, 100000 is stored. An id
	// that fs_ns cannot express is refused.
	uid_t fs_rootid = from_kuid(fs_ns, rootid);
	if (fs_rootid == (uid_t)-1)
		return -EINVAL;
	u8 *nscap = static_cast<u8 *>(kmalloc(XATTR_CAPS_SZ_3, GFP_ATOMIC));
	if (!nscap)
		return -ENOMEM;
	store_le32(nscap, VFS_CAP_REVISION_3 | (magic & VFS_CAP_FLAGS_EFFECTIVE));
	// The 16 bytes after the header are the low and high words of both sets; they have the same
	// place in revisions 2 and 3.
	memcpy(nscap + 4, v + 4, 16);
	store_le32(nscap + offsetof(struct vfs_ns_cap_data, rootid), fs_rootid);
	// Freed only now, because v points into this buffer and was still needed for the copy.
	kfree(*ivalue);
	*ivalue = nscap;
	return XATTR_CAPS_SZ_3;
}

// Makes a copy of a stored value as the reader's namespace should see it and returns its size. The
// caller frees *out, which stays null on error.
int cap_value_for_reader(const void *value, int size, struct user_namespace *fs_ns, void **out)
{
	*out = nullptr;
	// A size of zero or a negative error from fetching the attribute is passed straight back.
	if (size <= 0)
		return size;
	if (size < (int)sizeof(u32) || !validheader((size_t)size, load_le32(value)))
		return -EINVAL;
	const u8 *v = static_cast<const u8 *>(value);
	u32 magic = load_le32(v);
	u32 stored = size == XATTR_CAPS_SZ_3 ? load_le32(v + offsetof(struct vfs_ns_cap_data, rootid)) : 0;
	kuid_t kroot = make_kuid(fs_ns, stored);
	uid_t mappedroot = from_kuid(current_user_ns(), kroot);
	// The stored root has an id other than 0 in the reader's namespace, so the reader gets
	// revision 3 with that id. A revision 2 input grows from 20 to 24 bytes, and the zeroed
	// allocation covers the part not copied.
	if (mappedroot != (uid_t)-1 && mappedroot != 0) {
		u8 *nscap = static_cast<u8 *>(kzalloc(XATTR_CAPS_SZ_3, GFP_ATOMIC));
		if (!nscap)
			return -ENOMEM;
		memcpy(nscap, v, size == XATTR_CAPS_SZ_3 ? XATTR_CAPS_SZ_3 : XATTR_CAPS_SZ_2);
		store_le32(nscap, VFS_CAP_REVISION_3 | (magic & VFS_CAP_FLAGS_EFFECTIVE));
		store_le32(nscap + offsetof(struct vfs_ns_cap_data, rootid), mappedroot);
		*out = nscap;
		return XATTR_CAPS_SZ_3;
	}
	// Here the root is either 0 for the reader or has no mapping. If it is also not the root of an
	// ancestor, the reader could not tell whose capabilities these are, so it gets an error and
	// not a misleading value.
	if (!rootid_owns_currentns(kroot))
		return -EOVERFLOW;
	u8 *cap = static_cast<u8 *>(kzalloc(XATTR_CAPS_SZ_2, GFP_ATOMIC));
	if (!cap)
		return -ENOMEM;
	// Copies no more than the revision 2 part, which cuts the root id off a revision 3 value; the
	// header is then rewritten to match.
	memcpy(cap, v, XATTR_CAPS_SZ_2);
	store_le32(cap, VFS_CAP_REVISION_2 | (magic & VFS_CAP_FLAGS_EFFECTIVE));
	*out = cap;
	return XATTR_CAPS_SZ_2;
}

// ---- Exec -------------------------------------------------------------------

static bool bprm_caps_from_vfs_caps(const struct cpu_vfs_cap_data *caps, struct linux_binprm *bprm, bool *effective,
				    bool *has_fcap, int *err)
{
	struct cred *new_ = bprm->cred;
	*effective = caps->magic_etc & VFS_CAP_FLAGS_EFFECTIVE;
	if (caps->magic_etc & VFS_CAP_REVISION_MASK)
		*has_fcap = true;
	// Permitted is what the file grants within the bounding set, plus what both task and file have
	// as inheritable. With bounding {A, B}, file permitted {A, C}, and D inheritable on both
	// sides, the result is {A, D}. C is missing, so a file with the effective flag fails below.
	new_->cap_permitted = cap_combine(cap_intersect(new_->cap_bounding, caps->permitted),
					  cap_intersect(new_->cap_inheritable, caps->inheritable));
	// A program that relies on its file capabilities being effective
	// must get all of them.
	*err = (*effective && !cap_issubset(caps->permitted, new_->cap_permitted)) ? -EPERM : 0;
	return *err == 0;
}

static int get_file_caps(struct linux_binprm *bprm, const void *value, int size, struct user_namespace *fs_ns,
			 bool *effective, bool *has_fcap)
{
	// Cleared first, so the early returns below leave an exec without file capabilities.
	bprm->cred->cap_permitted = CAP_EMPTY_SET;
	if (!file_caps_enabled || !value)
		return 0;
	// File capabilities count only for tasks inside the file system's namespace or one below it.
	if (!current_in_userns(fs_ns))
		return 0;
	struct cpu_vfs_cap_data vcaps;
	int rc = vfs_caps_from_value(value, size, fs_ns, &vcaps);
	if (rc < 0) {
		// A malformed value fails the exec with a log line, whereas a value for a foreign root is
		// ignored and the exec goes on.
		if (rc == -EINVAL)
			pr_notice("Invalid argument reading file caps for %s\n", bprm->filename);
		else if (rc == -ENODATA)
			rc = 0;
	} else {
		bprm_caps_from_vfs_caps(&vcaps, bprm, effective, has_fcap, &rc);
	}
	// Wipes a permitted set that was already computed before the error was found.
	if (rc)
		bprm->cred->cap_permitted = CAP_EMPTY_SET;
	return rc;
}

// Root has its special treatment at exec unless SECBIT_NOROOT is set.
static bool root_privileged(void) { return !(current_cred()->securebits & SECBIT_NOROOT); }
static bool is_real(kuid_t uid, const struct cred *cred) { return uid_eq(cred->uid, uid); }
static bool is_eff(kuid_t uid, const struct cred *cred) { return uid_eq(cred->euid, uid); }
// True just for an id gained through set-user-id: effective matches while real does not.
static bool is_suid(kuid_t uid, const struct cred *cred) { return !is_real(uid, cred) && is_eff(uid, cred); }
static bool cap_gained_permitted(const struct cred *new_, const struct cred *old)
{
	return !cap_issubset(new_->cap_permitted, old->cap_permitted);
}

static void handle_privileged_root(struct linux_binprm *bprm, bool has_fcap, bool *effective, kuid_t root_uid)
{
	const struct cred *old = current_cred();
	struct cred *new_ = bprm->cred;
	if (!root_privileged())
		return;
	// A set-user-id-root program with file capabilities gets only those.
	if (has_fcap && is_suid(root_uid, new_)) {
		printk_once(KERN_INFO "warning: `%s' has both setuid-root and effective capabilities. Therefore not "
				      "raising all capabilities.\n",
			    bprm->filename);
		return;
	}
	// Root, by real or effective id, gets the bounding and inheritable sets whole, replacing what
	// the file gave.
	if (is_eff(root_uid, new_) || is_real(root_uid, new_))
		new_->cap_permitted = cap_combine(old->cap_bounding, old->cap_inheritable);
	// Real root alone is not enough: a root user running a program set-user-id to 1000 has the
	// capabilities permitted but not effective.
	if (is_eff(root_uid, new_))
		*effective = true;
}

// Works on bprm->cred, which is not in force yet, and compares it with the current credentials.
// The steps depend on their order: permitted must be final before effective is derived from it,
// and the ids must be final before the saved and file system ids copy them.
int cap_bprm_creds_from_value(struct linux_binprm *bprm, const void *value, int size, struct user_namespace *fs_ns)
{
	const struct cred *old = current_cred();
	struct cred *new_ = bprm->cred;
	bool effective = false, has_fcap = false;
	if (WARN_ON(!cap_ambient_invariant_ok(old)))
		return -EPERM;
	int ret = get_file_caps(bprm, value, size, fs_ns, &effective, &has_fcap);
	if (ret < 0)
		return ret;
	kuid_t root_uid = make_kuid(new_->user_ns, 0);
	handle_privileged_root(bprm, has_fcap, &effective, root_uid);
	// A program that gains capabilities must not inherit personality flags that its caller chose.
	if (cap_gained_permitted(new_, old))
		bprm->per_clear |= PER_CLEAR_ON_SETID;
	bool is_setid = !uid_eq(new_->euid, old->uid) || !gid_eq(new_->egid, old->gid);
	// The exec gains privilege while something could interfere with it: a reason in unsafe other
	// than tracing, or a tracer without power over the new namespace. The gains are then cut back
	// but the exec goes on.
	if ((is_setid || cap_gained_permitted(new_, old)) &&
	    ((bprm->unsafe & ~LSM_UNSAFE_PTRACE) || !ptracer_capable(current, new_->user_ns))) {
		// Set-id changes are undone unless the caller holds CAP_SETUID, and undone in any case
		// under no-new-privileges.
		if (!ns_capable(new_->user_ns, CAP_SETUID) || (bprm->unsafe & LSM_UNSAFE_NO_NEW_PRIVS)) {
			new_->euid = new_->uid;
			new_->egid = new_->gid;
		}
		// Whatever happens to the ids, no capability is permitted here that the caller did not
		// already have.
		new_->cap_permitted = cap_intersect(new_->cap_permitted, old->cap_permitted);
	}
	new_->suid = new_->fsuid = new_->euid;
	new_->sgid = new_->fsgid = new_->egid;
	// Ambient capabilities are meant for ordinary programs, so file capabilities or an id change
	// empty the set. is_setid keeps its earlier value even if the ids were put back above.
	if (has_fcap || is_setid)
		new_->cap_ambient = CAP_EMPTY_SET;
	new_->cap_permitted = cap_combine(new_->cap_permitted, new_->cap_ambient);
	// Without the effective flag only the ambient capabilities start out effective; the program
	// has to raise the others itself.
	new_->cap_effective = effective ? new_->cap_permitted : new_->cap_ambient;
	if (WARN_ON(!cap_ambient_invariant_ok(new_)))
		return -EPERM;
	// The file-capability audit record is logged once the audit service
	// exists (tasks carry no audit context before).
	new_->securebits &= ~SECBIT_KEEP_CAPS;
	if (WARN_ON(!cap_ambient_invariant_ok(new_)))
		return -EPERM;
	// Marks the exec as privileged for user space, after an id change, or when a real user other
	// than root gets capabilities beyond the ambient ones.
	if (is_setid || (!is_real(root_uid, new_) &&
			 (effective || !cap_issubset(new_->cap_permitted, new_->cap_ambient))))
		bprm->secureexec = 1;
	return 0;
}

// The attribute is read from the file's inode once file systems carry
// extended attributes; until then no file has capabilities.
int cap_bprm_creds_from_file(struct linux_binprm *bprm, const struct file *file)
{
	// With a null value get_file_caps leaves permitted empty, so capabilities come from root's
	// treatment or the ambient set.
	return cap_bprm_creds_from_value(bprm, nullptr, 0, &init_user_ns);
}

// ---- Uid changes, prctl, resource checks --------------------------------

static void cap_emulate_setxuid(struct cred *new_, const struct cred *old)
{
	kuid_t root_uid = make_kuid(old->user_ns, 0);
	// True when at least one of the real, effective and saved ids was root and now none is. From
	// (0, 0, 0) to (1000, 1000, 0) the saved id is still root, so permitted stays and just the
	// effective set is cleared below.
	if ((uid_eq(old->uid, root_uid) || uid_eq(old->euid, root_uid) || uid_eq(old->suid, root_uid)) &&
	    (!uid_eq(new_->uid, root_uid) && !uid_eq(new_->euid, root_uid) && !uid_eq(new_->suid, root_uid))) {
		// SECBIT_KEEP_CAPS saves the permitted set from being cleared. It does not save the
		// ambient set, nor the effective set if the effective id leaves root.
		if (!(old->securebits & SECBIT_KEEP_CAPS)) {
			new_->cap_permitted = CAP_EMPTY_SET;
			new_->cap_effective = CAP_EMPTY_SET;
		}
		new_->cap_ambient = CAP_EMPTY_SET;
	}
	if (uid_eq(old->euid, root_uid) && !uid_eq(new_->euid, root_uid))
		new_->cap_effective = CAP_EMPTY_SET;
	// The way back: a task that kept root as its saved id regains its effective set on return,
	// limited to what is still permitted.
	if (!uid_eq(old->euid, root_uid) && uid_eq(new_->euid, root_uid))
		new_->cap_effective = new_->cap_permitted;
}

int cap_task_fix_setuid(struct cred *new_, const struct cred *old, int flags)
{
	kuid_t root_uid = make_kuid(old->user_ns, 0);
	switch (flags) {
	case LSM_SETID_RE:
	case LSM_SETID_ID:
	case LSM_SETID_RES:
		if (!(current_cred()->securebits & SECBIT_NO_SETUID_FIXUP))
			cap_emulate_setxuid(new_, old);
		break;
	// The file system id affects only capabilities about files: leaving root removes that group
	// from effective, and returning restores those of it that are permitted.
	case LSM_SETID_FS:
		if (!(current_cred()->securebits & SECBIT_NO_SETUID_FIXUP)) {
			if (uid_eq(old->fsuid, root_uid) && !uid_eq(new_->fsuid, root_uid))
				new_->cap_effective = cap_drop(new_->cap_effective, CAP_FS_SET);
			if (!uid_eq(old->fsuid, root_uid) && uid_eq(new_->fsuid, root_uid))
				new_->cap_effective = cap_combine(new_->cap_effective,
								  cap_intersect(new_->cap_permitted, CAP_FS_SET));
		}
		break;
	default:
		return -EINVAL;
	}
	return 0;
}

// Allows scheduling changes if p is permitted nothing that the caller is not; otherwise the caller
// needs CAP_SYS_NICE in p's namespace.
static int cap_safe_nice(struct task_struct *p)
{
	bool is_subset;
	struct user_namespace *ns;
	{
		rcu_read_guard g;
		const struct cred *tcred = rcu_dereference(p->real_cred);
		is_subset = cap_issubset(tcred->cap_permitted, current_cred()->cap_permitted);
		ns = tcred->user_ns;
	}
	if (!is_subset && !ns_capable(ns, CAP_SYS_NICE))
		return -EPERM;
	return 0;
}

int cap_task_setscheduler(struct task_struct *p) { return cap_safe_nice(p); }
int cap_task_setioprio(struct task_struct *p, int ioprio) { return cap_safe_nice(p); }
int cap_task_setnice(struct task_struct *p, int nice) { return cap_safe_nice(p); }

// Every prctl change is made on new credentials and committed.
CXX_BEGIN
template <typename Change> static int commit_changed_creds(Change change)
{
	// The change is made on a private copy, so other tasks reading these credentials see either
	// the old or the new ones, not a half-made change.
	struct cred *new_ = prepare_creds();
	if (!new_)
		return -ENOMEM;
	change(new_);
	return commit_creds(new_);
}
CXX_END

static int cap_prctl_drop(unsigned long cap)
{
	if (!ns_capable(current_user_ns(), CAP_SETPCAP))
		return -EPERM;
	// The unsigned comparison catches large values that the cast to int would shorten: 0x100000001
	// becomes 1 as an int but is still refused.
	if (!cap_valid((int)cap) || cap > (unsigned long)CAP_LAST_CAP)
		return -EINVAL;
	// Lowers the bounding set alone. A capability already permitted or inheritable stays there;
	// the drop limits what later execs can grant.
	return commit_changed_creds([&](struct cred *new_) { cap_lower(new_->cap_bounding, (int)cap); });
}

// Returns -ENOSYS for options that do not belong to this module. The read options return their
// value directly, so a result of 0 or more is not always a mere success code.
int cap_task_prctl(int option, unsigned long arg2, unsigned long arg3, unsigned long arg4, unsigned long arg5)
{
	const struct cred *old = current_cred();
	switch (option) {
	case PR_CAPBSET_READ:
		if (arg2 > (unsigned long)CAP_LAST_CAP)
			return -EINVAL;
		return cap_raised(old->cap_bounding, (int)arg2);
	case PR_CAPBSET_DROP:
		return cap_prctl_drop(arg2);
	case PR_SET_SECUREBITS:
		// A lock bit sits one position above the bit it guards, so shifting the locks right gives
		// the frozen bits. If bits 0 and 1 are set, an arg2 that clears bit 0 differs in a frozen
		// bit and is refused. Set locks cannot be removed, unknown bits are refused, and
		// CAP_SETPCAP is needed.
		if ((((old->securebits & SECURE_ALL_LOCKS) >> 1) & (old->securebits ^ arg2)) ||
		    ((old->securebits & SECURE_ALL_LOCKS & ~arg2)) || (arg2 & ~(SECURE_ALL_LOCKS | SECURE_ALL_BITS)) ||
		    cap_capable(current_cred(), current_cred()->user_ns, CAP_SETPCAP, CAP_OPT_NONE) != 0)
			return -EPERM;
		return commit_changed_creds([&](struct cred *new_) { new_->securebits = (unsigned int)arg2; });
	case PR_GET_SECUREBITS:
		return (int)old->securebits;
	case PR_GET_KEEPCAPS:
		return (old->securebits & SECBIT_KEEP_CAPS) ? 1 : 0;
	case PR_SET_KEEPCAPS:
		if (arg2 > 1)
			return -EINVAL;
		// The keep-caps bit can also be changed here without CAP_SETPCAP, so its lock has to be
		// honoured separately.
		if (old->securebits & SECBIT_KEEP_CAPS_LOCKED)
			return -EPERM;
		return commit_changed_creds([&](struct cred *new_) {
			if (arg2)
				new_->securebits |= SECBIT_KEEP_CAPS;
			else
				new_->securebits &= ~SECBIT_KEEP_CAPS;
		});
	case PR_CAP_AMBIENT:
		if (arg2 == PR_CAP_AMBIENT_CLEAR_ALL) {
			// Unused arguments must be zero.
			if (arg3 | arg4 | arg5)
				return -EINVAL;
			return commit_changed_creds([&](struct cred *new_) { new_->cap_ambient = CAP_EMPTY_SET; });
		}
		if (arg3 > (unsigned long)CAP_LAST_CAP || arg4 || arg5)
			return -EINVAL;
		if (arg2 == PR_CAP_AMBIENT_IS_SET)
			return cap_raised(old->cap_ambient, (int)arg3);
		if (arg2 != PR_CAP_AMBIENT_RAISE && arg2 != PR_CAP_AMBIENT_LOWER)
			return -EINVAL;
		// Raising demands that the capability be both permitted and inheritable, which is the
		// ambient invariant, and that the securebit does not forbid it. Lowering needs no
		// privilege.
		if (arg2 == PR_CAP_AMBIENT_RAISE &&
		    (!cap_raised(old->cap_permitted, (int)arg3) || !cap_raised(old->cap_inheritable, (int)arg3) ||
		     (old->securebits & SECBIT_NO_CAP_AMBIENT_RAISE)))
			return -EPERM;
		return commit_changed_creds([&](struct cred *new_) {
			if (arg2 == PR_CAP_AMBIENT_RAISE)
				cap_raise(new_->cap_ambient, (int)arg3);
			else
				cap_lower(new_->cap_ambient, (int)arg3);
		});
	default:
		return -ENOSYS;
	}
}

// Returns 0 for holders of CAP_SYS_ADMIN in the initial namespace. The size of the request plays
// no part, and the check asks for no audit record.
int cap_vm_enough_memory(struct mm_struct *mm, long pages)
{
	return cap_capable(current_cred(), &init_user_ns, CAP_SYS_ADMIN, CAP_OPT_NOAUDIT) == 0 ? 0 : -EPERM;
}

int cap_mmap_addr(unsigned long addr)
{
	// Low addresses are reserved so that a null pointer used in the kernel does not reach memory
	// mapped by a user; mapping there takes CAP_SYS_RAWIO in the initial namespace.
	if (addr >= dac_mmap_min_addr)
		return 0;
	if (cap_capable(current_cred(), &init_user_ns, CAP_SYS_RAWIO, CAP_OPT_NONE) != 0)
		return -EPERM;
	// Notes that the task used a privilege. cap_capable does not do this itself, and it was called
	// directly here.
	current->flags |= PF_SUPERPRIV;
	return 0;
}

int cap_mmap_file(struct file *file, unsigned long reqprot, unsigned long prot, unsigned long flags) { return 0; }

// Ties each hook to its handler; a handler missing here is not reached through the hooks.
// capability_init registers the table.
static struct security_hook_list capability_hooks[] = {
	LSM_HOOK_INIT(capable, cap_capable),
	LSM_HOOK_INIT(settime, cap_settime),
	LSM_HOOK_INIT(ptrace_access_check, cap_ptrace_access_check),
	LSM_HOOK_INIT(ptrace_traceme, cap_ptrace_traceme),
	LSM_HOOK_INIT(capget, cap_capget),
	LSM_HOOK_INIT(capset, cap_capset),
	LSM_HOOK_INIT(bprm_creds_from_file, cap_bprm_creds_from_file),
	LSM_HOOK_INIT(mmap_addr, cap_mmap_addr),
	LSM_HOOK_INIT(mmap_file, cap_mmap_file),
	LSM_HOOK_INIT(task_fix_setuid, cap_task_fix_setuid),
	LSM_HOOK_INIT(task_prctl, cap_task_prctl),
	LSM_HOOK_INIT(task_setscheduler, cap_task_setscheduler),
	LSM_HOOK_INIT(task_setioprio, cap_task_setioprio),
	LSM_HOOK_INIT(task_setnice, cap_task_setnice),
	LSM_HOOK_INIT(vm_enough_memory, cap_vm_enough_memory),
	// inode_need_killpriv, inode_killpriv and inode_getsecurity read the
	// attribute through the inode: they join with the file systems.
};

const struct lsm_id capability_lsmid = {
	.module_name = "capability",
	.module_id = LSM_ID_CAPABILITY,
};

static int capability_init(void)
{
	security_add_hooks(capability_hooks, ARRAY_SIZE(capability_hooks), &capability_lsmid);
	return 0;
}

DEFINE_LSM(capability) = {
	.module_name = "capability",
	.order_class = LSM_ORDER_FIRST,
	.flag_bits = 0,
	.enabled_word = nullptr,
	.init_fn = capability_init,
	.blob_needs = nullptr,
};

KERNEL_END
