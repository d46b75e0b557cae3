// General-purpose special-memory allocator.
#include "morva/genalloc.h"
#include "morva/bitmap.h"
#include "morva/bitops.h"
#include "morva/bug.h"
#include "morva/device.h"
#include "morva/err.h"
#include "morva/errno.h"
#include "morva/find.h"
#include "morva/log2.h"
#include "morva/panic.h"
#include "morva/rculist.h"
#include "morva/rcupdate.h"
#include "morva/slab.h"
#include "morva/string.h"
#include "morva/vmalloc.h"

// Hands out address ranges from pools made of chunks, each with a bitmap that has one bit per unit
// of 1 << min_alloc_order bytes. An allocation walks the chunks under RCU, asks a placement
// function for a run of clear bits and then claims the run by compare-and-swap, word by word. The
// placement result is therefore only a proposal, and a lost race leads to another search. Freeing
// finds the chunk by address and clears the same bits. The pool's spinlock serialises the adding
// of chunks, while the device-managed functions tie a pool's lifetime to a device.
KERNEL_BEGIN

CXX_BEGIN
namespace {

// Walks the chunk list by its links: the list head itself is no chunk
// and is never converted to one.
#define for_each_chunk_rcu(chunk, pool)                                                        \
	for (struct list_head *__p = rcu_dereference((pool)->chunks.next);                       \
	     __p != &(pool)->chunks && ((chunk) = container_of(__p, struct gen_pool_chunk, next_chunk)); \
	     __p = rcu_dereference(__p->next))

// end_addr is the last byte of the chunk, not the one after it, hence the + 1.
inline size_t chunk_size(const struct gen_pool_chunk *chunk) { return chunk->end_addr - chunk->start_addr + 1; }

// Sets the bits of mask in *addr unless any of them is already set.
int set_bits_ll(unsigned long *addr, unsigned long mask)
{
	unsigned long val = __atomic_load_n(addr, __ATOMIC_RELAXED);
	// A failed exchange reloads val, so the test for taken bits is repeated on the current word
	// before the next attempt.
	do {
		if (val & mask)
			return -EBUSY;
	} while (!__atomic_compare_exchange_n(addr, &val, val | mask, false, __ATOMIC_SEQ_CST, __ATOMIC_RELAXED));
	return 0;
}

// Clears the bits of mask in *addr unless any of them is already clear.
int clear_bits_ll(unsigned long *addr, unsigned long mask)
{
	unsigned long val = __atomic_load_n(addr, __ATOMIC_RELAXED);
	do {
		// Refusing a partly clear mask is what exposes a double free: the leftover count ends in a
		// BUG_ON in the callers.
		if ((val & mask) != mask)
			return -EBUSY;
	} while (!__atomic_compare_exchange_n(addr, &val, val & ~mask, false, __ATOMIC_SEQ_CST, __ATOMIC_RELAXED));
	return 0;
}

inline unsigned long first_word_mask(unsigned long start) { return ~0ul << (start % BITS_PER_LONG); }
// With 64-bit words, nbits = 70 shifts by 58 and keeps the low 6 bits. A multiple of 64 shifts by
// 0 and keeps the whole word.
inline unsigned long last_word_mask(unsigned long nbits) { return ~0ul >> (-nbits % BITS_PER_LONG); }

// Sets nr bits from start word by word; returns how many were left unset
// when a word already had one of its bits taken (0 on success).
unsigned long bitmap_set_ll(unsigned long *map, unsigned long start, unsigned long nr)
{
	unsigned long *p = map + BIT_WORD(start);
	const unsigned long size = start + nr;
	unsigned long bits_to_set = BITS_PER_LONG - (start % BITS_PER_LONG);
	unsigned long mask = first_word_mask(start);

	// With 64-bit words, start 60 and nr 10 take bits 60 to 63 here and leave 6 for the next word.
	// If that word is busy, 6 is returned and the caller knows that the first 4 were set and must
	// be given back.
	while (nr >= bits_to_set) {
		if (set_bits_ll(p, mask))
			return nr;
		nr -= bits_to_set;
		bits_to_set = BITS_PER_LONG;
		mask = ~0ul;
		p++;
	}
	// This also handles a run inside a single word: start 3 and nr 4 cut the mask to bits 3 to 6.
	if (nr) {
		mask &= last_word_mask(size);
		if (set_bits_ll(p, mask))
			return nr;
	}
	return 0;
}

// Mirror of bitmap_set_ll: returns how many bits were left when a word had one of its bits already
// clear. Words before that one stay cleared.
unsigned long bitmap_clear_ll(unsigned long *map, unsigned long start, unsigned long nr)
{
	unsigned long *p = map + BIT_WORD(start);
	const unsigned long size = start + nr;
	unsigned long bits_to_clear = BITS_PER_LONG - (start % BITS_PER_LONG);
	unsigned long mask = first_word_mask(start);

	while (nr >= bits_to_clear) {
		if (clear_bits_ll(p, mask))
			return nr;
		nr -= bits_to_clear;
		bits_to_clear = BITS_PER_LONG;
		mask = ~0ul;
		p++;
	}
	if (nr) {
		mask &= last_word_mask(size);
		if (clear_bits_ll(p, mask))
			return nr;
	}
	return 0;
}

// The device resource holds just a pointer to the pool, so res is a pointer to that pointer.
void devm_gen_pool_release(struct device *dev, void *res) { gen_pool_destroy(*(struct gen_pool **)res); }

// A null name matches only a pool without a name.
int devm_gen_pool_match(struct device *dev, void *res, void *data)
{
	struct gen_pool **p = static_cast<struct gen_pool **>(res);
	if (!data && !(*p)->name)
		return 1;
	if (!data || !(*p)->name)
		return 0;
	return !strcmp((*p)->name, static_cast<const char *>(data));
}

} // namespace
CXX_END

