// Fake atomic notifier chains until the notifier code lands: blocks kept in
// descending priority order (equal priorities in registration order), called
// in turn until one returns a stop code.
#include <mutex>
#include "morva/notifier.h"
#include "morva/errno.h"

namespace {
std::recursive_mutex &lock = *new std::recursive_mutex;
} // namespace

namespace kernel {

int atomic_notifier_chain_register(struct atomic_notifier_head *nh, struct notifier_block *n)
{
	std::lock_guard<std::recursive_mutex> g(lock);
	struct notifier_block **nl = &nh->head;
	while (*nl && (*nl)->priority >= n->priority) {
		if (*nl == n)
			return -EEXIST;
		nl = &(*nl)->next;
	}
	n->next = *nl;
	*nl = n;
	return 0;
}

int atomic_notifier_chain_unregister(struct atomic_notifier_head *nh, struct notifier_block *n)
{
	std::lock_guard<std::recursive_mutex> g(lock);
	for (struct notifier_block **nl = &nh->head; *nl; nl = &(*nl)->next) {
		if (*nl == n) {
			*nl = n->next;
			return 0;
		}
	}
	return -ENOENT;
}

int atomic_notifier_call_chain(struct atomic_notifier_head *nh, unsigned long val, void *v)
{
	std::lock_guard<std::recursive_mutex> g(lock);
	int ret = NOTIFY_DONE;
	for (struct notifier_block *nb = nh->head; nb;) {
		struct notifier_block *next = nb->next;
		ret = nb->notifier_call(nb, val, v);
		if (ret & NOTIFY_STOP_MASK)
			break;
		nb = next;
	}
	return ret;
}

} // namespace kernel
