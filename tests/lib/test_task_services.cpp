// Small services around tasks and oopses: the system call a task is in, the
// single-thread test, lock-debugging and oops switches, running on another
// stack.
#include <gtest/gtest.h>
#include <cstring>
#include <vector>

#include "morva/bug.h"
#include "morva/debug_locks.h"
#include "morva/errno.h"
#include "morva/panic.h"
#include "morva/printk.h"
#include "morva/sched.h"
#include "morva/sched/signal.h"
#include "asm/ptrace.h"
#include "asm/thread_info.h"
#include "arch/logcap.h"

using namespace kernel;

// The scheduler's side of task_current_syscall, as a test controls it:
// switch counts per call of wait_task_inactive; a stack is gone when its
// pin count is 0.
// The saved registers and the call number are put where the architecture
// keeps them: the top of the task's kernel stack and its thread_info.
namespace {
// Scripted answers of wait_task_inactive, used up in order. TaskSyscall fills it with {7, 7} for a
// task that stayed off the CPU between two looks, {7, 8} for one that ran in between, and {0} for
// one no longer in the expected state.
std::vector<unsigned long> switch_counts;
// Index of the next answer and so the number of answers handed out. A call made after the list is
// used up returns 0 and does not raise it.
size_t waits;
pt_regs saved;
int saved_nr;
alignas(8) char task_stack_other[THREAD_SIZE], task_stack_current[THREAD_SIZE];

// t->stack must be set before this runs, because task_pt_regs finds the register frame from it.
// Changing saved or saved_nr later has no effect on a task until it is primed again.
void prime(task_struct *t)
{
	*task_pt_regs(t) = saved;
	t->thread_info.abi_syscall = (u32)saved_nr;
}
} // namespace

namespace kernel {
// Both arguments are ignored, so a test controls the result only through switch_counts and waits.
unsigned long wait_task_inactive(struct task_struct *, unsigned int)
{
	return waits < switch_counts.size() ? switch_counts[waits++] : 0;
}
} // namespace kernel

