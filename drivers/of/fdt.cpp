// The flattened device tree: verification, the scans of set-up time
// (/chosen, memory, the usable-memory cap, reserved ranges), machine
// matching, the "stdout-path" early console, early address translation and
// the unflattening into the live tree. The blob itself is parsed by libfdt.
#define pr_fmt(fmt) "OF: fdt: " fmt
// libfdt first: in the hosted build it pulls in host headers, which must not
// see the kernel's macros.
extern "C" {
#include <libfdt.h>
}
#include "morva/of_fdt.h"
#include "morva/of.h"
#include "morva/of_reserved_mem.h"
#include "morva/mutex.h"
#include "morva/slab.h"
#include "morva/memblock.h"
#include "morva/printk.h"
#include "morva/panic.h"
#include "morva/string.h"
#include "morva/errno.h"
#include "morva/init.h"
#include "morva/crc32.h"
#include "morva/serial_core.h"
#include "asm/memory.h"

// Boot code hands a blob to early_init_dt_scan, which checks it, publishes it in
// initial_boot_params, and then runs the scans that feed the command line, the RAM disk range and
// memblock. The other flat-tree helpers read that same pointer, so they depend on verification
// having run first. Once memblock can allocate, unflatten_device_tree turns the blob into linked
// device_node and property records. Those records keep pointers into the blob for property names
// and values, so the blob has to stay in place as long as the tree does. Run-time callers reach
// the same unflattening through of_fdt_unflatten_tree, with kmalloc in place of memblock.
KERNEL_BEGIN

void *initial_boot_params;
// Physical address of the blob as it was handed over. unflatten_and_copy_device_tree redirects
// initial_boot_params to a copy but leaves this one alone, so the two need not describe the same
// memory after that.
phys_addr_t initial_boot_params_pa;
// Big-endian CRC over the blob's total size, seeded with all ones. early_init_dt_scan_chosen
// computes it again after blanking the seed, since the bytes have changed by then.
u32 of_fdt_crc32;
// The root's cell counts, in 32-bit cells per address and per size. They are stored as read, so
// code that walks root-level ranges has to pass root_cells_ok() first.
int dt_root_addr_cells = 1;
int dt_root_size_cells = 1;

// The four range variables and the flag are set together, and only when both initrd properties
// exist and describe a plausible range; otherwise they keep their previous values. The end is
// exclusive: start 0x8000000 and end 0x8400000 give a size of 0x400000.
phys_addr_t phys_initrd_start;
unsigned long phys_initrd_size;
unsigned long initrd_start;
unsigned long initrd_end;
int initrd_below_start_ok;

namespace {

// Negative means no /chosen node. Filled in by early_init_dt_scan_chosen and read by
// early_init_dt_check_for_usable_mem_range, which therefore has to run after it.
int chosen_node_offset = -1;

// Used only when the command line buffer is still empty after "bootargs" has been considered.
constexpr const char builtin_cmdline[] =
	"console=ttyAMA0,115200 kgdboc=ttyAMA0,115200 root=/dev/mmcblk0p2 rootfstype=ext4 rootwait";

u32 blob_totalsize(const void *blob) { return fdt_totalsize(blob); }

void fdt_update_crc(void)
{
	of_fdt_crc32 = crc32_be(~0u, (const u8 *)initial_boot_params, blob_totalsize(initial_boot_params));
}

// Cells of a property value as one number; only the last two cells count.
u64 dt_mem_next_cell(int s, const __be32 **cellp)
{
	const __be32 *p = *cellp;
	*cellp = p + s;
	// Decoding uses the saved p, because *cellp has already moved on to the next field. Calling
	// this for the address and then for the size walks one pair.
	return of_read_number(p, s);
}

// A string (or string list) property: its value when it ends in a NUL, else null
// (a malformed blob must not make us read past the property).
const char *fdt_string_prop(const void *fdt, int node, const char *name, int *lenp = nullptr)
{
	int len;
	const char *s = (const char *)fdt_getprop(fdt, node, name, &len);
	// libfdt stores a negative error in len when the property is missing, so the pointer test and
	// the len test both have to precede the index len - 1.
	if (!s || len <= 0 || s[len - 1] != '\0')
		return nullptr;
	// The length includes the final NUL and is written only on success; callers must not read it
	// after a null return.
	if (lenp)
		*lenp = len;
	return s;
}

// The root's cell counts come from the blob: anything outside 0..4 per count
// (or no cells at all) cannot describe a range, and reading it would walk off
// the property or overflow the pair arithmetic.
constexpr int MAX_ROOT_CELLS = 4;

// A cell value above INT_MAX turns negative when stored in the int counts, which is why the lower
// bound is tested too. The sum must be positive because the range loops advance by it: with zero
// cells they would never move forward.
bool root_cells_ok(void)
{
	return dt_root_addr_cells >= 0 && dt_root_addr_cells <= MAX_ROOT_CELLS && dt_root_size_cells >= 0 &&
	       dt_root_size_cells <= MAX_ROOT_CELLS && dt_root_addr_cells + dt_root_size_cells > 0;
}

int chosen_offset(const void *fdt)
{
	int off = fdt_path_offset(fdt, "/chosen");
	if (off < 0)
		off = fdt_path_offset(fdt, "/chosen@0");
	return off;
}

} // namespace

