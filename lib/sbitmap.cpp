// Scalable bitmap and bitmap queue.
#include "morva/sbitmap.h"
#include "morva/smp.h"
#include "morva/bitops.h"
#include "morva/find.h"
#include "morva/compiler.h"
#include "morva/cpumask.h"
#include "morva/errno.h"
#include "morva/minmax.h"
#include "morva/panic.h"
#include "morva/percpu.h"
#include "morva/slab.h"
#include "morva/text_warn.h"
#include "asm/barrier.h"
#include "asm/irqflags.h"

// Hands out and takes back small integers, one per bit, from a bitmap split into words. A get
// turns the CPU's allocation hint into a starting word, searches word by word for a zero bit and
// claims it with an atomic or. A single free through the queue only marks the bit in the word's
// cleared mask; a later search that runs out of bits, a batch get or a resize folds that mask back
// into the word. The queue layer counts frees while somebody waits and wakes waiters a batch at a
// time, rotating over its wait queues.
KERNEL_BEGIN

// Services of other subsystems used here.
u32 __get_random_u32_below(u32 ceil);
void seq_printf(struct seq_file *m, const char *fmt, ...) __printf(2, 3);
void seq_putc(struct seq_file *m, char c);
void seq_write(struct seq_file *m, const void *data, size_t len);

