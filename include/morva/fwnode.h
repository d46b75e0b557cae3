// Firmware nodes: the handle embedded in every description source (a
// device-tree node, an interrupt-domain name, later software nodes) and the
// table of operations through which names, parents, properties, references
// and graphs of a node are reached.
#pragma once
#include "morva/err.h"
#include "morva/list.h"
#include "morva/types.h"

KERNEL_BEGIN

struct device;
struct fwnode_handle;

constexpr int NR_FWNODE_REFERENCE_ARGS = 16;

// A parsed reference: the referenced node (the caller owns one reference)
// and its arguments.
struct fwnode_reference_args {
	struct fwnode_handle *fwnode;
	unsigned int nargs;
	u64 args[NR_FWNODE_REFERENCE_ARGS];
};

// One graph endpoint: its port number, its number within the port and the
// endpoint node itself.
struct fwnode_endpoint {
	unsigned int port;
	unsigned int id;
	const struct fwnode_handle *local_fwnode;
};

enum dev_dma_attr {
	DEV_DMA_NOT_SUPPORTED = 0,
	DEV_DMA_NON_COHERENT = 1,
	DEV_DMA_COHERENT = 2,
};

// Every slot may be empty; each takes the node first.
struct fwnode_operations {
	struct fwnode_handle *(*get)(struct fwnode_handle *fwnode);
	void (*put)(struct fwnode_handle *fwnode);
	bool (*device_is_available)(const struct fwnode_handle *fwnode);
	const void *(*device_get_match_data)(const struct fwnode_handle *fwnode, const struct device *dev);
	bool (*device_dma_supported)(const struct fwnode_handle *fwnode);
	enum dev_dma_attr (*device_get_dma_attr)(const struct fwnode_handle *fwnode);
	bool (*property_present)(const struct fwnode_handle *fwnode, const char *propname);
	int (*property_read_int_array)(const struct fwnode_handle *fwnode, const char *propname,
				       unsigned int elem_size, void *val, size_t nval);
	int (*property_read_string_array)(const struct fwnode_handle *fwnode, const char *propname,
					  const char **val, size_t nval);
	// The node's own name (one path component, unit address included).
	const char *(*get_name)(const struct fwnode_handle *fwnode);
	const char *(*get_name_prefix)(const struct fwnode_handle *fwnode);
	struct fwnode_handle *(*get_parent)(const struct fwnode_handle *fwnode);
	struct fwnode_handle *(*get_next_child_node)(const struct fwnode_handle *fwnode,
						     struct fwnode_handle *child);
	struct fwnode_handle *(*get_named_child_node)(const struct fwnode_handle *fwnode, const char *name);
	int (*get_reference_args)(const struct fwnode_handle *fwnode, const char *prop, const char *nargs_prop,
				  unsigned int nargs, unsigned int index, struct fwnode_reference_args *args);
	struct fwnode_handle *(*graph_get_next_endpoint)(const struct fwnode_handle *fwnode,
							 struct fwnode_handle *prev);
	struct fwnode_handle *(*graph_get_remote_endpoint)(const struct fwnode_handle *fwnode);
	struct fwnode_handle *(*graph_get_port_parent)(struct fwnode_handle *fwnode);
	int (*graph_parse_endpoint)(const struct fwnode_handle *fwnode, struct fwnode_endpoint *endpoint);
	void __iomem *(*iomap)(struct fwnode_handle *fwnode, int index);
	int (*irq_get)(const struct fwnode_handle *fwnode, unsigned int index);
	int (*add_links)(struct fwnode_handle *fwnode);
};

struct fwnode_handle {
	struct fwnode_handle *secondary;
	const struct fwnode_operations *ops;
	struct device *dev;
	struct list_head suppliers;
	struct list_head consumers;
	u8 flags;
};

// Flags owned by the dependency-link code.
constexpr u8 FWNODE_FLAG_LINKS_ADDED = 1u << 0;
constexpr u8 FWNODE_FLAG_NOT_DEVICE = 1u << 1;
constexpr u8 FWNODE_FLAG_INITIALIZED = 1u << 2;
constexpr u8 FWNODE_FLAG_NEEDS_CHILD_BOUND_ON_ADD = 1u << 3;
constexpr u8 FWNODE_FLAG_BEST_EFFORT = 1u << 4;
constexpr u8 FWNODE_FLAG_VISITED = 1u << 5;

inline void fwnode_init(struct fwnode_handle *fwnode, const struct fwnode_operations *ops)
{
	fwnode->ops = ops;
	INIT_LIST_HEAD(&fwnode->consumers);
	INIT_LIST_HEAD(&fwnode->suppliers);
}

// A node pointer is usable when it is neither null nor an error pointer.
inline bool fwnode_valid(const struct fwnode_handle *fwnode) { return fwnode && !IS_ERR(fwnode); }

// Reference counting, names and parents, dispatched through the table.
struct fwnode_handle *fwnode_handle_get(struct fwnode_handle *fwnode);
void fwnode_handle_put(struct fwnode_handle *fwnode);
const char *fwnode_get_name(const struct fwnode_handle *fwnode);
const char *fwnode_get_name_prefix(const struct fwnode_handle *fwnode);
struct fwnode_handle *fwnode_get_parent(const struct fwnode_handle *fwnode);
struct fwnode_handle *fwnode_get_next_parent(struct fwnode_handle *fwnode);
unsigned int fwnode_count_parents(const struct fwnode_handle *fwnode);
struct fwnode_handle *fwnode_get_nth_parent(struct fwnode_handle *fwnode, unsigned int depth);

KERNEL_END
