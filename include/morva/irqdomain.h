// Interrupt domains: the translation of one controller's hardware numbers
// into interrupt numbers and back, firmware specifiers, and hierarchies of
// domains whose interrupts carry one chip level per domain.
#pragma once
#include "morva/fwnode.h"
#include "morva/irq.h"
#include "morva/list.h"
#include "morva/mutex.h"
#include "morva/radix-tree.h"

// Ties one interrupt controller's hardware numbers (hwirq) to the kernel's interrupt numbers
// (virq). A domain is created from an irq_domain_info or through one of the create helpers; the
// linear and tree helpers both go through irq_domain_create_hierarchy with no parent. Mappings are
// then made from a hwirq or from a firmware specifier, and irq_find_mapping leads back from a
// hwirq to its virq. In a hierarchy, the parent pointer links the domains, and the alloc and free
// functions work on ranges of virqs, given as a first number and a count.
KERNEL_BEGIN

struct irq_desc;
// Only pointers to these structures appear below, so declaring their names is enough and their
// headers need not be included.
struct device;
struct device_node;
struct seq_file;

// Sizes the param array of irq_fwspec: 16 cells of 32 bits, 64 bytes in each specifier.
constexpr int IRQ_DOMAIN_IRQ_SPEC_PARAMS = 16;

// A firmware interrupt specifier.
struct irq_fwspec {
	struct fwnode_handle *fwnode;
	// Number of entries of param in use; it must stay within IRQ_DOMAIN_IRQ_SPEC_PARAMS, the size
	// of the array.
	int param_count;
	u32 param[IRQ_DOMAIN_IRQ_SPEC_PARAMS];
};

// Domain flags.
constexpr unsigned int IRQ_DOMAIN_FLAG_HIERARCHY = 0x1;
// Each flag is one bit, so flags combine with OR: 0x1 | 0x10 gives 0x11, a hierarchical MSI
// domain. A new flag needs an unused bit.
constexpr unsigned int IRQ_DOMAIN_NAME_ALLOCATED = 0x2;
constexpr unsigned int IRQ_DOMAIN_FLAG_IPI_PER_CPU = 0x4;
constexpr unsigned int IRQ_DOMAIN_FLAG_IPI_SINGLE = 0x8;
constexpr unsigned int IRQ_DOMAIN_FLAG_MSI = 0x10;
constexpr unsigned int IRQ_DOMAIN_FLAG_ISOLATED_MSI = 0x20;
constexpr unsigned int IRQ_DOMAIN_FLAG_NO_MAP = 0x40;
constexpr unsigned int IRQ_DOMAIN_FLAG_MSI_PARENT = 0x100;
constexpr unsigned int IRQ_DOMAIN_FLAG_MSI_DEVICE = 0x200;
constexpr unsigned int IRQ_DOMAIN_FLAG_OWNS_GENERIC_CHIPS = 0x400;
constexpr unsigned int IRQ_DOMAIN_FLAG_NONCORE = 0x10000;

// Which kind of client a domain serves.
enum irq_domain_bus_token {
	// Zero, so a zero-initialised irq_domain_info that leaves bus_token unset asks for this token.
	// The values are explicit and have gaps, so they cannot be used as dense array indexes.
	DOMAIN_BUS_ANY = 0,
	DOMAIN_BUS_WIRED = 1,
	DOMAIN_BUS_PCI_MSI = 3,
	DOMAIN_BUS_IPI = 6,
	DOMAIN_BUS_PCI_MSI_OTHER = 10,
	DOMAIN_BUS_PCI_DEVICE_MSI = 11,
	DOMAIN_BUS_PCI_DEVICE_MSIX = 12,
	DOMAIN_BUS_DEVICE_MSI = 15,
	DOMAIN_BUS_WIRED_TO_MSI = 16,
};

// The operations table takes domain pointers and the domain holds a pointer to its table, so the
// name has to be known before either is defined.
struct irq_domain;

