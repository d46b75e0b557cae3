// The lock-less log ring buffer.
//
// Every state change of a descriptor is a compare-and-swap of its state word
// (sequentially consistent, so each is a full barrier); readers check the id
// in the state word before and after copying to detect a recycled slot.
#include "printk_ringbuffer.h"
#include "morva/panic.h"
#include "morva/string.h"
#include "morva/errno.h"
#include "asm/irqflags.h"

KERNEL_BEGIN

namespace {

inline u32 ld(const u32 *p) { return __atomic_load_n(p, __ATOMIC_SEQ_CST); }
inline void st(u32 *p, u32 v) { __atomic_store_n(p, v, __ATOMIC_SEQ_CST); }
inline bool cas(u32 *p, u32 *expected, u32 desired)
{
	return __atomic_compare_exchange_n(p, expected, desired, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
}
inline void full_mb() { __atomic_thread_fence(__ATOMIC_SEQ_CST); }

// Descriptor ring geometry.
inline u32 descs_count(const prb_descriptor_ring *r) { return 1u << r->desc_count_bits; }
inline u32 desc_index(const prb_descriptor_ring *r, u64 n) { return (u32)n & (descs_count(r) - 1); }
inline u32 desc_id_prev_wrap(const prb_descriptor_ring *r, u32 id) { return PRB_DESC_ID(id - descs_count(r)); }
inline prb_descriptor *to_desc(prb_descriptor_ring *r, u64 n) { return &r->descriptors[desc_index(r, n)]; }
inline printk_info *to_info(prb_descriptor_ring *r, u64 n) { return &r->infos[desc_index(r, n)]; }

// Text ring geometry.
inline u32 data_size(const prb_text_ring *r) { return 1u << r->text_size_bits; }
inline u32 data_index(const prb_text_ring *r, u32 lpos) { return lpos & (data_size(r) - 1); }
inline u32 data_wraps(const prb_text_ring *r, u32 lpos) { return lpos >> r->text_size_bits; }
inline u32 data_wrap_start(const prb_text_ring *r, u32 lpos) { return lpos & ~(data_size(r) - 1); }
inline bool lpos_dataless(u32 lpos) { return lpos & 1u; }
inline bool blk_dataless(const prb_text_block *b) { return lpos_dataless(b->begin) && lpos_dataless(b->next); }

// A data block: the owning descriptor's id, then the text.
inline u32 *blk_id(prb_text_ring *r, u32 lpos) { return (u32 *)(r->data + data_index(r, lpos)); }
inline char *blk_text(prb_text_ring *r, u32 lpos) { return r->data + data_index(r, lpos) + sizeof(u32); }

inline u32 to_blk_size(unsigned int size) { return (size + sizeof(u32) + 3) & ~3u; }

// A block must fit the ring with room to spare for one id word.
bool data_check_size(const prb_text_ring *r, unsigned int size)
{
	if (size == 0)
		return true;
	if (size > data_size(r))
		return false;
	return to_blk_size(size) <= data_size(r) - sizeof(u32);
}

enum desc_state get_desc_state(u32 id, u32 state_val)
{
	if (id != PRB_DESC_ID(state_val))
		return desc_miss;
	return (enum desc_state)(state_val >> PRB_DESC_FLAGS_SHIFT);
}

// Copies the descriptor (and optionally seq and caller id) of id and checks
// the state word again afterwards: only a stable, matching word counts.
enum desc_state desc_read(prb_descriptor_ring *ring, u32 id, prb_descriptor *out, u64 *seq_out,
			  u32 *caller_id_out)
{
	prb_descriptor *d = to_desc(ring, id);
	printk_info *info = to_info(ring, id);
	// Consume point: the state word (full barrier) before the descriptor
	// and info copies; pairs with the writer's state compare-and-swap in
	// _prb_commit, so committed text and info are seen.
	u32 state_val = ld(&d->state_word);
	enum desc_state s = get_desc_state(id, state_val);
	if (s == desc_miss || s == desc_reserved)
		goto out;
	if (out) {
		out->text_block.begin = ld(&d->text_block.begin);
		out->text_block.next = ld(&d->text_block.next);
	}
	if (seq_out)
		*seq_out = info->seq;
	if (caller_id_out)
		*caller_id_out = info->caller_id;
	// The copies before the second state read: pairs with the full barrier
	// of desc_reserve's state compare-and-swap, so a copy that raced with a
	// new writer of this slot shows up as a changed id.
	full_mb();
	state_val = ld(&d->state_word);
	s = get_desc_state(id, state_val);
out:
	if (out)
		out->state_word = state_val;
	return s;
}

void desc_make_reusable(prb_descriptor_ring *ring, u32 id)
{
	u32 expected = PRB_DESC_SV(id, desc_finalized);
	// Publish point: the slot's readers are done with it (checked by the
	// caller's desc_read) before anyone may reserve it again.
	cas(&to_desc(ring, id)->state_word, &expected, PRB_DESC_SV(id, desc_reusable));
}

// The tail is still behind lpos_end.
inline bool need_more_space(const prb_text_ring *r, u32 lpos_begin, u32 lpos_end)
{
	return lpos_end - lpos_begin - 1 < data_size(r);
}

// Walks the blocks from lpos_begin to lpos_end making their descriptors
// reusable; fails on a block whose record is still being written.
bool data_make_reusable(printk_ringbuffer *rb, u32 lpos_begin, u32 lpos_end, u32 *lpos_out)
{
	prb_text_ring *tr = &rb->text_ring;
	prb_descriptor_ring *dr = &rb->descriptor_ring;
	while (need_more_space(tr, lpos_begin, lpos_end)) {
		u32 id = ld(blk_id(tr, lpos_begin));
		prb_descriptor desc;
		switch (desc_read(dr, id, &desc, nullptr, nullptr)) {
		case desc_miss:
		case desc_reserved:
		case desc_committed:
			return false;
		case desc_finalized:
			if (desc.text_block.begin != lpos_begin)
				return false;
			desc_make_reusable(dr, id);
			break;
		case desc_reusable:
			if (desc.text_block.begin != lpos_begin)
				return false;
			break;
		}
		lpos_begin = desc.text_block.next;
	}
	*lpos_out = lpos_begin;
	return true;
}

bool data_push_tail(printk_ringbuffer *rb, u32 lpos)
{
	prb_text_ring *tr = &rb->text_ring;
	if (lpos_dataless(lpos))
		return true;
	u32 tail = ld(&tr->text_tail);
	while (need_more_space(tr, tail, lpos)) {
		u32 next;
		if (!data_make_reusable(rb, tail, lpos, &next)) {
			u32 now = ld(&tr->text_tail);
			if (now == tail)
				return false;
			tail = now;
			continue;
		}
		// Publish point: the blocks behind the new tail were made reusable
		// (their descriptors' compare-and-swap) before the tail moves.
		if (cas(&tr->text_tail, &tail, next))
			break;
	}
	return true;
}

bool desc_push_tail(printk_ringbuffer *rb, u32 tail_id)
{
	prb_descriptor_ring *dr = &rb->descriptor_ring;
	prb_descriptor desc;
	switch (desc_read(dr, tail_id, &desc, nullptr, nullptr)) {
	case desc_miss:
		// One generation behind: another writer is reserving it.
		if (PRB_DESC_ID(desc.state_word) == desc_id_prev_wrap(dr, tail_id))
			return false;
		return true;    // someone else pushed the tail already
	case desc_reserved:
	case desc_committed:
		return false;
	case desc_finalized:
		desc_make_reusable(dr, tail_id);
		break;
	case desc_reusable:
		break;
	}
	if (!data_push_tail(rb, desc.text_block.next))
		return false;
	enum desc_state s = desc_read(dr, PRB_DESC_ID(tail_id + 1), &desc, nullptr, nullptr);
	if (s == desc_finalized || s == desc_reusable) {
		u32 expected = tail_id;
		// Publish point: the old tail's text was released first.
		cas(&dr->tail_id, &expected, PRB_DESC_ID(tail_id + 1));
	} else if (ld(&dr->tail_id) == tail_id) {
		return false;
	}
	return true;
}

bool desc_reserve(printk_ringbuffer *rb, u32 *id_out)
{
	prb_descriptor_ring *dr = &rb->descriptor_ring;
	u32 head_id = ld(&dr->head_id), id, id_prev_wrap;
	do {
		id = PRB_DESC_ID(head_id + 1);
		id_prev_wrap = desc_id_prev_wrap(dr, id);
		if (id_prev_wrap == ld(&dr->tail_id)) {
			if (!desc_push_tail(rb, id_prev_wrap))
				return false;
		}
		// Publish point: the tail check above is ordered before the new
		// head is visible, so a slot is never reused while it is the tail.
	} while (!cas(&dr->head_id, &head_id, id));

	prb_descriptor *d = to_desc(dr, id);
	u32 prev = ld(&d->state_word);
	if (prev && get_desc_state(id_prev_wrap, prev) != desc_reusable) {
		WARN_ON_ONCE(1);
		return false;
	}
	// Publish point: the slot is reserved (a reader's second state read sees
	// the new id) before this writer touches its text or info.
	if (!cas(&d->state_word, &prev, PRB_DESC_SV(id, desc_reserved))) {
		WARN_ON_ONCE(1);
		return false;
	}
	*id_out = id;
	return true;
}

// Position behind a block of size bytes starting at lpos; a block never
// straddles the end of the ring, it starts over at the next wrap.
u32 get_next_lpos(const prb_text_ring *r, u32 lpos, unsigned int size)
{
	u32 next = lpos + size;
	if (data_wraps(r, lpos) == data_wraps(r, next))
		return next;
	return data_wrap_start(r, next) + size;
}

char *data_alloc(printk_ringbuffer *rb, unsigned int size, prb_text_block *blk, u32 id)
{
	prb_text_ring *tr = &rb->text_ring;
	if (size == 0) {
		st(&blk->begin, PRB_EMPTY_LINE_LPOS);
		st(&blk->next, PRB_EMPTY_LINE_LPOS);
		return nullptr;
	}
	u32 bsize = to_blk_size(size);
	u32 begin = ld(&tr->text_head), next;
	do {
		next = get_next_lpos(tr, begin, bsize);
		if (!data_push_tail(rb, next - data_size(tr))) {
			st(&blk->begin, PRB_FAILED_LPOS);
			st(&blk->next, PRB_FAILED_LPOS);
			return nullptr;
		}
		// Publish point: the tail was pushed past the space first.
	} while (!cas(&tr->text_head, &begin, next));

	char *text;
	st(blk_id(tr, begin), id);
	if (data_wraps(tr, begin) != data_wraps(tr, next)) {
		st(blk_id(tr, 0), id);
		text = blk_text(tr, 0);
	} else {
		text = blk_text(tr, begin);
	}
	st(&blk->begin, begin);
	st(&blk->next, next);
	return text;
}

// Grows the newest block in place to size bytes of text.
char *data_realloc(printk_ringbuffer *rb, unsigned int size, prb_text_block *blk, u32 id)
{
	prb_text_ring *tr = &rb->text_ring;
	u32 head = ld(&tr->text_head);
	if (head != blk->next)
		return nullptr;
	bool wrapped = data_wraps(tr, blk->begin) != data_wraps(tr, blk->next);
	u32 bsize = to_blk_size(size);
	u32 next = get_next_lpos(tr, blk->begin, bsize);

	if (head - next < data_size(tr))    // not growing
		return wrapped ? blk_text(tr, 0) : blk_text(tr, blk->begin);

	if (!data_push_tail(rb, next - data_size(tr)))
		return nullptr;
	if (!cas(&tr->text_head, &head, next))
		return nullptr;

	char *text = blk_text(tr, blk->begin);
	if (data_wraps(tr, blk->begin) != data_wraps(tr, next)) {
		st(blk_id(tr, 0), id);
		char *old = text;
		text = blk_text(tr, 0);
		if (!wrapped)
			memmove(text, old, blk->next - blk->begin - sizeof(u32));
	}
	st(&blk->next, next);
	return text;
}

unsigned int space_used(const prb_text_ring *r, const prb_text_block *b)
{
	if (blk_dataless(b))
		return 0;
	if (data_wraps(r, b->begin) == data_wraps(r, b->next))
		return b->next - b->begin;
	return data_index(r, b->next) + data_size(r) - data_index(r, b->begin);
}

const char *get_data(prb_text_ring *r, const prb_text_block *b, unsigned int *size)
{
	if (b->begin == PRB_EMPTY_LINE_LPOS && b->next == PRB_EMPTY_LINE_LPOS) {
		*size = 0;
		return "";
	}
	if (lpos_dataless(b->begin) || lpos_dataless(b->next))
		return nullptr;
	const char *text;
	if (data_wraps(r, b->begin) == data_wraps(r, b->next) && b->begin < b->next) {
		text = blk_text(r, b->begin);
		*size = b->next - b->begin;
	} else if (data_wraps(r, b->begin + data_size(r)) == data_wraps(r, b->next)) {
		text = blk_text(r, 0);
		*size = data_index(r, b->next);
	} else {
		WARN_ON_ONCE(1);
		return nullptr;
	}
	if (WARN_ON_ONCE(*size < sizeof(u32) || (b->begin & 3) || (b->next & 3)))
		return nullptr;
	*size -= sizeof(u32);
	return text;
}

void desc_update_last_finalized(printk_ringbuffer *rb);

void desc_make_final(printk_ringbuffer *rb, u32 id)
{
	u32 expected = PRB_DESC_SV(id, desc_committed);
	// Publish point: final only after the commit that wrote the record.
	if (cas(&to_desc(&rb->descriptor_ring, id)->state_word, &expected, PRB_DESC_SV(id, desc_finalized)))
		desc_update_last_finalized(rb);
}

bool desc_reopen_last(prb_descriptor_ring *dr, u32 caller_id, u32 *id_out)
{
	u32 id = ld(&dr->head_id);
	if (to_info(dr, id)->caller_id != caller_id)
		return false;
	u32 expected = PRB_DESC_SV(id, desc_committed);
	// Consume point: reopened (full barrier) before this writer appends, and
	// readers of the committed record see it change back to reserved.
	if (!cas(&to_desc(dr, id)->state_word, &expected, PRB_DESC_SV(id, desc_reserved)))
		return false;
	*id_out = id;
	return true;
}

void _prb_commit(prb_reservation *e, enum desc_state state)
{
	prb_descriptor *d = to_desc(&e->rb->descriptor_ring, e->id);
	u32 expected = PRB_DESC_SV(e->id, desc_reserved);
	// Publish point: the record's text and info are written before its
	// state leaves reserved; pairs with desc_read's first state read.
	if (!cas(&d->state_word, &expected, PRB_DESC_SV(e->id, state)))
		WARN_ON_ONCE(1);
	arch_local_irq_restore(e->irqflags);
}

unsigned int count_lines(const char *text, unsigned int len)
{
	unsigned int n = 1;
	for (unsigned int i = 0; i < len; i++)
		n += text[i] == '\n';
	return n;
}

bool copy_data(prb_text_ring *r, const prb_text_block *b, u16 len, char *buf, unsigned int buf_size,
	       unsigned int *line_count)
{
	if ((!buf || !buf_size) && !line_count)
		return true;
	unsigned int size;
	const char *data = get_data(r, b, &size);
	if (!data)
		return false;
	if (WARN_ON_ONCE(size < len))
		return false;
	if (line_count)
		*line_count = count_lines(data, len);
	if (!buf || !buf_size)
		return true;
	memcpy(buf, data, buf_size < len ? buf_size : len);
	return true;
}

// 0, -EINVAL (no such finalized record) or -ENOENT (exists, data lost).
int desc_read_finalized_seq(prb_descriptor_ring *dr, u32 id, u64 seq, prb_descriptor *desc)
{
	u64 s = 0;
	enum desc_state st_ = desc_read(dr, id, desc, &s, nullptr);
	if (st_ == desc_miss || st_ == desc_reserved || st_ == desc_committed || s != seq)
		return -EINVAL;
	if (st_ == desc_reusable ||
	    (desc->text_block.begin == PRB_FAILED_LPOS && desc->text_block.next == PRB_FAILED_LPOS))
		return -ENOENT;
	return 0;
}

int prb_read(printk_ringbuffer *rb, u64 seq, prb_record *r, unsigned int *line_count)
{
	prb_descriptor_ring *dr = &rb->descriptor_ring;
	printk_info *info = to_info(dr, seq);
	u32 id = PRB_DESC_ID(ld(&to_desc(dr, seq)->state_word));
	prb_descriptor desc;
	int err = desc_read_finalized_seq(dr, id, seq, &desc);
	if (err || !r)
		return err;
	if (r->info)
		memcpy(r->info, info, sizeof(*r->info));
	if (!copy_data(&rb->text_ring, &desc.text_block, r->info ? r->info->text_len : info->text_len,
		       r->text_buf, r->text_buf_size, line_count))
		return -ENOENT;
	return desc_read_finalized_seq(dr, id, seq, &desc);
}

u64 __ulseq_to_u64seq(printk_ringbuffer *rb, u32 ulseq)
{
	u64 first = prb_first_seq(rb);
	return first - (s32)((u32)first - ulseq);
}

u64 desc_last_finalized_seq(printk_ringbuffer *rb)
{
	return __ulseq_to_u64seq(rb, ld(&rb->descriptor_ring.last_finalized_seq));
}

bool _prb_read_valid(printk_ringbuffer *rb, u64 *seq, prb_record *r, unsigned int *line_count)
{
	int err;
	while ((err = prb_read(rb, *seq, r, line_count))) {
		u64 tail = prb_first_seq(rb);
		if (*seq < tail) {
			*seq = tail;
		} else if (err == -ENOENT) {
			(*seq)++;
		} else {
			// The panic CPU skips a record another CPU never finished.
			if (panic_on_this_cpu() && *seq + 1 < prb_next_reserve_seq(rb))
				(*seq)++;
			else
				return false;
		}
	}
	return true;
}

void desc_update_last_finalized(printk_ringbuffer *rb)
{
	prb_descriptor_ring *dr = &rb->descriptor_ring;
	u64 old_seq = desc_last_finalized_seq(rb);
	for (;;) {
		u64 finalized = old_seq, try_seq = old_seq + 1;
		while (_prb_read_valid(rb, &try_seq, nullptr, nullptr)) {
			finalized = try_seq;
			try_seq++;
		}
		if (finalized == old_seq)
			return;
		u32 oldval = (u32)old_seq;
		// Publish point: the records up to finalized were read as final
		// first, so a reader that loads this seq finds them readable.
		if (cas(&dr->last_finalized_seq, &oldval, (u32)finalized))
			return;
		old_seq = __ulseq_to_u64seq(rb, oldval);
	}
}

} // namespace

void prb_init(struct printk_ringbuffer *rb, char *text_buf, unsigned int text_size_bits,
	      struct prb_descriptor *descs, unsigned int desc_count_bits, struct printk_info *infos)
{
	u32 count = 1u << desc_count_bits;
	memset(descs, 0, count * sizeof(*descs));
	memset(infos, 0, count * sizeof(*infos));

