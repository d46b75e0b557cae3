// Interrupt handlers as drivers see them: the action record, request flags,
// and line control (disable and enable, waiting for handlers, wake, trigger
// type, affinity and its notifiers, controller line state).
#pragma once
#include "morva/atomic.h"
#include "morva/bitops.h"
#include "morva/cpumask.h"
#include "morva/irq.h"
#include "morva/irqreturn.h"
#include "morva/kref.h"
#include "morva/nr_cpus.h"
#include "morva/percpu-defs.h"
#include "morva/spinlock.h"
#include "morva/rcupdate.h"
#include "morva/workqueue.h"

KERNEL_BEGIN

struct task_struct;
struct proc_dir_entry;

typedef irqreturn_t (*irq_handler_t)(int irq, void *dev_id);

// Request flags (irqaction.flags); the low four bits are a trigger type.
constexpr unsigned long IRQF_TRIGGER_NONE = 0x0;
constexpr unsigned long IRQF_TRIGGER_RISING = 0x1;
constexpr unsigned long IRQF_TRIGGER_FALLING = 0x2;
constexpr unsigned long IRQF_TRIGGER_HIGH = 0x4;
constexpr unsigned long IRQF_TRIGGER_LOW = 0x8;
constexpr unsigned long IRQF_TRIGGER_MASK = 0xf;
constexpr unsigned long IRQF_SHARED = 0x80;
constexpr unsigned long IRQF_PROBE_SHARED = 0x100;
constexpr unsigned long __IRQF_TIMER = 0x200;
constexpr unsigned long IRQF_PERCPU = 0x400;
constexpr unsigned long IRQF_NOBALANCING = 0x800;
constexpr unsigned long IRQF_IRQPOLL = 0x1000;
constexpr unsigned long IRQF_ONESHOT = 0x2000;
constexpr unsigned long IRQF_NO_SUSPEND = 0x4000;
constexpr unsigned long IRQF_NO_THREAD = 0x10000;
constexpr unsigned long IRQF_COND_SUSPEND = 0x40000;
constexpr unsigned long IRQF_NO_AUTOEN = 0x80000;
constexpr unsigned long IRQF_NO_DEBUG = 0x100000;
constexpr unsigned long IRQF_COND_ONESHOT = 0x200000;
constexpr unsigned long IRQF_TIMER = __IRQF_TIMER | IRQF_NO_SUSPEND | IRQF_NO_THREAD;
static_assert(IRQF_TIMER == 0x14200);

// Handler-thread flags (bit numbers of irqaction.thread_flags).
enum {
	IRQTF_RUNTHREAD = 0,
	IRQTF_WARNED = 1,
	IRQTF_AFFINITY = 2,
	IRQTF_FORCED_THREAD = 3,
	IRQTF_READY = 4,
	IRQTF_ACTIVE = 5,
};

struct irqaction {
	irq_handler_t handler;
	void *dev_id;
	void __percpu *percpu_dev_id;
	struct irqaction *next;
	irq_handler_t thread_fn;
	struct task_struct *thread;
	struct irqaction *secondary;
	unsigned int irq;
	unsigned int flags;
	unsigned long thread_flags;
	unsigned long thread_mask;
	const char *name;
	struct proc_dir_entry *dir;
	struct callback_head exit_cb;
};

irqreturn_t no_action(int irq, void *dev_id);

// Disable and enable, nesting through the line's depth.
int disable_irq_nosync(unsigned int irq);
void disable_irq(unsigned int irq);
bool disable_hardirq(unsigned int irq);
void enable_irq(unsigned int irq);
int disable_nmi_nosync(unsigned int irq);
void enable_nmi(unsigned int irq);
void enable_percpu_irq(unsigned int irq, unsigned int type);
void disable_percpu_irq(unsigned int irq);
bool irq_percpu_is_enabled(unsigned int irq);
void enable_percpu_nmi(unsigned int irq, unsigned int type);
void disable_percpu_nmi(unsigned int irq);

// Waiting for running handlers (and, for synchronize_irq, their threads).
bool synchronize_hardirq(unsigned int irq);
void synchronize_irq(unsigned int irq);

int irq_set_irq_wake(unsigned int irq, unsigned int on);
inline int enable_irq_wake(unsigned int irq) { return irq_set_irq_wake(irq, 1); }
inline int disable_irq_wake(unsigned int irq) { return irq_set_irq_wake(irq, 0); }
int irq_set_irq_type(unsigned int irq, unsigned int type);
int irq_set_parent(int irq, int parent_irq);

