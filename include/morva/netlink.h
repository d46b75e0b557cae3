// The extended acknowledgement record: what attribute validation fills in
// for the netlink core to report (the least of it needed so far).
#pragma once
#include "morva/types.h"

KERNEL_BEGIN

struct nlattr;
struct nla_policy;

struct netlink_ext_ack {
	const char *_msg;
	const struct nlattr *bad_attr;
	const struct nla_policy *policy;
};

// Trace hook for every validation message.
void do_trace_netlink_extack(const char *msg);

KERNEL_END
