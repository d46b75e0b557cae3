// LZO1X-1 compressor: one hash probe per position, no chains, a miss skip
// that grows with the current literal run. LZO-RLE adds a zero-run
// instruction and a two-byte stream header.
//
// One template serves the plain and the bounded forms: Safe adds a capacity
// test before each write. The tests are exact (no over-wide stores), so a
// buffer exactly the size of the result is enough.
#include "lzodefs.h"

// Compresses input block by block into literals, matches and, for LZO-RLE, zero runs.
// lzogeneric1x_1_compress cuts the input, clears the dictionary for each block and calls
// lzo1x_1_do_compress, which writes instructions and returns the literals it has not written yet.
// That count is carried into the next block, and the last of it is written out before the end
// marker. state_offset is carried as well: it locates the byte of the last instruction whose low
// two bits can hold a count of one to three literals.
KERNEL_BEGIN

using namespace lzo;

CXX_BEGIN
namespace {

template <bool Safe> struct writer {
	u8 *op;
	// Null and never compared when Safe is false.
	u8 *op_end;
	bool room(size_t n) const { return !Safe || (size_t)(op_end - op) >= n; }
};

// Long form of a length: zero bytes for each 255, then the remainder.
template <bool Safe> bool put_long_length(writer<Safe> &w, size_t n)
{
	// A length of 600 becomes 0, 0, 90. The loop stops at 255 rather than going on to zero,
	// because a final zero byte would read as another 255. n must be at least 1.
	while (n > 255) {
		if (!w.room(1))
			return false;
		n -= 255;
		*w.op++ = 0;
	}
	if (!w.room(1))
		return false;
	*w.op++ = (u8)n;
	return true;
}

// Number of equal low-order bytes of a non-zero little-endian difference.
inline unsigned equal_low_bytes(u32 diff) { return (unsigned)__builtin_ctz(diff) >> 3; }

// Compresses one block. Returns LZO_E_OK with the pending-literal count in
// *pending, or LZO_E_OUTPUT_OVERRUN.
template <bool Safe>
int lzo1x_1_do_compress(const u8 *in, size_t in_len, writer<Safe> &w, size_t *pending, u16 *dict,
			int *state_offset, bool rle)
{
	const u8 *const in_end = in + in_len;
	// Stopping 20 bytes early keeps the four-byte reads below inside the input; the caller passes
	// only blocks longer than 20.
	const u8 *const ip_end = in + in_len - 20;
	size_t ti = *pending;
	// Literals left by the previous block lie directly before this one.
	const u8 *ii = in - ti;
	// Puts at least four literals before the first probe, so a flush of one to three always has an
	// earlier instruction to hold its count.
	const u8 *ip = in + (ti < 4 ? 4 - ti : 0);

	for (;;) {
		// With 64 literals waiting the step is 3, so data that does not compress is passed
		// quickly.
		ip += 1 + ((ip - ii) >> 5);
	probe:
		if (ip >= ip_end)
			break;
		u32 dv = get_unaligned_le32(ip);
		const u8 *m_pos = nullptr;
		size_t run = 0;
		if (rle && dv == 0) {
			const u8 *limit = ip + 2052 < ip_end ? ip + 2052 : ip_end;
			const u8 *ir = ip + 4;
			while (ir < limit && ((uintptr_t)ir & 3) && !*ir)
				ir++;
			if (ir < limit && !((uintptr_t)ir & 3)) {
				while (ir + 4 <= limit) {
					u32 word = get_unaligned_le32(ir);
					if (word) {
						// A word of 0x00050000 has 16 low zero bits, so two more zero bytes join
						// the run.
						ir += equal_low_bytes(word);
						goto measured;
					}
					ir += 4;
				}
				while (ir < limit && !*ir)
					ir++;
			}
		measured:
			run = (size_t)(ir - ip);
			if (run > MAX_ZERO_RUN_LENGTH)
				run = MAX_ZERO_RUN_LENGTH;
		} else {
			u32 h = ((dv * 0x1824429du) >> (32 - D_BITS)) & D_MASK;
			// A cleared entry points at the block start, which is still a valid earlier position;
			// the compare below decides whether it matches.
			m_pos = in + dict[h];
			dict[h] = (u16)(ip - in);
			if (dv != get_unaligned_le32(m_pos))
				continue; // miss
		}

		// Flush the literals before this match or run.
		size_t t = (size_t)(ip - ii);
		if (t) {
			if (t <= 3) {
				if (!w.room(t))
					return LZO_E_OUTPUT_OVERRUN;
				w.op[*state_offset] |= (u8)t;
			} else if (t <= 18) {
				if (!w.room(1 + t))
					return LZO_E_OUTPUT_OVERRUN;
				*w.op++ = (u8)(t - 3);
			} else {
				if (!w.room(1))
					return LZO_E_OUTPUT_OVERRUN;
				*w.op++ = 0;
				if (!put_long_length(w, t - 18) || !w.room(t))
					return LZO_E_OUTPUT_OVERRUN;
			}
			__builtin_memcpy(w.op, ii, t);
			w.op += t;
		}

		if (run) {
			if (!w.room(4))
				return LZO_E_OUTPUT_OVERRUN;
			// A run of 100 gives r = 96: the low three bits, 0, go in the first byte and 12 in the
			// last. The decoder computes 12 * 8 + 4.
			size_t r = run - MIN_ZERO_RUN_LENGTH;
			*w.op++ = (u8)(M4_MARKER | 8 | (r & 7));
			*w.op++ = 0xfc;
			*w.op++ = 0xff;
			*w.op++ = (u8)(r >> 3);
			// The literal count goes into the 0xfc byte, three back from the end.
			ip += run;
			*state_offset = -3;
			ii = ip;
			goto probe;
		}

		size_t m_len = 4;
		while (ip + m_len < ip_end) {
			// m_len can pass ip_end by at most three bytes, which the 20-byte margin covers.
			u32 diff = get_unaligned_le32(ip + m_len) ^ get_unaligned_le32(m_pos + m_len);
			if (diff) {
				m_len += equal_low_bytes(diff);
				break;
			}
			m_len += 4;
		}
		size_t m_off = (size_t)(ip - m_pos);

		if (m_len <= M2_MAX_LEN && m_off <= M2_MAX_OFFSET) {
			if (!w.room(2))
				return LZO_E_OUTPUT_OVERRUN;
			// Length 5 at distance 100 is stored as 140, 12: 4 in the top three bits, 99 & 7 = 3
			// above the two count bits, then 99 >> 3.
			m_off -= 1;
			*w.op++ = (u8)(((m_len - 1) << 5) | ((m_off & 7) << 2));
			*w.op++ = (u8)(m_off >> 3);
		} else if (m_off <= M3_MAX_OFFSET) {
			m_off -= 1;
			if (!w.room(1))
				return LZO_E_OUTPUT_OVERRUN;
			if (m_len <= M3_MAX_LEN) {
				*w.op++ = (u8)(M3_MARKER | (m_len - 2));
			} else {
				*w.op++ = M3_MARKER;
				if (!put_long_length(w, m_len - M3_MAX_LEN))
					return LZO_E_OUTPUT_OVERRUN;
			}
			if (!w.room(2))
				return LZO_E_OUTPUT_OVERRUN;
			*w.op++ = (u8)(m_off << 2);
			*w.op++ = (u8)(m_off >> 6);
		} else {
			// What remains is at least 1, since 0 here is the end marker. Lengths 261 to 264 would
			// write an extension byte of 252 to 255, which with this distance and three literals
			// looks like a zero run's fixed bytes.
			m_off -= 0x4000;
			// A far match that would read back as a zero run.
			if (rle && (m_off & 0x403f) == 0x403f && m_len >= 261 && m_len <= 264)
				m_len = 260;
			if (!w.room(1))
				return LZO_E_OUTPUT_OVERRUN;
			if (m_len <= M4_MAX_LEN) {
				*w.op++ = (u8)(M4_MARKER | ((m_off >> 11) & 8) | (m_len - 2));
			} else {
				*w.op++ = (u8)(M4_MARKER | ((m_off >> 11) & 8));
				if (!put_long_length(w, m_len - M4_MAX_LEN))
					return LZO_E_OUTPUT_OVERRUN;
			}
			if (!w.room(2))
				return LZO_E_OUTPUT_OVERRUN;
			*w.op++ = (u8)(m_off << 2);
			*w.op++ = (u8)(m_off >> 6);
		}
		*state_offset = -2;
		ip += m_len;
		ii = ip;
		goto probe;
	}
	*pending = (size_t)(in_end - ii);
	return LZO_E_OK;
}

template <bool Safe>
int lzogeneric1x_1_compress(const u8 *in, size_t in_len, u8 *out, size_t *out_len, void *wrkmem, bool rle)
{
	writer<Safe> w{out, Safe ? out + *out_len : nullptr};
	const u8 *ip = in;
	size_t l = in_len;
	size_t t = 0;
	int state_offset = -2;
	const size_t max_distance = rle ? M4_MAX_OFFSET_V1 : M4_MAX_OFFSET_V0;
	u16 *dict = static_cast<u16 *>(wrkmem);

	if (rle) {
		if (!w.room(2))
			return LZO_E_OUTPUT_OVERRUN;
		*w.op++ = STREAM_HEADER;
		*w.op++ = LZO_VERSION_RLE;
	}
	u8 *const data_start = w.op;

	while (l > 20) {
		// A block of max_distance + 1 bytes cannot contain a longer distance, and its positions
		// fit the 16-bit dictionary.
		size_t ll = l <= max_distance + 1 ? l : max_distance + 1;
		uintptr_t ll_end = (uintptr_t)ip + ll;
		// Stops if the address sum would wrap; the rest is then stored as literals.
		if (ll_end + ((t + ll) >> 5) <= ll_end)
			break;
		__builtin_memset(dict, 0, LZO1X_1_MEM_COMPRESS);
		int r = lzo1x_1_do_compress<Safe>(ip, ll, w, &t, dict, &state_offset, rle);
		if (r)
			return r;
		ip += ll;
		l -= ll;
	}
	// The tail of at most 20 bytes was not searched and joins the waiting literals.
	t += l;

	if (t > 0) {
		const u8 *ii = in + in_len - t;
		// A first instruction above 17 is a literal count plus 17, and 238 is the largest that
		// fits a byte.
		if (w.op == data_start && t <= 238) {
			if (!w.room(1))
				return LZO_E_OUTPUT_OVERRUN;
			*w.op++ = (u8)(17 + t);
		} else if (t <= 3) {
			w.op[state_offset] |= (u8)t;
		} else if (t <= 18) {
			if (!w.room(1))
				return LZO_E_OUTPUT_OVERRUN;
			*w.op++ = (u8)(t - 3);
		} else {
			if (!w.room(1))
				return LZO_E_OUTPUT_OVERRUN;
			*w.op++ = 0;
			if (!put_long_length(w, t - 18))
				return LZO_E_OUTPUT_OVERRUN;
		}
		if (!w.room(t))
			return LZO_E_OUTPUT_OVERRUN;
		__builtin_memcpy(w.op, ii, t);
		w.op += t;
	}

	// The end marker reads back as a far match with distance exactly 16384.
	if (!w.room(3))
		return LZO_E_OUTPUT_OVERRUN;
	*w.op++ = M4_MARKER | 1;
	*w.op++ = 0;
	*w.op++ = 0;
	*out_len = (size_t)(w.op - out);
	return LZO_E_OK;
}

} // namespace
CXX_END

int lzo1x_1_compress(const unsigned char *src, size_t src_len, unsigned char *dst, size_t *dst_len, void *wrkmem)
{
	// The capacity in *dst_len is ignored; the caller must supply enough room.
	return lzogeneric1x_1_compress<false>(src, src_len, dst, dst_len, wrkmem, false);
}

int lzorle1x_1_compress(const unsigned char *src, size_t src_len, unsigned char *dst, size_t *dst_len, void *wrkmem)
{
	return lzogeneric1x_1_compress<false>(src, src_len, dst, dst_len, wrkmem, true);
}

int lzo1x_1_compress_safe(const unsigned char *src, size_t src_len, unsigned char *dst, size_t *dst_len,
			  void *wrkmem)
{
	// *dst_len is the capacity on entry and the compressed size on success; an overrun leaves it
	// unchanged.
	return lzogeneric1x_1_compress<true>(src, src_len, dst, dst_len, wrkmem, false);
}

int lzorle1x_1_compress_safe(const unsigned char *src, size_t src_len, unsigned char *dst, size_t *dst_len,
			     void *wrkmem)
{
	return lzogeneric1x_1_compress<true>(src, src_len, dst, dst_len, wrkmem, true);
}

KERNEL_END
