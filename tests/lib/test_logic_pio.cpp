// Logical port I/O ranges: placement, the 64 KiB fallback, duplicates,
// overlaps and the translations with their messages.
#include <gtest/gtest.h>
#include <string>
#include "morva/errno.h"
#include "morva/logic_pio.h"
#include "../../kernel/printk/printk_ringbuffer.h"
#include "../../kernel/printk/internal.h"

namespace k = kernel;

namespace {

// Looks for a record whose whole text equals the given one, from seq up to the end as it stood on
// entry. Callers take seq just before the call under test, so an older identical message cannot
// match. Records that can't be read are skipped.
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

// Made-up handles that serve as distinct identities, node(1) being 0x1010; there is no object
// behind them.
k::fwnode_handle *node(int n) { return reinterpret_cast<k::fwnode_handle *>(0x1000 + n * 16); }

k::u32 fake_in(void *, unsigned long, size_t) { return 0; }
const k::logic_pio_host_ops ops = {fake_in, nullptr, nullptr, nullptr};

// The steps build on each other: a and b stay registered from their success to the end, and later
// placements and lookups depend on them.
TEST(LogicPio, RegisterTranslateUnregister)
{
	k::logic_pio_hwaddr bad = {};
	EXPECT_EQ(k::logic_pio_register_range(nullptr), -EINVAL);
	EXPECT_EQ(k::logic_pio_register_range(&bad), -EINVAL);
	bad.fwnode = node(9);
	bad.size = 16;
	bad.flags = k::LOGIC_PIO_INDIRECT; // without host operations
	EXPECT_EQ(k::logic_pio_register_range(&bad), -EINVAL);
	// Operations are now present, so the unknown flags value is the only reason left to refuse.
	bad.flags = 7;
	bad.ops = &ops;
	EXPECT_EQ(k::logic_pio_register_range(&bad), -EINVAL);

	// 2 MiB does not fit: cut to 64 KiB with a warning.
	k::logic_pio_hwaddr a = {};
	a.fwnode = node(1);
	a.hw_start = 0x600000000ull;
	a.size = 0x200000;
	a.flags = k::LOGIC_PIO_CPU_MMIO;
	auto seq = k::prb_next_seq(k::prb);
	ASSERT_EQ(k::logic_pio_register_range(&a), 0);
	// The cut size is written back to the caller's structure.
	EXPECT_EQ(a.size, 0x10000u);
	EXPECT_EQ(a.io_start, 0u);
	EXPECT_TRUE(logged_since(seq, "LOGIC PIO: Requested IO range too big, new size set to 64K"));

	k::logic_pio_hwaddr dup = a;
	// The copy would otherwise carry a's list links. With a different hardware address, the shared
	// fwnode is what makes it a duplicate.
	dup.list = {};
	dup.hw_start = 0x700000000ull;
	EXPECT_EQ(k::logic_pio_register_range(&dup), -EEXIST);

	k::logic_pio_hwaddr overlap = {};
	overlap.fwnode = node(2);
	// After the cut, a covers 0x600000000 to 0x60000ffff, and this start lies inside it.
	overlap.hw_start = 0x600008000ull;
	overlap.size = 0x1000;
	overlap.flags = k::LOGIC_PIO_CPU_MMIO;
	EXPECT_EQ(k::logic_pio_register_range(&overlap), -EFAULT);

	// The next memory-mapped range goes after the first.
	k::logic_pio_hwaddr b = overlap;
	b.hw_start = 0x800000000ull;
	ASSERT_EQ(k::logic_pio_register_range(&b), 0);
	EXPECT_EQ(b.io_start, 0x10000u);

	EXPECT_EQ(k::find_io_range_by_fwnode(node(2)), &b);
	EXPECT_EQ(k::find_io_range_by_fwnode(node(5)), nullptr);
	// The port's offset within its range is added to the hardware start: 0x10010 - 0x10000 = 0x10,
	// in b.
	EXPECT_EQ(k::logic_pio_to_hwaddr(0x10010), 0x800000010ull);
	EXPECT_EQ(k::logic_pio_to_hwaddr(0x20), 0x600000020ull);
	seq = k::prb_next_seq(k::prb);
	// Ports in use end at 0x10fff (b starts at 0x10000 with size 0x1000), so this one belongs to
	// no range.
	EXPECT_EQ(k::logic_pio_to_hwaddr(0x50000), ~0ull);
	EXPECT_TRUE(logged_since(seq, "LOGIC PIO: PIO entry token 0x50000 invalid"));

	EXPECT_EQ(k::logic_pio_trans_cpuaddr(0x800000020ull), 0x10020ul);
	seq = k::prb_next_seq(k::prb);
	EXPECT_EQ(k::logic_pio_trans_cpuaddr(0x900000000ull), ~0ul);
	EXPECT_TRUE(logged_since(seq, "LOGIC PIO: addr 0x0000000900000000 not registered in io_range_list"));
	// trans_hwaddr is for indirect hosts only.
	seq = k::prb_next_seq(k::prb);
	EXPECT_EQ(k::logic_pio_trans_hwaddr(node(1), 0x600000000ull, 4), ~0ul);
	EXPECT_TRUE(logged_since(seq, "LOGIC PIO: IO range not found or invalid"));

	// An indirect range after the limit fits only with size 1.
	k::logic_pio_hwaddr ind = {};
	ind.fwnode = node(3);
	ind.size = 2;
	ind.flags = k::LOGIC_PIO_INDIRECT;
	ind.ops = &ops;
	EXPECT_EQ(k::logic_pio_register_range(&ind), -E2BIG);
	ind.size = 1;
	ind.hw_start = 0x100;
	ASSERT_EQ(k::logic_pio_register_range(&ind), 0);
	// 0xfffff is the one port this range gets, which is why size 2 was refused.
	EXPECT_EQ(ind.io_start, 0xfffffu);
	EXPECT_EQ(k::logic_pio_trans_hwaddr(node(3), 0x100, 1), 0xffffful);
	seq = k::prb_next_seq(k::prb);
	EXPECT_EQ(k::logic_pio_trans_hwaddr(node(3), 0x100, 2), ~0ul);
	EXPECT_TRUE(logged_since(seq, "LOGIC PIO: resource size 0x0000000000000002 cannot fit in IO range size "
				      "0x0000000000000001"));

	// The list refers to these local structures, so they must be taken off it before the function
	// returns.
	k::logic_pio_unregister_range(&ind);
	k::logic_pio_unregister_range(&b);
	k::logic_pio_unregister_range(&a);
	EXPECT_EQ(k::find_io_range_by_fwnode(node(1)), nullptr);
}

} // namespace
