// The system-call table's shape and numbering, the ARM-private calls, and
// the wrappers that rearrange arguments (called through their typed
// prototypes: the table itself is the image's).
#include <gtest/gtest.h>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include "support/signals.h"
#include "asm/syscall.h"
#include "asm/traps.h"
#include "asm/ptrace.h"
#include "asm/thread_info.h"
#include "morva/sched.h"
#include "morva/errno.h"

using namespace kernel;

namespace {

// Checks the system-call numbering against both the kernel's list and the guest library's, then
// calls the argument wrappers and arm_syscall directly. The list header is expanded into a local
// table of numbers and names, which the first two tests walk. The wrappers end in recorders
// defined here, which store their arguments in the shared variable seen for the test to read after
// each call. The arm_syscall tests build a register frame, make the call and compare the result,
// the registers and the signals taken afterwards.
struct entry {
	int nr;
	const char *name;   // nullptr: sys_ni_syscall
};
constexpr entry table[] = {
#define CALL(n, name) {n, #name},
#define NI(n) {n, nullptr},
#include "asm/syscall_table.h"
#undef CALL
#undef NI
};

morva_test::taken_signals sent;

} // namespace

namespace kernel {

// Recorders for the wrapped calls.
struct {
	const char *path;
	size_t sz;
	unsigned int fd;
	int fadv_fd, advice;
	s64 offset, len;
} seen;
long sys_statfs64(const char __user *path, size_t sz, struct statfs64 __user *buf)
{
	seen.path = path;
	seen.sz = sz;
	return 0;
}
long sys_fstatfs64(unsigned int fd, size_t sz, struct statfs64 __user *buf)
{
	seen.fd = fd;
	seen.sz = sz;
	return 0;
}
int ksys_fadvise64_64(int fd, s64 offset, s64 len, int advice)
{
	seen.fadv_fd = fd;
	seen.offset = offset;
	seen.len = len;
	seen.advice = advice;
	// An arbitrary nonzero result, so the test can tell that the wrapper hands it back.
	return 7;
}
} // namespace kernel

TEST(SyscallTable, ShapeAndNumbering)
{
	// An assertion rather than an expectation, because the loop below indexes the table up to
	// NR_syscalls.
	ASSERT_EQ(sizeof(table) / sizeof(table[0]), (size_t)NR_syscalls);
	int ni = 0;
	for (int i = 0; i < NR_syscalls; i++) {
		EXPECT_EQ(table[i].nr, i) << "entry out of order";
		ni += table[i].name == nullptr;
	}
	EXPECT_EQ(ni, 73);
	EXPECT_EQ(sys_ni_syscall(), -ENOSYS);
}

// The guest library numbers its stubs from tests/guest/syscall.tbl: both
// must name the same call at every number.
TEST(SyscallTable, AgreesWithGuestTable)
{
	std::string here = __FILE__;   // tests/arm/test_syscall.cpp
	// Cuts the path at the second slash from the end: tests/arm/test_syscall.cpp becomes tests.
	std::string tests = here.substr(0, here.rfind('/', here.rfind('/') - 1));
	std::ifstream f(tests + "/guest/syscall.tbl");
	ASSERT_TRUE(f.good());
	std::map<int, std::string> guest;
	std::string line;
	while (std::getline(f, line)) {
		if (line.empty() || line[0] == '#')
			continue;
		std::istringstream in(line);
		int nr;
		std::string name;
		in >> nr >> name;
		// Only the first two columns count. A number listed twice keeps its last name and is
		// counted once in the size check.
		guest[nr] = name;
	}
	for (const entry &e : table) {
		auto it = guest.find(e.nr);
		if (e.name == nullptr)
			EXPECT_EQ(it, guest.end()) << "number " << e.nr << " has no call";
		else if (it == guest.end())
			ADD_FAILURE() << "guest table lacks " << e.nr << " " << e.name;
		else
			EXPECT_EQ(it->second, e.name) << "number " << e.nr;
	}
	// The loop looks up only numbers in the kernel table; this count also catches a guest entry at
	// or beyond NR_syscalls.
	EXPECT_EQ(guest.size(), (size_t)(NR_syscalls - 73));
}

TEST(SyscallWrappers, ArgumentsRearranged)
{
	static char path[] = "/x";
	// A size of 88 is passed on as 84, while other sizes, such as 84 and 100, go through as given.
	sys_statfs64_wrapper(path, 88, nullptr);
	EXPECT_EQ(seen.sz, 84u);
	sys_statfs64_wrapper(path, 84, nullptr);
	EXPECT_EQ(seen.sz, 84u);
	sys_fstatfs64_wrapper(3, 88, nullptr);
	EXPECT_EQ(seen.fd, 3u);
	EXPECT_EQ(seen.sz, 84u);
	sys_fstatfs64_wrapper(3, 100, nullptr);
	EXPECT_EQ(seen.sz, 100u);

	// 64-bit halves must not be mixed up nor truncated.
	EXPECT_EQ(sys_arm_fadvise64_64(5, 4, 0x123456789abcLL, -2LL), 7);
	EXPECT_EQ(seen.fadv_fd, 5);
	EXPECT_EQ(seen.advice, 4);
	// The two halves differ, 0x1234 and 0x56789abc, so swapping them or dropping the upper one
	// changes the value. The length of -2 does the same for the sign.
	EXPECT_EQ(seen.offset, 0x123456789abcLL);
	EXPECT_EQ(seen.len, -2LL);
}

