// Boot memory and zones: what the kernel reserves for itself, the zone
// limits handed to the memory core, the release of boot memory, and the
// permissions of the kernel image once start-up is over.
#include "morva/percpu.h"
#include "asm/mmu.h"
#include "asm/pgtable.h"
#include "asm/sections.h"
#include "asm/setup.h"
#include "asm/cputype.h"
#include "asm/tlbflush.h"
#include "asm/mach/arch.h"
#include "morva/init.h"
#include "morva/printk.h"
#include "morva/panic.h"
#include "morva/bug.h"
#include "morva/string.h"
#include "morva/memblock.h"
#include "morva/mm.h"
#include "morva/mmzone.h"
#include "morva/of_fdt.h"
#include "morva/sched.h"
#include "morva/sched/signal.h"
#include "morva/rcupdate.h"

KERNEL_BEGIN

u64 arm_dma_zone_size __ro_after_init;
phys_addr_t arm_dma_limit __ro_after_init;
unsigned long arm_dma_pfn_limit __ro_after_init;
bool arm_memblock_steal_permitted = true;

__init void setup_dma_zone(const struct machine_desc *mdesc)
{
	if (mdesc->dma_zone_size) {
		arm_dma_zone_size = mdesc->dma_zone_size;
		arm_dma_limit = PHYS_OFFSET + arm_dma_zone_size - 1;
	} else {
		arm_dma_limit = 0xffffffff;
	}
	arm_dma_pfn_limit = (unsigned long)(arm_dma_limit >> PAGE_SHIFT);
}

__init phys_addr_t arm_memblock_steal(phys_addr_t size, phys_addr_t align)
{
	BUG_ON(!arm_memblock_steal_permitted);
	phys_addr_t phys = memblock_phys_alloc(size, align);
	if (!phys)
		panic("Failed to steal %pa bytes at %pS\n", &size, __builtin_return_address(0));
	memblock_phys_free(phys, size);
	memblock_remove(phys, size);
	return phys;
}

// The initial RAM disk the device tree names, when it lies in RAM and does
// not overlap what is reserved already.
static __init void reserve_initrd_mem(void)
{
	if (!phys_initrd_size)
		return;
	phys_addr_t start = phys_initrd_start & PAGE_MASK;
	phys_addr_t size = PAGE_ALIGN(phys_initrd_start + phys_initrd_size) - start;
	if (!memblock_is_region_memory(start, size)) {
		pr_err("INITRD: 0x%08llx+0x%08lx is not a memory region - disabling initrd\n",
		       (unsigned long long)start, (unsigned long)size);
		return;
	}
	if (memblock_is_region_reserved(start, size)) {
		pr_err("INITRD: 0x%08llx+0x%08lx overlaps in-use memory region - disabling initrd\n",
		       (unsigned long long)start, (unsigned long)size);
		return;
	}
	memblock_reserve(start, size);
}

__init void arm_mm_memblock_reserve(void)
{
	memblock_reserve(__pa(swapper_pg_dir), SWAPPER_PG_DIR_SIZE);
}

__init void arm_memblock_init(const struct machine_desc *mdesc)
{
	const struct image_layout img = kernel_image();
	memblock_reserve(kernel_lowmem_pa(img.stext), img.end - img.stext);
	reserve_initrd_mem();
	arm_mm_memblock_reserve();
	if (mdesc->reserve)
		mdesc->reserve();
	early_init_fdt_scan_reserved_mem();
	arm_memblock_steal_permitted = false;
	memblock_dump_all();
}

__init void bootmem_init(void)
{
	memblock_allow_resize();
	max_low_pfn = (unsigned long)(memblock_get_current_limit() >> PAGE_SHIFT);
	min_low_pfn = PFN_UP(memblock_start_of_DRAM());
	max_pfn = PFN_DOWN(memblock_end_of_DRAM());

	unsigned long max_zone_pfn[MAX_NR_ZONES] = {};
	max_zone_pfn[ZONE_DMA] = arm_dma_pfn_limit < max_low_pfn ? arm_dma_pfn_limit : max_low_pfn;
	max_zone_pfn[ZONE_NORMAL] = max_low_pfn;
	max_zone_pfn[ZONE_HIGHMEM] = max_pfn;
	free_area_init(max_zone_pfn);
}

// ---------------------------------------------------------------------------
// Kernel image permissions, applied per 2 MiB section entry.

