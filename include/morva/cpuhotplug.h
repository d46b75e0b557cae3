// CPU hot-plug states. Bringing a CPU up runs the start-up callbacks of the
// states in ascending order: the preparation states on the controlling CPU,
// the starting states on the new CPU with interrupts disabled, the online
// states in its "cpuhp/%u" thread. Tear-downs run in descending order, here
// only to roll back a failed bring-up or installation.
#pragma once
#include "morva/types.h"

KERNEL_BEGIN

enum cpuhp_state {
	CPUHP_INVALID = -1,
	CPUHP_OFFLINE = 0,
	// Preparation: on the controlling CPU, before the new one exists.
	CPUHP_CREATE_THREADS = 1,
	CPUHP_PERF_PREPARE = 2,
	CPUHP_ZCOMP_PREPARE = 11,
	CPUHP_MM_WRITEBACK_DEAD = 13,
	CPUHP_MM_VMSTAT_DEAD = 14,
	CPUHP_SOFTIRQ_DEAD = 15,
	CPUHP_BLOCK_SOFTIRQ_DEAD = 21,
	CPUHP_BIO_DEAD = 22,
	CPUHP_BLK_MQ_DEAD = 25,
	CPUHP_FS_BUFF_DEAD = 26,
	CPUHP_PRINTK_DEAD = 27,
	CPUHP_MM_MEMCQ_DEAD = 28,
	CPUHP_PERCPU_CNT_DEAD = 29,
	CPUHP_RADIX_DEAD = 30,
	CPUHP_PAGE_ALLOC = 31,
	CPUHP_NET_DEV_DEAD = 32,
	CPUHP_RANDOM_PREPARE = 37,
	CPUHP_WORKQUEUE_PREP = 38,
	CPUHP_HRTIMERS_PREPARE = 40,
	CPUHP_SMPCFD_PREPARE = 42,
	CPUHP_RELAY_PREPARE = 43,
	CPUHP_RCUTREE_PREP = 45,
	CPUHP_TOPOLOGY_PREPARE = 53,
	CPUHP_TRACE_RB_PREPARE = 56,
	CPUHP_MM_ZS_PREPARE = 57,
	CPUHP_MM_ZSWP_POOL_PREPARE = 58,
	CPUHP_TIMERS_PREPARE = 61,
	CPUHP_TMIGR_PREPARE = 62,
	CPUHP_BP_PREPARE_DYN = 64,
	CPUHP_BP_PREPARE_DYN_END = 84,
	CPUHP_BRINGUP_CPU = 86,
	// Starting: on the new CPU, interrupts disabled; must not fail.
	CPUHP_AP_IDLE_DEAD = 87,
	CPUHP_AP_OFFLINE = 88,
	CPUHP_AP_SCHED_STARTING = 90,
	CPUHP_AP_RCUTREE_DYING = 91,
	CPUHP_AP_IRQ_GIC_STARTING = 93,
	CPUHP_AP_IRQ_BCM2836_STARTING = 97,
	CPUHP_AP_ARM_VFP_STARTING = 109,
	CPUHP_AP_PERF_ARM_STARTING = 113,
	CPUHP_AP_ARM_ARCH_TIMER_STARTING = 117,
	CPUHP_AP_ARM_ARCH_TIMER_EVTSTRM_STARTING = 118,
	CPUHP_AP_DUMMY_TIMER_STARTING = 133,
	CPUHP_AP_SMPCFD_DYING = 139,
	CPUHP_AP_HRTIMERS_DYING = 140,
	CPUHP_AP_TICK_DYING = 141,
	CPUHP_AP_ONLINE = 144,
	CPUHP_TEARDOWN_CPU = 145,
	// Reached by the new CPU's idle entry.
	CPUHP_AP_ONLINE_IDLE = 146,
	// Online: in the CPU's hot-plug thread.
	CPUHP_AP_SCHED_WAIT_EMPTY = 149,
	CPUHP_AP_SMPBOOT_THREADS = 150,
	CPUHP_AP_IRQ_AFFINITY_ONLINE = 151,
	CPUHP_AP_BLK_MQ_ONLINE = 152,
	CPUHP_AP_PERF_ONLINE = 155,
	CPUHP_AP_TMIGR_ONLINE = 186,
	CPUHP_AP_WATCHDOG_ONLINE = 187,
	CPUHP_AP_WORKQUEUE_ONLINE = 188,
	CPUHP_AP_RANDOM_ONLINE = 189,
	CPUHP_AP_RCUTREE_ONLINE = 190,
	CPUHP_AP_BASE_CACHEINFO_ONLINE = 191,
	CPUHP_AP_ONLINE_DYN = 192,
	CPUHP_AP_ONLINE_DYN_END = 232,
	CPUHP_AP_ACTIVE = 235,
	CPUHP_ONLINE = 236,
};
static_assert(CPUHP_BP_PREPARE_DYN_END - CPUHP_BP_PREPARE_DYN + 1 == 21);
static_assert(CPUHP_AP_ONLINE_DYN_END - CPUHP_AP_ONLINE_DYN + 1 == 41);