// A rejected blob leaves the globals untouched. The pointer has to be stored before the last two
// calls, as both the CRC and the root scan read initial_boot_params rather than taking an
// argument.
bool early_init_dt_verify(void *dt_virt, phys_addr_t dt_phys)
{
	if (!dt_virt)
		return false;
	if (fdt_check_header(dt_virt))
		return false;
	initial_boot_params = dt_virt;
	initial_boot_params_pa = dt_phys;
	fdt_update_crc();
	early_init_dt_scan_root();
	return true;
}

int early_init_dt_scan_root(void)
{
	const void *fdt = initial_boot_params;
	int node = fdt_path_offset(fdt, "/");
	if (node < 0)
		return -ENODEV;
	// Reset to the defaults first, so that a root without these properties does not keep the
	// counts of a blob verified earlier.
	dt_root_size_cells = 1;
	dt_root_addr_cells = 1;
	int len;
	const __be32 *prop = (const __be32 *)fdt_getprop(fdt, node, "#size-cells", &len);
	if (prop && len >= 4)
		dt_root_size_cells = (int)be32_to_cpup(prop);
	prop = (const __be32 *)fdt_getprop(fdt, node, "#address-cells", &len);
	if (prop && len >= 4)
		dt_root_addr_cells = (int)be32_to_cpup(prop);
	return 0;
}

// Fills cmdline, which must hold COMMAND_LINE_SIZE bytes. The buffer is not cleared here: text
// already in it survives when there are no usable "bootargs", and the built-in line is then not
// used.
int early_init_dt_scan_chosen(char *cmdline)
{
	void *fdt = initial_boot_params;
	int node = chosen_offset(fdt);
	int len;
	// A later blob without /chosen must not inherit an earlier offset.
	chosen_node_offset = node >= 0 ? node : -1;
	if (node >= 0) {

		// Initial RAM disk.
		const __be32 *p = (const __be32 *)fdt_getprop(fdt, node, "morva,initrd-start", &len);
		if (p) {
			// The property length picks the width: 4 bytes are read as one cell, 8 bytes as a
			// 64-bit address.
			u64 start = of_read_number(p, len / 4);
			p = (const __be32 *)fdt_getprop(fdt, node, "morva,initrd-end", &len);
			if (p) {
				u64 end = of_read_number(p, len / 4);
				// The size is 32-bit: a longer range would be recorded
				// truncated, so it cannot be the RAM disk.
				if (end >= start && end - start <= ~0ul) {
					phys_initrd_start = start;
					phys_initrd_size = (unsigned long)(end - start);
					initrd_start = __phys_to_virt(start);
					initrd_end = __phys_to_virt(end);
					initrd_below_start_ok = 1;
				}
			}
		}

		// The seed is not credited yet (no entropy pool): it still goes from
		// the blob so nothing later can read it back.
		const void *rng = fdt_getprop(fdt, node, "rng-seed", &len);
		if (rng && len > 0) {
			// The property is overwritten with NOP tags in place, so nothing in the blob moves and
			// the node offset stays valid for the "bootargs" lookup below.
			fdt_nop_property(fdt, node, "rng-seed");
			fdt_update_crc();
		}

		const char *args = (const char *)fdt_getprop(fdt, node, "bootargs", &len);
		// len counts the terminating NUL, so "quiet" has len 6 and is copied as five characters
		// plus the NUL. Bounding the copy by len also keeps it inside a property that lacks its
		// NUL.
		if (args && len > 0)
			sized_strscpy(cmdline, args, (size_t)(len < COMMAND_LINE_SIZE ? len : COMMAND_LINE_SIZE));
	}
	if (!cmdline[0])
		sized_strscpy(cmdline, builtin_cmdline, COMMAND_LINE_SIZE);
	return 0;
}

// A node without "status" counts as available, while a malformed "status" counts as unavailable.
// The raw lookup comes first because fdt_string_prop returns null for both cases.
bool of_fdt_device_is_available(const void *blob, unsigned long node)
{
	int len;
	const char *raw = (const char *)fdt_getprop(blob, (int)node, "status", &len);
	if (!raw)
		return true;
	const char *status = fdt_string_prop(blob, (int)node, "status");
	if (!status)
		return false;
	return !strcmp(status, "ok") || !strcmp(status, "okay");
}

