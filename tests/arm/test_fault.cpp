// The page-fault decisions of do_page_fault against a fake fault core,
// the status table, the kernel fault report and the page-table dump.
#include <gtest/gtest.h>
#include <string>
#include <vector>
#include "asm/fault.h"
#include "asm/traps.h"
#include "asm/ptrace.h"
#include "asm/thread_info.h"
#include "asm/memory.h"
#include "asm/domain.h"
#include "morva/mm_fault.h"
#include "morva/mmap_lock.h"
#include "morva/sched.h"
#include "morva/mm.h"
#include "morva/sprintf.h"
#include "arch/logcap.h"
#include <cstdio>
#include "support/signals.h"
#include "process/process_init.h"

using namespace kernel;

namespace {

// The fake fault core: one area, results scripted per call.
struct mm_struct test_mm;

struct fake_core {
	struct vma_lock lock;
	struct vm_area_struct vma = make_vma();
	static struct vm_area_struct make_vma()
	{
		struct vm_area_struct v = {};
		v.vm_start = 0x10000;
		v.vm_end = 0x20000;
		v.vm_mm = &test_mm;
		v.vm_flags = VM_READ | VM_WRITE;
		return v;
	}
	bool have_vma = true;
	std::vector<vm_fault_t> results;   // one per handle_mm_fault call
	std::vector<unsigned int> flags_seen;
	std::vector<unsigned long> addr_seen;
	int vma_locks = 0, mmap_locks = 0, mmap_unlocks = 0, ooms = 0;
	bool pend_kill_on_retry = false;
} core;

// Releases of the real mmap lock, seen through its lock events.
void count_release(struct mm_struct *, const char *, mmap_lock_event ev, bool write, bool)
{
	if (ev == mmap_lock_event::released && !write)
		core.mmap_unlocks++;
}

morva_test::taken_signals sent;
int dead;

} // namespace

namespace kernel {
vm_fault_t handle_mm_fault(struct vm_area_struct *vma, unsigned long address, unsigned int flags,
			   struct pt_regs *regs)
{
	core.flags_seen.push_back(flags);
	core.addr_seen.push_back(address);
	size_t i = core.flags_seen.size() - 1;
	vm_fault_t r = i < core.results.size() ? core.results[i] : 0;
	if ((r & VM_FAULT_RETRY) && core.pend_kill_on_retry) {
		get_current()->thread_info.flags |= _TIF_SIGPENDING;
		get_current()->pending.signal.sig[0] |= 1ul << (SIGKILL - 1);
	}
	// The core drops the lock it was entered with on these results.
	if (r & (VM_FAULT_RETRY | VM_FAULT_COMPLETED)) {
		if (flags & FAULT_FLAG_VMA_LOCK)
			vma_end_read(vma);
		else
			mmap_read_unlock(vma->vm_mm);
	}
	return r;
}
struct vm_area_struct *lock_vma_under_rcu(struct mm_struct *mm, unsigned long address)
{
	if (!core.have_vma || address < core.vma.vm_start || address >= core.vma.vm_end)
		return nullptr;
	if (!vma_start_read(&core.vma))
		return nullptr;
	core.vma_locks++;
	return &core.vma;
}
struct vm_area_struct *lock_mm_and_find_vma(struct mm_struct *mm, unsigned long address, struct pt_regs *regs)
{
	if (!core.have_vma || address < core.vma.vm_start || address >= core.vma.vm_end)
		return nullptr;   // drops the lock itself
	mmap_read_lock(mm);
	core.mmap_locks++;
	return &core.vma;
}
void pagefault_out_of_memory(void) { core.ooms++; }
} // namespace kernel

