// Typed property readers and their error convention, the cursors, the
// firmware-node operations of device-tree nodes, and the graph of ports
// and endpoints.
#include <gtest/gtest.h>
#include <string>
#include <vector>
#include "of/live_tree.h"
#include "support/log_console.h"
#include "fakes/fakes.h"
#include "morva/of.h"
#include "morva/of_graph.h"
#include "morva/errno.h"

namespace k = kernel;
using morva_test::node;

namespace {

using k::u8;
using k::u16;
using k::u32;
using k::u64;

// Sizes matter here: "reg12" is 12 bytes, "eight" 8, "halves" 4 and "six" 6, which is no whole
// number of cells. "abc" has no terminating NUL, and "badlist" is a proper "a" followed by two
// bytes without one.
const std::string readers_tree = R"(/dts-v1/;
/ {
	n {
		reg12 = <1 2 3>;
		eight = <0x11223344 0x55667788>;
		bytes = [01 02 03];
		halves = /bits/ 16 <0x1234 0xabcd>;
		empty;
		zero-len = [];
		six = [00 00 00 01 00 02];
		strs = "a", "bc";
		abc = [61 62 63];
		badlist = "a", [62 63];
		one = "x";
	};
};
)";

// Loads the tree anew for each test and keeps np on "/n". A test that loads another tree must look
// its nodes up again, as np belongs to the tree loaded in SetUp.
class OfProperty : public ::testing::Test {
protected:
	morva_test::LiveTree tree;
	k::device_node *np = nullptr;
	void SetUp() override
	{
		ASSERT_TRUE(tree.load(readers_tree));
		np = node("/n");
		// "empty" gets no value at all (a boolean property); "zero-len" keeps a
		// value pointer with length 0.
		k::property *pp = k::of_find_property(np, "empty", nullptr);
		ASSERT_NE(pp, nullptr);
		// The null pointer is what makes readers answer -ENODATA for "empty" but -EOVERFLOW for
		// "zero-len", where a value exists and is too short.
		pp->value = nullptr;
	}
};

