// CPU stoppers and stop-machine. Each CPU's "migration/%u" thread runs in
// the stop class, so work queued to it preempts everything on that CPU;
// stop-machine makes every online CPU spin in lockstep with interrupts off
// while a function runs on the chosen ones.
#pragma once
#include "morva/types.h"
#include "morva/list.h"

KERNEL_BEGIN

struct cpumask;
struct task_struct;
struct stop_done_tracker;

typedef int (*cpu_stop_fn_t)(void *arg);

struct cpu_stop_work {
	struct list_head list;
	cpu_stop_fn_t fn;
	unsigned long caller;
	void *arg;
	struct stop_done_tracker *done;
};

int stop_one_cpu(unsigned int cpu, cpu_stop_fn_t fn, void *arg);
bool stop_one_cpu_nowait(unsigned int cpu, cpu_stop_fn_t fn, void *arg, struct cpu_stop_work *work_buf);
int stop_two_cpus(unsigned int cpu1, unsigned int cpu2, cpu_stop_fn_t fn, void *arg);
int stop_machine(cpu_stop_fn_t fn, void *data, const struct cpumask *cpus);
int stop_machine_cpuslocked(cpu_stop_fn_t fn, void *data, const struct cpumask *cpus);
int stop_machine_from_inactive_cpu(cpu_stop_fn_t fn, void *data, const struct cpumask *cpus);
void stop_machine_park(int cpu);
void stop_machine_unpark(int cpu);
void print_stop_info(const char *log_lvl, struct task_struct *task);
void cpu_stop_init(void);

KERNEL_END
