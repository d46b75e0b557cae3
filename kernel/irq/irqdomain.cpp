// Interrupt domains: creation and naming, lookup by firmware node, mapping
// hardware numbers to interrupt numbers and back, specifier translation,
// and hierarchies (per-level chains, allocation, trimming, freeing,
// activation).
#include "internals.h"
#include "morva/err.h"
#include "morva/errno.h"
#include "morva/irq_context.h"
#include "morva/irqdomain.h"
#include "morva/numa.h"
#include "morva/panic.h"
#include "morva/printk.h"
#include "morva/slab.h"
#include "morva/sprintf.h"
#include "morva/string.h"
#include "asm/barrier.h"

KERNEL_BEGIN

static LIST_HEAD(irq_domain_list);
static DEFINE_MUTEX(irq_domain_mutex);
static struct irq_domain *irq_default_domain;
static atomic_t unknown_domains;

// ---------------------------------------------------------------------------
// Firmware nodes of controllers without a device-tree node

static const char *irqchip_fwnode_get_name(const struct fwnode_handle *fwnode)
{
	return container_of(fwnode, struct irqchip_fwid, fwnode)->name;
}

const struct fwnode_operations irqchip_fwnode_ops = {.get_name = irqchip_fwnode_get_name};

struct fwnode_handle *__irq_domain_alloc_fwnode(unsigned int type, int id, const char *name, phys_addr_t *pa)
{
	struct irqchip_fwid *fwid = (struct irqchip_fwid *)kzalloc(sizeof(*fwid), GFP_KERNEL);
	char *n;
	switch (type) {
	case IRQCHIP_FWNODE_NAMED:
		n = kasprintf(GFP_KERNEL, "%s", name);
		break;
	case IRQCHIP_FWNODE_NAMED_ID:
		n = kasprintf(GFP_KERNEL, "%s-%d", name, id);
		break;
	default:
		n = kasprintf(GFP_KERNEL, "irqchip@%pa", pa);
		break;
	}
	if (!fwid || !n) {
		kfree(n);
		kfree(fwid);
		return nullptr;
	}
	fwid->type = type;
	fwid->name = n;
	fwid->pa = pa;
	fwid->fwnode.ops = &irqchip_fwnode_ops;
	INIT_LIST_HEAD(&fwid->fwnode.suppliers);
	INIT_LIST_HEAD(&fwid->fwnode.consumers);
	return &fwid->fwnode;
}

void irq_domain_free_fwnode(struct fwnode_handle *fwnode)
{
	if (!fwnode || WARN_ON(!is_fwnode_irqchip(fwnode)))
		return;
	struct irqchip_fwid *fwid = container_of(fwnode, struct irqchip_fwid, fwnode);
	kfree(fwid->name);
	kfree(fwid);
}

// The node's full path ("/soc/gpio@7e200000"), or null without memory.
static char *fwnode_full_name(const struct fwnode_handle *fwnode)
{
	// get_parent hands out a reference: it goes back once the path is built.
	struct fwnode_handle *parent = fwnode->ops->get_parent ? fwnode->ops->get_parent(fwnode) : nullptr;
	const char *own = fwnode->ops->get_name ? fwnode->ops->get_name(fwnode) : "";
	if (!parent)
		return kstrdup(*own ? own : "/", GFP_KERNEL);
	char *up = fwnode_full_name(parent);
	fwnode_handle_put(parent);
	if (!up)
		return nullptr;
	char *full = kasprintf(GFP_KERNEL, "%s/%s", strcmp(up, "/") ? up : "", own);
	kfree(up);
	return full;
}

// For messages: a node's full path, or "<no-node>" (the caller frees).
static char *fwnode_label(const struct fwnode_handle *fwnode)
{
	if (!fwnode || !fwnode->ops || is_fwnode_irqchip(fwnode))
		return nullptr;
	return fwnode_full_name(fwnode);
}

// ---------------------------------------------------------------------------
// Creation and removal

static int alloc_name(struct irq_domain *domain, const char *base, enum irq_domain_bus_token token)
{
	char *n = token ? kasprintf(GFP_KERNEL, "%s-%d", base, token) : kstrdup(base, GFP_KERNEL);
	if (!n)
		return -ENOMEM;
	domain->name = n;
	domain->flags |= IRQ_DOMAIN_NAME_ALLOCATED;
	return 0;
}

static int alloc_unknown_name(struct irq_domain *domain, enum irq_domain_bus_token token)
{
	int id = atomic_inc_return(&unknown_domains);
	char *n = token ? kasprintf(GFP_KERNEL, "unknown-%d-%d", id, token) : kasprintf(GFP_KERNEL, "unknown-%d", id);
	if (!n)
		return -ENOMEM;
	domain->name = n;
	domain->flags |= IRQ_DOMAIN_NAME_ALLOCATED;
	return 0;
}

