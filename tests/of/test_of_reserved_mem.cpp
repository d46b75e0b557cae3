// Reserved-memory regions on a board with RAM: what the early scan reserves
// and places, what the later scan records, the messages of both, handler
// failures, overlaps, and binding devices to regions.
extern "C" {
#include <libfdt.h>
}
#include <gtest/gtest.h>
#include <string>
#include <vector>
#include "board/board.h"
#include "of/dtb.h"
#include "of/live_tree.h"
#include "support/log_console.h"
#include "morva/device.h"
#include "morva/memblock.h"
#include "morva/of_fdt.h"
#include "morva/of_reserved_mem.h"
#include "morva/errno.h"

namespace k = kernel;

namespace {

// The test's pool handler: "failpool" fails, every other region gets
// operations that count their calls.
std::vector<std::string> ops_calls;
// The call is logged before the result is chosen, so a refused init still appears in ops_calls.
// Only the region named exactly "refuse" gets -EBUSY.
int count_init(struct k::reserved_mem *rmem, k::device *dev)
{
	ops_calls.push_back(std::string("init ") + rmem->name + " " + k::dev_name(dev));
	return strcmp(rmem->name, "refuse") ? 0 : -EBUSY;
}
// Shares ops_calls with count_init(), so one list shows inits and releases in the order they
// happened.
void count_release(struct k::reserved_mem *rmem, k::device *dev)
{
	ops_calls.push_back(std::string("release ") + rmem->name + " " + k::dev_name(dev));
}
const k::reserved_mem_ops counting_ops = {count_init, count_release};

} // namespace

namespace kernel {
// Only the first eight characters are compared, so a node with a unit address such as
// "failpool@2000000" fails too. On failure ops is left untouched; on success the region becomes
// one that a device can be bound to.
int rmem_dma_setup(struct reserved_mem *rmem)
{
	if (!strncmp(rmem->name, "failpool", 8))
		return -ENOMEM;
	rmem->ops = &counting_ops;
	return 0;
}
} // namespace kernel

namespace {

// 512 MiB from address 0. The "huge" node asks for 0x40000000, which is 1 GiB, so it cannot be
// placed.
constexpr k::u64 RAM = 0x20000000;

class ReservedMem : public ::testing::Test {
protected:
	board::machine m;
	// Kept in the fixture because early_init_dt_verify() is handed a pointer into it, and the
	// bytes must outlive scan() while the tree is in use.
	std::vector<unsigned char> blob;
	// reset() points the global record table here. Pointers returned by find() lead into this
	// array, so they are good only within the running test.
	struct k::reserved_mem records[k::MAX_RESERVED_REGIONS] = {};