// Looks at direct children of the root only. The result is 1 once a non-empty range has been
// passed on, even if early_init_dt_add_memory_arch then drops it for being too small or too low.
int early_init_dt_scan_memory(void)
{
	const void *fdt = initial_boot_params;
	int found_memory = 0;
	int node;
	if (!root_cells_ok()) {
		pr_err("bad root cell counts %d/%d, memory nodes ignored\n", dt_root_addr_cells, dt_root_size_cells);
		return 0;
	}
	fdt_for_each_subnode(node, fdt, 0) {
		const char *type = fdt_string_prop(fdt, node, "device_type");
		if (!type || strcmp(type, "memory") != 0)
			continue;
		if (!of_fdt_device_is_available(fdt, (unsigned long)node))
			continue;
		int l;
		// When present, this property replaces "reg" entirely; the two are not merged.
		const __be32 *reg = (const __be32 *)fdt_getprop(fdt, node, "morva,usable-memory", &l);
		if (!reg)
			reg = (const __be32 *)fdt_getprop(fdt, node, "reg", &l);
		if (!reg)
			continue;
		const __be32 *endp = reg + (l / (int)sizeof(__be32));
		bool hotpluggable = fdt_getprop(fdt, node, "hotpluggable", nullptr) != nullptr;
		int pair = dt_root_addr_cells + dt_root_size_cells;
		// Stops when fewer cells remain than one full pair, so a truncated last entry is ignored.
		// With one address and one size cell, a 20-byte property has 5 cells, giving two pairs and
		// one cell left over.
		while (endp - reg >= pair) {
			u64 base = dt_mem_next_cell(dt_root_addr_cells, &reg);
			u64 size = dt_mem_next_cell(dt_root_size_cells, &reg);
			// Both cells have been consumed by now, so continue moves on to the next pair.
			if (size == 0)
				continue;
			early_init_dt_add_memory_arch(base, size);
			found_memory = 1;
			if (!hotpluggable)
				continue;
			if (memblock_mark_hotplug(base, size))
				pr_warn("failed to mark hotplug range 0x%llx - 0x%llx\n", (unsigned long long)base,
					(unsigned long long)(base + size));
		}
	}
	return found_memory;
}

// Shrinks the range inwards to whole 4096-byte pages and cuts off what lies below PHYS_OFFSET
// before handing it to memblock.
void early_init_dt_add_memory_arch(u64 base, u64 size)
{
	const u64 phys_offset = PHYS_OFFSET;
	// The range ends before the next page boundary, so no whole page fits. Rejecting it here also
	// keeps the subtraction below from wrapping around.
	if (size < 4096 - (base & 4095)) {
		pr_warn("Ignoring memory block 0x%llx - 0x%llx\n", (unsigned long long)base,
			(unsigned long long)(base + size));
		return;
	}
	// Base 0x1800 with size 0x3000 loses 0x800 at the front, giving base 0x2000 and size 0x2800;
	// masking the size then leaves 0x2000, so the range is 0x2000 to 0x4000.
	if (base & 4095) {
		size -= 4096 - (base & 4095);
		base = (base + 4095) & ~(u64)4095;
	}
	size &= ~(u64)4095;
	if (base + size < phys_offset) {
		pr_warn("Ignoring memory block 0x%llx - 0x%llx\n", (unsigned long long)base,
			(unsigned long long)(base + size));
		return;
	}
	if (base < phys_offset) {
		pr_warn("Ignoring memory range 0x%llx - 0x%llx\n", (unsigned long long)base,
			(unsigned long long)phys_offset);
		// The size must be reduced before base is overwritten, since the difference is taken from
		// the old base.
		size -= phys_offset - base;
		base = phys_offset;
	}
	memblock_add(base, size);
}

// Panics instead of returning null. memblock hands out zeroed memory. The signature matches the
// dt_alloc callback of __unflatten_device_tree.
void *early_init_dt_alloc_memory_arch(u64 size, u64 align)
{
	void *ptr = memblock_alloc_try_nid(size, align, MEMBLOCK_LOW_LIMIT, MEMBLOCK_ALLOC_ANYWHERE, NUMA_NO_NODE);
	if (!ptr)
		panic("%s: Failed to allocate %llu bytes align=0x%llx\n", __func__, (unsigned long long)size,
		      (unsigned long long)align);
	return ptr;
}

namespace {

// Applies up to two ranges: the first becomes the cap on memory, the second is added on top.
// Entries absent from the property stay zero.
void early_init_dt_check_for_usable_mem_range(void)
{
	const void *fdt = initial_boot_params;
	if (chosen_node_offset < 0)
		return;
	int len;
	const __be32 *prop = (const __be32 *)fdt_getprop(fdt, chosen_node_offset, "morva,usable-memory-range", &len);
	if (!prop || !root_cells_ok())
		return;
	int pair = dt_root_addr_cells + dt_root_size_cells;
	if (len % pair)
		return;
	const __be32 *endp = prop + len / 4;
	u64 base[2] = {0, 0}, size[2] = {0, 0};
	for (int i = 0; i < 2 && endp - prop >= pair; i++) {
		base[i] = dt_mem_next_cell(dt_root_addr_cells, &prop);
		size[i] = dt_mem_next_cell(dt_root_size_cells, &prop);
	}
	// The cap drops memory outside the first range, so the second range has to be added after it;
	// the other way round it would be cut away again.
	memblock_cap_memory_range(base[0], size[0]);
	if (size[1])
		memblock_add(base[1], size[1]);
}

} // namespace

// The order matters: the first scan records the /chosen offset, the second registers memory, and
// the third trims what has been registered.
void early_init_dt_scan_nodes(void)
{
	early_init_dt_scan_chosen(boot_command_line);
	early_init_dt_scan_memory();
	early_init_dt_check_for_usable_mem_range();
}

bool early_init_dt_scan(void *dt_virt, phys_addr_t dt_phys)
{
	if (!early_init_dt_verify(dt_virt, dt_phys))
		return false;
	early_init_dt_scan_nodes();
	return true;
}