namespace {

// A kernel frame needs readable stack and code for the report.
alignas(16384) unsigned long kstack[2048];
unsigned long code_words[8] = {0xe1a00000, 0xe1a00000, 0xe1a00000, 0xe1a00000, 0xe5900000, 0xe1a00000};

struct svc_pt_regs frame(bool user, bool uaccess_open = false)
{
	struct svc_pt_regs r = {};
	r.regs.ARM_cpsr = (user ? USR_MODE : SVC_MODE) | PSR_I_BIT;
	r.regs.ARM_sp = (unsigned long)&kstack[2000];
	r.regs.ARM_pc = (unsigned long)&code_words[4];
	r.regs.ARM_lr = r.regs.ARM_pc;
	r.ttbcr = uaccess_open ? 0 : TTBCR_EPD0;
	return r;
}

class Fault : public ::testing::Test {
protected:
	board::machine machine;
	morva_test::as_user_task user;
	void SetUp() override
	{
		morva_test::process_init();
		morva_test::take_signals();
		core = fake_core();
		init_rwsem(&core.lock.lock);
		core.vma.vm_lock = &core.lock;
		mmap_init_lock(&test_mm);
		mmap_lock_set_probe(count_release);
		sent = {};
		dead = 0;
		struct task_struct *t = get_current();
		t->mm = &test_mm;
		t->active_mm = &test_mm;
		t->thread_info.flags = 0;
		t->thread_info.preempt_count = 0;
		t->pending.signal.sig[0] = 0;
		t->thread = {};
		logcap::reset();
	}
	void TearDown() override
	{
		mmap_lock_set_probe(nullptr);
		get_current()->mm = nullptr;
		get_current()->pending.signal.sig[0] = 0;
		get_current()->thread_info.flags = 0;
	}
	static bool logged(const std::string &needle)
	{
		for (const std::string &l : logcap::lines())
			if (l.find(needle) != std::string::npos)
				return true;
		return false;
	}
};

constexpr unsigned int L3_TRANSLATION = 7, L3_PERMISSION = 15;

} // namespace

// Which rights a fault needs, and what the core is asked.
TEST_F(Fault, UserFaultRights)
{
	struct case_ {
		unsigned long vm_flags;
		unsigned int fsr;
		int sig, code;
		unsigned int want_flags;   // of the first core call (0: not called)
	} cases[] = {
		{VM_READ, L3_TRANSLATION, 0, 0, FAULT_FLAG_DEFAULT | FAULT_FLAG_USER | FAULT_FLAG_VMA_LOCK},
		{VM_READ, L3_TRANSLATION | FSR_WRITE, SIGSEGV, SEGV_ACCERR, 0},
		// A cache-maintenance abort is never a write: any right will do.
		{VM_READ, L3_TRANSLATION | FSR_WRITE | FSR_CM, 0, 0,
		 FAULT_FLAG_DEFAULT | FAULT_FLAG_USER | FAULT_FLAG_VMA_LOCK},
		{VM_WRITE, L3_PERMISSION | FSR_WRITE, 0, 0,
		 FAULT_FLAG_DEFAULT | FAULT_FLAG_USER | FAULT_FLAG_VMA_LOCK | FAULT_FLAG_WRITE},
		{VM_READ | VM_WRITE, L3_PERMISSION | FSR_LNX_PF, SIGSEGV, SEGV_ACCERR, 0},
		{VM_EXEC, L3_PERMISSION | FSR_LNX_PF, 0, 0, FAULT_FLAG_DEFAULT | FAULT_FLAG_USER | FAULT_FLAG_VMA_LOCK},
	};
	for (const case_ &c : cases) {
		SetUp();
		core.vma.vm_flags = c.vm_flags;
		struct svc_pt_regs r = frame(true);
		EXPECT_EQ(do_page_fault(0x12344, c.fsr, &r.regs), 0);
		sent = morva_test::take_signals();
		EXPECT_EQ(sent.sig, c.sig) << std::hex << c.fsr;
		if (c.sig) {
			EXPECT_EQ(sent.code, c.code);
			EXPECT_EQ(sent.addr, 0x12344ul);
			EXPECT_EQ(get_current()->thread.trap_no, 14ul);
			EXPECT_EQ(get_current()->thread.error_code, c.fsr);
			EXPECT_TRUE(core.flags_seen.empty());
		} else {
			ASSERT_EQ(core.flags_seen.size(), 1u);
			EXPECT_EQ(core.flags_seen[0], c.want_flags);
			EXPECT_EQ(core.addr_seen[0], 0x12344ul);   // unaligned on the area path
		}
		// Every area read lock taken was dropped.
		EXPECT_FALSE(rwsem_is_locked(&core.lock.lock));
	}
}

