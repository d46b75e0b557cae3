// The boot-time write-buffer coherency test: one page seen through two
// bufferable mappings must read back the last value written through either.
#include "asm/barrier.h"
#include "asm/bugs.h"
#include "asm/irqflags.h"
#include "asm/pgtable.h"
#include "morva/gfp.h"
#include "morva/init.h"
#include "morva/mm.h"
#include "morva/printk.h"
#include "morva/vmalloc.h"

KERNEL_BEGIN

__init void check_writebuffer_bugs(void)
{
	const char *reason;
	unsigned long v = 1;

	pr_info("CPU: Testing write buffer coherency: ");
	struct page *page = alloc_page(GFP_KERNEL);
	if (!page) {
		reason = "unable to grab page";
	} else {
		pgprot_t prot = (PAGE_KERNEL & ~L_PTE_MT_MASK) | L_PTE_MT_BUFFERABLE;
		unsigned long *p1 = static_cast<unsigned long *>(vmap(&page, 1, VM_IOREMAP, prot));
		unsigned long *p2 = static_cast<unsigned long *>(vmap(&page, 1, VM_IOREMAP, prot));
		if (p1 && p2) {
			irq_guard g;
			*(volatile unsigned long *)p1 = 1;
			mb();
			*(volatile unsigned long *)p2 = 0;
			mb();
			v = *(volatile unsigned long *)p1;
			mb();
			reason = "";
		} else {
			reason = "unable to map memory";
		}
		if (p1)
			vunmap(p1);
		if (p2)
			vunmap(p2);
		__free_page(page);
	}
	if (*reason)
		pr_cont("failed, %s\n", reason);
	else if (v)
		// A processor that fails this needs its bufferable mappings made
		// uncached; this system has no such work-around, so say so.
		pr_cont("failed, %s\n", "write buffer not coherent (no work-around applied)");
	else
		pr_cont("ok\n");
}

KERNEL_END
