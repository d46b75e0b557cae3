// Credentials: prepared as private copies, then committed or aborted;
// copied at process creation and dropped at exit; freed after a grace
// period unless never published.
#include "morva/cred.h"
#include "morva/user_namespace.h"
#include "morva/sched.h"
#include "morva/sched/task.h"
#include "morva/security.h"
#include "morva/slab.h"
#include "morva/string.h"
#include "morva/bug.h"
#include "morva/panic.h"
#include "morva/errno.h"


// Manages reference-counted credential records that tasks change by replacement. prepare_creds()
// copies the current record with usage 1; the caller edits the copy and gives that reference to
// commit_creds() or abort_creds(). A task holds one reference for real_cred and one for cred, and
// override_creds() swaps only cred until revert_creds(). At usage zero __put_cred() frees the
// record at once or through RCU. cred_init() has to run before the first allocation.
KERNEL_BEGIN

struct group_info init_groups = {.usage = REFCOUNT_INIT(2), .ngroups = 0};

struct cred init_cred = {
	.usage = ATOMIC_LONG_INIT(4),
	.uid = GLOBAL_ROOT_UID,
	.gid = GLOBAL_ROOT_GID,
	.suid = GLOBAL_ROOT_UID,
	.sgid = GLOBAL_ROOT_GID,
	.euid = GLOBAL_ROOT_UID,
	.egid = GLOBAL_ROOT_GID,
	.fsuid = GLOBAL_ROOT_UID,
	.fsgid = GLOBAL_ROOT_GID,
	.securebits = 0,
	.cap_inheritable = CAP_EMPTY_SET,
	.cap_permitted = CAP_FULL_SET,
	.cap_effective = CAP_FULL_SET,
	.cap_bounding = CAP_FULL_SET,
	.cap_ambient = CAP_EMPTY_SET,
	.jit_keyring = 0,
	.session_keyring = nullptr,
	.process_keyring = nullptr,
	.thread_keyring = nullptr,
	.request_key_auth = nullptr,
	.security = nullptr,
	.user = &root_user,
	.user_ns = &init_user_ns,
	.ucounts = &init_ucounts,
	.group_info = &init_groups,
	.non_rcu = 0,
};

// The dump mode a process gets when its credentials change (exec's setting).
int suid_dumpable = 0;

static struct kmem_cache *cred_jar;

void cred_init(void)
{
	cred_jar = kmem_cache_create("cred", sizeof(struct cred), 0, SLAB_HWCACHE_ALIGN | SLAB_PANIC | SLAB_ACCOUNT, nullptr);
}

static void get_user_ns_ref(struct user_namespace *ns)
{
	// init_user_ns is left out of the counting; the put helper skips it too, which keeps gets and
	// puts balanced.
	if (ns && ns != &init_user_ns)
		get_user_ns(ns);
}

static void put_user_ns_ref(struct user_namespace *ns)
{
	if (ns && ns != &init_user_ns)
		put_user_ns(ns);
}

static void put_cred_rcu(struct callback_head *rcu)
{
	struct cred *cred = container_of(rcu, struct cred, rcu);
	if (atomic_long_read(&cred->usage) != 0)
		panic("CRED: put_cred_rcu() sees %p with usage %ld\n", cred, atomic_long_read(&cred->usage));
	security_cred_free(cred);
	// The null tests let partly built records through, such as one whose get_ucounts() failed.
	if (cred->group_info)
		put_group_info(cred->group_info);
	free_uid(cred->user);
	if (cred->ucounts)
		put_ucounts(cred->ucounts);
	put_user_ns_ref(cred->user_ns);
	kmem_cache_free(cred_jar, cred);
}

void __put_cred(struct cred *cred)
{
	BUG_ON(atomic_long_read(&cred->usage) != 0);
	BUG_ON(cred == current->cred);
	BUG_ON(cred == current->real_cred);
	// Readers under RCU, such as get_task_cred(), may still be looking at the record, so it waits
	// for a grace period unless non_rcu is set.
	if (cred->non_rcu)
		put_cred_rcu(&cred->rcu);
	else
		call_rcu(&cred->rcu, put_cred_rcu);
}

void exit_creds(struct task_struct *tsk)
{
	const struct cred *real_cred = tsk->real_cred, *cred = tsk->cred;
	// Cleared before the references are dropped, because __put_cred() stops on a record that
	// current still points to.
	tsk->real_cred = nullptr;
	tsk->cred = nullptr;
	if (cred == real_cred) {
		if (cred) {
			struct cred *c = const_cast<struct cred *>(cred);
			// Drops both pointers' references in one step: usage 3 becomes 1 and the record stays,
			// usage 2 becomes 0 and it is freed.
			if (atomic_long_sub_and_test(2, &c->usage))
				__put_cred(c);
		}
	} else {
		put_cred(real_cred);
		put_cred(cred);
	}
}

