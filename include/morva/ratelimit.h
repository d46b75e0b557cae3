// Rate limiting of messages: at most burst per interval (in jiffies), with
// a count of the suppressed ones reported when the next interval begins.
#pragma once
#include "morva/types.h"
#include "morva/spinlock_types.h"

#define DEFAULT_RATELIMIT_INTERVAL (5 * 100)
#define DEFAULT_RATELIMIT_BURST 10

KERNEL_BEGIN

// Report the suppressed count only when the owner releases the state.
constexpr unsigned long RATELIMIT_MSG_ON_RELEASE = 1;

struct ratelimit_state {
	raw_spinlock_t lock;
	int interval; // 0: no limit
	int burst;
	int printed;
	int missed;
	unsigned long flags;
	unsigned long begin;
};

inline void ratelimit_state_init(struct ratelimit_state *rs, int interval, int burst)
{
	*rs = {};
	rs->interval = interval;
	rs->burst = burst;
}

// 1: go ahead; 0: suppress.
int ___ratelimit(struct ratelimit_state *rs, const char *func);

KERNEL_END

#define RATELIMIT_STATE_INIT(name, interval_init, burst_init) \
	{__RAW_SPIN_LOCK_UNLOCKED(name.lock), (interval_init), (burst_init), 0, 0, 0, 0}
#define DEFINE_RATELIMIT_STATE(name, interval_init, burst_init) \
	::kernel::ratelimit_state name = RATELIMIT_STATE_INIT(name, interval_init, burst_init)
#define __ratelimit(state) ::kernel::___ratelimit(state, __func__)
