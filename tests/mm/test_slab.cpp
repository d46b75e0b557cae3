// Slab caches: sizing rules, the per-CPU fast path under interrupts, partial
// lists, remote frees on several CPUs, and the cache registry with merging.
#include <gtest/gtest.h>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <set>
#include <thread>
#include <vector>
#include <signal.h>
#include <sys/mman.h>
#include "board/board.h"
#include "support/log_console.h"
#include "morva/errno.h"
#include "morva/percpu.h"
#include "morva/slab.h"
#include "morva/slab_types.h"
#include "../../mm/slab.h"
#include "morva/mmzone.h"

namespace k = kernel;
using cache_t = struct k::kmem_cache;

namespace {

// Sizes a cache record the way creation does, without registering it.
struct sized {
	cache_t *s;
	sized(unsigned size, unsigned align, unsigned flags, void (*ctor)(void *) = nullptr)
	{
		k::kfree(k::kmalloc(1, GFP_KERNEL)); // brings the allocator up
		s = new cache_t{};
		struct k::kmem_cache_args args = {};
		args.align = align;
		args.ctor = ctor;
		EXPECT_EQ(k::do_kmem_cache_create(s, "sized", size, &args, flags), 0);
	}
	~sized()
	{
		k::__kmem_cache_release(s);
		delete s;
	}
};

void noop_ctor(void *) {}

long node_slabs(cache_t *s) { return k::atomic_long_read(&s->node[0]->nr_slabs); }

// Flushes every CPU's slabs of the cache on that CPU.
void flush_everywhere(cache_t *s)
{
	k::slab_run_on_cpu = [](int cpu, void (*fn)(void *), void *arg) { board::run_on(cpu, [=] { fn(arg); }); };
	k::flush_all_cpus_locked(s);
	k::slab_run_on_cpu = nullptr;
}

} // namespace

TEST(SlabSizing, WorkedExamples)
{
	{
		sized c(1, 8, 0);
		EXPECT_EQ(c.s->inuse, 4u);
		EXPECT_EQ(c.s->freepointer_offset, 0u);
		EXPECT_EQ(c.s->size, 8u);
		EXPECT_EQ(k::oo_order(c.s->order_objects), 0u);
		EXPECT_EQ(k::oo_objects(c.s->order_objects), 512u);
	}
	{
		sized c(100, 8, SLAB_RED_ZONE);
		EXPECT_EQ(c.s->inuse, 104u);
		EXPECT_EQ(c.s->freepointer_offset, 48u);
		EXPECT_EQ(c.s->left_redzone, 8u);
		EXPECT_EQ(c.s->size, 120u);
	}
	{
		sized c(5000, 8, 0);
		EXPECT_EQ(k::oo_order(c.s->order_objects), 3u);
		EXPECT_EQ(k::oo_objects(c.s->order_objects), 6u);
		EXPECT_EQ(c.s->min_partial, 6u);
		EXPECT_EQ(c.s->cpu_partial, 6u);
		EXPECT_EQ(c.s->cpu_partial_slabs, 2u);
		EXPECT_EQ(k::oo_order(c.s->min_order_objects), 1u); // two pages hold one object
	}
}

TEST(SlabSizing, FreePointerPlacement)
{
	struct row {
		unsigned size, flags;
		bool ctor;
		unsigned fp, slot;
	} rows[] = {
		{ 64, 0, false, 32, 64 },	      // inside, at the middle
		{ 64, 0, true, 64, 72 },	      // constructor: outside, slot grows
		{ 64, SLAB_POISON, false, 64, 72 },   // poisoning keeps the object intact
		{ 2, SLAB_RED_ZONE, false, 4, 24 },   // tiny red-zoned object: outside
		{ 30, 0, false, 12, 32 },
	};
	for (const row &r : rows) {
		SCOPED_TRACE(r.size);
		sized c(r.size, 8, r.flags, r.ctor ? noop_ctor : nullptr);
		EXPECT_EQ(c.s->freepointer_offset, r.fp);
		EXPECT_EQ(c.s->size, r.slot);
		EXPECT_EQ(k::metadata_offset(c.s), c.s->inuse + (r.fp == c.s->inuse ? 4u : 0u));
	}
}

