// Fake of the timer service until it lands: jiffies move only when a test
// advances them, and schedule_timeout keeps a list of sleepers that an
// advance wakes once their time-out has passed.
#include <mutex>
#include <vector>
#include "fakes/timer_fake.h"
#include "morva/sched.h"
#include "morva/jiffies.h"

namespace {
struct sleeper {
	kernel::task_struct *task;
	unsigned long expires;
};
std::mutex &lock = *new std::mutex;
std::vector<sleeper> &sleepers = *new std::vector<sleeper>;
} // namespace

namespace kernel {
long schedule_timeout(long timeout)
{
	if (timeout == MAX_SCHEDULE_TIMEOUT) {
		schedule();
		return timeout;
	}
	if (timeout <= 0) {
		__set_current_state(TASK_RUNNING);
		return 0;
	}
	task_struct *me = get_current();
	unsigned long expires = jiffies + (unsigned long)timeout;
	{
		std::lock_guard<std::mutex> g(lock);
		sleepers.push_back({me, expires});
	}
	if ((long)(jiffies - expires) >= 0)
		wake_up_process(me);
	schedule();
	{
		std::lock_guard<std::mutex> g(lock);
		for (size_t i = 0; i < sleepers.size(); i++)
			if (sleepers[i].task == me) {
				sleepers.erase(sleepers.begin() + (long)i);
				break;
			}
	}
	long left = (long)(expires - jiffies);
	return left < 0 ? 0 : left;
}
} // namespace kernel

namespace fakes {
void advance_jiffies(unsigned long n)
{
	// Woken under the lock: a sleeper leaves the list before it can exit.
	std::lock_guard<std::mutex> g(lock);
	kernel::jiffies_64 += n;
	for (auto &s : sleepers)
		if ((long)(kernel::jiffies - s.expires) >= 0)
			kernel::wake_up_process(s.task);
}
} // namespace fakes
