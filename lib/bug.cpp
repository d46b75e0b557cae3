// The bug table: finding a trap's record and reporting it.
#include "morva/context_tracking.h"
#include "morva/bug.h"
#include "morva/smp.h"
#include "morva/printk.h"
#include "morva/kern_levels.h"
#include "morva/sprintf.h"
#include "morva/string.h"
#include "morva/elf.h"
#include "morva/rculist.h"
#ifndef MORVA_HOSTED
#include "asm/uaccess.h"
#endif

KERNEL_BEGIN

// Loaded modules' tables, newest first. Walkers take no lock (RCU); the
// module loader's mutex serialises changes.
struct list_head module_bug_list = LIST_HEAD_INIT(module_bug_list);

namespace {

struct bug_entry *module_find_bug(unsigned long bugaddr)
{
	rcu_read_guard guard;
	struct module_bug_table *mod;
	list_for_each_entry_rcu(mod, &module_bug_list, bug_list) {
		for (unsigned int i = 0; i < mod->num_bugs; i++)
			if (mod->bug_table[i].bug_addr == bugaddr)
				return &mod->bug_table[i];
	}
	return nullptr;
}

// A trap taken where RCU does not watch this CPU (idle, user entry) is
// reported as if it did: the report takes RCU read sections.
bool ct_enter_watching(void)
{
	int *word = &context_tracking[raw_smp_processor_id()].state.counter;
	if (__atomic_load_n(word, __ATOMIC_SEQ_CST) & CT_RCU_WATCHING)
		return false;
	__atomic_fetch_add(word, CT_RCU_WATCHING, __ATOMIC_SEQ_CST);
	return true;
}

void ct_exit_watching(void)
{
	__atomic_fetch_add(&context_tracking[raw_smp_processor_id()].state.counter, CT_RCU_WATCHING, __ATOMIC_SEQ_CST);
}

} // namespace

void module_bug_finalize(const struct elf32_hdr *hdr, const struct elf32_shdr *sechdrs, struct module *mod)
{
	struct module_bug_table *mb = module_bug_table_of(mod);
	const char *secstrings = (const char *)hdr + sechdrs[hdr->e_shstrndx].sh_offset;

	mb->bug_table = nullptr;
	mb->num_bugs = 0;
	for (unsigned int i = 1; i < hdr->e_shnum; i++) {
		if (strcmp(secstrings + sechdrs[i].sh_name, "__bug_table") != 0)
			continue;
		mb->bug_table = (struct bug_entry *)sechdrs[i].sh_addr;
		mb->num_bugs = sechdrs[i].sh_size / sizeof(struct bug_entry);
		break;
	}
	// Listed even without a table, so cleanup always has something to unlink.
	list_add_rcu(&mb->bug_list, &module_bug_list);
}

void module_bug_cleanup(struct module *mod) { list_del_rcu(&module_bug_table_of(mod)->bug_list); }

#ifdef MORVA_HOSTED
// No trap instruction in the hosted build: a site's record address is its
// "trap address".
int is_valid_bugaddr(unsigned long addr) { return addr != 0; }
#else
// The address comes from a trap, but read it fault-tolerantly all the same:
// a bad one is "not a bug trap", not a second fault inside the report.
int is_valid_bugaddr(unsigned long addr)
{
	u32 insn;
	if (__get_user_4((const void __user *)addr, ~0UL, &insn))
		return 0;
	return insn == BUG_INSTR_VALUE;
}
#endif

struct bug_entry *find_bug(unsigned long bugaddr)
{
	for (struct bug_entry *bug = __start___bug_table; bug < __stop___bug_table; ++bug)
		if (bugaddr == bug->bug_addr)
			return bug;
	return module_find_bug(bugaddr);
}

void bug_get_file_line(struct bug_entry *bug, const char **file, unsigned int *line)
{
	*file = bug->file;
	*line = bug->line;
}

void generic_bug_clear_once(void)
{
	{
		rcu_read_guard guard;
		struct module_bug_table *mod;
		list_for_each_entry_rcu(mod, &module_bug_list, bug_list)
			for (unsigned int i = 0; i < mod->num_bugs; i++)
				mod->bug_table[i].flags &= (unsigned short)~BUGFLAG_DONE;
	}
	for (struct bug_entry *bug = __start___bug_table; bug < __stop___bug_table; bug++)
		bug->flags &= (unsigned short)~BUGFLAG_DONE;
}

namespace {

int __report_bug(unsigned long bugaddr, struct pt_regs *regs)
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

	if (warning && disable_trace_on_warning)
		disable_trace_on_warning();

	if (warning && (bug->flags & BUGFLAG_ONCE)) {
		if (bug->flags & BUGFLAG_DONE)
			return BUG_TRAP_TYPE_WARN;
		// Plain store: the only writer; two CPUs racing may both report.
		bug->flags |= BUGFLAG_DONE;
	}

	if (warning) {
		// The warning path prints its own cut-here line.
		__warn(file, (int)line, (void *)bugaddr, BUG_GET_TAINT(bug), regs, nullptr, nullptr);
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

} // namespace

int report_bug(unsigned long bugaddr, struct pt_regs *regs)
{
	bool ct = ct_enter_watching();
	int ret = __report_bug(bugaddr, regs);
	if (ct)
		ct_exit_watching();
	return ret;
}

KERNEL_END
