// The registry of logical port-I/O ranges and the translations between
// port numbers, bus addresses and CPU addresses.
#include "morva/logic_pio.h"
#include "morva/errno.h"
#include "morva/mutex.h"
#include "morva/printk.h"
#include "morva/rculist.h"
#include "morva/rcupdate.h"

// Keeps a list of port ranges and converts between the logical port numbers given out at
// registration and the addresses behind them. Registration and removal change io_range_list under
// io_range_mutex, while lookups walk it under RCU only. A conversion finds its range by port,
// fwnode or address, then shifts by the difference between hw_start and io_start; a failed one
// returns all ones.
KERNEL_BEGIN

namespace {
constinit struct list_head io_range_list = LIST_HEAD_INIT(io_range_list);
DEFINE_MUTEX(io_range_mutex);

struct logic_pio_hwaddr *range_of(struct list_head *p) { return container_of(p, struct logic_pio_hwaddr, list); }

struct logic_pio_hwaddr *find_io_range(unsigned long pio)
{
	rcu_read_guard g;
	for (struct list_head *p = rcu_dereference(io_range_list.next); p != &io_range_list; p = rcu_dereference(p->next)) {
		struct logic_pio_hwaddr *range = range_of(p);
		if (range->io_start <= pio && pio < range->io_start + range->size)
			return range;
	}
	pr_err("LOGIC PIO: PIO entry token 0x%lx invalid\n", pio);
	return nullptr;
}
} // namespace

int logic_pio_register_range(struct logic_pio_hwaddr *new_range)
{
	resource_size_t start, end;
	resource_size_t mmio_end = 0;
	resource_size_t iio_sz = MMIO_UPPER_LIMIT;

	if (!new_range || !new_range->fwnode || !new_range->size ||
	    (new_range->flags == LOGIC_PIO_INDIRECT && !new_range->ops))
		return -EINVAL;

	start = new_range->hw_start;
	end = new_range->hw_start + new_range->size;

	mutex_guard g(&io_range_mutex);
	for (struct list_head *p = io_range_list.next; p != &io_range_list; p = p->next) {
		struct logic_pio_hwaddr *range = range_of(p);
		// One range per fwnode, since find_io_range_by_fwnode stops at the first match.
		if (range->fwnode == new_range->fwnode)
			return -EEXIST;
		if (range->flags == LOGIC_PIO_CPU_MMIO && new_range->flags == LOGIC_PIO_CPU_MMIO) {
			// Bus windows of memory-mapped hosts must not overlap.
			if (start < range->hw_start + range->size && end >= range->hw_start)
				return -EFAULT;
			// New ranges join at the tail, so the last memory-mapped range met ends highest, and
			// its end is the next free port. A hole left before it by a removal is not reused.
			mmio_end = range->io_start + range->size;
		} else if (range->flags == LOGIC_PIO_INDIRECT && new_range->flags == LOGIC_PIO_INDIRECT) {
			iio_sz += range->size;
		}
	}

	if (new_range->flags == LOGIC_PIO_CPU_MMIO) {
		if (mmio_end + new_range->size - 1 > MMIO_UPPER_LIMIT) {
			// The size is cut to 64K, in the caller's structure, if that much still fits. A
			// request below 64K that did not fit fails this test too, so the size never grows.
			if (mmio_end + 0xffff > MMIO_UPPER_LIMIT)
				return -E2BIG;
			new_range->size = 0x10000;
			pr_warn("LOGIC PIO: Requested IO range too big, new size set to 64K\n");
		}
		new_range->io_start = mmio_end;
	} else if (new_range->flags == LOGIC_PIO_INDIRECT) {
		if (iio_sz + new_range->size - 1 > MMIO_UPPER_LIMIT)
			return -E2BIG;
		new_range->io_start = iio_sz;
	} else {
		return -EINVAL;
	}
	// io_start and size must be final by now: readers can see the range as soon as it is linked.
	list_add_tail_rcu(&new_range->list, &io_range_list);
	return 0;
}

void logic_pio_unregister_range(struct logic_pio_hwaddr *range)
{
	{
		mutex_guard g(&io_range_mutex);
		list_del_rcu(&range->list);
	}
	// Waits for lookups still walking over the range. The mutex is already dropped, so other
	// registrations are not held up.
	synchronize_rcu();
}

struct logic_pio_hwaddr *find_io_range_by_fwnode(struct fwnode_handle *fwnode)
{
	rcu_read_guard g;
	for (struct list_head *p = rcu_dereference(io_range_list.next); p != &io_range_list; p = rcu_dereference(p->next))
		if (range_of(p)->fwnode == fwnode)
			return range_of(p);
	return nullptr;
}

resource_size_t logic_pio_to_hwaddr(unsigned long pio)
{
	struct logic_pio_hwaddr *range = find_io_range(pio);
	// With hw_start 0x1000 and io_start 0x10000, port 0x10010 gives 0x1010.
	if (range)
		return range->hw_start + pio - range->io_start;
	return ~(resource_size_t)0;
}

unsigned long logic_pio_trans_hwaddr(struct fwnode_handle *fwnode, resource_size_t addr, resource_size_t size)
{
	struct logic_pio_hwaddr *range = find_io_range_by_fwnode(fwnode);
	// Memory-mapped ranges are refused here; logic_pio_trans_cpuaddr converts those from the
	// address alone.
	if (!range || range->flags == LOGIC_PIO_CPU_MMIO) {
		pr_err("LOGIC PIO: IO range not found or invalid\n");
		return ~0ul;
	}
	if (range->size < size) {
		pr_err("LOGIC PIO: resource size %pa cannot fit in IO range size %pa\n", &size, &range->size);
		return ~0ul;
	}
	return (unsigned long)(addr - range->hw_start + range->io_start);
}

unsigned long logic_pio_trans_cpuaddr(resource_size_t addr)
{
	{
		rcu_read_guard g;
		for (struct list_head *p = rcu_dereference(io_range_list.next); p != &io_range_list;
		     p = rcu_dereference(p->next)) {
			struct logic_pio_hwaddr *range = range_of(p);
			// Indirect ranges are passed over, as their hw_start is not a CPU address.
			if (range->flags != LOGIC_PIO_CPU_MMIO)
				continue;
			if (range->hw_start <= addr && addr < range->hw_start + range->size)
				return (unsigned long)(addr - range->hw_start + range->io_start);
		}
	}
	pr_err("LOGIC PIO: addr %pa not registered in io_range_list\n", &addr);
	return ~0ul;
}

KERNEL_END
