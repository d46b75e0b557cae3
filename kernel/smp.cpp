// Cross-CPU function calls: call records on each CPU's lock-less queue, an
// interrupt only when the queue was empty, the queue run from the target's
// interrupt (synchronous records first), the CPU-count boot options and the
// boot bring-up of the secondary CPUs.
#define pr_fmt(fmt) "smp: " fmt
#include "morva/smp.h"
#include "morva/cpuhotplug.h"
#include "morva/errno.h"
#include "morva/init.h"
#include "morva/irq_work.h"
#include "morva/kstrtox.h"
#include "morva/panic.h"
#include "morva/preempt.h"
#include "morva/printk.h"
#include "morva/slab.h"
#include "morva/smpboot.h"
#include "smp_internal.h"
#include "asm/barrier.h"
#include "asm/irqflags.h"

KERNEL_BEGIN

// The scheduler's: whether a queued record needs an interrupt (not for a
// CPU polling in idle), and the remote wake-ups the queue hands back.
bool call_function_single_prep_ipi(int cpu);
void sched_ttwu_pending(void *list);
void wake_up_if_idle(int cpu);

constinit unsigned int setup_max_cpus = NR_CPUS;

namespace {

struct call_function_data {
	call_single_data_t *csd; // one record per target CPU, set up when the CPU is prepared
	struct cpumask cpumask;  // targets of the call in progress
	struct cpumask cpumask_ipi; // the targets whose queue was empty
};

constinit struct llist_head call_single_queue[NR_CPUS] = {};
constinit call_single_data_t csd_data[NR_CPUS] = {};
constinit struct call_function_data cfd_data[NR_CPUS] = {};
constinit bool offline_ipi_warned = false;

unsigned int *csd_flags(call_single_data_t *csd) { return &csd->node.u_flags; }

void csd_lock_wait(call_single_data_t *csd)
{
	while (__atomic_load_n(csd_flags(csd), __ATOMIC_ACQUIRE) & CSD_FLAG_LOCK)
		smp_spin_relax();
	smp_mb();
}

void csd_lock(call_single_data_t *csd)
{
	csd_lock_wait(csd);
	__atomic_fetch_or(csd_flags(csd), CSD_FLAG_LOCK, __ATOMIC_RELAXED);
	smp_wmb();
}

void csd_unlock(call_single_data_t *csd)
{
	WARN_ON(!(__atomic_load_n(csd_flags(csd), __ATOMIC_RELAXED) & CSD_FLAG_LOCK));
	__atomic_store_n(csd_flags(csd), 0u, __ATOMIC_RELEASE);
	// A waiter may sit in its wait for an event.
	__lock_dsb_sev();
}

void send_call_function_single_ipi(int cpu)
{
	if (call_function_single_prep_ipi(cpu))
		arch_send_call_function_single_ipi(cpu);
}

bool valid_online(int cpu) { return cpu >= 0 && (unsigned int)cpu < nr_cpu_ids && cpu_online((unsigned int)cpu); }

// Runs func here with interrupts disabled.
void run_local(smp_call_func_t func, void *info)
{
	unsigned long flags;
	local_irq_save(flags);
	func(info);
	local_irq_restore(flags);
}

// The record is locked by the caller.
int generic_exec_single(int cpu, call_single_data_t *csd)
{
	if (cpu == smp_processor_id()) {
		// Nobody else can reuse the record while we are on this CPU.
		smp_call_func_t func = csd->func;
		void *info = csd->info;
		csd_unlock(csd);
		run_local(func, info);
		return 0;
	}
	if (!valid_online(cpu)) {
		csd_unlock(csd);
		return -ENXIO;
	}
	__smp_call_single_queue(cpu, csd_llist(&csd->node));
	return 0;
}

unsigned int csd_type(struct __call_single_node *n) { return __atomic_load_n(&n->u_flags, __ATOMIC_RELAXED) & CSD_FLAG_TYPE_MASK; }
call_single_data_t *to_csd(struct llist_node *n) { return container_of(llist_csd(n), call_single_data_t, node); }

void report_offline_ipis(int cpu, struct llist_node *entry)
{
	offline_ipi_warned = true;
	WARN(1, "IPI on offline CPU %d\n", cpu);
	for (struct llist_node *n = entry; n; n = n->next) {
		unsigned int type = csd_type(llist_csd(n));
		if (type <= CSD_TYPE_IRQ_WORK)
			pr_warn("IPI callback %pS sent to offline CPU\n",
				type == CSD_TYPE_IRQ_WORK ? (void *)container_of(llist_csd(n), struct irq_work, node)->func
							  : (void *)to_csd(n)->func);
		else if (type == CSD_TYPE_TTWU)
			pr_warn("IPI task-wakeup sent to offline CPU\n");
		else
			pr_warn("IPI callback, unknown type %d, sent to offline CPU\n", type);
	}
}

} // namespace

CXX_BEGIN
namespace {
// Runs, in queue order, the records that run() accepts, and unlinks them.
template <typename Run> struct llist_node *run_pass(struct llist_node *entry, Run run)
{
	struct llist_node **link = &entry;
	while (*link) {
		struct llist_node *n = *link;
		if (run(n))
			*link = n->next;
		else
			link = &n->next;
	}
	return entry;
}
} // namespace
CXX_END

