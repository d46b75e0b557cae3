// The fair class on the hosted board: CPU hogs of different weights on one
// CPU, driven by a tick of their own on a virtual clock, share the CPU in
// the ratio of their weights; a task that sleeps and wakes often gets the
// CPU it asks for against a hog.
#include <gtest/gtest.h>
#include <atomic>
#include <vector>

#include "support/tasks.h"
#include "morva/sched_clock.h"
#include "../../kernel/sched/sched.h"

namespace {

namespace k = kernel;
using u64 = board::u64;

// The scheduler's clock: moved only by the running hog's tick.
std::atomic<u64> virtual_ns{1000000000};
u64 read_virtual_ns() { return virtual_ns.load(); }

constexpr u64 tick_ns = 1000000;
constexpr u64 run_ns = 10000000000ull;

// As the policy calls change a task's nice value: taken off its queue and
// put back with the new weight.
void set_nice(k::task_struct *p, int nice)
{
	k::rq_flags rf;
	k::rq *rq = k::task_rq_lock(p, &rf);
	k::update_rq_clock(rq);
	bool queued = k::task_on_rq_queued(p), running = k::task_current(rq, p);
	if (queued)
		k::dequeue_task(rq, p, k::DEQUEUE_SAVE | k::DEQUEUE_NOCLOCK);
	if (running)
		k::put_prev_task(rq, p);
	p->static_prio = p->normal_prio = p->prio = 120 + nice;
	k::set_load_weight(p, false);
	if (queued)
		k::enqueue_task(rq, p, k::ENQUEUE_RESTORE | k::ENQUEUE_NOCLOCK);
	if (running)
		k::set_next_task(rq, p);
	k::task_rq_unlock(rq, p, &rf);
}

// One tick of the CPU the caller runs on: time moves, the scheduler's tick
// charges the running task, and the return from the interrupt switches if
// asked to. False once the run is over.
bool tick(u64 end)
{
	local_irq_disable();
	u64 now = virtual_ns += tick_ns;
	k::sched_tick();
	local_irq_enable();
	k::__cond_resched();
	return now < end;
}

struct FairBoard : ::testing::Test {
	board::machine machine;
	void SetUp() override { k::sched_clock_register(read_virtual_ns, 64, 1000000000); }
};

TEST_F(FairBoard, NiceZeroAndNiceFiveShareOneCpuByWeight)
{
	const int nices[2] = {0, 5};
	std::atomic<u64> ran[2]{};
	std::atomic<u64> end{0};
	board::barrier start(2);
	std::vector<board::task *> hogs;
	for (int i = 0; i < 2; i++)
		hogs.push_back(board::task_start(1, [&, i] {
			set_nice(k::get_current(), nices[i]);
			start.wait();
			u64 zero = 0;
			end.compare_exchange_strong(zero, virtual_ns.load() + run_ns);
			while (tick(end.load()))
				;
			ran[i] = k::task_sched_runtime(k::get_current());
		}));
	for (auto *t : hogs)
		board::task_join(t);
	double a = double(ran[0].load()), b = double(ran[1].load());
	EXPECT_NEAR(a + b, double(run_ns), 3.0 * tick_ns);
	EXPECT_NEAR((a / b) / (1024.0 / 335.0), 1.0, 0.02) << "nice 0: " << a << " ns, nice 5: " << b << " ns";
}

// One CPU only: the clock is shared, so hogs ticking on several CPUs at
// once would each be charged the others' ticks too.
TEST_F(FairBoard, EqualHogsShareEqually)
{
	constexpr int n = 4;
	std::atomic<u64> ran[n]{};
	std::atomic<u64> end{0};
	board::barrier start(n);
	std::vector<board::task *> hogs;
	for (int i = 0; i < n; i++)
		hogs.push_back(board::task_start(2, [&, i] {
			start.wait();
			u64 zero = 0;
			end.compare_exchange_strong(zero, virtual_ns.load() + run_ns / 5);
			while (tick(end.load()))
				;
			ran[i] = k::task_sched_runtime(k::get_current());
		}));
	for (auto *t : hogs)
		board::task_join(t);
	double sum = 0;
	for (auto &r : ran)
		sum += double(r.load());
	EXPECT_NEAR(sum, double(run_ns / 5), double(n * tick_ns));
	for (int i = 0; i < n; i++)
		EXPECT_NEAR(double(ran[i].load()) / sum, 1.0 / n, 0.01) << "task " << i;
}

TEST_F(FairBoard, ASleeperGetsWhatItAsksForAgainstAHog)
{
	// The sleeper runs one tick and sleeps; the hog wakes it every third
	// tick of its own. The sleeper asks for a quarter of the CPU, below its
	// fair half: it gets all of it, at the hog's next tick after the wake.
	std::atomic<k::task_struct *> sleeper{nullptr};
	std::atomic<u64> sleeper_ran{0}, hog_ran{0};
	std::atomic<bool> done{false};
	std::atomic<long> rounds{0};
	board::barrier start(2);
	board::task *s = board::task_start(1, [&] {
		sleeper = k::get_current();
		start.wait();
		while (!done.load()) {
			tick(~0ull);
			k::set_current_state(k::TASK_INTERRUPTIBLE);
			if (!done.load())
				k::schedule();
			k::__set_current_state(k::TASK_RUNNING);
			rounds++;
		}
		sleeper_ran = k::task_sched_runtime(k::get_current());
	});
	board::task *h = board::task_start(1, [&] {
		start.wait();
		u64 end = virtual_ns.load() + run_ns / 10;
		for (long n = 1; tick(end); n++) {
			k::task_struct *p = sleeper.load();
			if (n % 3 == 0 && morva_test::asleep(p))
				k::wake_up_process(p);
		}
		hog_ran = k::task_sched_runtime(k::get_current());
		done = true;
		k::wake_up_process(sleeper.load());
	});
	board::task_join(h);
	board::task_join(s);
	double sl = double(sleeper_ran.load()), hg = double(hog_ran.load());
	EXPECT_GT(rounds.load(), 200);
	EXPECT_NEAR(sl / (sl + hg), 0.25, 0.03) << "sleeper " << sl << " ns, hog " << hg << " ns";
}

} // namespace
