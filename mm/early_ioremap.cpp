// Early remapping: seven fixmap windows of up to 32 pages each, for boot
// code that looks at physical memory or device registers before the
// vmalloc area and the kernel's table allocation exist. The windows share
// fixmap slots with the local kmaps, so the two are never live together:
// remapping ends with early_ioremap_reset, and a local kmap checks that no
// window is in use.
#include "morva/early_ioremap.h"
#include "morva/init.h"
#include "morva/printk.h"
#include "morva/panic.h"
#include "morva/bug.h"
#include "morva/string.h"
#include "morva/start_kernel.h"
#include "asm/fixmap.h"
#include "asm/pgtable.h"

// Hands out temporary virtual addresses by writing fixmap entries directly. early_ioremap_setup
// has to run first, because it fills slot_virt, from which __early_ioremap builds the address it
// returns; the public mappers differ only in the protection they pass down. A non-null prev_map
// entry marks a window as taken and prev_size keeps its length, and early_iounmap matches both
// before it clears the entries. After early_ioremap_reset a valid map or unmap request hits a
// BUG_ON, so windows have to be released before that call.
KERNEL_BEGIN

static int early_ioremap_debug __initdata;
// Set once by early_ioremap_reset and not cleared here; from then on these slots belong to the
// local kmaps.
static int after_paging_init __initdata;
static void __iomem *prev_map[FIX_BTMAPS_SLOTS] __initdata;
// The size as the caller gave it, not rounded to pages, because early_iounmap compares it with the
// size it is passed.
static unsigned long prev_size[FIX_BTMAPS_SLOTS] __initdata;
static unsigned long slot_virt[FIX_BTMAPS_SLOTS] __initdata;
// Not __initdata, unlike its neighbours: early_remap_live is ordinary code and local kmaps call it
// after boot.
static int live_windows;

static int __init early_ioremap_debug_setup(char *)
{
	early_ioremap_debug = 1;
	return 0;
}
early_param("early_ioremap_debug", early_ioremap_debug_setup);

bool early_remap_live(void) { return READ_ONCE(live_windows) != 0; }

void __init early_ioremap_setup(void)
{
	for (int i = 0; i < FIX_BTMAPS_SLOTS; i++) {
		WARN_ON_ONCE(prev_map[i]);
		// A lower fixmap index means a higher address, so each window starts 32 pages above the
		// one before: slot 0 at 0xffe1f000, slot 1 at 0xffe3f000.
		slot_virt[i] = __fix_to_virt(FIX_BTMAP_BEGIN - NR_FIX_BTMAPS * (unsigned int)i);
	}
}
static_assert(__fix_to_virt(FIX_BTMAP_BEGIN) == 0xffe1f000UL);

void __init early_ioremap_reset(void) { after_paging_init = 1; }

int __init check_early_ioremap_leak(void)
{
	int count = 0;
	for (auto *m : prev_map)
		if (m)
			count++;
	if (WARN(count, KERN_WARNING "Debug warning: early ioremap leak of %d areas detected.\n"
			"please boot with early_ioremap_debug and report the dmesg.\n",
		 count))
		return 1;
	return 0;
}

static void __iomem *__init __early_ioremap(phys_addr_t phys_addr, unsigned long size, pgprot_t prot)
{
	WARN_ON(system_state >= SYSTEM_RUNNING);
	int slot = -1;
	for (int i = 0; i < FIX_BTMAPS_SLOTS; i++) {
		if (!prev_map[i]) {
			slot = i;
			break;
		}
	}
	if (WARN(slot < 0, "%s(%pa, %08lx) not found slot\n", __func__, &phys_addr, size))
		return nullptr;
	// The last byte, not the end, so that a range which wraps past the top of the address type
	// shows up as last_addr below phys_addr. A zero size is refused in the same test.
	phys_addr_t last_addr = phys_addr + size - 1;
	if (WARN_ON(!size || last_addr < phys_addr))
		return nullptr;
	prev_size[slot] = size;
	unsigned long offset = (unsigned long)(phys_addr & (PAGE_SIZE - 1));
	phys_addr &= ~(phys_addr_t)(PAGE_SIZE - 1);
	// Rounds the end up and subtracts the start already rounded down. For 0x10000ff0 and size 0x20
	// the offset is 0xff0, the end 0x10001010 rounds to 0x10002000, and 32 bytes take two pages.
	size = (unsigned long)(((last_addr + 1 + PAGE_SIZE - 1) & ~(phys_addr_t)(PAGE_SIZE - 1)) - phys_addr);
	unsigned int nrpages = (unsigned int)(size >> PAGE_SHIFT);
	if (WARN_ON(nrpages > NR_FIX_BTMAPS))
		return nullptr;
	BUG_ON(after_paging_init);
	unsigned int idx = FIX_BTMAP_BEGIN - NR_FIX_BTMAPS * (unsigned int)slot;
	// The index goes down while the physical address goes up, which keeps the window contiguous in
	// rising virtual addresses.
	for (unsigned int i = 0; i < nrpages; i++, idx--, phys_addr += PAGE_SIZE)
		__set_fixmap((enum fixed_addresses)idx, phys_addr, prot);
	if (early_ioremap_debug)
		WARN(1, "%s(%pa, %08lx) [%d] => %08lx + %08lx\n", __func__, &phys_addr, size, slot, offset,
		     slot_virt[slot]);
	// Only now is the slot taken; the earlier failure returns leave prev_map null, so the slot
	// stays free for the next request.
	prev_map[slot] = (void __iomem *)(offset + slot_virt[slot]);
	live_windows++;
	return prev_map[slot];
}

