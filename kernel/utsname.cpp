// UTS namespaces: private copies of the name record, so a task may change
// its host and domain names without affecting anyone else, and the sysctl
// rows that read and write the strings of the caller's namespace.
#include "morva/utsname.h"
#include "morva/user_namespace.h"
#include "morva/nsproxy.h"
#include "morva/cred.h"
#include "morva/capability.h"
#include "morva/sched.h"
#include "morva/sched/task.h"
#include "morva/sysctl.h"
#include "morva/slab.h"
#include "morva/string.h"
#include "morva/errno.h"
#include "morva/err.h"
#include "morva/bug.h"
#include "morva/guard.h"
#include "morva/init.h"

KERNEL_BEGIN

DECLARE_RWSEM(uts_sem);

static struct kmem_cache *uts_ns_cache;

// Charges one UTS namespace to the effective user of the current task, counted in ns. Null means
// that the charge was refused; otherwise the pointer must be kept, because the matching dec_ucount
// needs it.
static struct ucounts *inc_uts_namespaces(struct user_namespace *ns)
{
	return inc_ucount(ns, current->cred->euid, UCOUNT_UTS_NAMESPACES);
}

// Takes the charge, the memory and the inode number in turn. If one of them fails, the earlier
// ones are undone in reverse and the error comes back as an ERR_PTR, so callers test with IS_ERR
// and not against null.
static struct uts_namespace *clone_uts_ns(struct user_namespace *user_ns, struct uts_namespace *old_ns)
{
	struct ucounts *ucounts = inc_uts_namespaces(user_ns);
	if (!ucounts)
		return ERR_PTR(-ENOSPC);
	auto *ns = static_cast<struct uts_namespace *>(kmem_cache_alloc(uts_ns_cache, GFP_KERNEL | __GFP_ZERO));
	if (!ns) {
		dec_ucount(ucounts, UCOUNT_UTS_NAMESPACES);
		return ERR_PTR(-ENOMEM);
	}
	int err = ns_alloc_inum(&ns->ns);
	if (err) {
		kmem_cache_free(uts_ns_cache, ns);
		dec_ucount(ucounts, UCOUNT_UTS_NAMESPACES);
		return ERR_PTR(err);
	}
	ns->ucounts = ucounts;
	ns->ns.ops = &utsns_operations;
	refcount_set(&ns->ns.count, 1);
	// A writer holds uts_sem for writing, so the read lock keeps a half-changed string out of the
	// copy.
	down_read(&uts_sem);
	memcpy(&ns->name, &old_ns->name, sizeof(ns->name));
	ns->user_ns = get_user_ns(user_ns);
	up_read(&uts_sem);
	return ns;
}

// The caller owns a reference to whatever is returned. Without NEW_UTS_NS it is the one just taken
// on old_ns. With the flag, old_ns is held during the clone and then dropped, and the result is a
// namespace with count 1 or an ERR_PTR.
struct uts_namespace *copy_utsname(u64 flags, struct user_namespace *user_ns, struct uts_namespace *old_ns)
{
	BUG_ON(!old_ns);
	get_uts_ns(old_ns);
	if (!(flags & NEW_UTS_NS))
		return old_ns;
	struct uts_namespace *new_ns = clone_uts_ns(user_ns, old_ns);
	put_uts_ns(old_ns);
	return new_ns;
}

// The record goes back to the cache last, since ucounts, user_ns and ns are still read from it
// before.
void free_uts_ns(struct uts_namespace *ns)
{
	dec_ucount(ns->ucounts, UCOUNT_UTS_NAMESPACES);
	put_user_ns(ns->user_ns);
	ns_free_inum(&ns->ns);
	kmem_cache_free(uts_ns_cache, ns);
}

static inline struct uts_namespace *to_uts_ns(struct ns_common *ns) { return container_of(ns, struct uts_namespace, ns); }

// alloc_lock keeps task->nsproxy in place while the reference is taken. A task that has no nsproxy
// any more gives null.
static struct ns_common *utsns_get(struct task_struct *task)
{
	struct uts_namespace *ns = nullptr;
	spin_guard g(&task->alloc_lock);
	if (task->nsproxy) {
		ns = task->nsproxy->uts_ns;
		get_uts_ns(ns);
	}
	return ns ? &ns->ns : nullptr;
}

