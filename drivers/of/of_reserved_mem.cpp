// Reserved-memory regions of "/reserved-memory": the early scan reserves the
// fixed ("reg") regions and places the dynamic ("size") ones in the boot
// memory map, the later scan records the fixed ones and checks for
// overlaps, and devices are bound to regions through "memory-region".
#define pr_fmt(fmt) "OF: reserved mem: " fmt
extern "C" {
#include <libfdt.h>
}
#include "morva/of_reserved_mem.h"
#include "morva/device.h"
#include "morva/errno.h"
#include "morva/list.h"
#include "morva/memblock.h"
#include "morva/mutex.h"
#include "morva/of.h"
#include "morva/of_fdt.h"
#include "morva/printk.h"
#include "morva/slab.h"
#include "morva/sort.h"
#include "morva/string.h"

// Keeps a table of the memory areas reserved by the flattened device tree and lends them to
// devices. fdt_scan_reserved_mem has to run first: it fills the static table with the dynamic
// regions and leaves in total_reserved_mem_cnt the capacity that fdt_scan_reserved_mem_reg_nodes
// then allocates. That second scan copies the early entries over, appends the fixed regions and
// sorts the table by base, so entry addresses hold only from then on. Device binding looks regions
// up by node name and records each binding in a mutex-guarded list, from which release takes the
// device's records.
KERNEL_BEGIN

// The architecture's note of a contiguous area it must remap by pages.
void dma_contiguous_early_fixup(phys_addr_t base, unsigned long size) __weak;