static int irq_domain_set_name(struct irq_domain *domain, const struct irq_domain_info *info)
{
	struct fwnode_handle *fwnode = info->fwnode;
	enum irq_domain_bus_token token = info->bus_token;
	if (is_fwnode_irqchip(fwnode)) {
		struct irqchip_fwid *fwid = container_of(fwnode, struct irqchip_fwid, fwnode);
		if (info->name_suffix)
			return -EINVAL;
		switch (fwid->type) {
		case IRQCHIP_FWNODE_NAMED:
		case IRQCHIP_FWNODE_NAMED_ID:
			return alloc_name(domain, fwid->name, token);
		default:
			if (fwid->name && token)
				return alloc_name(domain, fwid->name, token);
			if (fwid->name) {
				domain->name = fwid->name;
				return 0;
			}
			break;
		}
	} else if (fwnode && fwnode->ops && fwnode->ops->get_name) {
		char *path = fwnode_full_name(fwnode);
		if (!path)
			return -ENOMEM;
		const char *sep = info->name_suffix ? "-" : "", *suffix = info->name_suffix ? info->name_suffix : "";
		char *n = token ? kasprintf(GFP_KERNEL, "%s%s%s-%d", path, sep, suffix, token)
				: kasprintf(GFP_KERNEL, "%s%s%s", path, sep, suffix);
		kfree(path);
		if (!n)
			return -ENOMEM;
		for (char *p = n; *p; p++)
			if (*p == '/')
				*p = ':';
		domain->name = n;
		domain->flags |= IRQ_DOMAIN_NAME_ALLOCATED;
		return 0;
	}
	if (fwnode)
		pr_err("irq: Invalid fwnode type for irqdomain\n");
	return alloc_unknown_name(domain, token);
}

static void irq_domain_free(struct irq_domain *domain)
{
	if (domain->fwnode) {
		domain->fwnode->flags &= (u8)~FWNODE_FLAG_INITIALIZED;
		fwnode_handle_put(domain->fwnode);
	}
	if (domain->flags & IRQ_DOMAIN_NAME_ALLOCATED)
		kfree(domain->name);
	kfree(domain);
}

static struct irq_domain *__irq_domain_instantiate(const struct irq_domain_info *info, bool cond_alloc_descs,
						   bool force_associate)
{
	if (WARN_ON(info->direct_max))
		return ERR_PTR(-EINVAL);
	// The record and its linear table are one allocation.
	unsigned long long bytes = sizeof(struct irq_domain) + (unsigned long long)info->size * sizeof(struct irq_data *);
	if (bytes > 0xffffffffull)
		return ERR_PTR(-ENOMEM);
	struct irq_domain *domain = (struct irq_domain *)kzalloc((size_t)bytes, GFP_KERNEL);
	if (!domain)
		return ERR_PTR(-ENOMEM);
	int err = irq_domain_set_name(domain, info);
	if (err) {
		kfree(domain);
		return ERR_PTR(err);
	}
	domain->fwnode = fwnode_handle_get(info->fwnode);
	if (domain->fwnode)
		domain->fwnode->flags |= FWNODE_FLAG_INITIALIZED;
	INIT_RADIX_TREE(&domain->revmap_tree, GFP_KERNEL);
	domain->host_data = info->host_data;
	domain->bus_token = info->bus_token;
	domain->hwirq_max = info->hwirq_max;
	domain->ops = info->ops;
	domain->revmap_size = info->size;
	__mutex_init(&domain->mutex, "&domain->mutex", nullptr);
	domain->root = domain;
	if (domain->ops->alloc)
		domain->flags |= IRQ_DOMAIN_FLAG_HIERARCHY;
	domain->flags |= info->domain_flags;
	domain->exit = info->exit;
	if (info->parent) {
		domain->root = info->parent->root;
		domain->parent = info->parent;
	}
	// Generic chips come with their library; a request for them fails.
	if (info->dgc_info) {
		irq_domain_free(domain);
		return ERR_PTR(-EINVAL);
	}
	if (info->init) {
		err = info->init(domain);
		if (err) {
			irq_domain_free(domain);
			return ERR_PTR(err);
		}
	}
	{
		mutex_guard g(&irq_domain_mutex);
		list_add(&domain->link, &irq_domain_list);
	}

	if (cond_alloc_descs && info->virq_base) {
		if (irq_domain_alloc_descs((int)info->virq_base, info->size, 0, NUMA_NO_NODE, nullptr) < 0)
			pr_info("irq: Cannot allocate irq_descs @ IRQ%d, assuming pre-allocated\n", info->virq_base);
	}
	if (force_associate || info->virq_base) {
		for (unsigned int i = 0; i + info->hwirq_base < info->size; i++) {
			mutex_guard g(&domain->root->mutex);
			irq_domain_associate_locked(domain, info->virq_base + i, info->hwirq_base + i);
		}
	}
	return domain;
}

