// Reference-counted lists: removal marks a node dead at once and unlinks
// it when the last iterator standing on it has moved on.
#include "morva/klist.h"
#include "morva/panic.h"
#include "morva/sched.h"

// Keeps a list usable while nodes are being deleted, by counting references on each node. Adding a
// node gives it one reference for its membership, and an iterator holds another on the node it
// stands on. Deletion sets a dead bit and drops the membership reference; klist_release unlinks
// the node when the count reaches zero, under the list lock. klist_next and klist_prev skip dead
// nodes, and klist_remove sleeps until the unlinking has happened.
KERNEL_BEGIN

namespace {

// The lowest bit of n_klist is free because a struct klist is aligned: 0x1000 becomes 0x1001 when
// dead, and the mask gives back 0x1000. Keeping the pointer lets klist_put still find the list of
// a dead node.
constexpr unsigned long KNODE_DEAD = 1ul;
constexpr unsigned long KNODE_KLIST_MASK = ~KNODE_DEAD;

struct klist *knode_klist(struct klist_node *knode)
{
	return reinterpret_cast<struct klist *>(reinterpret_cast<unsigned long>(knode->n_klist) & KNODE_KLIST_MASK);
}
bool knode_dead(struct klist_node *knode) { return reinterpret_cast<unsigned long>(knode->n_klist) & KNODE_DEAD; }

void knode_set_klist(struct klist_node *knode, struct klist *klist)
{
	knode->n_klist = klist;
	// A list pointer with the dead bit set is a caller bug.
	WARN_ON(knode_dead(knode));
}

void knode_kill(struct klist_node *knode)
{
	// A second deletion of one node.
	WARN_ON(knode_dead(knode));
	knode->n_klist = reinterpret_cast<void *>(reinterpret_cast<unsigned long>(knode->n_klist) | KNODE_DEAD);
}

// Lives on the stack of a klist_remove caller and is linked into klist_remove_waiters until
// klist_release takes it off.
struct klist_waiter {
	struct list_head list;
	struct klist_node *node;
	struct task_struct *process;
	int woken;
};

constinit spinlock_t klist_remove_lock = {};
constinit struct list_head klist_remove_waiters = LIST_HEAD_INIT(klist_remove_waiters);

void add_head(struct klist *k, struct klist_node *n)
{
	spin_lock(&k->k_lock);
	list_add(&n->n_node, &k->k_list);
	spin_unlock(&k->k_lock);
}

void add_tail(struct klist *k, struct klist_node *n)
{
	spin_lock(&k->k_lock);
	list_add_tail(&n->n_node, &k->k_list);
	spin_unlock(&k->k_lock);
}

// Runs before the node is linked and without the list lock, so iterators never meet a node whose
// count or list pointer is not set up.
void klist_node_init(struct klist *k, struct klist_node *n)
{
	INIT_LIST_HEAD(&n->n_node);
	kref_init(&n->n_ref);
	knode_set_klist(n, k);
	if (k->get)
		k->get(n);
}

// Called with the list lock held when the count reached zero.
void klist_release(struct kref *kref)
{
	struct klist_node *n = container_of(kref, struct klist_node, n_ref);
	WARN_ON(!knode_dead(n));
	list_del(&n->n_node);
	spin_lock(&klist_remove_lock);
	// next is read first because a matching waiter is unlinked and may vanish. The scan goes on
	// after a match, so every waiter for this node is woken.
	for (struct list_head *p = klist_remove_waiters.next, *next; p != &klist_remove_waiters; p = next) {
		next = p->next;
		struct klist_waiter *waiter = container_of(p, struct klist_waiter, list);
		if (waiter->node != n)
			continue;
		struct task_struct *task = waiter->process;
		list_del(&waiter->list);
		__atomic_store_n(&waiter->woken, 1, __ATOMIC_RELEASE);
		__atomic_thread_fence(__ATOMIC_SEQ_CST);
		// The waiter lives on the sleeper's stack: it may vanish once
		// woken is set, so only the task pointer read before is used.
		wake_up_process(task);
	}
	spin_unlock(&klist_remove_lock);
	knode_set_klist(n, nullptr);
}

int klist_dec_and_del(struct klist_node *n) { return kref_put(&n->n_ref, klist_release); }

// kill is true for a deletion and false when an iterator lets go. Both drop one reference.
void klist_put(struct klist_node *n, bool kill)
{
	// The list and its callback are read up front, because klist_release clears n_klist.
	struct klist *k = knode_klist(n);
	void (*put)(struct klist_node *) = k->put;

	spin_lock(&k->k_lock);
	if (kill)
		knode_kill(n);
	// The put callback is kept only if this call dropped the last reference. It runs after the
	// unlock, so it is not called with the list lock held.
	if (!klist_dec_and_del(n))
		put = nullptr;
	spin_unlock(&k->k_lock);
	if (put)
		put(n);
}

struct klist_node *to_klist_node(struct list_head *n) { return container_of(n, struct klist_node, n_node); }

} // namespace

void klist_init(struct klist *k, void (*get)(struct klist_node *), void (*put)(struct klist_node *))
{
	INIT_LIST_HEAD(&k->k_list);
	spin_lock_init(&k->k_lock);
	k->get = get;
	k->put = put;
}

