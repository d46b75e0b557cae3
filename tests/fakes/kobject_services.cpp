// Fakes of sysfs, the uevent netlink sockets and the user-mode helper.
#include "fakes/kobject_services.h"
#include <cstring>
#include <map>
#include "morva/errno.h"
#include "morva/kobject.h"
#include "morva/slab.h"
#include "morva/uevent_net.h"
#include "morva/netlink.h"

namespace kernel {
// Calls into sysfs, netlink and the user-mode helper end here as records that tests read back. A
// directory node starts with one reference, gains one per child and one per kernfs_get, and is
// freed by put_node at zero; removal only marks it, so a node still held keeps its path. net_socks
// maps each namespace to its uevent socket. A broadcast lands in the namespace's received list,
// while uevent_user_send goes the other way, through the socket's input function.
struct kernfs_node {
	std::string name;
	kernfs_node *parent;
	int refs;
	bool removed;
	bool ns;
};
struct sock {
	fakes::fake_net *net;
	void (*input)(sk_buff *skb);
};
struct sk_buff {
	std::vector<char> data;
	int refs;
	unsigned portid, group;
	fakes::fake_net *sender_net; // of a buffer received from user space
	bool sender_admin;
};
struct subprocess_info {
	void (*cleanup)(subprocess_info *);
	void *data;
};
} // namespace kernel

namespace {
std::vector<fakes::sysfs_call> calls;
std::vector<kernel::kernfs_node *> nodes;
std::map<std::string, int> fail_next;
int skb_allocs, skb_live;
std::vector<fakes::netlink_ack> acks;
std::vector<fakes::umh_call> umh;
std::map<const kernel::net *, kernel::uevent_sock *> net_socks;

// Builds the path from the top down by recursion: a null parent gives an empty string, so b under
// the top-level a becomes /a/b.
std::string node_path(const kernel::kernfs_node *kn)
{
	if (!kn)
		return "";
	return node_path(kn->parent) + "/" + kn->name;
}

kernel::kernfs_node *parent_node(kernel::kobject *kobj) { return kobj->parent ? kobj->parent->sd : nullptr; }

// Removed nodes do not count, so a name is free again after rmdir even while the old node is held.
// self is left out so that a directory can be renamed to the name it has.
bool sibling_exists(kernel::kernfs_node *parent, const std::string &name, const kernel::kernfs_node *self)
{
	for (auto *n : nodes)
		if (!n->removed && n != self && n->parent == parent && n->name == name)
			return true;
	return false;
}

// An injected error is erased as it is returned, so it hits one call only. Setting another for the
// same operation before that replaces it.
int injected(const char *op)
{
	auto it = fail_next.find(op);
	if (it == fail_next.end())
		return 0;
	int e = it->second;
	fail_next.erase(it);
	return e;
}

void put_node(kernel::kernfs_node *kn);
void put_node(kernel::kernfs_node *kn)
{
	if (kn && --kn->refs == 0) {
		for (auto it = nodes.begin(); it != nodes.end(); ++it)
			if (*it == kn) {
				nodes.erase(it);
				break;
			}
		// The parent is read before the delete, then loses the reference this child held. That may
		// free it too, and so on up the tree.
		kernel::kernfs_node *parent = kn->parent;
		delete kn;
		put_node(parent);
	}
}
} // namespace

namespace fakes {
const std::vector<sysfs_call> &sysfs_calls() { return calls; }
bool sysfs_dir_exists(const std::string &path)
{
	for (auto *n : nodes)
		if (!n->removed && node_path(n) == path)
			return true;
	return false;
}
void sysfs_fail_next(const std::string &op, int err) { fail_next[op] = err; }
int kernfs_live_nodes() { return (int)nodes.size(); }
void reset_sysfs()
{
	// Nodes are left alone because objects may still point to them, so kernfs_live_nodes carries
	// over a reset.
	calls.clear();
	fail_next.clear();
}
kernel::net *as_net(fake_net *n) { return reinterpret_cast<kernel::net *>(n); }
int skb_allocations() { return skb_allocs; }
int live_skbs() { return skb_live; }
const std::vector<umh_call> &umh_calls() { return umh; }
void reset_uevent_services()
{
	// skb_live is not reset: buffers still held count it down when they are released.
	skb_allocs = 0;
	acks.clear();
	umh.clear();
}
} // namespace fakes