// Callbacks through which a controller driver supplies its part of a domain. map and unmap handle
// one virq at a time, while alloc and free handle nr_irqs consecutive ones starting at virq: virq
// 40 with nr_irqs 4 covers 40 to 43.
struct irq_domain_ops {
	int (*match)(struct irq_domain *d, struct device_node *node, enum irq_domain_bus_token bus_token);
	int (*select)(struct irq_domain *d, struct irq_fwspec *fwspec, enum irq_domain_bus_token bus_token);
	int (*map)(struct irq_domain *d, unsigned int virq, unsigned long hw);
	void (*unmap)(struct irq_domain *d, unsigned int virq);
	// Receives the bare cells and their count, whereas translate receives them inside an
	// irq_fwspec. Both hand back the hwirq and the type through the out pointers, leaving the
	// return value free for an error.
	int (*xlate)(struct irq_domain *d, struct device_node *node, const u32 *intspec, unsigned int intsize,
		     unsigned long *out_hwirq, unsigned int *out_type);
	int (*alloc)(struct irq_domain *d, unsigned int virq, unsigned int nr_irqs, void *arg);
	void (*free)(struct irq_domain *d, unsigned int virq, unsigned int nr_irqs);
	// Can report failure through its return value; deactivate returns nothing, so undoing an
	// activation has no way to refuse.
	int (*activate)(struct irq_domain *d, struct irq_data *irqd, bool reserve);
	void (*deactivate)(struct irq_domain *d, struct irq_data *irq_data);
	int (*translate)(struct irq_domain *d, struct irq_fwspec *fwspec, unsigned long *out_hwirq,
			 unsigned int *out_type);
	void (*debug_show)(struct seq_file *m, struct irq_domain *d, struct irq_data *irqd, int ind);
};

extern const struct irq_domain_ops irq_domain_simple_ops;

// The live domain. Its size varies with the reverse map at its end, so it cannot be copied by
// plain structure assignment without losing the map.
struct irq_domain {
	// Intrusive list node: the domain can be on only one list at a time through it.
	struct list_head link;
	const char *name;
	const struct irq_domain_ops *ops;
	void *host_data;
	unsigned int flags;
	unsigned int mapcount;
	struct mutex mutex;
	struct irq_domain *root;
	struct fwnode_handle *fwnode;
	enum irq_domain_bus_token bus_token;
	struct irq_domain_chip_generic *gc;
	struct device *dev;
	struct device *pm_dev;
	struct irq_domain *parent;
	const struct msi_parent_ops *msi_parent_ops;
	void (*exit)(struct irq_domain *d);
	// Held as unsigned int although hwirq arguments are unsigned long; where long is 64 bits wide,
	// a larger hwirq must be compared before it is narrowed.
	unsigned int hwirq_max;
	unsigned int revmap_size;
	radix_tree_root revmap_tree;
	// Flexible array member: sizeof(struct irq_domain) does not count its slots, so the allocation
	// must add them. With 4-byte pointers, 32 slots need 128 bytes more. It has to remain the last
	// member.
	struct irq_data *revmap[];
};

// A creation request.
struct irq_domain_info {
	struct fwnode_handle *fwnode;
	unsigned int domain_flags;
	unsigned int size;
	unsigned int hwirq_max;
	int direct_max;
	unsigned int hwirq_base;
	unsigned int virq_base;
	enum irq_domain_bus_token bus_token;
	const char *name_suffix;
	const struct irq_domain_ops *ops;
	void *host_data;
	struct irq_domain *parent;
	struct irq_domain_chip_generic_info *dgc_info;
	// Returns an int, so set-up can fail; its counterpart exit returns nothing and has the same
	// signature as the exit member of irq_domain.
	int (*init)(struct irq_domain *d);
	void (*exit)(struct irq_domain *d);
};

// Firmware nodes made for controllers without a device-tree node.
enum {
	IRQCHIP_FWNODE_REAL = 0,
	IRQCHIP_FWNODE_NAMED = 1,
	IRQCHIP_FWNODE_NAMED_ID = 2,
};
// Embeds the generic handle, so code that holds only the fwnode pointer can get back to this
// structure with container_of, after is_fwnode_irqchip has confirmed the kind.
struct irqchip_fwid {
	struct fwnode_handle fwnode;
	unsigned int type;
	char *name;
	phys_addr_t *pa;
};
extern const struct fwnode_operations irqchip_fwnode_ops;
// The address of the operations table serves as the type tag: a node counts only if it points to
// this very irqchip_fwnode_ops, not to an equal copy. A null node gives false.
inline bool is_fwnode_irqchip(const struct fwnode_handle *fwnode)
{
	return fwnode && fwnode->ops == &irqchip_fwnode_ops;
}

