// The per-task namespace set: shared until a clone or unshare asks for new
// namespaces.
#include "morva/nsproxy.h"
#include "morva/utsname.h"
#include "morva/pid.h"
#include "morva/sched.h"
#include "morva/sched/task.h"
#include "morva/spinlock.h"
#include "morva/guard.h"
#include "morva/slab.h"
#include "morva/errno.h"

// Lets tasks share one reference-counted set of namespace pointers, beginning with a static
// initial set. A request for no new namespace just takes another reference, and replacing a task's
// set puts the one it held, with exit being a replacement by null.
KERNEL_BEGIN

struct nsproxy init_nsproxy = {
	.count = REFCOUNT_INIT(1),
	.uts_ns = &init_uts_ns,
	.ipc_ns = nullptr,
	.mnt_ns = nullptr,
	.pid_ns_for_children = &init_pid_ns,
	.net_ns = nullptr,
	.time_ns = nullptr,
	.time_ns_for_children = nullptr,
	.cgroup_ns = nullptr,
};

static struct kmem_cache *nsproxy_cachep;

constexpr u64 NEW_NS_FLAGS = NEW_MNT_NS | NEW_UTS_NS | NEW_IPC_NS | NEW_PID_NS | NEW_NET_NS | NEW_CGROUP_NS | NEW_TIME_NS;

int copy_namespaces(u64 flags, struct task_struct *tsk)
{
	struct nsproxy *old_ns = tsk->nsproxy;
	if (!(flags & NEW_NS_FLAGS)) {
		// tsk already points at this set, so sharing it needs only the extra reference.
		get_nsproxy(old_ns);
		return 0;
	}
	// New namespaces of each kind come with their subsystems.
	return -EINVAL;
}

void free_nsproxy(struct nsproxy *ns) { kmem_cache_free(nsproxy_cachep, ns); }

void switch_task_namespaces(struct task_struct *p, struct nsproxy *new_)
{
	struct nsproxy *ns;
	{
		// Only the pointer swap is under alloc_lock; the put comes after the guard's scope ends,
		// so any final release runs outside it.
		spin_guard g(&p->alloc_lock);
		ns = p->nsproxy;
		p->nsproxy = new_;
	}
	if (ns)
		put_nsproxy(ns);
}

void exit_task_namespaces(struct task_struct *p) { switch_task_namespaces(p, nullptr); }

void nsproxy_cache_init(void) { nsproxy_cachep = kmem_cache_create("nsproxy", sizeof(struct nsproxy), 0, SLAB_PANIC | SLAB_ACCOUNT, nullptr); }

KERNEL_END