void early_init_fdt_scan_reserved_mem(void)
{
	if (!initial_boot_params)
		return;
	fdt_scan_reserved_mem();
	// Walks the blob's memory reservation block, which has no count: an entry of size zero or a
	// libfdt error ends it.
	for (int n = 0;; n++) {
		uint64_t base, size;
		if (fdt_get_mem_rsv(initial_boot_params, n, &base, &size) < 0 || !size)
			break;
		memblock_reserve(base, size);
	}
}

void early_init_fdt_reserve_self(void)
{
	if (!initial_boot_params)
		return;
	// Uses the physical address from early_init_dt_verify, because memblock works on physical
	// ranges.
	memblock_reserve(initial_boot_params_pa, blob_totalsize(initial_boot_params));
}

// Keeps at most the first limit entries of the memory node's "reg". With one address and one size
// cell an entry is 8 bytes, so limit 2 cuts a 24-byte property to 16. A shorter property is left
// alone.
void of_fdt_limit_memory(int limit)
{
	void *fdt = initial_boot_params;
	int memory = fdt_path_offset(fdt, "/memory");
	if (memory <= 0)
		return;
	if (!root_cells_ok() || limit <= 0)
		return;
	int len;
	const void *val = fdt_getprop(fdt, memory, "reg", &len);
	int cell_size = (int)sizeof(u32) * (dt_root_addr_cells + dt_root_size_cells);
	if (val && len > limit * cell_size)
		fdt_setprop(fdt, memory, "reg", val, cell_size * limit);
}

// Returns the 1-based position of compat in the node's list, or 0 for no match, so a lower
// non-zero score is a more specific match. In the list "a,b", "c,d", looking for "c,d" scores 2.
int of_fdt_is_compatible(const void *blob, unsigned long node, const char *compat)
{
	int cplen;
	const char *cp = (const char *)fdt_getprop(blob, (int)node, "compatible", &cplen);
	if (!cp)
		return 0;
	int score = 0;
	while (cplen > 0) {
		score++;
		// strnlen stays within the property. When it reaches cplen the last string has no NUL, and
		// the l < cplen test then keeps strcasecmp from running past the end.
		int l = (int)strnlen(cp, (size_t)cplen);
		if (l < cplen && strcasecmp(cp, compat) == 0)
			return score;
		l++;
		cp += l;
		cplen -= l;
	}
	return 0;
}

int of_flat_dt_is_compatible(unsigned long node, const char *compat)
{
	return of_fdt_is_compatible(initial_boot_params, node, compat);
}

const char *of_flat_dt_get_machine_name(void)
{
	unsigned long dt_root = of_get_flat_dt_root();
	const char *name = fdt_string_prop(initial_boot_params, (int)dt_root, "model");
	if (!name)
		name = fdt_string_prop(initial_boot_params, (int)dt_root, "compatible");
	return name ? name : "<unknown>";
}

namespace {

// The lowest non-zero position of any of compat in the root's list.
int of_flat_dt_match(unsigned long node, const char *const *compat)
{
	unsigned int best = 0;
	if (!compat)
		return 0;
	for (; *compat; compat++) {
		unsigned int tmp = (unsigned int)of_fdt_is_compatible(initial_boot_params, node, *compat);
		if (tmp && (best == 0 || tmp < best))
			best = tmp;
	}
	return (int)best;
}

} // namespace

// get_next_compat yields one machine's data per call, stores its compatible list through the
// pointer, and ends the walk by returning null. The machine whose list matches earliest in the
// root's "compatible" wins; default_match is returned when none matches.
const void *of_flat_dt_match_machine(const void *default_match,
				     const void *(*get_next_compat)(const char *const **compat))
{
	const void *data = nullptr;
	const void *best_data = default_match;
	const char *const *compat;
	unsigned long dt_root = of_get_flat_dt_root();
	// Larger than any list position, so the first real match replaces it. The comparison is
	// strict, so of two machines with equal scores the earlier one stays.
	unsigned int best_score = ~1u;

	while ((data = get_next_compat(&compat))) {
		unsigned int score = (unsigned int)of_flat_dt_match(dt_root, compat);
		if (score > 0 && score < best_score) {
			best_data = data;
			best_score = score;
		}
	}
	if (!best_data) {
		pr_err("\n unrecognized device tree list:\n[ ");
		int size;
		const char *prop = fdt_string_prop(initial_boot_params, (int)dt_root, "compatible", &size);
		if (prop) {
			while (size > 0) {
				pr_cont("'%s' ", prop);
				// The + 1 steps over the NUL as well, so size reaches 0 after the last string.
				int l = (int)strnlen(prop, (size_t)size) + 1;
				size -= l;
				prop += l;
			}
		}
		pr_cont("]\n\n");
		return nullptr;
	}
	pr_info("Machine model: %s\n", of_flat_dt_get_machine_name());
	return best_data;
}

// Visits nodes in blob order, the root at depth 0, until the callback returns non-zero; that value
// is passed back. The callback gets node offsets, not pointers.
int of_scan_flat_dt(int (*it)(unsigned long node, const char *uname, int depth, void *data), void *data)
{
	const void *blob = initial_boot_params;
	if (!blob)
		return 0;
	int depth = -1, rc = 0;
	// Starting from offset -1 and depth -1 makes the first step land on the root. Leaving the root
	// takes depth below zero again, which ends the loop.
	for (int offset = fdt_next_node(blob, -1, &depth); offset >= 0 && depth >= 0 && !rc;
	     offset = fdt_next_node(blob, offset, &depth)) {
		const char *pathp = fdt_get_name(blob, offset, nullptr);
		rc = it((unsigned long)offset, pathp, depth, data);
	}
	return rc;
}