TEST(SlabSizing, OrderLimitsAndObjectCap)
{
	// Objects per slab fit the 15-bit field; a shape with more is never chosen.
	for (unsigned size : { 8u, 16u, 24u, 100u, 192u, 1000u, 4096u, 8192u }) {
		int order = k::calc_slab_order(size);
		ASSERT_GE(order, 0);
		EXPECT_LE((4096u << order) / size, k::SLAB_MAX_OBJECTS) << size;
	}
	unsigned saved = k::zozu_min_order, saved_max = k::zozu_max_order;
	k::zozu_min_order = 10;
	k::zozu_max_order = 10;
	int order = k::calc_slab_order(8);
	EXPECT_LE((4096u << order) / 8, k::SLAB_MAX_OBJECTS);
	EXPECT_EQ((4096u << (order + 1)) / 8, 32768u); // the next order would overflow
	k::zozu_min_order = saved;
	k::zozu_max_order = saved_max;
}

TEST(SlabLayout, PointerInSlabAndObjectIndex)
{
	cache_t *s = k::kmem_cache_create("test_redzone", 100, 8, SLAB_RED_ZONE, nullptr);
	ASSERT_NE(s, nullptr);
	void *a = k::kmem_cache_alloc(s, GFP_KERNEL);
	void *b = k::kmem_cache_alloc(s, GFP_KERNEL);
	ASSERT_TRUE(a && b);
	struct k::slab *slab = k::virt_to_slab(a);
	ASSERT_NE(slab, nullptr);
	char *base = static_cast<char *>(k::slab_page_address(reinterpret_cast<struct k::page *>(slab)));
	// With a red zone the object sits left_redzone bytes into its slot.
	EXPECT_EQ((static_cast<char *>(a) - base) % s->size, s->left_redzone);
	EXPECT_TRUE(k::pointer_in_slab(s, slab, a));
	EXPECT_TRUE(k::pointer_in_slab(s, slab, nullptr));
	EXPECT_FALSE(k::pointer_in_slab(s, slab, static_cast<char *>(a) + 1));
	unsigned ia = k::object_index(s, slab, base + (static_cast<char *>(a) - base) / s->size * s->size);
	EXPECT_EQ(ia, (unsigned)((static_cast<char *>(a) - base) / s->size));
	EXPECT_EQ(k::object_index(s, slab, a), ia); // the red zone offset does not change the index
	k::kmem_cache_free(s, a);
	k::kmem_cache_free(s, b);
	k::kmem_cache_destroy(s);
}

TEST(SlabLayout, ObjectIndexMatchesDivision)
{
	// Odd slot sizes exercise the reciprocal; every object of a slab maps
	// back to its own slot.
	for (unsigned size : { 12u, 20u, 52u, 100u, 196u, 332u, 1000u, 3000u, 5000u }) {
		SCOPED_TRACE(size);
		cache_t *s = k::kmem_cache_create("test_index", size, 4, SLAB_NO_MERGE, nullptr);
		ASSERT_NE(s, nullptr);
		unsigned per = k::oo_objects(s->order_objects);
		std::vector<void *> objs;
		for (unsigned i = 0; i < per; i++)
			objs.push_back(k::kmem_cache_alloc(s, GFP_KERNEL));
		struct k::slab *slab = k::virt_to_slab(objs[0]);
		char *base = static_cast<char *>(k::slab_page_address(reinterpret_cast<struct k::page *>(slab)));
		for (void *o : objs) {
			if (k::virt_to_slab(o) != slab)
				continue;
			size_t off = static_cast<char *>(o) - base;
			ASSERT_EQ(k::object_index(s, slab, o), off / s->size);
			ASSERT_EQ(k::object_index(s, slab, static_cast<char *>(o) + s->size - 1), off / s->size);
		}
		for (void *o : objs)
			k::kmem_cache_free(s, o);
		k::kmem_cache_destroy(s);
	}
}