CXX_BEGIN
namespace {

bool get_warned, shallow_warned, queue_shallow_warned;

unsigned int *hint_of(const struct sbitmap *sb, unsigned int cpu) { return per_cpu_ptr(sb->alloc_hint, cpu); }

// Relaxed is enough here: a search may act on a stale value, because the atomic update that claims
// the bit decides who gets it.
inline unsigned long load_word(const unsigned long *p) { return __atomic_load_n(p, __ATOMIC_RELAXED); }

// The last word holds what the full ones leave over: depth 70 with shift 5 gives 32, 32 and 70 -
// 64 = 6. The index must be below map_nr.
unsigned int map_depth(const struct sbitmap *sb, unsigned int index)
{
	if (index == sb->map_nr - 1)
		return sb->depth - (index << sb->shift);
	return 1u << sb->shift;
}

// Low `bits` bits set (bits 1 to 32).
inline unsigned long low_mask(unsigned int bits) { return bits >= BITS_PER_LONG ? ~0ul : (1ul << bits) - 1; }

// Part of a word's depth open to a caller limited to depth_limit of the
// whole depth: the limit is shared out over the words in proportion.
unsigned int search_depth(const struct sbitmap *sb, unsigned int index, unsigned long depth_limit)
{
	unsigned int wd = map_depth(sb, index);
	if (depth_limit >= sb->depth)
		return wd;
	// With depth 64 in four words of 16 and a limit of 10, the product is 160, so q = 2 and r =
	// 32. Words 0 and 1 pass the test below (32 >= 16, 32 >= 32) and get 3 bits, words 2 and 3
	// keep 2, and the shares add up to 10. The product is 64 bits wide so that it cannot overflow.
	u64 product = (u64)wd * depth_limit;
	unsigned int q = (unsigned int)(product / sb->depth);
	unsigned int r = (unsigned int)(product % sb->depth);
	if ((u64)r >= (u64)(index + 1) * wd)
		q++;
	return q;
}

// Folds the word's deferred clears into it; true when there were any.
bool fold_cleared(struct sbitmap_word *map)
{
	spin_guard_irqsave g(&map->clear_lock);
	if (!load_word(&map->cleared))
		return false;
	// The mask is taken before the word changes. Once a word bit is clear it can be claimed and
	// freed again, and that new free must land in the emptied mask for the next fold; emptying the
	// mask last would drop it and leave the bit taken for good.
	unsigned long mask = __atomic_exchange_n(&map->cleared, 0ul, __ATOMIC_SEQ_CST);
	__atomic_fetch_and(&map->word, ~mask, __ATOMIC_SEQ_CST);
	return true;
}

// Fold for a search: true when the word is worth searching again, either
// because bits came back or because the part searched still has free bits.
bool deferred_clear(struct sbitmap_word *map, unsigned int depth, unsigned int hint, bool wrap)
{
	// The lock covers both steps of a fold, so a searcher that finds the mask empty here also sees
	// the bits which another CPU's fold has just returned to the word.
	spin_guard_irqsave g(&map->clear_lock);
	if (load_word(&map->cleared)) {
		unsigned long mask = __atomic_exchange_n(&map->cleared, 0ul, __ATOMIC_SEQ_CST);
		__atomic_fetch_and(&map->word, ~mask, __ATOMIC_SEQ_CST);
		return true;
	}
	// Build the bits the caller's search covered. Depth 8 with hint 5 and no wrap gives 0xff &
	// ~0x1f = 0xe0, so a free bit 2 does not count, while a free bit 6 makes the result true. With
	// wrap the whole depth counts.
	unsigned long want = low_mask(depth);
	if (hint && !wrap)
		want &= hint >= BITS_PER_LONG ? 0ul : ~((1ul << hint) - 1);
	return (load_word(&map->word) & want) != want;
}

// Claims a zero bit among the first depth bits, starting at hint, and returns its number, or -1
// when none was seen. Looks at the word alone, so bits waiting in the cleared mask still count as
// taken.
int get_word_bit(unsigned long *word, unsigned int depth, unsigned int hint, bool wrap)
{
	// Wrapping only means something when the search started past bit 0.
	wrap = wrap && hint;
	for (;;) {
		unsigned long value = load_word(word);
		// Searches a private copy. A hint at or past depth yields no bit, which leads to the wrap
		// or to -1.
		unsigned long nr = find_next_zero_bit(&value, depth, hint);
		if (nr >= depth) {
			if (wrap && hint) {
				hint = 0;
				continue;
			}
			return -1;
		}
		// The old value tells who won: the bit is ours only if it was clear before the or. Acquire
		// ordering keeps the new owner's accesses from moving ahead of the claim.
		if (!(__atomic_fetch_or(word, 1ul << nr, __ATOMIC_ACQUIRE) & (1ul << nr)))
			return (int)nr;
		// Another CPU took it: go on past it.
		hint = (unsigned int)nr + 1;
		if (hint >= depth - 1)
			hint = 0;
	}
}

int find_bit_in_word(struct sbitmap_word *map, unsigned int depth, unsigned int hint, bool wrap)
{
	// Repeats as long as the fold reports something to find. Another CPU may take the returned
	// bits first, so a successful fold does not promise a bit.
	for (;;) {
		int nr = get_word_bit(&map->word, depth, hint, wrap);
		if (nr != -1)
			return nr;
		if (!deferred_clear(map, depth, hint, wrap))
			return -1;
	}
}

// Visits each word at most once, starting at index and wrapping round to word 0. The result is a
// bit number in the whole map: bit 5 of word 2 with shift 4 is 5 + 32 = 37. An empty map gives -1.
int sbitmap_find_bit(struct sbitmap *sb, unsigned long depth_limit, unsigned int index, unsigned int hint,
		     bool wrap)
{
	for (unsigned int i = 0; i < sb->map_nr; i++) {
		unsigned int depth = search_depth(sb, index, depth_limit);
		// A small limit can leave a word no share: depth 64, words of 16 and a limit of 2 give 1,
		// 1, 0 and 0.
		if (depth) {
			int nr = find_bit_in_word(&sb->map[index], depth, hint, wrap);
			if (nr != -1)
				return nr + (int)(index << sb->shift);
		}
		// The hint belongs to the first word only; later words are searched from bit 0.
		hint = 0;
		if (++index >= sb->map_nr)
			index = 0;
	}
	return -1;
}

// This CPU's hint, made valid for the current depth.
unsigned int hint_before_get(struct sbitmap *sb, unsigned int depth)
{
	// Interrupts stay off so that the task cannot move to another CPU between reading the slot and
	// rewriting it.
	unsigned long flags = arch_local_irq_save();
	unsigned int *slot = hint_of(sb, (unsigned int)raw_smp_processor_id());
	unsigned int hint = READ_ONCE(*slot);
	// A stored hint can be too large after the map has shrunk. A random replacement keeps the CPUs
	// spread out; depth 0 is handled apart, as there is no number below it to draw.
	if (unlikely(hint >= depth)) {
		hint = depth ? __get_random_u32_below(depth) : 0;
		WRITE_ONCE(*slot, hint);
	}
	arch_local_irq_restore(flags);
	return hint;
}

// Moves the hint on only when it was used up, that is, when the bit found was the hint itself, or
// on each success in round robin mode. A failed search resets it to 0. With depth 64, bit 9 gives
// 10 and bit 62 gives 0. In other cases the hint stays, so the next get starts at the same place.
void hint_after_get(struct sbitmap *sb, unsigned int depth, unsigned int hint, int nr)
{
	unsigned int next;
	if (nr == -1)
		next = 0;
	else if ((unsigned int)nr == hint || unlikely(sb->round_robin))
		next = ((unsigned int)nr + 1 >= depth - 1) ? 0 : (unsigned int)nr + 1;
	else
		return;
	unsigned long flags = arch_local_irq_save();
	WRITE_ONCE(*hint_of(sb, (unsigned int)raw_smp_processor_id()), next);
	arch_local_irq_restore(flags);
}

// The batch is at least 1 and at most SBQ_WAKE_BATCH. It follows the smaller of the depth and the
// minimum shallow depth: if shallow callers can hold only a few bits, a larger batch might never
// fill up and its waiters would sleep on.
unsigned int sbq_calc_wake_batch(const struct sbitmap_queue *sbq, unsigned int depth)
{
	unsigned int d = min(depth, sbq->min_shallow_depth);
	return clamp(d / SBQ_WAKE_BATCH, 1u, SBQ_WAKE_BATCH);
}

void sbq_update_wake_batch(struct sbitmap_queue *sbq, unsigned int depth)
{
	unsigned int wake_batch = sbq_calc_wake_batch(sbq, depth);
	// Writes only on a change, so that CPUs reading the batch on each free keep their cached copy.
	if (READ_ONCE(sbq->wake_batch) != wake_batch)
		WRITE_ONCE(sbq->wake_batch, wake_batch);
}

// Wakes up to nr waiters, going round the wait queues once from wake_index. What one queue cannot
// supply is passed to the next: with nr 8 and 3 woken, the next active queue is asked for 5.
void sbq_wake_nr(struct sbitmap_queue *sbq, int nr)
{
	if (!atomic_read(&sbq->ws_active))
		return;
	int wake_index = atomic_read(&sbq->wake_index);
	for (unsigned int i = 0; i < SBQ_WAIT_QUEUES; i++) {
		struct sbq_wait_state *ws = &sbq->ws[wake_index];
		// Advanced before the wakeup, so the next call begins after the last queue visited and no
		// queue is favoured.
		wake_index = (wake_index + 1) % (int)SBQ_WAIT_QUEUES;
		if (waitqueue_active(&ws->wait)) {
			int woken = __wake_up(&ws->wait, TASK_NORMAL, nr, nullptr);
			if (woken == nr)
				break;
			nr -= woken;
		}
	}
	if (wake_index != atomic_read(&sbq->wake_index))
		atomic_set(&sbq->wake_index, wake_index);
}

// Prints one byte of a hex dump: a new row with its offset every 16 bytes, and a space before
// every second byte.
void emit_byte(struct seq_file *m, unsigned int offset, u8 byte)
{
	if ((offset & 0xf) == 0) {
		if (offset != 0)
			seq_putc(m, '\n');
		seq_printf(m, "%08x:", offset);
	}
	if ((offset & 0x1) == 0)
		seq_putc(m, ' ');
	seq_printf(m, "%02x", byte);
}

} // namespace
CXX_END

