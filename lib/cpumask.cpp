// CPU-mask walkers: wrap-around search, the i-th online CPU and rotating
// picks.
#include "morva/cpumask.h"
#include "morva/smp.h"
#include "morva/panic.h"

// Holds the system's CPU masks in their boot state and picks CPUs out of masks. The pickers report
// "no CPU" as a value of nr_cpu_ids or more, which callers must test for. The rotating picks share
// one remembered position per running CPU, whichever mask they are given, so successive calls
// spread over the set bits.
KERNEL_BEGIN

// Until CPU start-up fills them: the boot CPU only, room for all four.
constinit unsigned int nr_cpu_ids = NR_CPUS;
constinit struct cpumask __cpu_possible_mask = {{1}};
constinit struct cpumask __cpu_present_mask = {{1}};
constinit struct cpumask __cpu_online_mask = {{1}};
constinit struct cpumask __cpu_active_mask = {{1}};
constinit struct cpumask __cpu_dying_mask = {{0}};
// Has to agree with the single bit set in the online mask.
constinit atomic_t __num_online_cpus = ATOMIC_INIT(1);
constinit struct cpu_topology cpu_topology[NR_CPUS] = {};

namespace {
// The last CPU the rotating walkers returned on each CPU.
constinit unsigned int distribute_cpu_mask_prev[NR_CPUS] = {};

unsigned int find_next_and_from(unsigned long w, unsigned long offset, unsigned long size)
{
	return (unsigned int)find_next_bit(&w, size, offset);
}

unsigned int distribute(unsigned long w)
{
	unsigned int cpu = (unsigned int)raw_smp_processor_id();
	unsigned int prev = distribute_cpu_mask_prev[cpu];
	unsigned int offset = prev + 1;
	unsigned int next = find_next_and_from(w, offset, nr_cpu_ids);
	if (next >= nr_cpu_ids && offset) {
		// The wrapped search ends just after the previous pick, so a lone CPU is returned again.
		// With CPUs 0, 1 and 3 of four set and 3 picked last, offset is 4 and this finds 0.
		next = find_next_and_from(w, 0, offset < nr_cpu_ids ? offset : nr_cpu_ids);
		if (next >= offset || next >= nr_cpu_ids)
			next = nr_cpu_ids;
	}
	if (next < nr_cpu_ids)
		distribute_cpu_mask_prev[cpu] = next;
	return next;
}
} // namespace

unsigned int cpumask_next_wrap(int n, const struct cpumask *mask, int start, bool wrap)
{
	unsigned int next;
again:
	next = cpumask_next(n, mask);
	// Ends the walk once it comes round to start again. For mask {0,2,3} and start 2 the order is
	// 2, 3, 0; the first call passes n = 1 with wrap false, later ones pass true.
	if (wrap && n < start && (int)next >= start)
		return nr_cpu_ids;
	if (next >= nr_cpu_ids) {
		wrap = true;
		n = -1;
		goto again;
	}
	return next;
}

unsigned int cpumask_local_spread(unsigned int i, int node)
{
	unsigned int online = num_online_cpus();
	unsigned int cpu;
	// Large indexes wrap: with CPUs 0, 2 and 3 online, i = 4 becomes 1 and yields CPU 2.
	i = online ? i % online : 0;
	if (i >= 4)
		cpu = 4;
	else
		cpu = (unsigned int)find_nth_bit(cpu_online_mask->bits, 32, i);
	WARN_ON(cpu >= nr_cpu_ids);
	return cpu;
}

unsigned int cpumask_any_and_distribute(const struct cpumask *src1p, const struct cpumask *src2p)
{
	return distribute(src1p->bits[0] & src2p->bits[0]);
}

unsigned int cpumask_any_distribute(const struct cpumask *srcp) { return distribute(srcp->bits[0]); }

KERNEL_END
