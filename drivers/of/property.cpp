// Typed property readers (integers, strings, string lists, cursors), the
// graph of ports and endpoints, and the firmware-node operations of
// device-tree nodes.
#define pr_fmt(fmt) "OF: " fmt
#include "morva/of.h"
#include "morva/of_address.h"
#include "morva/of_graph.h"
#include "morva/of_irq.h"
#include "morva/errno.h"
#include "morva/panic.h"
#include "morva/printk.h"
#include "morva/string.h"

// Decodes big-endian property bytes into integers and strings, walks port and endpoint nodes, and
// offers both through the firmware-node operation table. The integer readers check the property's
// length before they write the caller's output, so a failed read leaves it untouched. The graph
// walkers return nodes with a reference held; passing a node back as prev gives that reference up,
// so a caller that stops early must put the node itself. The of_fwnode_ functions mostly convert
// handles to nodes and delegate to the same helpers.
KERNEL_BEGIN

int of_property_count_elems_of_size(const struct device_node *np, const char *propname, int elem_size)
{
	struct property *prop = of_find_property(np, propname, nullptr);
	if (!prop)
		return -EINVAL;
	if (!prop->value)
		return -ENODATA;
	// elem_size must not be zero. Twelve bytes of 4-byte elements give 3, while 10 bytes are
	// refused.
	if (prop->length % elem_size != 0) {
		pr_err("size of %s in node %pOF is not a multiple of %d\n", propname, np, elem_size);
		return -EINVAL;
	}
	return prop->length / elem_size;
}

namespace {

// The property's value when it holds between min and max (0: no limit)
// elements of the size; the error otherwise.
const void *of_find_property_value_of_size(const struct device_node *np, const char *propname, u32 min, u32 max,
					   size_t *len)
{
	// Errors come back encoded in the pointer, so callers test with IS_ERR and not for null. min
	// and max are compared with the length in bytes, which means callers multiply by the element
	// size first.
	struct property *prop = of_find_property(np, propname, nullptr);
	if (!prop)
		return ERR_PTR(-EINVAL);
	if (!prop->value)
		return ERR_PTR(-ENODATA);
	// Too short and too long both give -EOVERFLOW, so a caller cannot tell them apart by the code.
	if ((u32)prop->length < min)
		return ERR_PTR(-EOVERFLOW);
	if (max && (u32)prop->length > max)
		return ERR_PTR(-EOVERFLOW);
	// Written only on success; on an error the caller's variable keeps its old content.
	if (len)
		*len = (size_t)prop->length;
	return prop->value;
}

CXX_BEGIN
template <typename T> T from_be(const void *p);
template <> u8 from_be<u8>(const void *p) { return *(const u8 *)p; }
// Built byte by byte, so neither alignment nor host byte order matters: 0x12, 0x34 gives 0x1234.
template <> u16 from_be<u16>(const void *p)
{
	const u8 *b = (const u8 *)p;
	return (u16)((b[0] << 8) | b[1]);
}
template <> u32 from_be<u32>(const void *p)
{
	u32 v;
	// memcpy copes with a value that is not 4-byte aligned. The swap that follows assumes a
	// little-endian host.
	memcpy(&v, p, sizeof(v));
	return __builtin_bswap32(v);
}
template <> u64 from_be<u64>(const void *p)
{
	const u8 *b = (const u8 *)p;
	// The high word comes first: words 0x1 and 0x80000000 give 0x180000000.
	return ((u64)from_be<u32>(b) << 32) | from_be<u32>(b + 4);
}

template <typename T>
int read_variable_array(const struct device_node *np, const char *propname, T *out_values, size_t sz_min,
			size_t sz_max)
{
	size_t sz, count;
	const u8 *val = (const u8 *)of_find_property_value_of_size(np, propname, (u32)(sz_min * sizeof(T)),
								   (u32)(sz_max * sizeof(T)), &sz);
	if (IS_ERR(val))
		return (int)PTR_ERR(val);
	// With a sz_max of 0 exactly sz_min elements are read, even if the property is longer.
	// Otherwise all it holds are read: u32 with limits 1 and 4 and a 12-byte value gives 12 / 4 =
	// 3.
	count = sz_max ? sz / sizeof(T) : sz_min;
	for (size_t i = 0; i < count; i++)
		out_values[i] = from_be<T>(val + i * sizeof(T));
	return (int)count;
}

template <typename T> int read_index(const struct device_node *np, const char *propname, u32 index, T *out_value)
{
	// Needs room up to and including the wanted element: index 2 of a u32 list requires (2 + 1) *
	// 4 = 12 bytes. The maximum of 0 lets longer lists pass.
	const u8 *val = (const u8 *)of_find_property_value_of_size(np, propname, (u32)((index + 1) * sizeof(T)), 0,
								   nullptr);
	if (IS_ERR(val))
		return (int)PTR_ERR(val);
	*out_value = from_be<T>(val + index * sizeof(T));
	return 0;
}

CXX_END

} // namespace

