// The Broadcom controllers. ARMCTRL against a register block of the test
// (so the decoding sees exactly the pending values of each case and the
// test counts its reads); the BCM2836 local controller on the board's model,
// with its root entry installed: mailbox IPIs and unmapped sources.
#include <map>
#include <vector>
#include "irq/irq_test.h"
#include "board/board.h"
#include "morva/errno.h"
#include "morva/irqchip_bcm2836.h"
#include "morva/percpu.h"
#include "support/log_console.h"

using namespace irq_test;

namespace {

// Runs two interrupt controller drivers through their root entries and checks which hardware
// numbers reach record_hwirq, and in what order. For ARMCTRL, attach_fake puts callbacks over the
// global fake, so a case loads pending values, calls the root entry directly and compares
// dispatched and the read counts. For the local controller the interrupts come from the board
// model, and board::poll lets them in. Actions are hung on the descriptors by hand, without a
// request path. Since fake and dispatched are shared, they are set again before a delivery, and
// the second test resets the core because the first left its root entry installed.
constexpr board::phys_addr_t ARMCTRL = 0x3f00b200, LOCAL = 0x40000000;

// The test's ARMCTRL block: basic pending answers from a queue (then 0).
struct fake_armctrl {
	// Consumed front to back, one value per read of offset 0. The 0 read from an empty queue ends
	// the root entry's loop.
	std::vector<board::u32> basic;
	// enable_at_boot is indexed by bank, which is not register order: bank 0 answers at 0x18, bank
	// 1 at 0x10 and bank 2 at 0x14.
	board::u32 pend1 = 0, pend2 = 0, enable_at_boot[3] = {};
	std::map<board::u32, int> reads;
	std::map<board::u32, board::u32> last_write;
} fake;

void attach_fake()
{
	board::mmio_add(ARMCTRL, 0x200,
			{[](board::u64 off, unsigned) -> board::u64 {
				 board::u32 o = board::u32(off);
				 fake.reads[o]++;
				 switch (o) {
				 case 0x00: {
					 if (fake.basic.empty())
						 return 0;
					 board::u32 v = fake.basic.front();
					 fake.basic.erase(fake.basic.begin());
					 return v;
				 }
				 case 0x04:
					 return fake.pend1;
				 case 0x08:
					 return fake.pend2;
				 case 0x18:
					 return fake.enable_at_boot[0];
				 case 0x10:
					 return fake.enable_at_boot[1];
				 case 0x14:
					 return fake.enable_at_boot[2];
				 default:
					 return 0;
				 }
			 },
			 [](board::u64 off, board::u64 v, unsigned) { fake.last_write[board::u32(off)] = board::u32(v); }},
			"test-armctrl");
}

std::vector<unsigned long> dispatched;
k::irqreturn_t record_hwirq(int irq, void *)
{
	// The handler gets the mapped line number; the cases are written in hardware numbers, so it is
	// translated back.
	dispatched.push_back(k::irq_get_irq_data(unsigned(irq))->hwirq);
	return k::IRQ_HANDLED;
}

k::irq_domain *domain_of(k::fwnode_handle *fwnode, k::irq_domain_bus_token token)
{
	k::irq_fwspec f = {};
	f.fwnode = fwnode;
	// The token matters when two domains share a node, as the wired and IPI domains of the local
	// controller do below.
	return k::irq_find_matching_fwspec(&f, token);
}

// pend1_reads is an exact count: it shows whether the driver took a shortcut or really went to the
// bank 1 register.
struct decode_case {
	const char *name;
	std::vector<board::u32> basic;
	board::u32 pend1, pend2;
	std::vector<unsigned long> hwirqs;
	int pend1_reads;
};

TEST(Armctrl, RootDecoding)
{
	morva_test::boot_irq_core();
	board::machine m;
	attach_fake();
	// 0x5 is bits 0 and 2, hence "irq 0,2" in the report and 0x5 in the disable write at 0x1c.
	fake.enable_at_boot[1] = 0x5;
	k::fwnode_handle *fwnode = k::irq_domain_alloc_named_fwnode("armctrl");
	morva_test::LogConsole log;
	ASSERT_EQ(k::armctrl_init(k::hosted_ioremap(ARMCTRL, 0x200), fwnode, 0), 0);
	// What the boot loader left enabled is disabled and reported.
	EXPECT_TRUE(log.has("[Firmware Bug]: Bootloader left irq enabled: bank 1 irq 0,2")) << log.out;
	EXPECT_EQ(fake.last_write[0x1c], 0x5u);
	EXPECT_EQ(k::handle_arch_irq, k::bcm2835_handle_irq);

	k::irq_domain *d = domain_of(fwnode, k::DOMAIN_BUS_ANY);
	ASSERT_NE(d, nullptr);
	// Three banks of 32 make 96 sources, doubled by their FIQ twins: 192.
	EXPECT_EQ(d->revmap_size, 192u);
	// Static because the descriptors still point at these entries after the test body has
	// returned.
	static k::irqaction actions[96];
	for (unsigned long hw = 0; hw < 96; hw++) {
		unsigned virq = k::irq_find_mapping(d, hw);
		// Bank 0 has fewer than 32 sources, so some numbers have no mapping and give 0.
		if (!virq)
			continue;
		actions[hw].handler = record_hwirq;
		actions[hw].name = "rec";
		desc_of(virq)->action = &actions[hw];
		desc_of(virq)->irq_common_data.state |= k::IRQD_ACTIVATED;
		k::enable_irq(virq);
	}

	// Bank 1 starts at 32 and bank 2 at 64. Shortcut bit 12 stands for bank 1 bit 10, so 32 + 10 =
	// 42 without reading bank 1. Summary bit 9 with bank 2 bit 5 gives 64 + 5 = 69. One source is
	// taken per basic read: bits 10 and 2 together yield just 2, as the next read is 0.
	const decode_case cases[] = {
		{"bits 8 and 12: the shortcut", {1u << 8 | 1u << 12}, 1u << 10, 0, {42}, 0},
		{"bit 8 with nothing in bank 1", {1u << 8}, 0, 0, {}, 1},
		{"basic source first", {1u << 10 | 1u << 2}, 0, 0, {2}, 0},
		{"bank 2 shortcut", {1u << 16}, 0, 0, {86}, 0},
		{"bank 2 summary", {1u << 9}, 0, 1u << 5, {69}, 0},
		{"several until none", {1u << 3, 1u << 8}, 1u << 31, 0, {3, 63}, 1},
	};
	for (const decode_case &c : cases) {
		fake.basic = c.basic;
		fake.pend1 = c.pend1;
		fake.pend2 = c.pend2;
		fake.reads.clear();
		dispatched.clear();
		{
			// Interrupts are off during the call, as on a real entry; the scope ends before the
			// checks.
			k::irq_guard g;
			k::bcm2835_handle_irq(nullptr);
		}
		EXPECT_EQ(dispatched, c.hwirqs) << c.name;
		EXPECT_EQ(fake.reads[0x04], c.pend1_reads) << c.name;
	}

	// The FIQ twins program the FIQ control register with their source.
	struct {
		// Twins start at 96. 128 - 96 = 32 is bank 1 bit 0, source 0; 99 - 96 = 3 is in bank 0,
		// whose sources are coded from 64, giving 67.
		unsigned long fiq;
		board::u32 control;
	} fiqs[] = {{128, 0x80}, {99, 0x80 | 67}};
	for (auto &f : fiqs) {
		k::irq_data *fd = k::irq_get_irq_data(k::irq_find_mapping(d, f.fiq));
		ASSERT_NE(fd, nullptr);
		fd->chip->irq_unmask(fd);
		EXPECT_EQ(fake.last_write[0x0c], f.control) << f.fiq;
		fd->chip->irq_mask(fd);
		EXPECT_EQ(fake.last_write[0x0c], 0u) << f.fiq;
	}
}

TEST(Armctrl, Specifiers)
{
	// Cells are bank and bit: {1, 31} is 32 + 31 = 63. Bank 0 ends at bit 7, banks at 2, and
	// exactly two cells are accepted.
	struct {
		std::vector<k::u32> cells;
		int result;
		unsigned long hwirq;
	} cases[] = {
		{{0, 8}, -EINVAL, 0}, {{1, 31}, 0, 63}, {{0, 7}, 0, 7},     {{2, 0}, 0, 64},
		{{3, 0}, -EINVAL, 0}, {{1, 32}, -EINVAL, 0}, {{1}, -EINVAL, 0}, {{1, 2, 3}, -EINVAL, 0},
	};
	for (auto &c : cases) {
		unsigned long hwirq = 0;
		// 99 is no expected answer, so a type of 0 proves that the call wrote it.
		unsigned type = 99;
		EXPECT_EQ(k::armctrl_xlate(nullptr, nullptr, c.cells.data(), unsigned(c.cells.size()), &hwirq, &type),
			  c.result);
		if (!c.result) {
			EXPECT_EQ(hwirq, c.hwirq);
			EXPECT_EQ(type, 0u);
		}
	}
}

TEST(Bcm2836Local, MailboxIpisAndUnmappedSources)
{
	// A fresh core: the ARMCTRL test above was the root.
	k::irq_hosted_reset();
	morva_test::rcu_barrier();
	morva_test::boot_irq_core();
	board::config cfg;
	cfg.ncpus = 1;
	board::machine m(cfg);
	board::bcm2836_attach();
	k::fwnode_handle *fwnode = k::irq_domain_alloc_named_fwnode("local_intc");
	ASSERT_EQ(k::bcm2836_arm_irqchip_l1_intc_init(k::hosted_ioremap(LOCAL, 0x100), fwnode), 0);
	EXPECT_EQ(k::handle_arch_irq, k::bcm2836_arm_irqchip_handle_irq);
	EXPECT_EQ(board::mmio_read32(LOCAL + k::LOCAL_PRESCALER), 0x80000000u);
	// The boot CPU takes mailbox 0.
	EXPECT_EQ(board::mmio_read32(LOCAL + k::LOCAL_MAILBOX_INT_CONTROL0) & 1u, 1u);

	k::irq_domain *local = domain_of(fwnode, k::DOMAIN_BUS_WIRED);
	k::irq_domain *ipi = domain_of(fwnode, k::DOMAIN_BUS_IPI);
	ASSERT_TRUE(local && ipi);
	EXPECT_STREQ(local->name, "local_intc-1");
	EXPECT_TRUE(ipi->flags & k::IRQ_DOMAIN_FLAG_IPI_SINGLE);

	void __percpu *cookie = k::__alloc_percpu(sizeof(int), alignof(int));
	static k::irqaction actions[32];
	for (unsigned long hw : {1ul, 3ul}) {
		unsigned virq = k::irq_find_mapping(ipi, hw);
		ASSERT_NE(virq, 0u);
		actions[hw].handler = record_hwirq;
		actions[hw].percpu_dev_id = cookie;
		desc_of(virq)->action = &actions[hw];
		k::enable_percpu_irq(virq, 0);
	}

	// Two IPIs wait while IRQs are off: two entries, lowest first.
	dispatched.clear();
	k::u64 entries = board::irq_entries(0);
	k::cpumask cpu0 = {};
	k::cpumask_set_cpu(0, &cpu0);
	{
		k::irq_guard g;
		// Sent in the order 3, 1 so that the expected {1, 3} can't come from the sending order.
		for (unsigned long hw : {3ul, 1ul}) {
			k::irq_data *d = k::irq_get_irq_data(k::irq_find_mapping(ipi, hw));
			d->chip->ipi_send_mask(d, &cpu0);
		}
	}
	board::poll();
	EXPECT_EQ(dispatched, (std::vector<unsigned long>{1, 3}));
	EXPECT_EQ(board::irq_entries(0) - entries, 2u);
	EXPECT_EQ(board::mmio_read32(LOCAL + k::LOCAL_MAILBOX0_CLR0), 0u);

	// Mailbox 1 has no mapping: its source is switched off, reported once.
	morva_test::LogConsole log;
	board::mmio_write32(LOCAL + k::LOCAL_MAILBOX_INT_CONTROL0, 0x3);
	// The next set register, 4 bytes on, belongs to mailbox 1. Its source must lose bit 1 of the
	// control value 0x3 while mailbox 0 keeps bit 0.
	board::mmio_write32(LOCAL + k::LOCAL_MAILBOX0_SET0 + 4, 1);
	board::poll();
	EXPECT_EQ(board::mmio_read32(LOCAL + k::LOCAL_MAILBOX_INT_CONTROL0), 0x1u);
	EXPECT_TRUE(log.has("bcm2836: local interrupt 5 has no mapping, masked")) << log.out;
	k::free_percpu(cookie);
}

} // namespace
