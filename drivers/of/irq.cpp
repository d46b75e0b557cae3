// Device-tree interrupts: a device's indexed specifier resolved through
// "interrupts-extended" or "interrupts" with the inherited
// "interrupt-parent", then through the "interrupt-map" of any nexus on the
// way, to the controller that serves it; and the start of the interrupt
// controllers at boot, parents first.
#define pr_fmt(fmt) "OF: " fmt
#include "morva/of_irq.h"
#include "morva/errno.h"
#include "morva/ioport.h"
#include "morva/irq.h"
#include "morva/irqdomain.h"
#include "morva/list.h"
#include "morva/panic.h"
#include "morva/printk.h"
#include "morva/slab.h"
#include "morva/string.h"

// Resolution happens in two stages: of_irq_parse_one builds a first specifier from the device's
// properties, and of_irq_parse_raw then carries it from node to node until it reaches a
// controller. The mapping helpers build on that result, handing the controller's node and cells to
// its irq domain as a fwspec. A successful parse leaves a reference on out_irq->node, which the
// caller must drop. At boot, of_irq_init runs the controllers' init callbacks in waves, each wave
// being the children of one controller already started.
KERNEL_BEGIN

namespace {

// The unit address a device hands to the walk: at most this many cells of
// its "reg" are kept.
constexpr int OF_IRQ_UNIT_ADDR_CELLS = 3;

// Controllers whose own "interrupt-map" is not a routing table.
constexpr const char *of_irq_imap_abusers[] = {
	"CBEA,platform-spider-pic", "sti,platform-spider-pic", "realtek,rtl-intc", "fsl,ls1021a-extirq",
	"fsl,ls1043a-extirq",	    "fsl,ls1088a-extirq",      "renesas,rza1-irqc", "pasemi,rootbus",
	nullptr,
};

// The parent part of a map entry at pos (len cells left): the parent node
// (referenced), its unit address and specifier. Null on a malformed entry.
const __be32 *of_irq_parse_imap_parent(const __be32 *pos, int len, struct of_phandle_args *parent, u32 *addrsize,
				       __be32 *key)
{
	// The cells copied to key stay big-endian, because the next map is compared raw; only the
	// specifier in parent->cells is converted. The size checks come before any copy, so neither
	// array can overflow.
	if (len < 1)
		return nullptr;
	struct device_node *np = of_find_node_by_phandle(be32_to_cpup(pos));
	pos++;
	len--;
	if (!np)
		return nullptr;
	u32 intsize, na = 0;
	if (of_property_read_u32(np, "#interrupt-cells", &intsize))
		goto fail;
	// A missing "#address-cells" leaves na at 0, so the entry carries no parent unit address. With
	// na 0 and intsize 3, the entry continues 3 cells past the phandle.
	of_property_read_u32(np, "#address-cells", &na);
	if (WARN_ON(na > MAX_PHANDLE_ARGS || intsize > MAX_PHANDLE_ARGS || na + intsize > MAX_PHANDLE_ARGS))
		goto fail;
	if ((u32)len < na + intsize)
		goto fail;
	// The next key: the parent's unit address, then its specifier.
	for (u32 i = 0; i < na + intsize; i++)
		key[i] = pos[i];
	for (u32 i = 0; i < intsize; i++)
		parent->cells[i] = be32_to_cpup(pos + na + i);
	parent->node = np;
	parent->count = (int)intsize;
	*addrsize = na;
	return pos + na + intsize;
fail:
	of_node_put(np);
	return nullptr;
}

// The first "#address-cells" on np or an ancestor; 2 when there is none.
u32 irq_addr_cells(struct device_node *np)
{
	// The search starts at np itself. of_get_next_parent drops the reference on the node it
	// leaves, so only the node where the loop stops is put at the end.
	struct device_node *old = of_node_get(np);
	u32 cells = 2;
	while (old) {
		if (!of_property_read_u32(old, "#address-cells", &cells))
			break;
		old = of_get_next_parent(old);
	}
	of_node_put(old);
	return cells;
}

} // namespace

