// Wait queues: queueing, the wake-up walk and the sleeping side.
#include "morva/wait.h"
#include "morva/errno.h"
#include "morva/panic.h"
#include "morva/list.h"

// Lets tasks sleep on a queue until a waker walks it and calls the wake function of its entries. A
// sleeper queues its entry and sets its task state through one of the prepare functions, rechecks
// its condition, sleeps, and ends with finish_wait. Wakers go through __wake_up_common, whose
// budget limits how many exclusive waiters are woken. The queue lock guards the list, and a
// self-linked entry means "not queued", which makes the prepare functions repeatable in a loop.
// The woken pair works differently: its entry stays queued and a flag remembers the wake-up.
KERNEL_BEGIN

namespace {

inline wait_queue_entry *entry_of(list_head *l) { return list_entry(l, wait_queue_entry, entry); }

// After the leading priority entries.
void __add_wait_queue(wait_queue_head *wq_head, wait_queue_entry *wq_entry) __must_hold(&wq_head->lock)
{
	// Ordinary entries go in last-come-first, priority entries in arrival order. With P1, N1
	// queued, adding N2 gives P1, N2, N1, and adding P2 then gives P1, P2, N2, N1.
	list_head *pos = &wq_head->head;
	for (list_head *l = wq_head->head.next; l != &wq_head->head; l = l->next) {
		if (!(entry_of(l)->flags & WQ_FLAG_PRIORITY))
			break;
		pos = l;
	}
	list_add(&wq_entry->entry, pos);
}

inline void __add_wait_queue_entry_tail(wait_queue_head *wq_head, wait_queue_entry *wq_entry)
	__must_hold(&wq_head->lock)
{
	// Exclusive waiters sit at the tail, so a walk reaches the ordinary ones before its budget can
	// run out, and exclusive ones are served in arrival order.
	list_add_tail(&wq_entry->entry, &wq_head->head);
}

// Uses plain reads, so hold the queue lock. It works on a head (no waiters) and on an entry (not
// queued) alike.
inline bool list_empty_plain(const list_head *head) { return head->next == head; }

void __wake_up_common_lock(wait_queue_head *wq_head, unsigned int mode, int nr, int wake_flags, void *key,
			   int *woken)
{
	spin_guard_irqsave g(&wq_head->lock);
	int remaining = __wake_up_common(wq_head, mode, nr, wake_flags, key);
	g.unlock();
	// Counts exclusive wake-ups only. Budget 1 with one exclusive waiter woken leaves 0, giving 1
	// - 0 = 1; budget 0 with two woken leaves -2, giving 0 - (-2) = 2.
	if (woken)
		*woken = nr - remaining;
}

} // namespace

void __init_waitqueue_head(wait_queue_head *wq_head, const char *name, lock_class_key *key)
{
	spin_lock_init(&wq_head->lock);
	// The head must link to itself before any other use, since walks end on returning to it.
	INIT_LIST_HEAD(&wq_head->head);
}

void add_wait_queue(wait_queue_head *wq_head, wait_queue_entry *wq_entry)
{
	wq_entry->flags &= ~WQ_FLAG_EXCLUSIVE;
	spin_guard_irqsave g(&wq_head->lock);
	__add_wait_queue(wq_head, wq_entry);
}

void add_wait_queue_exclusive(wait_queue_head *wq_head, wait_queue_entry *wq_entry)
{
	wq_entry->flags |= WQ_FLAG_EXCLUSIVE;
	spin_guard_irqsave g(&wq_head->lock);
	__add_wait_queue_entry_tail(wq_head, wq_entry);
}

void add_wait_queue_priority(wait_queue_head *wq_head, wait_queue_entry *wq_entry)
{
	// Being exclusive as well as first, a priority waiter that accepts a wake-up with budget 1
	// ends the walk before the others hear of it.
	wq_entry->flags |= WQ_FLAG_EXCLUSIVE | WQ_FLAG_PRIORITY;
	spin_guard_irqsave g(&wq_head->lock);
	__add_wait_queue(wq_head, wq_entry);
}

void remove_wait_queue(wait_queue_head *wq_head, wait_queue_entry *wq_entry)
{
	spin_guard_irqsave g(&wq_head->lock);
	// Unlike list_del_init, this does not leave the entry self-linked, so reinitialise it before
	// handing it to a prepare function.
	list_del(&wq_entry->entry);
}

void init_wait_entry(wait_queue_entry *wq_entry, int flags)
{
	wq_entry->flags = (unsigned int)flags;
	wq_entry->private_ = get_current();
	wq_entry->func = autoremove_wake_function;
	// Self-linking marks the entry as unqueued; the prepare functions test this to decide whether
	// to add it.
	INIT_LIST_HEAD(&wq_entry->entry);
}

