// Device register accessors. The image uses single ldr/str instructions so
// the compiler can neither merge nor split an access; the hosted build
// goes through the board's register models.
#pragma once
#include "asm/barrier.h"
#include "morva/compiler.h"
#include "morva/types.h"

// Register access is built in layers that end in a __raw_ accessor making one access of 8, 16 or
// 32 bits. The hosted build forwards that to a hosted_ function and the image issues one load or
// store, and both offer the same signatures, so the code after the #endif does not depend on the
// build. The _relaxed names pass straight through, while the plain names add a barrier, after a
// read and before a write. The closing declarations cover block transfers and the mappings that
// yield __iomem pointers.
KERNEL_BEGIN

#ifdef MORVA_HOSTED
u8(hosted_readb)(const volatile void *addr);
u16(hosted_readw)(const volatile void *addr);
u32(hosted_readl)(const volatile void *addr);
void(hosted_writeb)(u8 val, volatile void *addr);
void(hosted_writew)(u16 val, volatile void *addr);
void(hosted_writel)(u32 val, volatile void *addr);

inline u8 __raw_readb(const volatile void __iomem *addr) { return hosted_readb(addr); }
inline u16 __raw_readw(const volatile void __iomem *addr) { return hosted_readw(addr); }
inline u32 __raw_readl(const volatile void __iomem *addr) { return hosted_readl(addr); }
inline void __raw_writeb(u8 val, volatile void __iomem *addr) { hosted_writeb(val, addr); }
inline void __raw_writew(u16 val, volatile void __iomem *addr) { hosted_writew(val, addr); }
inline void __raw_writel(u32 val, volatile void __iomem *addr) { hosted_writel(val, addr); }
#else
inline u8 __raw_readb(const volatile void __iomem *addr)
{
	u8 val;
	// "Qo" lets the compiler fold a constant register offset into the instruction. The operand is
	// the memory itself, not a pointer to it, and volatile keeps a read whose value is unused,
	// which matters for registers that change when read.
	asm volatile("ldrb %0, %1" : "=r"(val) : "Qo"(*(const volatile u8 __force *)addr));
	return val;
}
inline u16 __raw_readw(const volatile void __iomem *addr)
{
	u16 val;
	// Plain "Q" allows only a bare base register. In ARM state ldrh encodes an 8-bit offset where
	// ldr and ldrb have 12 bits: an offset of 0x400 fits ldr but not ldrh, so it has to be added
	// to the base first.
	asm volatile("ldrh %0, %1" : "=r"(val) : "Q"(*(const volatile u16 __force *)addr));
	return val;
}
inline u32 __raw_readl(const volatile void __iomem *addr)
{
	u32 val;
	asm volatile("ldr %0, %1" : "=r"(val) : "Qo"(*(const volatile u32 __force *)addr));
	return val;
}
inline void __raw_writeb(u8 val, volatile void __iomem *addr)
{
	asm volatile("strb %1, %0" : : "Qo"(*(volatile u8 __force *)addr), "r"(val));
}
inline void __raw_writew(u16 val, volatile void __iomem *addr)
{
	// "Q" again, because strh has the same short offset range as ldrh.
	asm volatile("strh %1, %0" : : "Q"(*(volatile u16 __force *)addr), "r"(val));
}
inline void __raw_writel(u32 val, volatile void __iomem *addr)
{
	asm volatile("str %1, %0" : : "Qo"(*(volatile u32 __force *)addr), "r"(val));
}
#endif

// No barrier here: a caller that shares memory with the device must order those accesses itself.
inline u8 readb_relaxed(const volatile void __iomem *a) { return __raw_readb(a); }
inline u16 readw_relaxed(const volatile void __iomem *a) { return __raw_readw(a); }
inline u32 readl_relaxed(const volatile void __iomem *a) { return __raw_readl(a); }
inline void writeb_relaxed(u8 v, volatile void __iomem *a) { __raw_writeb(v, a); }
inline void writew_relaxed(u16 v, volatile void __iomem *a) { __raw_writew(v, a); }
inline void writel_relaxed(u32 v, volatile void __iomem *a) { __raw_writel(v, a); }

