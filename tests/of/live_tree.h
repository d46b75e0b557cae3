// A live tree for tests: a blob compiled by dtc (from source text or one of
// our board sources) unflattened with kmalloc and installed as the system's
// tree, aliases scanned. Dropping it takes the nodes out of the phandle
// cache and restores an empty system tree.
#pragma once
#include <fstream>
#include <sstream>
#include <string>
#include <vector>
#include "of/dtb.h"
#include "morva/of.h"
#include "morva/of_fdt.h"
#include "morva/slab.h"

namespace morva_test {

// The printf engine reaches node names ("%pOF") through weak references to
// the firmware-node name operations; referring to one here links them into
// every program that builds a tree.
[[gnu::used]] inline const char *(*const fwnode_names_linked)(const kernel::fwnode_handle *) = kernel::fwnode_get_name;

inline std::string board_dts(const char *name)
{
	std::string here = __FILE__; // tests/of/live_tree.h
	std::string top = here.substr(0, here.rfind("/tests/"));
	std::ifstream f(top + "/arch/arm/boot/dts/" + name);
	std::stringstream ss;
	ss << f.rdbuf();
	return ss.str();
}

inline void *test_alloc(kernel::u64 size, kernel::u64 align) { return kernel::kmalloc((size_t)size, GFP_KERNEL); }

class LiveTree {
public:
	std::vector<unsigned char> blob;
	void *mem = nullptr;

	// Installs the tree of src; false when dtc or the unflattening fails.
	bool load(const std::string &src, bool force = false)
	{
		drop();
		blob = testdtb::compile(src, force);
		if (blob.empty())
			return false;
		mem = kernel::__unflatten_device_tree(blob.data(), nullptr, &kernel::of_root, test_alloc, false);
		if (!mem)
			return false;
		kernel::of_alias_scan(test_alloc);
		return true;
	}
	bool load_board(const char *dts) { return load(board_dts(dts)); }

	void drop()
	{
		using namespace kernel;
		for (device_node *np = of_root; np; np = __of_find_all_nodes(np))
			__of_phandle_cache_inv_entry(np->phandle);
		while (!list_empty(&aliases_lookup)) {
			of_alias_entry *ap = list_first_entry(&aliases_lookup, of_alias_entry, link);
			list_del(&ap->link);
			kfree(ap);
		}
		of_root = of_chosen = of_aliases = of_stdout = nullptr;
		of_stdout_options = nullptr;
		kfree(mem);
		mem = nullptr;
	}
	~LiveTree() { drop(); }
};

// A node by path that the test does not keep a reference to (the boot
// tree's nodes are never freed).
inline kernel::device_node *node(const char *path)
{
	kernel::device_node *np = kernel::of_find_node_by_path(path);
	kernel::of_node_put(np);
	return np;
}

} // namespace morva_test
