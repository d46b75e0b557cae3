// Firmware nodes as the interrupt domains need them: a node with a name and
// a parent (device-tree nodes embed one), a reference count through its
// operations, and the flag that marks a supplier as initialised.
#pragma once
#include "morva/list.h"
#include "morva/types.h"

KERNEL_BEGIN

struct device;
struct fwnode_handle;

struct fwnode_operations {
	struct fwnode_handle *(*get)(struct fwnode_handle *fwnode);
	void (*put)(struct fwnode_handle *fwnode);
	// The node's own name (one path component).
	const char *(*get_name)(const struct fwnode_handle *fwnode);
	struct fwnode_handle *(*get_parent)(const struct fwnode_handle *fwnode);
};

struct fwnode_handle {
	struct fwnode_handle *secondary;
	const struct fwnode_operations *ops;
	struct device *dev;
	struct list_head suppliers;
	struct list_head consumers;
	u8 flags;
};

constexpr u8 FWNODE_FLAG_INITIALIZED = 1u << 2;

inline struct fwnode_handle *fwnode_handle_get(struct fwnode_handle *fwnode)
{
	if (fwnode && fwnode->ops && fwnode->ops->get)
		return fwnode->ops->get(fwnode);
	return fwnode;
}
inline void fwnode_handle_put(struct fwnode_handle *fwnode)
{
	if (fwnode && fwnode->ops && fwnode->ops->put)
		fwnode->ops->put(fwnode);
}

KERNEL_END