int sbitmap_init_node(struct sbitmap *sb, unsigned int depth, int shift, gfp_t flags, int node,
		      bool round_robin, bool alloc_hint)
{
	if (shift < 0) {
		// A negative shift asks for a choice. Small maps get smaller words so that there are
		// several to spread over: depth 20 stops at shift 2 (4 << 3 = 32 exceeds 20), giving five
		// words of 4 bits, and depth 64 reaches shift 4, four words of 16. Depths below 4 or from
		// 128 up use 32 bits.
		shift = 5;
		if (depth >= 4 && depth < 128) {
			shift = 0;
			while (shift < 4 && (4u << (shift + 1)) <= depth)
				shift++;
		}
	}
	if (shift >= 6 || (1u << shift) > 32)
		return -EINVAL;

	unsigned int bits_per_word = 1u << shift;
	sb->shift = (unsigned int)shift;
	sb->depth = depth;
	sb->map_nr = (depth + bits_per_word - 1) / bits_per_word;
	sb->round_robin = round_robin;

	if (depth == 0) {
		sb->map = nullptr;
		return 0;
	}

	if (alloc_hint) {
		sb->alloc_hint = alloc_percpu_gfp(unsigned int, flags);
		if (!sb->alloc_hint)
			return -ENOMEM;
		// Random starting points send the CPUs to different words. Round robin needs its order
		// kept, so its hints are not scattered.
		if (!round_robin) {
			unsigned int cpu;
			for_each_possible_cpu(cpu)
				*hint_of(sb, cpu) = __get_random_u32_below(depth);
		}
	} else {
		sb->alloc_hint = nullptr;
	}

	sb->map = static_cast<struct sbitmap_word *>(
		__kvmalloc_node_noprof((size_t)sb->map_nr * sizeof(*sb->map), flags | __GFP_ZERO, node));
	if (!sb->map) {
		free_percpu(sb->alloc_hint);
		sb->alloc_hint = nullptr;
		return -ENOMEM;
	}
	for (unsigned int i = 0; i < sb->map_nr; i++)
		spin_lock_init(&sb->map[i].clear_lock);
	return 0;
}

