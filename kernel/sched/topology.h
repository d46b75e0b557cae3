// Scheduling domains, their groups and the root domains of the CPU
// partitions (topology.cpp).
#pragma once
#include "cpudeadline.h"
#include "cpupri.h"
#include "morva/irq_work.h"
#include "morva/mutex.h"
#include "morva/sched/topology.h"

// Describes how CPUs are arranged for load balancing and which state a partition of them shares. A
// domain covers a span of CPUs, links to wider domains through parent and to narrower ones through
// child, and points at the groups its span is divided into. Groups and domains refer to separately
// counted objects for capacity and idle state, so several owners can share one. Topology levels
// supply the masks and flags for building, and a root domain carries the deadline and real-time
// bookkeeping for the runqueues attached to it. The per-CPU arrays at the end are shortcuts that
// spare readers a walk up the chain.
KERNEL_BEGIN

struct rq;

// Domain flags, named bit by bit in sd_flag_debug.
constexpr int SD_BALANCE_NEWIDLE = 1 << 0;
constexpr int SD_BALANCE_EXEC = 1 << 1;
constexpr int SD_BALANCE_FORK = 1 << 2;
constexpr int SD_BALANCE_WAKE = 1 << 3;
constexpr int SD_WAKE_AFFINE = 1 << 4;
constexpr int SD_ASYM_CPUCAPACITY = 1 << 5;
constexpr int SD_ASYM_CPUCAPACITY_FULL = 1 << 6;
constexpr int SD_SHARE_CPUCAPACITY = 1 << 7;
constexpr int SD_CLUSTER = 1 << 8;
constexpr int SD_SHARE_LLC = 1 << 9;
constexpr int SD_SERIALIZE = 1 << 10;
constexpr int SD_ASYM_PACKING = 1 << 11;
constexpr int SD_PREFER_SIBLING = 1 << 12;
constexpr int SD_OVERLAP = 1 << 13;
constexpr int SD_NUMA = 1 << 14;
// One more than the highest bit number above (14). It sizes sd_flag_debug, so a new flag has to
// raise it and gain a table entry.
constexpr int SD_FLAG_CNT = 15;
// SDF_ bits describe a flag and belong in meta_flags. They overlap the SD_ values numerically (0x1
// is also SD_BALANCE_NEWIDLE), so the compiler will not catch a mix-up.
constexpr int SDF_SHARED_CHILD = 0x1;
constexpr int SDF_SHARED_PARENT = 0x2;
constexpr int SDF_NEEDS_GROUPS = 0x4;
// All 15 flags would be 0x7fff; leaving out SD_WAKE_AFFINE (0x10) gives 0x7fef. The assert forces
// a decision here when a flag is added or renumbered.
constexpr int SD_DEGENERATE_GROUPS_MASK = SD_BALANCE_NEWIDLE | SD_BALANCE_EXEC | SD_BALANCE_FORK | SD_BALANCE_WAKE |
	SD_ASYM_CPUCAPACITY | SD_ASYM_CPUCAPACITY_FULL | SD_SHARE_CPUCAPACITY | SD_CLUSTER | SD_SHARE_LLC |
	SD_SERIALIZE | SD_ASYM_PACKING | SD_PREFER_SIBLING | SD_OVERLAP | SD_NUMA;
static_assert(SD_DEGENERATE_GROUPS_MASK == 0x7fef);
// What a level's flags function may give.
constexpr int SD_TOPOLOGY_FLAGS = SD_SHARE_CPUCAPACITY | SD_CLUSTER | SD_SHARE_LLC | SD_ASYM_PACKING | SD_NUMA;
static_assert(SD_TOPOLOGY_FLAGS == 0x4b80);
// Every built domain starts with these.
constexpr int SD_DEFAULT_FLAGS = SD_BALANCE_NEWIDLE | SD_BALANCE_EXEC | SD_BALANCE_FORK | SD_WAKE_AFFINE |
	SD_PREFER_SIBLING;
static_assert(SD_DEFAULT_FLAGS == 0x1017);

struct sd_flag_debug {
	unsigned int meta_flags;
	const char *name;
};
extern const struct sd_flag_debug sd_flag_debug[SD_FLAG_CNT];

// Kept apart from sched_group and counted by ref, so groups seen from different CPUs can point at
// one capacity record.
struct sched_group_capacity {
	atomic_t ref;
	unsigned long capacity;
	unsigned long min_capacity;
	unsigned long max_capacity;
	unsigned long next_update;
	int imbalance;
	int id;
	struct cpumask cpumask; // the balance mask
};

struct sched_group {
	struct sched_group *next;
	atomic_t ref;
	unsigned int group_weight;
	unsigned int cores;
	struct sched_group_capacity *sgc;
	int asym_prefer_cpu;
	int flags;
	struct cpumask cpumask;
};

// Updated from several CPUs at once: the busy count is atomic, while the two plain ints can only
// serve as hints.
struct sched_domain_shared {
	atomic_t ref;
	atomic_t nr_busy_cpus;
	int has_idle_cores;
	int nr_idle_scan;
};

// Tables of object pointers, one table for each kind of object a topology level needs during a
// build.
struct sd_data {
	struct sched_domain **sd;
	struct sched_domain_shared **sds;
	struct sched_group **sg;
	struct sched_group_capacity **sgc;
};