int of_property_read_variable_u8_array(const struct device_node *np, const char *propname, u8 *out_values,
				       size_t sz_min, size_t sz_max)
{
	// The type of out_values selects the element width and decoder; the three wrappers below work
	// the same way.
	return read_variable_array(np, propname, out_values, sz_min, sz_max);
}

int of_property_read_variable_u16_array(const struct device_node *np, const char *propname, u16 *out_values,
					size_t sz_min, size_t sz_max)
{
	return read_variable_array(np, propname, out_values, sz_min, sz_max);
}

int of_property_read_variable_u32_array(const struct device_node *np, const char *propname, u32 *out_values,
					size_t sz_min, size_t sz_max)
{
	return read_variable_array(np, propname, out_values, sz_min, sz_max);
}

int of_property_read_variable_u64_array(const struct device_node *np, const char *propname, u64 *out_values,
					size_t sz_min, size_t sz_max)
{
	return read_variable_array(np, propname, out_values, sz_min, sz_max);
}

int of_property_read_u32_index(const struct device_node *np, const char *propname, u32 index, u32 *out_value)
{
	return read_index(np, propname, index, out_value);
}

int of_property_read_u64_index(const struct device_node *np, const char *propname, u32 index, u64 *out_value)
{
	return read_index(np, propname, index, out_value);
}

int of_property_read_u64(const struct device_node *np, const char *propname, u64 *out_value)
{
	// Reads element 0, so a property longer than 8 bytes is accepted and the rest ignored.
	return read_index(np, propname, 0, out_value);
}

int of_property_read_string(const struct device_node *np, const char *propname, const char **out_string)
{
	const struct property *prop = of_find_property(np, propname, nullptr);
	if (!prop)
		return -EINVAL;
	if (!prop->length)
		return -ENODATA;
	// The terminator must lie within the value. "ok" with its NUL has length 3 and strnlen gives
	// 2, which passes; without the NUL both are 2 and it fails. For a list, the result is its
	// first string.
	if (strnlen((const char *)prop->value, (size_t)prop->length) >= (size_t)prop->length)
		return -EILSEQ;
	*out_string = (const char *)prop->value;
	return 0;
}

namespace {

CXX_BEGIN
// Calls fn(index, string) for each string of the list until fn returns
// true; -EILSEQ when a string runs past the value, else the strings seen.
template <typename Fn> int for_each_string(const struct property *prop, Fn fn)
{
	const char *p = (const char *)prop->value;
	const char *end = p + prop->length;
	int i = 0;
	for (; p < end; i++) {
		// l includes the terminator. For an unterminated last string strnlen stops at end, so p +
		// l lands one past it and the check below catches that.
		size_t l = strnlen(p, (size_t)(end - p)) + 1;
		if (p + l > end)
			return -EILSEQ;
		// Returns the number of strings seen, including the one that stopped the walk, not its
		// index.
		if (fn(i, p))
			return i + 1;
		p += l;
	}
	// Reached when no callback stopped the walk, so this is the total; empty strings count as
	// well.
	return i;
}

CXX_END

} // namespace

