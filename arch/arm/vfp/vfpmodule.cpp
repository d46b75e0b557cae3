// VFP support: probing the unit, its capability bits, lazy switching of the
// register file between threads, the undefined-instruction handler that
// loads a thread's state on first use or sends bounced instructions to the
// emulator, copies of the state for signal frames, and kernel-mode NEON.
//
// A thread's registers stay in the hardware until another thread uses the
// unit on that CPU. The registers of CPU c hold thread T's values exactly
// when vfp_current_hw_state[c] points at T's record and that record's cpu is
// c; both are always tested together. Each CPU touches only its own entry,
// with bottom halves disabled or from the thread notifier: no locks.
#include "vfp.h"
#include "vfpinstr.h"
#include "asm/neon.h"
#include "asm/procinfo.h"
#include "asm/ptrace.h"
#include "asm/setup.h"
#include "asm/cputype.h"
#include "asm/thread_info.h"
#include "asm/traps.h"
#include "morva/bug.h"
#include "morva/cpuhotplug.h"
#include "morva/errno.h"
#include "morva/init.h"
#include "morva/interrupt.h"
#include "morva/irq_context.h"
#include "morva/notifier.h"
#include "morva/nr_cpus.h"
#include "morva/printk.h"
#include "morva/sched.h"
#include "morva/smp.h"
#include "morva/string.h"

KERNEL_BEGIN

u32 VFP_arch;
bool have_vfp;
struct vfp_hw_state *vfp_current_hw_state[NR_CPUS];

