// See netlink_fake.h.
#include "fakes/netlink_fake.h"
#include <cstring>

#include "morva/netlink.h"
#include "morva/skbuff_min.h"

namespace fakes {
// The list is a function-local static, so it exists before its first use and keeps growing across
// tests until a caller clears it through the reference.
std::vector<std::string> &netlink_traces()
{
	static std::vector<std::string> v;
	return v;
}

kernel::sk_buff *skb_alloc(unsigned size)
{
	auto *skb = new kernel::sk_buff{};
	// With head, data and tail equal the buffer starts empty. The 0xcc fill below makes bytes that
	// were never written stand out.
	skb->head = skb->data = skb->tail = new unsigned char[size];
	std::memset(skb->head, 0xcc, size);
	skb->end = skb->head + size;
	return skb;
}

void skb_free(kernel::sk_buff *skb)
{
	delete[] skb->head;
	delete skb;
}
} // namespace fakes

namespace kernel {
void do_trace_netlink_extack(const char *msg) { fakes::netlink_traces().push_back(msg); }

struct task_struct;
char *__get_task_comm(char *to, size_t len, struct task_struct *)
{
	std::strncpy(to, "nltest", len);
	// strncpy adds no terminator when the name fills the buffer: len 4 gives "nlt" plus this zero.
	// len must be at least 1.
	to[len - 1] = 0;
	return to;
}

} // namespace kernel
