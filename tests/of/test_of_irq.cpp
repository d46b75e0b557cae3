// Interrupt parsing: the board trees' specifiers through "interrupt-parent",
// "interrupts-extended" and "interrupt-map" (masks, disabled controllers,
// controllers with a map of their own, wide unit addresses), counting, and
// the boot-time start of controllers, parents first.
#include <gtest/gtest.h>
#include <string>
#include <vector>
#include "of/live_tree.h"
#include "support/log_console.h"
#include "fakes/fakes.h"
#include "morva/of_irq.h"
#include "morva/of_address.h"
#include "morva/irq.h"
#include "morva/ioport.h"
#include "support/irq_core.h"
#include "morva/errno.h"

namespace k = kernel;
using morva_test::node;

namespace {

// One expected lookup: interrupt number index of the node at path. The controller and cells are
// compared only when rc is 0, so rows that expect an error carry nullptr and an empty list.
struct irq_case {
	const char *path;
	int index;
	int rc;
	const char *controller; // full path
	std::vector<unsigned> cells;
};

// Takes the reference count of the nodes in tree-walk order. Two snapshots can be compared only
// while the same tree stays loaded, as the position in the vector is what ties a count to its
// node.
std::vector<unsigned> refcounts()
{
	std::vector<unsigned> v;
	for (k::device_node *np = k::of_root; np; np = k::__of_find_all_nodes(np))
		v.push_back(k::kref_read(&np->kobj.kref));
	return v;
}

// Runs one row. A successful parse hands back irq.node with a reference held, which is dropped at
// the end; without that put the refcounts() comparisons in the callers would fail.
void check(const irq_case &c)
{
	SCOPED_TRACE(std::string(c.path) + " " + std::to_string(c.index));
	k::of_phandle_args irq = {};
	int rc = k::of_irq_parse_one(node(c.path), c.index, &irq);
	EXPECT_EQ(rc, c.rc);
	// A failed parse gives no node to compare or release, so the row ends here.
	if (rc)
		return;
	EXPECT_EQ(irq.node, node(c.controller));
	// Building the vector from irq.count makes a wrong number of cells fail as well as a wrong
	// value.
	EXPECT_EQ(std::vector<unsigned>(irq.cells, irq.cells + irq.count), c.cells);
	k::of_node_put(irq.node);
}

TEST(OfIrq, BoardTreesResolveToTheirControllers)
{
	morva_test::LiveTree tree;
	ASSERT_TRUE(tree.load_board("bcm2836-rpi-2-b.dts"));
	// Taken after the load and compared before the next one, since the second board has other
	// nodes.
	auto before = refcounts();
	// "/timer" has four interrupts, so index 3 is the last and index 4 gives -EOVERFLOW. A node
	// without the property gives -EINVAL instead, which lets a caller tell "past the end" from
	// "none at all".
	const irq_case raspi[] = {
		{"/timer", 0, 0, "/soc/local_intc@40000000", {0, 8}},
		{"/timer", 3, 0, "/soc/local_intc@40000000", {2, 8}},
		{"/timer", 4, -EOVERFLOW, nullptr, {}},
		{"/soc/interrupt-controller@7e00b200", 0, 0, "/soc/local_intc@40000000", {8, 8}},
		{"/soc/serial@7e201000", 0, 0, "/soc/interrupt-controller@7e00b200", {2, 25}},
		{"/soc/usb@7e980000", 1, 0, "/soc/interrupt-controller@7e00b200", {2, 0}},
		{"/soc/dma@7e007000", 15, 0, "/soc/interrupt-controller@7e00b200", {1, 28}},
		{"/soc/aux@7e215000", 0, -EINVAL, nullptr, {}}, // no "interrupts"
	};
	for (const auto &c : raspi)
		check(c);
	// Agrees with the row above that reads index 15, the last of the 16.
	EXPECT_EQ(k::of_irq_count(node("/soc/dma@7e007000")), 16);
	EXPECT_EQ(k::of_irq_count(node("/timer")), 4);
	EXPECT_EQ(k::of_irq_count(node("/soc/aux@7e215000")), 0);
	// The local controller names itself as its parent.
	k::device_node *p = k::of_irq_find_parent(node("/soc/local_intc@40000000"));
	EXPECT_EQ(p, node("/soc/local_intc@40000000"));
	k::of_node_put(p);
	// Covers the failed lookups too: they must release whatever nodes they visited on the way.
	EXPECT_EQ(refcounts(), before);

	ASSERT_TRUE(tree.load_board("virt-a15.dts"));
	// This controller takes three cells per specifier where the previous board's took two, so the
	// cell count has to come from the controller and not from the device.
	const irq_case virt[] = {
		{"/timer", 1, 0, "/interrupt-controller@8000000", {1, 14, 0xf04}},
		{"/serial@9000000", 0, 0, "/interrupt-controller@8000000", {0, 1, 4}},
		{"/serial@9000000", 1, -EOVERFLOW, nullptr, {}},
	};
	for (const auto &c : virt)
		check(c);
	EXPECT_EQ(k::of_irq_count(node("/timer")), 4);
}

// A map row is the child's unit address, the child's specifier, the parent's phandle, the parent's
// unit address, then the parent's specifier. In "nexus" <0x0800 1 &intc 0 41 4> is one address
// cell and one interrupt cell, then &intc, whose #address-cells of 0 leaves no address, so 0 41 4
// is the new specifier. The parent's own cell counts decide where a row ends, so changing them on
// a controller shifts the rows that name it.
const std::string map_tree = R"(/dts-v1/;
/ {
	#address-cells = <1>;
	#size-cells = <1>;
	intc: intc { interrupt-controller; #interrupt-cells = <3>; #address-cells = <0>; };
	off: off { interrupt-controller; #interrupt-cells = <3>; #address-cells = <0>; status = "disabled"; };
	pic2: pic2 { interrupt-controller; #interrupt-cells = <1>; };
	abuser: spider { compatible = "sti,platform-spider-pic"; interrupt-controller; #interrupt-cells = <1>;
		#address-cells = <0>; interrupt-map = <1 &intc 0 9 4>; };
	own: own { interrupt-controller; #interrupt-cells = <1>; #address-cells = <0>;
		interrupt-map = <1 &intc 0 9 4>, <2 &own 7>; };
	nexus {
		#address-cells = <1>;
		#size-cells = <0>;
		#interrupt-cells = <1>;
		interrupt-map-mask = <0xf800 0x7>;
		interrupt-map = <0x0800 1 &off 0 40 4>, <0x0800 1 &intc 0 41 4>,
				<0x1000 2 &intc 0 42 1>;
		slot1@800 { reg = <0x0800>; interrupts = <1>; };
		slot1b@900 { reg = <0x0900>; interrupts = <9>; };
		slot2@1000 { reg = <0x1000>; interrupts = <2>; };
		slot3@1800 { reg = <0x1800>; interrupts = <1>; };
		noreg { interrupts = <1>; };
	};
	strict {
		#address-cells = <0>;
		#interrupt-cells = <1>;
		interrupt-map = <3 &intc 0 43 4>;
		dev { interrupts = <3>; };
		miss { interrupts = <0x13>; };
	};
	wide {
		#address-cells = <4>;
		#size-cells = <0>;
		#interrupt-cells = <1>;
		interrupt-map = <1 2 3 0 5 &intc 0 44 4>;
		dev@1 { reg = <1 2 3 9>; interrupts = <5>; };
	};
	both { interrupt-parent = <&intc>; interrupts = <0 1 1>; interrupts-extended = <&pic2 6>, <&intc 0 2 4>; };
	via-abuser { interrupt-parent = <&abuser>; interrupts = <1>; };
	via-own { interrupt-parent = <&own>; interrupts = <1>, <2>; };
	three { interrupt-parent = <&intc>; interrupts = <0 1 4>, <0 2 4>, <0 3 4>; };
	orphan { interrupts = <1>; };
};
)";

TEST(OfIrq, InterruptMapsAndParents)
{
	morva_test::LiveTree tree;
	ASSERT_TRUE(tree.load(map_tree));
	auto before = refcounts();
	// Traced for slot1b: 0x900 & 0xf800 is 0x800 and 9 & 7 is 1, so it matches the rows of slot1.
	// Slot3 keeps 0x1800, which no row has. In "strict" 0x13 is compared whole and differs from 3,
	// though its low three bits are equal. In "wide" the key is 1 2 3 0 5: the 9 in the fourth
	// cell of "reg" is dropped.
	const irq_case cases[] = {
		// The disabled controller's entry is skipped for the next match.
		{"/nexus/slot1@800", 0, 0, "/intc", {0, 41, 4}},
		// The mask keeps the slot bits of the address and the low 3 of the line.
		{"/nexus/slot1b@900", 0, 0, "/intc", {0, 41, 4}},
		{"/nexus/slot2@1000", 0, 0, "/intc", {0, 42, 1}},
		{"/nexus/slot3@1800", 0, -EINVAL, nullptr, {}},
		{"/nexus/noreg", 0, -EINVAL, nullptr, {}}, // no "reg": unit address 0 matches no row
		// Without a mask every cell must be equal.
		{"/strict/dev", 0, 0, "/intc", {0, 43, 4}},
		{"/strict/miss", 0, -EINVAL, nullptr, {}},
		// Only three cells of "reg" are kept; the rest of the key is zero.
		{"/wide/dev@1", 0, 0, "/intc", {0, 44, 4}},
		// "interrupts-extended" wins over "interrupts".
		{"/both", 0, 0, "/pic2", {6}},
		{"/both", 1, 0, "/intc", {0, 2, 4}},
		// A listed controller ends the walk at itself despite its map.
		{"/via-abuser", 0, 0, "/spider", {1}},
		// Any other controller follows its map; an entry to itself ends there.
		{"/via-own", 0, 0, "/intc", {0, 9, 4}},
		{"/via-own", 1, 0, "/own", {7}},
		{"/orphan", 0, -EINVAL, nullptr, {}},
	};
	for (const auto &c : cases)
		check(c);
	// Nine cells at three per specifier.
	EXPECT_EQ(k::of_irq_count(node("/three")), 3);
	// Two entries in "interrupts-extended"; the single specifier in "interrupts" is not counted.
	EXPECT_EQ(k::of_irq_count(node("/both")), 2);
	EXPECT_EQ(refcounts(), before);

	// A specifier whose cell count is not the controller's.
	k::of_phandle_args irq = {node("/intc"), 2, {0, 1}};
	// "/intc" wants three cells and is given two, so the specifier is refused before it can be
	// taken for a result.
	EXPECT_EQ(k::of_irq_parse_raw(nullptr, &irq), -EINVAL);
	// The refused call must neither keep nor drop a reference on "/intc".
	EXPECT_EQ(refcounts(), before);
}

TEST(OfIrq, OversizedCellCountsAreRefused)
{
	morva_test::LiveTree tree;
	ASSERT_TRUE(tree.load(R"(/dts-v1/;
/ {
	big: big { interrupt-controller; #interrupt-cells = <20>; };
	wide: wide { interrupt-controller; #interrupt-cells = <10>; #address-cells = <10>; };
	nexus { #address-cells = <0>; #interrupt-cells = <1>; interrupt-map = <1 &wide 0 0 0 0 0 0 0 0 0 0 1 2 3 4 5 6 7 8 9 10>;
		dev { interrupts = <1>; }; };
	d1 { interrupt-parent = <&big>; interrupts = <1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16 17 18 19 20>; };
	d2 { interrupt-parent = <&wide>; interrupts = <1 2 3 4 5 6 7 8 9 10>; };
};
)"));
	// Clears warnings left by earlier tests, so that the count at the end belongs to these three
	// lookups.
	fakes::reset_warnings();
	k::of_phandle_args irq;
	// Twenty interrupt cells are too many by themselves.
	EXPECT_EQ(k::of_irq_parse_one(node("/d1"), 0, &irq), -EINVAL);
	// Ten address cells and ten interrupt cells are each accepted alone but make a key of 20
	// together, which has its own error code.
	EXPECT_EQ(k::of_irq_parse_one(node("/d2"), 0, &irq), -EFAULT);
	// The device's own specifier is one cell; it is the row's parent part, 10 + 10 cells, that is
	// too long.
	EXPECT_EQ(k::of_irq_parse_one(node("/nexus/dev"), 0, &irq), -EINVAL);
	EXPECT_GE(fakes::warn_count(), 2);
}

// Reference cycles in a malformed tree end the walks with an error.
TEST(OfIrq, ReferenceCyclesEnd)
{
	morva_test::LiveTree tree;
	ASSERT_TRUE(tree.load(R"(/dts-v1/;
/ {
	a: a { interrupt-parent = <&b>; };
	b: b { interrupt-parent = <&a>; };
	m1: m1 { #address-cells = <0>; #interrupt-cells = <1>; interrupt-map = <1 &m2 1>; };
	m2: m2 { #address-cells = <0>; #interrupt-cells = <1>; interrupt-map = <1 &m1 1>; };
	d1 { interrupt-parent = <&a>; interrupts = <1>; };
	d2 { interrupt-parent = <&m1>; interrupts = <1>; };
	c1: c1 { interconnects = <&c2>; interconnect-names = "dma-mem"; #interconnect-cells = <0>; };
	c2: c2 { interconnects = <&c1>; interconnect-names = "dma-mem"; #interconnect-cells = <0>; dev { }; };
};
)"));
	k::of_phandle_args irq;
	// Neither "a" nor "b" has #interrupt-cells, so the search for a parent goes from one to the
	// other and must give up.
	EXPECT_EQ(k::of_irq_parse_one(node("/d1"), 0, &irq), -EINVAL);
	// Specifier 1 matches the row in "m1" that leads to "m2" with 1, whose row leads back to "m1"
	// with 1. No controller is ever reached.
	EXPECT_EQ(k::of_irq_parse_one(node("/d2"), 0, &irq), -EINVAL);
	EXPECT_EQ(k::of_irq_find_parent(node("/a")), nullptr);
	// With the default off, a true result could only come from the walk over "c1" and "c2", which
	// name each other as "dma-mem" and have no "dma-coherent".
	k::dma_default_coherent = false;
	EXPECT_FALSE(k::of_dma_is_coherent(node("/c1")));
	const k::bus_dma_region *map = nullptr;
	EXPECT_EQ(k::of_dma_get_range(node("/c1"), &map), -ENODEV);
	__be32 addr = 0;
	// The translation reports failure through the address value itself, not through an error
	// number.
	EXPECT_EQ(k::of_translate_dma_address(node("/c2/dev"), &addr), OF_BAD_ADDR);
}

k::irq_chip plain_chip = {};
// Domain callback that gives a newly mapped interrupt a chip and a flow handler. The chip has no
// operations, as these tests map interrupts but never raise one.
int plain_map(k::irq_domain *d, unsigned int virq, unsigned long hw)
{
	k::irq_set_chip_and_handler(virq, &plain_chip, k::handle_level_irq);
	return 0;
}
const k::irq_domain_ops twocell_ops = {.map = plain_map, .xlate = k::irq_domain_xlate_twocell};

// Specifiers become interrupt numbers once the controller has a domain.
TEST(OfIrq, MappingThroughTheControllersDomain)
{
	morva_test::boot_irq_core();
	morva_test::LiveTree tree;
	ASSERT_TRUE(tree.load(R"(/dts-v1/;
/ {
	intc: intc { interrupt-controller; #interrupt-cells = <2>; #address-cells = <0>; };
	dev { interrupt-parent = <&intc>; interrupts = <5 4>, <6 1>; interrupt-names = "rx", "tx"; };
	bad { interrupt-parent = <&intc>; interrupts = <5>; };
};
)"));
	k::device_node *dev = node("/dev");
	auto before = refcounts();
	// Before the domain exists of_irq_get tells the caller to try again later, while
	// irq_of_parse_and_map can only return 0, its value for "no interrupt".
	EXPECT_EQ(k::of_irq_get(dev, 0), -EPROBE_DEFER);
	EXPECT_EQ(k::irq_of_parse_and_map(dev, 0), 0u);
	// One cell where the controller needs two holds no whole specifier, so index 0 is already past
	// the end. This parse error wins over the missing domain.
	EXPECT_EQ(k::of_irq_get(node("/bad"), 0), -EOVERFLOW);

	k::irq_domain *d = k::irq_domain_create_linear(k::of_node_to_fwnode(node("/intc")), 32, &twocell_ops, nullptr);
	ASSERT_NE(d, nullptr);
	int rx = k::of_irq_get(dev, 0);
	ASSERT_GT(rx, 0);
	// The same specifier again finds the mapping made by the first call and returns its number.
	EXPECT_EQ(k::irq_of_parse_and_map(dev, 0), (unsigned)rx);
	EXPECT_EQ(k::of_irq_get_byname(dev, "rx"), rx);
	EXPECT_EQ(k::of_irq_get_byname(dev, "nosuch"), -ENODATA);
	EXPECT_EQ(k::of_irq_get_byname(dev, nullptr), -EINVAL);
	EXPECT_EQ(k::of_fwnode_ops.irq_get(k::of_fwnode_handle(dev), 0), rx);

	k::resource res[3] = {};
	// There is room for three, but the result is the number of entries filled, two here.
	EXPECT_EQ(k::of_irq_to_resource_table(dev, res, 3), 2);
	EXPECT_EQ(res[0].start, (k::resource_size_t)rx);
	EXPECT_EQ(res[0].end, res[0].start);
	EXPECT_STREQ(res[0].name, "rx");
	// The trigger type ends up in the low flag bits: 4 from <5 4> here, 1 from <6 1> below.
	EXPECT_EQ(res[0].flags, IORESOURCE_IRQ | 4u);
	EXPECT_STREQ(res[1].name, "tx");
	EXPECT_EQ(res[1].flags, IORESOURCE_IRQ | 1u);
	// Mappings must go before their domain. The "tx" one was created by the table call, so its
	// number is known only from res[1].
	k::irq_dispose_mapping((unsigned)rx);
	k::irq_dispose_mapping((unsigned)res[1].start);
	k::irq_domain_remove(d);
	// The domain held its controller's node; naming it took nothing.
	EXPECT_EQ(refcounts(), before);
}

// Controllers of a test tree started by of_irq_init: the order of the
// calls and their parents.
std::vector<std::string> calls;
// Position in calls of the call that init_cb lets fail, or -1 for none. Both globals outlive a run
// and must be set again before each of_irq_init.
int fail_on = -1;

// Logs a call as "node<parent", with "-" for no parent. The entry is pushed before the test, so
// size() - 1 is the index of the current call and fail_on = 0 fails the first one.
int init_cb(k::device_node *np, k::device_node *parent)
{
	calls.push_back(std::string(np->path_component) + "<" + (parent ? parent->path_component : "-"));
	return (int)calls.size() - 1 == fail_on ? -ENODEV : 0;
}

TEST(OfIrq, ControllersStartParentsFirst)
{
	morva_test::LiveTree tree;
	// "c1" stands before its parent "root1", so plain tree order would give a different result. A
	// root names itself as parent, because otherwise it would inherit "root2" from the top node.
	ASSERT_TRUE(tree.load(R"(/dts-v1/;
/ {
	interrupt-parent = <&root2>;
	c1: c1 { compatible = "t,chained"; interrupt-controller; #interrupt-cells = <1>; interrupt-parent = <&root1>; interrupts = <1>; };
	root1: root1 { compatible = "t,root"; interrupt-controller; #interrupt-cells = <1>; interrupt-parent = <&root1>; };
	c2: c2 { compatible = "t,chained"; interrupt-controller; #interrupt-cells = <1>; interrupts-extended = <&c1 3>; };
	root2: root2 { compatible = "t,root"; interrupt-controller; #interrupt-cells = <1>; interrupt-parent = <&root2>; };
	c3 { compatible = "t,chained"; interrupt-controller; #interrupt-cells = <1>; interrupt-parent = <&root2>; };
	off { compatible = "t,chained"; interrupt-controller; #interrupt-cells = <1>; status = "disabled"; };
	notintc { compatible = "t,chained"; };
	noinit { compatible = "t,none"; interrupt-controller; #interrupt-cells = <1>; };
};
)"));
	// The data pointer carries the init function. The null one is for the warning checked below,
	// and the empty entry ends the table.
	const k::of_device_id table[] = {
		{"", "", "t,root", (const void *)init_cb},
		{"", "", "t,chained", (const void *)init_cb},
		{"", "", "t,none", nullptr},
		{},
	};
	calls.clear();
	fail_on = -1;
	fakes::reset_warnings();
	k::of_irq_init(table);
	// The two roots start first, then the children of root1, then those of root2, and "c2" last
	// because its parent "c1" had to start before it.
	EXPECT_EQ(calls, (std::vector<std::string>{"root1<-", "root2<-", "c1<root1", "c3<root2", "c2<c1"}));
	EXPECT_EQ(fakes::warn_count(), 1);
	EXPECT_EQ(fakes::last_warn().text, "of_irq_init: no init function for t,none\n");
	EXPECT_TRUE(k::of_node_check_flag(node("/c2"), k::OF_POPULATED));
	EXPECT_FALSE(k::of_node_check_flag(node("/off"), k::OF_POPULATED));

	// A parent that fails never becomes a parent: its child is left over.
	ASSERT_TRUE(tree.load(R"(/dts-v1/;
/ {
	r: r { compatible = "t,root"; interrupt-controller; #interrupt-cells = <1>; interrupt-parent = <&r>; };
	c { compatible = "t,chained"; interrupt-controller; #interrupt-cells = <1>; interrupt-parent = <&r>; };
};
)"));
	calls.clear();
	// The first call is the one for "/r", the only controller without a parent.
	fail_on = 0;
	morva_test::LogConsole log("oflog", 8);
	k::of_irq_init(table);
	EXPECT_EQ(calls, (std::vector<std::string>{"r<-"}));
	// Matched only up to the bracket, so the text after it does not matter.
	EXPECT_TRUE(log.has("OF: of_irq_init: Failed to init /r ("));
	EXPECT_TRUE(log.has("OF: of_irq_init: children remain, but no parents\n"));
	EXPECT_FALSE(k::of_node_check_flag(node("/r"), k::OF_POPULATED));
}

} // namespace
