// Stack depot: call stacks stored once each, named by a 32-bit handle.
//
// Records live in 16 KiB pools that are never freed. A persistent record
// stays for good; a reference-counted one goes back to a free list when its
// last reference is put and is reused only after an RCU grace period.
#pragma once
#include "morva/types.h"
#include "morva/gfp.h"
#include "morva/list.h"
#include "morva/refcount.h"

KERNEL_BEGIN

typedef u32 depot_stack_handle_t;

// Handle layout: pool index + 1, record offset in 16-byte units, and bits
// left to the caller.
constexpr unsigned int DEPOT_POOL_INDEX_BITS = 17;
constexpr unsigned int DEPOT_OFFSET_BITS = 10;
constexpr unsigned int STACK_DEPOT_EXTRA_BITS = 5;
constexpr unsigned int DEPOT_STACK_ALIGN = 4; // log2 of the 16-byte unit
constexpr unsigned int DEPOT_POOL_ORDER = 2;
constexpr unsigned long DEPOT_POOL_SIZE = 4096ul << DEPOT_POOL_ORDER;
constexpr unsigned int DEPOT_MAX_POOLS = 8192;
constexpr unsigned int CONFIG_STACKDEPOT_MAX_FRAMES = 64;

// Depot flags of a save.
typedef unsigned int depot_flags_t;
constexpr depot_flags_t STACK_DEPOT_FLAG_CAN_ALLOC = 1u << 0;
constexpr depot_flags_t STACK_DEPOT_FLAG_GET = 1u << 1;
constexpr depot_flags_t STACK_DEPOT_FLAGS_MASK = STACK_DEPOT_FLAG_CAN_ALLOC | STACK_DEPOT_FLAG_GET;

union handle_parts {
	depot_stack_handle_t handle;
	struct {
		u32 pool_index_plus_1 : DEPOT_POOL_INDEX_BITS;
		u32 offset : DEPOT_OFFSET_BITS;
		u32 extra : STACK_DEPOT_EXTRA_BITS;
	};
};
static_assert(sizeof(union handle_parts) == 4);

struct stack_record {
	struct list_head hash_list;
	u32 hash;
	u32 size;
	union handle_parts handle;
	refcount_t count;
	union {
		unsigned long entries[CONFIG_STACKDEPOT_MAX_FRAMES];
		// A free reference-counted record: its free-list link and the
		// grace-period cookie taken when it was freed.
		struct {
			struct list_head free_list;
			unsigned long rcu_state;
		};
	};
};
static_assert(__builtin_offsetof(struct stack_record, entries) == 24);

// Statistics counters, in the order the "stats" file shows them.
enum depot_counter_id {
	DEPOT_COUNTER_REFD_ALLOCS,
	DEPOT_COUNTER_REFD_FREES,
	DEPOT_COUNTER_REFD_INUSE,
	DEPOT_COUNTER_FREELIST_SIZE,
	DEPOT_COUNTER_PERSIST_COUNT,
	DEPOT_COUNTER_PERSIST_BYTES,
	DEPOT_COUNTER_COUNT,
};

depot_stack_handle_t stack_depot_save_flags(unsigned long *entries, unsigned int nr_entries, gfp_t alloc_flags,
					    depot_flags_t depot_flags);
depot_stack_handle_t stack_depot_save(unsigned long *entries, unsigned int nr_entries, gfp_t alloc_flags);
unsigned int stack_depot_fetch(depot_stack_handle_t handle, unsigned long **entries);
void stack_depot_print(depot_stack_handle_t stack);
int stack_depot_snprint(depot_stack_handle_t handle, char *buf, size_t size, int spaces);
void stack_depot_put(depot_stack_handle_t handle);
depot_stack_handle_t stack_depot_set_extra_bits(depot_stack_handle_t handle, unsigned int extra_bits);
unsigned int stack_depot_get_extra_bits(depot_stack_handle_t handle);
struct stack_record *__stack_depot_get_stack_record(depot_stack_handle_t handle);
int stack_depot_init(void);
void stack_depot_request_early_init(void);
int stack_depot_early_init(void);
int disable_stack_depot(char *str);
// Level-7 initcall: the "stackdepot" debugfs directory.
int depot_debugfs_init(void);

#ifdef MORVA_HOSTED
// Test programs only: gives the pools and the table back and returns the
// depot to its boot state, so that each test starts from an empty depot.
void stack_depot_hosted_reset(void);
#endif

// Services the depot uses from the stack-trace code of the kernel services
// (not built yet; until then only these declarations exist).
void stack_trace_print(const unsigned long *trace, unsigned int nr_entries, int spaces);
int stack_trace_snprint(char *buf, size_t size, const unsigned long *entries, unsigned int nr_entries, int spaces);
unsigned int filter_irq_stacks(unsigned long *entries, unsigned int nr_entries);

// Grace-period cookies of RCU (not built yet).
unsigned long get_state_synchronize_rcu(void);
bool poll_state_synchronize_rcu(unsigned long oldstate);

KERNEL_END
