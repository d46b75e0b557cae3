// Ring buffers: free-running in/out counters masked into a power-of-two
// buffer, copies in at most two pieces, and the record form.
#include "morva/kfifo.h"
#include "asm/barrier.h"
#include "morva/bug.h"
#include "morva/errno.h"
#include "morva/log2.h"
#include "morva/math.h"
#include "morva/minmax.h"
#include "morva/scatterlist.h"
#include "morva/slab.h"
#include "morva/string.h"
#include "morva/uaccess.h"

// Moves elements or length-prefixed records between a ring buffer and kernel memory, user memory
// or a scatter list. Writers clamp the request to kfifo_unused, let a copy helper place the bytes,
// and only then advance in; readers do the same against in - out and advance out. The peek, linear
// and DMA prepare calls leave the counters alone, so another step must move them. Functions ending
// in _r put a header of recsize bytes, low byte first, in front of each record and index the
// buffer by bytes, which assumes an esize of 1.
KERNEL_BEGIN

namespace {

// Unsigned subtraction keeps this right after the counters wrap: with mask 7, in 2 and out
// 0xfffffffe, in - out is 4, so 4 entries are free.
unsigned int kfifo_unused(struct __kfifo *fifo) { return (fifo->mask + 1) - (fifo->in - fifo->out); }

// len and off arrive in elements and are scaled to bytes. With 8 elements of 4 bytes, off 6 and
// len 4 become offset 24 and length 16: 8 bytes go to the end of the buffer and 8 to its start.
// The caller must already have limited len to the free space, or the second piece would overwrite
// unread data.
void kfifo_copy_in(struct __kfifo *fifo, const void *src, unsigned int len, unsigned int off)
{
	unsigned int size = fifo->mask + 1;
	unsigned int esize = fifo->esize;
	off &= fifo->mask;
	if (esize != 1) {
		off *= esize;
		size *= esize;
		len *= esize;
	}
	unsigned int l = min(len, size - off);
	memcpy(static_cast<char *>(fifo->data) + off, src, l);
	memcpy(fifo->data, static_cast<const char *>(src) + l, len - l);
	// The data must be visible before the counter that publishes it.
	smp_wmb();
}

void kfifo_copy_out(struct __kfifo *fifo, void *dst, unsigned int len, unsigned int off)
{
	unsigned int size = fifo->mask + 1;
	unsigned int esize = fifo->esize;
	off &= fifo->mask;
	if (esize != 1) {
		off *= esize;
		size *= esize;
		len *= esize;
	}
	unsigned int l = min(len, size - off);
	memcpy(dst, static_cast<const char *>(fifo->data) + off, l);
	memcpy(static_cast<char *>(dst) + l, fifo->data, len - l);
	smp_wmb();
}

// Returns the number of elements not copied, 0 on full success, while *copied is in bytes. A
// partly copied element counts as not copied, hence the rounding up.
unsigned long kfifo_copy_from_user(struct __kfifo *fifo, const void __user *from, unsigned int len, unsigned int off,
				   unsigned int *copied)
{
	unsigned int size = fifo->mask + 1;
	unsigned int esize = fifo->esize;
	unsigned long ret;
	off &= fifo->mask;
	if (esize != 1) {
		off *= esize;
		size *= esize;
		len *= esize;
	}
	unsigned int l = min(len, size - off);
	ret = copy_from_user(static_cast<char *>(fifo->data) + off, from, l);
	// ret is in bytes here and the second piece was never tried, so its length is added. With
	// esize 4, len 16 and l 8, 3 bytes left over give (3 + 8) / 4, rounded up to 3 elements, and
	// *copied becomes 16 - 12 = 4.
	if (unlikely(ret))
		ret = DIV_ROUND_UP(ret + len - l, esize);
	else {
		// The wrapped piece has length 0 when the data fits before the end of the buffer.
		ret = copy_from_user(fifo->data, static_cast<const char __user *>(from) + l, len - l);
		if (unlikely(ret))
			ret = DIV_ROUND_UP(ret, esize);
	}
	smp_wmb();
	*copied = len - (unsigned int)ret * esize;
	return ret;
}

// Mirror of kfifo_copy_from_user with the same units: elements missing as the result, bytes done
// in *copied.
unsigned long kfifo_copy_to_user(struct __kfifo *fifo, void __user *to, unsigned int len, unsigned int off,
				 unsigned int *copied)
{
	unsigned int size = fifo->mask + 1;
	unsigned int esize = fifo->esize;
	unsigned long ret;
	off &= fifo->mask;
	if (esize != 1) {
		off *= esize;
		size *= esize;
		len *= esize;
	}
	unsigned int l = min(len, size - off);
	ret = copy_to_user(to, static_cast<const char *>(fifo->data) + off, l);
	if (unlikely(ret))
		ret = DIV_ROUND_UP(ret + len - l, esize);
	else {
		ret = copy_to_user(static_cast<char __user *>(to) + l, fifo->data, len - l);
		if (unlikely(ret))
			ret = DIV_ROUND_UP(ret, esize);
	}
	smp_wmb();
	*copied = len - (unsigned int)ret * esize;
	return ret;
}

// Fills one entry and returns how many were used, 0 or 1. An empty piece, no entries left or a
// null entry uses none, so setup_sgl can call it for both pieces unconditionally.
unsigned int setup_sgl_buf(struct __kfifo *fifo, struct scatterlist *sgl, unsigned int data_offset, int nents,
			   unsigned int len, dma_addr_t dma)
{
	if (!nents || !len || !sgl)
		return 0;
	const char *buf = static_cast<char *>(fifo->data) + data_offset;
	sg_set_page(sgl, virt_to_page(buf), len, (unsigned int)((unsigned long)buf & (PAGE_SIZE - 1)));
	// dma is the bus address of the start of the buffer; DMA_MAPPING_ERROR means there is none,
	// and the entry's address is left untouched.
	if (dma != DMA_MAPPING_ERROR)
		sgl->dma_address = dma + data_offset;
	return 1;
}

// Describes the region with one entry, or two when it wraps. If it wraps and nents is 1, only the
// piece up to the end of the buffer is described and 1 is returned.
unsigned int setup_sgl(struct __kfifo *fifo, struct scatterlist *sgl, int nents, unsigned int len, unsigned int off,
		       dma_addr_t dma)
{
	unsigned int size = fifo->mask + 1;
	unsigned int esize = fifo->esize;
	off &= fifo->mask;
	if (esize != 1) {
		off *= esize;
		size *= esize;
		len *= esize;
	}
	unsigned int len_to_end = min(len, size - off);
	unsigned int n = setup_sgl_buf(fifo, sgl, off, nents, len_to_end, dma);
	// sg_next may give null at the end of the list; setup_sgl_buf then rejects the second piece.
	struct scatterlist *second = n ? sg_next(sgl) : sgl;
	n += setup_sgl_buf(fifo, second, 0, nents - (int)n, len - len_to_end, dma);
	return n;
}

// Reads the header at out without checking for an empty buffer. recsize must be 1 or 2: a length
// of 300 is stored as 0x2c, 0x01 and read back as 0x2c | 0x100. Each byte is masked on its own
// because the header itself may wrap.
unsigned int __kfifo_peek_n(struct __kfifo *fifo, size_t recsize)
{
	unsigned int mask = fifo->mask;
	const u8 *data = static_cast<const u8 *>(fifo->data);
	unsigned int l = data[fifo->out & mask];
	if (--recsize)
		l |= data[(fifo->out + 1) & mask] << 8;
	return l;
}

void __kfifo_poke_n(struct __kfifo *fifo, unsigned int n, size_t recsize)
{
	unsigned int mask = fifo->mask;
	u8 *data = static_cast<u8 *>(fifo->data);
	data[fifo->in & mask] = (u8)n;
	if (recsize > 1)
		data[(fifo->in + 1) & mask] = (u8)(n >> 8);
}

// Cuts the copy to the record's length but reports the full length in *n, so the caller can step
// over the part that did not fit.
unsigned int kfifo_out_copy_r(struct __kfifo *fifo, void *buf, unsigned int len, size_t recsize, unsigned int *n)
{
	*n = __kfifo_peek_n(fifo, recsize);
	if (len > *n)
		len = *n;
	kfifo_copy_out(fifo, buf, len, fifo->out + (unsigned int)recsize);
	return len;
}

// A record transfer needs at least one entry. Out of line so the fatal
// check does not pin the scatter-gather code in images without users.
__attribute__((noinline)) void check_nents(int nents) { BUG_ON(!nents); }

} // namespace

