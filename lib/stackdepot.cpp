// Stack depot: deduplicating store of call stacks.
//
// Lookups walk the hash buckets under RCU without a lock; every change of
// the pools, the free list, the counters and bucket membership happens under
// pool_lock. Records are carved from 16 KiB pools that are never freed, so a
// handle stays resolvable for as long as its record is live.
#include "morva/stackdepot.h"
#include "asm/irqflags.h"
#include "morva/debugfs.h"
#include "morva/errno.h"
#include "morva/init.h"
#include "morva/jhash.h"
#include "morva/kstrtox.h"
#include "morva/log2.h"
#include "morva/mm.h"
#include "morva/mutex.h"
#include "morva/panic.h"
#include "morva/printk.h"
#include "morva/rculist.h"
#include "morva/rcupdate.h"
#include "morva/slab.h"
#include "morva/spinlock.h"
#include "morva/string.h"

KERNEL_BEGIN

// The boot-time hash allocator of the memory core (HASH_EARLY: from boot
// memory).
void *alloc_large_system_hash(const char *tablename, unsigned long bucketsize, unsigned long numentries, int scale,
			      int flags, unsigned int *_hash_shift, unsigned int *_hash_mask, unsigned long low_limit,
			      unsigned long high_limit);

namespace {

constexpr int HASH_EARLY = 0x1;
constexpr unsigned long STACK_HASH_TABLE_SCALE = 14;
constexpr unsigned long STACK_BUCKET_NUMBER_ORDER_MIN = 12;
constexpr unsigned long STACK_BUCKET_NUMBER_ORDER_MAX = 20;
constexpr u32 STACK_HASH_SEED = 0x9747b28c;
constexpr unsigned long DEPOT_POOLS_CAP = DEPOT_MAX_POOLS;
// The spare-pool value once the last pool has been opened: nothing more may
// be allocated ahead.
void *const STACK_DEPOT_POISON = reinterpret_cast<void *>(0xd390);

constexpr size_t DEPOT_STACK_RECORD_FIXED = __builtin_offsetof(struct stack_record, entries);

constexpr size_t depot_stack_record_size(unsigned int nr_entries)
{
	size_t n = DEPOT_STACK_RECORD_FIXED + nr_entries * sizeof(unsigned long);
	return (n + (1u << DEPOT_STACK_ALIGN) - 1) & ~(size_t)((1u << DEPOT_STACK_ALIGN) - 1);
}
static_assert(depot_stack_record_size(CONFIG_STACKDEPOT_MAX_FRAMES) == 288);
static_assert(DEPOT_POOL_SIZE >> DEPOT_STACK_ALIGN == 1u << DEPOT_OFFSET_BITS);

constinit bool stack_depot_disabled = false;
constinit bool __stack_depot_early_init_requested = false;
constinit bool __stack_depot_early_init_passed = false;

constinit struct list_head *stack_table = nullptr;
constinit unsigned int stack_hash_mask = 0;

constinit void *stack_pools[DEPOT_MAX_POOLS] = {};
// Read locklessly by handle lookups; written under pool_lock.
constinit unsigned int pools_num = 0;
constinit void *new_pool = nullptr;
constinit size_t pool_offset = DEPOT_POOL_SIZE;
constinit struct list_head free_stacks = {&free_stacks, &free_stacks};
DEFINE_RAW_SPINLOCK(pool_lock);
DEFINE_MUTEX(stack_depot_init_mutex);

constinit long counters[DEPOT_COUNTER_COUNT] = {};
constexpr const char *const counter_names[DEPOT_COUNTER_COUNT] = {
	"refcounted_allocations", "refcounted_frees", "refcounted_in_use",
	"freelist_size",	  "persistent_count", "persistent_bytes",
};

constinit bool warned_nmi_alloc = false;
constinit bool warned_capacity = false;
constinit bool warned_no_spare = false;

// Interrupt-context accounting (the preemption count) is not built yet, so
// no caller is seen as running in a non-maskable interrupt.
inline bool depot_in_nmi(void) { return false; }

#define DEPOT_WARN(...) ::kernel::warn_slowpath_fmt("lib/stackdepot", __LINE__, TAINT_WARN, __VA_ARGS__)

inline u32 hash_stack(const unsigned long *entries, unsigned int size)
{
	static_assert(sizeof(unsigned long) == sizeof(u32));
	return jhash2(reinterpret_cast<const u32 *>(entries), size, STACK_HASH_SEED);
}

inline void init_stack_table(unsigned long entries)
{
	for (unsigned long i = 0; i < entries; i++)
		INIT_LIST_HEAD(&stack_table[i]);
}

// Takes the preallocated pool as the spare, unless one is kept already.
// Returns whether it was taken.
bool depot_keep_new_pool(void **prealloc)
{
	if (new_pool)
		return false;
	new_pool = *prealloc;
	*prealloc = nullptr;
	return true;
}

// Opens the next pool. pool_lock held.
bool depot_init_pool(void **prealloc)
{
	if (pools_num >= DEPOT_POOLS_CAP) {
		if (!warned_capacity) {
			warned_capacity = true;
			DEPOT_WARN("Stack depot reached limit capacity");
		}
		if (!new_pool && !warned_no_spare) {
			warned_no_spare = true;
			DEPOT_WARN(nullptr);
		}
		return false;
	}
	void *pool;
	if (new_pool && new_pool != STACK_DEPOT_POISON) {
		pool = new_pool;
		new_pool = nullptr;
	} else if (*prealloc) {
		pool = *prealloc;
		*prealloc = nullptr;
	} else {
		return false;
	}
	stack_pools[pools_num] = pool;
	// The last pool: nothing may be preallocated for a next one.
	if (pools_num + 1 == DEPOT_POOLS_CAP)
		new_pool = STACK_DEPOT_POISON;
	// Handle lookups read pools_num without the lock: publish the pool first.
	smp_store_release(&pools_num, pools_num + 1);
	pool_offset = 0;
	return true;
}

// A reference-counted record from the free list whose grace period is over.
struct stack_record *depot_pop_free(void)
{
	if (list_empty(&free_stacks))
		return nullptr;
	struct stack_record *stack = container_of(free_stacks.next, struct stack_record, free_list);
	if (!poll_state_synchronize_rcu(stack->rcu_state))
		return nullptr;
	list_del(&stack->free_list);
	counters[DEPOT_COUNTER_FREELIST_SIZE]--;
	return stack;
}

struct stack_record *depot_pop_free_pool(void **prealloc, size_t size)
{
	if (pool_offset + size > DEPOT_POOL_SIZE) {
		if (!depot_init_pool(prealloc))
			return nullptr;
	}
	unsigned int index = pools_num - 1;
	auto *stack = reinterpret_cast<struct stack_record *>(static_cast<char *>(stack_pools[index]) + pool_offset);
	stack->handle.pool_index_plus_1 = index + 1;
	stack->handle.offset = (u32)(pool_offset >> DEPOT_STACK_ALIGN);
	stack->handle.extra = 0;
	INIT_LIST_HEAD(&stack->hash_list);
	pool_offset += size;
	return stack;
}

// Allocates and fills a record. pool_lock held.
struct stack_record *depot_alloc_stack(unsigned long *entries, unsigned int nr_entries, u32 hash,
				       depot_flags_t flags, void **prealloc)
{
	if (nr_entries > CONFIG_STACKDEPOT_MAX_FRAMES)
		nr_entries = CONFIG_STACKDEPOT_MAX_FRAMES;
	struct stack_record *stack = nullptr;
	size_t record_size;
	if (flags & STACK_DEPOT_FLAG_GET) {
		// Freed records must fit any stack.
		record_size = depot_stack_record_size(CONFIG_STACKDEPOT_MAX_FRAMES);
		stack = depot_pop_free();
	} else {
		record_size = depot_stack_record_size(nr_entries);
	}
	if (!stack)
		stack = depot_pop_free_pool(prealloc, record_size);
	if (!stack)
		return nullptr;

	stack->hash = hash;
	stack->size = nr_entries;
	memcpy(stack->entries, entries, nr_entries * sizeof(entries[0]));
	if (flags & STACK_DEPOT_FLAG_GET) {
		refcount_set(&stack->count, 1);
		counters[DEPOT_COUNTER_REFD_ALLOCS]++;
		counters[DEPOT_COUNTER_REFD_INUSE]++;
	} else {
		refcount_set(&stack->count, REFCOUNT_SATURATED);
		counters[DEPOT_COUNTER_PERSIST_COUNT]++;
		counters[DEPOT_COUNTER_PERSIST_BYTES] += (long)record_size;
	}
	return stack;
}

struct stack_record *depot_fetch_stack(depot_stack_handle_t handle)
{
	union handle_parts parts = {.handle = handle};
	int pool_index = (int)parts.pool_index_plus_1 - 1;
	unsigned int num = smp_load_acquire(&pools_num);
	if (pool_index < 0 || (unsigned int)pool_index >= num) {
		DEPOT_WARN("pool index %d out of bounds (%d) for stack id %08x\n", pool_index, (int)num, handle);
		return nullptr;
	}
	void *pool = READ_ONCE(stack_pools[pool_index]);
	if (!pool) {
		DEPOT_WARN(nullptr);
		return nullptr;
	}
	auto *stack = reinterpret_cast<struct stack_record *>(static_cast<char *>(pool) +
							       ((size_t)parts.offset << DEPOT_STACK_ALIGN));
	if (!refcount_read(&stack->count)) {
		DEPOT_WARN(nullptr);
		return nullptr;
	}
	return stack;
}

// Takes a freed record out of its bucket onto the free list. pool_lock held.
void depot_free_stack(struct stack_record *stack)
{
	list_del_rcu(&stack->hash_list);
	// Lock-free readers may still walk through the record: it is reused
	// only once they are gone.
	stack->rcu_state = get_state_synchronize_rcu();
	list_add_tail(&stack->free_list, &free_stacks);
	counters[DEPOT_COUNTER_FREELIST_SIZE]++;
	counters[DEPOT_COUNTER_REFD_FREES]++;
	counters[DEPOT_COUNTER_REFD_INUSE]--;
}

struct list_head *stack_bucket(u32 hash) { return &stack_table[hash & stack_hash_mask]; }

// The first record of the bucket equal to the stack; for a reference-
// counted request also one that still accepts a reference.
struct stack_record *find_stack(struct list_head *bucket, unsigned long *entries, unsigned int size, u32 hash,
				depot_flags_t flags)
{
	rcu_read_guard rcu;
	for (struct list_head *p = rcu_dereference(bucket->next); p != bucket; p = rcu_dereference(p->next)) {
		struct stack_record *stack = container_of(p, struct stack_record, hash_list);
		if (READ_ONCE(stack->hash) != hash || READ_ONCE(stack->size) != size)
			continue;
		if (memcmp(stack->entries, entries, size * sizeof(entries[0])))
			continue;
		if ((flags & STACK_DEPOT_FLAG_GET) && !refcount_inc_not_zero(&stack->count))
			continue;
		return stack;
	}
	return nullptr;
}

int stats_show(struct seq_file *seq, void *v)
{
	seq_printf(seq, "pools: %d\n", (int)smp_load_acquire(&pools_num));
	for (int i = 0; i < DEPOT_COUNTER_COUNT; i++)
		seq_printf(seq, "%s: %ld\n", counter_names[i], READ_ONCE(counters[i]));
	return 0;
}

int stats_open(struct inode *inode, struct file *file) { return single_open(file, stats_show, nullptr); }

constexpr struct file_operations stats_fops = {
	.owner = nullptr,
	.llseek = seq_lseek,
	.read = seq_read,
	.open = stats_open,
	.release = single_release,
};

} // namespace