TEST(SlabAlloc, ObjectsAreAlignedDistinctAndConstructed)
{
	static int ctor_calls;
	ctor_calls = 0;
	cache_t *s = k::kmem_cache_create("test_ctor", 40, 0, SLAB_HWCACHE_ALIGN, [](void *p) {
		ctor_calls++;
		std::memset(p, 0x11, 40);
	});
	ASSERT_NE(s, nullptr);
	EXPECT_EQ(s->align, 64u);
	std::set<void *> seen;
	std::vector<void *> objs;
	for (int i = 0; i < 300; i++) {
		void *p = k::kmem_cache_alloc(s, GFP_KERNEL);
		ASSERT_NE(p, nullptr);
		EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % 64, 0u);
		EXPECT_TRUE(seen.insert(p).second);
		// The free pointer lies outside a constructed object: its bytes survive.
		EXPECT_EQ(static_cast<unsigned char *>(p)[39], 0x11);
		objs.push_back(p);
	}
	EXPECT_GE(ctor_calls, 300);
	for (void *p : objs)
		k::kmem_cache_free(s, p);
	k::kmem_cache_destroy(s);
}

// The interrupt comes between the fast path's read of the free list and its
// commit: the page of the object whose successor the fast path reads is made
// unreadable, and the fault taken there stands in for the interrupt (its
// handler frees an object to the same cache on this CPU, IRQs masked) before
// the read goes on.
TEST(SlabAlloc, InterruptBetweenReadAndCommitRetries)
{
	board::machine m;
	cache_t *s = k::kmem_cache_create("test_irq", 64, 0, SLAB_NO_MERGE, nullptr);
	ASSERT_NE(s, nullptr);
	void *held = k::kmem_cache_alloc(s, GFP_KERNEL);
	void *next_free = per_cpu_ptr(s->cpu_slab, 0)->freelist; // what the fast path reads next
	ASSERT_NE(next_free, nullptr);

	static cache_t *cache;
	static void *to_free;
	static char *page;
	static int entries;
	cache = s;
	to_free = held;
	page = (char *)((uintptr_t)next_free & ~(uintptr_t)(PAGE_SIZE - 1));
	entries = 0;
	struct sigaction sa = {}, old = {};
	sa.sa_flags = SA_SIGINFO;
	sa.sa_sigaction = [](int, siginfo_t *si, void *) {
		char *a = (char *)si->si_addr;
		if (a < page || a >= page + PAGE_SIZE)
			std::abort(); // a real fault
		mprotect(page, PAGE_SIZE, PROT_READ | PROT_WRITE);
		entries++;
		unsigned long f = k::arch_local_irq_save();
		k::kmem_cache_free(cache, to_free); // the handler frees to the same cache
		k::arch_local_irq_restore(f);
	};
	ASSERT_EQ(sigaction(SIGSEGV, &sa, &old), 0);
	ASSERT_EQ(mprotect(page, PAGE_SIZE, PROT_NONE), 0);
	void *got = k::kmem_cache_alloc(s, GFP_KERNEL);
	mprotect(page, PAGE_SIZE, PROT_READ | PROT_WRITE);
	sigaction(SIGSEGV, &old, nullptr);
	EXPECT_EQ(entries, 1);
	EXPECT_EQ(got, held);				    // the retry returns the freed object
	EXPECT_EQ(k::kmem_cache_alloc(s, GFP_KERNEL), next_free); // and the one read first is still free
	k::kmem_cache_free(s, got);
	k::kmem_cache_free(s, next_free);
	k::kmem_cache_destroy(s);
}

TEST(SlabPartial, EmptySlabsStayUntilMinPartialThenGo)
{
	cache_t *s = k::kmem_cache_create("test_partial", 1024, 0, SLAB_NO_MERGE, nullptr);
	ASSERT_NE(s, nullptr);
	unsigned per = k::oo_objects(s->order_objects);
	// Fill many slabs, then free everything from the node's point of view.
	std::vector<void *> objs;
	for (unsigned i = 0; i < per * (s->min_partial + 4); i++)
		objs.push_back(k::kmem_cache_alloc(s, GFP_KERNEL));
	long full = node_slabs(s);
	EXPECT_GE(full, (long)s->min_partial + 4);
	for (void *p : objs)
		k::kmem_cache_free(s, p);
	k::flush_all_cpus_locked(s);
	// Slabs beyond min_partial were freed as they emptied; the node keeps
	// the rest as empty partial slabs.
	struct k::kmem_cache_node *n = s->node[0];
	EXPECT_GE(n->nr_partial, s->min_partial);
	EXPECT_LT(node_slabs(s), full);
	EXPECT_EQ(k::count_partial_free_approx(n), n->nr_partial * per);
	EXPECT_EQ(k::kmem_cache_shrink(s), 0); // shrinking releases the empty ones
	EXPECT_EQ(node_slabs(s), 0);
	k::kmem_cache_destroy(s);
}

