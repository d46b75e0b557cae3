// Branch-predictor hardening: each CPU picks the variant-2 and the
// branch-history mitigations its part needs; the system keeps the worst
// state any CPU reported.
#include "asm/cputype.h"
#include "asm/traps.h"
#include "morva/percpu.h"
#include "morva/printk.h"
#include "morva/smp.h"

// Chooses branch-predictor workarounds from the identification register of the CPU it runs on, so
// each CPU has to make the call itself. The variant-2 step stores a per-CPU function, while the
// branch-history step selects one method for the whole system. Both report through
// spectre_v2_update_state, whose shared state only rises and whose method bits only accumulate.
KERNEL_BEGIN

enum : unsigned int { SPECTRE_UNAFFECTED = 0, SPECTRE_MITIGATED = 1, SPECTRE_VULNERABLE = 2 };
// Each method is a separate bit because the methods of different CPUs are ORed into one word.
constexpr unsigned int SPECTRE_V2_METHOD_BPIALL = 0x01;
constexpr unsigned int SPECTRE_V2_METHOD_ICIALLU = 0x02;
constexpr unsigned int SPECTRE_V2_METHOD_LOOP8 = 0x10;

unsigned int spectre_v2_state;
unsigned int spectre_v2_methods;
static unsigned int spectre_bhb_method;
DEFINE_PER_CPU(void (*)(void), harden_branch_predictor_fn);
static DEFINE_PER_CPU(bool, spectre_warned);

void spectre_v2_update_state(unsigned int state, unsigned int method)
{
	// The enum is ordered by severity: once one CPU has reported 2, a later 1 leaves the system at
	// 2.
	if (state > spectre_v2_state)
		spectre_v2_state = state;
	spectre_v2_methods |= method;
}

#ifdef MORVA_HOSTED
static void harden_branch_predictor_bpiall(void) {}
static void harden_branch_predictor_iciallu(void) {}
// Bit 0 is set so that hosted runs take the path on which the variant-2 setup proceeds.
static unsigned int read_actlr(void) { return 1; }
#else
static void harden_branch_predictor_bpiall(void) { asm volatile("mcr p15, 0, %0, c7, c5, 6" : : "r"(0) : "memory"); }
static void harden_branch_predictor_iciallu(void) { asm volatile("mcr p15, 0, %0, c7, c5, 0" : : "r"(0) : "memory"); }
static unsigned int read_actlr(void)
{
	unsigned int v;
	asm volatile("mrc p15, 0, %0, c1, c0, 1" : "=r"(v));
	return v;
}
#endif

// Keeps the implementer and part number and drops variant and revision: 0x413fc0f2 becomes
// 0x4100c0f0, which equals ARM_PART(0xc0f).
constexpr u32 part_of(u32 midr) { return midr & 0xff00fff0u; }
constexpr u32 ARM_PART(u32 part) { return 0x41000000u | part << 4; }
constexpr u32 BRCM_PART(u32 part) { return 0x42000000u | part << 4; }

static void cpu_v7_spectre_v2_init(void)
{
	unsigned int cpu = (unsigned int)smp_processor_id();
	u32 midr = read_cpuid_id(), part = part_of(midr);
	unsigned int state, method = 0;
	void (*fn)(void) = nullptr;
	const char *name = nullptr;

	if (part == ARM_PART(0xc08) || part == ARM_PART(0xc09) || part == ARM_PART(0xc0d) ||
	    part == ARM_PART(0xc0e) || part == ARM_PART(0xd09) || part == ARM_PART(0xd0a)) {
		state = SPECTRE_MITIGATED, method = SPECTRE_V2_METHOD_BPIALL;
		fn = harden_branch_predictor_bpiall, name = "BPIALL";
	} else if (part == ARM_PART(0xc0f) || part == BRCM_PART(0x00f)) {
		state = SPECTRE_MITIGATED, method = SPECTRE_V2_METHOD_ICIALLU;
		fn = harden_branch_predictor_iciallu, name = "ICIALLU";
	} else if (part == BRCM_PART(0x100)) {
		state = SPECTRE_UNAFFECTED;
	} else if (part == ARM_PART(0xd07) || part == ARM_PART(0xd08)) {
		// No workaround is selected for these parts, so fn stays null and the system state rises
		// to vulnerable.
		state = SPECTRE_VULNERABLE;
	} else {
		// An unlisted part is judged by its implementer byte alone: 0x41 counts as unaffected,
		// another value as vulnerable.
		state = (midr >> 24) == 0x41 ? SPECTRE_UNAFFECTED : SPECTRE_VULNERABLE;
	}
	// A repeated run on the same CPU keeps the installed function and does not print again.
	if (fn && !per_cpu(harden_branch_predictor_fn, cpu)) {
		per_cpu(harden_branch_predictor_fn, cpu) = fn;
		pr_info("CPU%u: Spectre v2: using %s workaround\n", cpu, name);
	}
	spectre_v2_update_state(state, method);
}

static void cpu_v7_spectre_bhb_init(void)
{
	unsigned int cpu = (unsigned int)smp_processor_id();
	u32 part = part_of(read_cpuid_id());
	unsigned int method, state;

	if (part == ARM_PART(0xd09) || part == ARM_PART(0xd0a))
		method = SPECTRE_V2_METHOD_BPIALL;
	else if (part == ARM_PART(0xc0f) || part == ARM_PART(0xd07) || part == ARM_PART(0xd08) ||
		 part == BRCM_PART(0x00f))
		method = SPECTRE_V2_METHOD_LOOP8;
	else {
		spectre_v2_update_state(SPECTRE_UNAFFECTED, 0);
		return;
	}
	// An earlier CPU already switched the vectors to this method, so nothing is left to install.
	if (spectre_bhb_method == method) {
		state = SPECTRE_MITIGATED;
	} else if (spectre_bhb_method) {
		pr_err("CPU%u: Spectre BHB: method disagreement, system vulnerable\n", cpu);
		state = SPECTRE_VULNERABLE;
		method = 0;
	} else if (spectre_bhb_update_vectors(method) == SPECTRE_VULNERABLE) {
		state = SPECTRE_VULNERABLE;
		method = 0;
	} else {
		pr_info("CPU%u: Spectre BHB: enabling %s workaround for all CPUs\n", cpu,
			method == SPECTRE_V2_METHOD_LOOP8 ? "loop" : "BPIALL");
		// Recorded only after the vectors were updated; after a failure it stays 0 and the next
		// CPU tries again.
		spectre_bhb_method = method;
		state = SPECTRE_MITIGATED;
	}
	spectre_v2_update_state(state, method);
}

void cpu_v7_bugs_init(void)
{
	cpu_v7_spectre_v2_init();
	cpu_v7_spectre_bhb_init();
}

void cpu_v7_ca15_ibe(void)
{
	// The variant-2 setup depends on bit 0 of the auxiliary control register. Without it the error
	// is printed once per CPU, and the branch-history step runs either way.
	if (read_actlr() & 1) {
		cpu_v7_spectre_v2_init();
	} else if (!this_cpu_read(spectre_warned)) {
		this_cpu_write(spectre_warned, true);
		pr_err("CPU%u: %s", (unsigned int)smp_processor_id(),
		       "Spectre v2: firmware did not set auxiliary control register IBE bit, system vulnerable\n");
	}
	cpu_v7_spectre_bhb_init();
}

KERNEL_END