// Affinity.
bool irq_can_set_affinity(unsigned int irq);
bool irq_can_set_affinity_usr(unsigned int irq);
int irq_set_affinity(unsigned int irq, const struct cpumask *cpumask);
int irq_force_affinity(unsigned int irq, const struct cpumask *cpumask);
int __irq_apply_affinity_hint(unsigned int irq, const struct cpumask *m, bool setaffinity);
inline int irq_update_affinity_hint(unsigned int irq, const struct cpumask *m)
{
	return __irq_apply_affinity_hint(irq, m, false);
}
inline int irq_set_affinity_and_hint(unsigned int irq, const struct cpumask *m)
{
	return __irq_apply_affinity_hint(irq, m, true);
}
int irq_update_affinity_desc(unsigned int irq, struct irq_affinity_desc *affinity);
int irq_set_vcpu_affinity(unsigned int irq, void *vcpu_info);

int irq_get_irqchip_state(unsigned int irq, enum irqchip_irq_state which, bool *state);
int irq_set_irqchip_state(unsigned int irq, enum irqchip_irq_state which, bool val);
// Makes the line fire as if its device had raised it: 0 or -EINVAL.
int irq_inject_interrupt(unsigned int irq);

// Installed on one interrupt; the interrupt core sets irq, kref and work,
// calls notify from its work item after an affinity change, and release
// when the last reference drops.
struct irq_affinity_notify {
	unsigned int irq;
	struct kref kref;
	struct work_struct work;
	void (*notify)(struct irq_affinity_notify *notify, const cpumask_t *mask);
	void (*release)(struct kref *ref);
};

// 0, or -EINVAL when the interrupt has no descriptor or is an NMI. NULL
// removes the current notifier; a replaced or removed one is released.
int irq_set_affinity_notifier(unsigned int irq, struct irq_affinity_notify *notify);

KERNEL_END

// Requesting interrupt lines: what drivers call (the interrupt core
// implements these).
KERNEL_BEGIN

// A line number that stands for "not connected": requests give -ENOTCONN.
constexpr unsigned int IRQ_NOTCONNECTED = 0x80000000u;

// What request_any_context_irq reports on success.
enum { IRQC_IS_HARDIRQ = 0, IRQC_IS_NESTED = 1 };

// The primary handler of a thread-only request: wakes the thread.
irqreturn_t irq_default_primary_handler(int irq, void *dev_id);

int request_threaded_irq(unsigned int irq, irq_handler_t handler, irq_handler_t thread_fn, unsigned long flags,
			 const char *name, void *dev);
const void *free_irq(unsigned int irq, void *dev_id);
int __request_percpu_irq(unsigned int irq, irq_handler_t handler, unsigned long flags, const char *devname,
			 void *percpu_dev_id);
void free_percpu_irq(unsigned int irq, void *percpu_dev_id);
int request_any_context_irq(unsigned int irq, irq_handler_t handler, unsigned long flags, const char *name,
			    void *dev_id);
// A caller-owned action on a per-CPU device-identifier line; removing it
// does not free it.
int setup_percpu_irq(unsigned int irq, struct irqaction *act);
void remove_percpu_irq(unsigned int irq, struct irqaction *act);
// 1 when a request with irqflags could get the line now, else 0.
int can_request_irq(unsigned int irq, unsigned long irqflags);

CXX_BEGIN
inline int request_irq(unsigned int irq, irq_handler_t handler, unsigned long flags, const char *name, void *dev)
{
	return request_threaded_irq(irq, handler, nullptr, flags | IRQF_COND_ONESHOT, name, dev);
}
inline int request_percpu_irq(unsigned int irq, irq_handler_t handler, const char *devname, void *percpu_dev_id)
{
	return __request_percpu_irq(irq, handler, 0, devname, percpu_dev_id);
}
CXX_END

KERNEL_END

// Softirqs: ten per-CPU deferred-work vectors, lower numbers run first.
// Pending vectors run when the outermost hard interrupt returns, when the
// outermost bottom-half disable ends, or in the CPU's "ksoftirqd/%u".
KERNEL_BEGIN

enum {
	HI_SOFTIRQ = 0,
	TIMER_SOFTIRQ,
	NET_TX_SOFTIRQ,
	NET_RX_SOFTIRQ,
	BLOCK_SOFTIRQ,
	IRQ_POLL_SOFTIRQ,
	TASKLET_SOFTIRQ,
	SCHED_SOFTIRQ,
	HRTIMER_SOFTIRQ,
	RCU_SOFTIRQ,
};
static_assert(RCU_SOFTIRQ + 1 == 10);

struct softirq_action {
	void (*action)(void);
};

extern const char *const softirq_to_name[10];
extern struct softirq_action softirq_vec[10];

// Per-CPU interrupt statistics; only its own CPU touches them, with local
// interrupts disabled when it changes them.
typedef struct {
	unsigned int __softirq_pending; // bit n: vector n pending
} irq_cpustat_t;
DECLARE_PER_CPU_SHARED_ALIGNED(irq_cpustat_t, irq_stat);
// Each CPU's softirq thread, null until it exists (the per-CPU thread
// framework's store: one slot per CPU).
extern struct task_struct *ksoftirqd[NR_CPUS];
inline struct task_struct *this_cpu_ksoftirqd(void) { return ksoftirqd[raw_smp_processor_id()]; }

