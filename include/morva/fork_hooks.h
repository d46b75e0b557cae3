// What process creation and release call in neighbouring subsystems (block
// I/O contexts, terminal auditing, audit and seccomp, System V IPC,
// io_uring, BPF task storage). Each subsystem defines its own; until one is
// built, kernel/fork_hooks.cpp answers with what holds while it has no
// state: nothing to copy or release, success.
#pragma once
#include "morva/types.h"

KERNEL_BEGIN

struct task_struct;
struct signal_struct;

int __copy_io(u64 clone_flags, struct task_struct *tsk);
void exit_io_context(struct task_struct *task);
void tty_audit_fork(struct signal_struct *sig);
int audit_alloc(struct task_struct *tsk);
void __audit_free(struct task_struct *tsk);
void get_seccomp_filter(struct task_struct *tsk);
void seccomp_filter_release(struct task_struct *tsk);
int copy_semundo(u64 clone_flags, struct task_struct *tsk);
void exit_sem(struct task_struct *tsk);
void exit_shm(struct task_struct *tsk);
void __io_uring_free(struct task_struct *tsk);
void bpf_task_storage_free(struct task_struct *task);

KERNEL_END
