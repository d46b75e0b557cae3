// Node reference counts and their release. Nodes built from the boot blob
// live for ever; only nodes allocated at run time (dynamic and detached)
// are freed when their last reference goes.
#define pr_fmt(fmt) "OF: " fmt
#include "morva/of.h"
#include "morva/bug.h"
#include "morva/printk.h"
#include "morva/slab.h"

KERNEL_BEGIN

namespace {

void free_property_list(struct property *prop)
{
	while (prop) {
		struct property *next = prop->next;
		kfree(prop->name);
		kfree(prop->value);
		kfree(prop);
		prop = next;
	}
}

} // namespace

const struct kobj_type of_node_ktype = {.release = of_node_release};

void of_node_init(struct device_node *node)
{
	kobject_init(&node->kobj, &of_node_ktype);
	fwnode_init(&node->fw_handle, &of_fwnode_ops);
}

struct device_node *of_node_get(struct device_node *node)
{
	if (node)
		kobject_get(&node->kobj);
	return node;
}

void of_node_put(struct device_node *node)
{
	if (node)
		kobject_put(&node->kobj);
}

void of_node_release(struct kobject *kobj)
{
	struct device_node *node = container_of(kobj, struct device_node, kobj);

	if (!of_node_check_flag(node, OF_DETACHED)) {
		pr_err("ERROR: %s() detected bad of_node_put() on %pOF/%s\n", __func__, node->parent,
		       node->path_component);
		dump_stack();
		pr_err("ERROR: next of_node_put() on this node will result in a kobject warning 'refcount_t: underflow; use-after-free.'\n");
		return;
	}
	if (!of_node_check_flag(node, OF_DYNAMIC))
		return;
	if (node->child)
		pr_err("ERROR: %s() unexpected children for %pOF/%s\n", __func__, node->parent, node->path_component);
	free_property_list(node->properties);
	free_property_list(node->removed_properties);
	kfree(node->path_component);
	kfree(node->data);
	kfree(node);
}

// What the pointer formats read of a node.
struct fwnode_handle *of_fwnode_handle(const struct device_node *np) { return of_node_to_fwnode(np); }
u32 of_node_phandle(const struct device_node *np) { return np->phandle; }
unsigned long of_node_flags(const struct device_node *np) { return np->flags; }

KERNEL_END
