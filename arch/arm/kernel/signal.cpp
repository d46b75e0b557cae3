// Signal frames on the user stack, sigreturn, the restart rules of
// interrupted system calls and the return-to-user work loop.
#include "asm/signal_frame.h"
#include "asm/ptrace.h"
#include "asm/thread_info.h"
#include "asm/irqflags.h"
#include "asm/vfp.h"
#include "asm/fpstate.h"
#include "asm/cacheflush.h"
#include "morva/signal.h"
#include "morva/sched.h"
#include "morva/sched/signal.h"
#include "morva/task_work.h"
#include "morva/uaccess.h"
#include "morva/errno.h"
#include "morva/string.h"
#include "morva/mm.h"
#include "morva/gfp.h"

// Carries a user task into a signal handler and back. do_work_pending loops before a return to
// user mode; do_signal settles whether an interrupted system call restarts, and handle_signal
// writes a frame to the user stack and points the registers at the handler. The handler returns
// through its restorer or through the words placed by get_signal_page, which issue the sigreturn
// call, and sigreturn_common reads the same frame back from the user sp. Building and reading
// therefore have to agree on the struct offsets, and both pass the status register through
// checked_user_regs.
KERNEL_BEGIN

// The VFP code's copies of the user VFP state; absent until it is linked,
// when a frame carries the record's header around zeroed registers.
int vfp_preserve_user_clear_hwstate(struct user_vfp *ufp, struct user_vfp_exc *ufp_exc) __weak;
int vfp_restore_user_hwstate(struct user_vfp *ufp, struct user_vfp_exc *ufp_exc) __weak;
void get_random_bytes(void *buf, size_t len) __weak;

// setup_return indexes this table in words: 0 and 2 are the ARM and Thumb plain returns, 3 and 5
// the rt ones. It copies two words from the index, so the entry after the last sequence has to
// exist.
const unsigned long sigreturn_codes[17] = {
	0xe3a07077, 0xef900077, // ARM: mov r7, #119; swi #0x900077
	0xdf002777,             // Thumb: movs r7, #119; svc #0
	0xe3a070ad, 0xef9000ad, // ARM: mov r7, #173; swi #0x9000ad
	0xdf0027ad,             // Thumb: movs r7, #173; svc #0
	0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
};
static_assert(sizeof(sigreturn_codes) == 68);

unsigned long signal_return_offset;
static struct page *signal_page;

struct page *get_signal_page(void)
{
	// The page is built once and shared by later callers; the pointer is stored last, after the
	// contents are complete.
	if (signal_page)
		return signal_page;
	struct page *page = alloc_pages(GFP_KERNEL, 0);
	if (!page)
		return nullptr;
	u32 *words = static_cast<u32 *>(page_address(page));
	for (unsigned int i = 0; i < PAGE_SIZE / 4; i++)
		words[i] = 0xe7fddef1; // undefined: a stray jump into the page traps
	// Without a random source r stays 0 and the offset is 0x200.
	u16 r = 0;
	if (get_random_bytes)
		get_random_bytes(&r, sizeof r);
	// The mask keeps the offset a multiple of 4 between 0x200 and 0x9fc. Even the highest start
	// ends at 0x9fc + 68 = 0xa40, inside the page.
	signal_return_offset = 0x200 + (r & 0x7fc);
	memcpy(reinterpret_cast<char *>(words) + signal_return_offset, sigreturn_codes, sizeof sigreturn_codes);
	// The words were written as data, so they must be made visible to instruction fetches before a
	// task runs them.
	v7_coherent_kern_range((unsigned long)words, (unsigned long)words + PAGE_SIZE);
	signal_page = page;
	return page;
}

// ---- Frames ----

static int copy_out(void __user *to, const void *from, unsigned long n) { return copy_to_user(to, from, n) ? -EFAULT : 0; }

CXX_BEGIN
template <typename T> static int put_field(void __user *base, unsigned long off, const T &v)
{
	return copy_out(static_cast<char __user *>(base) + off, &v, sizeof v);
}
CXX_END