// Starts at the child's parent, so a "#interrupt-cells" on the child itself does not count. Each
// node passed may redirect the climb with its own "interrupt-parent"; without one, the tree parent
// is next. The result is referenced and must be put by the caller; it is null when the chain ends
// or a phandle does not resolve.
struct device_node *of_irq_find_parent(struct device_node *child)
{
	struct device_node *p;
	phandle parent;
	int hops = 0;
	if (!of_node_get(child))
		return nullptr;
	do {
		if (of_property_read_u32(child, "interrupt-parent", &parent))
			p = of_get_parent(child);
		else
			p = of_find_node_by_phandle(parent);
		of_node_put(child);
		child = p;
		// Phandles can form a loop that the tree itself cannot, so the climb is bounded.
		if (p && ++hops > OF_MAX_PHANDLE_HOPS) {
			of_node_put(p);
			return nullptr;
		}
	} while (p && !of_property_present(p, "#interrupt-cells"));
	return p;
}

// On entry out_irq holds the starting node and its specifier, and the caller keeps its own
// reference on that node. ipar carries this function's reference: a success passes it out through
// out_irq->node, a failure drops it.
int of_irq_parse_raw(const __be32 *addr, struct of_phandle_args *out_irq)
{
	__be32 key[MAX_PHANDLE_ARGS];
	u32 intsize = 1, addrsize;
	int rc = -EINVAL;

	struct device_node *ipar = of_node_get(out_irq->node);
	while (ipar && of_property_read_u32(ipar, "#interrupt-cells", &intsize)) {
		struct device_node *tnode = ipar;
		ipar = of_irq_find_parent(ipar);
		of_node_put(tnode);
	}
	if (!ipar)
		return -EINVAL;
	// The specifier must have exactly as many cells as the node found expects, otherwise the key
	// would be laid out wrongly.
	if ((u32)out_irq->count != intsize)
		goto fail;

	addrsize = irq_addr_cells(ipar);
	if (WARN_ON(addrsize > MAX_PHANDLE_ARGS || intsize > MAX_PHANDLE_ARGS || addrsize + intsize > MAX_PHANDLE_ARGS)) {
		rc = -EFAULT;
		goto fail;
	}

	// The match key: the unit address (only the cells the caller can give,
	// the rest zero), then the specifier.
	for (u32 i = 0; i < addrsize; i++)
		key[i] = addr && i < (u32)OF_IRQ_UNIT_ADDR_CELLS ? addr[i] : 0;
	for (u32 i = 0; i < intsize; i++)
		key[addrsize + i] = cpu_to_be32(out_irq->cells[i]);

	for (int hops = 0;; hops++) {
		struct device_node *newpar;
		if (hops > OF_MAX_PHANDLE_HOPS)
			goto fail;
		// A controller ends the walk unless it also has an "interrupt-map", in which case it is
		// treated as a nexus and its map is followed. The listed controllers end the walk in spite
		// of their map.
		if (of_property_present(ipar, "interrupt-controller") &&
		    (!of_property_present(ipar, "interrupt-map") || of_device_compatible_match(ipar, of_irq_imap_abusers))) {
			out_irq->node = ipar;
			return 0;
		}
		if (addrsize && !addr)
			goto fail;

		int imaplen;
		const __be32 *imap = (const __be32 *)of_get_property(ipar, "interrupt-map", &imaplen);
		if (!imap) {
			// Without a map the interrupt passes through unchanged: key, addrsize and intsize stay
			// as they are for the next node.
			newpar = of_irq_find_parent(ipar);
		} else {
			imaplen /= (int)sizeof(u32);
			u32 keylen = addrsize + intsize;

			// A mask shorter than the key masks nothing in the cells it lacks.
			__be32 mask[MAX_PHANDLE_ARGS];
			int masklen;
			const __be32 *imask = (const __be32 *)of_get_property(ipar, "interrupt-map-mask", &masklen);
			masklen = imask ? masklen / 4 : 0;
			// Key, map and mask are all big-endian, so they are compared without conversion, and
			// all ones reads the same in either byte order. With mask 0xf800, key 0x0900 and map
			// 0x0800 differ only in 0x0100, which is masked out, so the cell matches.
			for (u32 i = 0; i < keylen; i++)
				mask[i] = (int)i < masklen ? imask[i] : ~0u;

			struct of_phandle_args cand;
			__be32 newkey[MAX_PHANDLE_ARGS];
			u32 newaddrsize = 0;
			bool match = false;
			// An entry is the key, a phandle and the parent's cells. With addrsize 3 and intsize 1
			// the key takes 4 cells, so more than 5 must remain for the loop to go on.
			while (imaplen > (int)keylen + 1) {
				bool hit = true;
				// All key cells are consumed even after a mismatch, since imap must land on the
				// entry's parent phandle.
				for (u32 i = 0; i < keylen; i++, imaplen--)
					hit &= !((key[i] ^ *imap++) & mask[i]);
				const __be32 *oldimap = imap;
				// Entries that do not match are parsed too, because their length depends on the
				// parent's cell counts. A malformed entry fails the whole lookup, as the start of
				// the next one is then unknown.
				imap = of_irq_parse_imap_parent(oldimap, imaplen, &cand, &newaddrsize, newkey);
				if (!imap)
					goto fail;
				// A match whose parent is disabled is passed over, so a later entry may still
				// serve the same key.
				if (hit && of_device_is_available(cand.node)) {
					match = true;
					break;
				}
				of_node_put(cand.node);
				imaplen -= (int)(imap - oldimap);
			}
			if (!match)
				goto fail;

			newpar = cand.node;
			*out_irq = cand;
			// From here the interrupt is described in the new parent's terms, so both sizes and
			// the key change together. The parent's sizes were checked against MAX_PHANDLE_ARGS
			// during parsing, so the copy fits.
			intsize = (u32)cand.count;
			addrsize = newaddrsize;
			memcpy(key, newkey, (addrsize + intsize) * sizeof(key[0]));
			// A map entry pointing back at its own node ends here.
			if (newpar == ipar) {
				// Both ipar and newpar hold a reference on this one node; one is dropped and the
				// other goes to the caller.
				of_node_put(newpar);
				out_irq->node = ipar;
				return 0;
			}
		}
		of_node_put(ipar);
		ipar = newpar;
		// The old node has already been put, so this returns directly instead of going through
		// fail.
		if (!ipar)
			return -ENOENT;
	}
fail:
	of_node_put(ipar);
	return rc;
}

