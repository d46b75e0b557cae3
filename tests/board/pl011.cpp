// PL011 UART: transmission is instantaneous into a buffer the test reads;
// reception comes from the test through a 32-entry FIFO.
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "board/board.h"
#include "board/internal.h"

namespace board {

namespace {

constexpr u32 DR = 0x000, RSR = 0x004, FR = 0x018, ILPR = 0x020, IBRD = 0x024, FBRD = 0x028,
	      LCR_H = 0x02c, CR = 0x030, IFLS = 0x034, IMSC = 0x038, RIS = 0x03c, MIS = 0x040,
	      ICR = 0x044, DMACR = 0x048;
constexpr u32 FR_BUSY = 1 << 3, FR_RXFE = 1 << 4, FR_TXFF = 1 << 5, FR_RXFF = 1 << 6,
	      FR_TXFE = 1 << 7;
constexpr u32 CR_UARTEN = 1 << 0, CR_TXE = 1 << 8, CR_RXE = 1 << 9;
constexpr u32 LCR_FEN = 1 << 4;
constexpr u32 INT_RX = 1 << 4, INT_TX = 1 << 5, INT_RT = 1 << 6, INT_OE = 1 << 10;
constexpr u32 DR_OE = 1 << 11;
constexpr unsigned fifo_depth = 32;
// Peripheral and PrimeCell identification (r1p5).
constexpr u8 ids[8] = {0x11, 0x10, 0x34, 0x00, 0x0d, 0xf0, 0x05, 0xb1};

} // namespace

// The queues, ris and line are guarded by lock. The helpers below do not take it: read, write and
// pl011_receive hold it while calling them, and finish with update_line so that the output follows
// ris and imsc.
class pl011 {
public:
	std::mutex lock;
	irq_out irq;
	// Last level driven on irq, so that the callback runs only on a change.
	bool line = false;
	std::string tx;          // transmitted
	std::deque<u8> tx_hold;  // written while the transmitter is off
	std::deque<u16> rx;      // data plus error bits
	// The transmitter and receiver bits start set but CR_UARTEN does not, so nothing moves until
	// the driver enables the UART.
	u32 rsr = 0, ilpr = 0, ibrd = 0, fbrd = 0, lcr_h = 0, cr = CR_TXE | CR_RXE, ifls = 0x12,
	    imsc = 0, ris = 0, dmacr = 0;

	unsigned depth() const { return (lcr_h & LCR_FEN) ? fifo_depth : 1; }

	// Bits 3 to 5 of ifls select the level in eighths of the FIFO. The initial 0x12 selects index
	// 2, which gives 32 * 4 / 8 = 16 bytes.
	unsigned rx_trigger() const
	{
		if (!(lcr_h & LCR_FEN))
			return 1;
		static constexpr unsigned eighths[8] = {1, 2, 4, 6, 7, 7, 7, 7};
		return fifo_depth * eighths[ifls >> 3 & 7] / 8;
	}

	// Sends everything held once the UART and its transmitter are both on. Enabling an idle
	// transmitter raises no interrupt, as nothing drained.
	void drain_tx()
	{
		if (!(cr & CR_UARTEN) || !(cr & CR_TXE))
			return;
		bool any = !tx_hold.empty();
		while (!tx_hold.empty()) {
			tx.push_back(char(tx_hold.front()));
			tx_hold.pop_front();
		}
		if (any)
			ris |= INT_TX;  // the FIFO drained past its trigger level
	}

	// INT_RX is recomputed from the fill level, while INT_RT stays until the FIFO is empty or ICR
	// clears it.
	void update_rx()
	{
		if (rx.size() >= rx_trigger())
			ris |= INT_RX;
		else
			ris &= ~INT_RX;
		if (rx.empty())
			ris &= ~INT_RT;
	}

	// irq is called with lock held, and the mutex is not recursive, so the callback must not
	// access this UART.
	void update_line()
	{
		bool l = (ris & imsc) != 0;
		if (l != line) {
			line = l;
			if (irq)
				irq(l);
		}
	}

