// bzip2 decompressor: Huffman-coded move-to-front symbols with zero-run
// coding, inverse Burrows-Wheeler transform, the final byte-run coding, and
// the per-block and per-stream CRC-32. One block lives in a work buffer of
// 32 bits per byte (byte value low, successor link above it).
#include "morva/decompress/generic.h"
#include "morva/slab.h"
#include "morva/string.h"
#include "morva/vmalloc.h"

KERNEL_BEGIN

CXX_BEGIN
namespace {

constexpr int MAX_GROUPS = 6;
constexpr int GROUP_SIZE = 50;
constexpr int MAX_HUFCODE_BITS = 20;
constexpr int MAX_SYMBOLS = 258;
constexpr int SYMBOL_RUNB = 1;
constexpr long BZIP2_IOBUF_SIZE = 4096;

constexpr int RETVAL_OK = 0;
constexpr int RETVAL_LAST_BLOCK = -1; // also a CRC mismatch
constexpr int RETVAL_NOT_BZIP_DATA = -2;
constexpr int RETVAL_UNEXPECTED_OUTPUT_EOF = -4;
constexpr int RETVAL_DATA_ERROR = -5;
constexpr int RETVAL_OUT_OF_MEMORY = -6;
constexpr int RETVAL_OBSOLETE_INPUT = -7;

struct group_data {
	// limit is indexed by code length 1..21, base by 1..20 (stored from 0).
	int limit[MAX_HUFCODE_BITS + 1];
	int base[MAX_HUFCODE_BITS];
	int permute[MAX_SYMBOLS];
	int minLen, maxLen;

