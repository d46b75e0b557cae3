// Scheduling domains and root domains: the topology table, building and
// trimming each CPU's chain of domains, attaching it, the root domain of
// each CPU partition, and rebuilding only the partitions that changed.
#include "sched.h"
#include "pelt.h"
#include "morva/sched/isolation.h"
#include "morva/bug.h"
#include "morva/errno.h"
#include "morva/init.h"
#include "morva/jiffies.h"
#include "morva/kstrtox.h"
#include "morva/printk.h"
#include "morva/rcupdate.h"
#include "morva/slab.h"
#include "morva/string.h"
#include "asm/barrier.h"

// Turns sets of CPUs into per-CPU chains of scheduling domains and swaps the chains in while
// readers may still walk the old ones. A partition change compares the wanted sets with the live
// ones, parks the CPUs of stale sets on def_root_domain, then builds the new sets: allocate per
// level, link domains, form shared rings of groups, claim what is used, attach. Reference counts
// decide when groups and root domains are freed, and RCU delays the freeing of what was published.
// sched_domains_mutex must be held over a partition change.
KERNEL_BEGIN

constinit struct root_domain def_root_domain = {};
// Protects the live partition list (doms_cur, ndoms_cur, dattr_cur) and the build data kept inside
// the topology table.
DEFINE_MUTEX(sched_domains_mutex);
// Highest level number given out so far. The base domain is level 0, so a chain of three domains
// raises this to 2.
int sched_domain_level_max;
// Negative means no request: set_domain_attribute then leaves the balancing flags as they are.
int default_relax_domain_level = -1;
int sched_asym_cpucapacity;
int sched_cluster_active;
// Set by the scheduler's verbose debug switch.
bool sched_debug_verbose;

// Per-CPU shortcuts into the domain chain, refreshed by update_top_cache_domain on each attach so
// that hot paths need not climb the chain. The pointers are published with RCU, so a reader must
// be inside a read-side section.
struct sched_domain *sd_llc[NR_CPUS];
int sd_llc_size[NR_CPUS];
int sd_llc_id[NR_CPUS];
struct sched_domain_shared *sd_llc_shared[NR_CPUS];
int sd_share_id[NR_CPUS];
struct sched_domain *sd_numa[NR_CPUS];
struct sched_domain *sd_asym_packing[NR_CPUS];
struct sched_domain *sd_asym_cpucapacity[NR_CPUS];
struct cpumask sd_sysctl_cpus;

constexpr unsigned int SD_FLAG_META_CHILD_GROUPS = SDF_SHARED_CHILD | SDF_NEEDS_GROUPS;
constexpr unsigned int SD_FLAG_META_PARENT_GROUPS = SDF_SHARED_PARENT | SDF_NEEDS_GROUPS;
// Indexed by the bit number of the flag, so the order of the rows must match the order of the flag
// bits. highest_flag_domain and the verbose check both rely on that.
const struct sd_flag_debug sd_flag_debug[SD_FLAG_CNT] = {
	{SD_FLAG_META_CHILD_GROUPS, "SD_BALANCE_NEWIDLE"},
	{SD_FLAG_META_CHILD_GROUPS, "SD_BALANCE_EXEC"},
	{SD_FLAG_META_CHILD_GROUPS, "SD_BALANCE_FORK"},
	{SD_FLAG_META_CHILD_GROUPS, "SD_BALANCE_WAKE"},
	{SDF_SHARED_CHILD, "SD_WAKE_AFFINE"},
	{SD_FLAG_META_PARENT_GROUPS, "SD_ASYM_CPUCAPACITY"},
	{SD_FLAG_META_PARENT_GROUPS, "SD_ASYM_CPUCAPACITY_FULL"},
	{SD_FLAG_META_CHILD_GROUPS, "SD_SHARE_CPUCAPACITY"},
	{SDF_NEEDS_GROUPS, "SD_CLUSTER"},
	{SD_FLAG_META_CHILD_GROUPS, "SD_SHARE_LLC"},
	{SD_FLAG_META_PARENT_GROUPS, "SD_SERIALIZE"},
	{SDF_NEEDS_GROUPS, "SD_ASYM_PACKING"},
	{SDF_NEEDS_GROUPS, "SD_PREFER_SIBLING"},
	{SD_FLAG_META_PARENT_GROUPS, "SD_OVERLAP"},
	{SD_FLAG_META_PARENT_GROUPS, "SD_NUMA"},
};

// --- the topology table ------------------------------------------------------

const struct cpumask *cpu_cpu_mask(int cpu) { return cpu_online_mask; }

namespace {

// The empty last row has a null mask, which is what ends for_each_sd_topology. The table cannot be
// const, as each level's data field holds the allocations during a build.
constinit struct sched_domain_topology_level default_topology[] = {
	{cpu_cpu_mask, nullptr, 0, 0, {}, "PKG"},
	{},
};

} // namespace

constinit struct sched_domain_topology_level *sched_domain_topology = default_topology;

#define for_each_sd_topology(tl) for (tl = ::kernel::sched_domain_topology; tl->mask; tl++)

// The pointer is kept, not the contents, so the table must stay in place and end with a row whose
// mask is null. It has to be set before sched_init_smp finishes, since existing chains are not
// rebuilt here.
void set_sched_topology(struct sched_domain_topology_level *tl)
{
	if (WARN_ON_ONCE(sched_smp_initialized))
		return;
	sched_domain_topology = tl;
}

// The architecture reports no topology change unless its topology code
// says otherwise.
__weak int topology_update_cpu_topology(void) { return 0; }

// --- deadline bandwidth of a root domain ------------------------------------

namespace {

// 95% of each period for deadline and real-time work.
constexpr u64 def_rt_period_ns = 1000000000ull;
// 950000000 of 1000000000 ns is the 95% that init_dl_bw turns into the bandwidth limit.
constexpr u64 def_rt_runtime_ns = 950000000ull;

u64 dl_server_bw(const struct sched_dl_entity *dl_se) { return to_ratio(dl_se->dl_period, dl_se->dl_runtime); }

} // namespace

void init_dl_bw(struct dl_bw *dl_b)
{
	raw_spin_lock_init(&dl_b->lock);
	dl_b->bw = to_ratio(def_rt_period_ns, def_rt_runtime_ns);
	dl_b->total_bw = 0;
}

// Before the bandwidth of a kept partition is recomputed. The CPUs' fair
// servers are admitted by no task, so a recomputation that walks the tasks
// never finds them: their bandwidth is added back here, else a later
// change of a server would take more than is counted and wrap total_bw.
void dl_clear_root_domain(struct root_domain *rd)
{
	// Interrupts are turned off here because, unlike in rq_attach_root, the caller has not already
	// done so.
	raw_spin_guard_irqsave g(&rd->dl_bw.lock);
	rd->dl_bw.total_bw = 0;
	unsigned int cpu;
	for_each_cpu(cpu, &rd->span) {
		struct sched_dl_entity *dl_se = &cpu_rq((int)cpu)->fair_server;
		// The same test as in rq_attach_root, so the recount includes a server exactly when
		// attaching its run queue would add it.
		if (dl_se->dl_server && dl_se->dl_period)
			rd->dl_bw.total_bw += dl_server_bw(dl_se);
	}
}

// --- root domains ------------------------------------------------------------

