// Group the CPUs evenly: per node in proportion to its CPUs, keeping
// thread siblings together.
#include "morva/group_cpus.h"
#include "morva/errno.h"
#include "morva/gfp.h"
#include "morva/minmax.h"
#include "morva/panic.h"
#include "morva/slab.h"
#include "morva/sort.h"

// Splits the possible CPUs into a given number of groups and returns one mask per group. CPUs that
// are present are handed out first, the remaining possible ones in a second round that goes on
// where the first stopped or starts over at group 0. Each round decides how many groups a node
// gets, then fills them by moving CPUs out of a scratch mask, so within a round no CPU lands in
// two groups.
KERNEL_BEGIN

namespace {

constexpr unsigned int nr_node_ids = 1; // one memory node

// The union reuses one word: the CPU count is the input and the group count replaces it. ~0u in
// either reading marks a node without CPUs to share out.
struct node_groups {
	unsigned int id;
	union {
		unsigned int ngroups;
		unsigned int ncpus;
	};
};

// Moves up to cpus_per_grp CPUs from nmsk to irqmsk, lowest first and each followed by its
// siblings. Clearing them in nmsk is what gives the next call different CPUs; an empty nmsk ends
// the call early.
void grp_spread_init_one(struct cpumask *irqmsk, struct cpumask *nmsk, unsigned int cpus_per_grp)
{
	for (unsigned int k = 0; k < cpus_per_grp;) {
		unsigned int cpu = cpumask_first(nmsk);
		if (cpu >= nr_cpu_ids)
			return;
		cpumask_clear_cpu(cpu, nmsk);
		cpumask_set_cpu(cpu, irqmsk);
		k++;
		// Thread siblings share the group while it needs CPUs.
		const struct cpumask *siblmsk = topology_sibling_cpumask(cpu);
		for (unsigned int sibl = cpumask_first(siblmsk); k < cpus_per_grp && sibl < nr_cpu_ids;
		     sibl = cpumask_next((int)sibl, siblmsk)) {
			if (!cpumask_test_cpu(sibl, nmsk))
				continue;
			cpumask_clear_cpu(sibl, nmsk);
			cpumask_set_cpu(sibl, irqmsk);
			k++;
		}
	}
}

unsigned int get_nodes_in_cpumask(const struct cpumask *node_to_cpumask, const struct cpumask *mask,
				  unsigned long *nodemsk)
{
	unsigned int nodes = 0;
	for (unsigned int n = 0; n < nr_node_ids; n++) {
		if (cpumask_intersects(mask, &node_to_cpumask[n])) {
			*nodemsk |= 1ul << n;
			nodes++;
		}
	}
	return nodes;
}

int ncpus_cmp_func(const void *l, const void *r)
{
	const struct node_groups *ln = static_cast<const struct node_groups *>(l);
	const struct node_groups *rn = static_cast<const struct node_groups *>(r);
	return (int)(ln->ncpus - rn->ncpus);
}

void alloc_nodes_groups(unsigned int numgrps, const struct cpumask *node_to_cpumask, const struct cpumask *cpu_mask,
			unsigned long nodemsk, struct cpumask *nmsk, struct node_groups *node_groups)
{
	unsigned int remaining_ncpus = 0;
	for (unsigned int n = 0; n < nr_node_ids; n++) {
		node_groups[n].id = n;
		node_groups[n].ncpus = ~0u;
	}
	for (unsigned int n = 0; n < nr_node_ids; n++) {
		if (!(nodemsk & (1ul << n)))
			continue;
		cpumask_and(nmsk, cpu_mask, &node_to_cpumask[n]);
		unsigned int ncpus = cpumask_weight(nmsk);
		if (!ncpus)
			continue;
		remaining_ncpus += ncpus;
		node_groups[n].ncpus = ncpus;
	}
	// No more groups than CPUs, so each group can hold at least one: 8 groups over 4 CPUs become
	// 4.
	numgrps = min(numgrps, remaining_ncpus);
	sort(node_groups, nr_node_ids, sizeof(node_groups[0]), ncpus_cmp_func, nullptr);
	for (unsigned int n = 0; n < nr_node_ids; n++) {
		if (node_groups[n].ncpus == ~0u)
			continue;
		WARN_ON_ONCE(numgrps == 0);
		unsigned int ncpus = node_groups[n].ncpus;
		// Shares are taken from what is left, so the last node gets all remaining groups and
		// rounding loses none. The minimum of 1 keeps a small node from getting nothing.
		unsigned int ngroups = max(1u, numgrps * ncpus / remaining_ncpus);
		WARN_ON_ONCE(ngroups > ncpus);
		node_groups[n].ngroups = ngroups;
		remaining_ncpus -= ncpus;
		numgrps -= ngroups;
	}
}

int __group_cpus_evenly(unsigned int startgrp, unsigned int numgrps, const struct cpumask *node_to_cpumask,
			const struct cpumask *cpu_mask, struct cpumask *nmsk, struct cpumask *masks)
{
	unsigned int i, n, nodes, done = 0;
	unsigned int last_grp = numgrps;
	unsigned int curgrp = startgrp;
	unsigned long nodemsk = 0;

	if (cpumask_empty(cpu_mask))
		return 0;
	nodes = get_nodes_in_cpumask(node_to_cpumask, cpu_mask, &nodemsk);

	// Fewer groups than nodes: one group per node, wrapping.
	if (numgrps <= nodes) {
		for (n = 0; n < nr_node_ids; n++) {
			if (!(nodemsk & (1ul << n)))
				continue;
			if (curgrp >= last_grp)
				curgrp = 0;
			cpumask_and(nmsk, cpu_mask, &node_to_cpumask[n]);
			cpumask_or(&masks[curgrp], &masks[curgrp], nmsk);
			if (++curgrp == last_grp)
				curgrp = 0;
		}
		return (int)numgrps;
	}

	auto *node_groups =
		static_cast<struct node_groups *>(kcalloc(nr_node_ids, sizeof(struct node_groups), GFP_KERNEL));
	if (!node_groups)
		return -ENOMEM;

	alloc_nodes_groups(numgrps, node_to_cpumask, cpu_mask, nodemsk, nmsk, node_groups);
	for (i = 0; i < nr_node_ids; i++) {
		struct node_groups *nv = &node_groups[i];
		if (nv->ngroups == ~0u)
			continue;
		// The scratch mask is rebuilt for each node, since the fill below empties it.
		cpumask_and(nmsk, cpu_mask, &node_to_cpumask[nv->id]);
		unsigned int ncpus = cpumask_weight(nmsk);
		if (!ncpus)
			continue;
		WARN_ON_ONCE(nv->ngroups > ncpus);
		// The remainder goes one CPU each to the first groups: 6 CPUs in 4 groups give sizes 2, 2,
		// 1, 1.
		unsigned int extra_grps = ncpus - nv->ngroups * (ncpus / nv->ngroups);
		for (unsigned int v = 0; v < nv->ngroups; v++, curgrp++) {
			unsigned int cpus_per_grp = ncpus / nv->ngroups;
			if (extra_grps) {
				cpus_per_grp++;
				--extra_grps;
			}
			if (curgrp >= last_grp)
				curgrp = 0;
			grp_spread_init_one(&masks[curgrp], nmsk, cpus_per_grp);
		}
		done += nv->ngroups;
	}
	kfree(node_groups);
	return (int)done;
}

} // namespace