struct irq_domain *irq_domain_instantiate(const struct irq_domain_info *info)
{
	return __irq_domain_instantiate(info, false, false);
}

static struct irq_domain *or_null(struct irq_domain *d) { return IS_ERR(d) ? nullptr : d; }

struct irq_domain *irq_domain_create_hierarchy(struct irq_domain *parent, unsigned int flags, unsigned int size,
					       struct fwnode_handle *fwnode, const struct irq_domain_ops *ops,
					       void *host_data)
{
	struct irq_domain_info info = {};
	info.fwnode = fwnode;
	info.domain_flags = flags;
	info.size = size;
	info.hwirq_max = size ? size : ~0u;
	info.ops = ops;
	info.host_data = host_data;
	info.parent = parent;
	return or_null(__irq_domain_instantiate(&info, false, false));
}

struct irq_domain *irq_domain_create_simple(struct fwnode_handle *fwnode, unsigned int size, unsigned int first_irq,
					    const struct irq_domain_ops *ops, void *host_data)
{
	struct irq_domain_info info = {};
	info.fwnode = fwnode;
	info.size = size;
	info.hwirq_max = size;
	info.virq_base = first_irq;
	info.ops = ops;
	info.host_data = host_data;
	return or_null(__irq_domain_instantiate(&info, true, false));
}

struct irq_domain *irq_domain_create_legacy(struct fwnode_handle *fwnode, unsigned int size, unsigned int first_irq,
					    unsigned int first_hwirq, const struct irq_domain_ops *ops,
					    void *host_data)
{
	struct irq_domain_info info = {};
	info.fwnode = fwnode;
	info.size = first_hwirq + size;
	info.hwirq_max = first_hwirq + size;
	info.hwirq_base = first_hwirq;
	info.virq_base = first_irq;
	info.ops = ops;
	info.host_data = host_data;
	return or_null(__irq_domain_instantiate(&info, false, true));
}

void irq_domain_remove(struct irq_domain *domain)
{
	if (domain->exit)
		domain->exit(domain);
	{
		mutex_guard g(&irq_domain_mutex);
		WARN_ON(!radix_tree_empty(&domain->revmap_tree));
		list_del(&domain->link);
		if (irq_default_domain == domain)
			irq_default_domain = nullptr;
	}
	irq_domain_free(domain);
}

void irq_domain_update_bus_token(struct irq_domain *domain, enum irq_domain_bus_token bus_token)
{
	if (domain->bus_token == bus_token)
		return;
	mutex_guard g(&irq_domain_mutex);
	domain->bus_token = bus_token;
	char *name = kasprintf(GFP_KERNEL, "%s-%d", domain->name, bus_token);
	if (!name)
		return;
	if (domain->flags & IRQ_DOMAIN_NAME_ALLOCATED)
		kfree(domain->name);
	else
		domain->flags |= IRQ_DOMAIN_NAME_ALLOCATED;
	domain->name = name;
}

void irq_set_default_host(struct irq_domain *domain) { irq_default_domain = domain; }
struct irq_domain *irq_get_default_host(void) { return irq_default_domain; }

// ---------------------------------------------------------------------------
// Lookup, association and mapping

struct irq_domain *irq_find_matching_fwspec(struct irq_fwspec *fwspec, enum irq_domain_bus_token bus_token)
{
	struct fwnode_handle *fwnode = fwspec->fwnode;
	mutex_guard g(&irq_domain_mutex);
	struct irq_domain *h;
	list_for_each_entry(h, &irq_domain_list, link) {
		int rc;
		if (h->ops->select && bus_token != DOMAIN_BUS_ANY)
			rc = h->ops->select(h, fwspec, bus_token);
		else if (h->ops->match)
			rc = h->ops->match(h, nullptr, bus_token);
		else
			rc = fwnode && h->fwnode == fwnode && (bus_token == DOMAIN_BUS_ANY || h->bus_token == bus_token);
		if (rc)
			return h;
	}
	return nullptr;
}

static void irq_domain_set_mapping(struct irq_domain *domain, unsigned long hwirq, struct irq_data *irq_data)
{
	if (hwirq < domain->revmap_size)
		rcu_assign_pointer(domain->revmap[hwirq], irq_data);
	else
		radix_tree_insert(&domain->revmap_tree, hwirq, irq_data);
}