TEST(SlabPartial, FreeToFullSlabGoesToThisCpusPartialList)
{
	cache_t *s = k::kmem_cache_create("test_cpu_partial", 2048, 0, SLAB_NO_MERGE, nullptr);
	ASSERT_NE(s, nullptr);
	unsigned per = k::oo_objects(s->order_objects);
	std::vector<void *> first;
	for (unsigned i = 0; i < per; i++)
		first.push_back(k::kmem_cache_alloc(s, GFP_KERNEL));
	struct k::slab *slab = k::virt_to_slab(first[0]);
	void *more = k::kmem_cache_alloc(s, GFP_KERNEL); // the first slab is full and leaves the CPU
	EXPECT_NE(k::virt_to_slab(more), slab);
	EXPECT_EQ(per_cpu_ptr(s->cpu_slab, 0)->partial, nullptr);
	k::kmem_cache_free(s, first[0]);
	EXPECT_EQ(per_cpu_ptr(s->cpu_slab, 0)->partial, slab);
	EXPECT_EQ(slab->slabs, 1);
	EXPECT_EQ(k::slab_inuse(slab->counters), per - 1);
	for (unsigned i = 1; i < per; i++)
		k::kmem_cache_free(s, first[i]);
	k::kmem_cache_free(s, more);
	k::kmem_cache_destroy(s);
}

TEST(SlabPartial, CpuPartialListDrainsWhenFull)
{
	cache_t *s = k::kmem_cache_create("test_drain", 4096, 0, SLAB_NO_MERGE, nullptr);
	ASSERT_NE(s, nullptr);
	unsigned per = k::oo_objects(s->order_objects);
	unsigned budget = s->cpu_partial_slabs;
	std::vector<std::vector<void *>> slabs(budget + 2);
	for (auto &v : slabs)
		for (unsigned i = 0; i < per; i++)
			v.push_back(k::kmem_cache_alloc(s, GFP_KERNEL));
	// One free per full slab pushes it onto this CPU's partial list; once
	// the list holds the budget the old list goes to the node first.
	for (unsigned i = 0; i < budget + 1; i++)
		k::kmem_cache_free(s, slabs[i][0]);
	EXPECT_EQ(per_cpu_ptr(s->cpu_slab, 0)->partial->slabs, 1);
	EXPECT_EQ(s->node[0]->nr_partial, budget);
	for (unsigned i = 0; i < slabs.size(); i++)
		for (unsigned j = i < budget + 1 ? 1 : 0; j < per; j++)
			k::kmem_cache_free(s, slabs[i][j]);
	k::kmem_cache_destroy(s);
}

TEST(SlabRemote, FourCpuRemoteFreeStressLeaksNoSlab)
{
	board::machine m;
	cache_t *s = k::kmem_cache_create("test_remote", 96, 0, SLAB_NO_MERGE, nullptr);
	ASSERT_NE(s, nullptr);
	constexpr int rounds = 4000;
	std::mutex lock[4];
	std::vector<void *> inbox[4];
	std::atomic<int> done{ 0 };
	std::vector<board::task *> tasks;
	for (int cpu = 0; cpu < 4; cpu++)
		tasks.push_back(board::task_start(cpu, [&, cpu] {
			std::vector<void *> mine;
			for (int r = 0; r < rounds; r++) {
				void *p = k::kmem_cache_alloc(s, GFP_KERNEL);
				ASSERT_NE(p, nullptr);
				std::memset(p, cpu, 96);
				{
					std::lock_guard<std::mutex> g(lock[(cpu + 1) % 4]);
					inbox[(cpu + 1) % 4].push_back(p);
				}
				if (r % 7 == 0) { // also some local frees
					void *q = k::kmem_cache_alloc(s, GFP_KERNEL);
					k::kmem_cache_free(s, q);
				}
				std::vector<void *> got;
				{
					std::lock_guard<std::mutex> g(lock[cpu]);
					got.swap(inbox[cpu]);
				}
				for (void *q : got) {
					EXPECT_EQ(static_cast<unsigned char *>(q)[95], (unsigned char)((cpu + 3) % 4));
					k::kmem_cache_free(s, q);
				}
			}
			done++;
			while (done.load() < 4)
				board::poll();
			std::lock_guard<std::mutex> g(lock[cpu]);
			for (void *q : inbox[cpu])
				k::kmem_cache_free(s, q);
			inbox[cpu].clear();
		}));
	for (auto *t : tasks)
		board::task_join(t);
	flush_everywhere(s);
	k::kmem_cache_shrink(s);
	EXPECT_EQ(node_slabs(s), 0) << "slabs leaked";
	EXPECT_EQ(k::atomic_long_read(&s->node[0]->total_objects), 0);
	k::kmem_cache_destroy(s);
}