// Ordered forms: a read completes before later memory reads (DMA data it
// announced); earlier memory writes reach memory before a write.
inline u8 readb(const volatile void __iomem *a)
{
	u8 v = __raw_readb(a);
	rmb();
	return v;
}
inline u16 readw(const volatile void __iomem *a)
{
	u16 v = __raw_readw(a);
	rmb();
	return v;
}
inline u32 readl(const volatile void __iomem *a)
{
	u32 v = __raw_readl(a);
	// The barrier has to follow the load. If a status register says a buffer is filled, a buffer
	// read made ahead of the load could still return old contents.
	rmb();
	return v;
}
inline void writeb(u8 v, volatile void __iomem *a)
{
	wmb();
	__raw_writeb(v, a);
}
inline void writew(u16 v, volatile void __iomem *a)
{
	wmb();
	__raw_writew(v, a);
}
inline void writel(u32 v, volatile void __iomem *a)
{
	// The barrier has to precede the store, so that a descriptor written to memory is there before
	// the register write starts the device. Nothing orders memory writes that come after the
	// store.
	wmb();
	__raw_writel(v, a);
}

// Block transfers to and from one register, and word copies to and from
// a register window.
void __raw_readsb(const volatile void __iomem *addr, void *data, int bytelen);
void __raw_readsw(const volatile void __iomem *addr, void *data, int wordlen);
void __raw_readsl(const volatile void __iomem *addr, void *data, int longlen);
void __raw_writesb(volatile void __iomem *addr, const void *data, int bytelen);
void __raw_writesw(volatile void __iomem *addr, const void *data, int wordlen);
void __raw_writesl(volatile void __iomem *addr, const void *data, int longlen);
void __iowrite32_copy(void __iomem *to, const void *from, size_t count);
void __ioread32_copy(void *to, const void __iomem *from, size_t count);
void __iowrite64_copy(void __iomem *to, const void *from, size_t count);

// I/O mappings into the vmalloc area by memory type (arch/arm/mm/ioremap.cpp):
// a static mapping that covers the request is reused; RAM only as normal memory.
struct mem_type;
struct resource;
void __iomem *__arm_ioremap_caller(phys_addr_t phys_addr, size_t size, unsigned int mtype, void *caller);
// A 32-bit frame number still reaches beyond 4 GiB: pfn 0x100000 is physical address 0x100000000.
void __iomem *__arm_ioremap_pfn(unsigned long pfn, unsigned long offset, size_t size, unsigned int mtype);
void __iomem *__arm_ioremap_exec(phys_addr_t phys_addr, size_t size, bool cached);
// This is a variable, so the mapping routine behind it can be replaced at run time by one with the
// same parameters.
extern void __iomem *(*arch_ioremap_caller)(phys_addr_t, size_t, unsigned int, void *);
void *arch_memremap_wb(phys_addr_t phys_addr, size_t size);
void __arm_iounmap(volatile void __iomem *io_addr);
void __iomem *__arm_ioport_map(unsigned long port, unsigned int nr);
// Takes the attribute record itself, not a type number; get_mem_type turns a number into a record.
// phys is an unsigned long here, narrower on this processor than phys_addr_t.
int ioremap_page(unsigned long virt, unsigned long phys, const struct mem_type *mtype);
void __arm_iomem_set_ro(void __iomem *ptr, size_t size);
extern unsigned int pci_ioremap_mem_type;
void pci_ioremap_set_mem_type(unsigned int mem_type);
int pci_remap_iospace(const struct resource *res, phys_addr_t phys_addr);
bool arch_memremap_can_ram_remap(phys_addr_t offset, size_t size, unsigned long flags);
bool valid_phys_addr_range(phys_addr_t addr, size_t size);
bool valid_mmap_phys_addr_range(unsigned long pfn, size_t size);

KERNEL_END