void sbitmap_free(struct sbitmap *sb)
{
	free_percpu(sb->alloc_hint);
	sb->alloc_hint = nullptr;
	kvfree(sb->map);
	sb->map = nullptr;
}

// Changes the limits but does not reallocate the array, so the new depth must not need more words
// than were allocated at init. Pending clears are folded first, while map_nr still covers the old
// words.
void sbitmap_resize(struct sbitmap *sb, unsigned int depth)
{
	unsigned int bits_per_word = 1u << sb->shift;
	for (unsigned int i = 0; i < sb->map_nr; i++)
		fold_cleared(&sb->map[i]);
	sb->depth = depth;
	sb->map_nr = (depth + bits_per_word - 1) / bits_per_word;
}

int sbitmap_get(struct sbitmap *sb)
{
	if (!sb->alloc_hint) {
		TEXT_WARN_ONCE(get_warned, "lib/sbitmap", "sbitmap without allocation hints\n");
		return -1;
	}
	unsigned int depth = READ_ONCE(sb->depth);
	unsigned int hint = hint_before_get(sb, depth);
	// Without round robin the hint picks just the word, which is searched whole from bit 0. Round
	// robin starts at the exact bit and does not wrap inside the word, so that numbers keep moving
	// upwards.
	unsigned int in_word = sb->round_robin ? SB_NR_TO_BIT(sb, hint) : 0;
	int nr = sbitmap_find_bit(sb, ~0ul, SB_NR_TO_INDEX(sb, hint), in_word, !sb->round_robin);
	hint_after_get(sb, depth, hint, nr);
	return nr;
}

int sbitmap_get_shallow(struct sbitmap *sb, unsigned long shallow_depth)
{
	if (!sb->alloc_hint) {
		TEXT_WARN_ONCE(shallow_warned, "lib/sbitmap", "sbitmap without allocation hints\n");
		return -1;
	}
	unsigned int depth = READ_ONCE(sb->depth);
	unsigned int hint = hint_before_get(sb, depth);
	// Wrapping is needed because the hint's bit may lie beyond the word's share: with 3 bits open
	// and a hint bit of 9, the first pass finds nothing and the second starts at bit 0.
	int nr = sbitmap_find_bit(sb, shallow_depth, SB_NR_TO_INDEX(sb, hint), SB_NR_TO_BIT(sb, hint), true);
	hint_after_get(sb, depth, hint, nr);
	return nr;
}

