// Process creation: the clone flags, the in-kernel description of a task to
// create (kernel_clone_args), the creators (copy_process, kernel_clone,
// kernel_thread, user_mode_thread, create_io_thread, fork_idle), the
// descriptor memory and the global task counts; the architecture's
// per-task calls at creation, exec and exit.
#pragma once
#include "morva/types.h"
#include "morva/spinlock_types.h"

KERNEL_BEGIN

struct task_struct;
struct pid;
struct file;
struct sighand_struct;
struct completion;
struct callback_head;

// Clone flags: what a child shares with or inherits from its creator. The
// low byte of a legacy flag argument is the exit signal instead.
constexpr u64 NEW_TIME_NS = 0x00000080;
constexpr u64 SHARE_VM = 0x00000100;
constexpr u64 SHARE_FS = 0x00000200;
constexpr u64 SHARE_FILES = 0x00000400;
constexpr u64 SHARE_SIGHAND = 0x00000800;
constexpr u64 WANT_PIDFD = 0x00001000;
constexpr u64 TRACE_CHILD = 0x00002000;
constexpr u64 VFORK = 0x00004000;
constexpr u64 SAME_PARENT = 0x00008000;
constexpr u64 THREAD = 0x00010000;
constexpr u64 NEW_MNT_NS = 0x00020000;
constexpr u64 SHARE_SEMUNDO = 0x00040000;
constexpr u64 SET_TLS = 0x00080000;
constexpr u64 PARENT_SETTID = 0x00100000;
constexpr u64 CHILD_CLEARTID = 0x00200000;
constexpr u64 DETACHED = 0x00400000;
constexpr u64 UNTRACED = 0x00800000;
constexpr u64 CHILD_SETTID = 0x01000000;
constexpr u64 NEW_CGROUP_NS = 0x02000000;
constexpr u64 NEW_UTS_NS = 0x04000000;
constexpr u64 NEW_IPC_NS = 0x08000000;
constexpr u64 NEW_USER_NS = 0x10000000;
constexpr u64 NEW_PID_NS = 0x20000000;
constexpr u64 NEW_NET_NS = 0x40000000;
constexpr u64 SHARE_IO = 0x80000000;
constexpr u64 CLEAR_SIGHAND = 1ull << 32;
constexpr u64 INTO_CGROUP = 1ull << 33;
#ifndef CSIGNAL
constexpr u64 CSIGNAL = 0xff; // the exit-signal byte of a legacy flag word
#endif

// Flags of an I/O worker thread.
constexpr u64 IO_THREAD_FLAGS = SHARE_VM | SHARE_FS | SHARE_FILES | SHARE_SIGHAND | THREAD | UNTRACED | SHARE_IO;
static_assert(IO_THREAD_FLAGS == 0x80810f00u);

// All fields zero unless the caller sets them.
struct kernel_clone_args {
	u64 flags;
	int __user *pidfd;
	int __user *child_tid;
	int __user *parent_tid;
	const char *name;       // a kernel thread's name (15 characters kept)
	int exit_signal;
	u32 kthread : 1;
	u32 io_thread : 1;
	u32 user_worker : 1;
	u32 no_files : 1;
	unsigned long stack;    // new user stack (top), 0 = the creator's
	unsigned long stack_size;
	unsigned long tls;
	pid_t *set_tid;         // requested ids, innermost namespace first
	size_t set_tid_size;
	int cgroup;
	int idle;
	int (*fn)(void *);      // a kernel thread's body
	void *fn_data;
	struct cgroup *cgrp;
	struct css_set *cset;
};

