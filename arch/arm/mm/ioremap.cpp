// I/O mappings: device registers and other physical memory mapped into the
// vmalloc area with one of the memory types, reusing a boot-time static
// mapping when one already covers the request; the PCI I/O window; the
// physical ranges the memory device may touch.
#include "asm/io.h"
#include "asm/mmu.h"
#include "asm/pgtable.h"
#include "asm/cacheflush.h"
#include "asm/set_memory.h"
#include "morva/vmalloc.h"
#include "morva/memblock.h"
#include "morva/ioport.h"
#include "morva/mm.h"
#include "morva/errno.h"
#include "morva/panic.h"

// Requests arrive as a physical range, which __arm_ioremap_caller checks and splits into a frame
// and an in-page offset. __arm_ioremap_pfn_caller then looks for a boot-time range on
// static_vmlist and, failing that, takes a vmalloc area and fills it with the type's prot_pte.
// Those attributes are read from mem_types at the time of the call, so the table must be complete
// by then. Unmapping consults the same list, because a boot-time range is shared and has to
// outlive its users.
KERNEL_BEGIN

void __iomem *(*arch_ioremap_caller)(phys_addr_t, size_t, unsigned int, void *) = __arm_ioremap_caller;
unsigned int pci_ioremap_mem_type = MEMTYPE_DEVICE;

constexpr unsigned long PCI_IO_SIZE = 1UL << 20;

// A static mapping of type mtype that holds [paddr, paddr + size).
static struct static_vm *find_static_vm_paddr(phys_addr_t paddr, size_t size, unsigned int mtype)
{
	struct static_vm *svm;
	list_for_each_entry(svm, &static_vmlist, list) {
		const struct static_vm_area *area = &svm->vm;
		if (!(area->flags & VM_ARM_STATIC_MAPPING))
			continue;
		if ((area->flags & VM_ARM_MTYPE_MASK) != VM_ARM_MTYPE(mtype))
			continue;
		// Last bytes are compared instead of ends, so a range reaching the top of the address type
		// does not wrap; size must not be 0. An area of 0x2000 at 0x10000000 holds a request for
		// 0x1000 at 0x10001000, as both end at 0x10001fff.
		if (area->phys_addr > paddr || paddr + size - 1 > area->phys_addr + area->size - 1)
			continue;
		return svm;
	}
	return nullptr;
}

static void __iomem *__arm_ioremap_pfn_caller(unsigned long pfn, unsigned long offset, size_t size, unsigned int mtype,
					      void *caller)
{
	// Frame to physical: widened to 64 bits before the shift.
	phys_addr_t paddr = (phys_addr_t)pfn << PAGE_SHIFT;
	const struct mem_type *type = get_mem_type(mtype);
	if (!type)
		return nullptr;
	// The offset counts towards the length: 0x10 bytes at offset 0xff8 touch two pages, and 0x1008
	// rounds up to 0x2000.
	size = PAGE_ALIGN(offset + size);
	if (size) {
		if (struct static_vm *svm = find_static_vm_paddr(paddr, size, mtype))
			return (void __iomem *)(svm->vm.addr + (unsigned long)(paddr - svm->vm.phys_addr) + offset);
	}
	// RAM is mapped only as normal memory: another type would alias it.
	if (WARN_ON(memblock_is_map_memory(paddr) && mtype != MEMTYPE_MEMORY_RW))
		return nullptr;
	struct vm_struct *area = get_vm_area_caller(size, VM_IOREMAP, caller);
	if (!area)
		return nullptr;
	unsigned long addr = (unsigned long)area->addr;
	area->phys_addr = paddr;
	if (ioremap_page_range(addr, addr + size, paddr, type->prot_pte)) {
		vunmap((void *)addr);
		return nullptr;
	}
	// On a non-aliasing cache this is a barrier, which completes the table writes before the
	// caller's first access.
	flush_cache_vmap(addr, addr + size);
	return (void __iomem *)(offset + addr);
}

