// Test stand-in for scatter-gather entries: plain arrays, recording the
// buffer and bus address each entry was given.
#pragma once
#include "morva/types.h"

namespace kernel {
struct scatterlist {
	const void *buf;
	unsigned int length;
	dma_addr_t dma_address;
	unsigned int dma_length;
};
} // namespace kernel
