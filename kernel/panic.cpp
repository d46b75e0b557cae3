// Panic, warnings and the taint mask.
#include "morva/panic.h"
#include "morva/smp.h"
#include "morva/moduleparam.h"
#include "morva/printk.h"
#include "morva/console.h"
#include "morva/sprintf.h"
#include "morva/string.h"
#include "asm/irqflags.h"

KERNEL_BEGIN

namespace {

char panic_buf[1024];
char tainted_buf[152];

} // namespace

const struct taint_flag taint_flags[TAINT_FLAGS_COUNT] = {
	{' ', ' ', false, ""},    // bit 0 is not a taint of this system
	{'F', ' ', true, "FORCED_MODULE"},
	{'S', ' ', false, "CPU_OUT_OF_SPEC"},
	{'R', ' ', false, "FORCED_RMMOD"},
	{'M', ' ', false, "MACHINE_CHECK"},
	{'B', ' ', false, "BAD_PAGE"},
	{'U', ' ', false, "USER"},
	{'D', ' ', false, "DIE"},
	{'A', ' ', false, "OVERRIDDEN_ACPI_TABLE"},
	{'W', ' ', false, "WARN"},
	{'C', ' ', true, "CRAP"},
	{'I', ' ', false, "FIRMWARE_WORKAROUND"},
	{'O', ' ', true, "OOT_MODULE"},
	{'E', ' ', true, "UNSIGNED_MODULE"},
	{'L', ' ', false, "SOFTLOCKUP"},
	{'K', ' ', true, "LIVEPATCH"},
	{'X', ' ', true, "AUX"},
	{'T', ' ', true, "RANDSTRUCT"},
	{'N', ' ', true, "TEST"},
};

unsigned long tainted_mask;
unsigned long panic_on_taint;
bool panic_on_taint_nousertaint;
int panic_on_warn;
int panic_timeout;
int panic_cpu = -1;
int oops_in_progress;
unsigned int warn_limit;
unsigned int warn_count;

void add_taint(unsigned flag, int lockdep_ok)
{
	// No lock debugging in this build, so nothing to switch off for
	// LOCKDEP_NOW_UNRELIABLE.
	__atomic_fetch_or(&tainted_mask, 1UL << flag, __ATOMIC_SEQ_CST);
	if (tainted_mask & panic_on_taint) {
		panic_on_taint = 0;
		panic("panic_on_taint set ...");
	}
}

int test_taint(unsigned flag) { return (__atomic_load_n(&tainted_mask, __ATOMIC_RELAXED) >> flag) & 1; }

unsigned long get_taint(void) { return __atomic_load_n(&tainted_mask, __ATOMIC_RELAXED); }

// The flags of the table, by position; bit 0 (proprietary) has its own
// letters ('P'/'G') and is shown first.
const char *print_tainted(void)
{
	unsigned long mask = get_taint();
	if (!mask) {
		snprintf(tainted_buf, sizeof(tainted_buf), "Not tainted");
		return tainted_buf;
	}
	char *s = tainted_buf;
	size_t room = sizeof(tainted_buf);
	int n = snprintf(s, room, "Tainted: ");
	s += n;
	room -= (size_t)n;
	for (unsigned i = 1; i < TAINT_FLAGS_COUNT && room > 1; i++) {
		*s++ = (mask >> i) & 1 ? taint_flags[i].c_true : taint_flags[i].c_false;
		room--;
	}
	*s = '\0';
	return tainted_buf;
}

const char *print_tainted_verbose(void)
{
	unsigned long mask = get_taint();
	if (!mask) {
		snprintf(tainted_buf, sizeof(tainted_buf), "Not tainted");
		return tainted_buf;
	}
	size_t len = (size_t)scnprintf(tainted_buf, sizeof(tainted_buf), "Tainted: ");
	const char *sep = "";
	for (unsigned i = 1; i < TAINT_FLAGS_COUNT; i++) {
		if (!((mask >> i) & 1))
			continue;
		len += (size_t)scnprintf(tainted_buf + len, sizeof(tainted_buf) - len, "%s[%c]=%s", sep,
					 taint_flags[i].c_true, taint_flags[i].desc);
		sep = ", ";
	}
	return tainted_buf;
}