void __init early_iounmap(void __iomem *addr, unsigned long size)
{
	int slot = -1;
	for (int i = 0; i < FIX_BTMAPS_SLOTS; i++) {
		if (prev_map[i] == addr) {
			slot = i;
			break;
		}
	}
	if (WARN(slot < 0, "%s(%p, %08lx) not found slot\n", __func__, addr, size))
		return;
	// A wrong size would clear too few or too many entries, so the window is left mapped and still
	// counted.
	if (WARN(prev_size[slot] != size, "%s(%p, %08lx) [%d] size not consistent %08lx\n", __func__, addr, size, slot,
		 prev_size[slot]))
		return;
	WARN(early_ioremap_debug, "%s(%p, %08lx) [%d]\n", __func__, addr, size, slot);
	unsigned long virt_addr = (unsigned long)addr;
	if (WARN_ON(virt_addr < __fix_to_virt(FIX_BTMAP_BEGIN)))
		return;
	unsigned long offset = virt_addr & (PAGE_SIZE - 1);
	// Rebuilds the page count of the mapping from the offset kept in the address: 0xff0 + 0x20 is
	// 0x1010, which aligns to two pages.
	unsigned int nrpages = (unsigned int)(PAGE_ALIGN(offset + size) >> PAGE_SHIFT);
	BUG_ON(after_paging_init);
	unsigned int idx = FIX_BTMAP_BEGIN - NR_FIX_BTMAPS * (unsigned int)slot;
	for (unsigned int i = 0; i < nrpages; i++, idx--)
		__set_fixmap((enum fixed_addresses)idx, 0, FIXMAP_PAGE_CLEAR);
	prev_map[slot] = nullptr;
	live_windows--;
}

void __iomem *__init early_ioremap(phys_addr_t phys_addr, unsigned long size)
{
	return __early_ioremap(phys_addr, size, FIXMAP_PAGE_IO);
}

void *__init early_memremap(phys_addr_t phys_addr, unsigned long size)
{
	return (void *)__early_ioremap(phys_addr, size, PAGE_KERNEL);
}

void *__init early_memremap_ro(phys_addr_t phys_addr, unsigned long size)
{
	return (void *)__early_ioremap(phys_addr, size, pgprot_kernel | L_PTE_XN | L_PTE_RDONLY);
}

void __init early_memunmap(void *addr, unsigned long size) { early_iounmap((void __iomem *)addr, size); }

// Copies through windows of at most 128 KiB. A window that cannot be had
// ends the copy (warned): nothing is read through a missing mapping. The
// bytes copied are returned.
unsigned long __init copy_from_early_mem(void *dest, phys_addr_t src, unsigned long size)
{
	// One window's worth, 32 pages. The slop before src uses part of it, so a misaligned first
	// chunk copies less than this.
	constexpr unsigned long MAX_MAP_CHUNK = NR_FIX_BTMAPS << PAGE_SHIFT;
	unsigned long done = 0;
	while (size) {
		unsigned long slop = (unsigned long)(src & (PAGE_SIZE - 1));
		// With src 0x80000f00 and size 0x30000 the first chunk is 0x1f100 bytes, filling the
		// window exactly. src is then 0x80020000, page aligned, and the second chunk takes the
		// remaining 0x10f00.
		unsigned long clen = size < MAX_MAP_CHUNK - slop ? size : MAX_MAP_CHUNK - slop;
		char *p = static_cast<char *>(early_memremap(src & ~(phys_addr_t)(PAGE_SIZE - 1), clen + slop));
		if (WARN_ON(!p))
			break;
		memcpy(static_cast<char *>(dest) + done, p + slop, clen);
		early_memunmap(p, clen + slop);
		done += clen;
		src += clen;
		size -= clen;
	}
	return done;
}

KERNEL_END
