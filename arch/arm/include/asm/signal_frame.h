// The user-stack layouts of signal frames: the register context, the VFP
// record, the classic and real-time frames; the trampoline table and the
// signal page; the architecture's signal entry points.
#pragma once
#include "morva/types.h"
#include "asm/fpstate.h"

KERNEL_BEGIN

struct pt_regs;
struct page;

struct sigcontext {
	unsigned long trap_no;
	unsigned long error_code;
	unsigned long oldmask;
	unsigned long arm_r[11];
	unsigned long arm_fp, arm_ip, arm_sp, arm_lr, arm_pc, arm_cpsr;
	unsigned long fault_address;
};
static_assert(sizeof(struct sigcontext) == 84);

constexpr u32 VFP_MAGIC = 0x56465001;
constexpr u32 VFP_STORAGE_SIZE = 288;

struct vfp_sigframe {
	u32 magic;
	u32 size;
	struct user_vfp ufp;
	struct user_vfp_exc ufp_exc;
	u32 pad;
};
static_assert(sizeof(struct vfp_sigframe) == VFP_STORAGE_SIZE);
static_assert(offsetof(struct vfp_sigframe, ufp_exc) == 0x110);

struct ucontext_frame {
	u32 uc_flags;
	u32 uc_link;
	u32 uc_stack[3];
	struct sigcontext uc_mcontext;
	u32 uc_sigmask[32];
	alignas(8) u32 uc_regspace[128];
};
static_assert(offsetof(struct ucontext_frame, uc_mcontext) == 0x14);
static_assert(offsetof(struct ucontext_frame, uc_sigmask) == 0x68);
static_assert(offsetof(struct ucontext_frame, uc_regspace) == 0xe8);
static_assert(sizeof(struct ucontext_frame) == 0x2e8);

struct alignas(8) sigframe {
	struct ucontext_frame uc;
	u32 retcode[2];
	u32 pad[2];
};
static_assert(sizeof(struct sigframe) == 760);
static_assert(offsetof(struct sigframe, retcode) == 0x2e8);

struct alignas(8) rt_sigframe {
	u8 info[128];
	struct sigframe sig;
};
static_assert(sizeof(struct rt_sigframe) == 888);
static_assert(offsetof(struct rt_sigframe, sig) + offsetof(struct sigframe, retcode) == 0x368);

// Frames lie wholly below the top of user space.
constexpr unsigned long SIGFRAME_LIMIT = 0xbf000000;
// The If-Then state bits of the status word.
constexpr unsigned long PSR_IT_MASK = 0x0600fc00;

extern const unsigned long sigreturn_codes[17];
extern unsigned long signal_return_offset;
struct page *get_signal_page(void);

int do_work_pending(struct pt_regs *regs, unsigned int thread_flags, int syscall);
long sys_sigreturn(struct pt_regs *regs);
long sys_rt_sigreturn(struct pt_regs *regs);

KERNEL_END
