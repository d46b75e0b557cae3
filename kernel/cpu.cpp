// The CPU hot-plug state machine: the table of states and their callbacks,
// the walks that bring a CPU up (preparation states here, starting states on
// the new CPU, online states in its "cpuhp/%u" thread) with rollback, the
// installation and removal of callbacks at run time, the global CPU masks
// and the boot bring-up of the secondary CPUs.
#include "morva/cpuhotplug.h"
#include "cpuhp_internal.h"
#include "smp_internal.h"
#include "morva/bitops.h"
#include "morva/bug.h"
#include "morva/err.h"
#include "morva/errno.h"
#include "morva/init.h"
#include "morva/irqdesc.h"
#include "morva/kthread.h"
#include "morva/mutex.h"
#include "morva/panic.h"
#include "morva/printk.h"
#include "morva/smp.h"
#include "morva/smpboot.h"
#include "morva/stop_machine.h"
#include "morva/string.h"
#include "asm/barrier.h"
#include "asm/irqflags.h"

// Moves each CPU along a numbered line of states, running startups on the way up and teardowns on
// the way back. cpu_up() walks as far as bringup_cpu(), which starts the new CPU, waits for
// cpuhp_online_idle() to signal and hands the rest to that CPU's thread. Controller and thread
// share one cpuhp_cpu_state: the controller fills it, sets should_run and sleeps on done_up or
// done_down. Installers change rows under cpuhp_state_mutex and can run a new callback on CPUs
// already at or past its state. cpuhp_threads_init() has to come first, since it prepares the
// completions.
KERNEL_BEGIN

// Callbacks of services not all built yet: a row whose service is not
// linked in has no callback.
#define __cpuhp_service __weak
int perf_event_init_cpu(unsigned int cpu) __cpuhp_service;
int perf_event_exit_cpu(unsigned int cpu) __cpuhp_service;
int random_prepare_cpu(unsigned int cpu) __cpuhp_service;
int random_online_cpu(unsigned int cpu) __cpuhp_service;
int workqueue_prepare_cpu(unsigned int cpu) __cpuhp_service;
int workqueue_online_cpu(unsigned int cpu) __cpuhp_service;
int workqueue_offline_cpu(unsigned int cpu) __cpuhp_service;
int hrtimers_prepare_cpu(unsigned int cpu) __cpuhp_service;
int hrtimers_cpu_starting(unsigned int cpu) __cpuhp_service;
int relay_prepare_cpu(unsigned int cpu) __cpuhp_service;

// RCU's: a CPU's records before it starts, its first watch, and online.
int rcutree_prepare_cpu(unsigned int cpu);
int rcutree_online_cpu(unsigned int cpu);
void rcutree_report_cpu_starting(unsigned int cpu);

// The scheduler's, and the release of an address space.
void __mmdrop(struct mm_struct *mm) __sched_service;
int sched_cpu_starting(unsigned int cpu);
int sched_cpu_activate(unsigned int cpu);
int sched_cpu_deactivate(unsigned int cpu);

constinit struct cpumask cpus_booted_once_mask = {};
constinit struct cpumask __cpu_enabled_mask = {};
constinit unsigned int __boot_cpu_id = 0;
constinit bool cpuhp_tasks_frozen = false;
constinit struct cpuhp_cpu_state cpuhp_cpu_states[NR_CPUS] = {};

