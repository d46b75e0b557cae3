// The fair class on a run queue of its own (no switching): the deadline
// tree and its minima, the weighted average and eligibility, weight
// scaling, placement and lag, delayed dequeue, the pick with slice
// protection, wake-up preemption and yield.
#include <gtest/gtest.h>
#include <cstdint>
#include <random>
#include <vector>

#include "../../kernel/sched/sched.h"
#include "../../kernel/sched/pelt.h"

namespace {

namespace k = kernel;
using u64 = std::uint64_t;
using s64 = std::int64_t;
using u32 = std::uint32_t;

constexpr u64 base_slice = 700000;

// A run queue that is not one of the CPUs', with its own clock.
struct Fair : ::testing::Test {
	k::rq *rq = nullptr;
	k::task_struct idle{};
	std::vector<k::task_struct *> tasks;
	unsigned int saved_slice = k::sysctl_sched_base_slice;

	void SetUp() override
	{
		k::sysctl_sched_base_slice = base_slice;
		rq = new k::rq{};
		k::raw_spin_lock_init(&rq->__lock);
		k::init_cfs_rq(&rq->cfs);
		rq->cfs.rq = rq;
		k::INIT_LIST_HEAD(&rq->cfs_tasks);
		rq->cpu = k::smp_processor_id(); // reschedule requests need no IPI
		idle.flags = k::PF_IDLE;
		idle.sched_class = &k::idle_sched_class;
		rq->curr = &idle;
		rq->clock_update_flags = k::RQCF_UPDATED;
		rq->clock = rq->clock_task = rq->clock_pelt = 1000000000;
	}
	void TearDown() override
	{
		for (auto *p : tasks)
			delete p;
		delete rq;
		k::sysctl_sched_base_slice = saved_slice;
	}

