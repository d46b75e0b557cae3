// Run-once sites: the check under a lock, and the deferred switch-off of
// the site's static key.
#include "morva/once.h"
#include "morva/bug.h"
#include "morva/container_of.h"
#include "morva/list.h"
#include "morva/module.h"
#include "morva/mutex.h"
#include "morva/slab.h"
#include "morva/spinlock.h"
#include "morva/workqueue.h"

KERNEL_BEGIN

// Static keys and module references: the key is switched
// off only where they are linked in; otherwise the done flag alone keeps
// the once-code from running again.
int static_key_count(struct static_key *key) __weak;
void static_key_disable(struct static_key *key) __weak;
void __module_get(struct module *mod) __weak;

KERNEL_END

namespace kernel {
namespace {

DEFINE_SPINLOCK(once_lock);
DEFINE_MUTEX(once_mutex);


struct once_work {
	struct work_struct work;
	struct static_key *key;
	struct module *module;
	bool module_ref;
};

// Kept apart so that the bug record pins only this check in the image.
__noinline void once_check_key(struct static_key *key) { BUG_ON(static_key_count(key) <= 0); }

void once_deferred(struct work_struct *w)
{
	struct once_work *work = container_of(w, struct once_work, work);
	once_check_key(work->key);
	static_key_disable(work->key);
	if (work->module_ref)
		module_put(work->module);
	kfree(work);
}

void once_disable_jump(struct static_key *key, struct module *mod)
{
	if (!key || !static_key_count || !static_key_disable)
		return;
	// Best effort: without memory the key just stays enabled.
	struct once_work *w = static_cast<struct once_work *>(kmalloc(sizeof(*w), GFP_ATOMIC));
	if (!w)
		return;
	INIT_WORK(&w->work, once_deferred);
	w->key = key;
	w->module = mod;
	w->module_ref = __module_get != nullptr;
	if (w->module_ref)
		__module_get(mod);
	queue_work_on(WORK_CPU_UNBOUND, system_percpu_wq, &w->work);
}

} // namespace
} // namespace kernel

KERNEL_BEGIN

// A true start holds the once lock (or mutex) until the matching done; the
// DO_ONCE forms pair them, and the analysis is not told which lock it is.
bool __do_once_start(bool *done, unsigned long *flags) __no_thread_safety_analysis
{
	spin_lock_irqsave(&once_lock, *flags);
	if (*done) {
		spin_unlock_irqrestore(&once_lock, *flags);
		return false;
	}
	return true;
}

void __do_once_done(bool *done, struct static_key *once_key, unsigned long *flags, struct module *mod) __no_thread_safety_analysis
{
	*done = true;
	spin_unlock_irqrestore(&once_lock, *flags);
	once_disable_jump(once_key, mod);
}

bool __do_once_sleepable_start(bool *done) __no_thread_safety_analysis
{
	mutex_lock(&once_mutex);
	if (*done) {
		mutex_unlock(&once_mutex);
		return false;
	}
	return true;
}

void __do_once_sleepable_done(bool *done, struct static_key *once_key, struct module *mod) __no_thread_safety_analysis
{
	*done = true;
	mutex_unlock(&once_mutex);
	once_disable_jump(once_key, mod);
}

KERNEL_END
