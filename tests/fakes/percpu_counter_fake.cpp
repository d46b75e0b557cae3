// Per-CPU counters until the real ones land: one shared delta (as on a
// single CPU) folded into the total at the batch, so reads stay approximate.
// Only built when the kernel has no per-CPU counters of its own.
#include <cstdlib>
#include <mutex>
#include "morva/flex_proportions.h"
#if !__has_include("morva/percpu_counter.h")

namespace {
std::mutex lock;
}

namespace kernel {
int percpu_counter_batch = 32;

int __percpu_counter_init_many(struct percpu_counter *fbc, s64 amount, gfp_t, u32 nr_counters,
			       struct lock_class_key *)
{
	auto *d = static_cast<s32 *>(std::calloc(nr_counters, sizeof(s32)));
	if (!d) {
		fbc[0].counters = nullptr;
		return -12;
	}
	for (u32 i = 0; i < nr_counters; i++) {
		fbc[i].count = amount;
		fbc[i].counters = d + i;
	}
	return 0;
}

void percpu_counter_destroy_many(struct percpu_counter *fbc, u32 nr_counters)
{
	if (!fbc || !fbc[0].counters)
		return;
	std::free(fbc[0].counters);
	for (u32 i = 0; i < nr_counters; i++)
		fbc[i].counters = nullptr;
}

void percpu_counter_set(struct percpu_counter *fbc, s64 amount)
{
	std::lock_guard<std::mutex> g(lock);
	*fbc->counters = 0;
	fbc->count = amount;
}

void percpu_counter_add_batch(struct percpu_counter *fbc, s64 amount, s32 batch)
{
	std::lock_guard<std::mutex> g(lock);
	s64 c = *fbc->counters + amount;
	if (c >= batch || c <= -batch) {
		fbc->count += c;
		*fbc->counters = 0;
	} else {
		*fbc->counters = (s32)c;
	}
}

s64 __percpu_counter_sum(struct percpu_counter *fbc)
{
	std::lock_guard<std::mutex> g(lock);
	return fbc->count + *fbc->counters;
}
} // namespace kernel
#endif
