// Device register regions, the hosted ioremap and the PL011 model.
#include <gtest/gtest.h>
#include <cstring>
#include <string>
#include <vector>

#include "board/board.h"

namespace {

using board::u32;
using board::u64;

// One logged register callback. off counts from the start of the region that took the access, and
// size is in bytes. Reads are logged with val 0, since the callback itself supplies the value.
struct access {
	bool write;
	u64 off;
	u64 val;
	unsigned size;
};

TEST(BoardMmio, DispatchesByAddressWithOffsetAndSize)
{
	board::machine m;
	std::vector<access> log;
	// Every read returns the same 64-bit pattern, so a narrower read shows which bytes are kept: 4
	// bytes give 0x55667788 and 2 bytes give 0x7788.
	board::mmio_ops ops{
		[&](u64 off, unsigned size) {
			log.push_back({false, off, 0, size});
			return 0x1122334455667788ull;
		},
		[&](u64 off, u64 v, unsigned size) { log.push_back({true, off, v, size}); }};
	ASSERT_TRUE(board::mmio_add(0x7e000000, 0x100, ops, "a"));
	ASSERT_TRUE(board::mmio_add(0x7e000100, 0x100, ops, "b"));
	// Overlaps between regions are refused.
	EXPECT_FALSE(board::mmio_add(0x7e0000f0, 0x20, ops, "c"));

	// The last four bytes of "a" are at c + 0 to c + 3; c + 4 is 0x7e000100, offset 0 of "b".
	void *p = kernel::hosted_ioremap(0x7e0000fc, 8);  // straddles both regions
	ASSERT_NE(p, nullptr);
	char *c = static_cast<char *>(p);
	EXPECT_EQ(kernel::hosted_readl(c), 0x55667788u);
	kernel::hosted_writeb(0xab, c + 4);
	EXPECT_EQ(kernel::hosted_readw(c + 6), 0x7788u);
	kernel::hosted_writeq(0x0102030405060708ull, c + 4);
	// One entry per accessor call: the 8-byte write must reach the callback whole, not as two
	// 32-bit halves.
	ASSERT_EQ(log.size(), 4u);
	EXPECT_FALSE(log[0].write);
	EXPECT_EQ(log[0].off, 0xfcu);
	EXPECT_EQ(log[0].size, 4u);
	EXPECT_TRUE(log[1].write);
	EXPECT_EQ(log[1].off, 0u);  // second region's own offset
	EXPECT_EQ(log[1].val, 0xabu);
	EXPECT_EQ(log[1].size, 1u);
	EXPECT_EQ(log[2].off, 2u);
	EXPECT_EQ(log[2].size, 2u);
	EXPECT_EQ(log[3].val, 0x0102030405060708ull);
	EXPECT_EQ(log[3].size, 8u);
	board::phys_addr_t pa;
	// Translation works for any byte inside the mapping, not just its start: 0x7e0000fc + 5 =
	// 0x7e000101.
	ASSERT_TRUE(board::iomem_to_phys(c + 5, &pa));
	EXPECT_EQ(pa, 0x7e000101u);
	kernel::hosted_iounmap(p);
	EXPECT_FALSE(board::iomem_to_phys(c + 5, &pa));
}

TEST(BoardMmio, IoremapCookiesAreDistinctAndReused)
{
	board::machine m;
	void *a = board::ioremap(0x7e201000, 0x1000);
	void *b = board::ioremap(0x7e201000, 0x1000);
	ASSERT_NE(a, nullptr);
	ASSERT_NE(b, nullptr);
	EXPECT_NE(a, b);
	board::iounmap(a);
	void *c = board::ioremap(0x7e215040, 0x40);
	board::phys_addr_t pa;
	ASSERT_TRUE(board::iomem_to_phys(c, &pa));
	EXPECT_EQ(pa, 0x7e215040u);
	// The cookie keeps the offset within the 4 KiB page, so alignment checks on it agree with the
	// physical address.
	EXPECT_EQ(reinterpret_cast<uintptr_t>(c) & 0xfff, 0x040u);
	EXPECT_EQ(board::ioremap(0, 0), nullptr);
}

TEST(BoardMmio, FixmapSlotReachesTheDevice)
{
	// The early console writes through a fixed slot address, not a cookie.
	board::machine m;
	std::vector<access> log;
	board::mmio_add(0xfe201000, 0x1000,
			{nullptr, [&](u64 off, u64 v, unsigned size) { log.push_back({true, off, v, size}); }},
			"uart");
	const unsigned long slot = 0xffeff000;
	kernel::hosted_iomap_fixed(slot, 0xfe201000, 0x1000);
	kernel::hosted_writel('A', reinterpret_cast<void *>(slot + 0x0));
	kernel::hosted_writel(0x301, reinterpret_cast<void *>(slot + 0x30));
	ASSERT_EQ(log.size(), 2u);
	EXPECT_EQ(log[0].val, u64('A'));
	EXPECT_EQ(log[1].off, 0x30u);
	// Repointing the slot replaces the old translation.
	kernel::hosted_iomap_fixed(slot, 0x7e000000, 0x1000);
	board::phys_addr_t pa;
	ASSERT_TRUE(board::iomem_to_phys(reinterpret_cast<void *>(slot + 4), &pa));
	EXPECT_EQ(pa, 0x7e000004u);
	// A size of zero tears the slot down, after which its address no longer translates.
	kernel::hosted_iomap_fixed(slot, 0, 0);
	EXPECT_FALSE(board::iomem_to_phys(reinterpret_cast<void *>(slot + 4), &pa));
}

TEST(BoardMmio, RamIsReachedDirectly)
{
	board::machine m;
	auto *p = static_cast<u32 *>(board::phys_to_host(0x1000, 4));
	*p = 0xdeadbeef;
	EXPECT_EQ(board::mmio_read32(0x1000), 0xdeadbeefu);
	// A device placed over RAM takes the accesses there.
	ASSERT_TRUE(board::mmio_add(0x1000, 0x1000, {[](board::u64, unsigned) { return 7ull; }, nullptr}, "over"));
	EXPECT_EQ(board::mmio_read32(0x1000), 7u);
	board::mmio_remove(0x1000);
	// With the region removed the RAM underneath is visible again, and the accessor stores
	// straight into it without needing a cookie.
	kernel::hosted_writel(0x12345678, p);  // a RAM pointer, as for coherent memory
	EXPECT_EQ(*p, 0x12345678u);
}

TEST(BoardMmioDeathTest, BadAccessesStopTheProgram)
{
	// EXPECT_DEATH runs its statement in a child process, so this machine survives each abort and
	// serves the next check.
	board::machine m;
	EXPECT_DEATH(board::mmio_read32(0x7e300000), "read from no device");
	// No device sits at this address either, so the expected message also fixes the order:
	// alignment is checked before the region lookup.
	EXPECT_DEATH(board::mmio_write(0x7e300002, 1, 4), "unaligned");
	void *p = board::ioremap(0x7e300000, 0x1000);
	// A driver that dereferences a cookie instead of using the accessors.
	EXPECT_DEATH(*static_cast<volatile u32 *>(p) = 1, "");
	int x;
	EXPECT_DEATH(kernel::hosted_readl(&x), "not an ioremap cookie");
}

// PL011 registers.
constexpr u32 DR = 0x00, FR = 0x18, LCR_H = 0x2c, CR = 0x30, IFLS = 0x34, IMSC = 0x38,
	      RIS = 0x3c, MIS = 0x40, ICR = 0x44;
constexpr u32 FR_RXFE = 1 << 4, FR_TXFE = 1 << 7, FR_RXFF = 1 << 6;
constexpr u32 INT_RX = 1 << 4, INT_TX = 1 << 5, INT_RT = 1 << 6, INT_OE = 1 << 10;
constexpr board::phys_addr_t uart_pa = 0xfe201000;  // BCM2711 UART0
// Interrupt IDs count shared peripheral interrupts from 32, so SPI 121 is ID 153.
constexpr unsigned uart_spi = 32 + 121;

class BoardPl011 : public ::testing::Test {
protected:
	board::machine m;
	board::pl011 *u = nullptr;
	char *base = nullptr;
	std::vector<u32> rx_irqs;