int of_property_match_string(const struct device_node *np, const char *propname, const char *string)
{
	const struct property *prop = of_find_property(np, propname, nullptr);
	if (!prop)
		return -EINVAL;
	if (!prop->value)
		return -ENODATA;
	int found = -1;
	// The walk ends at the first match, so a malformed string further on goes unnoticed; one
	// before it gives -EILSEQ.
	int rc = for_each_string(prop, [&](int i, const char *s) {
		if (strcmp(string, s) != 0)
			return false;
		found = i;
		return true;
	});
	if (rc < 0)
		return rc;
	return found >= 0 ? found : -ENODATA;
}

int of_property_read_string_helper(const struct device_node *np, const char *propname, const char **out_strs,
				   size_t sz, int skip)
{
	const struct property *prop = of_find_property(np, propname, nullptr);
	if (!prop)
		return -EINVAL;
	if (!prop->value)
		return -ENODATA;
	int i = for_each_string(prop, [&](int idx, const char *s) {
		// Without an output array this only counts, so the walk must go through the whole list.
		if (!out_strs)
			return false;
		if (idx >= skip)
			*out_strs++ = s;
		// Stops once sz strings after the skipped ones are stored. With skip 1 and sz 2 it ends at
		// idx 2, the walk returns 3, and taking off skip leaves 2.
		return (size_t)(idx + 1) >= (size_t)skip + sz;
	});
	if (i < 0)
		return i;
	i -= skip;
	// A list with no more than skip strings has nothing to deliver and reports -ENODATA.
	return i <= 0 ? -ENODATA : i;
}

const __be32 *of_prop_next_u32(const struct property *prop, const __be32 *cur, u32 *pu)
{
	if (!prop)
		return nullptr;
	const u8 *start = (const u8 *)prop->value;
	const u8 *end = start + prop->length;
	// cur is the cell returned last time, not the next one, so it is stepped over first; null
	// starts at the beginning.
	const u8 *c = cur ? (const u8 *)cur + sizeof(*cur) : start;
	// Ends the walk when fewer than 4 bytes remain, which also ignores a trailing partial cell.
	if (!start || (size_t)(end - c) < sizeof(*cur))
		return nullptr;
	*pu = be32_to_cpup((const __be32 *)c);
	return (const __be32 *)c;
}

const char *of_prop_next_string(const struct property *prop, const char *cur)
{
	if (!prop || !prop->value)
		return nullptr;
	const char *start = (const char *)prop->value;
	const char *end = start + prop->length;
	if (!cur)
		return prop->length > 0 ? start : nullptr;
	// In a 4-byte list of "a" and "b", the cursor goes from offset 0 to 2, and then to 4, which
	// equals end and finishes the walk. cur must point into this property's value.
	const char *next = cur + strnlen(cur, (size_t)(end - cur)) + 1;
	return next < end ? next : nullptr;
}

// ---------------------------------------------------------------------------
// The graph of ports and endpoints.

namespace {

// A "ports" group takes precedence: if it exists but holds no port, the parent's own children are
// not searched.
struct device_node *of_graph_get_first_port(const struct device_node *parent)
{
	struct device_node *ports = of_get_child_by_name(parent, "ports");
	if (ports) {
		struct device_node *port = of_get_child_by_name(ports, "port");
		of_node_put(ports);
		return port;
	}
	return of_get_child_by_name(parent, "port");
}

// The next sibling of port that is a port; drops port.
struct device_node *next_port_sibling(struct device_node *port)
{
	// Taken before the loop, because of_get_next_child drops the reference on port that the walk
	// came in with.
	struct device_node *parent = of_get_parent(port);
	do {
		port = of_get_next_child(parent, port);
	} while (port && !of_node_name_eq(port, "port"));
	of_node_put(parent);
	return port;
}

u32 reg_or_zero(const struct device_node *np)
{
	// The preset 0 survives a failed read, so a node without "reg" counts as number 0.
	u32 v = 0;
	of_property_read_u32(np, "reg", &v);
	return v;
}

} // namespace