static void irq_domain_clear_mapping(struct irq_domain *domain, unsigned long hwirq)
{
	if (hwirq < domain->revmap_size)
		rcu_assign_pointer(domain->revmap[hwirq], (struct irq_data *)nullptr);
	else
		radix_tree_delete(&domain->revmap_tree, hwirq);
}

struct irq_desc *__irq_resolve_mapping(struct irq_domain *domain, unsigned long hwirq, unsigned int *irq)
{
	if (!domain)
		domain = irq_default_domain;
	if (!domain)
		return nullptr;
	rcu_read_guard g;
	struct irq_data *data = hwirq < domain->revmap_size
		? rcu_dereference(domain->revmap[hwirq])
		: (struct irq_data *)radix_tree_lookup(&domain->revmap_tree, hwirq);
	if (!data)
		return nullptr;
	if (irq)
		*irq = data->irq;
	return irq_data_to_desc(data);
}

int irq_domain_associate_locked(struct irq_domain *domain, unsigned int virq, unsigned long hwirq)
{
	struct irq_data *irq_data = irq_get_irq_data(virq);
	if (WARN(hwirq >= domain->hwirq_max, "error: hwirq 0x%x is too large for %s\n", (int)hwirq, domain->name))
		return -EINVAL;
	if (WARN(!irq_data, "error: virq%i is not allocated", virq))
		return -EINVAL;
	if (WARN(irq_data->domain, "error: virq%i is already associated", virq))
		return -EINVAL;
	irq_data->hwirq = hwirq;
	irq_data->domain = domain;
	if (domain->ops->map) {
		int ret = domain->ops->map(domain, virq, hwirq);
		if (ret) {
			// -EPERM: the controller declines the number silently.
			if (ret != -EPERM)
				pr_info("irq: %s didn't like hwirq-0x%lx to VIRQ%i mapping (rc=%d)\n", domain->name, hwirq,
					virq, ret);
			irq_data->domain = nullptr;
			irq_data->hwirq = 0;
			return ret;
		}
	}
	domain->mapcount++;
	irq_domain_set_mapping(domain, hwirq, irq_data);
	irq_clear_status_flags(virq, IRQ_NOREQUEST);
	return 0;
}

int irq_domain_associate(struct irq_domain *domain, unsigned int virq, unsigned long hwirq)
{
	mutex_guard g(&domain->root->mutex);
	return irq_domain_associate_locked(domain, virq, hwirq);
}

void irq_domain_associate_many(struct irq_domain *domain, unsigned int irq_base, unsigned long hwirq_base, int count)
{
	for (int i = 0; i < count; i++)
		irq_domain_associate(domain, irq_base + (unsigned int)i, hwirq_base + (unsigned long)i);
}

static void irq_domain_disassociate(struct irq_domain *domain, unsigned int irq)
{
	struct irq_data *irq_data = irq_get_irq_data(irq);
	if (WARN(!irq_data || irq_data->domain != domain, "virq%i doesn't exist; cannot disassociate\n", irq))
		return;
	unsigned long hwirq = irq_data->hwirq;
	mutex_guard g(&domain->root->mutex);
	irq_set_status_flags(irq, IRQ_NOREQUEST);
	irq_set_chip_and_handler(irq, nullptr, nullptr);
	synchronize_irq(irq);
	if (domain->ops->unmap)
		domain->ops->unmap(domain, irq);
	smp_mb();
	irq_data->domain = nullptr;
	irq_data->hwirq = 0;
	domain->mapcount--;
	irq_domain_clear_mapping(domain, hwirq);
}

int irq_domain_alloc_descs(int virq, unsigned int cnt, unsigned long hwirq, int node,
			   const struct irq_affinity_desc *affinity)
{
	if (virq >= 0)
		return __irq_alloc_descs(virq, (unsigned int)virq, cnt, node, nullptr, affinity);
	unsigned int hint = (unsigned int)(hwirq % (unsigned long)nr_irqs);
	if (!hint)
		hint = 1;
	virq = __irq_alloc_descs(-1, hint, cnt, node, nullptr, affinity);
	if (virq <= 0 && hint > 1)
		virq = __irq_alloc_descs(-1, 1, cnt, node, nullptr, affinity);
	return virq;
}

static unsigned int irq_create_mapping_affinity_locked(struct irq_domain *domain, unsigned long hwirq,
						       const struct irq_affinity_desc *affinity)
{
	int virq = irq_domain_alloc_descs(-1, 1, hwirq, NUMA_NO_NODE, affinity);
	if (virq <= 0)
		return 0;
	if (irq_domain_associate_locked(domain, (unsigned int)virq, hwirq)) {
		irq_free_desc((unsigned int)virq);
		return 0;
	}
	return (unsigned int)virq;
}

