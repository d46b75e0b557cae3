// Firmware-node reference counting, names and parents, dispatched through
// each node's operations table. The property readers, references and graph
// walks of the unified interface come with the rest of the device model.
#include "morva/fwnode.h"

// Forwards reference, name and parent requests to the callbacks in a node's operations table, with
// a fixed result when the node or the callback is absent. The upward walks share one step that
// trades a reference on a node for one on its parent. Counting parents and finding the nth one
// leave the caller's own reference on the starting node in place.
KERNEL_BEGIN

namespace {

inline bool has_op(const struct fwnode_handle *fwnode) { return fwnode_valid(fwnode) && fwnode->ops; }

} // namespace

struct fwnode_handle *fwnode_handle_get(struct fwnode_handle *fwnode)
{
	if (!has_op(fwnode) || !fwnode->ops->get)
		return fwnode;
	return fwnode->ops->get(fwnode);
}

void fwnode_handle_put(struct fwnode_handle *fwnode)
{
	if (has_op(fwnode) && fwnode->ops->put)
		fwnode->ops->put(fwnode);
}

const char *fwnode_get_name(const struct fwnode_handle *fwnode)
{
	if (!has_op(fwnode) || !fwnode->ops->get_name)
		return nullptr;
	return fwnode->ops->get_name(fwnode);
}

const char *fwnode_get_name_prefix(const struct fwnode_handle *fwnode)
{
	if (!has_op(fwnode) || !fwnode->ops->get_name_prefix)
		return nullptr;
	return fwnode->ops->get_name_prefix(fwnode);
}

struct fwnode_handle *fwnode_get_parent(const struct fwnode_handle *fwnode)
{
	if (!has_op(fwnode) || !fwnode->ops->get_parent)
		return nullptr;
	return fwnode->ops->get_parent(fwnode);
}

struct fwnode_handle *fwnode_get_next_parent(struct fwnode_handle *fwnode)
{
	struct fwnode_handle *parent = fwnode_get_parent(fwnode);
	// Dropped only after the parent is fetched, since this may free the node the lookup reads.
	fwnode_handle_put(fwnode);
	return parent;
}

unsigned int fwnode_count_parents(const struct fwnode_handle *fwnode)
{
	unsigned int count = 0;
	struct fwnode_handle *parent = fwnode_get_parent(fwnode);
	for (; parent; parent = fwnode_get_next_parent(parent))
		count++;
	return count;
}

struct fwnode_handle *fwnode_get_nth_parent(struct fwnode_handle *fwnode, unsigned int depth)
{
	// Balances the put in the first step. With depth 0 this is the reference handed back; a depth
	// past the root gives null.
	fwnode_handle_get(fwnode);
	for (; depth && fwnode; depth--)
		fwnode = fwnode_get_next_parent(fwnode);
	return fwnode;
}

KERNEL_END
