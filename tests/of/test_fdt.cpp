// Early device-tree scans against blobs compiled by dtc: verification, the
// machine match, /chosen, memory nodes, address translation and the
// "stdout-path" early console.
extern "C" {
#include <libfdt.h>
}
#include <gtest/gtest.h>
#include <cstring>
#include <string>
#include <vector>
#include "board/board.h"
#include "of/dtb.h"
#include "morva/of_fdt.h"
#include "morva/memblock.h"
#include "morva/init.h"
#include "morva/console.h"
#include "morva/serial_core.h"
#include "morva/crc32.h"
#include "morva/errno.h"
#include "asm/memory.h"

namespace k = kernel;

namespace kernel {
int pl011_early_console_setup(earlycon_device *device, const char *opt);
}

namespace {

std::vector<unsigned char> blob;

void load(const std::string &src)
{
	blob = testdtb::compile(src);
	ASSERT_FALSE(blob.empty()) << "dtc failed";
	ASSERT_TRUE(k::early_init_dt_verify(blob.data(), 0x08000000));
}

void reset_memblock()
{
	k::memblock_remove(0, ~0ull);
	k::memblock_phys_free(0, ~0ull);
}

const std::string header = "/dts-v1/;\n";

// A fresh board (RAM from physical 0) for each test.
class Fdt : public ::testing::Test {
	board::machine m;
};

TEST_F(Fdt, VerifyChecksHeaderAndReadsRootCells)
{
	std::vector<unsigned char> bad(64, 0);
	EXPECT_FALSE(k::early_init_dt_verify(nullptr, 0));
	EXPECT_FALSE(k::early_init_dt_verify(bad.data(), 0));

	load(header + "/ { #address-cells = <2>; #size-cells = <1>; model = \"M\"; };");
	EXPECT_EQ(k::initial_boot_params, blob.data());
	EXPECT_EQ(k::initial_boot_params_pa, 0x08000000u);
	EXPECT_EQ(k::dt_root_addr_cells, 2);
	EXPECT_EQ(k::dt_root_size_cells, 1);
	EXPECT_EQ(k::of_fdt_crc32, k::crc32_be(~0u, blob.data(), fdt_totalsize(blob.data())));
	EXPECT_STREQ(k::of_flat_dt_get_machine_name(), "M");

	load(header + "/ { compatible = \"first\", \"second\"; };");
	EXPECT_EQ(k::dt_root_addr_cells, 1);
	EXPECT_EQ(k::dt_root_size_cells, 1);
	EXPECT_STREQ(k::of_flat_dt_get_machine_name(), "first");
}

// Machine candidates: data is the index, compat its list.
const char *const m_bcm2835[] = {"brcm,bcm2835", nullptr};
const char *const m_bcm2836[] = {"brcm,bcm2836", nullptr};
const char *const m_other[] = {"acme,board", nullptr};
const char *const m_both[] = {"nope", "BRCM,BCM2836", nullptr};
struct Cand {
	int id;
	const char *const *compat;
};
const Cand *cands;
int ncands, next_cand;
int ids[8];

const void *next_machine(const char *const **compat)
{
	if (next_cand >= ncands)
		return nullptr;
	const Cand &c = cands[next_cand++];
	*compat = c.compat;
	return &ids[c.id];
}

int match(const Cand *list, int n, const void *deflt)
{
	cands = list;
	ncands = n;
	next_cand = 0;
	const void *r = k::of_flat_dt_match_machine(deflt, next_machine);
	return r ? (int)((const int *)r - ids) : -1;
}

TEST_F(Fdt, MachineMatchPrefersEarlierRootEntry)
{
	load(header + "/ { compatible = \"brcm,bcm2836\", \"brcm,bcm2835\"; model = \"Pi 2\"; };");
	EXPECT_EQ(k::of_flat_dt_is_compatible(0, "brcm,bcm2835"), 2);
	EXPECT_EQ(k::of_flat_dt_is_compatible(0, "Brcm,BCM2836"), 1);
	EXPECT_EQ(k::of_flat_dt_is_compatible(0, "x"), 0);

	const Cand a[] = {{1, m_bcm2835}, {2, m_bcm2836}};
	EXPECT_EQ(match(a, 2, nullptr), 2);     // earlier root entry wins over order
	const Cand b[] = {{3, m_both}, {2, m_bcm2836}};
	EXPECT_EQ(match(b, 2, nullptr), 3);     // a tie goes to the first offered
	const Cand c[] = {{4, m_other}, {5, nullptr}};
	EXPECT_EQ(match(c, 2, &ids[7]), 7);     // nothing matches: the default
	EXPECT_EQ(match(c, 2, nullptr), -1);
}

TEST_F(Fdt, ChosenBootargsInitrdAndSeed)
{
	load(header + "/ { chosen { bootargs = \"earlycon root=/dev/x\"; morva,initrd-start = <0x0 0x2000000>;"
		      " morva,initrd-end = <0x2100000>; rng-seed = [01 02 03 04]; }; };");
	char cmdline[COMMAND_LINE_SIZE] = "";
	k::phys_initrd_size = 0;
	EXPECT_EQ(k::early_init_dt_scan_chosen(cmdline), 0);
	EXPECT_STREQ(cmdline, "earlycon root=/dev/x");
	EXPECT_EQ(k::phys_initrd_start, 0x2000000u);
	EXPECT_EQ(k::phys_initrd_size, 0x100000u);
	EXPECT_EQ(k::initrd_start, (unsigned long)k::__phys_to_virt(0x2000000));
	EXPECT_EQ(k::initrd_below_start_ok, 1);
	// The seed is gone from the blob and the checksum follows.
	int chosen = fdt_path_offset(blob.data(), "/chosen");
	EXPECT_EQ(fdt_getprop(blob.data(), chosen, "rng-seed", nullptr), nullptr);
	EXPECT_EQ(k::of_fdt_crc32, k::crc32_be(~0u, blob.data(), fdt_totalsize(blob.data())));

	// Empty bootargs and an initrd ending before it starts.
	load(header + "/ { chosen@0 { bootargs = \"\"; morva,initrd-start = <0x3000000>;"
		      " morva,initrd-end = <0x2000000>; }; };");
	cmdline[0] = '\0';
	k::phys_initrd_start = 0;
	k::phys_initrd_size = 0;
	k::early_init_dt_scan_chosen(cmdline);
	EXPECT_STREQ(cmdline, "console=ttyAMA0,115200 kgdboc=ttyAMA0,115200 root=/dev/mmcblk0p2 rootfstype=ext4 rootwait");
	EXPECT_EQ(k::phys_initrd_size, 0u);
	EXPECT_EQ(k::phys_initrd_start, 0u);

	// A range longer than the 32-bit size would be recorded truncated.
	load(header + "/ { chosen { morva,initrd-start = <0x0 0x1000>; morva,initrd-end = <0x1 0x2000>; }; };");
	k::early_init_dt_scan_chosen(cmdline);
	EXPECT_EQ(k::phys_initrd_size, 0u);
	EXPECT_EQ(k::phys_initrd_start, 0u);

	// A long command line is cut to the buffer.
	std::string longargs(1500, 'a');
	load(header + "/ { chosen { bootargs = \"" + longargs + "\"; }; };");
	k::early_init_dt_scan_chosen(cmdline);
	EXPECT_EQ(strlen(cmdline), (size_t)COMMAND_LINE_SIZE - 1);
}

TEST_F(Fdt, MemoryNodesAndUsableRange)
{
	k::__pv_phys_pfn_offset = 0x1000;    // linear map starts at 16 MiB
	reset_memblock();
	load(header + "/ { #address-cells = <1>; #size-cells = <1>;"
		      " memory@0 { device_type = \"memory\"; reg = <0x0 0x2000000>, <0x30000000 0xfff>; };"
		      " memory@40000000 { device_type = \"memory\"; status = \"disabled\"; reg = <0x40000000 0x1000000>; };"
		      " memory@50000000 { device_type = \"memory\"; status = \"ok\"; reg = <0x50000001 0x3000>; };"
		      " other { reg = <0x60000000 0x1000>; }; };");
	EXPECT_EQ(k::early_init_dt_scan_memory(), 1);
	// Clipped to the linear map's start; the 4095-byte bank is ignored;
	// the unaligned one shrinks to whole pages.
	ASSERT_EQ(k::memblock.memory.cnt, 2u);
	EXPECT_EQ(k::memblock.memory.regions[0].base, 0x1000000u);
	EXPECT_EQ(k::memblock.memory.regions[0].size, 0x1000000u);
	EXPECT_EQ(k::memblock.memory.regions[1].base, 0x50001000u);
	EXPECT_EQ(k::memblock.memory.regions[1].size, 0x2000u);
	k::__pv_phys_pfn_offset = 0;

	// The cap from /chosen keeps only the given range (plus a second one).
	reset_memblock();
	load(header + "/ { #address-cells = <1>; #size-cells = <1>;"
		      " chosen { morva,usable-memory-range = <0x100000 0x200000 0x900000 0x1000>; };"
		      " memory@0 { device_type = \"memory\"; reg = <0x0 0x1000000>; }; };");
	k::early_init_dt_scan_nodes();
	ASSERT_EQ(k::memblock.memory.cnt, 2u);
	EXPECT_EQ(k::memblock.memory.regions[0].base, 0x100000u);
	EXPECT_EQ(k::memblock.memory.regions[0].size, 0x200000u);
	EXPECT_EQ(k::memblock.memory.regions[1].base, 0x900000u);
	reset_memblock();
}

TEST_F(Fdt, ReservationBlockIsReserved)
{
	reset_memblock();
	load(header + "/memreserve/ 0x0 0x1000;\n/memreserve/ 0x8000000 0x10000;\n/ { };");
	k::early_init_fdt_scan_reserved_mem();
	ASSERT_EQ(k::memblock.reserved.cnt, 2u);
	EXPECT_EQ(k::memblock.reserved.regions[1].base, 0x8000000u);
	EXPECT_EQ(k::memblock.reserved.regions[1].size, 0x10000u);
	reset_memblock();
}

const std::string soc_tree = header +
	"/ { #address-cells = <1>; #size-cells = <1>;"
	" chosen { stdout-path = \"/soc/serial@7e201000:115200n8\"; };"
	" soc { compatible = \"simple-bus\"; #address-cells = <1>; #size-cells = <1>;"
	"   ranges = <0x7e000000 0x3f000000 0x1000000>;"
	"   serial@7e201000 { compatible = \"arm,pl011\", \"arm,primecell\"; reg = <0x7e201000 0x200>;"
	"     reg-io-width = <4>; clock-frequency = <48000000>; };"
	"   noreg { }; };"
	" bus { #address-cells = <2>; #size-cells = <1>; ranges;"
	"   dev@0,100 { reg = <0x0 0x100 0x10>; }; };"
	" outside { #address-cells = <1>; #size-cells = <1>; ranges = <0x0 0x10000000 0x1000>;"
	"   dev@2000 { reg = <0x2000 0x10>; }; };"
	" bad { #address-cells = <5>; dev { reg = <0 0 0 0 0>; }; }; };";

TEST_F(Fdt, TranslateAddressThroughRanges)
{
	load(soc_tree);
	const void *fdt = blob.data();
	EXPECT_EQ(k::of_flat_dt_translate_address(fdt_path_offset(fdt, "/soc/serial@7e201000")), 0x3f201000u);
	EXPECT_EQ(k::of_flat_dt_translate_address(fdt_path_offset(fdt, "/soc/noreg")), OF_BAD_ADDR);
	// An empty ranges maps one to one (two cells down to one).
	EXPECT_EQ(k::of_flat_dt_translate_address(fdt_path_offset(fdt, "/bus/dev@0,100")), 0x100u);
	// Outside every window of the parent's ranges.
	EXPECT_EQ(k::of_flat_dt_translate_address(fdt_path_offset(fdt, "/outside/dev@2000")), OF_BAD_ADDR);
	EXPECT_EQ(k::of_flat_dt_translate_address(fdt_path_offset(fdt, "/bad/dev")), OF_BAD_ADDR);
}

TEST_F(Fdt, StdoutPathStartsTheEarlyConsole)
{
	// No stdout-path at all.
	load(header + "/ { chosen { }; };");
	EXPECT_EQ(k::early_init_dt_scan_chosen_stdout(), -ENOENT);
	// A node no early console is compatible with.
	load(header + "/ { chosen { stdout-path = \"/uart\"; }; uart { compatible = \"acme,uart\"; reg = <0x1000 0x10>; }; };");
	EXPECT_EQ(k::early_init_dt_scan_chosen_stdout(), -ENODEV);
	// A path that does not resolve is not an error.
	load(header + "/ { chosen { stdout-path = \"/missing:9600\"; }; };");
	EXPECT_EQ(k::early_init_dt_scan_chosen_stdout(), 0);

	// The PL011 of the soc tree, modelled as an idle transmitter.
	std::string out;
	ASSERT_TRUE(board::mmio_add(0x3f201000, 0x1000,
				    {[](board::u64 off, unsigned) -> board::u64 { return 0; },
				     [&](board::u64 off, board::u64 val, unsigned size) {
					     if (off == 0)
						     out += (char)val;
				     }},
				    "pl011"));
	// The hosted link takes the driver (and its table entries) only when
	// something refers to it.
	ASSERT_NE((void *)&k::pl011_early_console_setup, nullptr);
	load(soc_tree);
	EXPECT_EQ(k::early_init_dt_scan_chosen_stdout(), 0);
	EXPECT_EQ(k::early_console_dev.port.mapbase, 0x3f201000u);
	EXPECT_EQ(k::early_console_dev.port.iotype, UPIO_MEM32);
	EXPECT_EQ(k::early_console_dev.port.uartclk, 48000000u);
	EXPECT_EQ(k::early_console_dev.baud, 115200u);
	EXPECT_STREQ(k::early_console_dev.options, "115200n8");
	EXPECT_STREQ(k::early_con.name, "pl");
	EXPECT_EQ(k::early_con.index, 11);
	EXPECT_TRUE(k::early_con.flags & k::CON_ENABLED);
	EXPECT_NE(out.find("earlycon: pl11 at MMIO32 0x000000003f201000 (options '115200n8')\r\n"), std::string::npos);
	EXPECT_NE(out.find("printk: legacy bootconsole [pl11] enabled\r\n"), std::string::npos);
	// Registered once: a second attempt changes nothing.
	EXPECT_EQ(k::early_init_dt_scan_chosen_stdout(), 0);
	char opt[] = "pl011,0x3f201000";
	EXPECT_EQ(k::setup_earlycon(opt), -EALREADY);
	k::unregister_console(&k::early_con);
	board::mmio_remove(0x3f201000);
}

} // namespace