bool of_graph_is_present(const struct device_node *node)
{
	struct device_node *ports = of_get_child_by_name(node, "ports");
	if (ports)
		node = ports;
	struct device_node *port = of_get_child_by_name(node, "port");
	// Both references are dropped before the return, which is fine since port is then only
	// compared with null.
	of_node_put(ports);
	of_node_put(port);
	return port != nullptr;
}

// Consumes the reference on prev. The parent is needed only for the first call, as later steps
// find it from prev.
struct device_node *of_graph_get_next_port(const struct device_node *parent, struct device_node *prev)
{
	if (!parent)
		return nullptr;
	if (!prev)
		return of_graph_get_first_port(parent);
	return next_port_sibling(prev);
}

struct device_node *of_graph_get_next_port_endpoint(const struct device_node *port, struct device_node *prev)
{
	for (;;) {
		// Drops the previous child as it advances, so skipping a wrongly named node below leaks no
		// reference.
		prev = of_get_next_child(port, prev);
		if (!prev)
			return nullptr;
		if (WARN(!of_node_name_eq(prev, "endpoint"), "non endpoint node is used (%pOF)", prev))
			continue;
		return prev;
	}
}

struct device_node *of_graph_get_next_endpoint(const struct device_node *parent, struct device_node *prev)
{
	struct device_node *endpoint;
	struct device_node *port;
	if (!parent)
		return nullptr;
	if (!prev) {
		port = of_graph_get_first_port(parent);
		if (!port)
			return nullptr;
	} else {
		// The walk keeps no state of its own: the current port is recovered from the parent of the
		// last endpoint.
		port = of_get_parent(prev);
		if (WARN_ONCE(!port, "%s(): endpoint %pOF has no parent node\n", __func__, prev))
			return nullptr;
	}
	for (;;) {
		// Any child of the port is returned here, without a check of its name.
		endpoint = of_get_next_child(port, prev);
		if (endpoint) {
			of_node_put(port);
			return endpoint;
		}
		// The step above has already consumed the old endpoint; null makes the search in the next
		// port start at its first child. Ports without children are passed over this way.
		prev = nullptr;
		port = next_port_sibling(port);
		if (!port)
			return nullptr;
	}
}

unsigned int of_graph_get_endpoint_count(const struct device_node *np)
{
	unsigned int num = 0;
	// Each step releases the previous endpoint, so running to the end leaves no reference behind.
	for (struct device_node *ep = of_graph_get_next_endpoint(np, nullptr); ep; ep = of_graph_get_next_endpoint(np, ep))
		num++;
	return num;
}

unsigned int of_graph_get_port_count(const struct device_node *np)
{
	unsigned int num = 0;
	for (struct device_node *port = of_graph_get_next_port(np, nullptr); port; port = of_graph_get_next_port(np, port))
		num++;
	return num;
}

struct device_node *of_graph_get_port_by_id(struct device_node *parent, u32 id)
{
	struct device_node *ports = of_get_child_by_name(parent, "ports");
	struct device_node *node = ports ? ports : parent;
	struct device_node *port = nullptr;
	while ((port = of_get_next_child(node, port))) {
		if (!of_node_name_eq(port, "port"))
			continue;
		// Breaking out keeps the reference on the matching port for the caller. A port without
		// "reg" matches id 0.
		if (id == reg_or_zero(port))
			break;
	}
	of_node_put(ports);
	return port;
}