	int &lim(int len) { return limit[len - 1]; }
	int &bas(int len) { return base[len - 1]; }
};

struct bunzip_data {
	// Output run state.
	unsigned int writeCopies;
	unsigned int writePos;
	int writeRunCountdown;
	int writeCount; // bytes of the block still to produce; negative once ended
	unsigned int writeCurrent;
	bool blockActive;
	// Input.
	decompress_fill_fn fill;
	long inbufCount, inbufPos;
	unsigned char *inbuf;
	unsigned int inbufBitCount, inbufBits;
	// CRCs.
	unsigned int crc32Table[256], headerCRC, totalCRC, writeCRC;
	// Block buffer.
	unsigned int *dbuf;
	unsigned int dbufSize;
	unsigned char selectors[32768];
	group_data groups[MAX_GROUPS];
	bool io_error; // the input ended: every further read gives zero bits
	int byteCount[256];
	unsigned char symToByte[256], mtfSymbol[256];
};

long nofill(void *, unsigned long) { return -1; }

inline unsigned int low_bits(unsigned int v, unsigned int n) { return n >= 32 ? v : v & ((1u << n) - 1); }

// The next bits_wanted (1-32) bits, most significant first; 0 once the
// input has ended.
unsigned int get_bits(bunzip_data *bd, unsigned int bits_wanted)
{
	unsigned int bits = 0;

	while (bd->inbufBitCount < bits_wanted) {
		if (bd->inbufPos == bd->inbufCount) {
			if (bd->io_error)
				return 0;
			bd->inbufCount = bd->fill(bd->inbuf, BZIP2_IOBUF_SIZE);
			if (bd->inbufCount <= 0) {
				// An empty buffer from here on: the inline byte fetch of
				// the symbol decoder must see it too.
				bd->io_error = true;
				bd->inbufCount = bd->inbufPos = 0;
				return 0;
			}
			bd->inbufPos = 0;
		}
		// Keep the accumulator from overflowing: move what it holds
		// into the top of the result.
		if (bd->inbufBitCount >= 24) {
			bits = low_bits(bd->inbufBits, bd->inbufBitCount);
			bits_wanted -= bd->inbufBitCount;
			bits <<= bits_wanted;
			bd->inbufBitCount = 0;
		}
		bd->inbufBits = (bd->inbufBits << 8) | bd->inbuf[bd->inbufPos++];
		bd->inbufBitCount += 8;
	}
	bd->inbufBitCount -= bits_wanted;
	bits |= low_bits(bd->inbufBits >> bd->inbufBitCount, bits_wanted);
	return bits;
}

// Decodes one block into the block buffer.
int get_next_block(bunzip_data *bd)
{
	unsigned int *dbuf = bd->dbuf;
	const unsigned int dbufSize = bd->dbufSize;
	unsigned char *selectors = bd->selectors;
	group_data *hufGroup = nullptr;

	unsigned int i = get_bits(bd, 24);
	unsigned int j = get_bits(bd, 24);
	bd->headerCRC = get_bits(bd, 32);
	if (i == 0x177245 && j == 0x385090)
		return RETVAL_LAST_BLOCK;
	if (i != 0x314159 || j != 0x265359)
		return RETVAL_NOT_BZIP_DATA;
	if (get_bits(bd, 1))
		return RETVAL_OBSOLETE_INPUT;
	unsigned int origPtr = get_bits(bd, 24);
	if (origPtr >= dbufSize)
		return RETVAL_DATA_ERROR;

	// Which byte values occur, in 16 ranges of 16.
	unsigned int t = get_bits(bd, 16);
	int symTotal = 0;
	for (i = 0; i < 16; i++) {
		if (t & (1u << (15 - i))) {
			unsigned int k = get_bits(bd, 16);
			for (j = 0; j < 16; j++)
				if (k & (1u << (15 - j)))
					bd->symToByte[symTotal++] = (unsigned char)(16 * i + j);
		}
	}

	int groupCount = (int)get_bits(bd, 3);
	if (groupCount < 2 || groupCount > MAX_GROUPS)
		return RETVAL_DATA_ERROR;
	int nSelectors = (int)get_bits(bd, 15);
	if (!nSelectors)
		return RETVAL_DATA_ERROR;
	unsigned char mtfGroup[MAX_GROUPS];
	for (int g = 0; g < groupCount; g++)
		mtfGroup[g] = (unsigned char)g;
	for (int s = 0; s < nSelectors; s++) {
		int idx = 0;
		while (get_bits(bd, 1))
			if (++idx >= groupCount)
				return RETVAL_DATA_ERROR;
		unsigned char uc = mtfGroup[idx];
		for (; idx; idx--)
			mtfGroup[idx] = mtfGroup[idx - 1];
		mtfGroup[0] = selectors[s] = uc;
	}

	// Code lengths and canonical decoding tables of each group.
	const int symCount = symTotal + 2;
	for (int g = 0; g < groupCount; g++) {
		unsigned char length[MAX_SYMBOLS];
		unsigned short temp[MAX_HUFCODE_BITS + 1];
		int v = (int)get_bits(bd, 5) - 1;
		for (int s = 0; s < symCount; s++) {
			for (;;) {
				if ((unsigned)v > MAX_HUFCODE_BITS - 1)
					return RETVAL_DATA_ERROR;
				unsigned int k = get_bits(bd, 2);
				if (k < 2) {
					bd->inbufBitCount++; // the second bit belongs to the next read
					break;
				}
				v += (int)((k + 1) & 2) - 1; // 2: +1, 3: -1
			}
			length[s] = (unsigned char)(v + 1);
		}

		int minLen = length[0], maxLen = length[0];
		for (int s = 1; s < symCount; s++) {
			if (length[s] > maxLen)
				maxLen = length[s];
			else if (length[s] < minLen)
				minLen = length[s];
		}
		hufGroup = bd->groups + g;
		hufGroup->minLen = minLen;
		hufGroup->maxLen = maxLen;
		int pp = 0;
		for (int len = minLen; len <= maxLen; len++) {
			temp[len] = 0;
			hufGroup->lim(len) = 0;
			for (int s = 0; s < symCount; s++)
				if (length[s] == len)
					hufGroup->permute[pp++] = s;
		}
		for (int s = 0; s < symCount; s++)
			temp[length[s]]++;
		pp = 0;
		int total = 0;
		for (int len = minLen; len < maxLen; len++) {
			pp += temp[len];
			hufGroup->lim(len) = (pp << (maxLen - len)) - 1;
			pp <<= 1;
			total += temp[len];
			hufGroup->bas(len + 1) = pp - total;
		}
		hufGroup->lim(maxLen + 1) = 0x7fffffff; // sentinel
		hufGroup->lim(maxLen) = pp + temp[maxLen] - 1;
		hufGroup->bas(minLen) = 0;
	}

	for (int b = 0; b < 256; b++) {
		bd->byteCount[b] = 0;
		bd->mtfSymbol[b] = (unsigned char)b;
	}

	// Symbols: zero-run digits, move-to-front literals, end of block.
	unsigned int runPos = 0, dbufCount = 0, run = 0;
	int symLeft = 0, selector = 0;
	for (;;) {
		if (!symLeft--) {
			symLeft = GROUP_SIZE - 1;
			if (selector >= nSelectors)
				return RETVAL_DATA_ERROR;
			hufGroup = bd->groups + selectors[selector++];
		}
		const unsigned int maxLen = (unsigned)hufGroup->maxLen;
		unsigned int code;
		// Fetch bytes inline while the buffer has them.
		while (bd->inbufBitCount < maxLen) {
			if (bd->inbufPos == bd->inbufCount) {
				code = get_bits(bd, maxLen);
				goto got_huff_bits;
			}
			bd->inbufBits = (bd->inbufBits << 8) | bd->inbuf[bd->inbufPos++];
			bd->inbufBitCount += 8;
		}
		bd->inbufBitCount -= maxLen;
		code = low_bits(bd->inbufBits >> bd->inbufBitCount, maxLen);
	got_huff_bits:
		int len = hufGroup->minLen;
		while ((int)code > hufGroup->lim(len))
			++len;
		if (len > (int)maxLen)
			return RETVAL_DATA_ERROR;
		bd->inbufBitCount += maxLen - (unsigned)len;
		int index = (int)(code >> (maxLen - (unsigned)len)) - hufGroup->bas(len);
		if ((unsigned)index >= MAX_SYMBOLS)
			return RETVAL_DATA_ERROR;
		int nextSym = hufGroup->permute[index];

		if ((unsigned)nextSym <= SYMBOL_RUNB) {
			// Bijective base-2 digits of the run length.
			if (!runPos) {
				runPos = 1;
				run = 0;
			}
			run += runPos << nextSym;
			runPos <<= 1;
			if (run >= dbufSize)
				return RETVAL_DATA_ERROR;
			continue;
		}
		if (runPos) {
			runPos = 0;
			if (dbufCount + run > dbufSize)
				return RETVAL_DATA_ERROR;
			unsigned char uc = bd->symToByte[bd->mtfSymbol[0]];
			bd->byteCount[uc] += (int)run;
			while (run--)
				dbuf[dbufCount++] = uc;
		}
		if (nextSym > symTotal)
			break; // end of block
		if (dbufCount >= dbufSize)
			return RETVAL_DATA_ERROR;
		int m = nextSym - 1;
		unsigned char uc = bd->mtfSymbol[m];
		memmove(bd->mtfSymbol + 1, bd->mtfSymbol, (size_t)m);
		bd->mtfSymbol[0] = uc;
		uc = bd->symToByte[uc];
		bd->byteCount[uc]++;
		dbuf[dbufCount++] = uc;
	}

	// Inverse Burrows-Wheeler: link each byte to its successor.
	int sum = 0;
	for (int b = 0; b < 256; b++) {
		int k = sum + bd->byteCount[b];
		bd->byteCount[b] = sum;
		sum = k;
	}
	for (unsigned int n = 0; n < dbufCount; n++) {
		unsigned char uc = (unsigned char)(dbuf[n] & 0xff);
		dbuf[bd->byteCount[uc]] |= n << 8;
		bd->byteCount[uc]++;
	}
	if (dbufCount) {
		if (origPtr >= dbufCount)
			return RETVAL_DATA_ERROR;
		bd->writePos = dbuf[origPtr];
		bd->writeCurrent = bd->writePos & 0xff;
		bd->writePos >>= 8;
	}
	bd->writeRunCountdown = 5;
	bd->writeCount = (int)dbufCount;
	return RETVAL_OK;
}

// Produces up to len bytes: the count, or a negative code once the stream
// has ended (RETVAL_LAST_BLOCK, also after a block CRC mismatch) or failed.
int read_bunzip(bunzip_data *bd, unsigned char *outbuf, int len)
{
	int got = 0;

	if (bd->writeCount < 0)
		return bd->writeCount;
	for (;;) {
		while (bd->writeCopies) {
			if (got >= len)
				return len;
			--bd->writeCopies;
			unsigned char c = (unsigned char)bd->writeCurrent;
			outbuf[got++] = c;
			bd->writeCRC = (bd->writeCRC << 8) ^ bd->crc32Table[(bd->writeCRC >> 24) ^ c];
		}
		if (!bd->blockActive) {
			int r = get_next_block(bd);
			if (r) {
				bd->writeCount = r;
				// The end-of-stream check must run even when this
				// chunk is empty.
				return r == RETVAL_LAST_BLOCK && got ? got : r;
			}
			bd->writeCRC = 0xffffffffu;
			bd->blockActive = true;
		}
		if (bd->writeCount == 0) {
			bd->blockActive = false;
			bd->writeCRC = ~bd->writeCRC;
			bd->totalCRC = ((bd->totalCRC << 1) | (bd->totalCRC >> 31)) ^ bd->writeCRC;
			if (bd->writeCRC != bd->headerCRC) {
				bd->totalCRC = bd->headerCRC + 1; // fails the final comparison
				bd->writeCount = RETVAL_LAST_BLOCK;
				return got ? got : RETVAL_LAST_BLOCK;
			}
			continue;
		}
		bd->writeCount--;
		unsigned int previous = bd->writeCurrent;
		unsigned int link = bd->dbuf[bd->writePos];
		bd->writeCurrent = link & 0xff;
		bd->writePos = link >> 8;
		if (--bd->writeRunCountdown) {
			if (bd->writeCurrent != previous)
				bd->writeRunCountdown = 4;
			bd->writeCopies = 1;
		} else {
			// After four equal bytes, this one is a repeat count.
			bd->writeCopies = bd->writeCurrent;
			bd->writeCurrent = previous;
			bd->writeRunCountdown = 5;
		}
	}
}

int start_bunzip(bunzip_data **bdp, unsigned char *inbuf, long len, decompress_fill_fn fill)
{
	bunzip_data *bd = static_cast<bunzip_data *>(kzalloc(sizeof(bunzip_data), GFP_KERNEL));
	*bdp = bd;
	if (!bd)
		return RETVAL_OUT_OF_MEMORY;
	bd->inbuf = inbuf;
	bd->inbufCount = len > 0 ? len : 0;
	bd->fill = fill ? fill : nofill;

	for (unsigned int i = 0; i < 256; i++) {
		unsigned int c = i << 24;
		for (int j = 8; j; j--)
			c = (c & 0x80000000u) ? (c << 1) ^ 0x04c11db7u : (c << 1);
		bd->crc32Table[i] = c;
	}

	// "BZh" and the block-size digit 1-9.
	constexpr unsigned int BZh0 = ((unsigned)'B' << 24) + ((unsigned)'Z' << 16) + ((unsigned)'h' << 8) + '0';
	unsigned int i = get_bits(bd, 32);
	if (i - BZh0 - 1 >= 9)
		return RETVAL_NOT_BZIP_DATA;
	bd->dbufSize = 100000 * (i - BZh0);
	bd->dbuf = static_cast<unsigned int *>(vmalloc(bd->dbufSize * sizeof(int)));
	if (!bd->dbuf)
		return RETVAL_OUT_OF_MEMORY;
	return RETVAL_OK;
}

} // namespace
CXX_END

