// The checks in front of process creation: clone3's user record (sizes,
// the zero tail, field checks, flag combinations, the stack) against the
// board's user memory; unshare's implied and accepted flags; and the flag
// combinations copy_process refuses before it allocates anything.
#include <gtest/gtest.h>
#include <atomic>
#include <cstdint>
#include <cstring>

#include "board/board.h"
#include "process/process_init.h"
#include "support/slab_hooks.h"
#include "morva/errno.h"
#include "morva/err.h"
#include "morva/sched.h"
#include "morva/signal.h"
#include "morva/sched/signal.h"
#include "morva/sched/task.h"

namespace {

using namespace kernel;

constexpr u32 UARGS = 0x10000;     // the record, with a page after it mapped too
constexpr u32 UTIDS = 0x20000;     // set_tid arrays

// Only the allocation hook is set, so the count rises with each allocation and never drops on a
// free. Tests compare it before and after a call instead of expecting an absolute value.
std::atomic<long> allocations{0};
const morva_test::slab_hooks counting = {
	nullptr,
	[](kmem_cache *, const void *) { allocations++; },
	nullptr,
};

class Clone3Args : public ::testing::Test {
protected:
	board::machine machine;
	pid_t tids[MAX_PID_NS_LEVEL] = {};
	// Shared by the copies a test makes: a later copy overwrites what an earlier one stored, so a
	// test looks at the fields right after the call it is checking.
	kernel_clone_args kargs{};
	void SetUp() override
	{
		board::user_reset();
		// Two pages, so that the PAGE_SIZE + 1 case is refused for its size and not for running
		// into unmapped memory. The tail test unmaps the second page when it wants the fault.
		board::user_map(UARGS, 2 * PAGE_SIZE, board::uprot::read_write);
		board::user_map(UTIDS, PAGE_SIZE, board::uprot::read_write);
		// The copy stores the ids it reads through this pointer, so it must name a kernel array
		// before the call.
		kargs.set_tid = tids;
	}
	void TearDown() override { board::user_reset(); }
	void put(const clone_args &a, size_t bytes = sizeof(clone_args))
	{
		// A failed ASSERT returns from this helper only; the test that called it carries on.
		ASSERT_TRUE(board::user_poke(UARGS, &a, (u32)bytes));
	}
	int copy(size_t size)
	{
		return copy_clone_args_from_user(&kargs, reinterpret_cast<clone_args __user *>((std::uintptr_t)UARGS), size);
	}
};

TEST_F(Clone3Args, SizesAndTheZeroTail)
{
	clone_args a{};
	a.flags = SHARE_FS;
	a.exit_signal = SIGCHLD;
	put(a);
	// 63 is one byte short of the smallest accepted record, and 64, 80 and 88 end at the bounds of
	// its three versions. 96 and PAGE_SIZE reach past the 88 known bytes and pass because the
	// mapped bytes there are still zero.
	struct {
		size_t size;
		int err;
	} cases[] = {
		{63, -EINVAL}, {64, 0}, {80, 0}, {88, 0}, {96, 0}, {PAGE_SIZE, 0}, {PAGE_SIZE + 1, -E2BIG},
	};
	for (auto &c : cases) {
		EXPECT_EQ(copy(c.size), c.err) << "size " << c.size;
		if (!c.err) {
			EXPECT_EQ(kargs.flags, SHARE_FS) << c.size;
			EXPECT_EQ(kargs.exit_signal, SIGCHLD) << c.size;
		}
	}

	// A nonzero byte past the known record is refused; one inside the
	// given size only.
	u8 one = 1;
	// Offset 90 lies between 88 and 95: a size of 96 takes the byte in, a size of 88 stops before
	// it.
	ASSERT_TRUE(board::user_poke(UARGS + 90, &one, 1));
	EXPECT_EQ(copy(96), -E2BIG);
	EXPECT_EQ(copy(88), 0) << "the byte lies past the given size";

	// A tail that runs into an unmapped page is a fault; the record alone
	// still reads.
	board::user_unmap(UARGS + PAGE_SIZE, PAGE_SIZE);
	// The record now ends on the last mapped byte. Size 88 fits exactly, while size 96 needs eight
	// bytes from the unmapped page.
	u32 at = UARGS + PAGE_SIZE - 88;
	ASSERT_TRUE(board::user_poke(at, &a, 88));
	auto *ua = reinterpret_cast<clone_args __user *>((std::uintptr_t)at);
	EXPECT_EQ(copy_clone_args_from_user(&kargs, ua, 96), -EFAULT);
	EXPECT_EQ(copy_clone_args_from_user(&kargs, ua, 88), 0);
	EXPECT_EQ(copy(PAGE_SIZE + 8), -E2BIG) << "too big is checked first";
}

TEST_F(Clone3Args, ShortRecordsReadLaterFieldsAsZero)
{
	// The later fields are nonzero in user memory, so a zero in kargs shows that the short size
	// kept them from being read.
	clone_args a{};
	a.set_tid = UTIDS;
	a.set_tid_size = 2;
	a.cgroup = 7;
	put(a);
	// The first version stops at tls: set_tid and cgroup read as zero.
	kargs = {};
	// The reset above also cleared the pointer to the kernel array, so it is set again.
	kargs.set_tid = tids;
	ASSERT_EQ(copy(CLONE_ARGS_SIZE_VER0), 0);
	EXPECT_EQ(kargs.set_tid_size, 0u);
	EXPECT_EQ(kargs.cgroup, 0);
	// INTO_CGROUP needs the version that carries the cgroup.
	a.flags = INTO_CGROUP;
	put(a);
	EXPECT_EQ(copy(CLONE_ARGS_SIZE_VER0), -EINVAL);
	EXPECT_EQ(copy(CLONE_ARGS_SIZE_VER1), -EINVAL);
	ASSERT_EQ(copy(CLONE_ARGS_SIZE_VER2), 0);
	EXPECT_EQ(kargs.cgroup, 7);
	// INTO_CGROUP has to go first, since it makes the copy refuse a VER1 record whatever ids it
	// carries.
	a.flags = 0;
	pid_t want[2] = {41, 7};
	ASSERT_TRUE(board::user_poke(UTIDS, want, sizeof want));
	put(a);
	ASSERT_EQ(copy(CLONE_ARGS_SIZE_VER1), 0);
	EXPECT_EQ(kargs.set_tid_size, 2u);
	EXPECT_EQ(tids[0], 41);
	EXPECT_EQ(tids[1], 7);
	EXPECT_EQ(kargs.set_tid, tids) << "the ids land in the kernel array";
}

TEST_F(Clone3Args, FieldChecks)
{
	// The rows sit on either side of a limit. 256 + 17 has a valid signal in its low byte, so its
	// refusal shows the value is not cut to eight bits. 0x80000000 is one more than an s32 holds.
	// The ids in the last row start four bytes before the end of the mapped page: the first can be
	// read, the second faults.
	struct {
		const char *what;
		clone_args a;
		size_t size;
		int err;
	} cases[] = {
		{"33 ids", {.set_tid = UTIDS, .set_tid_size = 33}, 88, -EINVAL},
		{"32 ids", {.set_tid = UTIDS, .set_tid_size = 32}, 88, 0},
		{"ids without an array", {.set_tid_size = 1}, 88, -EINVAL},
		{"an array without ids", {.set_tid = UTIDS}, 88, -EINVAL},
		{"exit signal 65", {.exit_signal = 65}, 88, -EINVAL},
		{"exit signal 64", {.exit_signal = 64}, 88, 0},
		{"exit signal 256 + 17", {.exit_signal = 256 + 17}, 88, -EINVAL},
		{"cgroup past s32", {.flags = INTO_CGROUP, .cgroup = 0x80000000ull}, 88, -EINVAL},
		{"cgroup", {.flags = INTO_CGROUP, .cgroup = 3}, 88, 0},
		{"ids past the mapping", {.set_tid = UTIDS + PAGE_SIZE - 4, .set_tid_size = 2}, 88, -EFAULT},
	};
	for (auto &c : cases) {
		// Writes the whole record, so no field of the previous row is left behind.
		put(c.a);
		EXPECT_EQ(copy(c.size), c.err) << c.what;
	}
	EXPECT_EQ(copy_clone_args_from_user(&kargs, reinterpret_cast<clone_args __user *>((std::uintptr_t)0x30000), 88), -EFAULT)
		<< "unmapped record";
	// The record starts 64 bytes below the limit and is 88 long, so its last 24 bytes lie beyond
	// it.
	EXPECT_EQ(copy_clone_args_from_user(&kargs, reinterpret_cast<clone_args __user *>((std::uintptr_t)(board::user_top - 64)), 88),
		  -EFAULT)
		<< "a record running past the user limit";
}

TEST_F(Clone3Args, FlagCombinationsAndTheStack)
{
	// The stack rows turn on a limit of 0xbf000000: 0xbeff0000 + 0x10000 just reaches it and
	// passes, 0xbeff0000 + 0x20000 gives 0xbf010000 and fails. A size of 0xbf000001 is too large
	// by itself, wherever the stack starts.
	struct {
		const char *what;
		u64 flags;
		int exit_signal;
		unsigned long stack, stack_size;
		bool ok;
	} cases[] = {
		{"plain fork", 0, SIGCHLD, 0, 0, true},
		{"new time namespace alone", NEW_TIME_NS, 0, 0, 0, true},
		{"a legacy signal bit", 0x40, 0, 0, 0, false},
		{"detached", DETACHED, 0, 0, 0, false},
		{"a flag past bit 33", 1ull << 34, 0, 0, 0, false},
		{"clear and share handlers", CLEAR_SIGHAND | SHARE_SIGHAND | SHARE_VM, 0, 0, 0, false},
		{"clear handlers", CLEAR_SIGHAND, 0, 0, 0, true},
		{"thread with an exit signal", THREAD | SHARE_SIGHAND | SHARE_VM, SIGCHLD, 0, 0, false},
		{"sibling with an exit signal", SAME_PARENT, SIGCHLD, 0, 0, false},
		{"thread without one", THREAD | SHARE_SIGHAND | SHARE_VM, 0, 0, 0, true},
		{"a stack without a size", 0, 0, 0x40000, 0, false},
		{"a size without a stack", 0, 0, 0, 0x1000, false},
		{"a stack past the user limit", 0, 0, 0xbeff0000, 0x20000, false},
		{"a size past the user limit", 0, 0, 0x1000, 0xbf000001, false},
		{"a stack up to the limit", 0, 0, 0xbeff0000, 0x10000, true},
	};
	for (auto &c : cases) {
		// A fresh record for each row, because a successful check rewrites the stack field.
		kernel_clone_args k{};
		k.flags = c.flags;
		k.exit_signal = c.exit_signal;
		k.stack = c.stack;
		k.stack_size = c.stack_size;
		EXPECT_EQ(clone3_args_valid(&k), c.ok) << c.what;
		// Only the last row is both accepted and given a stack: 0xbeff0000 becomes 0xbf000000.
		if (c.ok && c.stack)
			EXPECT_EQ(k.stack, c.stack + c.stack_size) << "the child starts at the top: " << c.what;
	}
}

TEST(Unshare, ImpliedFlags)
{
	// Implications chain: SHARE_VM brings in SHARE_SIGHAND, which in turn brings in THREAD. Flags
	// that imply nothing come back as they went in.
	struct {
		u64 in, out;
	} cases[] = {
		{NEW_USER_NS, NEW_USER_NS | THREAD | SHARE_FS},
		{SHARE_VM, SHARE_VM | SHARE_SIGHAND | THREAD},
		{SHARE_SIGHAND, SHARE_SIGHAND | THREAD},
		{NEW_MNT_NS, NEW_MNT_NS | SHARE_FS},
		{SHARE_FILES, SHARE_FILES},
		{NEW_UTS_NS | SHARE_SEMUNDO, NEW_UTS_NS | SHARE_SEMUNDO},
	};
	for (auto &c : cases)
		EXPECT_EQ(unshare_implied_flags(c.in), c.out) << std::hex << c.in;
}

TEST(Unshare, NothingToUnshareSucceedsOtherFlagsAreRefused)
{
	board::machine machine;
	morva_test::process_init();
	// The calling board task is alone in its group, with handlers and no
	// address space of its own: nothing to unshare.
	task_struct *me = get_current();
	// These records live on the test's stack and stand in for the task's own only for the length
	// of the test. The checks below are EXPECTs, which do not return early, so the restoring code
	// at the end is reached even after a failed one.
	signal_struct sig{};
	sighand_struct hand{};
	signal_struct *old_sig = me->signal;
	sighand_struct *old_hand = me->sighand;
	task_struct *old_leader = me->group_leader;
	INIT_LIST_HEAD(&sig.thread_head);
	list_add_tail(&me->thread_node, &sig.thread_head);
	atomic_set(&sig.live, 1);
	refcount_set(&hand.count, 1);
	mm_struct mm{};
	atomic_set(&mm.mm_users, 1);
	mm_struct *old_mm = me->mm;
	me->signal = &sig;
	me->sighand = &hand;
	me->group_leader = me;
	me->mm = &mm;

	EXPECT_EQ(ksys_unshare((unsigned long)SHARE_VM), 0);
	EXPECT_EQ(ksys_unshare((unsigned long)(THREAD | SHARE_SIGHAND)), 0);
	EXPECT_EQ(ksys_unshare(0x40), -EINVAL) << "not a flag unshare knows";
	EXPECT_EQ(ksys_unshare((unsigned long)VFORK), -EINVAL);

	// A count of 2 stands for a second user of the table. SHARE_SIGHAND implies THREAD but not the
	// other way round, so only the first of the two calls looks at the count.
	refcount_set(&hand.count, 2);
	EXPECT_EQ(ksys_unshare((unsigned long)SHARE_SIGHAND), -EINVAL) << "shared handler table";
	EXPECT_EQ(ksys_unshare((unsigned long)THREAD), 0) << "the table does not matter for THREAD alone";
	refcount_set(&hand.count, 1);

	// A second thread in the group: every flag that implies THREAD fails.
	task_struct other{};
	// Only the thread list changes here; sig.live and the table's count stay at 1, so it is the
	// list that makes the calls fail.
	list_add_tail(&other.thread_node, &sig.thread_head);
	EXPECT_EQ(ksys_unshare((unsigned long)SHARE_VM), -EINVAL);
	EXPECT_EQ(ksys_unshare((unsigned long)NEW_USER_NS), -EINVAL) << "a new user namespace implies THREAD";
	list_del(&other.thread_node);

	// Unlinks the task while the list head on this stack still exists, then puts its own records
	// back.
	list_del(&me->thread_node);
	me->signal = old_sig;
	me->sighand = old_hand;
	me->group_leader = old_leader;
	me->mm = old_mm;
}

class CopyProcessFlags : public ::testing::Test {
protected:
	board::machine machine;
	void SetUp() override
	{
		morva_test::process_init();
		morva_test::register_slab_hooks(&counting);
	}
};

TEST_F(CopyProcessFlags, BadCombinationsFailBeforeAnyAllocation)
{
	// The thread rows for namespaces carry SHARE_SIGHAND and SHARE_VM as well, so that the
	// namespace flag is what gets them refused and not a missing companion flag.
	struct {
		const char *what;
		u64 flags;
	} cases[] = {
		{"new mount namespace sharing fs", NEW_MNT_NS | SHARE_FS},
		{"new user namespace sharing fs", NEW_USER_NS | SHARE_FS},
		{"thread without handlers", THREAD | SHARE_VM},
		{"handlers without the address space", SHARE_SIGHAND},
		{"thread in a new user namespace", THREAD | SHARE_SIGHAND | SHARE_VM | NEW_USER_NS},
		{"thread in a new pid namespace", THREAD | SHARE_SIGHAND | SHARE_VM | NEW_PID_NS},
		{"pid file and detached", WANT_PIDFD | DETACHED},
	};
	int threads = nr_threads;
	for (auto &c : cases) {
		kernel_clone_args args{};
		args.flags = c.flags;
		long before = allocations.load();
		struct task_struct *p = copy_process(nullptr, 0, NUMA_NO_NODE, &args);
		ASSERT_TRUE(IS_ERR(p)) << c.what;
		EXPECT_EQ(PTR_ERR(p), -EINVAL) << c.what;
		EXPECT_EQ(allocations.load(), before) << "nothing allocated: " << c.what;
	}
	EXPECT_EQ(nr_threads, threads);

	// A namespace init (unkillable group) must not create siblings.
	signal_struct *sig = get_current()->signal;
	// The signal record belongs to the running task and outlives the test, so its flags are saved
	// and put back.
	unsigned int flags = sig->flags;
	sig->flags |= SIGNAL_UNKILLABLE;
	kernel_clone_args args{};
	args.flags = SAME_PARENT;
	EXPECT_EQ(PTR_ERR(copy_process(nullptr, 0, NUMA_NO_NODE, &args)), -EINVAL);
	sig->flags = flags;

	// The same address for the pid file and the parent's id.
	int __user *addr = reinterpret_cast<int __user *>((std::uintptr_t)0x1000);
	args = {};
	args.flags = WANT_PIDFD | PARENT_SETTID;
	// Both results would be stored at one address, the second over the first. This check is
	// reached through kernel_clone, not by calling copy_process directly.
	args.pidfd = args.parent_tid = addr;
	EXPECT_EQ(kernel_clone(&args), -EINVAL);
}

TEST_F(CopyProcessFlags, PendingSignalAtEntryRestarts)
{
	task_struct *me = get_current();
	// A signal the creator does not block is pending.
	sigaddset(&me->pending.signal, SIGUSR1);
	// The bit in the pending set and the thread flag are set by hand, without sending a signal,
	// and are both cleared again before the results are checked.
	set_tsk_thread_flag(me, TIF_SIGPENDING);
	kernel_clone_args args{};
	args.exit_signal = SIGCHLD;
	long before = allocations.load();
	struct task_struct *p = copy_process(nullptr, 0, NUMA_NO_NODE, &args);
	sigdelset(&me->pending.signal, SIGUSR1);
	clear_tsk_thread_flag(me, TIF_SIGPENDING);
	// This error asks for the system call to be run again once the signal is dealt with, so user
	// space does not see a failed creation.
	EXPECT_EQ(PTR_ERR(p), -ERESTARTNOINTR);
	EXPECT_EQ(allocations.load(), before);
	EXPECT_TRUE(hlist_empty(&me->signal->multiprocess)) << "the fork collector is unlinked again";
}

} // namespace
