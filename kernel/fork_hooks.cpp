// The neighbouring subsystems' fork and exit hooks while those subsystems
// hold no per-task state: weak definitions, replaced by each subsystem's
// own when it is built.
#include "morva/fork_hooks.h"

KERNEL_BEGIN

// No task has an I/O context to copy or release yet.
__weak int __copy_io(u64 clone_flags, struct task_struct *tsk) { return 0; }
__weak void exit_io_context(struct task_struct *task) {}
// No terminal auditing to inherit.
__weak void tty_audit_fork(struct signal_struct *sig) {}
// Not audited: no audit context.
__weak int audit_alloc(struct task_struct *tsk) { return 0; }
__weak void __audit_free(struct task_struct *tsk) {}
// No seccomp filters.
__weak void get_seccomp_filter(struct task_struct *tsk) {}
__weak void seccomp_filter_release(struct task_struct *tsk) {}
// No semaphore undo lists or shared-memory segments.
__weak int copy_semundo(u64 clone_flags, struct task_struct *tsk) { return 0; }
__weak void exit_sem(struct task_struct *tsk) {}
__weak void exit_shm(struct task_struct *tsk) {}
// No io_uring task context.
__weak void __io_uring_free(struct task_struct *tsk) {}
// No BPF task storage.
__weak void bpf_task_storage_free(struct task_struct *task) {}

KERNEL_END