	void SetUp() override
	{
		reset();
		ASSERT_EQ(k::memblock_add(0, RAM), 0);
	}
	void TearDown() override { reset(); }
	// Puts the global memblock and reserved-memory state back to its start. It removes the RAM as
	// well, so a test that calls it between scans must add RAM again before the next one.
	void reset()
	{
		k::memblock_remove(0, ~0ull);
		k::memblock_phys_free(0, ~0ull);
		k::memblock.bottom_up = false;
		k::memblock_set_current_limit(MEMBLOCK_ALLOC_ANYWHERE);
		// A fresh boot: the static record array, empty.
		k::reserved_mem = records;
		k::reserved_mem_count = 0;
		// A scan lowers this to the number of records it needs, so it has to be put back to the
		// full array size before another scan.
		k::total_reserved_mem_cnt = k::MAX_RESERVED_REGIONS;
		k::initial_boot_params = nullptr;
	}
	// Both scans, as boot runs them.
	int scan(const std::string &src, bool later = true)
	{
		blob = testdtb::compile(src);
		EXPECT_FALSE(blob.empty());
		EXPECT_TRUE(k::early_init_dt_verify(blob.data(), 0x08000000));
		int rc = k::fdt_scan_reserved_mem();
		if (later)
			k::fdt_scan_reserved_mem_reg_nodes();
		return rc;
	}
	static bool reserved(k::u64 base, k::u64 size) { return k::memblock_is_region_reserved(base, size); }
	static bool nomap(k::u64 addr) { return !k::memblock_is_map_memory(addr); }
	// Keeps the order of the table, so comparing the result checks the sorting as well as the
	// contents.
	std::vector<std::string> names() const
	{
		std::vector<std::string> v;
		for (int i = 0; i < k::reserved_mem_count; i++)
			v.push_back(k::reserved_mem[i].name);
		return v;
	}
	// The match is on the full node name, unit address included: "three@2000000", not "three".
	// Returns nullptr when no record has that name.
	const struct k::reserved_mem *find(const char *name) const
	{
		for (int i = 0; i < k::reserved_mem_count; i++)
			if (!strcmp(k::reserved_mem[i].name, name))
				return &k::reserved_mem[i];
		return nullptr;
	}
};

// Opens the root node with one address cell and one size cell. Each source appended to it has to
// close the root itself.
const std::string hdr = "/dts-v1/;\n/ { #address-cells = <1>; #size-cells = <1>;\n";

// One tree mixes good and broken nodes, which shows that a bad node is skipped with a message
// while its neighbours are still handled and the scan returns 0.
TEST_F(ReservedMem, StaticDynamicNoMapAndMalformedRegions)
{
	morva_test::LogConsole log("rmlog", 8);
	ASSERT_EQ(scan(hdr + R"(
	reserved-memory {
		#address-cells = <1>;
		#size-cells = <1>;
		ranges;
		fixed@1000000 { reg = <0x1000000 0x100000>; };
		three@2000000 { reg = <0x2000000 0x1000 0x2100000 0x1000 0x2200000 0x1000>; };
		nomap@3000000 { reg = <0x3000000 0x200000>; no-map; };
		empty { reg; };
		bad { reg = <0x4000000>; };
		off@5000000 { reg = <0x5000000 0x1000>; status = "disabled"; };
		dyn { size = <0x100000>; alignment = <0x100000>; alloc-ranges = <0x6000000 0x1000000>; };
		cma { compatible = "shared-dma-pool"; reusable; size = <0x400000>; alignment = <0x100000>; };
		badsize { size = <0 0x1000>; };
		badalign { size = <0x1000>; alignment = <0 0x1000>; };
		badranges { size = <0x1000>; alloc-ranges = <0x6000000>; };
		huge { size = <0x40000000>; };
	};
};
)"), 0);

	EXPECT_TRUE(reserved(0x1000000, 0x100000));
	EXPECT_TRUE(reserved(0x2000000, 0x1000) && reserved(0x2100000, 0x1000) && reserved(0x2200000, 0x1000));
	// The region covers 0x3000000 plus 0x200000, so 0x31fffff is its last byte and 0x3200000 is
	// the first mapped address after it.
	EXPECT_TRUE(nomap(0x3000000) && nomap(0x31fffff));
	EXPECT_FALSE(nomap(0x3200000));
	EXPECT_FALSE(reserved(0x3000000, 0x200000)); // no-map is not a reservation
	EXPECT_FALSE(reserved(0x5000000, 0x1000));
	EXPECT_FALSE(reserved(0x4000000, 0x1000));

	// Capacity: the fixed nodes found (the empty one included) and the placed ones.
	EXPECT_EQ(k::total_reserved_mem_cnt, 6);
	// Dynamic regions are recorded by the early scan, fixed ones by the
	// later, whose overlap check leaves them sorted by base.
	EXPECT_EQ(names(), (std::vector<std::string>{"fixed@1000000", "three@2000000", "nomap@3000000", "dyn", "cma"}));

	const struct k::reserved_mem *dyn = find("dyn");
	ASSERT_NE(dyn, nullptr);
	// The allowed window is 0x6000000 plus 0x1000000, so the region may end exactly at 0x7000000
	// but not beyond it.
	EXPECT_GE(dyn->base, 0x6000000u);
	EXPECT_LE(dyn->base + dyn->size, 0x7000000u);
	EXPECT_EQ(dyn->base % 0x100000, 0u);
	EXPECT_TRUE(reserved(dyn->base, dyn->size));
	const struct k::reserved_mem *cma = find("cma");
	ASSERT_NE(cma, nullptr);
	EXPECT_EQ(cma->base % 0x400000, 0u); // a reusable pool is placed on 4 MiB
	EXPECT_EQ(cma->size, 0x400000u);
	// Only the first of the three ranges is recorded, although all three are reserved. The other
	// two are the "2 regions" of the message checked below.
	EXPECT_EQ(find("three@2000000")->size, 0x1000u);

	// The sizes in the messages follow from the tree: 0x100000 is 1024 KiB, 0x200000 is 2048 KiB
	// and 0x400000 is 4096 KiB. The node "bad" has one cell where an address and a size need two,
	// and "badsize" has two cells where one is expected.
	struct {
		const char *line;
	} lines[] = {
		{"OF: reserved mem: Reserved memory: invalid reg property in 'bad', skipping node.\n"},
		{"OF: reserved mem: Reserved memory: invalid reg property in 'empty', skipping node.\n"},
		{"OF: reserved mem: invalid size property in 'badsize' node.\n"},
		{"OF: reserved mem: invalid alignment property in 'badalign' node.\n"},
		{"OF: reserved mem: invalid alloc-ranges property in 'badranges', skipping node.\n"},
		{"OF: reserved mem: failed to allocate memory for node 'huge': size 1024 MiB\n"},
		{"OF: reserved mem: fdt_scan_reserved_mem_reg_nodes() ignores 2 regions in node 'three@2000000'\n"},
		{"(1024 KiB) map non-reusable fixed@1000000\n"},
		{"(2048 KiB) nomap non-reusable nomap@3000000\n"},
		{"(4096 KiB) map reusable cma\n"},
	};
	for (const auto &l : lines)
		EXPECT_TRUE(log.has(l.line)) << l.line << "\nlog:\n" << log.out;
	EXPECT_FALSE(log.has("OVERLAP"));
}

TEST_F(ReservedMem, RootFormatTooManyDynamicAndOverlaps)
{
	morva_test::LogConsole log("rmlog", 8);
	// The root uses one address cell and this node two. That mismatch rejects the whole node, so
	// even its well-formed child is neither reserved nor recorded.
	EXPECT_EQ(scan(hdr + "reserved-memory { #address-cells = <2>; #size-cells = <1>; ranges;"
			     " a@1000000 { reg = <0 0x1000000 0x1000>; }; }; };"),
		  -EINVAL);
	EXPECT_TRUE(log.has("OF: reserved mem: Reserved memory: unsupported node format, ignoring\n"));
	EXPECT_FALSE(reserved(0x1000000, 0x1000));
	EXPECT_EQ(k::reserved_mem_count, 0);

	// SetUp() runs once per test, so each further scan in this test needs its own reset and RAM.
	// The log is not cleared and keeps growing across the three scans.
	reset();
	ASSERT_EQ(k::memblock_add(0, RAM), 0);
	std::string many = hdr + "reserved-memory { #address-cells = <1>; #size-cells = <1>; ranges;";
	// Nodes d0 to d64 make 65, one more than the 64 that are accepted. The last is skipped with a
	// message and the scan still succeeds.
	for (int i = 0; i < 65; i++)
		many += " d" + std::to_string(i) + " { size = <0x1000>; };";
	many += " }; };";
	EXPECT_EQ(scan(many), 0);
	EXPECT_TRUE(log.has("OF: reserved mem: too many defined dynamic regions, skip 'd64'\n"));
	EXPECT_FALSE(log.has("skip 'd63'"));
	EXPECT_EQ(k::reserved_mem_count, 64);

	reset();
	ASSERT_EQ(k::memblock_add(0, RAM), 0);
	// Here a covers 0x1000000 to 0x1100000 and b covers 0x1080000 to 0x1180000, so they share
	// 0x80000 bytes and together span 0x180000. The overlap is reported but both stay reserved and
	// recorded. The tree lists b first, so the order of the names comes from sorting.
	EXPECT_EQ(scan(hdr + "reserved-memory { #address-cells = <1>; #size-cells = <1>; ranges;"
			     " b@1080000 { reg = <0x1080000 0x100000>; }; a@1000000 { reg = <0x1000000 0x100000>; };"
			     " c@3000000 { reg = <0x3000000 0x1000>; }; }; };"),
		  0);
	EXPECT_TRUE(reserved(0x1000000, 0x180000));
	EXPECT_TRUE(log.has("OF: reserved mem: OVERLAP DETECTED!\na@1000000 ("));
	EXPECT_TRUE(log.has(") overlaps with b@1080000 ("));
	EXPECT_EQ(names(), (std::vector<std::string>{"a@1000000", "b@1080000", "c@3000000"})); // sorted by base
}

// The range of "first" is exactly its size, so it can only land at 0x8000000 and end at 0x8100000.
// The window of "after" starts at that end and is filled from the bottom; the window of "before"
// stops at 0x8000000 and is filled from the top, giving 0x8000000 - 0x100000 = 0x7f00000.
TEST_F(ReservedMem, AllocRangesFillFromTheSideThatTouches)
{
	const std::string src = hdr + R"(
	reserved-memory {
		#address-cells = <1>;
		#size-cells = <1>;
		ranges;
		first { size = <0x100000>; alloc-ranges = <0x8000000 0x100000>; };
		after { size = <0x100000>; alloc-ranges = <0x8100000 0x1000000>; };
		before { size = <0x100000>; alloc-ranges = <0x7000000 0x1000000>; };
	};
};
)";
	for (bool bottom_up : {false, true}) {
		SCOPED_TRACE(bottom_up);
		reset();
		ASSERT_EQ(k::memblock_add(0, RAM), 0);
		// Has to come after reset(), which clears the flag.
		k::memblock.bottom_up = bottom_up;
		ASSERT_EQ(scan(src), 0);
		EXPECT_EQ(find("first")->base, 0x8000000u);
		EXPECT_EQ(find("after")->base, 0x8100000u);
		EXPECT_EQ(find("before")->base, 0x7f00000u);
		// The places are the same for both settings, so the scan must not depend on the flag, and
		// it must leave the flag as the caller set it.
		EXPECT_EQ(k::memblock.bottom_up, bottom_up);
	}
}

