// Fake kernel-thread creation until the kthread code lands: the thread is
// a board daemon on CPU 0, created asleep as a stopped kernel thread is, so
// it runs only after wake_up_process.
#include <cstdarg>
#include <cstdio>
#include "fakes/cpu_services_fake.h"
#include "support/tasks.h"
#include "morva/sched.h"

namespace kernel {
task_struct *kthread_create_on_node(int (*threadfn)(void *data), void *data, int node, const char namefmt[], ...)
{
	char name[16];
	va_list ap;
	va_start(ap, namefmt);
	std::vsnprintf(name, sizeof name, namefmt, ap);
	va_end(ap);
	board::task *t = board::daemon_start(0, [threadfn, data] {
		__set_current_state(TASK_UNINTERRUPTIBLE);
		schedule();
		threadfn(data);
	}, name);
	task_struct *p = board::task_record(t);
	morva_test::wait_asleep(p);
	return p;
}
} // namespace kernel
