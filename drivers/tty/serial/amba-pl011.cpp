// Arm PL011 UART: the early consoles (the port driver comes later).
#include "morva/serial_core.h"
#include "morva/console.h"
#include "morva/amba/serial.h"
#include "morva/errno.h"

// Polled output and input for PL011 UARTs, usable before a driver takes over. A set-up function
// picked from the table at the end checks that the registers are mapped and installs its
// operations in the console. From then on console calls find the port through con->data, and
// uart_console_write hands characters one by one to a putc function that spins on the flag
// register. Register helpers put a barrier after a read and before a write.
KERNEL_BEGIN

#ifdef MORVA_HOSTED
// Device accesses go through the hosted board.
u8 hosted_readb(const volatile void *addr);
u32 hosted_readl(const volatile void *addr);
void hosted_writeb(u8 val, volatile void *addr);
void hosted_writel(u32 val, volatile void *addr);
#endif

namespace {

inline void io_mb(void)
{
#ifdef MORVA_HOSTED
	__atomic_thread_fence(__ATOMIC_SEQ_CST);
#else
	asm volatile("dsb sy" : : : "memory");
#endif
}

inline u32 pl011_readl(unsigned char *base, unsigned int off)
{
#ifdef MORVA_HOSTED
	u32 v = hosted_readl(base + off);
#else
	u32 v = *(volatile u32 *)(base + off);
#endif
	// Keeps later memory accesses from overtaking the device read.
	io_mb();
	return v;
}

inline u8 pl011_readb(unsigned char *base, unsigned int off)
{
#ifdef MORVA_HOSTED
	u8 v = hosted_readb(base + off);
#else
	u8 v = *(volatile u8 *)(base + off);
#endif
	io_mb();
	return v;
}

inline void pl011_writel(u32 v, unsigned char *base, unsigned int off)
{
	// Earlier memory writes must complete before the device sees this one.
	io_mb();
#ifdef MORVA_HOSTED
	hosted_writel(v, base + off);
#else
	*(volatile u32 *)(base + off) = v;
#endif
}

inline void pl011_writeb(u8 v, unsigned char *base, unsigned int off)
{
	io_mb();
#ifdef MORVA_HOSTED
	hosted_writeb(v, base + off);
#else
	*(volatile u8 *)(base + off) = v;
#endif
}

} // namespace

void pl011_putc(struct uart_port *port, unsigned char c)
{
	// A character written while the transmit FIFO is full would be lost.
	while (pl011_readl(port->membase, UART01x_FR) & UART01x_FR_TXFF)
		;
	if (port->iotype == UPIO_MEM32)
		pl011_writel(c, port->membase, UART01x_DR);
	else
		pl011_writeb(c, port->membase, UART01x_DR);
	// Returning only once BUSY clears means the character has left the UART.
	while (pl011_readl(port->membase, UART01x_FR) & UART01x_FR_BUSY)
		;
}

void qdf2400_e44_putc(struct uart_port *port, unsigned char c)
{
	while (pl011_readl(port->membase, UART01x_FR) & UART01x_FR_TXFF)
		;
	pl011_writel(c, port->membase, UART01x_DR);
	// Completion is taken from the FIFO-empty flag here, not from BUSY as in pl011_putc.
	while (!(pl011_readl(port->membase, UART01x_FR) & UART011_FR_TXFE))
		;
}

void pl011_early_write(struct console *con, const char *s, unsigned int n)
{
	struct earlycon_device *dev = (struct earlycon_device *)con->data;
	uart_console_write(&dev->port, s, n, pl011_putc);
}

void qdf2400_e44_early_write(struct console *con, const char *s, unsigned int n)
{
	struct earlycon_device *dev = (struct earlycon_device *)con->data;
	uart_console_write(&dev->port, s, n, qdf2400_e44_putc);
}

int pl011_early_read(struct console *con, char *s, unsigned int n)
{
	struct earlycon_device *dev = (struct earlycon_device *)con->data;
	struct uart_port *port = &dev->port;
	unsigned int num_read = 0;
	// Testing RXFE before each read keeps this from waiting: it returns what has already arrived,
	// possibly 0.
	while (num_read < n && !(pl011_readl(port->membase, UART01x_FR) & UART01x_FR_RXFE)) {
		if (port->iotype == UPIO_MEM32) {
			u32 ch = pl011_readl(port->membase, UART01x_DR);
			if (ch == 0xff0000)
				break;
			// The cast keeps the low 8 bits; the data register carries receive error flags above
			// them.
			s[num_read++] = (char)ch;
		} else {
			s[num_read++] = (char)pl011_readb(port->membase, UART01x_DR);
		}
	}
	return (int)num_read;
}

int pl011_early_console_setup(struct earlycon_device *device, const char *opt)
{
	// Happens for a bare "pl011" option, which gives no address to map.
	if (!device->port.membase)
		return -ENODEV;
	device->con->write = pl011_early_write;
	device->con->read = pl011_early_read;
	return 0;
}

int qdf2400_e44_early_console_setup(struct earlycon_device *device, const char *opt)
{
	if (!device->port.membase)
		return -ENODEV;
	// The read operation stays null, as the reset before set-up left it.
	device->con->write = qdf2400_e44_early_write;
	return 0;
}

namespace {

EARLYCON_TABLE(pl011_earlycon_ids,
	       {"qdf2400_e44", "", qdf2400_e44_early_console_setup},
	       {"pl011", "arm,sbsa-uart", pl011_early_console_setup},
	       {"pl011", "arm,pl011", pl011_early_console_setup});

} // namespace

KERNEL_END
