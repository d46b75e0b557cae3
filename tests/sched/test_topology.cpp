// Scheduling domains, root domains and partitions on the four-CPU board:
// the one "PKG" level and its groups, trimming single-CPU partitions,
// keeping unchanged partitions, the relax level, the housekeeping sets of
// "isolcpus=" and "nohz_full=" and the domains built over them.
#include <gtest/gtest.h>
#include <cstring>
#include <string>
#include <vector>

#include "board/board.h"
#include "fakes/fakes.h"
#include "support/rcu.h"
#include "support/log_console.h"
#include "morva/sched/isolation.h"
#include "morva/slab.h"
#include "../../kernel/sched/sched.h"

namespace {

namespace k = kernel;

// The option parsers add to this state: once a kind is flagged, a second list for it has to match
// the first. Clearing both variables lets a case parse as if no option had come before it.
void reset_housekeeping()
{
	k::housekeeping = {};
	k::housekeeping_overridden = false;
}

// Partitions given as CPU bit sets; relax levels per set, or none.
void partition(const std::vector<unsigned long> &sets, const std::vector<int> &relax = {})
{
	int n = int(sets.size());
	// Both arrays are handed to partition_sched_domains() and neither touched nor freed here
	// afterwards.
	k::cpumask_var_t *doms = k::alloc_sched_domains(unsigned(n));
	// A fatal assertion in a helper returns from the helper only, so on failure the calling test
	// goes on with the partition it had before.
	ASSERT_NE(doms, nullptr);
	// Only the first word of each mask is written, which is enough for the four CPUs of the board.
	for (int i = 0; i < n; i++)
		doms[i][0].bits[0] = sets[i];
	k::sched_domain_attr *attr = nullptr;
	// An empty vector passes null attributes. A filled one needs an entry for every set, because
	// the loop reads relax[i] up to the number of sets.
	if (!relax.empty()) {
		attr = static_cast<k::sched_domain_attr *>(k::kmalloc(sizeof(*attr) * n, GFP_KERNEL));
		for (int i = 0; i < n; i++)
			attr[i].relax_domain_level = relax[i];
	}
	k::partition_sched_domains(n, doms, attr);
}

// A null set list asks for the default, one partition of the active CPUs. It is limited to the
// housekeeping CPUs of the domain kind: after "isolcpus=2-3" it spans 0x3.
void default_partition() { k::partition_sched_domains(1, nullptr, nullptr); }

// Follows the ring of groups once round and collects the lowest CPU of each. The test stands at
// the end of the loop because the walk begins at the very group that ends it. The limit of 8 stops
// the walk on a ring that never comes back to its start.
std::vector<int> group_leaders(k::sched_domain *sd)
{
	std::vector<int> v;
	k::sched_group *sg = sd->groups;
	do {
		v.push_back(int(k::cpumask_first(k::sched_group_span(sg))));
		sg = sg->next;
	} while (sg != sd->groups && v.size() < 8);
	return v;
}

// Each test starts from the default partition with no isolation and no relax level, and the same
// state is put back afterwards. The machine is a member, so it exists before SetUp() and is still
// there when TearDown() repartitions.
struct Topology : ::testing::Test {
	board::machine m;
	void SetUp() override
	{
		// The resets come before default_partition() because the build reads them: the
		// housekeeping set decides which CPUs are covered, the relax level which flags the domains
		// keep. The barrier then lets whatever was retired go.
		reset_housekeeping();
		k::default_relax_domain_level = -1;
		fakes::reset_warnings();
		default_partition();
		morva_test::rcu_barrier();
	}
	void TearDown() override
	{
		reset_housekeeping();
		k::default_relax_domain_level = -1;
		k::sched_debug_verbose = false;
		default_partition();
		morva_test::rcu_barrier();
	}
};

TEST_F(Topology, FourCpusGetOnePkgDomainWithAGroupPerCpuLedByTheirOwn)
{
	k::root_domain *rd = k::cpu_rq(0)->rd;
	ASSERT_NE(rd, &k::def_root_domain);
	EXPECT_EQ(rd->span.bits[0], 0xful);
	EXPECT_EQ(rd->online.bits[0], 0xful);
	// One reference for each attached runqueue. When all CPUs of a partition have moved elsewhere
	// the count is 0, as the rebuild test checks.
	EXPECT_EQ(k::atomic_read(&rd->refcount), 4);
	for (int cpu = 0; cpu < 4; cpu++) {
		SCOPED_TRACE(cpu);
		k::rq *rq = k::cpu_rq(cpu);
		EXPECT_EQ(rq->rd, rd);
		k::sched_domain *sd = rq->sd;
		ASSERT_NE(sd, nullptr);
		EXPECT_STREQ(sd->name, "PKG");
		EXPECT_EQ(sd->parent, nullptr);
		EXPECT_EQ(sd->child, nullptr);
		EXPECT_EQ(sd->level, 0);
		EXPECT_EQ(sd->span_weight, 4u);
		EXPECT_EQ(sd->span.bits[0], 0xful);
		// The shortest interval equals the number of CPUs in the level, 4, and the longest is
		// twice that. Balancing starts at the shortest.
		EXPECT_EQ(sd->min_interval, 4ul);
		EXPECT_EQ(sd->max_interval, 8ul);
		EXPECT_EQ(sd->balance_interval, 4u);
		EXPECT_EQ(sd->busy_factor, 16u);
		EXPECT_EQ(sd->imbalance_pct, 117u);
		EXPECT_EQ(sd->cache_nice_tries, 1u);
		// Relax level 0 takes bit 0 out of this value and leaves 0x1016, which the relax level
		// test expects.
		EXPECT_EQ(sd->flags, 0x1017);
		EXPECT_EQ(sd->imb_numa_nr, 0u);
		EXPECT_EQ(sd->shared, nullptr);
		// The ring begins at the domain's own CPU and wraps: for CPU 2 the expected leaders are 2,
		// 3, 0, 1.
		std::vector<int> want;
		for (int i = 0; i < 4; i++)
			want.push_back((cpu + i) % 4);
		EXPECT_EQ(group_leaders(sd), want);
		k::sched_group *sg = sd->groups;
		do {
			EXPECT_EQ(sg->group_weight, 1u);
			EXPECT_EQ(sg->sgc->capacity, 1024ul);
			EXPECT_EQ(sg->sgc->id, int(k::cpumask_first(k::sched_group_span(sg))));
			// With one CPU in each group, the first CPU of the span, the capacity's id and the
			// balancing CPU are all the same number.
			EXPECT_EQ(k::group_balance_cpu(sg), sg->sgc->id);
			// Every CPU's domain shares the same four groups.
			EXPECT_EQ(sg, k::cpu_rq(sg->sgc->id)->sd->groups);
			// Four domains use the same group, one per CPU, hence four references.
			EXPECT_EQ(k::atomic_read(&sg->ref), 4);
			sg = sg->next;
		} while (sg != sd->groups);
		// No last-level-cache domain: the shortcuts point at the CPU alone.
		EXPECT_EQ(k::sd_llc[cpu], nullptr);
		EXPECT_EQ(k::sd_llc_size[cpu], 1);
		EXPECT_EQ(k::sd_llc_id[cpu], cpu);
		EXPECT_EQ(k::sd_share_id[cpu], cpu);
		EXPECT_EQ(k::sd_asym_cpucapacity[cpu], nullptr);
	}
	// All four runqueues have moved to the new root domain, so the default one spans nothing. It
	// takes back the CPUs that no partition covers, such as isolated ones.
	EXPECT_EQ(k::def_root_domain.span.bits[0], 0ul);
	EXPECT_EQ(k::sched_asym_cpucapacity, 0) << "equal capacities: no asymmetry";
	EXPECT_EQ(k::get_nohz_timer_target(), 0) << "a busy CPU keeps its timers";
	EXPECT_EQ(fakes::warn_count(), 0);
}

TEST_F(Topology, DegenerateDomainsAndOneCpuPartitions)
{
	// A domain of one CPU has nothing to balance and is dropped, but its partition still gets a
	// root domain. With {0x1, 0xe}, CPU 0 has a root domain spanning 0x1 and no domain, while CPUs
	// 1 to 3 share a span of 0xe.
	struct {
		const char *what;
		std::vector<unsigned long> sets;
		unsigned long with_domain; // CPUs that keep a domain
	} cases[] = {
		{"one CPU alone and three together", {0x1, 0xe}, 0xe},
		{"two pairs", {0x3, 0xc}, 0xf},
		{"four single CPUs", {0x1, 0x2, 0x4, 0x8}, 0x0},
	};
	for (auto &c : cases) {
		SCOPED_TRACE(c.what);
		partition(c.sets);
		for (unsigned long set : c.sets) {
			// The lowest CPU of the set, 1 for 0xe, supplies the root domain that the other CPUs
			// of the set are compared with. A set must not be empty, since the builtin is
			// undefined for zero.
			unsigned first = unsigned(__builtin_ctzl(set));
			k::root_domain *rd = k::cpu_rq(int(first))->rd;
			EXPECT_EQ(rd->span.bits[0], set) << "a root domain per partition";
			EXPECT_EQ(rd->online.bits[0], set);
			for (int cpu = 0; cpu < 4; cpu++) {
				if (!(set & (1ul << cpu)))
					continue;
				k::sched_domain *sd = k::cpu_rq(cpu)->sd;
				EXPECT_EQ(k::cpu_rq(cpu)->rd, rd);
				if (!(c.with_domain & (1ul << cpu))) {
					EXPECT_EQ(sd, nullptr) << "CPU " << cpu;
					continue;
				}
				ASSERT_NE(sd, nullptr) << "CPU " << cpu;
				EXPECT_EQ(sd->span.bits[0], set);
				EXPECT_EQ(sd->span_weight, unsigned(__builtin_popcountl(set)));
				// The interval comes from the level's CPUs, not the partition's.
				EXPECT_EQ(sd->min_interval, 4ul);
			}
		}
		morva_test::rcu_barrier();
	}
}

TEST_F(Topology, AnUnchangedPartitionIsKeptAndAChangedOneRebuilt)
{
	partition({0x3, 0xc});
	// These pointers serve as identities: the same address after a call means that the object was
	// kept.
	k::root_domain *rd_a = k::cpu_rq(0)->rd, *rd_b = k::cpu_rq(2)->rd;
	k::sched_domain *sd0 = k::cpu_rq(0)->sd, *sd2 = k::cpu_rq(2)->sd;
	// Empties the callback queue, so that the count of 0 below speaks for the second partition
	// call alone.
	morva_test::rcu_barrier();
	// The same sets in another order: nothing is rebuilt.
	partition({0xc, 0x3});
	EXPECT_EQ(k::cpu_rq(0)->rd, rd_a);
	EXPECT_EQ(k::cpu_rq(2)->rd, rd_b);
	EXPECT_EQ(k::cpu_rq(0)->sd, sd0);
	EXPECT_EQ(k::cpu_rq(2)->sd, sd2);
	EXPECT_EQ(morva_test::rcu_callbacks_queued(), 0) << "nothing retired";
	// Other attributes are a change.
	partition({0x3, 0xc}, {-1, 0});
	// No attributes and a level of -1 mean the same, so set 0x3 is unchanged and stays. Set 0xc
	// now has level 0 and is rebuilt.
	EXPECT_EQ(k::cpu_rq(0)->rd, rd_a);
	EXPECT_NE(k::cpu_rq(2)->sd, sd2);
	EXPECT_NE(k::cpu_rq(2)->rd, rd_b);
	// The old root domain stays readable until a grace period passes.
	EXPECT_GT(morva_test::rcu_callbacks_queued(), 0);
	// CPUs 2 and 3 have both left the old root domain, which empties its span and its count. These
	// reads must come before the barrier; after it rd_b may no longer be used.
	EXPECT_EQ(rd_b->span.bits[0], 0ul);
	EXPECT_EQ(k::atomic_read(&rd_b->refcount), 0);
	morva_test::rcu_barrier();
	// No sets: one partition of all active CPUs; an equal current one is kept.
	default_partition();
	k::root_domain *rd_all = k::cpu_rq(0)->rd;
	k::sched_domain *sd_all = k::cpu_rq(3)->sd;
	EXPECT_EQ(rd_all->span.bits[0], 0xful);
	// Spelling out all four CPUs equals the default partition built just before, so it is kept.
	partition({0xf});
	EXPECT_EQ(k::cpu_rq(0)->rd, rd_all);
	EXPECT_EQ(k::cpu_rq(3)->sd, sd_all);
}

TEST_F(Topology, TheRelaxLevelClearsWakeAndNewIdleBalancing)
{
	// The setup function takes a writable string, hence arrays and not literals.
	char zero[] = "0", bad[] = "x1";
	EXPECT_EQ(k::setup_relax_domain_level(zero), 1);
	EXPECT_EQ(k::default_relax_domain_level, 0);
	{
		morva_test::LogConsole log;
		// The bad value is reported but leaves the level at 0, and the first two rows below rely
		// on that.
		EXPECT_EQ(k::setup_relax_domain_level(bad), 1) << "always taken";
		EXPECT_TRUE(log.has("Unable to set relax_domain_level\n"));
	}
	// Bit 0 of the flags survives only if the requested level is above the domain's own, which is
	// 0. A level of 1 therefore keeps 0x1017, while 0 gives 0x1016. An attribute of -1 asks for
	// the boot level, here also 0.
	struct {
		const char *what;
		std::vector<int> relax; // empty: no attributes
		int flags;
	} cases[] = {
		{"boot level 0", {}, 0x1016},
		{"attribute -1 falls back to the boot level", {-1}, 0x1016},
		{"attribute 1 above the domain's level", {1}, 0x1017},
		{"attribute 0", {0}, 0x1016},
	};
	for (auto &c : cases) {
		SCOPED_TRACE(c.what);
		// From no domains, so that each case builds.
		partition({0x1, 0x2, 0x4, 0x8});
		partition({0xf}, c.relax);
		for (int cpu = 0; cpu < 4; cpu++) {
			ASSERT_NE(k::cpu_rq(cpu)->sd, nullptr);
			EXPECT_EQ(k::cpu_rq(cpu)->sd->flags, c.flags) << "CPU " << cpu;
		}
		morva_test::rcu_barrier();
	}
}

TEST_F(Topology, TheVerboseViewPrintsEachChain)
{
	// Both the flag and the console must be in place before the partition call, because the chains
	// are printed while the domains are attached.
	k::sched_debug_verbose = true;
	morva_test::LogConsole log("testlog", 8);
	partition({0x1, 0xe});
	EXPECT_TRUE(log.has("CPU0 attaching NULL sched-domain.\n")) << log.out;
	EXPECT_TRUE(log.has("CPU2 attaching sched-domain(s):\n")) << log.out;
	EXPECT_TRUE(log.has(" domain-0: span=1-3 level=PKG\n")) << log.out;
	// This is CPU 2's view of the span 1-3: its own group first, then 3, then round to 1.
	EXPECT_TRUE(log.has(" groups: 2:{ span=2 }, 3:{ span=3 }, 1:{ span=1 }\n")) << log.out;
	EXPECT_TRUE(log.has("root domain span: 1-3\n")) << log.out;
	EXPECT_FALSE(log.has("ERROR")) << log.out;
}

// --- housekeeping ------------------------------------------------------------

TEST_F(Topology, IsolcpusAndNohzFullOptions)
{
	// The CPU sets are what remains after isolation: "2-3" is 0xc, which leaves 0x3 of 0xf. Each
	// row needs one entry in taken for each option, as the loop below indexes both with the same
	// counter.
	struct {
		const char *what;
		std::vector<const char *> options; // "isolcpus=..." or "nohz_full=..."
		std::vector<int> taken;
		unsigned long flags;
		unsigned long domain_cpus, managed_irq_cpus; // 0: the kind is not flagged
		const char *message;
	} cases[] = {
		{"a list isolates from the domain kind", {"isolcpus=2-3"}, {1}, k::HK_FLAG_DOMAIN, 0x3, 0, nullptr},
		{"flag words", {"isolcpus=managed_irq,domain,1"}, {1}, k::HK_FLAG_DOMAIN | k::HK_FLAG_MANAGED_IRQ, 0xd,
		 0xd, nullptr},
		{"an unknown word of letters is skipped", {"isolcpus=foo,3"}, {1}, k::HK_FLAG_DOMAIN, 0x7, 0,
		 "isolcpus: Skipped unknown flag foo\n"},
		{"a word with another character refuses", {"isolcpus=fo-o,3"}, {0}, 0, 0, 0,
		 "isolcpus: Invalid flag fo-o\n"},
		{"every CPU keeps the boot CPU", {"isolcpus=0-3"}, {1}, k::HK_FLAG_DOMAIN, 0x1, 0,
		 "Housekeeping: must include one present CPU, using boot CPU:0\n"},
		{"nohz_full is refused", {"nohz_full=1-3"}, {0}, 0, 0, 0,
		 "Housekeeping: nohz unsupported. Build with CONFIG_NO_HZ_FULL\n"},
		{"isolcpus with nohz is refused", {"isolcpus=nohz,1"}, {0}, 0, 0, 0,
		 "Housekeeping: nohz unsupported. Build with CONFIG_NO_HZ_FULL\n"},
		{"a bad list is refused", {"isolcpus=1-x"}, {0}, 0, 0, 0,
		 "Housekeeping: nohz_full= or isolcpus= incorrect CPU range\n"},
		{"a second list for a flagged kind must match", {"isolcpus=3", "isolcpus=2"}, {1, 0}, k::HK_FLAG_DOMAIN,
		 0x7, 0, "Housekeeping: nohz_full= must match isolcpus=\n"},
		{"a second option may add kinds with the same set", {"isolcpus=3", "isolcpus=managed_irq,3"}, {1, 1},
		 k::HK_FLAG_DOMAIN | k::HK_FLAG_MANAGED_IRQ, 0x7, 0x7, nullptr},
	};
	for (auto &c : cases) {
		SCOPED_TRACE(c.what);
		reset_housekeeping();
		// A new console for each row, so that a message from an earlier row cannot satisfy this
		// one.
		morva_test::LogConsole log("testlog", 8);
		for (size_t i = 0; i < c.options.size(); i++) {
			std::string opt = c.options[i];
			bool isol = opt.rfind("isolcpus=", 0) == 0;
			std::string arg = opt.substr(opt.find('=') + 1);
			// The parsers take a writable string, so the text after the equals sign is copied and
			// terminated by hand.
			std::vector<char> buf(arg.begin(), arg.end());
			buf.push_back(0);
			int r = isol ? k::housekeeping_isolcpus_setup(buf.data()) : k::housekeeping_nohz_full_setup(buf.data());
			EXPECT_EQ(r, c.taken[i]) << opt;
		}
		// Checked after all options of the row. A refused second option leaves the first in force:
		// "isolcpus=3" and then "isolcpus=2" still gives the domain kind with 0x7.
		EXPECT_EQ(k::housekeeping.flags, c.flags);
		if (c.message)
			EXPECT_TRUE(log.has(c.message)) << log.out;
		// Runs even if every option was refused; the override must then stay off and all kinds
		// must report 0xf.
		k::housekeeping_init();
		EXPECT_EQ(k::housekeeping_overridden, c.flags != 0);
		for (int kind = 0; kind < k::HK_TYPE_MAX; kind++) {
			auto type = k::hk_type(kind);
			unsigned long want = 0xf;
			if (type == k::HK_TYPE_DOMAIN && c.domain_cpus)
				want = c.domain_cpus;
			if (type == k::HK_TYPE_MANAGED_IRQ && c.managed_irq_cpus)
				want = c.managed_irq_cpus;
			EXPECT_EQ(k::housekeeping_cpumask(type)->bits[0], want) << "kind " << kind;
			// A kind counts as enabled when its set is smaller than all CPUs. This shortcut holds
			// because no row flags a kind with the full set.
			EXPECT_EQ(k::housekeeping_enabled(type), want != 0xf) << "kind " << kind;
			for (int cpu = 0; cpu < 4; cpu++)
				EXPECT_EQ(k::housekeeping_test_cpu(cpu, type), bool(want & (1ul << cpu)));
		}
	}
	EXPECT_EQ(fakes::warn_count(), 0);
}

TEST_F(Topology, DomainsAreBuiltOverTheHousekeepingCpus)
{
	// "0-3" would isolate everything, so boot CPU 0 stays, alone. "1" leaves 0xd, a span with a
	// gap in it.
	struct {
		const char *list;
		unsigned long domain_cpus;
	} cases[] = {
		{"2-3", 0x3},
		{"0-3", 0x1},
		{"1", 0xd},
	};
	for (auto &c : cases) {
		SCOPED_TRACE(c.list);
		reset_housekeeping();
		// The extra 1 copies the terminating zero as well.
		std::vector<char> buf(c.list, c.list + std::strlen(c.list) + 1);
		ASSERT_EQ(k::housekeeping_isolcpus_setup(buf.data()), 1);
		k::housekeeping_init();
		// All three sets contain CPU 0, so the answer is 0 in every row.
		EXPECT_EQ(k::housekeeping_any_cpu(k::HK_TYPE_DOMAIN), int(__builtin_ctzl(c.domain_cpus)));
		// Has to follow housekeeping_init(), as the default partition is cut down to the
		// housekeeping set.
		default_partition();
		for (int cpu = 0; cpu < 4; cpu++) {
			SCOPED_TRACE(cpu);
			k::rq *rq = k::cpu_rq(cpu);
			bool in = c.domain_cpus & (1ul << cpu);
			if (!in) {
				EXPECT_EQ(rq->sd, nullptr) << "isolated: no balancing";
				EXPECT_EQ(rq->rd, &k::def_root_domain);
				continue;
			}
			EXPECT_EQ(rq->rd->span.bits[0], c.domain_cpus);
			// A single housekeeping CPU still has a root domain of its own, but no domain to
			// balance in.
			if (__builtin_popcountl(c.domain_cpus) == 1) {
				EXPECT_EQ(rq->sd, nullptr);
			} else {
				ASSERT_NE(rq->sd, nullptr);
				EXPECT_EQ(rq->sd->span.bits[0], c.domain_cpus);
			}
		}
		morva_test::rcu_barrier();
	}
}

} // namespace