	k::task_struct *task(int nice = 0, unsigned int policy = SCHED_NORMAL)
	{
		auto *p = new k::task_struct{};
		tasks.push_back(p);
		p->policy = policy;
		p->static_prio = p->prio = p->normal_prio = 120 + nice;
		k::set_load_weight(p, false);
		p->sched_class = &k::fair_sched_class;
		k::INIT_LIST_HEAD(&p->se.fair_tasks_link);
		p->se.cfs_rq = &rq->cfs;
		k::init_entity_runnable_average(&p->se);
		return p;
	}
	// As activate_task and a wake-up do it.
	void enqueue(k::task_struct *p, int flags = k::ENQUEUE_WAKEUP)
	{
		k::enqueue_task_fair(rq, p, flags);
		p->on_rq = k::TASK_ON_RQ_QUEUED;
	}
	// Sleeping as __schedule does it: blocked unless delayed.
	bool sleep(k::task_struct *p, int flags = k::DEQUEUE_SLEEP)
	{
		bool done = k::dequeue_task_fair(rq, p, flags);
		if (done)
			k::__block_task(rq, p);
		return done;
	}
	// The switch to p (from the running fair task or the idle task).
	void run(k::task_struct *p)
	{
		k::task_struct *prev = rq->curr;
		if (prev->sched_class == &k::fair_sched_class)
			k::put_prev_task_fair(rq, prev, p);
		k::set_next_task_fair(rq, p, true);
		rq->curr = p;
	}
	void advance(u64 ns)
	{
		rq->clock += ns;
		rq->clock_task += ns;
		rq->clock_pelt += ns;
	}
	k::cfs_rq *cfs() { return &rq->cfs; }
	// Moves a queued task that is not current within the tree.
	void reposition(k::task_struct *p, u64 vruntime, u64 deadline)
	{
		k::__dequeue_entity(cfs(), &p->se);
		p->se.vruntime = vruntime;
		p->se.deadline = deadline;
		k::__enqueue_entity(cfs(), &p->se);
	}
};

s64 key_of(k::cfs_rq *cfs, const k::sched_entity *se) { return s64(se->vruntime - cfs->zero_vruntime); }

// Entities with given keys (relative to the queue's zero point) and weights
// put into the tree directly.
struct keyed {
	s64 key;
	unsigned long weight;
};

void put_in_tree(k::cfs_rq *cfs, k::sched_entity *se, s64 key, unsigned long weight)
{
	se->load.weight = weight;
	se->load.weight_inv = 0;
	se->vruntime = cfs->zero_vruntime + u64(key);
	se->deadline = se->vruntime + base_slice;
	se->on_rq = 1;
	k::__enqueue_entity(cfs, se);
	cfs->nr_running++;
}

TEST_F(Fair, AverageRoundsTowardMinusInfinityAndRebases)
{
	const struct {
		const char *name;
		std::vector<keyed> in_tree;
		bool with_curr;
		keyed curr;
		s64 avg; // relative to the old zero point
	} cases[] = {
		{"-3 over weight 2", {{-1, 1}, {-2, 1}}, false, {}, -2},
		{"+3 over weight 2", {{1, 1}, {2, 1}}, false, {}, 1},
		{"exact", {{-4, 1}, {-2, 1}}, false, {}, -3},
		{"nice 0 and nice 5", {{0, 1024}, {1000, 335}}, false, {}, 246},
		{"current counted", {{-1000, 1024}}, true, {1000, 1024}, 0},
		{"lone current entity", {}, true, {777, 1024}, 777},
		{"empty queue", {}, false, {}, 0},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		k::init_cfs_rq(cfs());
		cfs()->rq = rq;
		u64 zero = cfs()->zero_vruntime;
		std::vector<k::sched_entity> ents(c.in_tree.size());
		for (size_t i = 0; i < ents.size(); i++)
			put_in_tree(cfs(), &ents[i], c.in_tree[i].key, c.in_tree[i].weight);
		k::sched_entity curr{};
		if (c.with_curr) {
			curr.load.weight = c.curr.weight;
			curr.vruntime = zero + u64(c.curr.key);
			curr.on_rq = 1;
			cfs()->curr = &curr;
		}
		EXPECT_EQ(s64(k::avg_vruntime(cfs()) - zero), c.avg);
		// The zero point moved to the average; the key sum follows it.
		s64 sum = 0;
		for (auto &e : ents)
			sum += key_of(cfs(), &e) * s64(e.load.weight);
		EXPECT_EQ(cfs()->vruntime_key_sum, sum);
		EXPECT_TRUE(k::vruntime_eligible(cfs(), cfs()->zero_vruntime)) << "the average itself is eligible";
		cfs()->curr = nullptr;
	}
}

TEST_F(Fair, EligibilityIsExactForWideWeightSums)
{
	// Weight sums above 2^31 and products past 64 bits: the queue's fields
	// set directly (as thousands of heavy tasks would leave them).
	const struct {
		const char *name;
		s64 key_sum;
		u64 weight_sum;
		s64 key;
		bool eligible;
	} cases[] = {
		{"weight above 2^31, just ahead", 0, 0x80000400ull, 1, false},
		{"weight above 2^31, just behind", 0, 0x80000400ull, -1, true},
		{"weight above 2^32", 0, 5000000000ull, 1, false},
		{"product past 2^63, ahead", 0, 5000000000ull, s64(1) << 33, false},
		{"product past 2^63, behind", 0, 5000000000ull, -(s64(1) << 33), true},
		{"positive sum, below the product", s64(1) << 62, 1ull << 32, s64(1) << 31, false},
		{"positive sum, equal to the product", s64(1) << 62, 1ull << 32, s64(1) << 30, true},
		{"negative sum, key more negative", -(s64(1) << 40), 1024, -(s64(1) << 31), true},
		{"negative sum, key less negative", -(s64(1) << 40), 1024, -(s64(1) << 29), false},
		{"empty queue", 0, 0, s64(1) << 50, true},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		cfs()->vruntime_key_sum = c.key_sum;
		cfs()->vruntime_weight_sum = c.weight_sum;
		EXPECT_EQ(k::vruntime_eligible(cfs(), cfs()->zero_vruntime + u64(c.key)), c.eligible);
	}
	// The average divides by the full weight sum.
	cfs()->vruntime_key_sum = -s64(0x80000400ull) * 3;
	cfs()->vruntime_weight_sum = 0x80000400ull;
	u64 zero = cfs()->zero_vruntime;
	EXPECT_EQ(s64(k::avg_vruntime(cfs()) - zero), -3);
	EXPECT_EQ(cfs()->vruntime_key_sum, 0);
}

TEST_F(Fair, WeightScaledDeltaWithBothInverses)
{
	const struct {
		const char *name;
		unsigned long weight;
		unsigned int inv; // 0: computed lazily
		u64 delta, expect;
	} cases[] = {
		// The table's inverse 2^32 / w: exact for a power of two.
		{"nice 0, table", 1024, 4194304, 1000000, 1000000},
		{"nice -5 (3121), table", 3121, 1376151, 1000000, 1000000ull * 1024 / 3121},
		{"nice 19 (15), table", 15, 286331153, 700000, 700000ull * 1024 / 15},
		// The lazy inverse (2^32 - 1) / w is one unit short here.
		{"nice 0, lazy", 1024, 0, 1000000, 999999},
		{"weight 2048, lazy", 2048, 0, 1000000, 499999},
		{"weight 0, lazy", 0, 0, 1000, 0},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		k::load_weight lw{c.weight, c.inv};
		u64 got = k::__calc_delta(c.delta, 1024, &lw);
		if (c.weight == 0) {
			EXPECT_EQ(lw.weight_inv, 0xffffffffu);
			EXPECT_GT(got, c.delta * 1000) << "a zero weight scales by the largest factor";
			continue;
		}
		EXPECT_NEAR(double(got), double(c.expect), 1.0);
		EXPECT_LE(got, c.delta * 1024 / c.weight) << "never more than the exact quotient";
		if (!c.inv)
			EXPECT_EQ(lw.weight_inv, 0xffffffffu / c.weight);
	}
	// A huge delta keeps its 96-bit precision.
	k::load_weight nice5{335, 12820798};
	u64 big = 1ull << 60;
	EXPECT_NEAR(double(k::__calc_delta(big, 1024, &nice5)) / (double(big) * 1024 / 335), 1.0, 1e-6);
	// A queue's summed load is given the lazy inverse after each change.
	k::task_struct *a = task(), *b = task(5);
	enqueue(a);
	enqueue(b);
	EXPECT_EQ(cfs()->load.weight, 1024u + 335u);
	EXPECT_EQ(cfs()->load.weight_inv, 0u);
	EXPECT_EQ(a->se.load.weight_inv, 4194304u) << "a task keeps the table's inverse";
}

TEST_F(Fair, EqualDeadlinesKeepTheirOrderAndTheLeftmostCacheFollows)
{
	constexpr int n = 6;
	k::sched_entity e[n]{};
	for (int i = 0; i < n; i++) {
		put_in_tree(cfs(), &e[i], 0, 1024);
		e[i].deadline = 5000; // all equal
		// Re-inserted with the shared deadline.
		k::__dequeue_entity(cfs(), &e[i]);
		k::__enqueue_entity(cfs(), &e[i]);
	}
	int i = 0;
	for (k::rb_node *node = k::rb_first(&cfs()->timeline.rb_root); node; node = k::rb_next(node), i++)
		EXPECT_EQ(node, &e[i].tree_node) << "position " << i;
	EXPECT_EQ(i, n);
	EXPECT_EQ(k::__pick_first_entity(cfs()), &e[0]);
	EXPECT_EQ(k::__pick_last_entity(cfs()), &e[n - 1]);
	k::__dequeue_entity(cfs(), &e[0]);
	EXPECT_EQ(k::__pick_first_entity(cfs()), &e[1]) << "the cache moves to the successor";
	for (int j = 1; j < n; j++)
		k::__dequeue_entity(cfs(), &e[j]);
	EXPECT_EQ(k::__pick_first_entity(cfs()), nullptr);
	EXPECT_EQ(k::__pick_root_entity(cfs()), nullptr);
	EXPECT_EQ(cfs()->vruntime_weight_sum, 0u);
	EXPECT_EQ(cfs()->vruntime_key_sum, 0);

	// Deadlines on both sides of the 64-bit wrap order by difference.
	k::sched_entity w[3]{};
	const u64 deadlines[3] = {~0ull - 10, 5, ~0ull - 100};
	for (int j = 0; j < 3; j++) {
		put_in_tree(cfs(), &w[j], 0, 1024);
		k::__dequeue_entity(cfs(), &w[j]);
		w[j].deadline = deadlines[j];
		k::__enqueue_entity(cfs(), &w[j]);
	}
	EXPECT_EQ(k::__pick_first_entity(cfs()), &w[2]);
	EXPECT_EQ(k::__pick_last_entity(cfs()), &w[1]);
}

// The minima of every node, and the pick, against a brute-force walk over
// random insertions and removals.
TEST_F(Fair, TreeMinimaAndPickMatchABruteForceSearch)
{
	std::mt19937_64 rng(37);
	constexpr int n = 300;
	std::vector<k::sched_entity> e(n);
	std::vector<bool> in(n, false);
	auto check = [&] {
		for (int i = 0; i < n; i++) {
			if (!in[i])
				continue;
			// Brute-force minima of i's subtree.
			u64 minv = e[i].vruntime, mins = e[i].slice;
			std::vector<k::rb_node *> stack{&e[i].tree_node};
			while (!stack.empty()) {
				k::rb_node *node = stack.back();
				stack.pop_back();
				auto *se = rb_entry(node, k::sched_entity, tree_node);
				if (s64(se->vruntime - minv) < 0)
					minv = se->vruntime;
				mins = std::min<u64>(mins, se->slice);
				if (node->rb_left)
					stack.push_back(node->rb_left);
				if (node->rb_right)
					stack.push_back(node->rb_right);
			}
			ASSERT_EQ(e[i].subtree_min_vruntime, minv) << i;
			ASSERT_EQ(e[i].subtree_min_slice, mins) << i;
		}
		// The eligible entity with the earliest deadline.
		k::sched_entity *best = nullptr;
		for (int i = 0; i < n; i++)
			if (in[i] && k::entity_eligible(cfs(), &e[i]) && (!best || s64(e[i].deadline - best->deadline) < 0))
				best = &e[i];
		if (cfs()->nr_running > 1) {
			// Equal deadlines may resolve to either.
			k::sched_entity *picked = k::pick_eevdf(cfs());
			ASSERT_TRUE(picked && best);
			ASSERT_TRUE(k::entity_eligible(cfs(), picked));
			ASSERT_EQ(picked->deadline, best->deadline);
		}
	};
	for (int step = 0; step < 3000; step++) {
		int i = int(rng() % n);
		if (in[i]) {
			k::__dequeue_entity(cfs(), &e[i]);
			cfs()->nr_running--;
			in[i] = false;
		} else {
			s64 key = s64(rng() % 4000000) - 2000000;
			put_in_tree(cfs(), &e[i], key, 15 + rng() % 4000);
			k::__dequeue_entity(cfs(), &e[i]);
			e[i].slice = 100000 + rng() % 5000000;
			e[i].deadline = e[i].vruntime + rng() % 3000000;
			k::__enqueue_entity(cfs(), &e[i]);
			in[i] = true;
		}
		if (step % 7 == 0)
			k::avg_vruntime(cfs());
		check();
		if (HasFatalFailure())
			return;
	}
}

TEST_F(Fair, DeadlineRefreshAndSlices)
{
	const struct {
		const char *name;
		int nice;
		bool custom;
		u64 slice;
		s64 past_deadline; // vruntime - deadline
		bool refreshed;
		u64 new_slice;
		u64 vslice;
	} cases[] = {
		{"not reached", 0, false, 300000, -1, false, 300000, 0},
		{"reached, base slice again", 0, false, 300000, 0, true, base_slice, base_slice},
		{"custom slice kept", 0, true, 300000, 10, true, 300000, 300000},
		{"weight 1024 unscaled", 0, false, 0, 5, true, base_slice, base_slice},
		{"nice 19 about 68 times", 19, false, 0, 5, true, base_slice, base_slice * 1024 / 15},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		k::task_struct *p = task(c.nice);
		k::sched_entity *se = &p->se;
		se->slice = c.slice;
		se->slice_is_custom = c.custom;
		se->vruntime = 123456789;
		se->deadline = se->vruntime - u64(c.past_deadline);
		u64 old_deadline = se->deadline;
		EXPECT_EQ(k::update_deadline(cfs(), se), c.refreshed);
		EXPECT_EQ(se->slice, c.new_slice);
		if (c.refreshed)
			EXPECT_NEAR(double(se->deadline - se->vruntime), double(c.vslice), 2.0);
		else
			EXPECT_EQ(se->deadline, old_deadline);
	}
	// Weight 2048 gets half the slice in virtual time.
	k::sched_entity se{};
	se.load = {2048, 0};
	se.vruntime = se.deadline = 1000;
	ASSERT_TRUE(k::update_deadline(cfs(), &se));
	EXPECT_NEAR(double(se.deadline - se.vruntime), base_slice / 2.0, 1.0);
}

TEST_F(Fair, LagIsClampedToTwoSlicesOrATick)
{
	const struct {
		const char *name;
		int nice;
		u64 slice;
		s64 offset; // vruntime - average
		s64 lag;
	} cases[] = {
		{"small lag kept", 0, base_slice, -5000, 5000},
		{"negative lag kept", 0, base_slice, 5000, -5000},
		{"clamped to a tick", 0, base_slice, -50000000, 10000000},
		{"clamped below", 0, base_slice, 50000000, -10000000},
		{"two long slices", 0, 8000000, -50000000, 16000000},
		{"scaled for nice 19", 19, base_slice, -(s64(1) << 40), s64(10000000ull * 1024 / 15)},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		k::init_cfs_rq(cfs());
		cfs()->rq = rq;
		// The entity is the queue's current one, alone: its own vruntime is
		// the average, so a second entity anchors the average instead.
		k::sched_entity anchor{};
		put_in_tree(cfs(), &anchor, 0, 1ul << 30);
		k::task_struct *p = task(c.nice);
		p->se.slice = c.slice;
		p->se.on_rq = 1;
		u64 avg = k::avg_vruntime(cfs());
		p->se.vruntime = avg + u64(c.offset);
		cfs()->curr = &p->se;
		k::update_entity_lag(cfs(), &p->se);
		// The heavy anchor keeps the average within the entity's pull.
		EXPECT_NEAR(double(p->se.lag), double(c.lag), double(std::llabs(c.offset)) / (1 << 20) + 2);
		if (c.offset < 0)
			EXPECT_LE(p->se.lag, c.lag);
		else
			EXPECT_GE(p->se.lag, c.lag);
		cfs()->curr = nullptr;
	}
}

TEST_F(Fair, PlacementKeepsLagAndGivesNewTasksHalfASlice)
{
	k::task_struct *a = task(), *b = task();
	enqueue(a, k::ENQUEUE_INITIAL);
	EXPECT_EQ(a->se.deadline - a->se.vruntime, base_slice / 2) << "a new task starts with half a slice";
	enqueue(b, k::ENQUEUE_INITIAL);
	run(a);
	advance(3000000);
	k::update_curr(cfs());

	// A task that wakes with lag L is placed so that its lag against the
	// average after it joined is L: the inflation undoes its own pull.
	k::task_struct *c = task();
	c->se.lag = 400000;
	enqueue(c);
	u64 v = k::avg_vruntime(cfs());
	EXPECT_NEAR(double(s64(v - c->se.vruntime)), 400000.0, 2.0);
	EXPECT_EQ(c->se.deadline - c->se.vruntime, base_slice) << "a waking task gets a whole slice";

	// A save and restore keeps the rest of the deadline and the lag.
	u64 left = c->se.deadline - c->se.vruntime;
	k::dequeue_task_fair(rq, c, k::DEQUEUE_SAVE);
	EXPECT_TRUE(c->se.deadline_is_relative);
	EXPECT_EQ(c->se.deadline, left);
	s64 lag = c->se.lag;
	k::enqueue_task_fair(rq, c, k::ENQUEUE_RESTORE);
	EXPECT_FALSE(c->se.deadline_is_relative);
	EXPECT_EQ(c->se.deadline - c->se.vruntime, left);
	EXPECT_NEAR(double(s64(k::avg_vruntime(cfs()) - c->se.vruntime)), double(lag), 2.0);

	// The lag inflation is exact where lag * (W + w) passes 64 bits.
	k::init_cfs_rq(cfs());
	cfs()->rq = rq;
	cfs()->vruntime_weight_sum = 1ull << 31;
	cfs()->nr_running = 1;
	k::sched_entity se{};
	se.load = {1u << 20, 0};
	se.lag = s64(1) << 40;
	u64 zero = cfs()->zero_vruntime;
	k::place_entity(cfs(), &se, 0);
	s64 expect = s64(((1ull << 40) / (1ull << 31)) * ((1ull << 31) + (1u << 20)));
	EXPECT_EQ(s64(zero - se.vruntime), expect);
	se.lag = -(s64(1) << 40);
	k::place_entity(cfs(), &se, 0);
	EXPECT_EQ(s64(zero - se.vruntime), -expect);
}

// Delayed dequeue: when a sleeping task stays queued, and how the counters
// follow it to its final dequeue or its wake-up.
TEST_F(Fair, DelayedDequeueCounters)
{
	const struct {
		const char *name;
		bool eligible;
		int flags;
		bool delayed;
	} cases[] = {
		{"eligible sleeper leaves", true, k::DEQUEUE_SLEEP, false},
		{"ineligible sleeper stays", false, k::DEQUEUE_SLEEP, true},
		{"special state never delayed", false, k::DEQUEUE_SLEEP | k::DEQUEUE_SPECIAL, false},
		{"save is no sleep", false, k::DEQUEUE_SAVE, false},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		k::init_cfs_rq(cfs());
		cfs()->rq = rq;
		rq->nr_running = 0;
		rq->curr = &idle;
		k::task_struct *a = task(), *b = task();
		enqueue(a);
		enqueue(b);
		// a runs ahead of b (ineligible) or behind it (eligible).
		run(a);
		advance(c.eligible ? 0 : 5000000);
		k::update_curr(cfs());
		ASSERT_EQ(k::entity_eligible(cfs(), &a->se), c.eligible);
		if (c.flags & k::DEQUEUE_SAVE) {
			EXPECT_TRUE(k::dequeue_task_fair(rq, a, c.flags));
			EXPECT_EQ(cfs()->h_nr_queued, 1u);
			k::enqueue_task_fair(rq, a, k::ENQUEUE_RESTORE);
			continue;
		}
		bool done = sleep(a, c.flags);
		EXPECT_EQ(done, !c.delayed);
		EXPECT_EQ(a->se.sched_delayed, c.delayed);
		EXPECT_EQ(a->se.on_rq, c.delayed);
		EXPECT_EQ(a->on_rq, c.delayed ? k::TASK_ON_RQ_QUEUED : 0);
		EXPECT_EQ(cfs()->h_nr_queued, c.delayed ? 2u : 1u);
		EXPECT_EQ(cfs()->h_nr_runnable, 1u);
		EXPECT_EQ(cfs()->h_nr_delayed, c.delayed ? 1u : 0u);
		EXPECT_EQ(cfs()->nr_running, c.delayed ? 2u : 1u);
		EXPECT_EQ(rq->nr_running, c.delayed ? 2u : 1u);
	}
}

TEST_F(Fair, DelayedTaskIsRequeuedByAWakeupOrBlockedByThePick)
{
	k::task_struct *a = task(), *b = task();
	enqueue(a);
	enqueue(b);
	run(a);
	advance(5000000);
	ASSERT_FALSE(sleep(a)) << "ahead of b: delayed";

	// Woken while delayed: queued normally again, no placement (its lag
	// is negative).
	u64 vruntime = a->se.vruntime;
	k::enqueue_task_fair(rq, a, k::ENQUEUE_DELAYED | k::ENQUEUE_NOCLOCK);
	EXPECT_FALSE(a->se.sched_delayed);
	EXPECT_EQ(a->se.vruntime, vruntime);
	EXPECT_EQ(cfs()->h_nr_runnable, 2u);
	EXPECT_EQ(cfs()->h_nr_delayed, 0u);

	// Asleep again, and this time the pick meets it: dequeued for good,
	// and the pick goes on to b.
	ASSERT_FALSE(sleep(a));
	k::put_prev_task_fair(rq, a, nullptr);
	rq->curr = &idle;
	// Moved before b, so the pick meets it first.
	reposition(a, b->se.vruntime - 1, b->se.deadline - 1);
	cfs()->next = nullptr;
	EXPECT_EQ(k::pick_task_fair(rq), b);
	EXPECT_FALSE(a->se.sched_delayed);
	EXPECT_EQ(a->se.on_rq, 0);
	EXPECT_EQ(a->on_rq, 0) << "blocked by the pick";
	EXPECT_LE(a->se.lag, 0) << "left with at most zero lag";
	EXPECT_EQ(cfs()->h_nr_queued, 1u);
	EXPECT_EQ(cfs()->h_nr_runnable, 1u);
	EXPECT_EQ(cfs()->h_nr_delayed, 0u);
	EXPECT_EQ(rq->nr_running, 1u);
}

TEST_F(Fair, ProtectedCurrentKeepsTheCpuUntilItsDeadline)
{
	k::task_struct *a = task(), *b = task(), *c = task();
	enqueue(a);
	run(a);
	enqueue(b);
	enqueue(c);
	// c far ahead lifts the average so that a and b are both eligible;
	// b's deadline is earlier than a's, yet a's slice is protected.
	reposition(c, c->se.vruntime + 10000000, c->se.vruntime + 10000000 + base_slice);
	reposition(b, b->se.vruntime, a->se.deadline - 100000);
	advance(base_slice / 2);
	EXPECT_EQ(k::pick_task_fair(rq), a);
	ASSERT_TRUE(k::entity_eligible(cfs(), &a->se));
	ASSERT_TRUE(k::entity_eligible(cfs(), &b->se));
	EXPECT_FALSE(k::test_tsk_need_resched(a));
	// Past its deadline the tick asks for a switch and the pick agrees.
	advance(base_slice);
	k::task_tick_fair(rq, a, 0);
	EXPECT_TRUE(k::test_tsk_need_resched(a));
	EXPECT_EQ(k::pick_task_fair(rq), b);
}

TEST_F(Fair, AloneAtItsDeadlineNothingIsAsked)
{
	k::task_struct *a = task();
	enqueue(a);
	run(a);
	u64 deadline = a->se.deadline;
	advance(2 * base_slice);
	k::update_curr(cfs());
	EXPECT_NE(a->se.deadline, deadline) << "refreshed";
	EXPECT_FALSE(k::test_tsk_need_resched(a));
	EXPECT_EQ(k::pick_eevdf(cfs()), &a->se) << "one entity: no eligibility test";
}

TEST_F(Fair, PickPrefersAnEligibleBuddyOnly)
{
	k::task_struct *a = task(), *b = task(), *c = task();
	enqueue(a);
	enqueue(b);
	enqueue(c);
	cfs()->next = &c->se;
	EXPECT_EQ(k::pick_task_fair(rq), c);
	// Pushed ahead of the average: no longer eligible, so not preferred.
	reposition(c, c->se.vruntime + 50000000, c->se.deadline + 50000000);
	ASSERT_FALSE(k::entity_eligible(cfs(), &c->se));
	EXPECT_NE(k::pick_task_fair(rq), c);
	// Picking an entity clears the hint that names it.
	run(c);
	EXPECT_EQ(cfs()->next, nullptr);
}

TEST_F(Fair, WakeupPreemption)
{
	const struct {
		const char *name;
		unsigned int curr_policy, woken_policy;
		u64 woken_slice;
		bool woken_earlier;
		bool preempts;
	} cases[] = {
		{"protected current keeps the CPU", SCHED_NORMAL, SCHED_NORMAL, base_slice, true, false},
		{"shorter slice and earlier deadline", SCHED_NORMAL, SCHED_NORMAL, base_slice / 4, true, true},
		{"shorter slice, later deadline", SCHED_NORMAL, SCHED_NORMAL, base_slice / 4, false, false},
		{"batch never preempts", SCHED_NORMAL, SCHED_BATCH, base_slice / 4, true, false},
		{"idle policy never preempts", SCHED_NORMAL, SCHED_IDLE, base_slice / 4, true, false},
		{"normal preempts idle policy", SCHED_IDLE, SCHED_NORMAL, base_slice, false, true},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		k::init_cfs_rq(cfs());
		cfs()->rq = rq;
		rq->nr_running = 0;
		rq->curr = &idle;
		k::task_struct *cur = task(0, c.curr_policy), *p = task(0, c.woken_policy);
		enqueue(cur);
		run(cur);
		p->se.slice = c.woken_slice;
		p->se.slice_is_custom = 1;
		enqueue(p);
		reposition(p, p->se.vruntime, c.woken_earlier ? cur->se.deadline - 1 : cur->se.deadline + 1);
		k::check_preempt_wakeup_fair(rq, p, 0);
		EXPECT_EQ(k::test_tsk_need_resched(cur), c.preempts);
		k::clear_tsk_need_resched(cur);
	}
}

TEST_F(Fair, YieldGivesUpTheRestOfTheRequestOnlyWhenEligible)
{
	k::task_struct *a = task(), *b = task();
	enqueue(a);
	enqueue(b);
	run(a);
	u64 deadline = a->se.deadline;
	k::yield_task_fair(rq);
	EXPECT_EQ(a->se.vruntime, deadline);
	EXPECT_EQ(a->se.deadline, deadline + base_slice);
	EXPECT_TRUE(rq->clock_update_flags & k::RQCF_REQ_SKIP);
	// Now ahead of b: another yield changes nothing.
	ASSERT_FALSE(k::entity_eligible(cfs(), &a->se));
	u64 vruntime = a->se.vruntime;
	k::yield_task_fair(rq);
	EXPECT_EQ(a->se.vruntime, vruntime);
	EXPECT_EQ(a->se.deadline, deadline + base_slice);
	// Yielding to b makes it the pick's preferred entity.
	EXPECT_TRUE(k::yield_to_task_fair(rq, b));
	EXPECT_EQ(cfs()->next, &b->se);
}

TEST_F(Fair, RuntimeChargedOnlyForForwardTime)
{
	k::task_struct *a = task(5);
	enqueue(a);
	run(a);
	u64 start = a->se.exec_start, vruntime = a->se.vruntime;
	rq->clock_task -= 1000; // backwards
	EXPECT_LE(k::update_curr_se(rq, &a->se), 0);
	EXPECT_EQ(a->se.exec_start, start) << "nothing touched";
	rq->clock_task += 1000;
	k::update_curr(cfs());
	EXPECT_EQ(a->se.vruntime, vruntime);
	advance(1000000);
	k::update_curr(cfs());
	EXPECT_EQ(a->se.sum_exec_runtime, 1000000u);
	EXPECT_NEAR(double(a->se.vruntime - vruntime), 1000000.0 * 1024 / 335, 1.0);
}

TEST_F(Fair, ClassChangesDetachAndAttachTheLoad)
{
	k::task_struct *a = task(), *b = task();
	enqueue(a);
	enqueue(b);
	run(a);
	advance(50000000);
	k::task_tick_fair(rq, a, 0);
	ASSERT_GT(cfs()->avg.util_avg, 0u);
	k::clear_tsk_need_resched(a);
	// b leaves the fair class while queued: its load goes with it.
	u32 queue_load = cfs()->avg.load_avg, b_load = b->se.avg.load_avg;
	ASSERT_GT(b_load, 0u);
	k::switched_from_fair(rq, b);
	EXPECT_EQ(cfs()->avg.load_avg, queue_load - b_load);
	k::switched_to_fair(rq, b);
	EXPECT_EQ(cfs()->avg.load_avg, queue_load);
	EXPECT_TRUE(k::test_tsk_need_resched(a)) << "the returning task may preempt";
	// A priority change of the running task asks for a switch only when
	// it got weaker.
	k::clear_tsk_need_resched(a);
	a->prio = 110;
	k::prio_changed_fair(rq, a, 120);
	EXPECT_FALSE(k::test_tsk_need_resched(a));
	a->prio = 125;
	k::prio_changed_fair(rq, a, 120);
	EXPECT_TRUE(k::test_tsk_need_resched(a));
}

TEST_F(Fair, RoundRobinIntervalIsTheSliceInTicks)
{
	k::task_struct *a = task();
	a->se.slice = 25000000;
	EXPECT_EQ(k::get_rr_interval_fair(rq, a), 0u) << "nothing queued";
	enqueue(a);
	a->se.slice = 25000000;
	EXPECT_EQ(k::get_rr_interval_fair(rq, a), 2u);
	a->se.slice = base_slice;
	EXPECT_EQ(k::get_rr_interval_fair(rq, a), 0u) << "below a tick";
}

TEST(FairTunables, SliceScalingFollowsTheOnlineCpus)
{
	const struct {
		unsigned int mode;
		int cpus;
		unsigned int factor;
	} cases[] = {
		{k::SCHED_TUNABLESCALING_LOG, 1, 1},  {k::SCHED_TUNABLESCALING_LOG, 2, 2},
		{k::SCHED_TUNABLESCALING_LOG, 3, 2},  {k::SCHED_TUNABLESCALING_LOG, 4, 3},
		{k::SCHED_TUNABLESCALING_LOG, 8, 4},  {k::SCHED_TUNABLESCALING_LOG, 12, 4},
		{k::SCHED_TUNABLESCALING_NONE, 4, 1}, {k::SCHED_TUNABLESCALING_LINEAR, 4, 4},
		{k::SCHED_TUNABLESCALING_LINEAR, 9, 8},
	};
	int saved_cpus = k::atomic_read(&k::__num_online_cpus);
	unsigned int saved_mode = k::sysctl_sched_tunable_scaling;
	unsigned int saved_slice = k::sysctl_sched_base_slice, saved_norm = k::normalized_sysctl_sched_base_slice;
	for (const auto &c : cases) {
		k::atomic_set(&k::__num_online_cpus, c.cpus);
		k::sysctl_sched_tunable_scaling = c.mode;
		EXPECT_EQ(k::get_update_sysctl_factor(), c.factor) << c.mode << " " << c.cpus;
	}
	k::atomic_set(&k::__num_online_cpus, 4);
	k::sysctl_sched_tunable_scaling = k::SCHED_TUNABLESCALING_LOG;
	k::normalized_sysctl_sched_base_slice = 700000;
	k::sched_init_granularity();
	EXPECT_EQ(k::sysctl_sched_base_slice, 2100000u);
	k::sysctl_sched_base_slice = 3000000;
	EXPECT_EQ(k::sched_update_scaling(), 0);
	EXPECT_EQ(k::normalized_sysctl_sched_base_slice, 1000000u);
	k::atomic_set(&k::__num_online_cpus, saved_cpus);
	k::sysctl_sched_tunable_scaling = saved_mode;
	k::sysctl_sched_base_slice = saved_slice;
	k::normalized_sysctl_sched_base_slice = saved_norm;
}

} // namespace
