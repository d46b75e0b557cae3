// Per-CPU reference counts: mode switches between per-CPU counters and the
// one atomic count, serialised by one lock for all refs.
#include "morva/percpu-refcount.h"
#include "morva/bug.h"
#include "morva/container_of.h"
#include "morva/errno.h"
#include "morva/panic.h"
#include "morva/printk.h"
#include "morva/sched.h"
#include "morva/slab.h"
#include "morva/spinlock.h"
#include "morva/wait.h"

KERNEL_BEGIN

// Prints what kind of memory object holds the address.
void mem_dump_obj(void *object);

namespace {

// While in per-CPU mode the atomic count carries this bias, so that puts
// reaching it during a switch never see zero.
constexpr unsigned long PERCPU_COUNT_BIAS = 1ul << 31;

DEFINE_SPINLOCK(percpu_ref_switch_lock);
DECLARE_WAIT_QUEUE_HEAD(percpu_ref_switch_waitq);
constinit int underflows = 0;

unsigned long __percpu *percpu_count_ptr(struct percpu_ref *ref)
{
	return (unsigned long __percpu *)(ref->percpu_count_ptr & ~__PERCPU_REF_ATOMIC_DEAD);
}

void __percpu_ref_exit(struct percpu_ref *ref)
{
	unsigned long __percpu *percpu_count = percpu_count_ptr(ref);
	if (percpu_count) {
		// A switch still in progress would sum freed counters.
		WARN_ON_ONCE(ref->data && ref->data->confirm_switch);
		free_percpu(percpu_count);
		ref->percpu_count_ptr = __PERCPU_REF_ATOMIC_DEAD;
	}
}

void percpu_ref_noop_confirm_switch(struct percpu_ref *ref) {}

void percpu_ref_call_confirm_rcu(rcu_head *rcu)
{
	struct percpu_ref_data *data = container_of(rcu, struct percpu_ref_data, rcu);
	struct percpu_ref *ref = data->ref;

	data->confirm_switch(ref);
	data->confirm_switch = nullptr;
	wake_up_all(&percpu_ref_switch_waitq);

	if (!data->allow_reinit) {
		// The counters can never be used again. Only a killed ref is
		// marked dead: a live one stays live in atomic mode.
		unsigned long dead = ref->percpu_count_ptr & __PERCPU_REF_DEAD;
		free_percpu(percpu_count_ptr(ref));
		ref->percpu_count_ptr = __PERCPU_REF_ATOMIC | dead;
	}

	// The reference taken when the switch started.
	percpu_ref_put(ref);
}

void percpu_ref_switch_to_atomic_rcu(rcu_head *rcu)
{
	struct percpu_ref_data *data = container_of(rcu, struct percpu_ref_data, rcu);
	struct percpu_ref *ref = data->ref;
	unsigned long __percpu *percpu_count = percpu_count_ptr(ref);
	unsigned long count = 0;
	unsigned int cpu;

	for_each_possible_cpu(cpu)
		count += *per_cpu_ptr(percpu_count, cpu);

	// One addition of the sum, so the count never touches zero on the
	// way while puts may already be arriving on it.
	atomic_long_add((long)(count - PERCPU_COUNT_BIAS), &data->count);

	long now = atomic_long_read(&data->count);
	if (WARN_ONCE(now <= 0, "percpu ref (%ps) <= 0 (%ld) after switching to atomic", data->release, now) &&
	    underflows < 3) {
		underflows++;
		pr_err("%s: %s(): percpu_ref underflow", __func__, __func__);
		mem_dump_obj(data);
	}

	percpu_ref_call_confirm_rcu(rcu);
}

void __percpu_ref_switch_to_atomic(struct percpu_ref *ref, percpu_ref_func_t *confirm_switch)
{
	if (ref->percpu_count_ptr & __PERCPU_REF_ATOMIC) {
		if (confirm_switch)
			confirm_switch(ref);
		return;
	}

	// From now on gets and puts go to the atomic count.
	ref->percpu_count_ptr |= __PERCPU_REF_ATOMIC;
	ref->data->confirm_switch = confirm_switch ? confirm_switch : percpu_ref_noop_confirm_switch;
	percpu_ref_get(ref); // dropped after the confirmation
	call_rcu(&ref->data->rcu, percpu_ref_switch_to_atomic_rcu);
}

void __percpu_ref_switch_to_percpu(struct percpu_ref *ref)
{
	if (!(ref->percpu_count_ptr & __PERCPU_REF_ATOMIC))
		return;
	// Without re-initialisation the counters were freed at the switch.
	if (WARN_ON_ONCE(!ref->data->allow_reinit))
		return;

	unsigned long __percpu *percpu_count = percpu_count_ptr(ref);
	BUG_ON(!percpu_count);

	atomic_long_add((long)PERCPU_COUNT_BIAS, &ref->data->count);
	unsigned int cpu;
	for_each_possible_cpu(cpu)
		*per_cpu_ptr(percpu_count, cpu) = 0;
	// The zeroed counters before the mode: a get that sees per-CPU mode
	// adds to a clean counter.
	__atomic_store_n(&ref->percpu_count_ptr, ref->percpu_count_ptr & ~__PERCPU_REF_ATOMIC, __ATOMIC_RELEASE);
}

// Called with interrupts off.
void __percpu_ref_switch_mode(struct percpu_ref *ref, percpu_ref_func_t *confirm_switch)
	__must_hold(&percpu_ref_switch_lock)
{
	struct percpu_ref_data *data = ref->data;

	// Wait for a switch to atomic in progress to be confirmed.
	while (data->confirm_switch) {
		DEFINE_WAIT(wait);
		prepare_to_wait_event(&percpu_ref_switch_waitq, &wait, TASK_UNINTERRUPTIBLE);
		if (data->confirm_switch) {
			spin_unlock_irq(&percpu_ref_switch_lock);
			schedule();
			spin_lock_irq(&percpu_ref_switch_lock);
		}
		finish_wait(&percpu_ref_switch_waitq, &wait);
	}

	if (data->force_atomic || percpu_ref_is_dying(ref))
		__percpu_ref_switch_to_atomic(ref, confirm_switch);
	else
		__percpu_ref_switch_to_percpu(ref);
}

} // namespace

