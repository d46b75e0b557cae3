// The interrupt core as start_kernel leaves it: the maple-tree and
// radix-tree node caches (the descriptor table and domain trees need them) and descriptors 0-15 from early_irq_init.
// Idempotent within a test program; irq_hosted_reset undoes the second part.
#pragma once
#include "morva/irqdesc.h"
#include "morva/maple_tree.h"
#include "morva/radix-tree.h"

namespace kernel {
extern struct kmem_cache *radix_tree_node_cachep;
}

namespace morva_test {

inline void boot_irq_core()
{
	if (!kernel::maple_node_cache)
		kernel::maple_tree_init();
	if (!kernel::radix_tree_node_cachep)
		kernel::radix_tree_init();
	if (!kernel::irq_to_desc(0))
		kernel::early_irq_init();
}

} // namespace morva_test
