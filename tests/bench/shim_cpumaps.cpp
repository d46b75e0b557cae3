// The benchmark's way into the deadline CPU heap and the CPU priority map
// of a root domain, built with the kernel's ABI flags and called from
// bench_cpumaps.cpp with plain arguments only.
#include <cstdint>

#include "../../kernel/sched/sched.h"

namespace {

namespace k = kernel;

k::cpudl dl;
k::cpupri pri;
k::task_struct task_rec;
k::cpumask allowed, found;
std::uint32_t seed = 1;

std::uint32_t next_random()
{
	seed = seed * 1664525u + 1013904223u;
	return seed >> 8;
}

} // namespace

namespace bench {

int cpumaps_cpus() { return int(k::nr_cpu_ids); }

void cpumaps_setup()
{
	k::__cpu_present_mask.bits[0] = k::__cpu_possible_mask.bits[0] = k::__cpu_active_mask.bits[0] = 0xf;
	k::cpudl_cleanup(&dl);
	k::cpupri_cleanup(&pri);
	k::cpudl_init(&dl);
	k::cpupri_init(&pri);
	for (unsigned c = 0; c < k::nr_cpu_ids; c++) {
		k::cpudl_clear(&dl, int(c), true);
		k::cpupri_set(&pri, int(c), 99);
	}
	allowed.bits[0] = 0xf;
	task_rec.cpus_ptr = &allowed;
}

// One round on the heap: a CPU's earliest deadline changes (or it runs out
// of deadline work), then a placement search for a task.
int cpudl_round()
{
	std::uint32_t r = next_random();
	int cpu = int(r % k::nr_cpu_ids);
	if (r & 0x100)
		k::cpudl_set(&dl, cpu, 1000000 + (r >> 10));
	else
		k::cpudl_clear(&dl, cpu, true);
	task_rec.dl.deadline = 1000000 + (next_random() >> 10);
	return k::cpudl_find(&dl, &task_rec, nullptr);
}

// One round on the map: a CPU's real-time level changes, then a search
// for a task of some real-time priority.
int cpupri_round()
{
	std::uint32_t r = next_random();
	k::cpupri_set(&pri, int(r % k::nr_cpu_ids), int((r >> 8) % 100));
	task_rec.prio = int((r >> 16) % 99);
	return k::cpupri_find(&pri, &task_rec, &found);
}

} // namespace bench
