// Interrupts of device-tree nodes: specifiers resolved through
// "interrupt-parent", "interrupts-extended" and "interrupt-map" to a
// controller, and the boot-time start of the interrupt controllers.
#pragma once
#include "morva/irqdomain.h"
#include "morva/of.h"

KERNEL_BEGIN

// A controller's initialisation: (its node, its parent controller's node
// or null for a root controller).
typedef int (*of_irq_init_cb_t)(struct device_node *, struct device_node *);

struct irq_fwspec;
struct irq_domain;
struct resource;

struct device_node *of_irq_find_parent(struct device_node *child);
int of_irq_parse_raw(const __be32 *addr, struct of_phandle_args *out_irq);
int of_irq_parse_one(struct device_node *device, int index, struct of_phandle_args *out_irq);
int of_irq_count(struct device_node *dev);
void of_irq_init(const struct of_device_id *matches);

// Interrupt numbers: 0 on any failure for irq_of_parse_and_map; of_irq_get
// answers -EPROBE_DEFER while the controller has no domain.
unsigned int irq_of_parse_and_map(struct device_node *dev, int index);
int of_irq_get(struct device_node *dev, int index);
int of_irq_get_byname(struct device_node *dev, const char *name);
int of_irq_to_resource(struct device_node *dev, int index, struct resource *r);
int of_irq_to_resource_table(struct device_node *dev, struct resource *res, int nr_irqs);

// The domain layer's device-tree entry: a specifier from phandle arguments.
void of_phandle_args_to_fwspec(struct device_node *np, const u32 *args, unsigned int count,
			       struct irq_fwspec *fwspec);
unsigned int irq_create_of_mapping(struct of_phandle_args *irq_data);
struct irq_domain *irq_find_matching_fwnode(struct fwnode_handle *fwnode, enum irq_domain_bus_token bus_token);

KERNEL_END
