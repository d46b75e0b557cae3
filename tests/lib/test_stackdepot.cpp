// Stack depot: deduplication, truncation, reference-counted records and
// their reuse after a grace period, handle checks and the "stats" text, on
// the real page allocator of the hosted board.
#include <gtest/gtest.h>
#include <string>
#include <vector>
#include "../mm/page_alloc_fixture.h"
#include "board/board.h"
#include "fakes/debugfs_fake.h"
#include "fakes/fakes.h"
#include "support/rcu.h"
#include "support/kernel_memory.h"
#include "fakes/stacktrace_fake.h"
#include "morva/log2.h"
#include "morva/stackdepot.h"

namespace k = kernel;

namespace {

// A stack of n return addresses, distinct per tag.
std::vector<unsigned long> stack_of(unsigned n, unsigned long tag)
{
	std::vector<unsigned long> v(n);
	for (unsigned i = 0; i < n; i++)
		v[i] = 0xc0100000ul + tag * 0x1000 + i * 4;
	return v;
}

k::depot_stack_handle_t save(std::vector<unsigned long> s, k::depot_flags_t flags = k::STACK_DEPOT_FLAG_CAN_ALLOC)
{
	return k::stack_depot_save_flags(s.data(), (unsigned)s.size(), GFP_KERNEL, flags);
}

std::vector<unsigned long> fetch(k::depot_stack_handle_t h)
{
	unsigned long *e = nullptr;
	unsigned n = k::stack_depot_fetch(h, &e);
	if (!n) {
		EXPECT_EQ(e, nullptr);
		return {};
	}
	return std::vector<unsigned long>(e, e + n);
}

// The page allocator stays up for the whole program; each test starts from
// an empty depot with its late-initialised table.
class StackDepot : public ::testing::Test {
protected:
	static mmtest::Machine *machine;
	static void SetUpTestSuite()
	{
		machine = new mmtest::Machine();
		// Kernel stacks (RCU's kernel threads) are mapped into the vmalloc
		// area: the kernel's tables in the reserved image place.
		morva_test::boot_kernel_tables(board::raspi2b_ram.banks[0].base);
	}
	static void TearDownTestSuite()
	{
		k::stack_depot_hosted_reset();
		delete machine;
		machine = nullptr;
	}
	void SetUp() override
	{
		k::stack_depot_hosted_reset();
		fakes::reset_debugfs();
		fakes::set_irqentry_range(0, 0);
		ASSERT_EQ(k::stack_depot_init(), 0);
		fakes::reset_warnings();
	}
	void TearDown() override { morva_test::rcu_barrier(); }