unsigned int irq_create_mapping_affinity(struct irq_domain *domain, unsigned long hwirq,
					 const struct irq_affinity_desc *affinity)
{
	if (!domain)
		domain = irq_default_domain;
	if (WARN(!domain, "%s(, %lx) called with NULL domain\n", __func__, hwirq))
		return 0;
	mutex_guard g(&domain->root->mutex);
	unsigned int virq;
	if (__irq_resolve_mapping(domain, hwirq, &virq) && virq)
		return virq;
	return irq_create_mapping_affinity_locked(domain, hwirq, affinity);
}

static int irq_domain_translate(struct irq_domain *d, struct irq_fwspec *fwspec, unsigned long *hwirq,
				unsigned int *type)
{
	if (d->ops->translate)
		return d->ops->translate(d, fwspec, hwirq, type);
	if (d->ops->xlate)
		return d->ops->xlate(d, nullptr, fwspec->param, (unsigned int)fwspec->param_count, hwirq, type);
	*hwirq = fwspec->param[0];
	return 0;
}

static void warn_no_domain(const char *fmt, unsigned long hwirq, struct fwnode_handle *fwnode)
{
	char *label = fwnode_label(fwnode);
	if (hwirq == ~0ul)
		printk(fmt, label ? label : "<no-node>");
	else
		printk(fmt, hwirq, label ? label : "<no-node>");
	kfree(label);
}

unsigned int irq_create_fwspec_mapping(struct irq_fwspec *fwspec)
{
	// The cells of a specifier fit its array or the specifier is refused.
	if (WARN_ON(fwspec->param_count < 0 || fwspec->param_count > IRQ_DOMAIN_IRQ_SPEC_PARAMS))
		return 0;
	struct irq_domain *domain;
	if (fwspec->fwnode) {
		domain = irq_find_matching_fwspec(fwspec, DOMAIN_BUS_WIRED);
		if (!domain)
			domain = irq_find_matching_fwspec(fwspec, DOMAIN_BUS_ANY);
	} else {
		domain = irq_default_domain;
	}
	if (!domain) {
		warn_no_domain(KERN_WARNING "irq: no irq domain found for %s !\n", ~0ul, fwspec->fwnode);
		return 0;
	}
	unsigned long hwirq = 0;
	unsigned int type = IRQ_TYPE_NONE;
	if (irq_domain_translate(domain, fwspec, &hwirq, &type))
		return 0;
	if (WARN_ON(type & ~IRQ_TYPE_SENSE_MASK))
		type &= IRQ_TYPE_SENSE_MASK;

	mutex_guard g(&domain->root->mutex);
	unsigned int virq = 0;
	if (__irq_resolve_mapping(domain, hwirq, &virq) && virq) {
		struct irq_data *irq_data = irq_get_irq_data(virq);
		unsigned int cur = irq_data ? irqd_get_trigger_type(irq_data) : 0;
		if (type == IRQ_TYPE_NONE || type == cur)
			return virq;
		if (cur == IRQ_TYPE_NONE) {
			if (!irq_data)
				return 0;
			irqd_set_trigger_type(irq_data, type);
			irqd_set(irq_data, IRQD_DEFAULT_TRIGGER_SET);
			return virq;
		}
		warn_no_domain(KERN_WARNING "irq: type mismatch, failed to map hwirq-%lu for %s!\n", hwirq,
			       fwspec->fwnode);
		return 0;
	}
	if (irq_domain_is_hierarchy(domain)) {
		// Per-device MSI domains come with the MSI code.
		if (domain->flags & IRQ_DOMAIN_FLAG_MSI_DEVICE)
			return 0;
		int r = irq_domain_alloc_irqs_locked(domain, -1, 1, NUMA_NO_NODE, fwspec, false, nullptr);
		if (r <= 0)
			return 0;
		virq = (unsigned int)r;
	} else {
		virq = irq_create_mapping_affinity_locked(domain, hwirq, nullptr);
		if (!virq)
			return 0;
	}
	struct irq_data *irq_data = irq_get_irq_data(virq);
	if (WARN_ON(!irq_data))
		return 0;
	irqd_set_trigger_type(irq_data, type);
	irqd_set(irq_data, IRQD_DEFAULT_TRIGGER_SET);
	return virq;
}

void irq_dispose_mapping(unsigned int virq)
{
	struct irq_data *irq_data = virq ? irq_get_irq_data(virq) : nullptr;
	if (!irq_data)
		return;
	struct irq_domain *domain = irq_data->domain;
	if (WARN_ON(!domain))
		return;
	if (irq_domain_is_hierarchy(domain)) {
		if (!(domain->flags & IRQ_DOMAIN_FLAG_MSI_DEVICE))
			irq_domain_free_irqs(virq, 1);
		return;
	}
	irq_domain_disassociate(domain, virq);
	irq_free_desc(virq);
}