struct hlist_node;

// A negative error, 0, or for a dynamic state the state allocated. With
// invoke, the start-up runs at once on every present CPU at or past it.
int __cpuhp_setup_state(enum cpuhp_state state, const char *name, bool invoke, int (*startup)(unsigned int cpu),
			int (*teardown)(unsigned int cpu), bool multi_instance);
int __cpuhp_setup_state_cpuslocked(enum cpuhp_state state, const char *name, bool invoke,
				   int (*startup)(unsigned int cpu), int (*teardown)(unsigned int cpu),
				   bool multi_instance);
int __cpuhp_state_add_instance(enum cpuhp_state state, struct hlist_node *node, bool invoke);
int __cpuhp_state_add_instance_cpuslocked(enum cpuhp_state state, struct hlist_node *node, bool invoke);
int __cpuhp_state_remove_instance(enum cpuhp_state state, struct hlist_node *node, bool invoke);
void __cpuhp_remove_state(enum cpuhp_state state, bool invoke);
void __cpuhp_remove_state_cpuslocked(enum cpuhp_state state, bool invoke);

inline int cpuhp_setup_state(enum cpuhp_state state, const char *name, int (*startup)(unsigned int cpu),
			     int (*teardown)(unsigned int cpu))
{
	return __cpuhp_setup_state(state, name, true, startup, teardown, false);
}
inline int cpuhp_setup_state_nocalls(enum cpuhp_state state, const char *name, int (*startup)(unsigned int cpu),
				     int (*teardown)(unsigned int cpu))
{
	return __cpuhp_setup_state(state, name, false, startup, teardown, false);
}
inline int cpuhp_setup_state_cpuslocked(enum cpuhp_state state, const char *name, int (*startup)(unsigned int cpu),
					int (*teardown)(unsigned int cpu))
{
	return __cpuhp_setup_state_cpuslocked(state, name, true, startup, teardown, false);
}
// Multi-instance states: the callbacks take the instance's node.
inline int cpuhp_setup_state_multi(enum cpuhp_state state, const char *name,
				   int (*startup)(unsigned int cpu, struct hlist_node *node),
				   int (*teardown)(unsigned int cpu, struct hlist_node *node))
{
	// The row keeps both shapes in one slot; multi_instance says which.
	using single_fn = int (*)(unsigned int);
	return __cpuhp_setup_state(state, name, false, reinterpret_cast<single_fn>(reinterpret_cast<void (*)()>(startup)),
				   reinterpret_cast<single_fn>(reinterpret_cast<void (*)()>(teardown)), true);
}
inline int cpuhp_state_add_instance(enum cpuhp_state state, struct hlist_node *node)
{
	return __cpuhp_state_add_instance(state, node, true);
}
inline int cpuhp_state_add_instance_nocalls(enum cpuhp_state state, struct hlist_node *node)
{
	return __cpuhp_state_add_instance(state, node, false);
}
inline int cpuhp_state_remove_instance(enum cpuhp_state state, struct hlist_node *node)
{
	return __cpuhp_state_remove_instance(state, node, true);
}
inline int cpuhp_state_remove_instance_nocalls(enum cpuhp_state state, struct hlist_node *node)
{
	return __cpuhp_state_remove_instance(state, node, false);
}
inline void cpuhp_remove_state(enum cpuhp_state state) { __cpuhp_remove_state(state, true); }
inline void cpuhp_remove_state_nocalls(enum cpuhp_state state) { __cpuhp_remove_state(state, false); }
inline void cpuhp_remove_multi_state(enum cpuhp_state state) { __cpuhp_remove_state(state, false); }

// Bring-up and the CPU masks.
struct device;
int cpu_up(unsigned int cpu, enum cpuhp_state target);
int add_cpu(unsigned int cpu);
int cpu_device_up(struct device *dev);
int bringup_hibernate_cpu(unsigned int sleep_cpu);
void notify_cpu_starting(unsigned int cpu);
void cpuhp_online_idle(enum cpuhp_state state);
void cpuhp_threads_init(void);
void bringup_nonboot_cpus(unsigned int max_cpus);
void cpu_maps_update_begin(void);
void cpu_maps_update_done(void);
inline void cpus_read_lock(void) {}
inline void cpus_read_unlock(void) {}

struct cpumask;
void set_cpu_online(unsigned int cpu, bool online);
void init_cpu_present(const struct cpumask *src);
void init_cpu_possible(const struct cpumask *src);
void init_cpu_online(const struct cpumask *src);
void boot_cpu_init(void);
void boot_cpu_hotplug_init(void);
extern struct cpumask cpus_booted_once_mask;
extern struct cpumask __cpu_enabled_mask;
extern unsigned int __boot_cpu_id;
extern bool cpuhp_tasks_frozen;

// "mitigations=": 0 off, 1 auto, 2 auto without SMT.
bool cpu_mitigations_off(void);
bool cpu_mitigations_auto_nosmt(void);

KERNEL_END