bool sbitmap_any_bit_set(const struct sbitmap *sb)
{
	for (unsigned int i = 0; i < sb->map_nr; i++)
		if (load_word(&sb->map[i].word) & ~load_word(&sb->map[i].cleared))
			return true;
	return false;
}

unsigned int __sbitmap_weight(const struct sbitmap *sb, bool set)
{
	unsigned int weight = 0;
	for (unsigned int i = 0; i < sb->map_nr; i++) {
		unsigned long mask = low_mask(map_depth(sb, i));
		const unsigned long *p = set ? &sb->map[i].word : &sb->map[i].cleared;
		weight += hweight_long(load_word(p) & mask);
	}
	return weight;
}

// A bit freed but not yet folded is set in both masks, so the difference counts those in use. The
// two sums are read one after the other, and concurrent gets and frees can make the result
// inexact.
unsigned int sbitmap_weight(const struct sbitmap *sb)
{
	return __sbitmap_weight(sb, true) - __sbitmap_weight(sb, false);
}

void sbitmap_show(struct sbitmap *sb, struct seq_file *m)
{
	seq_printf(m, "depth=%u\n", sb->depth);
	seq_printf(m, "busy=%u\n", sbitmap_weight(sb));
	seq_printf(m, "cleared=%u\n", __sbitmap_weight(sb, false));
	seq_printf(m, "bits_per_word=%u\n", 1u << sb->shift);
	seq_printf(m, "map_nr=%u\n", sb->map_nr);
}

void sbitmap_bitmap_show(struct sbitmap *sb, struct seq_file *m)
{
	u8 byte = 0;
	unsigned int byte_bits = 0;
	unsigned int offset = 0;

	for (unsigned int i = 0; i < sb->map_nr; i++) {
		unsigned long word = load_word(&sb->map[i].word) & ~load_word(&sb->map[i].cleared);
		unsigned int word_bits = map_depth(sb, i);
		while (word_bits > 0) {
			// Bytes are filled across word borders, low bits first: with 4-bit words 0x3 and 0x1,
			// the first gives 0x03 and the second is shifted up by 4, making 0x13.
			unsigned int bits = min(8 - byte_bits, word_bits);
			byte |= (u8)((word & low_mask(bits)) << byte_bits);
			byte_bits += bits;
			if (byte_bits == 8) {
				emit_byte(m, offset, byte);
				byte = 0;
				byte_bits = 0;
				offset++;
			}
			word = bits >= BITS_PER_LONG ? 0 : word >> bits;
			word_bits -= bits;
		}
	}
	// The last bits may not fill a byte; it is printed with its upper bits zero.
	if (byte_bits) {
		emit_byte(m, offset, byte);
		offset++;
	}
	if (offset)
		seq_putc(m, '\n');
}

int sbitmap_queue_init_node(struct sbitmap_queue *sbq, unsigned int depth, int shift, bool round_robin,
			    gfp_t flags, int node)
{
	int ret = sbitmap_init_node(&sbq->sb, depth, shift, flags, node, round_robin, true);
	if (ret)
		return ret;

	// The largest value means no shallow limit yet, so the batch follows the depth alone.
	sbq->min_shallow_depth = ~0u;
	sbq->wake_batch = sbq_calc_wake_batch(sbq, depth);
	atomic_set(&sbq->wake_index, 0);
	atomic_set(&sbq->ws_active, 0);
	atomic_set(&sbq->completion_count, 0);
	atomic_set(&sbq->wakeup_count, 0);

	sbq->ws = static_cast<struct sbq_wait_state *>(
		kmalloc_node(SBQ_WAIT_QUEUES * sizeof(*sbq->ws), flags | __GFP_ZERO, node));
	if (!sbq->ws) {
		sbitmap_free(&sbq->sb);
		return -ENOMEM;
	}
	for (unsigned int i = 0; i < SBQ_WAIT_QUEUES; i++)
		__init_waitqueue_head(&sbq->ws[i].wait, "&sbq->ws[i].wait", nullptr);
	return 0;
}

