// Signal frames in simulated user memory: the classic and real-time
// layouts, the trampoline choice for ARM and Thumb handlers, the restart
// table of interrupted system calls, and what sigreturn refuses.
#include <gtest/gtest.h>
#include <cstdint>
#include "support/signals.h"
#include "asm/signal_frame.h"
#include "asm/ptrace.h"
#include "asm/thread_info.h"
#include "morva/signal.h"
#include "morva/sched.h"
#include "morva/errno.h"

using namespace kernel;

namespace {

// Raises signals on the current task, lets do_work_pending build the handler's frame in simulated
// user memory, and checks that memory and the registers word by word. The fixture maps the user
// stack, swaps in a private kernel stack and saves the two signal actions the tests change;
// TearDown puts the stack and actions back. A round installs a handler, sends the signal and calls
// do_work_pending, in that order; the sigreturn test then damages the frame and returns through
// it. Delivery leaves the signal blocked, so the blocked mask is emptied before the next round.
constexpr u32 STACK_BASE = 0x10000, STACK_TOP = 0x20000;

u32 peek(u32 addr)
{
	// Preset so that a peek which copies nothing yields a value that no test expects, rather than
	// a plausible zero.
	u32 v = 0xdeadbeef;
	board::user_peek(addr, &v, sizeof v);
	return v;
}

void poke(u32 addr, u32 v) { board::user_poke(addr, &v, sizeof v); }

// A kernel stack for the test's task while it plays a user task: sigreturn
// reads the user stack pointer from the frame at its top.
alignas(THREAD_SIZE) unsigned char kstack[THREAD_SIZE];

class Frames : public ::testing::Test {
protected:
	morva_test::as_user_task user;
	k_sigaction saved[3];
	void *saved_stack = nullptr;
	void SetUp() override
	{
		saved_stack = get_current()->stack;
		get_current()->stack = kstack;
		board::user_reset();
		board::user_map(STACK_BASE, STACK_TOP - STACK_BASE, board::uprot::read_write);
		// The result is dropped here: the call comes first because the layout test reads
		// signal_return_offset and sigreturn_codes directly.
		get_signal_page();
		saved[0] = get_current()->sighand->action[SIGUSR1 - 1];
		saved[1] = get_current()->sighand->action[SIGUSR2 - 1];
		// With no alternate signal stack the frame is placed below ARM_sp, which is what the
		// expected addresses assume.
		get_current()->sas_ss_size = 0;
		kernel::sigset_t none = {{0, 0}};
		get_current()->blocked = none;
	}
	void TearDown() override
	{
		get_current()->stack = saved_stack;
		get_current()->sighand->action[SIGUSR1 - 1] = saved[0];
		get_current()->sighand->action[SIGUSR2 - 1] = saved[1];
		// Drains what a test left behind, so that the next one does not count or deliver it.
		morva_test::take_signals();
		kernel::sigset_t none = {{0, 0}};
		get_current()->blocked = none;
		clear_tsk_thread_flag(get_current(), TIF_RESTORE_SIGMASK);
	}
	static pt_regs user_regs(unsigned long pc, bool thumb = false)
	{
		pt_regs r = {};
		// Each register gets its own value, so a register saved or restored in the wrong slot
		// shows up.
		for (int i = 0; i < 13; i++)
			r.uregs[i] = 0x1000 + (unsigned long)i;
		r.ARM_sp = STACK_TOP;
		r.ARM_lr = 0x4444;
		r.ARM_pc = pc;
		r.ARM_cpsr = USR_MODE | (thumb ? PSR_T_BIT : 0);
		// A restarted call gets its first argument back from here, since by then r0 holds the
		// error code.
		r.ARM_ORIG_r0 = 0x1000;
		return r;
	}
	static void catch_with(int sig, unsigned long handler, unsigned long flags)
	{
		// Signal numbers start at 1 and the action array at 0. The null restorer leaves the return
		// address to the kernel's own trampolines.
		get_current()->sighand->action[sig - 1] = {reinterpret_cast<void *>(handler), flags, nullptr, {{0, 0}}};
	}
};

TEST_F(Frames, ClassicAndRealtimeLayouts)
{
	struct {
		unsigned long handler, flags;
		unsigned long size, retcode_off;
		unsigned int index;
		bool thumb;
	} cases[] = {
		{0x8000, 0, 760, 0x2e8, 0, false},
		{0x8001, 0, 760, 0x2e8, 2, true},
		{0x8000, SA_SIGINFO, 888, 0x368, 3, false},
		{0x8001, SA_SIGINFO, 888, 0x368, 5, true},
	};
	for (auto &c : cases) {
		catch_with(SIGUSR1, c.handler, c.flags);
		ASSERT_EQ(send_sig_info(SIGUSR1, INFO_FROM_KERNEL, get_current()), 0);
		pt_regs r = user_regs(0x9000);
		EXPECT_EQ(do_work_pending(&r, _TIF_SIGPENDING, 0), 0);
		// The frame is rounded down to 8 bytes: 0x20000 - 760 gives 0x1fd08 and 0x20000 - 888
		// gives 0x1fc88, both already aligned.
		u32 frame = (u32)((STACK_TOP - c.size) & ~7ul);
		EXPECT_EQ(r.ARM_sp, frame);
		EXPECT_EQ(r.ARM_pc, c.handler);
		EXPECT_EQ(r.ARM_r0, (unsigned long)SIGUSR1);
		EXPECT_EQ(!!(r.ARM_cpsr & PSR_T_BIT), c.thumb);
		EXPECT_EQ(r.ARM_cpsr & MODE_MASK, (unsigned long)USR_MODE);
		// Bit 0 of lr selects Thumb state on return, so it is set for a Thumb handler, on top of
		// the trampoline's word offset.
		EXPECT_EQ(r.ARM_lr, signal_return_offset + 4 * c.index + (c.thumb ? 1 : 0)) << "trampoline " << c.index;
		EXPECT_EQ(peek(frame + c.retcode_off), (u32)sigreturn_codes[c.index]);
		EXPECT_EQ(peek(frame + c.retcode_off + 4), (u32)sigreturn_codes[c.index + 1]);
		// The real-time frame puts 0x80 bytes of siginfo before the ucontext; the rest matches the
		// classic frame, hence 888 - 760 = 128 and 0x368 - 0x2e8 = 0x80.
		u32 uc = frame + (c.flags & SA_SIGINFO ? 0x80 : 0);
		EXPECT_EQ(peek(uc), c.flags & SA_SIGINFO ? 0u : 0x5ac3c35au) << "uc_flags";
		EXPECT_EQ(peek(uc + 0xe8), 0x56465001u) << "VFP magic";
		EXPECT_EQ(peek(uc + 0xec), 288u) << "VFP record size";
		// The marker follows the VFP record directly: 0xe8 + 288 = 0x208.
		EXPECT_EQ(peek(uc + 0x208), 0u) << "end marker";
		// The machine context starts at uc + 0x14 with three words before r0, so register n is
		// word 3 + n: r0 at 12 bytes, pc at word 18 and the status at word 19.
		EXPECT_EQ(peek(uc + 0x14 + 12), 0x1000u) << "saved r0";
		EXPECT_EQ(peek(uc + 0x14 + 4 * 18), 0x9000u) << "saved pc";
		if (c.flags & SA_SIGINFO) {
			EXPECT_EQ(r.ARM_r1, frame);
			EXPECT_EQ(r.ARM_r2, uc);
			EXPECT_EQ(peek(frame), (u32)SIGUSR1) << "siginfo signo";
			EXPECT_EQ(peek(frame + 8), (u32)SI_FROM_KERNEL);
			EXPECT_EQ(peek(frame + 124), 0u) << "the expansion is zero";
		}
		EXPECT_TRUE(sigismember(&get_current()->blocked, SIGUSR1)) << "blocked during its handler";
		kernel::sigset_t none = {{0, 0}};
		get_current()->blocked = none;
	}
}

// What an interrupted system call becomes, with and without a handler.
TEST_F(Frames, RestartTable)
{
	// With a handler, -512 restarts only under SA_RESTART, -513 restarts even without it, and -514
	// and -516 become -EINTR despite it. A restart through a handler saves pc - 4, 0x9000 to
	// 0x8ffc, so that the call instruction runs again after sigreturn. Without a handler pc stays
	// and the result, 1 or -1, asks the caller to reissue the call. An ordinary error such as -4
	// passes through unchanged.
	struct {
		int ret;
		bool handler;
		unsigned long flags;
		int result;            // do_work_pending's
		unsigned long r0, pc;  // after: as returned to (no handler) or saved in the frame
	} cases[] = {
		{-512, true, 0, 0, (unsigned long)-EINTR, 0x9000},
		{-512, true, SA_RESTART, 0, 0x1000, 0x8ffc},
		{-513, true, 0, 0, 0x1000, 0x8ffc},
		{-514, true, SA_RESTART, 0, (unsigned long)-EINTR, 0x9000},
		{-516, true, SA_RESTART, 0, (unsigned long)-EINTR, 0x9000},
		{-512, false, 0, 1, 0x1000, 0x9000},
		{-514, false, 0, 1, 0x1000, 0x9000},
		{-516, false, 0, -1, 0x1000, 0x9000},
		{-4, false, 0, 0, (unsigned long)-4, 0x9000},
	};
	for (auto &c : cases) {
		pt_regs r = user_regs(0x9000);
		r.ARM_r0 = (unsigned long)c.ret;
		if (c.handler) {
			catch_with(SIGUSR2, 0x8000, c.flags);
			ASSERT_EQ(send_sig_info(SIGUSR2, INFO_FROM_KERNEL, get_current()), 0);
		} else {
			set_tsk_thread_flag(get_current(), TIF_SIGPENDING); // nothing to deliver
		}
		// The last argument is 1 here because the work follows a system call; the other tests pass
		// 0, and r0 is then not examined as a restart code.
		EXPECT_EQ(do_work_pending(&r, _TIF_SIGPENDING, 1), c.result) << c.ret;
		if (c.handler) {
			// None of the flags is SA_SIGINFO, so the classic frame size applies and the machine
			// context lies at 0x1fd08 + 0x14.
			u32 sc = (u32)((STACK_TOP - 760) & ~7ul) + 0x14;
			EXPECT_EQ(peek(sc + 12), (u32)c.r0) << c.ret << " " << c.flags;
			EXPECT_EQ(peek(sc + 4 * 18), (u32)c.pc) << c.ret << " " << c.flags;
		} else {
			EXPECT_EQ(r.ARM_r0, c.r0) << c.ret;
			EXPECT_EQ(r.ARM_pc, c.pc) << c.ret;
		}
		kernel::sigset_t none = {{0, 0}};
		get_current()->blocked = none;
	}
}

// sigreturn gives back the interrupted state, and refuses a misaligned
// stack, a bad VFP record and a status that is not a user one.
TEST_F(Frames, Sigreturn)
{
	struct {
		bool rt;
		int damage; // 0 none, 1 misaligned sp, 2 VFP magic, 3 VFP size, 4 SVC status, 5 IRQs masked,
			    // 6 no mode (bit 4 clear)
	} cases[] = {{false, 0}, {true, 0}, {false, 1}, {true, 1}, {false, 2}, {true, 3}, {false, 4}, {true, 5}, {true, 6}};
	for (auto &c : cases) {
		catch_with(SIGUSR1, 0x8000, c.rt ? SA_SIGINFO : 0);
		ASSERT_EQ(send_sig_info(SIGUSR1, INFO_FROM_KERNEL, get_current()), 0);
		pt_regs before = user_regs(0x9000);
		// This must be a reference into the kernel stack, not a local copy, because sigreturn
		// finds the user stack pointer there.
		pt_regs &r = *task_pt_regs(get_current());
		r = before;
		ASSERT_EQ(do_work_pending(&r, _TIF_SIGPENDING, 0), 0);
		// Taken before the switch, since the misalignment case moves ARM_sp away from the frame.
		u32 uc = (u32)r.ARM_sp + (c.rt ? 0x80 : 0);
		switch (c.damage) {
		case 1: r.ARM_sp += 4; break;
		case 2: poke(uc + 0xe8, 0x56465002); break;
		case 3: poke(uc + 0xec, 284); break;
		case 4: poke(uc + 0x14 + 4 * 19, 0x13); break;
		case 5: poke(uc + 0x14 + 4 * 19, USR_MODE | PSR_I_BIT); break;
		case 6: poke(uc + 0x14 + 4 * 19, 0); break;
		}
		// Empties the record first, so that what is taken after the call comes from sigreturn
		// alone.
		morva_test::take_signals();
		long ret = c.rt ? sys_rt_sigreturn(&r) : sys_sigreturn(&r);
		morva_test::taken_signals t = morva_test::take_signals();
		if (!c.damage) {
			// The call returns the saved r0, because the system-call exit stores the result into
			// r0 and would otherwise overwrite the restored value.
			EXPECT_EQ(ret, 0x1000);
			for (int i = 0; i < 16; i++)
				EXPECT_EQ(r.uregs[i], before.uregs[i]) << i;
			EXPECT_EQ(r.ARM_cpsr, before.ARM_cpsr);
			EXPECT_FALSE(sigismember(&get_current()->blocked, SIGUSR1)) << "the saved mask is back";
			EXPECT_EQ(t.count, 0);
		} else {
			EXPECT_EQ(ret, 0) << c.damage;
			EXPECT_EQ(t.sig, SIGSEGV) << c.damage;
		}
		// Checked after refusals too: a status rejected in the frame must not reach the registers.
		EXPECT_EQ(r.ARM_cpsr & (MODE_MASK | PSR_I_BIT), (unsigned long)USR_MODE) << "always a user status";
		EXPECT_EQ(get_current()->restart_block.fn, do_no_restart_syscall);
		kernel::sigset_t none = {{0, 0}};
		get_current()->blocked = none;
	}
}

TEST(SignalPage, TrampolinesAtTheChosenOffset)
{
	struct page *page = get_signal_page();
	ASSERT_NE(page, nullptr);
	EXPECT_EQ(get_signal_page(), page) << "one page for every process";
	// The offset lies in 0x200 to 0x9ff on a word boundary, so word 0 of the page is outside the
	// trampolines.
	EXPECT_GE(signal_return_offset, 0x200u);
	EXPECT_LT(signal_return_offset, 0x200u + 0x800u);
	EXPECT_EQ(signal_return_offset % 4, 0u);
	const u32 *words = static_cast<const u32 *>(page_address(page));
	EXPECT_EQ(words[0], 0xe7fddef1u);
	// Words 0, 3 and 5 from the offset are the starts that ClassicAndRealtimeLayouts expects for
	// ARM classic, ARM real-time and Thumb real-time handlers.
	EXPECT_EQ(words[signal_return_offset / 4], 0xe3a07077u);
	EXPECT_EQ(words[signal_return_offset / 4 + 3], 0xe3a070adu);
	EXPECT_EQ(words[signal_return_offset / 4 + 5], 0xdf0027adu);
}

} // namespace