bool panic_try_start(void)
{
	int old = -1;
	return __atomic_compare_exchange_n(&panic_cpu, &old, raw_smp_processor_id(), false, __ATOMIC_SEQ_CST,
					   __ATOMIC_SEQ_CST);
}

void panic_reset(void) { __atomic_store_n(&panic_cpu, -1, __ATOMIC_SEQ_CST); }

bool panic_in_progress(void) { return __atomic_load_n(&panic_cpu, __ATOMIC_RELAXED) != -1; }

bool panic_on_this_cpu(void) { return __atomic_load_n(&panic_cpu, __ATOMIC_RELAXED) == raw_smp_processor_id(); }

bool panic_on_other_cpu(void) { return panic_in_progress() && !panic_on_this_cpu(); }

namespace {

[[noreturn]] void panic_halt(void)
{
#ifdef MORVA_HOSTED
	// A test that reaches a panic ends here (death tests catch the trap).
	__builtin_trap();
#else
	for (;;)
		asm volatile("wfi");
#endif
}

} // namespace

// The panic sequence as far as this system has its parts: the message, the
// consoles flushed without their lock, then an endless wait. Other CPUs,
// notifiers, dumpers and reboot come with their subsystems.
void vpanic(const char *fmt, va_list args)
{
	if (panic_on_warn)
		panic_on_warn = 0;
	arch_local_irq_disable();
	if (!panic_try_start() && !panic_on_this_cpu())
		panic_halt();

	console_verbose();
	oops_in_progress++;

	vsnprintf(panic_buf, sizeof(panic_buf), fmt, args);
	size_t len = strlen(panic_buf);
	if (len && panic_buf[len - 1] == '\n')
		panic_buf[len - 1] = '\0';
	pr_emerg("Kernel panic - not syncing: %s\n", panic_buf);

	printk_legacy_allow_panic_sync();
	console_flush_on_panic(0);
	pr_emerg("---[ end Kernel panic - not syncing: %s ]---\n", panic_buf);
	console_flush_on_panic(0);
	suppress_printk = 1;
	panic_halt();
}

void panic(const char *fmt, ...)
{
	va_list args;
	va_start(args, fmt);
	vpanic(fmt, args);
}

void check_panic_on_warn(const char *origin)
{
	if (panic_on_warn)
		panic("%s: panic_on_warn set ...\n", origin);
	unsigned int count = __atomic_add_fetch(&warn_count, 1u, __ATOMIC_RELAXED);
	if (warn_limit && count >= warn_limit)
		panic("%s: system warned too often (kernel.warn_limit is %d)", origin, warn_limit);
}

void __warn(const char *file, int line, void *caller, unsigned taint, const char *fmt, va_list *args)
{
	pr_warn("------------[ cut here ]------------\n");
	if (file)
		pr_warn("WARNING: CPU: %d PID: %d at %s:%d %pS\n", raw_smp_processor_id(), 0, file, line, caller);
	else
		pr_warn("WARNING: CPU: %d PID: %d at %pS\n", raw_smp_processor_id(), 0, caller);
	if (fmt && args)
		vprintk(fmt, *args);
	check_panic_on_warn("kernel");
	pr_warn("---[ end trace %016llx ]---\n", 0ULL);
	add_taint(taint, LOCKDEP_STILL_OK);
}

#ifndef MORVA_HOSTED
// Hosted test programs still observe warnings through the recording stand-in
// of the test tree; __warn itself is tested directly.
void warn_slowpath_fmt(const char *file, int line, unsigned taint, const char *fmt, ...)
{
	void *caller = __builtin_return_address(0);
	if (!fmt) {
		__warn(file, line, caller, taint, nullptr, nullptr);
		return;
	}
	va_list args;
	va_start(args, fmt);
	__warn(file, line, caller, taint, fmt, &args);
	va_end(args);
}
#endif

#ifndef MORVA_HOSTED
// Stack-protector support for the dependency libraries built with it.
unsigned long __stack_chk_guard = 0x595e9fbd;

__noreturn void __stack_chk_fail(void)
{
	panic("stack-protector: Kernel stack is corrupted in: %pB", __builtin_return_address(0));
}
#endif

core_param(panic, panic_timeout, int, 0644);
core_param(panic_on_warn, panic_on_warn, int, 0644);

KERNEL_END