// The real-time push walk over rto_mask; no CPU is marked there until the
// real-time class queues tasks, so a run finds no CPU to visit.
void rto_push_irq_work_func(struct irq_work *work)
{
	struct root_domain *rd = container_of(work, struct root_domain, rto_push_work);
	raw_spin_guard g(&rd->rto_lock);
	if (cpumask_empty(&rd->rto_mask))
		rd->rto_cpu = -1;
}

// Leaves the reference count alone: a domain from alloc_rootdomain starts at 0, the default domain
// is given 1 by its caller. On failure nothing stays allocated inside rd, so the caller only has
// to free the structure itself.
int init_rootdomain(struct root_domain *rd)
{
	cpumask_clear(&rd->span);
	cpumask_clear(&rd->online);
	cpumask_clear(&rd->dlo_mask);
	cpumask_clear(&rd->rto_mask);
	rd->rto_cpu = -1;
	raw_spin_lock_init(&rd->rto_lock);
	init_irq_work(&rd->rto_push_work, rto_push_irq_work_func);
	// The work function takes a raw lock without turning interrupts off, so it is asked to run in
	// hard interrupt context.
	rd->rto_push_work.node.u_flags |= IRQ_WORK_HARD_IRQ;
	rd->visit_gen = 0;
	init_dl_bw(&rd->dl_bw);
	if (cpudl_init(&rd->cpudl) != 0)
		return -ENOMEM;
	if (cpupri_init(&rd->cpupri) != 0) {
		cpudl_cleanup(&rd->cpudl);
		return -ENOMEM;
	}
	return 0;
}

void init_defrootdomain(void)
{
	// Boot only, but a second boot of the hosted scheduler must not
	// leak the first one's arrays.
	cpupri_cleanup(&def_root_domain.cpupri);
	cpudl_cleanup(&def_root_domain.cpudl);
	init_rootdomain(&def_root_domain);
	// This count belongs to no run queue. It keeps the total above zero when the last run queue
	// leaves, so the statically allocated domain never reaches kfree.
	atomic_set(&def_root_domain.refcount, 1);
}

void free_rootdomain(struct callback_head *rcu)
{
	struct root_domain *rd = container_of(rcu, struct root_domain, rcu);
	cpupri_cleanup(&rd->cpupri);
	cpudl_cleanup(&rd->cpudl);
	kfree(rd);
}

// Moves a run queue from its present root domain to rd under the run-queue lock. The CPU goes
// offline in the old domain before it leaves the span, and enters the new span before it goes
// online there, so in both domains an online CPU lies inside the span.
void rq_attach_root(struct rq *rq, struct root_domain *rd)
{
	struct root_domain *old_rd = nullptr;
	struct rq_flags rf;
	rq_lock_irqsave(rq, &rf);
	if (rq->rd) {
		old_rd = rq->rd;
		if (cpumask_test_cpu((unsigned int)rq->cpu, &old_rd->online))
			set_rq_offline(rq);
		cpumask_clear_cpu((unsigned int)rq->cpu, &old_rd->span);
		// The old domain is freed once no reader can hold it.
		if (!atomic_dec_and_test(&old_rd->refcount))
			old_rd = nullptr;
	}
	// Counted before rq->rd points to it, so the domain is never in use without a reference.
	atomic_inc(&rd->refcount);
	rq->rd = rd;
	cpumask_set_cpu((unsigned int)rq->cpu, &rd->span);
	// An inactive CPU is attached but stays offline; sched_cpu_activate puts it online later.
	if (cpumask_test_cpu((unsigned int)rq->cpu, cpu_active_mask))
		set_rq_online(rq);
	// A running fair server takes its bandwidth along.
	if (rq->fair_server.dl_server && rq->fair_server.dl_period) {
		// The run-queue lock already keeps interrupts off, so the plain guard is enough.
		raw_spin_guard g(&rd->dl_bw.lock);
		rd->dl_bw.total_bw += dl_server_bw(&rq->fair_server);
	}
	rq_unlock_irqrestore(rq, &rf);
	// Set only when this run queue held the last reference. Queued after the lock is dropped, and
	// freed after a grace period.
	if (old_rd)
		call_rcu(&old_rd->rcu, free_rootdomain);
}

void sched_get_rd(struct root_domain *rd) { atomic_inc(&rd->refcount); }

void sched_put_rd(struct root_domain *rd)
{
	// The barriers keep earlier accesses to the domain before the drop of the reference, and the
	// freeing after it.
	smp_mb();
	bool last = atomic_dec_and_test(&rd->refcount);
	smp_mb();
	if (last)
		call_rcu(&rd->rcu, free_rootdomain);
}

// --- capacity asymmetry ------------------------------------------------------

namespace {

// One entry for each distinct CPU capacity, with the domain-housekeeping CPUs that have it. The
// rcu head lets an entry outlive its removal until readers of the list are done.
struct asym_cap_data {
	struct list_head link;
	struct callback_head rcu;
	unsigned long capacity;
	struct cpumask cpus;
};

constinit struct list_head asym_cap_list = LIST_HEAD_INIT(asym_cap_list);

void free_asym_cap_entry(struct callback_head *head) { kfree(container_of(head, struct asym_cap_data, rcu)); }

// Adds cpu to the entry for its capacity, creating the entry if there is none. With 1024 and 512
// listed, a CPU of capacity 768 picks the 512 entry as insert_entry and lands before it, giving
// 1024, 768, 512.
void asym_cpu_capacity_update_data(int cpu)
{
	unsigned long capacity = arch_scale_cpu_capacity(cpu);
	struct asym_cap_data *insert_entry = nullptr, *entry;
	list_for_each_entry(entry, &asym_cap_list, link) {
		if (capacity == entry->capacity)
			goto done;
		// Only the first smaller entry is remembered; the walk goes on because an equal capacity
		// may still follow when the list is searched.
		if (!insert_entry && capacity > entry->capacity)
			insert_entry = entry;
	}
	entry = static_cast<struct asym_cap_data *>(kzalloc(sizeof(*entry), GFP_KERNEL));
	if (WARN_ONCE(!entry, "Failed to allocate memory for asymmetry data\n"))
		return;
	entry->capacity = capacity;
	// Kept in descending order of capacity.
	if (insert_entry)
		list_add_tail(&entry->link, &insert_entry->link);
	else
		list_add_tail(&entry->link, &asym_cap_list);
// Here entry is either the match found in the list or the one just added.
done:
	cpumask_set_cpu((unsigned int)cpu, &entry->cpus);
}

void remove_asym_entry(struct asym_cap_data *entry)
{
	list_del(&entry->link);
	call_rcu(&entry->rcu, free_asym_cap_entry);
}

// Counts the capacities inside the span and those found only elsewhere in the map. Take 1024 on
// CPUs 0-1, 512 on 2-3 and 256 on 4-5, all in the map: span 0-1 counts 1 and gets no flag, span
// 0-3 counts 2 and misses 1, so it is asymmetric but not full, and span 0-5 gets both flags.
int asym_cpu_capacity_classify(const struct cpumask *sd_span, const struct cpumask *cpu_map)
{
	int count = 0, miss = 0;
	struct asym_cap_data *entry;
	list_for_each_entry(entry, &asym_cap_list, link) {
		if (cpumask_intersects(sd_span, &entry->cpus))
			++count;
		else if (cpumask_intersects(cpu_map, &entry->cpus))
			++miss;
	}
	WARN_ON_ONCE(!count && !list_empty(&asym_cap_list));
	if (count < 2)
		return 0;
	if (miss)
		return SD_ASYM_CPUCAPACITY;
	return SD_ASYM_CPUCAPACITY | SD_ASYM_CPUCAPACITY_FULL;
}

} // namespace