int disable_stack_depot(char *str) { return kstrtobool(str, &stack_depot_disabled); }
early_param("stack_depot_disable", disable_stack_depot);

void __init stack_depot_request_early_init(void)
{
	// Too late once memory start-up has run the early initialisation.
	if (__stack_depot_early_init_passed)
		DEPOT_WARN(nullptr);
	__stack_depot_early_init_requested = true;
}

int __init stack_depot_early_init(void)
{
	if (__stack_depot_early_init_passed) {
		DEPOT_WARN(nullptr);
		return 0;
	}
	__stack_depot_early_init_passed = true;
	if (stack_depot_disabled) {
		pr_info("stackdepot: disabled\n");
		return 0;
	}
	if (!__stack_depot_early_init_requested)
		return 0;
	pr_info("stackdepot: allocating hash table via alloc_large_system_hash\n");
	stack_table = static_cast<struct list_head *>(
		alloc_large_system_hash("stackdepot", sizeof(struct list_head), 0, STACK_HASH_TABLE_SCALE, HASH_EARLY,
					nullptr, &stack_hash_mask, 1ul << STACK_BUCKET_NUMBER_ORDER_MIN,
					1ul << STACK_BUCKET_NUMBER_ORDER_MAX));
	if (!stack_table) {
		pr_err("stackdepot: hash table allocation failed, disabling\n");
		stack_depot_disabled = true;
		return -ENOMEM;
	}
	init_stack_table((unsigned long)stack_hash_mask + 1);
	return 0;
}

