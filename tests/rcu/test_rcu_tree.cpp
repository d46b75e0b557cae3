// Tree RCU on the board with four CPUs: grace periods end only once every
// CPU has passed a quiescent state, callbacks run on their own CPU after
// one, the barrier waits for all of them, and the early path of a callback
// flood starts where it should.
#include <gtest/gtest.h>
#include <atomic>
#include <string>
#include "board/board.h"
#include "fakes/fakes.h"
#include "support/log_console.h"
#include "support/rcu.h"
#include "morva/rcupdate.h"
#include "morva/sched.h"
#include "morva/smp.h"
#include "morva/moduleparam.h"
#include "morva/errno.h"
#include "morva/rcupdate_wait.h"
#include "../../kernel/rcu/tree.h"

namespace k = kernel;

namespace {

std::string boot_log;

// One machine for the whole program: RCU and its daemons outlive tests.
struct Rcu : ::testing::Test {
	static void SetUpTestSuite()
	{
		board::init(board::config());
		morva_test::LogConsole log;
		morva_test::rcu_start();
		boot_log = log.out;
	}
};

// Sleeps the calling task for n jiffies (the tick moves them).
void sleep_jiffies(long n)
{
	k::__set_current_state(k::TASK_UNINTERRUPTIBLE);
	k::schedule_timeout(n);
}

// Sleeps until pred holds or about n jiffies passed; whether it held.
template <typename P> bool wait_jiffies(long n, P pred)
{
	for (long i = 0; i < n; i++) {
		if (pred())
			return true;
		sleep_jiffies(1);
	}
	return pred();
}

struct tagged_cb {
	k::callback_head head;
	int cpu;         // where it was queued
	int ran_on = -1; // where it ran
	std::atomic<bool> ran{ false };
};

void record_cb(k::callback_head *h)
{
	auto *t = reinterpret_cast<tagged_cb *>(h);
	t->ran_on = (int)k::smp_processor_id();
	t->ran.store(true);
}

// What a CPU does while the test watches the grace period.
enum class busy { kernel_loop, kernel_ticks, user_ticks, switches_and_ticks };

struct busy_case {
	const char *what;
	busy mode;
	bool ends; // the grace period ends while the CPU is busy
};

void run_busy(busy mode, std::atomic<bool> *stop, std::atomic<bool> *started)
{
	started->store(true);
	while (!stop->load()) {
		switch (mode) {
		case busy::kernel_loop:
			break;
		case busy::kernel_ticks:
			morva_test::tick_here(false);
			break;
		case busy::user_ticks:
			morva_test::tick_here(true);
			break;
		case busy::switches_and_ticks:
			k::schedule();
			morva_test::tick_here(false);
			break;
		}
		for (int i = 0; i < 20000; i++)
			asm volatile("" : : : "memory");
	}
}

// A grace period kept running by CPU 3 looping in kernel code.
struct held_gp {
	std::atomic<bool> stop{ false }, started{ false };
	board::task *t;
	held_gp()
	{
		t = board::task_start(3, [this] { run_busy(busy::kernel_loop, &stop, &started); }, "hold");
		board::wait_until([this] { return started.load(); });
		(void)k::start_poll_synchronize_rcu();
	}
	bool running() { return wait_jiffies(100, [] { return k::seq_state(k::rcu_get_gp_seq()) == 1; }); }
	void release()
	{
		if (!t)
			return;
		stop.store(true);
		board::task_join(t);
		t = nullptr;
	}
	~held_gp() { release(); }
};

TEST_F(Rcu, OneNodeCoversTheFourCpus)
{
	EXPECT_EQ(k::rcu_num_nodes, 1);
	k::rcu_node *rnp = k::rcu_get_root();
	EXPECT_EQ(rnp->cpu_lo, 0);
	EXPECT_EQ(rnp->cpu_hi, 3);
	EXPECT_EQ(rnp->parent, nullptr);
	for (int cpu = 0; cpu < 4; cpu++) {
		EXPECT_EQ(k::rcu_rdp(cpu)->leaf, rnp);
		EXPECT_EQ(k::rcu_rdp(cpu)->leaf_bit, 1ul << cpu);
		EXPECT_TRUE(k::rcu_cpu_online(cpu)) << cpu;
		EXPECT_TRUE(k::rcu_cpu_beenfullyonline(cpu)) << cpu;
	}
	EXPECT_EQ(rnp->qsmaskinitnext, 0xful);
	EXPECT_EQ(k::jiffies_till_first_fqs, 1ul);
	EXPECT_EQ(k::jiffies_till_next_fqs, 1ul);
	EXPECT_EQ(k::jiffies_to_sched_qs, 10ul);
	EXPECT_STREQ(k::rcu_state.name, "rcu_sched");
	EXPECT_FALSE(k::rcu_gp_is_expedited()); // in-kernel boot has ended
}

TEST_F(Rcu, CallbacksOnEveryCpuRunThereAfterAGracePeriod)
{
	tagged_cb cbs[4];
	unsigned long gp_before = k::rcu_get_gp_seq();
	for (int cpu = 0; cpu < 4; cpu++) {
		cbs[cpu].cpu = cpu;
		board::run_on(cpu, [&, cpu] { k::call_rcu(&cbs[cpu].head, record_cb); });
	}
	k::rcu_barrier();
	for (int cpu = 0; cpu < 4; cpu++) {
		EXPECT_TRUE(cbs[cpu].ran.load()) << cpu;
		EXPECT_EQ(cbs[cpu].ran_on, cpu);
	}
	EXPECT_TRUE(k::ulong_cmp_ge(k::rcu_get_gp_seq(), gp_before + 4));
	EXPECT_EQ(k::seq_state(k::rcu_get_gp_seq()) == 0 || k::seq_state(k::rcu_get_gp_seq()) == 1, true);
}

// A CPU busy in kernel code holds the grace period until it switches (and
// its tick reports that); a tick from user mode counts by itself.
TEST_F(Rcu, BusyCpuHoldsTheGracePeriodUntilAQuiescentState)
{
	const busy_case cases[] = {
		{ "loop in kernel code, no tick", busy::kernel_loop, false },
		{ "loop in kernel code with ticks", busy::kernel_ticks, false },
		{ "ticks from user mode", busy::user_ticks, true },
		{ "context switches and ticks", busy::switches_and_ticks, true },
	};
	for (const busy_case &c : cases) {
		morva_test::rcu_barrier();
		std::atomic<bool> stop{ false }, started{ false };
		board::task *t = board::task_start(2, [&] { run_busy(c.mode, &stop, &started); }, "busy");
		board::wait_until([&] { return started.load(); });
		tagged_cb cb;
		k::call_rcu(&cb.head, record_cb);
		unsigned long cookie = k::start_poll_synchronize_rcu();
		bool ended = wait_jiffies(60, [&] { return k::poll_state_synchronize_rcu(cookie); });
		EXPECT_EQ(ended, c.ends) << c.what;
		if (!c.ends)
			EXPECT_FALSE(cb.ran.load()) << c.what;
		stop.store(true);
		board::task_join(t);
		EXPECT_TRUE(wait_jiffies(2000, [&] { return k::poll_state_synchronize_rcu(cookie); })) << c.what;
		k::rcu_barrier();
		EXPECT_TRUE(cb.ran.load()) << c.what;
	}
}

TEST_F(Rcu, SynchronizeWaitsForAReaderOnAnotherCpu)
{
	std::atomic<int> phase{ 0 };
	std::atomic<bool> synced{ false };
	board::task *reader = board::task_start(1, [&] {
		k::rcu_read_lock();
		phase.store(1);
		while (phase.load() != 2)
			asm volatile("" : : : "memory");
		k::rcu_read_unlock();
	}, "reader");
	board::wait_until([&] { return phase.load() == 1; });
	board::task *writer = board::task_start(3, [&] {
		k::synchronize_rcu();
		synced.store(true);
	}, "writer");
	EXPECT_FALSE(wait_jiffies(40, [&] { return synced.load(); }));
	phase.store(2);
	EXPECT_TRUE(wait_jiffies(2000, [&] { return synced.load(); }));
	board::task_join(reader);
	board::task_join(writer);
}

TEST_F(Rcu, IdleCpusDoNotHoldGracePeriods)
{
	// Only the main thread runs: CPUs 1-3 idle, each one seen idle by the
	// forcing scan or its tick from idle.
	unsigned long before = k::rcu_get_gp_seq();
	for (int i = 0; i < 3; i++)
		k::synchronize_rcu();
	EXPECT_TRUE(k::ulong_cmp_ge(k::rcu_get_gp_seq(), before + 3 * 4 - 4));
}

TEST_F(Rcu, BarrierWaitsForEveryCpusCallbacks)
{
	constexpr int PER_CPU = 50;
	static std::atomic<int> ran;
	ran.store(0);
	static k::callback_head heads[4][PER_CPU];
	for (int cpu = 0; cpu < 4; cpu++)
		board::run_on(cpu, [cpu] {
			for (auto &h : heads[cpu])
				k::call_rcu(&h, [](k::callback_head *) { ran.fetch_add(1); });
		});
	EXPECT_GT(morva_test::rcu_callbacks_queued(), 0);
	k::rcu_barrier();
	EXPECT_EQ(ran.load(), 4 * PER_CPU);
	EXPECT_EQ(morva_test::rcu_callbacks_queued(), 0);
	// With nothing queued anywhere the barrier returns at once.
	unsigned long s = k::rcu_state.barrier_seq;
	k::rcu_barrier();
	EXPECT_EQ(k::rcu_state.barrier_seq, s + 4);
}

TEST_F(Rcu, NullFunctionWarnsOnceAndQueuesNothing)
{
	morva_test::rcu_barrier();
	k::callback_head h;
	long before = morva_test::rcu_callbacks_queued();
	int warns = fakes::warn_count();
	k::call_rcu(&h, nullptr);
	k::call_rcu(&h, nullptr);
	EXPECT_EQ(fakes::warn_count(), warns + 1);
	EXPECT_EQ(morva_test::rcu_callbacks_queued(), before);
}

// qhimark + 1 callbacks above the count at the last forcing request take the
// early path; qhimark do not. A CPU looping in kernel code keeps the grace
// period running meanwhile, so nothing is invoked under the test.
TEST_F(Rcu, CallbackFloodTakesTheEarlyPathPastQhimark)
{
	const long saved = k::qhimark;
	k::qhimark = 40;
	morva_test::rcu_barrier();
	held_gp hold;
	ASSERT_TRUE(hold.running());
	static k::callback_head heads[64];
	struct result {
		long batch_limit, count_at_last_fqs;
	} below{}, above{};
	board::run_on(1, [&] {
		k::rcu_data *rdp = k::rcu_rdp(1);
		long base = rdp->count_at_last_fqs;
		long have = k::rcu_segcblist_n_cbs(&rdp->callbacks);
		int i = 0;
		for (; have + i < base + k::qhimark; i++)
			k::call_rcu(&heads[i], [](k::callback_head *) {});
		below = { rdp->batch_limit, rdp->count_at_last_fqs };
		k::call_rcu(&heads[i], [](k::callback_head *) {});
		above = { rdp->batch_limit, rdp->count_at_last_fqs };
	});
	EXPECT_EQ(below.batch_limit, k::blimit);
	EXPECT_EQ(above.batch_limit, k::MAX_BATCH_LIMIT);
	EXPECT_EQ(above.count_at_last_fqs, below.count_at_last_fqs + k::qhimark + 1);
	hold.release();
	k::rcu_barrier();
	k::qhimark = saved;
	EXPECT_EQ(k::rcu_rdp(1)->batch_limit, k::blimit); // drained to qlowmark or below
}

TEST_F(Rcu, PolledCookies)
{
	unsigned long c = k::get_state_synchronize_rcu();
	EXPECT_FALSE(k::poll_state_synchronize_rcu(c));
	EXPECT_TRUE(k::poll_state_synchronize_rcu(k::get_completed_synchronize_rcu()));
	EXPECT_TRUE(k::poll_state_synchronize_rcu(c + 16)); // more than 10 ahead
	k::synchronize_rcu();
	EXPECT_TRUE(k::poll_state_synchronize_rcu(c));
	k::rcu_gp_cookie full;
	k::get_state_synchronize_rcu_full(&full);
	EXPECT_FALSE(k::poll_state_synchronize_rcu_full(&full));
	k::rcu_gp_cookie half = full;
	half.exp = k::GP_COOKIE_DONE; // either half done is enough
	EXPECT_TRUE(k::poll_state_synchronize_rcu_full(&half));
	k::cond_synchronize_rcu_full(&full);
	EXPECT_TRUE(k::poll_state_synchronize_rcu_full(&full));
	k::cond_synchronize_rcu(k::GP_COOKIE_DONE);
}

TEST_F(Rcu, ForcingIntervalSettersClamp)
{
	const unsigned long first = k::jiffies_till_first_fqs, next = k::jiffies_till_next_fqs;
	k::kernel_param p{};
	struct {
		int (*set)(const char *, const k::kernel_param *);
		unsigned long *var;
		const char *val;
		int ret;
		unsigned long stored;
	} cases[] = {
		{ k::param_set_next_fqs_jiffies, &k::jiffies_till_next_fqs, "0", 0, 1 },
		{ k::param_set_next_fqs_jiffies, &k::jiffies_till_next_fqs, "500", 0, 100 },
		{ k::param_set_first_fqs_jiffies, &k::jiffies_till_first_fqs, "0", 0, 0 },
		{ k::param_set_first_fqs_jiffies, &k::jiffies_till_first_fqs, "0x20", 0, 32 },
		{ k::param_set_first_fqs_jiffies, &k::jiffies_till_first_fqs, "500", 0, 100 },
		{ k::param_set_first_fqs_jiffies, &k::jiffies_till_first_fqs, "x", -22, 100 },
	};
	for (auto &t : cases) {
		p.arg = t.var;
		EXPECT_EQ(t.set(t.val, &p), t.ret) << t.val;
		EXPECT_EQ(*t.var, t.stored) << t.val;
	}
	// The enlistment delay follows: max(first + 2 * next, 10).
	EXPECT_EQ(k::jiffies_to_sched_qs, 100ul + 2 * 100);
	k::jiffies_till_first_fqs = first;
	k::jiffies_till_next_fqs = next;
	p.arg = &k::jiffies_till_next_fqs;
	EXPECT_EQ(k::param_set_next_fqs_jiffies("1", &p), 0);
	EXPECT_EQ(k::jiffies_to_sched_qs, 10ul);
}

TEST_F(Rcu, BootAnnouncementAtTheDefaults)
{
	EXPECT_NE(boot_log.find("rcu: Hierarchical RCU implementation.\n"), std::string::npos) << boot_log;
	EXPECT_EQ(boot_log.find("rcu: \t"), std::string::npos) << boot_log; // no adjustment lines
	EXPECT_EQ(boot_log.find("Adjusting geometry"), std::string::npos) << boot_log;
	EXPECT_NE(boot_log.find("\tRude variant of Tasks RCU enabled.\n\tTracing variant of Tasks RCU enabled.\n"),
		  std::string::npos);
}

TEST_F(Rcu, AdjustedSettingsAreAnnounced)
{
	struct {
		const char *what;
		long *lvar;
		int *ivar;
		long value;
		const char *line;
		long stored;
	} cases[] = {
		{ "blimit 10 is the default", &k::blimit, nullptr, 10, nullptr, 10 },
		{ "blimit 20", &k::blimit, nullptr, 20, "rcu: \tBoot-time adjustment of callback invocation limit to 20.\n", 20 },
		{ "qhimark", &k::qhimark, nullptr, 500, "rcu: \tBoot-time adjustment of callback high-water mark to 500.\n",
		  500 },
		{ "patience too large", nullptr, &k::nohz_full_patience_delay, 9000,
		  "rcu: \tRCU NOCB CPU patience too large (9000), resetting to 5000.\n", 5000 },
		{ "patience negative", nullptr, &k::nohz_full_patience_delay, -3,
		  "rcu: \tRCU NOCB CPU patience negative (-3), resetting to zero.\n", 0 },
	};
	// As at boot: the forcing intervals still unset.
	const unsigned long first = k::jiffies_till_first_fqs, next = k::jiffies_till_next_fqs;
	k::jiffies_till_first_fqs = k::jiffies_till_next_fqs = ~0ul;
	for (auto &c : cases) {
		long saved = c.lvar ? *c.lvar : *c.ivar;
		if (c.lvar)
			*c.lvar = c.value;
		else
			*c.ivar = (int)c.value;
		morva_test::LogConsole log;
		k::rcu_bootup_announce_oddness();
		if (c.line)
			EXPECT_NE(log.out.find(c.line), std::string::npos) << c.what << ": " << log.out;
		else
			EXPECT_EQ(log.out.find("rcu: \t"), std::string::npos) << c.what << ": " << log.out;
		EXPECT_EQ(c.lvar ? *c.lvar : *c.ivar, c.stored) << c.what;
		if (c.lvar)
			*c.lvar = saved;
		else
			*c.ivar = (int)saved;
	}
	k::jiffies_till_first_fqs = first;
	k::jiffies_till_next_fqs = next;
}

TEST_F(Rcu, KthreadPrioIsLimited)
{
	struct {
		int given, stored;
		bool line;
	} cases[] = { { 0, 0, false }, { 50, 50, false }, { 150, 99, true }, { -5, 0, true } };
	for (auto &c : cases) {
		k::kthread_prio = c.given;
		morva_test::LogConsole log;
		k::sanitize_kthread_prio();
		EXPECT_EQ(k::kthread_prio, c.stored) << c.given;
		std::string want = "rcu: sanitize_kthread_prio: Limited prio to " + std::to_string(c.stored) + " from " +
				   std::to_string(c.given);
		EXPECT_EQ(log.out.find(want) != std::string::npos, c.line) << log.out;
	}
	k::kthread_prio = 0;
}

TEST_F(Rcu, ExpeditedAndNormalSwitches)
{
	EXPECT_TRUE(k::rcu_inkernel_boot_has_ended());
	EXPECT_FALSE(k::rcu_gp_is_expedited());
	k::rcu_expedite_gp();
	EXPECT_TRUE(k::rcu_gp_is_expedited());
	k::rcu_unexpedite_gp();
	EXPECT_FALSE(k::rcu_gp_is_expedited());
	struct {
		int normal, active;
		bool want;
	} cases[] = { { 0, 2, false }, { 1, 2, true }, { 1, 1, false }, { 1, 0, true } };
	const int saved = k::rcu_scheduler_active;
	for (auto &c : cases) {
		k::rcu_normal = c.normal;
		k::rcu_scheduler_active = c.active;
		EXPECT_EQ(k::rcu_gp_is_normal(), c.want) << c.normal << " " << c.active;
	}
	k::rcu_scheduler_active = saved;
	k::rcu_normal = 0;
}

// Two entries for one function: one callback queued, one wait.
TEST_F(Rcu, WaitThroughCallbacksWaitsOncePerFunction)
{
	static std::atomic<int> queued;
	queued.store(0);
	k::call_rcu_func_t counting = [](k::callback_head *h, k::rcu_callback_t f) {
		queued.fetch_add(1);
		k::call_rcu(h, f);
	};
	k::call_rcu_func_t fns[2] = { counting, counting };
	k::rcu_synchronize rs[2];
	k::__wait_rcu_gp(false, k::TASK_UNINTERRUPTIBLE, 2, fns, rs);
	EXPECT_EQ(queued.load(), 1);
	k::__wait_rcu_gp(false, k::TASK_UNINTERRUPTIBLE, 0, fns, rs);
	EXPECT_EQ(queued.load(), 1);
}

// While a grace period runs, a request is recorded in gp_seq_needed only;
// a second one for the same period changes nothing; the grace period's end
// starts the requested one.
TEST_F(Rcu, RequestDuringAGracePeriodStartsTheNextAtItsEnd)
{
	morva_test::rcu_barrier();
	held_gp hold;
	ASSERT_TRUE(hold.running());
	unsigned long running = k::rcu_get_gp_seq();
	k::rcu_node *rnp = k::rcu_get_root();
	k::rcu_data *rdp = k::rcu_rdp(0);
	bool first, second;
	short flags_before, flags_after;
	unsigned long s;
	{
		k::raw_spin_guard_irqsave g(&rnp->lock);
		s = k::seq_snap(&k::rcu_state.gp_seq);
		flags_before = k::rcu_state.gp_flags;
		first = k::rcu_start_this_gp(rnp, rdp, s);
		second = k::rcu_start_this_gp(rnp, rdp, s);
		flags_after = k::rcu_state.gp_flags;
	}
	EXPECT_EQ(s, running - 1 + 8);
	EXPECT_FALSE(first);
	EXPECT_FALSE(second);
	EXPECT_EQ(rnp->gp_seq_needed, s);
	EXPECT_EQ(flags_after & k::GPF_INIT, flags_before & k::GPF_INIT);
	hold.release();
	// Nobody asks again: the end of the running period starts this one.
	EXPECT_TRUE(wait_jiffies(2000, [s] { return k::ulong_cmp_ge(k::rcu_get_gp_seq(), s); }));
}

TEST_F(Rcu, AdministratorBarrier)
{
	k::kernel_param p{};
	const int saved = k::rcu_scheduler_active;
	k::rcu_scheduler_active = k::RCU_SCHEDULER_INIT;
	EXPECT_EQ(k::param_set_do_rcu_barrier("1", &p), -EAGAIN);
	k::rcu_scheduler_active = saved;
	EXPECT_EQ(k::param_set_do_rcu_barrier("maybe", &p), -EINVAL);
	tagged_cb cb;
	k::call_rcu(&cb.head, record_cb);
	unsigned long s = k::rcu_state.barrier_seq;
	EXPECT_EQ(k::param_set_do_rcu_barrier("1", &p), 0);
	EXPECT_TRUE(cb.ran.load()); // a barrier ran, or one that covers it
	EXPECT_TRUE(k::ulong_cmp_ge(k::rcu_state.barrier_seq, s + 4));
	EXPECT_EQ(k::param_set_do_rcu_barrier("0", &p), 0);
}

// A snapshot taken while the CPU was idle cannot be compared: warned, and
// read as a quiescent state.
TEST_F(Rcu, SnapshotWithoutWatchingBitWarns)
{
	int warns = fakes::warn_count();
	EXPECT_TRUE(k::rcu_watching_snap_stopped_since(k::rcu_rdp(1), 8));
	EXPECT_EQ(fakes::warn_count(), warns + 1);
	int now = k::ct_rcu_watching_cpu_acquire(0) & ~3;
	EXPECT_FALSE(k::rcu_watching_snap_stopped_since(k::rcu_rdp(0), now)); // CPU 0 runs this test
	EXPECT_TRUE(k::rcu_watching_snap_stopped_since(k::rcu_rdp(0), now + 8));
}

TEST(RcuNames, GpStateNames)
{
	EXPECT_STREQ(k::gp_state_getname(k::RCU_GP_IDLE), "RCU_GP_IDLE");
	EXPECT_STREQ(k::gp_state_getname(k::RCU_GP_WAIT_FQS), "RCU_GP_WAIT_FQS");
	EXPECT_STREQ(k::gp_state_getname(k::RCU_GP_CLEANED), "RCU_GP_CLEANED");
	EXPECT_STREQ(k::gp_state_getname(9), "???");
	EXPECT_STREQ(k::gp_state_getname(-1), "???");
}

} // namespace