namespace {

// Backs the table until alloc_reserved_mem_array can take memory from memblock; the early scan
// needs somewhere to save dynamic regions before that.
constinit struct reserved_mem reserved_mem_array[MAX_RESERVED_REGIONS] = {};

constexpr phys_addr_t ONE_KIB = 1024;
constexpr phys_addr_t ONE_MIB = 1024 * 1024;
constexpr phys_addr_t CMA_MIN_ALIGNMENT = 4 * ONE_MIB;
constexpr phys_addr_t SMP_CACHE_BYTES = 64;
constexpr phys_addr_t DEFAULT_RESERVED_ALIGN = 64;

struct rmem_handler {
	const char *compatible;
	int (*setup)(struct reserved_mem *rmem);
};

// Both handlers live in the DMA core: looked up at run time, since they
// are weak until it is linked in.
struct rmem_handler handler(int i)
{
	// Both entries share one compatible string, so the order decides: the CMA setup is tried first
	// and the DMA one runs only if that is absent or returns an error.
	return i == 0 ? rmem_handler{"shared-dma-pool", rmem_cma_setup} : rmem_handler{"shared-dma-pool", rmem_dma_setup};
}
constexpr int NR_HANDLERS = 2;

// One successful binding of a device to a region, created by of_reserved_mem_device_init_by_idx
// and freed by of_reserved_mem_device_release.
struct rmem_assigned_device {
	struct device *dev;
	struct reserved_mem *rmem;
	struct list_head list;
};

LIST_HEAD(of_rmem_assigned_device_list);
DEFINE_MUTEX(of_rmem_assigned_device_mutex);

// Bytes of one (address, size) entry in root cells; 0 when the root's
// counts cannot describe one.
int entry_bytes(void)
{
	// Two address and two size cells, for example, give (2 + 2) * 4 = 16 bytes. Callers must test
	// for 0 before using the result as a divisor.
	if (dt_root_addr_cells < 0 || dt_root_addr_cells > 4 || dt_root_size_cells < 0 || dt_root_size_cells > 4 ||
	    dt_root_addr_cells + dt_root_size_cells == 0)
		return 0;
	return (dt_root_addr_cells + dt_root_size_cells) * (int)sizeof(__be32);
}

u64 next_cell(int cells, const __be32 **p)
{
	// The cursor moves past the number just read, so callers must read the address before the
	// size.
	u64 v = of_read_number(*p, cells);
	*p += cells;
	return v;
}

// Tests presence only, which is what valueless flags such as "no-map" need.
bool flat_prop(unsigned long node, const char *name) { return of_get_flat_dt_prop(node, name, nullptr) != nullptr; }

int early_init_dt_reserve_memory(phys_addr_t base, phys_addr_t size, bool nomap)
{
	if (nomap) {
		// Memory that is usable and already reserved cannot be taken out
		// of the map.
		if (memblock_overlaps_region(&memblock.memory, base, size) && memblock_is_region_reserved(base, size))
			return -EBUSY;
		return memblock_mark_nomap(base, size);
	}
	return memblock_reserve(base, size);
}

// -ENOENT means there is no "reg", which the caller takes as a hint of a dynamic region. A failure
// to reserve a single entry is only logged, and the node still returns 0.
int __reserved_mem_reserve_reg(unsigned long node, const char *uname)
{
	int t_len = entry_bytes();
	int len;
	const __be32 *prop = (const __be32 *)of_get_flat_dt_prop(node, "reg", &len);
	if (!prop)
		return -ENOENT;
	// t_len is tested first so that the modulo cannot divide by zero.
	if (!t_len || (len && len % t_len != 0)) {
		pr_err("Reserved memory: invalid reg property in '%s', skipping node.\n", uname);
		return -EINVAL;
	}
	bool nomap = flat_prop(node, "no-map");
	for (; len >= t_len; len -= t_len) {
		phys_addr_t base = next_cell(dt_root_addr_cells, &prop);
		phys_addr_t size = next_cell(dt_root_size_cells, &prop);
		if (size && early_init_dt_reserve_memory(base, size, nomap) == 0) {
			// The fixup is a weak symbol, so its address is null unless an architecture supplies
			// it.
			if (of_flat_dt_is_compatible(node, "shared-dma-pool") && flat_prop(node, "reusable") &&
			    dma_contiguous_early_fixup)
				dma_contiguous_early_fixup(base, (unsigned long)size);
		} else {
			pr_err("Reserved memory: failed to reserve memory for node '%s': base %pa, size %lu MiB\n", uname,
			       &base, (unsigned long)(size / ONE_MIB));
		}
	}
	return 0;
}

// Fills the allocation window from the end that touches an existing region.
int __reserved_mem_alloc_in_range(phys_addr_t size, phys_addr_t align, phys_addr_t start, phys_addr_t end,
				  bool nomap, phys_addr_t *res_base)
{
	// The direction is a global memblock setting, so it is saved here and put back after this one
	// allocation.
	bool prev_bottom_up = memblock.bottom_up;
	bool bottom_up = false, top_down = false;
	for (int i = 0; i < reserved_mem_count; i++) {
		struct reserved_mem *rmem = &reserved_mem[i];
		// An empty entry touches nothing, yet it would pass the tests below if its base equalled a
		// window end.
		if (!rmem->size)
			continue;
		// Touching counts as well as lying inside: with a region at 0x80000000 of size 0x1000000,
		// a window starting at 0x81000000 gives a difference equal to the size and matches.
		// Subtracting after the comparison avoids overflow in base + size.
		if (start >= rmem->base && start - rmem->base <= rmem->size)
			bottom_up = true;
		if (end >= rmem->base && end - rmem->base <= rmem->size)
			top_down = true;
	}
	// Only a window with one touching end gets a forced direction, which packs the new region
	// against its neighbour. With both or neither touching, the current setting stands.
	if (bottom_up != top_down)
		memblock.bottom_up = bottom_up;
	int ret = early_init_dt_alloc_reserved_memory_arch(size, align, start, end, nomap, res_base);
	if (bottom_up != top_down)
		memblock.bottom_up = prev_bottom_up;
	return ret;
}

int __reserved_mem_alloc_size(unsigned long node, const char *uname)
{
	int t_len = entry_bytes();
	phys_addr_t base = 0, align = 0, size;
	int len, ret = -ENOMEM;
	const __be32 *prop = (const __be32 *)of_get_flat_dt_prop(node, "size", &len);
	if (!prop)
		return -EINVAL;
	// "size" must hold exactly one number in root size cells, not a list. Rejecting a zero t_len
	// here also protects the modulo on "alloc-ranges" below.
	if (!t_len || len != dt_root_size_cells * (int)sizeof(__be32)) {
		pr_err("invalid size property in '%s' node.\n", uname);
		return -EINVAL;
	}
	size = next_cell(dt_root_size_cells, &prop);

	prop = (const __be32 *)of_get_flat_dt_prop(node, "alignment", &len);
	if (prop) {
		if (len != dt_root_addr_cells * (int)sizeof(__be32)) {
			pr_err("invalid alignment property in '%s' node.\n", uname);
			return -EINVAL;
		}
		align = next_cell(dt_root_addr_cells, &prop);
	}

	bool nomap = flat_prop(node, "no-map");
	bool cma = of_flat_dt_is_compatible(node, "shared-dma-pool") && flat_prop(node, "reusable");
	// A reusable pool is raised to the 4 MiB minimum: a requested 64 KiB alignment becomes 4 MiB,
	// while 8 MiB stays as it is.
	if (cma && !nomap && align < CMA_MIN_ALIGNMENT)
		align = CMA_MIN_ALIGNMENT;

	prop = (const __be32 *)of_get_flat_dt_prop(node, "alloc-ranges", &len);
	if (prop) {
		if (len % t_len != 0) {
			pr_err("invalid alloc-ranges property in '%s', skipping node.\n", uname);
			return -EINVAL;
		}
		// Ranges are tried in the order listed and the first that fits wins. An empty list skips
		// the loop and leaves ret at -ENOMEM.
		for (; len >= t_len; len -= t_len) {
			phys_addr_t start = next_cell(dt_root_addr_cells, &prop);
			phys_addr_t end = start + next_cell(dt_root_size_cells, &prop);
			base = 0;
			ret = __reserved_mem_alloc_in_range(size, align, start, end, nomap, &base);
			if (ret == 0)
				break;
		}
	} else {
		// Without "alloc-ranges" the end of 0 tells the allocator to search anywhere.
		ret = early_init_dt_alloc_reserved_memory_arch(size, align, 0, 0, nomap, &base);
	}

	// Base 0 is treated as failure too, since the allocator uses 0 to say that nothing was found.
	if (ret || base == 0) {
		pr_err("failed to allocate memory for node '%s': size %lu MiB\n", uname, (unsigned long)(size / ONE_MIB));
		return -ENOMEM;
	}
	if (cma && dma_contiguous_early_fixup)
		dma_contiguous_early_fixup(base, (unsigned long)size);
	fdt_reserved_mem_save_node(node, uname, base, size);
	return 0;
}

// Offers a freshly filled entry to the handlers. The entry may still be copied to the allocated
// array or moved by the sort, so its address is not yet stable during setup.
void fdt_init_reserved_mem_node(struct reserved_mem *rmem)
{
	unsigned long node = rmem->fdt_node;
	bool nomap = flat_prop(node, "no-map");
	// Starting from -ENOENT keeps a region that no handler claims: it is a plain reservation, not
	// an error.
	int err = -ENOENT;

	for (int i = 0; i < NR_HANDLERS; i++) {
		struct rmem_handler h = handler(i);
		if (!h.setup || !of_flat_dt_is_compatible(node, h.compatible))
			continue;
		err = h.setup(rmem);
		if (err == 0) {
			pr_info("initialized node %s, compatible id %s\n", rmem->name, h.compatible);
			break;
		}
	}

	// A handler that matched but failed means nobody will manage the region, so its memory is
	// given back by the path that fits how it was taken.
	if (err && err != -ENOENT) {
		pr_info("node %s compatible matching fail\n", rmem->name);
		if (nomap)
			memblock_clear_nomap(rmem->base, rmem->size);
		else
			memblock_phys_free(rmem->base, rmem->size);
		return;
	}
	// The printed end is inclusive: base 0x80000000 with size 0x1000 ends at 0x80000fff.
	phys_addr_t end = rmem->base + rmem->size - 1;
	bool reusable = flat_prop(node, "reusable");
	pr_info("%pa..%pa (%lu KiB) %s %s %s\n", &rmem->base, &end, (unsigned long)(rmem->size / ONE_KIB),
		nomap ? "nomap" : "map", reusable ? "reusable" : "non-reusable", rmem->name ? rmem->name : "unknown");
}

// Replaces the static table by one sized to the count of the early scan. With nothing counted the
// static table stays, and the zero capacity makes fdt_reserved_mem_save_node refuse entries.
int alloc_reserved_mem_array(void)
{
	if (!total_reserved_mem_cnt)
		return 0;
	int ret;
	size_t alloc_size;
	if (__builtin_mul_overflow((size_t)total_reserved_mem_cnt, sizeof(struct reserved_mem), &alloc_size)) {
		ret = -EOVERFLOW;
	} else {
		struct reserved_mem *new_array = (struct reserved_mem *)memblock_alloc(alloc_size, SMP_CACHE_BYTES);
		if (new_array) {
			// The dynamic regions saved by the early scan must survive the switch, as the later
			// scan only adds "reg" nodes.
			memcpy(new_array, reserved_mem, (size_t)reserved_mem_count * sizeof(struct reserved_mem));
			memset(new_array + reserved_mem_count, 0,
			       (size_t)(total_reserved_mem_cnt - reserved_mem_count) * sizeof(struct reserved_mem));
			reserved_mem = new_array;
			return 0;
		}
		ret = -ENOMEM;
	}
	pr_err("Failed to allocate memory for reserved_mem array with err: %d\n", ret);
	// Dropping the count makes lookups find nothing instead of working from a partial table.
	reserved_mem_count = 0;
	return ret;
}

void __rmem_check_for_overlap(void)
{
	if (reserved_mem_count < 2)
		return;
	// Sorting by base brings neighbours together, so one pass over adjacent pairs is enough to
	// spot that an overlap exists. This only reports; no region is changed.
	sort(reserved_mem, (size_t)reserved_mem_count, sizeof(reserved_mem[0]), __rmem_cmp, nullptr);
	for (int i = 0; i < reserved_mem_count - 1; i++) {
		struct reserved_mem *this_ = &reserved_mem[i];
		struct reserved_mem *next = &reserved_mem[i + 1];
		// A region at 0x1000 of size 0x1000 ends at 0x2000: a next base of 0x1800 is reported, one
		// of 0x2000 merely touches and is not.
		if (this_->base + this_->size > next->base) {
			phys_addr_t this_end = this_->base + this_->size;
			phys_addr_t next_end = next->base + next->size;
			pr_err("OVERLAP DETECTED!\n%s (%pa--%pa) overlaps with %s (%pa--%pa)\n", this_->name, &this_->base,
			       &this_end, next->name, &next->base, &next_end);
		}
	}
}

} // namespace

