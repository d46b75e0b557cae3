// Device-managed I/O mappings: resource checks with their messages, region
// requests, the mapping kinds, and release on device teardown.
#include <gtest/gtest.h>
#include "of/live_tree.h"
#include <string>
#include <vector>
#include "fakes/device_fake.h"
#include "fakes/fakes.h"
#include "morva/device.h"
#include "morva/err.h"
#include "morva/errno.h"
#include "morva/io.h"
#include "morva/ioport.h"
#include "../../kernel/printk/printk_ringbuffer.h"
#include "../../kernel/printk/internal.h"

namespace k = kernel;

namespace {

// Scans the records from seq up to the end as it stood on entry. The whole text must match, not a
// part of it, and records that can no longer be read are skipped. Take seq just before the call
// under test so that older messages do not count.
bool logged_since(k::u64 seq, const std::string &text)
{
	static char buf[1024];
	k::printk_info info;
	k::prb_record r;
	k::prb_rec_init_rd(&r, &info, buf, sizeof(buf));
	for (k::u64 n = k::prb_next_seq(k::prb); seq < n; seq++)
		if (k::prb_read_valid(k::prb, seq, &r) && std::string(buf, info.text_len) == text)
			return true;
	return false;
}

// Busy claims in the memory resource tree, in address order.
struct claim {
	k::u64 start, size;
	std::string name;
};
std::vector<claim> claims()
{
	std::vector<claim> out;
	// Resource ends are inclusive, hence the + 1: 0x7e201000 to 0x7e201fff is 0x1000 bytes. A
	// missing name becomes "", since a std::string cannot be built from a null pointer.
	for (k::resource *r = k::iomem_resource.child; r; r = k::next_resource_depth_first(&k::iomem_resource, r))
		if (r->flags & IORESOURCE_BUSY)
			out.push_back({r->start, r->end - r->start + 1, r->name ? r->name : ""});
	return out;
}

struct Devres : ::testing::Test {
	k::device dev = {};
	int live_before = 0;
	void SetUp() override
	{
		dev.init_name = "soc:uart";
		fakes::reset_device_fakes();
		fakes::reset_warnings();
		// Taken after the resets, so the comparison in TearDown covers just what the test body
		// allocated.
		live_before = fakes::live_allocations();
	}
	void TearDown() override
	{
		// The release comes first, because the checks below expect that nothing outlives the
		// device: no mapping, claim or allocation, and no unmap of an unknown address. Each test
		// in this fixture thus doubles as a leak test.
		fakes::devres_release_all(&dev);
		// A test may leave allocation failures switched on, either on purpose or by stopping at an
		// ASSERT; this keeps them out of the next test.
		fakes::fail_allocations_after(-1);
		EXPECT_TRUE(fakes::io_mappings().empty());
		EXPECT_TRUE(claims().empty());
		EXPECT_EQ(fakes::io_bad_unmaps(), 0);
		EXPECT_EQ(fakes::live_allocations(), live_before);
	}
};

TEST_F(Devres, RejectsResourcesThatAreNotMemory)
{
	const k::resource port = {0x100, 0x1ff, "ports", IORESOURCE_IO};
	const k::resource irq = {17, 17, "irq", IORESOURCE_IRQ};
	// The log is shared by all tests, so the search must start at this point.
	auto seq = k::prb_next_seq(k::prb);

	void *p = k::devm_ioremap_resource(&dev, &port);
	ASSERT_TRUE(k::IS_ERR(p));
	EXPECT_EQ(k::PTR_ERR(p), -EINVAL);
	EXPECT_TRUE(logged_since(seq, "soc:uart: invalid resource [io  0x0100-0x01ff]"));

	EXPECT_EQ(k::PTR_ERR(k::devm_ioremap_resource_wc(&dev, &irq)), -EINVAL);
	// A null resource gets the same error as one of the wrong type.
	EXPECT_EQ(k::PTR_ERR(k::devm_ioremap_resource(&dev, nullptr)), -EINVAL);
	EXPECT_TRUE(fakes::io_mappings().empty());
	EXPECT_TRUE(claims().empty());
}

TEST_F(Devres, MapsMemoryAndReleasesOnTeardown)
{
	const k::resource regs = {0x7e201000, 0x7e201fff, "regs", IORESOURCE_MEM};
	const k::resource fb = {0x3c000000, 0x3c0fffff, nullptr, IORESOURCE_MEM};

	void *a = k::devm_ioremap_resource(&dev, &regs);
	void *b = k::devm_ioremap_resource_wc(&dev, &fb);
	ASSERT_FALSE(k::IS_ERR_OR_NULL(a));
	ASSERT_FALSE(k::IS_ERR_OR_NULL(b));

	// Mappings are listed in the order they were made, while claims() goes by address. So regs is
	// m[0] but r[1], as fb lies lower at 0x3c000000.
	const auto &m = fakes::io_mappings();
	ASSERT_EQ(m.size(), 2u);
	EXPECT_EQ(m[0].cookie, a);
	EXPECT_EQ(m[0].phys, 0x7e201000u);
	EXPECT_EQ(m[0].size, 0x1000u);
	// The fake marks a plain mapping 'r' and a write-combining one 'w'.
	EXPECT_EQ(m[0].kind, 'r');
	EXPECT_EQ(m[1].kind, 'w');
	EXPECT_EQ(m[1].size, 0x100000u);

	const auto &r = claims(); // in address order
	ASSERT_EQ(r.size(), 2u);
	// A region is claimed under the device's name, followed by the resource's name if it has one;
	// fb has none.
	EXPECT_EQ(r[0].name, "soc:uart");
	EXPECT_EQ(r[0].size, 0x100000u);
	EXPECT_EQ(r[1].name, "soc:uart regs");
	EXPECT_EQ(r[1].start, 0x7e201000u);

	// Releasing here shows that teardown does the freeing; the second release in TearDown then
	// finds nothing left.
	fakes::devres_release_all(&dev);
	EXPECT_TRUE(fakes::io_mappings().empty());
	EXPECT_TRUE(claims().empty());
}

TEST_F(Devres, FailuresGiveTheirErrorAndLeaveNothingBehind)
{
	const k::resource regs = {0x7e201000, 0x7e201fff, "regs", IORESOURCE_MEM};
	// Starts at 0x7e201800, inside regs, which ends at 0x7e201fff, so the second half of regs is
	// asked for twice.
	const k::resource overlap = {0x7e201800, 0x7e2027ff, "more", IORESOURCE_MEM};
	const k::resource other = {0x7e300000, 0x7e3000ff, "other", IORESOURCE_MEM};
	const k::resource nonposted = {0x7e400000, 0x7e4000ff, "np", IORESOURCE_MEM | IORESOURCE_MEM_NONPOSTED};

	ASSERT_FALSE(k::IS_ERR(k::devm_ioremap_resource(&dev, &regs)));
	auto seq = k::prb_next_seq(k::prb);
	EXPECT_EQ(k::PTR_ERR(k::devm_ioremap_resource(&dev, &overlap)), -EBUSY);
	EXPECT_TRUE(logged_since(seq, "soc:uart: can't request region for resource [mem 0x7e201800-0x7e2027ff]"));

	// A failed mapping gives its region back at once.
	fakes::io_fail_next(1);
	seq = k::prb_next_seq(k::prb);
	EXPECT_EQ(k::PTR_ERR(k::devm_ioremap_resource(&dev, &other)), -ENOMEM);
	EXPECT_TRUE(logged_since(seq, "soc:uart: ioremap failed for resource [mem 0x7e300000-0x7e3000ff]"));
	// The one claim left is that of regs, from the successful call at the top.
	EXPECT_EQ(claims().size(), 1u);

	// Non-posted mappings do not exist here.
	EXPECT_EQ(k::PTR_ERR(k::devm_ioremap_resource(&dev, &nonposted)), -ENOMEM);
	EXPECT_EQ(claims().size(), 1u);
	EXPECT_EQ(fakes::io_mappings().size(), 1u);

	// No memory for the region's name.
	fakes::fail_allocations_after(0);
	seq = k::prb_next_seq(k::prb);
	EXPECT_EQ(k::PTR_ERR(k::devm_ioremap_resource(&dev, &other)), -ENOMEM);
	fakes::fail_allocations_after(-1);
	EXPECT_TRUE(logged_since(seq, "soc:uart: can't generate pretty name for resource [mem 0x7e300000-0x7e3000ff]"));
	EXPECT_EQ(fakes::io_mappings().size(), 1u);
}

TEST_F(Devres, PlainMappingsAndExplicitUnmaps)
{
	// The plain calls report failure as a null pointer, unlike the resource calls, which return an
	// error pointer.
	void *a = k::devm_ioremap(&dev, 0x7e215000, 0x100);
	void *w = k::devm_ioremap_wc(&dev, 0x3c000000, 0x1000);
	ASSERT_NE(a, nullptr);
	ASSERT_NE(w, nullptr);
	// There is no uncached variant to map with, so this fails even for a range that maps normally.
	EXPECT_EQ(k::devm_ioremap_uc(&dev, 0x7e215000, 0x100), nullptr);

	fakes::io_fail_next(1);
	EXPECT_EQ(k::devm_ioremap(&dev, 0x7e216000, 0x100), nullptr);

	// Unmapped now, and teardown does not unmap it again.
	k::devm_iounmap(&dev, a);
	ASSERT_EQ(fakes::io_mappings().size(), 1u);
	EXPECT_EQ(fakes::io_mappings()[0].cookie, w);
	EXPECT_EQ(fakes::warn_count(), 0);

	// A stray address warns (and is still handed to iounmap).
	k::devm_iounmap(&dev, w);
	int dummy;
	k::devm_iounmap(&dev, &dummy);
	// The counts show both halves: devres found no record for the address, and the fake iounmap
	// did not know it either.
	EXPECT_EQ(fakes::warn_count(), 1);
	EXPECT_EQ(fakes::io_bad_unmaps(), 1);
	// Clears the bad unmap provoked above, which TearDown would otherwise report as a failure.
	fakes::reset_device_fakes();
}

TEST_F(Devres, PortMappings)
{
	void *p = k::devm_ioport_map(&dev, 0x3f8, 8);
	void *q = k::devm_ioport_map(&dev, 0x2f8, 8);
	ASSERT_NE(p, nullptr);
	ASSERT_NE(q, nullptr);
	EXPECT_EQ(fakes::io_mappings()[0].kind, 'p');
	fakes::io_fail_next(1);
	EXPECT_EQ(k::devm_ioport_map(&dev, 0x378, 4), nullptr);

	// Drops p's record together with its mapping, so only q remains for teardown.
	k::devm_ioport_unmap(&dev, p);
	EXPECT_EQ(fakes::io_mappings().size(), 1u);
	EXPECT_EQ(fakes::warn_count(), 0);
	// q goes with the device.
}

TEST_F(Devres, DeviceTreeMappings)
{
	// Entry 0 lies outside the bus window, entry 1 translates to 0xfe215000.
	morva_test::LiveTree tree;
	// The window covers bus addresses 0x7e000000 to 0x7f7fffff. Entry 1 is 0x215000 into it,
	// giving 0xfe000000 + 0x215000 = 0xfe215000, while 0x10000000 lies below it and has no
	// translation.
	ASSERT_TRUE(tree.load("/dts-v1/; / { #address-cells = <1>; #size-cells = <1>; soc {"
			      " #address-cells = <1>; #size-cells = <1>; ranges = <0x7e000000 0xfe000000 0x1800000>;"
			      " serial@7e215000 { reg = <0x10000000 0x100>, <0x7e215000 0x100>; }; }; };"));
	k::device_node *node = morva_test::node("/soc/serial@7e215000");
	ASSERT_NE(node, nullptr);

	k::resource_size_t size = 0;
	void *p = k::devm_of_iomap(&dev, node, 1, &size);
	ASSERT_FALSE(k::IS_ERR_OR_NULL(p));
	EXPECT_EQ(size, 0x100u);
	EXPECT_EQ(fakes::io_mappings()[0].phys, 0xfe215000u);
	// The node's own name, unit address included, serves as the resource name, and the unit
	// address keeps the untranslated bus value.
	EXPECT_EQ(claims()[0].name, "soc:uart serial@7e215000");

	// Any value other than a real size will do: it must survive the failed call, because size is
	// written only on success.
	size = 7;
	EXPECT_EQ(k::PTR_ERR(k::devm_of_iomap(&dev, node, 0, &size)), -EINVAL);
	EXPECT_EQ(size, 7u);
	// The same window again: its region is taken.
	EXPECT_EQ(k::PTR_ERR(k::devm_of_iomap(&dev, node, 1, nullptr)), -EBUSY);
}

TEST_F(Devres, WriteCombiningHints)
{
	EXPECT_EQ(k::devm_arch_phys_wc_add(&dev, 0x3c000000, 0x100000), 0);
	EXPECT_EQ(k::devm_arch_io_reserve_memtype_wc(&dev, 0x3c000000, 0x100000), 0);
	// Each hint needs a managed record, so both calls fail once allocation does. The setting stays
	// on until TearDown, which also checks that the two records made above are freed.
	fakes::fail_allocations_after(0);
	EXPECT_EQ(k::devm_arch_phys_wc_add(&dev, 0x3c000000, 0x100000), -ENOMEM);
	EXPECT_EQ(k::devm_arch_io_reserve_memtype_wc(&dev, 0x3c000000, 0x100000), -ENOMEM);
}

} // namespace
