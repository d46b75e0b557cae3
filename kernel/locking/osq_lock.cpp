// Optimistic spin queue. Each CPU spins on its own node; the kernel is not
// preemptible, so a CPU is queued on at most one lock at a time and its node
// can be reused freely. Nodes are never freed, so a node may be read after
// its owner left the queue.
#include "morva/osq_lock.h"
#include "morva/smp.h"
#include "morva/nr_cpus.h"
#include "morva/sched.h"
#include "asm/spinlock.h"

KERNEL_BEGIN

namespace {

constinit optimistic_spin_node osq_node[NR_CPUS] = {};

inline int encode_cpu(int cpu) { return cpu + 1; }
inline optimistic_spin_node *decode_cpu(int val) { return &osq_node[val - 1]; }
inline void cpu_relax() { __lock_wfe(); }

#define load_relaxed(p) __atomic_load_n((p), __ATOMIC_RELAXED)

// Waits for a stable successor of `node`, or moves the tail back to `old`
// when there is none (returns null then).
optimistic_spin_node *osq_wait_next(optimistic_spin_queue *lock, optimistic_spin_node *node, int old)
{
	int curr = node->cpu;
	for (;;) {
		int expected = curr;
		if (load_relaxed(&lock->tail) == curr &&
		    __atomic_compare_exchange_n(&lock->tail, &expected, old, false, __ATOMIC_ACQUIRE,
						__ATOMIC_RELAXED))
			return nullptr;
		if (load_relaxed(&node->next)) {
			optimistic_spin_node *next =
				__atomic_exchange_n(&node->next, (optimistic_spin_node *)nullptr, __ATOMIC_SEQ_CST);
			if (next)
				return next;
		}
		cpu_relax();
	}
}

} // namespace

bool osq_lock(optimistic_spin_queue *lock)
{
	optimistic_spin_node *node = &osq_node[raw_smp_processor_id()];
	int curr = encode_cpu(raw_smp_processor_id());

	node->locked = 0;
	node->next = nullptr;
	node->cpu = curr;

	int old = __atomic_exchange_n(&lock->tail, curr, __ATOMIC_SEQ_CST);
	if (old == OSQ_UNLOCKED_VAL)
		return true;

	optimistic_spin_node *prev = decode_cpu(old);
	__atomic_store_n(&node->prev, prev, __ATOMIC_RELAXED);
	__atomic_thread_fence(__ATOMIC_RELEASE);
	__atomic_store_n(&prev->next, node, __ATOMIC_RELAXED);

	// Wait to be handed the queue; leave it only to reschedule.
	for (;;) {
		if (__atomic_load_n(&node->locked, __ATOMIC_ACQUIRE))
			return true;
		if (need_resched())
			break;
		cpu_relax();
	}

	// Unqueue step A: unlink from the predecessor, unless it handed over
	// meanwhile. Its unqueue may give us a new predecessor.
	for (;;) {
		prev = load_relaxed(&node->prev);
		optimistic_spin_node *expected = node;
		if (load_relaxed(&prev->next) == node &&
		    __atomic_compare_exchange_n(&prev->next, &expected, (optimistic_spin_node *)nullptr, false,
						__ATOMIC_SEQ_CST, __ATOMIC_RELAXED))
			break;
		if (__atomic_load_n(&node->locked, __ATOMIC_ACQUIRE))
			return true;
		cpu_relax();
	}

	// Step B: a stable successor, or the tail moved back to prev.
	optimistic_spin_node *next = osq_wait_next(lock, node, prev->cpu);
	if (!next)
		return false;

	// Step C: link prev and next around us.
	__atomic_store_n(&next->prev, prev, __ATOMIC_RELAXED);
	__atomic_store_n(&prev->next, next, __ATOMIC_RELEASE);
	return false;
}

void osq_unlock(optimistic_spin_queue *lock)
{
	int curr = encode_cpu(raw_smp_processor_id());
	int expected = curr;
	if (__atomic_compare_exchange_n(&lock->tail, &expected, OSQ_UNLOCKED_VAL, false, __ATOMIC_RELEASE,
					__ATOMIC_RELAXED))
		return;

	optimistic_spin_node *node = &osq_node[raw_smp_processor_id()];
	optimistic_spin_node *next = __atomic_exchange_n(&node->next, (optimistic_spin_node *)nullptr, __ATOMIC_SEQ_CST);
	if (next) {
		__atomic_store_n(&next->locked, 1, __ATOMIC_RELEASE);
		return;
	}
	next = osq_wait_next(lock, node, OSQ_UNLOCKED_VAL);
	if (next)
		__atomic_store_n(&next->locked, 1, __ATOMIC_RELEASE);
}

KERNEL_END
