// The live tree against libfdt on our board trees (nodes, properties,
// paths, phandles, aliases), and the lookups, scores, status tests, phandle
// lists, nexus and id maps, property changes and "%pOF" on small trees.
extern "C" {
#include <libfdt.h>
}
#include <gtest/gtest.h>
#include <cstring>
#include <string>
#include <vector>
#include "of/live_tree.h"
#include "support/log_console.h"
#include "morva/of.h"
#include "morva/sprintf.h"
#include "morva/errno.h"

namespace k = kernel;
using morva_test::node;

namespace {

// Has to stay above the other tree strings: they are built from it during static initialisation,
// which runs in order of definition.
const std::string hdr = "/dts-v1/;\n";

// Reference counts of every node, to check that operations give back what
// they take.
std::vector<unsigned> refcounts()
{
	// One count per node in walk order, so two snapshots can be compared only while the same tree
	// is loaded; take a new one after each load.
	std::vector<unsigned> v;
	for (k::device_node *np = k::of_root; np; np = k::__of_find_all_nodes(np))
		v.push_back(k::kref_read(&np->kobj.kref));
	return v;
}

// Runs once per board file. The fixture owns the tree, whose blob the live properties point into,
// so both last for the whole test.
class OfBoard : public ::testing::TestWithParam<const char *> {
protected:
	morva_test::LiveTree tree;
};

// Every node and property of the blob, in blob order, with the parent
// links, phandles, full paths and the synthesised "name" of each node.
TEST_P(OfBoard, UnflattenedTreeMatchesLibfdtWalk)
{
	ASSERT_TRUE(tree.load_board(GetParam()));
	const void *fdt = tree.blob.data();
	std::vector<int> offsets;
	// Holds the latest node seen at each depth. Since a parent comes before its children in the
	// walk, parents[depth - 1] is the parent of the current node.
	std::vector<k::device_node *> parents(64, nullptr);
	k::device_node *np = k::of_root;
	int depth = 0, count = 0;
	// Two walks in step: libfdt moves off and depth, the live tree moves np. After the last node
	// fdt_next_node ends the loop with a negative offset or depth, and np has to be null at that
	// same moment.
	for (int off = 0; off >= 0 && depth >= 0; off = fdt_next_node(fdt, off, &depth), np = k::__of_find_all_nodes(np)) {
		SCOPED_TRACE(fdt_get_name(fdt, off, nullptr));
		ASSERT_NE(np, nullptr);
		count++;
		const char *uname = fdt_get_name(fdt, off, nullptr);
		// For libfdt the root has an empty name, while the live tree calls it "/".
		EXPECT_STREQ(np->path_component, depth == 0 ? "/" : uname);
		EXPECT_EQ(np->parent, depth ? parents[depth - 1] : nullptr);
		parents[depth] = np;
		// libfdt returns 0 for a node without a handle, the same value the live node holds then.
		EXPECT_EQ(np->phandle, fdt_get_phandle(fdt, off));

		char path[256];
		ASSERT_EQ(fdt_get_path(fdt, off, path, sizeof(path)), 0);
		EXPECT_EQ(k::of_find_node_by_path(path), np);
		// Each successful lookup takes a reference, which the test must give back.
		k::of_node_put(np);
		// Handle 0 means that the node has none, so there is nothing to look up.
		if (np->phandle) {
			EXPECT_EQ(k::of_find_node_by_phandle(np->phandle), np);
			k::of_node_put(np);
		}

		k::property *pp = np->properties;
		int poff;
		fdt_for_each_property_offset(poff, fdt, off) {
			const char *name;
			int len;
			const void *val = fdt_getprop_by_offset(fdt, poff, &name, &len);
			ASSERT_NE(pp, nullptr) << name;
			EXPECT_STREQ(pp->name, name);
			EXPECT_EQ(pp->length, len);
			// Compares pointers, not contents: the live property uses the bytes inside the blob
			// and has no copy, so the blob must outlive the tree.
			EXPECT_EQ(pp->value, val);
			pp = pp->next;
		}
		// Our trees carry no "name": the last property is the synthesised one.
		ASSERT_NE(pp, nullptr);
		EXPECT_STREQ(pp->name, "name");
		// The name ends before the '@', so "timer@7e003000" gives "timer". Without an '@' find
		// returns npos and substr keeps the whole string.
		std::string base = depth ? std::string(uname).substr(0, std::string(uname).find('@')) : "";
		EXPECT_STREQ((const char *)pp->value, base.c_str());
		// The length includes the terminating zero: "timer" has length 6.
		EXPECT_EQ(pp->length, (int)base.size() + 1);
		// Again a pointer check: the node's name and the value of its "name" property are the same
		// storage.
		EXPECT_EQ(np->name, pp->value);
		EXPECT_EQ(pp->next, nullptr);
	}
	EXPECT_EQ(np, nullptr) << "the live tree has more nodes than the blob";
	// Keeps the test from passing on a walk that stops after a few nodes.
	EXPECT_GT(count, 10);

	// Every alias resolves to the node libfdt finds for it.
	int aliases = fdt_path_offset(fdt, "/aliases");
	ASSERT_GE(aliases, 0);
	int poff, naliases = 0;
	fdt_for_each_property_offset(poff, fdt, aliases) {
		const char *name;
		fdt_getprop_by_offset(fdt, poff, &name, nullptr);
		char path[256];
		// libfdt resolves the alias to an offset, which is turned back into a full path so that
		// both sides name the same node. An alias it can't resolve makes this assertion fail.
		ASSERT_EQ(fdt_get_path(fdt, fdt_path_offset(fdt, name), path, sizeof(path)), 0);
		EXPECT_EQ(k::of_find_node_by_path(name), node(path)) << name;
		k::of_node_put(node(path));
		naliases++;
	}
	EXPECT_GE(naliases, 1);
	k::device_node *serial0 = k::of_find_node_by_path("serial0");
	EXPECT_EQ(k::of_alias_get_id(serial0, "serial"), 0);
	EXPECT_EQ(k::of_stdout, serial0);
	EXPECT_STREQ(k::of_stdout_options, "115200n8");
	k::of_node_put(serial0);
}

INSTANTIATE_TEST_SUITE_P(Boards, OfBoard, ::testing::Values("bcm2836-rpi-2-b.dts", "virt-a15.dts"));

// Shared by the tests that load no tree of their own. The aliases cover a path, a label, a name
// without digits, a missing target and values that are themselves alias names; the nodes under
// "soc" and "cpus" differ in "status", "compatible" and "device_type", which the matching and
// walking tests count on. Adding a node changes the expected child lists.
const std::string lookup_tree = hdr + R"(
/ {
	#address-cells = <1>;
	#size-cells = <1>;
	compatible = "acme,board";
	aliases {
		serial0 = "/soc/serial@7e201000";
		i2c10 = &i2c;
		ethernet = "/soc";
		i2c2 = "/nowhere";
		spi3 = "/soc/spi@1";
		loop0 = "loop0";
		indirect0 = "serial0";
	};
	chosen { stdout-path = "serial0:9600"; };
	cpus {
		#address-cells = <1>;
		#size-cells = <0>;
		cpu@0 { device_type = "cpu"; reg = <0>; };
		cpu@1 { device_type = "cpu"; reg = <1>; status = "fail-sss"; };
		core@2 { device_type = "cpu"; reg = <2>; };
		l2-cache { compatible = "cache"; };
		cpu@3 { reg = <3>; status = "okay"; };
	};
	soc {
		compatible = "simple-bus";
		serial@7e201000 { compatible = "a,x", "a,y"; device_type = "serial"; status = "okay"; };
		serial@7e215040 { compatible = "a,y"; status = "disabled"; };
		i2c: i2c@7e804000 { status = "ok"; big-endian; };
		spi@1 { status = ""; };
		spi@2 { status = "fail"; };
		mem@3 { status = "reserved"; };
		timer@4 { };
	};
};
)";

