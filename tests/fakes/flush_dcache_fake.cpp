// Test stand-in for the architecture's page flush after kernel writes to a
// page that user space maps (the vDSO data page): nothing to flush on the
// host. On its own so that tests defining their own are not disturbed.
namespace kernel {
struct page;
void flush_dcache_page(struct page *page) {}
} // namespace kernel