// The successor is fetched before each call, so a wake function may unlink
// its own entry (but no other). Returns what is left of the budget; a
// budget of 0 starts the countdown below 1, so it never runs out.
int __wake_up_common(wait_queue_head *wq_head, unsigned int mode, int nr_exclusive, int wake_flags, void *key)
{
	list_head *head = &wq_head->head;
	if (list_empty_plain(head))
		return nr_exclusive;
	list_head *l = head->next;
	list_head *next = l->next;
	for (;;) {
		wait_queue_entry *curr = entry_of(l);
		// Read before the call: once the wake function has unlinked the entry, its owner may
		// return and the stack memory holding it may be gone.
		unsigned int flags = curr->flags;
		int ret = curr->func(curr, mode, wake_flags, key);
		if (ret < 0)
			break;
		// A wake function that returns 0 costs no budget, so an exclusive waiter that ignored the
		// wake-up does not use up another's turn. A negative result stops the walk at once.
		if (ret && (flags & WQ_FLAG_EXCLUSIVE) && !--nr_exclusive)
			break;
		l = next;
		if (l == head)
			break;
		next = l->next;
	}
	return nr_exclusive;
}

int __wake_up(wait_queue_head *wq_head, unsigned int mode, int nr_exclusive, void *key)
{
	int woken;
	__wake_up_common_lock(wq_head, mode, nr_exclusive, 0, key, &woken);
	return woken;
}

void __wake_up_on_current_cpu(wait_queue_head *wq_head, unsigned int mode, void *key)
{
	__wake_up_common_lock(wq_head, mode, 1, WF_CURRENT_CPU, key, nullptr);
}

// For callers that already hold the queue lock; taking it again here would deadlock.
void __wake_up_locked(wait_queue_head *wq_head, unsigned int mode, int nr)
{
	__wake_up_common(wq_head, mode, nr, 0, nullptr);
}

void __wake_up_locked_key(wait_queue_head *wq_head, unsigned int mode, void *key)
{
	__wake_up_common(wq_head, mode, 1, 0, key);
}

void __wake_up_locked_sync_key(wait_queue_head *wq_head, unsigned int mode, void *key)
{
	__wake_up_common(wq_head, mode, 1, WF_SYNC, key);
}

void __wake_up_sync_key(wait_queue_head *wq_head, unsigned int mode, void *key)
{
	if (unlikely(!wq_head))
		return;
	__wake_up_common_lock(wq_head, mode, 1, WF_SYNC, key, nullptr);
}

void __wake_up_sync(wait_queue_head *wq_head, unsigned int mode) { __wake_up_sync_key(wq_head, mode, nullptr); }

// The object embedding a polled queue is about to go: every poll entry
// must unlink itself on seeing the poll-structure-freed bit.
void __wake_up_pollfree(wait_queue_head *wq_head)
{
	// Budget 0 reaches all entries, exclusive ones included.
	__wake_up(wq_head, TASK_NORMAL, 0, poll_to_key(0x10 | 0x4000));
	WARN_ON_ONCE(!list_empty_careful(&wq_head->head));
}

void prepare_to_wait(wait_queue_head *wq_head, wait_queue_entry *wq_entry, int state)
{
	wq_entry->flags &= ~WQ_FLAG_EXCLUSIVE;
	spin_guard_irqsave g(&wq_head->lock);
	if (list_empty_plain(&wq_entry->entry))
		__add_wait_queue(wq_head, wq_entry);
	// Set after queueing and before the caller rechecks its condition. The barrier in
	// set_current_state keeps that order, so either the waiter sees the change or the waker sees
	// the waiter. Checking first could lose a wake-up.
	set_current_state((unsigned int)state);
}

bool prepare_to_wait_exclusive(wait_queue_head *wq_head, wait_queue_entry *wq_entry, int state)
{
	bool was_empty = false;
	wq_entry->flags |= WQ_FLAG_EXCLUSIVE;
	spin_guard_irqsave g(&wq_head->lock);
	if (list_empty_plain(&wq_entry->entry)) {
		// True only when this call queued the entry on an empty queue; a repeated call with the
		// entry still queued returns false.
		was_empty = list_empty_plain(&wq_head->head);
		__add_wait_queue_entry_tail(wq_head, wq_entry);
	}
	set_current_state((unsigned int)state);
	return was_empty;
}