int of_scan_flat_dt_subnodes(unsigned long parent, int (*it)(unsigned long node, const char *uname, void *data),
			     void *data)
{
	const void *blob = initial_boot_params;
	int node;
	fdt_for_each_subnode(node, blob, (int)parent) {
		const char *pathp = fdt_get_name(blob, node, nullptr);
		int rc = it((unsigned long)node, pathp, data);
		if (rc)
			return rc;
	}
	return 0;
}

// libfdt offsets count from the start of the structure block, where the root node comes first.
unsigned long of_get_flat_dt_root(void) { return 0; }

// Returns a pointer into the blob itself, with values still big-endian; it must not be freed.
const void *of_get_flat_dt_prop(unsigned long node, const char *name, int *size)
{
	return fdt_getprop(initial_boot_params, (int)node, name, size);
}

int of_get_flat_dt_subnode_by_name(unsigned long node, const char *uname)
{
	return fdt_subnode_offset(initial_boot_params, (int)node, uname);
}

u32 of_get_flat_dt_phandle(unsigned long node) { return fdt_get_phandle(initial_boot_params, (int)node); }

int early_init_dt_scan_chosen_stdout(void)
{
	const void *fdt = initial_boot_params;
	if (!fdt)
		return -ENOENT;
	int offset = chosen_offset(fdt);
	if (offset < 0)
		return -ENOENT;
	int l;
	const char *p = (const char *)fdt_getprop(fdt, offset, "stdout-path", &l);
	if (!p)
		p = (const char *)fdt_getprop(fdt, offset, "morva,stdout-path", &l);
	if (!p || l <= 0)
		return -ENOENT;
	if (p[l - 1] != '\0')
		return -ENOENT;    // not a string: nothing to resolve

	// "serial0:115200n8" splits at the colon: l becomes 7 for the path "serial0" and options
	// points at "115200n8". Without a colon q rests on the NUL and options is null.
	const char *q = strchrnul(p, ':');
	const char *options = *q != '\0' ? q + 1 : nullptr;
	l = (int)(q - p);

	// The path is not NUL-terminated at the colon, hence the lookup by length. A name without a
	// leading slash is resolved through /aliases by libfdt.
	offset = fdt_path_offset_namelen(fdt, p, l);
	if (offset < 0) {
		pr_warn("earlycon: stdout-path %.*s not found\n", l, p);
		return 0;
	}
	for (const earlycon_id *match = earlycon_table_begin(); match < earlycon_table_end(); match++) {
		if (!match->compatible[0])
			continue;
		if (fdt_node_check_compatible(fdt, offset, match->compatible))
			continue;
		// An already registered console counts as success; any other error moves on to the next
		// matching table entry.
		int ret = of_setup_earlycon(match, (unsigned long)offset, options);
		if (!ret || ret == -EALREADY)
			return 0;
	}
	return -ENODEV;
}

// ---------------------------------------------------------------------------
// Early address translation (default bus only).

namespace {

constexpr int OF_MAX_ADDR_CELLS = 4;

// Missing or short properties fall back to the root's counts. The results are unchecked, so
// callers follow up with cells_ok.
void parent_cells(const void *blob, int parent, int *na, int *ns)
{
	int len;
	const __be32 *p = (const __be32 *)fdt_getprop(blob, parent, "#address-cells", &len);
	*na = p && len >= 4 ? (int)be32_to_cpup(p) : dt_root_addr_cells;
	p = (const __be32 *)fdt_getprop(blob, parent, "#size-cells", &len);
	*ns = p && len >= 4 ? (int)be32_to_cpup(p) : dt_root_size_cells;
}

// Sizes are bounded like addresses: a huge count would overflow the entry
// length of "ranges" and read far past it.
bool cells_ok(int na, int ns) { return na > 0 && na <= OF_MAX_ADDR_CELLS && ns > 0 && ns <= OF_MAX_ADDR_CELLS; }

// Writes value into the low cells of addr (na cells), the rest zeroed.
void set_addr(__be32 *addr, int na, u64 value)
{
	for (int i = 0; i < OF_MAX_ADDR_CELLS; i++)
		addr[i] = 0;
	// The cells are big-endian, hence the swap. With two cells, 0x3f201000 becomes a high cell of
	// 0 and a low cell of 0x3f201000; with one cell the upper 32 bits are dropped.
	if (na >= 2) {
		addr[na - 2] = __builtin_bswap32((u32)(value >> 32));
		addr[na - 1] = __builtin_bswap32((u32)value);
	} else {
		addr[0] = __builtin_bswap32((u32)value);
	}
}

} // namespace