struct reserved_mem *reserved_mem = reserved_mem_array;
// Capacity of the table reserved_mem points to: first the static size, then the number of nodes
// counted by fdt_scan_reserved_mem.
int total_reserved_mem_cnt = MAX_RESERVED_REGIONS;
// Filled entries, packed from index 0; it must not exceed total_reserved_mem_cnt.
int reserved_mem_count;

// The node's cell counts have to equal the root's because entry_bytes and next_cell decode every
// child with the root's values. The length tests come before the reads so that a short property is
// not read past its end.
int __reserved_mem_check_root(unsigned long node)
{
	int len;
	const __be32 *prop = (const __be32 *)of_get_flat_dt_prop(node, "#size-cells", &len);
	if (!prop || len < 4 || be32_to_cpup(prop) != (u32)dt_root_size_cells)
		return -EINVAL;
	prop = (const __be32 *)of_get_flat_dt_prop(node, "#address-cells", &len);
	if (!prop || len < 4 || be32_to_cpup(prop) != (u32)dt_root_addr_cells)
		return -EINVAL;
	if (!flat_prop(node, "ranges"))
		return -EINVAL;
	return 0;
}

// Compares instead of subtracting, as a 64-bit difference would not fit the int result. Size and
// node offset break ties, so regions with the same base get a fixed order.
int __rmem_cmp(const void *a, const void *b)
{
	const struct reserved_mem *ra = (const struct reserved_mem *)a, *rb = (const struct reserved_mem *)b;
	if (ra->base != rb->base)
		return ra->base < rb->base ? -1 : 1;
	if (ra->size != rb->size)
		return ra->size < rb->size ? -1 : 1;
	if (ra->fdt_node != rb->fdt_node)
		return ra->fdt_node < rb->fdt_node ? -1 : 1;
	return 0;
}

