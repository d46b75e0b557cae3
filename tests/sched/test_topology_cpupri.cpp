// The two per-root-domain CPU maps of the real-time and deadline push: the
// priority map (cpupri) and the deadline heap (cpudl). Tables of the edge
// cases, then long random sequences checked against small models.
#include <gtest/gtest.h>
#include <map>
#include <random>

#include "board/board.h"
#include "fakes/fakes.h"
#include "../../kernel/sched/sched.h"

namespace {

namespace k = kernel;

k::task_struct task_rec;

// Fills the one shared record, so a second call overwrites the first task. The record only borrows
// the mask: the caller's mask must live until the search is done.
k::task_struct *task(int prio, unsigned long allowed, k::cpumask *mask)
{
	mask->bits[0] = allowed;
	task_rec.prio = prio;
	task_rec.cpus_ptr = mask;
	return &task_rec;
}

// Derived fixtures hide this SetUp() with their own and must call it first, or warnings counted in
// an earlier test would show up in theirs.
struct CpuMaps : ::testing::Test {
	board::machine m;
	void SetUp() override { fakes::reset_warnings(); }
};

// --- cpupri ------------------------------------------------------------------

struct Cpupri : CpuMaps {
	k::cpupri cp;
	void SetUp() override
	{
		CpuMaps::SetUp();
		ASSERT_EQ(k::cpupri_init(&cp), 0);
	}
	void TearDown() override
	{
		k::cpupri_cleanup(&cp);
		// The tests narrow the active mask, and a failed fatal assertion can leave a test before
		// it is put back. Restoring it here protects the tests that follow.
		k::__cpu_active_mask.bits[0] = 0xf;
	}
};

// Fitness tests return true for a CPU that suits the task. The first drives the search past level
// 0 to the next one, the second leaves no fitting CPU anywhere and so reaches the fallback.
bool reject_cpu0(k::task_struct *, int cpu) { return cpu != 0; }
bool reject_all(k::task_struct *, int) { return false; }

TEST_F(Cpupri, LevelsAndSearches)
{
	for (int cpu = 0; cpu < 4; cpu++)
		EXPECT_EQ(cp.cpu_to_pri[cpu], -1) << "not in the map at first";
	// CPU 0 runs fair work, CPU 1 real-time priority 50, CPU 2 priority 0,
	// CPU 3 a deadline task.
	const int prios[4] = {99, 50, 0, 100};
	// Levels rise with urgency. Fair work, given as 99, is level 0; real-time priorities map to 99
	// minus the priority, so 50 becomes 49 and 0 becomes 99; the deadline value 100 stays 100.
	const int levels[4] = {0, 49, 99, 100};
	for (int cpu = 0; cpu < 4; cpu++)
		k::cpupri_set(&cp, cpu, prios[cpu]);
	for (int cpu = 0; cpu < 4; cpu++) {
		EXPECT_EQ(cp.cpu_to_pri[cpu], levels[cpu]);
		EXPECT_EQ(k::atomic_read(&cp.pri_to_cpu[levels[cpu]].count), 1);
		EXPECT_EQ(cp.pri_to_cpu[levels[cpu]].mask.bits[0], 1ul << cpu);
	}
	// The search goes up from level 0, stops below the task's own level and takes the first level
	// with a CPU that is both allowed and active. Priority 98 is level 1 and sees only level 0.
	// Priority 49 is level 50 and could reach CPU 1 at level 49, while priority 50 is level 49
	// itself and cannot.
	struct {
		const char *what;
		int prio;
		unsigned long allowed, active;
		bool (*fitness)(k::task_struct *, int);
		int found;
		unsigned long lowest;
	} cases[] = {
		{"the most urgent task takes the least urgent CPU", 0, 0xf, 0xf, nullptr, 1, 0x1},
		{"not allowed there: the next level up", 0, 0xe, 0xf, nullptr, 1, 0x2},
		{"an inactive CPU is skipped though its level counts", 0, 0xf, 0xe, nullptr, 1, 0x2},
		{"never a CPU at the task's own level or above", 0, 0xc, 0xf, nullptr, 0, 0},
		{"priority 98 only on fair CPUs", 98, 0xf, 0xf, nullptr, 1, 0x1},
		{"priority 98 without a fair CPU", 98, 0xe, 0xf, nullptr, 0, 0},
		{"priority 99 finds nothing", 99, 0xf, 0xf, nullptr, 0, 0},
		{"priority 49 below CPU 1", 49, 0xf, 0xf, nullptr, 1, 0x1},
		{"priority 50 is not below CPU 1", 50, 0xe, 0xf, nullptr, 0, 0},
		{"a fitness test moves on to a fitting level", 0, 0xf, 0xf, reject_cpu0, 1, 0x2},
		{"nothing fits: a free CPU all the same", 0, 0xf, 0xf, reject_all, 1, 0x1},
	};
	for (auto &c : cases) {
		SCOPED_TRACE(c.what);
		k::__cpu_active_mask.bits[0] = c.active;
		k::cpumask allowed, lowest = {{0}};
		k::task_struct *p = task(c.prio, c.allowed, &allowed);
		EXPECT_EQ(k::cpupri_find_fitness(&cp, p, &lowest, c.fitness), c.found);
		// The mask is compared only after a hit; a failed search promises nothing about it here.
		if (c.found)
			EXPECT_EQ(lowest.bits[0], c.lowest);
		// cpupri_find() takes no fitness test, so only the rows without one must agree with it.
		// The null mask asks for the yes or no alone.
		if (!c.fitness)
			EXPECT_EQ(k::cpupri_find(&cp, p, nullptr), c.found) << "the answer alone";
	}
	k::__cpu_active_mask.bits[0] = 0xf;
	// Setting the level a CPU has changes nothing; -1 takes it out.
	k::cpupri_set(&cp, 1, 50);
	EXPECT_EQ(k::atomic_read(&cp.pri_to_cpu[49].count), 1);
	k::cpupri_set(&cp, 1, -1);
	EXPECT_EQ(cp.cpu_to_pri[1], -1);
	// Every level is looked at, not just the old one, so a bit left behind anywhere would show.
	for (int l = 0; l < k::CPUPRI_NR_PRIORITIES; l++)
		EXPECT_FALSE(cp.pri_to_cpu[l].mask.bits[0] & 0x2) << "level " << l;
	EXPECT_EQ(k::atomic_read(&cp.pri_to_cpu[49].count), 0);
	// A fair task's search is a caller error: warned, nothing found.
	k::cpumask allowed;
	// Priority 120 lies beyond the values the search accepts. SetUp() cleared the counter, so
	// exactly one warning is expected.
	EXPECT_EQ(k::cpupri_find(&cp, task(120, 0xf, &allowed), nullptr), 0);
	EXPECT_EQ(fakes::warn_count(), 1);
}

TEST_F(Cpupri, RandomSequencesMatchAModel)
{
	// The fixed seed gives the same sequence on every run, so a failing step number can be
	// reproduced.
	std::mt19937 rng(40);
	int model[4] = {-1, -1, -1, -1};
	// The same mapping as in the table test, written out independently: -1 stays -1, 100 stays
	// 100, 99 becomes 0, 98 becomes 1 and 0 becomes 99.
	auto level_of = [](int prio) { return prio < 0 ? -1 : prio == 100 ? 100 : prio == 99 ? 0 : 99 - prio; };
	for (int step = 0; step < 20000; step++) {
		int cpu = int(rng() % 4);
		if (rng() % 2) {
			// Gives -1 to 100: out of the map, every real-time priority, fair work and deadline.
			int prio = int(rng() % 102) - 1;
			k::cpupri_set(&cp, cpu, prio);
			model[cpu] = level_of(prio);
		} else {
			int prio = int(rng() % 100);
			// Three times in four all CPUs are active; otherwise the active set is random and may
			// be empty.
			unsigned long allowed_bits = rng() % 16, active = rng() % 4 ? 0xf : rng() % 16;
			k::__cpu_active_mask.bits[0] = active;
			int want = 0;
			unsigned long want_mask = 0;
			// Scans the levels as the map does, but from the model's plain array. The first usable
			// level ends the loop, and the expected mask holds all its usable CPUs, not one of
			// them. Priority 99 is level 0, so the loop does not run and nothing is expected.
			for (int l = 0; l < level_of(prio) && !want; l++) {
				unsigned long at = 0;
				for (int c = 0; c < 4; c++)
					if (model[c] == l)
						at |= 1ul << c;
				if (at & allowed_bits & active) {
					want = 1;
					want_mask = at & allowed_bits & active;
				}
			}
			k::cpumask allowed, lowest = {{0}};
			ASSERT_EQ(k::cpupri_find(&cp, task(prio, allowed_bits, &allowed), &lowest), want) << "step " << step;
			if (want)
				ASSERT_EQ(lowest.bits[0], want_mask) << "step " << step;
			k::__cpu_active_mask.bits[0] = 0xf;
		}
		// Mask and count are stored separately for each level, so both are checked against the
		// model after every step, searches included.
		for (int l = 0; l < k::CPUPRI_NR_PRIORITIES; l++) {
			unsigned long at = 0;
			for (int c = 0; c < 4; c++)
				if (model[c] == l)
					at |= 1ul << c;
			ASSERT_EQ(cp.pri_to_cpu[l].mask.bits[0], at) << "level " << l << " step " << step;
			ASSERT_EQ(k::atomic_read(&cp.pri_to_cpu[l].count), __builtin_popcountl(at));
		}
	}
	EXPECT_EQ(fakes::warn_count(), 0);
}

// --- cpudl -------------------------------------------------------------------

struct Cpudl : CpuMaps {
	k::cpudl cp;
	void SetUp() override
	{
		CpuMaps::SetUp();
		ASSERT_EQ(k::cpudl_init(&cp), 0);
	}
	void TearDown() override { k::cpudl_cleanup(&cp); }

