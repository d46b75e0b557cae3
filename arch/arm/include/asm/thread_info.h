// The per-task low-level record: work flags, preemption count, the CPU,
// the registers __switch_to saves, the system call in progress and the
// user thread values. It is the first member of every task record, so a
// task and its thread_info have the same address.
#pragma once

#define THREAD_SIZE_ORDER 1
#define THREAD_START_SP (8192 - 8)

// Work bits of thread_info.flags.
#define TIF_SIGPENDING 0
#define TIF_NEED_RESCHED 1
#define TIF_NOTIFY_RESUME 2
#define TIF_UPROBE 3
#define TIF_NOTIFY_SIGNAL 4
#define TIF_RESTORE_SIGMASK 19
#define TIF_SYSCALL_TRACE 20
#define TIF_SYSCALL_AUDIT 21
#define TIF_SYSCALL_TRACEPOINT 22
#define TIF_SECCOMP 23

#define _TIF_SIGPENDING (1 << TIF_SIGPENDING)
#define _TIF_NEED_RESCHED (1 << TIF_NEED_RESCHED)
#define _TIF_NOTIFY_RESUME (1 << TIF_NOTIFY_RESUME)
#define _TIF_UPROBE (1 << TIF_UPROBE)
#define _TIF_NOTIFY_SIGNAL (1 << TIF_NOTIFY_SIGNAL)
#define _TIF_RESTORE_SIGMASK (1 << TIF_RESTORE_SIGMASK)
#define _TIF_SYSCALL_TRACE (1 << TIF_SYSCALL_TRACE)
#define _TIF_SYSCALL_AUDIT (1 << TIF_SYSCALL_AUDIT)
#define _TIF_SYSCALL_TRACEPOINT (1 << TIF_SYSCALL_TRACEPOINT)
#define _TIF_SECCOMP (1 << TIF_SECCOMP)
#define _TIF_WORK_MASK (_TIF_SIGPENDING | _TIF_NEED_RESCHED | _TIF_NOTIFY_RESUME | _TIF_UPROBE | _TIF_NOTIFY_SIGNAL)
#define _TIF_SYSCALL_WORK (_TIF_SYSCALL_TRACE | _TIF_SYSCALL_AUDIT | _TIF_SYSCALL_TRACEPOINT | _TIF_SECCOMP)

// Thread notifier events, on the chain thread_notify_head
// (arch/arm/kernel/process.cpp; the data is the thread_info).
#define THREAD_NOTIFY_FLUSH 0
#define THREAD_NOTIFY_EXIT 1
#define THREAD_NOTIFY_SWITCH 2
#define THREAD_NOTIFY_COPY 3

// Offsets the assembly uses.
#define TI_FLAGS 0
#define TI_PREEMPT 4
#define TI_CPU 8
#define TI_CPU_DOMAIN 12
#define TI_CPU_SAVE 16
#define TI_CPU_SAVE_SP (TI_CPU_SAVE + 32)
#define TI_CPU_SAVE_PC (TI_CPU_SAVE + 36)
#define TI_ABI_SYSCALL 64
#define TI_TP_VALUE 68
#define TI_USED_CP 76
#define TI_VFPSTATE 96

#ifndef __ASSEMBLY__
#include "morva/types.h"
#include "asm/fpstate.h"

KERNEL_BEGIN

// The thread notifier chain (THREAD_NOTIFY_* events).
struct atomic_notifier_head;
extern struct atomic_notifier_head thread_notify_head;

// The registers a task keeps across __switch_to (the callee-saved ones, the
// stack pointer and where to resume).
struct cpu_context_save {
	u32 r4, r5, r6, r7, r8, r9, sl, fp, sp, pc;
	u32 extra[2];
};
static_assert(sizeof(struct cpu_context_save) == 48);

struct thread_info {
	unsigned long flags;       // TIF_* work bits
	int preempt_count;         // 8-15 softirq, 16-19 hard IRQ, 20-23 NMI
	u32 cpu;
	u32 cpu_domain;
	struct cpu_context_save cpu_context;
	u32 abi_syscall;           // number of the system call in progress
	unsigned long tp_value[2]; // [0] TPIDRURO at user return, [1] TPIDRURW
	u8 used_cp[16];            // coprocessors the thread has used
	struct vfp_hw_state vfpstate; // VFP registers while the thread does not hold the unit
};
static_assert(offsetof(struct thread_info, flags) == TI_FLAGS);
static_assert(offsetof(struct thread_info, preempt_count) == TI_PREEMPT);
static_assert(offsetof(struct thread_info, cpu) == TI_CPU);
static_assert(offsetof(struct thread_info, cpu_domain) == TI_CPU_DOMAIN);
static_assert(offsetof(struct thread_info, cpu_context) == TI_CPU_SAVE);
static_assert(offsetof(struct thread_info, cpu_context.sp) == TI_CPU_SAVE_SP);
static_assert(offsetof(struct thread_info, cpu_context.pc) == TI_CPU_SAVE_PC);
static_assert(offsetof(struct thread_info, abi_syscall) == TI_ABI_SYSCALL);
static_assert(offsetof(struct thread_info, tp_value) == TI_TP_VALUE);
static_assert(offsetof(struct thread_info, used_cp) == TI_USED_CP);
static_assert(offsetof(struct thread_info, vfpstate) == TI_VFPSTATE);

// Preempt-count fields.
constexpr int SOFTIRQ_MASK = 0xff << 8;
constexpr int HARDIRQ_OFFSET = 1 << 16;
constexpr int HARDIRQ_MASK = 0xf << 16;
constexpr int NMI_OFFSET = 1 << 20;
constexpr int NMI_MASK = 0xf << 20;
constexpr int IRQ_CONTEXT_MASK = SOFTIRQ_MASK | HARDIRQ_MASK | NMI_MASK;
static_assert(IRQ_CONTEXT_MASK == 0x00ffff00);

struct task_struct;
struct thread_info *current_thread_info(void);

KERNEL_END
#endif
