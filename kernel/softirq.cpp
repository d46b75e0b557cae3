// Softirqs: the vector table, the per-CPU pending mask, the softirq loop
// and its hand-over to "ksoftirqd/%u", the bottom-half count, hard-interrupt
// entry and exit; tasklets, which run from the HI and TASKLET vectors.
#include "morva/interrupt.h"
#include "morva/bug.h"
#include "morva/context_tracking.h"
#include "morva/cpuhotplug.h"
#include "morva/init.h"
#include "morva/jiffies.h"
#include "morva/kernel_stat.h"
#include "morva/panic.h"
#include "morva/percpu.h"
#include "morva/preempt.h"
#include "morva/printk.h"
#include "morva/sched.h"
#include "morva/smp.h"
#include "morva/smpboot.h"
#include "morva/wait_bit.h"
#include "asm/irqflags.h"
#include "asm/spinlock.h"
#include "morva/rcupdate.h"

KERNEL_BEGIN

// Services of other parts of the kernel, reached through weak references
// while they are not linked into every build: an absent one is skipped.
void tick_irq_enter(void) __weak;
void tick_nohz_irq_exit(void) __weak;
void workqueue_softirq_action(bool highpri) __weak;

const char *const softirq_to_name[NR_SOFTIRQS] = {
	"HI", "TIMER", "NET_TX", "NET_RX", "BLOCK", "IRQ_POLL", "TASKLET", "SCHED", "HRTIMER", "RCU",
};

struct softirq_action softirq_vec[NR_SOFTIRQS] __aligned(64);

DEFINE_PER_CPU_SHARED_ALIGNED(irq_cpustat_t, irq_stat);
struct task_struct *ksoftirqd[NR_CPUS];

// The restart limits of one call of the loop: ten passes within one jiffy.
constexpr unsigned int MAX_SOFTIRQ_RESTART = 10;
constexpr unsigned long MAX_SOFTIRQ_TIME = 1;

constexpr unsigned int PF_MEMALLOC_FLAG = 0x00000800;

unsigned int local_softirq_pending(void) { return __this_cpu_read(irq_stat.__softirq_pending); }
static void set_softirq_pending(unsigned int pending) { __this_cpu_write(irq_stat.__softirq_pending, pending); }

void open_softirq(int nr, void (*action)(void)) { softirq_vec[nr].action = action; }

static void wakeup_softirqd(void)
{
	struct task_struct *tsk = this_cpu_ksoftirqd();
	if (tsk)
		wake_up_process(tsk);
}

void __raise_softirq_irqoff(unsigned int nr) { __this_cpu_or(irq_stat.__softirq_pending, 1u << nr); }

void raise_softirq_irqoff(unsigned int nr)
{
	__raise_softirq_irqoff(nr);
	// In interrupt or with bottom halves off, the exit or the enable runs it.
	if (!in_interrupt())
		wakeup_softirqd();
}

void raise_softirq(unsigned int nr)
{
	irq_guard g;
	raise_softirq_irqoff(nr);
}

// One vector's action, with the count it must return with checked. A
// vector nobody installed (IRQ_POLL has no owner) is skipped.
static void run_softirq_action(unsigned int vec)
{
	struct softirq_action *h = &softirq_vec[vec];
	if (!h->action) {
		WARN_ONCE(1, "softirq: vector %u %s raised without an action\n", vec, softirq_to_name[vec]);
		return;
	}
	int prev = preempt_count();
	__this_cpu_inc(kstat.softirqs[vec]);
	h->action();
	if (unlikely(prev != preempt_count())) {
		pr_err("softirq: huh, entered softirq %u %s %p with preempt_count %08x, exited with %08x?\n", vec,
		       softirq_to_name[vec], (void *)h->action, prev, preempt_count());
		preempt_count_set(prev);
	}
}

// Entered and left with local interrupts disabled; the actions run with
// them enabled.
static void handle_softirqs(bool from_thread)
{
	unsigned long end = jiffies + MAX_SOFTIRQ_TIME;
	unsigned int old_flags = current->flags;
	unsigned int restart = MAX_SOFTIRQ_RESTART;

	current->flags &= ~PF_MEMALLOC_FLAG;
	preempt_count_add(SOFTIRQ_OFFSET);
	unsigned int pending = local_softirq_pending();

	for (;;) {
		set_softirq_pending(0);
		local_irq_enable();
		for (unsigned int left = pending; left; left &= left - 1)
			run_softirq_action((unsigned int)__builtin_ctz(left));
		if (from_thread)
			rcu_softirq_qs();
		local_irq_disable();

		pending = local_softirq_pending();
		if (!pending)
			break;
		if (time_before(jiffies, end) && !need_resched() && --restart)
			continue;
		wakeup_softirqd();
		break;
	}

	preempt_count_sub(SOFTIRQ_OFFSET);
	WARN_ON_ONCE(in_interrupt());
	current->flags = (current->flags & ~PF_MEMALLOC_FLAG) | (old_flags & PF_MEMALLOC_FLAG);
}

