// Controllers brought up by irqchip_init from our board trees on the board's
// register models: the right drivers start, parents first, and the timers'
// specifiers map through the controller domains they name.
#include <cstdio>
#include <cstring>
#include <iterator>
#include <vector>
#include "irq/irq_test.h"
#include "board/board.h"
#include "fakes/device_fake.h"
#include "morva/irqchip.h"
#include "morva/irqchip_arm_gic.h"
#include "morva/irqchip_bcm2836.h"
#include "asm/setup.h"
#include "of/live_tree.h"
#include "support/log_console.h"

using namespace irq_test;
using morva_test::node;

namespace {

// Looks a domain up by the node's fwnode and the bus token alone, since the rest of the specifier
// stays zero. The default DOMAIN_BUS_ANY accepts whatever token the node's domain carries.
k::irq_domain *domain_of(k::device_node *np, k::irq_domain_bus_token token = k::DOMAIN_BUS_ANY)
{
	k::irq_fwspec f = {};
	f.fwnode = k::of_fwnode_handle(np);
	return k::irq_find_matching_fwspec(&f, token);
}

// The hardware numbers and domain the node's interrupts map to.
std::vector<unsigned long> hwirqs_of(k::device_node *np, int count, k::irq_domain *expect_domain)
{
	// The result has exactly `count` entries in the order of the node's interrupts: a failed
	// mapping leaves ~0ul in its place, so the later ones keep their positions in the comparison.
	std::vector<unsigned long> out;
	for (int i = 0; i < count; i++) {
		// Virtual number 0 means that no mapping was made, so it is not looked up.
		unsigned virq = k::irq_of_parse_and_map(np, i);
		k::irq_data *d = virq ? k::irq_get_irq_data(virq) : nullptr;
		if (!d) {
			out.push_back(~0ul);
			continue;
		}
		// EXPECT rather than ASSERT, because a fatal assertion cannot return from a function with
		// a result. The hardware number is still recorded when the domain is wrong.
		EXPECT_EQ(d->domain, expect_domain) << "interrupt " << i;
		out.push_back(d->hwirq);
	}
	return out;
}

// Each compatible finds its driver's init function in the table. (Naming the
// functions here also links their drivers, and so their table entries, into
// this program from the kernel library.)
TEST(IrqchipTable, MatchesEachControllerToItsDriver)
{
	struct entry {
		const char *compatible;
		k::of_irq_init_cb_t init;
	};
	const entry entries[] = {
		{"brcm,bcm2836-armctrl-ic", k::bcm2836_armctrl_of_init},
		{"brcm,bcm2835-armctrl-ic", k::bcm2835_armctrl_of_init},
		{"brcm,bcm2836-l1-intc", k::bcm2836_arm_irqchip_l1_intc_of_init},
		{"arm,pl390", k::gic_of_init},
		{"qcom,msm-qgic2", k::gic_of_init},
		{"qcom,msm-8660-qgic", k::gic_of_init},
		{"arm,cortex-a7-gic", k::gic_of_init},
		{"arm,cortex-a9-gic", k::gic_of_init},
		{"arm,cortex-a15-gic", k::gic_of_init},
		{"arm,arm1176jzf-devchip-gic", k::gic_of_init},
		{"arm,arm11mp-gic", k::gic_of_init},
		{"arm,gic-400", k::gic_of_init},
	};
	const k::of_device_id *table = k::irqchip_of_table();
	// An empty compatible ends the table. The equal count, together with one match for each
	// expected string below, rules out both duplicate and unexpected entries.
	size_t n = 0;
	while (table[n].compatible[0])
		n++;
	EXPECT_EQ(n, std::size(entries));
	for (const entry &e : entries) {
		SCOPED_TRACE(e.compatible);
		int found = 0;
		for (size_t i = 0; i < n; i++)
			if (!strcmp(table[i].compatible, e.compatible)) {
				found++;
				EXPECT_EQ(table[i].data, (const void *)e.init);
			}
		EXPECT_EQ(found, 1);
	}
}

// Tests with several cases call TearDown and SetUp themselves between cases, so the pair has to
// leave no controller state behind. saved_mode is read once, at construction, before a case
// overwrites the boot mode.
struct Probe : ::testing::Test {
	morva_test::LiveTree tree;
	int saved_mode = k::__boot_cpu_mode;
	void SetUp() override
	{
		k::irq_hosted_reset();
		morva_test::rcu_barrier();
		morva_test::boot_irq_core();
		fakes::io_map_through_board(true);
	}
	void TearDown() override
	{
		fakes::reset_device_fakes();
		board::shutdown();
		// The domain goes while gic_data still holds the pointer to it; zeroing the entry first
		// would lose it.
		if (k::gic_data[0].domain)
			k::irq_domain_remove(k::gic_data[0].domain);
		k::gic_data[0] = {};
		// With the count left at 1, the next case's GIC would be refused as a second one.
		k::gic_cnt = 0;
		k::gicv2_force_probe = false;
		k::__boot_cpu_mode = saved_mode;
		k::irq_hosted_reset();
		morva_test::rcu_barrier();
		morva_test::boot_irq_core();
	}
};

TEST_F(Probe, Raspi2bStartsTheLocalControllerThenArmctrl)
{
	// The board and its register model have to exist before irqchip_init, because the drivers
	// program the registers while they start.
	board::config cfg;
	cfg.ncpus = 1;
	board::init(cfg);
	board::bcm2836_attach();
	ASSERT_TRUE(tree.load_board("bcm2836-rpi-2-b.dts"));
	k::device_node *local = node("/soc/local_intc@40000000"), *armctrl = node("/soc/interrupt-controller@7e00b200");
	ASSERT_TRUE(local && armctrl);

	morva_test::LogConsole log;
	k::irqchip_init();
	// irqchip_init returns no status, so a driver that failed to start shows up only in the log.
	EXPECT_FALSE(log.has("unable to")) << log.out;
	EXPECT_FALSE(log.has("Failed to init")) << log.out;
	EXPECT_TRUE(k::of_node_check_flag(local, k::OF_POPULATED));
	EXPECT_TRUE(k::of_node_check_flag(armctrl, k::OF_POPULATED));
	// The local block is the root; ARMCTRL hangs off its GPU line.
	EXPECT_EQ(k::handle_arch_irq, k::bcm2836_arm_irqchip_handle_irq);
	EXPECT_EQ(board::mmio_read32(board::bcm2836_local_base + k::LOCAL_PRESCALER), 0x80000000u);
	// The local block is asked for its wired-interrupt domain by token; for ARMCTRL any domain of
	// the node will do.
	k::irq_domain *ld = domain_of(local, k::DOMAIN_BUS_WIRED), *ad = domain_of(armctrl);
	ASSERT_TRUE(ld && ad);
	EXPECT_EQ(hwirqs_of(armctrl, 1, ld), (std::vector<unsigned long>{k::LOCAL_IRQ_GPU_FAST}));
	EXPECT_NE(k::irq_to_desc(k::irq_find_mapping(ld, k::LOCAL_IRQ_GPU_FAST))->handle_irq, nullptr);

	// The architected timer's four lines on the local block, the system
	// timer's channels in ARMCTRL bank 1.
	k::device_node *timer = node("/timer");
	ASSERT_NE(timer, nullptr);
	// The numbers come in the order of the timer node's specifiers, hence 3 before 2.
	EXPECT_EQ(hwirqs_of(timer, 4, ld), (std::vector<unsigned long>{0, 1, 3, 2}));
	k::device_node *systimer = k::of_find_compatible_node(nullptr, nullptr, "brcm,bcm2835-system-timer");
	ASSERT_NE(systimer, nullptr);
	// A bank holds 32 numbers, so bits 0 to 3 of bank 1 are 1 * 32 + 0 up to 1 * 32 + 3.
	EXPECT_EQ(hwirqs_of(systimer, 4, ad), (std::vector<unsigned long>{32, 33, 34, 35}));
	// of_find_compatible_node returned the node with a reference held, which is dropped here.
	k::of_node_put(systimer);
}

// boot_mode goes into __boot_cpu_mode before the controller starts; split is checked against both
// the log message and the EOImodeNS bit in the model's register.
struct gic_mode_case {
	const char *name;
	int boot_mode;
	bool split;
};

TEST_F(Probe, VirtStartsTheGicInTheModeTheBootAllows)
{
	// The third case still has HYP_MODE in its value, but the added mismatch flag must be enough
	// to keep the driver in plain EOI mode.
	const gic_mode_case cases[] = {
		{"entered in SVC: plain EOI", 0x13, false},
		{"entered in HYP: split EOI and deactivate", HYP_MODE, true},
		{"HYP on some CPUs only: plain EOI", (int)(HYP_MODE | BOOT_CPU_MODE_MISMATCH), false},
	};
	for (const gic_mode_case &c : cases) {
		SCOPED_TRACE(c.name);
		// The framework has already run SetUp once, so each case first closes the state before it,
		// and the framework's own TearDown closes the last case. In the first round
		// board::shutdown therefore runs before this test has started a board.
		TearDown();
		SetUp();
		// Set after the restart, because TearDown puts the saved mode back.
		k::__boot_cpu_mode = c.boot_mode;
		board::config cfg;
		cfg.ncpus = 1;
		board::init(cfg);
		board::gic_attach(board::gic_virt);
		ASSERT_TRUE(tree.load_board("virt-a15.dts"));
		k::device_node *gic = node("/interrupt-controller@8000000");
		ASSERT_NE(gic, nullptr);

		morva_test::LogConsole log;
		k::irqchip_init();
		EXPECT_EQ(log.has("GIC: Using split EOI/Deactivate mode"), c.split) << log.out;
		EXPECT_FALSE(log.has("Failed to init")) << log.out;
		EXPECT_EQ(k::handle_arch_irq, k::gic_handle_irq);
		EXPECT_EQ(k::gic_cnt, 1u);
		// The GIC counts its lines in blocks of 32: 9 * 32 = 288, which is 32 private identifiers
		// and 256 shared ones.
		EXPECT_EQ(k::gic_data[0].gic_irqs, 288u);
		k::irq_domain *d = domain_of(gic);
		ASSERT_EQ(d, k::gic_data[0].domain);
		EXPECT_EQ(board::mmio_read32(board::gic_virt.cpu_base + k::GIC_CPU_CTRL) & k::GIC_CPU_CTRL_EOImodeNS,
			  c.split ? k::GIC_CPU_CTRL_EOImodeNS : 0u);
		// The timer's PPIs 13, 14, 11 and 10 are identifiers 29, 30, 27, 26.
		EXPECT_EQ(hwirqs_of(node("/timer"), 4, d), (std::vector<unsigned long>{29, 30, 27, 26}));
		// Shared interrupts start at identifier 32, so 33 is shared interrupt 1.
		EXPECT_EQ(hwirqs_of(node("/serial@9000000"), 1, d), (std::vector<unsigned long>{33}));
		// Only one GIC is supported.
		EXPECT_EQ(k::gic_of_init(gic, nullptr), -EINVAL);
	}
}

// base_off is relative to the physical CPU-interface base. Each string in messages must appear in
// the log; their order and any further output are not checked.
struct cpuif_case {
	const char *name;
	unsigned size;      // of the CPU interface's reg entry
	bool aliased_64k;   // the model's layout
	bool force_probe;
	bool split;
	unsigned base_off;  // where the driver's CPU-interface mapping starts
	std::vector<const char *> messages;
};

// In HYP mode the CPU-interface range decides whether GICC_DIR is reachable.
TEST_F(Probe, CpuInterfaceRangeDecidesSplitMode)
{
	// In the aliased layout each 4 KB page repeats through its own 64 KB. The last copy of the
	// first page is at 0xf000, and 0xf000 + 0x1000 = 0x10000 is the first copy of the page with
	// GICC_DIR, so from that base the two pages are adjacent.
	const cpuif_case cases[] = {
		{"8 KB: split", 0x2000, false, false, true, 0, {}},
		{"4 KB without the option: plain", 0x1000, false, false, false, 0,
		 {"GIC: GICv2 detected, but range too small and irqchip.gicv2_force_probe not set"}},
		{"4 KB with the option, foreign second page: 8 KB", 0x1000, false, true, true, 0,
		 {"GIC: GICv2 at 0x0000000008010000, but range is too small (broken DT?), assuming 8kB"}},
		{"4 KB with the option, aliased: the canonical range", 0x1000, true, true, true, 0xf000,
		 {"GIC: Aliased GICv2 at 0x0000000008010000, trying to find the canonical range over 128kB",
		  "GIC: Adjusting CPU interface base to 0x000000000801f000"}},
		{"128 KB aliased: base moved next to GICC_DIR", 0x20000, true, false, true, 0xf000,
		 {"GIC: Adjusting CPU interface base to 0x000000000801f000"}},
	};
	for (const cpuif_case &c : cases) {
		SCOPED_TRACE(c.name);
		TearDown();
		SetUp();
		k::__boot_cpu_mode = HYP_MODE;
		k::gicv2_force_probe = c.force_probe;
		board::config cfg;
		cfg.ncpus = 1;
		board::init(cfg);
		// A copy, so that changing the layout for one case leaves the shared gic_virt description
		// as it was.
		board::gic_config g = board::gic_virt;
		g.cpu_aliased_64k = c.aliased_64k;
		board::gic_attach(g);
		char src[512];
		// The size is the only conversion in this text; a literal percent sign added to the tree
		// would have to be doubled.
		snprintf(src, sizeof(src), R"(/dts-v1/;
/ {
	#address-cells = <1>; #size-cells = <1>;
	gic: interrupt-controller@8000000 {
		compatible = "arm,gic-400";
		reg = <0x08000000 0x1000>, <0x08010000 0x%x>;
		interrupt-controller; #interrupt-cells = <3>;
	};
};
)",
			 c.size);
		ASSERT_TRUE(tree.load(src));
		morva_test::LogConsole log;
		k::irqchip_init();
		for (const char *m : c.messages)
			EXPECT_TRUE(log.has(m)) << m << "\n" << log.out;
		EXPECT_EQ(log.has("GIC: Using split EOI/Deactivate mode"), c.split) << log.out;
		board::phys_addr_t pa = 0;
		// Translates the driver's mapping back to a physical address, which shows where it really
		// starts: for the aliased cases 0x08010000 + 0xf000 = 0x0801f000.
		ASSERT_TRUE(board::iomem_to_phys(k::gic_data[0].cpu_base, &pa));
		EXPECT_EQ(pa, g.cpu_base + c.base_off);
		// Read at the start of the range even when the driver moved its base: in the aliased
		// layout both addresses reach the same control register.
		EXPECT_EQ(board::mmio_read32(g.cpu_base + k::GIC_CPU_CTRL) & k::GIC_CPU_CTRL_EOImodeNS,
			  c.split ? k::GIC_CPU_CTRL_EOImodeNS : 0u);
	}
}

} // namespace
