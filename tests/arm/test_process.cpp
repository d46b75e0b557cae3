// Architecture state of new, exec'd and exiting tasks, the wait channel,
// the gate area, and FIQ ownership.
#include <gtest/gtest.h>
#include <cstring>
#include <string>
#include "asm/domain.h"
#include "asm/fiq.h"
#include "asm/processor.h"
#include "asm/ptrace.h"
#include "asm/thread_info.h"
#include "asm/traps.h"
#include "morva/mm_fault.h"
#include "morva/sched.h"
#include "morva/sched/task.h"
#include "arch/logcap.h"

using namespace kernel;

extern "C" void ret_from_fork(void);

namespace {

constexpr unsigned int TPIDRURW = 0xd02;

struct stack_block {
	alignas(16384) unsigned char mem[THREAD_SIZE];
};

// A parent whose user frame is known, and an empty child.
struct fork_fixture : ::testing::Test {
	stack_block parent_stack, child_stack;
	struct task_struct child = {};
	void *saved_stack = nullptr;
	struct pt_regs *parent_regs = nullptr;

	void SetUp() override
	{
		saved_stack = get_current()->stack;
		get_current()->stack = parent_stack.mem;
		parent_regs = task_pt_regs(get_current());
		unsigned long *w = reinterpret_cast<unsigned long *>(parent_regs);
		for (unsigned int i = 0; i < sizeof(*parent_regs) / sizeof(*w); i++)
			w[i] = 0x1000 + i;
		parent_regs->ARM_cpsr = USR_MODE;
		child.stack = child_stack.mem;
		child.thread_info.tp_value[0] = 0xaaaa;   // copied from the parent with the task record
		memset(&child.thread_info.cpu_context, 0x5a, sizeof(child.thread_info.cpu_context));
		hosted_cp15_write(TPIDRURW, 0x5555);
	}
	void TearDown() override { get_current()->stack = saved_stack; }
};

using CopyThread = fork_fixture;

// A user task resumes from a copy of its creator's frame with r0 = 0, on
// the given stack or the creator's; the thread pointer follows SETTLS, the
// read/write thread value is the creator's current one.
TEST_F(CopyThread, UserTask)
{
	struct {
		unsigned long stack;
		u64 flags;
		unsigned long tls;
	} cases[] = {{0, 0, 0}, {0x7fff0000, 0, 0}, {0, SET_TLS, 0x12340000}, {0x7ffe0000, SET_TLS, 0}};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.stack);
		child.thread_info.tp_value[0] = 0xaaaa;
		struct kernel_clone_args args = {};
		args.flags = c.flags;
		args.stack = c.stack;
		args.tls = c.tls;
		ASSERT_EQ(copy_thread(&child, &args), 0);

		struct pt_regs *regs = task_pt_regs(&child);
		EXPECT_EQ((unsigned long)regs, (unsigned long)child_stack.mem + THREAD_SIZE - 8 - sizeof(struct pt_regs));
		struct pt_regs expect = *parent_regs;
		expect.ARM_r0 = 0;
		if (c.stack)
			expect.ARM_sp = c.stack;
		EXPECT_EQ(memcmp(regs, &expect, sizeof(expect)), 0);

		const struct cpu_context_save &ctx = child.thread_info.cpu_context;
		EXPECT_EQ(ctx.sp, (u32)(unsigned long)regs);
		EXPECT_EQ(ctx.pc, (u32)(unsigned long)ret_from_fork);
		EXPECT_EQ(ctx.r4, 0u);
		EXPECT_EQ(ctx.r5, 0u) << "no kernel function: ret_from_fork goes to user mode";
		EXPECT_EQ(ctx.fp, 0u);
		EXPECT_EQ(child.thread_info.tp_value[0], c.flags & SET_TLS ? c.tls : 0xaaaaul);
		EXPECT_EQ(child.thread_info.tp_value[1], 0x5555ul);
	}
}

int kthread_body(void *) { return 0; }

// A kernel thread gets an empty SVC-mode frame and its function and
// argument in the saved r5 and r4.
TEST_F(CopyThread, KernelThread)
{
	int arg;
	struct kernel_clone_args args = {};
	args.fn = kthread_body;
	args.fn_data = &arg;
	ASSERT_EQ(copy_thread(&child, &args), 0);

	struct pt_regs *regs = task_pt_regs(&child);
	struct pt_regs expect = {};
	expect.ARM_cpsr = SVC_MODE;
	EXPECT_EQ(memcmp(regs, &expect, sizeof(expect)), 0);
	const struct cpu_context_save &ctx = child.thread_info.cpu_context;
	EXPECT_EQ(ctx.r4, (u32)(unsigned long)&arg);
	EXPECT_EQ(ctx.r5, (u32)(unsigned long)kthread_body);
	EXPECT_EQ(ctx.sp, (u32)(unsigned long)regs);
	EXPECT_EQ(ctx.pc, (u32)(unsigned long)ret_from_fork);
	EXPECT_EQ(ctx.r6 | ctx.r7 | ctx.r8 | ctx.r9 | ctx.sl | ctx.fp | ctx.extra[0] | ctx.extra[1], 0u);
}

// Exec forgets the coprocessors used and both thread values.
TEST(FlushThread, ClearsThreadValues)
{
	struct thread_info *ti = current_thread_info();
	memset(ti->used_cp, 1, sizeof(ti->used_cp));
	ti->tp_value[0] = 0x1234;
	hosted_cp15_write(TPIDRURW, 0x5678);
	flush_thread();
	for (u8 b : ti->used_cp)
		EXPECT_EQ(b, 0);
	EXPECT_EQ(ti->tp_value[0], 0ul);
	EXPECT_EQ(hosted_cp15_read(TPIDRURW), 0ul);
}