namespace {

void __flush_smp_call_function_queue(bool warn_cpu_offline)
{
	int cpu = smp_processor_id();
	struct llist_node *entry = llist_reverse_order(llist_del_all(&call_single_queue[cpu]));
	if (unlikely(warn_cpu_offline && entry && cpu_is_offline((unsigned int)cpu) && !offline_ipi_warned))
		report_offline_ipis(cpu, entry);
	// Callers wait on the synchronous records: those first.
	entry = run_pass(entry, [](struct llist_node *n) {
		if (csd_type(llist_csd(n)) != CSD_TYPE_SYNC)
			return false;
		call_single_data_t *csd = to_csd(n);
		csd->func(csd->info);
		csd_unlock(csd);
		return true;
	});
	entry = run_pass(entry, [](struct llist_node *n) {
		switch (csd_type(llist_csd(n))) {
		case CSD_TYPE_ASYNC: {
			// Released first, so the function may queue it again.
			call_single_data_t *csd = to_csd(n);
			smp_call_func_t func = csd->func;
			void *info = csd->info;
			csd_unlock(csd);
			func(info);
			return true;
		}
		case CSD_TYPE_IRQ_WORK:
			irq_work_single(container_of(llist_csd(n), struct irq_work, node));
			return true;
		default:
			return false;
		}
	});
	if (entry)
		sched_ttwu_pending(entry);
}

void do_nothing(void *unused) {}

} // namespace

void __smp_call_single_queue(int cpu, struct llist_node *node)
{
	// Only the producer that finds the queue empty raises the interrupt.
	if (llist_add(node, &call_single_queue[cpu]))
		send_call_function_single_ipi(cpu);
}

int smp_call_function_single(int cpu, smp_call_func_t func, void *info, int wait)
{
	preempt_disable();
	int this_cpu = smp_processor_id();
	// A waiting caller with interrupts off can deadlock against a CPU
	// calling it back.
	WARN_ON_ONCE(cpu_online((unsigned int)this_cpu) && irqs_disabled() && !oops_in_progress);
	WARN_ON_ONCE(!in_task());

	call_single_data_t csd_stack = {{nullptr, CSD_FLAG_LOCK | CSD_TYPE_SYNC}, nullptr, nullptr};
	call_single_data_t *csd = &csd_stack;
	if (!wait) {
		csd = &csd_data[this_cpu];
		csd_lock(csd);
	}
	csd->func = func;
	csd->info = info;
	int err = generic_exec_single(cpu, csd);
	if (wait)
		csd_lock_wait(csd);
	preempt_enable();
	return err;
}

int smp_call_function_single_async(int cpu, call_single_data_t *csd)
{
	int err;
	preempt_disable();
	if (__atomic_load_n(csd_flags(csd), __ATOMIC_ACQUIRE) & CSD_FLAG_LOCK) {
		err = -EBUSY;
	} else {
		__atomic_store_n(csd_flags(csd), CSD_FLAG_LOCK, __ATOMIC_RELAXED);
		smp_wmb();
		err = generic_exec_single(cpu, csd);
	}
	preempt_enable();
	return err;
}

int smp_call_function_any(const struct cpumask *mask, smp_call_func_t func, void *info, int wait)
{
	preempt_disable();
	unsigned int cpu = (unsigned int)smp_processor_id();
	if (!cpumask_test_cpu(cpu, mask))
		cpu = cpumask_first_and(mask, cpu_online_mask);
	int ret = smp_call_function_single((int)cpu, func, info, wait);
	preempt_enable();
	return ret;
}

void smp_call_function_many_cond(const struct cpumask *mask, smp_call_func_t func, void *info, unsigned int scf_flags,
				 smp_cond_func_t cond_func)
{
	int this_cpu = smp_processor_id();
	bool wait = scf_flags & SCF_WAIT;
	WARN_ON_ONCE(!in_task());

	bool local = (scf_flags & SCF_RUN_LOCAL) && cpumask_test_cpu((unsigned int)this_cpu, mask);
	struct cpumask others;
	cpumask_and(&others, mask, cpu_online_mask);
	cpumask_clear_cpu((unsigned int)this_cpu, &others);
	bool remote = !cpumask_empty(&others);

	struct call_function_data *cfd = &cfd_data[this_cpu];
	if (remote && WARN_ON_ONCE(!cfd->csd))
		remote = false;
	if (remote) {
		cpumask_copy(&cfd->cpumask, &others);
		cpumask_clear(&cfd->cpumask_ipi);
		unsigned int cpu, nr_ipi = 0, last_cpu = 0;
		for_each_cpu(cpu, &others) {
			if (cond_func && !cond_func((int)cpu, info)) {
				cpumask_clear_cpu(cpu, &cfd->cpumask);
				continue;
			}
			call_single_data_t *csd = &cfd->csd[cpu];
			csd_lock(csd);
			if (wait)
				__atomic_fetch_or(csd_flags(csd), CSD_TYPE_SYNC, __ATOMIC_RELAXED);
			csd->func = func;
			csd->info = info;
			if (llist_add(csd_llist(&csd->node), &call_single_queue[cpu])) {
				cpumask_set_cpu(cpu, &cfd->cpumask_ipi);
				nr_ipi++;
				last_cpu = cpu;
			}
		}
		// One interrupt per burst: one target alone through the idle
		// polling check, several at once.
		if (nr_ipi == 1)
			send_call_function_single_ipi((int)last_cpu);
		else if (nr_ipi > 1)
			arch_send_call_function_ipi_mask(&cfd->cpumask_ipi);
	}

	if (local && (!cond_func || cond_func(this_cpu, info)))
		run_local(func, info);

	if (remote && wait) {
		unsigned int cpu;
		for_each_cpu(cpu, &cfd->cpumask)
			csd_lock_wait(&cfd->csd[cpu]);
	}
}

