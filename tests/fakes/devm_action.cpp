// Release actions as managed resources, until the driver core's managed
// resource list exists (on top of the managed-resource stand-in).
#include "morva/device.h"
#include "morva/errno.h"

namespace kernel {
namespace {
struct action_res {
	void (*action)(void *);
	void *data;
};
void devm_action_release(struct device *, void *res)
{
	auto *a = static_cast<action_res *>(res);
	a->action(a->data);
}
} // namespace

int __devm_add_action(struct device *dev, void (*action)(void *), void *data, const char *name)
{
	auto *a = static_cast<action_res *>(
		__devres_alloc_node(devm_action_release, sizeof(action_res), GFP_KERNEL, -1, name));
	if (!a)
		return -ENOMEM;
	a->action = action;
	a->data = data;
	devres_add(dev, a);
	return 0;
}
} // namespace kernel
