// See hotplug.h.
#include "support/hotplug.h"
#include "support/rcu.h"
#include "process/process_init.h"
#include "../../kernel/cpuhp_internal.h"
#include "morva/cpuhotplug.h"
#include "morva/kthread.h"
#include "morva/pid.h"
#include "morva/sched.h"
#include "morva/sched/task.h"
#include "morva/smp.h"
#include "morva/smpboot.h"
#include "morva/stop_machine.h"
#include "morva/workqueue.h"

namespace k = kernel;

namespace morva_test {

void kthreadd_start()
{
	static bool once;
	if (once)
		return;
	once = true;
	process_init();
	k::call_function_init();
	k::pid_t pid = k::kernel_thread(k::kthreadd, nullptr, "kthreadd", (unsigned long)(k::SHARE_FS | k::SHARE_FILES));
	k::kthreadd_task = k::find_task_by_vpid(pid);
}

board::config hotplug_config(int ncpus)
{
	board::config cfg;
	cfg.ncpus = ncpus;
	cfg.secondary_wait = true;
	return cfg;
}

unsigned hotplug_boot(unsigned max_cpus)
{
	static bool once;
	if (!once) {
		once = true;
		process_init();
		k::boot_cpu_hotplug_init();
		for (unsigned c = 1; c < k::NR_CPUS; c++)
			k::idle_threads[c] = k::idle_task(int(c));
		// RCU, kthreadd and the grace-period kthread, as start-up runs them
		// before the other CPUs.
		rcu_boot();
		if (!k::kthreadd_task)
			return 0;
		k::cpu_stop_init();
		// Workers exist from here on, as after start-up's workqueue_init.
		k::workqueue_init_early();
		k::workqueue_init();
		// The boot bring-up: the "cpuhp/%u" threads, then the CPUs.
		k::setup_max_cpus = max_cpus;
		k::smp_init();
		return k::num_online_cpus();
	} else {
		// The CPUs of the last machine went down with it.
		for (unsigned c = 1; c < k::NR_CPUS; c++) {
			k::cpuhp_cpu_states[c].state = k::CPUHP_OFFLINE;
			k::cpuhp_cpu_states[c].target = k::CPUHP_OFFLINE;
		}
	}
	k::bringup_nonboot_cpus(max_cpus);
	return k::num_online_cpus();
}

} // namespace morva_test