// Follows regions from the early scan, where rmem_dma_setup() gives them operations, to devices
// that take and release them through those operations.
TEST_F(ReservedMem, HandlersAndDeviceBinding)
{
	morva_test::LogConsole log("rmlog", 8);
	ASSERT_EQ(scan(hdr + R"(
	reserved-memory {
		#address-cells = <1>;
		#size-cells = <1>;
		ranges;
		pool: pool@1000000 { compatible = "shared-dma-pool"; no-map; reg = <0x1000000 0x100000>; };
		failpool@2000000 { compatible = "shared-dma-pool"; reg = <0x2000000 0x100000>; };
		plain: plain@3000000 { reg = <0x3000000 0x1000>; };
		refuse: refuse { compatible = "shared-dma-pool"; size = <0x1000>; };
		offpool: offpool@4000000 { compatible = "shared-dma-pool"; reg = <0x4000000 0x1000>; };
	};
	dev { memory-region = <&pool &plain &refuse &offpool>; memory-region-names = "pool", "plain", "refuse", "off"; };
	dev2 { memory-region = <&pool>; };
};
)"), 0);
	EXPECT_TRUE(log.has("OF: reserved mem: initialized node pool@1000000, compatible id shared-dma-pool\n"));
	// A failing handler gives the memory back but keeps the record.
	EXPECT_TRUE(log.has("OF: reserved mem: node failpool@2000000 compatible matching fail\n"));
	EXPECT_FALSE(reserved(0x2000000, 0x100000));
	EXPECT_NE(find("failpool@2000000"), nullptr);

	// The device side works on the live tree of the same blob; "offpool"
	// is disabled there.
	morva_test::LiveTree tree;
	ASSERT_TRUE(tree.load(hdr + R"(
	reserved-memory {
		#address-cells = <1>;
		#size-cells = <1>;
		ranges;
		pool: pool@1000000 { reg = <0x1000000 0x100000>; };
		plain: plain@3000000 { reg = <0x3000000 0x1000>; };
		refuse: refuse { size = <0x1000>; };
		offpool: offpool@4000000 { reg = <0x4000000 0x1000>; status = "disabled"; };
	};
	dev { memory-region = <&pool &plain &refuse &offpool>; memory-region-names = "pool", "plain", "refuse", "off"; };
	dev2 { memory-region = <&pool>; };
};
)"));
	k::device d1 = {}, d2 = {};
	d1.init_name = "d1";
	d2.init_name = "d2";
	k::device_node *dev = morva_test::node("/dev");
	// The live node leads to the very record made from the flat tree, not to a copy, hence the
	// pointer comparison.
	EXPECT_EQ(k::of_reserved_mem_lookup(morva_test::node("/reserved-memory/pool@1000000")), find("pool@1000000"));
	ops_calls.clear();
	// When by_name is set it selects the entry and idx is not used. Indexes follow the
	// memory-region list: pool 0, plain 1, refuse 2, offpool 3, so index 4 is past the end.
	struct {
		k::device *d;
		k::device_node *np;
		const char *by_name;
		int idx, rc;
	} cases[] = {
		{&d1, dev, nullptr, 0, 0},
		{&d1, dev, nullptr, 1, -EINVAL}, // no handler, no operations
		{&d1, dev, "refuse", 0, -EBUSY},
		{&d1, dev, "off", 0, 0}, // disabled target: nothing assigned
		{&d1, dev, nullptr, 4, -ENODEV},
		{&d1, dev, "nosuch", 0, -ENODEV},
		{nullptr, dev, nullptr, 0, -EINVAL},
		{&d2, morva_test::node("/dev2"), nullptr, 0, 0},
		{&d1, dev, "pool", 0, 0},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(std::to_string(c.idx) + (c.by_name ? c.by_name : ""));
		int rc = c.by_name ? k::of_reserved_mem_device_init_by_name(c.d, c.np, c.by_name)
				   : k::of_reserved_mem_device_init_by_idx(c.d, c.np, c.idx);
		EXPECT_EQ(rc, c.rc);
	}
	EXPECT_TRUE(log.has("d1: assigned reserved memory node pool@1000000\n"));
	// Four of the nine cases reach count_init(). The others stop earlier: no operations, a
	// disabled target, an index or name that is not there, or no device.
	EXPECT_EQ(ops_calls, (std::vector<std::string>{"init pool@1000000 d1", "init refuse d1", "init pool@1000000 d2",
						       "init pool@1000000 d1"}));
	ops_calls.clear();
	k::of_reserved_mem_device_release(&d1);
	// d1 took the pool twice, by index and by name, so it is released twice. The refused region is
	// absent because its init failed and left nothing to release.
	EXPECT_EQ(ops_calls, (std::vector<std::string>{"release pool@1000000 d1", "release pool@1000000 d1"}));
	ops_calls.clear();
	k::of_reserved_mem_device_release(&d1);
	EXPECT_TRUE(ops_calls.empty());
	// The assignment of d2 to the same pool was not touched by releasing d1.
	k::of_reserved_mem_device_release(&d2);
	EXPECT_EQ(ops_calls, (std::vector<std::string>{"release pool@1000000 d2"}));
}

} // namespace