struct gen_pool *gen_pool_create(int min_alloc_order, int nid)
{
	struct gen_pool *pool = static_cast<struct gen_pool *>(kmalloc_node(sizeof(*pool), GFP_KERNEL, nid));
	if (pool) {
		// kmalloc_node does not clear the memory, so a field added to the pool needs its own
		// initial value here.
		spin_lock_init(&pool->lock);
		INIT_LIST_HEAD(&pool->chunks);
		pool->min_alloc_order = min_alloc_order;
		pool->algo = gen_pool_first_fit;
		pool->data = nullptr;
		pool->name = nullptr;
	}
	return pool;
}

int gen_pool_add_owner(struct gen_pool *pool, unsigned long virt, phys_addr_t phys, size_t size, int nid,
		       void *owner)
{
	// The chunk header and its bitmap share one allocation, zeroed so that the units start out
	// free. A tail shorter than a unit gets no bit: 10000 bytes at order 12 give 2 bits.
	unsigned long nbits = size >> pool->min_alloc_order;
	size_t nbytes = sizeof(struct gen_pool_chunk) + BITS_TO_LONGS(nbits) * sizeof(long);

	struct gen_pool_chunk *chunk = static_cast<struct gen_pool_chunk *>(vzalloc_node_noprof(nbytes, nid));
	if (!chunk)
		return -ENOMEM;
	chunk->phys_addr = phys;
	chunk->start_addr = virt;
	chunk->end_addr = virt + size - 1;
	chunk->owner = owner;
	atomic_long_set(&chunk->avail, (long)size);

	// The chunk is filled in before it is linked, because readers walk the list without the lock
	// and may see it at once.
	spin_guard g(&pool->lock);
	list_add_rcu(&chunk->next_chunk, &pool->chunks);
	return 0;
}

// Assumes that a chunk is physically contiguous. An address outside the chunks gives all ones,
// since 0 could be a real physical address.
phys_addr_t gen_pool_virt_to_phys(struct gen_pool *pool, unsigned long addr)
{
	struct gen_pool_chunk *chunk;
	rcu_read_guard rcu;
	for_each_chunk_rcu(chunk, pool) {
		if (addr >= chunk->start_addr && addr <= chunk->end_addr)
			return chunk->phys_addr + (addr - chunk->start_addr);
	}
	return ~(phys_addr_t)0;
}

// The caller must make sure that nobody else still uses the pool: chunks are unlinked and freed
// without the lock and without waiting for RCU readers.
void gen_pool_destroy(struct gen_pool *pool)
{
	int order = pool->min_alloc_order;

	while (!list_empty(&pool->chunks)) {
		struct gen_pool_chunk *chunk = container_of(pool->chunks.next, struct gen_pool_chunk, next_chunk);
		list_del(&chunk->next_chunk);
		unsigned long end_bit = chunk_size(chunk) >> order;
		// Memory still handed out would be used after the pool is gone.
		BUG_ON(find_first_bit(chunk->bits, end_bit) < end_bit);
		vfree(chunk);
	}
	// The name may be a constant string that kstrdup_const returned uncopied, which plain kfree
	// must not be given.
	kfree_const(pool->name);
	kfree(pool);
}