long prepare_to_wait_event(wait_queue_head *wq_head, wait_queue_entry *wq_entry, int state)
{
	spin_guard_irqsave g(&wq_head->lock);
	// Tested under the lock, so a waker has either picked this entry already or can no longer find
	// it. The caller should recheck its condition before failing, or a wake-up spent on this
	// waiter would be lost.
	if (signal_pending_state((unsigned int)state, get_current())) {
		// A wake-up may already have taken us off; either way the
		// entry ends unqueued.
		list_del_init(&wq_entry->entry);
		return -ERESTARTSYS;
	}
	if (list_empty_plain(&wq_entry->entry)) {
		if (wq_entry->flags & WQ_FLAG_EXCLUSIVE)
			__add_wait_queue_entry_tail(wq_head, wq_entry);
		else
			__add_wait_queue(wq_head, wq_entry);
	}
	set_current_state((unsigned int)state);
	return 0;
}

void finish_wait(wait_queue_head *wq_head, wait_queue_entry *wq_entry)
{
	__set_current_state(TASK_RUNNING);
	// Skips the lock when a waker has already unlinked the entry. The careful test pairs with
	// list_del_init_careful in autoremove_wake_function: once it reports empty, the waker is done
	// with the entry and a stack copy may go away.
	if (!list_empty_careful(&wq_entry->entry)) {
		spin_guard_irqsave g(&wq_head->lock);
		list_del_init(&wq_entry->entry);
	}
}

int autoremove_wake_function(wait_queue_entry *wq_entry, unsigned int mode, int sync, void *key)
{
	int ret = default_wake_function(wq_entry, mode, sync, key);
	// Unlinks only after a successful wake, as the last access to the entry. On 0 it stays queued
	// for a later waker.
	if (ret)
		list_del_init_careful(&wq_entry->entry);
	return ret;
}

int woken_wake_function(wait_queue_entry *wq_entry, unsigned int mode, int sync, void *key)
{
	// Pairs with the barrier in wait_woken: the condition change before
	// this wake is visible to a waiter that sees the flag.
	__atomic_thread_fence(__ATOMIC_SEQ_CST);
	// Atomic because wait_woken clears the same bit without the queue lock.
	__atomic_fetch_or(&wq_entry->flags, WQ_FLAG_WOKEN, __ATOMIC_RELAXED);
	return default_wake_function(wq_entry, mode, sync, key);
}

long wait_woken(wait_queue_entry *wq_entry, unsigned int mode, long timeout)
{
	// The state is set before the flag is tested. A wake-up arriving in between makes the task
	// runnable again, so schedule_timeout does not sleep through it.
	set_current_state(mode);
	if (!(__atomic_load_n(&wq_entry->flags, __ATOMIC_RELAXED) & WQ_FLAG_WOKEN) && !kthread_should_stop_or_park())
		timeout = schedule_timeout(timeout);
	__set_current_state(TASK_RUNNING);
	// Cleared before the caller rechecks its condition, so a later wake-up sets the flag afresh.
	// The fence stops the recheck from moving ahead of the clear.
	__atomic_fetch_and(&wq_entry->flags, ~WQ_FLAG_WOKEN, __ATOMIC_RELAXED);
	__atomic_thread_fence(__ATOMIC_SEQ_CST);
	return timeout;
}

// Enter with the queue lock held; it is held again on return, though dropped while sleeping, so
// recheck the condition. On -ERESTARTSYS the entry is still queued and the state still
// TASK_INTERRUPTIBLE, and the caller must undo both.
int do_wait_intr(wait_queue_head *wq_head, wait_queue_entry *wq_entry)
{
	if (list_empty_plain(&wq_entry->entry))
		__add_wait_queue_entry_tail(wq_head, wq_entry);
	set_current_state(TASK_INTERRUPTIBLE);
	if (signal_pending(get_current()))
		return -ERESTARTSYS;
	spin_unlock(&wq_head->lock);
	schedule();
	spin_lock(&wq_head->lock);
	return 0;
}

// As do_wait_intr, for locks taken with interrupts off. The unlock enables interrupts
// unconditionally, so the caller must have had them enabled before locking.
int do_wait_intr_irq(wait_queue_head *wq_head, wait_queue_entry *wq_entry)
{
	if (list_empty_plain(&wq_entry->entry))
		__add_wait_queue_entry_tail(wq_head, wq_entry);
	set_current_state(TASK_INTERRUPTIBLE);
	if (signal_pending(get_current()))
		return -ERESTARTSYS;
	spin_unlock_irq(&wq_head->lock);
	schedule();
	spin_lock_irq(&wq_head->lock);
	return 0;
}

KERNEL_END
