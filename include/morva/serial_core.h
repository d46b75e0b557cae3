// Serial core: the port record, console helpers and early consoles.
#pragma once
#include "morva/types.h"
#include "morva/spinlock.h"

// Register access kinds of a port.
#define UPIO_PORT 0
#define UPIO_HUB6 1
#define UPIO_MEM 2
#define UPIO_MEM32 3
#define UPIO_AU 4
#define UPIO_TSI 5
#define UPIO_MEM32BE 6
#define UPIO_MEM16 7

// Zero is also UPIO_PORT, so a zero-filled uart_port reads as an unknown type reached through I/O
// ports. A memory-mapped port must have its iotype set explicitly.
#define PORT_UNKNOWN 0
#define PORT_AMBA 32

KERNEL_BEGIN

struct console;

struct uart_port {
	spinlock_t lock;
	unsigned long iobase;
	unsigned char *membase;
	unsigned int (*serial_in)(struct uart_port *, int);
	void (*serial_out)(struct uart_port *, int, int);
	unsigned int irq;
	unsigned long irqflags;
	unsigned int uartclk;
	unsigned int fifosize;
	unsigned char x_char;
	unsigned char regshift;
	unsigned char iotype;
	unsigned int read_status_mask;
	unsigned int ignore_status_mask;
	unsigned int line;
	unsigned int type;
	unsigned long flags;
	unsigned int status;
	unsigned int mctrl;
	unsigned int frame_time;
	resource_size_t mapbase;
	resource_size_t mapsize;
	struct console *cons;
	void *private_data;
};

struct earlycon_device {
	struct console *con;
	// The port is held by value, so it lives exactly as long as this device, while con only points
	// at its console.
	struct uart_port port;
	// Room for 31 characters and the terminator; longer option text has to be cut before it is
	// stored.
	char options[32];
	unsigned int baud;
};

// One early-console table entry (148 bytes).
struct earlycon_id {
	char name[16];
	char compatible[128];
	int (*setup)(struct earlycon_device *, const char *options);
};
// The sum is 16 + 128 + 4, so the setup pointer must be four bytes wide. Since 148 is a multiple
// of four, arrays placed by EARLYCON_TABLE with 4-byte alignment can follow each other without
// padding, and a walk by array index stays in step across them.
static_assert(sizeof(struct earlycon_id) == 148);

// The two symbols bound the entries by address: a walk runs while the pointer is below the end
// symbol, which must not be read as an entry.
extern const struct earlycon_id __earlycon_table[];
extern const struct earlycon_id __earlycon_table_end[];
const struct earlycon_id *earlycon_table_begin(void);
const struct earlycon_id *earlycon_table_end(void);

int setup_earlycon(char *buf);
int param_setup_earlycon(char *buf);
int of_setup_earlycon(const struct earlycon_id *match, unsigned long node, const char *options);

int uart_parse_earlycon(char *p, unsigned char *iotype, resource_size_t *addr, char **options);
void uart_parse_options(const char *options, int *baud, int *parity, int *bits, int *flow);
void uart_console_write(struct uart_port *port, const char *s, unsigned int count,
			void (*putchar)(struct uart_port *, unsigned char));

// The console used by the early console (for tests and the printk core).
extern struct earlycon_device early_console_dev;
extern struct console early_con;

KERNEL_END

#ifdef MORVA_HOSTED
#define __EARLYCON_SECTION "morva_earlycon_table"
#else
#define __EARLYCON_SECTION "__earlycon_table"
#endif

// Early-console entries, in the order given.
#define EARLYCON_TABLE(id, ...)                                                              \
	static const ::kernel::earlycon_id id[] __used __section(__EARLYCON_SECTION) __aligned(4) = { \
		__VA_ARGS__}