const struct cred *get_task_cred(struct task_struct *task)
{
	rcu_read_guard g;
	const struct cred *cred;
	do {
		// The record may drop to zero between the load and the increment. A zero count is never
		// revived; the loop reads the pointer again instead.
		cred = rcu_dereference(task->real_cred);
		BUG_ON(!cred);
	} while (!atomic_long_inc_not_zero(&const_cast<struct cred *>(cred)->usage));
	const_cast<struct cred *>(cred)->non_rcu = 0;
	return cred;
}

struct cred *cred_alloc_blank(void)
{
	// Zeroed memory lets a failed security setup go through abort_creds() with null parts.
	struct cred *new_ = static_cast<struct cred *>(kmem_cache_alloc(cred_jar, GFP_KERNEL | __GFP_ZERO));
	if (!new_)
		return nullptr;
	atomic_long_set(&new_->usage, 1);
	if (security_cred_alloc_blank(new_, GFP_KERNEL_ACCOUNT) < 0) {
		abort_creds(new_);
		return nullptr;
	}
	return new_;
}

// The references a copied record holds besides its own count.
static void get_cred_parts(struct cred *new_)
{
	get_group_info(new_->group_info);
	get_uid(new_->user);
	get_user_ns_ref(new_->user_ns);
}

struct cred *prepare_creds(void)
{
	struct task_struct *task = current;
	struct cred *new_ = static_cast<struct cred *>(kmem_cache_alloc(cred_jar, GFP_KERNEL));
	if (!new_)
		return nullptr;
	const struct cred *old = task->cred;
	// Copies pointers without their references, so each counted part needs its own get before the
	// copy can be released.
	memcpy(new_, old, sizeof(struct cred));
	new_->non_rcu = 0;
	atomic_long_set(&new_->usage, 1);
	get_cred_parts(new_);
	// Cleared so that an abort does not pass the old record's security pointer to
	// security_cred_free().
	new_->security = nullptr;
	new_->ucounts = get_ucounts(new_->ucounts);
	if (!new_->ucounts)
		goto error;
	if (security_prepare_creds(new_, old, GFP_KERNEL_ACCOUNT) < 0)
		goto error;
	return new_;
error:
	abort_creds(new_);
	return nullptr;
}

struct cred *prepare_exec_creds(void)
{
	struct cred *new_ = prepare_creds();
	if (!new_)
		return new_;
	new_->thread_keyring = nullptr;
	new_->process_keyring = nullptr;
	new_->suid = new_->fsuid = new_->euid;
	new_->sgid = new_->fsgid = new_->egid;
	return new_;
}

struct cred *prepare_kernel_cred(struct task_struct *daemon)
{
	if (WARN_ON_ONCE(!daemon))
		return nullptr;
	struct cred *new_ = static_cast<struct cred *>(kmem_cache_alloc(cred_jar, GFP_KERNEL));
	if (!new_)
		return nullptr;
	// The reference keeps the source record alive until the security hook has read it; both exits
	// drop it.
	const struct cred *old = get_task_cred(daemon);
	memcpy(new_, old, sizeof(struct cred));
	new_->non_rcu = 0;
	atomic_long_set(&new_->usage, 1);
	get_cred_parts(new_);
	new_->session_keyring = nullptr;
	new_->process_keyring = nullptr;
	new_->thread_keyring = nullptr;
	new_->request_key_auth = nullptr;
	new_->jit_keyring = 1;
	new_->security = nullptr;
	new_->ucounts = get_ucounts(new_->ucounts);
	if (!new_->ucounts || security_prepare_creds(new_, old, GFP_KERNEL_ACCOUNT) < 0) {
		put_cred(old);
		abort_creds(new_);
		return nullptr;
	}
	put_cred(old);
	return new_;
}

bool set_cred_ucounts(struct cred *new_)
{
	struct ucounts *old = new_->ucounts;
	// The current ucounts still fits when namespace and uid both match, so nothing is allocated.
	if (old && old->ns == new_->user_ns && uid_eq(old->uid, new_->uid))
		return true;
	struct ucounts *u = alloc_ucounts(new_->user_ns, new_->uid);
	if (!u)
		return false;
	new_->ucounts = u;
	put_ucounts(old);
	return true;
}

