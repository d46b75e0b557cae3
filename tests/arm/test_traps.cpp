// Undefined-instruction hooks, the oops report's BUG classification and
// the exception-from-bad-mode and stack-overflow reports.
#include <gtest/gtest.h>
#include <string>
#include <vector>
#include "support/signals.h"
#include "process/process_init.h"
#include "asm/traps.h"
#include "asm/ptrace.h"
#include "asm/thread_info.h"
#include "morva/sched.h"
#include "morva/bug.h"
#include "arch/logcap.h"

using namespace kernel;

namespace {
std::vector<int> called;

alignas(16384) unsigned long kstack[2048];
unsigned long code_words[8] = {0xe1a00000, 0xe1a00000, 0xe1a00000, 0xe1a00000, 0xe7f000f0, 0xe1a00000};
// A BUG site: its trap and the table record naming it.
unsigned long bug_code[8] = {0xe1a00000, 0xe1a00000, 0xe1a00000, 0xe1a00000, BUG_INSTR_VALUE, 0xe1a00000};
__attribute__((section("__bug_table"), used, aligned(4))) ::kernel::bug_entry bug_record = {
	(unsigned long)&bug_code[4], __FILE__, __LINE__, 0};

bool logged(const std::string &needle)
{
	for (const std::string &l : logcap::lines())
		if (l.find(needle) != std::string::npos)
			return true;
	return false;
}

struct pt_regs kernel_frame(unsigned long pc)
{
	struct pt_regs r = {};
	r.ARM_cpsr = SVC_MODE | PSR_I_BIT;
	r.ARM_sp = (unsigned long)&kstack[2000];
	r.ARM_pc = pc;
	r.ARM_lr = pc;
	return r;
}
} // namespace

namespace kernel {
} // namespace kernel

// The earliest registered of several matching hooks wins; a hook matches
// on both the instruction and the status.
TEST(UndefHooks, Order)
{
	static struct undef_hook a, b, c;
	a = {{}, 0xffffffff, 0xe7f000f0, MODE_MASK, SVC_MODE,
	     [](struct pt_regs *, unsigned int) { called.push_back(1); return 0; }};
	b = {{}, 0xfff000f0, 0xe7f000f0, MODE_MASK, SVC_MODE,
	     [](struct pt_regs *, unsigned int) { called.push_back(2); return 0; }};
	c = {{}, 0xffffffff, 0xe7f000f0, MODE_MASK, USR_MODE,
	     [](struct pt_regs *, unsigned int) { called.push_back(3); return 0; }};
	register_undef_hook(&a);
	register_undef_hook(&b);
	register_undef_hook(&c);

	struct pt_regs r = kernel_frame((unsigned long)&code_words[4]);
	called.clear();
	do_undefinstr(&r);
	EXPECT_EQ(called, std::vector<int>{1});

	unregister_undef_hook(&a);
	called.clear();
	do_undefinstr(&r);
	EXPECT_EQ(called, std::vector<int>{2});

	unregister_undef_hook(&b);
	unregister_undef_hook(&c);
}

// Without a hook, kernel mode oopses; at a BUG site the report says so.
TEST(UndefHooks, OopsAndBugSite)
{
	board::machine machine;
	morva_test::process_init();
	struct pt_regs r = kernel_frame((unsigned long)&code_words[4]);
	logcap::reset();
	// The oops ends the task: run it in one of its own.
	int dead = morva_test::status_after([&] { do_undefinstr(&r); });
	EXPECT_TRUE(logged("Internal error: Oops - undefined instruction: 0 [#"));
	EXPECT_TRUE(logged("Code: e1a00000 e1a00000 e1a00000 e1a00000 (e7f000f0) \n"));
	EXPECT_TRUE(logged("Call trace: "));
	EXPECT_EQ(dead, SIGSEGV);

	r = kernel_frame((unsigned long)&bug_code[4]);
	logcap::reset();
	EXPECT_EQ(morva_test::status_after([&] { die("Oops - undefined instruction", &r, 0); }), SIGSEGV);
	EXPECT_TRUE(logged("Internal error: Oops - BUG: 0 [#"));
}

// A user task gets SIGILL at the instruction; the report stays silent.
TEST(UndefHooks, UserModeSignal)
{
	struct pt_regs r = {};
	r.ARM_cpsr = USR_MODE;
	r.ARM_pc = 0x10000;   // unmapped user memory: the fetch fails
	morva_test::as_user_task user;
	logcap::reset();
	do_undefinstr(&r);
	morva_test::taken_signals sent = morva_test::take_signals();
	EXPECT_EQ(sent.sig, SIGILL);
	EXPECT_EQ(sent.code, ILL_ILLOPC);
	EXPECT_EQ(sent.addr, 0x10000ul);
	EXPECT_EQ(get_current()->thread.trap_no, 6ul);
	EXPECT_FALSE(logged("Internal error"));
}

TEST(Traps, DumpMem)
{
	alignas(32) static u32 words[16];
	for (int i = 0; i < 16; i++)
		words[i] = 0x11111111u * (unsigned)i;
	unsigned long base = (unsigned long)words;
	logcap::reset();
	dump_mem("", "Stack: ", base + 8, base + 40);
	std::vector<std::string> l = logcap::lines();
	ASSERT_EQ(l.size(), 3u);
	char want[128];
	snprintf(want, sizeof(want), "Stack: (0x%08lx to 0x%08lx)\n", base + 8, base + 40);
	EXPECT_EQ(l[0].substr(2), want);
	snprintf(want, sizeof(want), "%04lx:                   22222222 33333333 44444444 55555555 66666666 77777777\n",
		 base & 0xffff);
	EXPECT_EQ(l[1].substr(2), want);
	// Six blank 9-character columns after the range.
	snprintf(want, sizeof(want), "%04lx: 88888888 99999999", (base + 32) & 0xffff);
	EXPECT_EQ(l[2].substr(2), want + std::string(6 * 9, ' ') + "\n");
}
