// Notifier chains: insertion in priority order, removal, the walk and its
// robust form, and the four chain heads' locking. Walkers follow links
// published with release stores, so blocks come and go while others walk.
#include "morva/notifier.h"
#include "morva/errno.h"
#include "morva/guard.h"
#include "morva/panic.h"
#include "morva/preempt.h"
#include "morva/printk.h"
#include "morva/rcupdate.h"
#include "morva/start_kernel.h"

KERNEL_BEGIN

namespace {

int notifier_chain_register(struct notifier_block **nl, struct notifier_block *n, bool unique_priority)
{
	while (*nl) {
		if (unlikely(*nl == n)) {
			WARN(1, "notifier callback %ps already registered", n->notifier_call);
			return -EEXIST;
		}
		if (n->priority > (*nl)->priority)
			break;
		if (n->priority == (*nl)->priority && unique_priority)
			return -EBUSY;
		nl = &(*nl)->next;
	}
	n->next = *nl;
	__atomic_store_n(nl, n, __ATOMIC_RELEASE);
	return 0;
}

int notifier_chain_unregister(struct notifier_block **nl, struct notifier_block *n)
{
	while (*nl) {
		if (*nl == n) {
			// n->next stays, so a walker standing on n goes on.
			__atomic_store_n(nl, n->next, __ATOMIC_RELEASE);
			return 0;
		}
		nl = &(*nl)->next;
	}
	return -ENOENT;
}

// Runs at most nr_to_call callbacks (-1: all); counts them in *nr_calls.
int notifier_call_chain(struct notifier_block **nl, unsigned long val, void *v, int nr_to_call, int *nr_calls)
{
	int ret = NOTIFY_DONE;
	struct notifier_block *nb = __atomic_load_n(nl, __ATOMIC_ACQUIRE);
	while (nb && nr_to_call) {
		// The callback may unregister itself.
		struct notifier_block *next_nb = __atomic_load_n(&nb->next, __ATOMIC_ACQUIRE);
		ret = nb->notifier_call(nb, val, v);
		if (nr_calls)
			(*nr_calls)++;
		if (ret & NOTIFY_STOP_MASK)
			break;
		nb = next_nb;
		nr_to_call--;
	}
	return ret;
}

// Forward with val_up; after a refusal, back over the blocks that agreed.
int notifier_call_chain_robust(struct notifier_block **nl, unsigned long val_up, unsigned long val_down, void *v)
{
	int nr = 0;
	int ret = notifier_call_chain(nl, val_up, v, -1, &nr);
	if (ret & NOTIFY_STOP_MASK)
		notifier_call_chain(nl, val_down, v, nr - 1, nullptr);
	return ret;
}

bool booting() { return system_state == SYSTEM_BOOTING; }

bool chain_empty(struct notifier_block *const *head) { return !__atomic_load_n(head, __ATOMIC_RELAXED); }

int atomic_register(struct atomic_notifier_head *nh, struct notifier_block *n, bool unique)
{
	spin_guard_irqsave g(&nh->lock);
	return notifier_chain_register(&nh->head, n, unique);
}

int blocking_register(struct blocking_notifier_head *nh, struct notifier_block *n, bool unique)
{
	// Early boot runs one thread only, and may not sleep on the semaphore.
	if (unlikely(booting()))
		return notifier_chain_register(&nh->head, n, unique);
	down_write(&nh->rwsem);
	int ret = notifier_chain_register(&nh->head, n, unique);
	up_write(&nh->rwsem);
	return ret;
}

} // namespace

// --- atomic chains ------------------------------------------------------------

int atomic_notifier_chain_register(struct atomic_notifier_head *nh, struct notifier_block *n)
{
	return atomic_register(nh, n, false);
}

int atomic_notifier_chain_register_unique_prio(struct atomic_notifier_head *nh, struct notifier_block *n)
{
	return atomic_register(nh, n, true);
}

int atomic_notifier_chain_unregister(struct atomic_notifier_head *nh, struct notifier_block *n)
{
	int ret;
	{
		spin_guard_irqsave g(&nh->lock);
		ret = notifier_chain_unregister(&nh->head, n);
	}
	// Walkers may still stand on n: the caller frees it only after this.
	synchronize_rcu();
	return ret;
}

int atomic_notifier_call_chain(struct atomic_notifier_head *nh, unsigned long val, void *v)
{
	// The kernel is not preemptible: a walk that cannot sleep is a read-side
	// section that the unregistration's grace period waits for.
	preempt_disable();
	int ret = notifier_call_chain(&nh->head, val, v, -1, nullptr);
	preempt_enable();
	return ret;
}

bool atomic_notifier_call_chain_is_empty(struct atomic_notifier_head *nh) { return chain_empty(&nh->head); }

// --- blocking chains ----------------------------------------------------------

int blocking_notifier_chain_register(struct blocking_notifier_head *nh, struct notifier_block *n)
{
	return blocking_register(nh, n, false);
}

int blocking_notifier_chain_register_unique_prio(struct blocking_notifier_head *nh, struct notifier_block *n)
{
	return blocking_register(nh, n, true);
}

int blocking_notifier_chain_unregister(struct blocking_notifier_head *nh, struct notifier_block *n)
{
	if (unlikely(booting()))
		return notifier_chain_unregister(&nh->head, n);
	down_write(&nh->rwsem);
	int ret = notifier_chain_unregister(&nh->head, n);
	up_write(&nh->rwsem);
	return ret;
}

int blocking_notifier_call_chain(struct blocking_notifier_head *nh, unsigned long val, void *v)
{
	// An empty chain costs one pointer test, not the semaphore.
	if (chain_empty(&nh->head))
		return NOTIFY_DONE;
	down_read(&nh->rwsem);
	int ret = notifier_call_chain(&nh->head, val, v, -1, nullptr);
	up_read(&nh->rwsem);
	return ret;
}

int blocking_notifier_call_chain_robust(struct blocking_notifier_head *nh, unsigned long val_up,
					unsigned long val_down, void *v)
{
	if (chain_empty(&nh->head))
		return NOTIFY_DONE;
	down_read(&nh->rwsem);
	int ret = notifier_call_chain_robust(&nh->head, val_up, val_down, v);
	up_read(&nh->rwsem);
	return ret;
}

// --- raw chains ---------------------------------------------------------------

int raw_notifier_chain_register(struct raw_notifier_head *nh, struct notifier_block *n)
{
	return notifier_chain_register(&nh->head, n, false);
}

int raw_notifier_chain_unregister(struct raw_notifier_head *nh, struct notifier_block *n)
{
	return notifier_chain_unregister(&nh->head, n);
}

int raw_notifier_call_chain(struct raw_notifier_head *nh, unsigned long val, void *v)
{
	return notifier_call_chain(&nh->head, val, v, -1, nullptr);
}

int raw_notifier_call_chain_robust(struct raw_notifier_head *nh, unsigned long val_up, unsigned long val_down,
				   void *v)
{
	return notifier_call_chain_robust(&nh->head, val_up, val_down, v);
}

// --- the die chain ------------------------------------------------------------

ATOMIC_NOTIFIER_HEAD(die_chain);

int register_die_notifier(struct notifier_block *nb) { return atomic_notifier_chain_register(&die_chain, nb); }

int unregister_die_notifier(struct notifier_block *nb) { return atomic_notifier_chain_unregister(&die_chain, nb); }

int notify_die(int val, const char *str, struct pt_regs *regs, long err, int trap, int sig)
{
	struct die_args args = {regs, str, err, trap, sig};
	return atomic_notifier_call_chain(&die_chain, (unsigned long)val, &args);
}

KERNEL_END
