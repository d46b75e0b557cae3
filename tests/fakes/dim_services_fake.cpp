// Fake of kvfree after a grace period (see dim_services_fake.h). Deferred
// frees go through call_rcu, so an RCU barrier runs them.
#include "fakes/dim_services_fake.h"
#include <map>
#include <mutex>
#include <vector>
#include "morva/rcupdate.h"
#include "morva/slab.h"
#include "morva/types.h"

namespace {
std::mutex lock;
std::map<kernel::callback_head *, void *> deferred;

void deferred_free(kernel::callback_head *head)
{
	void *p;
	{
		std::lock_guard<std::mutex> g(lock);
		p = deferred[head];
		deferred.erase(head);
	}
	kernel::kvfree(p);
}
} // namespace

namespace kernel {
void kvfree_call_rcu(struct callback_head *head, void *ptr)
{
	{
		std::lock_guard<std::mutex> g(lock);
		deferred[head] = ptr;
	}
	call_rcu(head, deferred_free);
}
} // namespace kernel