// Takes the first "reg" address and carries it up through each bus's "ranges" to the root. Returns
// OF_BAD_ADDR when a bus on the way has no "ranges", or has none that covers the address.
u64 of_flat_dt_translate_address(unsigned long node)
{
	const void *blob = initial_boot_params;
	int offset = (int)node;
	__be32 addr[OF_MAX_ADDR_CELLS];
	int na, ns, pna, pns;

	int reglen;
	const __be32 *reg = (const __be32 *)fdt_getprop(blob, offset, "reg", &reglen);
	if (!reg) {
		pr_err("warning: device tree node '%s' has no address.\n", fdt_get_name(blob, offset, nullptr));
		return OF_BAD_ADDR;
	}
	int parent = fdt_parent_offset(blob, offset);
	if (parent < 0)
		return OF_BAD_ADDR;
	parent_cells(blob, parent, &na, &ns);
	if (!cells_ok(na, ns)) {
		pr_err("Bad cell count for %s\n", fdt_get_name(blob, offset, nullptr));
		return OF_BAD_ADDR;
	}
	if (reglen < na * 4)
		return OF_BAD_ADDR;    // too short for one address
	memcpy(addr, reg, (size_t)na * 4);

	for (;;) {
		offset = parent;
		parent = fdt_parent_offset(blob, offset);
		// offset is now the root, so addr is already in the root's address space. This is the
		// loop's only successful exit.
		if (parent < 0)
			return of_read_number(addr, na);
		parent_cells(blob, parent, &pna, &pns);
		if (!cells_ok(pna, pns)) {
			pr_err("Bad cell count for %s\n", fdt_get_name(blob, offset, nullptr));
			return OF_BAD_ADDR;
		}
		int rlen;
		const __be32 *ranges = (const __be32 *)fdt_getprop(blob, offset, "ranges", &rlen);
		if (!ranges)
			return OF_BAD_ADDR;
		u64 value = of_read_number(addr, na);
		u64 off = 0;
		// An empty "ranges" means the bus maps one to one, so the whole address becomes the offset
		// from a parent base of 0.
		if (rlen == 0) {
			off = value;
			set_addr(addr, pna, 0);
		} else {
			// An entry holds the child base (na cells), the parent base (pna cells) and the size
			// (ns cells).
			int rone = na + pna + ns;
			rlen /= 4;
			bool found = false;
			for (; rlen >= rone; rlen -= rone, ranges += rone) {
				u64 cp = of_read_number(ranges, na);
				u64 s = of_read_number(ranges + na + pna, ns);
				// Written as value - cp < s rather than value < cp + s, so a range that ends at
				// the top of the address space cannot overflow the sum.
				if (value >= cp && value - cp < s) {
					off = value - cp;
					found = true;
					break;
				}
			}
			if (!found)
				return OF_BAD_ADDR;
			u64 parent_addr = of_read_number(ranges + na, pna);
			set_addr(addr, pna, parent_addr);
		}
		// With child base 0, parent base 0x3f000000 and size 0x1000000, the address 0x201000 gives
		// off 0x201000 and the result 0x3f201000.
		set_addr(addr, pna, of_read_number(addr, pna) + off);
		// The parent's cell counts describe the address from here on, as the next round treats the
		// parent as the child bus.
		na = pna;
		ns = pns;
	}
}

// ---------------------------------------------------------------------------
// Unflattening: two passes over the blob, the first only sizing the records,
// the second filling one zeroed block.

DEFINE_MUTEX(of_fdt_unflatten_mutex);

