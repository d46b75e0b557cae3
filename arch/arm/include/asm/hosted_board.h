// What of the hosted board the hosted kernel build reads inline, because on
// the processor it is a single instruction or a fixed offset.
//
// The simulated CPUs: per CPU, the status word of the context running there
// and the CPU's IRQ input. The board points each host thread it runs on a
// CPU at that CPU; any other thread runs on CPU 0. The interrupt mask and
// the CPU number are then plain loads and stores.
#pragma once

#ifdef MORVA_HOSTED
// Self-contained, so that the board can include it with the C++ library.
namespace kernel {

// A cache line each: every CPU writes its own status word all the time.
struct alignas(64) hosted_board_cpu {
	unsigned long flags; // status word of the running context; bit 7 masks IRQs
	bool irq_line;       // the IRQ input: atomic accesses only
	int id;
};

// One per board CPU (the board has HOSTED_MAX_CPUS).
#define HOSTED_MAX_CPUS 4
extern struct hosted_board_cpu hosted_cpus[HOSTED_MAX_CPUS];
// Every thread starts on CPU 0.
extern __thread struct hosted_board_cpu *hosted_cpu_self;

// Takes the running CPU's pending interrupt, if its line is up and IRQs are
// unmasked.
void hosted_deliver_irqs(void);

inline struct hosted_board_cpu *hosted_this_cpu(void) { return hosted_cpu_self; }

inline bool hosted_irq_pending(const struct hosted_board_cpu *c)
{
	return __builtin_expect(__atomic_load_n(&c->irq_line, __ATOMIC_ACQUIRE), 0);
}

// The board's kept RAM bank, where the memory core of the tests lives: one
// offset away from its host mapping, as the whole linear map is in the image
// (asm/memory.h). Set once, when the bank is kept; size 0 until then.
struct hosted_linear_bank {
	unsigned long host;
	unsigned long size;
	unsigned long long phys;
};
extern struct hosted_linear_bank hosted_kept_linear;

// Cache, TLB and branch-predictor maintenance: the hosted forms of the
// maintenance instructions report each one to the board, which keeps them
// per CPU so that tests can see what was done where. arg is the address
// (by-address forms, with the ASID in bits 7:0 where the instruction takes
// one), the ASID, or 0.
enum class hosted_mm_op : unsigned char {
	dc_inv,        // invalidate a data line to the point of coherency
	dc_clean,      // clean a data line to the point of coherency
	dc_clean_inv,  // clean and invalidate a data line
	dc_clean_pou,  // clean a data line to the point of unification
	dc_flush_all,  // clean and invalidate by set/way, all levels
	dc_flush_louis, // the same up to the level of unification
	dc_inv_l1,     // invalidate level 1 by set/way
	ic_inv_line,   // invalidate an instruction line
	ic_inv_all,    // invalidate the instruction cache (local)
	ic_inv_all_is, // the same, inner shareable
	bp_inv_all,    // invalidate the branch predictor (local)
	bp_inv_all_is,
	tlb_inv_all,   // whole TLB (local)
	tlb_inv_all_is,
	tlb_inv_asid,  // one ASID (local)
	tlb_inv_asid_is,
	tlb_inv_mva,   // one page of one ASID (local)
	tlb_inv_mva_is,
	tlb_inv_mvaa,  // one page of all ASIDs (local)
	tlb_inv_mvaa_is,
};
void hosted_mm_maint(hosted_mm_op op, unsigned long arg);

} // namespace kernel
#endif