// Returns 0 on failure, with *owner left null, so a chunk should not start at address 0.
unsigned long gen_pool_alloc_algo_owner(struct gen_pool *pool, size_t size, genpool_algo_t algo, void *data,
					void **owner)
{
	struct gen_pool_chunk *chunk;
	int order = pool->min_alloc_order;

	if (owner)
		*owner = nullptr;
	if (size == 0)
		return 0;
	// A size this close to the top of the address space fits in no chunk
	// (and rounding it up to whole units would wrap).
	if (size > ~0ul - ((1ul << order) - 1))
		return 0;

	// Rounds up to whole units: 5000 bytes at order 12 take 2 units, or 8192 bytes.
	unsigned long nbits = (size + (1ul << order) - 1) >> order;
	rcu_read_guard rcu;
	for_each_chunk_rcu(chunk, pool) {
		// A cheap filter without a lock. Enough free bytes in total do not promise a run long
		// enough, so the placement function still has to find one.
		if (size > (size_t)atomic_long_read(&chunk->avail))
			continue;

		unsigned long start_bit = 0;
		unsigned long end_bit = chunk_size(chunk) >> order;
		for (;;) {
			start_bit = algo(chunk->bits, end_bit, start_bit, (unsigned int)nbits, data, pool,
					 chunk->start_addr);
			// A result at or past the end means no fit in this chunk, and the walk moves on to the
			// next.
			if (start_bit >= end_bit)
				break;
			unsigned long remain = bitmap_set_ll(chunk->bits, start_bit, nbits);
			if (!remain) {
				// Whole units are subtracted, not size; gen_pool_free_owner adds back the same
				// rounded amount.
				atomic_long_sub((long)(nbits << order), &chunk->avail);
				if (owner)
					*owner = chunk->owner;
				return chunk->start_addr + (start_bit << order);
			}
			// Another CPU took part of the run: give back what this
			// attempt took and look again from the same place.
			remain = bitmap_clear_ll(chunk->bits, start_bit, nbits - remain);
			// The bits being cleared were set by this very attempt, so finding one already clear
			// means the bitmap is corrupt.
			BUG_ON(remain);
		}
	}
	return 0;
}

// The size must round to the same number of units as it did when allocated, because the pool keeps
// no record of lengths. A wrong address, an overrun of the chunk or units that are already free
// end in BUG.
void gen_pool_free_owner(struct gen_pool *pool, unsigned long addr, size_t size, void **owner)
{
	struct gen_pool_chunk *chunk;
	int order = pool->min_alloc_order;

	if (owner)
		*owner = nullptr;
	unsigned long nbits = (size + (1ul << order) - 1) >> order;
	{
		rcu_read_guard rcu;
		for_each_chunk_rcu(chunk, pool) {
			if (addr >= chunk->start_addr && addr <= chunk->end_addr) {
				// Checked before the bitmap is touched, so that the clearing cannot run past this
				// chunk's bits.
				BUG_ON(size > chunk->end_addr - addr + 1);
				unsigned long start_bit = (addr - chunk->start_addr) >> order;
				unsigned long remain = bitmap_clear_ll(chunk->bits, start_bit, nbits);
				BUG_ON(remain);
				atomic_long_add((long)(nbits << order), &chunk->avail);
				if (owner)
					*owner = chunk->owner;
				return;
			}
		}
	}
	BUG();
}

void *gen_pool_dma_alloc_algo(struct gen_pool *pool, size_t size, dma_addr_t *dma, genpool_algo_t algo,
			      void *data)
{
	if (!pool)
		return nullptr;
	unsigned long vaddr = gen_pool_alloc_algo(pool, size, algo, data);
	if (!vaddr)
		return nullptr;
	// The address was just allocated from a chunk of this pool, so the lookup finds it.
	if (dma)
		*dma = gen_pool_virt_to_phys(pool, vaddr);
	return (void *)vaddr;
}

void *gen_pool_dma_alloc(struct gen_pool *pool, size_t size, dma_addr_t *dma)
{
	if (!pool)
		return nullptr;
	return gen_pool_dma_alloc_algo(pool, size, dma, pool->algo, pool->data);
}

void *gen_pool_dma_alloc_align(struct gen_pool *pool, size_t size, dma_addr_t *dma, int align)
{
	// Lives on the stack because it is needed only during this call; the pool's own algorithm and
	// data stay as they are.
	struct genpool_data_align data = {align};
	return gen_pool_dma_alloc_algo(pool, size, dma, gen_pool_first_fit_align, &data);
}

