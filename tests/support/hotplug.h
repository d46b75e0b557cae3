// The real CPU bring-up on the board: for a machine made with
// secondary_wait, brings CPUs 0 to ncpus-1 up through the hot-plug core, as
// start-up does (RCU, kthreadd, the stoppers, the "cpuhp/%u" threads, then each
// CPU through every state). The kernel threads live as long as the
// program; a later machine brings its CPUs up again.
#pragma once
#include "board/board.h"

namespace morva_test {

// The boot's kernel-thread services, once per program from the main thread:
// the process code's start-up, the cross-CPU call queues and kthreadd (on
// CPU 0, living as long as the program). hotplug_boot and RCU's start-up
// (support/rcu.h) run it.
void kthreadd_start();
// The machine config for it.
board::config hotplug_config(int ncpus = 4);
// Once per machine, from the main thread; returns the online count. The
// first call in a program is the boot's smp_init with that maximum.
unsigned hotplug_boot(unsigned max_cpus = 4);

} // namespace morva_test
