// Address translation: every "reg" of the board trees against a table,
// windows and one-to-one levels, bus kinds, resources, the range parser,
// DMA ranges and coherency.
#include <gtest/gtest.h>
#include <string>
#include <vector>
#include "of/live_tree.h"
#include "support/log_console.h"
#include "fakes/device_fake.h"
#include "morva/of_address.h"
#include "morva/ioport.h"
#include "morva/errno.h"

namespace k = kernel;
using morva_test::node;

namespace {

// One expected translation, used by both table tests below: the "reg" entry number index of the
// node at path, and the CPU address it has to come out at.
struct reg_case {
	const char *path;
	int index;
	k::u64 cpu; // OF_BAD_ADDR: does not translate
};

// Every "reg" entry of the two board trees and where it lands.
TEST(OfAddress, BoardRegistersTranslate)
{
	// Children of /soc give bus addresses from 0x7e000000 up, and these land from 0x3f000000 up:
	// the watchdog at 0x7e100000 comes out at 0x3f100000. The local_intc row keeps its 0x40000000,
	// so the bus needs more than one window.
	const reg_case raspi[] = {
		{"/memory@0", 0, 0x0},
		{"/soc/local_intc@40000000", 0, 0x40000000},
		{"/soc/interrupt-controller@7e00b200", 0, 0x3f00b200},
		{"/soc/timer@7e003000", 0, 0x3f003000},
		{"/soc/usb@7e980000", 0, 0x3f980000},
		{"/soc/usb@7e980000", 1, 0x3f006000},
		{"/soc/dma@7e007000", 0, 0x3f007000},
		{"/soc/mailbox@7e00b880", 0, 0x3f00b880},
		{"/soc/watchdog@7e100000", 0, 0x3f100000},
		{"/soc/cprman@7e101000", 0, 0x3f101000},
		{"/soc/rng@7e104000", 0, 0x3f104000},
		{"/soc/gpio@7e200000", 0, 0x3f200000},
		{"/soc/serial@7e201000", 0, 0x3f201000},
		{"/soc/mmc@7e202000", 0, 0x3f202000},
		{"/soc/aux@7e215000", 0, 0x3f215000},
		{"/soc/serial@7e215040", 0, 0x3f215040},
		{"/soc/mmc@7e300000", 0, 0x3f300000},
		// "clocks" has no "ranges": its children do not translate.
		{"/clocks/clock@0", 0, OF_BAD_ADDR},
	};
	// These nodes sit right under the root, so there is no bus to cross and the address in "reg"
	// is already the CPU address.
	const reg_case virt[] = {
		{"/memory@40000000", 0, 0x40000000},
		{"/interrupt-controller@8000000", 0, 0x08000000},
		{"/interrupt-controller@8000000", 1, 0x08010000},
		{"/serial@9000000", 0, 0x09000000},
	};
	struct {
		const char *dts;
		const reg_case *cases;
		size_t n;
	} boards[] = {{"bcm2836-rpi-2-b.dts", raspi, std::size(raspi)}, {"virt-a15.dts", virt, std::size(virt)}};

	for (const auto &b : boards) {
		morva_test::LiveTree tree;
		ASSERT_TRUE(tree.load_board(b.dts));
		size_t translated = 0;
		for (size_t i = 0; i < b.n; i++) {
			const reg_case &c = b.cases[i];
			SCOPED_TRACE(std::string(c.path) + " " + std::to_string(c.index));
			k::device_node *np = node(c.path);
			ASSERT_NE(np, nullptr);
			k::u64 size = 0;
			// The returned pointer leads to the raw big-endian cells that of_translate_address
			// takes, while the size comes back decoded and serves the end check below.
			const __be32 *reg = k::of_get_address(np, c.index, &size, nullptr);
			ASSERT_NE(reg, nullptr);
			EXPECT_EQ(k::of_translate_address(np, reg), c.cpu);
			k::resource r;
			int rc = k::of_address_to_resource(np, c.index, &r);
			// When the address does not translate, the resource call has to fail too, and r is not
			// looked at.
			if (c.cpu == OF_BAD_ADDR) {
				EXPECT_EQ(rc, -EINVAL);
				continue;
			}
			ASSERT_EQ(rc, 0);
			EXPECT_EQ(r.start, c.cpu);
			// The end is inclusive: 0x1000 bytes at 0x09000000 would end at 0x09000fff.
			EXPECT_EQ(r.end, c.cpu + size - 1);
			EXPECT_EQ(r.flags, IORESOURCE_MEM);
			translated++;
		}
		// Every node with a "reg" is in the table.
		size_t with_reg = 0;
		for (k::device_node *np = k::of_root; np; np = k::__of_find_all_nodes(np)) {
			// The root has no parent, which must be known before the parent's name is read. Under
			// "cpus" a "reg" is a CPU number, not an address, so it has no row.
			if (!k::of_property_present(np, "reg") || !np->parent || !strcmp(np->parent->path_component, "cpus"))
				continue;
			int len;
			k::of_get_property(np, "reg", &len);
			// An entry is address cells plus size cells, four bytes each. With one of each, 16
			// bytes of "reg" make two entries and need two rows, as the usb node has.
			with_reg += (size_t)len / (4u * (unsigned)(k::of_n_addr_cells(np) + k::of_n_size_cells(np)));
		}
		EXPECT_EQ(with_reg, b.n + (b.cases == raspi ? 4 : 0)) << b.dts; // four more clocks
		// Keeps a table of nothing but OF_BAD_ADDR rows from passing.
		EXPECT_GT(translated, 0u);
	}
}

// A "ranges" row is child address, parent address, length. /win moves 0x1000-0x17ff to
// 0x20000-0x207ff, so 0x1100 becomes 0x20100. /wide uses two cells on its own side and one on the
// root's, so 0x100000100 becomes 0x80000100.
const std::string windows_tree = R"(/dts-v1/;
/ {
	#address-cells = <1>;
	#size-cells = <1>;
	win { #address-cells = <1>; #size-cells = <1>; ranges = <0x1000 0x20000 0x800>;
		a@1100 { reg = <0x1100 0x100>; };
		edge@1800 { reg = <0x1800 0x10>; };
	};
	other { #address-cells = <1>; #size-cells = <1>; ranges = <0x2000 0x20000 0x800>;
		a@1100 { reg = <0x1100 0x100>; };
	};
	flat { #address-cells = <1>; #size-cells = <1>; ranges;
		b@5000 { reg = <0x5000 0x10>, <0x6000 0x0>; reg-names = "regs", "zero"; };
	};
	closed { #address-cells = <1>; #size-cells = <1>;
		c@10 { reg = <0x10 0x10>; };
	};
	wide { #address-cells = <2>; #size-cells = <2>; ranges = <0x1 0x0 0x80000000 0x0 0x10000000>;
		d@100000000 { reg = <0x1 0x100 0x0 0x20>; };
	};
	bad { #address-cells = <5>; #size-cells = <1>; ranges;
		e@0 { reg = <0 0 0 0 0 1>; };
	};
	pci@0 { device_type = "pci"; #address-cells = <3>; #size-cells = <2>;
		ranges = <0x02000000 0 0xc0000000 0xc0000000 0 0x10000000>;
		dev@1 { reg = <0x0800 0 0 0 0>; assigned-addresses = <0x82000810 0 0xc0000000 0 0x1000>,
			<0x82000818 0 0xc0100000 0 0x2000>; };
	};
	regs { #address-cells = <1>; #size-cells = <1>; ranges;
		np@0 { reg = <0x7000 0x10>; };
	};
};
)";