// User accesses outside any area, or to kernel addresses.
TEST_F(Fault, UserBadAddresses)
{
	struct case_ {
		unsigned long addr;
		unsigned int fsr;
	} cases[] = {{0x30000, L3_TRANSLATION}, {0xbf000000, L3_TRANSLATION}, {0xc0001000, L3_PERMISSION}};
	for (const case_ &c : cases) {
		SetUp();
		struct svc_pt_regs r = frame(true);
		EXPECT_EQ(fsr_info[c.fsr].fn(c.addr, c.fsr, &r.regs), 0);
		sent = morva_test::take_signals();
		EXPECT_EQ(sent.sig, SIGSEGV);
		EXPECT_EQ(sent.code, SEGV_MAPERR);
		EXPECT_EQ(sent.addr, c.addr);
		EXPECT_EQ(get_current()->thread.address, c.addr);
		EXPECT_EQ(get_current()->thread.trap_no, 14ul);
	}
}

// The retry loop on the mmap-lock path, and the error results.
TEST_F(Fault, RetryAndErrors)
{
	struct case_ {
		std::vector<vm_fault_t> results;
		bool kill;
		int calls, sig, code, ooms;
	} cases[] = {
		// area path retries, then two retries on the lock path, then done
		{{VM_FAULT_RETRY, VM_FAULT_RETRY, VM_FAULT_RETRY, 0}, false, 4, 0, 0, 0},
		// SIGKILL pending at a retry: return without a signal of our own
		{{VM_FAULT_RETRY, VM_FAULT_RETRY}, true, 1, 0, 0, 0},
		{{VM_FAULT_RETRY, VM_FAULT_COMPLETED | VM_FAULT_RETRY}, false, 2, 0, 0, 0},
		{{VM_FAULT_SIGBUS}, false, 1, SIGBUS, BUS_ADRERR, 0},
		{{VM_FAULT_SIGSEGV}, false, 1, SIGSEGV, SEGV_MAPERR, 0},
		{{VM_FAULT_OOM}, false, 1, 0, 0, 1},
		{{VM_FAULT_RETRY, VM_FAULT_RETRY | VM_FAULT_SIGBUS}, false, 2, SIGBUS, BUS_ADRERR, 0},
	};
	for (const case_ &c : cases) {
		SetUp();
		core.results = c.results;
		core.pend_kill_on_retry = c.kill;
		struct svc_pt_regs r = frame(true);
		EXPECT_EQ(do_page_fault(0x10010, L3_TRANSLATION, &r.regs), 0);
		sent = morva_test::take_signals();
		EXPECT_EQ((int)core.flags_seen.size(), c.calls);
		EXPECT_EQ(sent.sig, c.sig);
		EXPECT_EQ(sent.code, c.code);
		EXPECT_EQ(core.ooms, c.ooms);
		// Every lock taken on the lock path is dropped exactly once.
		EXPECT_EQ(core.mmap_locks, core.mmap_unlocks);
		for (size_t i = 1; i < core.flags_seen.size(); i++) {
			EXPECT_FALSE(core.flags_seen[i] & FAULT_FLAG_VMA_LOCK);
			EXPECT_EQ(core.addr_seen[i], 0x10000ul);   // page-aligned on the lock path
		}
		if (c.calls > 2)
			EXPECT_TRUE(core.flags_seen[2] & FAULT_FLAG_TRIED);
	}
}

