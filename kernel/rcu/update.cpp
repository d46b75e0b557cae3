// What every RCU flavour shares: whether grace periods are expedited, the
// boot phases, synchronous waits through callback-queueing functions, and
// the boot announcement of unusual settings.
#define MODULE_PARAM_PREFIX "rcupdate."
#include "tree.h"
#include "morva/rcupdate_wait.h"
#include "morva/sched.h"
#include "morva/printk.h"
#include "morva/init.h"
#include "morva/moduleparam.h"

// Decides whether grace periods run expedited or normal, and lets a caller block until several
// callback-queueing functions have each called back. The choice rests on the settings below and on
// a nesting count that starts raised and is dropped by rcu_end_inkernel_boot. A synchronous wait
// queues wakeme_after_rcu through each distinct function, then sleeps on the matching completions.
KERNEL_BEGIN

int rcu_expedited;
int rcu_normal;
int rcu_normal_after_boot;
int rcu_cpu_stall_ftrace_dump;
int rcu_cpu_stall_suppress;
// rcupdate_announce_bootup_oddness compares with the literal 21, so a new default here must change
// there too; the same holds for the 60000 below.
int rcu_cpu_stall_timeout = 21;
int rcu_exp_cpu_stall_timeout;
int rcu_cpu_stall_cputime;
bool rcu_exp_stall_task_details;
int rcu_cpu_stall_suppress_at_boot;
int rcu_task_stall_timeout = 60000;
int rcu_task_stall_info_mult = 3;

module_param(rcu_expedited, int, 0444);
module_param(rcu_normal, int, 0444);
module_param(rcu_normal_after_boot, int, 0444);
module_param(rcu_cpu_stall_ftrace_dump, int, 0644);
module_param(rcu_cpu_stall_suppress, int, 0644);
module_param(rcu_cpu_stall_timeout, int, 0644);
module_param(rcu_exp_cpu_stall_timeout, int, 0644);
module_param(rcu_cpu_stall_cputime, int, 0644);
module_param(rcu_exp_stall_task_details, bool, 0644);
module_param(rcu_cpu_stall_suppress_at_boot, int, 0444);

namespace {
// Starts at 1: every grace period is expedited until in-kernel boot ends.
atomic_t rcu_expedited_nesting = ATOMIC_INIT(1);
bool rcu_boot_ended;
} // namespace

bool rcu_gp_is_normal(void)
{
	// While the scheduler state is still RCU_SCHEDULER_INIT the answer is false even with
	// rcu_normal set.
	return READ_ONCE(rcu_normal) && READ_ONCE(rcu_scheduler_active) != RCU_SCHEDULER_INIT;
}

// Requests nest: two rcu_expedite_gp calls need two rcu_unexpedite_gp calls. A nonzero
// rcu_expedited wins whatever the count is.
bool rcu_gp_is_expedited(void) { return rcu_expedited || atomic_read(&rcu_expedited_nesting); }
void rcu_expedite_gp(void) { atomic_inc(&rcu_expedited_nesting); }
void rcu_unexpedite_gp(void) { atomic_dec(&rcu_expedited_nesting); }

bool rcu_inkernel_boot_has_ended(void) { return READ_ONCE(rcu_boot_ended); }

void rcu_end_inkernel_boot(void)
{
	// Drops the initial 1 of the count, so this must run once: a second call could take it from 0
	// to -1, which is nonzero and reads as expedited again.
	rcu_unexpedite_gp();
	if (rcu_normal_after_boot)
		WRITE_ONCE(rcu_normal, 1);
	WRITE_ONCE(rcu_boot_ended, true);
}

bool rcu_async_should_hurry(void) { return true; }
void rcu_async_hurry(void) {}
void rcu_async_relax(void) {}

unsigned long get_completed_synchronize_rcu(void) { return GP_COOKIE_DONE; }

void wakeme_after_rcu(struct callback_head *head)
{
	struct rcu_synchronize *rcu = container_of(head, struct rcu_synchronize, head);
	complete(&rcu->completion);
}

void __wait_rcu_gp(bool checktiny, unsigned int state, int n, call_rcu_func_t *crcu_array,
		   struct rcu_synchronize *rs_array)
{
	// One wait per distinct function.
	auto skip = [&](int i) {
		if (checktiny && crcu_array[i] == call_rcu)
			return true;
		for (int j = 0; j < i; j++)
			if (crcu_array[j] == crcu_array[i])
				return true;
		return false;
	};
	// Queue everything before waiting on anything, so that the grace periods can overlap. With {A,
	// B, A}, entries 0 and 1 are queued and waited on while entry 2 stays uninitialised, so both
	// loops must apply the same skip test.
	for (int i = 0; i < n; i++) {
		if (checktiny && crcu_array[i] == call_rcu) {
			cond_resched();
			continue;
		}
		if (skip(i))
			continue;
		init_completion(&rs_array[i].completion);
		crcu_array[i](&rs_array[i].head, wakeme_after_rcu);
	}
	for (int i = 0; i < n; i++)
		if (!skip(i))
			wait_for_completion_state(&rs_array[i].completion, state);
}

int rcu_set_runtime_mode(void)
{
	rcu_test_sync_prims();
	rcu_scheduler_active = RCU_SCHEDULER_RUNNING;
	return 0;
}
core_initcall(rcu_set_runtime_mode);

void rcu_test_sync_prims(void) {}
void rcu_early_boot_tests(void) {}

void rcupdate_announce_bootup_oddness(void)
{
	if (rcu_normal)
		pr_info("\tNo expedited grace period (rcu_normal).\n");
	else if (rcu_normal_after_boot)
		pr_info("\tNo expedited grace period (rcu_normal_after_boot).\n");
	else if (rcu_expedited)
		pr_info("\tAll grace periods are expedited (rcu_expedited).\n");
	if (rcu_cpu_stall_suppress)
		pr_info("\tRCU CPU stall warnings suppressed (rcu_cpu_stall_suppress).\n");
	if (rcu_cpu_stall_timeout != 21)
		pr_info("\tRCU CPU stall warnings timeout set to %d (rcu_cpu_stall_timeout).\n", rcu_cpu_stall_timeout);
	if (rcu_task_stall_timeout != 60000)
		pr_info("\tTasks-RCU CPU stall warnings timeout set to %d (rcu_task_stall_timeout).\n",
			rcu_task_stall_timeout);
	// A multiplier of 0 becomes 1 and 25 becomes 10; the clamped value is written back for later
	// readers.
	int mult = rcu_task_stall_info_mult < 1 ? 1 : rcu_task_stall_info_mult > 10 ? 10 : rcu_task_stall_info_mult;
	if (mult != rcu_task_stall_info_mult) {
		pr_info("\tTasks-RCU CPU stall info multiplier clamped to %d (rcu_task_stall_info_mult).\n", mult);
		rcu_task_stall_info_mult = mult;
	}
	pr_info("\tRude variant of Tasks RCU enabled.\n");
	pr_info("\tTracing variant of Tasks RCU enabled.\n");
}

KERNEL_END
