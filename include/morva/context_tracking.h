// Context tracking: per CPU, whether RCU is watching it (not while idle,
// again for an interrupt or FIQ that arrives in idle). RCU samples `state`;
// it advances by CT_STATE_WATCHING at every change of watching, so RCU can
// also tell that a CPU passed through idle since it last looked.
#pragma once
#include "morva/types.h"
#include "morva/atomic.h"
#include "morva/nr_cpus.h"

KERNEL_BEGIN

constexpr int CT_STATE_KERNEL = 0;
constexpr int CT_STATE_IDLE = 1;
constexpr int CT_STATE_MASK = 0x3;
constexpr int CT_RCU_WATCHING = 0x4;
constexpr long CT_NESTING_IRQ_NONIDLE = 0x40000000l; // interrupt_nesting while not idle
static_assert((CT_STATE_MASK & CT_RCU_WATCHING) == 0);

struct context_tracking {
	atomic_t state;
	long process_nesting;   // 1 while the CPU runs normally, 0 while idle
	long interrupt_nesting; // CT_NESTING_IRQ_NONIDLE when not idle; +1 for an interrupt from idle, +2 others
};
static_assert(sizeof(struct context_tracking) == 12);

// One per CPU.
extern struct context_tracking context_tracking[NR_CPUS];

void ct_idle_enter(void);
void ct_idle_exit(void);
void ct_irq_enter(void);
void ct_irq_exit(void);
void ct_nmi_enter(void);
void ct_nmi_exit(void);
void ct_irq_enter_irqson(void);
void ct_irq_exit_irqson(void);

// For RCU: the CPU's state word (acquire), and whether RCU watches it.
int ct_rcu_watching_cpu_acquire(int cpu);
bool rcu_is_watching_curr_cpu(void);
inline bool rcu_watching_snap_in_eqs(int snap) { return !(snap & CT_RCU_WATCHING); }

// The current CPU's word advanced by incby, fully ordered (RCU's momentary
// pass through idle, and a starting CPU's first watch); the new word.
int ct_state_inc(int incby);

// The current CPU's nesting counts (for RCU's checks).
long ct_process_nesting(void);
long ct_interrupt_nesting(void);

KERNEL_END