int of_graph_parse_endpoint(const struct device_node *node, struct of_endpoint *endpoint)
{
	struct device_node *port_node = of_get_parent(node);
	WARN_ONCE(!port_node, "%s(): endpoint %pOF has no parent node\n", __func__, node);
	// Clearing first makes the port number 0 when the endpoint has no parent.
	memset(endpoint, 0, sizeof(*endpoint));
	// Borrowed without a new reference: the caller must keep node alive while it uses the endpoint
	// data.
	endpoint->local_node = node;
	if (port_node)
		endpoint->port = reg_or_zero(port_node);
	endpoint->id = reg_or_zero(node);
	of_node_put(port_node);
	return 0;
}

struct device_node *of_graph_get_endpoint_by_regs(const struct device_node *parent, int port_reg, int reg)
{
	struct of_endpoint endpoint;
	for (struct device_node *node = of_graph_get_next_endpoint(parent, nullptr); node;
	     node = of_graph_get_next_endpoint(parent, node)) {
		of_graph_parse_endpoint(node, &endpoint);
		// -1 matches any number. Returning from inside the walk passes the reference on node to
		// the caller.
		if (((port_reg == -1) || (endpoint.port == (u32)port_reg)) && ((reg == -1) || (endpoint.id == (u32)reg)))
			return node;
	}
	return nullptr;
}

struct device_node *of_graph_get_remote_endpoint(const struct device_node *node)
{
	return of_parse_phandle(node, "remote-endpoint", 0);
}

struct device_node *of_graph_get_port_parent(struct device_node *node)
{
	if (!node)
		return nullptr;
	// endpoint -> port -> device, or one step more through a ports group.
	struct device_node *np = of_get_parent(node);
	// of_get_next_parent swaps the reference from child to parent, so one reference at most is
	// held on the way up. The node passed in keeps its own.
	np = of_get_next_parent(np);
	if (np && (of_node_name_eq(np, "ports") || of_node_name_eq(np, "in-ports") || of_node_name_eq(np, "out-ports")))
		np = of_get_next_parent(np);
	return np;
}

struct device_node *of_graph_get_remote_port_parent(const struct device_node *node)
{
	struct device_node *np = of_graph_get_remote_endpoint(node);
	if (!np)
		return nullptr;
	struct device_node *pp = of_graph_get_port_parent(np);
	of_node_put(np);
	return pp;
}

struct device_node *of_graph_get_remote_port(const struct device_node *node)
{
	struct device_node *np = of_graph_get_remote_endpoint(node);
	if (!np)
		return nullptr;
	// Moves up from the remote endpoint to its port and drops the endpoint in the same step.
	return of_get_next_parent(np);
}

struct device_node *of_graph_get_remote_node(const struct device_node *node, u32 port, u32 endpoint)
{
	// The casts turn 0xffffffff into -1, so callers can pass (u32)-1 to accept any port or
	// endpoint.
	struct device_node *endpoint_node = of_graph_get_endpoint_by_regs(node, (int)port, (int)endpoint);
	if (!endpoint_node)
		return nullptr;
	struct device_node *remote = of_graph_get_remote_port_parent(endpoint_node);
	of_node_put(endpoint_node);
	if (!remote)
		return nullptr;
	// A disabled device at the far end is reported as no connection, and its reference is returned
	// here.
	if (!of_device_is_available(remote)) {
		of_node_put(remote);
		return nullptr;
	}
	return remote;
}

// ---------------------------------------------------------------------------
// Firmware-node operations of device-tree nodes.