// ---------------------------------------------------------------------------
// Specifier translation helpers

int irq_domain_xlate_onecell(struct irq_domain *d, struct device_node *ctrlr, const u32 *intspec,
			     unsigned int intsize, unsigned long *out_hwirq, unsigned int *out_type)
{
	if (WARN_ON(intsize < 1))
		return -EINVAL;
	*out_hwirq = intspec[0];
	*out_type = IRQ_TYPE_NONE;
	return 0;
}

int irq_domain_xlate_twocell(struct irq_domain *d, struct device_node *ctrlr, const u32 *intspec,
			     unsigned int intsize, unsigned long *out_hwirq, unsigned int *out_type)
{
	if (WARN_ON(intsize < 2))
		return -EINVAL;
	*out_hwirq = intspec[0];
	*out_type = intspec[1] & IRQ_TYPE_SENSE_MASK;
	return 0;
}

int irq_domain_xlate_onetwocell(struct irq_domain *d, struct device_node *ctrlr, const u32 *intspec,
				unsigned int intsize, unsigned long *out_hwirq, unsigned int *out_type)
{
	if (WARN_ON(intsize < 1))
		return -EINVAL;
	*out_hwirq = intspec[0];
	*out_type = intsize > 1 ? intspec[1] & IRQ_TYPE_SENSE_MASK : IRQ_TYPE_NONE;
	return 0;
}

int irq_domain_translate_onecell(struct irq_domain *d, struct irq_fwspec *fwspec, unsigned long *out_hwirq,
				 unsigned int *out_type)
{
	return irq_domain_xlate_onecell(d, nullptr, fwspec->param, (unsigned int)fwspec->param_count, out_hwirq,
					out_type);
}

int irq_domain_translate_twocell(struct irq_domain *d, struct irq_fwspec *fwspec, unsigned long *out_hwirq,
				 unsigned int *out_type)
{
	return irq_domain_xlate_twocell(d, nullptr, fwspec->param, (unsigned int)fwspec->param_count, out_hwirq,
					out_type);
}

const struct irq_domain_ops irq_domain_simple_ops = {
	nullptr, nullptr, nullptr, nullptr, irq_domain_xlate_onetwocell, nullptr, nullptr, nullptr, nullptr, nullptr,
	nullptr};

// ---------------------------------------------------------------------------
// Delivery through a domain

int generic_handle_domain_irq(struct irq_domain *domain, unsigned long hwirq)
{
	return handle_irq_desc(__irq_resolve_mapping(domain, hwirq, nullptr));
}

int generic_handle_domain_irq_safe(struct irq_domain *domain, unsigned long hwirq)
{
	irq_guard g;
	return generic_handle_domain_irq(domain, hwirq);
}

int generic_handle_domain_nmi(struct irq_domain *domain, unsigned long hwirq)
{
	WARN_ON_ONCE(!in_nmi());
	return handle_irq_desc(__irq_resolve_mapping(domain, hwirq, nullptr));
}

// ---------------------------------------------------------------------------
// Hierarchies: one chip level per domain

struct irq_data *irq_domain_get_irq_data(struct irq_domain *domain, unsigned int virq)
{
	for (struct irq_data *d = irq_get_irq_data(virq); d; d = d->parent_data)
		if (d->domain == domain)
			return d;
	return nullptr;
}

static void free_chain(struct irq_data *tail)
{
	while (tail) {
		struct irq_data *next = tail->parent_data;
		kfree(tail);
		tail = next;
	}
}

static void irq_domain_free_irq_data(unsigned int virq, unsigned int nr_irqs)
{
	for (unsigned int i = 0; i < nr_irqs; i++) {
		struct irq_data *d = irq_get_irq_data(virq + i);
		struct irq_data *tail = d->parent_data;
		d->parent_data = nullptr;
		d->domain = nullptr;
		free_chain(tail);
	}
}

static int irq_domain_alloc_irq_data(struct irq_domain *domain, unsigned int virq, unsigned int nr_irqs)
{
	for (unsigned int i = 0; i < nr_irqs; i++) {
		struct irq_data *d = irq_get_irq_data(virq + i);
		d->domain = domain;
		for (struct irq_domain *parent = domain->parent; parent; parent = parent->parent) {
			struct irq_data *p = (struct irq_data *)kzalloc(sizeof(*p), GFP_KERNEL);
			if (!p) {
				irq_domain_free_irq_data(virq, i + 1);
				return -ENOMEM;
			}
			d->parent_data = p;
			p->irq = d->irq;
			p->common = d->common;
			p->domain = parent;
			d = p;
		}
	}
	return 0;
}