namespace {

// Declared ahead because make_states() puts both into the table before their definitions.
int bringup_cpu(unsigned int cpu);
int finish_cpu(unsigned int cpu);

// Wraps the array in a struct because a function cannot return a bare array.
struct cpuhp_step_table {
	struct cpuhp_step step[CPUHP_ONLINE + 1];
};

constexpr struct cpuhp_step named(const char *name, int (*startup)(unsigned int) = nullptr,
				  int (*teardown)(unsigned int) = nullptr)
{
	struct cpuhp_step s = {};
	s.name = name;
	s.startup.single = startup;
	s.teardown.single = teardown;
	return s;
}

// Evaluated at compile time, so the table is complete before any code runs. Rows not set here stay
// zeroed: a null name marks them free for cpuhp_store_callbacks(), and null callbacks make the
// walks pass over them.
constexpr struct cpuhp_step_table make_states()
{
	struct cpuhp_step_table t = {};
	t.step[CPUHP_OFFLINE] = named("offline");
	// There is no teardown, so a rolled-back bring-up leaves the threads in place, and a later
	// attempt from below this state runs the startup again.
	t.step[CPUHP_CREATE_THREADS] = named("threads:prepare", smpboot_create_threads);
	t.step[CPUHP_PERF_PREPARE] = named("perf:prepare", perf_event_init_cpu, perf_event_exit_cpu);
	t.step[CPUHP_RANDOM_PREPARE] = named("random:prepare", random_prepare_cpu);
	t.step[CPUHP_WORKQUEUE_PREP] = named("workqueue:prepare", workqueue_prepare_cpu);
	t.step[CPUHP_HRTIMERS_PREPARE] = named("hrtimers:prepare", hrtimers_prepare_cpu);
	t.step[CPUHP_SMPCFD_PREPARE] = named("smpcfd:prepare", smpcfd_prepare_cpu, smpcfd_dead_cpu);
	t.step[CPUHP_RELAY_PREPARE] = named("relay:prepare", relay_prepare_cpu);
	t.step[CPUHP_RCUTREE_PREP] = named("RCU/tree:prepare", rcutree_prepare_cpu);
	t.step[CPUHP_TIMERS_PREPARE] = named("timers:prepare");
	// The last row the controlling CPU runs itself. For a target beyond the idle entry,
	// bringup_cpu() returns only when the new CPU's thread has run the later rows or failed.
	t.step[CPUHP_BRINGUP_CPU] = named("cpu:bringup", bringup_cpu, finish_cpu);
	t.step[CPUHP_AP_IDLE_DEAD] = named("idle:dead");
	t.step[CPUHP_AP_OFFLINE] = named("ap:offline");
	t.step[CPUHP_AP_SCHED_STARTING] = named("sched:starting", sched_cpu_starting);
	t.step[CPUHP_AP_RCUTREE_DYING] = named("RCU/tree:dying");
	t.step[CPUHP_AP_SMPCFD_DYING] = named("smpcfd:dying", nullptr, smpcfd_dying_cpu);
	t.step[CPUHP_AP_HRTIMERS_DYING] = named("hrtimers:dying", hrtimers_cpu_starting);
	t.step[CPUHP_AP_TICK_DYING] = named("tick:dying");
	t.step[CPUHP_AP_ONLINE] = named("ap:online");
	t.step[CPUHP_TEARDOWN_CPU] = named("cpu:teardown");
	t.step[CPUHP_AP_SCHED_WAIT_EMPTY] = named("sched:waitempty");
	t.step[CPUHP_AP_SMPBOOT_THREADS] = named("smpboot/threads:online", smpboot_unpark_threads, smpboot_park_threads);
	t.step[CPUHP_AP_IRQ_AFFINITY_ONLINE] = named("irq/affinity:online");
	// The same pair as "perf:prepare", so the init function is called twice per bring-up: once
	// before the CPU starts and once in its thread.
	t.step[CPUHP_AP_PERF_ONLINE] = named("perf:online", perf_event_init_cpu, perf_event_exit_cpu);
	t.step[CPUHP_AP_WATCHDOG_ONLINE] = named("lockup_detector:online");
	t.step[CPUHP_AP_WORKQUEUE_ONLINE] = named("workqueue:online", workqueue_online_cpu, workqueue_offline_cpu);
	t.step[CPUHP_AP_RANDOM_ONLINE] = named("random:online", random_online_cpu);
	t.step[CPUHP_AP_RCUTREE_ONLINE] = named("RCU/tree:online", rcutree_online_cpu);
	t.step[CPUHP_AP_ACTIVE] = named("sched:active", sched_cpu_activate, sched_cpu_deactivate);
	t.step[CPUHP_ONLINE] = named("online");
	return t;
}

constinit struct cpuhp_step_table cpuhp_hp_states = make_states();

// Held by cpu_up() around the whole bring-up, so its callers move one CPU at a time.
DEFINE_MUTEX(cpu_add_remove_lock);
// Guards the rows and their instance lists during installation and removal. It is taken after
// cpus_read_lock(), and that order has to be kept.
DEFINE_MUTEX(cpuhp_state_mutex);

} // namespace

// Indexes without a range check, so callers must pass a state from CPUHP_OFFLINE to CPUHP_ONLINE.
struct cpuhp_step *cpuhp_get_step(enum cpuhp_state state) { return &cpuhp_hp_states.step[state]; }

int cpuhp_find_state(const char *name)
{
	// Free rows have a null name, which must not reach strcmp().
	for (int i = CPUHP_OFFLINE; i <= CPUHP_ONLINE; i++)
		if (cpuhp_hp_states.step[i].name && !strcmp(cpuhp_hp_states.step[i].name, name))
			return i;
	return -ENOENT;
}

namespace {

// Installable states: 1 to 235.
bool cpuhp_cb_check(enum cpuhp_state state) { return state <= CPUHP_OFFLINE || state >= CPUHP_ONLINE; }

bool cpuhp_step_empty(bool bringup, const struct cpuhp_step *step)
{
	// One test serves both kinds of row, because single and multi share the union's storage.
	return bringup ? !step->startup.single : !step->teardown.single;
}

// Run on the new CPU itself: above "cpu:bringup", not the teardown marker.
bool cpuhp_is_ap_state(enum cpuhp_state state) { return state > CPUHP_BRINGUP_CPU && state != CPUHP_TEARDOWN_CPU; }

// The starting states, with interrupts disabled.
bool cpuhp_is_atomic_state(enum cpuhp_state state)
{
	// A half-open range: "idle:dead" is inside it, "ap:online" is not.
	return CPUHP_AP_IDLE_DEAD <= state && state < CPUHP_AP_ONLINE;
}

// Runs one row for one CPU. A plain row calls its single function; a multi-instance row calls its
// function for the given node, or for the whole list when node is null. With lastp, a list walk
// that fails is left for the caller to reverse; without it, the walk is undone here.
int cpuhp_invoke_callback(unsigned int cpu, enum cpuhp_state state, bool bringup, struct hlist_node *node,
			  struct hlist_node **lastp)
{
	struct cpuhp_step *step = cpuhp_get_step(state);
	// cpuhp_next_state() and cpuhp_issue_call() filter out rows that are empty in the direction
	// asked for, so one arriving here is unexpected. Returning 0 avoids a call through a null
	// pointer.
	if (WARN_ON_ONCE(cpuhp_step_empty(bringup, step)))
		return 0;
	if (!step->multi_instance) {
		WARN_ON_ONCE(lastp && *lastp);
		int (*cb)(unsigned int) = bringup ? step->startup.single : step->teardown.single;
		return cb(cpu);
	}
	int (*cbm)(unsigned int, struct hlist_node *) = bringup ? step->startup.multi : step->teardown.multi;
	if (node) {
		WARN_ON_ONCE(lastp && *lastp);
		return cbm(cpu, node);
	}

