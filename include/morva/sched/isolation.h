// CPU isolation: for each kind of background work, the CPUs that may do it
// ("isolcpus=", "nohz_full="); every CPU without either option.
#pragma once
#include "morva/cpumask.h"

// Each hk_type value serves twice, as the index of a CPU mask in the shared record and as the bit
// number of its HK_FLAG_ constant, so queries name one type while a set of types fits in one word.
KERNEL_BEGIN

struct task_struct;

enum hk_type {
	HK_TYPE_TIMER,
	HK_TYPE_RCU,
	HK_TYPE_MISC,
	HK_TYPE_SCHED,
	HK_TYPE_TICK,
	HK_TYPE_DOMAIN,
	HK_TYPE_WQ,
	HK_TYPE_MANAGED_IRQ,
	HK_TYPE_KTHREAD,
	// Sizes the mask array, so a new type must go before it.
	HK_TYPE_MAX
};

constexpr unsigned long HK_FLAG_TIMER = 1ul << HK_TYPE_TIMER;
constexpr unsigned long HK_FLAG_RCU = 1ul << HK_TYPE_RCU;
constexpr unsigned long HK_FLAG_MISC = 1ul << HK_TYPE_MISC;
constexpr unsigned long HK_FLAG_SCHED = 1ul << HK_TYPE_SCHED;
constexpr unsigned long HK_FLAG_TICK = 1ul << HK_TYPE_TICK;
constexpr unsigned long HK_FLAG_DOMAIN = 1ul << HK_TYPE_DOMAIN;
constexpr unsigned long HK_FLAG_WQ = 1ul << HK_TYPE_WQ;
constexpr unsigned long HK_FLAG_MANAGED_IRQ = 1ul << HK_TYPE_MANAGED_IRQ;
constexpr unsigned long HK_FLAG_KTHREAD = 1ul << HK_TYPE_KTHREAD;
// Leaves out SCHED, DOMAIN and MANAGED_IRQ; bits 0, 1, 2, 4, 6 and 8 add up to 1 + 2 + 4 + 16 + 64
// + 256 = 343, or 0x157.
constexpr unsigned long HK_FLAG_NOHZ_FULL = HK_FLAG_TIMER | HK_FLAG_RCU | HK_FLAG_MISC | HK_FLAG_TICK | HK_FLAG_WQ |
	HK_FLAG_KTHREAD;
// Stops the build when reordering the enum moves one of these bits.
static_assert(HK_FLAG_NOHZ_FULL == 0x157);

struct housekeeping {
	struct cpumask cpumasks[HK_TYPE_MAX];
	unsigned long flags;
};
extern struct housekeeping housekeeping;
extern bool housekeeping_overridden;

bool housekeeping_enabled(enum hk_type type);
const struct cpumask *housekeeping_cpumask(enum hk_type type);
bool housekeeping_test_cpu(int cpu, enum hk_type type);
void housekeeping_affine(struct task_struct *t, enum hk_type type);
int housekeeping_any_cpu(enum hk_type type);
int housekeeping_nohz_full_setup(char *str);
int housekeeping_isolcpus_setup(char *str);
void housekeeping_init(void);

KERNEL_END
