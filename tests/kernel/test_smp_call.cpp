// Cross-CPU function calls on the board: one interrupt per burst and the
// queue's order, offline and unknown CPUs, busy asynchronous records,
// multi-CPU calls with conditions, and the boot options.
#include <gtest/gtest.h>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>
#include <mutex>
#include <vector>
#include "board/board.h"
#include "fakes/fakes.h"
#include "morva/cpumask.h"
#include "morva/errno.h"
#include "morva/init.h"
#include "morva/smp.h"
#include "asm/irqflags.h"

namespace k = kernel;

namespace {

std::mutex log_lock;
std::vector<int> ran;  // ids, in running order
std::vector<int> where; // the CPU each ran on
bool masked_each = true;

void note(void *info)
{
	std::lock_guard<std::mutex> g(log_lock);
	ran.push_back(int(reinterpret_cast<long>(info)));
	where.push_back(k::smp_processor_id());
	masked_each = masked_each && board::irqs_masked();
}

struct SmpCall : ::testing::Test {
	board::machine m;
	void SetUp() override
	{
		k::call_function_init();
		for (unsigned c = 0; c < 4; c++)
			ASSERT_EQ(k::smpcfd_prepare_cpu(c), 0);
		ran.clear();
		where.clear();
		masked_each = true;
		fakes::reset_warnings();
	}
	void *id(long n) { return reinterpret_cast<void *>(n); }
};

TEST_F(SmpCall, TenCallsToOneCpuCauseOneInterruptAndRunSynchronousFirst)
{
	// CPU 1 holds its interrupts off while the calls pile up.
	std::atomic<bool> hold{true}, holding{false};
	board::task *target = board::task_start(1, [&] {
		unsigned long flags = k::arch_local_irq_save();
		holding = true;
		board::wait_until([&] { return !hold.load(); });
		k::arch_local_irq_restore(flags);
	});
	board::wait_until([&] { return holding.load(); });
	k::u64 ipis = board::call_ipis_sent(1);

	static k::call_single_data_t csd[8];
	for (int i = 0; i < 4; i++) {
		csd[i] = CSD_INIT(note, id(i));
		ASSERT_EQ(k::smp_call_function_single_async(1, &csd[i]), 0);
	}
	// Two waiting callers on other CPUs: their records join the queue.
	std::atomic<int> calling{0};
	auto waiter = [&](long n) {
		calling++;
		EXPECT_EQ(k::smp_call_function_single(1, note, id(n), 1), 0);
	};
	board::task *w2 = board::task_start(2, [&] { waiter(100); });
	for (int i = 4; i < 7; i++) {
		csd[i] = CSD_INIT(note, id(i));
		ASSERT_EQ(k::smp_call_function_single_async(1, &csd[i]), 0);
	}
	board::task *w3 = board::task_start(3, [&] { waiter(101); });
	// The per-CPU record of a non-waiting single call.
	EXPECT_EQ(k::smp_call_function_single(1, note, id(7), 0), 0);
	EXPECT_EQ(k::smp_call_function_single_async(1, &csd[0]), -EBUSY) << "still queued";
	// The waiters spin on their records from just after their flag: give
	// them the moment to queue.
	board::wait_until([&] { return calling.load() == 2; });
	std::this_thread::sleep_for(std::chrono::milliseconds(20));

	hold = false;
	board::notify();
	board::task_join(w2);
	board::task_join(w3);
	board::task_join(target);
	board::wait_until([&] {
		std::lock_guard<std::mutex> g(log_lock);
		return ran.size() == 10;
	});
	EXPECT_EQ(board::call_ipis_sent(1), ipis + 1) << "only the first queueing raised the interrupt";
	std::vector<int> sync(ran.begin(), ran.begin() + 2);
	std::sort(sync.begin(), sync.end());
	EXPECT_EQ(sync, (std::vector<int>{100, 101}));
	EXPECT_EQ(std::vector<int>(ran.begin() + 2, ran.end()), (std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7}));
	for (int c : where)
		EXPECT_EQ(c, 1);
	EXPECT_TRUE(masked_each);
}