// A level whose chip is -ENOTCONN ends the chain: the levels from there on
// are not needed. Anything else but a chip before it, or a chip after it,
// makes the chain invalid.
static int irq_domain_trim_hierarchy(unsigned int virq)
{
	struct irq_data *d = irq_get_irq_data(virq), *tail = nullptr;
	if (!d->chip || IS_ERR(d->chip))
		return -EINVAL;
	for (struct irq_data *p = d->parent_data; p; d = p, p = p->parent_data) {
		if (tail) {
			if (p->chip)
				return -EINVAL;
			continue;
		}
		if (!p->chip)
			return -EINVAL;
		if (IS_ERR(p->chip)) {
			if (PTR_ERR(p->chip) != -ENOTCONN)
				return -EINVAL;
			tail = d;
		}
	}
	if (!tail)
		return 0;
	pr_info("irq: IRQ%d: trimming hierarchy from %s\n", virq, tail->parent_data->domain->name);
	struct irq_data *cut = tail->parent_data;
	tail->parent_data = nullptr;
	free_chain(cut);
	return 0;
}

static void irq_domain_insert_irq(unsigned int virq)
{
	for (struct irq_data *d = irq_get_irq_data(virq); d; d = d->parent_data) {
		d->domain->mapcount++;
		irq_domain_set_mapping(d->domain, d->hwirq, d);
	}
	irq_clear_status_flags(virq, IRQ_NOREQUEST);
}

static void irq_domain_remove_irq(unsigned int virq)
{
	irq_set_status_flags(virq, IRQ_NOREQUEST);
	irq_set_chip_and_handler(virq, nullptr, nullptr);
	synchronize_irq(virq);
	smp_mb();
	for (struct irq_data *d = irq_get_irq_data(virq); d; d = d->parent_data) {
		d->domain->mapcount--;
		irq_domain_clear_mapping(d->domain, d->hwirq);
	}
}

int irq_domain_alloc_irqs_hierarchy(struct irq_domain *domain, unsigned int irq_base, unsigned int nr_irqs,
				    void *arg)
{
	if (!domain->ops->alloc)
		return -ENOSYS;
	return domain->ops->alloc(domain, irq_base, nr_irqs, arg);
}

int irq_domain_alloc_irqs_parent(struct irq_domain *domain, unsigned int irq_base, unsigned int nr_irqs, void *arg)
{
	if (!domain->parent)
		return -ENOSYS;
	return irq_domain_alloc_irqs_hierarchy(domain->parent, irq_base, nr_irqs, arg);
}

void irq_domain_free_irqs_hierarchy(struct irq_domain *domain, unsigned int irq_base, unsigned int nr_irqs)
{
	if (!domain->ops->free)
		return;
	for (unsigned int i = 0; i < nr_irqs; i++)
		if (irq_domain_get_irq_data(domain, irq_base + i))
			domain->ops->free(domain, irq_base + i, 1);
}

void irq_domain_free_irqs_parent(struct irq_domain *domain, unsigned int irq_base, unsigned int nr_irqs)
{
	if (domain->parent)
		irq_domain_free_irqs_hierarchy(domain->parent, irq_base, nr_irqs);
}

void irq_domain_reset_irq_data(struct irq_data *irq_data)
{
	irq_data->hwirq = 0;
	irq_data->chip = &no_irq_chip;
	irq_data->chip_data = nullptr;
}

void irq_domain_free_irqs_common(struct irq_domain *domain, unsigned int virq, unsigned int nr_irqs)
{
	for (unsigned int i = 0; i < nr_irqs; i++)
		if (struct irq_data *d = irq_domain_get_irq_data(domain, virq + i))
			irq_domain_reset_irq_data(d);
	irq_domain_free_irqs_parent(domain, virq, nr_irqs);
}

void irq_domain_free_irqs_top(struct irq_domain *domain, unsigned int virq, unsigned int nr_irqs)
{
	for (unsigned int i = 0; i < nr_irqs; i++) {
		irq_set_handler_data(virq + i, nullptr);
		irq_set_handler(virq + i, nullptr);
	}
	irq_domain_free_irqs_common(domain, virq, nr_irqs);
}

