// Clock sources over a memory-mapped free-running counter register.
#include "morva/clocksource.h"
#include "morva/container_of.h"
#include "morva/errno.h"
#include "morva/slab.h"
#include "asm/io.h"

// Presents a memory-mapped counter register as a clocksource. The init function allocates a
// wrapper, fills it in and registers the clocksource embedded in it; the read callbacks go from
// that embedded member back to the wrapper to find the register address.
KERNEL_BEGIN

CXX_BEGIN
namespace {
struct clocksource_mmio {
	void __iomem *reg;
	struct clocksource clksrc;
};

inline struct clocksource_mmio *to_mmio_clksrc(struct clocksource *c) { return container_of(c, struct clocksource_mmio, clksrc); }
} // namespace
CXX_END

u64 clocksource_mmio_readl_up(struct clocksource *c) { return (u64)readl_relaxed(to_mmio_clksrc(c)->reg); }

u64 clocksource_mmio_readl_down(struct clocksource *c)
{
	// Inverting turns a falling count into a rising one, and the mask drops the ones that widening
	// to 64 bits leaves above the counter: with 16 bits, a reading of 0xfffe gives 1.
	return ~(u64)readl_relaxed(to_mmio_clksrc(c)->reg) & c->mask;
}

u64 clocksource_mmio_readw_up(struct clocksource *c) { return (u64)readw_relaxed(to_mmio_clksrc(c)->reg); }

u64 clocksource_mmio_readw_down(struct clocksource *c)
{
	return ~(u64)readw_relaxed(to_mmio_clksrc(c)->reg) & c->mask;
}

int clocksource_mmio_init(void __iomem *base, const char *name, unsigned long hz, int rating, unsigned bits,
			  u64 (*read)(struct clocksource *))
{
	if (bits > 64 || bits < 16)
		return -EINVAL;
	struct clocksource_mmio *cs = (struct clocksource_mmio *)kzalloc(sizeof(*cs), GFP_KERNEL);
	if (!cs)
		return -ENOMEM;
	cs->reg = base;
	cs->clksrc.name = name;
	cs->clksrc.rating = rating;
	cs->clksrc.read = read;
	cs->clksrc.mask = CLOCKSOURCE_MASK(bits);
	cs->clksrc.flags = CLOCK_SOURCE_IS_CONTINUOUS;
	return clocksource_register_hz(&cs->clksrc, (u32)hz);
}

KERNEL_END