	// Every instance, up to where an earlier walk stopped.
	int cnt = 0, ret = 0;
	// With instances A, B and C and a startup that fails on C, *lastp becomes C. The reverse call
	// then tears down A and B, stops at C, which never succeeded, and clears *lastp.
	for (node = step->list.first; node; node = node->next) {
		if (lastp && node == *lastp)
			break;
		ret = cbm(cpu, node);
		if (ret) {
			if (lastp) {
				*lastp = node; // the caller rolls back
				return ret;
			}
			// Undo the instances that succeeded.
			int (*undo)(unsigned int, struct hlist_node *) =
				bringup ? step->teardown.multi : step->startup.multi;
			if (!undo)
				return ret;
			// cnt is the number of instances that succeeded. A failure on the third leaves 2, so
			// the first two are undone and the loop ends when cnt has run down to 0.
			for (node = step->list.first; node && cnt--; node = node->next)
				WARN_ON_ONCE(undo(cpu, node));
			return ret;
		}
		cnt++;
	}
	if (lastp)
		*lastp = nullptr;
	return 0;
}

// The next non-empty state towards target, moving st->state.
bool cpuhp_next_state(bool bringup, enum cpuhp_state *state_to_run, struct cpuhp_cpu_state *st,
		      enum cpuhp_state target)
{
	// Going up, the state advances first and then runs: from 3 to 5 runs 4 and 5. Going down, the
	// current state runs and is left: from 5 to 3 runs 5 and 4. Empty rows are not run but still
	// move st->state, so a full walk ends exactly on target.
	do {
		if (bringup) {
			if (st->state >= target)
				return false;
			st->state = (enum cpuhp_state)(st->state + 1);
			*state_to_run = st->state;
		} else {
			if (st->state <= target)
				return false;
			*state_to_run = st->state;
			st->state = (enum cpuhp_state)(st->state - 1);
		}
	} while (cpuhp_step_empty(bringup, cpuhp_get_step(*state_to_run)));
	// st->state has moved although the callback has not run yet; cpuhp_reset_state() corrects it
	// if that callback fails.
	return true;
}

// With nofail an error is logged and the walk goes on, so st->state still reaches target and the
// result is -1. Otherwise the walk stops at the first error and leaves the rollback to the caller.
int __cpuhp_invoke_callback_range(bool bringup, unsigned int cpu, struct cpuhp_cpu_state *st,
				  enum cpuhp_state target, bool nofail)
{
	enum cpuhp_state state;
	int ret = 0;
	while (cpuhp_next_state(bringup, &state, st, target)) {
		int err = cpuhp_invoke_callback(cpu, state, bringup, nullptr, nullptr);
		if (!err)
			continue;
		if (nofail) {
			pr_warn("CPU %u %s state %s (%d) failed (%d)\n", cpu, bringup ? "UP" : "DOWN",
				cpuhp_get_step(st->state)->name, st->state, err);
			ret = -1;
		} else {
			ret = err;
			break;
		}
	}
	return ret;
}

int cpuhp_invoke_callback_range(bool bringup, unsigned int cpu, struct cpuhp_cpu_state *st,
				enum cpuhp_state target)
{
	return __cpuhp_invoke_callback_range(bringup, cpu, st, target, false);
}

void set_cpu_dying(unsigned int cpu, bool dying)
{
	if (dying)
		set_bit(cpu, __cpu_dying_mask.bits);
	else
		clear_bit(cpu, __cpu_dying_mask.bits);
}

void cpuhp_update_dying(unsigned int cpu, bool bringup)
{
	// Writes the shared mask only when the bit has to change: clear on the way up, set on the way
	// down.
	if (cpumask_test_cpu(cpu, cpu_dying_mask) != !bringup)
		set_cpu_dying(cpu, !bringup);
}

// Starts a new walk and returns the state it starts from, which the caller needs as its rollback
// target. Resetting rollback and last drops what an earlier failed walk left behind.
enum cpuhp_state cpuhp_set_state(unsigned int cpu, struct cpuhp_cpu_state *st, enum cpuhp_state target)
{
	enum cpuhp_state prev_state = st->state;
	bool bringup = st->state < target;
	st->rollback = false;
	st->last = nullptr;
	st->target = target;
	st->single = false;
	st->bringup = bringup;
	cpuhp_update_dying(cpu, bringup);
	return prev_state;
}

// Turns a failed walk round towards prev_state. Once rollback is set only the target changes, so
// cpuhp_up_callbacks() can call this after the thread has rolled back without shifting st->state a
// second time.
void cpuhp_reset_state(unsigned int cpu, struct cpuhp_cpu_state *st, enum cpuhp_state prev_state)
{
	bool bringup = !st->bringup;
	st->target = prev_state;
	if (st->rollback)
		return;
	// With st->last null, a startup that fails in state 5 leaves st->state at 5; it becomes 4, and
	// the first teardown is that of 4. A teardown that fails in state 5 has left st->state at 4;
	// it becomes 5, and the first startup is that of 6.
	st->rollback = true;
	// The failed state itself was not done: start below it, unless a
	// multi-instance walk stopped part way through it.
	if (!st->last)
		st->state = (enum cpuhp_state)(st->bringup ? st->state - 1 : st->state + 1);
	// Stored only now, because the correction above needs the direction of the failed walk.
	st->bringup = bringup;
	cpuhp_update_dying(cpu, bringup);
}

void wait_for_ap_thread(struct cpuhp_cpu_state *st, bool bringup)
{
	wait_for_completion(bringup ? &st->done_up : &st->done_down);
}

void complete_ap_thread(struct cpuhp_cpu_state *st, bool bringup)
{
	complete(bringup ? &st->done_up : &st->done_down);
}

void __cpuhp_kick_ap(struct cpuhp_cpu_state *st)
{
	// A walk already at its target has nothing to run. A single callback does not depend on
	// st->state, so it goes ahead regardless.
	if (!st->single && st->state == st->target)
		return;
	// The thread writes result only after a callback, so without this a walk over empty rows would
	// report an old error.
	st->result = 0;
	// Fields first, then should_run: the thread reads in the other order.
	smp_mb();
	__atomic_store_n(&st->should_run, true, __ATOMIC_RELAXED);
	wake_up_process(st->thread);
	wait_for_ap_thread(st, st->bringup);
}

int cpuhp_kick_ap(unsigned int cpu, struct cpuhp_cpu_state *st, enum cpuhp_state target)
{
	enum cpuhp_state prev_state = cpuhp_set_state(cpu, st, target);
	__cpuhp_kick_ap(st);
	// Saved before the second kick, which clears st->result; the caller gets the error that caused
	// the rollback.
	int ret = st->result;
	if (ret) {
		cpuhp_reset_state(cpu, st, prev_state);
		__cpuhp_kick_ap(st);
	}
	return ret;
}

int cpuhp_kick_ap_work(unsigned int cpu)
{
	struct cpuhp_cpu_state *st = &cpuhp_cpu_states[cpu];
	return cpuhp_kick_ap(cpu, st, st->target);
}

// The hot-plug thread: one state per call while should_run stays set.
void cpuhp_thread_fun(unsigned int cpu)
{
	struct cpuhp_cpu_state *st = &cpuhp_cpu_states[cpu];
	bool bringup = st->bringup;
	enum cpuhp_state state;

	if (WARN_ON_ONCE(!__atomic_load_n(&st->should_run, __ATOMIC_RELAXED)))
		return;
	smp_mb();

	if (st->single) {
		state = st->cb_state;
		// Cleared before the callback, so this one call also signals completion.
		st->should_run = false;
	} else {
		// The call after the last row finds nothing left and turns should_run false, which is what
		// wakes the controller.
		st->should_run = cpuhp_next_state(bringup, &state, st, st->target);
		if (!st->should_run)
			goto end;
	}

	WARN_ON_ONCE(!cpuhp_is_ap_state(state));
	if (cpuhp_is_atomic_state(state)) {
		// A starting row reaches this thread when it is installed on a CPU already running, so
		// interrupts are disabled here to match the bring-up path.
		local_irq_disable();
		st->result = cpuhp_invoke_callback(cpu, state, bringup, st->node, &st->last);
		local_irq_enable();
		// Starting states must not fail.
		WARN_ON_ONCE(st->result);
	} else {
		st->result = cpuhp_invoke_callback(cpu, state, bringup, st->node, &st->last);
	}
	if (st->result) {
		// A failed rollback leaves the CPU where it stopped.
		WARN_ON_ONCE(st->rollback);
		// Ends the walk at the failure. st->state and st->last still tell the controller where it
		// stopped.
		st->should_run = false;
	}
end:
	// Completing has to be the last access to the record, since the woken controller may refill it
	// for the next kick.
	if (!st->should_run)
		complete_ap_thread(st, bringup);
}

int cpuhp_should_run(unsigned int cpu) { return __atomic_load_n(&cpuhp_cpu_states[cpu].should_run, __ATOMIC_RELAXED); }

struct task_struct *cpuhp_threads_store[NR_CPUS];

// Stores the thread where the kicks look for it. While the pointer is null,
// cpuhp_invoke_ap_callback() runs callbacks directly.
void cpuhp_create(unsigned int cpu)
{
	struct cpuhp_cpu_state *st = &cpuhp_cpu_states[cpu];
	init_completion(&st->done_up);
	init_completion(&st->done_down);
	st->thread = cpuhp_threads_store[cpu];
}

struct smp_hotplug_thread cpuhp_threads = {
	.store = cpuhp_threads_store,
	.list = {},
	.thread_should_run = cpuhp_should_run,
	.thread_fn = cpuhp_thread_fun,
	.create = cpuhp_create,
	.setup = nullptr,
	.cleanup = nullptr,
	.park = nullptr,
	.unpark = nullptr,
	.selfparking = true,
	.thread_comm = "cpuhp/%u",
};

// One state's callback for one CPU, where that state runs.
int cpuhp_invoke_ap_callback(unsigned int cpu, enum cpuhp_state state, bool bringup, struct hlist_node *node)
{
	struct cpuhp_cpu_state *st = &cpuhp_cpu_states[cpu];
	// Nothing is run for a CPU that is not online, and that counts as success.
	if (!cpu_online(cpu))
		return 0;
	if (!st->thread)
		return cpuhp_invoke_callback(cpu, state, bringup, node, nullptr);
	st->rollback = false;
	st->last = nullptr;
	// A null node makes the thread walk a multi-instance row's whole list, the one case that can
	// set st->last.
	st->node = node;
	st->bringup = bringup;
	st->cb_state = state;
	st->single = true;
	__cpuhp_kick_ap(st);
	int ret = st->result;
	// A multi-instance walk that stopped part way: undo what it did.
	if (ret && st->last) {
		st->rollback = true;
		st->bringup = !bringup;
		__cpuhp_kick_ap(st);
	}
	// cpuhp_set_state() resets last but not node. A stale node would make a later walk pass it to
	// multi-instance rows instead of running their lists.
	st->node = st->last = nullptr;
	return ret;
}

int cpuhp_issue_call(unsigned int cpu, enum cpuhp_state state, bool bringup, struct hlist_node *node)
{
	struct cpuhp_step *sp = cpuhp_get_step(state);
	if (cpuhp_step_empty(bringup, sp))
		return 0;
	int ret = cpuhp_is_ap_state(state) ? cpuhp_invoke_ap_callback(cpu, state, bringup, node)
					   : cpuhp_invoke_callback(cpu, state, bringup, node, nullptr);
	// A teardown has no way back, so it must return 0.
	BUG_ON(ret && !bringup);
	return ret;
}

// Undoes an installation on the CPUs before the one that failed.
void cpuhp_rollback_install(unsigned int failedcpu, enum cpuhp_state state, struct hlist_node *node)
{
	unsigned int cpu;
	for_each_cpu(cpu, cpu_present_mask) {
		// Relies on CPUs being visited in ascending order: after a failure on CPU 2, CPUs 0 and 1
		// are undone and the loop stops.
		if (cpu >= failedcpu)
			break;
		if (cpuhp_cpu_states[cpu].state >= state)
			cpuhp_issue_call(cpu, state, false, node);
	}
}

int cpuhp_reserve_state(enum cpuhp_state state)
{
	// Any state other than CPUHP_AP_ONLINE_DYN selects the prepare range, so callers check
	// cpuhp_dynamic() first. The marker state is itself the first slot of its range.
	enum cpuhp_state first = state == CPUHP_AP_ONLINE_DYN ? CPUHP_AP_ONLINE_DYN : CPUHP_BP_PREPARE_DYN;
	enum cpuhp_state end = state == CPUHP_AP_ONLINE_DYN ? CPUHP_AP_ONLINE_DYN_END : CPUHP_BP_PREPARE_DYN_END;
	for (int i = first; i <= end; i++)
		if (!cpuhp_hp_states.step[i].name)
			return i;
	WARN(1, "No more dynamic states available for CPU hotplug\n");
	return -ENOSPC;
}

bool cpuhp_dynamic(enum cpuhp_state state) { return state == CPUHP_AP_ONLINE_DYN || state == CPUHP_BP_PREPARE_DYN; }

// Fills one row and returns the reserved state for a dynamic request, 0 for a fixed one, or a
// negative error.
int cpuhp_store_callbacks(enum cpuhp_state state, const char *name, int (*startup)(unsigned int),
			  int (*teardown)(unsigned int), bool multi_instance)
{
	int ret = 0;
	if (name && cpuhp_dynamic(state)) {
		ret = cpuhp_reserve_state(state);
		if (ret < 0)
			return ret;
		state = (enum cpuhp_state)ret;
	}
	struct cpuhp_step *sp = cpuhp_get_step(state);
	// Clearing passes a null name, which skips both this test and the reservation above. That lets
	// cpuhp_clear_row() empty a slot whose number is also a dynamic marker.
	if (name && sp->name)
		return -EBUSY;
	sp->startup.single = startup;
	sp->teardown.single = teardown;
	sp->name = name;
	sp->multi_instance = multi_instance;
	INIT_HLIST_HEAD(&sp->list);
	return ret;
}

void cpuhp_clear_row(enum cpuhp_state state) { cpuhp_store_callbacks(state, nullptr, nullptr, nullptr, false); }

int cpuhp_up_callbacks(unsigned int cpu, struct cpuhp_cpu_state *st, enum cpuhp_state target)
{
	enum cpuhp_state prev_state = st->state;
	int ret = cpuhp_invoke_callback_range(true, cpu, st, target);
	// If __cpu_up() fails, st->state steps back below "cpu:bringup" and the rows under it are torn
	// down to prev_state. If a later row failed in the thread, the CPU stays at its idle-entry
	// state and is not torn down here.
	if (ret) {
		cpuhp_reset_state(cpu, st, prev_state);
		// Past "cpu:bringup" the thread has rolled back already.
		if (st->state <= CPUHP_BRINGUP_CPU)
			WARN_ON(cpuhp_invoke_callback_range(false, cpu, st, prev_state));
	}
	return ret;
}

int _cpu_up(unsigned int cpu, enum cpuhp_state target)
{
	struct cpuhp_cpu_state *st = &cpuhp_cpu_states[cpu];
	if (!cpu_present(cpu))
		return -EINVAL;
	if (st->state >= target)
		return 0;
	if (st->state == CPUHP_OFFLINE) {
		// Looked up before any row runs, so a missing idle task fails with nothing to undo.
		struct task_struct *idle = idle_thread_get(cpu);
		if (IS_ERR(idle))
			return PTR_ERR(idle);
	}
	cpuhp_tasks_frozen = false;
	// st->target keeps the full target even though the walk below stops at "cpu:bringup";
	// cpuhp_bringup_ap() reads it to know how far the thread must go.
	cpuhp_set_state(cpu, st, target);
	// The thread range was reached before: the thread goes on from there.
	if (st->state > CPUHP_BRINGUP_CPU)
		return cpuhp_kick_ap_work(cpu);
	return cpuhp_up_callbacks(cpu, st, target < CPUHP_BRINGUP_CPU ? target : CPUHP_BRINGUP_CPU);
}

// Waits for the new CPU's idle entry, then lets its thread do the rest.
int cpuhp_bringup_ap(unsigned int cpu)
{
	struct cpuhp_cpu_state *st = &cpuhp_cpu_states[cpu];
	// Signalled by cpuhp_online_idle() on the new CPU.
	wait_for_ap_thread(st, true);
	if (WARN_ON_ONCE(!cpu_online(cpu))) {
		irq_unlock_sparse();
		return -ECANCELED;
	}
	kthread_unpark(st->thread);
	irq_unlock_sparse();
	if (st->target <= CPUHP_AP_ONLINE_IDLE)
		return 0;
	// By now st->state is above "cpu:bringup", so the outer walk in cpuhp_up_callbacks() finds
	// nothing left when this returns.
	return cpuhp_kick_ap(cpu, st, st->target);
}

int bringup_cpu(unsigned int cpu)
{
	struct task_struct *idle = idle_thread_get(cpu);
	// No interrupt is allocated or freed while the CPU starts.
	irq_lock_sparse();
	int ret = __cpu_up(cpu, idle);
	if (ret) {
		irq_unlock_sparse();
		return ret;
	}
	// cpuhp_bringup_ap() releases the sparse lock taken above, on success and failure alike.
	return cpuhp_bringup_ap(cpu);
}

int finish_cpu(unsigned int cpu)
{
	struct task_struct *idle = idle_thread_get(cpu);
	// The idle task is moved to init_mm before the old reference is dropped, so it is not left
	// pointing at a freed address space.
	struct mm_struct *mm = idle->active_mm;
	if (mm != &init_mm)
		idle->active_mm = &init_mm;
	if (mm && atomic_dec_and_test(&mm->mm_count))
		__mmdrop(mm);
	return 0;
}

} // namespace