struct irq_domain *irq_domain_instantiate(const struct irq_domain_info *info);
// Also serves domains outside a hierarchy: a null parent with flags 0 is what the linear and tree
// helpers pass.
struct irq_domain *irq_domain_create_hierarchy(struct irq_domain *parent, unsigned int flags, unsigned int size,
					       struct fwnode_handle *fwnode, const struct irq_domain_ops *ops,
					       void *host_data);
struct irq_domain *irq_domain_create_simple(struct fwnode_handle *fwnode, unsigned int size, unsigned int first_irq,
					    const struct irq_domain_ops *ops, void *host_data);
struct irq_domain *irq_domain_create_legacy(struct fwnode_handle *fwnode, unsigned int size, unsigned int first_irq,
					    unsigned int first_hwirq, const struct irq_domain_ops *ops,
					    void *host_data);
inline struct irq_domain *irq_domain_create_linear(struct fwnode_handle *fwnode, unsigned int size,
						   const struct irq_domain_ops *ops, void *host_data)
{
	return irq_domain_create_hierarchy(nullptr, 0, size, fwnode, ops, host_data);
}
// Differs from irq_domain_create_linear only in passing size 0, so no directly indexed slots are
// requested.
inline struct irq_domain *irq_domain_create_tree(struct fwnode_handle *fwnode, const struct irq_domain_ops *ops,
						 void *host_data)
{
	return irq_domain_create_hierarchy(nullptr, 0, 0, fwnode, ops, host_data);
}
void irq_domain_remove(struct irq_domain *domain);
void irq_domain_update_bus_token(struct irq_domain *domain, enum irq_domain_bus_token bus_token);
struct fwnode_handle *__irq_domain_alloc_fwnode(unsigned int type, int id, const char *name, phys_addr_t *pa);
// Passes id 0 and a null pa, since a node of the NAMED type is identified by its name.
inline struct fwnode_handle *irq_domain_alloc_named_fwnode(const char *name)
{
	return __irq_domain_alloc_fwnode(IRQCHIP_FWNODE_NAMED, 0, name, nullptr);
}
void irq_domain_free_fwnode(struct fwnode_handle *fwnode);
void irq_set_default_host(struct irq_domain *host);
struct irq_domain *irq_get_default_host(void);

struct irq_domain *irq_find_matching_fwspec(struct irq_fwspec *fwspec, enum irq_domain_bus_token bus_token);
unsigned int irq_create_mapping_affinity(struct irq_domain *domain, unsigned long hwirq,
					 const struct irq_affinity_desc *affinity);
inline unsigned int irq_create_mapping(struct irq_domain *domain, unsigned long hwirq)
{
	return irq_create_mapping_affinity(domain, hwirq, nullptr);
}
unsigned int irq_create_fwspec_mapping(struct irq_fwspec *fwspec);
struct irq_desc *__irq_resolve_mapping(struct irq_domain *domain, unsigned long hwirq, unsigned int *irq);
// irq starts uninitialised and is read only when a descriptor came back, so __irq_resolve_mapping
// must set it whenever it returns non-null. The result 0 means that no mapping exists, so 0 cannot
// double as a mapped interrupt number.
inline unsigned int irq_find_mapping(struct irq_domain *domain, unsigned long hwirq)
{
	unsigned int irq;
	return __irq_resolve_mapping(domain, hwirq, &irq) ? irq : 0;
}
int irq_domain_associate(struct irq_domain *domain, unsigned int irq, unsigned long hwirq);
int irq_domain_associate_locked(struct irq_domain *domain, unsigned int virq, unsigned long hwirq);
// Returns nothing, so a caller that must know whether a mapping was made should use
// irq_domain_associate for it.
void irq_domain_associate_many(struct irq_domain *domain, unsigned int irq_base, unsigned long hwirq_base, int count);
void irq_dispose_mapping(unsigned int virq);
int irq_domain_alloc_descs(int virq, unsigned int nr_irqs, unsigned long hwirq, int node,
			   const struct irq_affinity_desc *affinity);