int of_irq_parse_one(struct device_node *device, int index, struct of_phandle_args *out_irq)
{
	struct device_node *p;
	// Zero-filled, so a missing or short "reg" gives zero address cells in the key.
	__be32 addr_buf[OF_IRQ_UNIT_ADDR_CELLS] = {};
	u32 intsize;
	int addr_len, res;

	const __be32 *addr = (const __be32 *)of_get_property(device, "reg", &addr_len);
	if (addr && addr_len > 0)
		memcpy(addr_buf, addr, (size_t)(addr_len < (int)sizeof(addr_buf) ? addr_len : (int)sizeof(addr_buf)));

	// "interrupts-extended" wins when it yields an entry; any error from it falls back to
	// "interrupts". Either way p holds a reference that is dropped at out, while of_irq_parse_raw
	// takes its own.
	res = of_parse_phandle_with_args(device, "interrupts-extended", "#interrupt-cells", index, out_irq);
	if (!res) {
		p = out_irq->node;
	} else {
		if (index < 0)
			return -EINVAL;
		p = of_irq_find_parent(device);
		if (!p)
			return -EINVAL;
		res = -EINVAL;
		if (of_property_read_u32(p, "#interrupt-cells", &intsize) || intsize > MAX_PHANDLE_ARGS)
			goto out;
		out_irq->node = p;
		out_irq->count = (int)intsize;
		// Specifiers lie back to back: with intsize 3, index 2 reads cells 6, 7 and 8.
		for (u32 i = 0; i < intsize; i++) {
			// The cell's index as a 64-bit product: a huge index must
			// not wrap onto an earlier specifier.
			u64 cell = (u64)(u32)index * intsize + i;
			// For example, index 0x80000000 with intsize 2 gives 0x100000000, which would become
			// cell 0 if cut to 32 bits.
			if (cell > 0xffffffffull) {
				res = -EOVERFLOW;
				goto out;
			}
			res = of_property_read_u32_index(device, "interrupts", (u32)cell, out_irq->cells + i);
			if (res)
				goto out;
		}
	}
	res = of_irq_parse_raw(addr_buf, out_irq);
out:
	of_node_put(p);
	return res;
}

