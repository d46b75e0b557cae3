// The VFP unit's system registers: their numbers for fmrx/fmxr and the
// fields of FPEXC, FPSCR, FPSID and MVFR0 the kernel reads or writes.
#pragma once
#include "morva/types.h"

// Register numbers of the VFP system registers (the fmrx/fmxr operand).
#define FPSID 0
#define FPSCR 1
#define MVFR1 6
#define MVFR0 7
#define FPEXC 8
#define FPINST 9
#define FPINST2 10

// FPEXC.
#define FPEXC_EX_BIT 31
#define FPEXC_EN_BIT 30
#define FPEXC_DEX_BIT 29
#define FPEXC_FP2V_BIT 28
#define FPEXC_VV_BIT 27
#define FPEXC_TFV_BIT 26
#define FPEXC_EX (1u << FPEXC_EX_BIT)
#define FPEXC_EN (1u << FPEXC_EN_BIT)
#define FPEXC_DEX (1u << FPEXC_DEX_BIT)
#define FPEXC_FP2V (1u << FPEXC_FP2V_BIT)
#define FPEXC_VV (1u << FPEXC_VV_BIT)
#define FPEXC_TFV (1u << FPEXC_TFV_BIT)
#define FPEXC_LENGTH_BIT 8
#define FPEXC_LENGTH_MASK (7u << FPEXC_LENGTH_BIT)
#define FPEXC_IDF (1u << 7)
#define FPEXC_IXF (1u << 4)
#define FPEXC_UFF (1u << 3)
#define FPEXC_OFF (1u << 2)
#define FPEXC_DZF (1u << 1)
#define FPEXC_IOF (1u << 0)
#define FPEXC_TRAP_MASK (FPEXC_IDF | FPEXC_IXF | FPEXC_UFF | FPEXC_OFF | FPEXC_DZF | FPEXC_IOF)

// FPSCR: condition flags, modes, short-vector control, trap enables and the
// cumulative exception flags.
#define FPSCR_N (1u << 31)
#define FPSCR_Z (1u << 30)
#define FPSCR_C (1u << 29)
#define FPSCR_V (1u << 28)
#define FPSCR_DEFAULT_NAN (1u << 25)
#define FPSCR_FLUSHTOZERO (1u << 24)
#define FPSCR_RMODE_BIT 22
#define FPSCR_RMODE_MASK (3u << FPSCR_RMODE_BIT)
#define FPSCR_ROUND_NEAREST (0u << FPSCR_RMODE_BIT)
#define FPSCR_ROUND_PLUSINF (1u << FPSCR_RMODE_BIT)
#define FPSCR_ROUND_MINUSINF (2u << FPSCR_RMODE_BIT)
#define FPSCR_ROUND_TOZERO (3u << FPSCR_RMODE_BIT)
#define FPSCR_STRIDE_BIT 20
#define FPSCR_STRIDE_MASK (3u << FPSCR_STRIDE_BIT)
#define FPSCR_LENGTH_BIT 16
#define FPSCR_LENGTH_MASK (7u << FPSCR_LENGTH_BIT)
#define FPSCR_IDE (1u << 15)
#define FPSCR_IXE (1u << 12)
#define FPSCR_UFE (1u << 11)
#define FPSCR_OFE (1u << 10)
#define FPSCR_DZE (1u << 9)
#define FPSCR_IOE (1u << 8)
#define FPSCR_IDC (1u << 7)
#define FPSCR_IXC (1u << 4)
#define FPSCR_UFC (1u << 3)
#define FPSCR_OFC (1u << 2)
#define FPSCR_DZC (1u << 1)
#define FPSCR_IOC (1u << 0)
#define FPSCR_NZCV (FPSCR_N | FPSCR_Z | FPSCR_C | FPSCR_V)
#define FPSCR_CUMULATIVE (FPSCR_IDC | FPSCR_IXC | FPSCR_UFC | FPSCR_OFC | FPSCR_DZC | FPSCR_IOC)
#define FPSCR_TRAPS (FPSCR_IDE | FPSCR_IXE | FPSCR_UFE | FPSCR_OFE | FPSCR_DZE | FPSCR_IOE)
// Each trap enable sits eight bits above its cumulative flag.
static_assert(FPSCR_TRAPS == FPSCR_CUMULATIVE << 8);

// FPSID.
#define FPSID_SW (1u << 23)
#define FPSID_ARCH_BIT 16
#define FPSID_ARCH_MASK (0xfu << FPSID_ARCH_BIT)
#define FPSID_IMPLEMENTER_BIT 24
#define FPSID_IMPLEMENTER_MASK (0xffu << FPSID_IMPLEMENTER_BIT)
#define FPSID_PART_BIT 8
#define FPSID_PART_MASK (0xffu << FPSID_PART_BIT)
#define FPSID_VARIANT_BIT 4
#define FPSID_VARIANT_MASK (0xfu << FPSID_VARIANT_BIT)
#define FPSID_REV_MASK 0xfu

// MVFR0: the register-file size field (2 = 32 double registers).
#define MVFR0_A_SIMD_BIT 0
#define MVFR0_A_SIMD_MASK (0xfu << MVFR0_A_SIMD_BIT)
#define MVFR0_SP_BIT 4
#define MVFR0_SP_MASK (0xfu << MVFR0_SP_BIT)
#define MVFR0_DP_BIT 8
#define MVFR0_DP_MASK (0xfu << MVFR0_DP_BIT)

KERNEL_BEGIN
struct vfp_hw_state;
struct thread_info;
struct pt_regs;
struct user_vfp;
struct user_vfp_exc;

extern u32 VFP_arch;
extern bool have_vfp;
extern struct vfp_hw_state *vfp_current_hw_state[];

void vfp_enable(void *info);
int vfp_init(void);
int vfp_support_entry(struct pt_regs *regs, unsigned int trigger);
// Make the thread's record current (the hardware keeps its values), or
// forget the live copy so that the record is loaded at the next use.
void vfp_sync_hwstate(struct thread_info *thread);
void vfp_flush_hwstate(struct thread_info *thread);
// The signal-frame copies of the current thread's state.
int vfp_preserve_user_clear_hwstate(struct user_vfp *ufp, struct user_vfp_exc *ufp_exc);
int vfp_restore_user_hwstate(struct user_vfp *ufp, struct user_vfp_exc *ufp_exc);
// Register file to and from a record; the load returns the saved FPEXC,
// which the caller writes last.
void vfp_save_state(struct vfp_hw_state *state, u32 fpexc);
u32 vfp_load_state(struct vfp_hw_state *state);

#ifdef MORVA_HOSTED
// The hosted build's VFP unit: one register file per board CPU, reached by
// the register accessors and the fmrx/fmxr stand-ins. present false makes
// every access trap; loads and saves count the state transfers.
struct hosted_vfp_unit {
	bool present;
	u32 fpsid, fpexc, fpscr, mvfr0, mvfr1, fpinst, fpinst2;
	u32 cpacr;
	unsigned int loads, saves;
	u64 d[32];
};
struct hosted_vfp_unit *hosted_vfp_this_cpu(void);
void hosted_vfp_reset(void);
#endif
KERNEL_END
