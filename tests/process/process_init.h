// The process code's start-up (and the radix tree under the pid numbers), once per test program: the caches of
// descriptors, group and handler records, credentials, per-user records
// and pid handles, and the thread limit.
#pragma once
#include <mutex>
#include "morva/mm.h"
#include "morva/sched/task.h"
#include "morva/pid.h"
#include "morva/cred.h"
#include "morva/user_namespace.h"
#include "morva/radix-tree.h"
#include "morva/signal.h"
#include "time/time_support.h"

namespace morva_test {

inline void process_init()
{
	static std::once_flag once;
	std::call_once(once, [] {
		// Creation stamps its start times: timekeeping on the jiffies clock.
		timetest::ensure_vdso_page();
		kernel::timekeeping_init();
		kernel::radix_tree_init();
		kernel::uid_cache_init();
		kernel::cred_init();
		kernel::fork_init();
		// fork_init sizes the thread limit from memblock, which the
		// test memory core has emptied by now: size it from the RAM.
		kernel::set_max_threads(kernel::totalram_pages());
		kernel::proc_caches_init();
		kernel::pid_idr_init();
		kernel::signals_init();
		kernel::user_namespace_sysctl_init();
	});
}

// The program's init: PID 1, created once and parked for good (its exit
// would panic), the namespace's reaper. The calling task (the test's main
// task, and every board task sharing its handler table) ignores SIGCHLD from
// then on, so the children it creates with SIGCHLD as exit signal are
// released as soon as they end. Needs the board's scheduler.
inline void ensure_init_process()
{
	static std::once_flag once;
	std::call_once(once, [] {
		process_init();
		kernel::get_current()->sighand->action[SIGCHLD - 1].handler = reinterpret_cast<void *>(kernel::SIG_IGN_WORD);
		kernel::user_mode_thread(
			[](void *) {
				for (;;) {
					kernel::set_current_state(kernel::TASK_INTERRUPTIBLE);
					kernel::schedule();
					kernel::flush_signals(kernel::get_current());
				}
				return 0;
			},
			nullptr, 0);
	});
}

} // namespace morva_test
