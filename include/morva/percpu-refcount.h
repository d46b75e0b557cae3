// Per-CPU reference counts: gets and puts touch only this CPU's counter
// while the object lives; killing it switches to one atomic count (after an
// RCU grace period), whose last put calls the release function.
#pragma once
#include "morva/atomic.h"
#include "morva/compiler.h"
#include "morva/gfp.h"
#include "morva/percpu.h"
#include "morva/rcupdate.h"
#include "morva/types.h"
#include "asm/irqflags.h"

KERNEL_BEGIN

struct percpu_ref;
typedef void(percpu_ref_func_t)(struct percpu_ref *);

// Flag bits in the low bits of the per-CPU counter word.
constexpr unsigned long __PERCPU_REF_ATOMIC = 1ul << 0;
constexpr unsigned long __PERCPU_REF_DEAD = 1ul << 1;
constexpr unsigned long __PERCPU_REF_ATOMIC_DEAD = __PERCPU_REF_ATOMIC | __PERCPU_REF_DEAD;
constexpr unsigned int __PERCPU_REF_FLAG_BITS = 2;

// Initialisation flags.
constexpr unsigned int PERCPU_REF_INIT_ATOMIC = 1u << 0;
constexpr unsigned int PERCPU_REF_INIT_DEAD = 1u << 1;
constexpr unsigned int PERCPU_REF_ALLOW_REINIT = 1u << 2;

struct percpu_ref_data {
	atomic_long_t count;
	percpu_ref_func_t *release;
	percpu_ref_func_t *confirm_switch;
	bool force_atomic : 1;
	bool allow_reinit : 1;
	rcu_head rcu;
	struct percpu_ref *ref;
};

struct percpu_ref {
	// Address of the per-CPU counter with the flag bits; after exit, the
	// last count shifted above the flags.
	unsigned long percpu_count_ptr;
	struct percpu_ref_data *data;
};

int percpu_ref_init(struct percpu_ref *ref, percpu_ref_func_t *release, unsigned int flags, gfp_t gfp);
void percpu_ref_exit(struct percpu_ref *ref);
void percpu_ref_switch_to_atomic(struct percpu_ref *ref, percpu_ref_func_t *confirm_switch);
void percpu_ref_switch_to_atomic_sync(struct percpu_ref *ref);
void percpu_ref_switch_to_percpu(struct percpu_ref *ref);
void percpu_ref_kill_and_confirm(struct percpu_ref *ref, percpu_ref_func_t *confirm_kill);
void percpu_ref_resurrect(struct percpu_ref *ref);
void percpu_ref_reinit(struct percpu_ref *ref);
bool percpu_ref_is_zero(struct percpu_ref *ref);

inline void percpu_ref_kill(struct percpu_ref *ref) { percpu_ref_kill_and_confirm(ref, nullptr); }

// The per-CPU counter while in per-CPU mode. One load decides the mode;
// the RCU section keeps the counter alive across the switch.
inline bool __ref_is_percpu(struct percpu_ref *ref, unsigned long __percpu **percpu_countp)
{
	unsigned long percpu_ptr = __atomic_load_n(&ref->percpu_count_ptr, __ATOMIC_RELAXED);
	if (unlikely(percpu_ptr & __PERCPU_REF_ATOMIC_DEAD))
		return false;
	*percpu_countp = (unsigned long __percpu *)percpu_ptr;
	return true;
}

inline void percpu_ref_percpu_add(unsigned long __percpu *percpu_count, unsigned long nr)
{
	unsigned long flags = arch_local_irq_save();
	*this_cpu_ptr(percpu_count) += nr;
	arch_local_irq_restore(flags);
}

inline void percpu_ref_get_many(struct percpu_ref *ref, unsigned long nr)
{
	unsigned long __percpu *percpu_count;
	rcu_read_lock();
	if (__ref_is_percpu(ref, &percpu_count))
		percpu_ref_percpu_add(percpu_count, nr);
	else
		atomic_long_add((long)nr, &ref->data->count);
	rcu_read_unlock();
}
inline void percpu_ref_get(struct percpu_ref *ref) { percpu_ref_get_many(ref, 1); }

inline bool percpu_ref_tryget_many(struct percpu_ref *ref, unsigned long nr)
{
	unsigned long __percpu *percpu_count;
	bool ret;
	rcu_read_lock();
	if (__ref_is_percpu(ref, &percpu_count)) {
		percpu_ref_percpu_add(percpu_count, nr);
		ret = true;
	} else {
		ret = atomic_long_add_unless(&ref->data->count, (long)nr, 0);
	}
	rcu_read_unlock();
	return ret;
}
inline bool percpu_ref_tryget(struct percpu_ref *ref) { return percpu_ref_tryget_many(ref, 1); }

// Fails once the ref is dying, even while the count is not zero.
inline bool percpu_ref_tryget_live(struct percpu_ref *ref)
{
	unsigned long __percpu *percpu_count;
	bool ret = false;
	rcu_read_lock();
	if (__ref_is_percpu(ref, &percpu_count)) {
		percpu_ref_percpu_add(percpu_count, 1);
		ret = true;
	} else if (!(ref->percpu_count_ptr & __PERCPU_REF_DEAD)) {
		ret = atomic_long_inc_not_zero(&ref->data->count);
	}
	rcu_read_unlock();
	return ret;
}

inline void percpu_ref_put_many(struct percpu_ref *ref, unsigned long nr)
{
	unsigned long __percpu *percpu_count;
	rcu_read_lock();
	if (__ref_is_percpu(ref, &percpu_count))
		percpu_ref_percpu_add(percpu_count, -nr);
	else if (unlikely(atomic_long_sub_and_test((long)nr, &ref->data->count)))
		ref->data->release(ref);
	rcu_read_unlock();
}
inline void percpu_ref_put(struct percpu_ref *ref) { percpu_ref_put_many(ref, 1); }

inline bool percpu_ref_is_dying(struct percpu_ref *ref) { return ref->percpu_count_ptr & __PERCPU_REF_DEAD; }

KERNEL_END