void sbitmap_queue_free(struct sbitmap_queue *sbq)
{
	kfree(sbq->ws);
	sbq->ws = nullptr;
	sbitmap_free(&sbq->sb);
}

// The batch is updated first, so a shrunken map is not left with one sized for the larger depth.
void sbitmap_queue_resize(struct sbitmap_queue *sbq, unsigned int depth)
{
	sbq_update_wake_batch(sbq, depth);
	sbitmap_resize(&sbq->sb, depth);
}

int __sbitmap_queue_get(struct sbitmap_queue *sbq) { return sbitmap_get(&sbq->sb); }

// A depth below the announced minimum only warns, once, and the search goes ahead.
int sbitmap_queue_get_shallow(struct sbitmap_queue *sbq, unsigned int shallow_depth)
{
	if (shallow_depth < sbq->min_shallow_depth)
		TEXT_WARN_ONCE(queue_shallow_warned, "lib/sbitmap", "shallow depth %u below the minimum %u\n",
			       shallow_depth, sbq->min_shallow_depth);
	return sbitmap_get_shallow(&sbq->sb, shallow_depth);
}

// Tries to claim nr_tags neighbouring bits within one word. The result is a mask relative to
// *offset and may have holes, so the caller must use the mask rather than assume a full run.
// Returns 0, with *offset untouched, when no word has room.
unsigned long __sbitmap_queue_get_batch(struct sbitmap_queue *sbq, int nr_tags, unsigned int *offset)
{
	struct sbitmap *sb = &sbq->sb;
	if (unlikely(sb->round_robin) || nr_tags <= 0 || !sb->map_nr)
		return 0;

	unsigned int depth = READ_ONCE(sb->depth);
	unsigned int hint = hint_before_get(sb, depth);
	unsigned int index = SB_NR_TO_INDEX(sb, hint);
	// Depth and map_nr are read separately, so a resize in between can leave the hint's word out
	// of range.
	if (index >= sb->map_nr)
		index = 0;

	for (unsigned int i = 0; i < sb->map_nr; i++) {
		struct sbitmap_word *map = &sb->map[index];
		unsigned int wd = map_depth(sb, index);
		fold_cleared(map);
		unsigned long val = load_word(&map->word);
		// A word with only its top bit free is passed over; a full one
		// fails the room test below.
		if (val != low_mask(wd - 1)) {
			unsigned long nr = find_first_zero_bit(&val, wd);
			if (nr + (unsigned int)nr_tags <= wd) {
				unsigned long want = low_mask((unsigned int)nr_tags) << nr;
				// A failed exchange reloads val, so in the end val is the word just before our
				// bits went in. With bits 0 to 2 taken and 4 tags wanted, want is 0x78; if another
				// CPU takes bit 4 meanwhile, val is 0x17 and got is 0x68 >> 3 = 0x0d.
				while (!__atomic_compare_exchange_n(&map->word, &val, val | want, false, __ATOMIC_SEQ_CST,
								    __ATOMIC_RELAXED))
					;
				unsigned long got = (want & ~val) >> nr;
				if (got) {
					*offset = (unsigned int)nr + (index << sb->shift);
					hint_after_get(sb, depth, hint, (int)(*offset + nr_tags - 1));
					return got;
				}
			}
		}
		if (++index >= sb->map_nr)
			index = 0;
	}
	return 0;
}

// To be called before shallow gets with a smaller depth, since it also lowers the wake batch to
// suit them.
void sbitmap_queue_min_shallow_depth(struct sbitmap_queue *sbq, unsigned int min_shallow_depth)
{
	sbq->min_shallow_depth = min_shallow_depth;
	sbq_update_wake_batch(sbq, sbq->sb.depth);
}

void sbitmap_queue_recalculate_wake_batch(struct sbitmap_queue *sbq, unsigned int users)
{
	// No users would divide by zero; share out as for one.
	if (!users)
		users = 1;
	// Each user's share is rounded up: 100 bits among 3 users gives 34. A later resize or change
	// of the minimum shallow depth recomputes the batch without regard to users.
	unsigned int depth = (sbq->sb.depth + users - 1) / users;
	WRITE_ONCE(sbq->wake_batch, clamp(depth / SBQ_WAKE_BATCH, 1u, SBQ_WAKE_BATCH));
}

