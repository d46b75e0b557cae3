// The exception vectors, the kernel- and user-mode entry and exit paths,
// the system-call entry and return, __switch_to and ret_from_fork, run
// bare-metal on the emulator with the MMU on and the vector page at
// 0xffff0000, as in the image. The handlers the entry code calls are this
// test's probes: each checks the frame it was given and changes it the way
// a real handler would (skip the instruction, fix up a register), and the
// code that took the exception checks what came back. Prints "ALL OK"
// through semihosting.
#include "asm/ptrace.h"
#include "asm/thread_info.h"
#include "asm/proc-fns.h"
#include "asm/traps.h"
#include "morva/sched.h"
#include "morva/sched/task.h"
#include "morva/start_kernel.h"

namespace kernel {
extern "C" {
void puts_sh(const char *);
// Returns 0 when called directly and ctx_restore's val when resumed. bad_mode and handle_bad_stack
// use the pair to leave an exception that has no way back.
int ctx_save(unsigned long ctx[10]) __attribute__((returns_twice));
[[noreturn]] void ctx_restore(unsigned long ctx[10], int val);
void exc_probe(const u32 *in, u32 *out, void (*site)(void));
void site_und(void), site_dabt(void), site_pabt(void), site_irq(void);
void overflow_probe(void), sysmode_probe(void);
void user_main(void), user_mini(void), user_thumb(void);
extern char und_insn[], dabt_insn[], overflow_insn[], sysmode_insn[], user_und_insn[], user_thumb_und_insn[],
	user_dabt_insn[];
extern u32 uresults[64];
extern char user_stack_top[];
// vectors_phys has to lie 0x1f0000 into its 2 MiB block: mmu_on maps that block at 0xffe00000, and
// 0xffe00000 + 0x1f0000 is 0xffff0000.
extern char vectors_phys[], __vectors_start[], __vectors_bhb_loop8_start[], __vectors_bhb_bpiall_start[];
extern char __stubs_start_lma[];
void vector_swi(void);
void v7_early_abort(void);
void v7_pabort(void);
struct task_struct *__switch_to(struct task_struct *prev, struct thread_info *prev_ti, struct thread_info *next_ti);

// probe_sp is the stack pointer at the exception, which svc_frame_checks compares with the frame;
// run_probe then wants probe_sp_after to equal it.
u32 probe_sp, probe_sp_after, probe_sp_adjust;
u32 *probe_out;
void (*probe_site)(void);

// What the entry code reads of the rest of the kernel.
unsigned int cr_alignment;
void *high_memory = (void *)0x40000000;   // every stack here is above it
enum system_states system_state = SYSTEM_BOOTING;
struct processor processor;
unsigned long overflow_stack_ptr;
struct task_struct init_task;
// Aligned to twice the stack's size, so an address inside has bit 13 clear and one just below the
// base has it set: with a base of 0x40104000, 0x40105ff8 against 0x40103ff8. One bit test can thus
// tell an overflow.
alignas(16384) unsigned char init_stack[8192];           // the boot task's
alignas(16384) unsigned char overflow_task_stack[8192];  // overflowed below
u32 stacks[16];   // the exception modes' three-word save areas, one CPU
extern struct task_struct *__entry_task;   // per-CPU; one CPU here

// The few library calls the kernel code linked here makes.
void *memcpy(void *d, const void *s, size_t n)
{
	// The volatile store keeps the compiler from turning this loop into a call to memcpy, which
	// would recurse without end. memset below does the same.
	for (size_t i = 0; i < n; i++)
		static_cast<volatile char *>(d)[i] = static_cast<const char *>(s)[i];
	return d;
}
void *memset(void *d, int c, size_t n)
{
	for (size_t i = 0; i < n; i++)
		static_cast<volatile char *>(d)[i] = (char)c;
	return d;
}
int _printk(const char *fmt, ...)   // the format only, past its level
{
	puts_sh(fmt[0] == '\001' ? fmt + 2 : fmt);
	return 0;
}
extern unsigned long irq_stack_ptr;
}

int run_tests();
// A failed check only counts and prints, so the handlers still return and the later tests still
// run. The total becomes the program's exit value.
int fails;
void fail(const char *m)
{
	fails++;
	puts_sh("FAIL: ");
	puts_sh(m);
	puts_sh("\n");
}
// A value the failure report shows.
void show(const char *what, unsigned long v)
{
	// Two characters of prefix, eight digits and the terminator make 11. Digits go from the top
	// nibble down, so 0xdab7 prints as 0x0000dab7.
	char buf[11] = "0x";
	for (int i = 0; i < 8; i++)
		buf[2 + i] = "0123456789abcdef"[(v >> (28 - 4 * i)) & 0xf];
	buf[10] = 0;
	puts_sh("  ");
	puts_sh(what);
	puts_sh(" = ");
	puts_sh(buf);
	puts_sh("\n");
}
#define CHECK(cond)                         \
	do {                                    \
		if (!(cond))                        \
			fail(#cond);                    \
	} while (0)

// ---------------------------------------------------------------------------
// The machine: LPAE tables, the MMU, the interrupt controller and timer.

constexpr u64 BLOCK = 1, TABLE = 3, AF = 1 << 10, SH_INNER = 3 << 8, AP_USER = 1 << 6, AP_RO = 1 << 7;
// The index at bit 2 picks a byte of the MAIR0 value mmu_on writes: index 0 gives 0xff, index 1
// gives 0x04.
constexpr u64 ATTR_NORMAL = 0 << 2, ATTR_DEVICE = 1 << 2, XN = 1ull << 54;
constexpr unsigned long SZ_2M = 0x200000;
constexpr unsigned long GICD = 0x08000000, GICC = 0x08010000;
constexpr unsigned int TIMER_IRQ = 27;   // the virtual timer's private interrupt

// TTBR0 reaches everything, the user block too; TTBR1 (used while user
// access is off) everything but the user block.
alignas(32) u64 l1_user[4], l1_kernel[4];
// 512 entries of 2 MiB make 1 GiB, so each of these tables fills one of the four slots of an l1
// table.
alignas(4096) u64 l2_dev[512], l2_ram_user[512], l2_ram_kernel[512], l2_high[512];

void map_block(u64 *l2, unsigned long va, unsigned long pa, u64 attrs)
{
	// The index is the block's place within its 1 GiB: 0x40200000 >> 21 is 0x201, and & 511 leaves
	// 1. AF is set here so that the first access doesn't fault for it.
	l2[(va >> 21) & 511] = pa | attrs | AF | BLOCK;
}

void mmu_on()
{
	const u64 normal = ATTR_NORMAL | SH_INNER | AP_USER;
	map_block(l2_dev, GICD, GICD, ATTR_DEVICE | XN);
	// RAM is mapped at its own address, so execution carries on at the same pc when the MMU comes
	// on. The block at 0x40200000 is left out of the kernel table, so touching it with user access
	// off faults.
	for (unsigned long pa = 0x40000000; pa < 0x48000000; pa += SZ_2M) {
		map_block(l2_ram_user, pa, pa, normal);
		if (pa != 0x40200000)
			map_block(l2_ram_kernel, pa, pa, normal);
	}
	// The 2 MiB block holding the vector pages, at the top of the address space.
	map_block(l2_high, 0xffe00000, (unsigned long)vectors_phys & ~(SZ_2M - 1), ATTR_NORMAL | SH_INNER | AP_USER | AP_RO);
	// Slot 2 stays empty in both tables, so 0x80000000 (0x80000000 >> 30 is 2) has no translation
	// whichever table is in use. The abort probes depend on that.
	l1_user[0] = l1_kernel[0] = (unsigned long)l2_dev | TABLE;
	l1_user[1] = (unsigned long)l2_ram_user | TABLE;
	l1_kernel[1] = (unsigned long)l2_ram_kernel | TABLE;
	l1_user[3] = l1_kernel[3] = (unsigned long)l2_high | TABLE;

	// Bit 31 selects the long-descriptor format. Both size fields are 0 and TTBR0 walks are
	// enabled, so TTBR0 covers the full 4 GiB and user access starts out on.
	const u32 ttbcr = 1u << 31 | 3u << 28 | 1u << 26 | 1u << 24 | 3u << 12 | 1u << 10 | 1u << 8;
	asm volatile("mcr p15, 0, %0, c10, c2, 0" : : "r"(0x000004ffu));   // MAIR0: normal, device
	asm volatile("mcrr p15, 0, %0, %1, c2" : : "r"((u32)(unsigned long)l1_user), "r"(0u));
	asm volatile("mcrr p15, 1, %0, %1, c2" : : "r"((u32)(unsigned long)l1_kernel), "r"(0u));
	asm volatile("mcr p15, 0, %0, c2, c0, 2" : : "r"(ttbcr));
	// Old translations go before the MMU is enabled; the dsb waits for that to finish and the isb
	// makes the new table registers take effect.
	asm volatile("mcr p15, 0, %0, c8, c7, 0\n dsb\n isb" : : "r"(0));
	u32 sctlr;
	asm volatile("mrc p15, 0, %0, c1, c0, 0" : "=r"(sctlr));
	sctlr |= 1u << 0 | 1u << 2 | 1u << 11 | 1u << 12 | 1u << 13;   // M, C, Z, I, V (high vectors)
	// With the alignment check off, unaligned loads and stores to normal memory don't trap.
	// cr_alignment is then set to exactly what the register holds.
	sctlr &= ~(1u << 1);
	asm volatile("mcr p15, 0, %0, c1, c0, 0\n isb" : : "r"(sctlr));
	cr_alignment = sctlr;
}

u32 read_ttbcr()
{
	u32 v;
	asm volatile("mrc p15, 0, %0, c2, c0, 2" : "=r"(v));
	return v;
}
void write_ttbcr(u32 v) { asm volatile("mcr p15, 0, %0, c2, c0, 2\n isb" : : "r"(v)); }
// A size field of 7 shrinks TTBR0 to the lowest 32 MiB (2^(32-7)), and bit 7 stops walks there
// too, so everything above goes through TTBR1 and l1_kernel. Bit 22 takes the ASID from TTBR1. All
// of them must be set for uaccess_off to be true.
constexpr u32 UACCESS_OFF_BITS = 7 | 1u << 7 | 1u << 22;
bool uaccess_off() { return (read_ttbcr() & UACCESS_OFF_BITS) == UACCESS_OFF_BITS; }
void uaccess_on() { write_ttbcr(read_ttbcr() & ~UACCESS_OFF_BITS); }

// In the kernel this register holds the current task, which me() returns. The user helper checked
// in test_vector_page reads the same register for the TLS value, so its content has to change
// between the two modes.
unsigned long tpidruro()
{
	unsigned long v;
	asm volatile("mrc p15, 0, %0, c13, c0, 3" : "=r"(v));
	return v;
}
void set_tpidruro(unsigned long v) { asm volatile("mcr p15, 0, %0, c13, c0, 3" : : "r"(v)); }
unsigned long tpidrurw()
{
	unsigned long v;
	asm volatile("mrc p15, 0, %0, c13, c0, 2" : "=r"(v));
	return v;
}
void set_tpidrurw(unsigned long v) { asm volatile("mcr p15, 0, %0, c13, c0, 2" : : "r"(v)); }
u32 cpsr()
{
	u32 v;
	asm volatile("mrs %0, cpsr" : "=r"(v));
	return v;
}
unsigned long sp_now()
{
	unsigned long v;
	asm volatile("mov %0, sp" : "=r"(v));
	return v;
}

void mmio_write(unsigned long a, u32 v) { *reinterpret_cast<volatile u32 *>(a) = v; }
u32 mmio_read(unsigned long a) { return *reinterpret_cast<volatile u32 *>(a); }

void gic_init()
{
	// The distributor is enabled, then the timer's bit in the set-enable word for interrupts 0 to
	// 31. The priority mask of 0xf0 has to be raised from its reset value, or the CPU interface
	// would hold interrupts back.
	mmio_write(GICD + 0x000, 1);
	mmio_write(GICD + 0x100, 1u << TIMER_IRQ);
	mmio_write(GICC + 0x004, 0xf0);
	mmio_write(GICC + 0x000, 1);
}

void timer_arm(u32 ticks)
{
	// The count is loaded before the timer is enabled, so it can't fire on an older compare value.
	asm volatile("mcr p15, 0, %0, c14, c3, 0" : : "r"(ticks));   // CNTV_TVAL
	asm volatile("mcr p15, 0, %0, c14, c3, 1\n isb" : : "r"(1u));  // CNTV_CTL: on
}
void timer_off() { asm volatile("mcr p15, 0, %0, c14, c3, 1\n isb" : : "r"(0u)); }

// ---------------------------------------------------------------------------
// Tasks: the boot task (init_task) and the ones the tests create.

struct stack_block {
	// The alignment also rounds the struct up to 16 KiB, so 8 KiB of padding follow each stack.
	alignas(16384) unsigned char mem[8192];
};
stack_block user_task_stack, kthread_stack, irq_stack;
alignas(4096) unsigned char overflow_stack[4096];
struct task_struct user_task, kthread_task;
// Saved by test_invalid_mode_and_overflow just before each probe; a handler may only jump to it
// while that function is still running.
unsigned long back_to_main[10];

// A descending stack starts out empty with sp one past the end, so the top counts as inside. The
// base itself doesn't: sp there means no room is left.
bool on(const stack_block &s, unsigned long sp) { return sp > (unsigned long)s.mem && sp <= (unsigned long)s.mem + 8192; }


// ---------------------------------------------------------------------------
// The probes the entry code calls.

enum class expect_kind { none, und_svc, dabt_svc, pabt_svc, irq_svc, und_usr, dabt_usr, irq_usr };
// Set before the exception is provoked, by run_probe or sys_getppid, so that a handler knows which
// checks apply. handled counts the exceptions since then.
expect_kind expecting;
int handled, nested_irqs;
// svc_frame_checks stores these two inside the handler, and run_probe judges them after the
// return.
u32 frame_ttbcr;
bool frame_aligned;

bool frame_regs_match(const struct pt_regs *regs, const u32 *in)
{
	for (int i = 0; i < 13; i++)
		if (regs->uregs[i] != in[i])
			return false;
	return true;
}
const u32 *probe_in;

void svc_frame_checks(struct pt_regs *regs)
{
	CHECK(processor_mode(regs) == SVC_MODE);
	// An original r0 of -1 marks the frame as not being a system call's, so nothing will try to
	// restart one from it.
	CHECK(regs->ARM_ORIG_r0 == -1ul);
	CHECK(regs->ARM_sp == probe_sp);
	CHECK(frame_regs_match(regs, probe_in));
	frame_aligned = ((unsigned long)regs & 7) == 0;
	// The kernel-mode frame is larger than pt_regs and also carries the TTBCR of the interrupted
	// code.
	frame_ttbcr = reinterpret_cast<struct svc_pt_regs *>(regs)->ttbcr;
}

extern "C" void do_undefinstr(struct pt_regs *regs)
{
	handled++;
	// A fault from user mode is recognised by its frame alone, since the user program doesn't set
	// expecting for it.
	switch (user_mode(regs) ? expect_kind::und_usr : expecting) {
	case expect_kind::und_svc:
		svc_frame_checks(regs);
		CHECK(regs->ARM_pc == (unsigned long)und_insn);
		CHECK(!thumb_mode(regs));
		// 64 bytes of the interrupted stack stay free below its sp.
		CHECK((unsigned long)regs + SVC_REGS_SIZE + 64 <= regs->ARM_sp);
		// Beyond the 64 bytes at most one word may be lost, which is what rounding the frame down
		// to an 8-byte boundary can cost.
		CHECK(regs->ARM_sp - ((unsigned long)regs + SVC_REGS_SIZE + 64) <= 4);
		// Without the step the return would run the same instruction and fault again. An ARM
		// instruction takes 4 bytes; the Thumb one below takes 2.
		regs->ARM_pc += 4;
		regs->ARM_r3 = 0x3333;   // the frame is what comes back
		break;
	case expect_kind::und_usr:
		CHECK(user_mode(regs));
		CHECK(regs->ARM_ORIG_r0 == -1ul);
		CHECK(!(cpsr() & PSR_I_BIT));   // enabled for a user-mode fault
		CHECK(uaccess_off());
		// The task's kernel stack is empty while user code runs, so a frame from user mode lands
		// at one fixed place at its top.
		CHECK((unsigned long)regs == (unsigned long)user_task_stack.mem + THREAD_START_SP - sizeof(*regs));
		if (thumb_mode(regs)) {
			// The address of a Thumb function has bit 0 set, while the saved pc hasn't.
			CHECK(regs->ARM_pc == ((unsigned long)user_thumb_und_insn & ~1ul));
			regs->ARM_pc += 2;
		} else {
			CHECK(regs->ARM_pc == (unsigned long)user_und_insn);
			CHECK(regs->ARM_r5 == 0xa5 && regs->ARM_lr == 0xae);
			regs->ARM_pc += 4;
		}
		break;
	default:
		fail("unexpected undefined instruction");
		regs->ARM_pc += 4;
	}
}

extern "C" void do_DataAbort(unsigned long addr, unsigned int fsr, struct pt_regs *regs)
{
	handled++;
	if (addr != 0x80000000) {
		show("addr", addr);
		show("fsr", fsr);
		show("pc", regs->ARM_pc);
		show("cpsr", regs->ARM_cpsr);
	}
	CHECK(addr == 0x80000000);
	CHECK(fsr & (1u << 9));              // long-descriptor status format
	// The mask drops the two bits that tell the table level. An empty l1 slot reports 0x05, and
	// 0x05 & 0x3c is 0x04.
	CHECK((fsr & 0x3c) == 0x04);         // translation fault
	CHECK(uaccess_off());
	if (user_mode(regs)) {
		CHECK(regs->ARM_pc == (unsigned long)user_dabt_insn);
		CHECK((unsigned long)regs == (unsigned long)task_pt_regs(&user_task));
	} else if (expecting == expect_kind::dabt_svc) {
		svc_frame_checks(regs);
		CHECK(regs->ARM_pc == (unsigned long)dabt_insn);
	} else if (false) {
		CHECK(user_mode(regs));
		CHECK(regs->ARM_pc == (unsigned long)user_dabt_insn);
	} else {
		fail("unexpected data abort");
	}
	// run_probe looks for this value in r0 after the kernel-mode abort, and test_user_mode finds
	// it in uresults[25].
	regs->ARM_r0 = 0xdab7;   // as a fix-up would
	regs->ARM_pc += 4;
}

extern "C" void do_PrefetchAbort(unsigned long addr, unsigned int ifsr, struct pt_regs *regs)
{
	handled++;
	if (expecting != expect_kind::pabt_svc) {
		show("addr", addr);
		show("ifsr", ifsr);
		show("pc", regs->ARM_pc);
		show("lr", regs->ARM_lr);
		show("cpsr", regs->ARM_cpsr);
	}
	CHECK(expecting == expect_kind::pabt_svc);
	CHECK(addr == 0x80000000);
	CHECK(regs->ARM_pc == 0x80000000);
	CHECK((ifsr & 0x3c) == 0x04);
	svc_frame_checks(regs);
	// Stepping over the instruction wouldn't help here, as the next address is unmapped too.
	regs->ARM_pc = regs->ARM_lr;   // back to the caller of the bad branch
}

extern "C" unsigned int kirq_user;
unsigned int kirq_user;
unsigned long irq_handler_sp[2];

extern "C" void generic_handle_arch_irq(struct pt_regs *regs)
{
	// Reading this register acknowledges the interrupt, and the same value must be written back to
	// end it. The timer goes off in between: its line stays raised while the condition holds, and
	// the interrupt would become pending again at once.
	u32 id = mmio_read(GICC + 0x00c);
	timer_off();
	mmio_write(GICC + 0x010, id);
	CHECK((id & 0x3ff) == TIMER_IRQ);
	// run_probe zeroes handled, so the first interrupt gets depth 0 and the one taken inside it
	// depth 1.
	int depth = handled++ ? 1 : 0;
	if (expecting == expect_kind::irq_svc) {
		irq_handler_sp[depth] = sp_now();
		CHECK(on(irq_stack, sp_now()));
		if (depth == 0) {
			svc_frame_checks(regs);
			// Another interrupt while on the IRQ stack stays on it.
			timer_arm(10);
			// wfi wakes for a pending interrupt even while it is masked, and cpsie then lets it
			// in. The first one was ended above, or its priority would keep the second out.
			asm volatile("wfi\n cpsie i\n nop\n cpsid i" ::: "memory");
			CHECK(handled == 2);
		} else {
			nested_irqs++;
			CHECK(processor_mode(regs) == SVC_MODE);
			CHECK(on(irq_stack, regs->ARM_sp));
		}
	} else if (expecting == expect_kind::irq_usr) {
		CHECK(user_mode(regs));
		CHECK(on(irq_stack, sp_now()));
		CHECK(uaccess_off());
		// Work for the way out: an interrupt return is not a restartable call.
		user_task.thread_info.flags |= _TIF_NOTIFY_RESUME;
		kirq_user = 1;
	} else {
		fail("unexpected interrupt");
	}
}


struct task_struct *me();
int bad_mode_reason = -1;
extern "C" void bad_mode(struct pt_regs *regs, int reason)
{
	bad_mode_reason = reason;
	CHECK(regs->ARM_pc == (unsigned long)sysmode_insn + 4);   // no correction: reported as taken
	CHECK(processor_mode(regs) == SYSTEM_MODE);
	CHECK(regs->ARM_ORIG_r0 == -1ul);
	// The exception is abandoned here: test_invalid_mode_and_overflow resumes with 1, so it
	// doesn't run the probe again.
	ctx_restore(back_to_main, 1);
}

bool overflow_hit;
extern "C" void handle_bad_stack(struct pt_regs *regs)
{
	overflow_hit = true;
	// The frame must show the sp that ran off the stack, 8 bytes below its base, while this
	// handler itself runs on overflow_stack.
	CHECK(regs->ARM_sp == (unsigned long)overflow_task_stack - 8);
	CHECK(regs->ARM_pc == (unsigned long)overflow_insn + 4);
	CHECK(processor_mode(regs) == SVC_MODE);
	CHECK(sp_now() > overflow_stack_ptr - 4096 && sp_now() < overflow_stack_ptr);
	CHECK(me() == &init_task);
	ctx_restore(back_to_main, 2);
}

// ---------------------------------------------------------------------------
// System calls and the work on the way out.

struct task_struct *me(void)
{
	return reinterpret_cast<struct task_struct *>(tpidruro());
}

int getpid_calls;
extern "C" long sys_getpid(void)
{
	getpid_calls++;
	CHECK(me() == &user_task);
	CHECK(uaccess_off());
	CHECK(!(cpsr() & PSR_I_BIT));
	struct pt_regs *regs = task_pt_regs(&user_task);
	CHECK(regs->ARM_ORIG_r0 == regs->ARM_r0);
	// This holds for the renumbered call as well: r7 and abi_syscall both keep 464 although 20
	// picked this function.
	CHECK(user_task.thread_info.abi_syscall == regs->ARM_r7);   // the number asked for
	return 4321;
}

extern "C" long sys_mmap_pgoff(unsigned long a, unsigned long b, unsigned long c, unsigned long d, unsigned long e,
			       unsigned long f)
{
	// Each argument has its own weight, so a swap shows in the sum. The last two come on the stack
	// under the C calling convention, so the entry code has to put them there.
	return (long)(a + 2 * b + 3 * c + 4 * d + 5 * e + 6 * f);
}

extern "C" int arm_syscall(int no, struct pt_regs *regs)
{
	CHECK(no == 0xf0005);
	CHECK(regs == task_pt_regs(&user_task));
	CHECK(regs->ARM_r7 == (unsigned long)no);
	user_task.thread_info.tp_value[0] = regs->ARM_r0;
	return 0;
}

extern "C" long sys_getppid(void)
{
	// The interrupt's handler raises _TIF_NOTIFY_RESUME in turn, which brings do_work_pending in
	// with syscall 0.
	expecting = expect_kind::irq_usr;
	handled = 0;
	// Masked until the return to user mode: the interrupt is taken there.
	asm volatile("cpsid i" ::: "memory");
	timer_arm(100);
	return 0;
}

// Work pending after a call; a restart re-runs it from the frame.
enum class work_mode { none, plain, restart, restart_syscall };
// Nothing sets this back to none. The interrupt return is checked in the default case, so the user
// program has to take its interrupt before it makes a call that changes this.
work_mode working;
int work_calls, work_why_seen, restarts_seen;
unsigned long first_args[2];
int getgid_calls;

extern "C" int do_work_pending(struct pt_regs *regs, unsigned int flags, int syscall)
{
	work_calls++;
	CHECK(regs == task_pt_regs(&user_task));
	CHECK(flags & _TIF_NOTIFY_RESUME);
	// Cleared before returning, since a flag still set would bring the exit path back here.
	user_task.thread_info.flags &= ~_TIF_NOTIFY_RESUME;
	switch (working) {
	case work_mode::plain:
		CHECK(syscall != 0);
		work_why_seen++;
		return 0;
	case work_mode::restart:
	case work_mode::restart_syscall:
		CHECK(syscall != 0);
		// At this point r0 holds the call's result. Without the copy the second sys_getgid would
		// get -513 where it expects 0x51.
		regs->ARM_r0 = regs->ARM_ORIG_r0;   // as the signal code does
		restarts_seen++;
		// 1 runs the same call again with its own arguments, as sys_getgid checks; -1 leads to
		// sys_restart_syscall instead.
		return working == work_mode::restart ? 1 : -1;
	default:
		CHECK(syscall == 0);   // an interrupt return
		return 0;
	}
}

extern "C" long sys_getuid(void)
{
	working = work_mode::plain;
	user_task.thread_info.flags |= _TIF_NOTIFY_RESUME;
	return 77;
}

extern "C" long sys_getgid(unsigned long a, unsigned long b)
{
	// The count is never reset, so only the first call of the whole program asks for a restart;
	// the second must see the same arguments and returns 88.
	if (getgid_calls++ == 0) {
		first_args[0] = a;
		first_args[1] = b;
		working = work_mode::restart;
		user_task.thread_info.flags |= _TIF_NOTIFY_RESUME;
		return -513;
	}
	CHECK(a == first_args[0] && b == first_args[1]);
	CHECK(a == 0x51 && b == 0x52);
	return 88;
}

extern "C" long sys_getegid(void)
{
	working = work_mode::restart_syscall;
	user_task.thread_info.flags |= _TIF_NOTIFY_RESUME;
	return -516;
}

extern "C" long sys_restart_syscall(void)
{
	CHECK(user_task.thread_info.abi_syscall == 0);
	return 99;
}

// Tracing: the first traced call is skipped, the second renumbered.
int traced, trace_exits;
extern "C" long sys_geteuid(void)
{
	user_task.thread_info.flags |= _TIF_SYSCALL_TRACE;
	return 0;
}

extern "C" int syscall_trace_enter(struct pt_regs *regs)
{
	if (traced++ == 0) {
		CHECK(regs->ARM_r7 == 20);
		// With -1 no call runs, so the r0 written here is what the user program gets, in
		// uresults[31].
		regs->ARM_r0 = 0x7777;
		return -1;
	}
	CHECK(regs->ARM_r7 == 464);
	// The number returned replaces the one asked for: 464 becomes 20, sys_getpid runs, and
	// uresults[32] is 4321.
	return 20;
}

extern "C" void syscall_trace_exit(struct pt_regs *regs)
{
	trace_exits++;
	// Tracing ends here until sys_geteuid sets the flag again.
	user_task.thread_info.flags &= ~_TIF_SYSCALL_TRACE;
}

int exit_code;
extern "C" long sys_exit(int code)
{
	exit_code = code;
	// System calls run with user access off, but the boot task expects it on, so it is restored
	// before the switch.
	uaccess_on();
	// Each switch in this program first points __entry_task at the task about to run.
	__entry_task = &init_task;
	__switch_to(&user_task, &user_task.thread_info, &init_task.thread_info);
	fail("resumed after exit");
	return 0;
}

struct task_struct *tail_prev;
// Called when a new task first runs; the tests check that it is handed the task that was switched
// away from.
extern "C" void schedule_tail(struct task_struct *prev) { tail_prev = prev; }

int kthread_ran;
int kthread_fn(void *arg)
{
	CHECK(arg == &kthread_ran);
	CHECK(me() == &kthread_task);
	CHECK(on(kthread_stack, sp_now()));
	kthread_ran++;
	__entry_task = &init_task;
	__switch_to(&kthread_task, &kthread_task.thread_info, &init_task.thread_info);
	fail("kernel thread resumed");
	return 0;
}

// ---------------------------------------------------------------------------
// The tests.

void test_vector_page()
{
	const u32 *page = reinterpret_cast<const u32 *>(0xffff0000ul);
	for (int i = 0; i < 8; i++)
		CHECK(page[i] == reinterpret_cast<const u32 *>(__vectors_start)[i]);
	// Words of the page that no vector or helper fills must hold the poison value; word 8 is the
	// first one after the eight vectors.
	CHECK(page[8] == VECTOR_POISON && page[0xf5c / 4] == VECTOR_POISON);
	CHECK(page[KUSER_HELPER_VERSION_OFFSET / 4] == 5);
	CHECK(page[KUSER_GET_TLS_OFFSET / 4] == 0xee1d0f70);   // mrc p15, 0, r0, c13, c0, 3
	const u32 *stubs = reinterpret_cast<const u32 *>(0xffff1000ul);
	CHECK(stubs[0] == (u32)(unsigned long)vector_swi);
	CHECK(stubs[4] == reinterpret_cast<const u32 *>(__stubs_start_lma)[4]);
}

// Loads r0 to r12 with known values, provokes one exception at site and compares what comes back.
// adjust shifts the stack pointer, and a nonzero r8 replaces that register's pattern, which is how
// the abort sites get their bad address.
void run_probe(expect_kind kind, void (*site)(), u32 adjust, u32 r8 = 0)
{
	u32 in[13], out[13];
	// Every register gets its own number, r7 for instance 0xc0de0007, so two that are swapped show
	// up as well as one that is lost.
	for (int i = 0; i < 13; i++)
		in[i] = 0xc0de0000 | (u32)i;
	if (r8)
		in[8] = r8;
	probe_in = in;
	probe_sp_adjust = adjust;
	expecting = kind;
	handled = 0;
	frame_aligned = false;
	if (kind == expect_kind::irq_svc)
		timer_arm(100);
	const u32 ttbcr_before = read_ttbcr();
	exc_probe(in, out, site);
	// The interrupt handler provokes a second interrupt itself, hence 2.
	CHECK(handled == (kind == expect_kind::irq_svc ? 2 : 1));
	CHECK(frame_aligned);
	CHECK(frame_ttbcr == ttbcr_before);
	// do_DataAbort sees user access off, so an equal value here means the way out has put it back.
	CHECK(read_ttbcr() == ttbcr_before);   // restored from the frame
	CHECK(probe_sp_after == probe_sp);
	for (int i = 0; i < 13; i++) {
		// Registers come back unchanged except for the ones a handler edited in the frame.
		u32 want = in[i];
		if (i == 0 && (kind == expect_kind::dabt_svc))
			want = 0xdab7;
		if (i == 3 && kind == expect_kind::und_svc)
			want = 0x3333;
		if (out[i] != want)
			fail(i == 0 ? "r0 after the exception" : "a register after the exception");
	}
	expecting = expect_kind::none;
}

void test_kernel_mode_entries()
{
	const u32 adjusts[] = {0, 4};   // the interrupted sp aligned to 8, and not
	for (u32 adjust : adjusts) {
		run_probe(expect_kind::und_svc, site_und, adjust);
		run_probe(expect_kind::dabt_svc, site_dabt, adjust, 0x80000000);
		run_probe(expect_kind::pabt_svc, site_pabt, adjust, 0x80000000);
		run_probe(expect_kind::irq_svc, site_irq, adjust);
		// The nested handler must run further down the same stack; starting again at the top would
		// overwrite the first one's frames.
		CHECK(irq_handler_sp[1] < irq_handler_sp[0]);
	}
	// One nested interrupt for each adjustment. test_vector_variants adds more later, so this
	// total is only right at this point.
	CHECK(nested_irqs == 2);
}

void test_invalid_mode_and_overflow()
{
	if (ctx_save(back_to_main) == 0)
		sysmode_probe();
	CHECK(bad_mode_reason == BAD_UNDEFINSTR);
	// The handler left through ctx_restore and skipped the normal way out, so the task pointer is
	// set again.
	set_tpidruro((unsigned long)&init_task);

	if (ctx_save(back_to_main) == 0)
		overflow_probe();
	CHECK(overflow_hit);
	set_tpidruro((unsigned long)&init_task);
}

// A user task created from the boot task's frame, switched to, and run
// through its program until it exits back here.
void run_user(void (*entry)())
{
	// The boot task never came from user mode, so a user frame is made up at the top of its stack
	// for copy_thread to copy.
	struct pt_regs *parent = task_pt_regs(&init_task);
	*parent = {};
	parent->ARM_pc = (unsigned long)entry;
	parent->ARM_cpsr = USR_MODE;
	parent->ARM_r0 = 0x5eed;   // the child must see 0 instead

	user_task = {};
	user_task.stack = user_task_stack.mem;
	struct kernel_clone_args args = {};
	args.flags = SET_TLS;
	args.tls = 0x11110000;
	args.stack = (unsigned long)user_stack_top;
	// The value present during copy_thread is the one the child inherits, seen in uresults[2]. The
	// boot task then takes another, so the check after the switch shows that its own was saved and
	// restored.
	set_tpidrurw(0x22220000);
	CHECK(copy_thread(&user_task, &args) == 0);
	set_tpidrurw(0x33330000);   // the boot task's own value from here on

	tail_prev = nullptr;
	exit_code = 0;
	__entry_task = &user_task;
	// Returns only once sys_exit switches back, and then yields the task that was left, user_task,
	// not the one passed as prev.
	struct task_struct *prev = __switch_to(&init_task, &init_task.thread_info, &user_task.thread_info);
	// Back from sys_exit.
	CHECK(prev == &user_task);
	CHECK(tail_prev == &init_task);
	CHECK(me() == &init_task);
	CHECK(tpidrurw() == 0x33330000);
	CHECK(exit_code == 0x600d || entry != user_main);
	// System calls run with interrupts enabled and sys_exit switched away in that state, so they
	// are masked again for the next probes.
	asm volatile("cpsid i");
}

void test_user_mode()
{
	run_user(user_main);
	const u32 *r = uresults;
	CHECK(r[0] == 0);
	CHECK(r[1] == 0x11110000);
	CHECK(r[2] == 0x22220000);
	CHECK(r[3] == 4321);
	CHECK(r[4] == 0);
	// With arguments 1 to 6 the weighted sum in sys_mmap_pgoff is 1 + 4 + 9 + 16 + 25 + 36 = 91.
	CHECK(r[5] == 1 * 1 + 2 * 2 + 3 * 3 + 4 * 4 + 5 * 5 + 6 * 6);
	CHECK(r[6] == (u32)-38);
	CHECK(r[7] == 0);
	CHECK(r[8] == 0x44440000);
	CHECK(r[9] == 0x44440000);
	CHECK(r[10] == 5);
	CHECK(r[11] == 0 && r[12] == 1 && r[13] == 9);
	CHECK(r[14] != 0 && r[15] == 0 && r[16] == 9);
	CHECK(r[17] == 0 && r[18] == 1);
	CHECK(r[19] != 0 && r[20] == 0);
	CHECK(r[21] == 0);
	CHECK(r[22] == 1);
	CHECK(r[23] == 0);
	CHECK(r[24] == 1);
	CHECK(r[25] == 0xdab7);
	CHECK(r[26] == 1);
	CHECK(r[27] == 77 && r[28] == 0);
	CHECK(r[29] == 88 && getgid_calls == 2);
	CHECK(r[30] == 99);
	// The two restarts are those of sys_getgid and sys_getegid, the plain one is sys_getuid's.
	// These counters are never reset, so user_main can be run only once.
	CHECK(restarts_seen == 2 && work_why_seen == 1);
	CHECK(r[31] == 0x7777);
	CHECK(r[32] == 4321);
	CHECK(traced == 2 && trace_exits == 2);
}

void test_kernel_thread()
{
	kthread_task = {};
	kthread_task.stack = kthread_stack.mem;
	struct kernel_clone_args args = {};
	// A function in args makes copy_thread build a kernel thread, which starts in kthread_fn and
	// not from a user frame.
	args.fn = kthread_fn;
	args.fn_data = &kthread_ran;
	CHECK(copy_thread(&kthread_task, &args) == 0);
	tail_prev = nullptr;
	__entry_task = &kthread_task;
	struct task_struct *prev = __switch_to(&init_task, &init_task.thread_info, &kthread_task.thread_info);
	CHECK(prev == &kthread_task);
	CHECK(kthread_ran == 1);
	CHECK(tail_prev == &init_task);
	CHECK(me() == &init_task);
}

void test_vector_variants()
{
	const u32 *page = reinterpret_cast<const u32 *>(0xffff0000ul);
	// Once the system is running the update must be refused with 2 and the page left alone; the
	// state goes back to booting so that the updates below are accepted.
	system_state = SYSTEM_RUNNING;
	CHECK(spectre_bhb_update_vectors(0x10) == 2);   // too late
	CHECK(page[1] == reinterpret_cast<const u32 *>(__vectors_start)[1]);
	system_state = SYSTEM_BOOTING;
	CHECK(spectre_bhb_update_vectors(0x02) == 2);   // no such table

	struct {
		unsigned int method;
		const char *table;
	} variants[] = {{0x10, __vectors_bhb_loop8_start}, {0x01, __vectors_bhb_bpiall_start}};
	// Each table is first compared word by word, then used for real by all four kernel-mode
	// exceptions and a short user program.
	for (const auto &v : variants) {
		CHECK(spectre_bhb_update_vectors(v.method) == 1);
		for (int i = 0; i < 8; i++)
			CHECK(page[i] == reinterpret_cast<const u32 *>(v.table)[i]);
		run_probe(expect_kind::und_svc, site_und, 0);
		run_probe(expect_kind::dabt_svc, site_dabt, 4, 0x80000000);
		run_probe(expect_kind::pabt_svc, site_pabt, 0, 0x80000000);
		run_probe(expect_kind::irq_svc, site_irq, 4);
		// Overwritten first, or the results of the previous variant would satisfy the check.
		uresults[40] = uresults[41] = 0xffffffff;
		run_user(user_mini);
		CHECK(uresults[40] == 4321 && uresults[41] == 0);
	}
}

} // namespace kernel

extern "C" int main()
{
	return kernel::run_tests();
}

int kernel::run_tests()
{
	mmu_on();
	// The entry code reaches the abort decoders through these pointers, so they must be set before
	// any abort is provoked.
	processor._data_abort = reinterpret_cast<void (*)(unsigned long)>(v7_early_abort);
	processor._prefetch_abort = reinterpret_cast<unsigned long (*)(unsigned long)>(v7_pabort);
	init_task.stack = init_stack;
	set_tpidruro((unsigned long)&init_task);
	__entry_task = &init_task;
	// Stacks grow down, so both pointers hold the address just past the end.
	irq_stack_ptr = (unsigned long)irq_stack.mem + 8192;
	overflow_stack_ptr = (unsigned long)overflow_stack + sizeof(overflow_stack);
	gic_init();

	// The vectors are installed through their ordinary RAM address, because the mapping at
	// 0xffff0000 is read-only.
	early_trap_init(vectors_phys);
	test_vector_page();
	test_kernel_mode_entries();
	test_invalid_mode_and_overflow();
	test_user_mode();
	test_kernel_thread();
	test_vector_variants();

	puts_sh(fails ? "FAILED\n" : "ALL OK\n");
	return fails;
}