// Kernel faults: outside a user-access window, without a fix-up, they oops
// with the address classified.
TEST_F(Fault, KernelFaultReport)
{
	struct case_ {
		unsigned long addr;
		unsigned int fsr;
		bool uaccess_open;
		const char *msg;
	} cases[] = {
		{0x00000ff0, L3_TRANSLATION, false,
		 "Unable to handle kernel NULL pointer dereference at virtual address 00000ff0 when read"},
		{0x00001000, L3_TRANSLATION | FSR_WRITE, false,
		 "Unable to handle kernel paging request at virtual address 00001000 when write"},
		{0x00012000, L3_PERMISSION | FSR_LNX_PF, true,
		 "Unable to handle kernel execution of memory at virtual address 00012000 when execute"},
		{0x00030000, L3_TRANSLATION, true,   // user access open, but no area
		 "Unable to handle kernel paging request at virtual address 00030000 when read"},
	};
	for (const case_ &c : cases) {
		SetUp();
		struct svc_pt_regs r = frame(false, c.uaccess_open);
		// The oops ends the faulting task: run it in one of its own.
		// (The waiting task must not switch back in to the test's address
		// space, which has no tables.)
		get_current()->mm = nullptr;
		get_current()->active_mm = &init_mm;
		dead = morva_test::status_after([&] { do_page_fault(c.addr, c.fsr, &r.regs); });
		EXPECT_TRUE(logged(c.msg)) << c.msg;
		EXPECT_TRUE(logged("Internal error: Oops: "));
		EXPECT_EQ(dead, SIGSEGV) << "the task died in the oops report, before the fault's own SIGKILL";
		EXPECT_TRUE(core.flags_seen.empty());
	}
}

TEST_F(Fault, KernelFaultRetryWithKillGoesToFixup)
{
	core.results = {VM_FAULT_RETRY};
	core.pend_kill_on_retry = true;
	struct svc_pt_regs r = frame(false, true);
	get_current()->mm = nullptr;
	get_current()->active_mm = &init_mm;
	dead = morva_test::status_after([&] {
		get_current()->mm = get_current()->active_mm = &test_mm;
		do_page_fault(0x10010, L3_TRANSLATION, &r.regs);
	});
	EXPECT_EQ(dead, SIGSEGV);
	EXPECT_EQ(core.flags_seen.size(), 1u);
	EXPECT_TRUE(logged("Unable to handle kernel paging request at virtual address 00010010 when read"));
}

// Unhandled status codes print their row and deliver its signal.
TEST_F(Fault, UnhandledRows)
{
	struct case_ {
		unsigned int fsr;
		const char *line;
		int sig, code;
	} cases[] = {
		{33, "Unhandled fault: alignment fault (0x021) at 0x00010003", SIGBUS, BUS_ADRALN},
		{0, "Unhandled fault: unknown 0 (0x000) at 0x00010003", SIGBUS, 0},
		{28 | FSR_WRITE, "Unhandled fault: synchronous parity error (translation table walk (0x81c) at 0x00010003",
		 SIGBUS, 0},
	};
	for (const case_ &c : cases) {
		SetUp();
		get_current()->mm = nullptr;   // no walk to print
		struct svc_pt_regs r = frame(true);
		do_DataAbort(0x10003, c.fsr, &r.regs);
		sent = morva_test::take_signals();
		EXPECT_TRUE(logged(c.line)) << c.line;
		EXPECT_EQ(sent.sig, c.sig);
		EXPECT_EQ(sent.code, c.code);
		EXPECT_EQ(get_current()->thread.error_code, c.fsr);
	}
	SetUp();
	struct svc_pt_regs r = frame(true);
	do_PrefetchAbort(0x10000, 2, &r.regs);
	EXPECT_TRUE(logged("Unhandled prefetch abort: unknown 2 (0x002) at 0x00010000"));
}

