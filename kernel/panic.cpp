// Panic, oops framing, warnings and the taint mask.
#include "morva/panic.h"
#include "morva/smp.h"
#include "morva/moduleparam.h"
#include "morva/printk.h"
#include "morva/console.h"
#include "morva/sprintf.h"
#include "morva/string.h"
#include "morva/errno.h"
#include "morva/init.h"
#include "morva/kstrtox.h"
#include "morva/bug.h"
#include "morva/debug_locks.h"
#include "morva/delay.h"
#include "morva/notifier.h"
#include "morva/reboot.h"
#include "morva/sched.h"
#include "morva/preempt.h"
#include "morva/spinlock.h"
#include "morva/mmzone.h"
#include "asm/traps.h"
#include "asm/irqflags.h"
#include "printk/internal.h"

KERNEL_BEGIN

// Printers of other subsystems' state for "panic_print"; skipped while
// their code is not linked in.
void show_state_filter(unsigned int state_filter) __weak;
// Context tracking, for a warning from a CPU RCU does not watch (idle).
bool rcu_is_watching_curr_cpu(void) __weak;
void ct_irq_enter_irqson(void) __weak;
void ct_irq_exit_irqson(void) __weak;
void sysrq_timer_list_show(void) __weak;
void __show_mem(unsigned int filter, void *nodemask, int max_zone_idx);

namespace {

char panic_buf[1024];
char tainted_buf[152];

constexpr int PANIC_TIMER_STEP = 100; // ms per busy-wait step
constexpr int PANIC_BLINK_SPD = 18;   // blink points 3600 / 18 = 200 ms apart

// Bits of panic_print.
constexpr unsigned long PANIC_PRINT_TASK_INFO = 1ul << 0;
constexpr unsigned long PANIC_PRINT_MEM_INFO = 1ul << 1;
constexpr unsigned long PANIC_PRINT_TIMER_INFO = 1ul << 2;
constexpr unsigned long PANIC_PRINT_LOCK_INFO = 1ul << 3;
constexpr unsigned long PANIC_PRINT_FTRACE_INFO = 1ul << 4;
constexpr unsigned long PANIC_PRINT_ALL_PRINTK_MSG = 1ul << 5;
constexpr unsigned long PANIC_PRINT_ALL_CPU_BT = 1ul << 6;
constexpr unsigned long PANIC_PRINT_BLOCKED_TASKS = 1ul << 7;
static_assert((PANIC_PRINT_TASK_INFO | PANIC_PRINT_MEM_INFO | PANIC_PRINT_TIMER_INFO | PANIC_PRINT_LOCK_INFO |
	       PANIC_PRINT_FTRACE_INFO | PANIC_PRINT_ALL_PRINTK_MSG | PANIC_PRINT_ALL_CPU_BT |
	       PANIC_PRINT_BLOCKED_TASKS) == 0xff);

constexpr unsigned int TASK_STATE_ALL = 0;

long no_blink(int state) { return 0; }

} // namespace

