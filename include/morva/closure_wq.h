// The least of the workqueue interface that closures queue through. The
// workqueues themselves are not built yet: this header goes once their own
// header lands with the same declarations.
#pragma once
#include "morva/atomic.h"
#include "morva/list.h"

KERNEL_BEGIN

struct workqueue_struct;
struct work_struct;
typedef void (*work_func_t)(struct work_struct *work);

// A work item: data word (pool and pending state), queue link, function.
struct work_struct {
	atomic_long_t data;
	struct list_head entry;
	work_func_t func;
};
static_assert(sizeof(struct work_struct) == 16);

// Data word of an item never queued: no pool, not pending.
constexpr long WORK_DATA_INIT = (long)0xffe00000u;
// Queue on any CPU.
constexpr int WORK_CPU_UNBOUND = 4;

inline void INIT_WORK(struct work_struct *work, work_func_t func)
{
	atomic_long_set(&work->data, WORK_DATA_INIT);
	INIT_LIST_HEAD(&work->entry);
	work->func = func;
}

// True when newly queued, false when it was pending already.
bool queue_work_on(int cpu, struct workqueue_struct *wq, struct work_struct *work);
inline bool queue_work(struct workqueue_struct *wq, struct work_struct *work)
{
	return queue_work_on(WORK_CPU_UNBOUND, wq, work);
}

KERNEL_END