// Rounds the element count up, so 5 becomes 8; fewer than 2 elements are refused. On failure data
// is null and mask 0, which __kfifo_free accepts.
int __kfifo_alloc(struct __kfifo *fifo, unsigned int size, size_t esize, gfp_t gfp_mask)
{
	// Rounding above 2^31 does not fit in 32 bits.
	if (size > 0x80000000u)
		size = 0;
	else
		size = (unsigned int)roundup_pow_of_two(size);
	fifo->in = 0;
	fifo->out = 0;
	fifo->esize = (unsigned int)esize;
	if (size < 2) {
		fifo->data = nullptr;
		fifo->mask = 0;
		return -EINVAL;
	}
	u64 bytes = (u64)size * esize;
	// The copy helpers compute byte offsets in 32 bits, so a larger buffer would wrap them: 2^31
	// elements of 2 bytes would appear as size 0.
	fifo->data = bytes > 0xffffffffu ? nullptr : __kmalloc_noprof((size_t)bytes, gfp_mask);
	if (!fifo->data) {
		fifo->mask = 0;
		return -ENOMEM;
	}
	fifo->mask = size - 1;
	return 0;
}

void __kfifo_free(struct __kfifo *fifo)
{
	kfree(fifo->data);
	fifo->in = 0;
	fifo->out = 0;
	fifo->esize = 0;
	fifo->data = nullptr;
	fifo->mask = 0;
}