	// The heap's shape: a max-heap whose reverse index agrees.
	void check_heap()
	{
		// The parent of position i is (i - 1) / 2, so 1 and 2 hang under 0 and 3 under 1. Equal
		// deadlines pass, as only a parent earlier than its child breaks the order.
		for (int i = 1; i < cp.size; i++)
			ASSERT_FALSE(k::dl_time_before(cp.elements[(i - 1) / 2].dl, cp.elements[i].dl)) << "position " << i;
		// The array serves two purposes: dl and cpu are read by heap position, idx by CPU number.
		// Going from a position to its CPU and back must end at the same position.
		for (int i = 0; i < cp.size; i++)
			ASSERT_EQ(cp.elements[cp.elements[i].cpu].idx, i);
	}
};

// Deadlines near the 64-bit wrap: the order is the offsets'.
constexpr k::u64 base = ~0ull - 1000;

TEST_F(Cpudl, SetClearAndFind)
{
	for (int cpu = 0; cpu < 4; cpu++)
		EXPECT_EQ(cp.elements[cpu].idx, k::IDX_INVALID);
	// None of the CPUs is in the heap yet, so these calls only mark them free.
	for (int cpu = 0; cpu < 4; cpu++)
		k::cpudl_clear(&cp, cpu, true);
	EXPECT_EQ(cp.free_cpus.bits[0], 0xful);
	// base + 1000 is the largest 64-bit value, so base + 1500 wraps to 499. A plain comparison
	// would call it the earliest; it must count as the latest.
	const k::u64 dl[3] = {base + 500, base + 1500, base + 100}; // the second after the wrap
	for (int cpu = 0; cpu < 3; cpu++)
		k::cpudl_set(&cp, cpu, dl[cpu]);
	check_heap();
	EXPECT_EQ(cp.size, 3);
	EXPECT_EQ(cp.elements[0].cpu, 1) << "the latest deadline at the root";
	// Setting a deadline takes a CPU out of the free set, which leaves CPU 3 alone.
	EXPECT_EQ(cp.free_cpus.bits[0], 0x8ul);
	// Free CPUs win whatever the deadline. Otherwise only the root is tried: with 0x5 allowed,
	// CPUs 0 and 2 both have later deadlines than the task, yet the answer is 0 because CPU 1 at
	// the root is not allowed. A deadline equal to the root's is not enough either.
	struct {
		const char *what;
		k::u64 deadline;
		unsigned long allowed;
		int found;
		unsigned long later;
	} cases[] = {
		{"a free CPU first", base, 0xf, 1, 0x8},
		{"no free CPU allowed: the root when later", base + 1000, 0x7, 1, 0x2},
		{"not earlier than the root", base + 1500, 0x7, 0, 0},
		{"the root not allowed", base, 0x5, 0, 0},
	};
	for (auto &c : cases) {
		SCOPED_TRACE(c.what);
		k::cpumask allowed, later = {{0}};
		k::task_struct *p = task(0, c.allowed, &allowed);
		p->dl.deadline = c.deadline;
		EXPECT_EQ(k::cpudl_find(&cp, p, &later), c.found);
		if (c.found)
			EXPECT_EQ(later.bits[0], c.later);
	}
	// A new deadline for a CPU in the heap moves it.
	k::cpudl_set(&cp, 2, base + 2000);
	check_heap();
	EXPECT_EQ(cp.elements[0].cpu, 2);
	// With false the CPU leaves the heap without becoming free, so CPU 1 returns to the root and
	// the free set stays 0x8.
	k::cpudl_clear(&cp, 2, false);
	check_heap();
	EXPECT_EQ(cp.elements[0].cpu, 1);
	EXPECT_EQ(cp.elements[2].idx, k::IDX_INVALID);
	EXPECT_EQ(cp.free_cpus.bits[0], 0x8ul) << "offline: not free";
	EXPECT_EQ(fakes::warn_count(), 0);
}

TEST_F(Cpudl, RandomSequencesMatchAModel)
{
	std::mt19937 rng(135);
	// Storing offsets below 2000 and not deadlines lets the model compare with a plain less-than,
	// unaffected by the wrap.
	std::map<int, k::u64> model; // CPU -> offset of its deadline
	unsigned long free_model = 0;
	for (int step = 0; step < 20000; step++) {
		int cpu = int(rng() % 4);
		unsigned op = rng() % 3;
		if (op == 0) {
			k::u64 off = rng() % 2000;
			k::cpudl_set(&cp, cpu, base + off);
			model[cpu] = off;
			free_model &= ~(1ul << cpu);
		} else if (op == 1) {
			// Also hits CPUs that are not in the heap; the heap then stays as it is while the free
			// set still follows the flag.
			bool online = rng() % 2;
			k::cpudl_clear(&cp, cpu, online);
			model.erase(cpu);
			free_model = online ? free_model | 1ul << cpu : free_model & ~(1ul << cpu);
		} else {
			k::u64 off = rng() % 2000;
			unsigned long allowed_bits = rng() % 16;
			k::cpumask allowed, later = {{0}};
			k::task_struct *p = task(0, allowed_bits, &allowed);
			p->dl.deadline = base + off;
			int want = 0;
			unsigned long want_mask = 0;
			if (free_model & allowed_bits) {
				want = 1;
				want_mask = free_model & allowed_bits;
			} else if (cp.size) {
				// The root is taken from the heap itself because two CPUs may share the latest
				// deadline and the model cannot tell which one leads. That it does hold the
				// maximum is checked at the end of each step.
				int root = cp.elements[0].cpu;
				if ((allowed_bits & (1ul << root)) && off < model[root]) {
					want = 1;
					want_mask = 1ul << root;
				}
			}
			ASSERT_EQ(k::cpudl_find(&cp, p, &later), want) << "step " << step;
			if (want)
				ASSERT_EQ(later.bits[0], want_mask) << "step " << step;
		}
		ASSERT_EQ(cp.size, int(model.size())) << "step " << step;
		ASSERT_EQ(cp.free_cpus.bits[0], free_model) << "step " << step;
		check_heap();
		if (cp.size) {
			k::u64 max = 0;
			for (auto &e : model)
				max = std::max(max, e.second);
			// The sum wraps just as the stored deadline did, so equality is exact.
			ASSERT_EQ(cp.elements[0].dl, base + max) << "step " << step;
		}
		// Ties the heap to the model CPU by CPU: a CPU has a valid index exactly when the model
		// knows it, and the position behind that index holds its deadline.
		for (int c = 0; c < 4; c++) {
			bool in = model.count(c);
			ASSERT_EQ(cp.elements[c].idx != k::IDX_INVALID, in);
			if (in)
				ASSERT_EQ(cp.elements[cp.elements[c].idx].dl, base + model[c]);
		}
	}
	EXPECT_EQ(fakes::warn_count(), 0);
}

} // namespace
