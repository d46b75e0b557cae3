// The security file system's framework file "lsm": the names of the active
// modules. The file system itself (its instance, entries and the "lsm"
// file's registration) is built on the in-memory file-system library and
// comes with it; this is the text the file reads.
#include "morva/security.h"
#include "morva/string.h"
#include "morva/errno.h"

KERNEL_BEGIN

// Copies the module list from *ppos on (no trailing newline), as the file's
// read does.
ssize_t lsm_names_read(char *buf, size_t count, loff_t *ppos)
{
	size_t len = lsm_names ? strlen(lsm_names) : 0;
	if (*ppos < 0)
		return -EINVAL;
	if ((u64)*ppos >= len)
		return 0;
	size_t n = len - (size_t)*ppos;
	if (n > count)
		n = count;
	memcpy(buf, lsm_names + *ppos, n);
	*ppos += (loff_t)n;
	return (ssize_t)n;
}

KERNEL_END