TEST(OfAddress, WindowsLevelsAndResources)
{
	morva_test::LiveTree tree;
	ASSERT_TRUE(tree.load(windows_tree));
	// The edge node at 0x1800 starts on the first address past /win, and the window of /other
	// starts at 0x2000, above the 0x1100 of its child.
	const reg_case cases[] = {
		{"/win/a@1100", 0, 0x20100},
		{"/win/edge@1800", 0, OF_BAD_ADDR}, // base + size is outside the window
		{"/other/a@1100", 0, OF_BAD_ADDR},
		{"/flat/b@5000", 0, 0x5000},	    // an empty "ranges" is one to one
		{"/closed/c@10", 0, OF_BAD_ADDR},   // no "ranges": the level cannot be crossed
		{"/wide/d@100000000", 0, 0x80000100},
		{"/bad/e@0", 0, OF_BAD_ADDR},	    // five address cells
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.path);
		k::device_node *np = node(c.path);
		const __be32 *reg = k::of_get_address(np, c.index, nullptr, nullptr);
		// Either call may refuse a node: a null "reg" passes here just where the row expects no
		// translation.
		if (!reg) {
			EXPECT_EQ(c.cpu, OF_BAD_ADDR);
			continue;
		}
		EXPECT_EQ(k::of_translate_address(np, reg), c.cpu);
	}

	k::resource r;
	ASSERT_EQ(k::of_address_to_resource(node("/flat/b@5000"), 0, &r), 0);
	// The name comes from the "reg-names" string with the same index; without that property it is
	// the node's own name, as for a@1100 below.
	EXPECT_STREQ(r.name, "regs");
	ASSERT_EQ(k::of_address_to_resource(node("/flat/b@5000"), 1, &r), 0);
	// The entry at 0x6000 has no length, so its inclusive end is 0x5fff, one below the start.
	EXPECT_EQ(r.end, r.start - 1); // size 0
	EXPECT_EQ(k::of_address_to_resource(node("/flat/b@5000"), 2, &r), -EINVAL);
	ASSERT_EQ(k::of_address_to_resource(node("/win/a@1100"), 0, &r), 0);
	EXPECT_STREQ(r.name, "a@1100");

	// A PCI device's BAR 2 is found by the low byte of its first cell.
	k::device_node *pdev = node("/pci@0/dev@1");
	k::u64 size;
	unsigned int flags;
	// BAR 2 sits at config offset 0x10 + 2 * 4 = 0x18, the low byte of 0x82000818. The match comes
	// from "assigned-addresses", not from "reg", and the -1 says that the search goes by BAR
	// number instead of by index.
	const __be32 *bar = k::__of_get_address(pdev, -1, 2, &size, &flags);
	ASSERT_NE(bar, nullptr);
	EXPECT_EQ(k::be32_to_cpup(bar), 0x82000818u);
	EXPECT_EQ(size, 0x2000u);
	EXPECT_EQ(flags, IORESOURCE_MEM);
	// The first cells differ, 0x82000818 here and 0x02000000 in "ranges", so the window can't be
	// chosen by comparing them whole.
	EXPECT_EQ(k::of_translate_address(pdev, bar), 0xc0100000u);
	EXPECT_EQ(k::__of_get_address(node("/win/a@1100"), -1, 2, &size, &flags), nullptr); // BARs only on PCI

	k::u64 addr;
	// This reader returns the cells untranslated: 0x1100, not the 0x20100 that the resource call
	// gives.
	EXPECT_EQ(k::of_property_read_reg(node("/win/a@1100"), 0, &addr, &size), 0);
	EXPECT_EQ(addr, 0x1100u);
	EXPECT_EQ(size, 0x100u);
	EXPECT_EQ(k::of_property_read_reg(node("/win/a@1100"), 1, &addr, &size), -EINVAL);

	// Empties the list of recorded mappings, so that the count of one below belongs to this
	// of_iomap call.
	fakes::reset_device_fakes();
	void *p = k::of_iomap(node("/win/a@1100"), 0);
	ASSERT_NE(p, nullptr);
	ASSERT_EQ(fakes::io_mappings().size(), 1u);
	EXPECT_EQ(fakes::io_mappings()[0].phys, 0x20100u);
	EXPECT_EQ(fakes::io_mappings()[0].size, 0x100u);
	EXPECT_EQ(k::of_iomap(node("/closed/c@10"), 0), nullptr);
	fakes::reset_device_fakes();

	// A window at the top of the 64-bit space whose end overflows.
	ASSERT_TRUE(tree.load("/dts-v1/; / { #address-cells = <2>; #size-cells = <2>;"
			      " top@1 { reg = <0xffffffff 0xfffff000 0x0 0x2000>; }; };"));
	// The region starts 0x1000 bytes below the end of the space and is 0x2000 long, so start +
	// size - 1 would wrap round to 0xfff.
	EXPECT_EQ(k::of_address_to_resource(node("/top@1"), 0, &r), -EOVERFLOW);
}