	rb->descriptor_ring.desc_count_bits = desc_count_bits;
	rb->descriptor_ring.descriptors = descs;
	rb->descriptor_ring.infos = infos;
	st(&rb->descriptor_ring.head_id, PRB_DESC0_ID(desc_count_bits));
	st(&rb->descriptor_ring.tail_id, PRB_DESC0_ID(desc_count_bits));
	st(&rb->descriptor_ring.last_finalized_seq, 0u);

	rb->text_ring.text_size_bits = text_size_bits;
	rb->text_ring.data = text_buf;
	st(&rb->text_ring.text_head, PRB_BLK0_LPOS(text_size_bits));
	st(&rb->text_ring.text_tail, PRB_BLK0_LPOS(text_size_bits));
	st(&rb->fail_count, 0u);

	// Slot 0's first reservation yields seq 0; the last slot is the tail.
	infos[0].seq = -(u64)count;
	infos[count - 1].seq = 0;
	descs[count - 1].state_word = PRB_DESC_SV(PRB_DESC0_ID(desc_count_bits), desc_reusable);
	descs[count - 1].text_block.begin = PRB_FAILED_LPOS;
	descs[count - 1].text_block.next = PRB_FAILED_LPOS;
}

unsigned int prb_record_text_space(struct prb_reservation *e) { return e->text_space; }

bool prb_reserve(struct prb_reservation *e, struct printk_ringbuffer *rb, struct prb_record *r)
{
	prb_descriptor_ring *dr = &rb->descriptor_ring;
	u32 id;
	if (!data_check_size(&rb->text_ring, r->text_buf_size))
		goto fail;

	e->irqflags = arch_local_irq_save();
	if (!desc_reserve(rb, &id)) {
		__atomic_fetch_add(&rb->fail_count, 1u, __ATOMIC_SEQ_CST);
		arch_local_irq_restore(e->irqflags);
		goto fail;
	}
	{
		prb_descriptor *d = to_desc(dr, id);
		printk_info *info = to_info(dr, id);
		u64 seq = info->seq;
		memset(info, 0, sizeof(*info));
		e->rb = rb;
		e->id = id;
		if (seq == 0 && desc_index(dr, id) != 0)
			info->seq = desc_index(dr, id);
		else
			info->seq = seq + descs_count(dr);
		// The previous record can no longer be extended.
		if (info->seq > 0)
			desc_make_final(rb, PRB_DESC_ID(id - 1));

		r->text_buf = data_alloc(rb, r->text_buf_size, &d->text_block, id);
		if (r->text_buf_size && !r->text_buf) {
			prb_commit(e);
			goto fail;
		}
		r->info = info;
		e->text_space = space_used(&rb->text_ring, &d->text_block);
	}
	return true;
fail:
	memset(r, 0, sizeof(*r));
	return false;
}

bool prb_reserve_in_last(struct prb_reservation *e, struct printk_ringbuffer *rb, struct prb_record *r,
			 u32 caller_id, unsigned int max_size)
{
	prb_descriptor_ring *dr = &rb->descriptor_ring;
	u32 id;
	e->irqflags = arch_local_irq_save();
	if (!desc_reopen_last(dr, caller_id, &id)) {
		arch_local_irq_restore(e->irqflags);
		memset(r, 0, sizeof(*r));
		return false;
	}
	e->rb = rb;
	e->id = id;
	{
		printk_info *info = to_info(dr, id);
		prb_descriptor *d = to_desc(dr, id);
		unsigned int size;
		if (caller_id != info->caller_id)
			goto fail;
		if (blk_dataless(&d->text_block)) {
			if (WARN_ON_ONCE(info->text_len != 0)) {
				pr_warn_once("wrong text_len value (%hu, expecting 0)\n", info->text_len);
				info->text_len = 0;
			}
			if (!data_check_size(&rb->text_ring, r->text_buf_size) || r->text_buf_size > max_size)
				goto fail;
			r->text_buf = data_alloc(rb, r->text_buf_size, &d->text_block, id);
		} else {
			if (!get_data(&rb->text_ring, &d->text_block, &size))
				goto fail;
			if (WARN_ON_ONCE(info->text_len > size)) {
				pr_warn_once("wrong text_len value (%hu, expecting <=%u)\n", info->text_len, size);
				info->text_len = (u16)size;
			}
			r->text_buf_size += info->text_len;
			if (!data_check_size(&rb->text_ring, r->text_buf_size) || r->text_buf_size > max_size)
				goto fail;
			r->text_buf = data_realloc(rb, r->text_buf_size, &d->text_block, id);
		}
		if (r->text_buf_size && !r->text_buf)
			goto fail;
		r->info = info;
		e->text_space = space_used(&rb->text_ring, &d->text_block);
	}
	return true;
fail:
	prb_commit(e);
	memset(r, 0, sizeof(*r));
	return false;
}

void prb_commit(struct prb_reservation *e)
{
	_prb_commit(e, desc_committed);
	// A newer record exists already: nobody will finalize this one later.
	if (ld(&e->rb->descriptor_ring.head_id) != e->id)
		desc_make_final(e->rb, e->id);
}

void prb_final_commit(struct prb_reservation *e)
{
	_prb_commit(e, desc_finalized);
	desc_update_last_finalized(e->rb);
}

bool prb_read_valid(struct printk_ringbuffer *rb, u64 seq, struct prb_record *r)
{
	return _prb_read_valid(rb, &seq, r, nullptr);
}

bool prb_read_valid_info(struct printk_ringbuffer *rb, u64 seq, struct printk_info *info,
			 unsigned int *line_count)
{
	prb_record r;
	prb_rec_init_rd(&r, info, nullptr, 0);
	return _prb_read_valid(rb, &seq, &r, line_count);
}

u64 prb_first_seq(struct printk_ringbuffer *rb)
{
	prb_descriptor_ring *dr = &rb->descriptor_ring;
	u64 seq = 0;
	for (;;) {
		u32 id = ld(&dr->tail_id);
		enum desc_state s = desc_read(dr, id, nullptr, &seq, nullptr);
		if (s == desc_finalized || s == desc_reusable)
			break;
	}
	return seq;
}

u64 prb_first_valid_seq(struct printk_ringbuffer *rb)
{
	u64 seq = 0;
	if (!_prb_read_valid(rb, &seq, nullptr, nullptr))
		return 0;
	return seq;
}

u64 prb_next_seq(struct printk_ringbuffer *rb)
{
	u64 seq = desc_last_finalized_seq(rb);
	if (seq != 0)
		seq++;
	while (_prb_read_valid(rb, &seq, nullptr, nullptr))
		seq++;
	return seq;
}

u64 prb_next_reserve_seq(struct printk_ringbuffer *rb)
{
	prb_descriptor_ring *dr = &rb->descriptor_ring;
	for (;;) {
		u64 last = desc_last_finalized_seq(rb);
		u32 id = PRB_DESC_ID(ld(&to_desc(dr, last)->state_word));
		prb_descriptor desc;
		int err = desc_read_finalized_seq(dr, id, last, &desc);
		u32 last_id = id;
		if (err == -EINVAL) {
			if (last != 0)
				continue;
			u32 head = ld(&dr->head_id);
			if (head == PRB_DESC0_ID(dr->desc_count_bits))
				return 0;
			last_id = PRB_DESC0_ID(dr->desc_count_bits) + 1;
		}
		u32 head = ld(&dr->head_id);
		return last + PRB_DESC_ID(head - last_id) + 1;
	}
}

KERNEL_END
