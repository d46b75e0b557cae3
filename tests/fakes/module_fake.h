// Test stand-in for module references and module requests: tests see every
// request and can make modules refuse new references.
#pragma once
#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace kernel {
struct module;
struct exception_table_entry;
}

namespace fakes {
struct module_state {
	int refs = 0;
	bool going = false;   // try_module_get fails
};
// Module records the tests hand out as owners; the pointer is opaque to the kernel.
kernel::module *fake_module(module_state *st);
// Names passed to __request_module, and what a request does (default: nothing).
std::vector<std::string> &module_requests();
void on_request_module(std::function<int(const std::string &)> fn);
void reset_modules();
// A module's exception table and its init memory ranges [start, end).
void module_extable_setup(kernel::module *mod, kernel::exception_table_entry *table, unsigned n,
			  std::vector<std::pair<unsigned long, unsigned long>> init_ranges);
} // namespace fakes
