// The benchmark's way into the hash table's inline paths: built with the
// kernel's ABI flags, called from bench_rhashtable.cpp (built without them)
// with plain arguments only.
#include <cstddef>
#include <new>

#include "fakes/workqueue_fake.h"
#include "morva/rhashtable.h"

namespace {
struct obj {
	unsigned int key;
	kernel::rhash_head node;
};

// Constant, so that the inline paths fold the key layout in.
constexpr kernel::rhashtable_params params = { 0, sizeof(unsigned int), offsetof(obj, key), offsetof(obj, node),
					       0, 0, false, nullptr, nullptr, nullptr };
} // namespace

namespace bench {
unsigned int rht_obj_size() { return sizeof(obj); }
void *rht_create()
{
	auto *ht = new kernel::rhashtable;
	kernel::rhashtable_init(ht, &params);
	return ht;
}
void rht_destroy(void *ht)
{
	kernel::rhashtable_destroy((kernel::rhashtable *)ht);
	delete (kernel::rhashtable *)ht;
}
// Objects are rht_obj_size() bytes each, the key first.
int rht_insert(void *ht, void *o)
{
	return kernel::rhashtable_insert_fast((kernel::rhashtable *)ht, &((obj *)o)->node, params);
}
void *rht_lookup(void *ht, unsigned int key) { return kernel::rhashtable_lookup_fast((kernel::rhashtable *)ht, &key, params); }
int rht_run_worker() { return fakes::run_work(); }
} // namespace bench
