// What hot-plug events need from the netlink layer, the network namespaces
// and the user-mode helper.
#pragma once
#include "morva/types.h"
#include "morva/list.h"

KERNEL_BEGIN

struct sock;
struct sk_buff;
struct net;
struct cred;
struct subprocess_info;
struct nlmsghdr;
struct netlink_ext_ack;
struct user_namespace;

constexpr int NETLINK_KOBJECT_UEVENT = 15;

// Netlink message buffers and delivery.
struct sk_buff *alloc_skb(unsigned int size, gfp_t priority);
void *skb_put(struct sk_buff *skb, unsigned int len);
struct sk_buff *skb_get(struct sk_buff *skb);
void consume_skb(struct sk_buff *skb);
// Sender port, destination group and sender credentials (user, group).
void netlink_skb_set_cb(struct sk_buff *skb, u32 portid, u32 dst_group, unsigned int uid, unsigned int gid);
int netlink_has_listeners(struct sock *sk, unsigned int group);
int netlink_broadcast(struct sock *ssk, struct sk_buff *skb, u32 portid, u32 group, gfp_t allocation);

// Only the port and destination group; the sender's credentials stay.
void netlink_skb_set_dst(struct sk_buff *skb, u32 portid, u32 dst_group);
unsigned int skb_headlen(const struct sk_buff *skb);
void *skb_pull(struct sk_buff *skb, unsigned int len);
struct sk_buff *skb_copy_expand(const struct sk_buff *skb, int newheadroom, int newtailroom, gfp_t priority);

// Received messages: the netlink message loop calls cb for each message
// of the buffer and acknowledges it with cb's result (and the extended-ack
// text cb set).
constexpr unsigned int NLMSG_HDRLEN = 16;
int netlink_rcv_skb(struct sk_buff *skb,
		    int (*cb)(struct sk_buff *skb, struct nlmsghdr *nlh, struct netlink_ext_ack *extack));
// The namespace of the socket a received buffer was sent from, and whether
// its sender holds capability cap in user namespace ns.
struct net *netlink_skb_sender_net(const struct sk_buff *skb);
bool netlink_ns_capable(const struct sk_buff *skb, struct user_namespace *ns, int cap);
constexpr int CAP_SYS_ADMIN = 21;

// The kobject-uevent kernel socket of a namespace (one multicast group,
// unprivileged receivers allowed, input the function given); null on
// failure.
struct sock *uevent_netlink_kernel_create(struct net *net, void (*input)(struct sk_buff *skb));
void netlink_kernel_release(struct sock *sk);
// The per-namespace record and whether the namespace belongs to the
// initial user namespace.
struct uevent_sock;
void net_set_uevent_sock(struct net *net, struct uevent_sock *ue_sk);
struct uevent_sock *net_uevent_sock(const struct net *net);
bool net_owned_by_init_user_ns(const struct net *net);
// The user namespace that owns the network namespace.
struct user_namespace *net_user_ns(const struct net *net);

// User-mode helper.
constexpr int UMH_NO_WAIT = 0;
struct subprocess_info *call_usermodehelper_setup(const char *path, char **argv, char **envp, gfp_t gfp_mask,
						  int (*init)(struct subprocess_info *info, struct cred *new_),
						  void (*cleanup)(struct subprocess_info *info), void *data);
int call_usermodehelper_exec(struct subprocess_info *info, int wait);
void *subprocess_info_data(struct subprocess_info *info);

struct uevent_sock {
	struct list_head list;
	struct sock *sk;
};

int uevent_net_init(struct net *net);
void uevent_net_exit(struct net *net);
struct sk_buff *alloc_uevent_skb(struct kobj_uevent_env *env, const char *action_string, const char *devpath);
void cleanup_uevent_env(struct subprocess_info *info);
void uevent_net_rcv(struct sk_buff *skb);

KERNEL_END