static int preserve_vfp(struct vfp_sigframe *v)
{
	// The whole record is copied to user memory later, so bytes left unfilled would carry old
	// kernel stack contents out.
	memset(v, 0, sizeof *v);
	v->magic = VFP_MAGIC;
	v->size = VFP_STORAGE_SIZE;
	if (vfp_preserve_user_clear_hwstate)
		return vfp_preserve_user_clear_hwstate(&v->ufp, &v->ufp_exc);
	return 0;
}

// The context, mask and VFP record of a frame whose ucontext is at uc.
static int setup_sigframe(void __user *uc, struct pt_regs *regs, const sigset_t *set)
{
	struct sigcontext sc;
	for (int i = 0; i <= 10; i++)
		sc.arm_r[i] = regs->uregs[i];
	sc.arm_fp = regs->ARM_fp;
	sc.arm_ip = regs->ARM_ip;
	sc.arm_sp = regs->ARM_sp;
	sc.arm_lr = regs->ARM_lr;
	sc.arm_pc = regs->ARM_pc;
	sc.arm_cpsr = regs->ARM_cpsr;
	sc.trap_no = current->thread.trap_no;
	sc.error_code = current->thread.error_code;
	sc.fault_address = current->thread.address;
	// Only the first mask word fits here. The sigreturn path takes the mask from uc_sigmask, which
	// holds both.
	sc.oldmask = set->sig[0];
	// Results are ORed so that one failed copy marks the frame as failed while the remaining
	// writes still run.
	int err = put_field(uc, offsetof(struct ucontext_frame, uc_mcontext), sc);
	u32 mask[2] = {(u32)set->sig[0], (u32)set->sig[1]};
	err |= put_field(uc, offsetof(struct ucontext_frame, uc_sigmask), mask);
	struct vfp_sigframe vfp;
	if (preserve_vfp(&vfp))
		return -EFAULT;
	err |= put_field(uc, offsetof(struct ucontext_frame, uc_regspace), vfp);
	// A zero word stands where the magic of a further record would be, ending the list.
	err |= put_field(uc, offsetof(struct ucontext_frame, uc_regspace) + sizeof vfp, (u32)0);
	return err;
}

// A status that must not reach user mode is forced to a user one. The
// whole mode field is compared: a status with bit 4 clear (no mode of this
// CPU) passes a test of the low four bits.
static bool checked_user_regs(struct pt_regs *regs)
{
	regs->ARM_cpsr &= ~(PSR_F_BIT | PSR_A_BIT);
	if ((regs->ARM_cpsr & MODE_MASK) != USR_MODE || (regs->ARM_cpsr & PSR_I_BIT)) {
		// Keeps the upper bits and the Thumb bit and drops the interrupt masks and the privileged
		// mode: 0x60000093 becomes 0x60000010. The registers are thus fit for user mode even
		// though the caller is told of a failure.
		regs->ARM_cpsr = (regs->ARM_cpsr & (0xffffff00ul | PSR_T_BIT | 0x10)) | USR_MODE;
		return false;
	}
	return true;
}

static int setup_return(struct pt_regs *regs, struct ksignal *ksig, void __user *retcode, void __user *frame)
{
	unsigned long handler = (unsigned long)ksig->ka.handler;
	// The handler starts with clear condition flags and little-endian data, whatever the
	// interrupted code had set.
	unsigned long cpsr = regs->ARM_cpsr & ~(0xff000000ul | PSR_E_BIT);
	if (ksig->ka.flags & SA_ARM_32BIT)
		cpsr = (cpsr & ~MODE_MASK) | USR_MODE;
	unsigned int thumb = handler & 1;
	// The instruction set comes from bit 0 of the handler address alone. Leftover IT bits would
	// make the first handler instructions conditional.
	cpsr &= ~(PSR_IT_MASK | PSR_T_BIT);
	if (thumb)
		cpsr |= PSR_T_BIT;

	unsigned long retaddr;
	if (ksig->ka.flags & SA_HAS_RESTORER) {
		retaddr = (unsigned long)ksig->ka.restorer;
	} else {
		// A Thumb handler with SA_SIGINFO gives 2 + 3 = 5, so its return address is the sequence
		// start plus 20, plus 1 to stay in Thumb state. The words also go into the frame, but lr
		// points at the shared page.
		unsigned int idx = thumb << 1;
		if (ksig->ka.flags & SA_SIGINFO)
			idx += 3;
		u32 words[2] = {(u32)sigreturn_codes[idx], (u32)sigreturn_codes[idx + 1]};
		if (copy_out(retcode, words, sizeof words))
			return 1;
		struct mm_struct *mm = current->mm;
		unsigned long base = mm ? mm->context.sigpage : 0;
		retaddr = base + signal_return_offset + (idx << 2) + thumb;
	}
	// The registers change only after the last user write, so a failed copy leaves the interrupted
	// context as it was.
	regs->ARM_r0 = (unsigned long)ksig->sig;
	regs->ARM_sp = (unsigned long)frame;
	regs->ARM_lr = retaddr;
	regs->ARM_pc = handler;
	regs->ARM_cpsr = cpsr;
	return 0;
}

