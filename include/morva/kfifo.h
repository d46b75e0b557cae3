// Ring buffers of fixed-size elements with power-of-two capacity, and the
// record form with a 1- or 2-byte length before each record.
#pragma once
#include "morva/compiler.h"
#include "morva/types.h"

// Describes a ring buffer by two indexes, a mask and an element size, and declares the operations
// on it. Data goes in and out by kernel copy, user copy or DMA. The functions ending in _r do the
// same for records, each stored behind its length.
KERNEL_BEGIN

struct scatterlist;

// The indexes run on freely and are masked only to find a slot. With mask 7, in 10 and out 5, five
// elements are stored and the next goes to slot 2. Unsigned subtraction keeps in - out right when
// in wraps past zero.
struct __kfifo {
	unsigned int in;
	unsigned int out;
	unsigned int mask;
	unsigned int esize;
	void *data;
};

// The "no mapping" DMA address.
constexpr dma_addr_t DMA_MAPPING_ERROR = ~(dma_addr_t)0;

int __kfifo_alloc(struct __kfifo *fifo, unsigned int size, size_t esize, gfp_t gfp_mask);
void __kfifo_free(struct __kfifo *fifo);
// Works in a buffer the caller provides and still owns, so __kfifo_free is the counterpart of
// __kfifo_alloc, not of this.
int __kfifo_init(struct __kfifo *fifo, void *buffer, unsigned int size, size_t esize);
unsigned int __kfifo_in(struct __kfifo *fifo, const void *buf, unsigned int len);
unsigned int __kfifo_out(struct __kfifo *fifo, void *buf, unsigned int len);
unsigned int __kfifo_out_peek(struct __kfifo *fifo, void *buf, unsigned int len);
unsigned int __kfifo_out_linear(struct __kfifo *fifo, unsigned int *tail, unsigned int n);
// The return value carries the error, so the amount transferred comes back through copied.
int __kfifo_from_user(struct __kfifo *fifo, const void __user *from, unsigned long len, unsigned int *copied);
int __kfifo_to_user(struct __kfifo *fifo, void __user *to, unsigned long len, unsigned int *copied);
unsigned int __kfifo_dma_in_prepare(struct __kfifo *fifo, struct scatterlist *sgl, int nents, unsigned int len,
				    dma_addr_t dma);
unsigned int __kfifo_dma_out_prepare(struct __kfifo *fifo, struct scatterlist *sgl, int nents, unsigned int len,
				     dma_addr_t dma);

// The length prefix limits a record: 1 byte can state up to 255, 2 bytes up to 65535.
unsigned int __kfifo_max_r(unsigned int len, size_t recsize);
// recsize is not kept in struct __kfifo, so every call on one fifo must pass the same value, or
// lengths and data are misread.
unsigned int __kfifo_in_r(struct __kfifo *fifo, const void *buf, unsigned int len, size_t recsize);
unsigned int __kfifo_out_r(struct __kfifo *fifo, void *buf, unsigned int len, size_t recsize);
unsigned int __kfifo_out_peek_r(struct __kfifo *fifo, void *buf, unsigned int len, size_t recsize);
unsigned int __kfifo_out_linear_r(struct __kfifo *fifo, unsigned int *tail, unsigned int n, size_t recsize);
int __kfifo_from_user_r(struct __kfifo *fifo, const void __user *from, unsigned long len, unsigned int *copied,
			size_t recsize);
int __kfifo_to_user_r(struct __kfifo *fifo, void __user *to, unsigned long len, unsigned int *copied,
		      size_t recsize);
unsigned int __kfifo_dma_in_prepare_r(struct __kfifo *fifo, struct scatterlist *sgl, int nents, unsigned int len,
				      size_t recsize, dma_addr_t dma);
void __kfifo_dma_in_finish_r(struct __kfifo *fifo, unsigned int len, size_t recsize);
unsigned int __kfifo_dma_out_prepare_r(struct __kfifo *fifo, struct scatterlist *sgl, int nents, unsigned int len,
				       size_t recsize, dma_addr_t dma);
unsigned int __kfifo_len_r(struct __kfifo *fifo, size_t recsize);
void __kfifo_skip_r(struct __kfifo *fifo, size_t recsize);

KERNEL_END
