// What tests control of the kernel-thread stand-in (kthread_fake.cpp):
// each kernel thread is a board task, created asleep until its first
// wake-up, on the creating CPU unless a test picks another one.
#pragma once

namespace kernel {
struct task_struct;
}

namespace fakes {
// Called by each creation with the thread's name and data; a non-zero
// result is the error the creation gives instead (null: none).
using kthread_create_hook = int (*)(const char *name, void *data);
void kthread_set_create_hook(kthread_create_hook hook);
// CPU for the threads created from now on; -1: the creating CPU.
void kthread_set_cpu(int cpu);
// Threads created and not yet stopped.
int kthreads_live();
} // namespace fakes