// Counts from index 0 up to the first failure of any kind, so an interrupt behind an unresolvable
// one is not counted.
int of_irq_count(struct device_node *dev)
{
	struct of_phandle_args irq;
	int nr = 0;
	while (of_irq_parse_one(dev, nr, &irq) == 0) {
		of_node_put(irq.node);
		nr++;
	}
	return nr;
}

// ---------------------------------------------------------------------------
// Mapping a resolved specifier to an interrupt number through the domain of
// its controller.

void of_phandle_args_to_fwspec(struct device_node *np, const u32 *args, unsigned int count,
			       struct irq_fwspec *fwspec)
{
	if (count > (unsigned int)IRQ_DOMAIN_IRQ_SPEC_PARAMS)
		count = IRQ_DOMAIN_IRQ_SPEC_PARAMS;
	fwspec->fwnode = of_node_to_fwnode(np);
	fwspec->param_count = (int)count;
	for (unsigned int i = 0; i < count; i++)
		fwspec->param[i] = args[i];
}

// Returns 0 when there is no mapping, so callers must treat 0 as failure and not as an interrupt
// number.
unsigned int irq_create_of_mapping(struct of_phandle_args *irq_data)
{
	struct irq_fwspec fwspec;
	if (irq_data->count < 0)
		return 0;
	of_phandle_args_to_fwspec(irq_data->node, irq_data->cells, (unsigned int)irq_data->count, &fwspec);
	return irq_create_fwspec_mapping(&fwspec);
}

// The fwspec carries no parameters, so the lookup has only the node and the bus token to go by.
struct irq_domain *irq_find_matching_fwnode(struct fwnode_handle *fwnode, enum irq_domain_bus_token bus_token)
{
	struct irq_fwspec fwspec = {};
	fwspec.fwnode = fwnode;
	return irq_find_matching_fwspec(&fwspec, bus_token);
}

unsigned int irq_of_parse_and_map(struct device_node *dev, int index)
{
	struct of_phandle_args oirq;
	if (of_irq_parse_one(dev, index, &oirq))
		return 0;
	unsigned int ret = irq_create_of_mapping(&oirq);
	of_node_put(oirq.node);
	return ret;
}

// Gives a negative errno when parsing fails or no domain exists yet, and 0 when the domain exists
// but the mapping fails. Callers have to tell these cases apart.
int of_irq_get(struct device_node *dev, int index)
{
	struct of_phandle_args oirq;
	int rc = of_irq_parse_one(dev, index, &oirq);
	if (rc)
		return rc;
	// A domain registered for wired interrupts is preferred; any other domain on the same node is
	// the fallback.
	struct irq_domain *domain = irq_find_matching_fwnode(of_node_to_fwnode(oirq.node), DOMAIN_BUS_WIRED);
	if (!domain)
		domain = irq_find_matching_fwnode(of_node_to_fwnode(oirq.node), DOMAIN_BUS_ANY);
	// The controller's driver has not registered its domain yet.
	rc = domain ? (int)irq_create_of_mapping(&oirq) : -EPROBE_DEFER;
	of_node_put(oirq.node);
	return rc;
}

int of_irq_get_byname(struct device_node *dev, const char *name)
{
	if (!name)
		return -EINVAL;
	int index = of_property_match_string(dev, "interrupt-names", name);
	if (index < 0)
		return index;
	return of_irq_get(dev, index);
}

int of_irq_to_resource(struct device_node *dev, int index, struct resource *r)
{
	int irq = of_irq_get(dev, index);
	if (irq < 0)
		return irq;
	// r is left untouched when the interrupt is 0. The name is borrowed from the device node, not
	// copied.
	if (r && irq) {
		const char *name = nullptr;
		memset(r, 0, sizeof(*r));
		of_property_read_string_index(dev, "interrupt-names", index, &name);
		r->start = r->end = (resource_size_t)irq;
		r->name = name ? name : of_node_full_name(dev);
		struct irq_data *d = irq_get_irq_data((unsigned int)irq);
		r->flags = IORESOURCE_IRQ | (d ? irqd_get_trigger_type(d) : 0);
	}
	return irq;
}

