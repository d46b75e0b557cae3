// Scalable bitmap: bits spread over cache-line-sized words with per-CPU
// search hints, so that CPUs allocating and freeing bits rarely share a
// line. Frees are deferred into a per-word cleared mask and folded back when
// an allocator finds the word full. The bitmap queue adds batched wake-ups
// over eight wait queues for callers that sleep until a bit is free.
#pragma once
#include "morva/types.h"
#include "morva/gfp.h"
#include "morva/atomic.h"
#include "morva/spinlock.h"
#include "morva/wait.h"
#include "morva/compiler.h"

KERNEL_BEGIN

struct seq_file;

constexpr unsigned int SBQ_WAIT_QUEUES = 8;
constexpr unsigned int SBQ_WAKE_BATCH = 8;

// The allocated bits and the deferred clears live on separate cache lines:
// allocators hammer the first, freeing CPUs the second.
struct sbitmap_word {
	unsigned long word;
	unsigned long cleared __aligned(64);
	spinlock_t clear_lock;
} __aligned(64);
static_assert(sizeof(struct sbitmap_word) == 128, "two cache lines per word");

struct sbitmap {
	unsigned int depth;
	unsigned int shift;
	unsigned int map_nr;
	bool round_robin;
	struct sbitmap_word *map;
	unsigned int __percpu *alloc_hint; // next bit to try, per CPU
};

struct sbq_wait_state {
	wait_queue_head_t wait;
} __aligned(64);
static_assert(sizeof(struct sbq_wait_state) == 64, "one wait queue per cache line");

struct sbitmap_queue {
	struct sbitmap sb;
	unsigned int wake_batch;
	atomic_t wake_index;
	struct sbq_wait_state *ws;
	atomic_t ws_active;
	unsigned int min_shallow_depth;
	atomic_t completion_count;
	atomic_t wakeup_count;
};

struct sbq_wait {
	struct sbitmap_queue *sbq; // the queue this waiter is counted in, or null
	struct wait_queue_entry wait;
};

int sbitmap_init_node(struct sbitmap *sb, unsigned int depth, int shift, gfp_t flags, int node,
		      bool round_robin, bool alloc_hint);
void sbitmap_free(struct sbitmap *sb);
void sbitmap_resize(struct sbitmap *sb, unsigned int depth);
int sbitmap_get(struct sbitmap *sb);
int sbitmap_get_shallow(struct sbitmap *sb, unsigned long shallow_depth);
bool sbitmap_any_bit_set(const struct sbitmap *sb);
unsigned int __sbitmap_weight(const struct sbitmap *sb, bool set);
unsigned int sbitmap_weight(const struct sbitmap *sb);
void sbitmap_show(struct sbitmap *sb, struct seq_file *m);
void sbitmap_bitmap_show(struct sbitmap *sb, struct seq_file *m);

int sbitmap_queue_init_node(struct sbitmap_queue *sbq, unsigned int depth, int shift, bool round_robin,
			    gfp_t flags, int node);
void sbitmap_queue_free(struct sbitmap_queue *sbq);
void sbitmap_queue_resize(struct sbitmap_queue *sbq, unsigned int depth);
int __sbitmap_queue_get(struct sbitmap_queue *sbq);
int sbitmap_queue_get_shallow(struct sbitmap_queue *sbq, unsigned int shallow_depth);
unsigned long __sbitmap_queue_get_batch(struct sbitmap_queue *sbq, int nr_tags, unsigned int *offset);
void sbitmap_queue_min_shallow_depth(struct sbitmap_queue *sbq, unsigned int min_shallow_depth);
void sbitmap_queue_recalculate_wake_batch(struct sbitmap_queue *sbq, unsigned int users);
void sbitmap_queue_clear(struct sbitmap_queue *sbq, unsigned int nr, unsigned int cpu);
void sbitmap_queue_clear_batch(struct sbitmap_queue *sbq, int offset, int *tags, int nr_tags);
void sbitmap_queue_wake_up(struct sbitmap_queue *sbq, int nr);
void sbitmap_queue_wake_all(struct sbitmap_queue *sbq);
void sbitmap_queue_show(struct sbitmap_queue *sbq, struct seq_file *m);

void sbitmap_add_wait_queue(struct sbitmap_queue *sbq, struct sbq_wait_state *ws, struct sbq_wait *sbq_wait);
void sbitmap_del_wait_queue(struct sbq_wait *sbq_wait);
void sbitmap_prepare_to_wait(struct sbitmap_queue *sbq, struct sbq_wait_state *ws, struct sbq_wait *sbq_wait,
			     int state);
void sbitmap_finish_wait(struct sbitmap_queue *sbq, struct sbq_wait_state *ws, struct sbq_wait *sbq_wait);

// Bit numbers to word index and bit within the word.
inline unsigned int SB_NR_TO_INDEX(const struct sbitmap *sb, unsigned int bitnr) { return bitnr >> sb->shift; }
inline unsigned int SB_NR_TO_BIT(const struct sbitmap *sb, unsigned int bitnr)
{
	return bitnr & ((1u << sb->shift) - 1u);
}

KERNEL_END
