// Stand-in for the memory library's memdup_user_nul, on the real
// copy_from_user.
#include "morva/err.h"
#include "morva/errno.h"
#include "morva/slab.h"
#include "morva/text_services.h"
#include "morva/uaccess.h"

namespace kernel {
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