// The slab's flags word carries the bit lock of its free list (taken by
// remote frees without the node's list lock) and the on-node-partial bit
// (changed under the list lock). One CPU keeps moving a few slabs off and back
// onto the node's partial list while another frees their objects remotely: no
// object may be handed out twice, none may get lost, and the bit lock may
// never stick. (CPUs 1 and 2: the main thread keeps CPU 0 while it watches.)
TEST(SlabRemote, FlagsWordKeepsItsBitLockUnderPartialListTraffic)
{
	board::machine m;
	cache_t *s = k::kmem_cache_create("test_flags_word", 64, 0, SLAB_NO_MERGE, nullptr);
	ASSERT_NE(s, nullptr);
	constexpr int rounds = 400000, max_live = 192; // three slabs' worth in flight
	std::mutex lock;
	std::vector<void *> inbox;
	std::set<void *> live;
	std::atomic<bool> taker_done{ false }, freer_done{ false }, twice{ false };
	std::atomic<long> progress{ 0 };
	// The taker's flushes leave the freer's record to the freer.
	k::slab_run_on_cpu = [](int, void (*)(void *), void *) {};

	board::task *taker = board::task_start(1, [&] {
		for (int r = 0; r < rounds; r++) {
			void *p = k::kmem_cache_alloc(s, GFP_KERNEL);
			if (!p)
				break;
			for (;;) {
				std::lock_guard<std::mutex> g(lock);
				if (inbox.size() < max_live) {
					twice = twice || !live.insert(p).second;
					inbox.push_back(p);
					break;
				}
			}
			// Put this CPU's slabs back on the node list now and then, so
			// that the next allocations take them off it again.
			if (r % 16 == 15)
				k::flush_all_cpus_locked(s);
			progress++;
		}
		taker_done = true;
	});
	board::task *freer = board::task_start(2, [&] {
		for (;;) {
			bool last = taker_done; // read before the swap: nothing comes after
			std::vector<void *> got;
			{
				std::lock_guard<std::mutex> g(lock);
				got.swap(inbox);
				for (void *p : got)
					live.erase(p);
			}
			for (void *p : got) {
				k::kmem_cache_free(s, p);
				progress++;
			}
			if (last && got.empty())
				break;
		}
		freer_done = true;
	});
	// A bit lock written back as held stops both CPUs for good.
	auto last_change = std::chrono::steady_clock::now();
	for (long last = -1; !freer_done;) {
		std::this_thread::sleep_for(std::chrono::milliseconds(20));
		if (progress.load() != last) {
			last = progress.load();
			last_change = std::chrono::steady_clock::now();
		} else if (std::chrono::steady_clock::now() - last_change > std::chrono::seconds(20)) {
			std::fprintf(stderr, "no progress for 20 s: a slab bit lock is stuck\n");
			std::_Exit(1);
		}
	}
	board::task_join(taker);
	board::task_join(freer);
	k::slab_run_on_cpu = nullptr;
	EXPECT_FALSE(twice) << "an object was handed out twice";
	EXPECT_TRUE(inbox.empty());
	flush_everywhere(s);
	k::kmem_cache_shrink(s);
	EXPECT_EQ(node_slabs(s), 0) << "objects lost from a free list";
	EXPECT_EQ(k::atomic_long_read(&s->node[0]->total_objects), 0);
	k::kmem_cache_destroy(s);
}