void asym_cpu_capacity_scan(void)
{
	struct asym_cap_data *entry, *next;
	// Entries are emptied, not removed, so a capacity that still exists needs no new allocation.
	// What is still empty after the scan is dropped below.
	list_for_each_entry(entry, &asym_cap_list, link)
		cpumask_clear(&entry->cpus);
	unsigned int cpu;
	for_each_cpu(cpu, cpu_possible_mask) {
		// Isolated CPUs are left out, so their capacity cannot make the domains look asymmetric.
		if (housekeeping_test_cpu((int)cpu, HK_TYPE_DOMAIN))
			asym_cpu_capacity_update_data((int)cpu);
	}
	list_for_each_entry_safe(entry, next, &asym_cap_list, link) {
		if (cpumask_empty(&entry->cpus))
			remove_asym_entry(entry);
	}
	// One capacity left: the system is symmetric.
	if (!list_empty(&asym_cap_list) && asym_cap_list.next == asym_cap_list.prev)
		remove_asym_entry(list_first_entry(&asym_cap_list, struct asym_cap_data, link));
}

// --- destroying domains ------------------------------------------------------

namespace {

// Drops one reference on each group of the ring. Groups are shared: a group spanning CPUs 0 and 1
// is counted once for the domain of each, so only the second call frees it. With free set, the
// group's capacity record loses a reference too.
void free_sched_groups(struct sched_group *sg, int free)
{
	if (!sg)
		return;
	struct sched_group *first = sg;
	do {
		// The next pointer is read before the group may be freed. The first group may be gone by
		// the end of the loop, but by then only its address is compared.
		struct sched_group *tmp = sg->next;
		// The capacity record goes first, since it is reached through the group.
		if (free && atomic_dec_and_test(&sg->sgc->ref))
			kfree(sg->sgc);
		if (atomic_dec_and_test(&sg->ref))
			kfree(sg);
		sg = tmp;
	} while (sg != first);
}

} // namespace

// Frees at once, without a grace period. That suits a domain that was never published; published
// chains come here through destroy_sched_domains_rcu.
void destroy_sched_domain(struct sched_domain *sd)
{
	free_sched_groups(sd->groups, 1);
	if (sd->shared && atomic_dec_and_test(&sd->shared->ref))
		kfree(sd->shared);
	kfree(sd);
}

void destroy_sched_domains_rcu(struct callback_head *rcu)
{
	struct sched_domain *sd = container_of(rcu, struct sched_domain, rcu);
	// One callback queued on the base domain frees the whole chain, so the parent has to be read
	// before its child is freed.
	while (sd) {
		struct sched_domain *parent = sd->parent;
		destroy_sched_domain(sd);
		sd = parent;
	}
}

// --- attaching a chain -------------------------------------------------------

int group_balance_cpu(struct sched_group *sg) { return (int)cpumask_first(group_balance_mask(sg)); }

// Tells whether balancing in this domain can have no effect: it has one CPU, or it has a single
// group and no wake-affine flag.
int sd_degenerate(struct sched_domain *sd)
{
	if (cpumask_weight(sched_domain_span(sd)) == 1)
		return 1;
	// These flags only mean something between groups. A ring whose first group points to itself
	// has just one.
	if ((sd->flags & SD_DEGENERATE_GROUPS_MASK) && sd->groups != sd->groups->next)
		return 0;
	if (sd->flags & SD_WAKE_AFFINE)
		return 0;
	return 1;
}