struct sched_domain {
	struct sched_domain *parent;
	struct sched_domain *child;
	struct sched_group *groups;
	unsigned long min_interval;
	unsigned long max_interval;
	unsigned int busy_factor;
	unsigned int imbalance_pct;
	unsigned int cache_nice_tries;
	unsigned int imb_numa_nr;
	int nohz_idle;
	int flags;
	int level;
	unsigned long last_balance;
	unsigned int balance_interval;
	unsigned int nr_balance_failed;
	unsigned int newidle_call;
	unsigned int newidle_success;
	unsigned int newidle_ratio;
	u64 max_newidle_lb_cost;
	unsigned long last_decay_max_lb_cost;
	const char *name;
	// Both members occupy the same storage, so private_ is lost once the domain is queued for an
	// RCU callback. Read it only during the build.
	union {
		void *private_; // the level's allocation set while building
		struct callback_head rcu;
	};
	struct sched_domain_shared *shared;
	unsigned int span_weight;
	// The mask is stored inline, so copying a domain copies its span, while groups and shared are
	// copied as pointers only.
	struct cpumask span;
};

inline struct cpumask *sched_domain_span(struct sched_domain *sd) { return &sd->span; }
inline struct cpumask *sched_group_span(struct sched_group *sg) { return &sg->cpumask; }
// Goes through sgc, so the capacity record must be attached to the group before this is called.
inline struct cpumask *group_balance_mask(struct sched_group *sg) { return &sg->sgc->cpumask; }
int group_balance_cpu(struct sched_group *sg);

typedef const struct cpumask *(*sched_domain_mask_f)(int cpu);
typedef int (*sched_domain_flags_f)(void);
// Belongs to a topology level's flags, not to a domain's: there the same value 0x01 would read as
// SD_BALANCE_NEWIDLE.
constexpr int SDTL_OVERLAP = 0x01;

struct sched_domain_topology_level {
	sched_domain_mask_f mask;
	sched_domain_flags_f sd_flags;
	int flags;
	int numa_level;
	struct sd_data data;
	const char *name;
};
extern struct sched_domain_topology_level *sched_domain_topology;
void set_sched_topology(struct sched_domain_topology_level *tl);
const struct cpumask *cpu_cpu_mask(int cpu);

// Deadline bandwidth of a root domain: what is admitted (total_bw) against
// what each CPU may give (bw), both in 1/2^20 units.
struct dl_bw {
	raw_spinlock_t lock;
	u64 bw;
	u64 total_bw;
};
// One whole CPU is 1 << 20 = 1048576, so a task needing 5 ms in every 10 ms counts as 524288.
constexpr int BW_SHIFT = 20;
void init_dl_bw(struct dl_bw *dl_b);
void dl_clear_root_domain(struct root_domain *rd);

struct root_domain {
	atomic_t refcount;
	atomic_t rto_count;
	struct callback_head rcu;
	struct cpumask span;
	struct cpumask online;
	bool overloaded;
	bool overutilized;
	struct cpumask dlo_mask;
	atomic_t dlo_count;
	struct dl_bw dl_bw;
	struct cpudl cpudl;
	u64 visit_gen;
	// Embedded work: the root domain has to stay allocated while this is queued or running.
	struct irq_work rto_push_work;
	raw_spinlock_t rto_lock;
	int rto_loop;
	int rto_cpu;
	atomic_t rto_loop_next;
	atomic_t rto_loop_start;
	struct cpumask rto_mask;
	struct cpupri cpupri;
	void *pd;
};
extern struct root_domain def_root_domain;
extern struct mutex sched_domains_mutex;
extern int sched_domain_level_max;
extern int default_relax_domain_level;
extern int sched_asym_cpucapacity;
extern int sched_cluster_active;
extern bool sched_debug_verbose;

int init_rootdomain(struct root_domain *rd);
void init_defrootdomain(void);
void rq_attach_root(struct rq *rq, struct root_domain *rd);
// References must balance: a sched_get_rd is undone by one sched_put_rd.
void sched_get_rd(struct root_domain *rd);
void sched_put_rd(struct root_domain *rd);
void free_rootdomain(struct callback_head *rcu);
int build_sched_domains(const struct cpumask *cpu_map, struct sched_domain_attr *attr);
void cpu_attach_domain(struct sched_domain *sd, struct root_domain *rd, int cpu);
int sd_degenerate(struct sched_domain *sd);
void destroy_sched_domain(struct sched_domain *sd);
void destroy_sched_domains_rcu(struct callback_head *rcu);
void asym_cpu_capacity_scan(void);
void dirty_sched_domain_sysctl(int cpu);
void update_sched_domain_debugfs(void);
void update_group_capacity(struct sched_domain *sd, int cpu);
void rto_push_irq_work_func(struct irq_work *work);
int get_nohz_timer_target(void);

// Per-CPU shortcuts into the attached chain, read under RCU.
extern struct sched_domain *sd_llc[NR_CPUS];
// Sizes and ids are plain values, usable without dereferencing a domain. They are separate
// variables from sd_llc, so a reader racing with an attach can see old and new ones mixed.
extern int sd_llc_size[NR_CPUS];
extern int sd_llc_id[NR_CPUS];
extern struct sched_domain_shared *sd_llc_shared[NR_CPUS];
extern int sd_share_id[NR_CPUS];
extern struct sched_domain *sd_numa[NR_CPUS];
extern struct sched_domain *sd_asym_packing[NR_CPUS];
extern struct sched_domain *sd_asym_cpucapacity[NR_CPUS];
extern struct cpumask sd_sysctl_cpus;

// Walks from the CPU's lowest domain upwards. The body is skipped if no domain is attached, and
// the cursor is null after a full walk. Keep the chain alive throughout, with RCU or the domains
// mutex.
#define for_each_domain(cpu, __sd) \
	for (__sd = ::kernel::cpu_rq(cpu)->sd; __sd; __sd = __sd->parent)

KERNEL_END
