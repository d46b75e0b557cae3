// Fake user-memory copies: "user" pointers are host pointers; a test can
// mark an address from which on every user read faults.
#include <cstring>
#include "fakes/fakes.h"
#include "morva/err.h"
#include "morva/errno.h"
#include "morva/slab.h"
#include "morva/text_services.h"

namespace {
const char *fault_from;
}

namespace kernel {
unsigned long copy_from_user(void *to, const void *from, unsigned long n)
{
	const char *src = static_cast<const char *>(from);
	unsigned long ok = n;
	if (fault_from && src + n > fault_from)
		ok = src >= fault_from ? 0 : (unsigned long)(fault_from - src);
	std::memcpy(to, src, ok);
	std::memset(static_cast<char *>(to) + ok, 0, n - ok);
	return n - ok;
}

void *memdup_user_nul(const void *src, size_t len)
{
	char *p = static_cast<char *>(kmalloc(len + 1, GFP_KERNEL));
	if (!p)
		return ERR_PTR(-ENOMEM);
	if (copy_from_user(p, src, len)) {
		kfree(p);
		return ERR_PTR(-EFAULT);
	}
	p[len] = '\0';
	return p;
}
} // namespace kernel

namespace fakes {
void set_user_fault_from(const void *addr) { fault_from = static_cast<const char *>(addr); }
} // namespace fakes
