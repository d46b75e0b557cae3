// Classic .lzma images: a 13-byte header and one range-coded LZMA stream.
// Without a flush callback the output buffer is the dictionary; with one a
// private ring buffer is handed to flush whenever it fills.
#include "morva/decompress/generic.h"
#include "morva/slab.h"
#include "morva/vmalloc.h"

KERNEL_BEGIN

CXX_BEGIN
namespace {

constexpr long LZMA_IOBUF_SIZE = 0x10000;

// Probability model.
constexpr int kNumBitModelTotalBits = 11;
constexpr u32 kBitModelTotal = 1u << kNumBitModelTotalBits;
constexpr int kNumMoveBits = 5;
constexpr u32 kTopValue = 1u << 24;

// Probability array layout.
constexpr int LZMA_NUM_POS_BITS_MAX = 4;
constexpr int LZMA_LEN_NUM_LOW_BITS = 3;
constexpr int LZMA_LEN_NUM_MID_BITS = 3;
constexpr int LZMA_LEN_NUM_HIGH_BITS = 8;
constexpr int LZMA_LEN_NUM_LOW_SYMBOLS = 1 << LZMA_LEN_NUM_LOW_BITS;
constexpr int LZMA_LEN_NUM_MID_SYMBOLS = 1 << LZMA_LEN_NUM_MID_BITS;
constexpr int LZMA_LEN_CHOICE = 0;
constexpr int LZMA_LEN_CHOICE_2 = 1;
constexpr int LZMA_LEN_LOW = 2;
// Each length coder holds 2 choice counters, 16 low trees of 8, 16 mid trees of 8 and one high
// tree of 256: offsets 0, 1, 2, 130 and 258, 514 counters in all.
constexpr int LZMA_LEN_MID = LZMA_LEN_LOW + (LZMA_LEN_NUM_LOW_SYMBOLS << LZMA_NUM_POS_BITS_MAX);
constexpr int LZMA_LEN_HIGH = LZMA_LEN_MID + (LZMA_LEN_NUM_MID_SYMBOLS << LZMA_NUM_POS_BITS_MAX);
constexpr int LZMA_NUM_LEN_PROBS = LZMA_LEN_HIGH + (1 << LZMA_LEN_NUM_HIGH_BITS);
constexpr int LZMA_NUM_STATES = 12;
constexpr int LZMA_NUM_LIT_STATES = 7;
constexpr int LZMA_START_POS_MODEL_INDEX = 4;
constexpr int LZMA_END_POS_MODEL_INDEX = 14;
constexpr int LZMA_NUM_FULL_DISTANCES = 1 << (LZMA_END_POS_MODEL_INDEX >> 1);
constexpr int LZMA_NUM_POS_SLOT_BITS = 6;
constexpr int LZMA_NUM_LEN_TO_POS_STATES = 4;
constexpr int LZMA_NUM_ALIGN_BITS = 4;
constexpr int LZMA_MATCH_MIN_LEN = 2;

// Offsets into the single array p. Each block starts where the one before ends, so a changed size
// moves all that follow; the static_assert below pins the results.
constexpr int LZMA_IS_MATCH = 0;
constexpr int LZMA_IS_REP = LZMA_IS_MATCH + (LZMA_NUM_STATES << LZMA_NUM_POS_BITS_MAX);
constexpr int LZMA_IS_REP_G0 = LZMA_IS_REP + LZMA_NUM_STATES;
constexpr int LZMA_IS_REP_G1 = LZMA_IS_REP_G0 + LZMA_NUM_STATES;
constexpr int LZMA_IS_REP_G2 = LZMA_IS_REP_G1 + LZMA_NUM_STATES;
constexpr int LZMA_IS_REP_0_LONG = LZMA_IS_REP_G2 + LZMA_NUM_STATES;
constexpr int LZMA_POS_SLOT = LZMA_IS_REP_0_LONG + (LZMA_NUM_STATES << LZMA_NUM_POS_BITS_MAX);
constexpr int LZMA_SPEC_POS = LZMA_POS_SLOT + (LZMA_NUM_LEN_TO_POS_STATES << LZMA_NUM_POS_SLOT_BITS);
// Slots 4 to 13 need 128 - 14 = 114 counters between them, hence the subtraction.
constexpr int LZMA_ALIGN = LZMA_SPEC_POS + LZMA_NUM_FULL_DISTANCES - LZMA_END_POS_MODEL_INDEX;
constexpr int LZMA_LEN_CODER = LZMA_ALIGN + (1 << LZMA_NUM_ALIGN_BITS);
constexpr int LZMA_REP_LEN_CODER = LZMA_LEN_CODER + LZMA_NUM_LEN_PROBS;
constexpr int LZMA_LITERAL = LZMA_REP_LEN_CODER + LZMA_NUM_LEN_PROBS;
static_assert(LZMA_IS_REP == 192 && LZMA_IS_REP_0_LONG == 240 && LZMA_POS_SLOT == 432 && LZMA_SPEC_POS == 688 &&
	      LZMA_ALIGN == 802 && LZMA_LEN_CODER == 818 && LZMA_REP_LEN_CODER == 1332 && LZMA_LITERAL == 1846);

struct lzma_header {
	u8 pos;
	u32 dict_size;
	u64 dst_size;
};

// Range decoder state. bound is scratch: rc_is_bit_0() sets it and the matching update call
// consumes it. buffer_size doubles as the end-of-input flag once it is zero or negative.
struct rc {
	decompress_fill_fn fill;
	u8 *buffer;
	u8 *ptr;
	u8 *buffer_end;
	long buffer_size;
	u32 code;
	u32 range;
	u32 bound;
	decompress_error_fn error;
};

// buffer_pos is the next index to write; global_pos counts the bytes of the rings already flushed.
// header->dict_size is also the ring size when flush is set.
struct writer {
	u8 *buffer;
	u8 previous_byte;
	size_t buffer_pos;
	size_t global_pos;
	decompress_flush_fn flush;
	lzma_header *header;
	bool flush_failed;
};

// state is 0 to 6 after a literal and 7 to 11 after a match. rep0 to rep3 are the latest
// distances, newest first, stored so that 1 means the previous byte.
struct cstate {
	int state;
	u32 rep0, rep1, rep2, rep3;
};

long nofill(void *, unsigned long) { return -1; }

// Refills the input; on end of input the decoder goes on with stale bytes
// until the main loop stops it.
void rc_read(rc *r)
{
	// fill may deliver up to 64 KB, so a caller that passes both a buffer and a fill function must
	// provide that much room.
	r->buffer_size = r->fill(r->buffer, LZMA_IOBUF_SIZE);
	if (r->buffer_size <= 0)
		r->error("unexpected EOF");
	r->ptr = r->buffer;
	r->buffer_end = r->buffer + (r->buffer_size > 0 ? r->buffer_size : 0);
}

u8 rc_byte(rc *r)
{
	// At end of input this returns 0 without moving ptr, so a symbol already begun can finish
	// without reading past the buffer.
	if (r->ptr >= r->buffer_end) {
		rc_read(r);
		if (r->ptr >= r->buffer_end)
			return 0;
	}
	return *r->ptr++;
}

void rc_init(rc *r, decompress_fill_fn fill, u8 *buffer, long buffer_size, decompress_error_fn error)
{
	r->fill = fill ? fill : nofill;
	r->buffer = buffer;
	r->buffer_size = buffer_size;
	r->buffer_end = buffer + (buffer_size > 0 ? buffer_size : 0);
	r->ptr = buffer;
	r->code = 0;
	r->range = 0xffffffff;
	r->error = error;
}

void rc_init_code(rc *r)
{
	// code holds 32 bits, so the first of the five bytes is shifted out again and the last four
	// remain.
	for (int i = 0; i < 5; i++)
		r->code = (r->code << 8) | rc_byte(r);
}

inline void rc_normalize(rc *r)
{
	// One byte is always enough. Counters stay within 31 to 2017, so neither part of a split falls
	// below 31 * 8192 = 253952, and a shift by 8 lifts that above kTopValue again.
	if (r->range < kTopValue) {
		r->range <<= 8;
		r->code = (r->code << 8) | rc_byte(r);
	}
}

// Must be followed by exactly one of the two update calls with the same p, before any other
// decoding. Example: with range 0xffffffff and counter 1024, bound is 0x1fffff * 1024 =
// 0x7ffffc00, and a code below it means 0.
inline bool rc_is_bit_0(rc *r, u16 *p)
{
	rc_normalize(r);
	r->bound = *p * (r->range >> kNumBitModelTotalBits);
	return r->code < r->bound;
}

// Moves the counter 1/32 of the way towards 2048: 1024 becomes 1056. After a 1 bit it would become
// 992.
inline void rc_update_bit_0(rc *r, u16 *p)
{
	r->range = r->bound;
	*p += (u16)((kBitModelTotal - *p) >> kNumMoveBits);
}

inline void rc_update_bit_1(rc *r, u16 *p)
{
	r->range -= r->bound;
	r->code -= r->bound;
	*p -= (u16)(*p >> kNumMoveBits);
}

// Decodes one bit with counter p and shifts it into *symbol.
inline int rc_get_bit(rc *r, u16 *p, int *symbol)
{
	if (rc_is_bit_0(r, p)) {
		rc_update_bit_0(r, p);
		*symbol *= 2;
		return 0;
	}
	rc_update_bit_1(r, p);
	*symbol = *symbol * 2 + 1;
	return 1;
}

// A bit at fixed even odds, with no counter to adapt.
inline int rc_direct_bit(rc *r)
{
	rc_normalize(r);
	r->range >>= 1;
	if (r->code >= r->range) {
		r->code -= r->range;
		return 1;
	}
	return 0;
}

// The leading 1 in *symbol makes each bit prefix a distinct index into p. With 3 levels, bits 1,
// 0, 1 take it through 1, 3, 6, 13, and removing 8 gives 5.
void rc_bit_tree_decode(rc *r, u16 *p, int num_levels, int *symbol)
{
	int i = num_levels;
	*symbol = 1;
	while (i--)
		rc_get_bit(r, p + *symbol, symbol);
	*symbol -= 1 << num_levels;
}

// Bytes produced so far.
inline size_t get_pos(const writer *wr) { return wr->global_pos + wr->buffer_pos; }

// The byte at distance offs (1 = the last byte written).
u8 peek_old_byte(const writer *wr, u32 offs)
{
	if (!wr->flush) {
		u32 d = offs;
		while (d > wr->header->dict_size)
			d -= wr->header->dict_size;
		return wr->buffer[wr->buffer_pos - d];
	}
	// Signed 64-bit, so that a distance reaching behind the ring start goes negative instead of
	// wrapping. With a ring of 4096, position 10 and distance 20 give -10, then index 4086.
	s64 pos = (s64)wr->buffer_pos - offs;
	while (pos < 0)
		pos += wr->header->dict_size;
	return wr->buffer[pos];
}

void write_byte(writer *wr, u8 byte)
{
	wr->buffer[wr->buffer_pos++] = wr->previous_byte = byte;
	// The ring remains the dictionary after it is flushed, so flush must leave its bytes intact.
	// Moving dict_size into global_pos as buffer_pos returns to 0 keeps get_pos() continuous.
	if (wr->flush && wr->buffer_pos == wr->header->dict_size) {
		wr->buffer_pos = 0;
		wr->global_pos += wr->header->dict_size;
		if (wr->flush(wr->buffer, wr->header->dict_size) != (long)wr->header->dict_size)
			wr->flush_failed = true;
	}
}

inline void copy_byte(writer *wr, u32 offs) { write_byte(wr, peek_old_byte(wr, offs)); }

// Copies len bytes from distance rep0, stopping at the announced size.
void copy_bytes(writer *wr, u32 rep0, int len)
{
	// One byte at a time, because source and destination may overlap: distance 1 with length 5
	// repeats the last byte five times. len must be at least 1 on entry.
	do {
		copy_byte(wr, rep0);
		len--;
	} while (len != 0 && get_pos(wr) < wr->header->dst_size);
}

void process_bit0(writer *wr, rc *r, cstate *cst, u16 *p, int pos_state, u16 *prob, int lc, u32 literal_pos_mask)
{
	int mi = 1;
	rc_update_bit_0(r, prob);
	// Each context owns 0x300 counters, chosen by the low position bits and the top lc bits of the
	// previous byte. With lc 3, no position bits and previous byte 0x61, the context is 3 and the
	// table starts at 1846 + 3 * 768 = 4150.
	prob = p + LZMA_LITERAL +
	       (0x300 * (((get_pos(wr) & literal_pos_mask) << lc) + (wr->previous_byte >> (8 - lc))));
	// Right after a match, the byte at rep0 serves as a prediction. Its bits select one of two
	// extra tables until a decoded bit differs from it; the plain table then decodes the rest.
	if (cst->state >= LZMA_NUM_LIT_STATES) {
		int match_byte = peek_old_byte(wr, cst->rep0);
		do {
			match_byte <<= 1;
			int bit = match_byte & 0x100;
			u16 *prob_lit = prob + 0x100 + bit + mi;
			if (rc_get_bit(r, prob_lit, &mi)) {
				if (!bit)
					break;
			} else {
				if (bit)
					break;
			}
		} while (mi < 0x100);
	}
	while (mi < 0x100) {
		u16 *prob_lit = prob + mi;
		rc_get_bit(r, prob_lit, &mi);
	}
	// mi still carries its leading 1 as bit 8, which the cast drops.
	write_byte(wr, (u8)mi);
	if (cst->state < 4)
		cst->state = 0;
	else if (cst->state < 10)
		cst->state -= 3;
	else
		cst->state -= 6;
}

// Returns 0 to go on, 1 at the end marker, -1 for corrupt data.
int process_bit1(writer *wr, rc *r, cstate *cst, u16 *p, int pos_state, u16 *prob)
{
	int offset;
	u16 *prob_len;
	int num_bits;
	int len;

	rc_update_bit_1(r, prob);
	prob = p + LZMA_IS_REP + cst->state;
	if (rc_is_bit_0(r, prob)) {
		rc_update_bit_0(r, prob);
		cst->rep3 = cst->rep2;
		cst->rep2 = cst->rep1;
		cst->rep1 = cst->rep0;
		// Leaves 0 or 3 for now; the test for state < 4 further down recognises a new match by
		// this and adds 7, giving 7 or 10. Repeated matches use 8 or 11 and so skip the distance.
		cst->state = cst->state < LZMA_NUM_LIT_STATES ? 0 : 3;
		prob = p + LZMA_LEN_CODER;
	} else {
		rc_update_bit_1(r, prob);
		prob = p + LZMA_IS_REP_G0 + cst->state;
		if (rc_is_bit_0(r, prob)) {
			rc_update_bit_0(r, prob);
			prob = p + (LZMA_IS_REP_0_LONG + (cst->state << LZMA_NUM_POS_BITS_MAX) + pos_state);
			if (rc_is_bit_0(r, prob)) {
				rc_update_bit_0(r, prob);
				// A single byte from rep0.
				cst->state = cst->state < LZMA_NUM_LIT_STATES ? 9 : 11;
				if (cst->rep0 > get_pos(wr))
					return -1;
				copy_byte(wr, cst->rep0);
				return 0;
			}
			rc_update_bit_1(r, prob);
		} else {
			// Moves the chosen distance to the front and shifts only those before it. From a, b,
			// c, d, choosing rep2 gives c, a, b, d.
			u32 distance;
			rc_update_bit_1(r, prob);
			prob = p + LZMA_IS_REP_G1 + cst->state;
			if (rc_is_bit_0(r, prob)) {
				rc_update_bit_0(r, prob);
				distance = cst->rep1;
			} else {
				rc_update_bit_1(r, prob);
				prob = p + LZMA_IS_REP_G2 + cst->state;
				if (rc_is_bit_0(r, prob)) {
					rc_update_bit_0(r, prob);
					distance = cst->rep2;
				} else {
					rc_update_bit_1(r, prob);
					distance = cst->rep3;
					cst->rep3 = cst->rep2;
				}
				cst->rep2 = cst->rep1;
			}
			cst->rep1 = cst->rep0;
			cst->rep0 = distance;
		}
		cst->state = cst->state < LZMA_NUM_LIT_STATES ? 8 : 11;
		prob = p + LZMA_REP_LEN_CODER;
	}

	// Three ranges share the length code: low gives 0 to 7, mid 8 to 15, high 16 to 271. With the
	// minimum of 2 added at the end, lengths run from 2 to 273.
	prob_len = prob + LZMA_LEN_CHOICE;
	if (rc_is_bit_0(r, prob_len)) {
		rc_update_bit_0(r, prob_len);
		prob_len = prob + LZMA_LEN_LOW + (pos_state << LZMA_LEN_NUM_LOW_BITS);
		offset = 0;
		num_bits = LZMA_LEN_NUM_LOW_BITS;
	} else {
		rc_update_bit_1(r, prob_len);
		prob_len = prob + LZMA_LEN_CHOICE_2;
		if (rc_is_bit_0(r, prob_len)) {
			rc_update_bit_0(r, prob_len);
			prob_len = prob + LZMA_LEN_MID + (pos_state << LZMA_LEN_NUM_MID_BITS);
			offset = 1 << LZMA_LEN_NUM_LOW_BITS;
			num_bits = LZMA_LEN_NUM_MID_BITS;
		} else {
			rc_update_bit_1(r, prob_len);
			prob_len = prob + LZMA_LEN_HIGH;
			offset = (1 << LZMA_LEN_NUM_LOW_BITS) + (1 << LZMA_LEN_NUM_MID_BITS);
			num_bits = LZMA_LEN_NUM_HIGH_BITS;
		}
	}
	rc_bit_tree_decode(r, prob_len, num_bits, &len);
	len += offset;

	if (cst->state < 4) {
		// A new match: its distance.
		int pos_slot;
		cst->state += LZMA_NUM_LIT_STATES;
		// len is still without the minimum here: lengths 2, 3 and 4 have their own slot trees, and
		// 5 and up share the last.
		prob = p + LZMA_POS_SLOT +
		       ((len < LZMA_NUM_LEN_TO_POS_STATES ? len : LZMA_NUM_LEN_TO_POS_STATES - 1) << LZMA_NUM_POS_SLOT_BITS);
		rc_bit_tree_decode(r, prob, LZMA_NUM_POS_SLOT_BITS, &pos_slot);
		if (pos_slot >= LZMA_START_POS_MODEL_INDEX) {
			int i, mi;
			// The slot gives the top two bits and the number of bits below them. Slot 10 has 4
			// more bits: rep0 starts as 2 << 4 = 32 and ends in 32 to 47, before the increment
			// below.
			num_bits = (pos_slot >> 1) - 1;
			cst->rep0 = 2 | (pos_slot & 1);
			if (pos_slot < LZMA_END_POS_MODEL_INDEX) {
				cst->rep0 <<= num_bits;
				prob = p + LZMA_SPEC_POS + cst->rep0 - pos_slot - 1;
			} else {
				// Far distances take their middle bits at even odds and only the lowest 4 from
				// counters. Slot 14 has 6 extra bits, 2 direct and 4 aligned.
				num_bits -= LZMA_NUM_ALIGN_BITS;
				while (num_bits--)
					cst->rep0 = (cst->rep0 << 1) | (u32)rc_direct_bit(r);
				prob = p + LZMA_ALIGN;
				cst->rep0 <<= LZMA_NUM_ALIGN_BITS;
				num_bits = LZMA_NUM_ALIGN_BITS;
			}
			// These low bits arrive least significant first, so i gives the value of each bit
			// while mi walks the tree.
			i = 1;
			mi = 1;
			while (num_bits--) {
				if (rc_get_bit(r, prob + mi, &mi))
					cst->rep0 |= (u32)i;
				i <<= 1;
			}
		} else {
			cst->rep0 = (u32)pos_slot;
		}
		// The increment turns the coded value into a distance starting at 1; 0xffffffff wraps to 0
		// and is the end marker.
		if (++(cst->rep0) == 0)
			return 1; // end marker
		if (cst->rep0 > wr->header->dict_size || cst->rep0 > get_pos(wr))
			return -1;
	} else if (cst->rep0 > get_pos(wr)) {
		return -1; // a repeated distance reaching before the output
	}

	len += LZMA_MATCH_MIN_LEN;
	copy_bytes(wr, cst->rep0, len);
	return 0;
}

} // namespace
CXX_END

