// Capability checks: each asks the security hook whether a set of
// credentials holds a capability in a user namespace; the checks on the
// current task record that a privilege was used.
#include "morva/capability.h"
#include "morva/cred.h"
#include "morva/sched.h"
#include "morva/security.h"
#include "morva/printk.h"
#include "morva/bug.h"


KERNEL_BEGIN

int file_caps_enabled = 1;

static bool ns_capable_common(struct user_namespace *ns, int cap, unsigned int opts)
{
	if (unlikely(!cap_valid(cap))) {
		pr_crit("capability: capable() called with invalid cap=%u\n", (unsigned int)cap);
		BUG();
	}
	if (security_capable(current->cred, ns, cap, opts) == 0) {
		current->flags |= PF_SUPERPRIV;
		return true;
	}
	return false;
}

bool ns_capable(struct user_namespace *ns, int cap) { return ns_capable_common(ns, cap, CAP_OPT_NONE); }
bool ns_capable_noaudit(struct user_namespace *ns, int cap) { return ns_capable_common(ns, cap, CAP_OPT_NOAUDIT); }
bool ns_capable_setid(struct user_namespace *ns, int cap) { return ns_capable_common(ns, cap, CAP_OPT_INSETID); }
bool capable(int cap) { return ns_capable(&init_user_ns, cap); }

// Another task's objective credentials. A number past the last capability
// would test bits beyond the sets: refused as for a file's credentials.
static bool has_ns_capability_common(struct task_struct *t, struct user_namespace *ns, int cap, unsigned int opts)
{
	if (WARN_ON_ONCE(!cap_valid(cap)))
		return false;
	rcu_read_guard g;
	return security_capable(rcu_dereference(t->real_cred), ns, cap, opts) == 0;
}

bool has_ns_capability(struct task_struct *t, struct user_namespace *ns, int cap)
{
	return has_ns_capability_common(t, ns, cap, CAP_OPT_NONE);
}
bool has_ns_capability_noaudit(struct task_struct *t, struct user_namespace *ns, int cap)
{
	return has_ns_capability_common(t, ns, cap, CAP_OPT_NOAUDIT);
}
bool has_capability(struct task_struct *t, int cap) { return has_ns_capability(t, &init_user_ns, cap); }
bool has_capability_noaudit(struct task_struct *t, int cap) { return has_ns_capability_noaudit(t, &init_user_ns, cap); }

bool ptracer_capable(struct task_struct *tsk, struct user_namespace *ns)
{
	rcu_read_guard g;
	const struct cred *cred = rcu_dereference(tsk->ptracer_cred);
	if (!cred)
		return true;
	return security_capable(cred, ns, CAP_SYS_PTRACE, CAP_OPT_NOAUDIT) == 0;
}

KERNEL_END
