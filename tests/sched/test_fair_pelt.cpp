// Load tracking: the decay table and series, aging of a record, entities
// attached to, detached from and removed remotely from a fair queue, the
// utilisation of new tasks, utilisation estimates and the CPU utilisation
// readers.
#include <gtest/gtest.h>
#include <cmath>
#include <cstdint>

#include "../../kernel/sched/sched.h"
#include "../../kernel/sched/pelt.h"

namespace {

namespace k = kernel;
using u64 = std::uint64_t;
using u32 = std::uint32_t;

// One averaging period in nanoseconds: 1024 units of 1024 ns. A step of one period crosses exactly
// one boundary, which makes ___update_load_sum return 1.
constexpr u64 period_ns = 1024 * 1024;

TEST(PeltDecay, TableIsWithinOneOfTheExactPowers)
{
	for (unsigned n = 0; n < k::LOAD_AVG_PERIOD; n++) {
		// Entry n is 2^32 * 2^(-n/32) rounded down. For n = 0 that is 2^32 itself, one more than
		// 32 bits hold, so the tolerance of 1 admits the 0xffffffff stored there.
		long double exact = std::floor(std::ldexp(1.0L, 32) * std::exp2l(-(long double)n / 32));
		EXPECT_LE(std::fabs((long double)k::runnable_avg_yN_inv[n] - exact), 1.0L) << n;
		if (n)
			EXPECT_LT(k::runnable_avg_yN_inv[n], k::runnable_avg_yN_inv[n - 1]);
	}
	EXPECT_EQ(k::runnable_avg_yN_inv[0], 0xffffffffu);
	EXPECT_EQ(k::runnable_avg_yN_inv[1], 4202935002u);
	EXPECT_EQ(k::runnable_avg_yN_inv[16], 3037000499u);
	EXPECT_EQ(k::runnable_avg_yN_inv[31], 2194507416u);
}

TEST(PeltDecay, HalvesEvery32PeriodsAndEndsAfter2016)
{
	// 2016 periods are 63 halvings, so a value just below 2^63 ends below 1. The row with 47742 is
	// a single period: 47742 * 0.97857 is just under 46719.
	const struct {
		u64 val, periods, expect;
	} cases[] = {
		{1u << 20, 0, (1u << 20) - 1}, // the table's first entry is just below 1
		{1u << 20, 32, 1u << 19},      {1u << 20, 64, 1u << 18},
		{47742, 1, 46718},             {~0ull >> 1, 2016, 0}, {~0ull, 2017, 0},
		{~0ull, 100000, 0},
	};
	for (const auto &c : cases)
		EXPECT_NEAR(double(k::decay_load(c.val, c.periods)), double(c.expect), 1.0) << c.val << " " << c.periods;
	// Between, the exact geometric decay.
	for (u64 n : {3ull, 17ull, 45ull, 500ull})
		EXPECT_NEAR(double(k::decay_load(1ull << 40, n)), std::ldexp(1.0, 40) * std::exp2(-double(n) / 32),
			    std::ldexp(1.0, 40) * 1e-8)
			<< n;
}

TEST(PeltDecay, SegmentsAreTheDecayedSeries)
{
	const double y = std::exp2(-1.0 / 32);
	for (u64 periods : {1ull, 2ull, 5ull, 31ull, 32ull, 100ull, 3000ull}) {
		for (u32 tail : {1u, 512u, 1024u}) {
			u32 head = 300;
			// The old period's tail p periods back, each full period between
			// (1024 decayed i periods), and the new head.
			double exact = tail * std::pow(y, double(periods)) + head;
			// With periods = 1 no full period lies between, and the sum is tail * y + 300. For
			// 3000 periods the full ones approach 1024 * y / (1 - y), about 46764.
			for (u64 i = 1; i < periods; i++)
				exact += 1024 * std::pow(y, double(i));
			EXPECT_NEAR(double(k::__accumulate_pelt_segments(periods, tail, head)), exact, 0.002 * exact + 40)
				<< periods << " " << tail;
		}
	}
}

// Gives each test a private run queue that no CPU runs, so clocks, averages and the current task
// change just when the test writes them or calls a tracking function.
struct Pelt : ::testing::Test {
	k::rq *rq = nullptr;
	k::task_struct curr{};
	void SetUp() override
	{
		rq = new k::rq{};
		k::init_cfs_rq(&rq->cfs);
		rq->cfs.rq = rq;
		rq->curr = &curr;
		curr.sched_class = &k::fair_sched_class;
		rq->clock_update_flags = k::RQCF_UPDATED;
		// Starts well away from 0, since a last_update_time of 0 marks an entity that is attached
		// to no queue. It also leaves room for stamps set some periods back.
		rq->clock_pelt = 1ull << 40;
	}
	void TearDown() override { delete rq; }
	k::cfs_rq *cfs() { return &rq->cfs; }
};

TEST_F(Pelt, NothingChangesWithin1024Ns)
{
	k::sched_avg sa{};
	sa.last_update_time = 1ull << 30;
	// The last three arguments make the time count as load, as runnable and as running. Three
	// whole periods leave the fraction at 0, so the 1024 ns added below stay within a period.
	ASSERT_EQ(k::___update_load_sum(sa.last_update_time + 3 * period_ns, &sa, 1, 1, 1), 1);
	k::sched_avg before = sa;
	const struct {
		u64 after;
		bool moved;
	} cases[] = {{0, false}, {1, false}, {1023, false}, {1024, true}};
	for (const auto &c : cases) {
		k::sched_avg s = before;
		EXPECT_EQ(k::___update_load_sum(before.last_update_time + c.after, &s, 1, 1, 1), 0)
			<< "within a period: no new averages";
		// Less than one 1024 ns unit leaves the stamp where it was, so short steps are not lost:
		// two calls 600 ns apart make 1200 ns and count one unit at the second.
		EXPECT_EQ(s.last_update_time != before.last_update_time, c.moved) << c.after;
		EXPECT_EQ(s.load_sum != before.load_sum, c.moved) << c.after;
		EXPECT_EQ(s.util_sum, c.moved ? before.util_sum + 1024 : before.util_sum) << c.after;
	}
	// A clock that went backwards only moves the stamp.
	k::sched_avg s = before;
	EXPECT_EQ(k::___update_load_sum(before.last_update_time - 5000, &s, 1, 1, 1), 0);
	EXPECT_EQ(s.last_update_time, before.last_update_time - 5000);
	EXPECT_EQ(s.load_sum, before.load_sum);
}

TEST_F(Pelt, ALongGapLeavesOnlyTheNewContribution)
{
	k::sched_avg sa{};
	sa.last_update_time = period_ns;
	// 400 periods are 12.5 half-lives, which brings load_sum near its limit, so old history would
	// show after the gap if any were left.
	for (int i = 0; i < 400; i++)
		k::___update_load_sum(sa.last_update_time + period_ns, &sa, 1, 1, 1);
	ASSERT_GT(sa.load_sum, 40000u);
	// 2017 periods and a bit later, runnable throughout: all history is
	// gone; the contribution is the series of the periods between.
	u64 now = sa.last_update_time + 2017 * period_ns + 300 * 1024;
	ASSERT_EQ(k::___update_load_sum(now, &sa, 1, 0, 0), 1);
	u32 fraction = sa.period_fraction;
	// The gap ends 300 units into a period, so the fraction is 300: the full periods give
	// PELT_MIN_DIVIDER and the unfinished one adds its 300.
	EXPECT_EQ(sa.load_sum, u64(k::PELT_MIN_DIVIDER) + fraction);
	EXPECT_EQ(sa.util_sum, 0u) << "not running: the old running time decayed to nothing";
	EXPECT_EQ(sa.runnable_sum, 0u);
}

TEST_F(Pelt, AlwaysRunningConvergesToFullUtilisationAndWeight)
{
	k::sched_entity se{};
	// The second number is 2^32 divided by the weight, rounded: 12820798 for 335, and 4194304 for
	// the weight 1024 used further down.
	se.load = {335, 12820798};
	se.on_rq = 1;
	// Being the queue's current entity is what makes the time count as running.
	cfs()->curr = &se;
	se.avg.last_update_time = period_ns;
	se.avg.util_est = 300 | k::UTIL_AVG_UNCHANGED;
	u64 now = period_ns;
	for (int i = 0; i < 4000; i++) {
		now += period_ns;
		k::__update_load_avg_se(now, cfs(), &se);
	}
	EXPECT_NEAR(double(se.avg.util_avg), 1024.0, 12.0);
	EXPECT_NEAR(double(se.avg.load_avg), 335.0, 4.0);
	EXPECT_NEAR(double(se.avg.runnable_avg), 1024.0, 12.0);
	// Idle for 32 periods: half left.
	cfs()->curr = nullptr;
	se.on_rq = 0;
	u32 full = se.avg.util_avg;
	k::__update_load_avg_blocked_se(now + 32 * period_ns, &se);
	EXPECT_NEAR(double(se.avg.util_avg), full / 2.0, full * 0.02);
	EXPECT_EQ(se.avg.util_est, 300u) << "a change clears the unchanged mark, and only it";
}

TEST_F(Pelt, DelayedEntitiesCountAsLoadButNotRunnable)
{
	k::sched_entity se{};
	se.load = {1024, 4194304};
	se.on_rq = 1;
	se.sched_delayed = 1;
	se.avg.last_update_time = period_ns;
	// 198 updates of one period bring the load to 1024 * (1 - 2^(-198/32)), about 1010. The entity
	// is not the queue's curr, so no time counts as running.
	for (u64 now = 2 * period_ns; now < 200 * period_ns; now += period_ns)
		k::__update_load_avg_se(now, cfs(), &se);
	EXPECT_GT(se.avg.load_avg, 900u);
	EXPECT_EQ(se.avg.runnable_avg, 0u);
	EXPECT_EQ(se.avg.util_avg, 0u);
}

TEST_F(Pelt, NewTaskUtilisation)
{
	// The result is the queue's util * weight / (load + 1), capped at half of what is left of
	// 1024. Third row: 300 * 1024 / 2048 = 150, below the cap of 362. Fourth row: 300 * 1024 / 601
	// = 511, so the cap (1024 - 300) / 2 = 362 applies. With no queue utilisation to share, the
	// task gets the cap itself, 512.
	const struct {
		const char *name;
		u32 queue_util, queue_load;
		unsigned long weight;
		u32 util;
	} cases[] = {
		{"idle CPU", 0, 0, 1024, 512},
		{"busy CPU: half of what is left", 1000, 1024, 1024, 12},
		{"a share of the queue", 300, 2047, 1024, 150},
		{"share capped at half the rest", 300, 600, 1024, 362},
		{"full CPU: nothing", 1024, 1024, 1024, 0},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		k::task_struct p{};
		p.sched_class = &k::fair_sched_class;
		p.se.cfs_rq = cfs();
		p.se.load = {c.weight, 0};
		k::init_entity_runnable_average(&p.se);
		EXPECT_EQ(p.se.avg.load_avg, c.weight) << "a new task starts fully loaded";
		cfs()->avg.util_avg = c.queue_util;
		cfs()->avg.load_avg = c.queue_load;
		k::post_init_entity_util_avg(&p);
		EXPECT_EQ(p.se.avg.util_avg, c.util);
		EXPECT_EQ(p.se.avg.runnable_avg, c.util);
		EXPECT_EQ(p.se.avg.last_update_time, 0u) << "attached at its first enqueue";
	}
	// Not a fair task: only stamped, so a later switch finds it attached.
	k::task_struct rt{};
	rt.sched_class = &k::rt_sched_class;
	rt.se.cfs_rq = cfs();
	k::post_init_entity_util_avg(&rt);
	EXPECT_EQ(rt.se.avg.last_update_time, rq->clock_pelt);
	EXPECT_EQ(rt.se.avg.util_avg, 0u);
}

TEST_F(Pelt, UtilisationEstimateAtSleep)
{
	// A falling estimate moves a quarter of the gap: 300 - (300 - 200) / 4 = 275. A gap within 1%
	// of 1024, about 10, changes nothing, as with 300 and 295. The same margin tells whether the
	// task waited: runnable 205 is within it of utilisation 200, runnable 300 is not.
	const struct {
		const char *name;
		u32 est, util, runnable;
		bool sleep;
		u32 expect; // without the unchanged bit
		bool marked;
	} cases[] = {
		{"decays a quarter of the way", 300, 200, 205, true, 275, true},
		{"kept while the task waited for the CPU", 300, 200, 300, true, 300, true},
		{"follows a rise at once", 200, 300, 300, true, 300, true},
		{"kept within 1%", 300, 295, 295, true, 300, true},
		{"left alone above capacity", 3000, 1100, 1100, true, 3000, false},
		{"no sleep, no update", 300, 200, 205, false, 300, false},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		k::task_struct p{};
		p.se.cfs_rq = cfs();
		p.se.avg.util_est = c.est;
		p.se.avg.util_avg = c.util;
		p.se.avg.runnable_avg = c.runnable;
		k::util_est_update(cfs(), &p, c.sleep);
		EXPECT_EQ(p.se.avg.util_est & ~k::UTIL_AVG_UNCHANGED, c.expect);
		EXPECT_EQ((p.se.avg.util_est & k::UTIL_AVG_UNCHANGED) != 0, c.marked);
	}
	// Marked unchanged: nothing ran since, nothing to update.
	k::task_struct p{};
	p.se.cfs_rq = cfs();
	p.se.avg.util_est = 300 | k::UTIL_AVG_UNCHANGED;
	p.se.avg.util_avg = p.se.avg.runnable_avg = 100;
	// Without the mark the same input would give 300 - 200 / 4 = 250.
	k::util_est_update(cfs(), &p, true);
	EXPECT_EQ(p.se.avg.util_est, 300 | k::UTIL_AVG_UNCHANGED);
	// The queue's sum of estimates, saturating at 0.
	cfs()->avg.util_est = 0;
	k::util_est_enqueue(cfs(), &p);
	// p still carries the mark, whose bit must not get into the sum.
	EXPECT_EQ(cfs()->avg.util_est, 300u);
	// Taking 300 from 100 would wrap the unsigned sum.
	cfs()->avg.util_est = 100;
	k::util_est_dequeue(cfs(), &p);
	EXPECT_EQ(cfs()->avg.util_est, 0u);
}

TEST_F(Pelt, AttachDetachAndRemoteRemoval)
{
	// A queue aged to now with some history of its own.
	u64 now = rq->clock_pelt;
	cfs()->avg.last_update_time = now;
	cfs()->avg.load_avg = 100;
	cfs()->avg.load_sum = 100ull * 47000;
	cfs()->avg.util_avg = 100;
	cfs()->avg.util_sum = 100u * 47000;
	k::sched_entity se{};
	se.load = {1024, 4194304};
	se.cfs_rq = cfs();
	se.avg.load_avg = 600;
	se.avg.util_avg = 400;
	se.avg.runnable_avg = 450;
	// The stamp of 0 in se is what lets DO_ATTACH add its averages: the load goes from 100 to 700
	// and the utilisation from 100 to 500.
	k::update_load_avg(cfs(), &se, k::DO_ATTACH);
	EXPECT_EQ(se.avg.last_update_time, cfs()->avg.last_update_time) << "aligned with the queue";
	EXPECT_EQ(cfs()->avg.load_avg, 700u);
	EXPECT_EQ(cfs()->avg.util_avg, 500u);
	EXPECT_EQ(cfs()->avg.runnable_avg, 450u);
	EXPECT_EQ(cfs()->last_update_time_mirror, cfs()->avg.last_update_time);
	k::update_load_avg(cfs(), &se, k::DO_DETACH);
	EXPECT_EQ(cfs()->avg.load_avg, 100u);
	EXPECT_EQ(cfs()->avg.util_avg, 100u);
	EXPECT_EQ(cfs()->avg.runnable_avg, 0u);

	// Removed from another CPU: taken off at the queue's next update, and
	// never below 0 even when more is removed than the queue holds.
	se.avg.last_update_time = 0; // as a move to another queue leaves it
	k::update_load_avg(cfs(), &se, k::DO_ATTACH);
	ASSERT_EQ(cfs()->avg.load_avg, 700u);
	k::remove_entity_load_avg(&se);
	EXPECT_EQ(cfs()->removed.nr, 1);
	EXPECT_EQ(cfs()->avg.load_avg, 700u) << "not before the queue's own update";
	// The copy keeps se's non-zero stamp, so it passes as attached, and its 5000 join se's 600 in
	// the pending removal: 5600 against a queue load of 700.
	k::sched_entity other = se;
	other.avg.load_avg = 5000;
	other.avg.util_avg = 5000;
	other.avg.runnable_avg = 5000;
	k::remove_entity_load_avg(&other);
	// Carries the queue's own stamp and is passed without flags, so the update attaches nothing
	// and just takes off the pending removals.
	k::sched_entity bystander{};
	bystander.avg.last_update_time = cfs()->avg.last_update_time;
	k::update_load_avg(cfs(), &bystander, 0);
	EXPECT_EQ(cfs()->removed.nr, 0);
	EXPECT_EQ(cfs()->avg.load_avg, 0u);
	EXPECT_EQ(cfs()->avg.util_avg, 0u);
	EXPECT_EQ(cfs()->avg.runnable_avg, 0u);
	EXPECT_EQ(cfs()->avg.load_sum, 0u);
	EXPECT_EQ(cfs()->avg.util_sum, 0u);

	// An entity never attached has nothing to take off.
	k::sched_entity fresh{};
	fresh.cfs_rq = cfs();
	fresh.avg.load_avg = 1024;
	// With a stamp of 0 its 1024 were not added to the queue, so recording them would take off
	// other entities' load.
	k::remove_entity_load_avg(&fresh);
	EXPECT_EQ(cfs()->removed.nr, 0);
}

// A task leaving a CPU (not running, not queued): its averages are left
// for the old queue to take off, and it is aged to what the old CPU's load
// clock would read now if that CPU sits idle.
TEST_F(Pelt, MigrationRemovesAndAgesTheEntity)
{
	const struct {
		const char *name;
		bool old_cpu_idle;
		long long idle_clock_ahead; // periods the idle stamp is past the queue's update
		bool history;
		bool aged;
	} cases[] = {
		{"idle CPU: aged to its load clock", true, 64, true, true},
		{"busy CPU: left at the queue's update", false, 64, true, false},
		{"idle stamp behind the queue's update", true, -10, true, false},
		{"no history left: nothing to age", true, 64, false, false},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		k::init_cfs_rq(cfs());
		cfs()->rq = rq;
		u64 lut = rq->clock_pelt;
		cfs()->avg.last_update_time = cfs()->last_update_time_mirror = lut;
		k::task_struct idle{};
		idle.flags = k::PF_IDLE;
		rq->curr = c.old_cpu_idle ? &idle : &curr;
		// The product is formed signed and then converted, so for -10 periods the unsigned sum
		// wraps round to lut - 10 * period_ns.
		rq->clock_pelt_idle = rq->clock_pelt_idle_copy = lut + u64(c.idle_clock_ahead * (long long)period_ns);
		rq->clock_idle = rq->clock_idle_copy = 0; // the scheduler clock reads 0 here
		k::task_struct p{};
		p.se.cfs_rq = cfs();
		p.se.load = {1024, 4194304};
		p.se.avg.last_update_time = lut;
		if (c.history) {
			p.se.avg.util_sum = 40000u * 1024;
			p.se.avg.load_sum = 40000;
			p.se.avg.runnable_sum = 40000ull * 1024;
			k::___update_load_avg(&p.se.avg, 1024);
		}
		// Read before the migration, because the old queue must take off the value it holds, not
		// the aged one.
		u32 util = p.se.avg.util_avg;
		k::migrate_task_rq_fair(&p, 2);
		EXPECT_EQ(p.se.avg.last_update_time, 0u) << "attached again by the new CPU";
		EXPECT_EQ(cfs()->removed.nr, 1);
		EXPECT_EQ(cfs()->removed.util_avg, util);
		// 64 periods are two half-lives, so a quarter is left.
		if (c.aged)
			EXPECT_NEAR(double(p.se.avg.util_avg), util / 4.0, util * 0.02);
		else
			EXPECT_EQ(p.se.avg.util_avg, util);
		// idle lives for one pass of the loop, so curr must not go on pointing to it.
		rq->curr = &curr;
	}
}

TEST_F(Pelt, RealTimeAndDeadlineActivity)
{
	k::task_struct rt{};
	rt.sched_class = &k::rt_sched_class;
	// The class of the current task decides which average sees running time: avg_rt grows while
	// avg_dl stays at 0.
	rq->curr = &rt;
	rq->avg_rt.last_update_time = rq->avg_dl.last_update_time = rq->clock_pelt;
	for (int i = 0; i < 300; i++) {
		rq->clock_pelt += period_ns;
		k::update_other_load_avgs(rq);
	}
	EXPECT_GT(rq->avg_rt.util_avg, 1000u);
	EXPECT_EQ(rq->avg_dl.util_avg, 0u);
	// The loop stepped by whole periods, so another half stays inside the current one.
	rq->clock_pelt += period_ns / 2;
	EXPECT_FALSE(k::update_other_load_avgs(rq)) << "no period crossed";
}

// The CPU readers on a CPU's own run queue.
TEST(CpuUtil, EstimatesBoostAndCapacity)
{
	const struct {
		const char *name;
		u32 util, runnable, est;
		bool boost;
		unsigned long expect;
	} cases[] = {
		{"estimates above the average", 300, 300, 500, false, 500},
		{"average above the estimates", 600, 600, 100, false, 600},
		{"boost reports waiting tasks", 600, 900, 0, true, 900},
		{"no boost", 600, 900, 0, false, 600},
		{"never above capacity", 2000, 2000, 3000, true, 1024},
	};
	k::rq *rq = k::cpu_rq(3);
	// This is CPU 3's own queue, which outlives the test, so the fair averages are saved here and
	// put back at the end.
	k::sched_avg saved = rq->cfs.avg;
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		rq->cfs.avg.util_avg = c.util;
		rq->cfs.avg.runnable_avg = c.runnable;
		rq->cfs.avg.util_est = c.est;
		EXPECT_EQ(c.boost ? k::cpu_util_cfs_boost(3) : k::cpu_util_cfs(3), c.expect);
	}
	rq->cfs.avg.util_avg = 300;
	rq->cfs.avg.util_est = 0;
	rq->avg_rt.util_avg = 200;
	rq->avg_dl.util_avg = 100;
	unsigned long min = 7, max = 7;
	// 300 fair, 200 real-time and 100 deadline add up to 600.
	EXPECT_EQ(k::effective_cpu_util(3, 300, &min, &max), 600u);
	EXPECT_EQ(min, 0u);
	EXPECT_EQ(max, 1024u);
	EXPECT_EQ(k::sched_cpu_util(3), 600u);
	rq->rt.rt_nr_running = 1;
	// A null max is accepted. The sum 900 + 200 + 100 would reach the cap of 1024 anyway; it is
	// min going from 0 to 1024 that shows the effect of the real-time task.
	EXPECT_EQ(k::effective_cpu_util(3, 900, &min, nullptr), 1024u);
	EXPECT_EQ(min, 1024u) << "a runnable real-time task asks for the whole CPU";
	rq->rt.rt_nr_running = 0;
	rq->avg_rt.util_avg = rq->avg_dl.util_avg = 0;
	rq->cfs.avg = saved;
}

} // namespace