int stack_depot_init(void)
{
	int ret = 0;
	mutex_lock(&stack_depot_init_mutex);
	if (!stack_depot_disabled && !stack_table) {
		// One bucket per pool's worth of free memory.
		unsigned long entries = roundup_pow_of_two(nr_free_buffer_pages()) >> DEPOT_POOL_ORDER;
		if (entries < 1ul << STACK_BUCKET_NUMBER_ORDER_MIN)
			entries = 1ul << STACK_BUCKET_NUMBER_ORDER_MIN;
		if (entries > 1ul << STACK_BUCKET_NUMBER_ORDER_MAX)
			entries = 1ul << STACK_BUCKET_NUMBER_ORDER_MAX;
		pr_info("stackdepot: allocating hash table of %lu entries via kvcalloc\n", entries);
		auto *table = static_cast<struct list_head *>(kvzalloc(entries * sizeof(struct list_head), GFP_KERNEL));
		if (!table) {
			pr_err("stackdepot: hash table allocation failed, disabling\n");
			stack_depot_disabled = true;
			ret = -ENOMEM;
		} else {
			stack_hash_mask = (unsigned int)(entries - 1);
			stack_table = table;
			init_stack_table(entries);
		}
	}
	mutex_unlock(&stack_depot_init_mutex);
	return ret;
}

