// Fake of the deferred interrupt work's tick hook until irq_work lands:
// no lazy items exist.
namespace kernel {
void irq_work_tick(void) {}
} // namespace kernel
