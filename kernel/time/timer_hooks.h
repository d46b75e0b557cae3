// Where the timer wheel and the tick meet services not built yet: the timer
// migration hierarchy in its "no hierarchy" form (every CPU handles its own
// global timers), and thin hooks for CPU-time accounting and POSIX CPU
// timers, the tick profiler and tickless idle's neighbours, which do
// nothing so far.
#pragma once
#include "morva/types.h"
#include "morva/ktime.h"

KERNEL_BEGIN

struct task_struct;

CXX_BEGIN

// No hierarchy: going idle wakes the CPU for its own first global timer.
inline u64 tmigr_cpu_deactivate(u64 nextexp) { return nextexp; }
inline u64 tmigr_cpu_new_timer(u64 nextexp) { return nextexp; }
inline u64 tmigr_quick_check(u64 nextevt) { return nextevt; }
inline void tmigr_cpu_activate(void) {}
inline bool tmigr_requires_handle_remote(void) { return false; }
inline void tmigr_handle_remote(void) {}

// Thin hook: per-task CPU-time accounting of one tick.
inline void account_process_tick_hook(struct task_struct *p, int user_tick) {}
// Thin hook: the CPU-time profiler's sample of one tick.
inline void profile_tick_hook(void) {}
// Thin hook: expiry of POSIX CPU-time timers at the tick.
inline void run_posix_cpu_timers_hook(void) {}

// Thin hooks of tickless idle: the load average's fold of a CPU that stops
// its tick (and its return), the memory statistics going quiet, and idle
// load balancing's record of the CPU.
inline void calc_load_nohz_start_hook(void) {}
inline void calc_load_nohz_stop_hook(void) {}
inline void quiet_vmstat_hook(void) {}
inline void nohz_balance_enter_idle_hook(int cpu) {}

CXX_END

KERNEL_END
