// LZO1X decompressor with bounds checks on every input read, output write
// and match source; also decodes LZO-RLE zero runs when the stream header
// asks for them.
#include "lzodefs.h"

KERNEL_BEGIN

using namespace lzo;

CXX_BEGIN
namespace {

// Zero bytes counted by a length extension beyond which 255 * count would
// no longer fit in 32 bits.
constexpr size_t MAX_255_COUNT = (~(u32)0 / 255) - 2;

// Copies a match byte by byte in effect: overlap repeats the pattern.
inline void copy_match(u8 *op, const u8 *m_pos, size_t len)
{
	if ((size_t)(op - m_pos) >= len) {
		__builtin_memcpy(op, m_pos, len);
		return;
	}
	while (len--)
		*op++ = *m_pos++;
}

} // namespace
CXX_END

int lzo1x_decompress_safe(const unsigned char *in, size_t in_len, unsigned char *out, size_t *out_len)
{
	const u8 *ip = in;
	const u8 *const ip_end = in + in_len;
	u8 *op = out;
	u8 *const op_end = out + *out_len;
	size_t state = 0;
	bool rle = false;
	int result;

	auto have_ip = [&](size_t n) { return (size_t)(ip_end - ip) >= n; };
	auto have_op = [&](size_t n) { return (size_t)(op_end - op) >= n; };
	// A length extension: zero bytes worth 255 each, then a non-zero byte.
	// Returns false for an input overrun, sets *too_long for an absurd count.
	auto extension = [&](size_t base, size_t *len, bool *too_long) {
		const u8 *start = ip;
		while (ip < ip_end && *ip == 0)
			ip++;
		size_t zeros = (size_t)(ip - start);
		if (zeros > MAX_255_COUNT) {
			*too_long = true;
			return false;
		}
		if (ip == ip_end)
			return false;
		*len = base + zeros * 255 + *ip++;
		return true;
	};

	if (in_len < 3) {
		*out_len = 0;
		return LZO_E_INPUT_OVERRUN;
	}
	if (in_len >= 5 && *ip == STREAM_HEADER) {
		rle = ip[1] != 0;
		ip += 2;
	}

	if (*ip > 17) {
		size_t t = *ip++ - 17;
		if (t < 4) {
			state = t;
		} else {
			if (!have_ip(t + 3))
				goto input_overrun;
			if (!have_op(t))
				goto output_overrun;
			__builtin_memcpy(op, ip, t);
			op += t;
			ip += t;
			state = 4;
		}
		if (state && state < 4) {
			if (!have_ip(state + 3))
				goto input_overrun;
			if (!have_op(state))
				goto output_overrun;
			for (size_t i = 0; i < state; i++)
				*op++ = *ip++;
		}
	}

	for (;;) {
		if (!have_ip(1))
			goto input_overrun;
		size_t t = *ip++;
		size_t dist = 0;
		size_t len;
		size_t next;
		bool zero_run = false;

		if (t < 16) {
			if (state == 0) {
				// Literal run of 4 or more bytes.
				len = t + 3;
				if (t == 0) {
					bool too_long = false;
					if (!extension(15 + 3, &len, &too_long)) {
						if (too_long)
							return LZO_E_ERROR;
						goto input_overrun;
					}
				}
				if (!have_ip(len + 3))
					goto input_overrun;
				if (!have_op(len))
					goto output_overrun;
				__builtin_memcpy(op, ip, len);
				op += len;
				ip += len;
				state = 4;
				continue;
			}
			if (!have_ip(1))
				goto input_overrun;
			next = t & 3;
			if (state != 4) {
				dist = 1 + (t >> 2) + ((size_t)*ip++ << 2);
				len = 2;
			} else {
				dist = 1 + M2_MAX_OFFSET + (t >> 2) + ((size_t)*ip++ << 2);
				len = 3;
			}
		} else if (t >= 64) {
			if (!have_ip(1))
				goto input_overrun;
			next = t & 3;
			len = (t >> 5) + 1;
			dist = 1 + ((t >> 2) & 7) + ((size_t)*ip++ << 3);
		} else if (t >= 32) {
			len = (t & 31) + 2;
			if ((t & 31) == 0) {
				bool too_long = false;
				if (!extension(31 + 2, &len, &too_long)) {
					if (too_long)
						return LZO_E_ERROR;
					goto input_overrun;
				}
			}
			if (!have_ip(2))
				goto input_overrun;
			size_t d = get_unaligned_le16(ip);
			ip += 2;
			next = d & 3;
			dist = 1 + (d >> 2);
		} else {
			// 16-31: far match, end marker, or (LZO-RLE) zero run.
			if (rle && (t & 8) && have_ip(2) && (get_unaligned_le16(ip) & 0xfffc) == 0xfffc) {
				if (!have_ip(3))
					goto input_overrun;
				next = ip[0] & 3;
				len = ((t & 7) | ((size_t)ip[2] << 3)) + MIN_ZERO_RUN_LENGTH;
				ip += 3;
				zero_run = true;
			} else {
				len = (t & 7) + 2;
				if ((t & 7) == 0) {
					bool too_long = false;
					if (!extension(7 + 2, &len, &too_long)) {
						if (too_long)
							return LZO_E_ERROR;
						goto input_overrun;
					}
				}
				if (!have_ip(2))
					goto input_overrun;
				size_t d = get_unaligned_le16(ip);
				ip += 2;
				next = d & 3;
				dist = ((t & 8) << 11) + (d >> 2);
				if (dist == 0) {
					// End marker: a far match of distance exactly 16384.
					*out_len = (size_t)(op - out);
					if ((t & 7) != 1)
						return LZO_E_ERROR;
					if (ip == ip_end)
						return LZO_E_OK;
					return ip < ip_end ? LZO_E_INPUT_NOT_CONSUMED : LZO_E_INPUT_OVERRUN;
				}
				dist += 0x4000;
			}
		}

		if (zero_run) {
			if (!have_op(len))
				goto output_overrun;
			__builtin_memset(op, 0, len);
			op += len;
		} else {
			// Checked as a distance: no pointer before the output forms.
			if (dist > (size_t)(op - out))
				goto lookbehind_overrun;
			if (!have_op(len))
				goto output_overrun;
			copy_match(op, op - dist, len);
			op += len;
		}

		state = next;
		if (next) {
			if (!have_ip(next + 3))
				goto input_overrun;
			if (!have_op(next))
				goto output_overrun;
			for (size_t i = 0; i < next; i++)
				*op++ = *ip++;
		}
	}

input_overrun:
	result = LZO_E_INPUT_OVERRUN;
	goto out;
output_overrun:
	result = LZO_E_OUTPUT_OVERRUN;
	goto out;
lookbehind_overrun:
	result = LZO_E_LOOKBEHIND_OVERRUN;
out:
	*out_len = (size_t)(op - out);
	return result;
}

KERNEL_END
