// The LSM notifier chain: security modules tell subscribers of their events.
#include "morva/security.h"
#include "morva/notifier.h"

// Keeps one blocking notifier chain private to the three functions here: a block registered on it
// is run by each call until it is unregistered, and callers must be able to sleep.
KERNEL_BEGIN

static BLOCKING_NOTIFIER_HEAD(blocking_lsm_notifier_chain);

int call_blocking_lsm_notifier(int event, void *data)
{
	return blocking_notifier_call_chain(&blocking_lsm_notifier_chain, event, data);
}

int register_blocking_lsm_notifier(struct notifier_block *nb)
{
	return blocking_notifier_chain_register(&blocking_lsm_notifier_chain, nb);
}

int unregister_blocking_lsm_notifier(struct notifier_block *nb)
{
	return blocking_notifier_chain_unregister(&blocking_lsm_notifier_chain, nb);
}

KERNEL_END