// size is in bytes here and is rounded down to stay inside the caller's buffer: 100 bytes with
// esize 8 give 12 elements, of which 8 are used. The buffer stays the caller's, and __kfifo_free
// would pass it to kfree.
int __kfifo_init(struct __kfifo *fifo, void *buffer, unsigned int size, size_t esize)
{
	size /= (unsigned int)esize;
	// Zero has no power of two below it, so it skips the rounding and fails the check below.
	if (size)
		size = (unsigned int)rounddown_pow_of_two(size);
	fifo->in = 0;
	fifo->out = 0;
	fifo->esize = (unsigned int)esize;
	fifo->data = buffer;
	if (size < 2) {
		fifo->mask = 0;
		return -EINVAL;
	}
	fifo->mask = size - 1;
	return 0;
}

unsigned int __kfifo_in(struct __kfifo *fifo, const void *buf, unsigned int len)
{
	unsigned int l = kfifo_unused(fifo);
	if (len > l)
		len = l;
	kfifo_copy_in(fifo, buf, len, fifo->in);
	// Moved only after the copy and its barrier, so a reader that sees the new count finds the
	// data in place.
	fifo->in += len;
	return len;
}

unsigned int __kfifo_out_peek(struct __kfifo *fifo, void *buf, unsigned int len)
{
	unsigned int l = fifo->in - fifo->out;
	if (len > l)
		len = l;
	kfifo_copy_out(fifo, buf, len, fifo->out);
	return len;
}

// Gives the length of the readable run that needs no wrap, without consuming it. With mask 7, out
// 13 and in 18, the offset is 5 and 5 entries are filled, but only 3 lie before the end.
unsigned int __kfifo_out_linear(struct __kfifo *fifo, unsigned int *tail, unsigned int n)
{
	unsigned int size = fifo->mask + 1;
	unsigned int off = fifo->out & fifo->mask;
	if (tail)
		*tail = off;
	return min3(n, fifo->in - fifo->out, size - off);
}

