// The low-level thread record: the first member of every task record, so a
// task pointer and its thread_info pointer are the same address. Entry code
// and the scheduler read its work bits and nesting count.
#pragma once
#include "morva/types.h"

KERNEL_BEGIN

struct task_struct;

// Registers __switch_to saves for a task that is not running.
struct cpu_context_save {
	u32 r4, r5, r6, r7, r8, r9, sl, fp, sp, pc;
	u32 extra[2];
};
static_assert(sizeof(struct cpu_context_save) == 48);

struct thread_info {
	unsigned long flags;   // TIF_* work bits
	int preempt_count;     // atomic-section and interrupt nesting (morva/preempt.h)
	u32 cpu;               // the CPU the task runs on
	u32 syscall_work;      // kept by the system-call tracing code
	struct cpu_context_save cpu_context;
	u32 abi_syscall;       // number of the system call in progress
	unsigned long tp_value[2];
};
static_assert(__builtin_offsetof(struct thread_info, preempt_count) == 4);
static_assert(__builtin_offsetof(struct thread_info, cpu) == 8);
static_assert(__builtin_offsetof(struct thread_info, cpu_context) == 16);

// Work bits of thread_info.flags.
constexpr unsigned int TIF_SIGPENDING = 0;
constexpr unsigned int TIF_NEED_RESCHED = 1;
constexpr unsigned int TIF_NOTIFY_RESUME = 2;
constexpr unsigned int TIF_UPROBE = 3;
constexpr unsigned int TIF_NOTIFY_SIGNAL = 4;
constexpr unsigned int TIF_RESTORE_SIGMASK = 19;
constexpr unsigned int TIF_SYSCALL_TRACE = 20;
constexpr unsigned int TIF_SYSCALL_AUDIT = 21;
constexpr unsigned int TIF_SYSCALL_TRACEPOINT = 22;
constexpr unsigned int TIF_SECCOMP = 23;

constexpr unsigned long _TIF_SIGPENDING = 1ul << TIF_SIGPENDING;
constexpr unsigned long _TIF_NEED_RESCHED = 1ul << TIF_NEED_RESCHED;
constexpr unsigned long _TIF_NOTIFY_RESUME = 1ul << TIF_NOTIFY_RESUME;
constexpr unsigned long _TIF_UPROBE = 1ul << TIF_UPROBE;
constexpr unsigned long _TIF_NOTIFY_SIGNAL = 1ul << TIF_NOTIFY_SIGNAL;
constexpr unsigned long _TIF_WORK_MASK =
	_TIF_SIGPENDING | _TIF_NEED_RESCHED | _TIF_NOTIFY_RESUME | _TIF_UPROBE | _TIF_NOTIFY_SIGNAL;
static_assert(_TIF_WORK_MASK == 0x1f);
constexpr unsigned long _TIF_SYSCALL_WORK = (1ul << TIF_SYSCALL_TRACE) | (1ul << TIF_SYSCALL_AUDIT) |
	(1ul << TIF_SYSCALL_TRACEPOINT) | (1ul << TIF_SECCOMP);
static_assert(_TIF_SYSCALL_WORK == 0x00f00000);

inline struct thread_info *task_thread_info(const struct task_struct *p)
{
	return reinterpret_cast<struct thread_info *>(const_cast<struct task_struct *>(p));
}

// Work bits change under other CPUs' feet (wake-ups, signals): atomic only.
inline void set_ti_thread_flag(struct thread_info *ti, unsigned int bit)
{
	__atomic_fetch_or(&ti->flags, 1ul << bit, __ATOMIC_RELAXED);
}
inline void clear_ti_thread_flag(struct thread_info *ti, unsigned int bit)
{
	__atomic_fetch_and(&ti->flags, ~(1ul << bit), __ATOMIC_RELAXED);
}
inline bool test_ti_thread_flag(const struct thread_info *ti, unsigned int bit)
{
	return (__atomic_load_n(&ti->flags, __ATOMIC_RELAXED) >> bit) & 1;
}
inline bool test_and_clear_ti_thread_flag(struct thread_info *ti, unsigned int bit)
{
	return (__atomic_fetch_and(&ti->flags, ~(1ul << bit), __ATOMIC_RELAXED) >> bit) & 1;
}

KERNEL_END