static void utsns_put(struct ns_common *ns) { put_uts_ns(to_uts_ns(ns)); }

static int utsns_install(struct nsset *nsset, struct ns_common *new_)
{
	struct nsproxy *nsproxy = nsset->nsproxy;
	struct uts_namespace *ns = to_uts_ns(new_);
	// CAP_SYS_ADMIN is needed twice: over the namespace to be entered and in the user namespace of
	// the credentials in nsset.
	if (!ns_capable(ns->user_ns, CAP_SYS_ADMIN) || !ns_capable(nsset->cred->user_ns, CAP_SYS_ADMIN))
		return -EPERM;
	// The new reference is taken before the old one is dropped, so installing the namespace
	// already in use cannot free it in between.
	get_uts_ns(ns);
	put_uts_ns(nsproxy->uts_ns);
	nsproxy->uts_ns = ns;
	return 0;
}

static struct user_namespace *utsns_owner(struct ns_common *ns) { return to_uts_ns(ns)->user_ns; }

const struct proc_ns_operations utsns_operations = {
	.name = "uts",
	.type = (int)NEW_UTS_NS,
	.get = utsns_get,
	.put = utsns_put,
	.install = utsns_install,
	.owner = utsns_owner,
	.get_parent = nullptr,
};

__init void uts_ns_init(void)
{
	uts_ns_cache = kmem_cache_create("uts_namespace", sizeof(struct uts_namespace), 0, SLAB_PANIC | SLAB_ACCOUNT,
					 nullptr);
}

// ---- The "kernel" sysctl rows -------------------------------------------

// The caller's copy of the string a row names in init_uts_ns.
static char *get_uts(const struct ctl_table *table)
{
	char *which = static_cast<char *>(table->data);
	struct uts_namespace *uts_ns = current->nsproxy->uts_ns;
	// A row's data points into init_uts_ns, so its byte offset there is applied to the caller's
	// namespace: the row for init_uts_ns.name.nodename yields uts_ns->name.nodename.
	return which - reinterpret_cast<char *>(&init_uts_ns) + reinterpret_cast<char *>(uts_ns);
}

int proc_do_uts_string(const struct ctl_table *table, int write, void *buffer, size_t *lenp, loff_t *ppos)
{
	char tmp_data[__NEW_UTS_LEN + 1];
	struct ctl_table uts_table = *table;
	uts_table.data = tmp_data;
	// The user copy runs on a private buffer, without the lock.
	down_read(&uts_sem);
	memcpy(tmp_data, get_uts(table), sizeof(tmp_data));
	up_read(&uts_sem);
	int r = proc_dostring(&uts_table, write, buffer, lenp, ppos);
	if (write) {
		// (Mixed into the random pool and announced to pollers once
		// those exist.)
		down_write(&uts_sem);
		memcpy(get_uts(table), tmp_data, sizeof(tmp_data));
		up_write(&uts_sem);
	}
	return r;
}

// The first four rows are read-only (0444), while hostname and domainname can be written by the
// owner (0644). The data pointers are not used directly: get_uts turns them into the caller's
// strings.
const struct ctl_table uts_kern_table[6] = {
	{"arch", init_uts_ns.name.machine, sizeof(init_uts_ns.name.machine), 0444, proc_do_uts_string, nullptr, nullptr,
	 nullptr},
	{"ostype", init_uts_ns.name.sysname, sizeof(init_uts_ns.name.sysname), 0444, proc_do_uts_string, nullptr,
	 nullptr, nullptr},
	{"osrelease", init_uts_ns.name.release, sizeof(init_uts_ns.name.release), 0444, proc_do_uts_string, nullptr,
	 nullptr, nullptr},
	{"version", init_uts_ns.name.version, sizeof(init_uts_ns.name.version), 0444, proc_do_uts_string, nullptr,
	 nullptr, nullptr},
	{"hostname", init_uts_ns.name.nodename, sizeof(init_uts_ns.name.nodename), 0644, proc_do_uts_string, nullptr,
	 nullptr, nullptr},
	{"domainname", init_uts_ns.name.domainname, sizeof(init_uts_ns.name.domainname), 0644, proc_do_uts_string,
	 nullptr, nullptr, nullptr},
};

KERNEL_END
