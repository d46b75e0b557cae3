// BUG sites and the bug table.
//
// BUG() and BUG_ON() compile into a trap instruction plus a record in the
// "__bug_table" section (address of the trap, file, line, flags). The
// undefined-instruction handler passes the trap address to report_bug, which
// prints the report and says whether to go on (warning) or die (BUG).
// In the hosted build there is no trap: the site calls the same report_bug
// with its record's address and dies when it says BUG.
//
// Warnings with or without a message are WARN_ON/WARN in "morva/panic.h"
// (the warning path); __WARN_FLAGS below is the table form.
#pragma once
#include "morva/types.h"
#include "morva/panic.h"
#include "morva/list.h"

#define BUGFLAG_WARNING (1 << 0)
#define BUGFLAG_ONCE (1 << 1)
#define BUGFLAG_DONE (1 << 2)
#define BUGFLAG_NO_CUT_HERE (1 << 3)
#define BUGFLAG_TAINT(taint) ((taint) << 8)
#define BUG_GET_TAINT(bug) ((bug)->flags >> 8)

#define BUG_TRAP_TYPE_NONE 0
#define BUG_TRAP_TYPE_WARN 1
#define BUG_TRAP_TYPE_BUG 2

// The trap instruction of a BUG site (permanently undefined in ARM state).
#define BUG_INSTR_VALUE 0xe7f001f2u

KERNEL_BEGIN

struct pt_regs;

struct bug_entry {
	unsigned long bug_addr;
	const char *file;
	unsigned short line;
	unsigned short flags;
};
static_assert(sizeof(struct bug_entry) == 12, "bug table records are 12 bytes");

int report_bug(unsigned long bugaddr, struct pt_regs *regs);
struct bug_entry *find_bug(unsigned long bugaddr);
void bug_get_file_line(struct bug_entry *bug, const char **file, unsigned int *line);
void generic_bug_clear_once(void);
int is_valid_bugaddr(unsigned long addr);

void dump_stack_set_arch_desc(const char *fmt, ...) __printf(1, 2);
extern char dump_stack_arch_desc_str[128];

// Bug tables of loadable modules, searched after the image's own.
struct module;
struct elf32_hdr;
struct elf32_shdr;
struct module_bug_table {
	struct list_head bug_list;      // on module_bug_list
	struct bug_entry *bug_table;
	unsigned int num_bugs;
};
// The module loader keeps one of these in each module record.
struct module_bug_table *module_bug_table_of(struct module *mod);
extern struct list_head module_bug_list;
void module_bug_finalize(const struct elf32_hdr *hdr, const struct elf32_shdr *sechdrs, struct module *mod);
void module_bug_cleanup(struct module *mod);

// Around an oops report: non-zero lets console output through held console
// locks (counts oops_in_progress up; zero counts it down again).
void bust_spinlocks(int yes);

// Runs fn(arg) with the stack pointer at sp (the top of another stack) and
// returns its result; interrupt and softirq stacks use it.
int call_with_stack(int (*fn)(void *), void *arg, void *sp);
// Frame-pointer backtrace hook: prints nothing, as the kernel has no frame
// pointers (traces come from the unwind tables).
void c_backtrace(unsigned long fp, const char *loglvl);

// Stack dumps: the banner (CPU, task, taint, release, hardware) and the trace.
void dump_stack_print_info(const char *log_lvl);
void show_regs_print_info(const char *log_lvl);
void dump_stack_lvl(const char *log_lvl);
void dump_stack(void);

// Backtraces of other CPUs: raise() interrupts the CPUs of the mask, each
// of which answers with nmi_cpu_backtrace from its handler.
struct cpumask;
extern bool backtrace_idle;
extern struct cpumask backtrace_mask;   // CPUs yet to answer
extern unsigned long backtrace_flag;    // bit 0: a request is running
void nmi_trigger_cpumask_backtrace(const struct cpumask *mask, int exclude_cpu,
				   void (*raise)(const struct cpumask *mask));
bool nmi_cpu_backtrace(struct pt_regs *regs);

// The architecture's request (it raises its backtrace IPI through
// nmi_trigger_cpumask_backtrace); absent until the SMP code is linked in,
// when the triggers below report that nothing was asked.
void arch_trigger_cpumask_backtrace(const struct cpumask *mask, int exclude_cpu) __weak;
bool trigger_cpumask_backtrace(const struct cpumask *mask);
bool trigger_all_cpu_backtrace(void);
bool trigger_allbutcpu_cpu_backtrace(int exclude_cpu);
bool trigger_single_cpu_backtrace(int cpu);

// Services of other subsystems the dumps use when they are linked in: the
// unwinder's trace and register dump, the workqueue and stopper reports, and
// the idle-loop test.
struct task_struct;
void show_stack(struct task_struct *task, unsigned long *sp, const char *loglvl) __weak;
void show_regs(struct pt_regs *regs) __weak;
void print_worker_info(const char *log_lvl, struct task_struct *task) __weak;
void print_stop_info(const char *log_lvl, struct task_struct *task) __weak;
bool cpu_in_idle(unsigned long pc) __weak;
void disable_trace_on_warning(void) __weak;

#ifdef MORVA_HOSTED
// Hosted stand-in for the trap: report, then die on BUG.
void __bug_site(struct bug_entry *bug);
[[noreturn]] void __bug_site_fatal(struct bug_entry *bug);
#endif

KERNEL_END

extern "C" {
extern struct kernel::bug_entry __start___bug_table[], __stop___bug_table[];
}

#ifdef MORVA_HOSTED
#define __BUG_RECORD(flags)                                                                   \
	({                                                                                    \
		static ::kernel::bug_entry __bug                                              \
			__attribute__((__section__("__bug_table"), __used__, __aligned__(4))) = { \
				(unsigned long)&__bug, __FILE__, __LINE__, (unsigned short)(flags)};  \
		&__bug;                                                                       \
	})
#define BUG()                                                                                 \
	do {                                                                                  \
		::kernel::__bug_site_fatal(__BUG_RECORD(0));                                  \
	} while (0)
#define __WARN_FLAGS(flags) ::kernel::__bug_site(__BUG_RECORD(BUGFLAG_WARNING | (flags)))
#else
#define __BUG_STRINGIFY2(x) #x
#define __BUG_STRINGIFY(x) __BUG_STRINGIFY2(x)
// Each record is linked to the section of its site ("o"), so the record
// goes when an unused function is dropped from the image and never keeps
// one alive by itself.
#define __BUG_FLAGS(flags)                                                                    \
	asm volatile(".Lbug%=:	.inst " __BUG_STRINGIFY(BUG_INSTR_VALUE) "\n"                 \
		     "	.pushsection __bug_table, \"awo\", %%progbits, .Lbug%=\n"                   \
		     "	.align	2\n"                                                              \
		     "	.long	.Lbug%=, %c0\n"                                                   \
		     "	.short	%c1, %c2\n"                                                       \
		     "	.popsection\n"                                                            \
		     :                                                                        \
		     : "i"(__FILE__), "i"(__LINE__), "i"(flags))
#define BUG()                                                                                 \
	do {                                                                                  \
		__BUG_FLAGS(0);                                                               \
		__builtin_unreachable();                                                      \
	} while (0)
#define __WARN_FLAGS(flags) __BUG_FLAGS(BUGFLAG_WARNING | (flags))
#endif

#define BUG_ON(condition)                                                                     \
	do {                                                                                  \
		if (unlikely(condition))                                                      \
			BUG();                                                                \
	} while (0)
