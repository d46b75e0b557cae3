// The boot task (PID 0) and its statically allocated stack.
#pragma once
#include "morva/types.h"

#define THREAD_SIZE 8192
#define STACK_END_MAGIC 0x57AC6E9D

KERNEL_BEGIN

union thread_union {
	unsigned long stack[THREAD_SIZE / sizeof(long)];
};

struct task_struct;
extern union thread_union init_thread_union;
extern struct task_struct init_task;

// Mark the lowest word of a task's stack so that overflows can be noticed.
void set_task_stack_end_magic(struct task_struct *tsk);

KERNEL_END
