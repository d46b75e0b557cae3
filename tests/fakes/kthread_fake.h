// What tests control of the kernel-thread stand-in (kthread_fake.cpp):
// each kernel thread is a board task, created asleep until its first
// wake-up, on the creating CPU unless a test picks another one.
#pragma once

namespace kernel {
struct task_struct;
}

namespace fakes {
// What the stand-in kthread_create_on_node does once it has formatted the
// name; for a test that overrides kthread_create_on_node to look at its
// requests and still get a thread.
kernel::task_struct *kthread_create_board(int (*fn)(void *), void *data, const char *name);
// CPU for the threads created from now on; -1: the creating CPU.
void kthread_set_cpu(int cpu);
// Threads created and not yet stopped.
int kthreads_live();
} // namespace fakes
