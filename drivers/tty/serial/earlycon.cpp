// Early consoles: a UART named by the "earlycon" option, or found through
// "stdout-path", printing through a fixed mapping before any driver probes.
#define pr_fmt(fmt) "earlycon: " fmt
extern "C" {
#include <libfdt.h>
}
#include "morva/serial_core.h"
#include "morva/console.h"
#include "morva/of_fdt.h"
#include "morva/printk.h"
#include "morva/kstrtox.h"
#include "morva/string.h"
#include "morva/errno.h"
#include "morva/init.h"
#include "asm/fixmap.h"

#ifdef MORVA_HOSTED
// Brings up a single boot console, held in early_con and early_console_dev, from either option
// text or a device-tree node. Option text goes through param_setup_earlycon and setup_earlycon,
// which picks a table entry, to register_earlycon; a node goes to of_setup_earlycon. Both paths
// reset the shared device, fill in the port, map its registers, name the console and call the
// entry's set-up function, in that order, and register the console only if a write operation was
// installed. Both refuse to start once early_con is registered, because the reset would wipe a
// console in use.
extern "C" const kernel::earlycon_id __start_morva_earlycon_table[] __attribute__((weak));
extern "C" const kernel::earlycon_id __stop_morva_earlycon_table[] __attribute__((weak));
#endif

KERNEL_BEGIN

struct console early_con = {
	"uart",
	nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
	CON_PRINTBUFFER | CON_BOOT,
	0,
};

// Tied to early_con for good; earlycon_init sets the pointer back, con->data, through which write
// operations find the port.
struct earlycon_device early_console_dev = {&early_con};

const struct earlycon_id *earlycon_table_begin(void)
{
#ifdef MORVA_HOSTED
	// The linker defines these bounds when the section has entries. With none, both weak symbols
	// are null and the search loop runs zero times.
	return __start_morva_earlycon_table;
#else
	return __earlycon_table;
#endif
}

const struct earlycon_id *earlycon_table_end(void)
{
#ifdef MORVA_HOSTED
	return __stop_morva_earlycon_table;
#else
	return __earlycon_table_end;
#endif
}