static void __user *get_sigframe(struct ksignal *ksig, struct pt_regs *regs, unsigned long framesize)
{
	unsigned long sp = regs->ARM_sp;
	// A task already running on the alternate stack continues below its current sp; starting again
	// at the top would overwrite the frames in use.
	if ((ksig->ka.flags & SA_ONSTACK) && current->sas_ss_size && !on_sig_stack(sp))
		sp = current->sas_ss_sp + current->sas_ss_size;
	// Rounding down gives the 8-byte stack alignment the ARM procedure call standard requires,
	// which sigreturn_common checks again.
	unsigned long frame = (sp - framesize) & ~7ul;
	// Subtracting the size from the limit tests the end of the frame without an addition that
	// could wrap.
	if (frame > SIGFRAME_LIMIT - framesize)
		return nullptr;
	return reinterpret_cast<void __user *>(frame);
}

static int setup_frame(struct ksignal *ksig, sigset_t *set, struct pt_regs *regs)
{
	void __user *frame = get_sigframe(ksig, regs, sizeof(struct sigframe));
	if (!frame)
		return 1;
	int err = put_field(frame, offsetof(struct sigframe, uc) + offsetof(struct ucontext_frame, uc_flags),
			    (u32)0x5ac3c35a);
	err |= setup_sigframe(static_cast<char __user *>(frame) + offsetof(struct sigframe, uc), regs, set);
	if (err)
		return err;
	return setup_return(regs, ksig, static_cast<char __user *>(frame) + offsetof(struct sigframe, retcode), frame);
}

static int setup_rt_frame(struct ksignal *ksig, sigset_t *set, struct pt_regs *regs)
{
	void __user *frame = get_sigframe(ksig, regs, sizeof(struct rt_sigframe));
	if (!frame)
		return 1;
	// The rt frame embeds a plain frame after the siginfo, so the ucontext offset is the sum of
	// two member offsets.
	char __user *uc = static_cast<char __user *>(frame) + offsetof(struct rt_sigframe, sig) + offsetof(struct sigframe, uc);
	int err = copy_siginfo_to_user(frame, &ksig->info);
	err |= put_field(uc, offsetof(struct ucontext_frame, uc_flags), (u32)0);
	err |= put_field(uc, offsetof(struct ucontext_frame, uc_link), (u32)0);
	err |= __save_altstack(reinterpret_cast<struct user_stack_t __user *>(uc + offsetof(struct ucontext_frame, uc_stack)),
			       regs->ARM_sp);
	err |= setup_sigframe(uc, regs, set);
	if (err)
		return err;
	err = setup_return(regs, ksig,
			   static_cast<char __user *>(frame) + offsetof(struct rt_sigframe, sig) + offsetof(struct sigframe, retcode),
			   frame);
	if (!err) {
		// An SA_SIGINFO handler takes three arguments: r1 is the siginfo, which lies at the very
		// start of the frame, and r2 the ucontext.
		regs->ARM_r1 = (unsigned long)frame;
		regs->ARM_r2 = (unsigned long)uc;
	}
	return err;
}

