// Read-copy-update: the read-side markers, pointer accessors and deferred
// callbacks used by lock-free readers.
#pragma once
#include "morva/types.h"
#include "morva/guard.h"

KERNEL_BEGIN

#ifndef MORVA_HAVE_CALLBACK_HEAD
#define MORVA_HAVE_CALLBACK_HEAD
// The one-link record queued for a callback after a grace period.
struct callback_head {
	struct callback_head *next;
	void (*func)(struct callback_head *head);
};
#endif
typedef struct callback_head rcu_head;
typedef void (*rcu_callback_t)(struct callback_head *head);

// Read-side sections: the kernel is not preemptible, so a CPU inside one
// does not schedule and a grace period cannot end under it. No code beyond
// a compiler barrier.
inline void rcu_read_lock(void) { __asm__ __volatile__("" : : : "memory"); }
inline void rcu_read_unlock(void) { __asm__ __volatile__("" : : : "memory"); }

// Queue func(head) to run once every reader that might see the object has
// left its read-side section.
void call_rcu(struct callback_head *head, rcu_callback_t func);
void call_rcu_hurry(struct callback_head *head, rcu_callback_t func);
// Wait for a full grace period.
void synchronize_rcu(void);
// Wait until every callback queued before the call has run.
void rcu_barrier(void);

// Polled grace periods: a cookie now, a test or a wait later.
struct rcu_gp_cookie {
	unsigned long norm;
	unsigned long exp;
};
unsigned long get_state_synchronize_rcu(void);
void get_state_synchronize_rcu_full(struct rcu_gp_cookie *rgosp);
void get_completed_synchronize_rcu_full(struct rcu_gp_cookie *rgosp);
unsigned long get_completed_synchronize_rcu(void);
bool poll_state_synchronize_rcu(unsigned long oldstate);
bool poll_state_synchronize_rcu_full(struct rcu_gp_cookie *rgosp);
unsigned long start_poll_synchronize_rcu(void);
void start_poll_synchronize_rcu_full(struct rcu_gp_cookie *rgosp);
void cond_synchronize_rcu(unsigned long oldstate);
void cond_synchronize_rcu_full(struct rcu_gp_cookie *rgosp);
unsigned long rcu_get_gp_seq(void);
unsigned long rcu_exp_batches_completed(void);
int rcu_get_gp_kthreads_prio(void);

// Quiescent states reported by the scheduler, the tick and the softirq loop.
void rcu_note_context_switch(bool preempt);
void rcu_all_qs(void);
void rcu_momentary_eqs(void);
void rcu_softirq_qs(void);
void rcu_sched_clock_irq(int user);
bool rcu_needs_cpu(void);
struct task_struct;
void rcu_request_urgent_qs_task(struct task_struct *t);
void rcu_read_unlock_strict(void);
void rcu_preempt_deferred_qs(struct task_struct *t);
void exit_rcu(void);
bool rcu_is_watching(void);
bool rcu_cpu_online(int cpu);
bool rcu_cpu_beenfullyonline(int cpu);

// Start-up and the boot phases.
void rcu_init(void);
void rcu_scheduler_starting(void);
int rcu_set_runtime_mode(void);
void rcu_end_inkernel_boot(void);
bool rcu_inkernel_boot_has_ended(void);
bool rcu_gp_is_normal(void);
bool rcu_gp_is_expedited(void);
void rcu_expedite_gp(void);
void rcu_unexpedite_gp(void);
bool rcu_async_should_hurry(void);
void rcu_async_hurry(void);
void rcu_async_relax(void);
void rcu_test_sync_prims(void);
void rcu_early_boot_tests(void);
extern int rcu_expedited, rcu_normal, rcu_normal_after_boot;

CXX_BEGIN
// Load a pointer that a writer publishes with rcu_assign_pointer: dependent
// loads through it see the published contents.
template <typename T> inline T rcu_dereference(const T &p)
{
	return __atomic_load_n(&p, __ATOMIC_ACQUIRE);
}
// The writer side: readers that see the new value see everything written
// before the store.
template <typename T, typename V> inline void rcu_assign_pointer(T &p, V v)
{
	__atomic_store_n(&p, (T)v, __ATOMIC_RELEASE);
}
// Reading under the update-side lock: no ordering needed.
template <typename T> inline T rcu_dereference_protected(const T &p)
{
	return __atomic_load_n(&p, __ATOMIC_RELAXED);
}

// Scoped read-side section (morva/guard.h).
struct rcu_read_policy {
	using lock_type = void;
	using state = no_state;
	static __always_inline state lock(void *) { rcu_read_lock(); return {}; }
	static __always_inline void unlock(void *, state) { rcu_read_unlock(); }
};
using rcu_read_guard = guard<rcu_read_policy>;
CXX_END

KERNEL_END