// The wait channel is the saved pc while the saved stack pointer lies in
// the task's own stack; a task whose context points elsewhere has none.
TEST(GetWchan, SavedContextOnItsStack)
{
	static stack_block stack;
	struct task_struct t = {};
	t.stack = stack.mem;
	struct {
		unsigned long sp;
		unsigned long expect;
	} cases[] = {
		{(unsigned long)stack.mem + 1024, 0xc0101234},
		{(unsigned long)stack.mem + THREAD_SIZE - 4, 0xc0101234},
		{(unsigned long)stack.mem + THREAD_SIZE, 0},
		{(unsigned long)stack.mem - 4, 0},
	};
	for (const auto &c : cases) {
		t.thread_info.cpu_context.sp = (u32)c.sp;
		t.thread_info.cpu_context.pc = 0xc0101234;
		EXPECT_EQ(__get_wchan(&t), c.expect) << std::hex << c.sp;
	}
}

// The gate area covers exactly the vector page, and only it is "[vectors]".
TEST(GateArea, VectorPage)
{
	ASSERT_EQ(gate_vma_init(), 0);
	struct vm_area_struct *gate = get_gate_vma(nullptr);
	EXPECT_EQ(gate->vm_flags, VM_READ | VM_EXEC | VM_MAYREAD | VM_MAYEXEC);
	struct {
		unsigned long addr;
		bool in;
	} cases[] = {{0xffff0000, true}, {0xffff0fff, true}, {0xffff1000, false}, {0xfffeffff, false}, {0, false}};
	for (const auto &c : cases) {
		EXPECT_EQ(in_gate_area_no_mm(c.addr) != 0, c.in) << std::hex << c.addr;
		EXPECT_EQ(in_gate_area(nullptr, c.addr) != 0, c.in) << std::hex << c.addr;
	}
	EXPECT_STREQ(arch_vma_name(gate), "[vectors]");
	struct vm_area_struct other = *gate;
	EXPECT_EQ(arch_vma_name(&other), nullptr);
}

// FIQ owners: a claim asks the current owner to let go; release hands the
// FIQ back down the chain; the default owner restores the stub and the
// banked registers it found at init_FIQ.
struct owner_state {
	int relinquish_answer = 0;
	int asked_relinquish = 0, handed_back = 0;
};

int owner_op(void *dev, int relinquish)
{
	owner_state *s = static_cast<owner_state *>(dev);
	if (relinquish) {
		s->asked_relinquish++;
		return s->relinquish_answer;
	}
	s->handed_back++;
	return 0;
}

TEST(Fiq, Ownership)
{
	static u32 pages[2 * 1024];
	void *saved = vectors_page;
	vectors_page = pages;
	u32 *stub = reinterpret_cast<u32 *>(reinterpret_cast<char *>(pages) + fiq_handler_offset());
	stub[0] = 0xe24ee004;   // the kernel's first stub instruction
	const unsigned long boot_regs[7] = {8, 9, 10, 11, 12, 13, 14};
	__set_fiq_regs(boot_regs);
	init_FIQ(64);

	owner_state a_state, b_state;
	struct fiq_handler a = {nullptr, "a", owner_op, &a_state};
	struct fiq_handler b = {nullptr, "b", owner_op, &b_state};
	struct fiq_handler stubborn = {nullptr, "stubborn", nullptr, nullptr};

	// The default owner always lets go.
	ASSERT_EQ(claim_fiq(&a), 0);
	EXPECT_EQ(a.next != nullptr, true);
	const u32 handler[3] = {0xe1a00000, 0xe1a00000, 0xe25ef004};
	set_fiq_handler((void *)handler, sizeof(handler));
	EXPECT_EQ(memcmp(stub, handler, sizeof(handler)), 0);
	const unsigned long driver_regs[7] = {1, 2, 3, 4, 5, 6, 7};
	__set_fiq_regs(driver_regs);

	// An owner that refuses keeps the FIQ, and its answer is returned.
	a_state.relinquish_answer = -16;
	EXPECT_EQ(claim_fiq(&b), -16);
	a_state.relinquish_answer = 0;
	ASSERT_EQ(claim_fiq(&b), 0);
	EXPECT_EQ(b.next, &a);
	EXPECT_EQ(a_state.asked_relinquish, 2);

	// Releasing by a non-owner is reported and changes nothing.
	logcap::reset();
	release_fiq(&a);
	bool reported = false;
	for (const std::string &l : logcap::lines())
		reported |= l.find("a FIQ trying to release b FIQ") != std::string::npos;
	EXPECT_TRUE(reported);
	EXPECT_EQ(a_state.handed_back, 0);

	release_fiq(&b);
	EXPECT_EQ(a_state.handed_back, 1) << "a has the FIQ again";
	release_fiq(&a);
	EXPECT_EQ(stub[0], 0xe24ee004u) << "the default stub instruction is back";
	unsigned long now[7];
	__get_fiq_regs(now);
	EXPECT_EQ(memcmp(now, boot_regs, sizeof(now)), 0) << "the boot-time banked registers are back";

	// An owner without an operation cannot be asked to let go.
	ASSERT_EQ(claim_fiq(&stubborn), 0);
	EXPECT_EQ(claim_fiq(&a), -EBUSY);
	vectors_page = saved;
}

} // namespace