static void handle_signal(struct ksignal *ksig, struct pt_regs *regs)
{
	// With TIF_RESTORE_SIGMASK set, the blocked mask is a temporary one; the frame must hold the
	// saved mask so that sigreturn brings that one back.
	sigset_t *oldset = test_tsk_thread_flag(current, TIF_RESTORE_SIGMASK) ? &current->saved_sigmask : &current->blocked;
	int ret = (ksig->ka.flags & SA_SIGINFO) ? setup_rt_frame(ksig, oldset, regs) : setup_frame(ksig, oldset, regs);
	if (!checked_user_regs(regs))
		ret = 1;
	signal_setup_done(ret, ksig, 0);
}

// One signal step of the work loop: the restart decision for a system call
// (syscall non-zero), then a handler frame or nothing.
static int do_signal(struct pt_regs *regs, int syscall)
{
	unsigned int retval = 0, continue_addr = 0, restart_addr = 0;
	int restart = 0;
	struct ksignal ksig = {};

	// The registers are rewound before get_signal, so the call looks not yet made. For an ARM call
	// at 0x8000 the pc goes from 0x8004 to 0x8000 and r0 gets its original argument back.
	if (syscall) {
		continue_addr = regs->ARM_pc;
		restart_addr = continue_addr - (thumb_mode(regs) ? 2 : 4);
		retval = regs->ARM_r0;
		switch ((int)retval) {
		case -ERESTART_RESTARTBLOCK_CODE:
			restart = -2; // -1 after the common step: through restart_syscall
			fallthrough;
		case RESTART_NO_HANDLER:
		case -ERESTARTSYS_CODE:
		case -ERESTARTNOINTR_CODE:
			restart++;
			regs->ARM_r0 = regs->ARM_ORIG_r0;
			regs->ARM_pc = restart_addr;
			break;
		}
	}

	if (get_signal(&ksig)) {
		// If the pc was changed during get_signal, the rewind no longer applies and the registers
		// are left alone.
		if (unlikely(restart) && regs->ARM_pc == restart_addr) {
			// With a handler, the restart-block and no-handler codes end in EINTR, ERESTARTSYS
			// does so unless SA_RESTART is set, and ERESTARTNOINTR keeps the rewind. This must
			// precede handle_signal, which saves these registers in the frame.
			if ((int)retval == RESTART_NO_HANDLER || (int)retval == -ERESTART_RESTARTBLOCK_CODE ||
			    ((int)retval == -ERESTARTSYS_CODE && !(ksig.ka.flags & SA_RESTART))) {
				regs->ARM_r0 = (unsigned long)-EINTR;
				regs->ARM_pc = continue_addr;
			}
		}
		handle_signal(&ksig, regs);
		return 0;
	}
	if (test_tsk_thread_flag(current, TIF_RESTORE_SIGMASK)) {
		clear_tsk_thread_flag(current, TIF_RESTORE_SIGMASK);
		set_current_blocked(&current->saved_sigmask);
	}
	// With no handler to run, the pc moves past the call again and the non-zero result asks the
	// caller to reissue it: 1 for the same call, -1 for restart_syscall.
	if (unlikely(restart) && regs->ARM_pc == restart_addr) {
		regs->ARM_pc = continue_addr;
		return restart;
	}
	return 0;
}

int do_work_pending(struct pt_regs *regs, unsigned int thread_flags, int syscall)
{
	do {
		if (likely(thread_flags & _TIF_NEED_RESCHED)) {
			schedule();
		} else {
			if (unlikely(!user_mode(regs)))
				return 0;
			arch_local_irq_enable();
			if (thread_flags & (_TIF_SIGPENDING | _TIF_NOTIFY_SIGNAL)) {
				int restart = do_signal(regs, syscall);
				if (unlikely(restart))
					return restart;
				// The restart decision is made once; a second pass would otherwise take the
				// handler's pc and r0 for those of the system call.
				syscall = 0;
			} else {
				// Cleared before the works run, so that work queued meanwhile can set the flag
				// again and cause another pass.
				clear_tsk_thread_flag(current, TIF_NOTIFY_RESUME);
				if (READ_ONCE(current->task_works))
					task_work_run();
			}
		}
		// The flags are read with interrupts off, so no interrupt on this CPU can add work between
		// the last check and the return.
		arch_local_irq_disable();
		thread_flags = READ_ONCE(current_thread_info()->flags);
	} while (thread_flags & (_TIF_SIGPENDING | _TIF_NEED_RESCHED | _TIF_NOTIFY_RESUME | _TIF_UPROBE | _TIF_NOTIFY_SIGNAL));
	return 0;
}