void *gen_pool_dma_zalloc_algo(struct gen_pool *pool, size_t size, dma_addr_t *dma, genpool_algo_t algo,
			       void *data)
{
	void *vaddr = gen_pool_dma_alloc_algo(pool, size, dma, algo, data);
	// Clears the size asked for, not the rounded-up units, so the rest of the last unit keeps its
	// old contents.
	if (vaddr)
		memset(vaddr, 0, size);
	return vaddr;
}

void *gen_pool_dma_zalloc(struct gen_pool *pool, size_t size, dma_addr_t *dma)
{
	if (!pool)
		return nullptr;
	return gen_pool_dma_zalloc_algo(pool, size, dma, pool->algo, pool->data);
}

void *gen_pool_dma_zalloc_align(struct gen_pool *pool, size_t size, dma_addr_t *dma, int align)
{
	struct genpool_data_align data = {align};
	return gen_pool_dma_zalloc_algo(pool, size, dma, gen_pool_first_fit_align, &data);
}

void gen_pool_for_each_chunk(struct gen_pool *pool,
			     void (*func)(struct gen_pool *pool, struct gen_pool_chunk *chunk, void *data),
			     void *data)
{
	struct gen_pool_chunk *chunk;
	rcu_read_guard rcu;
	// The callback runs inside an RCU read-side section and so must not block.
	for_each_chunk_rcu(chunk, pool)
		func(pool, chunk, data);
}

bool gen_pool_has_addr(struct gen_pool *pool, unsigned long start, size_t size)
{
	struct gen_pool_chunk *chunk;
	// A size of 0 stands for the byte at start; a range that wraps past
	// the top of the address space lies in no chunk.
	unsigned long end = size ? start + size - 1 : start;
	if (end < start)
		return false;

	rcu_read_guard rcu;
	for_each_chunk_rcu(chunk, pool) {
		// The range has to end in the chunk it starts in, even if another chunk continues directly
		// after it.
		if (start >= chunk->start_addr && start <= chunk->end_addr)
			return end <= chunk->end_addr;
	}
	return false;
}

// The counters are read one after another while allocations go on, so the sum is a snapshot that
// may be outdated on return.
size_t gen_pool_avail(struct gen_pool *pool)
{
	struct gen_pool_chunk *chunk;
	size_t avail = 0;
	rcu_read_guard rcu;
	for_each_chunk_rcu(chunk, pool)
		avail += (size_t)atomic_long_read(&chunk->avail);
	return avail;
}

size_t gen_pool_size(struct gen_pool *pool)
{
	struct gen_pool_chunk *chunk;
	size_t size = 0;
	rcu_read_guard rcu;
	for_each_chunk_rcu(chunk, pool)
		size += chunk_size(chunk);
	return size;
}

// A null algo restores first fit. The pool keeps the data pointer, so what it points to must
// outlive its use by later allocations.
void gen_pool_set_algo(struct gen_pool *pool, genpool_algo_t algo, void *data)
{
	rcu_read_guard rcu;
	pool->algo = algo ? algo : gen_pool_first_fit;
	pool->data = data;
}

// The contract for placement functions: return the first bit of a clear run of nr bits, or a value
// of at least size if there is none. They only look; gen_pool_alloc_algo_owner sets the bits.
unsigned long gen_pool_first_fit(unsigned long *map, unsigned long size, unsigned long start, unsigned int nr,
				 void *data, struct gen_pool *pool, unsigned long start_addr)
{
	return bitmap_find_next_zero_area(map, size, start, nr, 0);
}

unsigned long gen_pool_first_fit_align(unsigned long *map, unsigned long size, unsigned long start,
				       unsigned int nr, void *data, struct gen_pool *pool, unsigned long start_addr)
{
	struct genpool_data_align *alignment = static_cast<struct genpool_data_align *>(data);
	int order = pool->min_alloc_order;
	// An alignment of 0 (or less) asks for nothing beyond the unit.
	unsigned long align = alignment->align > 0 ? (unsigned long)alignment->align : 1;
	// Converts the alignment from bytes to a mask in units: 16384 at order 12 is 4 units and gives
	// mask 3. An alignment smaller than a unit gives mask 0.
	unsigned long align_mask = ((align + (1ul << order) - 1) >> order) - 1;
	// Makes up for a chunk that is itself not aligned. A chunk at 0x5000 with alignment 0x4000 and
	// order 12 has offset 1, so the first candidate is bit 3, which is address 0x8000. The masking
	// needs a power of two.
	unsigned long align_off = (start_addr & (align - 1)) >> order;
	return bitmap_find_next_zero_area_off(map, size, start, nr, align_mask, align_off);
}