	u64 read(u64 off)
	{
		std::lock_guard<std::mutex> g(lock);
		u32 v = 0;
		switch (u32(off)) {
		case DR:
			// Reading pops one entry, and an empty FIFO reads as 0. The error bits 8 to 11 move to
			// rsr, so DR_OE appears there as bit 3.
			if (!rx.empty()) {
				v = rx.front();
				rx.pop_front();
				rsr = v >> 8 & 0xf;
			}
			update_rx();
			break;
		case RSR:
			v = rsr;
			break;
		case FR:
			// Flags are derived from the queues. tx_hold keeps bytes only while transmission is
			// off, so full and busy appear only then.
			v = (tx_hold.empty() ? FR_TXFE : 0) | (tx_hold.size() >= depth() ? FR_TXFF | FR_BUSY : 0) |
			    (rx.empty() ? FR_RXFE : 0) | (rx.size() >= depth() ? FR_RXFF : 0);
			break;
		case ILPR:
			v = ilpr;
			break;
		case IBRD:
			v = ibrd;
			break;
		case FBRD:
			v = fbrd;
			break;
		case LCR_H:
			v = lcr_h;
			break;
		case CR:
			v = cr;
			break;
		case IFLS:
			v = ifls;
			break;
		case IMSC:
			v = imsc;
			break;
		case RIS:
			v = ris;
			break;
		case MIS:
			v = ris & imsc;
			break;
		case DMACR:
			v = dmacr;
			break;
		default:
			// One identification byte per 32-bit register: offset 0xfe4 reads ids[1], 0x10. Other
			// unknown offsets read 0.
			if (off >= 0xfe0 && off < 0x1000)
				v = ids[(off - 0xfe0) / 4];
		}
		update_line();
		return v;
	}

	void write(u64 off, u32 v)
	{
		std::lock_guard<std::mutex> g(lock);
		switch (u32(off)) {
		case DR:
			// A byte written while the holding queue is full is dropped silently.
			if (tx_hold.size() < depth())
				tx_hold.push_back(u8(v));
			drain_tx();
			break;
		case RSR:
			rsr = 0;
			break;
		case ILPR:
			ilpr = v & 0xff;
			break;
		case IBRD:
			ibrd = v & 0xffff;
			break;
		case FBRD:
			fbrd = v & 0x3f;
			break;
		case LCR_H:
			if ((v ^ lcr_h) & LCR_FEN)
				rx.clear();  // switching FIFO mode flushes it
			lcr_h = v & 0xff;
			update_rx();
			break;
		case CR:
			cr = v & 0xff87;
			drain_tx();
			break;
		case IFLS:
			ifls = v & 0x3f;
			update_rx();
			break;
		case IMSC:
			imsc = v & 0x7ff;
			break;
		case ICR:
			// Writing 1 clears a bit. INT_RX can return at the next update_rx if the FIFO is still
			// at its trigger level.
			ris &= ~v;
			break;
		case DMACR:
			dmacr = v & 7;
			break;
		default:
			break;
		}
		update_line();
	}
};

namespace {
std::mutex uarts_lock;
// Owns the models. Pointers returned by pl011_attach are valid until pl011_reset.
std::vector<std::unique_ptr<pl011>> uarts;
} // namespace

// The register callbacks hold raw pointers to the models, so their regions must be removed before
// this runs.
void pl011_reset()
{
	std::lock_guard<std::mutex> g(uarts_lock);
	uarts.clear();
}

pl011 *pl011_attach(phys_addr_t base, irq_out irq, const char *name)
{
	auto u = std::make_unique<pl011>();
	u->irq = std::move(irq);
	pl011 *p = u.get();
	// If the range is refused, u frees the model on return and the caller gets null.
	if (!mmio_add(base, 0x1000,
		      {[p](u64 off, unsigned) { return p->read(off); },
		       [p](u64 off, u64 v, unsigned) { p->write(off, u32(v)); }},
		      name))
		return nullptr;
	std::lock_guard<std::mutex> g(uarts_lock);
	uarts.push_back(std::move(u));
	return p;
}

std::string pl011_take_tx(pl011 *u)
{
	std::lock_guard<std::mutex> g(u->lock);
	std::string s;
	s.swap(u->tx);
	return s;
}

// Bytes arriving while the receiver is off are discarded. In FIFO mode, 40 bytes into an empty
// queue leave 32, with DR_OE on the last and INT_OE raised.
void pl011_receive(pl011 *u, const void *data, size_t len)
{
	std::lock_guard<std::mutex> g(u->lock);
	auto *b = static_cast<const u8 *>(data);
	for (size_t i = 0; i < len; i++) {
		if (!(u->cr & CR_UARTEN) || !(u->cr & CR_RXE))
			break;
		if (u->rx.size() >= u->depth()) {
			// Overrun: the byte is lost and flagged on the last one kept.
			u->rx.back() |= DR_OE;
			u->ris |= INT_OE;
			continue;
		}
		u->rx.push_back(b[i]);
	}
	u->update_rx();
	// The line then goes idle: bytes below the trigger level time out.
	if (!u->rx.empty() && !(u->ris & INT_RX))
		u->ris |= INT_RT;
	u->update_line();
}

size_t pl011_rx_pending(pl011 *u)
{
	std::lock_guard<std::mutex> g(u->lock);
	return u->rx.size();
}

} // namespace board
