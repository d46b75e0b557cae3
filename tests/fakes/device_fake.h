// Test stand-ins for the driver core's logging and managed strings and the
// architecture's ioremap and port mapping, with what tests can observe of
// them.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

namespace kernel {
struct device;
struct device_node;
} // namespace kernel

namespace fakes {

// Live mappings made by the fake ioremap, ioremap_wc and ioport_map.
struct io_mapping {
	std::uint64_t phys; // physical address, or the first port
	std::uint64_t size;
	char kind; // 'r' ioremap, 'w' ioremap_wc, 'p' ioport_map
	void *cookie;
};
const std::vector<io_mapping> &io_mappings();
// The next n mapping calls fail (return NULL).
void io_fail_next(int n);
// With on, ioremap and ioremap_wc map through the board (board::ioremap), so
// drivers reach its register models; mappings are still recorded.
void io_map_through_board(bool on);
// Unmaps of addresses that were not mapped (double or stray unmaps).
int io_bad_unmaps();

void reset_device_fakes();

} // namespace fakes
