// VFP state on the board: probing, lazy switching through the thread
// notifier, the trap handler's first-use loads and bounces, fork, exec and
// exit, signal-frame copies and kernel-mode NEON. The hosted unit has a
// register file per board CPU that counts its state loads and saves.
#include <gtest/gtest.h>

#include <string>

#include "arch/logcap.h"
#include "board/board.h"
#include "support/signals.h"
#include "vfp_emulate_support.h"
#include "asm/fpstate.h"
#include "asm/neon.h"
#include "asm/procinfo.h"
#include "asm/ptrace.h"
#include "asm/setup.h"
#include "asm/thread_info.h"
#include "asm/traps.h"
#include "morva/errno.h"
#include "morva/notifier.h"
#include "morva/smp.h"

namespace k = kernel;
using namespace vfptest;

namespace {

constexpr u32 EN = FPEXC_EN;
// vadd.f32 s0, s1, s2, as a user program would trap with it.
constexpr u32 VADD_S0 = 0xee300a81;

bool logged(const std::string &needle)
{
	for (const std::string &l : logcap::lines())
		if (l.find(needle) != std::string::npos)
			return true;
	return false;
}

k::pt_regs user_regs()
{
	k::pt_regs r{};
	r.ARM_cpsr = USR_MODE;
	r.ARM_pc = 0x10000;
	return r;
}

void notify(unsigned long event, k::thread_info *ti)
{
	k::atomic_notifier_call_chain(&k::thread_notify_head, event, ti);
}

k::hosted_vfp_unit *unit() { return k::hosted_vfp_this_cpu(); }

// The current thread traps on its first VFP instruction.
int first_use()
{
	k::pt_regs regs = user_regs();
	return k::vfp_support_entry(&regs, VADD_S0);
}

class VfpState : public ::testing::Test {
protected:
	board::machine machine;
	void SetUp() override
	{
		// Probing registers the hooks and the notifier once per program.
		static bool probed;
		if (!probed) {
			probed = true;
			logcap::reset();
			// The board's cores are ARMv7, as setup_processor records.
			k::__cpu_architecture = CPU_ARCH_ARMv7;
			// The probe enables the unit on every CPU by cross-CPU calls.
			k::call_function_init();
			k::vfp_init();
			init_log_ok = logged("VFP support v0.3: implementor 41 architecture 2 part 30 variant 7 rev 5");
			for (int cpu = 0; cpu < 4; cpu++)
				board::run_on(cpu, [cpu] { cpacr[cpu] = k::hosted_vfp_this_cpu()->cpacr; });
		}
		k::hosted_vfp_reset();
		for (unsigned int c = 0; c < 4; c++)
			k::vfp_current_hw_state[c] = nullptr;
	}
	static bool init_log_ok;
	static u32 cpacr[4];
};
bool VfpState::init_log_ok;
u32 VfpState::cpacr[4];

TEST_F(VfpState, ProbeFindsTheUnitAndItsCapabilities)
{
	EXPECT_TRUE(init_log_ok);
	EXPECT_TRUE(k::have_vfp);
	EXPECT_EQ(k::VFP_arch, 2u);
	const unsigned int want = HWCAP_VFP | HWCAP_NEON | HWCAP_VFPv3 | HWCAP_VFPD32 | HWCAP_VFPv4;
	EXPECT_EQ(k::elf_hwcap & want, want);
	EXPECT_EQ(k::elf_hwcap & HWCAP_VFPv3D16, 0u);
	// Every online CPU got coprocessor access.
	for (int cpu = 0; cpu < 4; cpu++)
		EXPECT_EQ(cpacr[cpu] & (0xfu << 20), 0xfu << 20) << cpu;
}

TEST_F(VfpState, CapabilityBitsFromTheFeatureRegisters)
{
	const struct {
		u32 mvfr0, mvfr1, isar6;
		unsigned int caps;
	} cases[] = {
		{0x10110222, 0x11111111, 0, HWCAP_NEON | HWCAP_VFPv3 | HWCAP_VFPD32 | HWCAP_VFPv4},
		{0x10110221, 0x00000000, 0, HWCAP_VFPv3 | HWCAP_VFPv3D16},
		{0x10110121, 0x00000000, 0, HWCAP_VFPv3 | HWCAP_VFPv3D16}, // single precision version 3 only
		{0x10110111, 0x00011100, 0, HWCAP_NEON},                   // version 2 registers
		{0x10110222, 0x13211111, 0, HWCAP_NEON | HWCAP_VFPv3 | HWCAP_VFPD32 | HWCAP_VFPv4 | HWCAP_ASIMDHP | HWCAP_FPHP},
		{0x10110222, 0x11111111, 0x01100110,
		 HWCAP_NEON | HWCAP_VFPv3 | HWCAP_VFPD32 | HWCAP_VFPv4 | HWCAP_ASIMDDP | HWCAP_ASIMDFHM | HWCAP_ASIMDBF16 |
			 HWCAP_I8MM},
	};
	for (const auto &c : cases)
		EXPECT_EQ(k::vfp_hwcaps(c.mvfr0, c.mvfr1, c.isar6), c.caps) << std::hex << c.mvfr0 << " " << c.mvfr1;
}

// Switched out and back on one CPU with nobody else using the unit: the
// state is still live, the trap costs no load.
TEST_F(VfpState, SwitchOutAndBackOnOneCpuNeedsNoReload)
{
	board::run_on(1, [] {
		k::thread_info *me = k::current_thread_info();
		k::thread_info other{};
		notify(THREAD_NOTIFY_FLUSH, me);

		ASSERT_EQ(first_use(), 0);
		EXPECT_EQ(unit()->loads, 1u);
		EXPECT_TRUE(unit()->fpexc & EN);
		set_dreg(0, 0x1234);

		notify(THREAD_NOTIFY_SWITCH, &other); // saves the owner: the unit was enabled
		EXPECT_EQ(unit()->saves, 1u);
		EXPECT_FALSE(unit()->fpexc & EN);
		EXPECT_EQ(me->vfpstate.fpregs[0], 0x1234u);
		notify(THREAD_NOTIFY_SWITCH, me);     // the unit was off: nothing saved
		EXPECT_EQ(unit()->saves, 1u);

		ASSERT_EQ(first_use(), 0);
		EXPECT_EQ(unit()->loads, 1u) << "the state was still live";
		EXPECT_TRUE(unit()->fpexc & EN);
		EXPECT_EQ(dreg(0), 0x1234u);
	});
}

// A thread whose record names another CPU, or whose CPU's owner pointer
// still names it after it ran elsewhere, loads its record.
TEST_F(VfpState, AMigratedThreadLoadsItsRecord)
{
	board::run_on(2, [] {
		k::thread_info *me = k::current_thread_info();
		notify(THREAD_NOTIFY_FLUSH, me);
		me->vfpstate.fpregs[5] = 0xfeed;

		// Last live on CPU 1; CPU 1's owner still points here.
		me->vfpstate.cpu = 1;
		k::vfp_current_hw_state[1] = &me->vfpstate;
		set_dreg(5, 0xdead);
		ASSERT_EQ(first_use(), 0);
		EXPECT_EQ(unit()->loads, 1u);
		EXPECT_EQ(dreg(5), 0xfeedu);
		EXPECT_EQ(me->vfpstate.cpu, 2u);
		EXPECT_EQ(k::vfp_current_hw_state[2], &me->vfpstate);

		// It ran on CPU 1 since (record says 1) while CPU 2's owner still
		// names it: CPU 2's registers are stale.
		notify(THREAD_NOTIFY_SWITCH, me);
		me->vfpstate.cpu = 1;
		me->vfpstate.fpregs[5] = 0xbeef;
		ASSERT_EQ(first_use(), 0);
		EXPECT_EQ(unit()->loads, 2u);
		EXPECT_EQ(dreg(5), 0xbeefu);
	});
}

TEST_F(VfpState, ForkCopiesTheSynchronisedState)
{
	board::run_on(1, [] {
		k::thread_info *me = k::current_thread_info();
		notify(THREAD_NOTIFY_FLUSH, me);
		ASSERT_EQ(first_use(), 0);
		set_dreg(3, 0x3333); // only in the hardware so far
		unit()->fpscr = 0x03000000;

		k::thread_info child{};
		notify(THREAD_NOTIFY_COPY, &child);
		EXPECT_EQ(child.vfpstate.fpregs[3], 0x3333u);
		EXPECT_EQ(child.vfpstate.fpscr, 0x03000000u);
		EXPECT_EQ(child.vfpstate.cpu, 4u) << "live nowhere";
		EXPECT_EQ(k::vfp_current_hw_state[1], &me->vfpstate) << "the parent keeps the unit";
		EXPECT_TRUE(unit()->fpexc & EN);
	});
}

TEST_F(VfpState, ExecStartsCleanAndExitReleasesTheUnit)
{
	board::run_on(1, [] {
		k::thread_info *me = k::current_thread_info();
		notify(THREAD_NOTIFY_FLUSH, me);
		ASSERT_EQ(first_use(), 0);
		set_dreg(7, 7);
		unit()->fpscr = FPSCR_IOC;

		notify(THREAD_NOTIFY_FLUSH, me);
		EXPECT_EQ(k::vfp_current_hw_state[1], nullptr);
		EXPECT_FALSE(unit()->fpexc & EN);
		for (u64 d : me->vfpstate.fpregs)
			EXPECT_EQ(d, 0u);
		EXPECT_EQ(me->vfpstate.fpexc, EN);
		EXPECT_EQ(me->vfpstate.fpscr, 0u);
		EXPECT_EQ(me->vfpstate.cpu, 4u);
		ASSERT_EQ(first_use(), 0);
		EXPECT_EQ(dreg(7), 0u);
		EXPECT_EQ(unit()->fpscr, 0u);

		notify(THREAD_NOTIFY_EXIT, me);
		EXPECT_EQ(k::vfp_current_hw_state[1], nullptr);
	});
}

TEST_F(VfpState, SignalFramesRoundTrip)
{
	board::run_on(1, [] {
		k::thread_info *me = k::current_thread_info();
		notify(THREAD_NOTIFY_FLUSH, me);
		ASSERT_EQ(first_use(), 0);
		set_dreg(31, 0x3131);
		const u32 vector_mode = (3u << FPSCR_LENGTH_BIT) | (3u << FPSCR_STRIDE_BIT) | FPSCR_ROUND_TOZERO;
		unit()->fpscr = vector_mode;

		k::user_vfp ufp{};
		k::user_vfp_exc exc{};
		EXPECT_EQ(k::vfp_preserve_user_clear_hwstate(&ufp, &exc), 0);
		EXPECT_EQ(ufp.fpregs[31], 0x3131u);
		EXPECT_EQ(ufp.fpscr, vector_mode);
		EXPECT_TRUE(exc.fpexc & EN);
		// The handler runs scalar, from the record.
		EXPECT_EQ(me->vfpstate.fpscr, (u32)FPSCR_ROUND_TOZERO);
		EXPECT_EQ(me->vfpstate.cpu, 4u);
		ASSERT_EQ(first_use(), 0);
		EXPECT_EQ(unit()->loads, 2u);
		EXPECT_EQ(unit()->fpscr, (u32)FPSCR_ROUND_TOZERO);

		// The handler changed things; sigreturn brings the frame back with
		// the unit enabled and no pending bounce.
		set_dreg(31, 0);
		exc.fpexc = FPEXC_EX | FPEXC_FP2V;
		EXPECT_EQ(k::vfp_restore_user_hwstate(&ufp, &exc), 0);
		EXPECT_EQ(me->vfpstate.fpexc, EN);
		ASSERT_EQ(first_use(), 0);
		EXPECT_EQ(dreg(31), 0x3131u);
		EXPECT_EQ(unit()->fpscr, vector_mode);
	});
}

// A synchronous bounce of a two-element vector whose elements overflow and
// are invalid, with both traps enabled: one SIGFPE, code 7 (invalid wins).
TEST_F(VfpState, BouncedExceptionsRaiseTheirSignal)
{
	board::run_on(1, [] {
		morva_test::as_user_task user;
		k::thread_info *me = k::current_thread_info();
		notify(THREAD_NOTIFY_FLUSH, me);
		ASSERT_EQ(first_use(), 0);

		// S8, S9 = S16, S17 * S24, S25: max * 2 and 0 * inf.
		const u32 vmul = CP10 | fop_bits(FMUL) | sd_field(8) | sn_field(16) | sm_field(24);
		const struct {
			const char *what;
			u32 traps;
			int signals, code;
			u32 flags;
		} cases[] = {
			{"overflow and invalid trapped", FPSCR_OFE | FPSCR_IOE, 1, FPE_FLTINV, FPSCR_OFC | FPSCR_IXC | FPSCR_IOC},
			{"only overflow trapped", FPSCR_OFE, 1, FPE_FLTOVF, FPSCR_OFC | FPSCR_IXC | FPSCR_IOC},
			{"nothing trapped", 0, 0, 0, FPSCR_OFC | FPSCR_IXC | FPSCR_IOC},
		};
		for (const auto &c : cases) {
			morva_test::take_signals();
			set_sreg(16, 0x7f7fffff);
			set_sreg(24, 0x40000000);
			set_sreg(17, 0);
			set_sreg(25, 0x7f800000);
			unit()->fpscr = (1u << FPSCR_LENGTH_BIT) | c.traps;
			unit()->fpexc = EN | FPEXC_DEX;
			k::pt_regs regs = user_regs();
			EXPECT_EQ(k::vfp_support_entry(&regs, vmul), 0) << c.what;
			EXPECT_EQ(regs.ARM_pc, 0x10004u) << c.what;
			morva_test::taken_signals sent = morva_test::take_signals();
			EXPECT_EQ(sent.count, c.signals) << c.what;
			if (c.signals) {
				EXPECT_EQ(sent.sig, SIGFPE) << c.what;
				EXPECT_EQ(sent.code, c.code) << c.what;
				EXPECT_EQ(sent.addr, 0x10000u) << c.what;
			}
			EXPECT_EQ(unit()->fpscr & FPSCR_CUMULATIVE, c.flags) << c.what;
			EXPECT_EQ(sreg(8), 0x7f800000u) << c.what;
			EXPECT_EQ(sreg(9), 0x7fc00000u) << c.what;
			EXPECT_EQ(unit()->fpexc & (FPEXC_DEX | FPEXC_EX), 0u) << c.what;
		}

		// Inexact alone, trapped: code 6.
		morva_test::take_signals();
		set_sreg(1, f2u(1.0f));
		set_sreg(2, f2u(0x1p-30f));
		unit()->fpscr = FPSCR_IXE;
		unit()->fpexc = EN | FPEXC_DEX;
		k::pt_regs regs = user_regs();
		EXPECT_EQ(k::vfp_support_entry(&regs, VADD_S0), 0);
		morva_test::taken_signals sent = morva_test::take_signals();
		EXPECT_EQ(sent.count, 1);
		EXPECT_EQ(sent.code, FPE_FLTRES);

		// A comparison's result replaces N Z C V.
		set_sreg(1, f2u(2.0f));
		set_sreg(3, f2u(2.0f));
		unit()->fpscr = FPSCR_N | FPSCR_V | (1u << FPSCR_LENGTH_BIT);
		unit()->fpexc = EN | FPEXC_DEX;
		const u32 vcmp = CP10 | ext_bits(FCMP) | sd_field(1) | sm_field(3);
		regs = user_regs();
		EXPECT_EQ(k::vfp_support_entry(&regs, vcmp), 0);
		EXPECT_EQ(unit()->fpscr & FPSCR_NZCV, FPSCR_Z | FPSCR_C);
	});
}

// An asynchronous bounce: FPINST excepted (with the remaining vector
// iterations in VECITR), FPINST2 was pending; the trigger runs again.
TEST_F(VfpState, AsynchronousBounceEmulatesBothPendingInstructions)
{
	board::run_on(1, [] {
		k::thread_info *me = k::current_thread_info();
		notify(THREAD_NOTIFY_FLUSH, me);
		ASSERT_EQ(first_use(), 0);
		for (unsigned int r = 0; r < 32; r++)
			set_sreg(r, f2u((float)r));
		// S10 = S18 + S26, the excepting iteration and none after it
		// (VECITR 7), then S1 = S2 * S3.
		unit()->fpinst = CP10 | fop_bits(FADD) | sd_field(10) | sn_field(18) | sm_field(26);
		unit()->fpinst2 = CP10 | fop_bits(FMUL) | sd_field(1) | sn_field(2) | sm_field(3);
		unit()->fpscr = 3u << FPSCR_LENGTH_BIT;
		unit()->fpexc = EN | FPEXC_EX | FPEXC_FP2V | (7u << FPEXC_LENGTH_BIT);
		k::pt_regs regs = user_regs();
		EXPECT_EQ(k::vfp_support_entry(&regs, VADD_S0), 0);
		EXPECT_EQ(regs.ARM_pc, 0x10000u) << "the trigger runs again";
		EXPECT_EQ(sreg(10), f2u(44.0f));
		EXPECT_EQ(sreg(11), f2u(11.0f)) << "no iteration after the excepting one";
		EXPECT_EQ(sreg(1), f2u(6.0f));
		EXPECT_EQ(unit()->fpscr, 3u << FPSCR_LENGTH_BIT) << "LEN is the program's";
		EXPECT_EQ(unit()->fpexc & (FPEXC_EX | FPEXC_FP2V), 0u);

		// VECITR 0: the excepting iteration and one more.
		for (unsigned int r = 0; r < 32; r++)
			set_sreg(r, f2u((float)r));
		unit()->fpexc = EN | FPEXC_EX | (0u << FPEXC_LENGTH_BIT);
		regs = user_regs();
		EXPECT_EQ(k::vfp_support_entry(&regs, VADD_S0), 0);
		EXPECT_EQ(sreg(10), f2u(44.0f));
		EXPECT_EQ(sreg(11), f2u(46.0f));
		EXPECT_EQ(sreg(12), f2u(12.0f));
		EXPECT_EQ(sreg(1), f2u(1.0f)) << "no second instruction without FP2V";
	});
}

TEST_F(VfpState, TrapsThatAreNotTheUnits)
{
	board::run_on(1, [] {
		morva_test::as_user_task user;
		k::thread_info *me = k::current_thread_info();
		notify(THREAD_NOTIFY_FLUSH, me);
		ASSERT_EQ(first_use(), 0);
		// Enabled, nothing pending, scalar: a genuinely undefined instruction.
		k::pt_regs regs = user_regs();
		EXPECT_EQ(k::vfp_support_entry(&regs, 0xeeb00a00 | (9u << 16)), -ENOEXEC);
		EXPECT_EQ(regs.ARM_pc, 0x10000u);

		// Kernel mode outside kernel_neon_begin is reported.
		logcap::reset();
		regs.ARM_cpsr = SVC_MODE;
		EXPECT_EQ(k::vfp_support_entry(&regs, VADD_S0), 1);
		EXPECT_TRUE(logged("BUG: unsupported FP instruction in kernel mode"));
		unit()->fpexc = 0;
		EXPECT_EQ(k::vfp_support_entry(&regs, VADD_S0), 1);
		EXPECT_TRUE(logged("BUG: FP instruction issued in kernel mode with FP unit disabled"));

		// An instruction the emulator does not know: the unhandled-bounce
		// report and SIGFPE code 7.
		logcap::reset();
		morva_test::take_signals();
		unit()->fpexc = EN | FPEXC_DEX;
		unit()->fpscr = 1u << FPSCR_LENGTH_BIT;
		regs = user_regs();
		EXPECT_EQ(k::vfp_support_entry(&regs, CP10 | fop_bits(10)), 0);
		EXPECT_TRUE(logged("VFP: Error: unhandled bounce"));
		EXPECT_EQ(morva_test::take_signals().code, FPE_FLTINV);
	});
}

// Kernel-mode NEON saves the thread's live registers and makes it reload.
TEST_F(VfpState, KernelModeNeonLeavesTheThreadsStateIntact)
{
	board::run_on(1, [] {
		k::thread_info *me = k::current_thread_info();
		notify(THREAD_NOTIFY_FLUSH, me);
		ASSERT_EQ(first_use(), 0);
		set_dreg(4, 0x4444);

		k::kernel_neon_begin();
		EXPECT_TRUE(unit()->fpexc & EN);
		EXPECT_EQ(k::vfp_current_hw_state[1], nullptr);
		set_dreg(4, 0xbad); // the kernel's own use
		k::kernel_neon_end();
		EXPECT_FALSE(unit()->fpexc & EN);

		ASSERT_EQ(first_use(), 0);
		EXPECT_EQ(dreg(4), 0x4444u);
		EXPECT_EQ(unit()->loads, 2u);
	});
}

} // namespace