namespace {

struct fwnode_handle *of_fwnode_get(struct fwnode_handle *fwnode)
{
	return of_node_to_fwnode(of_node_get(to_of_node(fwnode)));
}

void of_fwnode_put(struct fwnode_handle *fwnode) { of_node_put(to_of_node(fwnode)); }

bool of_fwnode_device_is_available(const struct fwnode_handle *fwnode)
{
	return of_device_is_available(to_of_node(fwnode));
}

bool of_fwnode_device_dma_supported(const struct fwnode_handle *fwnode) { return true; }

enum dev_dma_attr of_fwnode_device_get_dma_attr(const struct fwnode_handle *fwnode)
{
	return of_dma_is_coherent(to_of_node(fwnode)) ? DEV_DMA_COHERENT : DEV_DMA_NON_COHERENT;
}

bool of_fwnode_property_present(const struct fwnode_handle *fwnode, const char *propname)
{
	return of_property_present(to_of_node(fwnode), propname);
}

// A null val asks for the number of elements instead of the data. Widths other than 1, 2, 4 and 8
// bytes give -ENXIO, but only when data is requested.
int of_fwnode_property_read_int_array(const struct fwnode_handle *fwnode, const char *propname,
				      unsigned int elem_size, void *val, size_t nval)
{
	const struct device_node *node = to_of_node(fwnode);
	if (!val)
		return of_property_count_elems_of_size(node, propname, (int)elem_size);
	switch (elem_size) {
	case sizeof(u8):
		return of_property_read_u8_array(node, propname, (u8 *)val, nval);
	case sizeof(u16):
		return of_property_read_u16_array(node, propname, (u16 *)val, nval);
	case sizeof(u32):
		return of_property_read_u32_array(node, propname, (u32 *)val, nval);
	case sizeof(u64):
		return of_property_read_u64_array(node, propname, (u64 *)val, nval);
	default:
		return -ENXIO;
	}
}

int of_fwnode_property_read_string_array(const struct fwnode_handle *fwnode, const char *propname,
					 const char **val, size_t nval)
{
	const struct device_node *node = to_of_node(fwnode);
	return val ? of_property_read_string_array(node, propname, val, nval) : of_property_count_strings(node, propname);
}

const char *of_fwnode_get_name(const struct fwnode_handle *fwnode)
{
	const struct device_node *node = to_of_node(fwnode);
	return node ? kbasename_of(node) : nullptr;
}

const char *of_fwnode_get_name_prefix(const struct fwnode_handle *fwnode)
{
	const struct device_node *node = to_of_node(fwnode);
	// The root prints no separator before its name; other nodes get "/", which lets a path be
	// built by joining prefix and name.
	if (!node || !node->parent)
		return "";
	return "/";
}

struct fwnode_handle *of_fwnode_get_parent(const struct fwnode_handle *fwnode)
{
	return of_node_to_fwnode(of_get_parent(to_of_node(fwnode)));
}

struct fwnode_handle *of_fwnode_get_next_child_node(const struct fwnode_handle *fwnode,
						    struct fwnode_handle *child)
{
	// Disabled children are skipped. The reference on child is given up as the walk advances.
	return of_node_to_fwnode(of_get_next_available_child(to_of_node(fwnode), to_of_node(child)));
}

struct fwnode_handle *of_fwnode_get_named_child_node(const struct fwnode_handle *fwnode, const char *childname)
{
	const struct device_node *node = to_of_node(fwnode);
	struct device_node *child = nullptr;
	// Returning on a match keeps that child's reference for the caller; the ones passed over are
	// released by the walk.
	while ((child = of_get_next_available_child(node, child)))
		if (of_node_name_eq(child, childname))
			return of_node_to_fwnode(child);
	return nullptr;
}

int of_fwnode_get_reference_args(const struct fwnode_handle *fwnode, const char *prop, const char *nargs_prop,
				 unsigned int nargs, unsigned int index, struct fwnode_reference_args *args)
{
	struct of_phandle_args of_args;
	int ret;
	// The argument count comes from the property named by nargs_prop in the first case and is the
	// fixed nargs in the second.
	if (nargs_prop)
		ret = __of_parse_phandle_with_args(to_of_node(fwnode), prop, nargs_prop, -1, (int)index, &of_args);
	else
		ret = __of_parse_phandle_with_args(to_of_node(fwnode), prop, nullptr, (int)nargs, (int)index, &of_args);
	if (ret < 0)
		return ret;
	// With no args the caller only asks whether the reference resolves, so the node reference
	// obtained must be dropped here. Otherwise it passes to the caller in args->fwnode.
	if (!args) {
		of_node_put(of_args.node);
		return 0;
	}
	args->nargs = (unsigned int)of_args.count;
	args->fwnode = of_node_to_fwnode(of_args.node);
	// Slots beyond the count are zeroed so that no stale values remain: a count of 2 copies
	// args[0] and args[1] and clears the rest.
	for (unsigned int i = 0; i < NR_FWNODE_REFERENCE_ARGS; i++)
		args->args[i] = i < (unsigned int)of_args.count ? of_args.cells[i] : 0;
	return 0;
}

struct fwnode_handle *of_fwnode_graph_get_next_endpoint(const struct fwnode_handle *fwnode,
							struct fwnode_handle *prev)
{
	return of_node_to_fwnode(of_graph_get_next_endpoint(to_of_node(fwnode), to_of_node(prev)));
}

struct fwnode_handle *of_fwnode_graph_get_remote_endpoint(const struct fwnode_handle *fwnode)
{
	return of_node_to_fwnode(of_graph_get_remote_endpoint(to_of_node(fwnode)));
}

struct fwnode_handle *of_fwnode_graph_get_port_parent(struct fwnode_handle *fwnode)
{
	// The handle here is the port itself, while of_graph_get_port_parent starts from an endpoint,
	// so there is one step less to climb.
	struct device_node *np = of_get_parent(to_of_node(fwnode));
	if (!np)
		return nullptr;
	if (of_node_name_eq(np, "ports"))
		np = of_get_next_parent(np);
	return of_node_to_fwnode(np);
}

int of_fwnode_graph_parse_endpoint(const struct fwnode_handle *fwnode, struct fwnode_endpoint *endpoint)
{
	const struct device_node *node = to_of_node(fwnode);
	struct device_node *port_node = of_get_parent(node);
	u32 v = 0;
	endpoint->local_fwnode = fwnode;
	// Unlike of_graph_parse_endpoint, nothing is cleared: a missing "reg" leaves the caller's port
	// or id as it was, so callers should preset them.
	if (!of_property_read_u32(port_node, "reg", &v))
		endpoint->port = v;
	if (!of_property_read_u32(node, "reg", &v))
		endpoint->id = v;
	of_node_put(port_node);
	return 0;
}

void __iomem *of_fwnode_iomap(struct fwnode_handle *fwnode, int index) { return of_iomap(to_of_node(fwnode), index); }

int of_fwnode_irq_get(const struct fwnode_handle *fwnode, unsigned int index)
{
	return of_irq_get(to_of_node(fwnode), (int)index);
}

} // namespace

