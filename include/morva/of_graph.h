// The device-tree graph: ports (directly under a device or grouped under
// "ports") holding endpoints linked to their peers by "remote-endpoint".
#pragma once
#include "morva/of.h"

// Declares the lookups that go down from a device node to its ports and endpoints, across a link
// to the peer endpoint, and back up to the device owning a port. The get_next functions take the
// previously returned node as prev, so a loop feeds each result into the next call.
KERNEL_BEGIN

struct of_endpoint {
	unsigned int port;
	unsigned int id;
	// Pointer to const: a holder can read the node through it but not change it.
	const struct device_node *local_node;
};

bool of_graph_is_present(const struct device_node *node);
struct device_node *of_graph_get_next_port(const struct device_node *parent, struct device_node *prev);
struct device_node *of_graph_get_next_port_endpoint(const struct device_node *port, struct device_node *prev);
struct device_node *of_graph_get_next_endpoint(const struct device_node *parent, struct device_node *prev);
unsigned int of_graph_get_endpoint_count(const struct device_node *np);
unsigned int of_graph_get_port_count(const struct device_node *np);
struct device_node *of_graph_get_port_by_id(struct device_node *parent, u32 id);
int of_graph_parse_endpoint(const struct device_node *node, struct of_endpoint *endpoint);
// Both numbers are signed, unlike the u32 id of of_graph_get_port_by_id, so negative values stay
// distinct here.
struct device_node *of_graph_get_endpoint_by_regs(const struct device_node *parent, int port_reg, int reg);
struct device_node *of_graph_get_remote_endpoint(const struct device_node *node);
struct device_node *of_graph_get_remote_port(const struct device_node *node);
struct device_node *of_graph_get_port_parent(struct device_node *node);
struct device_node *of_graph_get_remote_port_parent(const struct device_node *node);
struct device_node *of_graph_get_remote_node(const struct device_node *node, u32 port, u32 endpoint);

KERNEL_END