int irq_domain_alloc_irqs_locked(struct irq_domain *domain, int irq_base, unsigned int nr_irqs, int node, void *arg,
				 bool realloc, const struct irq_affinity_desc *affinity)
{
	int virq;
	if (realloc && irq_base >= 0) {
		virq = irq_base;
	} else {
		virq = irq_domain_alloc_descs(irq_base, nr_irqs, 0, node, affinity);
		if (virq < 0)
			return virq;
	}
	unsigned int first = (unsigned int)virq;
	int ret = irq_domain_alloc_irq_data(domain, first, nr_irqs);
	if (ret)
		goto out_free_desc;
	ret = irq_domain_alloc_irqs_hierarchy(domain, first, nr_irqs, arg);
	if (ret < 0)
		goto out_free_irq_data;
	for (unsigned int i = 0; i < nr_irqs; i++) {
		if (irq_domain_trim_hierarchy(first + i)) {
			irq_domain_free_irqs_hierarchy(domain, first, nr_irqs);
			ret = -EINVAL;
			goto out_free_irq_data;
		}
	}
	for (unsigned int i = 0; i < nr_irqs; i++)
		irq_domain_insert_irq(first + i);
	return virq;

out_free_irq_data:
	irq_domain_free_irq_data(first, nr_irqs);
out_free_desc:
	irq_free_descs(first, nr_irqs);
	return ret;
}

int __irq_domain_alloc_irqs(struct irq_domain *domain, int irq_base, unsigned int nr_irqs, int node, void *arg,
			    bool realloc, const struct irq_affinity_desc *affinity)
{
	if (!domain)
		domain = irq_default_domain;
	if (WARN(!domain, "domain is NULL; cannot allocate IRQ\n"))
		return -EINVAL;
	mutex_guard g(&domain->root->mutex);
	return irq_domain_alloc_irqs_locked(domain, irq_base, nr_irqs, node, arg, realloc, affinity);
}

void irq_domain_free_irqs(unsigned int virq, unsigned int nr_irqs)
{
	struct irq_data *data = irq_get_irq_data(virq);
	if (WARN(!data || !data->domain || !data->domain->ops->free, "NULL pointer, cannot free irq\n"))
		return;
	struct irq_domain *domain = data->domain;
	{
		mutex_guard g(&domain->root->mutex);
		for (unsigned int i = 0; i < nr_irqs; i++)
			irq_domain_remove_irq(virq + i);
		irq_domain_free_irqs_hierarchy(domain, virq, nr_irqs);
	}
	irq_domain_free_irq_data(virq, nr_irqs);
	irq_free_descs(virq, nr_irqs);
}

int irq_domain_set_hwirq_and_chip(struct irq_domain *domain, unsigned int virq, unsigned long hwirq,
				  const struct irq_chip *chip, void *chip_data)
{
	struct irq_data *d = irq_domain_get_irq_data(domain, virq);
	if (!d)
		return -ENOENT;
	d->hwirq = hwirq;
	d->chip = chip ? const_cast<struct irq_chip *>(chip) : &no_irq_chip;
	d->chip_data = chip_data;
	return 0;
}

void irq_domain_set_info(struct irq_domain *domain, unsigned int virq, unsigned long hwirq,
			 const struct irq_chip *chip, void *chip_data, irq_flow_handler_t handler, void *handler_data,
			 const char *handler_name)
{
	irq_domain_set_hwirq_and_chip(domain, virq, hwirq, chip, chip_data);
	__irq_set_handler(virq, handler, 0, handler_name);
	irq_set_handler_data(virq, handler_data);
}

int irq_domain_disconnect_hierarchy(struct irq_domain *domain, unsigned int virq)
{
	struct irq_data *d = irq_domain_get_irq_data(domain, virq);
	if (!d)
		return -EINVAL;
	d->chip = (struct irq_chip *)ERR_PTR(-ENOTCONN);
	return 0;
}

// Deactivates from the given level towards the root.
static void __irq_domain_deactivate_irq(struct irq_data *d)
{
	for (; d && d->domain; d = d->parent_data)
		if (d->domain->ops->deactivate)
			d->domain->ops->deactivate(d->domain, d);
}

// Activates the innermost level first; a failure leaves nothing below it
// activated.
static int __irq_domain_activate_irq(struct irq_data *d, bool reserve)
{
	if (!d || !d->domain)
		return 0;
	struct irq_domain *domain = d->domain;
	int ret = d->parent_data ? __irq_domain_activate_irq(d->parent_data, reserve) : 0;
	if (ret)
		return ret;
	if (domain->ops->activate) {
		ret = domain->ops->activate(domain, d, reserve);
		if (ret && d->parent_data)
			__irq_domain_deactivate_irq(d->parent_data);
	}
	return ret;
}

int irq_domain_activate_irq(struct irq_data *irq_data, bool reserve)
{
	if (irqd_is_activated(irq_data))
		return 0;
	int ret = __irq_domain_activate_irq(irq_data, reserve);
	if (!ret)
		irqd_set(irq_data, IRQD_ACTIVATED);
	return ret;
}

void irq_domain_deactivate_irq(struct irq_data *irq_data)
{
	if (!irqd_is_activated(irq_data))
		return;
	__irq_domain_deactivate_irq(irq_data);
	irqd_clear(irq_data, IRQD_ACTIVATED);
}

KERNEL_END
