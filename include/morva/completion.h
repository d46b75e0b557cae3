// Completions: a count of signalled events not yet consumed plus the tasks
// waiting for one. complete() adds one event and wakes one waiter;
// complete_all() makes every present and future wait succeed at once.
#pragma once
#include "morva/swait.h"

KERNEL_BEGIN

constexpr unsigned int COMPLETION_ALL_DONE = 0xffffffffu;

struct completion {
	unsigned int done;
	struct swait_queue_head wait;
};

inline void init_completion(struct completion *x)
{
	x->done = 0;
	__init_swait_queue_head(&x->wait, "&x->wait", nullptr);
}
// For reuse once the previous use is known to be over.
inline void reinit_completion(struct completion *x) { x->done = 0; }

void complete(struct completion *x);
void complete_on_current_cpu(struct completion *x);
void complete_all(struct completion *x);
void wait_for_completion(struct completion *x);
void wait_for_completion_io(struct completion *x);
unsigned long wait_for_completion_timeout(struct completion *x, unsigned long timeout);
unsigned long wait_for_completion_io_timeout(struct completion *x, unsigned long timeout);
int wait_for_completion_interruptible(struct completion *x);
long wait_for_completion_interruptible_timeout(struct completion *x, unsigned long timeout);
int wait_for_completion_killable(struct completion *x);
long wait_for_completion_killable_timeout(struct completion *x, unsigned long timeout);
int wait_for_completion_state(struct completion *x, unsigned int state);
bool try_wait_for_completion(struct completion *x);
bool completion_done(struct completion *x);
long __wait_for_common(struct completion *x, long (*action)(long), long timeout, unsigned int state);

KERNEL_END

#define COMPLETION_INITIALIZER(work) {0, __SWAIT_QUEUE_HEAD_INITIALIZER((work).wait)}
#define DECLARE_COMPLETION(work) ::kernel::completion work = COMPLETION_INITIALIZER(work)
