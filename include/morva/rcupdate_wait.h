// Synchronous waits built on callback-queueing functions: a record on the
// waiter's stack whose callback completes the wait.
#pragma once
#include "morva/rcupdate.h"
#include "morva/completion.h"

KERNEL_BEGIN

// A synchronous wait through a callback-queueing function.
struct rcu_synchronize {
	struct callback_head head;
	struct completion completion;
};
typedef void (*call_rcu_func_t)(struct callback_head *head, rcu_callback_t func);
void wakeme_after_rcu(struct callback_head *head);
void __wait_rcu_gp(bool checktiny, unsigned int state, int n, call_rcu_func_t *crcu_array,
		   struct rcu_synchronize *rs_array);

KERNEL_END