void klist_add_head(struct klist_node *n, struct klist *k)
{
	klist_node_init(k, n);
	add_head(k, n);
}

void klist_add_tail(struct klist_node *n, struct klist *k)
{
	klist_node_init(k, n);
	add_tail(k, n);
}

void klist_add_behind(struct klist_node *n, struct klist_node *pos)
{
	struct klist *k = knode_klist(pos);
	klist_node_init(k, n);
	spin_lock(&k->k_lock);
	list_add(&n->n_node, &pos->n_node);
	spin_unlock(&k->k_lock);
}

void klist_add_before(struct klist_node *n, struct klist_node *pos)
{
	struct klist *k = knode_klist(pos);
	klist_node_init(k, n);
	spin_lock(&k->k_lock);
	list_add_tail(&n->n_node, &pos->n_node);
	spin_unlock(&k->k_lock);
}

void klist_del(struct klist_node *n) { klist_put(n, true); }

// Waits until the node is really off the list, so it may sleep. A caller whose own iterator stands
// on n would wait forever.
void klist_remove(struct klist_node *n)
{
	struct klist_waiter waiter;
	waiter.node = n;
	waiter.process = get_current();
	waiter.woken = 0;
	// Queued before the deletion, because klist_del may release the node at once and would then
	// find nobody to wake.
	spin_lock(&klist_remove_lock);
	list_add(&waiter.list, &klist_remove_waiters);
	spin_unlock(&klist_remove_lock);

	klist_del(n);

	for (;;) {
		// The state is set before woken is tested, so a wakeup arriving between the test and
		// schedule makes the task runnable again and is not lost.
		set_current_state(TASK_UNINTERRUPTIBLE);
		if (__atomic_load_n(&waiter.woken, __ATOMIC_ACQUIRE))
			break;
		schedule();
	}
	__set_current_state(TASK_RUNNING);
}

// Stays true for a dead node that an iterator still holds; only klist_release clears the pointer.
int klist_node_attached(struct klist_node *n) { return n->n_klist != nullptr; }

void klist_iter_init_node(struct klist *k, struct klist_iter *i, struct klist_node *n)
{
	i->i_klist = k;
	i->i_cur = nullptr;
	// If the count of n is already zero, i_cur stays null and the walk starts from the end of the
	// list instead of from n.
	if (n && kref_get_unless_zero(&n->n_ref))
		i->i_cur = n;
}

void klist_iter_init(struct klist *k, struct klist_iter *i) { klist_iter_init_node(k, i, nullptr); }

// Needed when a walk stops early, to drop the reference on the current node. After a complete walk
// i_cur is null and nothing happens.
void klist_iter_exit(struct klist_iter *i)
{
	if (i->i_cur) {
		klist_put(i->i_cur, false);
		i->i_cur = nullptr;
	}
}

struct klist_node *klist_prev(struct klist_iter *i)
{
	void (*put)(struct klist_node *) = i->i_klist->put;
	struct klist_node *last = i->i_cur;
	struct klist_node *prev;
	unsigned long flags;

	spin_lock_irqsave(&i->i_klist->k_lock, flags);
	if (last) {
		// Read before the reference is dropped: the drop may unlink last, and its links could no
		// longer be followed.
		prev = to_klist_node(last->n_node.prev);
		if (!klist_dec_and_del(last))
			put = nullptr;
	} else {
		prev = to_klist_node(i->i_klist->k_list.prev);
	}
	i->i_cur = nullptr;
	while (&prev->n_node != &i->i_klist->k_list) {
		if (!knode_dead(prev)) {
			kref_get(&prev->n_ref);
			i->i_cur = prev;
			break;
		}
		prev = to_klist_node(prev->n_node.prev);
	}
	spin_unlock_irqrestore(&i->i_klist->k_lock, flags);
	if (put && last)
		put(last);
	return i->i_cur;
}

// Moves the reference from the current node to the next live one and returns it, or null at the
// end. After null, another call starts again at the first node.
struct klist_node *klist_next(struct klist_iter *i)
{
	void (*put)(struct klist_node *) = i->i_klist->put;
	struct klist_node *last = i->i_cur;
	struct klist_node *next;
	unsigned long flags;

	spin_lock_irqsave(&i->i_klist->k_lock, flags);
	if (last) {
		next = to_klist_node(last->n_node.next);
		if (!klist_dec_and_del(last))
			put = nullptr;
	} else {
		next = to_klist_node(i->i_klist->k_list.next);
	}
	i->i_cur = nullptr;
	// Dead nodes are still linked while someone holds them, so they are stepped over. The
	// reference is taken under the lock, before anyone can release the node.
	while (&next->n_node != &i->i_klist->k_list) {
		if (!knode_dead(next)) {
			kref_get(&next->n_ref);
			i->i_cur = next;
			break;
		}
		next = to_klist_node(next->n_node.next);
	}
	spin_unlock_irqrestore(&i->i_klist->k_lock, flags);
	if (put && last)
		put(last);
	return i->i_cur;
}

KERNEL_END
