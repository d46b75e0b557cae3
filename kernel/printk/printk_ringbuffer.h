// The lock-less kernel log ring buffer: a ring of descriptors (one per
// record, with a parallel array of record metadata) and a ring of text data
// blocks. Writers reserve, fill and commit; readers read by sequence number.
#pragma once
#include "morva/types.h"
#include "morva/printk.h"

KERNEL_BEGIN

// Record flags.
enum printk_info_flags {
	LOG_NEWLINE = 2,    // the message ended with a newline
	LOG_CONT = 8,       // the message began with the continuation marker
};

struct printk_info {
	u64 seq;
	u64 ts_nsec;
	u16 text_len;
	u8 facility;
	u8 flags : 5;
	u8 level : 3;
	u32 caller_id;
	struct dev_printk_info dev_info;
};

struct prb_record {
	struct printk_info *info;
	char *text_buf;
	unsigned int text_buf_size;
};

// Logical positions of a data block: begin, and the position just behind it.
struct prb_text_block {
	u32 begin;
	u32 next;
};

struct prb_descriptor {
	u32 state_word;    // bits 31-30 state, bits 29-0 id
	struct prb_text_block text_block;
};

struct prb_descriptor_ring {
	u32 desc_count_bits;
	struct prb_descriptor *descriptors;
	struct printk_info *infos;
	u32 head_id;
	u32 tail_id;
	u32 last_finalized_seq;    // low 32 bits
};

struct prb_text_ring {
	u32 text_size_bits;
	char *data;
	u32 text_head;
	u32 text_tail;
};

struct printk_ringbuffer {
	struct prb_descriptor_ring descriptor_ring;
	struct prb_text_ring text_ring;
	u32 fail_count;
};

struct prb_reservation {
	struct printk_ringbuffer *rb;
	unsigned long irqflags;
	u32 id;
	unsigned int text_space;
};

enum desc_state {
	desc_miss = -1,
	desc_reserved = 0x0,
	desc_committed = 0x1,
	desc_finalized = 0x2,
	desc_reusable = 0x3,
};

#define PRB_DESC_FLAGS_SHIFT 30
#define PRB_DESC_ID_MASK 0x3fffffffu
#define PRB_DESC_ID(sv) ((sv) & PRB_DESC_ID_MASK)
#define PRB_DESC_SV(id, state) (((u32)(state) << PRB_DESC_FLAGS_SHIFT) | PRB_DESC_ID(id))
#define PRB_DESC0_ID(bits) PRB_DESC_ID(-(1u << (bits)) - 1)
#define PRB_BLK0_LPOS(bits) (-(1u << (bits)))
#define PRB_FAILED_LPOS 0x1u
#define PRB_EMPTY_LINE_LPOS 0x3u

void prb_init(struct printk_ringbuffer *rb, char *text_buf, unsigned int text_size_bits,
	      struct prb_descriptor *descs, unsigned int desc_count_bits, struct printk_info *infos);

bool prb_reserve(struct prb_reservation *e, struct printk_ringbuffer *rb, struct prb_record *r);
bool prb_reserve_in_last(struct prb_reservation *e, struct printk_ringbuffer *rb, struct prb_record *r,
			 u32 caller_id, unsigned int max_size);
void prb_commit(struct prb_reservation *e);
void prb_final_commit(struct prb_reservation *e);
unsigned int prb_record_text_space(struct prb_reservation *e);

bool prb_read_valid(struct printk_ringbuffer *rb, u64 seq, struct prb_record *r);
bool prb_read_valid_info(struct printk_ringbuffer *rb, u64 seq, struct printk_info *info,
			 unsigned int *line_count);
u64 prb_first_seq(struct printk_ringbuffer *rb);
u64 prb_first_valid_seq(struct printk_ringbuffer *rb);
u64 prb_next_seq(struct printk_ringbuffer *rb);
u64 prb_next_reserve_seq(struct printk_ringbuffer *rb);

inline void prb_rec_init_wr(struct prb_record *r, unsigned int text_buf_size)
{
	r->info = nullptr;
	r->text_buf = nullptr;
	r->text_buf_size = text_buf_size;
}

inline void prb_rec_init_rd(struct prb_record *r, struct printk_info *info, char *text_buf,
			    unsigned int text_buf_size)
{
	r->info = info;
	r->text_buf = text_buf;
	r->text_buf_size = text_buf_size;
}

// The buffer in use: the static one until the boot-time resize.
extern struct printk_ringbuffer *prb;
extern struct printk_ringbuffer printk_rb_static;

KERNEL_END