TEST_F(OfProperty, IntegerReadersAndErrors)
{
	u32 v32[8] = {};
	u64 v64[8] = {};
	// With max 0 exactly min elements are read and min is returned. Otherwise the property must
	// hold at least min and at most max: "reg12" has 3 cells, so min 4 and max 2 both give
	// -EOVERFLOW. At width 8 its 12 bytes hold one whole element.
	struct {
		const char *name;
		int width; // element bytes
		size_t min, max;
		int rc;
	} arrays[] = {
		{"reg12", 4, 1, 8, 3},	 {"reg12", 4, 4, 0, -EOVERFLOW}, {"reg12", 4, 3, 0, 3},
		{"reg12", 4, 1, 2, -EOVERFLOW}, {"reg12", 8, 1, 8, 1}, // the last 4 bytes are ignored
		{"nosuch", 4, 1, 0, -EINVAL}, {"empty", 4, 1, 0, -ENODATA}, {"zero-len", 4, 1, 0, -EOVERFLOW},
		{"bytes", 1, 1, 4, 3},	 {"halves", 2, 2, 0, 2},
	};
	for (const auto &c : arrays) {
		SCOPED_TRACE(std::string(c.name) + " w" + std::to_string(c.width));
		int rc = 0;
		u8 v8[8];
		u16 v16[8];
		switch (c.width) {
		case 1: rc = k::of_property_read_variable_u8_array(np, c.name, v8, c.min, c.max); break;
		case 2: rc = k::of_property_read_variable_u16_array(np, c.name, v16, c.min, c.max); break;
		case 4: rc = k::of_property_read_variable_u32_array(np, c.name, v32, c.min, c.max); break;
		case 8: rc = k::of_property_read_variable_u64_array(np, c.name, v64, c.min, c.max); break;
		}
		EXPECT_EQ(rc, c.rc);
		// The buffers are declared without initial values, so their contents are looked at only
		// for rows that filled them.
		if (c.width == 2 && rc == 2) {
			EXPECT_EQ(v16[0], 0x1234);
			EXPECT_EQ(v16[1], 0xabcd);
		}
		if (c.width == 1 && rc == 3) {
			EXPECT_EQ(v8[2], 3);
		}
	}
	ASSERT_EQ(k::of_property_read_variable_u32_array(np, "reg12", v32, 1, 8), 3);
	EXPECT_EQ(std::vector<u32>(v32, v32 + 3), (std::vector<u32>{1, 2, 3}));
	ASSERT_EQ(k::of_property_read_u64(np, "eight", v64), 0);
	// The first cell is the high half.
	EXPECT_EQ(v64[0], 0x1122334455667788ull);

	// A value that is in no property, so that the read below must have stored the 3.
	u32 x = 77;
	EXPECT_EQ(k::of_property_read_u32_index(np, "reg12", 2, &x), 0);
	EXPECT_EQ(x, 3u);
	// Index 2 would need 12 bytes and "eight" has 8.
	EXPECT_EQ(k::of_property_read_u32_index(np, "eight", 2, &x), -EOVERFLOW);
	EXPECT_EQ(x, 3u); // untouched on failure
	EXPECT_EQ(k::of_property_read_u32(np, "empty", &x), -ENODATA);
	EXPECT_EQ(k::of_property_read_u32(np, "zero-len", &x), -EOVERFLOW);
	EXPECT_EQ(k::of_property_read_u32_array(np, "reg12", v32, 3), 0); // fixed count: 0
	u64 w;
	// The index counts 64-bit elements, so index 1 needs 16 bytes.
	EXPECT_EQ(k::of_property_read_u64_index(np, "eight", 1, &w), -EOVERFLOW);
	// Only presence counts; the null value does not matter.
	EXPECT_TRUE(k::of_property_read_bool(np, "empty"));
	EXPECT_FALSE(k::of_property_read_bool(np, "nosuch"));

	// Must be in place before the loop to catch the message for "six".
	morva_test::LogConsole log("oflog", 8);
	// 12 bytes are 3 elements of 4 or 12 of 1. "six" leaves a remainder of 2 and shares -EINVAL
	// with a missing property, so only the log line tells the two apart.
	struct {
		const char *name;
		int size, rc;
	} counts[] = {
		{"reg12", 4, 3}, {"reg12", 1, 12}, {"six", 4, -EINVAL}, {"empty", 2, -ENODATA}, {"nosuch", 4, -EINVAL},
		{"eight", 8, 1},
	};
	for (const auto &c : counts)
		EXPECT_EQ(k::of_property_count_elems_of_size(np, c.name, c.size), c.rc) << c.name << " " << c.size;
	EXPECT_TRUE(log.has("OF: size of six in node /n is not a multiple of 4\n"));
}

TEST_F(OfProperty, StringReaders)
{
	const char *s = "unset";
	EXPECT_EQ(k::of_property_read_string(np, "one", &s), 0);
	EXPECT_STREQ(s, "x");
	// Three bytes and no NUL among them: the reader must not hand out a string that runs past the
	// property.
	EXPECT_EQ(k::of_property_read_string(np, "abc", &s), -EILSEQ);
	// An empty value is -ENODATA to the string readers, unlike the -EOVERFLOW of the integer
	// readers.
	EXPECT_EQ(k::of_property_read_string(np, "zero-len", &s), -ENODATA);
	EXPECT_EQ(k::of_property_read_string(np, "nosuch", &s), -EINVAL);

	EXPECT_EQ(k::of_property_count_strings(np, "strs"), 2);
	EXPECT_EQ(k::of_property_read_string_index(np, "strs", 1, &s), 0);
	EXPECT_STREQ(s, "bc");
	EXPECT_EQ(k::of_property_read_string_index(np, "strs", 2, &s), -ENODATA);
	EXPECT_EQ(k::of_property_match_string(np, "strs", "bc"), 1);
	// Strings are compared whole, so "b" does not match "bc".
	EXPECT_EQ(k::of_property_match_string(np, "strs", "b"), -ENODATA);
	EXPECT_EQ(k::of_property_match_string(np, "nosuch", "b"), -EINVAL);
	EXPECT_EQ(k::of_property_match_string(np, "empty", "b"), -ENODATA);
	// Counting has to walk the whole list and so meets the unterminated tail.
	EXPECT_EQ(k::of_property_count_strings(np, "badlist"), -EILSEQ);
	// The search passes "a" and then reaches the bad entry; it reports the malformed list and not
	// a plain miss.
	EXPECT_EQ(k::of_property_match_string(np, "badlist", "zz"), -EILSEQ);
	// The first string of a malformed list still reads.
	EXPECT_EQ(k::of_property_read_string_index(np, "badlist", 0, &s), 0);
	EXPECT_STREQ(s, "a");

	const char *out[4] = {};
	EXPECT_EQ(k::of_property_read_string_array(np, "strs", out, 4), 2);
	EXPECT_STREQ(out[1], "bc");
	// A short output array is filled and its size returned, where the integer array readers would
	// give -EOVERFLOW.
	EXPECT_EQ(k::of_property_read_string_array(np, "strs", out, 1), 1);
	EXPECT_EQ(k::of_property_count_strings(np, "empty"), -ENODATA);
}