// Driver match data comes with the device-tree device helpers and the
// supplier links with the firmware-node link code: those slots stay empty
// until then.
const struct fwnode_operations of_fwnode_ops = {
	.get = of_fwnode_get,
	.put = of_fwnode_put,
	.device_is_available = of_fwnode_device_is_available,
	.device_get_match_data = nullptr,
	.device_dma_supported = of_fwnode_device_dma_supported,
	.device_get_dma_attr = of_fwnode_device_get_dma_attr,
	.property_present = of_fwnode_property_present,
	.property_read_int_array = of_fwnode_property_read_int_array,
	.property_read_string_array = of_fwnode_property_read_string_array,
	.get_name = of_fwnode_get_name,
	.get_name_prefix = of_fwnode_get_name_prefix,
	.get_parent = of_fwnode_get_parent,
	.get_next_child_node = of_fwnode_get_next_child_node,
	.get_named_child_node = of_fwnode_get_named_child_node,
	.get_reference_args = of_fwnode_get_reference_args,
	.graph_get_next_endpoint = of_fwnode_graph_get_next_endpoint,
	.graph_get_remote_endpoint = of_fwnode_graph_get_remote_endpoint,
	.graph_get_port_parent = of_fwnode_graph_get_port_parent,
	.graph_parse_endpoint = of_fwnode_graph_parse_endpoint,
	.iomap = of_fwnode_iomap,
	.irq_get = of_fwnode_irq_get,
	.add_links = nullptr,
};

KERNEL_END