int __init unlzma(unsigned char *buf, long in_len, decompress_fill_fn fill, decompress_flush_fn flush,
		  unsigned char *output, long *posp, decompress_error_fn error)
{
	lzma_header header;
	int lc, pb, lp;
	u32 pos_state_mask;
	u32 literal_pos_mask;
	u16 *p;
	int num_probs;
	rc r;
	int i, mi;
	writer wr;
	cstate cst;
	unsigned char *inbuf;
	int ret = -1;

	// Nowhere to put the output: the private buffer would only be a
	// dictionary, overrun by the first byte past its size.
	if (!output && !flush)
		goto exit_0;
	inbuf = buf ? buf : static_cast<unsigned char *>(kmalloc(LZMA_IOBUF_SIZE, GFP_KERNEL));
	if (!inbuf) {
		error("Could not allocate input buffer");
		goto exit_0;
	}

	cst.state = 0;
	cst.rep0 = cst.rep1 = cst.rep2 = cst.rep3 = 1;

	wr.header = &header;
	wr.flush = flush;
	wr.global_pos = 0;
	wr.previous_byte = 0;
	wr.buffer_pos = 0;
	wr.flush_failed = false;

	// Without a caller's buffer the size is 0, so the first rc_byte() goes straight to fill.
	rc_init(&r, fill, inbuf, buf ? in_len : 0, error);

	{
		u8 raw[13];
		for (i = 0; i < 13; i++)
			raw[i] = rc_byte(&r);
		header.pos = raw[0];
		header.dict_size = (u32)raw[1] | ((u32)raw[2] << 8) | ((u32)raw[3] << 16) | ((u32)raw[4] << 24);
		header.dst_size = 0;
		for (i = 0; i < 8; i++)
			header.dst_size |= (u64)raw[5 + i] << (8 * i);
	}

	if (header.pos >= (9 * 5 * 5)) {
		error("bad header");
		goto exit_1;
	}
	// The byte packs (pb * 5 + lp) * 9 + lc. For 0x5d, which is 93, lc is 3, mi is 10, pb is 2 and
	// lp is 0.
	mi = header.pos / 9;
	lc = header.pos % 9;
	pb = mi / 5;
	lp = mi % 5;
	pos_state_mask = (1u << pb) - 1;
	literal_pos_mask = (1u << lp) - 1;

	// A zero size would keep the wrap loops in peek_old_byte() from ever ending.
	if (header.dict_size == 0)
		header.dict_size = 1;

	if (output) {
		wr.buffer = output;
	} else {
		// The ring never needs to exceed what will be produced.
		if (header.dst_size < header.dict_size)
			header.dict_size = (u32)header.dst_size ? (u32)header.dst_size : 1;
		wr.buffer = static_cast<u8 *>(vmalloc(header.dict_size));
	}
	if (!wr.buffer)
		goto exit_1;

	// The literal tables grow with lc + lp: 1846 + 6144 = 7990 counters for a sum of 3, over three
	// million for the largest sum of 12.
	num_probs = LZMA_LITERAL + (0x300 << (lc + lp));
	p = static_cast<u16 *>(vmalloc((unsigned long)num_probs * sizeof(*p)));
	if (!p)
		goto exit_2;
	for (i = 0; i < num_probs; i++)
		p[i] = (1 << 11) >> 1;

	rc_init_code(&r);
	// A header or code cut short must not pass for an empty image.
	if (r.buffer_size <= 0)
		goto exit_3;

	// An announced size of all ones exceeds any position, so such a stream ends at its end marker.
	while (get_pos(&wr) < header.dst_size) {
		int pos_state = (int)(get_pos(&wr) & pos_state_mask);
		u16 *prob = p + LZMA_IS_MATCH + (cst.state << LZMA_NUM_POS_BITS_MAX) + pos_state;
		if (rc_is_bit_0(&r, prob)) {
			process_bit0(&wr, &r, &cst, p, pos_state, prob, lc, literal_pos_mask);
		} else {
			int s = process_bit1(&wr, &r, &cst, p, pos_state, prob);
			if (s < 0) {
				error("LZMA data is corrupt");
				goto exit_3;
			}
			if (s > 0)
				break; // end marker
		}
		if (wr.flush_failed) {
			error("LZMA data is corrupt");
			goto exit_3;
		}
		if (r.buffer_size <= 0)
			goto exit_3; // input ran out ("unexpected EOF" was reported)
	}

	if (posp)
		*posp = (long)(r.ptr - r.buffer);
	// Hands over the partly filled ring. If the output ended exactly on a full ring, write_byte()
	// has flushed it already and buffer_pos is 0.
	if (!wr.flush || !wr.buffer_pos || wr.flush(wr.buffer, wr.buffer_pos) == (long)wr.buffer_pos)
		ret = 0;
// The labels release in reverse order of allocation, and buffers supplied by the caller are left
// alone.
exit_3:
	vfree(p);
exit_2:
	if (!output)
		vfree(wr.buffer);
exit_1:
	if (!buf)
		kfree(inbuf);
exit_0:
	return ret;
}

KERNEL_END