// Loads lookup_tree before each test. Tests that call tree.load again replace it, so they look up
// their nodes and take their reference snapshot after that.
class Of : public ::testing::Test {
protected:
	morva_test::LiveTree tree;
	void SetUp() override { ASSERT_TRUE(tree.load(lookup_tree)); }
};

TEST_F(Of, PathLookupsAliasesAndOptions)
{
	// A row with null opts expects the call to set the option pointer to null.
	struct {
		const char *path;
		const char *found; // path_component of the result, or null
		const char *opts;
	} cases[] = {
		{"/", "/", nullptr},
		{"/soc/serial@7e201000", "serial@7e201000", nullptr},
		{"/soc/serial@7e201000:115200", "serial@7e201000", "115200"},
		{"serial0:115200", "serial@7e201000", "115200"},
		{"serial0", "serial@7e201000", nullptr},
		{"i2c10", "i2c@7e804000", nullptr},
		{"/soc/serial", nullptr, nullptr}, // the whole base name must match
		{"/soc//serial@7e201000", nullptr, nullptr},
		{"serial0/child", nullptr, nullptr},
		{"nosuch", nullptr, nullptr},
		{"i2c2", nullptr, nullptr}, // alias to a missing node
		{"loop0", nullptr, nullptr}, // alias values are full paths, never aliases
		{"indirect0", nullptr, nullptr},
		{"/soc:opt/serial@7e201000", "soc", "opt/serial@7e201000"}, // nothing followed past ':'
		{"/cpus/cpu@0", "cpu@0", nullptr},
	};
	auto before = refcounts();
	for (const auto &c : cases) {
		SCOPED_TRACE(c.path);
		// Starts with a marker instead of null, so that the null check proves the function wrote
		// to it, even when it found no node.
		const char *opts = "unset";
		k::device_node *np = k::of_find_node_opts_by_path(c.path, &opts);
		if (c.found) {
			ASSERT_NE(np, nullptr);
			EXPECT_STREQ(np->path_component, c.found);
		} else {
			EXPECT_EQ(np, nullptr);
		}
		if (c.opts) {
			EXPECT_STREQ(opts, c.opts);
		} else if (!strchr(c.path, ':')) {
			// Applies to paths that find nothing as well: "nosuch" still has to clear the pointer.
			EXPECT_EQ(opts, nullptr);
		}
		// np is null for the rows without a result, so of_node_put is also called with null here.
		k::of_node_put(np);
	}
	EXPECT_EQ(refcounts(), before);

	// The alias table: stems and ids; a name without digits is left out.
	EXPECT_EQ(k::of_alias_get_id(node("/soc/i2c@7e804000"), "i2c"), 10);
	// Ids compare as numbers, so 10 ranks above the 2 of "i2c2".
	EXPECT_EQ(k::of_alias_get_highest_id("i2c"), 10);
	EXPECT_EQ(k::of_alias_get_highest_id("ethernet"), -ENODEV);
	EXPECT_EQ(k::of_alias_get_highest_id("spi"), 3);
	EXPECT_EQ(k::of_alias_get_id(node("/soc"), "ethernet"), -ENODEV);
	// The node has an alias, but under another stem, and that is not enough.
	EXPECT_EQ(k::of_alias_get_id(node("/soc/i2c@7e804000"), "serial"), -ENODEV);
	EXPECT_EQ(k::of_stdout, node("/soc/serial@7e201000"));
	EXPECT_STREQ(k::of_stdout_options, "9600");
	EXPECT_TRUE(k::of_stdout->fw_handle.flags & k::FWNODE_FLAG_BEST_EFFORT);
	EXPECT_EQ(k::of_chosen, node("/chosen"));
}