// ---- sigreturn ----

static int restore_sigframe(struct pt_regs *regs, const void __user *uc)
{
	u32 mask[2];
	int err = 0;
	if (copy_from_user(mask, static_cast<const char __user *>(uc) + offsetof(struct ucontext_frame, uc_sigmask),
			   sizeof mask)) {
		err = -EFAULT;
	} else {
		sigset_t set = {{mask[0], mask[1]}};
		set_current_blocked(&set);
	}
	struct sigcontext sc;
	if (copy_from_user(&sc, static_cast<const char __user *>(uc) + offsetof(struct ucontext_frame, uc_mcontext),
			   sizeof sc))
		err = -EFAULT;
	// Registers are replaced only when both copies succeeded, never from a partly read context.
	if (!err) {
		for (int i = 0; i <= 10; i++)
			regs->uregs[i] = sc.arm_r[i];
		regs->ARM_fp = sc.arm_fp;
		regs->ARM_ip = sc.arm_ip;
		regs->ARM_sp = sc.arm_sp;
		regs->ARM_lr = sc.arm_lr;
		regs->ARM_pc = sc.arm_pc;
		regs->ARM_cpsr = sc.arm_cpsr;
	}
	// The status word came from user memory and could name any mode, so it is checked before it
	// can be used for the return.
	if (!checked_user_regs(regs))
		err = 1;
	if (!err) {
		struct vfp_sigframe vfp;
		if (copy_from_user(&vfp, static_cast<const char __user *>(uc) + offsetof(struct ucontext_frame, uc_regspace),
				   sizeof vfp))
			return -EFAULT;
		// The record must be exactly the kind preserve_vfp writes before its contents go to the
		// VFP registers.
		if (vfp.magic != VFP_MAGIC || vfp.size != VFP_STORAGE_SIZE)
			return -EINVAL;
		if (vfp_restore_user_hwstate)
			err = vfp_restore_user_hwstate(&vfp.ufp, &vfp.ufp_exc);
	}
	return err;
}

CXX_BEGIN
template <typename Frame> static long sigreturn_common(struct pt_regs *regs, unsigned long uc_offset, bool rt)
{
	// Drops a restart left by the interrupted call, so a later restart_syscall cannot resume it.
	current->restart_block.fn = do_no_restart_syscall;
	// Taken before restore_sigframe overwrites the register; the frame address is needed again for
	// the alternate stack.
	unsigned long sp = regs->ARM_sp;
	if ((sp & 7) || sp > SIGFRAME_LIMIT - sizeof(Frame)) {
		force_sig(SIGSEGV);
		return 0;
	}
	const char __user *frame = reinterpret_cast<const char __user *>(sp);
	if (restore_sigframe(regs, frame + uc_offset)) {
		force_sig(SIGSEGV);
		return 0;
	}
	if (rt && restore_altstack(reinterpret_cast<const struct user_stack_t __user *>(
			  frame + uc_offset + offsetof(struct ucontext_frame, uc_stack)))) {
		force_sig(SIGSEGV);
		return 0;
	}
	// The system call's return value lands in r0, so returning the restored r0 keeps the
	// interrupted code's value.
	return (long)regs->ARM_r0;
}
CXX_END

long sys_sigreturn(struct pt_regs *regs)
{
	return sigreturn_common<struct sigframe>(regs, offsetof(struct sigframe, uc), false);
}

long sys_rt_sigreturn(struct pt_regs *regs)
{
	return sigreturn_common<struct rt_sigframe>(regs, offsetof(struct rt_sigframe, sig) + offsetof(struct sigframe, uc),
						   true);
}

KERNEL_END