struct section_perm {
	const char *name;
	unsigned long start;
	unsigned long end;
	pmdval_t mask;
	pmdval_t prot;
};

// Apply each record to one address space's second-level entries.
static void set_section_perms(const struct section_perm *perms, int n, bool set, struct mm_struct *mm)
{
	for (int i = 0; i < n; i++) {
		const struct section_perm *p = &perms[i];
		if ((p->start | p->end) & ~SECTION_MASK) {
			pr_err("BUG: %s section %lx-%lx not aligned to %lx\n", p->name, p->start, p->end,
			       (unsigned long)SECTION_SIZE);
			continue;
		}
		for (unsigned long addr = p->start; addr < p->end; addr += SECTION_SIZE) {
			pmd_t *pmd = pmd_offset(mm->pgd + pgd_index(addr), addr);
			pmdval_t v = (entry_read(pmd) & p->mask) | (set ? p->prot : 0);
			entry_write(pmd, v);
			flush_pmd_entry(pmd);
			local_flush_tlb_kernel_range(addr, addr + SECTION_SIZE);
		}
	}
}

// Every user address space has its own copy of the kernel's first-level
// entry for these sections only where it copied the table: apply to all of
// them, to the current one and to the kernel's.
static void update_sections_early(const struct section_perm *perms, int n)
{
	struct task_struct *t, *s;
	rcu_read_lock();
	for_each_process(t) {
		if (t->flags & PF_KTHREAD)
			continue;
		for_each_thread(t, s)
			if (s->mm && s->mm != &init_mm)
				set_section_perms(perms, n, true, s->mm);
	}
	rcu_read_unlock();
	struct mm_struct *cur = get_current()->mm;
	if (cur && cur != &init_mm)
		set_section_perms(perms, n, true, cur);
	set_section_perms(perms, n, true, &init_mm);
}

static struct section_perm nx_perms[3];
static struct section_perm ro_perms[1];

static void init_perm_records(void)
{
	const struct image_layout img = kernel_image();
	nx_perms[0] = {"pre-text NX", PAGE_OFFSET, img.stext, ~PMD_SECT_XN, PMD_SECT_XN};
	nx_perms[1] = {"init NX", img.init_begin, img.init_end, ~PMD_SECT_XN, PMD_SECT_XN};
	nx_perms[2] = {"rodata NX", img.etext, img.init_begin, ~PMD_SECT_XN, PMD_SECT_XN};
	ro_perms[0] = {"text/rodata RO", img.stext, img.init_begin, ~(PMD_SECT_AP2 | PMD_SECT_RDONLY),
	               PMD_SECT_AP2 | PMD_SECT_RDONLY};
}

static bool arch_has_strict_perms(void)
{
	return cpu_architecture() >= CPU_ARCH_ARMv6 && (get_cr() & CR_XP);
}

// Secondary CPUs are not started yet when start-up reaches these, so no
// other CPU runs kernel code while the second-level entries change.
void fix_kernmem_perms(void)
{
	if (!arch_has_strict_perms())
		return;
	init_perm_records();
	update_sections_early(nx_perms, 3);
}

void mark_rodata_ro(void)
{
	if (!arch_has_strict_perms())
		return;
	init_perm_records();
	update_sections_early(ro_perms, 1);
}

constexpr u32 POISON_INIT_WORD = 0xe7fddef0; // an undefined instruction

static void poison_init_mem(void *s, size_t count)
{
	u32 *p = (u32 *)s;
	for (count /= 4; count; count--)
		*p++ = POISON_INIT_WORD;
}

void free_initmem(void)
{
	fix_kernmem_perms();
	const struct image_layout img = kernel_image();
	poison_init_mem((void *)img.init_begin, img.init_end - img.init_begin);
	free_reserved_area((void *)img.init_begin, (void *)img.init_end, -1, "unused kernel image (initmem)");
}

// The edges are rounded out to whole pages only where they are the initrd's
// own (its pages were reserved whole). Other ends are poisoned up to the end
// given and only the whole pages inside are freed, so memory past the range
// is never overwritten.
void free_initrd_mem(unsigned long start, unsigned long end)
{
	if (start == initrd_start)
		start &= PAGE_MASK;
	if (end == initrd_end)
		end = PAGE_ALIGN(end);
	if (end <= start)
		return;
	poison_init_mem((void *)start, end - start);
	free_reserved_area((void *)PAGE_ALIGN(start), (void *)(end & PAGE_MASK), -1, "initrd");
}

KERNEL_END