depot_stack_handle_t stack_depot_save_flags(unsigned long *entries, unsigned int nr_entries, gfp_t alloc_flags,
					    depot_flags_t depot_flags)
{
	if (depot_flags & ~STACK_DEPOT_FLAGS_MASK) {
		DEPOT_WARN(nullptr);
		return 0;
	}
	bool can_alloc = depot_flags & STACK_DEPOT_FLAG_CAN_ALLOC;

	// The interrupted code behind the interrupt entry differs from one
	// interrupt to the next; keeping it would defeat deduplication.
	if (nr_entries)
		nr_entries = filter_irq_stacks(entries, nr_entries);
	if (!nr_entries || stack_depot_disabled || !stack_table)
		return 0;
	if (nr_entries > CONFIG_STACKDEPOT_MAX_FRAMES)
		nr_entries = CONFIG_STACKDEPOT_MAX_FRAMES;

	u32 hash = hash_stack(entries, nr_entries);
	struct list_head *bucket = stack_bucket(hash);
	struct stack_record *found = find_stack(bucket, entries, nr_entries, hash, depot_flags);
	if (found)
		return found->handle.handle;

	// Pool memory cannot be allocated under the lock: get it ahead.
	void *prealloc = nullptr;
	if (can_alloc && !READ_ONCE(new_pool)) {
		gfp_t gfp = alloc_flags & (__GFP_RECLAIM | __GFP_IO | __GFP_FS | __GFP_HIGH);
		gfp |= __GFP_NOWARN | __GFP_NORETRY | __GFP_NOMEMALLOC;
		unsigned long addr = __get_free_pages(gfp, DEPOT_POOL_ORDER);
		prealloc = addr ? reinterpret_cast<void *>(addr) : nullptr;
	}

	unsigned long flags;
	if (depot_in_nmi()) {
		if (can_alloc && !warned_nmi_alloc) {
			warned_nmi_alloc = true;
			DEPOT_WARN(nullptr);
		}
		flags = arch_local_irq_save();
		if (!_raw_spin_trylock(&pool_lock)) {
			arch_local_irq_restore(flags);
			if (prealloc)
				free_pages(reinterpret_cast<unsigned long>(prealloc), DEPOT_POOL_ORDER);
			return 0;
		}
	} else {
		flags = _raw_spin_lock_irqsave(&pool_lock);
	}
	__printk_deferred_enter();

	depot_stack_handle_t handle = 0;
	found = find_stack(bucket, entries, nr_entries, hash, depot_flags);
	if (!found) {
		struct stack_record *n = depot_alloc_stack(entries, nr_entries, hash, depot_flags, &prealloc);
		if (n) {
			// Readers see the record whole or not at all.
			list_add_rcu(&n->hash_list, bucket);
			found = n;
		}
	}
	if (found)
		handle = found->handle.handle;

	bool free_prealloc = prealloc && !depot_keep_new_pool(&prealloc);
	__printk_deferred_exit();
	_raw_spin_unlock_irqrestore(&pool_lock, flags);
	if (free_prealloc)
		free_pages(reinterpret_cast<unsigned long>(prealloc), DEPOT_POOL_ORDER);
	return handle;
}