// --- installing and removing callbacks --------------------------------------

int __cpuhp_setup_state_cpuslocked(enum cpuhp_state state, const char *name, bool invoke,
				   int (*startup)(unsigned int cpu), int (*teardown)(unsigned int cpu),
				   bool multi_instance)
{
	if (cpuhp_cb_check(state) || !name)
		return -EINVAL;
	mutex_guard g(&cpuhp_state_mutex);
	int ret = cpuhp_store_callbacks(state, name, startup, teardown, multi_instance);
	bool dynstate = cpuhp_dynamic(state);
	// From here on state is the real row. It is also the return value, which the caller needs to
	// remove a dynamic state later.
	if (ret > 0 && dynstate) {
		state = (enum cpuhp_state)ret;
		ret = 0;
	}
	if (ret || !invoke || !startup)
		return ret ? ret : dynstate ? state : 0;

	unsigned int cpu;
	// CPUs below the row are skipped because they meet the callback when they come up. With CPU 0
	// online and CPU 1 offline, only CPU 0 is called now.
	for_each_cpu(cpu, cpu_present_mask) {
		if (cpuhp_cpu_states[cpu].state < state)
			continue;
		ret = cpuhp_issue_call(cpu, state, true, nullptr);
		if (ret) {
			if (teardown)
				cpuhp_rollback_install(cpu, state, nullptr);
			// Frees the row, so later bring-ups do not call it and the state can be installed
			// again.
			cpuhp_clear_row(state);
			return ret;
		}
	}
	return dynstate ? state : 0;
}