unsigned int __kfifo_out(struct __kfifo *fifo, void *buf, unsigned int len)
{
	len = __kfifo_out_peek(fifo, buf, len);
	fifo->out += len;
	return len;
}

// len is in bytes and a trailing part of an element is ignored: 10 bytes with esize 4 are 2
// elements.
int __kfifo_from_user(struct __kfifo *fifo, const void __user *from, unsigned long len, unsigned int *copied)
{
	unsigned int l;
	int err = 0;
	if (fifo->esize != 1)
		len /= fifo->esize;
	l = kfifo_unused(fifo);
	if (len > l)
		len = l;
	unsigned long ret = kfifo_copy_from_user(fifo, from, (unsigned int)len, fifo->in, copied);
	if (unlikely(ret)) {
		// Whole elements that did arrive are kept, so -EFAULT can come with a nonzero *copied and
		// an advanced in.
		len -= ret;
		err = -EFAULT;
	}
	fifo->in += (unsigned int)len;
	return err;
}

int __kfifo_to_user(struct __kfifo *fifo, void __user *to, unsigned long len, unsigned int *copied)
{
	unsigned int l;
	int err = 0;
	if (fifo->esize != 1)
		len /= fifo->esize;
	l = fifo->in - fifo->out;
	if (len > l)
		len = l;
	unsigned long ret = kfifo_copy_to_user(fifo, to, (unsigned int)len, fifo->out, copied);
	if (unlikely(ret)) {
		len -= ret;
		err = -EFAULT;
	}
	fifo->out += (unsigned int)len;
	return err;
}

unsigned int __kfifo_dma_in_prepare(struct __kfifo *fifo, struct scatterlist *sgl, int nents, unsigned int len,
				    dma_addr_t dma)
{
	unsigned int l = kfifo_unused(fifo);
	if (len > l)
		len = l;
	return setup_sgl(fifo, sgl, nents, len, fifo->in, dma);
}

unsigned int __kfifo_dma_out_prepare(struct __kfifo *fifo, struct scatterlist *sgl, int nents, unsigned int len,
				     dma_addr_t dma)
{
	unsigned int l = fifo->in - fifo->out;
	if (len > l)
		len = l;
	return setup_sgl(fifo, sgl, nents, len, fifo->out, dma);
}

// The largest length the header can hold: 255 for recsize 1, 65535 for recsize 2.
unsigned int __kfifo_max_r(unsigned int len, size_t recsize)
{
	unsigned int max = (1u << (recsize << 3)) - 1;
	return len > max ? max : len;
}

unsigned int __kfifo_len_r(struct __kfifo *fifo, size_t recsize) { return __kfifo_peek_n(fifo, recsize); }

// Stores the whole record or nothing. A result of 0 means no room, but is also what an empty
// record returns.
unsigned int __kfifo_in_r(struct __kfifo *fifo, const void *buf, unsigned int len, size_t recsize)
{
	// A length the header cannot hold would desynchronise the stream.
	len = __kfifo_max_r(len, recsize);
	if (len + recsize > kfifo_unused(fifo))
		return 0;
	// The header goes first so that the barrier inside kfifo_copy_in covers it as well as the
	// data.
	__kfifo_poke_n(fifo, len, recsize);
	kfifo_copy_in(fifo, buf, len, fifo->in + (unsigned int)recsize);
	fifo->in += len + (unsigned int)recsize;
	return len;
}

unsigned int __kfifo_out_peek_r(struct __kfifo *fifo, void *buf, unsigned int len, size_t recsize)
{
	unsigned int n;
	if (fifo->in == fifo->out)
		return 0;
	return kfifo_out_copy_r(fifo, buf, len, recsize, &n);
}

unsigned int __kfifo_out_linear_r(struct __kfifo *fifo, unsigned int *tail, unsigned int n, size_t recsize)
{
	if (fifo->in == fifo->out)
		return 0;
	if (tail)
		*tail = (fifo->out + (unsigned int)recsize) & fifo->mask;
	return min(n, __kfifo_peek_n(fifo, recsize));
}

