// Architecture set-up: processor identification, capability words, the
// per-CPU exception stacks and the early part of setup_arch.
#include "asm/setup.h"
#include "asm/cputype.h"
#include "asm/procinfo.h"
#include "asm/proc-fns.h"
#include "asm/tlbflush.h"
#include "asm/cacheflush.h"
#include "asm/ptrace.h"
#include "asm/memory.h"
#include "asm/fixmap.h"
#include "asm/mmu.h"
#include "asm/mach/arch.h"
#include "morva/init.h"
#include "morva/printk.h"
#include "morva/string.h"
#include "morva/sprintf.h"
#include "morva/utsname.h"
#include "morva/memblock.h"
#include "morva/of_fdt.h"
#include "morva/cmdline.h"
#include "morva/errno.h"

KERNEL_BEGIN

// Boot parameters stored by __mmap_switched.
unsigned int processor_id;
unsigned int __machine_arch_type;
unsigned int __atags_pointer;
unsigned int cr_alignment;
// Written before the zero-initialised data is cleared.
u64 kernel_sec_start __section(".data");
u64 kernel_sec_end __section(".data");

const char *cpu_name;
const char *machine_name;
char elf_platform[8];
unsigned int elf_hwcap, elf_hwcap2;
int __cpu_architecture;
unsigned int cacheid;
unsigned int system_rev;
unsigned int system_serial_low, system_serial_high;
char cmd_line[1024];
u32 __cpu_logical_map[NR_CPUS] = {0, 1, 2, 3};
const struct machine_desc *machine_desc;

struct processor processor;

// Banked stack pointers of IRQ, abort, undefined and FIQ mode: 64 bytes per CPU.
struct stack {
	u32 irq[4];
	u32 abt[4];
	u32 und[4];
	u32 fiq[4];
};
static struct stack stacks[NR_CPUS];

static const char *const proc_arch[] = {
	"undefined/unknown", "3", "4", "4T", "5", "5T", "5TE", "5TEJ", "6TEJ", "7", "7M",
	"?(12)", "?(13)", "?(14)", "?(15)", "?(16)", "?(17)",
};

int cpu_architecture(void)
{
	return __cpu_architecture;
}

static __init void cacheid_init(void)
{
	cacheid = cacheid_from(cpu_architecture(), read_cpuid_cachetype(),
	                       cpu_architecture() == CPU_ARCH_ARMv7 ? read_ccsidr_l1i() : 0);
	const char *icache = "unknown";
	if (cacheid & CACHEID_ASID_TAGGED)
		icache = "VIVT ASID tagged";
	else if (cacheid & CACHEID_VIPT_I_ALIASING)
		icache = "VIPT aliasing";
	else if (cacheid & CACHEID_PIPT)
		icache = "PIPT";
	else if (cacheid & CACHEID_VIPT_NONALIASING)
		icache = "VIPT nonaliasing";
	pr_info("CPU: %s data cache, %s instruction cache\n",
	        (cacheid & CACHEID_VIPT_NONALIASING) ? "PIPT / VIPT nonaliasing" : "unknown", icache);
}

#ifndef MORVA_HOSTED
// The compiler's division helpers (libgcc).
void __aeabi_uidiv(void);
void __aeabi_idiv(void);

// Replace the start of a division helper with a hardware divide and return.
// The helpers may be ARM or Thumb-2 code (bit 0 of the address).
static void patch_div(void (*fn)(void), u32 arm_insn, u16 thumb_hi)
{
	uintptr_t a = (uintptr_t)fn;
	if (a & 1) {
		volatile u16 *p = (volatile u16 *)(a & ~(uintptr_t)1);
		p[0] = thumb_hi;   // [su]div r0, r0, r1
		p[1] = 0xf0f1;
		p[2] = 0x4770;     // bx lr
		a &= ~(uintptr_t)1;
	} else {
		volatile u32 *p = (volatile u32 *)a;
		p[0] = arm_insn;
		p[1] = 0xe12fff1e;   // bx lr
	}
	v7_coherent_kern_range(a, a + 8);
}
#endif