namespace {

unsigned long map_earlycon_page(resource_size_t paddr)
{
	// Every attempt uses the same fixmap slot, so a new mapping takes the place of that of a
	// failed attempt. The address need not be page aligned.
	return set_fixmap_offset_io(FIX_EARLYCON_MEM_BASE, paddr);
}

void earlycon_print_info(struct earlycon_device *device)
{
	struct console *earlycon = device->con;
	struct uart_port *port = &device->port;
	if (port->iotype == UPIO_MEM || port->iotype == UPIO_MEM16 || port->iotype == UPIO_MEM32 ||
	    port->iotype == UPIO_MEM32BE)
		pr_info("%s%d at MMIO%s 0x%016llx (options '%s')\n", earlycon->name, earlycon->index,
			port->iotype == UPIO_MEM ? ""
			: port->iotype == UPIO_MEM16 ? "16"
			: port->iotype == UPIO_MEM32 ? "32"
						      : "32be",
			(unsigned long long)port->mapbase, device->options);
	else
		pr_info("%s%d at I/O port 0x%lx (options '%s')\n", earlycon->name, earlycon->index, port->iobase,
			device->options);
}

// "uart8250" names the console "uart" with index 8250.
void earlycon_init(struct earlycon_device *device, const char *name)
{
	struct console *earlycon = device->con;
	size_t len = strlen(name);
	const char *s = name + len;
	// Walks back over trailing digits: "pl011" leaves s at "011", so the name becomes "pl" and the
	// index 11, printed as "pl11".
	while (s > name && s[-1] >= '0' && s[-1] <= '9')
		s--;
	// Without trailing digits the index stays 0 from the reset.
	if (*s)
		earlycon->index = (short)simple_strtoul(s, nullptr, 10);
	len = (size_t)(s - name);
	if (len > sizeof(earlycon->name) - 1)
		len = sizeof(earlycon->name) - 1;
	// Clearing the whole array first also supplies the terminator, since len is at most its size
	// less one.
	memset(earlycon->name, 0, sizeof(earlycon->name));
	memcpy(earlycon->name, name, len);
	earlycon->data = &early_console_dev;
}

int parse_options(struct earlycon_device *device, char *options)
{
	struct uart_port *port = &device->port;
	resource_size_t addr;
	// On success options is moved past the address, or set to null when nothing follows it.
	if (uart_parse_earlycon(options, &port->iotype, &addr, &options))
		return -EINVAL;
	switch (port->iotype) {
	case UPIO_MEM:
		port->mapbase = addr;
		break;
	case UPIO_MEM16:
		// regshift is the log2 of the register spacing: 1 puts registers 2 bytes apart, 2 puts
		// them 4 apart, and UPIO_MEM keeps 0 from the reset.
		port->regshift = 1;
		port->mapbase = addr;
		break;
	case UPIO_MEM32:
	case UPIO_MEM32BE:
		port->regshift = 2;
		port->mapbase = addr;
		break;
	case UPIO_PORT:
		port->iobase = (unsigned long)addr;
		break;
	default:
		return -EINVAL;
	}
	if (options) {
		char *uartclk;
		// Parsing stops at the first non-digit, so "115200n8" gives 115200.
		device->baud = (unsigned int)simple_strtoul(options, nullptr, 0);
		// A second field is the UART clock: "115200n8,48000000" sets uartclk to 48000000. A bad
		// clock only warns and does not fail the parse.
		uartclk = strchr(options, ',');
		if (uartclk && kstrtouint(uartclk + 1, 0, &port->uartclk) < 0)
			pr_warn("[%s] unsupported earlycon uart clkrate option\n", options);
		// Keeps the text up to the first space, cut to fit with its terminator.
		size_t length = strcspn(options, " ");
		if (length > sizeof(device->options) - 1)
			length = sizeof(device->options) - 1;
		memcpy(device->options, options, length);
		device->options[length] = '\0';
	}
	return 0;
}

// Each attempt starts from a clean device: a failed earlier attempt must not
// leave its address, clock or write operation behind.
void earlycon_reset_device(void)
{
	struct console *con = early_console_dev.con;
	memset(&early_console_dev.port, 0, sizeof(early_console_dev.port));
	memset(early_console_dev.options, 0, sizeof(early_console_dev.options));
	early_console_dev.baud = 0;
	con->write = nullptr;
	con->read = nullptr;
	con->index = 0;
}

bool early_console_registered(void)
{
	// The list may change while it is walked, so the lock is held. The test is by address, so a
	// console that merely shares the name does not count.
	console_list_lock();
	bool registered = false;
	struct console *con;
	for_each_console(con) {
		if (con == &early_con)
			registered = true;
	}
	console_list_unlock();
	return registered;
}

int register_earlycon(char *buf, const struct earlycon_id *match)
{
	struct uart_port *port = &early_console_dev.port;
	int err;

	earlycon_reset_device();
	// The reset has just zeroed the port, lock included, so the lock must be initialised after it.
	spin_lock_init(&port->lock);
	// An option text that is no address goes to the set-up function whole.
	if (buf && !parse_options(&early_console_dev, buf))
		buf = nullptr;
	if (port->uartclk == 0)
		port->uartclk = 1843200;
	// No address means no mapping: membase stays null, and the set-up function decides whether
	// that is an error.
	if (port->mapbase)
		port->membase = (unsigned char *)map_earlycon_page(port->mapbase);

	earlycon_init(&early_console_dev, match->name);
	// Runs after mapping and naming, since it may check membase. buf is null here if the text was
	// parsed as an address.
	err = match->setup(&early_console_dev, buf);
	earlycon_print_info(&early_console_dev);
	if (err < 0)
		return err;
	if (!early_console_dev.con->write)
		return -ENODEV;
	register_console(early_console_dev.con);
	return 0;
}

} // namespace

