// Random interrupt specifiers (cell counts up to 32) through the mapping of
// firmware specifiers, the GIC translation and the ARMCTRL translation: a
// hierarchical domain translating like the GIC and a plain one translating
// like ARMCTRL. Each mapping made is disposed of again.
#include <cstdint>
#include <cstring>
#include "morva/irqchip_arm_gic.h"
#include "morva/irqchip_bcm2836.h"
#include "morva/irqdesc.h"
#include "morva/irqdomain.h"
#include "support/irq_core.h"

namespace k = kernel;

namespace {

k::fwnode_handle *gic_node, *armctrl_node, *stray_node;

int gic_like_alloc(k::irq_domain *d, unsigned int virq, unsigned int nr, void *arg)
{
	unsigned long hwirq;
	unsigned int type;
	if (k::gic_irq_domain_translate(d, (k::irq_fwspec *)arg, &hwirq, &type))
		return -EINVAL;
	for (unsigned int i = 0; i < nr; i++)
		k::irq_domain_set_info(d, virq + i, hwirq + i, &k::dummy_irq_chip, nullptr, k::handle_simple_irq, nullptr,
				       nullptr);
	return 0;
}
const k::irq_domain_ops gic_like_ops = {
	.alloc = gic_like_alloc, .free = k::irq_domain_free_irqs_top, .translate = k::gic_irq_domain_translate};
const k::irq_domain_ops armctrl_like_ops = {.xlate = k::armctrl_xlate};

void setup()
{
	morva_test::boot_irq_core();
	gic_node = k::irq_domain_alloc_named_fwnode("fuzz-gic");
	armctrl_node = k::irq_domain_alloc_named_fwnode("fuzz-armctrl");
	stray_node = k::irq_domain_alloc_named_fwnode("fuzz-none");
	k::irq_domain_create_hierarchy(nullptr, 0, 1020, gic_node, &gic_like_ops, nullptr);
	k::irq_domain_create_linear(armctrl_node, 192, &armctrl_like_ops, nullptr);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	static bool up;
	if (!up) {
		setup();
		up = true;
	}
	if (size < 2)
		return 0;
	unsigned int which = data[0] % 4, count = data[1] % 33;
	k::u32 cells[32] = {};
	size_t n = (size - 2) / 4 < 32 ? (size - 2) / 4 : 32;
	std::memcpy(cells, data + 2, n * 4);

	// The translations on their own, over the whole cell array.
	unsigned long hwirq;
	unsigned int type;
	k::armctrl_xlate(nullptr, nullptr, cells, count, &hwirq, &type);
	k::irq_fwspec spec = {};
	spec.fwnode = which == 0 ? gic_node : which == 1 ? armctrl_node : which == 2 ? stray_node : nullptr;
	std::memcpy(spec.param, cells, sizeof(spec.param));
	spec.param_count = int(count);
	k::gic_irq_domain_translate(nullptr, &spec, &hwirq, &type);

	unsigned int virq = k::irq_create_fwspec_mapping(&spec);
	if (virq)
		k::irq_dispose_mapping(virq);
	return 0;
}
