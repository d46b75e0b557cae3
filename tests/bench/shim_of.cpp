// The benchmark's way into the live tree: built with the kernel's ABI
// flags, called from bench_of.cpp with plain arguments only.
#include "morva/of.h"
#include "morva/of_fdt.h"
#include "morva/slab.h"

namespace {
void *tree_alloc(kernel::u64 size, kernel::u64 align) { return kernel::kmalloc((size_t)size, GFP_KERNEL); }
} // namespace

namespace bench {
// Unflattens blob into a tree that is not installed; returns its block.
void *of_unflatten(const void *blob)
{
	kernel::device_node *root;
	return kernel::__unflatten_device_tree(blob, nullptr, &root, tree_alloc, false);
}
void of_free(void *mem) { kernel::kfree(mem); }

// Installs blob as the system's tree (lookups go through it).
void *of_install(const void *blob)
{
	void *mem = kernel::__unflatten_device_tree(blob, nullptr, &kernel::of_root, tree_alloc, false);
	kernel::of_alias_scan(tree_alloc);
	return mem;
}
const void *of_lookup(const char *path)
{
	kernel::device_node *np = kernel::of_find_node_by_path(path);
	kernel::of_node_put(np);
	return np;
}
const void *of_lookup_phandle(unsigned int handle)
{
	kernel::device_node *np = kernel::of_find_node_by_phandle(handle);
	kernel::of_node_put(np);
	return np;
}
} // namespace bench