	std::string stats() { return fakes::debugfs_read("stackdepot/stats"); }
	long counter(const char *name)
	{
		std::string s = stats(), key = std::string(name) + ": ";
		size_t p = s.find(key);
		EXPECT_NE(p, std::string::npos) << name;
		return p == std::string::npos ? -1 : std::stol(s.substr(p + key.size()));
	}
};
mmtest::Machine *StackDepot::machine = nullptr;

TEST_F(StackDepot, SavesEachStackOnce)
{
	ASSERT_EQ(k::depot_debugfs_init(), 0);
	auto a = stack_of(5, 1), b = stack_of(5, 2);
	k::depot_stack_handle_t ha = save(a);
	ASSERT_NE(ha, 0u);
	EXPECT_EQ(save(a), ha);
	EXPECT_EQ(k::stack_depot_save(a.data(), 5, GFP_KERNEL), ha);
	k::depot_stack_handle_t hb = save(b);
	ASSERT_NE(hb, 0u);
	EXPECT_NE(hb, ha);
	// A prefix is a different stack.
	k::depot_stack_handle_t hp = save(stack_of(4, 1));
	EXPECT_NE(hp, ha);
	EXPECT_EQ(fetch(ha), a);
	EXPECT_EQ(fetch(hb), b);
	EXPECT_EQ(counter("persistent_count"), 3);
	EXPECT_EQ(k::stack_depot_get_extra_bits(ha), 0u);
	EXPECT_EQ(fakes::warn_count(), 0);

	// Persistent records never go away.
	EXPECT_EQ(k::__stack_depot_get_stack_record(ha)->count.refs.counter, REFCOUNT_SATURATED);
	EXPECT_EQ(k::__stack_depot_get_stack_record(0), nullptr);

	// Printing goes through the stack-trace printers with the entries.
	k::stack_depot_print(hb);
	EXPECT_EQ(fakes::last_printed_trace().entries, b);
	EXPECT_EQ(fakes::last_printed_trace().spaces, 0);
	char buf[256];
	int n = k::stack_depot_snprint(ha, buf, sizeof(buf), 2);
	EXPECT_EQ(std::string(buf, n), "  0xc0101000\n  0xc0101004\n  0xc0101008\n  0xc010100c\n  0xc0101010\n");
	int printed = fakes::printed_traces();
	k::stack_depot_print(0);
	EXPECT_EQ(fakes::printed_traces(), printed);
	EXPECT_EQ(k::stack_depot_snprint(0, buf, sizeof(buf), 0), 0);
}

TEST_F(StackDepot, LongStacksKeepTheirFirst64Entries)
{
	auto s = stack_of(100, 3);
	k::depot_stack_handle_t h = save(s);
	ASSERT_NE(h, 0u);
	std::vector<unsigned long> first(s.begin(), s.begin() + 64);
	EXPECT_EQ(fetch(h), first);
	// The cut stack is the same stack.
	EXPECT_EQ(save(first), h);
	EXPECT_EQ(save(stack_of(200, 3)), h);
	// Nothing for an empty stack.
	EXPECT_EQ(k::stack_depot_save_flags(s.data(), 0, GFP_KERNEL, k::STACK_DEPOT_FLAG_CAN_ALLOC), 0u);
}

TEST_F(StackDepot, InterruptedCodeBehindTheIrqEntryIsDropped)
{
	auto a = stack_of(10, 4), b = stack_of(10, 4);
	// Entry 3 lies in the interrupt-entry code; the frames behind it differ.
	fakes::set_irqentry_range(a[3], a[3] + 4);
	for (unsigned i = 4; i < 10; i++)
		b[i] += 0x80000;
	k::depot_stack_handle_t h = save(a);
	ASSERT_NE(h, 0u);
	EXPECT_EQ(save(b), h);
	EXPECT_EQ(fetch(h), std::vector<unsigned long>(a.begin(), a.begin() + 4));
}

TEST_F(StackDepot, ExtraBitsBelongToTheCaller)
{
	EXPECT_EQ(k::stack_depot_set_extra_bits(0, 0x1f), 0u);
	auto s = stack_of(7, 5);
	k::depot_stack_handle_t h = save(s);
	ASSERT_NE(h, 0u);
	k::depot_stack_handle_t x = k::stack_depot_set_extra_bits(h, 0x15);
	EXPECT_EQ(x & 0x07ffffffu, h);
	EXPECT_EQ(x >> 27, 0x15u);
	EXPECT_EQ(k::stack_depot_get_extra_bits(x), 0x15u);
	EXPECT_EQ(fetch(x), s);
	EXPECT_EQ(k::stack_depot_set_extra_bits(x, 0), h);
	// The depot hands out handles with the extra bits clear.
	EXPECT_EQ(save(s), h);
}

TEST_F(StackDepot, ReferenceCountedRecordsAreReusedAfterAGracePeriod)
{
	ASSERT_EQ(k::depot_debugfs_init(), 0);
	constexpr k::depot_flags_t GET = k::STACK_DEPOT_FLAG_CAN_ALLOC | k::STACK_DEPOT_FLAG_GET;
	auto s = stack_of(6, 6);
	k::depot_stack_handle_t h = save(s, GET);
	ASSERT_NE(h, 0u);
	EXPECT_EQ(save(s, GET), h);
	EXPECT_EQ(k::__stack_depot_get_stack_record(h)->count.refs.counter, 2);
	EXPECT_EQ(counter("refcounted_allocations"), 1);
	EXPECT_EQ(counter("refcounted_in_use"), 1);

	k::stack_depot_put(h);
	EXPECT_EQ(fetch(h), s);
	k::stack_depot_put(h);
	EXPECT_EQ(counter("refcounted_frees"), 1);
	EXPECT_EQ(counter("refcounted_in_use"), 0);
	EXPECT_EQ(counter("freelist_size"), 1);
	EXPECT_EQ(fakes::warn_count(), 0);

	// Gone: the lookup warns and finds nothing.
	EXPECT_TRUE(fetch(h).empty());
	EXPECT_EQ(fakes::last_warn().text, "corrupt handle or use after stack_depot_put()\n");
	EXPECT_EQ(fakes::last_warn().file, "lib/stackdepot");

	// Saving it again makes a new record: the freed one waits for its
	// grace period.
	k::depot_stack_handle_t h2 = save(s, GET);
	ASSERT_NE(h2, 0u);
	EXPECT_NE(h2, h);
	EXPECT_EQ(counter("freelist_size"), 1);

	morva_test::synchronize_rcu();
	auto t = stack_of(40, 7);
	k::depot_stack_handle_t h3 = save(t, GET);
	EXPECT_EQ(h3, h); // the freed record, now holding another stack
	EXPECT_EQ(fetch(h3), t);
	EXPECT_EQ(counter("freelist_size"), 0);
	EXPECT_EQ(counter("refcounted_allocations"), 3);
	EXPECT_EQ(counter("refcounted_in_use"), 2);
	// Reference-counted records always take the 64-entry size.
	union k::handle_parts p2 = {.handle = h2}, p3 = {.handle = h3};
	EXPECT_EQ(p2.pool_index_plus_1, 1u);
	EXPECT_EQ(p2.offset * 16u, 288u);
	EXPECT_EQ(p3.offset, 0u);
}

TEST_F(StackDepot, UnbalancedPutWarnsAndChangesNothing)
{
	ASSERT_EQ(k::depot_debugfs_init(), 0);
	constexpr k::depot_flags_t GET = k::STACK_DEPOT_FLAG_CAN_ALLOC | k::STACK_DEPOT_FLAG_GET;
	k::depot_stack_handle_t h = save(stack_of(3, 8), GET);
	k::depot_stack_handle_t keep = save(stack_of(3, 9), GET);
	ASSERT_NE(h, 0u);
	k::stack_depot_put(h);
	std::string before = stats();
	auto *rec = reinterpret_cast<k::stack_record *>(
		(char *)k::__stack_depot_get_stack_record(keep) - ((k::handle_parts){.handle = keep}.offset -
								     (k::handle_parts){.handle = h}.offset) * 16);
	fakes::reset_warnings();

	k::stack_depot_put(h);
	EXPECT_EQ(fakes::last_warn().text, "corrupt handle or unbalanced stack_depot_put()\n");
	// The freed record's count stays 0 and it is not freed twice.
	EXPECT_EQ(rec->count.refs.counter, 0);
	EXPECT_EQ(stats(), before);

	// A handle into a pool that does not exist.
	fakes::reset_warnings();
	k::stack_depot_put(0x63 | (5u << 17));
	EXPECT_EQ(fakes::warn_count(), 2);
	EXPECT_EQ(fakes::last_warn().text, "corrupt handle or unbalanced stack_depot_put()\n");
	EXPECT_EQ(stats(), before);
	EXPECT_EQ(k::__stack_depot_get_stack_record(keep)->count.refs.counter, 1);
	// Handle 0 is no stack.
	fakes::reset_warnings();
	k::stack_depot_put(0);
	EXPECT_EQ(fakes::warn_count(), 0);
}

TEST_F(StackDepot, HandlesOutsideThePoolsAreRefused)
{
	ASSERT_NE(save(stack_of(4, 10)), 0u);
	// Pool index 99 (stored as 100) with one pool in use.
	unsigned long *e = reinterpret_cast<unsigned long *>(1);
	EXPECT_EQ(k::stack_depot_fetch(100 | (3u << 17), &e), 0u);
	EXPECT_EQ(e, nullptr);
	EXPECT_EQ(fakes::warn_count(), 2);
	EXPECT_EQ(fakes::last_warn().text, "corrupt handle or use after stack_depot_put()\n");
	fakes::reset_warnings();
	EXPECT_EQ(k::__stack_depot_get_stack_record(100 | (3u << 17)), nullptr);
	EXPECT_EQ(fakes::last_warn().text, "pool index 99 out of bounds (1) for stack id 00060064\n");
	EXPECT_EQ(k::stack_depot_fetch(0, &e), 0u);
	EXPECT_EQ(e, nullptr);
}

TEST_F(StackDepot, RefusesUnknownDepotFlags)
{
	auto s = stack_of(4, 11);
	EXPECT_EQ(save(s, k::STACK_DEPOT_FLAG_CAN_ALLOC | 4u), 0u);
	EXPECT_EQ(fakes::warn_count(), 1);
	EXPECT_EQ(fakes::last_warn().file, "lib/stackdepot");
	// Without leave to allocate, the first save has no pool to carve from.
	EXPECT_EQ(save(s, 0), 0u);
	k::depot_stack_handle_t h = save(s);
	ASSERT_NE(h, 0u);
	// Once stored, a save that may not allocate still finds it.
	EXPECT_EQ(save(s, 0), h);
}

TEST_F(StackDepot, StatsText)
{
	ASSERT_EQ(k::depot_debugfs_init(), 0);
	const fakes::debugfs_entry *e = fakes::debugfs_lookup("stackdepot/stats");
	ASSERT_NE(e, nullptr);
	EXPECT_EQ(e->mode, 0444u);
	ASSERT_NE(fakes::debugfs_lookup("stackdepot"), nullptr);
	EXPECT_TRUE(fakes::debugfs_lookup("stackdepot")->dir);
	EXPECT_EQ(stats(), "pools: 0\nrefcounted_allocations: 0\nrefcounted_frees: 0\nrefcounted_in_use: 0\n"
			   "freelist_size: 0\npersistent_count: 0\npersistent_bytes: 0\n");

	constexpr k::depot_flags_t GET = k::STACK_DEPOT_FLAG_CAN_ALLOC | k::STACK_DEPOT_FLAG_GET;
	save(stack_of(3, 12));   // 24 + 12 -> 48 bytes
	save(stack_of(10, 13));  // 24 + 40 -> 64 bytes
	save(stack_of(100, 14)); // 64 entries: 24 + 256 -> 288 bytes
	save(stack_of(3, 12));
	k::depot_stack_handle_t r = save(stack_of(2, 15), GET);
	save(stack_of(2, 16), GET);
	k::stack_depot_put(r);
	const char *want = "pools: 1\nrefcounted_allocations: 2\nrefcounted_frees: 1\nrefcounted_in_use: 1\n"
			   "freelist_size: 1\npersistent_count: 3\npersistent_bytes: 400\n";
	EXPECT_EQ(stats(), want);
	// Read a few bytes at a time, the text is the same.
	EXPECT_EQ(fakes::debugfs_read("stackdepot/stats", 5), want);
}

TEST_F(StackDepot, DisabledDepotStoresNothing)
{
	char one[] = "1", zero[] = "0", bad[] = "x";
	auto s = stack_of(4, 17);
	k::depot_stack_handle_t h = save(s);
	ASSERT_NE(h, 0u);
	EXPECT_EQ(k::disable_stack_depot(bad), -EINVAL);
	ASSERT_EQ(k::disable_stack_depot(one), 0);
	EXPECT_EQ(save(stack_of(4, 18)), 0u);
	EXPECT_EQ(save(s), 0u);
	unsigned long *e;
	EXPECT_EQ(k::stack_depot_fetch(h, &e), 0u);
	EXPECT_EQ(e, nullptr);
	EXPECT_EQ(k::depot_debugfs_init(), 0);
	EXPECT_EQ(fakes::debugfs_entries(), 0);
	EXPECT_EQ(fakes::warn_count(), 0);
	{
		mmtest::LogConsole log;
		EXPECT_EQ(k::stack_depot_early_init(), 0);
		EXPECT_TRUE(log.has("stackdepot: disabled\n")) << log.out;
	}
	ASSERT_EQ(k::disable_stack_depot(zero), 0);
	EXPECT_EQ(fetch(h), s);
}

TEST_F(StackDepot, EarlyInitOnlyWhenRequested)
{
	k::stack_depot_hosted_reset();
	mmtest::LogConsole log;
	// Not requested: no table, so nothing is stored.
	EXPECT_EQ(k::stack_depot_early_init(), 0);
	EXPECT_FALSE(log.has("stackdepot:")) << log.out;
	EXPECT_EQ(save(stack_of(3, 19)), 0u);
	EXPECT_EQ(fakes::warn_count(), 0);
	// Twice, or a request after it ran, is a caller error.
	EXPECT_EQ(k::stack_depot_early_init(), 0);
	EXPECT_EQ(fakes::warn_count(), 1);
	k::stack_depot_request_early_init();
	EXPECT_EQ(fakes::warn_count(), 2);
	// The late initialisation sizes the table from free memory.
	ASSERT_EQ(k::stack_depot_init(), 0);
	unsigned long want = k::roundup_pow_of_two(k::nr_free_buffer_pages()) / 4;
	want = want < 4096 ? 4096 : want > (1ul << 20) ? (1ul << 20) : want;
	EXPECT_TRUE(log.has("stackdepot: allocating hash table of " + std::to_string(want) + " entries via kvcalloc\n"))
		<< log.out;
	EXPECT_NE(save(stack_of(3, 19)), 0u);
}

TEST_F(StackDepot, ConcurrentSavesAgree)
{
	ASSERT_EQ(k::depot_debugfs_init(), 0);
	constexpr int N = 300, T = 4;
	static k::depot_stack_handle_t got[T][N];
	std::vector<board::task *> tasks;
	board::barrier start(T);
	for (int t = 0; t < T; t++)
		tasks.push_back(board::task_start(t, [t, &start] {
			start.wait();
			for (int i = 0; i < N; i++) {
				// Each task walks the stacks in its own order.
				static constexpr int step[T] = {1, 7, 11, 13};
				int j = (i * step[t] + t * 37) % N;
				auto s = stack_of(8 + j % 50, 100 + j);
				got[t][j] = k::stack_depot_save(s.data(), (unsigned)s.size(), GFP_KERNEL);
			}
		}));
	for (auto *t : tasks)
		board::task_join(t);
	for (int j = 0; j < N; j++) {
		ASSERT_NE(got[0][j], 0u) << j;
		for (int t = 1; t < T; t++)
			EXPECT_EQ(got[t][j], got[0][j]) << t << " " << j;
		EXPECT_EQ(fetch(got[0][j]), stack_of(8 + j % 50, 100 + j));
	}
	EXPECT_EQ(counter("persistent_count"), N);
}

TEST_F(StackDepot, FullDepotRefusesNewStacksOnce)
{
	// Every new 64-entry stack takes 288 bytes: 56 to a 16 KiB pool.
	std::vector<unsigned long> s(64);
	auto fill = [&s](unsigned long n) {
		for (unsigned i = 0; i < 64; i++)
			s[i] = 0xc0000000ul + i;
		s[0] = n;
		s[1] = n * 2654435761ul;
	};
	k::depot_stack_handle_t first = 0, last = 0;
	unsigned long n = 1;
	for (;; n++) {
		fill(n);
		k::depot_stack_handle_t h = k::stack_depot_save(s.data(), 64, GFP_KERNEL);
		if (!h)
			break;
		if (!first)
			first = h;
		last = h;
		ASSERT_LT(n, 8192ul * 57) << "the depot does not stop at 8192 pools";
	}
	EXPECT_EQ(n - 1, 8192ul * 56);
	EXPECT_EQ(fakes::warn_count(), 1);
	EXPECT_EQ(fakes::last_warn().text, "Stack depot reached limit capacity");
	// Later saves fail quietly; stored stacks still resolve.
	fill(n + 1);
	EXPECT_EQ(k::stack_depot_save(s.data(), 64, GFP_KERNEL), 0u);
	EXPECT_EQ(fakes::warn_count(), 1);
	fill(1);
	EXPECT_EQ(fetch(first), s);
	EXPECT_EQ(k::stack_depot_save(s.data(), 64, GFP_KERNEL), first);
	fill(n - 1);
	EXPECT_EQ(fetch(last), s);
	union k::handle_parts p = {.handle = last};
	EXPECT_EQ(p.pool_index_plus_1, 8192u);
}

} // namespace