namespace {

// Tells whether parent adds nothing over sd and can be cut out of the chain. A different span
// always keeps a parent that is not degenerate in itself.
int sd_parent_degenerate(struct sched_domain *sd, struct sched_domain *parent)
{
	unsigned long cflags = (unsigned long)sd->flags, pflags = (unsigned long)parent->flags;
	if (sd_degenerate(parent))
		return 1;
	if (!cpumask_equal(sched_domain_span(sd), sched_domain_span(parent)))
		return 0;
	// With a single group, the flags that need several groups have no effect and must not keep the
	// parent alive.
	if (parent->groups == parent->groups->next)
		pflags &= ~(unsigned long)SD_DEGENERATE_GROUPS_MASK;
	// True when parent has no flag that sd lacks. If sd has bits 0 and 1 and the parent has bits 1
	// and 2, bit 2 remains and the parent is kept.
	return !(~cflags & pflags);
}

// Bit number of a single flag: 8 gives 3. The flag must not be 0, for which the builtin has no
// defined result.
int flag_bit(int flag) { return __builtin_ctz((unsigned int)flag); }

// The highest domain with flag; for a flag its children share, the climb
// stops at the first domain without it.
struct sched_domain *highest_flag_domain(int cpu, int flag)
{
	struct sched_domain *sd, *hsd = nullptr;
	bool shared_child = sd_flag_debug[flag_bit(flag)].meta_flags & SDF_SHARED_CHILD;
	for_each_domain(cpu, sd) {
		if (sd->flags & flag) {
			hsd = sd;
			continue;
		}
		if (shared_child)
			break;
	}
	return hsd;
}

// The loop leaves sd null when the top is passed without a match, so the result is null if no
// domain has the flag.
struct sched_domain *lowest_flag_domain(int cpu, int flag)
{
	struct sched_domain *sd;
	for_each_domain(cpu, sd) {
		if (sd->flags & flag)
			break;
	}
	return sd;
}

// Walks the chain that is installed now, so cpu_attach_domain calls it only after publishing
// rq->sd.
void update_top_cache_domain(int cpu)
{
	struct sched_domain_shared *sds = nullptr;
	// Without a cache-sharing domain the CPU stands alone: its own number as the id, and size 1.
	int id = cpu, size = 1;
	struct sched_domain *sd = highest_flag_domain(cpu, SD_SHARE_LLC);
	if (sd) {
		id = (int)cpumask_first(sched_domain_span(sd));
		size = (int)cpumask_weight(sched_domain_span(sd));
		sds = sd->shared;
	}
	rcu_assign_pointer(sd_llc[cpu], sd);
	sd_llc_size[cpu] = size;
	sd_llc_id[cpu] = id;
	rcu_assign_pointer(sd_llc_shared[cpu], sds);
	sd = lowest_flag_domain(cpu, SD_CLUSTER);
	// Without a cluster domain the cache id is kept. For CPU 6 with a cache span of 4-7 and a
	// cluster span of 6-7, sd_llc_id is 4, sd_llc_size is 4 and sd_share_id is 6.
	if (sd)
		id = (int)cpumask_first(sched_domain_span(sd));
	sd_share_id[cpu] = id;
	rcu_assign_pointer(sd_numa[cpu], lowest_flag_domain(cpu, SD_NUMA));
	rcu_assign_pointer(sd_asym_packing[cpu], highest_flag_domain(cpu, SD_ASYM_PACKING));
	rcu_assign_pointer(sd_asym_cpucapacity[cpu], lowest_flag_domain(cpu, SD_ASYM_CPUCAPACITY_FULL));
}

// The verbose chain print; it only reads.
int sched_domain_debug_one(struct sched_domain *sd, int cpu, int level, struct cpumask *groupmask)
{
	struct sched_group *group = sd->groups;
	unsigned long flags = (unsigned long)sd->flags;
	cpumask_clear(groupmask);
	printk(KERN_DEBUG "%*s domain-%d: ", level, "", level);
	printk(KERN_CONT "span=%*pbl level=%s\n", (int)nr_cpu_ids, cpumask_bits(sched_domain_span(sd)), sd->name);
	if (!cpumask_test_cpu((unsigned int)cpu, sched_domain_span(sd)))
		printk(KERN_ERR "ERROR: domain->span does not contain CPU%d\n", cpu);
	if (group && !cpumask_test_cpu((unsigned int)cpu, sched_group_span(group)))
		printk(KERN_ERR "ERROR: domain->groups does not contain CPU%d\n", cpu);
	for (int idx = 0; idx < SD_FLAG_CNT; idx++) {
		unsigned int meta = sd_flag_debug[idx].meta_flags;
		if (!(flags & (1ul << idx)))
			continue;
		// The shift works because the table index is the flag's bit number. A flag shared with
		// children must be set in the child too, and the next check asks the same of the parent.
		if ((meta & SDF_SHARED_CHILD) && sd->child && !(sd->child->flags & (1 << idx)))
			printk(KERN_ERR "ERROR: flag %s set here but not in child\n", sd_flag_debug[idx].name);
		if ((meta & SDF_SHARED_PARENT) && sd->parent && !(sd->parent->flags & (1 << idx)))
			printk(KERN_ERR "ERROR: flag %s set here but not in parent\n", sd_flag_debug[idx].name);
	}
	printk(KERN_DEBUG "%*s groups:", level + 1, "");
	do {
		if (!group) {
			printk(KERN_CONT "\n");
			printk(KERN_ERR "ERROR: group is NULL\n");
			break;
		}
		if (cpumask_empty(sched_group_span(group))) {
			printk(KERN_CONT "\n");
			printk(KERN_ERR "ERROR: empty group\n");
			break;
		}
		// groupmask collects the CPUs of the groups seen so far, so a CPU showing up twice is
		// caught here. Only overlapping domains may repeat one.
		if (!(sd->flags & SD_OVERLAP) && cpumask_intersects(groupmask, sched_group_span(group))) {
			printk(KERN_CONT "\n");
			printk(KERN_ERR "ERROR: repeated CPUs\n");
			break;
		}
		cpumask_or(groupmask, groupmask, sched_group_span(group));
		printk(KERN_CONT " %d:{ span=%*pbl", group->sgc->id, (int)nr_cpu_ids,
		       cpumask_bits(sched_group_span(group)));
		if ((sd->flags & SD_OVERLAP) && !cpumask_equal(group_balance_mask(group), sched_group_span(group)))
			printk(KERN_CONT " mask=%*pbl", (int)nr_cpu_ids, cpumask_bits(group_balance_mask(group)));
		if (group->sgc->capacity != SCHED_CAPACITY_SCALE)
			printk(KERN_CONT " cap=%lu", group->sgc->capacity);
		// The first group holds this CPU and get_group copies its span from the child, so the two
		// spans should be equal.
		if (group == sd->groups && sd->child && !cpumask_equal(sched_domain_span(sd->child),
									 sched_group_span(group)))
			printk(KERN_ERR "ERROR: domain->groups does not match domain->child\n");
		printk(KERN_CONT " }");
		group = group->next;
		if (group != sd->groups)
			printk(KERN_CONT ",");
	} while (group != sd->groups);
	printk(KERN_CONT "\n");
	if (!cpumask_equal(sched_domain_span(sd), groupmask))
		printk(KERN_ERR "ERROR: groups don't span domain->span\n");
	if (sd->parent && !cpumask_subset(sched_domain_span(sd), sched_domain_span(sd->parent)))
		printk(KERN_ERR "ERROR: parent span is not a superset of domain->span\n");
	return 0;
}

void sched_domain_debug(struct sched_domain *sd, int cpu)
{
	if (!sched_debug_verbose)
		return;
	if (!sd) {
		printk(KERN_DEBUG "CPU%d attaching NULL sched-domain.\n", cpu);
		return;
	}
	printk(KERN_DEBUG "CPU%d attaching sched-domain(s):\n", cpu);
	struct cpumask groupmask;
	for (int level = 0; sd; level++, sd = sd->parent)
		sched_domain_debug_one(sd, cpu, level, &groupmask);
}

} // namespace

// Trims a freshly built chain, moves the CPU to rd and publishes the chain. sd may be null, which
// leaves the CPU without domains; detach_destroy_domains uses that. Trimming comes first, while no
// reader can see the chain, so removed domains can be freed at once.
void cpu_attach_domain(struct sched_domain *sd, struct root_domain *rd, int cpu)
{
	struct rq *rq = cpu_rq(cpu);
	// Parents that add nothing are cut out.
	for (struct sched_domain *tmp = sd; tmp;) {
		struct sched_domain *parent = tmp->parent;
		if (!parent)
			break;
		if (sd_parent_degenerate(tmp, parent)) {
			// tmp does not advance after a cut, because its new parent has to be compared with it
			// as well.
			tmp->parent = parent->parent;
			if (parent->parent) {
				parent->parent->child = tmp;
				// The first group of a domain carries the flags of the child below, and that child
				// is now tmp.
				parent->parent->groups->flags = tmp->flags;
			}
			// A cut-out parent's preference for siblings stays.
			if (parent->flags & SD_PREFER_SIBLING)
				tmp->flags |= SD_PREFER_SIBLING;
			destroy_sched_domain(parent);
		} else {
			tmp = tmp->parent;
		}
	}
	// The loop above only removed parents, so the base domain is tested by itself. If it goes, its
	// parent becomes the base, or the chain ends up empty.
	if (sd && sd_degenerate(sd)) {
		struct sched_domain *tmp = sd;
		sd = sd->parent;
		destroy_sched_domain(tmp);
		if (sd) {
			struct sched_group *sg = sd->groups;
			do {
				// The group flags described the removed child, which no longer exists at any CPU's
				// side of this chain.
				sg->flags = 0;
			} while ((sg = sg->next) != sd->groups);
			sd->child = nullptr;
		}
	}
	sched_domain_debug(sd, cpu);
	rq_attach_root(rq, rd);
	struct sched_domain *old = rq->sd;
	// The old chain stays readable until a grace period has passed; the callback queued below then
	// frees it from its base up.
	rcu_assign_pointer(rq->sd, sd);
	dirty_sched_domain_sysctl(cpu);
	if (old)
		call_rcu(&old->rcu, destroy_sched_domains_rcu);
	update_top_cache_domain(cpu);
}

void dirty_sched_domain_sysctl(int cpu) { cpumask_set_cpu((unsigned int)cpu, &sd_sysctl_cpus); }

// The "domains" views live in the scheduler's debug directory, which this
// system does not create: nothing to refresh.
void update_sched_domain_debugfs(void) {}

// --- group capacity ----------------------------------------------------------

