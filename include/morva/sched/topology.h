// CPU partitions for the scheduler: what the cpuset controller and CPU
// activation ask of the domain code.
#pragma once
#include "morva/cpumask.h"

KERNEL_BEGIN

struct task_struct;

// Per-partition attributes; relax_domain_level -1 keeps the boot default.
struct sched_domain_attr {
	int relax_domain_level;
};
#define SD_ATTR_INIT {-1}

cpumask_var_t *alloc_sched_domains(unsigned int ndoms);
void free_sched_domains(cpumask_var_t doms[], unsigned int ndoms);
void partition_sched_domains(int ndoms_new, cpumask_var_t doms_new[], struct sched_domain_attr *dattr_new);
void partition_sched_domains_locked(int ndoms_new, cpumask_var_t doms_new[], struct sched_domain_attr *dattr_new);
int sched_init_domains(const struct cpumask *cpu_map);
int setup_relax_domain_level(char *str);
// The cpuset controller's answers; all CPUs until the controller exists.
void cpuset_cpus_allowed(struct task_struct *p, struct cpumask *mask);
bool cpuset_cpumask_can_shrink(const struct cpumask *cur, const struct cpumask *trial);
int task_can_attach(struct task_struct *p);
// After a CPU becomes active: one partition of the active CPUs.
void cpuset_update_active_cpus(void);

KERNEL_END
