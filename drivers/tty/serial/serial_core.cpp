// Serial core: console option strings and console text.
#include "morva/serial_core.h"
#include "morva/kstrtox.h"
#include "morva/string.h"
#include "morva/errno.h"

// Parses console option strings and expands console text. Results go out through pointers, and the
// output loop leaves the hardware to the putchar function it is given.
KERNEL_BEGIN

void uart_parse_options(const char *options, int *baud, int *parity, int *bits, int *flow)
{
	const char *s = options;
	*baud = (int)simple_strtoul(s, nullptr, 10);
	// "115200n8r" gives baud 115200, parity 'n', bits 8 and flow 'r'. Fields missing at the end
	// leave their outputs untouched, so callers preset defaults.
	while (*s >= '0' && *s <= '9')
		s++;
	if (*s)
		*parity = *s++;
	if (*s)
		*bits = *s++ - '0';
	if (*s)
		*flow = *s;
}

int uart_parse_earlycon(char *p, unsigned char *iotype, resource_size_t *addr, char **options)
{
	static const struct {
		const char *prefix;
		unsigned char iotype;
	} kinds[] = {
		{"mmio,", UPIO_MEM},	    {"mmio16,", UPIO_MEM16},	   {"mmio32,", UPIO_MEM32},
		{"mmio32be,", UPIO_MEM32BE}, {"mmio32native,", UPIO_MEM32}, {"io,", UPIO_PORT},
	};
	bool matched = false;
	for (const auto &k : kinds) {
		// The comma is part of each prefix, so "mmio," cannot match "mmio32,".
		size_t n = strlen(k.prefix);
		if (strncmp(p, k.prefix, n) == 0) {
			*iotype = k.iotype;
			p += n;
			matched = true;
			break;
		}
	}
	if (!matched) {
		if (strncmp(p, "0x", 2) != 0)
			return -EINVAL;
		*iotype = UPIO_MEM;
	}
	*addr = simple_strtoull(p, nullptr, 0);
	p = strchr(p, ',');
	if (p)
		p++;
	*options = p;
	return 0;
}

void uart_console_write(struct uart_port *port, const char *s, unsigned int count,
			void (*putchar)(struct uart_port *, unsigned char))
{
	for (unsigned int i = 0; i < count; i++, s++) {
		// Terminals need the carriage return to go back to column 0; count covers input
		// characters, not those sent.
		if (*s == '\n')
			putchar(port, '\r');
		putchar(port, (unsigned char)*s);
	}
}

KERNEL_END