int percpu_ref_init(struct percpu_ref *ref, percpu_ref_func_t *release, unsigned int flags, gfp_t gfp)
{
	unsigned long start_count = 0;

	ref->percpu_count_ptr = (unsigned long)__alloc_percpu_gfp(sizeof(unsigned long), sizeof(unsigned long), gfp);
	if (!ref->percpu_count_ptr)
		return -ENOMEM;

	auto *data = static_cast<struct percpu_ref_data *>(kzalloc(sizeof(struct percpu_ref_data), gfp));
	if (!data) {
		free_percpu((void __percpu *)ref->percpu_count_ptr);
		ref->percpu_count_ptr = 0;
		return -ENOMEM;
	}

	data->force_atomic = flags & PERCPU_REF_INIT_ATOMIC;
	data->allow_reinit = flags & PERCPU_REF_ALLOW_REINIT;

	if (flags & (PERCPU_REF_INIT_ATOMIC | PERCPU_REF_INIT_DEAD)) {
		ref->percpu_count_ptr |= __PERCPU_REF_ATOMIC;
		data->allow_reinit = true;
	} else {
		start_count += PERCPU_COUNT_BIAS;
	}

	if (flags & PERCPU_REF_INIT_DEAD)
		ref->percpu_count_ptr |= __PERCPU_REF_DEAD;
	else
		start_count++;

	atomic_long_set(&data->count, (long)start_count);
	data->release = release;
	data->confirm_switch = nullptr;
	data->ref = ref;
	ref->data = data;
	return 0;
}

void percpu_ref_exit(struct percpu_ref *ref)
{
	struct percpu_ref_data *data = ref->data;

	__percpu_ref_exit(ref);
	if (!data)
		return;

	spin_guard_irqsave g(&percpu_ref_switch_lock);
	ref->percpu_count_ptr |= (unsigned long)atomic_long_read(&data->count) << __PERCPU_REF_FLAG_BITS;
	ref->data = nullptr;
	g.unlock();

	kfree(data);
}

void percpu_ref_switch_to_atomic(struct percpu_ref *ref, percpu_ref_func_t *confirm_switch)
{
	spin_guard_irqsave g(&percpu_ref_switch_lock);
	ref->data->force_atomic = true;
	__percpu_ref_switch_mode(ref, confirm_switch);
}

void percpu_ref_switch_to_atomic_sync(struct percpu_ref *ref)
{
	percpu_ref_switch_to_atomic(ref, nullptr);
	wait_event(percpu_ref_switch_waitq, !ref->data->confirm_switch);
}

void percpu_ref_switch_to_percpu(struct percpu_ref *ref)
{
	spin_guard_irqsave g(&percpu_ref_switch_lock);
	ref->data->force_atomic = false;
	__percpu_ref_switch_mode(ref, nullptr);
}

void percpu_ref_kill_and_confirm(struct percpu_ref *ref, percpu_ref_func_t *confirm_kill)
{
	spin_guard_irqsave g(&percpu_ref_switch_lock);
	WARN_ONCE(percpu_ref_is_dying(ref), "%s called more than once on %ps!", __func__, ref->data->release);
	ref->percpu_count_ptr |= __PERCPU_REF_DEAD;
	__percpu_ref_switch_mode(ref, confirm_kill);
	percpu_ref_put(ref);
}

bool percpu_ref_is_zero(struct percpu_ref *ref)
{
	unsigned long __percpu *percpu_count;
	if (__ref_is_percpu(ref, &percpu_count))
		return false;

	spin_guard_irqsave g(&percpu_ref_switch_lock);
	if (ref->data)
		return atomic_long_read(&ref->data->count) == 0;
	return (ref->percpu_count_ptr >> __PERCPU_REF_FLAG_BITS) == 0;
}

void percpu_ref_reinit(struct percpu_ref *ref)
{
	WARN_ON_ONCE(!percpu_ref_is_zero(ref));
	percpu_ref_resurrect(ref);
}

void percpu_ref_resurrect(struct percpu_ref *ref)
{
	unsigned long __percpu *percpu_count;
	spin_guard_irqsave g(&percpu_ref_switch_lock);
	WARN_ON_ONCE(!percpu_ref_is_dying(ref));
	WARN_ON_ONCE(__ref_is_percpu(ref, &percpu_count));
	ref->percpu_count_ptr &= ~__PERCPU_REF_DEAD;
	percpu_ref_get(ref);
	__percpu_ref_switch_mode(ref, nullptr);
}

KERNEL_END
