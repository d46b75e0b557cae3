// Message rate limiting. The lock is only ever tried, so the check is safe
// from any context: contention means another message is being decided right
// now, and this one is dropped without being counted.
#include "morva/ratelimit.h"
#include "morva/printk.h"
#include "morva/sched.h"
#include "morva/spinlock.h"

KERNEL_BEGIN

int ___ratelimit(struct ratelimit_state *rs, const char *func)
{
	if (!rs->interval)
		return 1;
	irq_guard irqs;
	if (!raw_spin_trylock(&rs->lock))
		return 0;
	unsigned long now = jiffies;
	if (!rs->begin)
		rs->begin = now;
	if ((long)(now - (rs->begin + (unsigned long)rs->interval)) > 0) {
		if (rs->missed && !(rs->flags & RATELIMIT_MSG_ON_RELEASE)) {
			_printk_deferred(KERN_WARNING "%s: %d callbacks suppressed\n", func, rs->missed);
			rs->missed = 0;
		}
		rs->begin = now;
		rs->printed = 0;
	}
	int ret;
	if (rs->burst && rs->burst > rs->printed) {
		rs->printed++;
		ret = 1;
	} else {
		rs->missed++;
		ret = 0;
	}
	raw_spin_unlock(&rs->lock);
	return ret;
}

KERNEL_END