static __init void patch_aeabi_idiv(void)
{
	if (!(elf_hwcap & HWCAP_IDIVA))
		return;
	pr_info("CPU: div instructions available: patching division code\n");
#ifndef MORVA_HOSTED
	patch_div(__aeabi_uidiv, 0xe730f110, 0xfbb0);   // udiv r0, r0, r1
	patch_div(__aeabi_idiv, 0xe710f110, 0xfb90);    // sdiv r0, r0, r1
#endif
}

const struct proc_info_list *lookup_processor(u32 midr)
{
	const struct proc_info_list *list = lookup_processor_type(midr);
	if (!list) {
		pr_err("CPU%u: configuration botched (ID %08x), CPU halted\n", 0u, (unsigned int)midr);
		for (;;)
			;
	}
	return list;
}

void cpu_init(void)
{
	// Only the boot CPU runs this until secondary start-up exists.
	unsigned int cpu = 0;
	struct stack *stk = &stacks[cpu];

	set_my_cpu_offset(0);
	if (processor._proc_init)
		cpu_proc_init();
#ifndef MORVA_HOSTED
	asm volatile("msr	cpsr_c, %1\n\t"
	             "add	sp, %0, %2\n\t"
	             "msr	cpsr_c, %3\n\t"
	             "add	sp, %0, %4\n\t"
	             "msr	cpsr_c, %5\n\t"
	             "add	sp, %0, %6\n\t"
	             "msr	cpsr_c, %7\n\t"
	             "add	sp, %0, %8\n\t"
	             "msr	cpsr_c, %9"
	             :
	             : "r"(stk), "I"(PSR_F_BIT | PSR_I_BIT | IRQ_MODE), "I"(offsetof(struct stack, irq[0])),
	               "I"(PSR_F_BIT | PSR_I_BIT | ABT_MODE), "I"(offsetof(struct stack, abt[0])),
	               "I"(PSR_F_BIT | PSR_I_BIT | UND_MODE), "I"(offsetof(struct stack, und[0])),
	               "I"(PSR_F_BIT | PSR_I_BIT | FIQ_MODE), "I"(offsetof(struct stack, fiq[0])),
	               "I"(PSR_F_BIT | PSR_I_BIT | SVC_MODE)
	             : "memory");
#else
	(void)stk;
#endif
}

__init void setup_processor(void)
{
	unsigned int midr = read_cpuid_id();
	const struct proc_info_list *list = lookup_processor(midr);

	cpu_name = list->cpu_name;
	__cpu_architecture = __get_cpu_architecture_from(midr, read_cpuid_mmfr0());
	if (list->proc)
		processor = *list->proc;
	if (list->tlb)
		cpu_tlb = *list->tlb;

	pr_info("CPU: %s [%08x] revision %d (ARMv%s), cr=%08lx\n", cpu_name, midr, (int)(midr & 15),
	        proc_arch[cpu_architecture()], (unsigned long)get_cr());

	snprintf(init_utsname()->machine, sizeof(init_utsname()->machine), "%s%c", list->arch_name, 'l');
	snprintf(elf_platform, sizeof(elf_platform), "%s%c", list->elf_name, 'l');
	elf_hwcap = list->elf_hwcap;

	struct cpuid_regs r = {midr, read_cpuid_isar0(), read_cpuid_isar3(), read_cpuid_isar4(),
	                       read_cpuid_isar5(), read_cpuid_isar6(), read_cpuid_mmfr0(), read_cpuid_pfr2()};
	cpuid_hwcaps(&r, cpu_architecture(), &elf_hwcap, &elf_hwcap2);
	patch_aeabi_idiv();
	init_default_cache_policy(list->__cpu_mm_mmu_flags);
	cacheid_init();
	cpu_init();
}

__init void smp_setup_processor_id(void)
{
	u32 mpidr = is_smp() ? read_cpuid_mpidr() & MPIDR_HWID_BITMASK : 0;
	u32 cpu = MPIDR_AFFINITY_LEVEL(mpidr, 0);

	cpu_logical_map(0) = cpu;
	for (u32 i = 1; i < NR_CPUS; ++i)
		cpu_logical_map(i) = i == cpu ? 0 : i;

	set_my_cpu_offset(0);
	pr_info("Booting Morva on physical CPU 0x%x\n", (unsigned int)mpidr);
}