TEST(SlabBulk, AllocatesAcrossSlabsAndFreesMixedCaches)
{
	cache_t *a = k::kmem_cache_create("test_bulk_a", 512, 0, SLAB_NO_MERGE, nullptr);
	cache_t *b = k::kmem_cache_create("test_bulk_b", 256, 0, SLAB_NO_MERGE, nullptr);
	ASSERT_TRUE(a && b);
	unsigned n = 3 * k::oo_objects(a->order_objects) + 5;
	std::vector<void *> objs(n);
	ASSERT_EQ(k::kmem_cache_alloc_bulk(a, GFP_KERNEL | __GFP_ZERO, n, objs.data()), (int)n);
	std::set<void *> distinct(objs.begin(), objs.end());
	EXPECT_EQ(distinct.size(), n);
	for (void *p : objs)
		EXPECT_EQ(static_cast<unsigned char *>(p)[511], 0);
	EXPECT_EQ(k::kmem_cache_alloc_bulk(a, GFP_KERNEL, 0, objs.data()), 0);
	// Interleave objects of another cache and a kmalloc block; a null cache
	// frees each to its own.
	std::vector<void *> mixed;
	for (unsigned i = 0; i < n; i++) {
		mixed.push_back(objs[i]);
		if (i % 3 == 0)
			mixed.push_back(k::kmem_cache_alloc(b, GFP_KERNEL));
	}
	mixed.push_back(k::kmalloc(20000, GFP_KERNEL));
	k::kmem_cache_free_bulk(nullptr, mixed.size(), mixed.data());
	flush_everywhere(a);
	flush_everywhere(b);
	k::kmem_cache_shrink(a);
	k::kmem_cache_shrink(b);
	EXPECT_EQ(node_slabs(a), 0);
	EXPECT_EQ(node_slabs(b), 0);
	k::kmem_cache_destroy(a);
	k::kmem_cache_destroy(b);
}

TEST(SlabRegistry, MergesCompatibleCachesAndCountsUsers)
{
	cache_t *x = k::kmem_cache_create("test_merge_x", 204, 0, 0, nullptr); // slot 208
	cache_t *y = k::kmem_cache_create("test_merge_y", 201, 0, 0, nullptr);
	ASSERT_TRUE(x && y);
	EXPECT_EQ(x, y) << "same slot size, alignment and flags merge";
	EXPECT_EQ(x->refcount, 2);
	EXPECT_EQ(x->object_size, 204u);
	cache_t *z = k::kmem_cache_create("test_merge_z", 206, 0, 0, nullptr);
	EXPECT_EQ(z, x);
	EXPECT_EQ(x->object_size, 206u) << "a larger request raises the object size";
	EXPECT_EQ(x->refcount, 3);
	cache_t *small = k::kmem_cache_create("test_merge_small", 200, 0, 0, nullptr);
	EXPECT_NE(small, x) << "8 bytes below the slot is not merged";
	cache_t *ctor = k::kmem_cache_create("test_merge_ctor", 200, 0, 0, noop_ctor);
	EXPECT_NE(ctor, x);
	cache_t *acct = k::kmem_cache_create("test_merge_acct", 200, 0, SLAB_ACCOUNT, nullptr);
	EXPECT_NE(acct, x) << "must-match flags differ";
	cache_t *nm = k::kmem_cache_create("test_merge_nm", 200, 0, SLAB_NO_MERGE, nullptr);
	EXPECT_NE(nm, x);
	char *obj = static_cast<char *>(k::kmem_cache_alloc(x, GFP_KERNEL | __GFP_ZERO));
	for (int i = 0; i < 206; i++)
		ASSERT_EQ(obj[i], 0) << "zeroing covers the raised size";
	k::kmem_cache_free(x, obj);
	k::kmem_cache_destroy(z);
	k::kmem_cache_destroy(y);
	EXPECT_EQ(x->refcount, 1);
	bool listed = false;
	cache_t *c;
	list_for_each_entry(c, &k::slab_caches, list) listed |= c == x;
	EXPECT_TRUE(listed);
	for (cache_t *d : { x, small, ctor, acct, nm })
		k::kmem_cache_destroy(d);
	k::kmem_cache_destroy(nullptr);

	k::slab_nomerge = true;
	cache_t *p = k::kmem_cache_create("test_nomerge_p", 300, 0, 0, nullptr);
	cache_t *q = k::kmem_cache_create("test_nomerge_q", 300, 0, 0, nullptr);
	k::slab_nomerge = false;
	EXPECT_NE(p, q);
	k::kmem_cache_destroy(p);
	k::kmem_cache_destroy(q);
}

