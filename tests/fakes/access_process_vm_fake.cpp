// Remote access to another task's memory, until the page-table walker is
// built: the hosted tests keep a task's user areas in host memory, so an
// address is read where it points.
#include <cstring>
#include "morva/sched.h"

namespace kernel {
int access_process_vm(task_struct *tsk, unsigned long addr, void *buf, int len, unsigned int gup_flags)
{
	if (!addr || len <= 0)
		return 0;
	std::memcpy(buf, reinterpret_cast<const void *>(addr), (size_t)len);
	return len;
}
} // namespace kernel