int early_init_dt_alloc_reserved_memory_arch(phys_addr_t size, phys_addr_t align, phys_addr_t start,
					     phys_addr_t end, bool nomap, phys_addr_t *res_base)
{
	// Zero stands for "no preference" in both arguments: no upper limit for end, 64 bytes for
	// align.
	end = !end ? MEMBLOCK_ALLOC_ANYWHERE : end;
	align = !align ? DEFAULT_RESERVED_ALIGN : align;
	phys_addr_t base = memblock_phys_alloc_range(size, align, start, end);
	if (!base)
		return -ENOMEM;
	if (nomap) {
		int err = memblock_mark_nomap(base, size);
		if (err) {
			// The memory went back: the caller must not record it.
			memblock_phys_free(base, size);
			*res_base = 0;
			return err;
		}
	}
	*res_base = base;
	return 0;
}

void fdt_reserved_mem_save_node(unsigned long node, const char *uname, phys_addr_t base, phys_addr_t size)
{
	// Guards the array bound. The region stays reserved in memblock, but without an entry no
	// device can look it up.
	if (reserved_mem_count == total_reserved_mem_cnt) {
		pr_err("not enough space for all defined regions.\n");
		return;
	}
	struct reserved_mem *rmem = &reserved_mem[reserved_mem_count];
	rmem->fdt_node = node;
	// Only the pointer is stored, and the scans pass names that lie inside the device-tree blob,
	// so the blob must stay mapped while the table is in use.
	rmem->name = uname;
	rmem->base = base;
	rmem->size = size;
	// Setup runs before the count grows, so the entry is not yet visible to lookups.
	fdt_init_reserved_mem_node(rmem);
	reserved_mem_count++;
}

