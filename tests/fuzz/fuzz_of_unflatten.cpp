// Random and mutated blobs through the live-tree side: the reserved-memory
// scans (early and later), the unflattening, the alias scan, and on every
// node the path and phandle lookups, the property readers, address
// translation and the interrupt walk. Seeds are our own board trees
// (tests/fuzz/fuzz_of_unflatten/). A blob libfdt refuses must be refused by
// the unflattener too.
extern "C" {
#include <libfdt.h>
}
#include <cstdint>
#include <cstring>
#include <vector>
#include "board/board.h"
#include "morva/errno.h"
#include "morva/ioport.h"
#include "morva/memblock.h"
#include "morva/of.h"
#include "morva/of_address.h"
#include "morva/of_fdt.h"
#include "morva/of_irq.h"
#include "morva/of_reserved_mem.h"
#include "morva/slab.h"
#include "morva/sprintf.h"

namespace k = kernel;

namespace {

constexpr uint64_t RAM = 256ull << 20;
struct k::reserved_mem records[k::MAX_RESERVED_REGIONS];
volatile uint64_t sink;
void use(uint64_t v) { sink = sink + v; }

void *tree_alloc(k::u64 size, k::u64 align) { return k::kmalloc((size_t)size, GFP_KERNEL); }

void reset(void *mem)
{
	for (k::device_node *np = k::of_root; np; np = k::__of_find_all_nodes(np))
		k::__of_phandle_cache_inv_entry(np->phandle);
	while (!k::list_empty(&k::aliases_lookup)) {
		k::of_alias_entry *ap = list_first_entry(&k::aliases_lookup, k::of_alias_entry, link);
		k::list_del(&ap->link);
		k::kfree(ap);
	}
	k::of_root = k::of_chosen = k::of_aliases = k::of_stdout = nullptr;
	k::kfree(mem);
	k::memblock_remove(0, ~0ull);
	k::memblock_phys_free(0, ~0ull);
	k::memblock.bottom_up = false;
	k::reserved_mem = records;
	k::reserved_mem_count = 0;
	k::total_reserved_mem_cnt = k::MAX_RESERVED_REGIONS;
	k::initial_boot_params = nullptr;
}

void visit(k::device_node *np)
{
	char path[256];
	k::snprintf(path, sizeof(path), "%pOF", np);
	k::device_node *found = k::of_find_node_by_path(path);
	use((uintptr_t)found);
	k::of_node_put(found);
	if (np->phandle) {
		found = k::of_find_node_by_phandle(np->phandle);
		if (!found)
			__builtin_trap(); // every handle of the tree is found
		k::of_node_put(found);
	}
	for (k::property *pp = np->properties; pp; pp = pp->next) {
		const char *s;
		k::u32 v[4];
		use(k::of_property_read_string(np, pp->name, &s));
		use(k::of_property_count_strings(np, pp->name));
		use(k::of_property_read_variable_u32_array(np, pp->name, v, 1, 4));
		use((uint64_t)k::of_count_phandle_with_args(np, pp->name, "#clock-cells"));
	}
	for (int i = 0; i < 3; i++) {
		k::resource r;
		use(k::of_address_to_resource(np, i, &r));
		k::of_phandle_args irq;
		if (k::of_irq_parse_one(np, i, &irq) == 0) {
			if (irq.count < 0 || irq.count > k::MAX_PHANDLE_ARGS)
				__builtin_trap();
			k::of_node_put(irq.node);
		}
		k::of_phandle_args args;
		if (k::of_parse_phandle_with_args_map(np, "gpios", "gpio", i, &args) == 0)
			k::of_node_put(args.node);
	}
	use(k::of_device_is_available(np));
	use(k::of_dma_is_coherent(np));
	k::u32 out;
	use(k::of_map_id(np, 0x100, "msi-map", "msi-map-mask", nullptr, &out));
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	static bool ram_up = [] {
		board::ram_setup(board::ram_layout{1, {{0, RAM}}});
		return true;
	}();
	(void)ram_up;
	if (size < sizeof(struct fdt_header) || size > (1u << 20))
		return 0;
	std::vector<uint64_t> store((size + 7) / 8);
	void *fdt = store.data();
	memcpy(fdt, data, size);
	// The firmware's blob is trusted for its own totalsize.
	if (fdt_magic(fdt) == FDT_MAGIC && fdt_totalsize(fdt) > size)
		return 0;
	reset(nullptr);
	k::memblock_add(0, RAM);

	bool valid = fdt_check_header(fdt) == 0;
	if (k::early_init_dt_verify(fdt, 0x08000000)) {
		k::fdt_scan_reserved_mem();
		k::fdt_scan_reserved_mem_reg_nodes();
		if (k::reserved_mem_count > k::total_reserved_mem_cnt)
			__builtin_trap();
	}

	k::device_node *root = nullptr;
	void *mem = k::__unflatten_device_tree(fdt, nullptr, &root, tree_alloc, false);
	if (!valid && mem)
		__builtin_trap(); // a refused header is never unflattened
	if (mem) {
		k::of_root = root;
		k::of_alias_scan(tree_alloc);
		int n = 0;
		for (k::device_node *np = k::of_root; np && n < 2000; np = k::__of_find_all_nodes(np), n++)
			visit(np);
	}
	reset(mem);
	return 0;
}
