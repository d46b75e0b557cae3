// The lowest address user space may map: mappings below mmap_min_addr need
// the raw-I/O capability. The administrator sets it through the
// "mmap_min_addr" sysctl row.
#include "morva/capability.h"
#include "morva/security.h"
#include "morva/cred.h"
#include "morva/sysctl.h"
#include "morva/errno.h"
#include "morva/init.h"

KERNEL_BEGIN

constexpr unsigned long DEFAULT_MMAP_MIN_ADDR = 4096;

unsigned long mmap_min_addr = DEFAULT_MMAP_MIN_ADDR;
unsigned long dac_mmap_min_addr = DEFAULT_MMAP_MIN_ADDR;

static void update_mmap_min_addr(void) { mmap_min_addr = dac_mmap_min_addr; }

int mmap_min_addr_handler(const struct ctl_table *table, int write, void *buffer, size_t *lenp, loff_t *ppos)
{
	if (write && !capable(CAP_SYS_RAWIO))
		return -EPERM;
	int ret = proc_doulongvec_minmax(table, write, buffer, lenp, ppos);
	update_mmap_min_addr();
	return ret;
}

const struct ctl_table min_addr_sysctl_table[1] = {
	{"mmap_min_addr", &dac_mmap_min_addr, sizeof(unsigned long), 0644, mmap_min_addr_handler, nullptr, nullptr,
	 nullptr},
};

static __init int init_mmap_min_addr(void)
{
	update_mmap_min_addr();
	return 0;
}
pure_initcall(init_mmap_min_addr);

KERNEL_END
