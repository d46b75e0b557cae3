// Per-CPU variables and the per-CPU allocator: static per-CPU data, the
// accessors, allocation and freeing through the first chunk, the request
// checks, the chunk maps with their block summaries, the first-chunk layout
// and its dump, the address queries, and dynamic chunks on a test backend.
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <cstring>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>
#include "board/board.h"
#include "fakes/fakes.h"
#include "morva/console.h"
#include "morva/percpu.h"
#include "morva/memblock.h"
#include "morva/printk.h"
#include "../../mm/percpu-internal.h"

namespace k = kernel;

namespace kernel {
DEFINE_PER_CPU(int, test_pcpu_counter);
DEFINE_PER_CPU(unsigned long long, test_pcpu_wide) = 7;
} // namespace kernel

namespace {

constexpr int BB = PCPU_BITMAP_BLOCK_BITS;

// A console that keeps what the kernel printed.
struct LogConsole {
	k::console con{};
	std::string out;
	static LogConsole *self(k::console *c) { return (LogConsole *)((char *)c - __builtin_offsetof(LogConsole, con)); }
	static void write(k::console *c, const char *s, unsigned n) { self(c)->out.append(s, n); }
	LogConsole()
	{
		strncpy(con.name, "pcputest", sizeof(con.name) - 1);
		con.write = write;
		con.flags = k::CON_ENABLED;
		con.index = -1;
		k::printk_time = false;
		console_loglevel = 8;
		k::register_console(&con);
	}
	~LogConsole()
	{
		k::unregister_console(&con);
		k::printk_time = true;
	}
	bool has(const std::string &s) const { return out.find(s) != std::string::npos; }
};

} // namespace

// ---------------------------------------------------------------------------
// Static per-CPU variables and the accessors.

TEST(PercpuStatic, EachCpuHasItsOwnCopyWithTheInitialValue)
{
	std::set<void *> copies;
	for (unsigned cpu = 0; cpu < k::NR_CPUS; cpu++) {
		copies.insert(per_cpu_ptr(&k::test_pcpu_counter, cpu));
		EXPECT_EQ(per_cpu(k::test_pcpu_wide, cpu), 7u) << cpu;
		EXPECT_TRUE(k::is_kernel_percpu_address((unsigned long)per_cpu_ptr(&k::test_pcpu_counter, cpu)));
	}
	EXPECT_EQ(copies.size(), k::NR_CPUS);
	for (unsigned cpu = 0; cpu < k::NR_CPUS; cpu++)
		per_cpu(k::test_pcpu_counter, cpu) = (int)cpu * 10;
	for (unsigned cpu = 0; cpu < k::NR_CPUS; cpu++)
		EXPECT_EQ(per_cpu(k::test_pcpu_counter, cpu), (int)cpu * 10);
	// The section itself is no CPU's copy once the areas exist.
	EXPECT_NE((void *)&k::test_pcpu_counter, (void *)per_cpu_ptr(&k::test_pcpu_counter, 0));
	EXPECT_FALSE(k::is_kernel_percpu_address((unsigned long)&copies));
}

TEST(PercpuStatic, ThisCpuOperationsActOnTheRunningCpu)
{
	board::machine m;
	for (unsigned cpu = 0; cpu < k::NR_CPUS; cpu++)
		per_cpu(k::test_pcpu_counter, cpu) = 0;
	for (int cpu = 0; cpu < 4; cpu++)
		board::run_on(cpu, [cpu] {
			for (int i = 0; i <= cpu; i++)
				this_cpu_inc(k::test_pcpu_counter);
			this_cpu_add(k::test_pcpu_wide, 1ull << 40);
			this_cpu_sub(k::test_pcpu_wide, 1u);
			EXPECT_EQ(this_cpu_ptr(&k::test_pcpu_counter), per_cpu_ptr(&k::test_pcpu_counter, cpu));
			EXPECT_EQ(this_cpu_cmpxchg(k::test_pcpu_counter, cpu + 1, 100), cpu + 1);
			EXPECT_EQ(__this_cpu_read(k::test_pcpu_counter), 100);
			EXPECT_EQ(raw_cpu_xchg(k::test_pcpu_counter, cpu + 1), 100);
		});
	for (unsigned cpu = 0; cpu < k::NR_CPUS; cpu++) {
		EXPECT_EQ(per_cpu(k::test_pcpu_counter, cpu), (int)cpu + 1);
		EXPECT_EQ(per_cpu(k::test_pcpu_wide, cpu), 7ull + (1ull << 40) - 1);
		per_cpu(k::test_pcpu_wide, cpu) = 7;
	}
}

