// Notifier chains: callbacks kept in descending priority order and run one
// after the other to announce an event. Atomic chains walk under RCU and run
// in any context; blocking chains walk under a read hold of their semaphore
// and may sleep; raw chains leave all locking to the caller; SRCU chains
// walk inside an SRCU read section.
#pragma once
#include "morva/types.h"
#include "morva/rwsem.h"
#include "morva/spinlock.h"

KERNEL_BEGIN

struct notifier_block;
typedef int (*notifier_fn_t)(struct notifier_block *nb, unsigned long action, void *data);

struct notifier_block {
	notifier_fn_t notifier_call;
	struct notifier_block *next; // published with a release store
	int priority;                // higher runs earlier
};

struct atomic_notifier_head {
	spinlock_t lock;
	struct notifier_block *head;
};

struct blocking_notifier_head {
	struct rw_semaphore rwsem;
	struct notifier_block *head;
};

struct raw_notifier_head {
	struct notifier_block *head;
};

struct srcu_struct;
struct srcu_notifier_head;

// Callback return codes.
constexpr int NOTIFY_DONE = 0x0000;
constexpr int NOTIFY_OK = 0x0001;
constexpr int NOTIFY_STOP_MASK = 0x8000; // ends the walk
constexpr int NOTIFY_BAD = NOTIFY_STOP_MASK | 0x0002;
constexpr int NOTIFY_STOP = NOTIFY_OK | NOTIFY_STOP_MASK;
static_assert(NOTIFY_BAD == 0x8002 && NOTIFY_STOP == 0x8001);

// An error number as a code that stops the walk, and back.
inline constexpr int notifier_from_errno(int err)
{
	return err ? NOTIFY_STOP_MASK | (NOTIFY_OK - err) : NOTIFY_OK;
}
inline constexpr int notifier_to_errno(int ret)
{
	ret &= ~NOTIFY_STOP_MASK;
	return ret > NOTIFY_OK ? NOTIFY_OK - ret : 0;
}

#define ATOMIC_NOTIFIER_INIT(name) {__SPIN_LOCK_UNLOCKED(name.lock), nullptr}
#define BLOCKING_NOTIFIER_INIT(name) {__RWSEM_INITIALIZER((name).rwsem), nullptr}
#define RAW_NOTIFIER_INIT(name) {nullptr}
#define ATOMIC_NOTIFIER_HEAD(name) ::kernel::atomic_notifier_head name = ATOMIC_NOTIFIER_INIT(name)
#define BLOCKING_NOTIFIER_HEAD(name) ::kernel::blocking_notifier_head name = BLOCKING_NOTIFIER_INIT(name)
#define RAW_NOTIFIER_HEAD(name) ::kernel::raw_notifier_head name = RAW_NOTIFIER_INIT(name)

inline void ATOMIC_INIT_NOTIFIER_HEAD(struct atomic_notifier_head *nh)
{
	spin_lock_init(&nh->lock);
	nh->head = nullptr;
}
inline void BLOCKING_INIT_NOTIFIER_HEAD(struct blocking_notifier_head *nh)
{
	init_rwsem(&nh->rwsem);
	nh->head = nullptr;
}
inline void RAW_INIT_NOTIFIER_HEAD(struct raw_notifier_head *nh) { nh->head = nullptr; }

int atomic_notifier_chain_register(struct atomic_notifier_head *nh, struct notifier_block *nb);
int atomic_notifier_chain_register_unique_prio(struct atomic_notifier_head *nh, struct notifier_block *nb);
int blocking_notifier_chain_register(struct blocking_notifier_head *nh, struct notifier_block *nb);
int blocking_notifier_chain_register_unique_prio(struct blocking_notifier_head *nh, struct notifier_block *nb);
int raw_notifier_chain_register(struct raw_notifier_head *nh, struct notifier_block *nb);
int srcu_notifier_chain_register(struct srcu_notifier_head *nh, struct notifier_block *nb);

int atomic_notifier_chain_unregister(struct atomic_notifier_head *nh, struct notifier_block *nb);
int blocking_notifier_chain_unregister(struct blocking_notifier_head *nh, struct notifier_block *nb);
int raw_notifier_chain_unregister(struct raw_notifier_head *nh, struct notifier_block *nb);
int srcu_notifier_chain_unregister(struct srcu_notifier_head *nh, struct notifier_block *nb);

int atomic_notifier_call_chain(struct atomic_notifier_head *nh, unsigned long val, void *v);
int blocking_notifier_call_chain(struct blocking_notifier_head *nh, unsigned long val, void *v);
int raw_notifier_call_chain(struct raw_notifier_head *nh, unsigned long val, void *v);
int srcu_notifier_call_chain(struct srcu_notifier_head *nh, unsigned long val, void *v);

// Calls with val_up; if a callback refuses, the ones before it are called
// again with val_down. Returns the refusing code, else the last one.
int raw_notifier_call_chain_robust(struct raw_notifier_head *nh, unsigned long val_up, unsigned long val_down,
				   void *v);
int blocking_notifier_call_chain_robust(struct blocking_notifier_head *nh, unsigned long val_up,
					unsigned long val_down, void *v);

bool atomic_notifier_call_chain_is_empty(struct atomic_notifier_head *nh);

void srcu_init_notifier_head(struct srcu_notifier_head *nh);

// The chain called when the kernel dies on a trap.
struct pt_regs;
struct die_args {
	struct pt_regs *regs;
	const char *str;
	long err;
	int trapnr;
	int signr;
};
extern struct atomic_notifier_head die_chain;
int register_die_notifier(struct notifier_block *nb);
int unregister_die_notifier(struct notifier_block *nb);
int notify_die(int val, const char *str, struct pt_regs *regs, long err, int trap, int sig);

KERNEL_END
