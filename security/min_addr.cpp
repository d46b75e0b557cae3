// The lowest address a mapping may use, and the capability module's
// answers for mappings: a mapping below dac_mmap_min_addr needs the raw-I/O
// capability; the commitment check keeps the administrator's reserve from
// tasks without CAP_SYS_ADMIN.
#include "morva/security.h"
#include "morva/capability.h"
#include "morva/mm.h"
#include "morva/errno.h"

KERNEL_BEGIN

unsigned long dac_mmap_min_addr = PAGE_SIZE;
unsigned long mmap_min_addr = PAGE_SIZE;

int security_mmap_addr(unsigned long addr)
{
	return addr < dac_mmap_min_addr && !capable(CAP_SYS_RAWIO) ? -EPERM : 0;
}

int security_vm_enough_memory_mm(struct mm_struct *mm, long pages)
{
	return __vm_enough_memory(mm, pages, capable(CAP_SYS_ADMIN));
}

int security_mmap_file(struct file *file, unsigned long prot, unsigned long flags) { return 0; }

KERNEL_END