void sbitmap_queue_wake_up(struct sbitmap_queue *sbq, int nr)
{
	unsigned int wake_batch = READ_ONCE(sbq->wake_batch);
	if (!atomic_read(&sbq->ws_active))
		return;

	// Frees are counted only while someone waits. With a batch of 4 and wakeup_count at 8, a count
	// of 11 returns and 12 goes on. The unsigned difference stays right when the counters wrap.
	atomic_add(nr, &sbq->completion_count);
	int wakeups = atomic_read(&sbq->wakeup_count);
	do {
		// A failed exchange reloads wakeups and the test runs again, so two CPUs cannot both wake
		// for the same batch of frees.
		if ((unsigned int)(atomic_read(&sbq->completion_count) - wakeups) < wake_batch)
			return;
	} while (!atomic_try_cmpxchg(&sbq->wakeup_count, &wakeups, wakeups + (int)wake_batch));

	sbq_wake_nr(sbq, (int)wake_batch);
}

void sbitmap_queue_clear(struct sbitmap_queue *sbq, unsigned int nr, unsigned int cpu)
{
	struct sbitmap *sb = &sbq->sb;
	// A bit number past the map would set a bit in someone else's memory.
	if (WARN_ON_ONCE(SB_NR_TO_INDEX(sb, nr) >= sb->map_nr))
		return;

	// The freeing CPU's accesses to the tagged object are visible before
	// the bit can be handed out again.
	smp_mb();
	// The bit stays set in the word until a fold, which keeps single frees off the cache-busy word
	// that searchers update.
	__atomic_fetch_or(&sb->map[SB_NR_TO_INDEX(sb, nr)].cleared, 1ul << SB_NR_TO_BIT(sb, nr), __ATOMIC_RELAXED);
	// Pairs with the waiter's check for a free bit before it sleeps.
	smp_mb();
	sbitmap_queue_wake_up(sbq, 1);

	// Points the hint at the bit just freed, on the CPU the caller names, so that it is soon
	// reused. Round robin keeps its own order.
	if (likely(!sb->round_robin && nr < sb->depth) && sb->alloc_hint && cpu < NR_CPUS)
		WRITE_ONCE(*hint_of(sb, cpu), nr);
}

// Frees straight into the word without the cleared mask. Neighbouring tags of the same word share
// one atomic operation: with shift 5 and offset 0, tags 33, 34 and 70 clear 0x6 in word 1, then
// 0x40 in word 2. Unsorted tags still work but cost more operations.
void sbitmap_queue_clear_batch(struct sbitmap_queue *sbq, int offset, int *tags, int nr_tags)
{
	struct sbitmap *sb = &sbq->sb;
	unsigned long *addr = nullptr;
	unsigned long mask = 0;

	if (nr_tags <= 0)
		return;

	// Orders the caller's last accesses to the tagged objects before the bits become free.
	smp_mb();
	for (int i = 0; i < nr_tags; i++) {
		unsigned int tag = (unsigned int)(tags[i] - offset);
		if (WARN_ON_ONCE(SB_NR_TO_INDEX(sb, tag) >= sb->map_nr))
			continue;
		unsigned long *this_addr = &sb->map[SB_NR_TO_INDEX(sb, tag)].word;
		if (!addr) {
			addr = this_addr;
		} else if (addr != this_addr) {
			__atomic_fetch_and(addr, ~mask, __ATOMIC_RELAXED);
			mask = 0;
			addr = this_addr;
		}
		mask |= 1ul << SB_NR_TO_BIT(sb, tag);
	}
	if (mask)
		__atomic_fetch_and(addr, ~mask, __ATOMIC_RELAXED);
	// Makes the freed bits visible before ws_active is read, as in the single free.
	smp_mb();

	sbitmap_queue_wake_up(sbq, nr_tags);

	unsigned int last = (unsigned int)(tags[nr_tags - 1] - offset);
	if (likely(!sb->round_robin && last < sb->depth) && sb->alloc_hint) {
		unsigned long flags = arch_local_irq_save();
		WRITE_ONCE(*hint_of(sb, (unsigned int)raw_smp_processor_id()), last);
		arch_local_irq_restore(flags);
	}
}