TEST(PercpuStatic, CanonicalAddressIsTheBootCpuCopy)
{
	unsigned long can = 0;
	char *cpu2 = (char *)per_cpu_ptr(&k::test_pcpu_counter, 2);
	ASSERT_TRUE(k::__is_kernel_percpu_address((unsigned long)cpu2 + 1, &can));
	EXPECT_EQ(can, (unsigned long)per_cpu_ptr(&k::test_pcpu_counter, 0) + 1);
}

// ---------------------------------------------------------------------------
// Allocation through the first chunk.

TEST(PercpuAlloc, AreasAreZeroedPerCpuAndReused)
{
	auto *p = alloc_percpu(unsigned long long);
	ASSERT_NE(p, nullptr);
	EXPECT_TRUE((unsigned long)p % alignof(unsigned long long) == 0);
	for (unsigned cpu = 0; cpu < k::NR_CPUS; cpu++) {
		EXPECT_EQ(*per_cpu_ptr(p, cpu), 0u);
		*per_cpu_ptr(p, cpu) = 0x1111ull * (cpu + 1);
	}
	auto *q = alloc_percpu(unsigned long long);
	ASSERT_NE(q, nullptr);
	EXPECT_NE(p, q);
	for (unsigned cpu = 0; cpu < k::NR_CPUS; cpu++)
		EXPECT_EQ(*per_cpu_ptr(p, cpu), 0x1111ull * (cpu + 1));
	k::free_percpu(p);
	// The freed area comes back zeroed in every copy.
	auto *r = alloc_percpu(unsigned long long);
	EXPECT_EQ(r, p);
	for (unsigned cpu = 0; cpu < k::NR_CPUS; cpu++)
		EXPECT_EQ(*per_cpu_ptr(r, cpu), 0u);
	k::free_percpu(r);
	k::free_percpu(q);
	k::free_percpu(nullptr);
}

TEST(PercpuAlloc, RequestChecks)
{
	struct {
		size_t size, align;
		k::gfp_t gfp;
		bool ok, warns;
	} cases[] = {
		{0, 4, GFP_KERNEL, false, true},
		{32772, 4, GFP_KERNEL, false, true},
		{0, 4, GFP_KERNEL | __GFP_NOWARN, false, false},
		{32772, 4, GFP_KERNEL | __GFP_NOWARN, false, false},
		{8, 8192, GFP_KERNEL, false, true},
		{8, 12, GFP_KERNEL, false, true},
		{6, 2, GFP_KERNEL, true, false}, // align 2 is taken as 4
		{8, 4096, GFP_KERNEL, true, false},
	};
	for (auto &c : cases) {
		fakes::reset_warnings();
		void *p = k::pcpu_alloc_noprof(c.size, c.align, false, c.gfp);
		EXPECT_EQ(p != nullptr, c.ok) << c.size << "/" << c.align;
		EXPECT_EQ(fakes::warn_count() > 0, c.warns) << c.size << "/" << c.align;
		if (p) {
			EXPECT_EQ((unsigned long)p % (c.align < 4 ? 4 : c.align), 0u);
			k::free_percpu(p);
		}
	}
}

TEST(PercpuAlloc, FirstChunkExhaustionFailsWithoutDynamicChunks)
{
	LogConsole log;
	std::vector<void *> got;
	for (;;) {
		void *p = k::__alloc_percpu(1024, 4);
		if (!p)
			break;
		got.push_back(p);
		ASSERT_LT(got.size(), 64u);
	}
	EXPECT_GE(got.size() * 1024, (size_t)PERCPU_DYNAMIC_EARLY_SIZE - 1024);
	EXPECT_TRUE(log.has("percpu: allocation failed, size=1024 align=4 atomic=0, failed to allocate new chunk"))
		<< log.out;
	for (void *p : got)
		k::free_percpu(p);
	void *p = k::__alloc_percpu(1024, 4);
	EXPECT_EQ(p, got[0]);
	k::free_percpu(p);
}