// Stops at the first error or zero interrupt, so the return value is the number of leading entries
// filled, at most nr_irqs.
int of_irq_to_resource_table(struct device_node *dev, struct resource *res, int nr_irqs)
{
	int i;
	for (i = 0; i < nr_irqs; i++, res++)
		if (of_irq_to_resource(dev, i, res) <= 0)
			break;
	return i;
}

namespace {

// One controller waiting to start, or started and waiting for its children's turn. Both node
// pointers hold references; interrupt_parent is null for a root controller.
struct of_intc_desc {
	struct list_head list;
	of_irq_init_cb_t irq_init_cb;
	struct device_node *dev;
	struct device_node *interrupt_parent;
};

void free_descs(struct list_head *head)
{
	while (!list_empty(head)) {
		struct of_intc_desc *desc = list_first_entry(head, struct of_intc_desc, list);
		list_del(&desc->list);
		of_node_put(desc->interrupt_parent);
		of_node_put(desc->dev);
		kfree(desc);
	}
}

} // namespace

void of_irq_init(const struct of_device_id *matches)
{
	const struct of_device_id *match;
	struct device_node *np, *parent = nullptr;
	LIST_HEAD(intc_desc_list);
	LIST_HEAD(intc_parent_list);

	for (np = of_find_matching_node_and_match(nullptr, matches, &match); np;
	     np = of_find_matching_node_and_match(np, matches, &match)) {
		if (!of_property_read_bool(np, "interrupt-controller") || !of_device_is_available(np))
			continue;
		if (WARN(!match->data, "of_irq_init: no init function for %s\n", match->compatible))
			continue;

		struct of_intc_desc *desc = (struct of_intc_desc *)kzalloc(sizeof(*desc), GFP_KERNEL);
		if (!desc) {
			// The iterator drops np's reference only when it advances, so leaving the loop early
			// has to do it here.
			of_node_put(np);
			goto err;
		}
		desc->irq_init_cb = (of_irq_init_cb_t)match->data;
		desc->dev = of_node_get(np);
		// Only the first "interrupts-extended" entry decides the start order, even for a
		// controller wired to several parents.
		desc->interrupt_parent = of_parse_phandle(np, "interrupts-extended", 0);
		if (!desc->interrupt_parent)
			desc->interrupt_parent = of_irq_find_parent(np);
		// A controller that is its own interrupt parent counts as a root; otherwise it would wait
		// for itself.
		if (desc->interrupt_parent == np) {
			of_node_put(desc->interrupt_parent);
			desc->interrupt_parent = nullptr;
		}
		list_add_tail(&desc->list, &intc_desc_list);
	}

	// The first pass has parent null and starts the roots. Each later pass takes the oldest
	// started controller as parent and starts its children, so the order is breadth first.
	while (!list_empty(&intc_desc_list)) {
		struct of_intc_desc *desc, *temp;
		list_for_each_entry_safe(desc, temp, &intc_desc_list, list) {
			if (desc->interrupt_parent != parent)
				continue;
			list_del(&desc->list);
			of_node_set_flag(desc->dev, OF_POPULATED);
			int ret = desc->irq_init_cb(desc->dev, desc->interrupt_parent);
			if (ret) {
				pr_err("%s: Failed to init %pOF (%p), parent %p\n", __func__, desc->dev, desc->dev,
				       desc->interrupt_parent);
				// The flag is set before the callback so that it holds while the callback runs,
				// and is taken back on failure. A failed controller never joins intc_parent_list,
				// so its children are not started either.
				of_node_clear_flag(desc->dev, OF_POPULATED);
				of_node_put(desc->interrupt_parent);
				of_node_put(desc->dev);
				kfree(desc);
				continue;
			}
			list_add_tail(&desc->list, &intc_parent_list);
		}

		// Reached when the remaining controllers wait on a parent that failed, was not matched, or
		// is part of a cycle. They are released without being started.
		if (list_empty(&intc_parent_list)) {
			pr_err("of_irq_init: children remain, but no parents\n");
			break;
		}
		desc = list_first_entry(&intc_parent_list, struct of_intc_desc, list);
		list_del(&desc->list);
		parent = desc->dev;
		kfree(desc);
	}
err:
	free_descs(&intc_parent_list);
	free_descs(&intc_desc_list);
}

KERNEL_END
