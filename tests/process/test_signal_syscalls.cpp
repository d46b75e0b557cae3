// The signal system calls with their user records in simulated user memory:
// kill's targets, sigqueueinfo's code rule and the expansion check, the
// handler and mask calls and their record sizes, sigpending, timed waits
// and the alternate stack.
#include <gtest/gtest.h>
#include <cstdint>
#include <cstring>
#include "process/process_run.h"
#include "morva/signal.h"
#include "morva/sched.h"
#include "morva/sched/signal.h"
#include "morva/errno.h"
#include "morva/guard.h"

namespace {

using namespace kernel;
using morva_test::parked_state;

// These tests drive the signal system calls from inside a process, with their user records held in
// one mapped page at U. put() copies a record into the page, the call gets its address from at(),
// and get() reads back what the call wrote. Input records sit at low offsets and results at higher
// ones, so one call's output does not overwrite its input. Tests that block signals on the current
// task clear its mask before they return.
constexpr u32 U = 0x10000; // a page of user memory for the records

// Nothing checks the offset, so at(PAGE_SIZE) is a deliberate way to name the first address past
// the mapped page.
template <typename T = void> T __user *at(u32 off) { return reinterpret_cast<T __user *>((std::uintptr_t)(U + off)); }

void put(u32 off, const void *p, u32 n) { board::user_poke(U + off, p, n); }
template <typename T> T get(u32 off)
{
	T v{};
	board::user_peek(U + off, &v, sizeof v);
	return v;
}

class SignalCalls : public ::testing::Test {
protected:
	board::machine machine;
	void SetUp() override
	{
		morva_test::ensure_init_process();
		board::user_reset();
		// Exactly one page is mapped, which is what makes at(PAGE_SIZE) fail with -EFAULT in the
		// tests below.
		board::user_map(U, PAGE_SIZE, board::uprot::read_write);
	}
};

TEST_F(SignalCalls, KillTargets)
{
	morva_test::in_process([] {
		// The most negative pid has no positive counterpart, so it cannot name a process group. It
		// is written as a subtraction because the literal 2147483648 does not fit an int.
		EXPECT_EQ(sys_kill(-2147483647 - 1, SIGUSR1), -ESRCH);
		EXPECT_EQ(sys_kill(1, 65), -EINVAL);
		EXPECT_EQ(sys_kill(30000, 0), -ESRCH) << "no such process";
		EXPECT_EQ(sys_kill(get_current()->pid, 0), 0) << "signal 0 probes";
		parked_state st;
		task_struct *t = morva_test::start_parked(&st);
		ASSERT_NE(t, nullptr);
		{
			// The default action of SIGUSR1 ends the process, so a handler goes in first and the
			// signal then stays pending where the test can see it. The table is indexed by signal
			// number minus one, and the inner scope drops the lock before anything is sent.
			spin_guard_irq g(&t->sighand->siglock);
			t->sighand->action[SIGUSR1 - 1].handler = reinterpret_cast<void *>(0x1000);
		}
		EXPECT_EQ(sys_kill(t->pid, SIGUSR1), 0);
		EXPECT_TRUE(sigismember(&t->signal->shared_pending.signal, SIGUSR1)) << "kill targets the process";
		EXPECT_EQ(sys_tkill(t->pid, SIGUSR1), 0);
		EXPECT_TRUE(sigismember(&t->pending.signal, SIGUSR1)) << "tkill targets the thread";
		// The thread exists, but the group id does not match its own, so the pair must not be
		// found.
		EXPECT_EQ(sys_tgkill(t->pid + 1000, t->pid, SIGUSR1), -ESRCH) << "the wrong group";
		EXPECT_EQ(sys_tkill(0, SIGUSR1), -EINVAL);
		EXPECT_EQ(sys_tgkill(0, t->pid, SIGUSR1), -EINVAL);
		// The parked task uses st, so it has to be released before st goes out of scope.
		morva_test::unpark(&st);
	});
}

TEST_F(SignalCalls, QueueinfoCodesAndExpansion)
{
	morva_test::in_process([] {
		task_struct *me = get_current();
		parked_state st;
		task_struct *t = morva_test::start_parked(&st);
		ASSERT_NE(t, nullptr);
		{
			spin_guard_irq g(&t->sighand->siglock);
			t->sighand->action[40 - 1].handler = reinterpret_cast<void *>(0x1000);
		}
		// The self rows send to the current process, so it needs a handler for signal 40 as well
		// as the parked task.
		EXPECT_EQ(morva_test::set_handler(40, 0x1000), 0);
		// SI_USER_CODE, SI_THREAD_KILL and the positive code 3 are refused with -EPERM for another
		// process, while the first two are accepted when a process signals itself. Other negative
		// codes may go to anyone.
		struct {
			int code;
			bool self;
			u8 tail; // a byte of the expansion
			long ret;
		} cases[] = {
			{SI_QUEUE_CODE, false, 0, 0},
			{SI_USER_CODE, false, 0, -EPERM},
			{SI_THREAD_KILL, false, 0, -EPERM},
			{3, false, 0, -EPERM},
			{SI_USER_CODE, true, 0, 0},
			{SI_THREAD_KILL, true, 0, 0},
			{-40, false, 1, -E2BIG},      // unknown layout, a non-zero expansion byte
			{-40, false, 0, 0},           // unknown layout passed through intact
			{SI_QUEUE_CODE, false, 1, 0}, // known layout: the expansion is not read
		};
		for (auto &c : cases) {
			// The user record is 128 bytes. The kernel's structure fills the front and the rest
			// stays zero, apart from byte 100, which the row sets.
			u8 rec[128] = {};
			kernel_siginfo_t info = {};
			info.si_signo = 99; // replaced by the call's signal
			info.si_code = c.code;
			std::memcpy(rec, &info, sizeof info);
			rec[100] = c.tail;
			put(0, rec, sizeof rec);
			pid_t to = c.self ? me->pid : t->pid;
			EXPECT_EQ(sys_rt_sigqueueinfo(to, 40, at(0)), c.ret) << c.code << " " << c.self;
			// The same id serves as group and thread, which works only because the target leads
			// its own group.
			EXPECT_EQ(sys_rt_tgsigqueueinfo(to, to, 40, at(0)), c.ret) << c.code << " " << c.self;
			// A self row leaves signal 40 queued on this task, so it is dropped before the next
			// row.
			flush_signals(me);
		}
		EXPECT_EQ(sys_rt_sigqueueinfo(t->pid, 40, at(PAGE_SIZE)), -EFAULT);
		EXPECT_EQ(sys_rt_tgsigqueueinfo(0, t->pid, 40, at(0)), -EINVAL);
		morva_test::unpark(&st);
	});
}

TEST_F(SignalCalls, SigactionRecords)
{
	morva_test::in_process([] {
		// The record holds handler, flags, restorer and then the 64-bit mask as two words. Read
		// back at offset 64, that puts flags at 68 and the mask at 76 and 80.
		u32 act[5] = {0x1235, SA_RESTART | SA_FIXED | 0x100, 0x2000, 0x4 | (1u << (SIGKILL - 1)), 1};
		put(0, act, sizeof act);
		EXPECT_EQ(sys_rt_sigaction(SIGUSR1, at(0), nullptr, 4), -EINVAL) << "set size";
		EXPECT_EQ(sys_rt_sigaction(SIGUSR1, at(0), at(64), 8), 0);
		// The call before this one wrote the previous action to offset 64. Only this query returns
		// the action just installed.
		EXPECT_EQ(sys_rt_sigaction(SIGUSR1, nullptr, at(64), 8), 0);
		EXPECT_EQ(get<u32>(64), 0x1235u);
		EXPECT_EQ(get<u32>(68), SA_RESTART) << "flags outside the user set dropped";
		EXPECT_EQ(get<u32>(76), 0x4u) << "SIGKILL never blocked by a handler";
		EXPECT_EQ(get<u32>(80), 1u);
		EXPECT_EQ(sys_rt_sigaction(SIGKILL, at(0), nullptr, 8), -EINVAL);
		// The ban on SIGKILL concerns changing its action, so a null new action passes.
		EXPECT_EQ(sys_rt_sigaction(SIGKILL, nullptr, at(64), 8), 0) << "a query is fine";
		EXPECT_EQ(sys_rt_sigaction(0, nullptr, at(64), 8), -EINVAL);
		EXPECT_EQ(sys_rt_sigaction(65, nullptr, at(64), 8), -EINVAL);
		EXPECT_EQ(sys_rt_sigaction(SIGUSR1, at(PAGE_SIZE), nullptr, 8), -EFAULT);

		// The old record: handler, 32-bit mask, flags, restorer.
		u32 old_act[4] = {0x3000, 0x8, SA_NODEFER, 0x4000};
		put(128, old_act, sizeof old_act);
		u32 marker = 0xabcd;
		EXPECT_EQ(sys_sigaction(SIGUSR2, at(128), nullptr), 0);
		// The old action is 16 bytes at 144, so a marker at 160 sits directly behind it and would
		// show an overrun.
		put(160, &marker, 4);
		EXPECT_EQ(sys_sigaction(SIGUSR2, nullptr, at(144)), 0);
		EXPECT_EQ(get<u32>(144), 0x3000u);
		EXPECT_EQ(get<u32>(148), 0x8u);
		EXPECT_EQ(get<u32>(152), SA_NODEFER);
		EXPECT_EQ(get<u32>(156), 0x4000u);
		EXPECT_EQ(get<u32>(160), 0xabcdu) << "16 bytes written, no more";
		// The old record carries only 32 mask bits, so the word for signals 33 to 64 must be
		// cleared.
		EXPECT_EQ(get_current()->sighand->action[SIGUSR2 - 1].mask.sig[1], 0u);
	});
}

TEST_F(SignalCalls, MasksAndPending)
{
	morva_test::in_process([] {
		task_struct *me = get_current();
		// Word 0 covers signals 1 to 32 and word 1 covers 33 to 64, so 0x10 in word 1 is signal
		// 37.
		u32 set[2] = {sig_bit(SIGUSR1) | sig_bit(SIGKILL) | sig_bit(SIGSTOP), 0x10};
		put(0, set, sizeof set);
		EXPECT_EQ(sys_rt_sigprocmask(SIG_BLOCK, at<kernel::sigset_t>(0), nullptr, 4), -EINVAL);
		EXPECT_EQ(sys_rt_sigprocmask(7, at<kernel::sigset_t>(0), nullptr, 8), -EINVAL);
		EXPECT_EQ(sys_rt_sigprocmask(SIG_BLOCK, at<kernel::sigset_t>(0), at<kernel::sigset_t>(16), 8), 0);
		EXPECT_EQ(me->blocked.sig[0], sig_bit(SIGUSR1)) << "SIGKILL and SIGSTOP cannot be blocked";
		EXPECT_EQ(me->blocked.sig[1], 0x10u);
		EXPECT_EQ(get<u32>(16), 0u) << "the old set";

		// The 32-bit form changes word 0 only.
		u32 w = sig_bit(SIGUSR2);
		put(32, &w, 4);
		EXPECT_EQ(sys_sigprocmask(SIG_SETMASK, at<unsigned long>(32), at<unsigned long>(36)), 0);
		EXPECT_EQ(me->blocked.sig[0], sig_bit(SIGUSR2));
		EXPECT_EQ(me->blocked.sig[1], 0x10u);
		EXPECT_EQ(get<u32>(36), sig_bit(SIGUSR1));

		// Only blocked pending signals are reported.
		EXPECT_EQ(morva_test::set_handler(SIGUSR1, 0x1000), 0);
		EXPECT_EQ(morva_test::set_handler(SIGUSR2, 0x1000), 0);
		// SIGUSR2 is now the only blocked signal in word 0. Both signals become pending, but
		// SIGUSR1 must be missing from the reports.
		send_sig_info(SIGUSR1, INFO_FROM_KERNEL, me);
		send_sig_info(SIGUSR2, INFO_FROM_KERNEL, me);
		EXPECT_EQ(sys_rt_sigpending(at<kernel::sigset_t>(48), 9), -EINVAL);
		EXPECT_EQ(sys_rt_sigpending(at<kernel::sigset_t>(48), 8), 0);
		EXPECT_EQ(get<u32>(48), sig_bit(SIGUSR2));
		EXPECT_EQ(sys_sigpending(at<unsigned long>(56)), 0);
		EXPECT_EQ(get<u32>(56), sig_bit(SIGUSR2));
		// Flush before unblocking, or the pending SIGUSR2 would become deliverable.
		flush_signals(me);
		kernel::sigset_t none = {{0, 0}};
		set_current_blocked(&none);
	});
}

TEST_F(SignalCalls, TimedWait)
{
	morva_test::in_process([] {
		task_struct *me = get_current();
		u32 these[2] = {sig_bit(SIGUSR1), 0};
		put(0, these, sizeof these);
		// A zero timeout polls and gives -EAGAIN. Seconds must not be negative, and nanoseconds
		// must lie in 0 to 999999999.
		struct {
			s64 sec;
			s32 nsec;
			long ret;
		} cases[] = {{0, 0, -EAGAIN}, {-1, 0, -EINVAL}, {0, -1, -EINVAL}, {0, 1000000000, -EINVAL}};
		for (auto &c : cases) {
			// Seconds take 8 bytes and nanoseconds the next 4, with the last 4 left as zero
			// padding.
			u8 ts[16] = {};
			std::memcpy(ts, &c.sec, 8);
			std::memcpy(ts + 8, &c.nsec, 4);
			put(16, ts, sizeof ts);
			EXPECT_EQ(sys_rt_sigtimedwait(at<kernel::sigset_t>(0), nullptr, at(16), 8), c.ret) << c.sec << " " << c.nsec;
		}
		EXPECT_EQ(sys_rt_sigtimedwait(at<kernel::sigset_t>(0), nullptr, at(16), 4), -EINVAL);

		// A pending awaited signal is taken at once, with its information.
		EXPECT_EQ(morva_test::set_handler(SIGUSR1, 0x1000), 0);
		kernel::sigset_t block = {{sig_bit(SIGUSR1), 0}};
		// Blocking the signal first keeps it pending for the wait to collect.
		sigprocmask(SIG_BLOCK, &block, nullptr);
		send_sig_info(SIGUSR1, INFO_FROM_KERNEL, me);
		s64 zero[2] = {0, 0};
		// The last table row left an invalid time at offset 16, so it is replaced with a zero
		// timeout.
		put(16, zero, sizeof zero);
		EXPECT_EQ(sys_rt_sigtimedwait(at<kernel::sigset_t>(0), at(64), at(16), 8), SIGUSR1);
		EXPECT_EQ(get<s32>(64), SIGUSR1);
		EXPECT_EQ(get<s32>(72), SI_FROM_KERNEL);
		EXPECT_FALSE(sigismember(&me->pending.signal, SIGUSR1));
		EXPECT_TRUE(sigismember(&me->blocked, SIGUSR1)) << "the mask is back";
		kernel::sigset_t none = {{0, 0}};
		set_current_blocked(&none);
	});
}

TEST_F(SignalCalls, AltStack)
{
	morva_test::in_process([] {
		task_struct *me = get_current();
		// 2048 bytes is the smallest accepted size, so 2047 gives -ENOMEM. A disabling request
		// passes with size 0.
		struct {
			u32 sp;
			int flags;
			u32 size;
			long ret;
		} cases[] = {
			{0x40000, 0, 2047, -ENOMEM},
			{0x40000, 0, 2048, 0},
			{0x40000, 5, 4096, -EINVAL},
			{0x40000, (int)SS_AUTODISARM, 4096, 0},
			{0, SS_DISABLE_FLAG, 0, 0},
		};
		for (auto &c : cases) {
			u32 ss[3] = {c.sp, (u32)c.flags, c.size};
			put(0, ss, sizeof ss);
			EXPECT_EQ(sys_sigaltstack(at<user_stack_t>(0), at<user_stack_t>(16)), c.ret) << c.size << " " << c.flags;
		}
		// While running on it, it cannot change; an auto-disarming one is
		// never reported as in use.
		user_stack_t s = {reinterpret_cast<void __user *>(0x40000), 0, 0x4000}, old;
		// The last argument is the caller's stack pointer. This stack spans 0x40000 to 0x44000, so
		// 0x41000 is on it and 0x30000 is not.
		EXPECT_EQ(do_sigaltstack(&s, nullptr, 0x30000), 0);
		EXPECT_EQ(do_sigaltstack(nullptr, &old, 0x41000), 0);
		EXPECT_EQ(old.ss_flags, SS_ONSTACK_FLAG);
		EXPECT_EQ(do_sigaltstack(&s, nullptr, 0x41000), -EPERM) << "not even the same values";
		EXPECT_EQ(do_sigaltstack(&s, nullptr, 0x30000), 0) << "the same values off it";
		user_stack_t other = {reinterpret_cast<void __user *>(0x50000), 0, 0x4000};
		EXPECT_EQ(do_sigaltstack(&other, nullptr, 0x41000), -EPERM);
		s.ss_flags = (int)SS_AUTODISARM;
		EXPECT_EQ(do_sigaltstack(&s, nullptr, 0x30000), 0);
		EXPECT_EQ(do_sigaltstack(nullptr, &old, 0x41000), 0);
		EXPECT_EQ(old.ss_flags, (int)SS_AUTODISARM) << "not on it, and the bit kept";
		// With the auto-disarm bit set, a pointer inside the range does not count as use, so the
		// replacement refused above now succeeds.
		EXPECT_EQ(do_sigaltstack(&other, nullptr, 0x41000), 0);
		// The alternate stack belongs to the task, so the last one installed is removed by hand.
		me->sas_ss_sp = 0;
		me->sas_ss_size = 0;
		me->sas_ss_flags = 0;
	});
}

} // namespace