int copy_creds(struct task_struct *p, u64 clone_flags)
{
	if (!p->cred->thread_keyring && (clone_flags & THREAD)) {
		// A thread shares the record and takes two references, which exit_creds() later drops
		// together.
		p->real_cred = get_cred(p->cred);
		get_cred(p->cred);
		inc_rlimit_ucounts(p->cred->ucounts, UCOUNT_RLIMIT_NPROC, 1);
		return 0;
	}
	struct cred *new_ = prepare_creds();
	if (!new_)
		return -ENOMEM;
	if (clone_flags & NEW_USER_NS) {
		int ret = create_user_ns(new_);
		if (ret < 0) {
			abort_creds(new_);
			return ret;
		}
		if (!set_cred_ucounts(new_)) {
			abort_creds(new_);
			return -ENOMEM;
		}
	}
	new_->thread_keyring = nullptr;
	if (!(clone_flags & THREAD))
		new_->process_keyring = nullptr;
	// prepare_creds() gave one reference and get_cred() adds the second, one for each pointer.
	p->cred = p->real_cred = get_cred(new_);
	inc_rlimit_ucounts(new_->ucounts, UCOUNT_RLIMIT_NPROC, 1);
	return 0;
}

// Whether new's permitted set holds nothing old's lacks, counting a child
// namespace owned by old's effective user as holding everything.
static bool cred_cap_issubset(const struct cred *set, const struct cred *subset)
{
	// With permitted bits 0110 in set, a subset of 0010 leaves nothing over and passes, while 1010
	// leaves 1000 and fails.
	if (set->user_ns == subset->user_ns)
		return !(subset->cap_permitted.val & ~set->cap_permitted.val);
	for (const struct user_namespace *ns = subset->user_ns; ns != &init_user_ns; ns = ns->parent)
		if (ns->parent == set->user_ns && uid_eq(ns->owner, set->euid))
			return true;
	return false;
}

int commit_creds(struct cred *new_)
{
	struct task_struct *task = current;
	const struct cred *old = task->real_cred;

	// Fails if an override is in force, so revert_creds() has to come before a commit.
	BUG_ON(task->cred != old);
	BUG_ON(atomic_long_read(&new_->usage) < 1);

	// Adds a second reference to the caller's, so real_cred and cred each own one.
	get_cred(new_);
	if (!uid_eq(old->euid, new_->euid) || !gid_eq(old->egid, new_->egid) || !uid_eq(old->fsuid, new_->fsuid) ||
	    !gid_eq(old->fsgid, new_->fsgid) || !cred_cap_issubset(old, new_)) {
		if (task->mm)
			set_dumpable(task->mm, suid_dumpable);
		task->pdeath_signal = 0;
		// Makes the new dump setting visible before the new credentials are published below.
		__atomic_thread_fence(__ATOMIC_RELEASE);
	}
	bool moved = new_->user != old->user || new_->user_ns != old->user_ns;
	// The new owner is charged before the pointers change and the old one released after, so the
	// process does not go uncounted in between.
	if (moved)
		inc_rlimit_ucounts(new_->ucounts, UCOUNT_RLIMIT_NPROC, 1);
	__atomic_thread_fence(__ATOMIC_SEQ_CST);
	__atomic_store_n(&task->real_cred, new_, __ATOMIC_RELEASE);
	__atomic_thread_fence(__ATOMIC_SEQ_CST);
	__atomic_store_n(&task->cred, new_, __ATOMIC_RELEASE);
	if (moved)
		dec_rlimit_ucounts(old->ucounts, UCOUNT_RLIMIT_NPROC, 1);
	put_cred(old);
	put_cred(old);
	return 0;
}

void abort_creds(struct cred *new_)
{
	BUG_ON(atomic_long_read(&new_->usage) < 1);
	put_cred(new_);
}

const struct cred *override_creds(const struct cred *new_)
{
	const struct cred *old = current->cred;
	// Only the new record gains a reference. The old one's passes to the caller with the returned
	// pointer and must go back through revert_creds().
	get_new_cred(const_cast<struct cred *>(new_));
	__atomic_store_n(&current->cred, new_, __ATOMIC_RELEASE);
	return old;
}

void revert_creds(const struct cred *old)
{
	// Read before the pointer is restored, so the reference taken by override_creds() is dropped
	// only once current no longer uses the record.
	const struct cred *override = current->cred;
	__atomic_store_n(&current->cred, old, __ATOMIC_RELEASE);
	put_cred(override);
}

int set_security_override(struct cred *new_, u32 secid) { return security_kernel_act_as(new_, secid); }

int set_create_files_as(struct cred *new_, struct inode *inode)
{
	// The inode's owner and group are the file system's to give.
	return -EINVAL;
}

KERNEL_END