int __cpuhp_setup_state(enum cpuhp_state state, const char *name, bool invoke, int (*startup)(unsigned int cpu),
			int (*teardown)(unsigned int cpu), bool multi_instance)
{
	cpus_read_lock();
	int ret = __cpuhp_setup_state_cpuslocked(state, name, invoke, startup, teardown, multi_instance);
	cpus_read_unlock();
	return ret;
}

int __cpuhp_state_add_instance_cpuslocked(enum cpuhp_state state, struct hlist_node *node, bool invoke)
{
	if (cpuhp_cb_check(state))
		return -EINVAL;
	struct cpuhp_step *sp = cpuhp_get_step(state);
	if (!sp->multi_instance)
		return -EINVAL;
	mutex_guard g(&cpuhp_state_mutex);
	if (invoke && sp->startup.multi) {
		unsigned int cpu;
		for_each_cpu(cpu, cpu_present_mask) {
			if (cpuhp_cpu_states[cpu].state < state)
				continue;
			int ret = cpuhp_issue_call(cpu, state, true, node);
			if (ret) {
				if (sp->teardown.multi)
					cpuhp_rollback_install(cpu, state, node);
				return ret;
			}
		}
	}
	// Linked only after the startups have succeeded, so a failed add leaves the list as it was.
	// CPUs that come up later find the node here.
	hlist_add_head(node, &sp->list);
	return 0;
}