int fdt_scan_reserved_mem(void)
{
	const void *fdt = initial_boot_params;
	int dynamic_nodes[MAX_RESERVED_REGIONS];
	int dynamic_nodes_cnt = 0, count = 0;
	int node = fdt_path_offset(fdt, "/reserved-memory");
	if (node < 0)
		return -ENODEV;
	if (__reserved_mem_check_root((unsigned long)node) != 0) {
		pr_err("Reserved memory: unsupported node format, ignoring\n");
		return -EINVAL;
	}

	int child;
	fdt_for_each_subnode(child, fdt, node) {
		if (!of_fdt_device_is_available(fdt, (unsigned long)child))
			continue;
		const char *uname = fdt_get_name(fdt, child, nullptr);
		if (!uname)
			continue;
		// Three outcomes matter: 0 counts a fixed region, -ENOENT may mean a dynamic one, and
		// anything else drops the node.
		int err = __reserved_mem_reserve_reg((unsigned long)child, uname);
		if (!err)
			count++;
		// Dynamic regions are placed once every fixed one is reserved.
		if (err == -ENOENT && flat_prop((unsigned long)child, "size")) {
			if (dynamic_nodes_cnt >= MAX_RESERVED_REGIONS) {
				pr_err("too many defined dynamic regions, skip '%s'\n", uname);
				continue;
			}
			dynamic_nodes[dynamic_nodes_cnt++] = child;
		}
	}
	for (int i = 0; i < dynamic_nodes_cnt; i++) {
		child = dynamic_nodes[i];
		const char *uname = fdt_get_name(fdt, child, nullptr);
		if (!__reserved_mem_alloc_size((unsigned long)child, uname))
			count++;
	}
	// One slot per node, since the later scan records only the first "reg" entry: three fixed and
	// two dynamic nodes give a capacity of 5.
	total_reserved_mem_cnt = count;
	return 0;
}

