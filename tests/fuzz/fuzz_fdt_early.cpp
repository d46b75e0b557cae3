// The early device-tree scans over a fuzzed blob, in the order set-up runs
// them: verification and root cells, the machine match, /chosen, memory
// nodes and the usable-memory cap, the reservation block, then the flat-tree
// accessors and early address translation on every node. Seeds are our own
// board trees (tests/fuzz/fuzz_fdt_early/).
//
// The firmware's blob is trusted for its own totalsize (the kernel maps that
// much), so inputs shorter than their header claims are not fed. Memory
// registration is bounded: the boot arrays of memblock cannot grow this
// early, so a blob naming hundreds of banks would only exhaust them. The
// initial RAM disk's virtual addresses are plain arithmetic in the image
// (the range is checked against memory later), while the hosted board
// refuses __va outside its RAM: a pair outside RAM is dropped before the
// scan.
extern "C" {
#include <libfdt.h>
}
#include <cstdint>
#include <cstring>
#include <vector>
#include "morva/of_fdt.h"
#include "morva/of_reserved_mem.h"
#include "morva/memblock.h"
#include "morva/init.h"
#include "morva/errno.h"
#include "board/board.h"

namespace k = kernel;

namespace {

using kernel::u64;

constexpr int MAX_MEMORY_CELLS = 14;
constexpr int MAX_RESERVED = 50;

// Upper bound on the memory ranges the scans can add: one per cell of every
// candidate property of the root's children.
bool memory_bounded(const void *fdt)
{
	if (fdt_num_mem_rsv(fdt) > MAX_RESERVED)
		return false;
	int cells = 0, node, n = 0;
	fdt_for_each_subnode(node, fdt, 0) {
		if (++n > 4096)
			return false;
		int len;
		if (fdt_getprop(fdt, node, "reg", &len))
			cells += len / 4;
		if (fdt_getprop(fdt, node, "morva,usable-memory", &len))
			cells += len / 4;
		if (cells > MAX_MEMORY_CELLS)
			return false;
	}
	return true;
}

u64 cells_number(const void *p, int len)
{
	u64 v = 0;
	for (int i = 0; i + 4 <= len; i += 4)
		v = (v << 32) | fdt32_to_cpu(*(const fdt32_t *)((const char *)p + i));
	return v;
}

void drop_initrd_outside_ram(void *fdt)
{
	int node = fdt_path_offset(fdt, "/chosen");
	if (node < 0)
		node = fdt_path_offset(fdt, "/chosen@0");
	if (node < 0)
		return;
	int ls, le;
	const void *s = fdt_getprop(fdt, node, "morva,initrd-start", &ls);
	const void *e = fdt_getprop(fdt, node, "morva,initrd-end", &le);
	if (!s || !e)
		return;
	u64 start = cells_number(s, ls), end = cells_number(e, le);
	if (end >= start && !(board::phys_is_ram(start, 1) && board::phys_is_ram(end, 1)))
		fdt_nop_property(fdt, node, "morva,initrd-start");
}

const char *const c_2836[] = {"brcm,bcm2836", nullptr};
const char *const c_2835[] = {"brcm,bcm2835", "brcm,bcm2711", nullptr};
const char *const c_virt[] = {"morva,virt", "arm,vexpress", nullptr};
const char *const *const candidates[] = {c_2836, c_2835, c_virt};
int next_candidate;

const void *next_compat(const char *const **compat)
{
	if (next_candidate >= 3)
		return nullptr;
	*compat = candidates[next_candidate];
	return &candidates[next_candidate++];
}

volatile uint64_t sink;

int visit_node(unsigned long node, const char *uname, int depth, void *data)
{
	int *count = static_cast<int *>(data);
	if (++*count > 2000)
		return 1; // enough for one input
	if (uname)
		sink += strlen(uname);
	int len;
	const void *reg = k::of_get_flat_dt_prop(node, "reg", &len);
	if (reg && len > 0)
		sink += static_cast<const uint8_t *>(reg)[len - 1];
	sink += k::of_flat_dt_is_compatible(node, "arm,pl011");
	sink += k::of_fdt_device_is_available(k::initial_boot_params, node);
	sink += k::of_get_flat_dt_phandle(node);
	sink += k::of_flat_dt_translate_address(node);
	return 0;
}

int visit_child(unsigned long node, const char *uname, void *data)
{
	if (uname)
		sink += (uint64_t)k::of_get_flat_dt_subnode_by_name(k::of_get_flat_dt_root(), uname);
	return 0;
}

void reset_state()
{
	k::memblock_remove(0, ~0ull);
	k::memblock_phys_free(0, ~0ull);
	k::initial_boot_params = nullptr;
	k::boot_command_line[0] = '\0';
	k::phys_initrd_start = 0;
	k::phys_initrd_size = 0;
	k::initrd_start = k::initrd_end = 0;
	k::reserved_mem_count = 0;
	k::total_reserved_mem_cnt = k::MAX_RESERVED_REGIONS;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	// RAM is all of the board the scans need (no CPUs, no devices).
	static bool ram_up = [] {
		board::ram_setup(board::ram_layout{1, {{0, 256ull << 20}}});
		return true;
	}();
	(void)ram_up;
	if (size < sizeof(struct fdt_header) || size > (1u << 20))
		return 0;
	// 8-byte aligned and writable: the scans edit the blob in place.
	std::vector<uint64_t> store((size + 7) / 8);
	void *fdt = store.data();
	memcpy(fdt, data, size);
	if (fdt_magic(fdt) == FDT_MAGIC && fdt_totalsize(fdt) > size)
		return 0;
	if (fdt_check_header(fdt) == 0) {
		if (!memory_bounded(fdt))
			return 0;
		drop_initrd_outside_ram(fdt);
	}

	reset_state();
	if (!k::early_init_dt_verify(fdt, 0x08000000)) {
		if (k::initial_boot_params)
			__builtin_trap(); // a rejected blob must not be recorded
		return 0;
	}
	next_candidate = 0;
	sink += (uintptr_t)k::of_flat_dt_match_machine(nullptr, next_compat);
	sink += strlen(k::of_flat_dt_get_machine_name());
	k::early_init_dt_scan_nodes();
	if (strnlen(k::boot_command_line, COMMAND_LINE_SIZE) >= COMMAND_LINE_SIZE)
		__builtin_trap(); // the command line is always terminated
	k::early_init_fdt_scan_reserved_mem();
	// This program links no early consoles: the path is resolved and no
	// table entry matches.
	int ret = k::early_init_dt_scan_chosen_stdout();
	if (ret != 0 && ret != -ENOENT && ret != -ENODEV)
		__builtin_trap();
	// The early options of the command line the blob gave.
	k::parse_early_options(k::boot_command_line);

	int count = 0;
	k::of_scan_flat_dt(visit_node, &count);
	k::of_scan_flat_dt_subnodes(k::of_get_flat_dt_root(), visit_child, nullptr);
	k::of_fdt_limit_memory(1);

	reset_state();
	return 0;
}
