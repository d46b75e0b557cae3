// Scatter-gather entries as plain arrays.
#include "fakes/scatterlist_fake.h"
#include "morva/kfifo.h"

namespace kernel {
void sg_set_buf(scatterlist *sg, const void *buf, unsigned int buflen)
{
	sg->buf = buf;
	sg->length = buflen;
}
// Writes only the bus fields, so it can come before or after sg_set_buf on the same entry.
void sg_set_dma(scatterlist *sg, dma_addr_t address, unsigned int len)
{
	sg->dma_address = address;
	sg->dma_length = len;
}
// Never returns null: callers must stop by their own entry count.
scatterlist *sg_next(scatterlist *sg) { return sg + 1; }
} // namespace kernel