TEST(OfAddress, RangeParserAndDma)
{
	morva_test::LiveTree tree;
	ASSERT_TRUE(tree.load(R"(/dts-v1/;
/ {
	#address-cells = <1>;
	#size-cells = <1>;
	bus {
		#address-cells = <1>;
		#size-cells = <1>;
		ranges;
		dma-ranges = <0xc0000000 0x0 0x1000000>, <0xc1000000 0x1000000 0x1000000>, <0x80000000 0x40000000 0x100>;
		dev { };
		coherent { dma-coherent; leaf { }; };
		sub { #address-cells = <1>; #size-cells = <1>; dma-ranges; dev2 { }; };
	};
	plain {
		#address-cells = <1>;
		#size-cells = <1>;
		mid { #address-cells = <1>; #size-cells = <1>; dma-ranges; dev3 { }; };
	};
};
)"));
	k::of_pci_range_parser parser;
	k::of_pci_range range;
	ASSERT_EQ(k::of_pci_dma_range_parser_init(&parser, node("/bus")), 0);
	std::vector<k::of_pci_range> got;
	// The parser fills the same range on each step, so a copy is kept of each one; a null return
	// ends the list.
	while (k::of_pci_range_parser_one(&parser, &range))
		got.push_back(range);
	// The first two entries continue each other and come back as one.
	ASSERT_EQ(got.size(), 2u);
	// The second row starts at 0xc0000000 + 0x1000000 on the bus and at 0x0 + 0x1000000 on the CPU
	// side. It has to continue both to be merged; the third row continues neither.
	EXPECT_EQ(got[0].bus_addr, 0xc0000000u);
	EXPECT_EQ(got[0].cpu_addr, 0x0u);
	EXPECT_EQ(got[0].size, 0x2000000u);
	EXPECT_EQ(got[1].bus_addr, 0x80000000u);
	EXPECT_EQ(got[1].cpu_addr, 0x40000000u);
	EXPECT_EQ(k::of_pci_range_parser_init(&parser, node("/plain")), -ENOENT);

	const k::bus_dma_region *map = nullptr;
	// The device has no "dma-ranges" of its own; the map comes from its parent bus. It is
	// allocated for the caller, who frees it with kfree.
	ASSERT_EQ(k::of_dma_get_range(node("/bus/dev"), &map), 0);
	EXPECT_EQ(map[0].cpu_start, 0x0u);
	EXPECT_EQ(map[0].dma_start, 0xc0000000u);
	EXPECT_EQ(map[0].size, 0x2000000u);
	EXPECT_EQ(map[1].dma_start, 0x80000000u);
	// A region of size 0 closes the array, so two ranges take three elements.
	EXPECT_EQ(map[2].size, 0u);
	k::kfree(map);
	// An empty "dma-ranges" steps up one to one.
	ASSERT_EQ(k::of_dma_get_range(node("/bus/sub/dev2"), &map), 0);
	EXPECT_EQ(map[0].dma_start, 0xc0000000u);
	k::kfree(map);
	// Parent empty, grandparent without one.
	map = nullptr;
	// The pointer was reset after the kfree above, so the null check that follows shows that a
	// failed call hands out no array.
	EXPECT_EQ(k::of_dma_get_range(node("/plain/mid/dev3"), &map), -ENODEV);
	EXPECT_EQ(map, nullptr);

	// The DMA address of a device below the bus translates through it, and
	// a level without "dma-ranges" is one to one.
	__be32 dma = k::cpu_to_be32(0xc0000100);
	// The cell is stored big-endian as in a blob. 0xc0000100 lies 0x100 into the first row, whose
	// CPU side starts at 0.
	EXPECT_EQ(k::of_translate_dma_address(node("/bus/dev"), &dma), 0x100u);
	dma = k::cpu_to_be32(0x1234);
	EXPECT_EQ(k::of_translate_dma_address(node("/plain/mid/dev3"), &dma), 0x1234u);

	// The leaf has no property itself; the "dma-coherent" of its parent counts for it.
	EXPECT_TRUE(k::of_dma_is_coherent(node("/bus/coherent/leaf")));
	// With no property on the way up, the answer is this global default. It is shared by the whole
	// process, so it is set back to false afterwards.
	k::dma_default_coherent = false;
	EXPECT_FALSE(k::of_dma_is_coherent(node("/bus/dev")));
	k::dma_default_coherent = true;
	EXPECT_TRUE(k::of_dma_is_coherent(node("/bus/dev")));
	k::dma_default_coherent = false;

	// The highest end of all rows counts: 0x40000000 + 0x100 - 1, above the 0x1ffffff where the
	// first two end. Without "dma-ranges" there is no limit, which is all ones.
	EXPECT_EQ(k::of_dma_get_max_cpu_address(node("/bus")), 0x400000ffu);
	EXPECT_EQ(k::of_dma_get_max_cpu_address(node("/plain")), (k::phys_addr_t)-1);
}

} // namespace