int __init bunzip2(unsigned char *buf, long len, decompress_fill_fn fill, decompress_flush_fn flush,
		   unsigned char *outbuf, long *pos, decompress_error_fn error)
{
	bunzip_data *bd = nullptr;
	unsigned char *inbuf;
	int i;

	if (flush)
		outbuf = static_cast<unsigned char *>(kmalloc(BZIP2_IOBUF_SIZE, GFP_KERNEL));
	if (!outbuf) {
		error("Could not allocate output buffer");
		return RETVAL_OUT_OF_MEMORY;
	}
	inbuf = buf ? buf : static_cast<unsigned char *>(kmalloc(BZIP2_IOBUF_SIZE, GFP_KERNEL));
	if (!inbuf) {
		error("Could not allocate input buffer");
		i = RETVAL_OUT_OF_MEMORY;
		goto exit_0;
	}

	i = start_bunzip(&bd, inbuf, buf ? len : 0, fill);
	if (!i) {
		for (;;) {
			i = read_bunzip(bd, outbuf, BZIP2_IOBUF_SIZE);
			if (i <= 0)
				break;
			if (!flush)
				outbuf += i;
			else if (i != flush(outbuf, i)) {
				i = RETVAL_UNEXPECTED_OUTPUT_EOF;
				break;
			}
		}
	}

	if (i == RETVAL_LAST_BLOCK) {
		if (bd->headerCRC != bd->totalCRC)
			error("Data integrity error when decompressing.");
		else
			i = RETVAL_OK;
	} else if (i == RETVAL_UNEXPECTED_OUTPUT_EOF) {
		error("Compressed file ends unexpectedly");
	}
	if (bd) {
		vfree(bd->dbuf);
		if (pos)
			*pos = bd->inbufPos;
		kfree(bd);
	}
	if (!buf)
		kfree(inbuf);
exit_0:
	if (flush)
		kfree(outbuf);
	return i;
}

KERNEL_END