namespace {

// Malformed properties: values that are not terminated strings or are too
// short are refused, never read past.
TEST_F(Fdt, MalformedPropertiesAreRefused)
{
	load(header + "/ { #address-cells = <2>; #size-cells = <1>; compatible = [61 62 63];"
		      " chosen { stdout-path = [2f 61]; };"
		      " memory@0 { device_type = [6d 65 6d 6f 72 79]; reg = <0 0 0x1000000>; };"
		      " dev { reg = <0x1>; }; };");
	EXPECT_EQ(k::of_flat_dt_is_compatible(0, "abc"), 0);
	EXPECT_EQ(k::early_init_dt_scan_chosen_stdout(), -ENOENT);
	k::memblock_remove(0, ~0ull);
	EXPECT_EQ(k::early_init_dt_scan_memory(), 0);
	// A reg of one cell where two address cells are expected.
	EXPECT_EQ(k::of_flat_dt_translate_address(fdt_path_offset(blob.data(), "/dev")), OF_BAD_ADDR);
	const Cand a[] = {{1, m_bcm2835}};
	EXPECT_EQ(match(a, 1, nullptr), -1);
}

// Cell counts from the blob that no range can have: the memory scan, the
// usable-memory cap and translation refuse them instead of reading past the
// property (a negative count, or one whose pair length overflows).
TEST_F(Fdt, ImpossibleCellCountsAreRefused)
{
	const char *const roots[] = {
		"#address-cells = <0xfffffffb>; #size-cells = <0xa>;",
		"#address-cells = <0x7fffffff>; #size-cells = <0x7fffffff>;",
		"#address-cells = <0>; #size-cells = <0>;",
		"#address-cells = <1>; #size-cells = <5>;",
	};
	for (const char *cells : roots) {
		SCOPED_TRACE(cells);
		reset_memblock();
		load(header + "/ { " + cells +
		     " chosen { morva,usable-memory-range = <0x100000 0x200000>; };"
		     " memory@0 { device_type = \"memory\"; reg = <0x0 0x1000000>; }; };");
		k::early_init_dt_scan_nodes();
		EXPECT_EQ(k::early_init_dt_scan_memory(), 0);
		EXPECT_EQ(k::memblock.memory.total_size, 0u);
		k::of_fdt_limit_memory(1);
		reset_memblock();
	}
	// A bus whose size count would overflow a "ranges" entry.
	load(header + "/ { #address-cells = <1>; #size-cells = <1>;"
		      " bus { #address-cells = <1>; #size-cells = <0x7ffffffe>; ranges = <0x0 0x1000 0x10>;"
		      "   dev@0 { reg = <0x4 0x1>; }; }; };");
	EXPECT_EQ(k::of_flat_dt_translate_address(fdt_path_offset(blob.data(), "/bus/dev@0")), OF_BAD_ADDR);
	// Four size cells are still a size.
	load(header + "/ { #address-cells = <1>; #size-cells = <1>;"
		      " bus { #address-cells = <1>; #size-cells = <4>; ranges = <0x0 0x1000 0x0 0x0 0x0 0x10>;"
		      "   dev@0 { reg = <0x4 0x0 0x0 0x0 0x1>; }; }; };");
	EXPECT_EQ(k::of_flat_dt_translate_address(fdt_path_offset(blob.data(), "/bus/dev@0")), 0x1004u);
}

// The offset of /chosen belongs to the blob it was found in.
TEST_F(Fdt, UsableRangeNeedsThisBlobsChosen)
{
	reset_memblock();
	load(header + "/ { #address-cells = <1>; #size-cells = <1>;"
		      " chosen { morva,usable-memory-range = <0x100000 0x200000>; };"
		      " memory@0 { device_type = \"memory\"; reg = <0x0 0x1000000>; }; };");
	k::early_init_dt_scan_nodes();
	EXPECT_EQ(k::memblock.memory.total_size, 0x200000u);
	reset_memblock();
	// The same layout without /chosen: the full bank, no cap.
	load(header + "/ { #address-cells = <1>; #size-cells = <1>;"
		      " xhosen { morva,usable-memory-range = <0x100000 0x200000>; };"
		      " memory@0 { device_type = \"memory\"; reg = <0x0 0x1000000>; }; };");
	k::boot_command_line[0] = '\0';
	k::early_init_dt_scan_nodes();
	EXPECT_EQ(k::memblock.memory.total_size, 0x1000000u);
	reset_memblock();
}

} // namespace