// Every CPU of this board keeps its full capacity: no real-time, deadline
// or interrupt time is taken off it yet.
void update_group_capacity(struct sched_domain *sd, int cpu)
{
	struct sched_domain *child = sd->child;
	struct sched_group *sdg = sd->groups;
	unsigned long interval = msecs_to_jiffies(sd->balance_interval);
	// The next update is at least one jiffy away, even when the balance interval rounds down to 0.
	sdg->sgc->next_update = jiffies + (interval ? interval : 1);
	// In a base domain the group is a single CPU, so its capacity is taken directly and copied to
	// the run queue.
	if (!child) {
		unsigned long capacity = arch_scale_cpu_capacity(cpu);
		cpu_rq(cpu)->cpu_capacity = capacity;
		sdg->sgc->capacity = capacity;
		sdg->sgc->min_capacity = capacity;
		sdg->sgc->max_capacity = capacity;
		return;
	}
	// A higher group covers the child's span, so its capacity is the sum over the child's groups,
	// which must be up to date. Child groups of 1024 and 512 give a capacity of 1536, a minimum of
	// 512 and a maximum of 1024.
	unsigned long capacity = 0, min_capacity = ~0ul, max_capacity = 0;
	struct sched_group *group = child->groups;
	do {
		struct sched_group_capacity *sgc = group->sgc;
		capacity += sgc->capacity;
		min_capacity = sgc->min_capacity < min_capacity ? sgc->min_capacity : min_capacity;
		max_capacity = sgc->max_capacity > max_capacity ? sgc->max_capacity : max_capacity;
		group = group->next;
	} while (group != child->groups);
	sdg->sgc->capacity = capacity;
	sdg->sgc->min_capacity = min_capacity;
	sdg->sgc->max_capacity = max_capacity;
}

// --- building ----------------------------------------------------------------

namespace {

// Scratch data of one build: the base domain of each CPU, indexed by CPU number, and the new root
// domain that the CPUs of the map will share.
struct s_data {
	struct sched_domain **sd;
	struct root_domain *rd;
};

// The zeroed memory leaves the reference count at 0, which __free_domain_allocs reads as never
// attached.
struct root_domain *alloc_rootdomain(void)
{
	struct root_domain *rd = static_cast<struct root_domain *>(kzalloc(sizeof(*rd), GFP_KERNEL));
	if (!rd)
		return nullptr;
	if (init_rootdomain(rd) != 0) {
		kfree(rd);
		return nullptr;
	}
	return rd;
}

CXX_BEGIN
template <typename T> T *zalloc_one() { return static_cast<T *>(kzalloc(sizeof(T), GFP_KERNEL)); }
// Indexed by CPU number, hence NR_CPUS slots even for a small map.
template <typename T> T **zalloc_array() { return static_cast<T **>(kcalloc(NR_CPUS, sizeof(T *), GFP_KERNEL)); }
CXX_END

int __sdt_alloc(const struct cpumask *cpu_map)
{
	// Gives every CPU of the map one domain, shared record, group and capacity record per level,
	// more than will be used. On failure it returns at once and leaves what it has in sdd, where
	// __sdt_free finds it.
	struct sched_domain_topology_level *tl;
	for_each_sd_topology(tl) {
		struct sd_data *sdd = &tl->data;
		sdd->sd = zalloc_array<struct sched_domain>();
		sdd->sds = zalloc_array<struct sched_domain_shared>();
		sdd->sg = zalloc_array<struct sched_group>();
		sdd->sgc = zalloc_array<struct sched_group_capacity>();
		if (!sdd->sd || !sdd->sds || !sdd->sg || !sdd->sgc)
			return -ENOMEM;
		unsigned int j;
		for_each_cpu(j, cpu_map) {
			struct sched_domain *sd = zalloc_one<struct sched_domain>();
			struct sched_domain_shared *sds = zalloc_one<struct sched_domain_shared>();
			struct sched_group *sg = zalloc_one<struct sched_group>();
			struct sched_group_capacity *sgc = zalloc_one<struct sched_group_capacity>();
			// Stored before the check, so that a partly successful round is still freed.
			sdd->sd[j] = sd;
			sdd->sds[j] = sds;
			sdd->sg[j] = sg;
			sdd->sgc[j] = sgc;
			if (!sd || !sds || !sg || !sgc)
				return -ENOMEM;
			// A group on its own is a ring of one; build_sched_groups links it into a larger ring
			// if it is used.
			sg->next = sg;
			sgc->id = (int)j;
		}
	}
	return 0;
}

// Frees what no domain claimed.
void __sdt_free(const struct cpumask *cpu_map)
{
	struct sched_domain_topology_level *tl;
	for_each_sd_topology(tl) {
		struct sd_data *sdd = &tl->data;
		unsigned int j;
		for_each_cpu(j, cpu_map) {
			// The arrays may be missing after a failed allocation. Slots emptied by
			// claim_allocations are null, and kfree ignores those.
			if (sdd->sd)
				kfree(sdd->sd[j]);
			if (sdd->sds)
				kfree(sdd->sds[j]);
			if (sdd->sg)
				kfree(sdd->sg[j]);
			if (sdd->sgc)
				kfree(sdd->sgc[j]);
		}
		kfree(sdd->sd);
		kfree(sdd->sds);
		kfree(sdd->sg);
		kfree(sdd->sgc);
		*sdd = {};
	}
}

void __free_domain_allocs(struct s_data *d, const struct cpumask *cpu_map)
{
	// A count of 0 means no run queue was attached, so no reader can know the domain and it is
	// freed without a grace period. Otherwise the attached run queues keep it.
	if (d->rd && !atomic_read(&d->rd->refcount))
		free_rootdomain(&d->rd->rcu);
	kfree(d->sd);
	__sdt_free(cpu_map);
}

int __visit_domain_allocation_hell(struct s_data *d, const struct cpumask *cpu_map)
{
	*d = {};
	// Each failure just returns: build_sched_domains then calls __free_domain_allocs, which copes
	// with a half-filled s_data because it was cleared first.
	if (__sdt_alloc(cpu_map))
		return -ENOMEM;
	d->sd = zalloc_array<struct sched_domain>();
	if (!d->sd)
		return -ENOMEM;
	d->rd = alloc_rootdomain();
	if (!d->rd)
		return -ENOMEM;
	return 0;
}

// A partition's own level wins if it is not negative, else the boot-time default applies. With a
// request of 1, level 0 keeps balancing on wake-up and on going idle, while levels 1 and up lose
// both flags.
void set_domain_attribute(struct sched_domain *sd, struct sched_domain_attr *attr)
{
	int request;
	if (!attr || attr->relax_domain_level < 0) {
		if (default_relax_domain_level < 0)
			return;
		request = default_relax_domain_level;
	} else {
		request = attr->relax_domain_level;
	}
	if (sd->level >= request)
		sd->flags &= ~(SD_BALANCE_WAKE | SD_BALANCE_NEWIDLE);
}

struct sched_domain *sd_init(struct sched_domain_topology_level *tl, const struct cpumask *cpu_map,
			     struct sched_domain *child, int cpu)
{
	struct sd_data *sdd = &tl->data;
	struct sched_domain *sd = sdd->sd[cpu];
	// Counted over the level's whole mask, not only the CPUs of the map. The exact span_weight is
	// filled in later by build_sched_domains.
	unsigned int sd_weight = cpumask_weight(tl->mask(cpu));
	int sd_flags = tl->sd_flags ? tl->sd_flags() : 0;
	// Only topology flags may come from the table; others are reported and masked out.
	if (WARN_ONCE(sd_flags & ~SD_TOPOLOGY_FLAGS, "wrong sd_flags in topology description\n"))
		sd_flags &= SD_TOPOLOGY_FLAGS;