namespace {

constexpr unsigned int VFP_NO_CPU = NR_CPUS;

// The thread's state is in this CPU's registers.
static bool vfp_state_in_hw(unsigned int cpu, struct thread_info *thread)
{
	return thread->vfpstate.cpu == cpu && vfp_current_hw_state[cpu] == &thread->vfpstate;
}

// Forget any copy of the thread's state in this CPU's registers, so the
// record is loaded at its next use.
static void vfp_force_reload(unsigned int cpu, struct thread_info *thread)
{
	if (vfp_state_in_hw(cpu, thread)) {
		fmxr(FPEXC, fmrx(FPEXC) & ~FPEXC_EN);
		vfp_current_hw_state[cpu] = nullptr;
	}
	thread->vfpstate.cpu = VFP_NO_CPU;
}

// exec: a clean state, live nowhere.
static void vfp_thread_flush(struct thread_info *thread)
{
	struct vfp_hw_state *vfp = &thread->vfpstate;
	unsigned int cpu = raw_smp_processor_id();
	if (vfp_current_hw_state[cpu] == vfp)
		vfp_current_hw_state[cpu] = nullptr;
	fmxr(FPEXC, fmrx(FPEXC) & ~FPEXC_EN);

	memset(vfp, 0, sizeof(*vfp));
	vfp->fpexc = FPEXC_EN;
	vfp->fpscr = 0;
	vfp->cpu = VFP_NO_CPU;
}

static void vfp_thread_exit(struct thread_info *thread)
{
	unsigned int cpu = raw_smp_processor_id();
	if (vfp_current_hw_state[cpu] == &thread->vfpstate)
		vfp_current_hw_state[cpu] = nullptr;
}

// fork: the child starts from the parent's current state, live nowhere.
static void vfp_thread_copy(struct thread_info *thread)
{
	struct thread_info *parent = current_thread_info();
	vfp_sync_hwstate(parent);
	thread->vfpstate = parent->vfpstate;
	thread->vfpstate.cpu = VFP_NO_CPU;
}

// On a switch the owner's registers are saved only if the unit is enabled
// (the owner used it since its last save). The owner stays recorded: if it
// runs next on this CPU its first instruction finds the state live. The
// unit is left disabled so the next user traps.
static int vfp_notifier(struct notifier_block *self, unsigned long cmd, void *v)
{
	struct thread_info *thread = (struct thread_info *)v;
	switch (cmd) {
	case THREAD_NOTIFY_SWITCH: {
		u32 fpexc = fmrx(FPEXC);
		unsigned int cpu = raw_smp_processor_id();
		if ((fpexc & FPEXC_EN) && vfp_current_hw_state[cpu]) {
			fmxr(FPEXC, fpexc & ~FPEXC_EX);
			vfp_save_state(vfp_current_hw_state[cpu], fpexc);
		}
		fmxr(FPEXC, fpexc & ~FPEXC_EN);
		break;
	}
	case THREAD_NOTIFY_FLUSH:
		vfp_thread_flush(thread);
		break;
	case THREAD_NOTIFY_EXIT:
		vfp_thread_exit(thread);
		break;
	case THREAD_NOTIFY_COPY:
		vfp_thread_copy(thread);
		break;
	}
	return NOTIFY_DONE;
}

struct notifier_block vfp_notifier_block = {
	.notifier_call = vfp_notifier,
};

static void vfp_raise_sigfpe(int sicode, struct pt_regs *regs)
{
	// Like an undefined instruction (trap 6), but the signal is SIGFPE.
	current->thread.error_code = 0;
	current->thread.trap_no = 6;
	send_sig_fault(SIGFPE, sicode, (void __user *)(instruction_pointer(regs) - 4), current);
}

static void vfp_panic(const char *reason, u32 inst)
{
	pr_err("VFP: Error: %s\n", reason);
	pr_err("VFP: EXC 0x%08x SCR 0x%08x INST 0x%08x\n", (unsigned int)fmrx(FPEXC), (unsigned int)fmrx(FPSCR),
	       (unsigned int)inst);
	for (unsigned int i = 0; i < 32; i += 2)
		pr_err("VFP: s%2u: 0x%08x s%2u: 0x%08x\n", i, (unsigned int)vfp_get_float(i), i + 1,
		       (unsigned int)vfp_get_float(i + 1));
}

// Fold an emulated instruction's flags into FPSCR and signal the ones whose
// trap the program enabled.
static void vfp_raise_exceptions(u32 exceptions, u32 inst, u32 fpscr, struct pt_regs *regs)
{
	if (exceptions == VFP_EXCEPTION_ERROR) {
		vfp_panic("unhandled bounce", inst);
		vfp_raise_sigfpe(FPE_FLTINV, regs);
		return;
	}

	// A comparison's N Z C V replace the old ones.
	if (exceptions & FPSCR_NZCV)
		fpscr &= ~FPSCR_NZCV;
	fpscr |= exceptions;
	fmxr(FPSCR, fpscr);

	// Later rows win.
	int si_code = 0;
	if ((exceptions & FPSCR_DZC) && (fpscr & FPSCR_DZE))
		si_code = FPE_FLTDIV;
	if ((exceptions & FPSCR_IXC) && (fpscr & FPSCR_IXE))
		si_code = FPE_FLTRES;
	if ((exceptions & FPSCR_UFC) && (fpscr & FPSCR_UFE))
		si_code = FPE_FLTUND;
	if ((exceptions & FPSCR_OFC) && (fpscr & FPSCR_OFE))
		si_code = FPE_FLTOVF;
	if ((exceptions & FPSCR_IOC) && (fpscr & FPSCR_IOE))
		si_code = FPE_FLTINV;
	if (si_code)
		vfp_raise_sigfpe(si_code, regs);
}

// Only coprocessor data processing is emulated.
static u32 vfp_emulate_instruction(u32 inst, u32 fpscr, struct pt_regs *regs)
{
	u32 exceptions = VFP_EXCEPTION_ERROR;
	if (inst_cpdo(inst))
		exceptions = inst_cp10(inst) ? vfp_single_cpdo(inst, fpscr) : vfp_double_cpdo(inst, fpscr);
	return exceptions & ~VFP_NAN_FLAG;
}

inline u32 with_vector_length(u32 fpscr, u32 fpexc)
{
	u32 len = (((fpexc & FPEXC_LENGTH_MASK) >> FPEXC_LENGTH_BIT) + 1) & 7;
	return (fpscr & ~FPSCR_LENGTH_MASK) | (len << FPSCR_LENGTH_BIT);
}

// Emulate what the hardware bounced; the frame's pc is past the trigger.
static void vfp_bounce(u32 trigger, u32 fpexc, struct pt_regs *regs)
{
	fmxr(FPEXC, fpexc & ~(FPEXC_EX | FPEXC_DEX | FPEXC_FP2V | FPEXC_VV | FPEXC_TRAP_MASK));
	u32 fpsid = fmrx(FPSID);
	u32 fpscr = fmrx(FPSCR);
	u32 exceptions;

	// The old identification scheme with inexact trapping bounces the
	// trigger itself.
	if ((fpsid & FPSID_ARCH_MASK) == (1u << FPSID_ARCH_BIT) && (fpscr & FPSCR_IXE)) {
		exceptions = vfp_emulate_instruction(trigger, fpscr, regs);
		if (exceptions)
			vfp_raise_exceptions(exceptions, trigger, fpscr, regs);
		return;
	}

	if (fpexc & FPEXC_EX) {
		// Asynchronous: an earlier instruction (in FPINST) excepted; the
		// trigger runs again afterwards.
		regs->ARM_pc -= 4;
		u32 inst = fmrx(FPINST);
		exceptions = vfp_emulate_instruction(inst, with_vector_length(fpscr, fpexc), regs);
		if (exceptions)
			vfp_raise_exceptions(exceptions, inst, fpscr, regs);
		if (!(fpexc & FPEXC_FP2V))
			return;
		// The second instruction sees the flags the first one raised.
		inst = fmrx(FPINST2);
		fpscr = fmrx(FPSCR);
		exceptions = vfp_emulate_instruction(inst, fpscr, regs);
		if (exceptions)
			vfp_raise_exceptions(exceptions, inst, fpscr, regs);
		return;
	}

	if (!(fpexc & FPEXC_DEX)) {
		vfp_panic("unhandled bounce", trigger);
		vfp_raise_sigfpe(FPE_FLTINV, regs);
		return;
	}

	// The remaining iterations of a short vector, or the whole of it.
	u32 emulate_fpscr = (fpexc & FPEXC_VV) ? with_vector_length(fpscr, fpexc) : fpscr;
	exceptions = vfp_emulate_instruction(trigger, emulate_fpscr, regs);
	if (exceptions)
		vfp_raise_exceptions(exceptions, trigger, fpscr, regs);
}

// The probe: reading FPSID traps when there is no unit.
static int vfp_detect(struct pt_regs *regs, unsigned int instr)
{
	VFP_arch = ~0u;
	regs->ARM_pc += 4;
	return 0;
}

struct undef_hook vfp_detect_hook = {
	.instr_mask = 0x0c000e00,
	.instr_val = 0x0c000a00,
	.cpsr_mask = MODE_MASK,
	.cpsr_val = SVC_MODE,
	.fn = vfp_detect,
};

struct undef_hook vfp_support_hook = {
	.instr_mask = 0x0c000e00,
	.instr_val = 0x0c000a00,
	.cpsr_mask = 0,
	.cpsr_val = 0,
	.fn = vfp_support_entry,
};

// Advanced SIMD instructions in ARM and Thumb state.
struct undef_hook neon_support_hook[] = {
	{.instr_mask = 0xfe000000, .instr_val = 0xf2000000, .cpsr_mask = PSR_T_BIT, .cpsr_val = 0,
	 .fn = vfp_support_entry},
	{.instr_mask = 0xff100000, .instr_val = 0xf4000000, .cpsr_mask = PSR_T_BIT, .cpsr_val = 0,
	 .fn = vfp_support_entry},
	{.instr_mask = 0xef000000, .instr_val = 0xef000000, .cpsr_mask = PSR_T_BIT, .cpsr_val = PSR_T_BIT,
	 .fn = vfp_support_entry},
	{.instr_mask = 0xff100000, .instr_val = 0xf9000000, .cpsr_mask = PSR_T_BIT, .cpsr_val = PSR_T_BIT,
	 .fn = vfp_support_entry},
	{.instr_mask = 0xff000800, .instr_val = 0xfc000800, .cpsr_mask = 0, .cpsr_val = 0, .fn = vfp_support_entry},
	{.instr_mask = 0xff000800, .instr_val = 0xfd000800, .cpsr_mask = 0, .cpsr_val = 0, .fn = vfp_support_entry},
	{.instr_mask = 0xff000800, .instr_val = 0xfe000800, .cpsr_mask = 0, .cpsr_val = 0, .fn = vfp_support_entry},
};
static_assert(sizeof(neon_support_hook) / sizeof(neon_support_hook[0]) == 7);

static int vfp_starting_cpu(unsigned int cpu)
{
	vfp_enable(nullptr);
	return 0;
}

static int vfp_dying_cpu(unsigned int cpu)
{
	vfp_current_hw_state[cpu] = nullptr;
	return 0;
}

} // namespace