TEST_F(SmpCall, OfflineUnknownAndLocalTargets)
{
	k::cpumask_clear_cpu(2, &k::__cpu_online_mask);
	k::call_single_data_t csd = CSD_INIT(note, id(1));
	struct {
		int cpu;
		int err;
	} cases[] = {{2, -ENXIO}, {4, -ENXIO}, {-1, -ENXIO}, {0, 0}};
	for (auto &c : cases) {
		SCOPED_TRACE(c.cpu);
		EXPECT_EQ(k::smp_call_function_single(c.cpu, note, id(2), 1), c.err);
		EXPECT_EQ(k::smp_call_function_single(c.cpu, note, id(3), 0), c.err);
		EXPECT_EQ(k::smp_call_function_single_async(c.cpu, &csd), c.err);
		EXPECT_EQ(csd.node.u_flags, 0u) << "the record is free again";
	}
	// The local calls ran at once, masked, without an interrupt.
	EXPECT_EQ(ran, (std::vector<int>{2, 3, 1}));
	EXPECT_TRUE(masked_each);
	EXPECT_EQ(board::call_ipis_sent(0), 0u);
	k::cpumask_set_cpu(2, &k::__cpu_online_mask);
}

bool only_odd(int cpu, void *info) { return cpu & 1; }
bool none(int cpu, void *info) { return false; }

TEST_F(SmpCall, ManyCpusWithConditions)
{
	k::u64 before[4];
	for (int c = 0; c < 4; c++)
		before[c] = board::call_ipis_sent(c);
	k::on_each_cpu_cond_mask(none, note, id(9), true, cpu_online_mask);
	EXPECT_TRUE(ran.empty());
	for (int c = 0; c < 4; c++)
		EXPECT_EQ(board::call_ipis_sent(c), before[c]) << "refused everywhere: no interrupt";

	k::on_each_cpu_cond_mask(only_odd, note, id(5), true, cpu_online_mask);
	std::vector<int> w = where;
	std::sort(w.begin(), w.end());
	EXPECT_EQ(w, (std::vector<int>{1, 3}));

	where.clear();
	k::on_each_cpu(note, id(6), 1);
	w = where;
	std::sort(w.begin(), w.end());
	EXPECT_EQ(w, (std::vector<int>{0, 1, 2, 3}));

	where.clear();
	k::smp_call_function(note, id(7), 1);
	w = where;
	std::sort(w.begin(), w.end());
	EXPECT_EQ(w, (std::vector<int>{1, 2, 3})) << "not the caller";

	// The caller when it is in the mask, else the lowest online CPU of it.
	where.clear();
	k::cpumask mask = {{0b1101}};
	EXPECT_EQ(k::smp_call_function_any(&mask, note, id(8), 1), 0);
	mask = {{0b1100}};
	EXPECT_EQ(k::smp_call_function_any(&mask, note, id(8), 1), 0);
	EXPECT_EQ(where, (std::vector<int>{0, 2}));
	EXPECT_TRUE(masked_each);
	EXPECT_EQ(fakes::warn_count(), 0);
}

TEST(SmpBootOptions, CpuCountLimits)
{
	unsigned int saved_ids = k::nr_cpu_ids, saved_max = k::setup_max_cpus;
	struct {
		const char *cmdline;
		unsigned int nr_cpu_ids, max_cpus;
	} cases[] = {
		{"nr_cpus=2", 2, 4}, {"nr_cpus=8", 4, 4}, {"nr_cpus=0", 4, 4},
		{"maxcpus=2", 4, 2}, {"maxcpus=0", 4, 0}, {"nosmp", 4, 0},
	};
	for (auto &c : cases) {
		SCOPED_TRACE(c.cmdline);
		k::nr_cpu_ids = 4;
		k::setup_max_cpus = 4;
		char buf[64];
		snprintf(buf, sizeof buf, "%s", c.cmdline);
		k::parse_early_options(buf);
		EXPECT_EQ(k::nr_cpu_ids, c.nr_cpu_ids);
		EXPECT_EQ(k::setup_max_cpus, c.max_cpus);
	}
	k::nr_cpu_ids = saved_ids;
	k::setup_max_cpus = saved_max;
}

} // namespace
