// Block transfers between memory and device registers. The register side
// sees exactly one access of the element width per element, in order; the
// memory side may be unaligned, so elements move through memcpy.
#include "asm/io.h"
#include "morva/string.h"

KERNEL_BEGIN

void __raw_readsb(const volatile void __iomem *addr, void *data, int bytelen)
{
	u8 *p = static_cast<u8 *>(data);
	for (int i = 0; i < bytelen; i++)
		p[i] = __raw_readb(addr);
}

void __raw_readsw(const volatile void __iomem *addr, void *data, int wordlen)
{
	u8 *p = static_cast<u8 *>(data);
	for (int i = 0; i < wordlen; i++) {
		u16 v = __raw_readw(addr);
		memcpy(p + 2 * i, &v, 2);
	}
}

void __raw_readsl(const volatile void __iomem *addr, void *data, int longlen)
{
	u8 *p = static_cast<u8 *>(data);
	for (int i = 0; i < longlen; i++) {
		u32 v = __raw_readl(addr);
		memcpy(p + 4 * i, &v, 4);
	}
}

void __raw_writesb(volatile void __iomem *addr, const void *data, int bytelen)
{
	const u8 *p = static_cast<const u8 *>(data);
	for (int i = 0; i < bytelen; i++)
		__raw_writeb(p[i], addr);
}

void __raw_writesw(volatile void __iomem *addr, const void *data, int wordlen)
{
	const u8 *p = static_cast<const u8 *>(data);
	for (int i = 0; i < wordlen; i++) {
		u16 v;
		memcpy(&v, p + 2 * i, 2);
		__raw_writew(v, addr);
	}
}

void __raw_writesl(volatile void __iomem *addr, const void *data, int longlen)
{
	const u8 *p = static_cast<const u8 *>(data);
	for (int i = 0; i < longlen; i++) {
		u32 v;
		memcpy(&v, p + 4 * i, 4);
		__raw_writel(v, addr);
	}
}

void __iowrite32_copy(void __iomem *to, const void *from, size_t count)
{
	volatile u32 __iomem *dst = static_cast<volatile u32 __iomem *>(to);
	const u32 *src = static_cast<const u32 *>(from);
	for (size_t i = 0; i < count; i++)
		__raw_writel(src[i], dst + i);
}

void __ioread32_copy(void *to, const void __iomem *from, size_t count)
{
	u32 *dst = static_cast<u32 *>(to);
	const volatile u32 __iomem *src = static_cast<const volatile u32 __iomem *>(from);
	for (size_t i = 0; i < count; i++)
		dst[i] = __raw_readl(src + i);
}

void __iowrite64_copy(void __iomem *to, const void *from, size_t count)
{
	// No single-copy 64-bit device write here: low word, then high word.
	volatile u32 __iomem *dst = static_cast<volatile u32 __iomem *>(to);
	const u32 *src = static_cast<const u32 *>(from);
	for (size_t i = 0; i < 2 * count; i++)
		__raw_writel(src[i], dst + i);
}

KERNEL_END