TEST_F(OfProperty, Cursors)
{
	std::vector<u32> cells;
	k::property *reg = k::of_find_property(np, "reg12", nullptr);
	u32 v;
	// A null cursor starts the walk, and the returned pointer is passed back to continue it. The
	// value travels through v, so a null return can mean only the end.
	for (const __be32 *p = k::of_prop_next_u32(reg, nullptr, &v); p; p = k::of_prop_next_u32(reg, p, &v))
		cells.push_back(v);
	EXPECT_EQ(cells, (std::vector<u32>{1, 2, 3}));
	// Three bytes do not make a whole cell, so the walk ends before it starts.
	EXPECT_EQ(k::of_prop_next_u32(k::of_find_property(np, "bytes", nullptr), nullptr, &v), nullptr);
	EXPECT_EQ(k::of_prop_next_u32(nullptr, nullptr, &v), nullptr);

	std::vector<std::string> strs;
	k::property *sp = k::of_find_property(np, "strs", nullptr);
	// Here the cursor is the string itself; the next one begins after its NUL.
	for (const char *s = k::of_prop_next_string(sp, nullptr); s; s = k::of_prop_next_string(sp, s))
		strs.push_back(s);
	EXPECT_EQ(strs, (std::vector<std::string>{"a", "bc"}));
	EXPECT_EQ(k::of_prop_next_string(nullptr, nullptr), nullptr);
	EXPECT_EQ(k::of_prop_next_string(k::of_find_property(np, "empty", nullptr), nullptr), nullptr);
}

