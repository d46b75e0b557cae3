// Per-CPU hot-plug threads for tests, on board tasks pinned to each board
// CPU (see smpboot_fake.h). Weak, so the real framework wins once built.
#include "fakes/smpboot_fake.h"
#include <atomic>
#include <cstdio>
#include <mutex>
#include <vector>
#include "board/board.h"
#include "morva/sched.h"
#include "morva/smpboot.h"
#include "support/tasks.h"

namespace {

// Each registration starts one board task per board CPU, running thread_loop on a heap-allocated
// record that ties the task to its descriptor and CPU. The records stay in a list guarded by lock
// until smpboot_stop_all takes them, then stops and joins each task before deleting its record.
struct fake_thread {
	kernel::smp_hotplug_thread *ht;
	unsigned int cpu;
	board::task *bt;
	char name[16];
	std::atomic<bool> stop{false};
};

std::mutex lock;
std::vector<fake_thread *> threads;

void thread_loop(fake_thread *t)
{
	using namespace kernel;
	for (;;) {
		// Set before stop and thread_should_run are read, so a wake-up that lands between the
		// checks and schedule() makes the task runnable again instead of being lost.
		set_current_state(TASK_INTERRUPTIBLE);
		if (t->stop) {
			__set_current_state(TASK_RUNNING);
			return;
		}
		if (!t->ht->thread_should_run(t->cpu)) {
			schedule();
			continue;
		}
		__set_current_state(TASK_RUNNING);
		t->ht->thread_fn(t->cpu);
	}
}

} // namespace

namespace kernel {
__attribute__((weak)) int smpboot_register_percpu_thread(struct smp_hotplug_thread *plug_thread)
{
	for (int cpu = 0; cpu < board::ncpus(); cpu++) {
		auto *t = new fake_thread;
		t->ht = plug_thread;
		t->cpu = (unsigned int)cpu;
		std::snprintf(t->name, sizeof t->name, plug_thread->thread_comm, cpu);
		t->bt = board::task_start(cpu, [t] { thread_loop(t); }, t->name);
		plug_thread->store[cpu] = board::task_record(t->bt);
		morva_test::wait_asleep(plug_thread->store[cpu]);
		std::lock_guard<std::mutex> g(lock);
		threads.push_back(t);
	}
	return 0;
}
} // namespace kernel

namespace fakes {
void smpboot_stop_all()
{
	std::vector<fake_thread *> all;
	{
		std::lock_guard<std::mutex> g(lock);
		all.swap(threads);
	}
	for (fake_thread *t : all) {
		kernel::task_struct *ts = t->ht->store[t->cpu];
		t->ht->store[t->cpu] = nullptr;
		// Must come before the wake-up: a task that woke and still read false could sleep again,
		// and the join would never return.
		t->stop = true;
		kernel::wake_up_process(ts);
		board::task_join(t->bt);
		delete t;
	}
}
} // namespace fakes
