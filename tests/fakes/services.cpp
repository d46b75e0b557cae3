// Fakes of a task's command line, file paths and device-managed resources.
// The opaque task, file and device pointers given to the kernel code point
// at the records of fakes.h.
#include <cstdlib>
#include <cstring>
#include <vector>
#include "fakes/fakes.h"
#include "morva/err.h"
#include "morva/errno.h"
#include "morva/slab.h"
#include "morva/text_services.h"
#include "morva/device.h"

namespace {
// Header placed in front of each resource. Callers see only data, and node_of steps back from it
// to the header, so a pointer that did not come from __devres_alloc_node must not be passed in.
struct devres_node {
	kernel::dr_release_t release;
	kernel::device *dev;
	bool added;
	alignas(8) unsigned char data[];
};

std::vector<devres_node *> resources;

devres_node *node_of(void *res)
{
	return reinterpret_cast<devres_node *>(static_cast<unsigned char *>(res) - offsetof(devres_node, data));
}
} // namespace

namespace kernel {
// The path is placed at the end of buf, so the result is usually not buf itself. With buflen 16,
// "/bin/sh" and its terminator fill bytes 8 to 15. Failure is an ERR_PTR, not null.
char *file_path(file *f, char *buf, int buflen)
{
	auto *ff = reinterpret_cast<fakes::fake_file *>(f);
	int len = (int)std::strlen(ff->path);
	if (len + 1 > buflen)
		return static_cast<char *>(ERR_PTR(-ENAMETOOLONG));
	char *p = buf + buflen - len - 1;
	std::memcpy(p, ff->path, len + 1);
	return p;
}

void *__devres_alloc_node(dr_release_t release, size_t size, gfp_t gfp, int, const char *)
{
	// Zeroed, so dev is null and added false until devres_add lists the node; before that
	// devres_find cannot see it.
	void *mem = kmalloc(sizeof(devres_node) + size, gfp | __GFP_ZERO);
	if (!mem)
		return nullptr;
	auto *n = static_cast<devres_node *>(mem);
	n->release = release;
	return n->data;
}

void devres_add(device *dev, void *res)
{
	devres_node *n = node_of(res);
	n->dev = dev;
	n->added = true;
	resources.push_back(n);
}

void devres_free(void *res)
{
	// Without this check node_of would turn null into a bogus non-null pointer.
	if (res)
		kfree(node_of(res));
}

void *devres_find(device *dev, dr_release_t release, dr_match_t match, void *match_data)
{
	// Newest first, so of several matches the one added last is found. A null match accepts any
	// resource with the same device and release function.
	for (auto it = resources.rbegin(); it != resources.rend(); ++it)
		if ((*it)->dev == dev && (*it)->release == release && (!match || match(dev, (*it)->data, match_data)))
			return (*it)->data;
	return nullptr;
}

// Unlists and frees the resource without calling its release function; devres_release is the
// variant that calls it.
int devres_destroy(device *dev, dr_release_t release, dr_match_t match, void *match_data)
{
	void *res = devres_find(dev, release, match, match_data);
	if (!res)
		return -ENOENT;
	devres_node *n = node_of(res);
	for (auto it = resources.begin(); it != resources.end(); ++it)
		if (*it == n) {
			resources.erase(it);
			break;
		}
	kfree(n);
	return 0;
}

int devres_release(device *dev, dr_release_t release, dr_match_t match, void *match_data)
{
	void *res = devres_find(dev, release, match, match_data);
	if (!res)
		return -ENOENT;
	// The node is still listed while release runs, and devres_destroy then repeats the search to
	// unlist and free it.
	release(dev, res);
	return devres_destroy(dev, release, match, match_data);
}
} // namespace kernel

namespace fakes {
void devres_release_all(kernel::device *dev)
{
	// Resources go in reverse order of adding, so a later one may still rely on an earlier one in
	// its release. Freed slots become null and are squeezed out afterwards, keeping the order of
	// other devices' entries.
	for (auto it = resources.rbegin(); it != resources.rend(); ++it)
		if ((*it)->dev == dev) {
			(*it)->release(dev, (*it)->data);
			kernel::kfree(*it);
			*it = nullptr;
		}
	std::vector<devres_node *> left;
	for (auto *n : resources)
		if (n)
			left.push_back(n);
	resources = left;
}
} // namespace fakes