TEST_F(Fault, HookFaultCode)
{
	struct fsr_info saved = fsr_info[34];
	auto fn = [](unsigned long, unsigned int, struct pt_regs *) { return 0; };
	hook_fault_code(34, fn, SIGTRAP, 3, "first");
	hook_ifault_code(34, fn, SIGTRAP, 4, "second");
	EXPECT_STREQ(fsr_info[34].name, "second");
	EXPECT_EQ(fsr_info[34].code, 4);
	fsr_info[34] = saved;
	EXPECT_DEATH(hook_fault_code(64, fn, SIGTRAP, 0, "x"), "");
}

TEST_F(Fault, FixupResumes)
{
	// No table entry: no fix-up.
	struct svc_pt_regs r = frame(false);
	EXPECT_EQ(fixup_exception(&r.regs), 0);
	EXPECT_TRUE(copy_from_kernel_nofault_allowed((const void *)0xc0000000, 16));
	EXPECT_FALSE(copy_from_kernel_nofault_allowed((const void *)0xbeffffff, 1));
	EXPECT_FALSE(copy_from_kernel_nofault_allowed((const void *)0xfffffff0, 0x20));
}

// The page-table dump, over tables in the kernel's memory.
TEST_F(Fault, ShowPte)
{
	u64 *pgd = reinterpret_cast<u64 *>(__get_free_page(GFP_KERNEL | __GFP_ZERO));
	u64 *pmd = reinterpret_cast<u64 *>(__get_free_page(GFP_KERNEL | __GFP_ZERO));
	u64 *pte = reinterpret_cast<u64 *>(__get_free_page(GFP_KERNEL | __GFP_ZERO));
	ASSERT_TRUE(pgd && pmd && pte);
	pgd[0] = __pa(pmd) | 3;
	pmd[0] = __pa(pte) | 3;
	pmd[1] = 0x00200000ull | 1;   // a block: not a table
	pte[0x12] = 0x12345fffull | (1ull << 54);
	pgd[1] = 0x40000001ull;       // a 1 GiB block
	struct mm_struct mm = {};
	mm.pgd = pgd;

	char want[128];
	logcap::reset();
	show_pte(KERN_ALERT, &mm, 0x00012345);
	std::snprintf(want, sizeof(want), KERN_ALERT "[00012345] *pgd=%08llx, *pmd=%08llx, *pte=%08llx\n",
		 (unsigned long long)pgd[0], (unsigned long long)pmd[0], (unsigned long long)pte[0x12]);
	EXPECT_EQ(logcap::lines().back(), want);

	logcap::reset();
	show_pte(KERN_ALERT, &mm, 0x00200000);
	std::snprintf(want, sizeof(want), KERN_ALERT "[00200000] *pgd=%08llx, *pmd=%08llx(bad)\n",
		 (unsigned long long)pgd[0], (unsigned long long)pmd[1]);
	EXPECT_EQ(logcap::lines().back(), want);

	logcap::reset();
	show_pte(KERN_ALERT, &mm, 0x40000000);
	EXPECT_EQ(logcap::lines().back(), KERN_ALERT "[40000000] *pgd=40000001(bad)\n");

	logcap::reset();
	show_pte(KERN_ALERT, &mm, 0x80000000);
	EXPECT_EQ(logcap::lines().back(), KERN_ALERT "[80000000] *pgd=00000000\n");

	logcap::reset();
	show_pte(KERN_ALERT, &mm, 0x00400000);   // empty second level
	std::snprintf(want, sizeof(want), KERN_ALERT "[00400000] *pgd=%08llx, *pmd=00000000\n", (unsigned long long)pgd[0]);
	EXPECT_EQ(logcap::lines().back(), want);

	free_pages((unsigned long)pgd, 0);
	free_pages((unsigned long)pmd, 0);
	free_pages((unsigned long)pte, 0);
}
