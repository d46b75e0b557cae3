// The GICv2 driver on the board's GIC model, with gic_handle_irq as the root
// entry: an SPI end to end in plain and split mode, SGIs and their
// source-CPU bits, the line count from GICD_TYPER, trigger types and the
// single-CPU IPI filter. Specifiers are built by hand.
#include <vector>
#include "irq/irq_test.h"
#include "board/board.h"
#include "morva/errno.h"
#include "morva/irqchip_arm_gic.h"
#include "morva/percpu.h"
#include "support/log_console.h"

using namespace irq_test;

namespace {

constexpr board::phys_addr_t DIST = 0xff841000, CPUIF = 0xff842000;
constexpr board::u32 GICD_ISACTIVER = 0x300, GICD_ICFGR = 0xc00, GICC_RPR = 0x14;

struct seen {
	int cpu;
	bool active;
	board::u32 rpr;
};
std::vector<seen> hits;
unsigned spi_line = 40;

k::irqreturn_t spi_handler(int, void *)
{
	hits.push_back({board::this_cpu(), bool(board::mmio_read32(DIST + GICD_ISACTIVER + 4) & (1u << (spi_line - 32))),
			board::mmio_read32(CPUIF + GICC_RPR)});
	board::gic_set_spi(spi_line, false);
	return k::IRQ_HANDLED;
}

k::irqreturn_t sgi_handler(int, void *)
{
	hits.push_back({board::this_cpu(), false, board::mmio_read32(CPUIF + GICC_RPR)});
	return k::IRQ_HANDLED;
}

struct Gic : ::testing::Test {
	k::fwnode_handle *fwnode = nullptr;
	k::irqaction action = {};
	unsigned saved_nr_cpu_ids = 0;
	k::cpumask saved_online;