TEST_F(Of, CompatibleScoresAndBestMatch)
{
	// This is INT_MAX / 2, the score of a hit on the first "compatible" string. Each later string
	// costs 4, a matching type adds 2 and a matching name adds 1. Type and name together give 3,
	// so they can't lift a later string above an earlier one.
	constexpr int base = 0x3FFFFFFF;
	k::device_node *uart = node("/soc/serial@7e201000");
	// The node lists "a,x" and then "a,y". A wanted field that does not match brings the whole
	// score to 0, however good the others are, and a null field is not looked at. Compatible
	// strings match regardless of case, as "A,X" shows.
	struct {
		const char *compat, *type, *name;
		int score;
	} cases[] = {
		{"a,y", nullptr, nullptr, base - 4},
		{"A,X", nullptr, nullptr, base},
		{"a,y", "serial", nullptr, base - 4 + 2},
		{"a,y", nullptr, "serial", base - 4 + 1},
		{"a,y", "other", nullptr, 0},
		{"a,z", nullptr, nullptr, 0},
		{nullptr, nullptr, "serial", 1},
		{"", "", "", 0},
		{nullptr, "Serial", nullptr, 0}, // types compare case-sensitively
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.compat ? c.compat : "(null)");
		// The lock is held around the double-underscore function and let go at the end of each
		// round, before the calls further down that search the tree.
		k::raw_spin_guard_irqsave g(&k::devtree_lock);
		EXPECT_EQ(k::__of_device_is_compatible(uart, c.compat, c.type, c.name), c.score);
	}

	// Both entries score the same, and the first must win. The data pointers just tell the two
	// apart; an empty entry ends the table.
	const k::of_device_id tie[] = {{"", "", "a,y", &cases[0]}, {"", "", "a,y", &cases[1]}, {}};
	EXPECT_EQ(k::of_match_node(tie, uart), &tie[0]);
	// The first entry adds a name match, base - 4 + 1, and the second a type match, base - 4 + 2,
	// so the later entry wins on score.
	const k::of_device_id typed[] = {{"serial", "", "a,y", nullptr}, {"", "serial", "a,y", nullptr}, {}};
	EXPECT_EQ(k::of_match_node(typed, uart), &typed[1]);
	const k::of_device_id name_only[] = {{"timer", "", "", nullptr}, {}};
	EXPECT_EQ(k::of_match_node(name_only, node("/soc/timer@4")), &name_only[0]);
	EXPECT_EQ(k::of_match_node(nullptr, uart), nullptr);

	// Returns the best score of the list, not the first hit: "a,y" alone would give base - 4.
	const char *const list[] = {"a,y", "a,x", nullptr};
	EXPECT_EQ(k::of_device_compatible_match(uart, list), base);
	const char *const board[] = {"acme,other", "acme,board", nullptr};
	EXPECT_TRUE(k::of_machine_compatible_match(board));
	EXPECT_FALSE(k::of_machine_is_compatible("acme,other"));

	// Searches continue after the node they are given.
	k::device_node *np = k::of_find_compatible_node(nullptr, nullptr, "a,y");
	EXPECT_EQ(np, uart);
	// The search gives back the reference on the node it starts from and takes one on the node it
	// returns. That is why nothing is put between these calls, and the last one, which returns
	// null, leaves nothing to put.
	np = k::of_find_compatible_node(np, nullptr, "a,y");
	EXPECT_EQ(np, node("/soc/serial@7e215040"));
	np = k::of_find_compatible_node(np, nullptr, "a,y");
	EXPECT_EQ(np, nullptr);
	// Preset to an entry of another table, so that the checks below show that the call sets it on
	// a match and clears it when there is no table.
	const k::of_device_id *m = &tie[1];
	np = k::of_find_matching_node_and_match(nullptr, typed, &m);
	EXPECT_EQ(np, uart);
	EXPECT_EQ(m, &typed[1]);
	k::of_node_put(np);
	EXPECT_EQ(k::of_find_matching_node_and_match(nullptr, nullptr, &m), nullptr);
	EXPECT_EQ(m, nullptr);
	np = k::of_find_node_with_property(nullptr, "big-endian");
	EXPECT_EQ(np, node("/soc/i2c@7e804000"));
	EXPECT_TRUE(k::of_device_is_big_endian(np));
	k::of_node_put(np);
	np = k::of_find_node_by_type(nullptr, "cpu");
	EXPECT_EQ(np, node("/cpus/cpu@0"));
	k::of_node_put(np);

	char alias[8];
	// The alias is the first "compatible" string without its vendor part: "a,x" gives "x". A node
	// without that property gives -ENODEV.
	EXPECT_EQ(k::of_alias_from_compatible(uart, alias, sizeof(alias)), 0);
	EXPECT_STREQ(alias, "x");
	EXPECT_EQ(k::of_alias_from_compatible(node("/soc/timer@4"), alias, sizeof(alias)), -ENODEV);
}

