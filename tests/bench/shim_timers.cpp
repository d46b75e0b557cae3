// The benchmark's way into the timer wheel and the hrtimer queues: built
// with the kernel's ABI flags, called from bench_timers.cpp with plain
// arguments only. Expiries come from a fixed pseudo-random sequence.
#include <vector>
#include "morva/hrtimer.h"
#include "morva/jiffies.h"
#include "morva/timer.h"

namespace {
namespace k = kernel;

std::vector<k::timer_list> &wheel = *new std::vector<k::timer_list>;
std::vector<k::hrtimer> &hr = *new std::vector<k::hrtimer>;
unsigned long fired;
unsigned int seed = 12345;

unsigned int next_rand()
{
	seed = seed * 1103515245u + 12345u;
	return seed >> 8;
}

void count(k::timer_list *) { fired++; }
k::hrtimer_restart hr_count(k::hrtimer *)
{
	fired++;
	return k::HRTIMER_NORESTART;
}
} // namespace

namespace bench {
unsigned int rand_distance(unsigned int max) { return 1 + next_rand() % max; }

void wheel_setup(unsigned int n)
{
	wheel.assign(n, k::timer_list{});
	for (auto &t : wheel)
		k::timer_setup(&t, count, 0);
}
void wheel_arm(unsigned int i, unsigned long distance) { k::mod_timer(&wheel[i], k::jiffies + distance); }
void wheel_cancel(unsigned int i) { k::timer_delete(&wheel[i]); }
// Moves jiffies past every armed timer and runs the softirq: how many ran.
unsigned long wheel_expire(unsigned long past)
{
	fired = 0;
	k::jiffies_64 += past;
	k::run_timer_softirq();
	return fired;
}

void hr_setup(unsigned int n)
{
	hr.assign(n, k::hrtimer{});
	for (auto &t : hr) {
		k::hrtimer_init(&t, CLOCK_MONOTONIC, k::HRTIMER_MODE_ABS);
		t.function = hr_count;
	}
}
void hr_insert(unsigned int i, long long expires) { k::hrtimer_start(&hr[i], expires, k::HRTIMER_MODE_ABS); }
void hr_remove(unsigned int i) { k::hrtimer_try_to_cancel(&hr[i]); }
unsigned long long hr_first() { return k::hrtimer_get_next_event(); }
} // namespace bench