void vfp_enable(void *info)
{
	set_copro_access(get_copro_access() | CPACC_FULL_CP10_CP11);
}

void vfp_sync_hwstate(struct thread_info *thread)
{
	local_bh_disable();
	unsigned int cpu = raw_smp_processor_id();
	if (vfp_state_in_hw(cpu, thread)) {
		u32 fpexc = fmrx(FPEXC);
		// Save with the unit enabled; the hardware keeps the values.
		fmxr(FPEXC, (fpexc & ~FPEXC_EX) | FPEXC_EN);
		vfp_save_state(&thread->vfpstate, fpexc | FPEXC_EN);
		fmxr(FPEXC, fpexc);
	}
	local_bh_enable();
}

void vfp_flush_hwstate(struct thread_info *thread)
{
	local_bh_disable();
	vfp_force_reload(raw_smp_processor_id(), thread);
	local_bh_enable();
}

int vfp_preserve_user_clear_hwstate(struct user_vfp *ufp, struct user_vfp_exc *ufp_exc)
{
	struct thread_info *thread = current_thread_info();
	struct vfp_hw_state *hwstate = &thread->vfpstate;

	vfp_sync_hwstate(thread);
	memcpy(ufp->fpregs, hwstate->fpregs, sizeof(ufp->fpregs));
	ufp->fpscr = hwstate->fpscr;
	ufp_exc->fpexc = hwstate->fpexc;
	ufp_exc->fpinst = hwstate->fpinst;
	ufp_exc->fpinst2 = hwstate->fpinst2;

	// The handler runs with scalar operations.
	vfp_flush_hwstate(thread);
	hwstate->fpscr &= ~(FPSCR_LENGTH_MASK | FPSCR_STRIDE_MASK);
	return 0;
}