int __cpuhp_state_add_instance(enum cpuhp_state state, struct hlist_node *node, bool invoke)
{
	cpus_read_lock();
	int ret = __cpuhp_state_add_instance_cpuslocked(state, node, invoke);
	cpus_read_unlock();
	return ret;
}

int __cpuhp_state_remove_instance(enum cpuhp_state state, struct hlist_node *node, bool invoke)
{
	BUG_ON(cpuhp_cb_check(state));
	struct cpuhp_step *sp = cpuhp_get_step(state);
	if (!sp->multi_instance)
		return -EINVAL;
	cpus_read_lock();
	{
		mutex_guard g(&cpuhp_state_mutex);
		if (invoke && sp->teardown.multi) {
			unsigned int cpu;
			for_each_cpu(cpu, cpu_present_mask)
				if (cpuhp_cpu_states[cpu].state >= state)
					cpuhp_issue_call(cpu, state, false, node);
		}
		// Unlinked after the teardowns; from then on the walks no longer reach the node.
		hlist_del(node);
	}
	cpus_read_unlock();
	return 0;
}

void __cpuhp_remove_state_cpuslocked(enum cpuhp_state state, bool invoke)
{
	// Setup refuses these states with -EINVAL; removal only warns.
	if (WARN(cpuhp_cb_check(state), "cpuhp: removing invalid state %d\n", state))
		return;
	struct cpuhp_step *sp = cpuhp_get_step(state);
	mutex_guard g(&cpuhp_state_mutex);
	if (sp->multi_instance) {
		// Multi-instance rows never run tear-downs here.
		WARN(!hlist_empty(&sp->list), "Error: Removing state %d which has instances left.\n", state);
	} else if (invoke && sp->teardown.single) {
		unsigned int cpu;
		for_each_cpu(cpu, cpu_present_mask)
			if (cpuhp_cpu_states[cpu].state >= state)
				cpuhp_issue_call(cpu, state, false, nullptr);
	}
	cpuhp_clear_row(state);
}