// "threadirqs": interrupt exit hands softirqs to the thread.
extern bool force_irqthreads_key;
inline bool force_irqthreads(void) { return force_irqthreads_key; }

// Called only during boot; entries are never cleared.
void open_softirq(int nr, void (*action)(void));
// Local interrupts disabled. Marks nr pending; wakes nothing.
void __raise_softirq_irqoff(unsigned int nr);
// Local interrupts disabled. Marks nr pending and, outside interrupt and
// bottom-half-disabled context, wakes this CPU's softirq thread.
void raise_softirq_irqoff(unsigned int nr);
void raise_softirq(unsigned int nr);

// This CPU's pending mask.
unsigned int local_softirq_pending(void);

void irq_enter_rcu(void);
void irq_exit_rcu(void);
void do_softirq(void);
void __do_softirq(void);
// The architecture's: runs __do_softirq on this CPU's interrupt stack.
void do_softirq_own_stack(void);
void softirq_init(void);
// Early initcall: the "ksoftirqd/%u" threads.
int spawn_ksoftirqd(void);
// The softirq thread's test and one pass of its body.
int ksoftirqd_should_run(unsigned int cpu);
void run_ksoftirqd(unsigned int cpu);

// Ends a bottom-half-disabled section without running pending softirqs.
void _local_bh_enable(void);

KERNEL_END

// Bottom halves: a disable is a plain increment of the running task's
// count; the outermost enable runs what became pending meanwhile.
KERNEL_BEGIN
CXX_BEGIN
__always_inline void local_bh_disable(void)
{
	__local_bh_disable_ip((unsigned long)__builtin_return_address(0), SOFTIRQ_LOCK_OFFSET);
}
__always_inline void local_bh_enable_ip(unsigned long ip) { __local_bh_enable_ip(ip, SOFTIRQ_LOCK_OFFSET); }
__always_inline void local_bh_enable(void)
{
	__local_bh_enable_ip((unsigned long)__builtin_return_address(0), SOFTIRQ_LOCK_OFFSET);
}
CXX_END
KERNEL_END

// Tasklets: deferred work run once on the CPU that scheduled it, from the
// HI (high-priority list) or TASKLET vector; never on two CPUs at once.
KERNEL_BEGIN

struct tasklet_struct {
	struct tasklet_struct *next;
	unsigned long state;
	atomic_t count;
	bool use_callback;
	union {
		void (*func)(unsigned long data);
		void (*callback)(struct tasklet_struct *t);
	};
	unsigned long data;
};

// Bit numbers of tasklet_struct.state.
enum {
	TASKLET_STATE_SCHED = 0, // queued, or claimed for queueing
	TASKLET_STATE_RUN = 1,   // a CPU runs it or holds it locked
};

void tasklet_setup(struct tasklet_struct *t, void (*callback)(struct tasklet_struct *));
void tasklet_init(struct tasklet_struct *t, void (*func)(unsigned long), unsigned long data);
// The caller owns TASKLET_STATE_SCHED (it has just set it).
void __tasklet_schedule(struct tasklet_struct *t);
void __tasklet_hi_schedule(struct tasklet_struct *t);
void tasklet_unlock(struct tasklet_struct *t);
// May sleep.
void tasklet_unlock_wait(struct tasklet_struct *t);
void tasklet_unlock_spin_wait(struct tasklet_struct *t);
// Waits until t is neither queued nor running. May sleep.
void tasklet_kill(struct tasklet_struct *t);
void tasklet_action(void);
void tasklet_hi_action(void);

CXX_BEGIN
inline void tasklet_schedule(struct tasklet_struct *t)
{
	if (!test_and_set_bit(TASKLET_STATE_SCHED, &t->state))
		__tasklet_schedule(t);
}
inline void tasklet_hi_schedule(struct tasklet_struct *t)
{
	if (!test_and_set_bit(TASKLET_STATE_SCHED, &t->state))
		__tasklet_hi_schedule(t);
}
inline void tasklet_disable_nosync(struct tasklet_struct *t)
{
	atomic_inc(&t->count);
	smp_mb__after_atomic();
}
inline void tasklet_disable(struct tasklet_struct *t)
{
	tasklet_disable_nosync(t);
	tasklet_unlock_wait(t);
	smp_mb();
}
// For callers that cannot sleep.
inline void tasklet_disable_in_atomic(struct tasklet_struct *t)
{
	tasklet_disable_nosync(t);
	tasklet_unlock_spin_wait(t);
	smp_mb();
}
inline void tasklet_enable(struct tasklet_struct *t)
{
	smp_mb__before_atomic();
	atomic_dec(&t->count);
}
CXX_END

KERNEL_END