struct cpumask *group_cpus_evenly(unsigned int numgrps)
{
	unsigned int curgrp, nr_present, nr_others;
	struct cpumask nmsk = {}, npresmsk;
	int ret = -ENOMEM;
	struct cpumask *masks = nullptr;

	if (!numgrps)
		return nullptr;
	auto *node_to_cpumask = static_cast<struct cpumask *>(kcalloc(nr_node_ids, sizeof(struct cpumask), GFP_KERNEL));
	if (!node_to_cpumask)
		return nullptr;
	masks = static_cast<struct cpumask *>(kcalloc(numgrps, sizeof(*masks), GFP_KERNEL));
	if (!masks)
		goto fail;
	cpumask_copy(&node_to_cpumask[0], cpu_possible_mask);

	// Present CPUs first, then the possible ones not present yet.
	cpumask_copy(&npresmsk, cpu_present_mask);
	curgrp = 0;
	ret = __group_cpus_evenly(curgrp, numgrps, node_to_cpumask, &npresmsk, &nmsk, masks);
	if (ret < 0)
		goto fail;
	nr_present = (unsigned int)ret;

	// With 8 groups, 4 present CPUs and 8 possible, round one fills groups 0 to 3 and round two
	// groups 4 to 7. With 2 groups both are already filled, so round two adds to them from group
	// 0.
	if (nr_present >= numgrps)
		curgrp = 0;
	else
		curgrp = nr_present;
	cpumask_andnot(&npresmsk, cpu_possible_mask, &npresmsk);
	ret = __group_cpus_evenly(curgrp, numgrps, node_to_cpumask, &npresmsk, &nmsk, masks);
	if (ret >= 0)
		nr_others = (unsigned int)ret;
	else
		goto fail;
	// With more groups than possible CPUs this warns, yet the masks are returned and the last ones
	// stay empty.
	WARN_ON(nr_present + nr_others < numgrps);
	kfree(node_to_cpumask);
	// The caller now owns the array of numgrps masks and frees it with kfree.
	return masks;
fail:
	kfree(node_to_cpumask);
	kfree(masks);
	return nullptr;
}

KERNEL_END