void fdt_scan_reserved_mem_reg_nodes(void)
{
	const void *fdt = initial_boot_params;
	if (!fdt)
		return;
	int node = fdt_path_offset(fdt, "/reserved-memory");
	if (node < 0) {
		pr_info("Reserved memory: No reserved-memory node in the DT\n");
		return;
	}
	// Must come before any save below, because the capacity may by now be larger or smaller than
	// the static array.
	if (alloc_reserved_mem_array())
		return;
	if (__reserved_mem_check_root((unsigned long)node)) {
		pr_err("Reserved memory: unsupported node format, ignoring\n");
		return;
	}

	int t_len = entry_bytes();
	int child;
	fdt_for_each_subnode(child, fdt, node) {
		if (!of_fdt_device_is_available(fdt, (unsigned long)child))
			continue;
		int len;
		const __be32 *prop = (const __be32 *)of_get_flat_dt_prop((unsigned long)child, "reg", &len);
		if (!prop)
			continue;
		const char *uname = fdt_get_name(fdt, child, nullptr);
		if (!uname)
			continue;
		// An empty "reg" holds no entry to record.
		if (!t_len || len == 0 || len % t_len != 0) {
			pr_err("Reserved memory: invalid reg property in '%s', skipping node.\n", uname);
			continue;
		}
		// With 16-byte entries, a 48-byte "reg" logs 48 / 16 - 1 = 2 ignored regions. The early
		// scan has still reserved them.
		if (len > t_len)
			pr_warn("%s() ignores %d regions in node '%s'\n", __func__, len / t_len - 1, uname);
		phys_addr_t base = next_cell(dt_root_addr_cells, &prop);
		phys_addr_t size = next_cell(dt_root_size_cells, &prop);
		if (size)
			fdt_reserved_mem_save_node((unsigned long)child, uname, base, size);
	}
	// Sorts the table, so it has to wait until the last entry is saved.
	__rmem_check_for_overlap();
}

struct reserved_mem *of_reserved_mem_lookup(struct device_node *np)
{
	if (!np->path_component)
		return nullptr;
	// Regions are matched by the last path component, the same form of name the flat-tree scans
	// stored, because entries hold no device_node pointer.
	const char *name = kbasename_of(np);
	for (int i = 0; i < reserved_mem_count; i++)
		if (reserved_mem[i].name && !strcmp(reserved_mem[i].name, name))
			return &reserved_mem[i];
	return nullptr;
}

int of_reserved_mem_device_init_by_idx(struct device *dev, struct device_node *np, int idx)
{
	if (!np || !dev)
		return -EINVAL;
	struct device_node *target = of_parse_phandle(np, "memory-region", idx);
	if (!target)
		return -ENODEV;
	// A disabled region is not an error: the device goes on without it and no binding is recorded.
	if (!of_device_is_available(target)) {
		of_node_put(target);
		return 0;
	}
	struct reserved_mem *rmem = of_reserved_mem_lookup(target);
	// The entry found belongs to the table and not to the node, so the reference can go at once.
	of_node_put(target);
	if (!rmem || !rmem->ops || !rmem->ops->device_init)
		return -EINVAL;

	// Allocated before device_init runs, so that running out of memory leaves no initialised
	// device to undo.
	struct rmem_assigned_device *rd = (struct rmem_assigned_device *)kmalloc(sizeof(*rd), GFP_KERNEL);
	if (!rd)
		return -ENOMEM;
	int ret = rmem->ops->device_init(rmem, dev);
	if (ret == 0) {
		rd->dev = dev;
		rd->rmem = rmem;
		{
			mutex_guard g(&of_rmem_assigned_device_mutex);
			list_add(&rd->list, &of_rmem_assigned_device_list);
		}
		printk(KERN_INFO "%s: assigned reserved memory node %s\n", dev_name(dev), rmem->name);
	} else {
		kfree(rd);
	}
	return ret;
}

int of_reserved_mem_device_init_by_name(struct device *dev, struct device_node *np, const char *name)
{
	int idx = of_property_match_string(np, "memory-region-names", name);
	return of_reserved_mem_device_init_by_idx(dev, np, idx);
}

// Matching records move to a private list under the mutex, and the callbacks then run without it.
// New bindings are added at the head and the move keeps that order, so the newest is released
// first.
void of_reserved_mem_device_release(struct device *dev)
{
	struct rmem_assigned_device *rd, *tmp;
	LIST_HEAD(release_list);
	{
		mutex_guard g(&of_rmem_assigned_device_mutex);
		list_for_each_entry_safe(rd, tmp, &of_rmem_assigned_device_list, list) {
			if (rd->dev == dev)
				list_move_tail(&rd->list, &release_list);
		}
	}
	list_for_each_entry_safe(rd, tmp, &release_list, list) {
		if (rd->rmem && rd->rmem->ops && rd->rmem->ops->device_release)
			rd->rmem->ops->device_release(rd->rmem, dev);
		kfree(rd);
	}
}

KERNEL_END