	*sd = {};
	// The balancing intervals grow with the level: a mask of 4 CPUs gives a minimum of 4 and a
	// maximum of 8.
	sd->min_interval = sd_weight;
	sd->max_interval = 2 * sd_weight;
	sd->busy_factor = 16;
	sd->imbalance_pct = 117;
	sd->cache_nice_tries = 0;
	sd->flags = SD_DEFAULT_FLAGS | sd_flags;
	sd->last_balance = jiffies;
	sd->balance_interval = sd_weight;
	sd->newidle_call = 512;
	sd->newidle_success = 256;
	sd->newidle_ratio = 512;
	sd->last_decay_max_lb_cost = jiffies;
	sd->child = child;
	sd->name = tl->name;
	// The level's mask is cut to the partition, so a domain never reaches into another one.
	cpumask_and(sched_domain_span(sd), cpu_map, tl->mask(cpu));
	unsigned int sd_id = cpumask_first(sched_domain_span(sd));
	sd->flags |= asym_cpu_capacity_classify(sched_domain_span(sd), cpu_map);
	WARN_ONCE((sd->flags & (SD_SHARE_CPUCAPACITY | SD_ASYM_CPUCAPACITY)) ==
			  (SD_SHARE_CPUCAPACITY | SD_ASYM_CPUCAPACITY),
		  "CPU capacity asymmetry not supported on SMT\n");
	// Spreading tasks evenly over siblings makes little sense when the CPUs differ in capacity, so
	// the child loses that preference.
	if ((sd->flags & SD_ASYM_CPUCAPACITY) && sd->child)
		sd->child->flags &= ~SD_PREFER_SIBLING;
	if (sd->flags & SD_SHARE_CPUCAPACITY) {
		sd->imbalance_pct = 110;
	} else if (sd->flags & SD_SHARE_LLC) {
		sd->imbalance_pct = 117;
		sd->cache_nice_tries = 1;
	} else {
		sd->cache_nice_tries = 1;
	}
	if (sd->flags & SD_SHARE_LLC) {
		// Every CPU with this span has the same first CPU and so takes the same shared record. The
		// reference keeps claim_allocations from leaving the record to be freed.
		sd->shared = sdd->sds[sd_id];
		atomic_inc(&sd->shared->ref);
		atomic_set(&sd->shared->nr_busy_cpus, (int)sd_weight);
	}
	sd->private_ = sdd;
	return sd;
}

struct sched_domain *build_sched_domain(struct sched_domain_topology_level *tl, const struct cpumask *cpu_map,
					struct sched_domain_attr *attr, struct sched_domain *child, int cpu)
{
	// The caller climbs from the base level upwards and passes the domain just built as child. The
	// two are linked here in both directions.
	struct sched_domain *sd = sd_init(tl, cpu_map, child, cpu);
	if (child) {
		sd->level = child->level + 1;
		if (sd->level > sched_domain_level_max)
			sched_domain_level_max = sd->level;
		child->parent = sd;
		if (!cpumask_subset(sched_domain_span(child), sched_domain_span(sd))) {
			pr_err("BUG: arch topology borken\n");
			pr_err("     the %s domain not a subset of the %s domain\n", child->name, sd->name);
			// After the report the span is widened to include the child, so the rule that a parent
			// covers its child holds for the code that follows.
			cpumask_or(sched_domain_span(sd), sched_domain_span(sd), sched_domain_span(child));
		}
	}
	set_domain_attribute(sd, attr);
	return sd;
}

// The level's sets of CPUs of the map are equal or disjoint.
bool topology_span_sane(struct sched_domain_topology_level *tl, const struct cpumask *cpu_map, int cpu)
{
	if (tl->flags & SDTL_OVERLAP)
		return true;
	unsigned int i;
	for_each_cpu(i, cpu_map) {
		// Each pair needs testing only once, from its lower CPU. Masks 0-1, 0-1 and 2-3 pass; 0-1
		// and 1-2 differ but share CPU 1, so they fail.
		if ((int)i <= cpu)
			continue;
		if (!cpumask_equal(tl->mask(cpu), tl->mask((int)i)) && cpumask_intersects(tl->mask(cpu), tl->mask((int)i)))
			return false;
	}
	return true;
}

// Returns the group that holds cpu at this level, shared by the CPUs of the child span and owned
// by the first of them. With child spans 0-1 and 2-3, CPUs 0 and 1 get sg[0], and CPUs 2 and 3 get
// sg[2]. It reads sdd->sd, so groups must be built before claim_allocations empties those slots.
struct sched_group *get_group(int cpu, struct sd_data *sdd)
{
	struct sched_domain *sd = sdd->sd[cpu];
	struct sched_domain *child = sd->child;
	if (child)
		cpu = (int)cpumask_first(sched_domain_span(child));
	struct sched_group *sg = sdd->sg[cpu];
	sg->sgc = sdd->sgc[cpu];
	// Each use by a domain takes one reference on the group and one on its capacity record, so the
	// two counts must move together. Only the first visit fills the group in.
	bool already_visited = atomic_inc_return(&sg->ref) > 1;
	WARN_ON(already_visited != (atomic_inc_return(&sg->sgc->ref) > 1));
	if (already_visited)
		return sg;
	if (child) {
		cpumask_copy(sched_group_span(sg), sched_domain_span(child));
		cpumask_copy(group_balance_mask(sg), sched_group_span(sg));
		sg->flags = child->flags;
	} else {
		cpumask_set_cpu((unsigned int)cpu, sched_group_span(sg));
		cpumask_set_cpu((unsigned int)cpu, group_balance_mask(sg));
	}
	// A starting value that takes each CPU at full scale: two CPUs give 2048 with a scale of 1024.
	// update_group_capacity replaces it with real capacities.
	sg->sgc->capacity = SCHED_CAPACITY_SCALE * cpumask_weight(sched_group_span(sg));
	sg->sgc->min_capacity = SCHED_CAPACITY_SCALE;
	sg->sgc->max_capacity = SCHED_CAPACITY_SCALE;
	return sg;
}

// The groups of a domain, starting with the one holding cpu and wrapping
// round the span.
void build_sched_groups(struct sched_domain *sd, int cpu)
{
	struct sched_group *first = nullptr, *last = nullptr;
	struct sd_data *sdd = static_cast<struct sd_data *>(sd->private_);
	struct cpumask covered;
	cpumask_clear(&covered);
	// For a base domain over CPUs 0-3 and cpu 2, the groups are taken in the order 2, 3, 0, 1.
	// Starting at CPU 0 gives the same ring, so CPUs that share groups write the same next
	// pointers again and differ only in where sd->groups points.
	for (unsigned int k = 0; k < nr_cpu_ids; k++) {
		unsigned int i = ((unsigned int)cpu + k) % nr_cpu_ids;
		if (!cpumask_test_cpu(i, sched_domain_span(sd)) || cpumask_test_cpu(i, &covered))
			continue;
		struct sched_group *sg = get_group((int)i, sdd);
		cpumask_or(&covered, &covered, sched_group_span(sg));
		if (!first)
			first = sg;
		if (last)
			last->next = sg;
		last = sg;
	}
	// Closes the ring. The span has to hold at least one CPU, otherwise last is still null.
	last->next = first;
	sd->groups = first;
}

// Takes the used objects out of the scratch arrays so that __sdt_free does not free them. Anything
// without a reference stays behind: when CPUs 0 and 1 share sg[0], sg[1] was never used and is
// freed. The groups of the whole map must be complete before the first claim.
void claim_allocations(int cpu, struct sched_domain *sd)
{
	struct sd_data *sdd = static_cast<struct sd_data *>(sd->private_);
	WARN_ON_ONCE(sdd->sd[cpu] != sd);
	sdd->sd[cpu] = nullptr;
	if (atomic_read(&sdd->sds[cpu]->ref))
		sdd->sds[cpu] = nullptr;
	if (atomic_read(&sdd->sg[cpu]->ref))
		sdd->sg[cpu] = nullptr;
	if (atomic_read(&sdd->sgc[cpu]->ref))
		sdd->sgc[cpu] = nullptr;
}

// The architecture ranks no CPU above another: the lower number wins.
int arch_asym_cpu_priority(int cpu) { return -cpu; }

void init_sched_groups_capacity(int cpu, struct sched_domain *sd)
{
	struct sched_group *sg = sd->groups;
	do {
		sg->group_weight = cpumask_weight(sched_group_span(sg));
		sg->cores = sg->group_weight;
		if (sd->flags & SD_ASYM_PACKING) {
			int max_cpu = -1;
			unsigned int c;
			for_each_cpu(c, sched_group_span(sg)) {
				// A strict comparison, so the first CPU wins a tie. With the default priority of
				// -cpu, CPU 2 (-2) beats CPU 3 (-3).
				if (max_cpu < 0 || arch_asym_cpu_priority((int)c) > arch_asym_cpu_priority(max_cpu))
					max_cpu = (int)c;
			}
			sg->asym_prefer_cpu = max_cpu;
		}
		sg = sg->next;
	} while (sg != sd->groups);
	// After the loop sg is the first group again, the one holding this CPU. Only that group's
	// balance CPU computes the capacity, so it is done once and not by each CPU of the group.
	if (cpu != group_balance_cpu(sg))
		return;
	update_group_capacity(sd, cpu);
}

// Sets how much NUMA imbalance each domain allows, climbing from the base. Domains below the first
// one that spans beyond a shared cache get 0. It divides by span_weight, so those weights must be
// filled in for the whole chain first.
void set_imb_numa_nr(const struct cpumask *cpu_map, struct s_data *d)
{
	unsigned int i;
	for_each_cpu(i, cpu_map) {
		unsigned int imb = 0, imb_span = 1;
		for (struct sched_domain *sd = d->sd[i]; sd; sd = sd->parent) {
			struct sched_domain *child = sd->child;
			if (!(sd->flags & SD_SHARE_LLC) && child && (child->flags & SD_SHARE_LLC)) {
				unsigned int nr_llcs = sd->span_weight / child->span_weight;
				// With a span of 16 over caches of 8 CPUs, nr_llcs is 2 and so is imb. With one
				// cache for all 16 CPUs, an eighth of the span is used, again 2.
				imb = nr_llcs == 1 ? sd->span_weight >> 3 : nr_llcs;
				if (imb < 1)
					imb = 1;
				sd->imb_numa_nr = imb;
				struct sched_domain *top_p = sd->parent;
				while (top_p && !(top_p->flags & SD_NUMA))
					top_p = top_p->parent;
				imb_span = top_p ? top_p->span_weight : sd->span_weight;
			} else {
				// Above that level the allowance grows with the span. With imb 2 and a first NUMA
				// domain of 32 CPUs, the 32-CPU domain gets 2 and a 64-CPU one gets 4.
				unsigned int factor = sd->span_weight / imb_span;
				sd->imb_numa_nr = imb * (factor > 1 ? factor : 1);
			}
		}
	}
}

} // namespace

