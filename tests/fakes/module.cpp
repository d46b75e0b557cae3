// Module references and requests, until the module loader exists.
#include "fakes/module_fake.h"
#include <cstdarg>
#include <cstdio>

#include "morva/module.h"

namespace {
// Each request is recorded here and then passed to the handler, if one is set. Module pointers are
// module_state records cast by fake_module.
std::vector<std::string> requests;
std::function<int(const std::string &)> handler;
} // namespace

namespace fakes {
kernel::module *fake_module(module_state *st) { return reinterpret_cast<kernel::module *>(st); }
std::vector<std::string> &module_requests() { return requests; }
void on_request_module(std::function<int(const std::string &)> fn) { handler = std::move(fn); }
void reset_modules()
{
	requests.clear();
	handler = nullptr;
}
} // namespace fakes

namespace kernel {
bool try_module_get(struct module *mod)
{
	auto *st = reinterpret_cast<fakes::module_state *>(mod);
	// A null module always gives a reference and counts nothing; module_put ignores null as well,
	// so the pair stays balanced.
	if (!st)
		return true;
	if (st->going)
		return false;
	st->refs++;
	return true;
}

void module_put(struct module *mod)
{
	if (auto *st = reinterpret_cast<fakes::module_state *>(mod))
		st->refs--;
}

int __request_module(bool wait, const char *fmt, ...)
{
	char name[64];
	va_list ap;
	va_start(ap, fmt);
	::vsnprintf(name, sizeof(name), fmt, ap);
	va_end(ap);
	// Recorded before the handler runs, so the handler already finds its own request in the list.
	// Names are cut to 63 characters.
	requests.push_back(name);
	return handler ? handler(name) : 0;
}
} // namespace kernel