const struct taint_flag taint_flags[TAINT_FLAGS_COUNT] = {
	{' ', ' ', false, ""}, // bit 0 is no taint of this system: never shown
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
int panic_on_oops;
int panic_on_warn;
int panic_timeout;
unsigned long panic_print;
int pause_on_oops;
bool crash_kexec_post_notifiers;
int sysctl_oops_all_cpu_backtrace;
long (*panic_blink)(int state);
int panic_cpu = -1;
int oops_in_progress;
unsigned int warn_limit;
unsigned int warn_count;

struct atomic_notifier_head panic_notifier_list = ATOMIC_NOTIFIER_INIT(panic_notifier_list);

void add_taint(unsigned flag, int lockdep_ok)
{
	if (lockdep_ok == LOCKDEP_NOW_UNRELIABLE && debug_locks_off())
		pr_warn("Disabling lock debugging due to kernel taint\n");
	unsigned long mask = __atomic_or_fetch(&tainted_mask, 1UL << flag, __ATOMIC_SEQ_CST);
	if (mask & __atomic_load_n(&panic_on_taint, __ATOMIC_RELAXED)) {
		panic_on_taint = 0;
		panic("panic_on_taint set ...");
	}
}

int test_taint(unsigned flag) { return (__atomic_load_n(&tainted_mask, __ATOMIC_RELAXED) >> flag) & 1; }

unsigned long get_taint(void) { return __atomic_load_n(&tainted_mask, __ATOMIC_RELAXED); }

// One letter per flag of the table from bit 1 on; bit 0 has no meaning
// here and is never shown.
const char *print_tainted(void)
{
	unsigned long mask = get_taint();
	if (!mask) {
		snprintf(tainted_buf, sizeof(tainted_buf), "Not tainted");
		return tainted_buf;
	}
	size_t len = (size_t)scnprintf(tainted_buf, sizeof(tainted_buf), "Tainted: ");
	for (unsigned i = 1; i < TAINT_FLAGS_COUNT && len + 1 < sizeof(tainted_buf); i++)
		tainted_buf[len++] = (mask >> i) & 1 ? taint_flags[i].c_true : taint_flags[i].c_false;
	tainted_buf[len] = '\0';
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

// Another CPU owns the panic: this one stops for good.
[[noreturn]] void panic_stop_this_cpu(void)
{
	if (service_linked(panic_smp_self_stop))
		panic_smp_self_stop();
	for (;;)
		arch_local_irq_disable();
}

} // namespace

void nmi_panic_self_stop(struct pt_regs *regs) { panic_stop_this_cpu(); }

void crash_smp_send_stop(void)
{
	static bool cpus_stopped;
	if (cpus_stopped)
		return;
	if (service_linked(smp_send_stop))
		smp_send_stop();
	cpus_stopped = true;
}

void nmi_panic(struct pt_regs *regs, const char *fmt, ...)
{
	if (panic_try_start()) {
		va_list args;
		va_start(args, fmt);
		vpanic(fmt, args);
	}
	if (panic_on_other_cpu())
		nmi_panic_self_stop(regs);
}

namespace {

void panic_other_cpus_shutdown(bool crash_kexec)
{
	if (panic_print & PANIC_PRINT_ALL_CPU_BT) {
		// Their reports must not be dropped as output of CPUs not in panic.
		panic_triggering_all_cpu_backtrace = true;
		trigger_all_cpu_backtrace();
		panic_triggering_all_cpu_backtrace = false;
	}
	if (!crash_kexec) {
		if (service_linked(smp_send_stop))
			smp_send_stop();
	} else {
		crash_smp_send_stop();
	}
}

void panic_print_sys_info(bool console_flush)
{
	if (console_flush) {
		if (panic_print & PANIC_PRINT_ALL_PRINTK_MSG)
			console_flush_on_panic(CONSOLE_REPLAY_ALL);
		return;
	}
	if ((panic_print & PANIC_PRINT_TASK_INFO) && show_state_filter)
		show_state_filter(TASK_STATE_ALL);
	if (panic_print & PANIC_PRINT_MEM_INFO)
		__show_mem(0, nullptr, MAX_NR_ZONES - 1);
	if ((panic_print & PANIC_PRINT_TIMER_INFO) && sysrq_timer_list_show)
		sysrq_timer_list_show();
	if ((panic_print & PANIC_PRINT_BLOCKED_TASKS) && show_state_filter)
		show_state_filter(TASK_UNINTERRUPTIBLE);
}

// One blink step: when the elapsed time reached the next blink point, the
// LED changes and the time it took counts.
long panic_blink_step(long long elapsed, long long *next, int *state)
{
	if (elapsed < *next)
		return 0;
	*state ^= 1;
	long spent = panic_blink(*state);
	*next = elapsed + spent + 3600 / PANIC_BLINK_SPD;
	return spent;
}

[[noreturn]] void panic_wait_forever(void)
{
#ifdef MORVA_HOSTED
	// A hosted test program that reaches the end of a panic stops here
	// (death tests catch the trap).
	__builtin_trap();
#else
	long long next = 0;
	int state = 0;
	for (long long i = 0;; i += PANIC_TIMER_STEP) {
		i += panic_blink_step(i, &next, &state);
		mdelay(PANIC_TIMER_STEP);
	}
#endif
}

} // namespace

void vpanic(const char *fmt, va_list args)
{
	bool post_notifiers = crash_kexec_post_notifiers;

	// A warning on the way must not panic again.
	if (panic_on_warn)
		panic_on_warn = 0;
	arch_local_irq_disable();
	preempt_disable();

	// The owner may come back here (nmi_panic); any other CPU stops.
	if (!panic_try_start() && panic_on_other_cpu())
		panic_stop_this_cpu();

	console_verbose();
	bust_spinlocks(1);

	vsnprintf(panic_buf, sizeof(panic_buf), fmt, args);
	size_t len = strlen(panic_buf);
	if (len && panic_buf[len - 1] == '\n')
		panic_buf[len - 1] = '\0';
	pr_emerg("Kernel panic - not syncing: %s\n", panic_buf);

	// An oops already printed the stack.
	if (!test_taint(TAINT_DIE) && oops_in_progress <= 1)
		dump_stack();

	panic_other_cpus_shutdown(post_notifiers);
	printk_legacy_allow_panic_sync();

	if (service_linked(atomic_notifier_call_chain))
		atomic_notifier_call_chain(&panic_notifier_list, 0, panic_buf);
	panic_print_sys_info(false);

	bust_spinlocks(0);
	debug_locks_off();
	console_flush_on_panic(CONSOLE_FLUSH_PENDING);
	panic_print_sys_info(true);

	if (!panic_blink)
		panic_blink = no_blink;

	if (panic_timeout > 0) {
		pr_emerg("Rebooting in %d seconds..\n", panic_timeout);
		// In 64 bits: timeout * 1000 overflows an int for long timeouts.
		long long total = (long long)panic_timeout * 1000;
		long long next = 0;
		int state = 0;
		for (long long i = 0; i < total; i += PANIC_TIMER_STEP) {
			i += panic_blink_step(i, &next, &state);
			mdelay(PANIC_TIMER_STEP);
		}
	}
	if (panic_timeout != 0) {
		if (panic_reboot_mode != REBOOT_UNDEFINED)
			reboot_mode = panic_reboot_mode;
		emergency_restart();
	}

	pr_emerg("---[ end Kernel panic - not syncing: %s ]---\n", panic_buf);
	// Nothing may scroll the end line away.
	suppress_printk = 1;
	console_flush_on_panic(CONSOLE_FLUSH_PENDING);
	arch_local_irq_enable();
	panic_wait_forever();
}

void panic(const char *fmt, ...)
{
	va_list args;
	va_start(args, fmt);
	vpanic(fmt, args);
}

// ---------------------------------------------------------------------------
// Oops framing: one CPU prints at a time when "pause_on_oops" asks for it.

namespace {

int pause_on_oops_flag;
int spin_counter;
DEFINE_SPINLOCK(pause_on_oops_lock);

void do_oops_enter_exit(void)
{
	if (!pause_on_oops)
		return;
	spin_guard_irqsave g(&pause_on_oops_lock);
	if (pause_on_oops_flag == 0) {
		// This CPU may print.
		pause_on_oops_flag = 1;
		return;
	}
	if (!spin_counter) {
		// This CPU counts the others' pause down, then gives the turn back.
		spin_counter = pause_on_oops;
		do {
			g.unlock();
			mdelay(1000);
			spin_lock(&pause_on_oops_lock);
		} while (--spin_counter);
		pause_on_oops_flag = 0;
		spin_unlock(&pause_on_oops_lock);
		return;
	}
	// Someone counts: wait until the pause is over.
	while (spin_counter) {
		spin_unlock(&pause_on_oops_lock);
		mdelay(1);
		spin_lock(&pause_on_oops_lock);
	}
	spin_unlock(&pause_on_oops_lock);
}

} // namespace

bool oops_may_print(void) { return __atomic_load_n(&pause_on_oops_flag, __ATOMIC_RELAXED) == 0; }

void oops_enter(void)
{
	debug_locks_off();
	do_oops_enter_exit();
	if (sysctl_oops_all_cpu_backtrace)
		trigger_all_cpu_backtrace();
}

void oops_exit(void)
{
	do_oops_enter_exit();
	pr_warn("---[ end trace %016llx ]---\n", 0ULL);
}

// ---------------------------------------------------------------------------
// Warnings.

void check_panic_on_warn(const char *origin)
{
	if (panic_on_warn)
		panic("%s: panic_on_warn set ...\n", origin);
	unsigned int count = __atomic_add_fetch(&warn_count, 1u, __ATOMIC_RELAXED);
	if (warn_limit && count >= warn_limit)
		panic("%s: system warned too often (kernel.warn_limit is %d)", origin, warn_limit);
}

namespace {

// RCU watches this CPU while the report runs (it may come from idle).
bool warn_rcu_enter(void)
{
	if (!rcu_is_watching_curr_cpu || !ct_irq_enter_irqson || !ct_irq_exit_irqson)
		return false;
	if (rcu_is_watching_curr_cpu())
		return false;
	ct_irq_enter_irqson();
	return true;
}

void warn_rcu_exit(bool entered)
{
	if (entered)
		ct_irq_exit_irqson();
}

} // namespace

void __warn(const char *file, int line, void *caller, unsigned taint, struct pt_regs *regs, const char *fmt,
	    va_list *args)
{
	bool rcu = warn_rcu_enter();
	pr_warn("------------[ cut here ]------------\n");
	int pid = current->pid;
	if (file)
		pr_warn("WARNING: CPU: %d PID: %d at %s:%d %pS\n", raw_smp_processor_id(), pid, file, line, caller);
	else
		pr_warn("WARNING: CPU: %d PID: %d at %pS\n", raw_smp_processor_id(), pid, caller);
	if (fmt && args)
		vprintk(fmt, *args);
	if (print_modules)
		print_modules();
	if (regs && show_regs)
		show_regs(regs);
	check_panic_on_warn("kernel");
	if (!regs)
		dump_stack();
	pr_warn("---[ end trace %016llx ]---\n", 0ULL);
	add_taint(taint, LOCKDEP_STILL_OK);
	warn_rcu_exit(rcu);
}

#ifndef MORVA_HOSTED
// Hosted test programs still observe warnings through the recording stand-in
// of the test tree; __warn itself is tested directly.
void warn_slowpath_fmt(const char *file, int line, unsigned taint, const char *fmt, ...)
{
	void *caller = __builtin_return_address(0);
	if (!fmt) {
		__warn(file, line, caller, taint, nullptr, nullptr, nullptr);
		return;
	}
	va_list args;
	va_start(args, fmt);
	__warn(file, line, caller, taint, nullptr, fmt, &args);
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

// ---------------------------------------------------------------------------
// Options.

int oops_setup(char *s)
{
	if (!s)
		return -EINVAL;
	if (!strcmp(s, "panic"))
		panic_on_oops = 1;
	return 0;
}

int panic_on_taint_setup(char *s)
{
	if (!s)
		return -EINVAL;
	char *taint_str = strsep(&s, ",");
	unsigned long mask;
	if (kstrtoul(taint_str, 16, &mask))
		return -EINVAL;
	mask &= TAINT_FLAGS_MAX;
	if (!mask)
		return -EINVAL;
	panic_on_taint = mask;
	if (s && !strcmp(s, "nousertaint"))
		panic_on_taint_nousertaint = true;
	pr_info("panic_on_taint: bitmask=0x%lx nousertaint_mode=%s\n", panic_on_taint,
		panic_on_taint_nousertaint ? "enabled" : "disabled");
	return 0;
}

early_param("oops", oops_setup);
early_param("panic_on_taint", panic_on_taint_setup);

core_param(panic, panic_timeout, int, 0644);
core_param(panic_print, panic_print, ulong, 0644);
core_param(pause_on_oops, pause_on_oops, int, 0644);
core_param(panic_on_warn, panic_on_warn, int, 0644);
core_param(crash_kexec_post_notifiers, crash_kexec_post_notifiers, bool, 0644);

KERNEL_END
