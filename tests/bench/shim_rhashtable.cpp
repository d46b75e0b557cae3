// The benchmark's way into the hash table's inline paths: built with the
// kernel's ABI flags, called from bench_rhashtable.cpp (built without them)
// with plain arguments only.
#include <cstddef>
#include <new>
#include <unordered_map>

#include "support/workqueue_drive.h"
#include "morva/jhash.h"
#include "morva/rhashtable.h"

namespace {
struct obj {
	unsigned int key;
	kernel::rhash_head node;
};

// Constant, so that the inline paths fold the key layout in: the default
// hash (jhash2 over the key word), and the key itself as its hash.
constexpr kernel::rhashtable_params params = { 0, sizeof(unsigned int), offsetof(obj, key), offsetof(obj, node),
					       0, 0, false, nullptr, nullptr, nullptr };
kernel::u32 identity_hash(const void *data, kernel::u32, kernel::u32) { return *(const unsigned int *)data; }

// The host's map with the table's default hash, and with its own (the key).
struct jhash_hasher {
	size_t operator()(unsigned int key) const { return kernel::jhash2(&key, 1, 0x9e3779b9u); }
};
using jhash_map = std::unordered_map<unsigned int, void *, jhash_hasher>;
using identity_map = std::unordered_map<unsigned int, void *>;
constexpr kernel::rhashtable_params id_params = { 0, sizeof(unsigned int), offsetof(obj, key), offsetof(obj, node),
						  0, 0, false, identity_hash, nullptr, nullptr };
} // namespace

namespace bench {
unsigned int rht_obj_size() { return sizeof(obj); }
void *rht_create(bool identity)
{
	auto *ht = new kernel::rhashtable;
	kernel::rhashtable_init(ht, identity ? &id_params : &params);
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
int rht_id_insert(void *ht, void *o)
{
	return kernel::rhashtable_insert_fast((kernel::rhashtable *)ht, &((obj *)o)->node, id_params);
}
void *rht_id_lookup(void *ht, unsigned int key)
{
	return kernel::rhashtable_lookup_fast((kernel::rhashtable *)ht, &key, id_params);
}
int rht_run_worker() { return morva_test::run_work(); }

// The maps through calls of the same shape as the table's.
void *map_create(bool identity) { return identity ? (void *)new identity_map : (void *)new jhash_map; }
void map_destroy(void *m, bool identity)
{
	if (identity)
		delete (identity_map *)m;
	else
		delete (jhash_map *)m;
}
void map_insert(void *m, unsigned int key, void *o) { ((jhash_map *)m)->emplace(key, o); }
void *map_lookup(void *m, unsigned int key)
{
	auto it = ((jhash_map *)m)->find(key);
	return it == ((jhash_map *)m)->end() ? nullptr : it->second;
}
void map_id_insert(void *m, unsigned int key, void *o) { ((identity_map *)m)->emplace(key, o); }
void *map_id_lookup(void *m, unsigned int key)
{
	auto it = ((identity_map *)m)->find(key);
	return it == ((identity_map *)m)->end() ? nullptr : it->second;
}
} // namespace bench
