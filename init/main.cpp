// Start-up: start_kernel and the early boot-option pass.
//
// The steps built so far end after setup_arch, which has identified the CPU
// and the machine, scanned the device tree and run the early options (the
// early console among them, which replays the log). start_kernel then parks
// the boot CPU in halt_after_setup_arch.
#include "morva/init.h"
#include "morva/init_task.h"
#include "morva/start_kernel.h"
#include "morva/utsname.h"
#include "morva/printk.h"
#include "morva/string.h"
#include "morva/moduleparam.h"
#include "morva/cmdline.h"
#include "morva/errno.h"
#include "asm/setup.h"
#include "asm/proc-fns.h"
#include "asm/irqflags.h"

KERNEL_BEGIN

char boot_command_line[COMMAND_LINE_SIZE] __initdata;
enum system_states system_state = SYSTEM_BOOTING;
bool early_boot_irqs_disabled;

__init int do_early_param(char *param, char *val, const char *unused, void *arg)
{
	for (const struct obs_kernel_param *p = setup_table_begin(); p < setup_table_end(); p++) {
		if ((p->early && parameq(param, p->str)) ||
		    (strcmp(param, "console") == 0 && strcmp(p->str, "earlycon") == 0)) {
			if (p->setup_func(val) != 0)
				pr_warn("Malformed early option '%s'\n", param);
		}
	}
	return 0;
}

__init void parse_early_options(char *cmdline)
{
	parse_args("early options", cmdline, nullptr, 0, 0, 0, nullptr, do_early_param);
}

static bool early_param_done __initdata;
static char early_tmp_cmdline[COMMAND_LINE_SIZE] __initdata;

__init void parse_early_param(void)
{
	if (early_param_done)
		return;
	strscpy(early_tmp_cmdline, boot_command_line, COMMAND_LINE_SIZE);
	parse_early_options(early_tmp_cmdline);
	early_param_done = true;
}

bool rodata_enabled = true;

// Start-up's own early options.
static __init int loglevel(char *str)
{
	int newlevel;
	// Only a number read as a whole changes the level: "loglevel=" alone
	// leaves it as it is.
	if (str && get_option(&str, &newlevel)) {
		console_loglevel = newlevel;
		return 0;
	}
	return -EINVAL;
}
early_param("loglevel", loglevel);

static __init int quiet_kernel(char *str)
{
	console_loglevel = 4;
	return 0;
}
early_param("quiet", quiet_kernel);

static __init int debug_kernel(char *str)
{
	console_loglevel = CONSOLE_LOGLEVEL_DEBUG;
	return 0;
}
early_param("debug", debug_kernel);

static __init int set_debug_rodata(char *str)
{
	if (str && strcmp(str, "on") == 0)
		rodata_enabled = true;
	else if (str && strcmp(str, "off") == 0)
		rodata_enabled = false;
	else
		pr_warn("Invalid option string for rodata: '%s'\n", str ? str : "(null)");
	return 0;
}
early_param("rodata", set_debug_rodata);

static __init int early_hostname(char *arg)
{
	if (!arg)
		return -EINVAL;
	char *node = init_utsname()->nodename;
	size_t bufsize = sizeof(init_utsname()->nodename);
	if (strscpy(node, arg, bufsize) < 0)
		pr_warn("hostname parameter exceeds %zd characters and will be truncated", (int)(bufsize - 1));
	return 0;
}
early_param("hostname", early_hostname);

static __init int warn_bootconfig(char *str)
{
	pr_warn("WARNING: 'bootconfig' found on the kernel command line but CONFIG_BOOT_CONFIG is not set.\n");
	return 0;
}
early_param("bootconfig", warn_bootconfig);

// The rest of start-up (command-line copies, memory core, scheduler,
// interrupts, ...) is not built yet: the boot CPU idles here for good.
static void __noreturn halt_after_setup_arch(void)
{
	pr_notice("Morva: start-up stops after setup_arch; the rest is not built yet\n");
	for (;;) {
		if (processor._do_idle)
			processor._do_idle();
	}
}

__init void start_kernel(void)
{
	char *command_line;

	set_task_stack_end_magic(&init_task);
	smp_setup_processor_id();

	local_irq_disable();
	early_boot_irqs_disabled = true;

	pr_notice("%s", morva_banner);
	setup_arch(&command_line);

	halt_after_setup_arch();
}

KERNEL_END
