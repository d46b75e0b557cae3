// Kernel threads for tests, on board tasks: kthread_create_on_node,
// kthread_should_stop and kthread_stop_put. A thread sleeps from creation
// until its first wake-up, then runs its function; a stop before that ends
// it without running the function. Weak, so the real ones win once built.
#include "fakes/kthread_fake.h"
#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <mutex>
#include <string>
#include <vector>
#include "board/board.h"
#include "morva/err.h"
#include "morva/errno.h"
#include "morva/sched.h"
#include "support/tasks.h"

namespace {

struct fake_kthread {
	board::task *bt = nullptr;
	kernel::task_struct *ts = nullptr;
	int (*fn)(void *) = nullptr;
	void *data = nullptr;
	std::string name;
	std::atomic<bool> should_stop{false};
	int ret = -EINTR;
};

std::mutex lock;
std::vector<fake_kthread *> live;
std::atomic<int> next_cpu{-1};
std::atomic<fakes::kthread_create_hook> create_hook{nullptr};

kernel::task_struct *kthread_create_board(int (*fn)(void *), void *data, const char *name);

fake_kthread *find(const kernel::task_struct *ts)
{
	std::lock_guard<std::mutex> g(lock);
	for (fake_kthread *k : live)
		if (k->ts == ts)
			return k;
	return nullptr;
}

} // namespace

namespace kernel {

__attribute__((weak)) struct task_struct *kthread_create_on_node(int (*threadfn)(void *data), void *data, int node,
								  const char namefmt[], ...)
{
	char name[64];
	va_list ap;
	va_start(ap, namefmt);
	std::vsnprintf(name, sizeof name, namefmt, ap);
	va_end(ap);
	if (fakes::kthread_create_hook hook = create_hook.load())
		if (int err = hook(name, data))
			return ERR_PTR(err);
	return kthread_create_board(threadfn, data, name);
}

__attribute__((weak)) bool kthread_should_stop(void)
{
	fake_kthread *k = find(get_current());
	return k && k->should_stop;
}

__attribute__((weak)) int kthread_stop_put(struct task_struct *t)
{
	fake_kthread *k = find(t);
	if (!k)
		return -EINVAL;
	k->should_stop = true;
	wake_up_process(t);
	// The board frees the record at the join, so the reference goes first.
	put_task_struct(t);
	board::task_join(k->bt);
	{
		std::lock_guard<std::mutex> g(lock);
		std::erase(live, k);
	}
	int ret = k->ret;
	delete k;
	return ret;
}

} // namespace kernel

namespace {
kernel::task_struct *kthread_create_board(int (*fn)(void *), void *data, const char *name)
{
	using namespace kernel;
	auto *k = new fake_kthread;
	k->fn = fn;
	k->data = data;
	k->name = name;
	int cpu = next_cpu >= 0 ? next_cpu.load() : board::this_cpu();
	k->bt = board::task_start(cpu, [k] {
		// Created stopped: the first wake-up starts it.
		set_current_state(TASK_UNINTERRUPTIBLE);
		schedule();
		if (!k->should_stop)
			k->ret = k->fn(k->data);
	}, k->name.c_str());
	k->ts = board::task_record(k->bt);
	{
		std::lock_guard<std::mutex> g(lock);
		live.push_back(k);
	}
	morva_test::wait_asleep(k->ts);
	return k->ts;
}
} // namespace

namespace fakes {
void kthread_set_create_hook(kthread_create_hook hook) { create_hook = hook; }
void kthread_set_cpu(int cpu) { next_cpu = cpu; }
int kthreads_live()
{
	std::lock_guard<std::mutex> g(lock);
	return (int)live.size();
}
} // namespace fakes
