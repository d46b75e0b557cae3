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

extern struct cpuhp_cpu_state cpuhp_cpu_states[NR_CPUS];

// A row of the state table: taken when it has a name.
struct cpuhp_step {
	const char *name;
	union cb {
		int (*single)(unsigned int cpu);
		int (*multi)(unsigned int cpu, struct hlist_node *node);
	} startup, teardown;
	struct hlist_head list; // instances, newest first
	bool multi_instance;
};

struct cpuhp_step *cpuhp_get_step(enum cpuhp_state state);
// The state of the row with that name, or -ENOENT.
int cpuhp_find_state(const char *name);

KERNEL_END
