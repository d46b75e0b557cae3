// The timer wheel: coarse timers counted in jiffies. Each CPU has three
// wheels (local/pinned, global, deferrable) of 8 levels x 64 buckets; a timer
// is placed once, in a bucket whose granularity grows with its distance, and
// runs from the TIMER softirq at the first bucket boundary after its expiry
// (never early, at most one granularity late).
#pragma once
#include "morva/types.h"
#include "morva/list.h"
#include "morva/jiffies.h"
#include "morva/ktime.h"

KERNEL_BEGIN

struct timer_list {
	// pprev is null exactly while the timer is not pending.
	struct hlist_node entry;
	unsigned long expires;
	// Null once the timer has been shut down: arming it is then ignored.
	void (*function)(struct timer_list *);
	u32 flags;
};

// flags: bits 0-17 the CPU of the base that holds it, bits 22-31 its bucket.
constexpr u32 TIMER_CPUMASK = 0x0003ffff;
constexpr u32 TIMER_MIGRATING = 0x00040000;
constexpr u32 TIMER_DEFERRABLE = 0x00080000;
constexpr u32 TIMER_PINNED = 0x00100000;
constexpr u32 TIMER_IRQSAFE = 0x00200000;
constexpr u32 TIMER_INIT_FLAGS = TIMER_DEFERRABLE | TIMER_PINNED | TIMER_IRQSAFE;
constexpr unsigned TIMER_ARRAYSHIFT = 22;
constexpr u32 TIMER_ARRAYMASK = 0xffc00000;
static_assert(TIMER_INIT_FLAGS == 0x00380000);
static_assert((TIMER_CPUMASK | TIMER_MIGRATING | TIMER_INIT_FLAGS | TIMER_ARRAYMASK) == 0xffffffffu);
static_assert(TIMER_ARRAYMASK == 0x3ffu << TIMER_ARRAYSHIFT);

// Distances at or past the cut-off are clamped to the maximum (about 15 days).
constexpr unsigned long WHEEL_TIMEOUT_CUTOFF = 0x7E00000;
constexpr unsigned long WHEEL_TIMEOUT_MAX = 0x7C00000;
constexpr unsigned long TIMER_NEXT_MAX_DELTA = 0x3FFFFFFF;

struct lock_class_key;

void init_timer_key(struct timer_list *timer, void (*func)(struct timer_list *), unsigned int flags,
		    const char *name, struct lock_class_key *key);

int mod_timer(struct timer_list *timer, unsigned long expires);
int mod_timer_pending(struct timer_list *timer, unsigned long expires);
int timer_reduce(struct timer_list *timer, unsigned long expires);
void add_timer(struct timer_list *timer);
void add_timer_local(struct timer_list *timer);
void add_timer_global(struct timer_list *timer);
void add_timer_on(struct timer_list *timer, int cpu);

int timer_delete(struct timer_list *timer);
int try_to_del_timer_sync(struct timer_list *timer);
int timer_delete_sync(struct timer_list *timer);
int timer_shutdown(struct timer_list *timer);
int timer_shutdown_sync(struct timer_list *timer);

unsigned long __round_jiffies(unsigned long j, int cpu);
unsigned long __round_jiffies_relative(unsigned long j, int cpu);
unsigned long round_jiffies(unsigned long j);
unsigned long round_jiffies_relative(unsigned long j);
unsigned long __round_jiffies_up(unsigned long j, int cpu);
unsigned long __round_jiffies_up_relative(unsigned long j, int cpu);
unsigned long round_jiffies_up(unsigned long j);
unsigned long round_jiffies_up_relative(unsigned long j);

// schedule_timeout's wake-up callback.
void process_timeout(struct timer_list *timer);

// The per-tick hook of every CPU, and the TIMER softirq's action.
void update_process_times(int user_tick);
void run_timer_softirq(void);
void init_timers(void);

// Next events of a CPU's local (pinned) and global base, in the caller's
// nanosecond scale; KTIME_MAX for none.
struct timer_events {
	u64 local;
	u64 global;
};

u64 get_next_timer_interrupt(unsigned long basej, u64 basem);
u64 timer_base_try_to_set_idle(unsigned long basej, u64 basem, bool *idle);
void timer_clear_idle(void);
bool timer_base_is_idle(void);
void fetch_next_timer_interrupt_remote(unsigned long basej, u64 basem, struct timer_events *tevt, unsigned int cpu);
void timer_lock_remote_bases(unsigned int cpu);
void timer_unlock_remote_bases(unsigned int cpu);
void timer_expire_remote(unsigned int cpu);
void timers_update_nohz(void);

extern int sysctl_timer_migration;
// Set once tickless operation is set up / while non-pinned timers may be
// queued on other CPUs.
extern bool timers_nohz_active;
extern bool timers_migration_enabled;

CXX_BEGIN

inline void timer_setup(struct timer_list *timer, void (*func)(struct timer_list *), unsigned int flags)
{
	init_timer_key(timer, func, flags, nullptr, nullptr);
}

inline bool timer_pending(const struct timer_list *timer) { return !hlist_unhashed_lockless(&timer->entry); }

// The record a timer is embedded in.
#define timer_container_of(var, timer, field) container_of(timer, __typeof__(*(var)), field)
#define from_timer(var, timer, field) timer_container_of(var, timer, field)

CXX_END

KERNEL_END