	void boot(int ncpus, bool split, unsigned nirqs = 256)
	{
		morva_test::boot_irq_core();
		saved_nr_cpu_ids = k::nr_cpu_ids;
		saved_online = k::__cpu_online_mask;
		k::nr_cpu_ids = unsigned(ncpus);
		k::__cpu_online_mask.bits[0] = (1ul << ncpus) - 1;
		board::config cfg;
		cfg.ncpus = ncpus;
		board::init(cfg);
		board::gic_config g;
		g.nirqs = nirqs;
		board::gic_attach(g);
		fwnode = k::irq_domain_alloc_named_fwnode("GICv2");
		morva_test::LogConsole log;
		ASSERT_EQ(k::gic_init_primary(k::hosted_ioremap(DIST, 0x1000), k::hosted_ioremap(CPUIF, 0x2000), fwnode,
					      split),
			  0);
		EXPECT_EQ(log.has("GIC: Using split EOI/Deactivate mode"), split);
		for (int cpu = 1; cpu < ncpus; cpu++)
			board::run_on(cpu, [cpu] { k::gic_starting_cpu(unsigned(cpu)); });
		hits.clear();
	}
	void TearDown() override
	{
		board::shutdown();
		k::irq_hosted_reset();
		morva_test::rcu_barrier();
		if (k::gic_data[0].domain)
			k::irq_domain_remove(k::gic_data[0].domain);
		k::gic_data[0] = {};
		k::irq_domain_free_fwnode(fwnode);
		k::nr_cpu_ids = saved_nr_cpu_ids;
		k::__cpu_online_mask = saved_online;
		morva_test::boot_irq_core();
	}
	// An SPI from a two-cell specifier of the controller's own node.
	unsigned map_spi(unsigned hwirq, unsigned type)
	{
		k::irq_fwspec f = {};
		f.fwnode = fwnode;
		f.param_count = 2;
		f.param[0] = hwirq;
		f.param[1] = type;
		return k::irq_create_fwspec_mapping(&f);
	}
	// Started as the request path does, with one action.
	void start(unsigned virq, k::irq_handler_t handler)
	{
		action.handler = handler;
		action.name = "test";
		desc_of(virq)->action = &action;
		desc_of(virq)->irq_common_data.state |= k::IRQD_ACTIVATED;
		k::enable_irq(virq);
	}
};

class GicModes : public Gic, public ::testing::WithParamInterface<bool> {};

// Plain mode: the handler runs with the interrupt active at its priority and
// EOIR ends both. Split mode: EOIR dropped the priority before the handler
// ran, the line stays active until the flow's end of interrupt writes DIR.
TEST_P(GicModes, SpiEndToEnd)
{
	bool split = GetParam();
	boot(2, split);
	unsigned virq = map_spi(spi_line, k::IRQ_TYPE_LEVEL_HIGH);
	ASSERT_NE(virq, 0u);
	EXPECT_EQ(k::irq_get_irq_data(virq)->hwirq, spi_line);
	EXPECT_EQ(k::irq_set_irq_type(virq, k::IRQ_TYPE_LEVEL_HIGH), 0);
	start(virq, spi_handler);

	board::gic_set_spi(spi_line, true);
	board::poll();
	ASSERT_EQ(hits.size(), 1u);
	EXPECT_EQ(hits[0].cpu, 0);
	EXPECT_TRUE(hits[0].active);
	EXPECT_EQ(hits[0].rpr, split ? 0xffu : k::GICD_INT_DEF_PRI);
	EXPECT_FALSE(board::mmio_read32(DIST + GICD_ISACTIVER + 4) & (1u << (spi_line - 32)));
	EXPECT_EQ(board::mmio_read32(CPUIF + GICC_RPR), 0xffu);
	EXPECT_EQ(k::kstat_irqs_cpu(virq, 0), 1u);
	desc_of(virq)->action = nullptr;
}

// The end of an SGI names its source CPU: a second SGI from the same CPU
// is taken only if the first was really ended.
TEST_P(GicModes, SgiEndCarriesTheSourceCpu)
{
	boot(2, GetParam());
	unsigned virq = k::irq_find_mapping(k::gic_data[0].domain, 3);
	ASSERT_NE(virq, 0u);
	k::irq_desc *d = desc_of(virq);
	EXPECT_TRUE(d->status & k::IRQ_PER_CPU_DEVID);
	EXPECT_EQ(d->handle_irq, k::handle_percpu_devid_irq);
	void __percpu *cookie = k::__alloc_percpu(sizeof(int), alignof(int));
	action.handler = sgi_handler;
	action.percpu_dev_id = cookie;
	d->action = &action;
	k::enable_percpu_irq(virq, 0);

	k::cpumask cpu0 = {};
	k::cpumask_set_cpu(0, &cpu0);
	for (int round = 0; round < 2; round++) {
		board::run_on(1, [&] { d->irq_data.chip->ipi_send_mask(&d->irq_data, &cpu0); });
		board::poll();
		ASSERT_EQ(hits.size(), size_t(round + 1)) << "round " << round;
		EXPECT_EQ(hits[round].cpu, 0);
	}
	EXPECT_EQ(board::mmio_read32(CPUIF + GICC_RPR), 0xffu);
	d->action = nullptr;
	k::free_percpu(cookie);
}

// An enabled identifier nobody mapped is ended anyway, and reported once.
TEST_P(GicModes, UnmappedInterruptIsEndedAndReportedOnce)
{
	boot(1, GetParam());
	constexpr unsigned stray = 50;
	board::u32 cfg = DIST + GICD_ICFGR + stray / 16 * 4;
	board::mmio_write32(cfg, board::mmio_read32(cfg) | 2u << (2 * (stray % 16)));
	board::mmio_write32(DIST + 0x100 + 4, 1u << (stray - 32));
	morva_test::LogConsole log;
	for (int i = 0; i < 2; i++) {
		board::gic_set_spi(stray, true);
		board::poll();
		board::gic_set_spi(stray, false);
		EXPECT_FALSE(board::mmio_read32(DIST + GICD_ISACTIVER + 4) & (1u << (stray - 32))) << i;
		EXPECT_EQ(board::mmio_read32(CPUIF + GICC_RPR), 0xffu) << i;
	}
	EXPECT_GE(board::irq_entries(0), 2u);
	// Once for the program: the plain-mode run (first) prints it.
	const std::string msg = "GIC: interrupt 50 has no mapping";
	size_t first = log.out.find(msg);
	if (!GetParam())
		EXPECT_NE(first, std::string::npos) << log.out;
	if (first != std::string::npos)
		EXPECT_EQ(log.out.find(msg, first + 1), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(EoiModes, GicModes, ::testing::Values(false, true),
			 [](const auto &info) { return info.param ? "split" : "plain"; });

TEST_F(Gic, LineCountFromTyper)
{
	struct {
		unsigned model_lines, driver_lines;
	} cases[] = {{1024, 1020}, {32, 32}, {256, 256}};
	for (auto &c : cases) {
		boot(1, false, c.model_lines);
		EXPECT_EQ(k::gic_data[0].gic_irqs, c.driver_lines) << c.model_lines;
		EXPECT_EQ(k::gic_data[0].domain->revmap_size, c.driver_lines) << c.model_lines;
		TearDown();
	}
	boot(1, false);
}

TEST_F(Gic, TriggerTypes)
{
	boot(1, false);
	unsigned virq = map_spi(spi_line, k::IRQ_TYPE_EDGE_RISING);
	ASSERT_NE(virq, 0u);
	board::u32 cfg_addr = DIST + GICD_ICFGR + spi_line / 16 * 4, edge_bit = 2u << (2 * (spi_line % 16));
	struct {
		unsigned type;
		int result;
		bool edge_after;
	} cases[] = {
		{k::IRQ_TYPE_EDGE_RISING, 0, true},
		{k::IRQ_TYPE_EDGE_FALLING, -EINVAL, true}, // refused, nothing written
		{k::IRQ_TYPE_LEVEL_LOW, -EINVAL, true},
		{k::IRQ_TYPE_LEVEL_HIGH, 0, false},
	};
	for (auto &c : cases) {
		board::u32 before = board::mmio_read32(cfg_addr);
		EXPECT_EQ(k::irq_set_irq_type(virq, c.type), c.result) << c.type;
		board::u32 after = board::mmio_read32(cfg_addr);
		EXPECT_EQ(bool(after & edge_bit), c.edge_after) << c.type;
		if (c.result)
			EXPECT_EQ(after, before) << c.type;
	}
	// SGIs are rising edges only.
	unsigned sgi = k::irq_find_mapping(k::gic_data[0].domain, 2);
	EXPECT_EQ(k::irq_set_irq_type(sgi, k::IRQ_TYPE_LEVEL_HIGH), -EINVAL);
}

// With one CPU the SGI goes with filter 2, to the sender whatever the map.
TEST_F(Gic, SingleCpuIpiTargetsTheSender)
{
	boot(1, false);
	unsigned virq = k::irq_find_mapping(k::gic_data[0].domain, 5);
	k::irq_desc *d = desc_of(virq);
	void __percpu *cookie = k::__alloc_percpu(sizeof(int), alignof(int));
	action.handler = sgi_handler;
	action.percpu_dev_id = cookie;
	d->action = &action;
	k::enable_percpu_irq(virq, 0);
	k::u8 saved = k::gic_cpu_map[0];
	k::gic_cpu_map[0] = 0;
	k::cpumask cpu0 = {};
	k::cpumask_set_cpu(0, &cpu0);
	d->irq_data.chip->ipi_send_mask(&d->irq_data, &cpu0);
	board::poll();
	EXPECT_EQ(hits.size(), 1u);
	k::gic_cpu_map[0] = saved;
	d->action = nullptr;
	k::free_percpu(cookie);
}

struct xlate_case {
	const char *name;
	bool own_node; // else a device-tree-like node
	std::vector<k::u32> cells;
	int result;
	unsigned long hwirq;
	unsigned type;
};

TEST(GicTranslate, Specifiers)
{
	k::fwnode_handle *chipnode = k::irq_domain_alloc_named_fwnode("gic");
	static const k::fwnode_operations dt_ops = {};
	k::fwnode_handle dt = {nullptr, &dt_ops};
	const xlate_case cases[] = {
		{"SGI for IPIs", true, {5}, 0, 5, k::IRQ_TYPE_EDGE_RISING},
		{"device-tree SPI", false, {0, 8, 4}, 0, 40, 4},
		{"device-tree PPI", false, {1, 14, 8}, 0, 30, 8},
		{"device-tree bad kind", false, {2, 1, 4}, -EINVAL, 0, 0},
		{"device-tree too short", false, {0, 8}, -EINVAL, 0, 0},
		{"own node", true, {40, 1}, 0, 40, 1},
		{"own node below 16", true, {3, 1}, -EINVAL, 0, 0},
		{"own node three cells", true, {40, 1, 0}, -EINVAL, 0, 0},
	};
	for (const xlate_case &c : cases) {
		k::irq_fwspec f = {};
		f.fwnode = c.own_node ? chipnode : &dt;
		for (k::u32 v : c.cells)
			f.param[f.param_count++] = v;
		unsigned long hwirq = 0;
		unsigned type = 0;
		EXPECT_EQ(k::gic_irq_domain_translate(nullptr, &f, &hwirq, &type), c.result) << c.name;
		if (!c.result) {
			EXPECT_EQ(hwirq, c.hwirq) << c.name;
			EXPECT_EQ(type, c.type) << c.name;
		}
	}
	k::irq_domain_free_fwnode(chipnode);
}

} // namespace
