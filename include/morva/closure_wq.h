// The least of the workqueue operations that closures queue through, on the
// work-item record of "morva/workqueue.h". The workqueues themselves are not
// built yet: these declarations move there when they land.
#pragma once
#include "morva/workqueue.h"

KERNEL_BEGIN

struct workqueue_struct;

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