depot_stack_handle_t stack_depot_save(unsigned long *entries, unsigned int nr_entries, gfp_t alloc_flags)
{
	return stack_depot_save_flags(entries, nr_entries, alloc_flags, STACK_DEPOT_FLAG_CAN_ALLOC);
}

struct stack_record *__stack_depot_get_stack_record(depot_stack_handle_t handle)
{
	if (!handle)
		return nullptr;
	return depot_fetch_stack(handle);
}

unsigned int stack_depot_fetch(depot_stack_handle_t handle, unsigned long **entries)
{
	*entries = nullptr;
	if (!handle || stack_depot_disabled)
		return 0;
	struct stack_record *stack = depot_fetch_stack(handle);
	if (!stack) {
		DEPOT_WARN("corrupt handle or use after stack_depot_put()\n");
		return 0;
	}
	*entries = stack->entries;
	return stack->size;
}

void stack_depot_put(depot_stack_handle_t handle)
{
	if (!handle || stack_depot_disabled)
		return;
	struct stack_record *stack = depot_fetch_stack(handle);
	// No record to drop a reference on.
	if (!stack) {
		DEPOT_WARN("corrupt handle or unbalanced stack_depot_put()\n");
		return;
	}
	if (refcount_dec_and_test(&stack->count)) {
		raw_spin_guard_irqsave g(&pool_lock);
		__printk_deferred_enter();
		depot_free_stack(stack);
		__printk_deferred_exit();
	}
}

void stack_depot_print(depot_stack_handle_t stack)
{
	unsigned long *entries;
	unsigned int nr_entries = stack_depot_fetch(stack, &entries);
	if (nr_entries > 0)
		stack_trace_print(entries, nr_entries, 0);
}

int stack_depot_snprint(depot_stack_handle_t handle, char *buf, size_t size, int spaces)
{
	unsigned long *entries;
	unsigned int nr_entries = stack_depot_fetch(handle, &entries);
	return nr_entries ? stack_trace_snprint(buf, size, entries, nr_entries, spaces) : 0;
}

depot_stack_handle_t stack_depot_set_extra_bits(depot_stack_handle_t handle, unsigned int extra_bits)
{
	if (!handle)
		return 0;
	union handle_parts parts = {.handle = handle};
	parts.extra = extra_bits;
	return parts.handle;
}

unsigned int stack_depot_get_extra_bits(depot_stack_handle_t handle)
{
	union handle_parts parts = {.handle = handle};
	return parts.extra;
}

int depot_debugfs_init(void)
{
	if (stack_depot_disabled)
		return 0;
	struct dentry *dir = debugfs_create_dir("stackdepot", nullptr);
	debugfs_create_file("stats", 0444, dir, nullptr, &stats_fops);
	return 0;
}
#ifdef MORVA_HOSTED
void stack_depot_hosted_reset(void)
{
	for (unsigned int i = 0; i < pools_num; i++)
		free_pages(reinterpret_cast<unsigned long>(stack_pools[i]), DEPOT_POOL_ORDER);
	if (new_pool && new_pool != STACK_DEPOT_POISON)
		free_pages(reinterpret_cast<unsigned long>(new_pool), DEPOT_POOL_ORDER);
	kvfree(stack_table);
	stack_table = nullptr;
	stack_hash_mask = 0;
	memset(stack_pools, 0, sizeof(stack_pools));
	pools_num = 0;
	new_pool = nullptr;
	pool_offset = DEPOT_POOL_SIZE;
	INIT_LIST_HEAD(&free_stacks);
	memset(counters, 0, sizeof(counters));
	stack_depot_disabled = false;
	__stack_depot_early_init_requested = false;
	__stack_depot_early_init_passed = false;
	warned_nmi_alloc = warned_capacity = warned_no_spare = false;
}
#endif

// Registered at level 7 (late_initcall) once debugfs itself is built: the
// image links without undefined symbols, and nothing but this call needs it.

KERNEL_END
