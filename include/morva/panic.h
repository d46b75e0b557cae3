// Panic, warnings and the taint mask.
#pragma once
#include "morva/types.h"

// Collects the taint numbers, the panic and oops state shared across the kernel, and the warning
// macros. A WARN macro evaluates its condition once, reports through warn_slowpath_fmt when it
// holds, and yields the condition as its value, so it can sit inside an if. The ONCE forms keep a
// static flag per place of use: it silences later reports but does not change the value returned.
// Panic entry points do not return, except nmi_panic, which can.
#define TAINT_FORCED_MODULE 1
#define TAINT_CPU_OUT_OF_SPEC 2
#define TAINT_FORCED_RMMOD 3
#define TAINT_MACHINE_CHECK 4
#define TAINT_BAD_PAGE 5
#define TAINT_USER 6
#define TAINT_DIE 7
#define TAINT_OVERRIDDEN_ACPI_TABLE 8
#define TAINT_WARN 9
#define TAINT_CRAP 10
#define TAINT_FIRMWARE_WORKAROUND 11
#define TAINT_OOT_MODULE 12
#define TAINT_UNSIGNED_MODULE 13
#define TAINT_SOFTLOCKUP 14
#define TAINT_LIVEPATCH 15
#define TAINT_AUX 16
#define TAINT_RANDSTRUCT 17
#define TAINT_TEST 18
#define TAINT_FLAGS_COUNT 19
// Bits 0 to 18 set, which is 0x7ffff. Number 0 has no macro here but is counted, so a new taint
// must raise TAINT_FLAGS_COUNT and needs an entry in taint_flags.
#define TAINT_FLAGS_MAX ((1UL << TAINT_FLAGS_COUNT) - 1)

// Second argument of add_taint.
#define LOCKDEP_STILL_OK 0
// Passed when lock state can no longer be relied on after the event that caused the taint.
#define LOCKDEP_NOW_UNRELIABLE 1

KERNEL_BEGIN

struct atomic_notifier_head;

// Describes how one taint number is shown; both letters are kept so that a clear flag can be
// printed too.
struct taint_flag {
	char c_true;     // letter when set
	char c_false;    // letter when clear
	bool module;     // also shown in a module's taint letters
	const char *desc;
};

// Sized by TAINT_FLAGS_COUNT, so it has one slot for each number from 0 to 18.
extern const struct taint_flag taint_flags[TAINT_FLAGS_COUNT];
// A mask, while the TAINT_ macros are bit numbers: TAINT_WARN, 9, stands for 0x200.
extern unsigned long tainted_mask;
extern unsigned long panic_on_taint;
extern bool panic_on_taint_nousertaint;
extern int panic_on_oops;
extern int panic_on_warn;
extern int panic_timeout;
extern unsigned long panic_print;
extern int pause_on_oops;
extern bool crash_kexec_post_notifiers;
extern int sysctl_oops_all_cpu_backtrace;
extern bool panic_triggering_all_cpu_backtrace;
// The panic LED: called with the alternating state, returns the ms it took.
extern long (*panic_blink)(int state);
extern struct atomic_notifier_head panic_notifier_list;
extern int panic_cpu;
extern int oops_in_progress;
extern unsigned int warn_limit;
extern unsigned int warn_count;

// Takes the bit number, not a mask: pass TAINT_WARN, not 1UL << TAINT_WARN. The same holds for
// test_taint.
void add_taint(unsigned flag, int lockdep_ok);
int test_taint(unsigned flag);
unsigned long get_taint(void);
const char *print_tainted(void);
const char *print_tainted_verbose(void);

// Being __noreturn, it lets the compiler drop whatever follows a call, so anything that must still
// happen has to come before it. The __printf attribute has the arguments checked against the
// format.
__noreturn void panic(const char *fmt, ...) __printf(1, 2) __attribute__((__cold__));
// The 0 in __printf(1, 0) means that only the format string is checked, since the arguments are
// already packed in a va_list.
__noreturn void vpanic(const char *fmt, va_list args) __printf(1, 0) __attribute__((__cold__));

struct pt_regs;
// From NMI or hard-interrupt context: the first CPU panics, a CPU that finds
// another one panicking stops itself, the panicking CPU returns.
void nmi_panic(struct pt_regs *regs, const char *fmt, ...) __printf(2, 3);
__noreturn void nmi_panic_self_stop(struct pt_regs *regs);
// The architecture's: marks this CPU offline and halts it for good.
__noreturn void panic_smp_self_stop(void);
// Stops the other CPUs once; later calls do nothing.
void crash_smp_send_stop(void);

void oops_enter(void);
void oops_exit(void);
bool oops_may_print(void);

bool panic_try_start(void);
void panic_reset(void);
bool panic_in_progress(void);
bool panic_on_this_cpu(void);
bool panic_on_other_cpu(void);

void check_panic_on_warn(const char *origin);
// Takes the va_list by pointer, unlike vpanic, which takes it by value.
void __warn(const char *file, int line, void *caller, unsigned taint, struct pt_regs *regs, const char *fmt,
	    va_list *args);
// The format may be null: WARN_ON and WARN_ON_ONCE pass nullptr when they have no message. It is
// not __noreturn, so execution goes on after the report.
void warn_slowpath_fmt(const char *file, int line, unsigned taint, const char *fmt, ...);

KERNEL_END

// Warnings: report with file and line, taint, and go on.
#define __WARN_printf(taint, ...) ::kernel::warn_slowpath_fmt(__FILE__, __LINE__, taint, __VA_ARGS__)

#define WARN_ON(cond)                                                      \
	({                                                                 \
		bool __ret_warn_on = !!(cond);                             \
		if (unlikely(__ret_warn_on))                               \
			__WARN_printf(TAINT_WARN, nullptr);                \
		__ret_warn_on;                                             \
	})

#define WARN(cond, ...)                                                    \
	({                                                                 \
		bool __ret_warn_on = !!(cond);                             \
		if (unlikely(__ret_warn_on))                               \
			__WARN_printf(TAINT_WARN, __VA_ARGS__);            \
		__ret_warn_on;                                             \
	})

#define WARN_ON_ONCE(cond)                                                 \
	({                                                                 \
		static bool __warned;                                      \
		bool __ret_warn_once = !!(cond);                           \
		if (unlikely(__ret_warn_once && !__warned)) {              \
			__warned = true;                                   \
			__WARN_printf(TAINT_WARN, nullptr);                \
		}                                                          \
		__ret_warn_once;                                           \
	})

#define WARN_ONCE(cond, ...)                                               \
	({                                                                 \
		static bool __warned;                                      \
		bool __ret_warn_once = !!(cond);                           \
		if (unlikely(__ret_warn_once && !__warned)) {              \
			__warned = true;                                   \
			__WARN_printf(TAINT_WARN, __VA_ARGS__);            \
		}                                                          \
		__ret_warn_once;                                           \
	})