void __cpuhp_remove_state(enum cpuhp_state state, bool invoke)
{
	cpus_read_lock();
	__cpuhp_remove_state_cpuslocked(state, invoke);
	cpus_read_unlock();
}

// --- bringing CPUs up -------------------------------------------------------

void cpu_maps_update_begin(void) __no_thread_safety_analysis { mutex_lock(&cpu_add_remove_lock); }
void cpu_maps_update_done(void) __no_thread_safety_analysis { mutex_unlock(&cpu_add_remove_lock); }

int cpu_up(unsigned int cpu, enum cpuhp_state target)
{
	// Also keeps the index inside cpuhp_cpu_states.
	if (cpu >= NR_CPUS || !cpu_possible(cpu)) {
		pr_err("can't online cpu %d because it is not configured as may-hotadd at boot time\n", cpu);
		return -EINVAL;
	}
	cpu_maps_update_begin();
	int err = _cpu_up(cpu, target);
	cpu_maps_update_done();
	return err;
}

int bringup_hibernate_cpu(unsigned int sleep_cpu)
{
	if (cpu_online(sleep_cpu))
		return 0;
	pr_info("Hibernated on a CPU that is offline! Bringing CPU up.\n");
	int ret = cpu_up(sleep_cpu, CPUHP_ONLINE);
	if (ret) {
		pr_err("Failed to bring hibernate-CPU up!\n");
		return ret;
	}
	return 0;
}

void bringup_nonboot_cpus(unsigned int max_cpus)
{
	unsigned int cpu, n = 0;
	for_each_cpu(cpu, cpu_present_mask) {
		// n counts the boot CPU too, whose cpu_up() returns 0 at once when its state is already
		// CPUHP_ONLINE. With CPUs 0 to 3 present and max_cpus 2, CPUs 0 and 1 are tried and the
		// loop stops at 2.
		if (n++ >= max_cpus)
			break;
		if (cpu_up(cpu, CPUHP_ONLINE)) {
			struct cpuhp_cpu_state *st = &cpuhp_cpu_states[cpu];
			if (st->state <= CPUHP_BRINGUP_CPU)
				WARN_ON(cpuhp_invoke_callback_range(false, cpu, st, CPUHP_OFFLINE));
		}
	}
}