TEST_F(Of, StatusAvailabilityAndChildWalks)
{
	// A node counts as available with "okay", "ok" or no "status" at all, as timer@4 has. A
	// "status" that is present but empty does not count.
	struct {
		const char *path;
		bool available;
	} cases[] = {
		{"/soc/serial@7e201000", true}, {"/soc/i2c@7e804000", true}, {"/soc/timer@4", true},
		{"/soc/serial@7e215040", false}, {"/soc/spi@1", false},	{"/soc/spi@2", false},
		{"/soc/mem@3", false},
	};
	for (const auto &c : cases)
		EXPECT_EQ(k::of_device_is_available(node(c.path)), c.available) << c.path;
	EXPECT_FALSE(k::of_device_is_available(nullptr));

	// Walks the children with the given function. Each step hands the previous child back to be
	// released, so a walk that runs to null leaves the counts as they were; stopping early would
	// keep one reference.
	auto names = [](k::device_node *(*next)(const k::device_node *, k::device_node *), const char *path) {
		std::string s;
		for (k::device_node *c = next(node(path), nullptr); c; c = next(node(path), c))
			s += std::string(c->path_component) + " ";
		return s;
	};
	auto before = refcounts();
	EXPECT_EQ(names(k::of_get_next_available_child, "/soc"), "serial@7e201000 i2c@7e804000 timer@4 ");
	EXPECT_EQ(names(k::of_get_next_reserved_child, "/soc"), "mem@3 ");
	// The plain child walk ignores "status": cpu@1 has failed and is still listed.
	EXPECT_EQ(names(k::of_get_next_child, "/cpus"), "cpu@0 cpu@1 core@2 l2-cache cpu@3 ");

	// CPU nodes: named "cpu" or of type "cpu", failed ones skipped.
	std::string cpus;
	// core@2 is taken for its type, cpu@3 for its name, as it has no "device_type". l2-cache has
	// neither, and cpu@1 is dropped for its "fail-sss".
	for (k::device_node *c = k::of_get_next_cpu_node(nullptr); c; c = k::of_get_next_cpu_node(c))
		cpus += std::string(c->path_component) + " ";
	EXPECT_EQ(cpus, "cpu@0 core@2 cpu@3 ");
	EXPECT_EQ(refcounts(), before);

	// Two children are called "spi": the first is returned, although its "status" makes it
	// unavailable.
	EXPECT_EQ(k::of_get_child_by_name(node("/soc"), "spi"), node("/soc/spi@1"));
	k::of_node_put(node("/soc/spi@1"));
	EXPECT_EQ(k::of_get_compatible_child(node("/cpus"), "cache"), node("/cpus/l2-cache"));
	k::of_node_put(node("/cpus/l2-cache"));
	EXPECT_EQ(refcounts(), before);

	EXPECT_TRUE(k::of_node_name_eq(node("/soc/spi@1"), "spi"));
	// The whole name before the '@' must be equal, so a shorter "sp" fails. The prefix test below
	// also covers the unit address after the '@'.
	EXPECT_FALSE(k::of_node_name_eq(node("/soc/spi@1"), "sp"));
	EXPECT_FALSE(k::of_node_name_eq(nullptr, "spi"));
	EXPECT_TRUE(k::of_node_name_prefix(node("/soc/serial@7e215040"), "serial@7e2"));
	EXPECT_FALSE(k::of_node_name_prefix(nullptr, "s"));
}

TEST_F(Of, CellCountsWalkToTheRoot)
{
	ASSERT_TRUE(tree.load(hdr + "/ { a { #address-cells = <2>; #size-cells = <0>; b { c { }; }; };"
				 " d { #size-cells = [00 01]; e { }; }; };"));
	// The n_ columns are the counts for reading the node's own "reg" and start at its parent; the
	// bus_ columns are for its children and start at the node itself. So /a reads 1 and 1, the
	// default, but gives 2 and 0 to its children. A level without the property passes the question
	// up: /a/b/c gets its counts from /a.
	struct {
		const char *path;
		int n_addr, n_size, bus_addr, bus_size;
	} cases[] = {
		{"/", 1, 1, 1, 1},   {"/a", 1, 1, 2, 0}, {"/a/b", 2, 0, 2, 0},
		{"/a/b/c", 2, 0, 2, 0}, {"/d/e", 1, 1, 1, 1}, // a short "#size-cells" does not read
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.path);
		k::device_node *np = node(c.path);
		EXPECT_EQ(k::of_n_addr_cells(np), c.n_addr);
		EXPECT_EQ(k::of_n_size_cells(np), c.n_size);
		EXPECT_EQ(k::of_bus_n_addr_cells(np), c.bus_addr);
		EXPECT_EQ(k::of_bus_n_size_cells(np), c.bus_size);
	}
}

