// Architecture set-up: boot parameters recorded by the boot code and the
// processor and machine identification of setup_arch.
#pragma once
#include "morva/types.h"
#include "morva/nr_cpus.h"
#include "asm/page.h"
#include "asm/ptrace.h"

#define CPU_ARCH_UNKNOWN 0
#define CPU_ARCH_ARMv3 1
#define CPU_ARCH_ARMv4 2
#define CPU_ARCH_ARMv4T 3
#define CPU_ARCH_ARMv5 4
#define CPU_ARCH_ARMv5T 5
#define CPU_ARCH_ARMv5TE 6
#define CPU_ARCH_ARMv5TEJ 7
#define CPU_ARCH_ARMv6 8
#define CPU_ARCH_ARMv7 9
#define CPU_ARCH_ARMv7M 10

#define CACHEID_VIVT (1 << 0)
#define CACHEID_VIPT_NONALIASING (1 << 1)
#define CACHEID_VIPT_ALIASING (1 << 2)
#define CACHEID_ASID_TAGGED (1 << 3)
#define CACHEID_VIPT_I_ALIASING (1 << 4)
#define CACHEID_PIPT (1 << 5)

KERNEL_BEGIN

struct machine_desc;
struct proc_info_list;

// Written by the boot code (head.S) before start_kernel.
extern unsigned int __machine_arch_type;
extern unsigned int __atags_pointer;
extern unsigned int cr_alignment;
extern u64 kernel_sec_start, kernel_sec_end;
extern int __boot_cpu_mode;
// Set in __boot_cpu_mode when the CPUs did not all enter in the same mode.
#define BOOT_CPU_MODE_MISMATCH 0x80000000u
// Whether every CPU entered the kernel in hypervisor mode.
inline bool is_hyp_mode_available(void)
{
	return (__boot_cpu_mode & MODE_MASK) == HYP_MODE && !((u32)__boot_cpu_mode & BOOT_CPU_MODE_MISMATCH);
}
extern int smp_on_up;   // set when the SMP instructions were patched for one CPU

// Identification of the boot processor.
extern const char *cpu_name;
extern const char *machine_name;
extern char elf_platform[8];
extern unsigned int elf_hwcap, elf_hwcap2;
extern int __cpu_architecture;
extern unsigned int cacheid;
extern unsigned int system_rev;
extern unsigned int system_serial_low, system_serial_high;
extern char cmd_line[1024];
extern u32 __cpu_logical_map[NR_CPUS];
#define cpu_logical_map(cpu) (::kernel::__cpu_logical_map[(cpu)])

inline bool is_smp(void) { return !smp_on_up; }

void setup_arch(char **cmdline_p);
// setup_arch's memory steps, after the early options.
void setup_arch_memory(const struct machine_desc *mdesc);
void setup_processor(void);
void cpu_init(void);
void smp_setup_processor_id(void);
const struct proc_info_list *lookup_processor(u32 midr);
int cpu_architecture(void);
const struct machine_desc *setup_machine_fdt(void *dt_virt);
void dump_machine_table(void) __noreturn;
int arm_add_memory(u64 start, u64 size);

// Architecture numbers of a Main ID value (and the ID_MMFR0 for the CPUID scheme).
int __get_cpu_architecture_from(u32 midr, u32 mmfr0);
// Capability bits the ID registers add or remove.
struct cpuid_regs {
	u32 midr, isar0, isar3, isar4, isar5, isar6, mmfr0, pfr2;
};
void cpuid_hwcaps(const struct cpuid_regs *r, int arch, unsigned int *hwcap, unsigned int *hwcap2);
unsigned int cacheid_from(int arch, u32 ctr, u32 ccsidr_l1i);

KERNEL_END
