// Dynamic interrupt moderation: the profile tables, window rates, the
// network tuning walk (significance, edges, parking on top and tired), the
// RDMA flavour and the per-device configuration.
#include <gtest/gtest.h>
#include "fakes/dim_services_fake.h"
#include "fakes/fakes.h"
#include "support/rcu.h"
#include "support/workqueue_drive.h"
#include "morva/dim.h"
#include "morva/errno.h"
#include "time/time_support.h"
#include "../../lib/dim/dim_internal.h"

namespace k = kernel;
using k::u8;
using k::u16;
using k::u32;
using k::u64;

namespace {

// The monotonic clock moderation reads, moved by the tests.
timetest::manual_monotonic &clock()
{
	static timetest::manual_monotonic c;
	return c;
}

struct Dim : ::testing::Test {
	void SetUp() override
	{
		fakes::reset_warnings();
		clock().set(1'000'000'000);
	}
	void TearDown() override { EXPECT_EQ(morva_test::work_queued(), 0); }
};

TEST_F(Dim, ProfileTables)
{
	struct {
		bool tx;
		u8 mode;
		u16 usec[5], packets[5];
	} tables[] = {
		{false, 0, {1, 8, 64, 128, 256}, {256, 256, 256, 256, 256}},
		{false, 1, {2, 8, 16, 32, 64}, {256, 128, 64, 64, 64}},
		{true, 0, {1, 8, 32, 64, 128}, {128, 128, 128, 128, 128}},
		{true, 1, {5, 8, 16, 32, 64}, {128, 64, 32, 32, 32}},
	};
	for (auto &t : tables)
		for (int ix = 0; ix < 5; ix++) {
			k::dim_profile p = t.tx ? k::net_dim_get_tx_moderation(t.mode, ix) : k::net_dim_get_rx_moderation(t.mode, ix);
			EXPECT_EQ(p.usec, t.usec[ix]) << t.tx << " " << +t.mode << " " << ix;
			EXPECT_EQ(p.packets, t.packets[ix]) << t.tx << " " << +t.mode << " " << ix;
			EXPECT_EQ(p.completions, 0);
			EXPECT_EQ(p.period_mode, t.mode);
		}
	k::dim_profile d = k::net_dim_get_def_rx_moderation(1);
	EXPECT_EQ(d.usec, 8);
	EXPECT_EQ(d.packets, 128);
	EXPECT_EQ(d.period_mode, 1);
	d = k::net_dim_get_def_tx_moderation(0);
	EXPECT_EQ(d.usec, 8);
	EXPECT_EQ(d.packets, 128);
	EXPECT_EQ(d.period_mode, 0);
	d = k::net_dim_get_tx_moderation(0, 4);
	EXPECT_EQ(d.usec, 128);
	EXPECT_EQ(d.packets, 128);

	// Indices and modes past the tables stay inside them.
	EXPECT_EQ(k::net_dim_get_rx_moderation(0, 7).usec, 256);
	EXPECT_EQ(k::net_dim_get_rx_moderation(0, -1).usec, 1);
	EXPECT_EQ(k::net_dim_get_rx_moderation(5, 0).period_mode, 0);
	EXPECT_EQ(fakes::warn_count(), 2);
}

TEST_F(Dim, WindowRates)
{
	struct {
		long long dt_ns;
		u32 pkts, bytes, comps;
		bool ok;
		int ppms, bpms, epms, cpms, cpe;
	} cases[] = {
		{1'000'000, 100, 150000, 64, true, 100, 150000, 64, 64, 100},
		{3'000, 1, 2, 1, true, 334, 667, 21334, 334, 1},    // rates round up
		{999, 5, 5, 5, false, 0, 0, 0, 0, 0},              // under a microsecond
		{0, 5, 5, 5, false, 0, 0, 0, 0, 0},
		{2'000'000, 0x20, 0, 32, true, 16, 0, 32, 16, 50}, // counters wrap
		{128'000'000, 0, 0, 0, true, 0, 0, 1, 0, 0},
	};
	for (auto &c : cases) {
		k::dim_sample start{5'000'000'000ll, 0xfffffff0u, 7, 3, 100};
		k::dim_sample end{start.time + c.dt_ns, start.pkt_ctr + c.pkts, start.byte_ctr + c.bytes, 67,
				  start.comp_ctr + c.comps};
		k::dim_stats s{-1, -1, -1, -1, -1};
		EXPECT_EQ(k::dim_calc_stats(&start, &end, &s), c.ok) << c.dt_ns;
		if (!c.ok) {
			EXPECT_EQ(s.packets_per_ms, -1) << "untouched";
			EXPECT_EQ(s.completions_per_event, -1);
			continue;
		}
		EXPECT_EQ(s.packets_per_ms, c.ppms) << c.dt_ns;
		EXPECT_EQ(s.bytes_per_ms, c.bpms) << c.dt_ns;
		EXPECT_EQ(s.events_per_ms, c.epms) << c.dt_ns;
		EXPECT_EQ(s.completions_per_ms, c.cpms) << c.dt_ns;
		EXPECT_EQ(s.completions_per_event, c.cpe) << c.dt_ns;
	}
}

TEST_F(Dim, TuningHelpers)
{
	k::dim d{};
	d.tune_state = k::DIM_GOING_RIGHT;
	d.steps_right = 3;
	d.steps_left = 2;
	EXPECT_FALSE(k::dim_on_top(&d));
	k::dim_turn(&d);
	EXPECT_EQ(d.tune_state, k::DIM_GOING_LEFT);
	EXPECT_EQ(d.steps_left, 0);
	EXPECT_EQ(d.steps_right, 3);
	d.steps_left = 1;
	EXPECT_TRUE(k::dim_on_top(&d)) << "just came back over a top";
	k::dim_turn(&d);
	EXPECT_EQ(d.tune_state, k::DIM_GOING_RIGHT);
	EXPECT_EQ(d.steps_right, 0);
	d.steps_right = 1;
	d.steps_left = 2;
	EXPECT_TRUE(k::dim_on_top(&d));
	d.tired = 4;
	k::dim_park_tired(&d);
	EXPECT_EQ(d.tune_state, k::DIM_PARKING_TIRED);
	EXPECT_EQ(d.steps_left + d.steps_right, 0);
	EXPECT_EQ(d.tired, 4);
	EXPECT_TRUE(k::dim_on_top(&d));
	k::dim_turn(&d);
	EXPECT_EQ(d.tune_state, k::DIM_PARKING_TIRED);
	k::dim_park_on_top(&d);
	EXPECT_EQ(d.tune_state, k::DIM_PARKING_ON_TOP);
	EXPECT_EQ(d.tired, 0);
}

// Drives one queue: each window is 1 ms long with the given byte and
// packet counts and 64 events, so the byte rate is the byte count.
struct net_driver {
	k::dim dim{};
	u32 pkts = 0, bytes = 0;
	u16 events = 0;
	long long now = 1'000'000'000;
	int queued_cpu = -2; // the pool CPU the last window's apply work waited on
	static int applied;
	static void apply(k::work_struct *w)
	{
		auto *d = reinterpret_cast<k::dim *>(reinterpret_cast<char *>(w) - offsetof(k::dim, work));
		d->state = k::DIM_START_MEASURE;
		applied++;
	}
	net_driver()
	{
		k::INIT_WORK(&dim.work, apply);
		applied = 0;
		sample(); // starts the first window
	}
	void sample()
	{
		clock().set(now);
		k::dim_sample s{now, pkts, bytes, events, 0};
		k::net_dim(&dim, &s);
	}
	// One window; returns whether it queued the apply work.
	bool window(u32 nbytes, u32 npkts = 100, u16 nevents = 64)
	{
		int before = morva_test::work_queued();
		now += 1'000'000;
		bytes += nbytes;
		pkts += npkts;
		events = (u16)(events + nevents);
		sample();
		bool queued = morva_test::work_queued() > before;
		queued_cpu = morva_test::work_queued_cpu(&dim.work);
		morva_test::run_work();
		if (queued)
			sample(); // the driver's next poll starts a new window
		return queued;
	}
};
int net_driver::applied;

TEST_F(Dim, WindowNeedsSixtyFourEvents)
{
	net_driver q;
	EXPECT_EQ(q.dim.state, k::DIM_MEASURE_IN_PROGRESS);
	q.dim.prev_stats = {100, 1000, 64, 0, 0};
	q.dim.profile_ix = 1;
	q.dim.tune_state = k::DIM_PARKING_ON_TOP;
	// 63 events: not evaluated, the window goes on.
	u16 start_events = q.dim.start_sample.event_ctr;
	EXPECT_FALSE(q.window(5000, 100, 63));
	EXPECT_EQ(q.dim.start_sample.event_ctr, start_events);
	EXPECT_EQ(q.dim.profile_ix, 1);
	// The 64th event evaluates it: a big change leaves parking.
	q.now -= 1'000'000; // the whole window lasts 1 ms
	EXPECT_TRUE(q.window(0, 0, 1));
	EXPECT_EQ(q.queued_cpu, 0) << "no CPU requested: the calling CPU 0's pool";
	EXPECT_EQ(net_driver::applied, 1);

	// While the profile is being applied, samples are ignored.
	q.dim.state = k::DIM_APPLY_NEW_PROFILE;
	k::dim saved = q.dim;
	EXPECT_FALSE(q.window(99999));
	EXPECT_EQ(q.dim.profile_ix, saved.profile_ix);
	EXPECT_EQ(q.dim.start_sample.time, saved.start_sample.time);
}

TEST_F(Dim, SignificanceIsMoreThanTenPercent)
{
	net_driver q;
	q.dim.prev_stats = {100, 1000, 64, 0, 0};
	q.dim.profile_ix = 1;
	q.dim.tune_state = k::DIM_PARKING_ON_TOP;
	EXPECT_FALSE(q.window(1109)) << "100 * 109 / 1000 = 10";
	EXPECT_EQ(q.dim.tune_state, k::DIM_PARKING_ON_TOP);
	EXPECT_EQ(q.dim.prev_stats.bytes_per_ms, 1000) << "parked: the reference stays";
	EXPECT_FALSE(q.window(891));
	// Same bytes, packets or events rates decide next.
	EXPECT_FALSE(q.window(1000, 109));
	EXPECT_TRUE(q.window(1110)) << "11 percent";
	EXPECT_EQ(q.dim.tune_state, k::DIM_GOING_LEFT);
	EXPECT_EQ(q.dim.profile_ix, 0);
	EXPECT_EQ(q.dim.prev_stats.bytes_per_ms, 1110);

	// Packet rate when bytes hold; fewer events per ms is better.
	k::dim d{};
	struct {
		k::dim_stats prev, curr;
		bool leaves;
	} cases[] = {
		{{100, 1000, 64, 0, 0}, {111, 1000, 64, 0, 0}, true},
		{{100, 1000, 64, 0, 0}, {110, 1000, 64, 0, 0}, false},
		{{100, 1000, 64, 0, 0}, {100, 1000, 71, 0, 0}, true},
		{{100, 1000, 64, 0, 0}, {100, 1000, 70, 0, 0}, false},
		{{0, 0, 0, 0, 0}, {0, 0, 64, 0, 0}, false}, // nothing to compare against
		{{0, 0, 0, 0, 0}, {0, 5, 64, 0, 0}, true},
		{{100, 1000, 0, 0, 0}, {100, 1000, 64, 0, 0}, false},
	};
	for (auto &c : cases) {
		d = {};
		k::INIT_WORK(&d.work, [](k::work_struct *) {});
		d.state = k::DIM_MEASURE_IN_PROGRESS;
		d.profile_ix = 2;
		d.prev_stats = c.prev;
		// Hand-built window: 1 ms, counters giving the wanted rates
		// (events are always 64 per window, so scale the time instead).
		long long dt = c.curr.events_per_ms ? 64'000'000ll / c.curr.events_per_ms : 1'000'000;
		d.start_sample = {0, 0, 0, 0, 0};
		k::dim_sample end{dt, (u32)(c.curr.packets_per_ms * dt / 1'000'000), (u32)(c.curr.bytes_per_ms * dt / 1'000'000),
				  64, 0};
		k::net_dim(&d, &end);
		EXPECT_EQ(d.tune_state != k::DIM_PARKING_ON_TOP, c.leaves)
			<< c.curr.packets_per_ms << "/" << c.curr.bytes_per_ms << "/" << c.curr.events_per_ms;
		morva_test::run_work();
	}
}

TEST_F(Dim, EdgeParksOnTop)
{
	net_driver q;
	q.dim.prev_stats = {100, 1000, 64, 0, 0};
	q.dim.tune_state = k::DIM_GOING_RIGHT;
	q.dim.profile_ix = 4;
	EXPECT_FALSE(q.window(2000));
	EXPECT_EQ(q.dim.tune_state, k::DIM_PARKING_ON_TOP);
	EXPECT_EQ(q.dim.profile_ix, 4);

	// Going left at 0 the same.
	q.dim.tune_state = k::DIM_GOING_LEFT;
	q.dim.profile_ix = 0;
	EXPECT_FALSE(q.window(4000));
	EXPECT_EQ(q.dim.tune_state, k::DIM_PARKING_ON_TOP);
	EXPECT_EQ(q.dim.profile_ix, 0);
}

TEST_F(Dim, ClimbsToATopAndParks)
{
	// Throughput grows up to index 3 and falls past it.
	net_driver q;
	u32 rate_at[] = {1000, 2000, 3000, 4000, 3000};
	EXPECT_TRUE(q.window(rate_at[0])) << "first window leaves parking";
	EXPECT_EQ(q.dim.profile_ix, 1);
	EXPECT_TRUE(q.window(rate_at[1]));
	EXPECT_EQ(q.dim.profile_ix, 2);
	EXPECT_TRUE(q.window(rate_at[2]));
	EXPECT_EQ(q.dim.profile_ix, 3);
	EXPECT_TRUE(q.window(rate_at[3]));
	EXPECT_EQ(q.dim.profile_ix, 4);
	EXPECT_TRUE(q.window(rate_at[4])) << "worse: turn and step back";
	EXPECT_EQ(q.dim.profile_ix, 3);
	EXPECT_EQ(q.dim.tune_state, k::DIM_GOING_LEFT);
	EXPECT_FALSE(q.window(4000)) << "better after one step back: on top";
	EXPECT_EQ(q.dim.tune_state, k::DIM_PARKING_ON_TOP);
	EXPECT_EQ(q.dim.profile_ix, 3);
	EXPECT_EQ(net_driver::applied, 5);
	EXPECT_FALSE(q.window(4100));
	EXPECT_EQ(q.dim.tune_state, k::DIM_PARKING_ON_TOP);
}

TEST_F(Dim, TiredAfterTenStepsAndResumesAfterTenWindows)
{
	// Equal windows: every decision turns and steps, never finding a top.
	net_driver q;
	EXPECT_TRUE(q.window(1000));
	EXPECT_EQ(q.dim.tired, 1);
	for (int i = 2; i <= 10; i++) {
		EXPECT_TRUE(q.window(1000)) << i;
		EXPECT_EQ(q.dim.tired, i);
	}
	EXPECT_EQ(q.dim.profile_ix, 0);
	EXPECT_FALSE(q.window(1000));
	EXPECT_EQ(q.dim.tune_state, k::DIM_PARKING_TIRED);
	for (int i = 1; i <= 9; i++) {
		EXPECT_FALSE(q.window(1000 + 500 * i)) << i;
		EXPECT_EQ(q.dim.tune_state, k::DIM_PARKING_TIRED);
	}
	EXPECT_TRUE(q.window(1000)) << "the tenth window resumes";
	EXPECT_EQ(q.dim.tune_state, k::DIM_GOING_RIGHT);
	EXPECT_EQ(q.dim.profile_ix, 1);
}

// RDMA: one call per completion event.
struct rdma_driver {
	k::dim dim{};
	long long now = 1'000'000'000;
	rdma_driver()
	{
		k::INIT_WORK(&dim.work, [](k::work_struct *) {});
		dim.tune_state = k::DIM_GOING_RIGHT;
		clock().set(now);
		k::rdma_dim(&dim, 1); // starts the first window
	}
	// 64 events over 1 ms with the given completions each.
	bool window(u64 comps_per_event)
	{
		int before = morva_test::work_queued();
		for (int i = 0; i < 64; i++) {
			now += 1'000'000 / 64 + (i == 63 ? 1'000'000 % 64 : 0);
			clock().set(now);
			k::rdma_dim(&dim, comps_per_event);
		}
		bool queued = morva_test::work_queued() > before;
		morva_test::run_work();
		if (queued) {
			// Applied; the next event starts a new window.
			dim.state = k::DIM_START_MEASURE;
			k::rdma_dim(&dim, 0);
		}
		return queued;
	}
};

TEST_F(Dim, RdmaFlavour)
{
	rdma_driver r;
	EXPECT_EQ(r.dim.state, k::DIM_MEASURE_IN_PROGRESS);
	EXPECT_EQ(r.dim.measuring_sample.event_ctr, 1);
	EXPECT_EQ(r.dim.start_sample.comp_ctr, 1u);

	// First window: nothing to compare against yet.
	EXPECT_FALSE(r.window(1));
	EXPECT_EQ(r.dim.prev_stats.completions_per_ms, 64);
	EXPECT_EQ(r.dim.prev_stats.completions_per_event, 100);
	// More completions: better, step right.
	EXPECT_TRUE(r.window(2));
	EXPECT_EQ(r.dim.profile_ix, 1);
	EXPECT_TRUE(r.window(3));
	EXPECT_EQ(r.dim.profile_ix, 2);
	EXPECT_TRUE(r.window(2)) << "worse: turn and step";
	EXPECT_EQ(r.dim.profile_ix, 1);
	EXPECT_EQ(r.dim.tune_state, k::DIM_GOING_LEFT);

	// Unchanged rate with 100 completions per 100 events at index 3
	// (limit 150) goes back to 0.
	r.dim.profile_ix = 3;
	EXPECT_FALSE(r.window(2)) << "200 completions per 100 events is above the limit";
	EXPECT_EQ(r.dim.profile_ix, 3);
	r.dim.prev_stats = {0, 0, 64, 64, 100};
	r.dim.profile_ix = 3;
	EXPECT_TRUE(r.window(1));
	EXPECT_EQ(r.dim.profile_ix, 0);

	// Edge: turn instead of moving.
	r.dim.tune_state = k::DIM_GOING_RIGHT;
	r.dim.profile_ix = 8;
	r.dim.prev_stats = {0, 0, 64, 32, 50};
	EXPECT_FALSE(r.window(1));
	EXPECT_EQ(r.dim.profile_ix, 8);
	EXPECT_EQ(r.dim.tune_state, k::DIM_GOING_LEFT);

	// Parked: only the reference window moves.
	r.dim.tune_state = k::DIM_PARKING_ON_TOP;
	EXPECT_FALSE(r.window(9));
	EXPECT_EQ(r.dim.prev_stats.completions_per_ms, 576);
	EXPECT_EQ(r.dim.profile_ix, 8);

	// A wrapped 16-bit event counter ends the window at once.
	r.dim.start_sample.event_ctr = 65530;
	r.dim.measuring_sample.event_ctr = 65535;
	r.now += 1'000'000;
	clock().set(r.now);
	k::rdma_dim(&r.dim, 1);
	EXPECT_EQ(r.dim.start_sample.event_ctr, 0) << "evaluated and restarted";
}

TEST_F(Dim, DeviceConfiguration)
{
	morva_test::rcu_start(); // its start-up allocates too
	int before = fakes::live_allocations();
	k::net_device dev{};
	auto rx = [](k::work_struct *) {};
	auto tx = [](k::work_struct *) {};
	ASSERT_EQ(k::net_dim_init_irq_moder(&dev, k::DIM_PROFILE_RX | k::DIM_PROFILE_TX, 0x5a, 1, 0, rx, tx), 0);
	ASSERT_NE(dev.irq_moder, nullptr);
	EXPECT_EQ(dev.irq_moder->coal_flags, 0x5a);
	EXPECT_EQ(dev.irq_moder->rx_mode, 1);
	EXPECT_EQ(dev.irq_moder->tx_mode, 0);
	ASSERT_NE(dev.irq_moder->rx_profile, nullptr);
	ASSERT_NE(dev.irq_moder->tx_profile, nullptr);

	k::dim rxq{}, txq{};
	k::net_dim_setting(&dev, &rxq, false);
	k::net_dim_setting(&dev, &txq, true);
	EXPECT_EQ(rxq.work.func, (k::work_func_t)rx);
	EXPECT_EQ(txq.work.func, (k::work_func_t)tx);
	EXPECT_EQ(rxq.mode, 1);
	EXPECT_EQ(txq.mode, 0);
	EXPECT_EQ(k::atomic_long_read(&rxq.work.data), (long)0xffe00000ul);
	EXPECT_EQ(rxq.work.entry.next, &rxq.work.entry);

	rxq.profile_ix = 2;
	k::dim_profile p = k::net_dim_get_rx_irq_moder(&dev, &rxq);
	EXPECT_EQ(p.usec, 16);
	EXPECT_EQ(p.packets, 64);
	EXPECT_EQ(p.period_mode, 1);
	// The device's tables are its own copies.
	dev.irq_moder->tx_profile[4].usec = 999;
	txq.profile_ix = 4;
	EXPECT_EQ(k::net_dim_get_tx_irq_moder(&dev, &txq).usec, 999);
	EXPECT_EQ(k::net_dim_get_tx_moderation(0, 4).usec, 128);

	k::net_dim_set_rx_mode(&dev, 0);
	k::net_dim_set_tx_mode(&dev, 1);
	EXPECT_EQ(dev.irq_moder->rx_mode, 0);
	EXPECT_EQ(dev.irq_moder->tx_mode, 1);

	// Cancelling takes a pending apply off its queue.
	ASSERT_TRUE(k::schedule_work(&rxq.work));
	EXPECT_TRUE(morva_test::work_is_pending(&rxq.work));
	k::net_dim_work_cancel(&rxq);
	EXPECT_FALSE(morva_test::work_is_pending(&rxq.work));
	EXPECT_EQ(morva_test::work_queued(), 0);

	k::net_dim_free_irq_moder(&dev);
	EXPECT_EQ(dev.irq_moder, nullptr);
	EXPECT_GT(fakes::live_allocations(), before) << "tables wait for a grace period";
	morva_test::rcu_barrier();
	EXPECT_EQ(fakes::live_allocations(), before);
	k::net_dim_free_irq_moder(&dev); // none: nothing to do

	// Without a configuration, setting leaves the queue alone and the
	// built-in table answers.
	k::dim plain{};
	plain.mode = 1;
	plain.profile_ix = 1;
	k::net_dim_setting(&dev, &plain, false);
	EXPECT_EQ(plain.work.func, nullptr);
	EXPECT_EQ(k::net_dim_get_rx_irq_moder(&dev, &plain).usec, 8);

	// Only the flavours asked for.
	ASSERT_EQ(k::net_dim_init_irq_moder(&dev, k::DIM_PROFILE_TX, 0, 0, 1, nullptr, tx), 0);
	EXPECT_EQ(dev.irq_moder->rx_profile, nullptr);
	EXPECT_EQ(dev.irq_moder->tx_profile[0].usec, 5);
	k::net_dim_free_irq_moder(&dev);
	morva_test::rcu_barrier();

	for (int n = 0; n < 3; n++) {
		fakes::fail_allocations_after(n);
		EXPECT_EQ(k::net_dim_init_irq_moder(&dev, k::DIM_PROFILE_RX | k::DIM_PROFILE_TX, 0, 0, 0, rx, tx), -ENOMEM);
		fakes::fail_allocations_after(-1);
		EXPECT_EQ(dev.irq_moder, nullptr);
		EXPECT_EQ(fakes::live_allocations(), before);
	}
	EXPECT_EQ(k::net_dim_init_irq_moder(&dev, k::DIM_PROFILE_RX, 0, 2, 0, rx, nullptr), -EINVAL);
	EXPECT_EQ(dev.irq_moder, nullptr);
}

} // namespace