	// Opens the whole path from the UART to CPU 0: distributor on, priority mask raised, CPU
	// interface on, then the UART's own interrupt routed and enabled. Without any one of these the
	// handler would not run.
	void SetUp() override
	{
		board::gic_attach();
		board::mmio_write32(0xff841000, 1);
		board::mmio_write32(0xff842004, 0xf0);
		board::mmio_write32(0xff842000, 1);
		// Target registers hold one byte per interrupt, hence the single-byte write at offset 153.
		board::mmio_write(0xff841800 + uart_spi, 1, 1);  // target CPU 0
		// Enable registers hold 32 interrupts each: ID 153 is bit 25 of the fifth word, at offset
		// 0x10.
		board::mmio_write32(0xff841100 + uart_spi / 32 * 4, 1u << (uart_spi % 32));
		u = board::pl011_attach(uart_pa, board::gic_spi_line(uart_spi));
		ASSERT_NE(u, nullptr);
		base = static_cast<char *>(kernel::hosted_ioremap(uart_pa, 0x1000));
	}

	u32 rd(u32 off) { return kernel::hosted_readl(base + off); }
	void wr(u32 off, u32 v) { kernel::hosted_writel(v, base + off); }
};

TEST_F(BoardPl011, TransmitsWrittenBytes)
{
	EXPECT_EQ(rd(0xfe0), 0x11u);  // peripheral ID
	wr(CR, 0x301);                 // UARTEN | TXE | RXE
	wr(LCR_H, 0x70);               // 8 bits, FIFOs on
	for (char ch : std::string("hi\n"))
		wr(DR, u32(board::u8(ch)));
	// Taking the output also empties it, so the second call returns nothing.
	EXPECT_EQ(board::pl011_take_tx(u), "hi\n");
	EXPECT_EQ(board::pl011_take_tx(u), "");
	EXPECT_TRUE(rd(FR) & FR_TXFE);
	// With the UART disabled bytes wait in the FIFO until it is enabled.
	wr(CR, 0);
	wr(DR, 'x');
	EXPECT_FALSE(rd(FR) & FR_TXFE);
	EXPECT_EQ(board::pl011_take_tx(u), "");
	wr(CR, 0x301);
	EXPECT_EQ(board::pl011_take_tx(u), "x");
	EXPECT_TRUE(rd(RIS) & INT_TX);
	wr(ICR, INT_TX);
	EXPECT_FALSE(rd(RIS) & INT_TX);
}

TEST_F(BoardPl011, ReceiveInterruptReachesHandler)
{
	std::string got;
	// MIS has to be read before the drain, because emptying the FIFO clears the very bits being
	// recorded. The line is a level, so it must be low again on return or the interrupt would
	// repeat.
	board::set_irq_handler(uart_spi, [&](unsigned) {
		// The driver's receive path: drain the FIFO, which clears RX/RT.
		rx_irqs.push_back(rd(MIS));
		while (!(rd(FR) & FR_RXFE))
			got.push_back(char(rd(DR) & 0xff));
		wr(ICR, INT_RT);
	});
	wr(CR, 0x301);
	wr(LCR_H, 0x70);
	wr(IFLS, 2 << 3);  // receive trigger at half full (16)
	wr(IMSC, INT_RX | INT_RT);
	board::pl011_receive(u, "abc", 3);
	board::poll();
	ASSERT_EQ(rx_irqs.size(), 1u);
	EXPECT_EQ(rx_irqs[0], INT_RT);  // below the trigger: receive timeout
	EXPECT_EQ(got, "abc");
	std::string many(20, 'z');
	// 20 bytes pass the trigger of 16, so RX is raised. The check below tests only that bit,
	// leaving room for a timeout flagged alongside it.
	board::pl011_receive(u, many.data(), many.size());
	board::poll();
	ASSERT_EQ(rx_irqs.size(), 2u);
	EXPECT_TRUE(rx_irqs[1] & INT_RX);
	EXPECT_EQ(got, "abc" + many);
	EXPECT_FALSE(board::cpu_irq_line(0));
}

TEST_F(BoardPl011, OverrunDropsBytesAndFlagsIt)
{
	wr(CR, 0x301);
	wr(LCR_H, 0x70);
	std::string many(40, 'q');
	board::pl011_receive(u, many.data(), many.size());
	// The FIFO is 32 deep, so the last 8 of the 40 bytes are lost.
	EXPECT_EQ(board::pl011_rx_pending(u), 32u);
	EXPECT_TRUE(rd(FR) & FR_RXFF);
	EXPECT_TRUE(rd(RIS) & INT_OE);
	u32 last = 0;
	while (!(rd(FR) & FR_RXFE))
		last = rd(DR);
	EXPECT_EQ(last, u32('q') | 1u << 11);  // overrun error bit on the last kept byte
	// Without FIFOs the receiver holds a single character.
	wr(LCR_H, 0x60);
	// 0x60 keeps 8-bit characters but leaves out the FIFO enable bit, 0x10. The '1' is held and
	// the '2' is dropped; the mask below strips any error bits from DR.
	board::pl011_receive(u, "12", 2);
	EXPECT_EQ(board::pl011_rx_pending(u), 1u);
	EXPECT_EQ(rd(DR) & 0xff, u32('1'));
}

TEST(BoardPl011Local, RaspiArmctrlPathToHandler)
{
	// raspi2b: PL011 on GPU interrupt 57 through ARMCTRL and the local
	// controller's GPU input.
	board::machine m;
	board::bcm2836_attach();
	board::pl011 *u = board::pl011_attach(0x3f201000, board::armctrl_line(57));
	int n = 0;
	// ARMCTRL interrupts appear as a block of hwirqs starting at bcm2836_hwirq_armctrl, so GPU
	// interrupt 57 is that base plus 57. Reading the data register until FR reports empty is what
	// lowers the line.
	board::set_irq_handler(board::bcm2836_hwirq_armctrl + 57, [&](unsigned) {
		n++;
		while (!(board::mmio_read32(0x3f201018) & FR_RXFE))
			board::mmio_read32(0x3f201000);
	});
	board::mmio_write32(0x3f201030, 0x301);
	// Only INT_RX is unmasked and LCR_H is left unwritten, so the test relies on a single byte
	// being enough to raise it.
	board::mmio_write32(0x3f201038, INT_RX);
	board::mmio_write32(board::bcm2835_armctrl_base + 0x14, 1u << (57 - 32));  // enable IRQs 2
	board::pl011_receive(u, "k", 1);
	board::poll();
	EXPECT_EQ(n, 1);
	// Bit 19 of the basic pending register mirrors GPU interrupt 57.
	board::pl011_receive(u, "k", 1);
	// There is no poll before this read: the handler would drain the byte and the pending bit
	// would go away.
	EXPECT_TRUE(board::mmio_read32(board::bcm2835_armctrl_base) & (1u << 19));
}

TEST(BoardBcm2836, MailboxIpiToCore2)
{
	board::machine m;
	board::bcm2836_attach();
	// No CPU has number -1, so a handler that never ran fails the check.
	int cpu_seen = -1;
	bool masked = false;
	board::set_irq_handler(4, [&](unsigned) {  // mailbox 0
		cpu_seen = board::this_cpu();
		masked = board::irqs_masked();
		// Each core has 16 bytes of mailbox registers, so core 2's mailbox 0 is at 0xc0 + 32 =
		// 0xe0. Reading returns the set bits and writing them back clears them, which ends the
		// interrupt.
		board::u32 v = board::mmio_read32(board::bcm2836_local_base + 0xc0 + 16 * 2);
		board::mmio_write32(board::bcm2836_local_base + 0xc0 + 16 * 2, v);
	});
	for (int c = 0; c < 4; c++)
		board::mmio_write32(board::bcm2836_local_base + 0x50 + 4 * c, 1);
	// The set registers use the same 16-byte stride: 0x80 + 32 = 0xa0 sets bit 3 in core 2's
	// mailbox 0.
	board::mmio_write32(board::bcm2836_local_base + 0x80 + 16 * 2, 1u << 3);
	// The handler runs on CPU 2, so its results may be read only once the board has settled.
	board::settle();
	EXPECT_EQ(cpu_seen, 2);
	EXPECT_TRUE(masked);
	// Core 2's interrupt source register reads zero again because the handler cleared the mailbox.
	EXPECT_EQ(board::mmio_read32(board::bcm2836_local_base + 0x60 + 4 * 2), 0u);
}

} // namespace