void __do_softirq(void) { handle_softirqs(false); }

void do_softirq(void)
{
	if (in_interrupt())
		return;
	unsigned long flags;
	local_irq_save(flags);
	if (local_softirq_pending())
		do_softirq_own_stack();
	local_irq_restore(flags);
}

void __local_bh_disable_ip(unsigned long ip, unsigned int cnt) { preempt_count_add((int)cnt); }

void _local_bh_enable(void)
{
	WARN_ON_ONCE(in_hardirq());
	preempt_count_sub(SOFTIRQ_DISABLE_OFFSET);
}

void __local_bh_enable_ip(unsigned long ip, unsigned int cnt)
{
	WARN_ON_ONCE(in_hardirq());
	// The last unit stays as a preemption disable while softirqs run.
	preempt_count_sub((int)cnt - 1);
	if (unlikely(!in_interrupt() && local_softirq_pending()))
		do_softirq();
	preempt_count_sub(1);
}

void irq_enter_rcu(void)
{
	preempt_count_add(HARDIRQ_OFFSET);
	// The first interrupt out of idle brings jiffies and the tick up to date.
	if (is_idle_task(current) && irq_count() == HARDIRQ_OFFSET && tick_irq_enter)
		tick_irq_enter();
}

void irq_enter(void)
{
	ct_irq_enter();
	irq_enter_rcu();
}

static void invoke_softirq(void)
{
	if (force_irqthreads() && this_cpu_ksoftirqd())
		wakeup_softirqd();
	else
		handle_softirqs(false);
}

void irq_exit_rcu(void)
{
	preempt_count_sub(HARDIRQ_OFFSET);
	if (!in_interrupt() && local_softirq_pending())
		invoke_softirq();
	if (idle_cpu(smp_processor_id()) && !need_resched() && !in_hardirq() && tick_nohz_irq_exit)
		tick_nohz_irq_exit();
}

void irq_exit(void)
{
	irq_exit_rcu();
	ct_irq_exit();
}

int ksoftirqd_should_run(unsigned int cpu) { return local_softirq_pending(); }

void run_ksoftirqd(unsigned int cpu)
{
	local_irq_disable();
	if (local_softirq_pending()) {
		handle_softirqs(true);
		local_irq_enable();
		__cond_resched();
		return;
	}
	local_irq_enable();
}

static struct smp_hotplug_thread softirq_threads = {
	.store = ksoftirqd,
	.list = {nullptr, nullptr},
	.thread_should_run = ksoftirqd_should_run,
	.thread_fn = run_ksoftirqd,
	.create = nullptr,
	.setup = nullptr,
	.cleanup = nullptr,
	.park = nullptr,
	.unpark = nullptr,
	.selfparking = false,
	.thread_comm = "ksoftirqd/%u",
};

int spawn_ksoftirqd(void)
{
	// Nothing is taken over from a dead CPU.
	cpuhp_setup_state_nocalls(CPUHP_SOFTIRQ_DEAD, "softirq:dead", nullptr, nullptr);
	BUG_ON(smpboot_register_percpu_thread(&softirq_threads));
	return 0;
}
early_initcall(spawn_ksoftirqd);

// Defaults the descriptor code calls where the architecture has nothing
// to add.
__weak unsigned int arch_dynirq_lower_bound(unsigned int from) { return from; }
__weak int arch_early_irq_init(void) { return 0; }

// ---------------------------------------------------------------------------
// Tasklets.

struct tasklet_head {
	struct tasklet_struct *head;
	struct tasklet_struct **tail;
};

static DEFINE_PER_CPU(struct tasklet_head, tasklet_vec);
static DEFINE_PER_CPU(struct tasklet_head, tasklet_hi_vec);

static void tasklet_append(struct tasklet_head *list, struct tasklet_struct *t)
{
	t->next = nullptr;
	*list->tail = t;
	list->tail = &t->next;
}

static void __tasklet_schedule_common(struct tasklet_struct *t, struct tasklet_head __percpu *headp,
				      unsigned int softirq_nr)
{
	irq_guard g;
	tasklet_append(this_cpu_ptr(headp), t);
	raise_softirq_irqoff(softirq_nr);
}