void __iomem *__arm_ioremap_caller(phys_addr_t phys_addr, size_t size, unsigned int mtype, void *caller)
{
	phys_addr_t last_addr = phys_addr + size - 1;
	if (!size || last_addr < phys_addr)
		return nullptr;
	unsigned long offset = (unsigned long)(phys_addr & ~(phys_addr_t)PAGE_MASK);
	return __arm_ioremap_pfn_caller((unsigned long)(phys_addr >> PAGE_SHIFT), offset, size, mtype, caller);
}

void __iomem *__arm_ioremap_pfn(unsigned long pfn, unsigned long offset, size_t size, unsigned int mtype)
{
	return __arm_ioremap_pfn_caller(pfn, offset, size, mtype, __builtin_return_address(0));
}

void __iomem *__arm_ioremap_exec(phys_addr_t phys_addr, size_t size, bool cached)
{
	return arch_ioremap_caller(phys_addr, size, cached ? MEMTYPE_MEMORY_RWX : MEMTYPE_MEMORY_RWX_NONCACHED,
				   __builtin_return_address(0));
}

void *arch_memremap_wb(phys_addr_t phys_addr, size_t size)
{
	// MEMTYPE_MEMORY_RW is the one type the check above lets through for mapped RAM.
	return (void *)arch_ioremap_caller(phys_addr, size, MEMTYPE_MEMORY_RW, __builtin_return_address(0));
}

// Unmaps what __arm_ioremap_caller made; a static mapping stays.
void __arm_iounmap(volatile void __iomem *io_addr)
{
	// Drops the in-page offset the mapping call added.
	void *addr = (void *)((unsigned long)io_addr & PAGE_MASK);
	if (find_static_vm_vaddr(addr))
		return;
	vunmap(addr);
}

int ioremap_page(unsigned long virt, unsigned long phys, const struct mem_type *mtype)
{
	return vmap_page_range(virt, virt + PAGE_SIZE, phys, mtype->prot_pte);
}

void __arm_iomem_set_ro(void __iomem *ptr, size_t size)
{
	set_memory_ro((unsigned long)ptr, (int)(PAGE_ALIGN(size) >> PAGE_SHIFT));
}

void pci_ioremap_set_mem_type(unsigned int mem_type) { pci_ioremap_mem_type = mem_type; }

int pci_remap_iospace(const struct resource *res, phys_addr_t phys_addr)
{
	// res->end is inclusive, so 0xfffff is the highest port accepted.
	if (!(res->flags & IORESOURCE_IO) || res->end >= PCI_IO_SIZE)
		return -EINVAL;
	unsigned long vaddr = PCI_IO_VIRT_BASE + (unsigned long)res->start;
	return vmap_page_range(vaddr, vaddr + (unsigned long)resource_size(res), phys_addr,
			       get_mem_type(pci_ioremap_mem_type)->prot_pte);
}

void __iomem *__arm_ioport_map(unsigned long port, unsigned int)
{
	// Nothing is mapped here; the port is masked into the window pci_remap_iospace fills, so
	// 0x100010 becomes 0x10.
	return (void __iomem *)(PCI_IO_VIRT_BASE + (port & (PCI_IO_SIZE - 1)));
}

bool arch_memremap_can_ram_remap(phys_addr_t offset, size_t, unsigned long)
{
	return memblock_is_map_memory(offset);
}

bool valid_phys_addr_range(phys_addr_t addr, size_t size)
{
	if (addr < PHYS_OFFSET)
		return false;
	// high_memory may lie just past the linear map, so its last byte is converted and 1 added
	// afterwards.
	return addr + size <= kernel_lowmem_pa((unsigned long)high_memory - 1) + 1;
}

// The 40-bit physical address space.
bool valid_mmap_phys_addr_range(unsigned long pfn, size_t size)
{
	// Counted in frames, 2^28 of them, and widened so the sum cannot wrap: frame 0xfffffff with
	// one page just fits.
	return (u64)pfn + (size >> PAGE_SHIFT) <= 1ULL << (40 - PAGE_SHIFT);
}

KERNEL_END