int vfp_restore_user_hwstate(struct user_vfp *ufp, struct user_vfp_exc *ufp_exc)
{
	struct thread_info *thread = current_thread_info();
	struct vfp_hw_state *hwstate = &thread->vfpstate;

	vfp_flush_hwstate(thread);
	memcpy(hwstate->fpregs, ufp->fpregs, sizeof(hwstate->fpregs));
	hwstate->fpscr = ufp->fpscr;

	// The unit is always enabled on the way back; a pending bounce comes
	// back only on the old identification scheme.
	u32 fpexc = ufp_exc->fpexc | FPEXC_EN;
	if ((fmrx(FPSID) & FPSID_ARCH_MASK) != (1u << FPSID_ARCH_BIT))
		fpexc &= ~(FPEXC_EX | FPEXC_FP2V);
	hwstate->fpexc = fpexc;
	hwstate->fpinst = ufp_exc->fpinst;
	hwstate->fpinst2 = ufp_exc->fpinst2;
	return 0;
}

int vfp_support_entry(struct pt_regs *regs, unsigned int trigger)
{
	if (!have_vfp)
		return -ENODEV;

	if (!user_mode(regs)) {
		u32 fpexc = fmrx(FPEXC);
		if (fpexc & FPEXC_EN)
			pr_crit("BUG: unsupported FP instruction in kernel mode\n");
		else
			pr_crit("BUG: FP instruction issued in kernel mode with FP unit disabled\n");
		pr_crit("FPEXC == 0x%08x\n", (unsigned int)fpexc);
		return 1;
	}

	local_bh_disable();
	struct thread_info *ti = current_thread_info();
	u32 fpexc = fmrx(FPEXC);

	if (!(fpexc & FPEXC_EN)) {
		// First use since the last switch: make the thread's state live.
		fmxr(FPEXC, (fpexc & ~FPEXC_EX) | FPEXC_EN);
		unsigned int cpu = raw_smp_processor_id();
		if (vfp_state_in_hw(cpu, ti)) {
			fpexc |= FPEXC_EN;
		} else {
			fpexc = vfp_load_state(&ti->vfpstate);
			vfp_current_hw_state[cpu] = &ti->vfpstate;
			ti->vfpstate.cpu = cpu;
		}
		if (!(fpexc & FPEXC_EX)) {
			// The hardware runs the trapped instruction again.
			fmxr(FPEXC, fpexc);
			local_bh_enable();
			return 0;
		}
		// The restored state had a bounce pending.
	} else if (!(fpexc & (FPEXC_EX | FPEXC_DEX))) {
		u32 fpscr = fmrx(FPSCR);
		if (!(fpscr & FPSCR_IXE)) {
			if (!(fpscr & FPSCR_LENGTH_MASK)) {
				// Enabled and nothing pending: a genuinely undefined
				// instruction.
				local_bh_enable();
				return -ENOEXEC;
			}
			fpexc |= FPEXC_DEX;
		}
	}

	regs->ARM_pc += 4;
	vfp_bounce(trigger, fpexc, regs);
	local_bh_enable();
	return 0;
}