void __tasklet_schedule(struct tasklet_struct *t) { __tasklet_schedule_common(t, &tasklet_vec, TASKLET_SOFTIRQ); }

void __tasklet_hi_schedule(struct tasklet_struct *t)
{
	__tasklet_schedule_common(t, &tasklet_hi_vec, HI_SOFTIRQ);
}

static bool tasklet_trylock(struct tasklet_struct *t) { return !test_and_set_bit(TASKLET_STATE_RUN, &t->state); }

void tasklet_unlock(struct tasklet_struct *t)
{
	smp_mb__before_atomic();
	clear_bit(TASKLET_STATE_RUN, &t->state);
	smp_mb__after_atomic();
	wake_up_var(&t->state);
}

void tasklet_unlock_wait(struct tasklet_struct *t)
{
	wait_var_event(&t->state, !test_bit(TASKLET_STATE_RUN, &t->state));
}

void tasklet_unlock_spin_wait(struct tasklet_struct *t)
{
	while (test_bit(TASKLET_STATE_RUN, &t->state))
		__lock_wfe();
}

// Clears the scheduled bit; false when it was not set.
static bool tasklet_clear_sched(struct tasklet_struct *t)
{
	if (test_and_clear_bit(TASKLET_STATE_SCHED, &t->state)) {
		wake_up_var(&t->state);
		return true;
	}
	WARN_ONCE(1, "tasklet SCHED state not set: %s %pS\n", t->use_callback ? "callback" : "func",
		  t->use_callback ? (void *)t->callback : (void *)t->func);
	return false;
}

static void tasklet_action_common(struct tasklet_head *tl_head, unsigned int softirq_nr)
{
	struct tasklet_struct *list;
	local_irq_disable();
	list = tl_head->head;
	tl_head->head = nullptr;
	tl_head->tail = &tl_head->head;
	local_irq_enable();

	while (list) {
		struct tasklet_struct *t = list;
		list = list->next;

		if (tasklet_trylock(t)) {
			if (!atomic_read(&t->count)) {
				if (tasklet_clear_sched(t)) {
					if (t->use_callback)
						t->callback(t);
					else
						t->func(t->data);
				}
				tasklet_unlock(t);
				continue;
			}
			tasklet_unlock(t);
		}

		// Running elsewhere or disabled: retried on a later pass here.
		local_irq_disable();
		tasklet_append(tl_head, t);
		__raise_softirq_irqoff(softirq_nr);
		local_irq_enable();
	}
}

void tasklet_action(void)
{
	if (workqueue_softirq_action)
		workqueue_softirq_action(false);
	tasklet_action_common(this_cpu_ptr(&tasklet_vec), TASKLET_SOFTIRQ);
}

void tasklet_hi_action(void)
{
	if (workqueue_softirq_action)
		workqueue_softirq_action(true);
	tasklet_action_common(this_cpu_ptr(&tasklet_hi_vec), HI_SOFTIRQ);
}

void tasklet_setup(struct tasklet_struct *t, void (*callback)(struct tasklet_struct *))
{
	t->next = nullptr;
	t->state = 0;
	atomic_set(&t->count, 0);
	t->callback = callback;
	t->use_callback = true;
	t->data = 0;
}

void tasklet_init(struct tasklet_struct *t, void (*func)(unsigned long), unsigned long data)
{
	t->next = nullptr;
	t->state = 0;
	atomic_set(&t->count, 0);
	t->func = func;
	t->use_callback = false;
	t->data = data;
}

void tasklet_kill(struct tasklet_struct *t)
{
	// The waits below sleep: from interrupt context say so and leave t alone.
	if (in_interrupt()) {
		pr_notice("softirq: Attempt to kill tasklet from interrupt\n");
		return;
	}
	while (test_and_set_bit(TASKLET_STATE_SCHED, &t->state))
		wait_var_event(&t->state, !test_bit(TASKLET_STATE_SCHED, &t->state));
	tasklet_unlock_wait(t);
	tasklet_clear_sched(t);
}

void softirq_init(void)
{
	unsigned int cpu;
	for_each_possible_cpu(cpu) {
		per_cpu(tasklet_vec, cpu).tail = &per_cpu(tasklet_vec, cpu).head;
		per_cpu(tasklet_hi_vec, cpu).tail = &per_cpu(tasklet_hi_vec, cpu).head;
	}
	open_softirq(TASKLET_SOFTIRQ, tasklet_action);
	open_softirq(HI_SOFTIRQ, tasklet_hi_action);
}

KERNEL_END