unsigned long gen_pool_first_fit_order_align(unsigned long *map, unsigned long size, unsigned long start,
					     unsigned int nr, void *data, struct gen_pool *pool,
					     unsigned long start_addr)
{
	// For nr = 5 the run starts at a multiple of 8 units, counted from the start of the chunk and
	// not from address 0.
	unsigned long align_mask = roundup_pow_of_two(nr) - 1;
	return bitmap_find_next_zero_area(map, size, start, nr, align_mask);
}

unsigned long gen_pool_fixed_alloc(unsigned long *map, unsigned long size, unsigned long start, unsigned int nr,
				   void *data, struct gen_pool *pool, unsigned long start_addr)
{
	struct genpool_data_fixed *fixed = static_cast<struct genpool_data_fixed *>(data);
	int order = pool->min_alloc_order;
	// The offset is in bytes from the start of the chunk and must be a multiple of the unit;
	// otherwise the request is refused with a warning.
	unsigned long offset_bit = fixed->offset >> order;
	if (WARN_ON(fixed->offset & ((1ul << order) - 1)))
		return size;
	unsigned long start_bit = bitmap_find_next_zero_area(map, size, start + offset_bit, nr, 0);
	// The search may slide on to a later free run, but only the exact place will do, so another
	// result is turned into no fit.
	if (start_bit != offset_bit)
		start_bit = size;
	return start_bit;
}

unsigned long gen_pool_best_fit(unsigned long *map, unsigned long size, unsigned long start, unsigned int nr,
				void *data, struct gen_pool *pool, unsigned long start_addr)
{
	unsigned long start_bit = size;
	// Longer than a hole can be, so that the first one found is accepted.
	unsigned long len = size + 1;
	unsigned long index = bitmap_find_next_zero_area(map, size, start, nr, 0);

	while (index < size) {
		// The nr bits from index are known to be clear, so the end of the hole is sought after
		// them. For nr = 2 and holes of 5 units at bit 0 and 3 units at bit 10, bit 10 wins; an
		// exact fit ends the search early, and among equal holes the lowest stays.
		unsigned long next_bit = find_next_bit(map, size, index + nr);
		if (next_bit - index < len) {
			len = next_bit - index;
			start_bit = index;
			if (len == nr)
				return start_bit;
		}
		index = bitmap_find_next_zero_area(map, size, next_bit + 1, nr, 0);
	}
	return start_bit;
}

struct gen_pool *gen_pool_get(struct device *dev, const char *name)
{
	struct gen_pool **p = static_cast<struct gen_pool **>(
		devres_find(dev, devm_gen_pool_release, devm_gen_pool_match, (void *)name));
	return p ? *p : nullptr;
}

struct gen_pool *devm_gen_pool_create(struct device *dev, int min_alloc_order, int nid, const char *name)
{
	const char *pool_name = nullptr;

	// A device can have one pool per name, and one without a name. Errors come back as ERR_PTR
	// values here, unlike the null of gen_pool_create.
	if (gen_pool_get(dev, name))
		return static_cast<struct gen_pool *>(ERR_PTR(-EINVAL));
	if (name) {
		pool_name = kstrdup_const(name, GFP_KERNEL);
		if (!pool_name)
			return static_cast<struct gen_pool *>(ERR_PTR(-ENOMEM));
	}

	// Allocated before the pool, so that nothing can fail once the pool exists. Until devres_add,
	// the error paths must free the record and the name themselves.
	struct gen_pool **ptr = static_cast<struct gen_pool **>(__devres_alloc_node(
		devm_gen_pool_release, sizeof(*ptr), GFP_KERNEL, NUMA_NO_NODE, "devm_gen_pool_release"));
	if (!ptr) {
		kfree_const(pool_name);
		return static_cast<struct gen_pool *>(ERR_PTR(-ENOMEM));
	}
	struct gen_pool *pool = gen_pool_create(min_alloc_order, nid);
	if (!pool) {
		devres_free(ptr);
		kfree_const(pool_name);
		return static_cast<struct gen_pool *>(ERR_PTR(-ENOMEM));
	}
	*ptr = pool;
	// From here the pool owns the copied name, and gen_pool_destroy frees it.
	pool->name = pool_name;
	// Hands the pool over to the device, whose resource cleanup will call devm_gen_pool_release.
	devres_add(dev, ptr);
	return pool;
}

KERNEL_END