namespace {

// Borrows the real current task: its stack pointer, call number and pin count are replaced for
// each test and put back afterwards, as the task outlives the fixture. The second task, other, is
// a plain member with just the fields set that the tests need.
class TaskSyscall : public ::testing::Test {
protected:
	task_struct other{};
	syscall_info info;
	void SetUp() override
	{
		switch_counts.clear();
		waits = 0;
		// Each register holds 0x100 plus its index, so a reported value tells which register it
		// came from: sp is r13 and reads 0x10d, pc is r15 and reads 0x10f.
		for (unsigned i = 0; i < 18; i++)
			saved.uregs[i] = 0x100 + i;
		// Has to follow the loop, which also fills this slot. The odd value tells the saved entry
		// r0 apart from uregs[0], which holds 0x100.
		saved.ARM_ORIG_r0 = 0xabc;
		saved_nr = 3;
		// A non-zero filler, so a field that task_current_syscall leaves unwritten shows up as
		// 0x5a bytes and not as a plausible 0.
		std::memset(&info, 0x5a, sizeof(info));
		cur = get_current();
		cur_stack = cur->stack;
		cur_nr = cur->thread_info.abi_syscall;
		cur_pins = refcount_read(&cur->stack_refcount);
		// One pin stands for a live stack. A lookup takes its own pin and must drop it, so the
		// count is 1 again afterwards.
		refcount_set(&cur->stack_refcount, 1);
		refcount_set(&other.stack_refcount, 1);
		other.stack = task_stack_other;
		// Only the field in the task changes; the test itself keeps running on its own stack.
		cur->stack = task_stack_current;
		prime(&other);
		prime(cur);
	}
	void TearDown() override
	{
		cur->stack = cur_stack;
		cur->thread_info.abi_syscall = cur_nr;
		refcount_set(&cur->stack_refcount, cur_pins);
	}
	task_struct *cur = nullptr;
	int cur_pins = 0;
	void *cur_stack = nullptr;
	u32 cur_nr = 0;
};

TEST_F(TaskSyscall, BlockedTaskReportsNumberArgumentsAndPointers)
{
	other.__state = TASK_INTERRUPTIBLE;
	// Equal non-zero counts before and after the registers are read mean the task did not run
	// meanwhile, so the snapshot is consistent.
	switch_counts = {7, 7};
	ASSERT_EQ(task_current_syscall(&other, &info), 0);
	EXPECT_EQ(info.data.nr, 3);
	EXPECT_EQ(info.data.args[0], 0xabcu) << "r0 as it was at entry, not the result register";
	for (int i = 1; i < 6; i++)
		EXPECT_EQ(info.data.args[i], 0x100u + (unsigned)i);
	EXPECT_EQ(info.sp, 0x10du);
	EXPECT_EQ(info.data.instruction_pointer, 0x10fu);
	EXPECT_EQ(refcount_read(&other.stack_refcount), 1) << "the stack is unpinned";
	EXPECT_EQ(waits, 2u);
}

TEST_F(TaskSyscall, RunningOrMovedTaskIsAskedAgain)
{
	other.__state = TASK_RUNNING;
	EXPECT_EQ(task_current_syscall(&other, &info), -EAGAIN);
	EXPECT_EQ(waits, 0u) << "a running task is not waited for";

	other.__state = TASK_UNINTERRUPTIBLE;
	switch_counts = {0};
	EXPECT_EQ(task_current_syscall(&other, &info), -EAGAIN) << "left the state";

	switch_counts = {7, 8};
	// Rewinds to the first answer; the previous call has used up one, and without this the new
	// list would be entered at 8.
	waits = 0;
	EXPECT_EQ(task_current_syscall(&other, &info), -EAGAIN) << "ran in between";
}

TEST_F(TaskSyscall, OutsideASystemCallNothingStaleIsReported)
{
	saved_nr = -1;
	// SetUp has already stored call number 3 in the task, so the -1 must be copied in again.
	prime(get_current());
	ASSERT_EQ(task_current_syscall(get_current(), &info), 0) << "the current task needs no waiting";
	EXPECT_EQ(waits, 0u);
	EXPECT_EQ(info.data.nr, -1);
	EXPECT_EQ(info.sp, 0x10du);
	for (auto a : info.data.args)
		EXPECT_EQ(a, 0u) << "arguments of no call are 0, not the caller's bytes";

	// With no pin to take, even sp and the instruction pointer cannot be read. The call still
	// succeeds and reports -1 with zeros, where the live stack above gave sp 0x10d.
	refcount_set(&get_current()->stack_refcount, 0); // the stack is gone
	std::memset(&info, 0x5a, sizeof(info));
	ASSERT_EQ(task_current_syscall(get_current(), &info), 0);
	EXPECT_EQ(info.data.nr, -1);
	EXPECT_EQ(info.sp, 0u);
	EXPECT_EQ(info.data.instruction_pointer, 0u);
}

// ---------------------------------------------------------------------------
// current_is_single_threaded over a hand-built process list.

class SingleThreaded : public ::testing::Test {
protected:
	mm_struct mm{}, other_mm{};
	signal_struct sig{}, sig2{}, ksig{};
	task_struct *me = nullptr;
	task_struct sibling{}, proc2{}, proc2_t2{}, kthread{};
	task_struct *saved_leader = nullptr;
	signal_struct *saved_signal = nullptr;
	mm_struct *saved_mm = nullptr;