void smp_call_function_many(const struct cpumask *mask, smp_call_func_t func, void *info, bool wait)
{
	smp_call_function_many_cond(mask, func, info, wait ? SCF_WAIT : 0, nullptr);
}

void smp_call_function(smp_call_func_t func, void *info, int wait)
{
	preempt_disable();
	smp_call_function_many(cpu_online_mask, func, info, wait);
	preempt_enable();
}

void on_each_cpu_cond_mask(smp_cond_func_t cond_func, smp_call_func_t func, void *info, bool wait,
			   const struct cpumask *mask)
{
	unsigned int scf_flags = SCF_RUN_LOCAL | (wait ? SCF_WAIT : 0);
	preempt_disable();
	smp_call_function_many_cond(mask, func, info, scf_flags, cond_func);
	preempt_enable();
}

void kick_all_cpus_sync(void)
{
	smp_mb();
	smp_call_function(do_nothing, nullptr, 1);
}

void wake_up_all_idle_cpus(void)
{
	preempt_disable();
	unsigned int cpu;
	for_each_online_cpu(cpu)
		if ((int)cpu != smp_processor_id())
			wake_up_if_idle((int)cpu);
	preempt_enable();
}

void generic_smp_call_function_single_interrupt(void) { __flush_smp_call_function_queue(true); }

void flush_smp_call_function_queue(void)
{
	if (llist_empty(&call_single_queue[smp_processor_id()]))
		return;
	unsigned long flags;
	local_irq_save(flags);
	__flush_smp_call_function_queue(true);
	local_irq_restore(flags);
}

// --- hot-plug callbacks ------------------------------------------------------

int smpcfd_prepare_cpu(unsigned int cpu)
{
	struct call_function_data *cfd = &cfd_data[cpu];
	cpumask_clear(&cfd->cpumask);
	cpumask_clear(&cfd->cpumask_ipi);
	if (!cfd->csd) {
		cfd->csd = static_cast<call_single_data_t *>(kcalloc(nr_cpu_ids, sizeof(call_single_data_t), GFP_KERNEL));
		if (!cfd->csd)
			return -ENOMEM;
	}
	return 0;
}

int smpcfd_dead_cpu(unsigned int cpu)
{
	kfree(cfd_data[cpu].csd);
	cfd_data[cpu].csd = nullptr;
	return 0;
}

int smpcfd_dying_cpu(unsigned int cpu)
{
	// The CPU's last chance to run what was queued to it.
	__flush_smp_call_function_queue(false);
	irq_work_run();
	return 0;
}

// --- boot --------------------------------------------------------------------

void call_function_init(void)
{
	unsigned int cpu;
	for_each_possible_cpu(cpu)
		init_llist_head(&call_single_queue[cpu]);
	smpcfd_prepare_cpu((unsigned int)smp_processor_id());
}

void setup_nr_cpu_ids(void) { nr_cpu_ids = (unsigned int)find_last_bit(cpu_possible_mask->bits, NR_CPUS) + 1; }

void smp_init(void)
{
	idle_threads_init();
	cpuhp_threads_init();
	pr_info("Bringing up secondary CPUs ...\n");
	bringup_nonboot_cpus(setup_max_cpus);
	unsigned int num_cpus = num_online_cpus();
	pr_info("Brought up %d node%s, %d CPU%s\n", 1, "", num_cpus, num_cpus != 1 ? "s" : "");
	smp_cpus_done(setup_max_cpus);
}

namespace {

__init int nosmp(char *str)
{
	setup_max_cpus = 0;
	return 0;
}

__init int maxcpus(char *str)
{
	unsigned int n;
	if (!str || kstrtouint(str, 0, &n))
		return -EINVAL;
	setup_max_cpus = n;
	return 0;
}

__init int nrcpus(char *str)
{
	unsigned int n;
	if (!str || kstrtouint(str, 0, &n))
		return -EINVAL;
	if (n > 0 && n < nr_cpu_ids)
		nr_cpu_ids = n;
	return 0;
}

} // namespace

early_param("nosmp", nosmp);
early_param("maxcpus", maxcpus);
early_param("nr_cpus", nrcpus);

KERNEL_END
