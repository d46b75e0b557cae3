// The live tree on a generated blob of 10,000 nodes: unflattening against a
// full libfdt walk of the same blob (every node and property), and path and
// phandle lookups against fdt_path_offset and fdt_node_offset_by_phandle.
extern "C" {
#include <libfdt.h>
}
#include <benchmark/benchmark.h>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace bench {
void *of_unflatten(const void *blob);
void of_free(void *mem);
void *of_install(const void *blob);
const void *of_lookup(const char *path);
const void *of_lookup_phandle(unsigned int handle);
} // namespace bench

namespace {

constexpr int BUSES = 100, DEVICES = 99; // 1 + 100 + 100 * 99 = 10,001 nodes

// A board-like tree: buses with "ranges", devices with compatible, reg,
// interrupts, status and a phandle each.
std::vector<unsigned char> make_blob(std::vector<std::string> *paths)
{
	// The 4 MiB buffer is scratch space whose size goes to fdt_create. libfdt writes through the
	// raw pointer below, so the vector must not grow or move before fdt_finish.
	std::vector<unsigned char> buf(4 << 20);
	void *fdt = buf.data();
	// The writer calls return 0 or a negative libfdt error. Aborting on the first one, such as
	// running out of space, keeps the benchmarks from timing a half-written tree.
	auto ok = [](int rc) {
		if (rc) {
			std::fprintf(stderr, "libfdt: %s\n", fdt_strerror(rc));
			std::abort();
		}
	};
	ok(fdt_create(fdt, (int)buf.size()));
	// libfdt's sequential writer insists on this order: the reserve map is closed before the first
	// node opens, and a node's properties come before its children.
	ok(fdt_finish_reservemap(fdt));
	ok(fdt_begin_node(fdt, ""));
	ok(fdt_property_u32(fdt, "#address-cells", 1));
	ok(fdt_property_u32(fdt, "#size-cells", 1));
	ok(fdt_property_string(fdt, "compatible", "bench,board"));
	// Handles start at 1 because 0 is not a valid phandle. Device d of bus b gets b * 99 + d + 1,
	// so they run from 1 to 9900 without gaps, which the phandle benchmarks rely on.
	unsigned int handle = 1;
	for (int b = 0; b < BUSES; b++) {
		char name[64];
		std::snprintf(name, sizeof(name), "bus@%x", 0x10000000 + b * 0x100000);
		ok(fdt_begin_node(fdt, name));
		ok(fdt_property_string(fdt, "compatible", "simple-bus"));
		ok(fdt_property_u32(fdt, "#address-cells", 1));
		ok(fdt_property_u32(fdt, "#size-cells", 1));
		// One cell each for child address, parent address and size, matching the cell counts of 1
		// set above. For b = 1, child address 0 maps to 0x10100000. The last device ends at
		// 0x63000, inside the 0x100000 window.
		fdt32_t ranges[3] = {cpu_to_fdt32(0), cpu_to_fdt32(0x10000000 + b * 0x100000), cpu_to_fdt32(0x100000)};
		ok(fdt_property(fdt, "ranges", ranges, sizeof(ranges)));
		for (int d = 0; d < DEVICES; d++) {
			char dev[64];
			std::snprintf(dev, sizeof(dev), "device@%x", d * 0x1000);
			ok(fdt_begin_node(fdt, dev));
			ok(fdt_property_string(fdt, "compatible", "bench,device"));
			fdt32_t reg[2] = {cpu_to_fdt32(d * 0x1000), cpu_to_fdt32(0x1000)};
			ok(fdt_property(fdt, "reg", reg, sizeof(reg)));
			fdt32_t irq[2] = {cpu_to_fdt32(1), cpu_to_fdt32(d)};
			ok(fdt_property(fdt, "interrupts", irq, sizeof(irq)));
			ok(fdt_property_string(fdt, "status", "okay"));
			ok(fdt_property_u32(fdt, "phandle", handle++));
			ok(fdt_end_node(fdt));
			// Takes d = 0, 11, ... 88, which is 9 devices per bus and 900 paths in all, spread
			// over the whole blob.
			if (paths && d % 11 == 0)
				paths->push_back(std::string("/") + name + "/" + dev);
		}
		ok(fdt_end_node(fdt));
	}
	ok(fdt_end_node(fdt));
	ok(fdt_finish(fdt));
	// The total size is that of the finished tree only after fdt_finish; until then it reflects
	// the buffer. Shrinking does not reallocate, so the bytes stay where they are.
	buf.resize(fdt_totalsize(fdt));
	return buf;
}

struct blob_data {
	std::vector<unsigned char> blob;
	std::vector<std::string> paths;
	blob_data() { blob = make_blob(&paths); }
};

const blob_data &data()
{
	// Built on the first call and kept until exit, so pointers into the blob stay valid across
	// benchmarks. Callers fetch it before their timed loop to keep generation out of the result.
	static blob_data d;
	return d;
}

void BM_of_unflatten(benchmark::State &state)
{
	const void *blob = data().blob.data();
	for (auto _ : state) {
		void *mem = bench::of_unflatten(blob);
		if (!mem) {
			state.SkipWithError("unflattening failed");
			break;
		}
		benchmark::DoNotOptimize(mem);
		// Freed inside the loop, so the measured time covers building and releasing the tree.
		bench::of_free(mem);
	}
	state.SetItemsProcessed(state.iterations() * (1 + BUSES + BUSES * DEVICES));
}
BENCHMARK(BM_of_unflatten)->Unit(benchmark::kMicrosecond);

void BM_libfdt_walk(benchmark::State &state)
{
	const void *fdt = data().blob.data();
	for (auto _ : state) {
		int depth = 0, nodes = 0;
		// Offset 0 is the root. fdt_next_node drops depth below 0 once it passes the root's end
		// and returns a negative offset on error; either ends the walk.
		for (int off = 0; off >= 0 && depth >= 0; off = fdt_next_node(fdt, off, &depth)) {
			benchmark::DoNotOptimize(fdt_get_name(fdt, off, nullptr));
			int prop;
			fdt_for_each_property_offset(prop, fdt, off) {
				const char *name;
				int len;
				benchmark::DoNotOptimize(fdt_getprop_by_offset(fdt, prop, &name, &len));
			}
			nodes++;
		}
		benchmark::DoNotOptimize(nodes);
	}
	state.SetItemsProcessed(state.iterations() * (1 + BUSES + BUSES * DEVICES));
}
BENCHMARK(BM_libfdt_walk)->Unit(benchmark::kMicrosecond);

void installed()
{
	// The static initialiser installs the tree once, and the benchmarks that call this share it.
	// Later calls only repeat the null check.
	static void *mem = bench::of_install(data().blob.data());
	if (!mem)
		std::abort();
}

void BM_of_find_node_by_path(benchmark::State &state)
{
	installed();
	const auto &paths = data().paths;
	size_t i = 0;
	for (auto _ : state) {
		const void *np = bench::of_lookup(paths[i].c_str());
		if (!np) {
			state.SkipWithError("path not found");
			break;
		}
		benchmark::DoNotOptimize(np);
		i = (i + 1) % paths.size();
	}
}
BENCHMARK(BM_of_find_node_by_path);

void BM_fdt_path_offset(benchmark::State &state)
{
	const void *fdt = data().blob.data();
	const auto &paths = data().paths;
	size_t i = 0;
	for (auto _ : state) {
		int off = fdt_path_offset(fdt, paths[i].c_str());
		// Only negative values are errors, since offset 0 is a valid result, the root.
		if (off < 0) {
			state.SkipWithError("path not found");
			break;
		}
		benchmark::DoNotOptimize(off);
		i = (i + 1) % paths.size();
	}
}
BENCHMARK(BM_fdt_path_offset);

// Every phandle in turn, 37 apart: the 128 cache slots hold few of them.
void BM_of_find_node_by_phandle(benchmark::State &state)
{
	installed();
	unsigned int h = 1;
	for (auto _ : state) {
		benchmark::DoNotOptimize(bench::of_lookup_phandle(h));
		// Steps by 37 within 1 to 9900 and never yields 0: 1 goes to 38, and 9900 goes to 9936 %
		// 9900 + 1 = 37. As 37 shares no factor with 9900, every handle comes up once per cycle.
		h = (h + 36) % (BUSES * DEVICES) + 1;
	}
}
BENCHMARK(BM_of_find_node_by_phandle);

void BM_of_find_node_by_phandle_cached(benchmark::State &state)
{
	installed();
	// Handle 4242 belongs to device 83 of bus 42 (42 * 99 + 83 + 1). Repeating it contrasts with
	// the stride above.
	for (auto _ : state)
		benchmark::DoNotOptimize(bench::of_lookup_phandle(4242));
}
BENCHMARK(BM_of_find_node_by_phandle_cached);

void BM_fdt_node_offset_by_phandle(benchmark::State &state)
{
	const void *fdt = data().blob.data();
	unsigned int h = 1;
	for (auto _ : state) {
		benchmark::DoNotOptimize(fdt_node_offset_by_phandle(fdt, h));
		// The same sequence as the live-tree benchmark, so both sides look up equal handles in
		// equal order.
		h = (h + 36) % (BUSES * DEVICES) + 1;
	}
}
BENCHMARK(BM_fdt_node_offset_by_phandle);

} // namespace
