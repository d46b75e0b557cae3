// Per-CPU hot-plug threads: a service describes a thread set once; the
// framework keeps one thread per CPU, bound to it, parked while the CPU is
// not up and unparked when it comes online. Also the per-CPU idle tasks
// that bring-up hands to the architecture.
#pragma once
#include "morva/types.h"
#include "morva/list.h"
#include "morva/nr_cpus.h"

KERNEL_BEGIN

struct task_struct;

struct smp_hotplug_thread {
	struct task_struct **store; // NR_CPUS slots: each CPU's thread
	struct list_head list;
	int (*thread_should_run)(unsigned int cpu);
	void (*thread_fn)(unsigned int cpu);
	void (*create)(unsigned int cpu);
	void (*setup)(unsigned int cpu);
	void (*cleanup)(unsigned int cpu, bool online);
	void (*park)(unsigned int cpu);
	void (*unpark)(unsigned int cpu);
	bool selfparking;
	const char *thread_comm;
};

int smpboot_register_percpu_thread(struct smp_hotplug_thread *plug_thread);
void smpboot_unregister_percpu_thread(struct smp_hotplug_thread *plug_thread);
int smpboot_create_threads(unsigned int cpu);
int smpboot_unpark_threads(unsigned int cpu);
int smpboot_park_threads(unsigned int cpu);

extern struct task_struct *idle_threads[NR_CPUS];
void idle_thread_set_boot_cpu(void);
void idle_threads_init(void);
struct task_struct *idle_thread_get(unsigned int cpu);

KERNEL_END
