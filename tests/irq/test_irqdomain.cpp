// Interrupt domains: naming, specifier mapping and its type rules, legacy
// and tree-only domains, the map callback's refusals, and hierarchies
// (chain trimming, invalid chains, activation and its unwinding).
#include "irq/irq_test.h"
#include "fakes/fakes.h"
#include "morva/err.h"
#include "morva/errno.h"
#include "morva/irqdomain.h"
#include "support/log_console.h"

using namespace irq_test;

namespace {

// A firmware node with a name and a parent, as device-tree nodes have.
struct test_node {
	// node_name() and node_parent() cast the handle's address straight to test_node, so fwnode
	// must stay the first member.
	k::fwnode_handle fwnode;
	const char *name;
	test_node *parent;
};
const char *node_name(const k::fwnode_handle *f) { return ((const test_node *)f)->name; }
k::fwnode_handle *node_parent(const k::fwnode_handle *f)
{
	test_node *p = ((const test_node *)f)->parent;
	// The null returned for root_node ends the walk up the tree. Its children hand out the address
	// of the embedded handle, which can be cast back in turn.
	return p ? &p->fwnode : nullptr;
}
const k::fwnode_operations node_ops = {.get_name = node_name, .get_parent = node_parent};
test_node root_node = {{nullptr, &node_ops}, "", nullptr};
test_node soc_node = {{nullptr, &node_ops}, "soc", &root_node};
test_node gpio_node = {{nullptr, &node_ops}, "gpio@7e200000", &soc_node};
test_node intc_node = {{nullptr, &node_ops}, "intc", &soc_node};

k::irq_chip chip = recording_chip();
// Errno the next plain_map() calls return; 0 lets them succeed. SetUp() puts it back to 0, so a
// refusal set in one test can't reach the next.
int map_result;
int plain_map(k::irq_domain *d, unsigned int virq, unsigned long hw)
{
	// Refusing comes before the chip and handler are set, so a refused line is left unconfigured.
	if (map_result)
		return map_result;
	k::irq_set_chip_and_handler(virq, &chip, k::handle_level_irq);
	return 0;
}
// The two-cell translation takes the hardware number from the first cell and the trigger type from
// the second.
const k::irq_domain_ops plain_ops = {.map = plain_map, .translate = k::irq_domain_translate_twocell};

struct Domain : ::testing::Test {
	void SetUp() override
	{
		morva_test::boot_irq_core();
		fakes::reset_warnings();
		map_result = 0;
	}
};

// First in the program: nothing has taken an unknown-domain number yet.
TEST_F(Domain, Names)
{
	// One info is reused and altered step by step below, so fields set here still hold for the
	// later instantiations unless they are overwritten.
	k::irq_domain_info info = {};
	info.ops = &plain_ops;
	info.size = info.hwirq_max = 8;
	info.fwnode = &gpio_node.fwnode;
	info.bus_token = k::DOMAIN_BUS_WIRED;
	k::irq_domain *gpio = k::irq_domain_instantiate(&info);
	ASSERT_FALSE(IS_ERR(gpio));
	// The name is the node's path, /soc/gpio@7e200000, with each slash turned into a colon, then a
	// suffix for the bus token. "local-1" below ends the same way because bus_token is unchanged.
	EXPECT_STREQ(gpio->name, ":soc:gpio@7e200000-1");
	EXPECT_TRUE(gpio->flags & k::IRQ_DOMAIN_NAME_ALLOCATED);
	EXPECT_TRUE(gpio_node.fwnode.flags & k::FWNODE_FLAG_INITIALIZED);

	k::irq_domain *u1 = k::irq_domain_create_linear(nullptr, 4, &plain_ops, nullptr);
	k::irq_domain *u2 = k::irq_domain_create_linear(nullptr, 4, &plain_ops, nullptr);
	ASSERT_TRUE(u1 && u2);
	// The number comes from a counter shared by the whole program. A domain created without a
	// firmware node before this test would shift both names.
	EXPECT_STREQ(u1->name, "unknown-1");
	EXPECT_STREQ(u2->name, "unknown-2");

	k::fwnode_handle *named = k::irq_domain_alloc_named_fwnode("local");
	ASSERT_NE(named, nullptr);
	info.fwnode = named;
	k::irq_domain *n = k::irq_domain_instantiate(&info);
	EXPECT_STREQ(n->name, "local-1");
	info.name_suffix = "x";
	EXPECT_EQ((void *)k::irq_domain_instantiate(&info), (void *)k::ERR_PTR(-EINVAL));
	// Cleared so that the next refusal can only come from direct_max, which clashes with the
	// linear size of 8 still in info.
	info.name_suffix = nullptr;
	info.direct_max = 1;
	EXPECT_EQ((void *)k::irq_domain_instantiate(&info), (void *)k::ERR_PTR(-EINVAL));

	// The domains go before irq_domain_free_fwnode(), since n was built on that node.
	for (k::irq_domain *d : {gpio, u1, u2, n})
		k::irq_domain_remove(d);
	EXPECT_FALSE(gpio_node.fwnode.flags & k::FWNODE_FLAG_INITIALIZED);
	k::irq_domain_free_fwnode(named);
}

k::irq_fwspec spec(test_node *node, std::initializer_list<k::u32> cells)
{
	k::irq_fwspec s = {};
	s.fwnode = &node->fwnode;
	for (k::u32 c : cells)
		s.param[s.param_count++] = c;
	return s;
}

struct map_step {
	const char *name;
	k::u32 hwirq, type;
	// When false, the call is expected to return 0, the value for "no mapping".
	bool same_as_first; // else 0
	unsigned type_after;
	bool mismatch_msg;
};

// The steps share one line and run in order: the type recorded by the third is what the later ones
// are checked against, so they can't be reordered or run alone.
TEST_F(Domain, SpecifierMappingAndTypes)
{
	k::irq_domain *d = k::irq_domain_create_linear(&intc_node.fwnode, 32, &plain_ops, nullptr);
	ASSERT_NE(d, nullptr);
	// First a mapping without type, then one that records it, then the
	// rules for a line whose type is known.
	const map_step steps[] = {
		{"first, no type", 5, 0, true, 0, false},
		{"again, no type", 5, 0, true, 0, false},
		{"type recorded on an untyped line", 5, 4, true, 4, false},
		{"same type", 5, 4, true, 4, false},
		{"no type asks nothing", 5, 0, true, 4, false},
		{"type mismatch", 5, 1, false, 4, true},
	};
	unsigned first = 0;
	for (const map_step &s : steps) {
		morva_test::LogConsole log;
		k::irq_fwspec f = spec(&intc_node, {s.hwirq, s.type});
		unsigned virq = k::irq_create_fwspec_mapping(&f);
		// Only the first step sets this. If that mapping failed, first would stay 0 and the check
		// below would report it.
		if (!first)
			first = virq;
		EXPECT_NE(first, 0u);
		EXPECT_EQ(virq, s.same_as_first ? first : 0u) << s.name;
		EXPECT_EQ(k::irq_get_trigger_type(first), s.type_after) << s.name;
		// A fresh LogConsole in each round keeps the mismatch message of one step from counting
		// for another.
		EXPECT_EQ(log.has("irq: type mismatch, failed to map hwirq-5 for /soc/intc!"), s.mismatch_msg)
			<< s.name << log.out;
	}
	EXPECT_TRUE(state(first, k::IRQD_DEFAULT_TRIGGER_SET));
	EXPECT_EQ(k::irq_find_mapping(d, 5), first);
	// Five of the six calls returned a number, yet they all share one mapping, so the domain
	// counts it once.
	EXPECT_EQ(d->mapcount, 1u);
	EXPECT_FALSE(desc_of(first)->status & k::IRQ_NOREQUEST);

	// Type bits beyond the sense mask are dropped.
	k::irq_fwspec wide = spec(&intc_node, {6, 0x14});
	// 0x14 masked with the sense bits 0xf leaves 4, the level-high type.
	unsigned v6 = k::irq_create_fwspec_mapping(&wide);
	EXPECT_NE(v6, 0u);
	EXPECT_EQ(k::irq_get_trigger_type(v6), 4u);

	// Too short for the translation, too many cells, no domain at all.
	k::irq_fwspec shorter = spec(&intc_node, {7});
	EXPECT_EQ(k::irq_create_fwspec_mapping(&shorter), 0u);
	k::irq_fwspec too_many = spec(&intc_node, {7, 0});
	// The count is overwritten by hand because spec() stores one array slot per cell; 17 is one
	// more than the array has room for.
	too_many.param_count = 17;
	EXPECT_EQ(k::irq_create_fwspec_mapping(&too_many), 0u);
	morva_test::LogConsole log;
	// The domain here sits on intc_node, and the one the Names test put on gpio_node was removed
	// there, so the lookup finds nothing.
	k::irq_fwspec nowhere = spec(&gpio_node, {1, 0});
	EXPECT_EQ(k::irq_create_fwspec_mapping(&nowhere), 0u);
	EXPECT_TRUE(log.has("irq: no irq domain found for /soc/gpio@7e200000 !")) << log.out;

	k::irq_dispose_mapping(first);
	k::irq_dispose_mapping(v6);
	EXPECT_EQ(k::irq_find_mapping(d, 5), 0u);
	EXPECT_EQ(d->mapcount, 0u);
	// Disposing of the mapping also frees the descriptor, not just the domain's entry.
	EXPECT_EQ(desc_of(first), nullptr);
	k::irq_domain_remove(d);
}

TEST_F(Domain, LegacyAndTreeOnlyDomains)
{
	// Asks for 16 consecutive descriptors at any free place from 64 up; the result is the first
	// number or a negative errno.
	int base = k::__irq_alloc_descs(-1, 64, 16, 0, nullptr, nullptr);
	ASSERT_GT(base, 0);
	k::irq_domain *legacy = k::irq_domain_create_legacy(nullptr, 16, unsigned(base), 16, &plain_ops, nullptr);
	ASSERT_NE(legacy, nullptr);
	// The reverse map is indexed by hardware number from 0, so a range of 16 starting at 16 needs
	// 16 + 16 = 32 slots.
	EXPECT_EQ(legacy->revmap_size, 32u);
	for (unsigned i = 0; i < 16; i++) {
		EXPECT_EQ(k::irq_find_mapping(legacy, 16 + i), unsigned(base) + i) << i;
		EXPECT_EQ(k::irq_get_irq_data(unsigned(base) + i)->hwirq, 16 + i);
	}
	// 15 lies inside the 32 slots but below the first mapped number, so its slot is empty.
	EXPECT_EQ(k::irq_find_mapping(legacy, 15), 0u);
	EXPECT_EQ(legacy->mapcount, 16u);

	k::irq_domain *tree = k::irq_domain_create_tree(nullptr, &plain_ops, nullptr);
	ASSERT_NE(tree, nullptr);
	EXPECT_EQ(tree->hwirq_max, 0xffffffffu);
	// A tree domain has no linear slots, so even one mapping goes into the radix tree, which the
	// empty checks around the disposal rely on.
	unsigned v = k::irq_create_mapping(tree, 0x12345678);
	ASSERT_NE(v, 0u);
	EXPECT_EQ(k::irq_find_mapping(tree, 0x12345678), v);
	EXPECT_FALSE(k::radix_tree_empty(&tree->revmap_tree));
	k::irq_dispose_mapping(v);
	EXPECT_TRUE(k::radix_tree_empty(&tree->revmap_tree));

	for (unsigned i = 0; i < 16; i++)
		k::irq_dispose_mapping(unsigned(base) + i);
	k::irq_domain_remove(legacy);
	k::irq_domain_remove(tree);
}

TEST_F(Domain, MapCallbackRefusals)
{
	k::irq_domain *d = k::irq_domain_create_linear(nullptr, 8, &plain_ops, nullptr);
	struct {
		int result;
		bool msg;
	} cases[] = {{-EPERM, false}, {-EIO, true}};
	for (auto &c : cases) {
		map_result = c.result;
		morva_test::LogConsole log;
		// The same number is tried in both rounds, so a leftover from the first refusal would show
		// in the second.
		EXPECT_EQ(k::irq_create_mapping(d, 3), 0u);
		EXPECT_EQ(log.has("didn't like hwirq-0x3 to VIRQ"), c.msg) << log.out;
		EXPECT_EQ(k::irq_find_mapping(d, 3), 0u);
		EXPECT_EQ(d->mapcount, 0u);
	}
	// Numbers beyond the limit, and no domain at all.
	map_result = 0;
	// With a size of 8 the valid numbers are 0 to 7, so 8 is the first one refused.
	EXPECT_EQ(k::irq_create_mapping(d, 8), 0u);
	EXPECT_NE(fakes::last_warn().text.find("hwirq 0x8 is too large"), std::string::npos);
	EXPECT_EQ(k::irq_create_mapping(nullptr, 1), 0u);
	EXPECT_NE(fakes::last_warn().text.find("called with NULL domain"), std::string::npos);
	k::irq_domain_remove(d);
}

// ---------------------------------------------------------------------------
// Hierarchies: child (outermost), parent, grandparent.

std::string order;
int fail_activate_at = -1; // level index whose activate fails
k::irq_chip *parent_chip_result;
k::irq_chip *grand_chip_result;
int child_frees;

// SetUp() stores the level in host_data as a plain number, not a pointer: 1 for child, 2 for
// parent, 3 for grand.
int level_of(k::irq_domain *d) { return (int)(long)d->host_data; }

// Each level stores the chip of the case (a real one, null, or the
// disconnect marker) and goes on to its parent.
int fill_level(k::irq_domain *d, unsigned int virq, unsigned long hwirq, k::irq_chip *c, unsigned int n, void *arg)
{
	k::irq_data *level = k::irq_domain_get_irq_data(d, virq);
	level->hwirq = hwirq;
	level->chip = c;
	// Recursion ends at grand, which has no parent. Each level has written its own data by then,
	// and the chain is judged only after all of them return.
	return d->parent ? k::irq_domain_alloc_irqs_parent(d, virq, n, arg) : 0;
}
k::irq_chip *child_chip = &chip;
int grand_alloc(k::irq_domain *d, unsigned int virq, unsigned int n, void *arg)
{
	return fill_level(d, virq, 300, grand_chip_result, n, arg);
}
int parent_alloc(k::irq_domain *d, unsigned int virq, unsigned int n, void *arg)
{
	return fill_level(d, virq, 200, parent_chip_result, n, arg);
}
int child_alloc(k::irq_domain *d, unsigned int virq, unsigned int n, void *arg)
{
	return fill_level(d, virq, 100, child_chip, n, arg);
}
void child_free(k::irq_domain *d, unsigned int virq, unsigned int n)
{
	// Counts how often the core frees through the child, both for a normal free and when it backs
	// out of a refused chain.
	child_frees++;
	k::irq_domain_free_irqs_common(d, virq, n);
}
int level_activate(k::irq_domain *d, k::irq_data *irqd, bool reserve)
{
	// Logged before the result is chosen, so a failing level still leaves its "a" in the trace.
	order += "a" + std::to_string(level_of(d)) + " ";
	return level_of(d) == fail_activate_at ? -EIO : 0;
}
void level_deactivate(k::irq_domain *d, k::irq_data *irqd) { order += "d" + std::to_string(level_of(d)) + " "; }

const k::irq_domain_ops grand_ops = {.alloc = grand_alloc, .activate = level_activate, .deactivate = level_deactivate};
const k::irq_domain_ops parent_ops = {.alloc = parent_alloc, .activate = level_activate, .deactivate = level_deactivate};
const k::irq_domain_ops child_ops = {
	.alloc = child_alloc, .free = child_free, .activate = level_activate, .deactivate = level_deactivate};

struct Hierarchy : Domain {
	k::irq_domain *grand = nullptr, *parent = nullptr, *child = nullptr;
	void SetUp() override
	{
		Domain::SetUp();
		// Built from the top down, as each domain needs its parent to exist. Size 0 means no
		// linear slots, and 512 leaves room for the numbers 100, 200 and 300.
		grand = k::irq_domain_create_hierarchy(nullptr, 0, 512, nullptr, &grand_ops, (void *)3);
		parent = k::irq_domain_create_hierarchy(grand, 0, 512, nullptr, &parent_ops, (void *)2);
		child = k::irq_domain_create_hierarchy(parent, 0, 512, nullptr, &child_ops, (void *)1);
		ASSERT_TRUE(grand && parent && child);
		ASSERT_EQ(child->root, grand);
		parent_chip_result = grand_chip_result = &chip;
		child_chip = &chip;
		child_frees = 0;
		order.clear();
		fail_activate_at = -1;
	}
	void TearDown() override
	{
		// Children are removed before the parents they point to.
		for (k::irq_domain *d : {child, parent, grand})
			k::irq_domain_remove(d);
		morva_test::rcu_barrier();
	}
	// Follows parent_data from the outermost level, so a trimmed chain gives a smaller count: 3
	// when full, 1 when only the child is left.
	int depth_of(unsigned virq)
	{
		int n = 0;
		for (k::irq_data *d = k::irq_get_irq_data(virq); d; d = d->parent_data)
			n++;
		return n;
	}
};

// The marker a level stores as its chip to say that the chain ends below it.
k::irq_chip *enotconn() { return (k::irq_chip *)k::ERR_PTR(-ENOTCONN); }

struct trim_case {
	const char *name;
	k::irq_chip *(*child_chip)();
	k::irq_chip *(*parent)();
	k::irq_chip *(*grand)();
	int result;        // > 0: a number; else the error
	int levels;        // chain length on success
	bool trim_msg;
	int frees;         // child free calls
};
k::irq_chip *real() { return &chip; }
k::irq_chip *none() { return nullptr; }

// A chain may be cut at a marker if a real chip sits below it and only null chips above. In "cut
// below the parent" the marker at parent and the null at grand leave one level. A real chip above
// a marker, a null one below it or a null outermost chip gives -EINVAL.
const trim_case trim_cases[] = {
	{"full chain", real, real, real, 1, 3, false, 0},
	{"cut below the parent", real, enotconn, none, 1, 1, true, 0},
	{"cut below the grandparent", real, real, enotconn, 1, 2, true, 0},
	{"chip above the marker", real, enotconn, real, -EINVAL, 0, false, 1},
	{"null chip below a marker", real, none, enotconn, -EINVAL, 0, false, 1},
	{"null top chip", none, real, real, -EINVAL, 0, false, 1},
};

TEST_F(Hierarchy, AllocationTrimsOrRefusesChains)
{
	for (const trim_case &c : trim_cases) {
		child_chip = c.child_chip();
		parent_chip_result = c.parent();
		grand_chip_result = c.grand();
		child_frees = 0;
		morva_test::LogConsole log;
		int virq = k::irq_domain_alloc_irqs(child, 1, 0, nullptr);
		if (c.result > 0) {
			ASSERT_GT(virq, 0) << c.name;
			EXPECT_EQ(depth_of(unsigned(virq)), c.levels) << c.name;
			EXPECT_EQ(k::irq_find_mapping(child, 100), unsigned(virq)) << c.name;
			// The parent's mapping may exist only if its level survived, which is the case for
			// chains of 2 or 3 levels.
			EXPECT_EQ(k::irq_find_mapping(parent, 200) == unsigned(virq), c.levels >= 2) << c.name;
			EXPECT_FALSE(desc_of(unsigned(virq))->status & k::IRQ_NOREQUEST) << c.name;
			k::irq_domain_free_irqs(unsigned(virq), 1);
			EXPECT_EQ(desc_of(unsigned(virq)), nullptr) << c.name;
		} else {
			EXPECT_EQ(virq, c.result) << c.name;
		}
		// For cases without a marker at parent this looks for grand's name, and untrimmed ones
		// expect no match.
		std::string trimmed = "trimming hierarchy from " + std::string(c.parent() == enotconn() ? parent->name
											      : grand->name);
		EXPECT_EQ(log.has(trimmed), c.trim_msg) << c.name << log.out;
		// The count is 1 in every case: a success is freed by the call above, a refusal by the
		// core while backing out.
		EXPECT_EQ(child_frees, c.frees + (c.result > 0 ? 1 : 0)) << c.name;
		for (k::irq_domain *d : {child, parent, grand})
			EXPECT_EQ(d->mapcount, 0u) << c.name;
	}
}

TEST_F(Hierarchy, ActivationRunsInnermostFirstAndUnwinds)
{
	struct {
		int fail;
		const char *order;
		int result;
	} cases[] = {
		{-1, "a3 a2 a1 ", 0},
		{2, "a3 a2 d3 ", -EIO},
		{1, "a3 a2 a1 d2 d3 ", -EIO},
	};
	for (auto &c : cases) {
		int virq = k::irq_domain_alloc_irqs(child, 1, 0, nullptr);
		ASSERT_GT(virq, 0);
		k::irq_data *top = k::irq_get_irq_data(unsigned(virq));
		// Set after the allocation and just before activation, so the trace cleared below holds
		// this activation alone.
		fail_activate_at = c.fail;
		order.clear();
		EXPECT_EQ(k::irq_domain_activate_irq(top, false), c.result);
		// With level 2 failing, 3 is activated, 2 fails, and only 3 is undone: the failing level
		// itself gets no deactivate call.
		EXPECT_EQ(order, c.order);
		EXPECT_EQ(k::irqd_is_activated(top), c.result == 0);
		order.clear();
		k::irq_domain_deactivate_irq(top);
		// After a failure the interrupt isn't marked activated, so deactivating it calls no level
		// a second time.
		EXPECT_EQ(order, c.result == 0 ? "d1 d2 d3 " : "");
		k::irq_domain_free_irqs(unsigned(virq), 1);
	}
}

TEST_F(Hierarchy, FreeingWithoutAFreeCallbackWarns)
{
	// Allocated from parent, whose ops have no free callback, unlike child's.
	int virq = k::irq_domain_alloc_irqs(parent, 1, 0, nullptr);
	ASSERT_GT(virq, 0);
	k::irq_domain_free_irqs(unsigned(virq), 1);
	EXPECT_NE(fakes::last_warn().text.find("NULL pointer, cannot free irq"), std::string::npos);
	// The free stops at the warning before it changes anything, so the mapping is still found.
	EXPECT_EQ(k::irq_find_mapping(parent, 200), unsigned(virq));
	EXPECT_EQ(k::__irq_domain_alloc_irqs(nullptr, -1, 1, 0, nullptr, false, nullptr), -EINVAL);
}

} // namespace