TEST(SlabRegistry, BadFlagsFailAndAlignmentRule)
{
	EXPECT_EQ(k::kmem_cache_create("test_badflags", 64, 0, 0x10000, nullptr), nullptr);
	EXPECT_EQ(k::calculate_alignment(SLAB_HWCACHE_ALIGN, 0, 20), 32u);
	EXPECT_EQ(k::calculate_alignment(SLAB_HWCACHE_ALIGN, 0, 40), 64u);
	EXPECT_EQ(k::calculate_alignment(0, 0, 40), 8u);
	EXPECT_EQ(k::calculate_alignment(0, 128, 40), 128u);
	EXPECT_TRUE(k::slab_is_available());
	EXPECT_EQ(k::kmem_cache_size(k::kmalloc_caches[k::KMALLOC_NORMAL][7]), 128u);
}

// Object sizes and alignments no slab can hold are refused with a warning,
// before any layout sum can wrap (0xfffffffd rounds to 0 and divides by
// zero; above 2 GiB the page order of a slab never stops growing).
TEST(SlabRegistry, ImpossibleSizesAreRefused)
{
	struct row {
		unsigned size, align;
	} rows[] = {
		{ 0, 0 },
		{ SLAB_MAX_OBJECT_SIZE + 1, 0 },
		{ 0x80000001u, 0 },
		{ 0xc0000000u, 0 },
		{ 0xfffffffdu, 0 },
		{ 0xffffffffu, 0 },
		{ 64, 0xffffffffu },
		{ 64, 2 * SLAB_MAX_OBJECT_SIZE },
	};
	for (const row &r : rows) {
		morva_test::LogConsole log;
		EXPECT_EQ(k::kmem_cache_create("test_impossible", r.size, r.align, 0, nullptr), nullptr)
			<< std::hex << r.size << " " << r.align;
		EXPECT_TRUE(log.has("__kmem_cache_create_args(test_impossible) failed with error -22")) << log.out;
	}
	// The layout step refuses them too, for callers below the registry.
	for (unsigned size : { 0u, 0xfffffffdu, 0xffffffffu, 0x80000001u }) {
		cache_t c = {};
		struct k::kmem_cache_args args = {};
		EXPECT_EQ(k::do_kmem_cache_create(&c, "raw", size, &args, 0), -EINVAL) << std::hex << size;
	}
	EXPECT_LT(k::calc_slab_order(0xc0000000u), 0);
	EXPECT_LT(k::calc_slab_order(SLAB_MAX_OBJECT_SIZE + 64), 0);

	// The largest object still makes a cache: one object per order-10 slab.
	cache_t *big = k::kmem_cache_create("test_largest", SLAB_MAX_OBJECT_SIZE, 0, SLAB_NO_MERGE, nullptr);
	ASSERT_NE(big, nullptr);
	EXPECT_EQ(k::oo_order(big->order_objects), (unsigned)MAX_PAGE_ORDER);
	EXPECT_EQ(k::oo_objects(big->order_objects), 1u);
	void *p = k::kmem_cache_alloc(big, GFP_KERNEL);
	ASSERT_NE(p, nullptr);
	std::memset(p, 0x5a, SLAB_MAX_OBJECT_SIZE);
	k::kmem_cache_free(big, p);
	k::kmem_cache_destroy(big);
}

TEST(SlabRegistry, DestroyingABusyCacheKeepsItsObjects)
{
	cache_t *s = k::kmem_cache_create("test_busy", 128, 0, SLAB_NO_MERGE, nullptr);
	ASSERT_NE(s, nullptr);
	char *p = static_cast<char *>(k::kmem_cache_alloc(s, GFP_KERNEL));
	std::memset(p, 0x5c, 128);
	k::kmem_cache_destroy(s); // warns and leaves the cache allocated
	EXPECT_EQ(p[127], 0x5c);
	bool listed = false;
	cache_t *c;
	list_for_each_entry(c, &k::slab_caches, list) listed |= c == s;
	EXPECT_FALSE(listed);
}
