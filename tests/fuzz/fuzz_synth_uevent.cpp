// Synthetic uevent text as written to a "uevent" file: parse, build the
// environment and broadcast, on a member of a kset with a listener.
#include <cstdint>
#include <cstring>
#include <vector>
#include <sanitizer/lsan_interface.h>
#include "fakes/kobject_services.h"
#include "morva/kobject.h"
#include "morva/uevent_net.h"

namespace {
void release(kernel::kobject *) {}
constexpr kernel::kobj_type type = {release, nullptr, nullptr, nullptr, nullptr, nullptr};
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	static fakes::fake_net net;
	static kernel::kset *ks;
	static kernel::kobject obj;
	if (!ks) {
		// The one-time set-up lives for the whole run: not a leak.
		__lsan_disable();
		kernel::uevent_net_init(fakes::as_net(&net));
		ks = kernel::kset_create_and_add("fuzz", nullptr, nullptr);
		kernel::kobject_init(&obj, &type);
		obj.kset = ks;
		if (kernel::kobject_add(&obj, nullptr, "obj"))
			__builtin_trap();
		__lsan_enable();
	}
	if (size > 4096)
		return 0;
	std::vector<char> text(data, data + size);
	net.received.clear();
	int r = kernel::kobject_synth_uevent(&obj, text.data(), size);
	// Success broadcasts exactly one message; failure none.
	if ((r == 0) != (net.received.size() == 1))
		__builtin_trap();
	if (r == 0 && net.received[0].size() > 2048 + 64)
		__builtin_trap();
	return 0;
}
