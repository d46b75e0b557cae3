// GICv2 distributor and CPU interface (the GIC-400 programming model).
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <vector>

#include "board/board.h"
#include "board/internal.h"
#include "board/models.h"

namespace board {

namespace {

// Distributor offsets.
constexpr u32 GICD_CTLR = 0x000, GICD_TYPER = 0x004, GICD_IIDR = 0x008, GICD_IGROUPR = 0x080,
	      GICD_ISENABLER = 0x100, GICD_ICENABLER = 0x180, GICD_ISPENDR = 0x200,
	      GICD_ICPENDR = 0x280, GICD_ISACTIVER = 0x300, GICD_ICACTIVER = 0x380,
	      GICD_IPRIORITYR = 0x400, GICD_ITARGETSR = 0x800, GICD_ICFGR = 0xc00,
	      GICD_SGIR = 0xf00, GICD_PIDR2 = 0xfe8;
// CPU interface offsets.
constexpr u32 GICC_CTLR = 0x00, GICC_PMR = 0x04, GICC_BPR = 0x08, GICC_IAR = 0x0c,
	      GICC_EOIR = 0x10, GICC_RPR = 0x14, GICC_HPPIR = 0x18, GICC_IIDR = 0xfc,
	      GICC_DIR = 0x1000;
constexpr u32 GICC_CTLR_EOIMODE = 0x200;

constexpr unsigned spurious = 1023;

// latch is a remembered pending event (an edge, or a write to the set-pending bank), while level
// is the input wire as last reported. They are separate because acknowledging clears latch but
// must leave level alone.
struct irq {
	bool enabled = false, latch = false, active = false, level = false, edge = false;
	u8 prio = 0;
	u8 targets = 0;
};

struct gic_state {
	gic_config cfg;
	u32 ctlr = 0;
	// IDs 0 to 31 are banked, so each CPU has its own copy. st() picks the caller's bank for these
	// and the shared table for the rest.
	irq priv[max_cpus][32];
	std::vector<irq> spi;          // indexed by id
	u8 sgi_src[max_cpus][16] = {};  // pending sources of each SGI
	u8 sgi_active_src[max_cpus][16] = {};
	struct cpuif {
		u32 ctlr = 0, pmr = 0, bpr = 0;
		// Holds whole IAR values, so an SGI entry also carries its source CPU. The running
		// priority is worked out from this list on demand.
		std::vector<u32> active;  // acknowledged, not yet ended (IAR values)
	} cpu[max_cpus];
	// Last level driven to each CPU, kept so that update() calls out only on a change.
	bool lines[max_cpus] = {};
};

// Guards gic and all it points to. The helpers below expect it to be held already, and it is not
// recursive, so they must not take it themselves. The pointer is null before gic_attach() and
// after gic_reset().
std::mutex gic_lock;
gic_state *gic;

irq &st(int cpu, unsigned id) { return id < 32 ? gic->priv[cpu][id] : gic->spi[id]; }

bool pending(int cpu, unsigned id)
{
	if (id < 16)
		return gic->sgi_src[cpu][id] != 0;
	const irq &i = st(cpu, id);
	// A level-sensitive input stays pending for as long as the wire is high, even after an
	// acknowledge. An edge-triggered one depends on the latch alone.
	return i.latch || (!i.edge && i.level);
}

unsigned prio_of_iar(int cpu, u32 iar) { return st(cpu, iar & 0x3ff).prio; }

unsigned running_prio(int cpu)
{
	// 0x100 is above any 8-bit priority, so with nothing active the comparison in signalled() lets
	// every priority through.
	unsigned best = 0x100;
	for (u32 iar : gic->cpu[cpu].active)
		if (prio_of_iar(cpu, iar) < best)
			best = prio_of_iar(cpu, iar);
	return best;
}

// Highest-priority pending interrupt that may be signalled to `cpu`.
unsigned highest(int cpu)
{
	unsigned best = spurious, bp = 0x100;
	for (unsigned id = 0; id < gic->cfg.nirqs; id++) {
		const irq &i = st(cpu, id);
		bool en = id < 16 ? true : i.enabled;
		if (!en || !pending(cpu, id))
			continue;
		// An active interrupt is not offered again until it is deactivated, even if it has become
		// pending in the meantime.
		if (id < 16 ? (gic->sgi_active_src[cpu][id] != 0) : i.active)
			continue;
		if (id >= 32 && !(i.targets & (1u << cpu)))
			continue;
		// A lower value means more urgent. The strict comparison lets the lowest ID win a tie:
		// with 27 and 40 both at 0xa0, 27 is returned.
		if (i.prio < bp) {
			bp = i.prio;
			best = id;
		}
	}
	return best;
}

bool signalled(int cpu, unsigned id)
{
	// Testing only the result of highest() is enough, because any other candidate has an equal or
	// larger priority value and would fail too. Both comparisons are strict: a mask of 0x80 passes
	// 0x7f but not 0x80, and the initial mask of 0 blocks everything.
	return id != spurious && (gic->ctlr & 1) && (gic->cpu[cpu].ctlr & 1) &&
	       st(cpu, id).prio < gic->cpu[cpu].pmr && st(cpu, id).prio < running_prio(cpu);
}

// Under gic_lock: the CPU lines follow the state at once, so no newer level
// is overwritten by an older one.
void update()
{
	// Runs with gic_lock held, so cpu_set_irq_line() must not come back into a function here that
	// takes the lock.
	for (int c = 0; c < ncpus(); c++) {
		bool l = signalled(c, highest(c));
		if (l != gic->lines[c]) {
			gic->lines[c] = l;
			cpu_set_irq_line(c, l);
		}
	}
}

u32 bits_read(u32 base, u32 off, int cpu, bool irq::*field)
{
	// One bit per interrupt, so a byte of offset covers eight IDs. Offset 0x104 in the enable bank
	// gives first = 32, and bit 3 there is ID 35.
	u32 v = 0, first = (off - base) * 8;
	for (unsigned b = 0; b < 32 && first + b < gic->cfg.nirqs; b++) {
		unsigned id = first + b;
		bool set = id < 16 && field == &irq::enabled ? true : st(cpu, id).*field;
		if (id < 16 && field == &irq::latch)
			set = gic->sgi_src[cpu][id] != 0;
		if (set)
			v |= 1u << b;
	}
	return v;
}

void bits_write(u32 base, u32 off, int cpu, u32 val, bool irq::*field, bool to)
{
	u32 first = (off - base) * 8;
	for (unsigned b = 0; b < 32 && first + b < gic->cfg.nirqs; b++) {
		unsigned id = first + b;
		if (!(val & (1u << b)))
			continue;
		if (id < 16) {
			// SGIs are always enabled; pending and active are per source.
			if (field == &irq::active && !to)
				gic->sgi_active_src[cpu][id] = 0;
			else if (field == &irq::latch && !to)
				gic->sgi_src[cpu][id] = 0;
			// SGI state lives in the per-source masks, so the flags in struct irq are left
			// untouched for IDs below 16.
			continue;
		}
		st(cpu, id).*field = to;
	}
}

u64 dist_read(u64 off, unsigned size)
{
	std::lock_guard<std::mutex> g(gic_lock);
	int cpu = this_cpu();
	u32 o = u32(off);
	// Priorities and targets are byte arrays that may be accessed by the byte, so both ranges are
	// handled before the check that insists on 32-bit accesses.
	if (o >= GICD_IPRIORITYR && o < GICD_IPRIORITYR + gic->cfg.nirqs) {
		u32 v = 0;
		for (unsigned k = 0; k < size; k++)
			v |= u32(st(cpu, o - GICD_IPRIORITYR + k).prio) << (8 * k);
		return v;
	}
	if (o >= GICD_ITARGETSR && o < GICD_ITARGETSR + gic->cfg.nirqs) {
		u32 v = 0;
		for (unsigned k = 0; k < size; k++) {
			unsigned id = o - GICD_ITARGETSR + k;
			// Private interrupts read back as targeting the reading CPU, which lets software
			// discover its own interface bit.
			u8 t = id < 32 ? u8(1u << cpu) : st(cpu, id).targets;
			v |= u32(t) << (8 * k);
		}
		return v;
	}
	if (size != 4) {
		std::fprintf(stderr, "board: GIC distributor %u-byte access at 0x%x\n", size, o);
		std::abort();
	}
	// Length in bytes of a bank with one bit per interrupt: 96 interrupts give 12 bytes, or three
	// registers.
	u32 words = gic->cfg.nirqs / 8;
	if (o == GICD_CTLR)
		return gic->ctlr;
	if (o == GICD_TYPER)
		return (gic->cfg.nirqs / 32 - 1) | u32(ncpus() - 1) << 5;
	if (o == GICD_IIDR)
		return 0x0200143b;
	if (o >= GICD_IGROUPR && o < GICD_IGROUPR + words)
		return 0;
	if (o >= GICD_ISENABLER && o < GICD_ISENABLER + words)
		return bits_read(GICD_ISENABLER, o, cpu, &irq::enabled);
	if (o >= GICD_ICENABLER && o < GICD_ICENABLER + words)
		return bits_read(GICD_ICENABLER, o, cpu, &irq::enabled);
	if ((o >= GICD_ISPENDR && o < GICD_ISPENDR + words) ||
	    (o >= GICD_ICPENDR && o < GICD_ICPENDR + words)) {
		// Both pending banks read the same. They go through pending() rather than the latch so
		// that a high level-sensitive input shows up as well.
		u32 v = 0, first = (o - (o < GICD_ICPENDR ? GICD_ISPENDR : GICD_ICPENDR)) * 8;
		for (unsigned b = 0; b < 32; b++)
			if (pending(cpu, first + b))
				v |= 1u << b;
		return v;
	}
	if (o >= GICD_ISACTIVER && o < GICD_ISACTIVER + words)
		return bits_read(GICD_ISACTIVER, o, cpu, &irq::active);
	if (o >= GICD_ICACTIVER && o < GICD_ICACTIVER + words)
		return bits_read(GICD_ICACTIVER, o, cpu, &irq::active);
	if (o >= GICD_ICFGR && o < GICD_ICFGR + gic->cfg.nirqs / 4) {
		// Two bits per interrupt, so a byte covers four IDs: offset 0xc08 starts at ID 32. The
		// upper bit of each pair means edge-triggered, and SGIs always report it set.
		u32 v = 0, first = (o - GICD_ICFGR) * 4;
		for (unsigned k = 0; k < 16; k++)
			if (first + k < 16 || st(cpu, first + k).edge)
				v |= 2u << (2 * k);
		return v;
	}
	if (o == GICD_PIDR2)
		return 0x2b;  // architecture version 2
	return 0;
}

void dist_write(u64 off, u64 val64, unsigned size)
{
	std::lock_guard<std::mutex> g(gic_lock);
	int cpu = this_cpu();
	u32 o = u32(off), val = u32(val64);
	if (o >= GICD_IPRIORITYR && o < GICD_IPRIORITYR + gic->cfg.nirqs) {
		for (unsigned k = 0; k < size; k++)
			st(cpu, o - GICD_IPRIORITYR + k).prio = u8(val >> (8 * k));
		// A new priority can change which interrupt wins or whether it passes the mask, so the CPU
		// lines are recomputed before the lock is released.
		update();
		return;
	}
	if (o >= GICD_ITARGETSR && o < GICD_ITARGETSR + gic->cfg.nirqs) {
		for (unsigned k = 0; k < size; k++) {
			unsigned id = o - GICD_ITARGETSR + k;
			if (id >= 32)
				st(cpu, id).targets = u8(val >> (8 * k));
		}
		update();
		return;
	}
	if (size != 4) {
		std::fprintf(stderr, "board: GIC distributor %u-byte access at 0x%x\n", size, o);
		std::abort();
	}
	u32 words = gic->cfg.nirqs / 8;
	if (o == GICD_CTLR)
		gic->ctlr = val & 1;
	else if (o >= GICD_ISENABLER && o < GICD_ISENABLER + words)
		bits_write(GICD_ISENABLER, o, cpu, val, &irq::enabled, true);
	else if (o >= GICD_ICENABLER && o < GICD_ICENABLER + words)
		bits_write(GICD_ICENABLER, o, cpu, val, &irq::enabled, false);
	else if (o >= GICD_ISPENDR && o < GICD_ISPENDR + words)
		bits_write(GICD_ISPENDR, o, cpu, val, &irq::latch, true);
	else if (o >= GICD_ICPENDR && o < GICD_ICPENDR + words)
		bits_write(GICD_ICPENDR, o, cpu, val, &irq::latch, false);
	else if (o >= GICD_ISACTIVER && o < GICD_ISACTIVER + words)
		bits_write(GICD_ISACTIVER, o, cpu, val, &irq::active, true);
	else if (o >= GICD_ICACTIVER && o < GICD_ICACTIVER + words)
		bits_write(GICD_ICACTIVER, o, cpu, val, &irq::active, false);
	else if (o >= GICD_ICFGR && o < GICD_ICFGR + gic->cfg.nirqs / 4) {
		u32 first = (o - GICD_ICFGR) * 4;
		for (unsigned k = 0; k < 16; k++)
			if (first + k >= 16)
				st(cpu, first + k).edge = val & (2u << (2 * k));
	} else if (o == GICD_SGIR) {
		// Filter 0 uses the target list, 1 means all CPUs but the writer, 2 the writer alone.
		// Writing 0x00020003 from CPU 0 gives list 2 and ID 3, which sets bit 0 in CPU 1's source
		// mask. With four CPUs, filter 1 from CPU 2 gives 0xb.
		unsigned id = val & 0xf, filter = val >> 24 & 3;
		u32 list = val >> 16 & 0xff;
		if (filter == 1)
			list = ((1u << ncpus()) - 1) & ~(1u << cpu);
		else if (filter == 2)
			list = 1u << cpu;
		for (int t = 0; t < ncpus(); t++)
			if (list & (1u << t))
				gic->sgi_src[t][id] |= u8(1u << cpu);
	}
	update();
}

void deactivate(int cpu, u32 iar)
{
	// An IAR value has the ID in bits 0 to 9 and, for SGIs, the source CPU in bits 10 to 12. 0x403
	// is SGI 3 from CPU 1, and only that source's active bit is cleared.
	unsigned id = iar & 0x3ff;
	if (id < 16)
		gic->sgi_active_src[cpu][id] &= u8(~(1u << (iar >> 10 & 7)));
	else if (id < gic->cfg.nirqs)
		st(cpu, id).active = false;
}

// The offset within the two 4 KB pages that an offset of the 64 KB-aliased
// layout reaches.
u64 aliased_64k(u64 off) { return (off >= 0x10000 ? 0x1000 : 0) + (off & 0xfff); }

u64 cpu_read(u64 off, unsigned size)
{
	std::lock_guard<std::mutex> g(gic_lock);
	int cpu = this_cpu();
	auto &ci = gic->cpu[cpu];
	switch (u32(off)) {
	case GICC_CTLR:
		return ci.ctlr;
	case GICC_PMR:
		return ci.pmr;
	case GICC_BPR:
		return ci.bpr;
	// This read has side effects: it moves the winning interrupt from pending to active and raises
	// the running priority.
	case GICC_IAR: {
		unsigned id = highest(cpu);
		if (!signalled(cpu, id))
			return spurious;
		u32 iar = id;
		if (id < 16) {
			u8 &src = gic->sgi_src[cpu][id];
			// The mask cannot be zero here, since highest() returns an SGI only when a source is
			// pending; __builtin_ctz is undefined for zero. The lowest-numbered source is taken
			// first and the others stay pending.
			unsigned s = unsigned(__builtin_ctz(src));
			src &= u8(~(1u << s));
			gic->sgi_active_src[cpu][id] |= u8(1u << s);
			iar |= s << 10;
		} else {
			irq &i = st(cpu, id);
			i.active = true;
			i.latch = false;
		}
		// Must come before update(), so that the running priority already includes this interrupt
		// and the line drops unless something strictly more urgent is pending.
		ci.active.push_back(iar);
		update();
		return iar;
	}
	case GICC_RPR:
		return running_prio(cpu) > 0xff ? 0xff : running_prio(cpu);  // 0xff when idle
	case GICC_HPPIR:
		return highest(cpu);
	case GICC_IIDR:
		return 0x0202143b;
	default:
		return 0;
	}
}

void cpu_write(u64 off, u64 val64, unsigned size)
{
	std::lock_guard<std::mutex> g(gic_lock);
	int cpu = this_cpu();
	auto &ci = gic->cpu[cpu];
	u32 val = u32(val64);
	switch (u32(off)) {
	case GICC_CTLR:
		ci.ctlr = val & (GICC_CTLR_EOIMODE | 0x1e0 | 1);
		break;
	case GICC_PMR:
		ci.pmr = val & 0xff;
		break;
	case GICC_BPR:
		ci.bpr = val & 7;
		break;
	case GICC_EOIR: {
		// Priority drop; in EOI mode 1 deactivation waits for GICC_DIR.
		u32 iar = val & 0x1fff;
		// The whole value must match, including the SGI source, but entries may be ended in any
		// order. A value that is not in the list changes nothing.
		for (auto it = ci.active.begin(); it != ci.active.end(); ++it) {
			if (*it != iar)
				continue;
			ci.active.erase(it);
			if (!(ci.ctlr & GICC_CTLR_EOIMODE))
				deactivate(cpu, iar);
			// erase() invalidates the iterator, so the loop must stop here. It also ends just one
			// entry per write.
			break;
		}
		break;
	}
	case GICC_DIR:
		if (ci.ctlr & GICC_CTLR_EOIMODE)
			deactivate(cpu, val & 0x1fff);
		break;
	default:
		break;
	}
	update();
}

// The root entry used until the kernel's own is installed: acknowledge,
// run the test's handler, end, until nothing is pending.
void dispatch(regs *)
{
	for (;;) {
		// Goes through the register window instead of calling cpu_read(), and gic_lock is not held
		// while the handler runs, so the handler may use the controller itself.
		u32 iar = mmio_read32(gic->cfg.cpu_base + GICC_IAR);
		unsigned id = iar & 0x3ff;
		if (id >= 1020)
			return;
		if (!run_irq_handler(id)) {
			std::fprintf(stderr, "board: GIC interrupt %u on CPU %d has no handler\n", id, this_cpu());
			std::abort();
		}
		// The value is written back whole because an SGI's source bits are needed to find its
		// active entry.
		mmio_write32(gic->cfg.cpu_base + GICC_EOIR, iar);
	}
}

unsigned timer_ppi(arch_timer t)
{
	switch (t) {
	case arch_timer::phys_secure:
		return 29;
	case arch_timer::phys:
		return 30;
	case arch_timer::virt:
		return 27;
	default:
		return 26;
	}
}

} // namespace

void gic_attach(const gic_config &cfg)
{
	// IDs 0 to 31 always exist, and the banks are laid out in 32-bit registers, so the count must
	// be a multiple of 32. GICD_TYPER reports it as nirqs / 32 - 1, for example 2 for 96.
	if (cfg.nirqs < 32 || cfg.nirqs > 1024 || cfg.nirqs % 32) {
		std::fprintf(stderr, "board: bad GIC interrupt count %u\n", cfg.nirqs);
		std::abort();
	}
	{
		std::lock_guard<std::mutex> g(gic_lock);
		delete gic;
		gic = new gic_state;
		gic->cfg = cfg;
		// Sized by the full count so that an ID indexes it directly; the first 32 entries go
		// unused because st() sends those IDs to the banked copies.
		gic->spi.resize(cfg.nirqs);
		for (int c = 0; c < max_cpus; c++)
			for (unsigned id = 0; id < 16; id++)
				gic->priv[c][id].edge = true;
	}
	// The state is built before the windows are registered, since the register handlers use gic
	// without a null check. The lock has been released by this point.
	mmio_add(cfg.dist_base, 0x1000, {dist_read, dist_write}, "gic-dist");
	// In the aliased layout the second page is found at 0x10000, so an access there becomes
	// 0x1000, which is GICC_DIR. Offsets below that fold onto the first page.
	if (cfg.cpu_aliased_64k)
		mmio_add(cfg.cpu_base, 0x20000,
			 {[](u64 off, unsigned size) { return cpu_read(aliased_64k(off), size); },
			  [](u64 off, u64 val, unsigned size) { cpu_write(aliased_64k(off), val, size); }},
			 "gic-cpu");
	else
		mmio_add(cfg.cpu_base, 0x2000, {cpu_read, cpu_write}, "gic-cpu");
	set_root_dispatch(dispatch);
	set_timer_sink([](int cpu, arch_timer t, bool level) { gic_set_ppi(cpu, timer_ppi(t), level); });
}

void gic_reset()
{
	std::lock_guard<std::mutex> g(gic_lock);
	delete gic;
	gic = nullptr;
}

void gic_set_ppi(int cpu, unsigned id, bool level)
{
	std::lock_guard<std::mutex> g(gic_lock);
	// The null check lets devices and timers keep reporting levels after gic_reset(), when there
	// is no state to update.
	if (!gic || id < 16 || id >= 32 || cpu < 0 || cpu >= max_cpus)
		return;
	irq &i = gic->priv[cpu][id];
	// Only a low-to-high change latches, so repeating a high level adds nothing. The comparison
	// needs the old level, which is why the new one is stored afterwards. An event already latched
	// survives the wire going low.
	if (i.edge && level && !i.level)
		i.latch = true;
	i.level = level;
	update();
}

void gic_set_spi(unsigned id, bool level)
{
	std::lock_guard<std::mutex> g(gic_lock);
	if (!gic || id < 32 || id >= gic->cfg.nirqs)
		return;
	irq &i = gic->spi[id];
	if (i.edge && level && !i.level)
		i.latch = true;
	i.level = level;
	update();
}

irq_out gic_spi_line(unsigned id)
{
	// The callback captures only the ID and looks up gic on each call, so it remains usable across
	// a reset and a new attach.
	return [id](bool level) { gic_set_spi(id, level); };
}

} // namespace board