int __init arm_add_memory(u64 start, u64 size)
{
	u64 aligned_start = (start + PAGE_SIZE - 1) & ~(u64)(PAGE_SIZE - 1);
	size = aligned_start - start > size ? 0 : size - (aligned_start - start);

	if (aligned_start < PHYS_OFFSET) {
		if (aligned_start + size <= PHYS_OFFSET) {
			pr_info("Ignoring memory below PHYS_OFFSET: 0x%08llx-0x%08llx\n", (unsigned long long)aligned_start,
			        (unsigned long long)(aligned_start + size));
			return -EINVAL;
		}
		pr_info("Ignoring memory below PHYS_OFFSET: 0x%08llx-0x%08llx\n", (unsigned long long)aligned_start,
		        (unsigned long long)PHYS_OFFSET);
		size -= PHYS_OFFSET - aligned_start;
		aligned_start = PHYS_OFFSET;
	}

	size &= ~(u64)(PAGE_SIZE - 1);
	if (size == 0)
		return -EINVAL;
	memblock_add(aligned_start, size);
	return 0;
}

// "mem=size[@start]": the first use replaces all memory the device tree gave.
static bool usermem __initdata;

static int __init early_mem(char *p)
{
	if (!p)
		return -EINVAL;
	if (!usermem) {
		usermem = true;
		memblock_remove(memblock_start_of_DRAM(), memblock_end_of_DRAM() - memblock_start_of_DRAM());
	}
	char *endp;
	u64 start = PHYS_OFFSET;
	u64 size = memparse(p, &endp);
	if (*endp == '@')
		start = memparse(endp + 1, nullptr);
	arm_add_memory(start, size);
	return 0;
}
early_param("mem", early_mem);

// Stop for good: nothing can continue without a machine description.
static void __noreturn setup_arch_stop(void)
{
	for (;;)
		;
}

#define DT_VIRT_BASE 0xff800000UL
#define DT_VIRT_SIZE 0x00400000UL

// Total size of a flattened device tree: big-endian word 1 of its header.
static u32 fdt_blob_size(const void *fdt)
{
	const u8 *b = (const u8 *)fdt + 4;
	return ((u32)b[0] << 24) | ((u32)b[1] << 16) | ((u32)b[2] << 8) | b[3];
}

void setup_dma_zone(const struct machine_desc *mdesc);
void arm_memblock_init(const struct machine_desc *mdesc);

// The memory steps: memory types, the DMA zone, the boot-memory
// reservations with the low-memory bounds computed before and after them,
// then the final page tables and the zones.
__init void setup_arch_memory(const struct machine_desc *mdesc)
{
	early_mm_init(mdesc);
	setup_dma_zone(mdesc);
	adjust_lowmem_bounds();
	arm_memblock_init(mdesc);
	adjust_lowmem_bounds();
	paging_init(mdesc);
}

__init void setup_arch(char **cmdline_p)
{
	const struct machine_desc *mdesc = nullptr;
	void *atags_vaddr = nullptr;

	if (__atags_pointer)
		atags_vaddr = (void *)(DT_VIRT_BASE + (__atags_pointer & (SECTION_SIZE - 1)));

	setup_processor();
	// Only the 4 MiB boot window is mapped: a blob that claims to reach past
	// it is refused rather than read beyond the mapping.
	if (atags_vaddr && fdt_blob_size(atags_vaddr) > DT_VIRT_SIZE - (__atags_pointer & (SECTION_SIZE - 1))) {
		pr_err("device tree of %u bytes does not fit its boot window\n", (unsigned int)fdt_blob_size(atags_vaddr));
		atags_vaddr = nullptr;
	}
	if (atags_vaddr) {
		mdesc = setup_machine_fdt(atags_vaddr);
		if (mdesc)
			memblock_reserve(__atags_pointer, fdt_blob_size(atags_vaddr));
	}
	if (!mdesc) {
		pr_err("no ATAGS support: can't continue\n");
		setup_arch_stop();
	}

	machine_desc = mdesc;
	machine_name = mdesc->name;

	strscpy(cmd_line, boot_command_line, sizeof(cmd_line));
	*cmdline_p = cmd_line;

	early_fixmap_init();
	parse_early_param();
	setup_arch_memory(mdesc);

	if (mdesc->init_early)
		mdesc->init_early();
}

KERNEL_END
