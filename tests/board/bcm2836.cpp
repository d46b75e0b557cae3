// BCM2836 per-core local interrupt controller and the BCM2835 ARMCTRL
// controller whose output is its "GPU" input.
#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "board/board.h"
#include "board/internal.h"

namespace board {

namespace {

// Local controller offsets.
constexpr u32 LOCAL_CONTROL = 0x00, LOCAL_PRESCALER = 0x08, LOCAL_GPU_ROUTING = 0x0c,
	      LOCAL_PMU_ROUTING_SET = 0x10, LOCAL_PMU_ROUTING_CLR = 0x14,
	      LOCAL_TIMER_INT_CONTROL0 = 0x40, LOCAL_MAILBOX_INT_CONTROL0 = 0x50,
	      LOCAL_IRQ_PENDING0 = 0x60, LOCAL_FIQ_PENDING0 = 0x70, LOCAL_MAILBOX0_SET0 = 0x80,
	      LOCAL_MAILBOX0_CLR0 = 0xc0;
// Position 8 follows the four timer bits and four mailbox bits; dispatch tests for this same
// number.
constexpr u32 SRC_GPU = 1 << 8;

// ARMCTRL offsets.
constexpr u32 IRQ_BASIC_PENDING = 0x00, IRQ_PENDING1 = 0x04, IRQ_PENDING2 = 0x08,
	      FIQ_CONTROL = 0x0c, ENABLE_IRQS1 = 0x10, ENABLE_IRQS2 = 0x14, ENABLE_BASIC = 0x18,
	      DISABLE_IRQS1 = 0x1c, DISABLE_IRQS2 = 0x20, DISABLE_BASIC = 0x24;
// GPU interrupts mirrored in bits 10-20 of the basic pending register.
constexpr unsigned shortcuts[11] = {7, 9, 10, 18, 19, 53, 54, 55, 56, 57, 62};

struct state {
	phys_addr_t local_base = 0, armctrl_base = 0;
	u32 control = 0, prescaler = 0, gpu_routing = 0, pmu_routing = 0;
	u32 timer_ctl[max_cpus] = {}, mbox_ctl[max_cpus] = {};
	u32 mbox[max_cpus][4] = {};
	// Raw input levels, kept even while masked, so enabling a source later raises a line that is
	// already high.
	bool timer_level[max_cpus][4] = {};
	// ARMCTRL
	u64 gpu_level = 0, gpu_enable = 0;
	u32 basic_level = 0, basic_enable = 0, fiq_control = 0;
	// The level last passed to each core, which lets update() report changes only.
	bool lines[max_cpus] = {};
};

// Guards s and all it points to. It is not recursive: update() and the helpers below expect it
// held, while dispatch must not hold it across its register reads, which take it.
std::mutex lock;
// Null before attach and after reset; the timer sink and armctrl_set drop levels that arrive then.
state *s;

u32 basic_pending()
{
	u32 pend1 = u32(s->gpu_level & s->gpu_enable), pend2 = u32((s->gpu_level & s->gpu_enable) >> 32);
	u32 v = s->basic_level & s->basic_enable & 0xff;
	if (pend1)
		v |= 1 << 8;
	if (pend2)
		v |= 1 << 9;
	for (unsigned k = 0; k < 11; k++)
		if ((s->gpu_level & s->gpu_enable) >> shortcuts[k] & 1)
			v |= 1u << (10 + k);
	return v;
}

bool armctrl_out() { return (s->gpu_level & s->gpu_enable) || (s->basic_level & s->basic_enable & 0xff); }

// Computed afresh from levels and masks, with nothing latched. Timer 1 high with timer_ctl 0x2,
// plus a non-zero mailbox 0 with mbox_ctl 0x1, gives 0x12. Only the low four bits of either
// control count here.
u32 irq_source(int cpu)
{
	u32 v = 0;
	for (int t = 0; t < 4; t++)
		if (s->timer_level[cpu][t] && (s->timer_ctl[cpu] >> t & 1))
			v |= 1u << t;
	for (int m = 0; m < 4; m++)
		if (s->mbox[cpu][m] && (s->mbox_ctl[cpu] >> m & 1))
			v |= 1u << (4 + m);
	// The GPU input reaches just one core, chosen by the low two routing bits.
	if (armctrl_out() && int(s->gpu_routing & 3) == cpu)
		v |= SRC_GPU;
	return v;
}

// Call with the lock held after any change to a level, mask, mailbox or route.
void update()
{
	for (int c = 0; c < ncpus(); c++) {
		bool l = irq_source(c) != 0;
		if (l != s->lines[c]) {
			s->lines[c] = l;
			cpu_set_irq_line(c, l);
		}
	}
}

u64 local_read(u64 off, unsigned)
{
	std::lock_guard<std::mutex> g(lock);
	u32 o = u32(off);
	if (o == LOCAL_CONTROL)
		return s->control;
	if (o == LOCAL_PRESCALER)
		return s->prescaler;
	if (o == LOCAL_GPU_ROUTING)
		return s->gpu_routing;
	if (o == LOCAL_PMU_ROUTING_SET || o == LOCAL_PMU_ROUTING_CLR)
		return s->pmu_routing;
	if (o >= LOCAL_TIMER_INT_CONTROL0 && o < LOCAL_TIMER_INT_CONTROL0 + 16)
		return s->timer_ctl[(o - LOCAL_TIMER_INT_CONTROL0) / 4];
	if (o >= LOCAL_MAILBOX_INT_CONTROL0 && o < LOCAL_MAILBOX_INT_CONTROL0 + 16)
		return s->mbox_ctl[(o - LOCAL_MAILBOX_INT_CONTROL0) / 4];
	if (o >= LOCAL_IRQ_PENDING0 && o < LOCAL_IRQ_PENDING0 + 16)
		return irq_source(int((o - LOCAL_IRQ_PENDING0) / 4));
	if (o >= LOCAL_FIQ_PENDING0 && o < LOCAL_FIQ_PENDING0 + 16)
		return 0;
	// Mailboxes read back through their clear addresses: 0xd8 is 0x18 past the base, so core 1,
	// and 0xd8 % 16 / 4 makes it mailbox 2.
	if (o >= LOCAL_MAILBOX0_CLR0 && o < LOCAL_MAILBOX0_CLR0 + 64)
		return s->mbox[(o - LOCAL_MAILBOX0_CLR0) / 16][(o % 16) / 4];
	return 0;
}

// Set and clear addresses change only the bits written as 1. A mailbox stays pending until its
// last bit is cleared.
void local_write(u64 off, u64 v64, unsigned)
{
	std::lock_guard<std::mutex> g(lock);
	u32 o = u32(off), v = u32(v64);
	if (o == LOCAL_CONTROL)
		s->control = v;
	else if (o == LOCAL_PRESCALER)
		s->prescaler = v;
	else if (o == LOCAL_GPU_ROUTING)
		s->gpu_routing = v & 0xf;
	else if (o == LOCAL_PMU_ROUTING_SET)
		s->pmu_routing |= v & 0xff;
	else if (o == LOCAL_PMU_ROUTING_CLR)
		s->pmu_routing &= ~v;
	else if (o >= LOCAL_TIMER_INT_CONTROL0 && o < LOCAL_TIMER_INT_CONTROL0 + 16)
		s->timer_ctl[(o - LOCAL_TIMER_INT_CONTROL0) / 4] = v & 0xff;
	else if (o >= LOCAL_MAILBOX_INT_CONTROL0 && o < LOCAL_MAILBOX_INT_CONTROL0 + 16)
		s->mbox_ctl[(o - LOCAL_MAILBOX_INT_CONTROL0) / 4] = v & 0xff;
	else if (o >= LOCAL_MAILBOX0_SET0 && o < LOCAL_MAILBOX0_SET0 + 64)
		s->mbox[(o - LOCAL_MAILBOX0_SET0) / 16][(o % 16) / 4] |= v;
	else if (o >= LOCAL_MAILBOX0_CLR0 && o < LOCAL_MAILBOX0_CLR0 + 64)
		s->mbox[(o - LOCAL_MAILBOX0_CLR0) / 16][(o % 16) / 4] &= ~v;
	update();
}

u64 armctrl_read(u64 off, unsigned)
{
	std::lock_guard<std::mutex> g(lock);
	switch (u32(off)) {
	case IRQ_BASIC_PENDING:
		return basic_pending();
	case IRQ_PENDING1:
		return u32(s->gpu_level & s->gpu_enable);
	case IRQ_PENDING2:
		return u32((s->gpu_level & s->gpu_enable) >> 32);
	case FIQ_CONTROL:
		return s->fiq_control;
	case ENABLE_IRQS1:
	case DISABLE_IRQS1:
		return u32(s->gpu_enable);
	case ENABLE_IRQS2:
	case DISABLE_IRQS2:
		return u32(s->gpu_enable >> 32);
	case ENABLE_BASIC:
	case DISABLE_BASIC:
		return s->basic_enable;
	default:
		return 0;
	}
}

void armctrl_write(u64 off, u64 v64, unsigned)
{
	std::lock_guard<std::mutex> g(lock);
	u32 v = u32(v64);
	switch (u32(off)) {
	case FIQ_CONTROL:
		s->fiq_control = v & 0xff;
		break;
	case ENABLE_IRQS1:
		s->gpu_enable |= v;
		break;
	case ENABLE_IRQS2:
		s->gpu_enable |= u64(v) << 32;
		break;
	case ENABLE_BASIC:
		s->basic_enable |= v & 0xff;
		break;
	case DISABLE_IRQS1:
		s->gpu_enable &= ~u64(v);
		break;
	case DISABLE_IRQS2:
		s->gpu_enable &= ~(u64(v) << 32);
		break;
	case DISABLE_BASIC:
		s->basic_enable &= ~(v & 0xff);
		break;
	default:
		break;
	}
	update();
}

// Root entry until the kernel's is installed: read this core's source
// register, then the ARMCTRL pending registers for the GPU input.
void dispatch(regs *)
{
	int cpu = this_cpu();
	// Sources are read again after each handler, so several pending ones are served in one entry;
	// the bound ends the loop if a level never drops.
	for (unsigned guard = 0; guard < 10000; guard++) {
		u32 src = mmio_read32(s->local_base + LOCAL_IRQ_PENDING0 + 4 * u32(cpu));
		if (!src)
			return;
		// The lowest bit wins: 0x102 runs timer 1 first and leaves the GPU input for a later pass.
		unsigned n = unsigned(__builtin_ctz(src));
		unsigned hw = n;
		if (n == 8) {
			u32 basic = mmio_read32(s->armctrl_base + IRQ_BASIC_PENDING);
			u32 p1 = mmio_read32(s->armctrl_base + IRQ_PENDING1);
			u32 p2 = mmio_read32(s->armctrl_base + IRQ_PENDING2);
			if (basic & 0xff)
				hw = bcm2836_hwirq_armctrl + 64 + unsigned(__builtin_ctz(basic & 0xff));
			else if (p1)
				hw = bcm2836_hwirq_armctrl + unsigned(__builtin_ctz(p1));
			else if (p2)
				hw = bcm2836_hwirq_armctrl + 32 + unsigned(__builtin_ctz(p2));
			else
				return;
		} else if (n > 8) {
			std::fprintf(stderr, "board: unmodelled local interrupt source %u\n", n);
			std::abort();
		}
		// Without a handler nothing would lower the level, so this stops at once instead of
		// spinning.
		if (!run_irq_handler(hw)) {
			std::fprintf(stderr, "board: local interrupt %u on CPU %d has no handler\n", hw, cpu);
			std::abort();
		}
	}
}

} // namespace

void bcm2836_reset()
{
	std::lock_guard<std::mutex> g(lock);
	delete s;
	s = nullptr;
}

void bcm2836_attach(phys_addr_t local_base, phys_addr_t armctrl_base)
{
	{
		std::lock_guard<std::mutex> g(lock);
		// Attaching again starts from zeroed masks and levels. The new state must be in place
		// before the regions, dispatch and sink below, which all use it.
		delete s;
		s = new state;
		s->local_base = local_base;
		s->armctrl_base = armctrl_base;
	}
	mmio_add(local_base, 0x100, {local_read, local_write}, "bcm2836-local");
	mmio_add(armctrl_base, 0x200, {armctrl_read, armctrl_write}, "bcm2835-armctrl");
	set_root_dispatch(dispatch);
	set_timer_sink([](int cpu, arch_timer t, bool level) {
		std::lock_guard<std::mutex> g(lock);
		if (!s || cpu < 0 || cpu >= max_cpus)
			return;
		s->timer_level[cpu][int(t)] = level;  // same order as the source bits
		update();
	});
}

void armctrl_set(unsigned n, bool level)
{
	std::lock_guard<std::mutex> g(lock);
	if (!s || n >= 72)
		return;
	if (n < 64)
		s->gpu_level = level ? s->gpu_level | (1ull << n) : s->gpu_level & ~(1ull << n);
	else
		s->basic_level = level ? s->basic_level | (1u << (n - 64)) : s->basic_level & ~(1u << (n - 64));
	update();
}

irq_out armctrl_line(unsigned n)
{
	// Captures only the number, so the callable acts on whatever state is attached when it is
	// called.
	return [n](bool level) { armctrl_set(n, level); };
}

} // namespace board
