// The resource trees: claims and conflicts, containers, insertion above
// existing records, adjusting, free-space search, region claims (shared
// ones waiting on the board), range queries over the memory tree, the
// listing text and the boot options.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

#include "arch/logcap.h"
#include "board/board.h"
#include "support/tasks.h"
#include "morva/errno.h"
#include "morva/init.h"
#include "morva/ioport.h"
#include "morva/mm.h"
#include "morva/slab.h"
#include "morva/string.h"

namespace k = kernel;

namespace {

// Matches by substring over the whole captured log, so a test that calls logcap::reset() just
// before the step under test can't be satisfied by an older line.
bool logged(const std::string &needle)
{
	for (const std::string &l : logcap::lines())
		if (l.find(needle) != std::string::npos)
			return true;
	return false;
}

// Bounds are inclusive: 0x1000 to 0x1fff is 0x1000 bytes. The record is returned by value with
// null links, and the trees point at the records themselves, so link it only once it sits in the
// variable that will stay alive.
k::resource make(k::u64 start, k::u64 end, const char *name, unsigned long flags = IORESOURCE_MEM)
{
	k::resource r{};
	r.start = start;
	r.end = end;
	r.name = name;
	r.flags = flags;
	return r;
}

// The tree under root as "name[start-end]" in depth-first order, children
// in parentheses.
std::string shape(const k::resource *root)
{
	std::string s;
	// The root itself is not printed. Siblings appear in list order, so the expected strings also
	// pin the address order of the records.
	for (const k::resource *c = root->child; c; c = c->sibling) {
		char buf[96];
		snprintf(buf, sizeof(buf), "%s[%llx-%llx]", c->name, (unsigned long long)c->start,
			 (unsigned long long)c->end);
		s += buf;
		if (c->child)
			s += "(" + shape(c) + ")";
		if (c->sibling)
			s += " ";
		// Checks the back link as well, since a wrong parent pointer would not show in the text.
		EXPECT_EQ(c->parent, root) << c->name;
	}
	return s;
}

// Renders the records below root as the listing shows them, one string per record, parents before
// their children. The walk starts at root->child, so root gets no line; each line is copied out
// before buf is reused.
std::vector<std::string> listing(k::resource *root, bool privileged)
{
	std::vector<std::string> out;
	char buf[128];
	for (k::resource *r = root->child; r; r = k::next_resource_depth_first(root, r)) {
		k::resource_listing_line(buf, sizeof(buf), root, r, privileged);
		out.push_back(buf);
	}
	return out;
}

TEST(Resource, ClaimsConflictAndRelease)
{
	k::resource root = make(0, 0xffff, "root");
	k::resource a = make(0x1000, 0x1fff, "a"), again = make(0x1000, 0x1fff, "again");
	k::resource b = make(0x3000, 0x3fff, "b"), low = make(0x0, 0xfff, "low");
	// One range ends at 0x10000, a single byte past the root's 0xffff; the other ends before it
	// starts. For both, the conflict reported below is the root, as no sibling is to blame.
	k::resource outside = make(0xff00, 0x10000, "outside"), inverted = make(0x10, 0xf, "inverted");

	EXPECT_EQ(k::request_resource(&root, &a), 0);
	EXPECT_EQ(k::request_resource_conflict(&root, &again), &a);
	EXPECT_EQ(k::request_resource(&root, &b), 0);
	// Claimed last but expected first in the shape: the place in the list follows the address, not
	// the order of the claims.
	EXPECT_EQ(k::request_resource(&root, &low), 0);
	EXPECT_EQ(k::request_resource_conflict(&root, &outside), &root);
	EXPECT_EQ(k::request_resource_conflict(&root, &inverted), &root);
	EXPECT_EQ(shape(&root), "low[0-fff] a[1000-1fff] b[3000-3fff]");
	// Lookup goes by exact start address. 0x3001 lies inside b but does not start a record, so it
	// finds nothing.
	EXPECT_EQ(k::lookup_resource(&root, 0x3000), &b);
	EXPECT_EQ(k::lookup_resource(&root, 0x3001), nullptr);

	EXPECT_EQ(k::release_resource(&a), 0);
	EXPECT_EQ(a.parent, nullptr);
	EXPECT_EQ(shape(&root), "low[0-fff] b[3000-3fff]");
	// Released, it still names its old sibling: releasing it again is refused.
	EXPECT_EQ(k::release_resource(&a), -EINVAL);
	// Succeeds with the same range that a blocked earlier, which shows that the release really
	// freed it.
	EXPECT_EQ(k::request_resource(&root, &again), 0);
	// Unlike a after its release, this record has null links throughout, and releasing it counts
	// as success.
	k::resource lone = make(0x10, 0x1f, "lone");
	EXPECT_EQ(k::release_resource(&lone), 0) << "never linked";
}

TEST(Resource, InsertGoesAboveWhatItCovers)
{
	k::resource root = make(0, 0xffff, "root");
	k::resource a = make(0x1000, 0x1fff, "a"), b = make(0x2000, 0x2fff, "b"), c = make(0x5000, 0x5fff, "c");
	for (k::resource *r : {&a, &b, &c})
		ASSERT_EQ(k::request_resource(&root, r), 0);

	// Covers a and b entirely and ends at 0x3fff, short of c, so a and b become its children while
	// c stays beside it.
	k::resource win = make(0x1000, 0x3fff, "win");
	EXPECT_EQ(k::insert_resource(&root, &win), 0);
	EXPECT_EQ(shape(&root), "win[1000-3fff](a[1000-1fff] b[2000-2fff]) c[5000-5fff]");

	// Inside an existing record it descends; a partial overlap conflicts.
	k::resource inner = make(0x1100, 0x11ff, "inner");
	// The range lies within win and then within a, so the insertion goes down two levels and makes
	// a the parent.
	EXPECT_EQ(k::insert_resource(&root, &inner), 0);
	EXPECT_EQ(inner.parent, &a);
	// Overlaps the tail of win (0x3800-0x3fff) and the head of c (0x5000-0x57ff) without covering
	// either. The shape checked afterwards shows that the refused insertion changed nothing.
	k::resource partial = make(0x3800, 0x57ff, "partial");
	EXPECT_EQ(k::insert_resource_conflict(&root, &partial), &win) << "the first partial overlap";
	EXPECT_EQ(shape(&root), "win[1000-3fff](a[1000-1fff](inner[1100-11ff]) b[2000-2fff]) c[5000-5fff]");

	// Removing keeps the children (they move up); releasing takes them.
	EXPECT_EQ(k::remove_resource(&win), 0);
	EXPECT_EQ(shape(&root), "a[1000-1fff](inner[1100-11ff]) b[2000-2fff] c[5000-5fff]");
	// inner goes out of the tree together with a, whereas the removal of win just above left a and
	// b in place under the root.
	EXPECT_EQ(k::release_resource(&a), 0);
	EXPECT_EQ(shape(&root), "b[2000-2fff] c[5000-5fff]");

	// Expanding to fit widens over a partial overlap.
	logcap::reset();
	// The start falls inside b and the end inside c. The conflict with b pulls the start down to
	// 0x2000 and the one with c pushes the end up to 0x5fff; the widened range then covers both
	// and takes them as children.
	k::resource grow = make(0x2800, 0x57ff, "grow");
	k::insert_resource_expand_to_fit(&root, &grow);
	EXPECT_EQ(shape(&root), "grow[2000-5fff](b[2000-2fff] c[5000-5fff])");
	EXPECT_TRUE(logged("resource: Expanded resource grow due to conflict with b"));
	EXPECT_TRUE(logged("resource: Expanded resource grow due to conflict with c"));
}

TEST(Resource, AdjustKeepsTheTreeValid)
{
	k::resource root = make(0, 0xffff, "root");
	k::resource a = make(0x1000, 0x1fff, "a"), b = make(0x4000, 0x4fff, "b"), child = make(0x1800, 0x18ff, "child");
	ASSERT_EQ(k::request_resource(&root, &a), 0);
	ASSERT_EQ(k::request_resource(&root, &b), 0);
	ASSERT_EQ(k::request_resource(&a, &child), 0);

	// The rows run in order on the same record, so each starts from what the last accepted row
	// left. The end is start + size - 1: in the second row 0x1000 + 0x3001 - 1 = 0x4000, the first
	// byte of b, while in the fourth 0x4000 bytes from 0 end at 0x3fff, just below it.
	const struct {
		k::u64 start, size;
		int ret;
	} cases[] = {
		{0x1000, 0x800, -EBUSY},  // would cut off the child
		{0x1000, 0x3001, -EBUSY}, // runs into b
		{0x0, 0x10001, -EBUSY},   // beyond the parent
		{0x0, 0x4000, 0},         // up to b
		{0x1800, 0x100, 0},       // exactly the child
	};
	for (const auto &c : cases) {
		EXPECT_EQ(k::adjust_resource(&a, c.start, c.size), c.ret) << std::hex << c.start << "+" << c.size;
		if (c.ret == 0) {
			EXPECT_EQ(a.start, c.start);
			EXPECT_EQ(a.end, c.start + c.size - 1);
		}
	}
	// Relies on the last row having left a at 0x1800-0x18ff: b would become 0x17ff-0x18fe and run
	// into it.
	EXPECT_EQ(k::adjust_resource(&b, 0x17ff, 0x100), -EBUSY) << "overlaps the previous sibling";
}

// The arguments after the record are size, lowest and highest address, and alignment; the two null
// ones leave out a custom alignment callback and its data. The 0,0 bounds given to make() are
// placeholders that a successful allocation overwrites.
TEST(Resource, AllocateFindsAlignedFreeSpace)
{
	k::resource root = make(0x10000, 0x1ffff, "root");
	// Leaves a gap of 0x1000 bytes at 0x11000-0x11fff and a large one from 0x13000 to the root's
	// end.
	k::resource a = make(0x10000, 0x10fff, "a"), b = make(0x12000, 0x12fff, "b");
	ASSERT_EQ(k::request_resource(&root, &a), 0);
	ASSERT_EQ(k::request_resource(&root, &b), 0);

	k::resource n1 = make(0, 0, "n1");
	EXPECT_EQ(k::allocate_resource(&root, &n1, 0x800, 0, ~0ull, 0x800, nullptr, nullptr), 0);
	EXPECT_EQ(n1.start, 0x11000u);
	k::resource n2 = make(0, 0, "n2");
	// n1 has taken 0x11000-0x117ff, leaving 0x800 bytes before b, half of what is asked here; the
	// search moves on to the space behind b.
	EXPECT_EQ(k::allocate_resource(&root, &n2, 0x1000, 0, ~0ull, 0x1000, nullptr, nullptr), 0);
	EXPECT_EQ(n2.start, 0x13000u) << "the gap after n1 is too small";
	k::resource n3 = make(0, 0, "n3");
	// The window is exactly as long as the request, so 0x18000 is the one start that fits.
	EXPECT_EQ(k::allocate_resource(&root, &n3, 0x100, 0x18000, 0x180ff, 1, nullptr, nullptr), 0);
	EXPECT_EQ(n3.start, 0x18000u);
	k::resource unset = make(0, 0, "unset", IORESOURCE_MEM | IORESOURCE_UNSET);
	EXPECT_EQ(k::allocate_resource(&root, &unset, 0x10, 0x11800, 0x118ff, 1, nullptr, nullptr), 0)
		<< "the not-yet-assigned bit is not part of the placement";
	// Has to go before n1 is grown below: it sits in 0x11800-0x118ff, which the larger n1 needs.
	EXPECT_EQ(k::release_resource(&unset), 0);
	k::resource huge = make(0, 0, "huge");
	// The size equals that of the whole root, so the claims already present rule it out.
	EXPECT_EQ(k::allocate_resource(&root, &huge, 0x10000, 0, ~0ull, 1, nullptr, nullptr), -EBUSY);

	// Already in the tree: grown in place when there is room after it.
	EXPECT_EQ(k::allocate_resource(&root, &n1, 0x1000, 0, ~0ull, 0x800, nullptr, nullptr), 0);
	EXPECT_EQ(n1.start, 0x11000u);
	EXPECT_EQ(n1.end, 0x11fffu);
	EXPECT_EQ(shape(&root), "a[10000-10fff] n1[11000-11fff] b[12000-12fff] n2[13000-13fff] n3[18000-180ff]");
	EXPECT_EQ(k::resource_alignment(&n1), 0u);
	// With this flag the alignment is the record's size, 0x11fff - 0x11000 + 1 = 0x1000. Without
	// it the check above got 0, meaning no alignment is known.
	n1.flags |= IORESOURCE_SIZEALIGN;
	EXPECT_EQ(k::resource_alignment(&n1), 0x1000u);
}

TEST(Resource, RegionClaimsDescendIntoContainers)
{
	board::machine m;
	k::resource root = make(0, 0xfffff, "root");
	k::resource bus = make(0x10000, 0x1ffff, "bus");
	ASSERT_EQ(k::request_resource(&root, &bus), 0);

	// The bus record is not busy, so the claim is placed inside it rather than refused. The flags
	// argument is 0, yet the new record carries the memory type along with the busy bit.
	k::resource *r = k::__request_region(&root, 0x10100, 0x100, "dev", 0);
	ASSERT_NE(r, nullptr);
	EXPECT_EQ(r->parent, &bus);
	EXPECT_EQ(r->flags, (unsigned long)(IORESOURCE_MEM | IORESOURCE_BUSY));
	// 0x10180-0x1018f falls within the claim at 0x10100-0x101ff. That one is busy, so unlike the
	// bus it does not act as a container.
	EXPECT_EQ(k::__request_region(&root, 0x10180, 0x10, "inside a claim", 0), nullptr);
	EXPECT_EQ(k::__request_region(&root, 0x10100, 0x100, "again", 0), nullptr);

	// A release one byte off frees nothing.
	logcap::reset();
	// A size of 0xff gives the end 0x101fe, while the claim ends at 0x101ff. A release has to
	// match both bounds, so the claim must still be there afterwards.
	k::__release_region(&root, 0x10100, 0xff);
	EXPECT_TRUE(logged("resource: Trying to free nonexistent resource <0x0000000000010100-0x00000000000101fe>"));
	EXPECT_EQ(bus.child, r);
	k::__release_region(&root, 0x10100, 0x100);
	EXPECT_EQ(bus.child, nullptr);
}

// Two multiplexed claims of one range: the second waits for the first.
TEST(Resource, MultiplexedClaimsTakeTurns)
{
	board::machine m;
	static k::resource root = make(0, 0xffff, "root", IORESOURCE_IO);
	k::resource *first = k::__request_region(&root, 0x2e, 2, "first", IORESOURCE_MUXED);
	ASSERT_NE(first, nullptr);
	EXPECT_EQ(k::__request_region(&root, 0x2e, 2, "plain", 0), nullptr) << "a plain claim does not wait";

	// Written by the task and read by the test, hence atomic. Null means that the second claim has
	// not returned yet.
	std::atomic<k::resource *> second{nullptr};
	board::task *t = board::task_start(1, [&] {
		second = k::__request_region(&root, 0x2e, 2, "second", IORESOURCE_MUXED);
		board::notify();
	});
	// It sleeps until the first is released.
	board::wait_until([&] { return morva_test::asleep(board::task_record(t)); });
	EXPECT_EQ(second.load(), nullptr);
	// Comes after the waiter is known to be asleep; released earlier, the range could be free at
	// once and the waiting path would go untested.
	k::__release_region(&root, 0x2e, 2);
	board::wait_until([&] { return second.load() != nullptr; });
	board::task_join(t);
	EXPECT_STREQ(second.load()->name, "second");
	// The second claim got its own record for the range, so it needs its own release before the
	// root is empty.
	k::__release_region(&root, 0x2e, 2);
	EXPECT_EQ(root.child, nullptr);
}

// The memory tree: RAM, a device window, a claim inside it.
struct MemoryTree : ::testing::Test {
	board::machine m;
	k::resource ram = make(0x0, 0x3fffffff, "System RAM", IORESOURCE_SYSTEM_RAM | IORESOURCE_BUSY);
	// Ends right where the device window begins, so a query across 0x81000000 meets two kinds of
	// record with no hole between them.
	k::resource ram2 = make(0x80000000, 0x80ffffff, "System RAM", IORESOURCE_SYSTEM_RAM | IORESOURCE_BUSY);
	k::resource dev = make(0x81000000, 0x81ffffff, "pcie window");
	k::resource soc = make(0xfe000000, 0xfeffffff, "soc");
	k::resource *uart = nullptr;
	void SetUp() override
	{
		// iomem_resource is global and shared by the tests, so each one has to find it empty and
		// leave it empty.
		ASSERT_EQ(k::iomem_resource.child, nullptr);
		ASSERT_EQ(k::request_resource(&k::iomem_resource, &ram), 0);
		ASSERT_EQ(k::request_resource(&k::iomem_resource, &ram2), 0);
		ASSERT_EQ(k::request_resource(&k::iomem_resource, &dev), 0);
		ASSERT_EQ(k::request_resource(&k::iomem_resource, &soc), 0);
		uart = k::request_mem_region(0xfe201000, 0x200, "uart");
		ASSERT_NE(uart, nullptr);
	}
	void TearDown() override
	{
		// The claim goes first, while it can still be found by its range: releasing soc would take
		// it out of the tree along with its parent.
		k::release_mem_region(0xfe201000, 0x200);
		// These records are members of the fixture. Left linked, the global tree would point into
		// a destroyed object.
		for (k::resource *r : {&ram, &ram2, &dev, &soc})
			k::release_resource(r);
		EXPECT_EQ(k::iomem_resource.child, nullptr);
	}
};

// Collects the start of each range in the order visited, which is what tells the forward walk from
// the reverse one. It appends, so callers clear the vector between walks.
int count_ranges(k::resource *r, void *arg)
{
	static_cast<std::vector<k::u64> *>(arg)->push_back(r->start);
	return 0;
}

int count_pages(unsigned long pfn, unsigned long n, void *arg)
{
	*static_cast<unsigned long *>(arg) += n;
	return 0;
}

TEST_F(MemoryTree, RangeQueries)
{
	// A hole does not count as a different kind of memory: 0x3ffff000-0x40000fff is half hole and
	// still INTERSECTS, while 0x80fff000-0x81000fff touches another record and is MIXED.
	const struct {
		k::u64 start, size;
		int want;
	} cases[] = {
		{0x1000, 0x1000, k::REGION_INTERSECTS},
		{0x3ffff000, 0x2000, k::REGION_INTERSECTS}, // half RAM, half in no record
		{0x40000000, 0x1000, k::REGION_DISJOINT},
		{0x80fff000, 0x2000, k::REGION_MIXED}, // half RAM, half the device window
		{0x81000000, 0x1000, k::REGION_DISJOINT},
	};
	for (const auto &c : cases)
		EXPECT_EQ(k::region_intersects(c.start, c.size, IORESOURCE_SYSTEM_RAM, k::IORES_DESC_NONE), c.want)
			<< std::hex << c.start;
	// This page lies in soc just below the uart claim. soc lacks the busy bit, so nothing here
	// matches the flags asked for.
	EXPECT_EQ(k::region_intersects(0xfe200000, 0x1000, IORESOURCE_MEM | IORESOURCE_BUSY, k::IORES_DESC_NONE),
		  k::REGION_DISJOINT);
	EXPECT_EQ(k::region_intersects(0xfe201000, 0x200, IORESOURCE_MEM | IORESOURCE_BUSY, k::IORES_DESC_NONE),
		  k::REGION_INTERSECTS) << "covered by the claim inside the window";
	// The query ends at 0xfe2013ff but the claim at 0xfe2011ff; the rest is covered by soc alone,
	// which does not match.
	EXPECT_EQ(k::region_intersects(0xfe201000, 0x400, IORESOURCE_MEM | IORESOURCE_BUSY, k::IORES_DESC_NONE),
		  k::REGION_MIXED);

	std::vector<k::u64> starts;
	EXPECT_EQ(k::walk_system_ram_res(0, ~0ull, &starts, count_ranges), 0);
	EXPECT_EQ(starts, (std::vector<k::u64>{0x0, 0x80000000}));
	starts.clear();
	EXPECT_EQ(k::walk_system_ram_res_rev(0, ~0ull, &starts, count_ranges), 0);
	EXPECT_EQ(starts, (std::vector<k::u64>{0x80000000, 0x0}));
	starts.clear();
	// soc spans the same range but is not busy, so the walk reports just the claim inside it.
	EXPECT_EQ(k::walk_mem_res(0xfe000000, 0xfeffffff, &starts, count_ranges), 0);
	EXPECT_EQ(starts, (std::vector<k::u64>{0xfe201000}));
	// The range is the hole between the two RAM records. With no match the walk returns -EINVAL,
	// not 0.
	EXPECT_EQ(k::walk_system_ram_res(0x40000000, 0x7fffffff, &starts, count_ranges), -EINVAL);

	unsigned long pages = 0;
	// Page frames 0x3fff0 to 0x4000f are asked for. RAM ends at 0x3fffffff, which is frame 0x3ffff
	// with 4 KiB pages, so the count is clipped to 0x10.
	EXPECT_EQ(k::walk_system_ram_range(0x3fff0, 0x20, &pages, count_pages), 0);
	EXPECT_EQ(pages, 0x10u);
	EXPECT_TRUE(k::page_is_ram(0x100));
	EXPECT_FALSE(k::page_is_ram(0x40000));
	EXPECT_FALSE(k::page_is_ram(0xfe201));
}

TEST_F(MemoryTree, MappingChecksAndExclusivity)
{
	logcap::reset();
	EXPECT_EQ(k::iomem_map_sanity_check(0xfe201000, 0x200), 0) << "inside a busy claim";
	EXPECT_EQ(k::iomem_map_sanity_check(0xfe000000, 0x1000), 0) << "inside the window";
	// The range 0xfdfff000-0xfe000fff starts one page below soc and ends inside it, so no single
	// record holds it.
	EXPECT_EQ(k::iomem_map_sanity_check(0xfdfff000, 0x2000), -1) << "spans more than the window";
	EXPECT_TRUE(logged("resource: resource sanity check: requesting [mem 0x00000000fdfff000-0x00000000fe000fff], "
			   "which spans more than soc [mem 0xfe000000-0xfeffffff]"));

	EXPECT_FALSE(k::iomem_is_exclusive(0xfe201000));
	uart->flags |= IORESOURCE_EXCLUSIVE;
	EXPECT_FALSE(k::iomem_is_exclusive(0xfe201000)) << "only under strict checks";
	k::strict_iomem_checks = 1;
	// An address in the middle of the claim is used, to show that the check covers the range and
	// not just its start.
	EXPECT_TRUE(k::iomem_is_exclusive(0xfe201100));
	// The switch is global, so it is put back for later tests; it must also be off for the RAM
	// check that follows to mean anything.
	k::strict_iomem_checks = 0;
	ram.flags |= IORESOURCE_EXCLUSIVE;
	EXPECT_TRUE(k::iomem_is_exclusive(0x2000)) << "exclusive RAM always";
}

TEST_F(MemoryTree, ListingText)
{
	// Addresses are padded to eight digits and each level of nesting adds two spaces, as for uart
	// under soc.
	const std::vector<std::string> privileged = {
		"00000000-3fffffff : System RAM\n",
		"80000000-80ffffff : System RAM\n",
		"81000000-81ffffff : pcie window\n",
		"fe000000-feffffff : soc\n",
		"  fe201000-fe2011ff : uart\n",
	};
	EXPECT_EQ(listing(&k::iomem_resource, true), privileged);
	// Without privilege both addresses print as zeros. The search ignores the position, as nested
	// lines start with spaces.
	for (const std::string &l : listing(&k::iomem_resource, false))
		EXPECT_NE(l.find("00000000-00000000 : "), std::string::npos) << l;

	// The port tree pads to four digits; nesting stops at ten spaces.
	k::resource root = make(0, 0xffff, "ports", IORESOURCE_IO);
	k::resource lv[7] = {};
	const char *names[] = {"l0", "l1", "l2", "l3", "l4", "l5", "l6"};
	k::resource *parent = &root;
	// Each range is one smaller at both ends than the one before, from 0x10-0x20 for l0 to
	// 0x16-0x1a for l6, so each fits inside its predecessor and the nesting is seven deep.
	for (int i = 0; i < 7; i++) {
		lv[i] = make(0x10 + i, 0x20 - i, names[i], IORESOURCE_IO);
		ASSERT_EQ(k::request_resource(parent, &lv[i]), 0);
		parent = &lv[i];
	}
	auto l = listing(&root, true);
	ASSERT_EQ(l.size(), 7u);
	EXPECT_EQ(l[0], "0010-0020 : l0\n");
	EXPECT_EQ(l[2], "    0012-001e : l2\n");
	// At two spaces a level l6 would be indented by twelve; the limit holds it at ten.
	EXPECT_EQ(l[6], "          0016-001a : l6\n");
	lv[1].name = nullptr;
	EXPECT_EQ(listing(&root, true)[1], "  0011-001f : <BAD>\n");
}

TEST(Resource, ReserveOptionTakesAtMostFour)
{
	board::machine m;
	const k::obs_kernel_param *reserve = nullptr;
	// The handler is reached through the boot option table, by its option string, as it is not
	// called by name here.
	for (const k::obs_kernel_param *p = k::setup_table_begin(); p < k::setup_table_end(); p++)
		if (std::string(p->str) == "reserve=")
			reserve = p;
	ASSERT_NE(reserve, nullptr);
	// Pairs of start and size, in a writable array. The third pair, 0x100-0x107, overlaps the
	// first. It does not use up one of the four places, which is why the fifth pair at 0x400 still
	// gets in.
	char arg[] = "0x100,0x10,0x200,0x10,0x100,0x8,0x300,0x10,0x400,0x10,0x500,0x10";
	reserve->setup_func(arg);
	std::vector<std::string> got;
	for (k::resource *r = k::ioport_resource.child; r; r = r->sibling) {
		char buf[64];
		snprintf(buf, sizeof(buf), "%s %llx-%llx", r->name, (unsigned long long)r->start,
			 (unsigned long long)r->end);
		got.push_back(buf);
	}
	// The conflicting third pair is skipped; the sixth is one too many.
	EXPECT_EQ(got, (std::vector<std::string>{"reserved 100-10f", "reserved 200-20f", "reserved 300-30f",
						  "reserved 400-40f"}));
	// The port tree is global, so the reserved records are unlinked again for the tests that
	// follow.
	for (k::resource *r = k::ioport_resource.child; r;) {
		k::resource *next = r->sibling;
		k::release_resource(r);
		r = next;
	}
}

TEST(Resource, ReserveWithSplitGoesAroundConflicts)
{
	board::machine m;
	k::resource root = make(0x1000, 0x1fff, "root");
	k::resource mid = make(0x1400, 0x14ff, "mid"), end = make(0x1f00, 0x1fff, "tail");
	ASSERT_EQ(k::request_resource(&root, &mid), 0);
	ASSERT_EQ(k::request_resource(&root, &end), 0);
	// The request overlaps mid and tail. Free space is claimed in pieces around them,
	// 0x1200-0x13ff and 0x1500-0x1eff; none follows tail, since it ends where the request does.
	k::reserve_region_with_split(&root, 0x1200, 0x1fff, "split");
	EXPECT_EQ(shape(&root), "split[1200-13ff] mid[1400-14ff] split[1500-1eff] tail[1f00-1fff]");

	logcap::reset();
	k::resource lone = make(0x8000, 0x8fff, "lone");
	// The request runs to 0x90ff, past the root's end at 0x8fff, so its end is cut back before
	// anything is claimed.
	k::reserve_region_with_split(&lone, 0x8f00, 0x90ff, "clipped");
	EXPECT_TRUE(logged("resource: fixing request to [0x8f00-0x8fff]"));
	EXPECT_EQ(shape(&lone), "clipped[8f00-8fff]");
	for (k::resource *r = root.child; r;) {
		k::resource *next = r->sibling;
		// The split pieces were allocated by the reservation and have to be freed here, while mid
		// and tail are locals and must not be passed to kfree. The sibling is read first because r
		// is gone after the free.
		if (r != &mid && r != &end) {
			k::release_resource(r);
			k::kfree(r);
		}
		r = next;
	}
	k::kfree(lone.child);
}

} // namespace
