// See workqueue_drive.h.
#include "support/workqueue_drive.h"
#include "../../kernel/workqueue_internal.h"

namespace morva_test {
int run_work(int limit) { return kernel::wq_run_pending_items(limit); }
int work_queued() { return kernel::wq_count_pending_items(); }
bool work_is_pending(const kernel::work_struct *work) { return kernel::work_pending(work); }
int work_queued_cpu(const kernel::work_struct *work)
{
	// Read once, so the flag test and the pointer below come from the same value.
	unsigned long data = (unsigned long)kernel::atomic_long_read(&work->data);
	// Without this flag the word holds no pool_workqueue pointer to follow.
	if (!(data & kernel::WORK_PWQ))
		return -2;
	// Flag bits share the word with the pointer, so mask them off before dereferencing.
	return ((kernel::pool_workqueue *)(data & kernel::WORK_PWQ_MASK))->pool->cpu;
}
} // namespace morva_test