// Builds and attaches the domains of one partition. The caller has made sure that its CPUs are on
// no other partition. Nothing is visible to readers until the attach loop, so a failure before it
// only has to free the scratch data.
int build_sched_domains(const struct cpumask *cpu_map, struct sched_domain_attr *attr)
{
	struct s_data d;
	int ret = -ENOMEM;
	bool has_asym = false, has_cluster = false;

	if (WARN_ON(cpumask_empty(cpu_map)))
		return -ENOMEM;
	if (__visit_domain_allocation_hell(&d, cpu_map))
		goto error;

	unsigned int i;
	for_each_cpu(i, cpu_map) {
		struct sched_domain_topology_level *tl;
		struct sched_domain *sd = nullptr;
		for_each_sd_topology(tl) {
			if (WARN_ON(!topology_span_sane(tl, cpu_map, (int)i)))
				goto error;
			sd = build_sched_domain(tl, cpu_map, attr, sd, (int)i);
			has_asym |= sd->flags & SD_ASYM_CPUCAPACITY;
			// The first level is the base of the chain; the later passes reach the rest through
			// parent.
			if (tl == sched_domain_topology)
				d.sd[i] = sd;
			if (tl->flags & SDTL_OVERLAP)
				sd->flags |= SD_OVERLAP;
			// Once a domain covers the whole partition, a wider level could add no CPU. The
			// objects allocated for the levels above stay unclaimed and are freed at the end.
			if (cpumask_equal(cpu_map, sched_domain_span(sd)))
				break;
		}
	}

	// A separate pass, because get_group looks at the domains of other CPUs and needs their chains
	// finished.
	for_each_cpu(i, cpu_map) {
		for (struct sched_domain *sd = d.sd[i]; sd; sd = sd->parent) {
			sd->span_weight = cpumask_weight(sched_domain_span(sd));
			build_sched_groups(sd, (int)i);
		}
	}
	set_imb_numa_nr(cpu_map, &d);

	// From the highest CPU down: a group's capacity is computed by its lowest CPU and sums the
	// child groups, whose own lowest CPUs are numbered no lower. With child groups 0-1 and 2-3,
	// CPU 2 fills in its group before CPU 0 adds both up.
	for (int c = (int)nr_cpu_ids - 1; c >= 0; c--) {
		if (!cpumask_test_cpu((unsigned int)c, cpu_map))
			continue;
		for (struct sched_domain *sd = d.sd[c]; sd; sd = sd->parent) {
			claim_allocations(c, sd);
			init_sched_groups_capacity(c, sd);
		}
	}

	rcu_read_lock();
	for_each_cpu(i, cpu_map) {
		struct sched_domain *sd = d.sd[i];
		cpu_attach_domain(sd, d.rd, (int)i);
		if (lowest_flag_domain((int)i, SD_CLUSTER))
			has_cluster = true;
	}
	rcu_read_unlock();
	// Counts partitions, not CPUs; detach_destroy_domains lowers the count again.
	if (has_asym)
		sched_asym_cpucapacity++;
	if (has_cluster)
		sched_cluster_active++;
	if (sched_debug_verbose)
		pr_info("root domain span: %*pbl\n", (int)nr_cpu_ids, cpumask_bits(const_cast<struct cpumask *>(cpu_map)));
	ret = 0;
error:
	// Also runs on success, where it frees the scratch array and the objects that no domain
	// claimed. The root domain survives through its references.
	__free_domain_allocs(&d, cpu_map);
	return ret;
}

// --- timer placement ---------------------------------------------------------