// Kernel code that uses VFP or NEON registers. The current thread's live
// state is saved and the CPU forgets its owner, so the thread reloads its
// registers at its next use.
void kernel_neon_begin(void)
{
	local_bh_disable();
	BUG_ON(in_hardirq());

	struct thread_info *thread = current_thread_info();
	unsigned int cpu = raw_smp_processor_id();
	u32 fpexc = fmrx(FPEXC);
	fmxr(FPEXC, (fpexc & ~FPEXC_EX) | FPEXC_EN);
	if (vfp_state_in_hw(cpu, thread))
		vfp_save_state(&thread->vfpstate, fpexc | FPEXC_EN);
	vfp_current_hw_state[cpu] = nullptr;
}

void kernel_neon_end(void)
{
	fmxr(FPEXC, fmrx(FPEXC) & ~FPEXC_EN);
	local_bh_enable();
}

// Capability bits from the media and VFP feature registers.
unsigned int vfp_hwcaps(u32 mvfr0, u32 mvfr1, u32 isar6)
{
	unsigned int caps = 0;
	if ((mvfr1 & 0x000fff00) == 0x00011100)
		caps |= HWCAP_NEON;
	if (((mvfr0 & MVFR0_DP_MASK) >> MVFR0_DP_BIT) == 2 || ((mvfr0 & MVFR0_SP_MASK) >> MVFR0_SP_BIT) == 2) {
		caps |= HWCAP_VFPv3;
		if ((mvfr0 & MVFR0_A_SIMD_MASK) == 1)
			caps |= HWCAP_VFPv3D16;
		else
			caps |= HWCAP_VFPD32;
	}
	if (((mvfr1 >> 28) & 0xf) == 1)
		caps |= HWCAP_VFPv4;
	if (((mvfr1 >> 20) & 0xf) == 2)
		caps |= HWCAP_ASIMDHP;
	if (((mvfr1 >> 24) & 0xf) == 3)
		caps |= HWCAP_FPHP;
	if (((isar6 >> 4) & 0xf) == 1)
		caps |= HWCAP_ASIMDDP;
	if (((isar6 >> 8) & 0xf) == 1)
		caps |= HWCAP_ASIMDFHM;
	if (((isar6 >> 20) & 0xf) == 1)
		caps |= HWCAP_ASIMDBF16;
	if (((isar6 >> 24) & 0xf) == 1)
		caps |= HWCAP_I8MM;
	return caps;
}

int __init vfp_init(void)
{
	if (cpu_architecture() >= CPU_ARCH_ARMv6)
		on_each_cpu(vfp_enable, nullptr, 1);

	// Reading FPSID traps without a unit; vfp_detect records that.
	register_undef_hook(&vfp_detect_hook);
	barrier();
	u32 vfpsid = fmrx(FPSID);
	barrier();
	unregister_undef_hook(&vfp_detect_hook);

	pr_info("VFP support v0.3: ");
	if (VFP_arch) {
		pr_cont("not present\n");
		return 0;
	}

	if ((read_cpuid_id() & 0x000f0000) == 0x000f0000) {
		// The CPUID identification scheme.
		VFP_arch = (vfpsid & 0x007f0000) >> 16;
		u32 mvfr0 = fmrx(MVFR0), mvfr1 = fmrx(MVFR1);
		unsigned int caps = vfp_hwcaps(mvfr0, mvfr1, read_cpuid_isar6());
		if (caps & HWCAP_NEON) {
			for (auto &hook : neon_support_hook)
				register_undef_hook(&hook);
		}
		elf_hwcap |= caps;
	} else {
		if (vfpsid & (1u << 20)) {
			pr_cont("no double precision support\n");
			return 0;
		}
		VFP_arch = (vfpsid & FPSID_ARCH_MASK) >> FPSID_ARCH_BIT;
	}

	cpuhp_setup_state_nocalls(CPUHP_AP_ARM_VFP_STARTING, "arm/vfp:starting", vfp_starting_cpu, vfp_dying_cpu);

	have_vfp = true;
	register_undef_hook(&vfp_support_hook);
	atomic_notifier_chain_register(&thread_notify_head, &vfp_notifier_block);
	elf_hwcap |= HWCAP_VFP;

	pr_cont("implementor %02x architecture %d part %02x variant %x rev %x\n",
		(unsigned int)((vfpsid & FPSID_IMPLEMENTER_MASK) >> FPSID_IMPLEMENTER_BIT), (int)VFP_arch,
		(unsigned int)((vfpsid & FPSID_PART_MASK) >> FPSID_PART_BIT),
		(unsigned int)((vfpsid & FPSID_VARIANT_MASK) >> FPSID_VARIANT_BIT), (unsigned int)(vfpsid & FPSID_REV_MASK));
	return 0;
}
core_initcall(vfp_init);

KERNEL_END