namespace {

struct pt_regs user_regs(unsigned long r0, unsigned long r1, unsigned long r2, bool thumb = false)
{
	struct pt_regs r = {};
	r.ARM_r0 = r0;
	r.ARM_r1 = r1;
	r.ARM_r2 = r2;
	// The saved pc is the address after the calling instruction, which is therefore 0x10004 in ARM
	// state and 0x10006 in Thumb state.
	r.ARM_pc = 0x10008;
	r.ARM_cpsr = USR_MODE | (thumb ? PSR_T_BIT : 0);
	return r;
}

} // namespace

TEST(ArmSyscall, PrivateCalls)
{
	// User memory ends at 0xbf000000 here, so a range is refused whether it starts there or merely
	// crosses it. Unassigned numbers up to 0xf07ff return -ENOSYS without a signal, unlike those
	// from 0xf0800 on in BadCalls.
	struct case_ {
		int no;
		unsigned long r0, r1, r2;
		int ret;
	} cases[] = {
		{0xf0002, 0x2000, 0x1000, 0, -EINVAL},        // start > end
		{0xf0002, 0x1000, 0x2000, 1, -EINVAL},        // flags
		{0xf0002, 0xbf000000, 0xbf001000, 0, -EFAULT}, // not user memory
		{0xf0002, 0xbefff000, 0xbf000010, 0, -EFAULT}, // runs past user space
		{0xf0002, 0x1000, 0x3800, 0, 0},
		{0xf0007, 0, 0, 0, -ENOSYS},
		{0xf07ff, 0, 0, 0, -ENOSYS},
	};
	for (const case_ &c : cases) {
		struct pt_regs r = user_regs(c.r0, c.r1, c.r2);
		morva_test::as_user_task user;
		EXPECT_EQ(arm_syscall(c.no, &r), c.ret) << std::hex << c.no << " " << c.r0;
		sent = morva_test::take_signals();
		EXPECT_EQ(sent.count, 0);
	}
}

TEST(ArmSyscall, Tls)
{
	struct pt_regs r = user_regs(0xcafe0000, 0, 0);
	EXPECT_EQ(arm_syscall(0xf0005, &r), 0);
	EXPECT_EQ(current_thread_info()->tp_value[0], 0xcafe0000ul);
	// Cleared so that the value read back can only come from the thread, not from the argument
	// left in r0.
	r.ARM_r0 = 0;
	EXPECT_EQ((unsigned long)arm_syscall(0xf0006, &r), 0xcafe0000ul);
}

// Unknown numbers: SIGILL at the calling instruction with the number as
// error code, or SIGSEGV for another personality.
TEST(ArmSyscall, BadCalls)
{
	// Numbers in the 0xf0000 range return 0 after the signal, whereas 0x100000 returns the
	// caller's r0, 0x55, unchanged. Code and address are compared for SIGILL only, so those
	// columns do not matter in the SIGSEGV rows.
	struct case_ {
		int no;
		bool thumb;
		unsigned int personality;
		int sig, code;
		unsigned long addr;
		int ret;
	} cases[] = {
		{0xf0800, false, 0, SIGILL, ILL_ILLTRP, 0x10004, 0},
		{0xf0003, false, 0, SIGILL, ILL_ILLTRP, 0x10004, 0},    // no 26-bit mode
		{0xfffff, true, 0, SIGILL, ILL_ILLTRP, 0x10006, 0},
		{0x100000, false, 0, SIGILL, ILL_ILLTRP, 0x10004, 0x55},
		{0x100000, false, 1, SIGSEGV, 0, 0, 0x55},
		{0xf0000, false, 0, SIGSEGV, SEGV_MAPERR, 0, 0},       // branch through zero
	};
	for (const case_ &c : cases) {
		struct pt_regs r = user_regs(0x55, 0, 0, c.thumb);
		get_current()->personality = c.personality;
		// A value the call must overwrite: the SIGILL path is expected to leave 0 here and the
		// call number in error_code.
		get_current()->thread.trap_no = 99;
		morva_test::as_user_task user;
		EXPECT_EQ(arm_syscall(c.no, &r), c.ret) << std::hex << c.no;
		sent = morva_test::take_signals();
		EXPECT_EQ(sent.count, 1);
		EXPECT_EQ(sent.sig, c.sig);
		if (c.sig == SIGILL) {
			EXPECT_EQ(sent.code, c.code);
			EXPECT_EQ(sent.addr, c.addr);
			EXPECT_EQ(get_current()->thread.trap_no, 0u);
			EXPECT_EQ(get_current()->thread.error_code, (unsigned long)c.no);
		}
	}
	// The task outlives this test, and a leftover personality would turn SIGILL into SIGSEGV for
	// later ones.
	get_current()->personality = 0;
}

TEST(ArmSyscall, BreakpointRewindsPc)
{
	struct pt_regs r = user_regs(9, 0, 0);
	// The call returns r0 itself, so storing the result into r0 leaves the register as it was when
	// the instruction at the rewound pc runs again.
	EXPECT_EQ(arm_syscall(0xf0001, &r), 9);
	EXPECT_EQ(r.ARM_pc, 0x10004ul);
	r = user_regs(9, 0, 0, true);
	arm_syscall(0xf0001, &r);
	EXPECT_EQ(r.ARM_pc, 0x10006ul);
}
