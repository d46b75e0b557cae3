// The bug table: finding a trap's record and reporting it.
#include "morva/bug.h"
#include "morva/printk.h"
#include "morva/kern_levels.h"
#include "morva/sprintf.h"

KERNEL_BEGIN

char dump_stack_arch_desc_str[128];

#ifdef MORVA_HOSTED
// No trap instruction in the hosted build: a site's record address is its
// "trap address".
int is_valid_bugaddr(unsigned long addr) { return addr != 0; }
#else
int is_valid_bugaddr(unsigned long addr) { return *(const u32 *)addr == BUG_INSTR_VALUE; }
#endif

struct bug_entry *find_bug(unsigned long bugaddr)
{
	for (struct bug_entry *bug = __start___bug_table; bug < __stop___bug_table; ++bug)
		if (bugaddr == bug->bug_addr)
			return bug;
	return nullptr;
}

void bug_get_file_line(struct bug_entry *bug, const char **file, unsigned int *line)
{
	*file = bug->file;
	*line = bug->line;
}

void generic_bug_clear_once(void)
{
	for (struct bug_entry *bug = __start___bug_table; bug < __stop___bug_table; bug++)
		bug->flags &= (unsigned short)~BUGFLAG_DONE;
}

int report_bug(unsigned long bugaddr, struct pt_regs *regs)
{
	if (!is_valid_bugaddr(bugaddr))
		return BUG_TRAP_TYPE_NONE;
	struct bug_entry *bug = find_bug(bugaddr);
	if (!bug)
		return BUG_TRAP_TYPE_NONE;

	const char *file;
	unsigned int line;
	bug_get_file_line(bug, &file, &line);
	bool warning = bug->flags & BUGFLAG_WARNING;

	if (warning && (bug->flags & BUGFLAG_ONCE)) {
		if (bug->flags & BUGFLAG_DONE)
			return BUG_TRAP_TYPE_WARN;
		// Plain store: the only writer; two CPUs racing may both report.
		bug->flags |= BUGFLAG_DONE;
	}

	if (warning) {
		// The warning path prints its own cut-here line.
		__warn(file, (int)line, (void *)bugaddr, BUG_GET_TAINT(bug), nullptr, nullptr);
		return BUG_TRAP_TYPE_WARN;
	}

	if (!(bug->flags & BUGFLAG_NO_CUT_HERE))
		_printk(KERN_DEFAULT "------------[ cut here ]------------\n");
	if (file)
		_printk(KERN_CRIT "kernel BUG at %s:%u!\n", file, line);
	else
		_printk(KERN_CRIT "Kernel BUG at %pB [verbose debug info unavailable]\n", (void *)bugaddr);
	return BUG_TRAP_TYPE_BUG;
}

void dump_stack_set_arch_desc(const char *fmt, ...)
{
	va_list args;
	va_start(args, fmt);
	vsnprintf(dump_stack_arch_desc_str, sizeof(dump_stack_arch_desc_str), fmt, args);
	va_end(args);
}

KERNEL_END