void notify_cpu_starting(unsigned int cpu)
{
	struct cpuhp_cpu_state *st = &cpuhp_cpu_states[cpu];
	// Stops at "ap:online" at the latest, because the later rows belong to the thread.
	enum cpuhp_state target = st->target < CPUHP_AP_ONLINE ? st->target : CPUHP_AP_ONLINE;
	rcutree_report_cpu_starting(cpu);
	set_bit(cpu, cpus_booted_once_mask.bits);
	// Runs with nofail: a starting CPU does not roll back here, so each remaining row gets its
	// call.
	__cpuhp_invoke_callback_range(true, cpu, st, target, true);
}

void cpuhp_online_idle(enum cpuhp_state state)
{
	// The boot CPU's idle entry passes another state.
	if (state != CPUHP_AP_ONLINE_IDLE)
		return;
	unsigned int cpu = (unsigned int)smp_processor_id();
	struct cpuhp_cpu_state *st = &cpuhp_cpu_states[cpu];
	// The stopper first, before anything else is scheduled here.
	stop_machine_unpark((int)cpu);
	// Set before the completion, because the woken controller starts its next walk from this
	// state.
	st->state = CPUHP_AP_ONLINE_IDLE;
	complete_ap_thread(st, true);
}

void cpuhp_threads_init(void)
{
	unsigned int cpu;
	for_each_possible_cpu(cpu) {
		init_completion(&cpuhp_cpu_states[cpu].done_up);
		init_completion(&cpuhp_cpu_states[cpu].done_down);
	}
	BUG_ON(smpboot_register_percpu_thread(&cpuhp_threads));
	// Unparks the calling CPU's thread only; for the others cpuhp_bringup_ap() does it.
	kthread_unpark(cpuhp_cpu_states[smp_processor_id()].thread);
}

// --- the CPU masks ----------------------------------------------------------

void set_cpu_online(unsigned int cpu, bool online)
{
	if (online) {
		// The count changes only when the bit flips, so marking a CPU online twice counts it once.
		if (!test_and_set_bit(cpu, __cpu_online_mask.bits))
			atomic_inc(&__num_online_cpus);
	} else {
		if (test_and_clear_bit(cpu, __cpu_online_mask.bits))
			atomic_dec(&__num_online_cpus);
	}
}

void init_cpu_present(const struct cpumask *src) { cpumask_copy(&__cpu_present_mask, src); }
void init_cpu_possible(const struct cpumask *src) { cpumask_copy(&__cpu_possible_mask, src); }

void init_cpu_online(const struct cpumask *src)
{
	cpumask_copy(&__cpu_online_mask, src);
	// Sets the count from the mask itself: a mask with CPUs 0, 1 and 3 gives 3.
	atomic_set(&__num_online_cpus, (int)cpumask_weight(src));
}

void boot_cpu_init(void)
{
	unsigned int cpu = (unsigned int)smp_processor_id();
	set_cpu_online(cpu, true);
	set_bit(cpu, __cpu_active_mask.bits);
	set_bit(cpu, __cpu_present_mask.bits);
	set_bit(cpu, __cpu_possible_mask.bits);
	__boot_cpu_id = cpu;
}

void boot_cpu_hotplug_init(void)
{
	unsigned int cpu = (unsigned int)smp_processor_id();
	set_bit(cpu, cpus_booted_once_mask.bits);
	// The boot CPU did not walk the table. Setting its state directly makes installers run
	// callbacks on it and makes cpu_up() return at once.
	cpuhp_cpu_states[cpu].state = CPUHP_ONLINE;
	cpuhp_cpu_states[cpu].target = CPUHP_ONLINE;
}

// --- mitigations ------------------------------------------------------------

namespace {

enum cpu_mitigations { CPU_MITIGATIONS_OFF, CPU_MITIGATIONS_AUTO, CPU_MITIGATIONS_AUTO_NOSMT };
constinit enum cpu_mitigations cpu_mitigations = CPU_MITIGATIONS_AUTO;

// An unknown word leaves the setting unchanged, and the result is 0 in each case.
__init int mitigations_parse_cmdline(char *arg)
{
	if (!arg)
		return 0;
	if (!strcmp(arg, "off"))
		cpu_mitigations = CPU_MITIGATIONS_OFF;
	else if (!strcmp(arg, "auto"))
		cpu_mitigations = CPU_MITIGATIONS_AUTO;
	else if (!strcmp(arg, "auto,nosmt"))
		cpu_mitigations = CPU_MITIGATIONS_AUTO_NOSMT;
	else
		pr_crit("Unsupported mitigations=%s, system may still be vulnerable\n", arg);
	return 0;
}

} // namespace

early_param("mitigations", mitigations_parse_cmdline);

bool cpu_mitigations_off(void) { return cpu_mitigations == CPU_MITIGATIONS_OFF; }
bool cpu_mitigations_auto_nosmt(void) { return cpu_mitigations == CPU_MITIGATIONS_AUTO_NOSMT; }

KERNEL_END
