// Test stand-ins for sysfs directories, the uevent netlink sockets and the
// user-mode helper, recording what the object hierarchy asked of them.
#pragma once
#include <string>
#include <vector>

namespace kernel {
struct net;
struct sock;
} // namespace kernel

namespace fakes {

// One call into the sysfs fake: op is "mkdir", "rmdir", "rename", "move",
// "groups", "rmgroups" or "ns"; path is the directory's path at the call.
struct sysfs_call {
	std::string op;
	std::string path;
	std::string arg; // new name, new parent path, or group names
};
const std::vector<sysfs_call> &sysfs_calls();
bool sysfs_dir_exists(const std::string &path);
// The next directory operation of this kind ("mkdir", "groups", "rename",
// "move") fails with err.
void sysfs_fail_next(const std::string &op, int err);
int kernfs_live_nodes();
void reset_sysfs();

// A network namespace with its uevent socket.
struct fake_net {
	bool init_user_ns = true;
	bool listeners = true;
	int broadcast_result = 0; // what netlink_broadcast returns
	bool fail_socket = false;
	std::vector<std::string> received; // payloads broadcast on its socket
};
kernel::net *as_net(fake_net *n);
int skb_allocations(); // message buffers built so far
int live_skbs();

struct umh_call {
	std::string path;
	std::vector<std::string> argv;
	std::vector<std::string> envp;
	bool envp_terminated;
};
const std::vector<umh_call> &umh_calls();
void reset_uevent_services();

// A user-space process in namespace n sends payload (one netlink message,
// header added here) to n's uevent socket; admin says whether it holds
// CAP_SYS_ADMIN over n. Returns the acknowledgements, one per message.
struct netlink_ack {
	int error;
	std::string msg; // extended-ack text
};
std::vector<netlink_ack> uevent_user_send(fake_net *n, const std::string &payload, bool admin);

} // namespace fakes
