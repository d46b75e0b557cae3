// Stand-ins for the netlink core's trace hook, the task command name and
// packet buffers, until those exist.
#pragma once
#include <string>
#include <vector>

namespace kernel {
struct sk_buff;
}

namespace fakes {
// Messages passed to the extended-ack trace hook, oldest first.
std::vector<std::string> &netlink_traces();

// A linear packet buffer of size bytes; free with skb_free.
kernel::sk_buff *skb_alloc(unsigned size);
void skb_free(kernel::sk_buff *skb);
} // namespace fakes
