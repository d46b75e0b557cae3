// Register-level models of the board's devices. Each attaches its register
// window with board::mmio_add; shutdown() removes them all.
#pragma once
#include "board/board.h"

namespace board {

// An interrupt output of a device model: drives one controller input.
using irq_out = std::function<void(bool level)>;

// GICv2 (GIC-400): distributor and CPU interface, SGIs as IPIs, the
// architected timers on PPIs 26 (hyp), 27 (virtual), 29 (secure physical)
// and 30 (physical). Attaching it makes it the root controller.
struct gic_config {
	phys_addr_t dist_base = 0xff841000;  // BCM2711
	phys_addr_t cpu_base = 0xff842000;
	unsigned nirqs = 256;
	// The CPU interface spread over two 64 KB pages, each 4 KB page
	// repeated through its 64 KB (the first holds the registers, the
	// second GICC_DIR): 128 KB instead of the two contiguous 4 KB pages.
	bool cpu_aliased_64k = false;
};
constexpr gic_config gic_virt{0x08000000, 0x08010000, 288};  // -M virt layout
void gic_attach(const gic_config &cfg = gic_config());
void gic_set_spi(unsigned id, bool level);   // id 32 and up
void gic_set_ppi(int cpu, unsigned id, bool level);
irq_out gic_spi_line(unsigned id);

// BCM2836 per-core local interrupt controller with the BCM2835 ARMCTRL
// controller behind its GPU input (raspi2b). Attaching them makes the local
// controller the root.
constexpr phys_addr_t bcm2836_local_base = 0x40000000;
constexpr phys_addr_t bcm2835_armctrl_base = 0x3f00b200;
void bcm2836_attach(phys_addr_t local_base = bcm2836_local_base,
		    phys_addr_t armctrl_base = bcm2835_armctrl_base);
// ARMCTRL inputs: GPU interrupts 0-63, then the 8 ARM-side interrupts as
// 64-71 (bank 0 of the basic pending register).
void armctrl_set(unsigned n, bool level);
irq_out armctrl_line(unsigned n);
// Test handler numbers used by the built-in dispatcher: 0-3 core timers,
// 4-7 mailboxes (IPIs), then 32 + n for ARMCTRL input n.
constexpr unsigned bcm2836_hwirq_armctrl = 32;

// PL011 UART: transmit into a buffer the test reads, receive from the test.
class pl011;
pl011 *pl011_attach(phys_addr_t base, irq_out irq, const char *name = "pl011");
// Bytes the kernel has transmitted so far (and clears them).
std::string pl011_take_tx(pl011 *u);
// Feeds received bytes; they raise the receive interrupt as the FIFO fills.
void pl011_receive(pl011 *u, const void *data, size_t len);
size_t pl011_rx_pending(pl011 *u);

// BCM2835 system timer (raspi2b address): the count runs at 1 MHz from the
// virtual clock; a compare channel matches when the count reaches it (seen
// at register accesses and bcm2835_systimer_status) and drives its output.
constexpr phys_addr_t bcm2835_systimer_base = 0x3f003000;
class bcm2835_systimer;
bcm2835_systimer *bcm2835_systimer_attach(phys_addr_t base = bcm2835_systimer_base, irq_out irq3 = nullptr);
// Moves the count to `count` now (time keeps moving it on from there).
void bcm2835_systimer_set_count(bcm2835_systimer *t, u64 count);
// Each read of the low word advances the count by `step`, as a running
// counter does between two reads of a driver.
void bcm2835_systimer_set_read_step(bcm2835_systimer *t, u32 step);
// The control/status match bits after catching up with the count.
u32 bcm2835_systimer_status(bcm2835_systimer *t);

} // namespace board
