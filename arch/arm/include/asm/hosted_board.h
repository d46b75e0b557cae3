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

} // namespace kernel
#endif
