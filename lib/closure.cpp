// Closures: the reference drop that runs continuations and destructors,
// wait lists, and synchronous waits.
#include "morva/closure.h"
#include "morva/bug.h"
#include "morva/errno.h"
#include "morva/panic.h"
#include "morva/rcupdate.h"
#include "morva/sched.h"

KERNEL_BEGIN

// The waiter of a synchronous wait, on the waiting thread's stack.
struct closure_syncer {
	struct task_struct *task;
	int done;
};

namespace {

#define CLOSURE_WARN(...) ::kernel::warn_slowpath_fmt("lib/closure", __LINE__, TAINT_WARN, __VA_ARGS__)

inline unsigned int high_bit(unsigned int v) { return v ? 31u - (unsigned int)__builtin_clz(v) : 0u; }

// Misuse shows in the remaining word after a subtraction.
inline void closure_val_checks(struct closure *cl, int new_value)
{
	unsigned int count = (unsigned int)new_value & CLOSURE_REMAINING_MASK;
	if (new_value & CLOSURE_GUARD_MASK)
		CLOSURE_WARN("closure has guard bits set: %x (%u)", (unsigned int)(new_value & CLOSURE_GUARD_MASK),
			     high_bit(count));
	if (!count && (new_value & ~CLOSURE_DESTRUCTOR))
		CLOSURE_WARN("closure ref hit 0 with incorrect flags set: %x (%u)",
			     (unsigned int)(new_value & ~CLOSURE_DESTRUCTOR), high_bit((unsigned int)new_value));
}

inline void closure_queue(struct closure *cl)
{
	struct workqueue_struct *wq = cl->wq;
	if (wq) {
		INIT_WORK(&cl->work, cl->work.func);
		BUG_ON(!queue_work(wq, &cl->work));
	} else {
		cl->fn(&cl->work);
	}
}

inline void closure_put_after_sub(struct closure *cl, int flags)
{
	closure_val_checks(cl, flags);
	if (flags & CLOSURE_REMAINING_MASK)
		return;
	// The function sees every write of the operations that completed.
	__atomic_thread_fence(__ATOMIC_ACQUIRE);
	cl->closure_get_happened = false;
	if (cl->fn && !(flags & CLOSURE_DESTRUCTOR)) {
		atomic_set(&cl->remaining, CLOSURE_RUNNING + 1);
		closure_queue(cl);
	} else {
		// The destructor may free the closure.
		struct closure *parent = cl->parent;
		closure_fn *destructor = cl->fn;
		if (destructor)
			destructor(&cl->work);
		if (parent)
			closure_put(parent);
	}
}

void closure_wait_done(struct closure_syncer *s)
{
	for (;;) {
		set_current_state(TASK_UNINTERRUPTIBLE);
		if (smp_load_acquire(&s->done))
			break;
		schedule();
	}
	__set_current_state(TASK_RUNNING);
}

} // namespace

void closure_sub(struct closure *cl, int v) { closure_put_after_sub(cl, atomic_sub_return_release(v, &cl->remaining)); }

void closure_put(struct closure *cl) { closure_put_after_sub(cl, atomic_dec_return_release(&cl->remaining)); }

bool closure_wait(struct closure_waitlist *waitlist, struct closure *cl)
{
	if (atomic_read(&cl->remaining) & CLOSURE_WAITING)
		return false;
	cl->closure_get_happened = true;
	atomic_add(CLOSURE_WAITING + 1, &cl->remaining);
	llist_add(&cl->list, &waitlist->list);
	return true;
}

void __closure_wake_up(struct closure_waitlist *wait_list)
{
	struct llist_node *list = llist_del_all(&wait_list->list);
	// Wake in the order the closures were added.
	struct llist_node *reverse = llist_reverse_order(list);
	while (reverse) {
		struct closure *cl = container_of(reverse, struct closure, list);
		// The closure may be reused once it is woken.
		reverse = llist_next(reverse);
		closure_sub(cl, CLOSURE_WAITING + 1);
	}
}

void closure_sync_fn(struct work_struct *ws)
{
	struct closure *cl = closure_of_work(ws);
	struct closure_syncer *s = cl->s;
	// Once done is set the waiter may return and its stack is gone: take
	// the task first; task records are freed after a grace period.
	rcu_read_lock();
	struct task_struct *p = READ_ONCE(s->task);
	smp_store_release(&s->done, 1);
	wake_up_process(p);
	rcu_read_unlock();
}

void __closure_sync(struct closure *cl)
{
	struct closure_syncer s = {current, 0};
	cl->s = &s;
	continue_at(cl, closure_sync_fn, nullptr);
	closure_wait_done(&s);
}

int __closure_sync_timeout(struct closure *cl, unsigned long timeout)
{
	struct closure_syncer s = {current, 0};
	int ret = 0;
	cl->s = &s;
	continue_at(cl, closure_sync_fn, nullptr);
	long left = (long)timeout;
	for (;;) {
		set_current_state(TASK_UNINTERRUPTIBLE);
		if (smp_load_acquire(&s.done))
			break;
		if (left <= 0) {
			// Take the closure back unless its last reference went: then
			// closure_sync_fn is on its way and writes to s, so wait for it.
			int old = atomic_read(&cl->remaining);
			bool taken = false;
			while (old && !(old & CLOSURE_RUNNING)) {
				if (atomic_try_cmpxchg(&cl->remaining, &old, old + CLOSURE_RUNNING + 1)) {
					taken = true;
					break;
				}
			}
			if (taken) {
				ret = -ETIME;
				break;
			}
			schedule();
			continue;
		}
		left = schedule_timeout(left);
	}
	__set_current_state(TASK_RUNNING);
	return ret;
}

void closure_return_sync(struct closure *cl)
{
	struct closure_syncer s = {current, 0};
	cl->s = &s;
	set_closure_fn(cl, closure_sync_fn, nullptr);
	// Drop the owner's reference, stop running and finish, in one step.
	int flags = atomic_sub_return_release(1 + CLOSURE_RUNNING - CLOSURE_DESTRUCTOR, &cl->remaining);
	closure_val_checks(cl, flags);
	if (flags & CLOSURE_REMAINING_MASK) {
		// The last put runs closure_sync_fn as the destructor and then
		// drops the parent's reference itself.
		closure_wait_done(&s);
		return;
	}
	if (cl->parent)
		closure_put(cl->parent);
}

KERNEL_END