void sbitmap_queue_wake_all(struct sbitmap_queue *sbq)
{
	// Frees before this call are visible to the tasks it wakes.
	smp_mb();
	int wake_index = atomic_read(&sbq->wake_index);
	// Visits every wait queue whatever the batch counters say, and leaves wake_index as it was.
	for (unsigned int i = 0; i < SBQ_WAIT_QUEUES; i++) {
		struct sbq_wait_state *ws = &sbq->ws[wake_index];
		if (waitqueue_active(&ws->wait))
			wake_up(&ws->wait);
		wake_index = (wake_index + 1) % (int)SBQ_WAIT_QUEUES;
	}
}

void sbitmap_queue_show(struct sbitmap_queue *sbq, struct seq_file *m)
{
	sbitmap_show(&sbq->sb, m);

	seq_printf(m, "alloc_hint={");
	bool first = true;
	unsigned int cpu;
	for_each_possible_cpu(cpu) {
		if (!first)
			seq_printf(m, ", ");
		first = false;
		seq_printf(m, "%u", sbq->sb.alloc_hint ? *hint_of(&sbq->sb, cpu) : 0u);
	}
	seq_printf(m, "}\n");

	seq_printf(m, "wake_batch=%u\n", sbq->wake_batch);
	seq_printf(m, "wake_index=%d\n", atomic_read(&sbq->wake_index));
	seq_printf(m, "ws_active=%d\n", atomic_read(&sbq->ws_active));
	seq_printf(m, "ws={\n");
	for (unsigned int i = 0; i < SBQ_WAIT_QUEUES; i++)
		seq_printf(m, "\t{.wait=%s},\n", waitqueue_active(&sbq->ws[i].wait) ? "active" : "inactive");
	seq_printf(m, "}\n");
	seq_printf(m, "round_robin=%d\n", sbq->sb.round_robin);
	seq_printf(m, "min_shallow_depth=%u\n", sbq->min_shallow_depth);
}

// The sbq field doubles as a mark that this waiter is counted in ws_active, so a repeated call
// changes nothing. The count goes up before the waiter joins, because wakers skip the queues while
// it is 0.
void sbitmap_add_wait_queue(struct sbitmap_queue *sbq, struct sbq_wait_state *ws, struct sbq_wait *sbq_wait)
{
	if (!sbq_wait->sbq) {
		sbq_wait->sbq = sbq;
		atomic_inc(&sbq->ws_active);
		add_wait_queue(&ws->wait, &sbq_wait->wait);
	}
}

// The caller holds the queue's lock (as a wake function does).
void sbitmap_del_wait_queue(struct sbq_wait *sbq_wait)
{
	list_del_init(&sbq_wait->wait.entry);
	if (sbq_wait->sbq) {
		atomic_dec(&sbq_wait->sbq->ws_active);
		sbq_wait->sbq = nullptr;
	}
}

// May be called again on each turn of a wait loop: the waiter is counted once, but its state is
// set each time. Waiting is exclusive, which lets a wakeup stop after a given number of tasks.
void sbitmap_prepare_to_wait(struct sbitmap_queue *sbq, struct sbq_wait_state *ws, struct sbq_wait *sbq_wait,
			     int state)
{
	if (!sbq_wait->sbq) {
		atomic_inc(&sbq->ws_active);
		sbq_wait->sbq = sbq;
	}
	prepare_to_wait_exclusive(&ws->wait, &sbq_wait->wait, state);
}

// Undoes the preparation and drops the count once, even if the waiter was already removed. The sbq
// passed must be the queue on which the waiter was counted.
void sbitmap_finish_wait(struct sbitmap_queue *sbq, struct sbq_wait_state *ws, struct sbq_wait *sbq_wait)
{
	finish_wait(&ws->wait, &sbq_wait->wait);
	if (sbq_wait->sbq) {
		atomic_dec(&sbq->ws_active);
		sbq_wait->sbq = nullptr;
	}
}

KERNEL_END
