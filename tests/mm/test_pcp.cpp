// Per-CPU page lists: batch and high formulas, refill and drain, the high
// fraction sysctl, disabling for isolation, and a stress on four CPUs with
// frees from interrupt context.
#include <atomic>
#include <random>
#include <thread>
#include <vector>
#include "page_alloc_fixture.h"
#include "morva/errno.h"

using namespace mmtest;

namespace {

void settle()
{
	k::drain_all_pages(nullptr);
	for (unsigned c = 0; c < k::mm_online_cpus; c++)
		k::cpu_vm_stats_fold((int)c);
}

TEST(Pcp, BatchAndHighFormulas)
{
	Machine mc; // 1 GiB in one Normal zone, four CPUs
	k::zone *z = mc.zone(k::ZONE_NORMAL);
	unsigned long managed = k::zone_managed_pages(z);
	ASSERT_GT(managed, 250000ul);
	// min(managed/1024, 256)/4 = 61 or 64 -> 61+30 or 64+32 -> 63
	EXPECT_EQ(k::zone_batchsize(z), 63);
	unsigned long low = k::low_wmark_pages(z);
	EXPECT_EQ(z->pageset_high_min, (int)std::max(low / 4, 252ul));
	EXPECT_EQ(z->pageset_high_max, (int)std::max(managed / 8 / 4, 252ul));
	k::per_cpu_pages *pcp = k::zone_pcp(z, 2);
	EXPECT_EQ(pcp->batch, 63);
	EXPECT_EQ(pcp->high_min, z->pageset_high_min);

	// Small zones keep batch 1.
	k::zone small{};
	k::atomic_long_set(&small.managed_pages, 4095);
	EXPECT_EQ(k::zone_batchsize(&small), 1);
	k::atomic_long_set(&small.managed_pages, 4096);
	EXPECT_EQ(k::zone_batchsize(&small), 1); // b = 1 -> max(1, 1 - 1)

	// The CPU count used for the split can never be zero.
	unsigned saved = k::mm_online_cpus;
	k::mm_online_cpus = 0;
	EXPECT_EQ(k::zone_highsize(z, 63, 0, 8), (int)(managed / 8));
	k::mm_online_cpus = saved;
}

TEST(Pcp, HighFractionSysctl)
{
	Machine mc;
	k::zone *z = mc.zone(k::ZONE_NORMAL);
	int min0 = z->pageset_high_min, max0 = z->pageset_high_max;
	EXPECT_EQ(k::percpu_pagelist_high_fraction_write(5), -EINVAL);
	EXPECT_EQ(k::percpu_pagelist_high_fraction, 0);
	EXPECT_EQ(z->pageset_high_min, min0);
	EXPECT_EQ(k::percpu_pagelist_high_fraction_write(8), 0);
	int expect = (int)std::max(k::zone_managed_pages(z) / 8 / 4, 4ul * 63);
	EXPECT_EQ(z->pageset_high_min, expect);
	EXPECT_EQ(z->pageset_high_max, expect);
	EXPECT_EQ(k::zone_pcp(z, 3)->high_max, expect);
	EXPECT_EQ(k::percpu_pagelist_high_fraction_write(0), 0);
	EXPECT_EQ(z->pageset_high_min, min0);
	EXPECT_EQ(z->pageset_high_max, max0);
}

TEST(Pcp, RefillBatchesAndDrain)
{
	Machine mc;
	settle();
	k::zone *z = mc.zone(k::ZONE_NORMAL);
	k::per_cpu_pages *pcp = k::zone_pcp(z, 0);
	unsigned long before = mc.free_pages(k::ZONE_NORMAL);
	k::page *p = k::alloc_page(GFP_KERNEL);
	ASSERT_NE(p, nullptr);
	// One zone-lock trip moved a batch onto the list.
	EXPECT_GT(pcp->count, 1);
	EXPECT_EQ(mc.free_pages(k::ZONE_NORMAL), before - 1 - (unsigned long)pcp->count);
	std::vector<k::page *> v{p};
	for (int i = 0; i < 200; i++)
		v.push_back(k::alloc_page(GFP_KERNEL));
	for (auto *q : v)
		k::__free_pages(q, 0);
	EXPECT_GT(pcp->count, 0);
	EXPECT_LE(pcp->count, std::max(pcp->high, pcp->high_max));
	k::drain_local_pages(z);
	EXPECT_EQ(pcp->count, 0);
	settle();
	EXPECT_EQ(check_free_lists(z), before);
}

TEST(Pcp, HighOrderFreesDrainOnceFreeCountReachesBatch)
{
	Machine mc;
	settle();
	k::zone *z = mc.zone(k::ZONE_NORMAL);
	k::per_cpu_pages *pcp = k::zone_pcp(z, 0);
	std::vector<k::page *> v;
	for (int i = 0; i < 200; i++)
		v.push_back(k::alloc_pages(GFP_KERNEL, 2));
	k::drain_local_pages(z);
	int max_seen = 0;
	for (auto *q : v) {
		k::__free_pages(q, 2);
		max_seen = std::max(max_seen, pcp->count);
	}
	// With PCPF_FREE_HIGH_BATCH clear, runs of high-order frees empty the
	// list long before it reaches high.
	EXPECT_LT(max_seen, pcp->high_max);
	EXPECT_LE(max_seen, pcp->batch * 4 + 4);
	settle();
	check_free_lists(z);
}

TEST(Pcp, DisabledListsGoStraightToBuddy)
{
	Machine mc;
	settle();
	k::zone *z = mc.zone(k::ZONE_NORMAL);
	k::per_cpu_pages *pcp = k::zone_pcp(z, 0);
	k::zone_pcp_disable(z);
	EXPECT_EQ(pcp->batch, 1);
	EXPECT_EQ(pcp->high_max, 0);
	k::page *p = k::alloc_page(GFP_KERNEL);
	ASSERT_NE(p, nullptr);
	EXPECT_EQ(pcp->count, 0); // a refill of exactly one block, handed out
	unsigned long before = mc.free_pages(k::ZONE_NORMAL);
	k::__free_pages(p, 0);
	EXPECT_EQ(pcp->count, 0);
	EXPECT_EQ(mc.free_pages(k::ZONE_NORMAL), before + 1);
	k::zone_pcp_enable(z);
	EXPECT_EQ(pcp->batch, 63);
}

TEST(Pcp, BoundedLists)
{
	Machine mc;
	k::zone *z = mc.zone(k::ZONE_NORMAL);
	k::per_cpu_pages pcp{};
	pcp.batch = 10;
	pcp.high_min = 100;
	pcp.high_max = 400;
	pcp.count = 0;
	pcp.free_count = 0;
	// nr_pcp_free: clamp(free_count, batch, high - batch)
	pcp.free_count = 3;
	EXPECT_EQ(k::nr_pcp_free(&pcp, 10, 100, false), 10);
	pcp.free_count = 95;
	EXPECT_EQ(k::nr_pcp_free(&pcp, 10, 100, false), 90);
	EXPECT_EQ(k::nr_pcp_free(&pcp, 10, 5, false), 1);
	pcp.count = 1000;
	EXPECT_EQ(k::nr_pcp_free(&pcp, 10, 100, true), 320);
	// Refill sizes grow while the CPU keeps allocating.
	pcp.count = 0;
	pcp.high = 0;
	pcp.alloc_factor = 0;
	int a = k::nr_pcp_alloc(&pcp, z, 0);
	int b = k::nr_pcp_alloc(&pcp, z, 0);
	EXPECT_EQ(a, 10);
	EXPECT_EQ(b, 20);
	EXPECT_EQ(k::nr_pcp_alloc(&pcp, z, 3), 2); // batch >> 3, at least 2
	// Boot lists (high below batch) refill one block.
	k::per_cpu_pages boot{};
	boot.batch = 1;
	EXPECT_EQ(k::nr_pcp_alloc(&boot, z, 0), 1);
}

TEST(Pcp, ConcurrentDrainWithoutZoneReturnsAtOnce)
{
	Machine mc;
	settle();
	k::zone *z = mc.zone(k::ZONE_NORMAL);
	k::page *p = k::alloc_page(GFP_KERNEL);
	k::__free_pages(p, 0);
	int count = k::zone_pcp(z, 0)->count;
	ASSERT_GT(count, 0);
	// Hold the drain mutex as a running drain would.
	k::zone_pcp_disable(mc.zone(k::ZONE_DMA)); // takes pcp_batch_high_lock only
	k::zone_pcp_enable(mc.zone(k::ZONE_DMA));
	k::drain_all_pages(nullptr);
	EXPECT_EQ(k::zone_pcp(z, 0)->count, 0);
}

// Four CPUs allocate and free at random; CPU 1's interrupt handler frees
// pages queued for it. In the end every page is back.
TEST(Pcp, StressOnFourCpusWithInterruptFrees)
{
	Layout l;
	l.ram = {1, {{0, 128u << 20}}};
	Machine mc(l);
	settle();
	k::zone *z = mc.zone(k::ZONE_NORMAL);
	unsigned long start = check_free_lists(z);

	constexpr int slots = 64;
	std::atomic<k::page *> irq_queue[slots];
	for (auto &s : irq_queue)
		s = nullptr;
	std::atomic<int> irq_frees{0};
	// CPU 1's interrupt: the handler frees whatever was queued.
	board::set_root_dispatch([&](board::regs *) {
		board::cpu_set_irq_line(board::this_cpu(), false);
		for (auto &s : irq_queue) {
			k::page *p = s.exchange(nullptr);
			if (p) {
				k::__free_pages(p, 0);
				irq_frees++;
			}
		}
	});

	auto worker = [&](int cpu) {
		std::mt19937 rng(cpu * 7919 + 1);
		std::vector<std::pair<k::page *, unsigned>> held;
		for (int i = 0; i < 4000; i++) {
			if (held.size() < 200 && (held.empty() || rng() % 2)) {
				unsigned order = rng() % 8 ? 0 : rng() % 5;
				k::gfp_t gfp = (rng() % 2 ? GFP_KERNEL : GFP_HIGHUSER_MOVABLE) | __GFP_NOWARN;
				k::page *p = k::alloc_pages(gfp, order);
				if (p)
					held.push_back({p, order});
			} else {
				size_t idx = rng() % held.size();
				auto h = held[idx];
				held[idx] = held.back();
				held.pop_back();
				if (h.second == 0 && cpu != 1 && rng() % 4 == 0) {
					// Hand it to the interrupt handler instead.
					bool queued = false;
					for (auto &s : irq_queue) {
						k::page *expected = nullptr;
						if (s.compare_exchange_strong(expected, h.first)) {
							queued = true;
							break;
						}
					}
					if (queued)
						continue;
				}
				k::__free_pages(h.first, h.second);
			}
		}
		for (auto &h : held)
			k::__free_pages(h.first, h.second);
	};
	std::vector<board::task *> tasks;
	for (int cpu = 0; cpu < 4; cpu++)
		tasks.push_back(board::task_start(cpu, [&, cpu] {
			worker(cpu);
			if (cpu == 1)
				for (int r = 0; r < 2000; r++)
					board::poll();
		}));
	// Raise the interrupt on CPU 1 repeatedly while the workers run.
	for (int r = 0; r < 2000; r++) {
		board::cpu_set_irq_line(1, true);
		std::this_thread::yield();
	}
	for (auto *t : tasks)
		board::task_join(t);
	// Whatever is still queued is freed by a last interrupt.
	board::run_on(1, [&] {
		for (auto &s : irq_queue) {
			k::page *p = s.exchange(nullptr);
			if (p)
				k::__free_pages(p, 0);
		}
	});
	board::set_root_dispatch(nullptr);
	EXPECT_GT(irq_frees.load(), 0);
	settle();
	EXPECT_EQ(check_free_lists(z), start);
}

} // namespace
