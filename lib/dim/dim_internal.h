// Services of other subsystems used by interrupt moderation, and what the
// moderation code needs to read of a network device.
#pragma once
#include "morva/dim.h"
#include "morva/workqueue.h"

KERNEL_BEGIN

ktime_t ktime_get(void);
void kvfree_call_rcu(struct callback_head *head, void *ptr);

#if __has_include("morva/netdevice.h")
KERNEL_END
#include "morva/netdevice.h"
KERNEL_BEGIN
#else
// Until the network device core exists: the one field of the device record
// that moderation uses.
struct net_device {
	struct dim_moder_config *irq_moder;
};
#endif

void dim_sample_now(u16 event_ctr, u32 packets, u32 bytes, u32 comps, struct dim_sample *s);
bool dim_significant(int val, int ref);

KERNEL_END
