// BCM2835 system timer: a 1 MHz free-running 64-bit count from the virtual
// clock and four compare channels; a channel matches when the low word
// reaches its compare value, sets its CS bit (write 1 to clear) and drives
// its interrupt output.
#include "board/board.h"
#include "board/models.h"

#include <memory>
#include <mutex>

namespace board {

class bcm2835_systimer {
public:
	std::mutex lock;
	u64 offset = 0;    // added to the count derived from the clock
	u32 read_step = 0; // count advance per low-word read
	u64 extra = 0;     // accumulated read steps
	u32 cs = 0;
	u32 cmp[4] = {};
	bool armed[4] = {};
	irq_out irq[4];

	u64 count() { return clock_ns() / 1000 + offset + extra; }

	// Catches up with matches passed since the last look: a channel whose
	// compare lies in (last, now] matched.
	u32 last_lo = 0;
	void sync()
	{
		u32 lo = (u32)count();
		for (int n = 0; n < 4; n++)
			if (armed[n] && (u32)(cmp[n] - last_lo) <= (u32)(lo - last_lo) && cmp[n] != last_lo) {
				cs |= 1u << n;
				armed[n] = false;
			}
		last_lo = lo;
	}
	void outputs()
	{
		for (int n = 0; n < 4; n++)
			if (irq[n])
				irq[n]((cs >> n) & 1);
	}
};

bcm2835_systimer *bcm2835_systimer_attach(phys_addr_t base, irq_out irq3)
{
	auto t = std::make_shared<bcm2835_systimer>();
	t->irq[3] = std::move(irq3);
	t->last_lo = (u32)t->count();
	bcm2835_systimer *raw = t.get();
	mmio_ops ops;
	ops.read = [t](u64 off, unsigned size) -> u64 {
		std::lock_guard<std::mutex> g(t->lock);
		t->sync();
		switch (off) {
		case 0x00:
			return t->cs;
		case 0x04: {
			u32 lo = (u32)t->count();
			t->extra += t->read_step;
			t->sync();
			return lo;
		}
		case 0x08:
			return (u32)(t->count() >> 32);
		case 0x0c:
		case 0x10:
		case 0x14:
		case 0x18:
			return t->cmp[(off - 0x0c) / 4];
		}
		return 0;
	};
	ops.write = [t](u64 off, u64 val, unsigned size) {
		{
			std::lock_guard<std::mutex> g(t->lock);
			t->sync();
			if (off == 0x00) {
				t->cs &= ~(u32)val;
			} else if (off >= 0x0c && off <= 0x18) {
				int n = (int)(off - 0x0c) / 4;
				t->cmp[n] = (u32)val;
				t->armed[n] = true;
				t->cs &= ~(1u << n);
			}
		}
		t->outputs();
	};
	// The region's callbacks own the model: it lives until the region goes.
	mmio_add(base, 0x1000, ops, "bcm2835-system-timer");
	return raw;
}

void bcm2835_systimer_set_count(bcm2835_systimer *t, u64 count)
{
	std::lock_guard<std::mutex> g(t->lock);
	t->offset = count - (clock_ns() / 1000 + t->extra);
	t->last_lo = (u32)count;
}

void bcm2835_systimer_set_read_step(bcm2835_systimer *t, u32 step) { t->read_step = step; }

u32 bcm2835_systimer_status(bcm2835_systimer *t)
{
	{
		std::lock_guard<std::mutex> g(t->lock);
		t->sync();
	}
	t->outputs();
	return t->cs;
}

} // namespace board