namespace {

// The tree used when the firmware passes none: a root without properties.
constexpr u8 dtb_empty_root[] = {
	0xd0, 0x0d, 0xfe, 0xed, 0x00, 0x00, 0x00, 0x48, 0x00, 0x00, 0x00, 0x38, 0x00, 0x00, 0x00, 0x48,
	0x00, 0x00, 0x00, 0x28, 0x00, 0x00, 0x00, 0x11, 0x00, 0x00, 0x00, 0x10, 0x00, 0x00, 0x00, 0x00,
	0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x10, // header
	0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, // reservations end
	0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, // BEGIN_NODE ""
	0x00, 0x00, 0x00, 0x02, 0x00, 0x00, 0x00, 0x09, // END_NODE, END
};
static_assert(sizeof(dtb_empty_root) == 72);

constexpr int FDT_MAX_DEPTH = 64;
constexpr u32 END_MARKER = 0xdeadbeef;
// __unflatten_device_tree rounds the block size with a literal 3, so that mask has to change along
// with this value.
constexpr unsigned long RECORD_ALIGN = 4;
static_assert(alignof(struct device_node) <= RECORD_ALIGN && alignof(struct property) <= RECORD_ALIGN);

// Carves size bytes from the block at *mem; the dry run only counts (its
// block starts at address 0 and is never touched).
void *unflatten_dt_alloc(unsigned long *mem, unsigned long size)
{
	*mem = (*mem + RECORD_ALIGN - 1) & ~(RECORD_ALIGN - 1);
	// Rounds up before carving, so 0x1001 becomes 0x1004. Both passes must make the same requests
	// in the same order, or the block sized by the first will not fit the second.
	void *res = (void *)*mem;
	*mem += size;
	return res;
}

u32 first_cell(const void *val) { return be32_to_cpup((const __be32 *)val); }

// Appends the node's properties in blob order and adds a "name" property if the blob has none. In
// the dry run np is not a real record and must not be dereferenced.
void populate_properties(const void *blob, int offset, unsigned long *mem, struct device_node *np,
			 const char *nodename, bool dryrun)
{
	struct property **pprev = dryrun ? nullptr : &np->properties;
	bool has_name = false;
	int cur;
	for (cur = fdt_first_property_offset(blob, offset); cur >= 0; cur = fdt_next_property_offset(blob, cur)) {
		const char *pname;
		int sz;
		const void *val = fdt_getprop_by_offset(blob, cur, &pname, &sz);
		if (!val) {
			pr_warn("Cannot locate property at 0x%x\n", cur);
			continue;
		}
		if (!pname) {
			pr_warn("Cannot find property name at 0x%x\n", cur);
			continue;
		}
		if (!strcmp(pname, "name"))
			has_name = true;
		struct property *pp = (struct property *)unflatten_dt_alloc(mem, sizeof(struct property));
		if (dryrun)
			continue;
		// A handle shorter than one cell is not a handle.
		if (sz >= 4) {
			// Of "phandle" and "morva,phandle" the first non-zero value is kept, whereas
			// "ibm,phandle" overrides whatever is there.
			if ((!strcmp(pname, "phandle") || !strcmp(pname, "morva,phandle")) && !np->phandle)
				np->phandle = first_cell(val);
			if (!strcmp(pname, "ibm,phandle"))
				np->phandle = first_cell(val);
		}
		pp->name = const_cast<char *>(pname);
		pp->length = sz;
		pp->value = const_cast<void *>(val);
		*pprev = pp;
		// pprev points at the link to fill next. The last next stays null because the block was
		// zeroed beforehand.
		pprev = &pp->next;
	}

	if (has_name)
		return;
	// "name" from the unit name: after its last '/', up to its last '@'
	// when that comes later.
	int start = 0, at = -1, end = 0;
	// For "uart@3f201000", at is 4 and end is 13, so stop is 4 and len is 5: the four letters of
	// "uart" plus a NUL. The root's empty name gives len 1.
	for (; nodename[end]; end++) {
		if (nodename[end] == '/')
			start = end + 1;
		else if (nodename[end] == '@')
			at = end;
	}
	int stop = at >= start ? at : end;
	int len = stop - start + 1;
	struct property *pp = (struct property *)unflatten_dt_alloc(mem, sizeof(struct property) + (unsigned long)len);
	if (dryrun)
		return;
	pp->name = const_cast<char *>("name");
	pp->length = len;
	// The generated string sits directly behind its property record, which is why the allocation
	// above asked for len extra bytes.
	pp->value = pp + 1;
	memcpy(pp->value, nodename + start, (size_t)len - 1);
	((char *)pp->value)[len - 1] = 0;
	*pprev = pp;
}

// False (with the libfdt error in *err) when the node's name cannot be read.
bool populate_node(const void *blob, int offset, unsigned long *mem, struct device_node *dad,
		   struct device_node **pnp, bool dryrun, int *err)
{
	int len;
	const char *pathp = fdt_get_name(blob, offset, &len);
	if (!pathp) {
		*pnp = nullptr;
		*err = len;
		return false;
	}
	// The root's own path component is "/".
	bool root = !dad && !pathp[0];
	// The dry run places its first record at address 0, so the root's children also see a null dad
	// there. Testing for the empty name as well keeps their sizes equal in both passes.
	unsigned long namesz = root ? 2 : (unsigned long)len + 1;
	struct device_node *np = (struct device_node *)unflatten_dt_alloc(mem, sizeof(struct device_node) + namesz);
	if (!dryrun) {
		char *fn = (char *)(np + 1);
		memcpy(fn, root ? "/" : pathp, namesz);
		np->path_component = fn;
		of_node_init(np);
		if (dad) {
			np->parent = dad;
			// Pushing at the head needs no tail pointer but leaves siblings reversed until
			// reverse_nodes runs.
			np->sibling = dad->child;
			dad->child = np;
		}
	}
	populate_properties(blob, offset, mem, np, pathp, dryrun);
	if (!dryrun) {
		// Must follow populate_properties, which guarantees a "name" property, from the blob or
		// generated.
		np->name = (const char *)__of_get_property(np, "name", nullptr);
		if (!np->name)
			np->name = "<NULL>";
	}
	*pnp = np;
	return true;
}

// Children were pushed at the head of their parent's list: put them back
// in blob order, depth first.
void reverse_nodes(struct device_node *parent)
{
	if (!parent)
		return;
	// Recurse while the sibling links are still intact. The loop below then relinks this level: c,
	// b, a becomes a, b, c.
	for (struct device_node *child = parent->child; child; child = child->sibling)
		reverse_nodes(child);
	struct device_node *child = parent->child, *prev = nullptr;
	while (child) {
		struct device_node *next = child->sibling;
		child->sibling = prev;
		prev = child;
		child = next;
	}
	parent->child = prev;
}

// The bytes the records take (dry run, mem 0) or fill; a negative error
// when the walk fails.
long unflatten_dt_nodes(const void *blob, unsigned long mem, struct device_node *dad, struct device_node **nodepp)
{
	struct device_node *nps[FDT_MAX_DEPTH] = {};
	struct device_node *root = dad;
	const unsigned long base = mem;
	const bool dryrun = !mem;
	int offset, depth = 0, initial_depth = 0;

	if (nodepp)
		*nodepp = nullptr;
	// nps[depth] holds the parent of a node at that depth. With a dad, the walk starts one level
	// down so that the blob's root finds dad in its parent slot.
	if (dad)
		depth = initial_depth = 1;
	nps[depth] = dad;

	for (offset = 0; offset >= 0 && depth >= initial_depth; offset = fdt_next_node(blob, offset, &depth)) {
		// A node at depth d writes slot d + 1, so depth 62 fills the last slot, 63. Deeper nodes
		// are skipped, in both passes alike.
		if (WARN_ON_ONCE(depth >= FDT_MAX_DEPTH - 1))
			continue;
		int err;
		if (!populate_node(blob, offset, &mem, nps[depth], &nps[depth + 1], dryrun, &err)) {
			if (err < 0)
				return err;
			continue;
		}
		if (!dryrun && nodepp && !*nodepp)
			*nodepp = nps[depth + 1];
		if (!dryrun && !root)
			root = nps[depth + 1];
	}

	// libfdt reports the normal end of the structure block as NOTFOUND; other negative values are
	// real errors.
	if (offset < 0 && offset != -FDT_ERR_NOTFOUND) {
		pr_err("Error %d processing FDT\n", offset);
		return -EINVAL;
	}
	if (!dryrun)
		reverse_nodes(root);
	return (long)(mem - base);
}

// align is not used: kmalloc memory is already aligned at least as strictly as RECORD_ALIGN.
void *kernel_tree_alloc(u64 size, u64 align) { return kmalloc((size_t)size, GFP_KERNEL); }

} // namespace