// Where a timer that need not stay here goes: this CPU while it is busy,
// else the nearest busy timer-housekeeping CPU in its domains, else here.
int get_nohz_timer_target(void)
{
	int cpu = smp_processor_id();
	if (!idle_cpu(cpu))
		return cpu;
	const struct cpumask *hk_mask = housekeeping_cpumask(HK_TYPE_TIMER);
	// Held over the whole climb, as the chain may be replaced and freed at any time outside a
	// read-side section.
	rcu_read_guard g;
	struct sched_domain *sd;
	// Domains widen from the base upwards, so the first busy CPU found lies in the smallest domain
	// that has one.
	for_each_domain(cpu, sd) {
		unsigned int i;
		for_each_cpu(i, sched_domain_span(sd)) {
			if ((int)i == cpu || !cpumask_test_cpu(i, hk_mask))
				continue;
			if (!idle_cpu((int)i))
				return (int)i;
		}
	}
	return cpu;
}

// --- partitions --------------------------------------------------------------

namespace {

// The partitions now in force. A null dattr_cur stands for default attributes in each of them.
constinit cpumask_var_t *doms_cur = nullptr;
constinit int ndoms_cur = 0;
constinit struct sched_domain_attr *dattr_cur = nullptr;
// Static storage for a single partition, used when the list cannot be allocated. It must never be
// passed to kfree, which is why its address is tested before the old list is freed.
constinit cpumask_var_t fallback_doms = {};

// A missing array counts as SD_ATTR_INIT for each index, so null equals an array entry that holds
// just the defaults.
int dattrs_equal(struct sched_domain_attr *cur, int idx_cur, struct sched_domain_attr *nw, int idx_new)
{
	if (!nw && !cur)
		return 1;
	struct sched_domain_attr tmp = SD_ATTR_INIT;
	return !memcmp(cur ? cur + idx_cur : &tmp, nw ? nw + idx_new : &tmp, sizeof(struct sched_domain_attr));
}

void detach_destroy_domains(const struct cpumask *cpu_map)
{
	unsigned int cpu = cpumask_first(cpu_map);
	// Read before the attach loop below, which clears this shortcut along with the chain.
	if (cpu < nr_cpu_ids && rcu_dereference(sd_asym_cpucapacity[cpu]))
		sched_asym_cpucapacity--;
	if (sched_cluster_active)
		sched_cluster_active--;
	rcu_read_lock();
	unsigned int i;
	// A null chain makes cpu_attach_domain retire the old domains and leave the CPU on the default
	// root domain until a build moves it on.
	for_each_cpu(i, cpu_map)
		cpu_attach_domain(nullptr, &def_root_domain, (int)i);
	rcu_read_unlock();
}

void domain_cpus(struct cpumask *dst, const struct cpumask *cpus)
{
	cpumask_and(dst, cpus, housekeeping_cpumask(HK_TYPE_DOMAIN));
}

} // namespace

cpumask_var_t *alloc_sched_domains(unsigned int ndoms)
{
	if (ndoms >= (1u << 30))
		return nullptr;
	return static_cast<cpumask_var_t *>(kmalloc_array(ndoms, sizeof(cpumask_var_t), GFP_KERNEL));
}

void free_sched_domains(cpumask_var_t doms[], unsigned int ndoms) { kfree(doms); }

// The caller holds sched_domains_mutex and hands over doms_new and dattr_new, which are kept as
// the live lists and freed at the next change. Stale partitions are torn down before new ones are
// built. Going from 0-3 and 4-7 to 0-3 and 4-5 leaves the first untouched, detaches 4-7 and builds
// 4-5.
void partition_sched_domains_locked(int ndoms_new, cpumask_var_t doms_new[], struct sched_domain_attr *dattr_new)
{
	int new_topology = topology_update_cpu_topology();
	if (new_topology)
		asym_cpu_capacity_scan();

	int n;
	// A null list asks for one default partition of the active housekeeping CPUs. If even that
	// allocation fails, n stays 0 and the loop below keeps nothing.
	if (!doms_new) {
		WARN_ON_ONCE(dattr_new);
		n = 0;
		doms_new = alloc_sched_domains(1);
		if (doms_new) {
			n = 1;
			domain_cpus(doms_new[0], cpu_active_mask);
		}
	} else {
		n = ndoms_new;
	}

	for (int i = 0; i < ndoms_cur; i++) {
		bool kept = false;
		// A changed topology makes the old chains useless even for an equal CPU set, so nothing is
		// kept then.
		for (int j = 0; j < n && !new_topology; j++) {
			if (cpumask_equal(doms_cur[i], doms_new[j]) && dattrs_equal(dattr_cur, i, dattr_new, j)) {
				// Kept: only its deadline bandwidth is counted again.
				dl_clear_root_domain(cpu_rq((int)cpumask_first(doms_cur[i]))->rd);
				kept = true;
				break;
			}
		}
		if (!kept)
			detach_destroy_domains(doms_cur[i]);
	}

	// From here on n counts the live partitions that a new one may match.
	n = ndoms_cur;
	if (!doms_new) {
		// The old partitions were all detached above, so none may match. This also matters when
		// doms_cur is already the fallback, whose mask is overwritten on the next lines.
		n = 0;
		doms_new = &fallback_doms;
		domain_cpus(fallback_doms, cpu_active_mask);
	}
	for (int i = 0; i < ndoms_new; i++) {
		bool kept = false;
		for (int j = 0; j < n && !new_topology; j++) {
			if (cpumask_equal(doms_new[i], doms_cur[j]) && dattrs_equal(dattr_new, i, dattr_cur, j)) {
				kept = true;
				break;
			}
		}
		// A failed build leaves those CPUs as the destroy step did.
		if (!kept)
			build_sched_domains(doms_new[i], dattr_new ? dattr_new + i : nullptr);
	}

	// The old lists were needed for both comparisons, so they are released only now.
	if (doms_cur != &fallback_doms)
		free_sched_domains(doms_cur, (unsigned int)ndoms_cur);
	kfree(dattr_cur);
	doms_cur = doms_new;
	dattr_cur = dattr_new;
	ndoms_cur = ndoms_new;
	update_sched_domain_debugfs();
}

void partition_sched_domains(int ndoms_new, cpumask_var_t doms_new[], struct sched_domain_attr *dattr_new)
{
	mutex_guard g(&sched_domains_mutex);
	partition_sched_domains_locked(ndoms_new, doms_new, dattr_new);
}

// Without the cpuset controller the active CPUs form one partition.
void cpuset_update_active_cpus(void) { partition_sched_domains(1, nullptr, nullptr); }

// First build at boot, called with sched_domains_mutex held. It fills in the live list directly,
// since there is nothing to compare with or detach.
int sched_init_domains(const struct cpumask *cpu_map)
{
	cpumask_clear(fallback_doms);
	topology_update_cpu_topology();
	// Must run before the build, because sd_init reads the capacity list to set the asymmetry
	// flags.
	asym_cpu_capacity_scan();
	ndoms_cur = 1;
	doms_cur = alloc_sched_domains(1);
	if (!doms_cur)
		doms_cur = &fallback_doms;
	domain_cpus(doms_cur[0], cpu_map);
	return build_sched_domains(doms_cur[0], nullptr);
}

int setup_relax_domain_level(char *str)
{
	// A string that does not parse leaves the default at -1. Base 0 lets the prefix choose the
	// base, so 0x2 and 2 mean the same.
	if (kstrtoint(str, 0, &default_relax_domain_level))
		pr_warn("Unable to set relax_domain_level\n");
	return 1;
}
__setup("relax_domain_level=", setup_relax_domain_level);

KERNEL_END