	// Puts the current task, a two-thread process and a kernel thread on the global process list,
	// each with its own signal_struct as the head of its thread list. The current task becomes its
	// own leader with one live thread.
	void SetUp() override
	{
		me = get_current();
		saved_leader = me->group_leader;
		saved_signal = me->signal;
		saved_mm = me->mm;
		INIT_LIST_HEAD(&sig.thread_head);
		INIT_LIST_HEAD(&sig2.thread_head);
		INIT_LIST_HEAD(&ksig.thread_head);
		me->group_leader = me;
		me->signal = &sig;
		me->mm = &mm;
		atomic_set(&sig.live, 1);
		list_add_tail(&me->thread_node, &sig.thread_head);
		list_add_tail(&me->tasks, &init_task.tasks);
		// Another process with two threads: the first has no mm (exiting),
		// the second has other_mm unless a test says otherwise.
		proc2.group_leader = &proc2;
		proc2.signal = &sig2;
		proc2_t2.group_leader = &proc2;
		proc2_t2.signal = &sig2;
		proc2_t2.mm = &other_mm;
		list_add_tail(&proc2.thread_node, &sig2.thread_head);
		list_add_tail(&proc2_t2.thread_node, &sig2.thread_head);
		list_add_tail(&proc2.tasks, &init_task.tasks);
		// A kernel thread borrowing the address space.
		kthread.flags = PF_KTHREAD;
		// Same mm as the current task, so only the PF_KTHREAD flag can keep this thread from
		// counting as a sharer.
		kthread.mm = &mm;
		kthread.group_leader = &kthread;
		kthread.signal = &ksig;
		list_add_tail(&kthread.thread_node, &ksig.thread_head);
		list_add_tail(&kthread.tasks, &init_task.tasks);
	}
	void TearDown() override
	{
		// The list head lives in init_task and outlasts the fixture, so the members must be
		// unlinked before they are destroyed.
		list_del(&me->tasks);
		list_del(&proc2.tasks);
		list_del(&kthread.tasks);
		me->group_leader = saved_leader;
		me->signal = saved_signal;
		me->mm = saved_mm;
	}
};

TEST_F(SingleThreaded, AloneOrSharedOnlyWithKernelThreads)
{
	atomic_set(&mm.mm_users, 1);
	EXPECT_TRUE(current_is_single_threaded());
	// More users than live threads: the count alone no longer settles the answer, and the process
	// list has to show who the other user is.
	atomic_set(&mm.mm_users, 2);    // the kernel thread's use
	EXPECT_TRUE(current_is_single_threaded());
}

TEST_F(SingleThreaded, SecondLiveThreadOrSharingProcess)
{
	atomic_set(&mm.mm_users, 1);
	// mm_users stays 1 here, so the thread count alone must give the false result.
	atomic_set(&sig.live, 2);
	EXPECT_FALSE(current_is_single_threaded());
	atomic_set(&sig.live, 1);

	atomic_set(&mm.mm_users, 2);
	proc2_t2.mm = &mm;    // a process created with a shared address space
	EXPECT_FALSE(current_is_single_threaded()) << "found behind a thread with no mm";
}

// ---------------------------------------------------------------------------
// Lock debugging and oops switches.

TEST(OopsSwitches, DebugLocksGoOffOnceAndSilentlyWhenAsked)
{
	int saved_level = console_loglevel;
	// Set to a known level, so that the rise to CONSOLE_LOGLEVEL_MOTORMOUTH can be seen.
	console_loglevel = 4;
	debug_locks = 1;
	debug_locks_silent = 0;
	EXPECT_EQ(debug_locks_off(), 1);
	EXPECT_EQ(debug_locks, 0);
	EXPECT_EQ(console_loglevel, CONSOLE_LOGLEVEL_MOTORMOUTH) << "verbose for the report that follows";
	EXPECT_EQ(debug_locks_off(), 0) << "already off";

	debug_locks = 1;
	debug_locks_silent = 1;
	EXPECT_EQ(debug_locks_off(), 0);
	EXPECT_EQ(debug_locks, 0) << "off, but nothing to report";
	debug_locks_silent = 0;
	console_loglevel = saved_level;
}

TEST(OopsSwitches, BustSpinlocksNests)
{
	// The counter is global, so the checks are relative to its value on entry: two calls with 1
	// add two, two calls with 0 take them off.
	int base = oops_in_progress;
	bust_spinlocks(1);
	bust_spinlocks(1);
	EXPECT_EQ(oops_in_progress, base + 2);
	bust_spinlocks(0);
	bust_spinlocks(0);
	EXPECT_EQ(oops_in_progress, base);
}

// ---------------------------------------------------------------------------
// Running on another stack.

alignas(16) unsigned char other_stack[8192];

// Reports the address of a local variable, which shows the stack it ran on. The pointer is
// dangling after the return and may only be compared, not read through.
int on_other_stack(void *arg)
{
	unsigned char here;
	auto *where = static_cast<unsigned char **>(arg);
	*where = &here;
	return 1234;
}

int nested(void *arg)
{
	// Depth: call_with_stack from inside call_with_stack, back to the first.
	alignas(16) static unsigned char inner[4096];
	// Lives on other_stack while the call below runs on inner, so writing it also crosses from one
	// stack to the other.
	unsigned char *where = nullptr;
	int r = call_with_stack(on_other_stack, &where, inner + sizeof(inner));
	*static_cast<bool *>(arg) = where > inner && where < inner + sizeof(inner);
	return r + 1;
}

TEST(CallWithStack, RunsOnTheGivenStackAndReturnsTheResult)
{
	unsigned char *where = nullptr;
	// volatile makes the compiler keep the value in the frame and load it again after the call, so
	// damage to the frame would be noticed.
	volatile int kept = 77;
	// Stacks grow downwards on this architecture, so the address passed is the end of the array.
	EXPECT_EQ(call_with_stack(on_other_stack, &where, other_stack + sizeof(other_stack)), 1234);
	EXPECT_GT(where, other_stack);
	EXPECT_LT(where, other_stack + sizeof(other_stack));
	EXPECT_EQ(kept, 77) << "the caller's frame is intact";

	bool inner_ok = false;
	EXPECT_EQ(call_with_stack(nested, &inner_ok, other_stack + sizeof(other_stack)), 1235);
	EXPECT_TRUE(inner_ok);
}

TEST(CallWithStack, FramePointerBacktraceHookPrintsNothing)
{
	logcap::reset();
	c_backtrace(0x12345678, KERN_ERR);    // a bogus frame is never followed
	EXPECT_TRUE(logcap::lines().empty());
}

} // namespace
