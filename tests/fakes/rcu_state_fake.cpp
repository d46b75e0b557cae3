// Fake grace-period cookies on top of the fake RCU: each cookie queues a
// callback, and the cookie counts as elapsed once a grace period has run it.
#include <atomic>
#include "morva/rcupdate.h"
#include "morva/stackdepot.h"

namespace {
struct marker {
	kernel::callback_head head;
	unsigned long cookie;
};
std::atomic<unsigned long> issued{0};
std::atomic<unsigned long> completed{0};

void mark(kernel::callback_head *h)
{
	auto *m = reinterpret_cast<marker *>(h);
	unsigned long c = completed.load();
	while ((long)(m->cookie - c) > 0 && !completed.compare_exchange_weak(c, m->cookie))
		;
	delete m;
}
} // namespace

namespace kernel {
unsigned long get_state_synchronize_rcu(void)
{
	auto *m = new marker{{}, issued.fetch_add(1) + 1};
	unsigned long cookie = m->cookie;
	call_rcu(&m->head, mark);
	return cookie;
}

bool poll_state_synchronize_rcu(unsigned long oldstate) { return (long)(completed.load() - oldstate) >= 0; }
} // namespace kernel