// Entries follow each other without separators: a handle, then as many cells as its target's
// "#foo-cells" says. To reach entry 2 of "foos" the parser has to step over p1 with one cell and
// over the lone 0, so a bad entry also blocks those behind it.
const std::string phandle_tree = hdr + R"(
/ {
	p1: p1 { #foo-cells = <1>; };
	p2: p2 { #foo-cells = <2>; };
	p0: p0 { };
	dev {
		foos = <&p1 10>, <0>, <&p2 20 21>, <&p0>;
		short = <&p2 1>;
		ghost = <0x77 1>;
		nocells = <&p0 5>;
		ten = [00 00 00 01 00 00 00 02 00 00];
		fixed = <&p1 1 2 &p2 3 4>;
	};
};
)";

TEST_F(Of, PhandleListsWithArgumentCells)
{
	ASSERT_TRUE(tree.load(phandle_tree));
	k::device_node *dev = node("/dev");
	// Must exist before the calls, since the messages they print are checked after the loop.
	morva_test::LogConsole log("oflog", 8);
	auto before = refcounts();
	// count_or_fixed is the number of argument cells to assume when the target does not give one;
	// -1 means that the target must give it. With 0, entry 3 of "foos" succeeds without arguments.
	// With no cells name and 2, entries of "fixed" are three cells long, so index 1 starts at &p2.
	struct {
		const char *list, *cells;
		int count_or_fixed, index;
		int rc;
		const char *target;
		std::vector<unsigned> args;
	} cases[] = {
		{"foos", "#foo-cells", -1, 0, 0, "p1", {10}},
		{"foos", "#foo-cells", -1, 1, -ENOENT, nullptr, {}}, // an empty entry
		{"foos", "#foo-cells", -1, 2, 0, "p2", {20, 21}},
		{"foos", "#foo-cells", -1, 3, -EINVAL, nullptr, {}}, // p0 has no #foo-cells
		{"foos", "#foo-cells", 0, 3, 0, "p0", {}},	    // the optional form
		{"foos", "#foo-cells", -1, 9, -EINVAL, nullptr, {}},  // past a malformed entry
		{"short", "#foo-cells", -1, 0, -EINVAL, nullptr, {}}, // 2 cells wanted, 1 left
		{"ghost", "#foo-cells", -1, 0, -EINVAL, nullptr, {}}, // no such phandle
		{"fixed", nullptr, 2, 1, 0, "p2", {3, 4}},
		{"nosuch", "#foo-cells", -1, 0, -ENOENT, nullptr, {}},
		{"foos", "#foo-cells", -1, -1, -EINVAL, nullptr, {}},
		{"foos", nullptr, -1, 0, -EINVAL, nullptr, {}},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(std::string(c.list) + " " + std::to_string(c.index));
		k::of_phandle_args args = {};
		int rc = k::__of_parse_phandle_with_args(dev, c.list, c.cells, c.count_or_fixed, c.index, &args);
		EXPECT_EQ(rc, c.rc);
		// A failed call leaves no reference to give back; the count check after the loop depends
		// on that.
		if (rc)
			continue;
		ASSERT_NE(args.node, nullptr);
		EXPECT_STREQ(args.node->path_component, c.target);
		EXPECT_EQ(std::vector<unsigned>(args.cells, args.cells + args.count), c.args);
		k::of_node_put(args.node);
	}
	EXPECT_TRUE(log.has("OF: /dev: could not get #foo-cells for /p0\n"));
	EXPECT_TRUE(log.has("OF: /dev: #foo-cells = 2 found 1\n"));
	// The handle 0x77 from the source is printed in decimal.
	EXPECT_TRUE(log.has("OF: /dev: could not find phandle 119\n"));

	// Counting: a zero entry counts; without a cells name every cell does.
	EXPECT_EQ(k::of_count_phandle_with_args(dev, "foos", "#foo-cells"), -EINVAL);
	// Ten bytes hold two whole cells; the two bytes left over are not counted.
	EXPECT_EQ(k::of_count_phandle_with_args(dev, "ten", nullptr), 2);
	EXPECT_EQ(k::of_count_phandle_with_args(dev, "nosuch", nullptr), -ENOENT);
	// Asks for the handle alone, so it works although p0 has no "#foo-cells". With entries of one
	// cell, the 5 behind it would be entry 1.
	EXPECT_EQ(k::of_parse_phandle(dev, "nocells", 0), node("/p0"));
	k::of_node_put(node("/p0"));
	EXPECT_EQ(refcounts(), before);

	ASSERT_TRUE(tree.load(hdr + "/ { p1: p1 { #foo-cells = <1>; }; dev { foos = <&p1 1>, <0>, <&p1 2>; }; };"));
	// The empty entry is counted, so that the number fits the indexes used for parsing: 0, 1 and
	// 2.
	EXPECT_EQ(k::of_count_phandle_with_args(node("/dev"), "foos", "#foo-cells"), 3);
}

TEST_F(Of, NexusMapsTranslateSpecifiers)
{
	// A map row is two specifier cells to match, a parent, and two cells for that parent. For
	// <&conn 0 1> the mask leaves 0 0, which fits the row of the disabled node and then the one
	// for ctl. That gives 5 0, and the pass-thru mask carries bit 0 of the incoming second cell
	// over, so the result is 5 1. 0x11 masked with 0xf is 1 and takes the third row.
	ASSERT_TRUE(tree.load(hdr + R"(
/ {
	ctl: ctl { #gpio-cells = <2>; };
	off: off { #gpio-cells = <2>; status = "disabled"; };
	conn: conn {
		#gpio-cells = <2>;
		gpio-map = <0 0 &off 5 0>, <0 0 &ctl 5 0>, <1 0 &ctl 7 0>;
		gpio-map-mask = <0xf 0x0>;
		gpio-map-pass-thru = <0x0 0x1>;
	};
	dev { gpios = <&conn 0 1>, <&conn 0x11 0>, <&conn 2 0>; direct = <&ctl 9 1>; };
};
)"));
	k::device_node *dev = node("/dev");
	auto before = refcounts();
	struct {
		const char *list;
		int index, rc;
		const char *target;
		std::vector<unsigned> args;
	} cases[] = {
		{"gpios", 0, 0, "ctl", {5, 1}}, // disabled parent skipped; flag passed through
		{"gpios", 1, 0, "ctl", {7, 0}}, // the mask drops the high nibble
		{"gpios", 2, -ENOENT, nullptr, {}},
		{"direct", 0, 0, "ctl", {9, 1}}, // no map: the entry itself
		{"gpios", -1, -EINVAL, nullptr, {}},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.index);
		k::of_phandle_args args = {};
		// "gpio" is a stem here, from which the names "#gpio-cells", "gpio-map", "gpio-map-mask"
		// and "gpio-map-pass-thru" are made.
		int rc = k::of_parse_phandle_with_args_map(dev, c.list, "gpio", c.index, &args);
		EXPECT_EQ(rc, c.rc);
		if (rc)
			continue;
		EXPECT_STREQ(args.node->path_component, c.target);
		EXPECT_EQ(std::vector<unsigned>(args.cells, args.cells + args.count), c.args);
		k::of_node_put(args.node);
	}
	// The reference on conn, taken on the way, must be gone by now; just the one on the final node
	// was left to the caller.
	EXPECT_EQ(refcounts(), before);
}

TEST_F(Of, IdMaps)
{
	// A row is first id, target, first output id, length. The output is the masked id minus the
	// first id plus the first output: 0x180 - 0x100 + 0x10 = 0x90.
	ASSERT_TRUE(tree.load(hdr + R"(
/ {
	a: a { };
	b: b { };
	good { msi-map = <0x100 &a 0x10 0x100>, <0x300 &b 0x0 0x10>; msi-map-mask = <0xfff>; };
	badlen { msi-map = <0x100 &a 0x10>; };
	badmask { msi-map = <0x1100 &a 0x10 0x100>; msi-map-mask = <0xfff>; };
	top { msi-map = <0xffffff00 &a 0 0x100>; };
};
)"));
	morva_test::LogConsole log("oflog", 8);
	k::device_node *a = node("/a"), *b = node("/b");
	// given is the target passed in: null asks for the target to be found, a node limits the
	// search to its rows. Under /good, id 0x305 fits the row for b, so with a given no row is left
	// and the id comes back unchanged.
	struct {
		const char *path;
		unsigned id;
		bool want_target;
		k::device_node *given;
		int rc;
		unsigned out;
		k::device_node *target;
	} cases[] = {
		{"/good", 0x180, true, nullptr, 0, 0x90, a},
		{"/good", 0xf305, true, nullptr, 0, 0x5, b}, // masked to 0x305
		{"/good", 0x305, true, a, 0, 0x305, a},	     // only rows to the given target count
		{"/good", 0x50, false, nullptr, 0, 0x50, nullptr},
		{"/badlen", 0x100, false, nullptr, -EINVAL, 0, nullptr},
		{"/badmask", 0x100, false, nullptr, -EFAULT, 0, nullptr},
		{"/a", 0x7, false, nullptr, 0, 0x7, nullptr}, // no map, no target wanted: identity
		{"/a", 0x7, true, nullptr, -ENODEV, 0, nullptr},
		{"/top", 0xffffffff, true, nullptr, 0, 0xff, a}, // a window at the top does not wrap
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(std::string(c.path) + " " + std::to_string(c.id));
		k::device_node *target = c.given;
		unsigned out = 0;
		int rc = k::of_map_id(node(c.path), c.id, "msi-map", "msi-map-mask", c.want_target ? &target : nullptr,
				      &out);
		EXPECT_EQ(rc, c.rc);
		if (rc)
			continue;
		EXPECT_EQ(out, c.out);
		if (c.want_target) {
			EXPECT_EQ(target, c.target);
		}
		// Gives back a reference just where the call filled in the target; a node the test passed
		// in is not put.
		if (c.want_target && !c.given)
			k::of_node_put(target);
	}
	// A row takes four cells, 16 bytes, and this map has three.
	EXPECT_TRUE(log.has("OF: /badlen: Error: Bad msi-map length: 12\n"));
	// The first id 0x1100 has bit 0x1000 set, which the mask 0xfff removes from incoming ids, so
	// the row could not match as written.
	EXPECT_TRUE(log.has("OF: /badmask: Invalid msi-map translation - msi-map-mask (0xfff) ignores id-base (0x1100)\n"));
	EXPECT_TRUE(log.has("OF: /good: no msi-map translation for id 0x50 on (null)\n"));
	EXPECT_EQ(k::of_map_id(nullptr, 1, "msi-map", nullptr, nullptr, nullptr), -EINVAL);
}

TEST_F(Of, PhandleCacheSlotSharedByTwoNodes)
{
	// Handles 1 and h share the slot of the golden-ratio hash.
	auto slot = [](unsigned h) { return (unsigned)((h * 0x61C88647u) >> 25); };
	// The shift keeps the top 7 of 32 bits, so there are 128 slots and a second handle for the
	// slot of 1 turns up by counting.
	unsigned h = 2;
	while (slot(h) != slot(1))
		h++;
	ASSERT_TRUE(tree.load(hdr + "/ { x { phandle = <1>; }; y { phandle = <" + std::to_string(h) + ">; }; };"));
	// Each lookup pushes the other node out of the shared slot. In the second round the slot holds
	// y when handle 1 is asked for, so a hit has to compare the handle and not just find the slot
	// filled.
	for (int round = 0; round < 2; round++) {
		EXPECT_EQ(k::of_find_node_by_phandle(1), node("/x"));
		EXPECT_EQ(k::of_find_node_by_phandle(h), node("/y"));
		k::of_node_put(node("/x"));
		k::of_node_put(node("/y"));
	}
	EXPECT_EQ(k::of_find_node_by_phandle(0), nullptr);
	EXPECT_EQ(k::of_find_node_by_phandle(h + 1), nullptr);
	// A detached node is not found once its slot is emptied.
	k::of_node_set_flag(node("/y"), k::OF_DETACHED);
	k::__of_phandle_cache_inv_entry(h);
	EXPECT_EQ(k::of_find_node_by_phandle(h), nullptr);
	// Takes the flag back, so that the node is an ordinary attached one again when the tree is
	// released.
	k::of_node_clear_flag(node("/y"), k::OF_DETACHED);
}

TEST_F(Of, UnflattenPhandleRulesNamesAndDepth)
{
	ASSERT_TRUE(tree.load(hdr + R"(
/ {
	a { phandle = <5>; morva,phandle = <7>; };
	b { morva,phandle = <17>; phandle = <15>; };
	c { phandle = <25>; ibm,phandle = <29>; };
	d { ibm,phandle = <39>; phandle = <35>; };
	e { morva,phandle = [00 01]; };
	uart@7e201000 { };
	weird@1@2 { };
	named { name = "other"; };
};
)", true));
	// Between "phandle" and "morva,phandle" the first in the blob wins, giving 5 and 17.
	// "ibm,phandle" wins in either position, giving 29 and 39. A name is cut at the last '@',
	// hence "weird@1", and an explicit "name" property replaces the one made from the node name.
	struct {
		const char *path;
		unsigned phandle;
		const char *name;
	} cases[] = {
		{"/a", 5, "a"}, {"/b", 17, "b"}, {"/c", 29, "c"}, {"/d", 39, "d"},
		{"/e", 0, "e"}, // a handle shorter than one cell is ignored
		{"/uart@7e201000", 0, "uart"}, {"/weird@1@2", 0, "weird@1"}, {"/named", 0, "other"},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.path);
		k::device_node *np = node(c.path);
		ASSERT_NE(np, nullptr);
		EXPECT_EQ(np->phandle, c.phandle);
		EXPECT_STREQ(np->name, c.name);
	}
	EXPECT_STREQ(k::of_root->name, "");

	// A blob nested deeper than 63 levels: the deep nodes are left out.
	std::string deep = hdr + "/ {";
	for (int i = 0; i < 70; i++)
		deep += " n" + std::to_string(i) + " {";
	for (int i = 0; i < 70; i++)
		deep += " };";
	deep += " };";
	morva_test::LogConsole log("oflog", 8);
	// Too much depth is no failure: the load succeeds with a shortened tree.
	ASSERT_TRUE(tree.load(deep));
	int depth = 0;
	for (k::device_node *np = k::of_root; np->child; np = np->child)
		depth++;
	// 62 steps down from the root make 63 levels with the root counted, so n61 is the deepest
	// node.
	EXPECT_EQ(depth, 62);

	// No blob from the firmware: the empty root.
	EXPECT_EQ(k::__unflatten_device_tree(nullptr, nullptr, nullptr, morva_test::test_alloc, false), nullptr);
	// 64 bytes without the magic number of a device tree blob: the header check must refuse them
	// with a message and no tree.
	std::vector<unsigned char> bad(64, 0);
	EXPECT_EQ(k::__unflatten_device_tree(bad.data(), nullptr, nullptr, morva_test::test_alloc, false), nullptr);
	EXPECT_TRUE(log.has("OF: fdt: Invalid device tree blob header\n"));
}

TEST_F(Of, OverlayBlobUnflattensUnderParentDetached)
{
	std::vector<unsigned char> ov = testdtb::compile(hdr + "/ { frag@0 { x; }; frag@1 { y { }; }; };");
	ASSERT_FALSE(ov.empty());
	k::device_node *first = nullptr;
	// Builds a separate tree: first receives its root, and the return value is the memory that
	// holds the nodes. The single kfree at the end releases them together, so first must not be
	// used after it.
	void *mem = k::of_fdt_unflatten_tree((const unsigned long *)ov.data(), nullptr, &first);
	ASSERT_NE(mem, nullptr);
	ASSERT_NE(first, nullptr);
	// The nodes are marked as not belonging to the live tree.
	EXPECT_TRUE(k::of_node_check_flag(first, k::OF_DETACHED));
	ASSERT_NE(first->child, nullptr);
	EXPECT_STREQ(first->child->path_component, "frag@0");
	ASSERT_NE(first->child->sibling, nullptr);
	EXPECT_STREQ(first->child->sibling->path_component, "frag@1");
	EXPECT_EQ(first->child->sibling->child->parent, first->child->sibling);
	k::kfree(mem);
}

TEST_F(Of, PropertyChanges)
{
	k::device_node *np = node("/soc/timer@4");
	// Two arrays with the same text, so that the duplicate check has to compare names and not
	// pointers.
	char n1[] = "clock-frequency", n2[] = "clock-frequency", n3[] = "extra";
	unsigned v1 = 1, v2 = 2;
	// The node links these structures themselves, as the pointer checks below show, so they must
	// stay in scope while the node is in use.
	k::property p1 = {n1, 4, &v1, nullptr, 0};
	k::property p2 = {n2, 4, &v2, nullptr, 0};
	k::property p3 = {n3, 0, nullptr, nullptr, 0};

	EXPECT_EQ(k::of_add_property(np, &p1), 0);
	EXPECT_EQ(k::of_find_property(np, "clock-frequency", nullptr), &p1);
	// A name that exists is refused and the list stays unchanged; replacing needs
	// of_update_property.
	EXPECT_EQ(k::of_add_property(np, &p2), -EEXIST);
	EXPECT_EQ(k::of_find_property(np, "clock-frequency", nullptr), &p1);
	EXPECT_EQ(k::of_add_property(np, &p3), 0);

	// An update takes the old one's place; the old one is kept as removed.
	EXPECT_EQ(k::of_update_property(np, &p2), 0);
	EXPECT_EQ(k::of_find_property(np, "clock-frequency", nullptr), &p2);
	// p3 was added after p1, so p2 now standing before it shows that the replacement kept the
	// position and did not go to the end.
	EXPECT_EQ(p2.next, &p3);
	EXPECT_EQ(np->removed_properties, &p1);

	// p1 is on the removed list by now, and removal looks just at the live one.
	EXPECT_EQ(k::of_remove_property(np, &p1), -ENODEV);
	EXPECT_EQ(k::of_remove_property(np, nullptr), -ENODEV);
	EXPECT_EQ(k::of_remove_property(np, &p3), 0);
	// Removed properties go in at the head, so p3 stands before p1. Once p3 is added back, p1 is
	// the head again.
	EXPECT_EQ(np->removed_properties, &p3);
	EXPECT_EQ(k::of_find_property(np, "extra", nullptr), nullptr);
	// Adding a removed property back takes it off the removed list.
	EXPECT_EQ(k::of_add_property(np, &p3), 0);
	EXPECT_EQ(np->removed_properties, &p1);
	char unnamed_v = 0;
	k::property noname = {nullptr, 1, &unnamed_v, nullptr, 0};
	EXPECT_EQ(k::of_update_property(np, &noname), -EINVAL);
}

TEST_F(Of, PrintsNodesThroughFirmwareNodes)
{
	char buf[128];
	k::device_node *uart = node("/soc/serial@7e201000");
	// The letter after "%pOF" selects the part: none for the full path, n for the name without
	// unit address, P for the name with it, c for the first "compatible" string and C for all of
	// them, quoted and separated by commas.
	struct {
		const char *fmt;
		k::device_node *np;
		const char *out;
	} cases[] = {
		{"%pOF", uart, "/soc/serial@7e201000"},
		{"%pOFn", uart, "serial"},
		{"%pOFP", uart, "serial@7e201000"},
		{"%pOFP", k::of_root, "/"},
		{"%pOFc", uart, "a,x"},
		{"%pOFC", uart, "\"a,x\",\"a,y\""},
		{"%pOF", node("/cpus/cpu@1"), "/cpus/cpu@1"},
	};
	auto before = refcounts();
	for (const auto &c : cases) {
		k::snprintf(buf, sizeof(buf), c.fmt, c.np);
		EXPECT_STREQ(buf, c.out) << c.fmt;
	}
	k::snprintf(buf, sizeof(buf), "%pOFp", node("/soc/i2c@7e804000"));
	// The expected text is read from the node, since the source sets no handle for it.
	EXPECT_EQ(std::string(buf), std::to_string(node("/soc/i2c@7e804000")->phandle));
	// Printing must not keep a reference on the node or on one of its parents.
	EXPECT_EQ(refcounts(), before);
}

} // namespace
