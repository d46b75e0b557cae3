// The hot-plug core's per-CPU record, shared with its tests.
#pragma once
#include "morva/completion.h"
#include "morva/cpuhotplug.h"
#include "morva/list.h"
#include "morva/nr_cpus.h"

KERNEL_BEGIN

struct task_struct;

struct cpuhp_cpu_state {
	enum cpuhp_state state;  // the last state whose callback has run
	enum cpuhp_state target; // the state being driven to
	struct task_struct *thread; // "cpuhp/%u"
	bool should_run;
	bool rollback;
	bool single;
	bool bringup;
	struct hlist_node *node;
	struct hlist_node *last;
	enum cpuhp_state cb_state;
	int result;
	struct completion done_up;
	struct completion done_down;
};

extern struct cpuhp_cpu_state cpuhp_state[NR_CPUS];

KERNEL_END