// The three xlate helpers have the exact signature of the xlate callback, so a driver can put them
// straight into its operations table.
int irq_domain_xlate_onecell(struct irq_domain *d, struct device_node *ctrlr, const u32 *intspec,
			     unsigned int intsize, unsigned long *out_hwirq, unsigned int *out_type);
int irq_domain_xlate_twocell(struct irq_domain *d, struct device_node *ctrlr, const u32 *intspec,
			     unsigned int intsize, unsigned long *out_hwirq, unsigned int *out_type);
int irq_domain_xlate_onetwocell(struct irq_domain *d, struct device_node *ctrlr, const u32 *intspec,
				unsigned int intsize, unsigned long *out_hwirq, unsigned int *out_type);
// The translate helpers likewise match the translate callback, taking an irq_fwspec instead of
// separate cells.
int irq_domain_translate_onecell(struct irq_domain *d, struct irq_fwspec *fwspec, unsigned long *out_hwirq,
				 unsigned int *out_type);
int irq_domain_translate_twocell(struct irq_domain *d, struct irq_fwspec *fwspec, unsigned long *out_hwirq,
				 unsigned int *out_type);

// Hierarchies.
int __irq_domain_alloc_irqs(struct irq_domain *domain, int irq_base, unsigned int nr_irqs, int node, void *arg,
			    bool realloc, const struct irq_affinity_desc *affinity);
int irq_domain_alloc_irqs_locked(struct irq_domain *domain, int irq_base, unsigned int nr_irqs, int node, void *arg,
				 bool realloc, const struct irq_affinity_desc *affinity);
// The common case: no fixed first number, no reuse of existing descriptors and no affinity.
// irq_base is signed in the function called so that -1 can stand for "no particular number".
inline int irq_domain_alloc_irqs(struct irq_domain *domain, unsigned int nr_irqs, int node, void *arg)
{
	return __irq_domain_alloc_irqs(domain, -1, nr_irqs, node, arg, false, nullptr);
}
int irq_domain_alloc_irqs_hierarchy(struct irq_domain *domain, unsigned int irq_base, unsigned int nr_irqs,
				    void *arg);
// Has the signature of the alloc callback, as irq_domain_free_irqs_parent has that of free. A
// domain's own alloc normally calls it to have the next level up set up the same virq range.
int irq_domain_alloc_irqs_parent(struct irq_domain *domain, unsigned int irq_base, unsigned int nr_irqs, void *arg);
void irq_domain_free_irqs(unsigned int virq, unsigned int nr_irqs);
void irq_domain_free_irqs_hierarchy(struct irq_domain *domain, unsigned int irq_base, unsigned int nr_irqs);
void irq_domain_free_irqs_parent(struct irq_domain *domain, unsigned int irq_base, unsigned int nr_irqs);
void irq_domain_free_irqs_common(struct irq_domain *domain, unsigned int virq, unsigned int nr_irqs);
void irq_domain_free_irqs_top(struct irq_domain *domain, unsigned int virq, unsigned int nr_irqs);
struct irq_data *irq_domain_get_irq_data(struct irq_domain *domain, unsigned int virq);
// Unlike irq_domain_set_info, this returns an int that the caller has to check, and it leaves the
// flow handler alone.
int irq_domain_set_hwirq_and_chip(struct irq_domain *domain, unsigned int virq, unsigned long hwirq,
				  const struct irq_chip *chip, void *chip_data);
void irq_domain_set_info(struct irq_domain *domain, unsigned int virq, unsigned long hwirq,
			 const struct irq_chip *chip, void *chip_data, irq_flow_handler_t handler, void *handler_data,
			 const char *handler_name);
void irq_domain_reset_irq_data(struct irq_data *irq_data);
int irq_domain_disconnect_hierarchy(struct irq_domain *domain, unsigned int virq);
int irq_domain_activate_irq(struct irq_data *irq_data, bool reserve);
void irq_domain_deactivate_irq(struct irq_data *irq_data);

// Reads the flag and not the parent pointer, so a hierarchy's root, which has no parent, can still
// answer true. domain must not be null.
inline bool irq_domain_is_hierarchy(const struct irq_domain *domain)
{
	return domain->flags & IRQ_DOMAIN_FLAG_HIERARCHY;
}

KERNEL_END