int setup_earlycon(char *buf)
{
	if (!buf || !buf[0])
		return -EINVAL;
	if (early_console_registered())
		return -EALREADY;

	// Entries usable only by name first, then all of them.
	for (int pass = 0; pass < 2; pass++) {
		// The first entry that fits wins and its result is final; later entries of the same name
		// are not tried if it fails.
		for (const earlycon_id *match = earlycon_table_begin(); match < earlycon_table_end(); match++) {
			if (pass == 0 && match->compatible[0])
				continue;
			size_t len = strlen(match->name);
			if (strncmp(buf, match->name, len))
				continue;
			// The name must be followed by a comma or the end, so "pl011x" does not match "pl011".
			// For "pl011,0x9000000" buf moves on to "0x9000000".
			if (buf[len]) {
				if (buf[len] != ',')
					continue;
				buf += len + 1;
			} else {
				buf = nullptr;
			}
			return register_earlycon(buf, match);
		}
	}
	return -ENOENT;
}

int param_setup_earlycon(char *buf)
{
	// Just "earlycon": the device tree names the console.
	if (!buf || !buf[0])
		return early_init_dt_scan_chosen_stdout();
	int err = setup_earlycon(buf);
	// An unknown name may belong to a driver that loads later, and an existing console is no
	// failure, so neither is reported as a bad option.
	if (err == -ENOENT || err == -EALREADY)
		return 0;
	return err;
}

int of_setup_earlycon(const struct earlycon_id *match, unsigned long node, const char *options)
{
	struct uart_port *port = &early_console_dev.port;
	const void *fdt = initial_boot_params;
	int len;
	const __be32 *val;

	if (early_console_registered())
		return -EALREADY;

	earlycon_reset_device();
	spin_lock_init(&port->lock);
	port->iotype = UPIO_MEM;
	u64 addr = of_flat_dt_translate_address(node);
	if (addr == OF_BAD_ADDR) {
		pr_warn("[%s] bad address\n", match->name);
		return -ENXIO;
	}
	port->mapbase = addr;

	val = (const __be32 *)fdt_getprop(fdt, (int)node, "reg-offset", &len);
	// The offset is added before mapping, so membase already points at the first register.
	if (val && len >= 4)
		port->mapbase += be32_to_cpup(val);
	port->membase = (unsigned char *)map_earlycon_page(port->mapbase);

	val = (const __be32 *)fdt_getprop(fdt, (int)node, "reg-shift", &len);
	if (val && len >= 4)
		port->regshift = (unsigned char)be32_to_cpup(val);
	// Matters only together with a reg-io-width of 4; the narrower widths ignore it.
	bool big_endian = fdt_getprop(fdt, (int)node, "big-endian", nullptr) != nullptr;
	val = (const __be32 *)fdt_getprop(fdt, (int)node, "reg-io-width", &len);
	if (val && len >= 4) {
		switch (be32_to_cpup(val)) {
		case 1:
			port->iotype = UPIO_MEM;
			break;
		case 2:
			port->iotype = UPIO_MEM16;
			break;
		case 4:
			port->iotype = big_endian ? UPIO_MEM32BE : UPIO_MEM32;
			break;
		default:
			pr_warn("[%s] unsupported reg-io-width\n", match->name);
			return -EINVAL;
		}
	}
	val = (const __be32 *)fdt_getprop(fdt, (int)node, "current-speed", &len);
	if (val && len >= 4)
		early_console_dev.baud = be32_to_cpup(val);
	val = (const __be32 *)fdt_getprop(fdt, (int)node, "clock-frequency", &len);
	if (val && len >= 4)
		port->uartclk = be32_to_cpup(val);

	if (options) {
		// Options override "current-speed", even when they do not start with a number and the rate
		// becomes 0.
		early_console_dev.baud = (unsigned int)simple_strtoul(options, nullptr, 0);
		strscpy(early_console_dev.options, options);
	}
	earlycon_init(&early_console_dev, match->name);
	int err = match->setup(&early_console_dev, options);
	earlycon_print_info(&early_console_dev);
	if (err < 0)
		return err;
	if (!early_console_dev.con->write)
		return -ENODEV;
	register_console(early_console_dev.con);
	return 0;
}

KERNEL_END

namespace {
int earlycon_option(char *buf) { return kernel::param_setup_earlycon(buf); }
} // namespace

early_param("earlycon", earlycon_option);