// The user record of clone3 (every field a little-endian u64).
struct clone_args {
	u64 flags;
	u64 pidfd;
	u64 child_tid;
	u64 parent_tid;
	u64 exit_signal;
	u64 stack;
	u64 stack_size;
	u64 tls;
	u64 set_tid;
	u64 set_tid_size;
	u64 cgroup;
};
constexpr size_t CLONE_ARGS_SIZE_VER0 = 64;
constexpr size_t CLONE_ARGS_SIZE_VER1 = 80;
constexpr size_t CLONE_ARGS_SIZE_VER2 = 88;
static_assert(offsetof(struct clone_args, tls) + 8 == CLONE_ARGS_SIZE_VER0);
static_assert(offsetof(struct clone_args, set_tid_size) + 8 == CLONE_ARGS_SIZE_VER1);
static_assert(sizeof(struct clone_args) == CLONE_ARGS_SIZE_VER2);
static_assert(offsetof(struct clone_args, exit_signal) == 32 && offsetof(struct clone_args, set_tid) == 64);

constexpr int MAX_PID_NS_LEVEL = 32;

// Tracing events a creation reports.
constexpr int PTRACE_EVENT_FORK = 1;
constexpr int PTRACE_EVENT_VFORK = 2;
constexpr int PTRACE_EVENT_CLONE = 3;
constexpr int PTRACE_EVENT_VFORK_DONE = 5;

// The creators. Each returns the new id in the caller's namespace (or the
// task) or a negative error.
struct task_struct *copy_process(struct pid *pid, int trace, int node, struct kernel_clone_args *args);
pid_t kernel_clone(struct kernel_clone_args *args);
pid_t kernel_thread(int (*fn)(void *), void *arg, const char *name, unsigned long flags);
pid_t user_mode_thread(int (*fn)(void *), void *arg, unsigned long flags);
struct task_struct *create_io_thread(int (*fn)(void *), void *arg, int node);
struct task_struct *fork_idle(int cpu);

// System calls.
long sys_fork(void);
long sys_vfork(void);
long sys_clone(unsigned long clone_flags, unsigned long newsp, int __user *parent_tidptr, unsigned long tls,
	       int __user *child_tidptr);
long sys_clone3(struct clone_args __user *uargs, size_t size);
long sys_set_tid_address(int __user *tidptr);
long sys_unshare(unsigned long unshare_flags);
int ksys_unshare(unsigned long unshare_flags);
// clone3's copy and checks of the user record into kargs (0 or an error).
int copy_clone_args_from_user(struct kernel_clone_args *kargs, struct clone_args __user *uargs, size_t usize);
// The flag checks of clone3 after the copy (true: acceptable).
bool clone3_args_valid(struct kernel_clone_args *kargs);

// The flags an unshare request implies.
u64 unshare_implied_flags(u64 flags);

int pidfd_prepare(struct pid *pid, unsigned int flags, struct file **ret);
int unshare_files(void);
void walk_process_tree(struct task_struct *top, int (*visitor)(struct task_struct *, void *), void *data);

// Descriptor memory and start-up.
void fork_init(void);
void proc_caches_init(void);
void free_task(struct task_struct *tsk);
void __put_task_struct_rcu_cb(struct callback_head *rhp);
int arch_dup_task_struct(struct task_struct *dst, struct task_struct *src);
void account_kernel_stack(struct task_struct *tsk, int account);
void exit_task_stack_account(struct task_struct *tsk);
int nr_processes(void);
void __cleanup_sighand(struct sighand_struct *sighand);
int sysctl_max_threads_set(int value);
// The thread limit for a memory size: one stack in at most an eighth of it.
void set_max_threads(unsigned long nr_pages);
// The hot-plug teardown that frees a CPU's cached kernel stacks.
int free_vm_stack_cache(unsigned int cpu);

// Global counts; nr_threads, total_forks and process_counts change only
// under tasklist_lock.
extern rwlock_t tasklist_lock;
extern int nr_threads;
extern unsigned long total_forks;
extern int max_threads;
// Thread-group leaders linked on each CPU minus those released on it.
extern int process_counts[];

// The exit of the calling task (the exit code's).
[[noreturn]] void do_exit(long code);

int copy_thread(struct task_struct *p, const struct kernel_clone_args *args);
void flush_thread(void);
void exit_thread(struct task_struct *tsk);
unsigned long __get_wchan(struct task_struct *p);

KERNEL_END