// Places the whole tree in a single block from dt_alloc and returns that block, or null on
// failure. Nodes are not separate allocations, so none of them can be passed to kfree on its own.
void *__unflatten_device_tree(const void *blob, struct device_node *dad, struct device_node **mynodes,
			      void *(*dt_alloc)(u64 size, u64 align), bool detached)
{
	if (mynodes)
		*mynodes = nullptr;
	if (!blob)
		return nullptr;
	if (fdt_check_header(blob)) {
		pr_err("Invalid device tree blob header\n");
		return nullptr;
	}

	long size = unflatten_dt_nodes(blob, 0, dad, nullptr);
	if (size <= 0)
		return nullptr;
	// Rounding puts the marker on a 4-byte boundary: 1001 bytes become 1004, and 1008 are
	// allocated. The marker shows whether the second pass wrote past what the first one counted.
	size = (long)((size + 3) & ~3l);

	u8 *mem = (u8 *)dt_alloc((u64)size + 4, RECORD_ALIGN);
	if (!mem)
		return nullptr;
	memset(mem, 0, (size_t)size);
	__be32 marker = cpu_to_be32(END_MARKER);
	memcpy(mem + size, &marker, sizeof(marker));

	long ret = unflatten_dt_nodes(blob, (unsigned long)mem, dad, mynodes);

	memcpy(&marker, mem + size, sizeof(marker));
	if (be32_to_cpu(marker) != END_MARKER)
		pr_warn("End of tree marker overwritten: %08x\n", (unsigned int)be32_to_cpu(marker));
	if (ret <= 0)
		return nullptr;
	// Only the top node gets the flag. of_node_release then accepts its last put, and since
	// OF_DYNAMIC is not set here it returns without freeing, which suits records that share one
	// block.
	if (detached && mynodes && *mynodes)
		of_node_set_flag(*mynodes, OF_DETACHED);
	return mem;
}

void *of_fdt_unflatten_tree(const unsigned long *blob, struct device_node *dad, struct device_node **mynodes)
{
	// Serialises run-time unflattening; the boot path calls __unflatten_device_tree directly,
	// without the lock.
	mutex_guard g(&of_fdt_unflatten_mutex);
	return __unflatten_device_tree(blob, dad, mynodes, kernel_tree_alloc, true);
}

void unflatten_device_tree(void)
{
	const void *fdt = initial_boot_params;

	fdt_scan_reserved_mem_reg_nodes();

	// Without a firmware blob the empty root is used instead, so of_root still gets a node.
	// initial_boot_params stays null in that case, and the flat-tree helpers that test it keep
	// returning early.
	if (!fdt) {
		if (fdt_totalsize(dtb_empty_root) > sizeof(dtb_empty_root)) {
			pr_err("invalid size in dtb_empty_root\n");
			return;
		}
		of_fdt_crc32 = crc32_be(~0u, dtb_empty_root, fdt_totalsize(dtb_empty_root));
		void *copy = early_init_dt_alloc_memory_arch(sizeof(dtb_empty_root), 64);
		memcpy(copy, dtb_empty_root, sizeof(dtb_empty_root));
		fdt = copy;
	}

	__unflatten_device_tree(fdt, nullptr, &of_root, early_init_dt_alloc_memory_arch, false);
	of_alias_scan(early_init_dt_alloc_memory_arch);
}

// The copy has to come first: property names and values in the live tree point into whichever blob
// was unflattened, so they then refer to the memblock copy and not to the firmware's memory.
void unflatten_and_copy_device_tree(void)
{
	if (initial_boot_params) {
		u32 size = fdt_totalsize(initial_boot_params);
		void *dt = early_init_dt_alloc_memory_arch(size, 64);
		memcpy(dt, initial_boot_params, size);
		initial_boot_params = dt;
	}
	unflatten_device_tree();
}

KERNEL_END