namespace kernel {

void kernfs_get(kernfs_node *kn)
{
	if (kn)
		kn->refs++;
}
void kernfs_put(kernfs_node *kn) { put_node(kn); }

int sysfs_create_dir_ns(kobject *kobj, const void *)
{
	kernfs_node *parent = parent_node(kobj);
	std::string path = node_path(parent) + "/" + kobj->name;
	// The call is recorded before any failure is decided, so refused attempts show up in the list
	// too.
	calls.push_back({"mkdir", path, ""});
	if (int e = injected("mkdir"))
		return e;
	if (sibling_exists(parent, kobj->name, nullptr))
		return -EEXIST;
	auto *kn = new kernfs_node{kobj->name, parent, 1, false, false};
	// The child's reference keeps the parent node, and with it the child's path, alive after the
	// parent directory is removed.
	if (parent)
		parent->refs++;
	nodes.push_back(kn);
	kobj->sd = kn;
	return 0;
}

void sysfs_remove_dir(kobject *kobj)
{
	kernfs_node *kn = kobj->sd;
	// The path is taken first, since put_node may free the node. An object without a directory is
	// recorded with an empty path.
	calls.push_back({"rmdir", node_path(kn), ""});
	kobj->sd = nullptr;
	if (kn) {
		kn->removed = true;
		put_node(kn);
	}
}

int sysfs_rename_dir_ns(kobject *kobj, const char *new_name, const void *)
{
	kernfs_node *kn = kobj->sd;
	calls.push_back({"rename", node_path(kn), new_name});
	if (int e = injected("rename"))
		return e;
	if (sibling_exists(kn->parent, new_name, kn))
		return -EEXIST;
	kn->name = new_name;
	return 0;
}

int sysfs_move_dir_ns(kobject *kobj, kobject *new_parent, const void *)
{
	kernfs_node *kn = kobj->sd;
	kernfs_node *np = new_parent ? new_parent->sd : nullptr;
	calls.push_back({"move", node_path(kn), node_path(np)});
	if (int e = injected("move"))
		return e;
	if (sibling_exists(np, kn->name, kn))
		return -EEXIST;
	// The new parent is taken before the old one is dropped, so a move to the same parent cannot
	// free it in between.
	kernfs_get(np);
	put_node(kn->parent);
	kn->parent = np;
	return 0;
}

int sysfs_create_groups(kobject *kobj, const attribute_group **groups)
{
	std::string names;
	// The names of all groups form one list: groups with a, b and with c give "a,b,c". A group
	// without attributes adds nothing.
	for (int i = 0; groups[i]; i++)
		for (int j = 0; groups[i]->attrs && groups[i]->attrs[j]; j++)
			names += std::string(names.empty() ? "" : ",") + groups[i]->attrs[j]->name;
	calls.push_back({"groups", node_path(kobj->sd), names});
	return injected("groups");
}

void sysfs_remove_groups(kobject *kobj, const attribute_group **) { calls.push_back({"rmgroups", node_path(kobj->sd), ""}); }

void sysfs_enable_ns(kernfs_node *kn)
{
	calls.push_back({"ns", node_path(kn), ""});
	kn->ns = true;
}

// Netlink.
sk_buff *alloc_skb(unsigned int size, gfp_t)
{
	skb_allocs++;
	skb_live++;
	auto *skb = new sk_buff{{}, 1, 0, 0};
	// Reserving the full size now means skb_put does not reallocate, so pointers it gave out
	// earlier stay valid as the message grows.
	skb->data.reserve(size);
	return skb;
}
void *skb_put(sk_buff *skb, unsigned int len)
{
	size_t old = skb->data.size();
	if (old + len > skb->data.capacity())
		abort(); // the size given to alloc_skb was too small
	skb->data.resize(old + len);
	return skb->data.data() + old;
}
sk_buff *skb_get(sk_buff *skb)
{
	skb->refs++;
	return skb;
}
void consume_skb(sk_buff *skb)
{
	if (skb && --skb->refs == 0) {
		skb_live--;
		delete skb;
	}
}
void netlink_skb_set_cb(sk_buff *skb, u32 portid, u32 group, unsigned int, unsigned int)
{
	skb->portid = portid;
	skb->group = group;
}
int netlink_has_listeners(sock *sk, unsigned int group) { return group == 1 && sk->net->listeners; }
int netlink_broadcast(sock *sk, sk_buff *skb, u32 portid, u32 group, gfp_t)
{
	// Delivery and result are separate: with listeners present the payload is recorded even if
	// broadcast_result is an error. Without listeners nothing is recorded and the sender gets
	// -ESRCH.
	if (portid == 0 && group == 1 && skb->group == 1 && sk->net->listeners)
		sk->net->received.emplace_back(skb->data.begin(), skb->data.end());
	int r = sk->net->listeners ? sk->net->broadcast_result : -ESRCH;
	// The caller's reference is used up whatever the result, so a caller that still needs the
	// buffer must take its own with skb_get first.
	consume_skb(skb);
	return r;
}
sock *uevent_netlink_kernel_create(net *n, void (*input)(sk_buff *skb))
{
	// A net pointer here is a fake_net cast by as_net; no real struct net is behind it.
	auto *fn = reinterpret_cast<fakes::fake_net *>(n);
	if (fn->fail_socket)
		return nullptr;
	return new sock{fn, input};
}
void netlink_skb_set_dst(sk_buff *skb, u32 portid, u32 group)
{
	skb->portid = portid;
	skb->group = group;
}
unsigned int skb_headlen(const sk_buff *skb) { return (unsigned int)skb->data.size(); }
void *skb_pull(sk_buff *skb, unsigned int len)
{
	if (len > skb->data.size())
		return nullptr;
	// The remaining bytes move to the front of the vector, so pointers taken before the pull no
	// longer show the same data.
	skb->data.erase(skb->data.begin(), skb->data.begin() + len);
	return skb->data.data();
}
sk_buff *skb_copy_expand(const sk_buff *skb, int, int tailroom, gfp_t gfp)
{
	sk_buff *c = alloc_skb((unsigned int)(skb->data.size() + tailroom), gfp);
	c->data = skb->data;
	// Reserved again after the assignment, because skb_put aborts when the capacity is less than
	// the data plus what is added.
	c->data.reserve(skb->data.size() + tailroom);
	c->portid = skb->portid;
	c->group = skb->group;
	return c;
}
// The message loop: each message with a valid header goes to cb, and the
// sender gets cb's result with the extended-ack text.
int netlink_rcv_skb(sk_buff *skb, int (*cb)(sk_buff *, nlmsghdr *, netlink_ext_ack *))
{
	size_t off = 0;
	while (off + NLMSG_HDRLEN <= skb->data.size()) {
		u32 len;
		std::memcpy(&len, skb->data.data() + off, 4);
		// The loop condition keeps off within the data, so the subtraction cannot wrap. A length
		// below a header or beyond the remaining bytes ends the loop with no acknowledgement for
		// that message.
		if (len < NLMSG_HDRLEN || len > skb->data.size() - off)
			break;
		netlink_ext_ack extack = {};
		int err = cb(skb, reinterpret_cast<nlmsghdr *>(skb->data.data() + off), &extack);
		acks.push_back({err, extack._msg ? extack._msg : ""});
		// Messages start on 4-byte boundaries: a length of 21 moves off by 24.
		off += (len + 3) & ~3u;
	}
	return 0;
}
net *netlink_skb_sender_net(const sk_buff *skb) { return fakes::as_net(skb->sender_net); }
user_namespace *net_user_ns(const net *n)
{
	// Namespaces owned by the initial user namespace share one token.
	static char init_ns;
	auto *fn = reinterpret_cast<const fakes::fake_net *>(n);
	// A namespace outside the initial user namespace uses the address of its own flag as a token
	// unique to it. Tokens are for comparing, as netlink_ns_capable does, and must not be
	// dereferenced.
	const void *token = fn->init_user_ns ? static_cast<const void *>(&init_ns) : &fn->init_user_ns;
	return reinterpret_cast<user_namespace *>(const_cast<void *>(token));
}
bool netlink_ns_capable(const sk_buff *skb, user_namespace *ns, int cap)
{
	return skb->sender_admin && cap == CAP_SYS_ADMIN && ns == net_user_ns(fakes::as_net(skb->sender_net));
}
void netlink_kernel_release(sock *sk) { delete sk; }
void net_set_uevent_sock(net *n, uevent_sock *ue)
{
	if (ue)
		net_socks[n] = ue;
	else
		net_socks.erase(n);
}
uevent_sock *net_uevent_sock(const net *n)
{
	auto it = net_socks.find(n);
	return it == net_socks.end() ? nullptr : it->second;
}
bool net_owned_by_init_user_ns(const net *n) { return reinterpret_cast<const fakes::fake_net *>(n)->init_user_ns; }

subprocess_info *call_usermodehelper_setup(const char *path, char **argv, char **envp, gfp_t,
					   int (*)(subprocess_info *, cred *), void (*cleanup)(subprocess_info *),
					   void *data)
{
	fakes::umh_call c{path, {}, {}, false};
	for (int i = 0; argv[i]; i++)
		c.argv.push_back(argv[i]);
	int i = 0;
	// The bound stops the scan at index UEVENT_NUM_ENVP, so an array without a terminator is not
	// read further and is reported through envp_terminated. Strings are copied because cleanup may
	// free the originals.
	for (; i <= UEVENT_NUM_ENVP && envp[i]; i++)
		c.envp.push_back(envp[i]);
	c.envp_terminated = i <= UEVENT_NUM_ENVP && !envp[i];
	umh.push_back(c);
	return new subprocess_info{cleanup, data};
}
int call_usermodehelper_exec(subprocess_info *info, int)
{
	// No program is run. Cleanup comes before the delete because it can still read the data
	// through subprocess_info_data; the caller must not use info afterwards.
	if (info->cleanup)
		info->cleanup(info);
	delete info;
	return 0;
}
void *subprocess_info_data(subprocess_info *info) { return info->data; }

} // namespace kernel

namespace fakes {
std::vector<netlink_ack> uevent_user_send(fake_net *n, const std::string &payload, bool admin)
{
	using namespace kernel;
	// Cleared first, so the result holds this send's acknowledgements only, and none if the
	// namespace has no socket.
	acks.clear();
	uevent_sock *ue = net_uevent_sock(as_net(n));
	if (!ue)
		return {};
	auto *skb = alloc_skb((unsigned int)(NLMSG_HDRLEN + payload.size()), GFP_KERNEL);
	// The first word is the total length, header included: a 5-byte payload gives 21.
	u32 hdr[4] = {(u32)(NLMSG_HDRLEN + payload.size()), 0, 0, 4242};
	std::memcpy(skb_put(skb, NLMSG_HDRLEN), hdr, NLMSG_HDRLEN);
	std::memcpy(skb_put(skb, (unsigned int)payload.size()), payload.data(), payload.size());
	skb->portid = 4242;
	skb->sender_net = n;
	skb->sender_admin = admin;
	ue->sk->input(skb);
	// Drops the sender's own reference; an input function that keeps the buffer needs one of its
	// own.
	consume_skb(skb);
	return acks;
}
} // namespace fakes