TEST_F(OfProperty, FirmwareNodeOperations)
{
	// Replaces the fixture's tree, so the nodes below are looked up by path and np is not used.
	ASSERT_TRUE(tree.load(R"(/dts-v1/;
/ {
	#address-cells = <1>;
	#size-cells = <1>;
	p: provider { #foo-cells = <2>; };
	dev {
		reg12 = <1 2 3>;
		six = [00 00 00 01 00 02];
		strs = "a", "bc";
		refs = <&p 4 5>;
		dma-coherent;
		child@1 { };
		child@2 { status = "disabled"; };
		other { };
	};
};
)"));
	k::fwnode_handle *fw = k::of_fwnode_handle(node("/dev"));
	const k::fwnode_operations *ops = fw->ops;
	ASSERT_EQ(ops, &k::of_fwnode_ops);
	EXPECT_TRUE(k::is_of_node(fw));
	EXPECT_EQ(k::to_of_node(fw), node("/dev"));
	EXPECT_FALSE(k::is_of_node(nullptr));

	u32 v[3];
	// Without a buffer the call returns the number of elements; with one, as in the next call, it
	// returns 0 for success.
	EXPECT_EQ(ops->property_read_int_array(fw, "reg12", 4, nullptr, 0), 3);
	EXPECT_EQ(ops->property_read_int_array(fw, "reg12", 4, v, 3), 0);
	EXPECT_EQ(v[2], 3u);
	// Three is not an integer width, which is reported apart from a missing property.
	EXPECT_EQ(ops->property_read_int_array(fw, "reg12", 3, v, 1), -ENXIO);
	EXPECT_EQ(ops->property_read_int_array(fw, "nosuch", 4, v, 1), -EINVAL); // what sends a reader to the secondary node
	{
		morva_test::LogConsole log("oflog", 8);
		EXPECT_EQ(ops->property_read_int_array(fw, "six", 4, nullptr, 0), -EINVAL);
		EXPECT_TRUE(log.has("not a multiple of 4"));
	}
	const char *strs[2];
	EXPECT_EQ(ops->property_read_string_array(fw, "strs", nullptr, 0), 2);
	// With a buffer this one returns the number of strings read, not 0 like its integer
	// counterpart.
	EXPECT_EQ(ops->property_read_string_array(fw, "strs", strs, 2), 2);
	EXPECT_TRUE(ops->property_present(fw, "dma-coherent"));
	EXPECT_EQ(ops->device_get_dma_attr(fw), k::DEV_DMA_COHERENT);
	EXPECT_EQ(ops->device_get_dma_attr(k::of_fwnode_handle(node("/provider"))), k::DEV_DMA_NON_COHERENT);
	EXPECT_TRUE(ops->device_dma_supported(fw));

	EXPECT_STREQ(k::fwnode_get_name(k::of_fwnode_handle(node("/dev/child@1"))), "child@1");
	// The prefix is what goes before a name when a path is printed: nothing for the root, "/" for
	// "/dev".
	EXPECT_STREQ(k::fwnode_get_name_prefix(k::of_fwnode_handle(k::of_root)), "");
	EXPECT_STREQ(k::fwnode_get_name_prefix(fw), "/");
	// The parents are "/dev" and the root, so depth 2 in the next call is the root.
	EXPECT_EQ(k::fwnode_count_parents(k::of_fwnode_handle(node("/dev/child@1"))), 2u);
	k::fwnode_handle *top = k::fwnode_get_nth_parent(k::of_fwnode_handle(node("/dev/child@1")), 2);
	EXPECT_EQ(k::to_of_node(top), k::of_root);
	k::fwnode_handle_put(top);

	// Children: only available ones.
	k::fwnode_handle *c = ops->get_next_child_node(fw, nullptr);
	EXPECT_EQ(k::to_of_node(c), node("/dev/child@1"));
	// Passing c back gives up the reference on it, so the walk needs no put of its own. "child@2"
	// is skipped because it is disabled.
	c = ops->get_next_child_node(fw, c);
	EXPECT_EQ(k::to_of_node(c), node("/dev/other"));
	c = ops->get_next_child_node(fw, c);
	EXPECT_EQ(c, nullptr);
	// The name is matched without the unit address, and the first match wins. This result is not
	// fed back into a walk, so it needs the put below.
	c = ops->get_named_child_node(fw, "child");
	EXPECT_EQ(k::to_of_node(c), node("/dev/child@1"));
	k::fwnode_handle_put(c);
	EXPECT_EQ(ops->get_named_child_node(fw, "nosuch"), nullptr);

	k::fwnode_reference_args args;
	// #foo-cells of the provider says that two arguments follow the phandle; the unused places in
	// args are set to 0.
	EXPECT_EQ(ops->get_reference_args(fw, "refs", "#foo-cells", 0, 0, &args), 0);
	EXPECT_EQ(k::to_of_node(args.fwnode), node("/provider"));
	EXPECT_EQ(args.nargs, 2u);
	EXPECT_EQ(args.args[1], 5u);
	EXPECT_EQ(args.args[2], 0u);
	k::fwnode_handle_put(args.fwnode);
	// Without a cells property the given count of 1 is used, so only the 4 is taken.
	EXPECT_EQ(ops->get_reference_args(fw, "refs", nullptr, 1, 0, &args), 0);
	EXPECT_EQ(args.nargs, 1u);
	EXPECT_EQ(args.args[0], 4u);
	k::fwnode_handle_put(args.fwnode);
	// "refs" has a single entry, so index 1 is past the end.
	EXPECT_EQ(ops->get_reference_args(fw, "refs", "#foo-cells", 0, 1, nullptr), -ENOENT);
	// A null args only asks whether the reference exists. No node is handed out, so there is
	// nothing to put.
	EXPECT_EQ(ops->get_reference_args(fw, "refs", "#foo-cells", 0, 0, nullptr), 0);
}

// Links: ep00 and rep point at each other, as do ep01 and oep, whose device is disabled. ep10 also
// points at rep, which does not point back. "remote" has its port directly below it, without
// "ports", and "bare" has neither "reg" nor a remote end.
const std::string graph_tree = R"(/dts-v1/;
/ {
	dev {
		ports {
			#address-cells = <1>;
			#size-cells = <0>;
			port@0 {
				reg = <0>;
				#address-cells = <1>;
				#size-cells = <0>;
				ep00: endpoint@0 { reg = <0>; remote-endpoint = <&rep>; };
				ep01: endpoint@1 { reg = <1>; remote-endpoint = <&oep>; };
			};
			port@1 {
				reg = <1>;
				ep10: endpoint { remote-endpoint = <&rep>; };
				stray { };
			};
		};
	};
	remote {
		port { rep: endpoint { remote-endpoint = <&ep00>; }; };
	};
	off {
		status = "disabled";
		port { oep: endpoint { remote-endpoint = <&ep01>; }; };
	};
	bare {
		port { endpoint { }; };
	};
};
)";

TEST(OfGraph, PortsAndEndpoints)
{
	morva_test::LiveTree tree;
	ASSERT_TRUE(tree.load(graph_tree));
	k::device_node *dev = node("/dev");
	// Compared at the end of the test, so a forgotten put on a node shows up there.
	std::vector<unsigned> before;
	for (k::device_node *n = k::of_root; n; n = k::__of_find_all_nodes(n))
		before.push_back(k::kref_read(&n->kobj.kref));

	std::string eps;
	// Each step releases the endpoint passed in, so a walk that runs to null leaves nothing held;
	// leaving it early would need a put.
	for (k::device_node *ep = k::of_graph_get_next_endpoint(dev, nullptr); ep; ep = k::of_graph_get_next_endpoint(dev, ep))
		eps += std::string(ep->path_component) + " ";
	// The all-endpoints walk returns any child of a port.
	EXPECT_EQ(eps, "endpoint@0 endpoint@1 endpoint stray ");
	// Includes "stray", as the count uses the same walk.
	EXPECT_EQ(k::of_graph_get_endpoint_count(dev), 4u);
	EXPECT_EQ(k::of_graph_get_port_count(dev), 2u);
	EXPECT_TRUE(k::of_graph_is_present(dev));
	EXPECT_TRUE(k::of_graph_is_present(node("/remote")));
	EXPECT_FALSE(k::of_graph_is_present(node("/dev/ports/port@0")));

	{
		// Isolates the single warning that "stray" must cause: this walk, limited to one port,
		// skips children not named "endpoint".
		fakes::reset_warnings();
		std::string port1;
		k::device_node *port = node("/dev/ports/port@1");
		for (k::device_node *ep = k::of_graph_get_next_port_endpoint(port, nullptr); ep;
		     ep = k::of_graph_get_next_port_endpoint(port, ep))
			port1 += std::string(ep->path_component) + " ";
		EXPECT_EQ(port1, "endpoint ");
		EXPECT_EQ(fakes::warn_count(), 1);
		// rfind with position 0 can match only at the start, so this tests the beginning of the
		// message.
		EXPECT_EQ(fakes::last_warn().text.rfind("non endpoint node is used", 0), 0u);
	}

	// -1 stands for no restriction. {-1, 1} searches across the ports for id 1 and finds it in
	// port@0, as the endpoint of port@1 has no "reg" and counts as id 0. There is no port 2.
	struct {
		int port, id;
		const char *found;
	} regs[] = {{1, -1, "/dev/ports/port@1/endpoint"}, {0, 1, "/dev/ports/port@0/endpoint@1"},
		    {-1, 1, "/dev/ports/port@0/endpoint@1"}, {2, -1, nullptr}};
	for (const auto &r : regs) {
		k::device_node *ep = k::of_graph_get_endpoint_by_regs(dev, r.port, r.id);
		EXPECT_EQ(ep, r.found ? node(r.found) : nullptr) << r.port << " " << r.id;
		// The last row passes null here, which of_node_put accepts.
		k::of_node_put(ep);
	}

	k::of_endpoint e;
	EXPECT_EQ(k::of_graph_parse_endpoint(node("/dev/ports/port@1/endpoint"), &e), 0);
	EXPECT_EQ(e.port, 1u);
	EXPECT_EQ(e.id, 0u);
	// The parsed result names the node that was passed in, and no put follows for it.
	EXPECT_EQ(e.local_node, node("/dev/ports/port@1/endpoint"));
	k::device_node *port = k::of_graph_get_port_by_id(dev, 1);
	EXPECT_EQ(port, node("/dev/ports/port@1"));
	k::of_node_put(port);
	port = k::of_graph_get_port_by_id(node("/bare"), 0); // a port without "reg" is number 0
	EXPECT_EQ(port, node("/bare/port"));
	k::of_node_put(port);

	k::device_node *ep01 = node("/dev/ports/port@0/endpoint@1");
	// Follows "remote-endpoint" to oep and climbs from there past its port to the device.
	k::device_node *pp = k::of_graph_get_remote_port_parent(ep01);
	EXPECT_EQ(pp, node("/off")); // the remote device even when disabled
	k::of_node_put(pp);
	// Unlike the call above, this one wants an available device, and "/off" is disabled.
	EXPECT_EQ(k::of_graph_get_remote_node(dev, 0, 1), nullptr);
	k::device_node *rn = k::of_graph_get_remote_node(dev, 0, 0);
	EXPECT_EQ(rn, node("/remote"));
	k::of_node_put(rn);
	k::device_node *rp = k::of_graph_get_remote_port(ep01);
	EXPECT_EQ(rp, node("/off/port"));
	k::of_node_put(rp);
	// Stays on the local side: from the endpoint up past port@0 and "ports".
	pp = k::of_graph_get_port_parent(ep01);
	EXPECT_EQ(pp, dev); // through "ports"
	k::of_node_put(pp);
	// Its endpoint has no "remote-endpoint", so there is nothing to follow.
	EXPECT_EQ(k::of_graph_get_remote_port_parent(node("/bare/port/endpoint")), nullptr);

	// The same through the firmware-node operations.
	const k::fwnode_operations *ops = &k::of_fwnode_ops;
	// Held until the end of this part because the calls below work on it.
	k::fwnode_handle *fep = ops->graph_get_next_endpoint(k::of_fwnode_handle(dev), nullptr);
	EXPECT_EQ(k::to_of_node(fep), node("/dev/ports/port@0/endpoint@0"));
	k::fwnode_endpoint fe = {};
	EXPECT_EQ(ops->graph_parse_endpoint(fep, &fe), 0);
	EXPECT_EQ(fe.local_fwnode, fep);
	k::fwnode_handle *remote = ops->graph_get_remote_endpoint(fep);
	EXPECT_EQ(k::to_of_node(remote), node("/remote/port/endpoint"));
	k::fwnode_handle_put(remote);
	// Takes a port, not an endpoint, and still steps over "ports" to reach the device.
	k::fwnode_handle *owner = ops->graph_get_port_parent(k::of_fwnode_handle(node("/dev/ports/port@0")));
	EXPECT_EQ(k::to_of_node(owner), dev);
	k::fwnode_handle_put(owner);
	k::fwnode_handle_put(fep);

	std::vector<unsigned> after;
	for (k::device_node *n = k::of_root; n; n = k::__of_find_all_nodes(n))
		after.push_back(k::kref_read(&n->kobj.kref));
	EXPECT_EQ(after, before);
}

} // namespace
