// The interrupt core as start_kernel leaves it: the maple-tree node cache
// (the descriptor table needs it) and descriptors 0-15 from early_irq_init.
// Idempotent within a test program; irq_hosted_reset undoes the second part.
#pragma once
#include "morva/irqdesc.h"
#include "morva/maple_tree.h"

namespace morva_test {

inline void boot_irq_core()
{
	if (!kernel::maple_node_cache)
		kernel::maple_tree_init();
	if (!kernel::irq_to_desc(0))
		kernel::early_irq_init();
}

} // namespace morva_test
