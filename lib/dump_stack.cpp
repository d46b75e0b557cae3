// Stack dumps: the banner that heads every trace, and the trace itself.
#include "morva/bug.h"
#include "morva/smp.h"
#include "morva/printk.h"
#include "morva/panic.h"
#include "morva/sched.h"
#include "morva/cred.h"
#include "morva/utsname.h"
#include "morva/string.h"
#include "morva/sprintf.h"
#include "asm/irqflags.h"

KERNEL_BEGIN

namespace {

// The distribution's name and package version, as in the version string.
constexpr char dist_build[] = "Tovi 1:6.12.119-1+qmt1+0tovi4";

// Length of the build number at the start of the version ("#1").
int build_number_len(const char *version)
{
	const char *sp = strchr(version, ' ');
	return sp ? (int)(sp - version) : (int)strlen(version);
}

} // namespace

// The board's name, set once at boot before any dump.
char dump_stack_arch_desc_str[128];

void dump_stack_set_arch_desc(const char *fmt, ...)
{
	va_list args;
	va_start(args, fmt);
	vsnprintf(dump_stack_arch_desc_str, sizeof(dump_stack_arch_desc_str), fmt, args);
	va_end(args);
}

void dump_stack_print_info(const char *log_lvl)
{
	struct task_struct *tsk = current;
	const struct new_utsname *uts = init_utsname();
	unsigned int euid = tsk->real_cred ? tsk->real_cred->euid.val : 0;

	_printk("%sCPU: %d UID: %u PID: %d Comm: %.20s %s%s %s %.*s %s%s\n", log_lvl, raw_smp_processor_id(), euid,
		tsk->pid, tsk->comm, "", print_tainted(), uts->release, build_number_len(uts->version),
		uts->version, dist_build, "");
	if (get_taint())
		_printk("%s%s\n", log_lvl, print_tainted_verbose());
	if (dump_stack_arch_desc_str[0] != '\0')
		_printk("%sHardware name: %s\n", log_lvl, dump_stack_arch_desc_str);
	if (print_worker_info)
		print_worker_info(log_lvl, tsk);
	if (print_stop_info)
		print_stop_info(log_lvl, tsk);
}

void show_regs_print_info(const char *log_lvl) { dump_stack_print_info(log_lvl); }

namespace {

// Until the unwinder is linked in there is no walk of the stack: name the
// caller of the dump, which is where the trace would start.
void dump_stack_trace(const char *log_lvl, unsigned long caller)
{
	if (show_stack) {
		show_stack(nullptr, nullptr, log_lvl);
		return;
	}
	_printk("%sCall trace: (no unwinder)\n", log_lvl);
	_printk("%s %pS\n", log_lvl, (void *)caller);
}

} // namespace

namespace {

void __dump_stack(const char *log_lvl, unsigned long caller)
{
	bool lock = !panic_on_this_cpu();
	unsigned long flags = 0;

	// Whole dumps of different CPUs must not interleave; the CPU lock is
	// re-entrant, so a dump from inside a dump goes through. The CPU
	// handling a panic prints whatever the others hold.
	if (lock) {
		for (;;) {
			local_irq_save(flags);
			if (__printk_cpu_sync_try_get())
				break;
			local_irq_restore(flags);
			__printk_cpu_sync_wait();
		}
	}
	dump_stack_print_info(log_lvl);
	dump_stack_trace(log_lvl, caller);
	if (lock) {
		__printk_cpu_sync_put();
		local_irq_restore(flags);
	}
}

} // namespace

void dump_stack_lvl(const char *log_lvl) { __dump_stack(log_lvl, (unsigned long)__builtin_return_address(0)); }

void dump_stack(void) { __dump_stack(KERN_DEFAULT, (unsigned long)__builtin_return_address(0)); }

KERNEL_END
