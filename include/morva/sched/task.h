// The in-kernel description of a task to create, as process creation hands
// it to the architecture (copy_thread), and the architecture's per-task
// calls at creation, exec and exit.
#pragma once
#include "morva/types.h"

KERNEL_BEGIN

struct task_struct;

// Clone flag the architecture copy reads: the child's thread pointer is set.
constexpr u64 SET_TLS = 0x00080000;

// All fields zero unless the caller sets them.
struct kernel_clone_args {
	u64 flags;
	int __user *pidfd;
	int __user *child_tid;
	int __user *parent_tid;
	const char *name;
	int exit_signal;
	u32 kthread : 1;
	u32 io_thread : 1;
	u32 user_worker : 1;
	u32 no_files : 1;
	unsigned long stack;   // new user stack (top), 0 = the creator's
	unsigned long stack_size;
	unsigned long tls;
	pid_t *set_tid;
	size_t set_tid_size;
	int cgroup;
	int idle;
	int (*fn)(void *);     // a kernel thread's body
	void *fn_arg;
	struct cgroup *cgrp;
	struct css_set *cset;
};

int copy_thread(struct task_struct *p, const struct kernel_clone_args *args);
void flush_thread(void);
void exit_thread(struct task_struct *tsk);
unsigned long __get_wchan(struct task_struct *p);

KERNEL_END
