// Logical port I/O: port numbers of the port accessors mapped onto the
// windows of registered host bridges.
#pragma once
#include "morva/list.h"
#include "morva/types.h"

// Ties port numbers to host bridges. A logic_pio_hwaddr record joins a firmware node and a
// hardware window to a port range; the functions register records, find them by node and translate
// between port numbers and hardware addresses.
KERNEL_BEGIN

struct fwnode_handle;

constexpr unsigned long LOGIC_PIO_INDIRECT = 0;
constexpr unsigned long LOGIC_PIO_CPU_MMIO = 1;
// Port numbers 0..MMIO_UPPER_LIMIT; indirect ranges would follow it.
constexpr resource_size_t MMIO_UPPER_LIMIT = 0xfffff;
// At size 0 the indirect range is empty, so the port space is 0 to 0xfffff, 0x100000 ports.
constexpr resource_size_t PIO_INDIRECT_SIZE = 0;

struct logic_pio_host_ops {
	u32 (*in)(void *hostdata, unsigned long addr, size_t dwidth);
	void (*out)(void *hostdata, unsigned long addr, u32 val, size_t dwidth);
	u32 (*ins)(void *hostdata, unsigned long addr, void *buffer, size_t dwidth, unsigned int count);
	void (*outs)(void *hostdata, unsigned long addr, const void *buffer, size_t dwidth, unsigned int count);
};

struct logic_pio_hwaddr {
	// The link is embedded, so a record must stay allocated and in place while it is listed.
	struct list_head list;
	struct fwnode_handle *fwnode;
	resource_size_t hw_start;
	resource_size_t io_start;
	resource_size_t size;
	unsigned long flags;
	// Untyped, like the first parameter of the callbacks in ops.
	void *hostdata;
	const struct logic_pio_host_ops *ops;
};

int logic_pio_register_range(struct logic_pio_hwaddr *new_range);
void logic_pio_unregister_range(struct logic_pio_hwaddr *range);
struct logic_pio_hwaddr *find_io_range_by_fwnode(struct fwnode_handle *fwnode);
resource_size_t logic_pio_to_hwaddr(unsigned long pio);
unsigned long logic_pio_trans_hwaddr(struct fwnode_handle *fwnode, resource_size_t hw_addr, resource_size_t size);
unsigned long logic_pio_trans_cpuaddr(resource_size_t hw_addr);

KERNEL_END
