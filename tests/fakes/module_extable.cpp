// The exception-table part of a module record and the init-memory test,
// until the module loader's record exists. Tests set a module's table and
// its init memory ranges through fakes::module_extable_setup.
#include <map>
#include <utility>
#include <vector>

#include "fakes/module_fake.h"
#include "morva/extable.h"

namespace {
struct state {
	kernel::module_extable t;
	std::vector<std::pair<unsigned long, unsigned long>> init;   // [start, end)
};
std::map<const kernel::module *, state> mods;
} // namespace

namespace fakes {
void module_extable_setup(kernel::module *mod, kernel::exception_table_entry *table, unsigned n,
			  std::vector<std::pair<unsigned long, unsigned long>> init_ranges)
{
	mods[mod] = {{table, n}, std::move(init_ranges)};
}
} // namespace fakes

namespace kernel {
module_extable *module_extable_of(module *mod) { return &mods[mod].t; }
bool within_module_init(unsigned long addr, const module *mod)
{
	for (auto &r : mods[mod].init)
		if (addr >= r.first && addr < r.second)
			return true;
	return false;
}
} // namespace kernel
