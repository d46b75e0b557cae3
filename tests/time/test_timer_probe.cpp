// timer_probe: the table's timers started from the device tree. Test entries
// join the table to see the walk itself (best match, availability, deferral,
// errors, no timer at all); the raspi2b tree on the board's models starts
// the architected and BCM2835 timers from what their nodes describe.
#include <gtest/gtest.h>
#include <cstring>
#include <iterator>
#include <string>
#include <vector>
#include "board/board.h"
#include "support/hotplug.h"
#include "fakes/device_fake.h"
#include "fakes/time_neighbours_fake.h"
#include "morva/arm_arch_timer.h"
#include "morva/errno.h"
#include "morva/irqchip.h"
#include "morva/irqdesc.h"
#include "morva/irqdomain.h"
#include "morva/timer_probe.h"
#include "of/live_tree.h"
#include "support/irq_core.h"
#include "support/log_console.h"
#include "time/time_support.h"

namespace k = kernel;

namespace {

// Table entries come with their drivers' objects: naming the controllers'
// init functions links them into this program from the kernel library.
[[gnu::used]] const k::of_irq_init_cb_t linked_controllers[] = {k::bcm2836_arm_irqchip_l1_intc_of_init,
								k::bcm2836_armctrl_of_init};

std::vector<std::string> calls;
int record(k::device_node *np, const char *entry, int ret)
{
	calls.push_back(std::string(entry) + " " + k::of_node_full_name(np));
	return ret;
}
int t_better(k::device_node *np) { return record(np, "better", 0); }
int t_fallback(k::device_node *np) { return record(np, "fallback", 0); }
int t_defer(k::device_node *np) { return record(np, "defer", -EPROBE_DEFER); }
int t_fail(k::device_node *np) { return record(np, "fail", -EIO); }

TIMER_OF_DECLARE(test_fallback, "test,fallback", t_fallback);
TIMER_OF_DECLARE(test_better, "test,better", t_better);
TIMER_OF_DECLARE(test_defer, "test,defer", t_defer);
TIMER_OF_DECLARE(test_fail, "test,fail", t_fail);

TEST(TimerTable, HoldsTheTimerDrivers)
{
	struct entry {
		const char *compatible;
		k::of_init_fn_1_ret init;
	};
	const entry entries[] = {
		{"brcm,bcm2835-system-timer", k::bcm2835_timer_init},
		{"arm,armv8-timer", k::arch_timer_of_init},
		{"arm,armv7-timer", k::arch_timer_of_init},
	};
	const k::of_device_id *table = k::timer_of_table();
	for (const entry &e : entries) {
		SCOPED_TRACE(e.compatible);
		int found = 0;
		for (const k::of_device_id *m = table; m->compatible[0]; m++)
			if (!strcmp(m->compatible, e.compatible)) {
				found++;
				EXPECT_EQ(m->data, (const void *)e.init);
			}
		EXPECT_EQ(found, 1);
	}
}

struct walk_case {
	const char *name;
	const char *nodes;
	std::vector<std::string> calls;
	std::vector<const char *> errors;
	bool none_found;
};

TEST(TimerProbe, WalksAvailableNodesOnceWithTheirBestMatch)
{
	const walk_case cases[] = {
		{"two entries name one node: the better one, once",
		 R"(t1 { compatible = "test,better", "test,fallback"; };
		    t2 { compatible = "test,fallback"; };)",
		 {"better t1", "fallback t2"}, {}, false},
		{"a disabled node is neither started nor counted",
		 R"(t1 { compatible = "test,better"; status = "disabled"; };)", {}, {}, true},
		{"deferral: no message, not counted",
		 R"(t1 { compatible = "test,defer"; };)", {"defer t1"}, {}, true},
		{"an error is reported and the walk goes on",
		 R"(t1 { compatible = "test,fail"; };
		    t2 { compatible = "test,better"; };)",
		 {"fail t1", "better t2"}, {"Failed to initialize '/t1': -5"}, false},
		{"no timer node at all", R"(other { compatible = "test,none"; };)", {}, {}, true},
	};
	for (const walk_case &c : cases) {
		SCOPED_TRACE(c.name);
		morva_test::LiveTree tree;
		ASSERT_TRUE(tree.load(std::string("/dts-v1/;\n/ {\n") + c.nodes + "\n};\n"));
		calls.clear();
		morva_test::LogConsole log;
		k::timer_probe();
		EXPECT_EQ(calls, c.calls);
		for (const char *e : c.errors)
			EXPECT_TRUE(log.has(e)) << log.out;
		if (c.errors.empty()) {
			EXPECT_FALSE(log.has("Failed to initialize")) << log.out;
		}
		EXPECT_EQ(log.has("timer_probe: no matching timers found"), c.none_found) << log.out;
	}
}

// The raspi2b tree: the controllers come up first, then both timers start
// on the interrupts their nodes name.
TEST(TimerProbe, Raspi2bStartsBothTimersFromTheirNodes)
{
	morva_test::boot_irq_core();
	board::machine m(morva_test::hotplug_config(1));
	ASSERT_EQ(morva_test::hotplug_boot(), 1u);
	board::bcm2836_attach();
	board::bcm2835_systimer_attach();
	fakes::io_map_through_board(true);
	timetest::ensure_vdso_page();
	k::timekeeping_init();
	morva_test::LiveTree tree;
	ASSERT_TRUE(tree.load_board("bcm2836-rpi-2-b.dts"));
	k::irqchip_init();

	morva_test::LogConsole log;
	calls.clear();
	k::timer_probe();
	EXPECT_TRUE(calls.empty());
	EXPECT_FALSE(log.has("Failed to initialize")) << log.out;
	EXPECT_FALSE(log.has("no matching timers")) << log.out;
	EXPECT_TRUE(log.has("arch_timer: cp15 timer(s) running at 54.00MHz (virt).")) << log.out;

	// Entered in SVC mode: the virtual timer (local source 3); the system
	// timer on channel 3 (ARMCTRL bank 1, bit 3).
	k::irq_fwspec f = {};
	f.fwnode = k::of_fwnode_handle(morva_test::node("/soc/local_intc@40000000"));
	k::irq_domain *local = k::irq_find_matching_fwspec(&f, k::DOMAIN_BUS_WIRED);
	f.fwnode = k::of_fwnode_handle(morva_test::node("/soc/interrupt-controller@7e00b200"));
	k::irq_domain *armctrl = k::irq_find_matching_fwspec(&f, k::DOMAIN_BUS_ANY);
	ASSERT_TRUE(local && armctrl);
	const std::pair<const char *, unsigned> want[] = {
		{"arch_timer", k::irq_find_mapping(local, 3)},
		{"timer", k::irq_find_mapping(armctrl, 35)},
	};
	for (const auto &[name, virq] : want) {
		SCOPED_TRACE(name);
		ASSERT_NE(virq, 0u);
		const k::irqaction *action = k::irq_to_desc(virq)->action;
		ASSERT_NE(action, nullptr);
		EXPECT_STREQ(action->name, name);
	}
	// The architected timer took no other line.
	for (unsigned hw : {0u, 1u, 2u})
		EXPECT_EQ(k::irq_to_desc(k::irq_find_mapping(local, hw))->action, nullptr) << hw;
	fakes::reset_device_fakes();
}

} // namespace