// Consumes the whole record even when buf is too small: a 10-byte record read into 4 bytes with
// recsize 1 returns 4 and moves out by 11, and the other 6 bytes are lost.
unsigned int __kfifo_out_r(struct __kfifo *fifo, void *buf, unsigned int len, size_t recsize)
{
	unsigned int n;
	if (fifo->in == fifo->out)
		return 0;
	len = kfifo_out_copy_r(fifo, buf, len, recsize, &n);
	fifo->out += n + (unsigned int)recsize;
	return len;
}

// There is no check for an empty buffer here, so the caller must know that a record is present.
void __kfifo_skip_r(struct __kfifo *fifo, size_t recsize)
{
	unsigned int n = __kfifo_peek_n(fifo, recsize);
	fifo->out += n + (unsigned int)recsize;
}

int __kfifo_from_user_r(struct __kfifo *fifo, const void __user *from, unsigned long len, unsigned int *copied,
			size_t recsize)
{
	// Clamped before the cast, since 0x100000005 would otherwise be cut to 5.
	unsigned int l = __kfifo_max_r(len > 0xffffffffu ? 0xffffffffu : (unsigned int)len, recsize);
	if (l + recsize > kfifo_unused(fifo)) {
		*copied = 0;
		return 0;
	}
	__kfifo_poke_n(fifo, l, recsize);
	unsigned long ret = kfifo_copy_from_user(fifo, from, l, fifo->in + (unsigned int)recsize, copied);
	// in has not moved, so the header and partial data stay invisible and the next record
	// overwrites them.
	if (unlikely(ret)) {
		*copied = 0;
		return -EFAULT;
	}
	fifo->in += l + (unsigned int)recsize;
	return 0;
}

int __kfifo_to_user_r(struct __kfifo *fifo, void __user *to, unsigned long len, unsigned int *copied,
		      size_t recsize)
{
	if (fifo->in == fifo->out) {
		*copied = 0;
		return 0;
	}
	unsigned int n = __kfifo_peek_n(fifo, recsize);
	unsigned int l = len > n ? n : (unsigned int)len;
	unsigned long ret = kfifo_copy_to_user(fifo, to, l, fifo->out + (unsigned int)recsize, copied);
	// out stays where it was, so the same record can be read again after a fault.
	if (unlikely(ret)) {
		*copied = 0;
		return -EFAULT;
	}
	fifo->out += n + (unsigned int)recsize;
	return 0;
}

// Maps only the payload area, leaving recsize bytes free at in. The header is written by
// __kfifo_dma_in_finish_r, which gets the final length after the transfer.
unsigned int __kfifo_dma_in_prepare_r(struct __kfifo *fifo, struct scatterlist *sgl, int nents, unsigned int len,
				      size_t recsize, dma_addr_t dma)
{
	check_nents(nents);
	len = __kfifo_max_r(len, recsize);
	if (len + recsize > kfifo_unused(fifo))
		return 0;
	return setup_sgl(fifo, sgl, nents, len, fifo->in + (unsigned int)recsize, dma);
}

void __kfifo_dma_in_finish_r(struct __kfifo *fifo, unsigned int len, size_t recsize)
{
	len = __kfifo_max_r(len, recsize);
	__kfifo_poke_n(fifo, len, recsize);
	fifo->in += len + (unsigned int)recsize;
}

unsigned int __kfifo_dma_out_prepare_r(struct __kfifo *fifo, struct scatterlist *sgl, int nents, unsigned int len,
				       size_t recsize, dma_addr_t dma)
{
	check_nents(nents);
	len = __kfifo_max_r(len, recsize);
	// Compares len with all the bytes stored, not with the length in the record's header, so the
	// caller must pass a length that fits the record.
	if (len + recsize > fifo->in - fifo->out)
		return 0;
	return setup_sgl(fifo, sgl, nents, len, fifo->out + (unsigned int)recsize, dma);
}

KERNEL_END
